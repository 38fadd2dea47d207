// One interface for every place that events are delivered to, and the table
// of sink kinds that the configuration can enable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "model/record.h"

namespace vtl::output {

class Sink {
 public:
  virtual ~Sink() = default;

  // The sink's name: its cursor in the queue, its metrics prefix
  // ("delivery_" + name) and the "sink" of its log lines.
  virtual std::string_view name() const = 0;

  // Delivers a batch of pending events, in order, all or nothing from the
  // caller's view: on success every event counts as delivered, on failure
  // none does and the same batch is offered again. A failure whose receiver
  // asked for a delay stores it in *retry_after (when given); otherwise
  // *retry_after is left alone.
  virtual Status Deliver(const Context& ctx, std::span<const model::Event> events,
                         std::chrono::seconds* retry_after) = 0;

  // Releases what the sink holds open; the next Deliver reopens it.
  virtual void Close() = 0;
};

// Makes a delivery loop's sink.
using SinkFactory = std::function<std::unique_ptr<Sink>()>;

// One kind of sink: when the configuration enables it, and how to prepare
// its factory at start (where a missing setting such as a token is an
// error).
struct SinkKind {
  std::string_view name;
  bool (*enabled)(const config::Config& cfg);
  Result<SinkFactory> (*prepare)(const config::Config& cfg);
};

// Every kind, in the order their delivery loops are listed and started.
std::span<const SinkKind> SinkKinds();

// An enabled sink with its factory.
struct ConfiguredSink {
  std::string_view name;
  SinkFactory make;
};

// The enabled sinks of cfg, in table order; the first preparation that fails
// is the error.
Result<std::vector<ConfiguredSink>> ConfiguredSinks(const config::Config& cfg);

}  // namespace vtl::output
