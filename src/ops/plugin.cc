#include <string_view>

#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "model/schema.h"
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
Result<std::vector<plugin::Manifest>> Selected(const Options& o) {
  auto cfg = config::Load(o.config);
  if (!cfg) return Err(cfg.error());
  if (!o.directory.empty()) return plugin::Discover({o.directory});
  // The configuration's own packages were discovered while loading it.
  if (cfg->config.plugins.empty()) return plugin::Discover({});
  return std::move(cfg->manifests);
}

Status ListOrVerify(const Context& ctx, const Options& o, bool verify, std::ostream& out) {
  auto manifests = Selected(o);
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
  out << PrintOrderedJSON(doc);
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
  if (sub == "init" || sub == "test")
    return Err("plugin " + sub + " is not available in this build");
  auto o = ParseOptions(sub, rest);
  if (!o) return Err(o.error());
  if (sub == "list" || sub == "info") return ListOrVerify(call.ctx, *o, false, call.out);
  if (sub == "verify") return ListOrVerify(call.ctx, *o, true, call.out);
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
