/*
 * Builds the built-in observation schema, resolves a field declaration for a type, and converts
 * schemas from and to JSON. DefaultSchema turns each type's name lists into a FieldMap through
 * Build and Add, and copies shared maps to several types. LookupField answers from the type's own
 * map first and then from the common "*" map. DecodeSchema reads the same type-to-fields shape
 * from a JSON object, and EncodeSchema writes it back in map order, so the two round-trip a
 * Schema.
 */
#include "model/schema.h"

#include <initializer_list>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"

namespace vtl::model {

namespace {

// The collector's counter names in a fixed order. DefaultSchema declares each one as a number
// field of collector.stats under the prefix "collector.", so "reloads" becomes
// "collector.reloads".
constexpr std::array<std::string_view, 30> kCollectorCounters = {
    "capture_kernel_drops",
    "capture_packet_queue_drops",
    "capture_packet_byte_drops",
    "network_decode_gaps",
    "analysis_input_rejections",
    "stream_client_rejections",
    "output_encode_rejections",
    "output_queue_drops",
    "output_byte_drops",
    "output_write_failures",
    "plugin_failures",
    "plugin_rebuilds",
    "unsupported_protocol",
    "reloads",
    "reload_failures",
    "recording_queue_drops",
    "recording_encode_errors",
    "recording_flow_limit_drops",
    "recording_buffer_drops",
    "recording_storage_drops",
    "recording_records_written",
    "recording_bytes_written",
    "recording_trigger_misses",
    "recording_triggers",
    "recording_invalid_triggers",
    "recording_files_evicted",
    "recording_files_expired",
    "recording_retention_errors",
    "recording_write_errors",
    "recording_fragment_buffer_drops",
};

using Names = std::initializer_list<std::string_view>;

// Gives every name the same type word and sensitivity. Assignment rather than insertion overwrites
// a name already in m, so the last declaration wins.
void Add(FieldMap& m, Names names, std::string_view type, bool sensitive = false) {
  for (auto n : names) m[std::string(n)] = Field{std::string(type), sensitive};
}

// One observation type's own fields by declared type and sensitivity.
struct Decl {
  Names strings{};
  Names sensitive_strings{};
  Names numbers{};
  Names bools{};
};

// Adds the four lists in a fixed order: strings, sensitive strings, numbers, bools. A name that
// appears in two lists keeps the declaration from the later list.
FieldMap Build(const Decl& d) {
  FieldMap m;
  Add(m, d.strings, "string");
  Add(m, d.sensitive_strings, "string", true);
  Add(m, d.numbers, "number");
  Add(m, d.bools, "bool");
  return m;
}

// Shared by rpc.transaction, messaging.transaction and messaging.message; only the last two also
// get messaging.reply_to.
const Names kMessagingStrings = {
    "messaging.system",
    "messaging.operation",
    "messaging.message_id",
    "messaging.status",
    "messaging.decode_status",
    "rpc.system",
    "rpc.method",
    "rpc.service",
    "rpc.status",
    "rpc.request_id",
    "rpc.serialization",
    "rpc.decode_status",
};
const Names kMessagingSensitive = {
    "messaging.destination", "messaging.request", "messaging.response",
    "rpc.request",           "rpc.response",
};
const Names kMessagingNumbers = {
    "messaging.qos",      "messaging.api_key", "messaging.api_version",
    "messaging.messages", "messaging.bytes",   "messaging.partition",
};

}  // namespace

const std::array<std::string_view, 30>& CollectorCounters() { return kCollectorCounters; }

Schema DefaultSchema() {
  Schema s;
  // The common fields, which LookupField consults for any type that does not declare the name
  // itself.
  s[std::string(kCommonType)] = Build({
      .strings = {"sensor_id", "connection_id", "protocol", "service", "source.ip",
                  "destination.ip", "process.start_ns", "process.executable", "process.cgroup",
                  "process.container_id", "kubernetes.namespace", "kubernetes.pod",
                  "kubernetes.workload", "kubernetes.node"},
      .numbers = {"process.pid", "process.netns", "duration_ms", "source.port", "destination.port",
                  "bytes_sent", "bytes_received"},
      .bools = {"error", "incomplete", "truncated"},
  });
  // A known type with no fields of its own, so lookups for it resolve only through the common
  // fields.
  s["connection"] = {};
  s["dns.transaction"] = Build({
      .strings = {"dns.query", "dns.rcode"},
      .sensitive_strings = {"dns.answers", "dns.records"},
      .numbers = {"dns.query_type", "dns.query_class", "dns.answer_count"},
  });
  FieldMap http = Build({
      .strings = {"http.method", "http.host", "http.status", "http.version", "grpc.status",
                  "grpc.request_encoding", "grpc.response_encoding", "grpc.decode_status",
                  "quic.stream_id", "http.request_encoding", "http.response_encoding",
                  "http.request_decode_status", "http.response_decode_status"},
      .sensitive_strings = {"http.path", "http.query", "http.request_headers",
                            "http.response_headers", "http.request", "http.response",
                            "grpc.request_json", "grpc.response_json"},
      .numbers = {"http.stream_id", "http.reset_code", "grpc.request_messages",
                  "grpc.response_messages", "grpc.request_bytes", "grpc.response_bytes"},
      .bools = {"grpc.compressed", "http.push", "quic.settings_observed"},
  });
  // The copy must come before the move on the next line so both types end with identical maps;
  // swapping the two lines would copy a moved-from map.
  s["http.transaction"] = http;
  s["http.request"] = std::move(http);
  s["tls.handshake"] = Build({
      .strings = {"tls.version", "tls.server_name", "tls.cipher", "tls.alpn", "tls.client_alpn",
                  "tls.supported_versions", "tls.certificate_subject", "tls.certificate_issuer",
                  "tls.certificate_sha256", "tls.certificate_not_before",
                  "tls.certificate_not_after", "tls.certificate_status"},
      .sensitive_strings = {"tls.certificate_der", "tls.certificate_names"},
      .numbers = {"tls.alert"},
  });
  s["db.transaction"] = Build({
      .strings = {"db.system", "db.operation", "db.error_code", "db.decode_status"},
      .sensitive_strings = {"db.statement", "db.parameters", "db.response", "db.name",
                            "db.collection"},
      .numbers = {"cache.hits", "cache.misses", "cache.value_bytes"},
      .bools = {"cache.hit"},
  });
  s["db.message"] = Build({
      .strings = {"db.system", "db.operation"},
      .sensitive_strings = {"db.channel", "db.response"},
  });
  s["analysis.anomaly"] = Build({.strings = {"analysis.reason"}});
  FieldMap stats = Build({
      .numbers = {"collector.packets", "collector.drops", "collector.bridge_drops",
                  "collector.bridge_buffered_bytes", "collector.connections"},
  });
  // Each counter adds one non-sensitive number field, 30 on top of the five listed just above.
  for (auto c : kCollectorCounters) {
    stats["collector." + std::string(c)] = Field{"number", false};
  }
  s["collector.stats"] = std::move(stats);
  s["websocket.message"] = Build({
      .strings = {"websocket.direction", "websocket.decode_status"},
      .sensitive_strings = {"websocket.payload"},
      .numbers = {"websocket.opcode", "websocket.bytes", "websocket.close_code",
                  "websocket.wire_bytes"},
      .bools = {"websocket.compressed"},
  });
  FieldMap messaging = Build({
      .strings = kMessagingStrings,
      .sensitive_strings = kMessagingSensitive,
      .numbers = kMessagingNumbers,
  });
  // Copied before messaging.reply_to is added, so rpc.transaction lacks that field while both
  // messaging types declare it as a sensitive string.
  s["rpc.transaction"] = messaging;
  Add(messaging, {"messaging.reply_to"}, "string", true);
  s["messaging.transaction"] = messaging;
  s["messaging.message"] = std::move(messaging);
  s["directory.transaction"] = Build({
      .strings = {"ldap.operation", "ldap.message_id", "ldap.oid", "ldap.decode_status"},
      .sensitive_strings = {"ldap.dn"},
      .numbers = {"ldap.result_code", "ldap.entries", "ldap.referrals", "ldap.scope",
                  "ldap.filter_type"},
  });
  return s;
}

// Searches the type's own map first, so an own declaration shadows a common one of the same name.
// An unknown type does not fail here; it falls through to the common fields, and only a name
// declared in neither map yields nullptr. The pointer refers into schema and is valid only while
// that entry exists.
const Field* LookupField(const Schema& schema, std::string_view type, std::string_view field) {
  if (auto t = schema.find(type); t != schema.end()) {
    if (auto f = t->second.find(field); f != t->second.end()) return &f->second;
  }
  if (auto c = schema.find(kCommonType); c != schema.end()) {
    if (auto f = c->second.find(field); f != c->second.end()) return &f->second;
  }
  return nullptr;
}

Result<Schema> DecodeSchema(std::string_view json) {
  auto doc = json::Parse(json);
  if (!doc) return Err(doc.error());
  Schema out;
  // A JSON null document decodes to an empty schema rather than an error.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Err("schema must be a JSON object");
  for (auto& [type, fields] : doc->items()) {
    if (fields.is_null()) {
      // A null fields value still declares the type, with no fields of its own.
      out[type];
      continue;
    }
    if (!fields.is_object()) {
      return Err("schema type " + Quote(type) + " must be an object of fields");
    }
    FieldMap& fm = out[type];
    for (auto& [name, decl] : fields.items()) {
      if (!decl.is_object()) {
        return Err("schema field " + Quote(name) + " must be an object");
      }
      // f starts with an empty type word and sensitive false; a null "type" or "sensitive" member
      // leaves that default in place.
      Field f;
      json::ObjectReader r;
      r.Field("type",
              [&](const json::Json& v, const std::string&) -> Status {
                if (v.is_null()) return Ok();
                if (!v.is_string())
                  return Err("schema field " + Quote(name) + ": type must be a string");
                f.type = v.get<std::string>();
                return Ok();
              })
          .Field("sensitive",
                 [&](const json::Json& v, const std::string&) -> Status {
                   if (v.is_null()) return Ok();
                   if (!v.is_boolean()) {
                     return Err("schema field " + Quote(name) + ": sensitive must be a boolean");
                   }
                   f.sensitive = v.get<bool>();
                   return Ok();
                 })
          .OnUnknown([&](const std::string&, std::string_view key) {
            // Any member other than type and sensitive fails the whole decode.
            return Error("schema field " + Quote(name) + ": unknown member " + Quote(key));
          });
      // The first failure returns at once and discards the types already decoded.
      VTL_RETURN_IF_ERROR(r.Read(decl, name));
      fm[name] = std::move(f);
    }
  }
  return out;
}

// Appends to out without clearing it. Map iteration yields types and fields in key order, and a
// type with no fields is written as an empty object, so {"connection":{}} decodes back to the same
// empty entry. For example, dns.answers is written as
// "dns.answers":{"type":"string","sensitive":true}.
void EncodeSchema(std::string& out, const Schema& schema) {
  out.push_back('{');
  bool first_type = true;
  for (const auto& [type, fields] : schema) {
    // A comma goes before every entry but the first, so the output never has a trailing comma.
    if (!first_type) out.push_back(',');
    first_type = false;
    AppendJSONString(out, type);
    out.append(":{");
    bool first = true;
    for (const auto& [name, f] : fields) {
      if (!first) out.push_back(',');
      first = false;
      AppendJSONString(out, name);
      out.append(":{\"type\":");
      AppendJSONString(out, f.type);
      // Non-sensitive fields omit this member, which DecodeSchema reads back as false.
      if (f.sensitive) out.append(",\"sensitive\":true");
      out.push_back('}');
    }
    out.push_back('}');
  }
  out.push_back('}');
}

}  // namespace vtl::model
