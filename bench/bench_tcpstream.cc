// TCP reassembly on the hot path: segments/s over 10,000 live connections,
// in order and with 5% of the segments arriving early, and heap allocations
// per segment once the page cache and the connection table are warm.
//
// Baseline measured in the same run: BM_BaselineLookupAndCopy, a hash-table
// lookup of the connection plus a copy of the payload per segment (what any
// copying reassembler does at least).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "tcpstream/assembler.h"

// The replacement operators below pair malloc with free on purpose; g++ sees
// the inlined pair as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Every heap allocation of the process goes through here, so the benchmark
// can tell what one segment costs in allocations.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t al) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  size_t a = static_cast<size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t al) { return operator new(n, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace vtl::reassembly;

constexpr int kConnections = 10000;
constexpr size_t kPayload = 1400;
constexpr int kSegmentsPerRound = 2;  // per connection

class Context : public AssemblerContext {
 public:
  CaptureInfo ci;
  CaptureInfo GetCaptureInfo() const override { return ci; }
};

// The consumer: looks at every byte count and the first byte, as a protocol
// probe would.
class CountingStream : public Stream {
 public:
  bool Accept(const TcpSegment&, const CaptureInfo&, FlowDirection, Sequence, bool*,
              const AssemblerContext&) override {
    return true;
  }
  void ReassembledSG(ScatterGather& sg, const AssemblerContext&) override {
    const size_t n = sg.Lengths().available;
    bytes += n;
    skips += sg.Info().skip != 0;
    if (n > 0) first += sg.Fetch(1)[0];
  }
  bool ReassemblyComplete() override { return true; }
  uint64_t bytes = 0, skips = 0, first = 0;
};

class Factory : public StreamFactory {
 public:
  Stream* New(const NetworkFlow&, const TransportFlow&, const TcpSegment&,
              const AssemblerContext&) override {
    return &stream;
  }
  CountingStream stream;
};

struct Conn {
  NetworkFlow net;
  uint16_t sport;
  uint32_t isn;
};

// One round sends kSegmentsPerRound segments of every connection; within a
// round a pair is swapped with probability 2 * reorder, so that share of all
// segments arrives before its predecessor.
struct Workload {
  explicit Workload(double reorder) {
    std::mt19937 rng(7);
    const uint8_t server[4] = {10, 1, 0, 1};
    for (int c = 0; c < kConnections; ++c) {
      const uint8_t client[4] = {10, 0, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
      conns.push_back(Conn{NetworkFlow::Make(AddressType::kIPv4, client, server),
                           static_cast<uint16_t>(1024 + c % 50000), static_cast<uint32_t>(rng())});
    }
    std::bernoulli_distribution swap(2 * reorder);
    for (int c = 0; c < kConnections; ++c) {
      if (swap(rng)) {
        order.push_back({c, 1});
        order.push_back({c, 0});
      } else {
        order.push_back({c, 0});
        order.push_back({c, 1});
      }
    }
    payload.assign(kPayload, 'x');
  }

  TcpSegment Segment(const Conn& c, uint64_t index) const {
    TcpSegment tcp;
    tcp.src_port = c.sport;
    tcp.dst_port = 80;
    tcp.seq = static_cast<uint32_t>(Add(c.isn, 1 + static_cast<int64_t>(index * kPayload)));
    tcp.ack_flag = true;
    tcp.payload = {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    return tcp;
  }

  std::vector<Conn> conns;
  std::vector<std::pair<int, int>> order;  // (connection, segment within the round)
  std::vector<char> payload;
};

void Reassembly(benchmark::State& state, double reorder) {
  Workload w(reorder);
  Factory factory;
  StreamPool pool(&factory);
  Assembler assembler(&pool, AssemblerOptions{4096, 128});
  Context ctx;
  ctx.ci.capture_length = ctx.ci.length = static_cast<int>(kPayload + 54);
  const uint64_t setup_allocs = g_allocations.load();
  for (const Conn& c : w.conns) {
    TcpSegment syn = w.Segment(c, 0);
    syn.seq = c.isn;
    syn.syn = true;
    syn.payload = {};
    assembler.AssembleWithContext(c.net, syn, ctx);
  }
  uint64_t round = 0;
  size_t pos = 0;
  auto feed = [&] {
    const auto [ci, k] = w.order[pos];
    const Conn& c = w.conns[ci];
    assembler.AssembleWithContext(c.net, w.Segment(c, round * kSegmentsPerRound + k), ctx);
    if (++pos == w.order.size()) {
      pos = 0;
      ++round;
    }
  };
  // Warm up: two full rounds grow the page cache and the containers.
  for (size_t i = 0; i < 2 * w.order.size(); ++i) feed();
  // Shows the counter at work: opening 10,000 connections and warming up
  // allocates (table nodes, connection and page blocks); the steady state not.
  state.counters["setup_allocs"] = static_cast<double>(g_allocations.load() - setup_allocs);

  const uint64_t allocs_before = g_allocations.load();
  for (auto _ : state) {
    feed();
  }
  const uint64_t allocs = g_allocations.load() - allocs_before;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload));
  state.counters["allocs_per_segment"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["skips"] = static_cast<double>(factory.stream.skips);
  state.counters["pages_allocated"] = static_cast<double>(assembler.page_cache().allocated());
  benchmark::DoNotOptimize(factory.stream.first);
}

void BM_ReassemblyInOrder(benchmark::State& state) { Reassembly(state, 0.0); }
void BM_ReassemblyReordered5Percent(benchmark::State& state) { Reassembly(state, 0.05); }

void BM_BaselineLookupAndCopy(benchmark::State& state) {
  Workload w(0.0);
  std::unordered_map<uint32_t, uint64_t> table;
  table.reserve(kConnections);
  for (int c = 0; c < kConnections; ++c) table[w.conns[c].isn] = 0;
  std::vector<uint8_t> buf(kPayload);
  size_t pos = 0;
  for (auto _ : state) {
    const Conn& c = w.conns[w.order[pos].first];
    auto it = table.find(c.isn);
    std::memcpy(buf.data(), w.payload.data(), kPayload);
    it->second += buf[pos % kPayload];
    benchmark::DoNotOptimize(it->second);
    if (++pos == w.order.size()) pos = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload));
}

BENCHMARK(BM_BaselineLookupAndCopy);
BENCHMARK(BM_ReassemblyInOrder);
BENCHMARK(BM_ReassemblyReordered5Percent);

}  // namespace

BENCHMARK_MAIN();
