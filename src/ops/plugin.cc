#include <fstream>
#include <map>
#include <string_view>

#include "analyzer/run.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "model/record.h"
#include "model/schema.h"
#include "ops/readiness.h"
#include "ops/words.h"
#include "plugin/manifest.h"
#include "plugin/package.h"

namespace vtl::ops {

namespace {

constexpr std::string_view kUsage =
    "usage: plugin init|list|info|verify|test|install|rollback [options]";
constexpr std::string_view kDefaultConfig = "/etc/vantorel/vantorel.json";
constexpr std::string_view kActivation =
    "reload analyzer for compatible schema; schema changes require coordinated restart";

struct Options {
  std::string config, directory, source, input, format, expect;
};

Result<Options> ParseOptions(const std::string& sub, const std::vector<std::string>& args) {
  FlagSet flags("plugin " + sub);
  Options o;
  auto* config = flags.String("config", std::string(kDefaultConfig), "configuration file");
  auto* directory = flags.String("directory", "", "individual plugin directory");
  auto* source = flags.String("source", "", "new plugin package directory");
  auto* input = flags.String("input", "", "pcap or framed stream fixture");
  auto* format = flags.String("format", "stream", "pcap or stream");
  auto* expect =
      flags.String("expect", "", "NDJSON expected type/fields records, metadata excluded");
  if (auto st = flags.Parse(args); !st) return Err(st.error());
  if (!flags.Args().empty()) return Err("unexpected argument " + Quote(flags.Args()[0]));
  o.config = *config;
  o.directory = *directory;
  o.source = *source;
  o.input = *input;
  o.format = *format;
  o.expect = *expect;
  return o;
}

// A package as the plugin commands print it: a record in its declared
// member order, whose signatures and capabilities keep the manifest's member
// order; only the maps (ports, capabilities by protocol) are sorted.
nlohmann::ordered_json Describe(const plugin::Manifest& m) {
  nlohmann::ordered_json encoded =
      nlohmann::ordered_json::parse(plugin::EncodeManifest(m), nullptr, false);
  nlohmann::ordered_json ports_tcp = nlohmann::ordered_json::object(),
                         ports_udp = nlohmann::ordered_json::object();
  for (const auto& [p, ports] : m.tcp_ports) ports_tcp[p] = ports;
  for (const auto& [p, ports] : m.udp_ports) ports_udp[p] = ports;
  auto member = [&encoded](const char* key, nlohmann::ordered_json empty) {
    if (encoded.is_object() && encoded.contains(key)) return encoded[key];
    return empty;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = m.id;
  out["version"] = m.version;
  out["sha256"] = m.sha256;
  out["abi_version"] = m.abi;
  out["host_schema_version"] = m.host_schema;
  out["protocols"] = m.protocols;
  out["module"] = m.path;
  out["memory_mib"] = m.memory_mib;
  out["call_timeout_ms"] = m.timeout_ms;
  out["tcp_ports"] = ports_tcp;
  out["udp_ports"] = ports_udp;
  out["detection"] = member("detection", nlohmann::ordered_json::array());
  out["capabilities"] = member("capabilities", nlohmann::ordered_json::object());
  return out;
}

// The selected plugin directories: --directory, or those of the configuration.
Result<std::vector<plugin::Manifest>> Selected(const Options& o, config::Loaded& cfg) {
  if (!o.directory.empty()) return plugin::Discover({o.directory});
  // The configuration's own packages were discovered while loading it.
  if (cfg.config.plugins.empty()) return plugin::Discover({});
  return std::move(cfg.manifests);
}

Status ListOrVerify(const Context& ctx, const Options& o, bool verify, std::ostream& out) {
  auto cfg = config::Load(o.config);
  if (!cfg) return Err(cfg.error());
  auto manifests = Selected(o, *cfg);
  if (!manifests) return Err(manifests.error());
  if (verify) {
    model::Schema host = model::DefaultSchema();
    for (const auto& m : *manifests) {
      if (auto st = plugin::CheckPackageSchema(m, host); !st) return st;
    }
    for (const auto& m : *manifests) {
      if (auto st = plugin::LoadPackage(ctx, m); !st) return st;
    }
  }
  nlohmann::ordered_json plugins = nlohmann::ordered_json::array();
  for (const auto& m : *manifests) plugins.push_back(Describe(m));
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["plugins"] = std::move(plugins);
  // What the running analyzer has actually loaded, as the service sees it.
  if (auto status = FetchStatus(ctx, cfg->config); status && status->contains("analyzer")) {
    doc["runtime"] = nlohmann::ordered_json::parse((*status)["analyzer"].dump());
  }
  out << PrintOrderedJSON(doc);
  return Ok();
}

constexpr size_t kMaxGoldenRecords = 10000;
constexpr size_t kMaxGoldenLine = 1048576;
constexpr size_t kPreviewEvents = 20;

// Adds a package's schema file to schema: new types and fields are taken,
// known ones must agree in type and sensitivity.
Status MergePackageSchema(model::Schema& schema, const plugin::Manifest& m) {
  if (m.schema_path.empty()) return Ok();
  auto text = ReadFileLimited(m.schema_path, config::kMaxSchemaFileBytes + 1);
  if (!text) return Err(text.error());
  auto file = model::DecodeSchema(*text);
  if (!file) return Err(file.error().Wrap("plugin schema: "));
  for (const auto& [type, fields] : *file) {
    if (type == model::kCommonType) return Err("plugin cannot replace common fields");
    for (const auto& [name, field] : fields) {
      if (field.type != "string" && field.type != "number" && field.type != "bool") {
        return Err("invalid plugin field type");
      }
      if (const model::Field* known = model::LookupField(schema, type, name)) {
        if (!(*known == field)) return Err("incompatible plugin schema");
        continue;
      }
      schema[type].emplace(name, field);
    }
  }
  return Ok();
}

// The expected records: one JSON object a line, at most kMaxGoldenRecords.
Result<std::vector<nlohmann::json>> ReadGolden(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(path + ": cannot open expected records");
  std::vector<nlohmann::json> out;
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.size() > kMaxGoldenLine)
      return Err(path + ": line " + std::to_string(n) + " exceeds 1 MiB");
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (out.size() == kMaxGoldenRecords) return Err("at most 10000 golden records");
    auto doc = ParseJSON(line);
    if (!doc || !doc->is_object()) {
      return Err(path + ": line " + std::to_string(n) + ": expected one JSON object");
    }
    out.push_back(std::move(*doc));
  }
  return out;
}

Status Test(const Context& ctx, const Options& o, std::ostream& out) {
  auto cfg = config::Load(o.config);
  if (!cfg) return Err(cfg.error());
  auto manifests = Selected(o, *cfg);
  if (!manifests) return Err(manifests.error());
  const model::Schema host = model::DefaultSchema();
  for (const auto& m : *manifests) VTL_RETURN_IF_ERROR(plugin::CheckPackageSchema(m, host));
  model::Schema schema = cfg->schema;
  for (const auto& m : *manifests) VTL_RETURN_IF_ERROR(MergePackageSchema(schema, m));
  if (o.input.empty()) return Err("plugin test requires --input");
  config::Config run_cfg = cfg->config;
  if (!o.directory.empty()) run_cfg.plugins = {o.directory};
  // The engine keeps the records of one input kind; a test wants the
  // package's output from whichever kind it replays.
  run_cfg.capture.application_source = o.format == "stream" ? "endpoint" : "network";

  std::map<std::string, uint64_t> types;
  std::vector<std::string> actual;  // compact JSON of each collected record
  bool overflow = false;
  nlohmann::json preview = nlohmann::json::array();
  const bool collect = !o.expect.empty();
  auto emit = [&](model::Record r) {
    if (r.type == "connection") return;
    ++types[r.type];
    if (collect) {
      if (actual.size() < kMaxGoldenRecords) {
        std::string fields;
        model::EncodeFields(fields, r.fields);
        actual.push_back("{\"type\":" + nlohmann::json(r.type).dump() + ",\"fields\":" + fields +
                         ",\"incomplete\":" + (r.incomplete ? "true" : "false") +
                         ",\"truncated\":" + (r.truncated ? "true" : "false") + "}");
      } else {
        overflow = true;
      }
    }
    if (preview.size() < kPreviewEvents) {
      model::Event ev;
      ev.service = r.service;
      ev.fields = r.fields;
      for (const auto& [name, value] : r.fields) ev.sources[name] = {name};
      ev = run_cfg.privacy.Apply(schema, r.type, std::move(ev));
      std::string fields;
      model::EncodeFields(fields, ev.fields);
      auto parsed = ParseJSON(fields);
      preview.push_back({{"type", r.type},
                         {"service", ev.service},
                         {"fields", parsed ? *parsed : nlohmann::json::object()}});
    }
  };
  VTL_RETURN_IF_ERROR(analyzer::Replay(ctx, schema, o.format, o.input, emit, run_cfg));
  if (overflow) return Err("actual plugin output exceeds 10000 golden records");
  if (collect) {
    auto golden = ReadGolden(o.expect);
    if (!golden) return Err(golden.error());
    bool same = golden->size() == actual.size();
    for (size_t i = 0; same && i < actual.size(); ++i) {
      // Through JSON and back, so numbers compare as JSON numbers.
      auto decoded = ParseJSON(actual[i]);
      same = decoded && *decoded == (*golden)[i];
    }
    if (!same)
      return Err("plugin output differs from golden records; payloads omitted from diagnostics");
  }
  out << PrintJSON({{"passed", true}, {"types", types}, {"redacted_preview", preview}});
  return Ok();
}

}  // namespace

Status RunPlugin(const OperatorCall& call) {
  const auto& args = call.args;
  if (args.empty()) return Err(std::string(kUsage));
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub != "init" && sub != "list" && sub != "info" && sub != "verify" && sub != "test" &&
      sub != "install" && sub != "rollback") {
    return Err("unknown plugin command");
  }
  if (sub == "init") return Err("plugin " + sub + " is not available in this build");
  auto o = ParseOptions(sub, rest);
  if (!o) return Err(o.error());
  if (sub == "list" || sub == "info") return ListOrVerify(call.ctx, *o, false, call.out);
  if (sub == "verify") return ListOrVerify(call.ctx, *o, true, call.out);
  if (sub == "test") return Test(call.ctx, *o, call.out);
  auto done = sub == "rollback" ? plugin::Rollback(call.ctx, o->directory)
                                : plugin::Install(call.ctx, o->directory, o->source);
  if (!done) return Err(done.error());
  call.out << PrintJSON({{"installed", done->directory},
                         {"previous", done->previous},
                         {"id", done->id},
                         {"version", done->version},
                         {"activation", kActivation}});
  return Ok();
}

}  // namespace vtl::ops
