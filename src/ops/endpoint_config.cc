/*
 * Decodes the endpoint configuration JSON into EndpointConfig and then checks its values. Defaults
 * from the struct's initialisers stay wherever a key is absent. Decoding errors (wrong type,
 * unknown key) are prefixed with the file path; the later value errors are not. UsesQUIC reads the
 * decoded result to decide whether QUIC capture is involved.
 */
#include "ops/endpoint_config.h"

#include <set>
#include <string_view>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"

namespace vtl::ops {

namespace {

// Accepted top-level keys. Several of them, such as plugins, kubernetes, connections and poll_ms,
// are allowed but not read here.
const std::set<std::string, std::less<>> kKeys = {
    "plugins",  "kubernetes",   "match",    "policies",      "connections", "service",
    "sensor_id", "protocol",    "role",     "module",        "library",     "probe_binary",
    "ebpf_dir", "stream_socket", "runtime_dir", "poll_ms",   "max_targets"};

// Accepted policy keys; only id, module and protocol are read.
const std::set<std::string, std::less<>> kPolicyKeys = {
    "id", "priority", "exclude", "match", "service", "module", "protocol", "role", "library"};

// An absent key leaves *out unchanged. A present non-string value, including null, is an error.
Status TakeString(const nlohmann::json& doc, std::string_view key, std::string* out) {
  auto it = doc.find(key);
  if (it == doc.end()) return Ok();
  if (!it->is_string()) return Err("json: field " + Quote(key) + " must be a string");
  *out = it->get<std::string>();
  return Ok();
}

// Fails on the first unknown key met in the object's iteration order.
Status UnknownKeys(const nlohmann::json& doc, const std::set<std::string, std::less<>>& known) {
  for (const auto& [key, value] : doc.items()) {
    if (!known.contains(key)) return Err("json: unknown field " + Quote(key));
  }
  return Ok();
}

}  // namespace

Result<EndpointConfig> LoadEndpointConfig(const std::string& path) {
  // Reads one byte past the limit, so an oversized file is detected without reading all of it.
  auto text = ReadFileLimited(path, kMaxEndpointConfigBytes + 1);
  if (!text) return Err(text.error());
  if (text->size() > kMaxEndpointConfigBytes) return Err(path + ": file exceeds 1 MiB");
  auto doc = ParseJSON(*text);
  if (!doc) return Err(doc.error().Wrap(path + ": "));
  if (!doc->is_object()) return Err(path + ": endpoint configuration must be a JSON object");

  EndpointConfig cfg;
  auto decode = [&]() -> Status {
    VTL_RETURN_IF_ERROR(UnknownKeys(*doc, kKeys));
    for (auto [key, field] : {std::pair{"service", &cfg.service},
                              std::pair{"sensor_id", &cfg.sensor_id},
                              std::pair{"protocol", &cfg.protocol},
                              std::pair{"role", &cfg.role},
                              std::pair{"module", &cfg.module},
                              std::pair{"probe_binary", &cfg.probe_binary},
                              std::pair{"ebpf_dir", &cfg.ebpf_dir},
                              std::pair{"stream_socket", &cfg.stream_socket},
                              std::pair{"runtime_dir", &cfg.runtime_dir}}) {
      VTL_RETURN_IF_ERROR(TakeString(*doc, key, field));
    }
    if (auto it = doc->find("policies"); it != doc->end()) {
      if (!it->is_array()) return Err("json: field \"policies\" must be a list");
      for (const auto& p : *it) {
        if (!p.is_object()) return Err("json: policies must be objects");
        VTL_RETURN_IF_ERROR(UnknownKeys(p, kPolicyKeys));
        EndpointPolicy policy;
        VTL_RETURN_IF_ERROR(TakeString(p, "id", &policy.id));
        VTL_RETURN_IF_ERROR(TakeString(p, "module", &policy.module));
        VTL_RETURN_IF_ERROR(TakeString(p, "protocol", &policy.protocol));
        cfg.policies.push_back(std::move(policy));
      }
    }
    return Ok();
  };
  if (auto st = decode(); !st) return Err(st.error().Wrap(path + ": "));

  // When policies are present but service is not, the service becomes "applications" before the
  // required-field check.
  if (cfg.service.empty() && !cfg.policies.empty()) cfg.service = "applications";
  if (cfg.service.empty() || cfg.service.size() > 256 || cfg.sensor_id.empty() ||
      cfg.sensor_id.size() > 128) {
    return Err("target service and sensor_id are required and bounded");
  }
  if (cfg.module != "openssl" && cfg.module != "gotls" && cfg.module != "goquic" &&
      cfg.module != "auto") {
    return Err("invalid module");
  }
  for (const std::string* p :
       {&cfg.probe_binary, &cfg.ebpf_dir, &cfg.stream_socket, &cfg.runtime_dir}) {
    // An empty value counts as not absolute. runtime_dir has no default, so it must be given.
    if (p->empty() || p->front() != '/') {
      return Err("probe, BPF, bridge and runtime paths must be absolute");
    }
  }
  if (cfg.runtime_dir.size() > 70) return Err("runtime_dir is too long for Unix sockets");
  if (cfg.policies.size() > 64) return Err("at most 64 policies and 128 connection routes");
  return cfg;
}

bool UsesQUIC(const EndpointConfig& cfg) {
  // "auto" counts only together with the top-level protocol http3; a policy counts by either field
  // alone.
  if (cfg.module == "goquic" || (cfg.module == "auto" && cfg.protocol == "http3")) return true;
  for (const auto& p : cfg.policies) {
    if (p.module == "goquic" || p.protocol == "http3") return true;
  }
  return false;
}

}  // namespace vtl::ops
