// vantorel.mqtt: MQTT 3.1.1 and 5 over TCP.
//
// Each direction is a stream of control packets (fixed header, remaining
// length as a variable byte integer, body). The protocol level comes from
// the client's CONNECT: 4 is 3.1.1, 5 is MQTT 5 (property blocks in most
// packets), 3 ("MQIsdp", MQTT 3.1) is reported as unsupported and the
// connection is left alone.
//
// What is reported:
// - CONNECT + CONNACK: messaging.transaction "connect", destination the
//   client identifier, the request a JSON summary of the CONNECT (will
//   included, the password never), the response the CONNACK's.
// - SUBSCRIBE + SUBACK, UNSUBSCRIBE + UNSUBACK: "subscribe"/"unsubscribe",
//   destination the first filter, messages the filter count, paired by
//   packet identifier.
// - PUBLISH: "publish" when the client sends it, "deliver" when the broker
//   does. QoS 0 is a messaging.message; QoS 1 a transaction closed by the
//   PUBACK; QoS 2 a transaction closed by the PUBCOMP (PUBREC and PUBREL in
//   between; a refusing PUBREC closes it). Packet identifiers are paired per
//   sender, as each side numbers its own. Topic aliases (MQTT 5) are
//   resolved per connection and direction.
// - PINGREQ/PINGRESP, DISCONNECT and AUTH keep the connection's state only.
//
// Bounded: one packet held per direction (past 1 MiB only its first
// 192 KiB are kept, the rest is counted and skipped), 1,024 waiting exchanges
// per sender, 1,024 topic aliases per direction, 4,096 connections, 6 MiB
// for unfinished packets, waiting exchanges and aliases over all
// connections (past it a direction stops, an exchange is reported
// unanswered at once or an alias is not kept, with an anomaly), text values
// 64 KiB, and the host's per-call record limits.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/guest_text.h"
#include "vtl_plugin.h"

namespace {

constexpr size_t kMaxText = 64 * 1024;
constexpr size_t kMaxHeld = 1u << 20;       // a whole packet kept up to this size
constexpr size_t kKeepPrefix = 192 * 1024;  // of a bigger one: topic, properties, 64 KiB of payload
constexpr size_t kMaxPending = 1024;
constexpr size_t kMaxAliases = 1024;
constexpr size_t kMaxConnections = 4096;
// Unfinished packets, waiting exchanges and topic aliases over all
// connections: well inside the package's 16 MiB of memory.
constexpr size_t kHeldBudget = 6u << 20;

size_t held_bytes = 0;  // bytes counted against kHeldBudget

enum PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
  kAuth = 15,
};

// One exchange waiting for its acknowledgement.
struct Pending {
  uint8_t type = 0;  // kPublish, kSubscribe, kUnsubscribe or kConnect
  uint16_t id = 0;
  bool from_client = true;
  uint8_t qos = 0;
  bool released = false;  // QoS 2: PUBREC seen
  std::string destination;
  std::string request;
  std::string reply_to;
  uint32_t messages = 0;
  uint64_t payload_bytes = 0;
  int64_t start_ns = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  bool truncated = false;
};

size_t Cost(const Pending& p) {
  return sizeof(Pending) + p.destination.size() + p.request.size() + p.reply_to.size();
}

struct Direction {
  std::string packet;    // the unfinished packet (or its kept prefix)
  size_t total = 0;      // its whole length once the header is read, else 0
  size_t seen = 0;       // bytes of it consumed so far
  int64_t start_ns = 0;  // when its first byte arrived
  bool dead = false;     // nothing more is read from this direction
  std::unordered_map<uint16_t, std::string> aliases;
};

// Bytes a call had no record budget left for, read on later calls.
struct Chunk {
  bool from_client;
  int64_t ts;
  std::string bytes;
  size_t used;
};

struct Connection {
  Direction side[2];
  std::deque<Chunk> backlog;  // [1]: client (originator), [0]: broker
  int level = 0;              // protocol level from CONNECT; 0 before it
  bool unsupported = false;
  // Oldest first; acknowledgements mostly come in order, so the one taken
  // is usually at the front.
  std::deque<Pending> waiting;
  size_t waiting_from[2] = {0, 0};  // of them, [1]: the client's, [0]: the broker's
  bool limit_reported = false;
  bool alias_reported = false;
  bool malformed_reported = false;
  bool unknown_level_reported = false;
  bool memory_reported = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (const Pending& p : waiting) held_bytes -= Cost(p);
    for (const Chunk& k : backlog) held_bytes -= k.bytes.size();
    for (const Direction& d : side) {
      held_bytes -= d.packet.size();
      for (const auto& [alias, topic] : d.aliases) held_bytes -= topic.size();
    }
  }
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

// --- Records ---

constexpr size_t kCallRecords = 500;
constexpr size_t kCallBytes = (4u << 20) - 4096;
size_t call_records = 0;
size_t call_bytes = 0;
bool call_limit_reported = false;
// The host refused a record in this call: the connection is given up.
bool call_refused = false;

// Always true, so that parsing code can chain it; a refusal is noted in
// call_refused and ends the call.
bool Send(uint64_t handle, vtl_sdk::Record& r) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return true;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "mqtt_call_record_limit").Incomplete();
    if (a.Emit(handle) != vtl_sdk::kOk) call_refused = true;
    return true;
  }
  ++call_records;
  call_bytes += size;
  if (r.Emit(handle) != vtl_sdk::kOk) call_refused = true;
  return true;
}

// A call stops reading once it has emitted this much, at a packet
// boundary, and keeps the rest for later calls: one packet gives at most
// three records, so the host's limits are never reached.
bool CallBudgetSpent() { return call_records >= 400 || call_bytes >= (2u << 20); }

bool EmitAnomaly(uint64_t handle, const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  return Send(handle, r);
}

// Cuts s to at most limit bytes on a UTF-8 boundary; true when it cut.
using guest_text::Cut;
using guest_text::CutLength;

using guest_text::ValidUTF8;

using guest_text::Hex;

// A payload as text when it is UTF-8, else as hexadecimal, within kMaxText.
// complete is false when only a prefix of the payload was kept.
std::string PayloadText(const uint8_t* p, size_t n, bool complete, bool* truncated) {
  // A kept prefix may end inside a character: judge the text on whole runes.
  size_t check = n;
  if (!complete) {
    while (check > 0 && n - check < 4 && (p[check - 1] & 0xC0) == 0x80) --check;
    if (check > 0 && (p[check - 1] & 0x80)) --check;
  }
  if (ValidUTF8(p, check)) {
    std::string s(reinterpret_cast<const char*>(p), check);
    if (Cut(s, kMaxText) || !complete) *truncated = true;
    return s;
  }
  size_t take = std::min(n, kMaxText / 2);
  if (take < n || !complete) *truncated = true;
  return Hex(p, take);
}

std::string JSONText(std::string_view s) {
  vtl_sdk::internal::Buffer b;
  vtl_sdk::AppendJSONString(b, s.data(), s.size());
  std::string out(b.data ? b.data : "", b.size);
  vtl_sdk::internal::Release(b.data);
  return out;
}

// --- Wire reading ---

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t pos = 0;
  bool ok = true;

  size_t left() const { return ok ? n - pos : 0; }
  uint8_t U8() {
    if (!ok || pos + 1 > n) return ok = false, 0;
    return p[pos++];
  }
  uint16_t U16() {
    if (!ok || pos + 2 > n) return ok = false, 0;
    uint16_t v = static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]);
    pos += 2;
    return v;
  }
  uint32_t U32() {
    uint32_t hi = U16();
    return hi << 16 | U16();
  }
  uint32_t VarInt() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b = U8();
      if (!ok) return 0;
      v |= uint32_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  std::string_view Bytes(size_t len) {
    if (!ok || pos + len > n) return ok = false, std::string_view();
    std::string_view v(reinterpret_cast<const char*>(p + pos), len);
    pos += len;
    return v;
  }
  std::string_view Str() { return Bytes(U16()); }
};

// MQTT 5 properties, the ones a record shows, plus a JSON object text of all.
struct Properties {
  bool has_alias = false;
  uint16_t alias = 0;
  std::string response_topic;
  std::string json = "{}";
};

const char* PropertyName(uint8_t id) {
  switch (id) {
    case 0x01:
      return "payload_format_indicator";
    case 0x02:
      return "message_expiry_interval";
    case 0x03:
      return "content_type";
    case 0x08:
      return "response_topic";
    case 0x09:
      return "correlation_data";
    case 0x0B:
      return "subscription_identifier";
    case 0x11:
      return "session_expiry_interval";
    case 0x12:
      return "assigned_client_identifier";
    case 0x13:
      return "server_keep_alive";
    case 0x15:
      return "authentication_method";
    case 0x16:
      return "authentication_data";
    case 0x17:
      return "request_problem_information";
    case 0x18:
      return "will_delay_interval";
    case 0x19:
      return "request_response_information";
    case 0x1A:
      return "response_information";
    case 0x1C:
      return "server_reference";
    case 0x1F:
      return "reason_string";
    case 0x21:
      return "receive_maximum";
    case 0x22:
      return "topic_alias_maximum";
    case 0x23:
      return "topic_alias";
    case 0x24:
      return "maximum_qos";
    case 0x25:
      return "retain_available";
    case 0x26:
      return "user_property";
    case 0x27:
      return "maximum_packet_size";
    case 0x28:
      return "wildcard_subscription_available";
    case 0x29:
      return "subscription_identifier_available";
    case 0x2A:
      return "shared_subscription_available";
    default:
      return nullptr;
  }
}

// Reads a property block. Binary values (correlation and authentication
// data) are hexadecimal; user properties become an array of [name, value]
// pairs in order; a repeated subscription identifier becomes an array too.
bool ReadProperties(Reader& r, Properties* out) {
  uint32_t len = r.VarInt();
  if (!r.ok || len > r.left()) return false;
  Reader b{r.p, r.pos + len, r.pos};
  r.pos += len;
  std::string json = "{";
  std::string users;
  std::string sub_ids;
  size_t sub_count = 0;
  auto key = [&](const char* name) {
    if (json.size() > 1) json += ",";
    json += "\"";
    json += name;
    json += "\":";
  };
  while (b.ok && b.pos < b.n) {
    uint8_t id = static_cast<uint8_t>(b.VarInt());
    const char* name = PropertyName(id);
    if (!b.ok || !name) return false;
    switch (id) {
      case 0x01:
      case 0x17:
      case 0x19:
      case 0x24:
      case 0x25:
      case 0x28:
      case 0x29:
      case 0x2A:
        key(name);
        json += std::to_string(b.U8());
        break;
      case 0x13:
      case 0x21:
      case 0x22:
      case 0x23: {
        uint16_t v = b.U16();
        if (id == 0x23) out->has_alias = true, out->alias = v;
        key(name);
        json += std::to_string(v);
        break;
      }
      case 0x02:
      case 0x11:
      case 0x18:
      case 0x27:
        key(name);
        json += std::to_string(b.U32());
        break;
      case 0x0B: {
        uint32_t v = b.VarInt();
        if (!sub_ids.empty()) sub_ids += ",";
        sub_ids += std::to_string(v);
        ++sub_count;
        break;
      }
      case 0x09:
      case 0x16: {
        std::string_view v = b.Str();
        key(name);
        json += "\"" + Hex(reinterpret_cast<const uint8_t*>(v.data()), v.size()) + "\"";
        break;
      }
      case 0x26: {
        std::string_view k = b.Str();
        std::string_view v = b.Str();
        if (!users.empty()) users += ",";
        users += "[" + JSONText(k) + "," + JSONText(v) + "]";
        break;
      }
      default: {  // the UTF-8 string properties
        std::string_view v = b.Str();
        if (id == 0x08) out->response_topic = std::string(v);
        key(name);
        json += JSONText(v);
      }
    }
  }
  if (!b.ok) return false;
  if (sub_count) {
    key("subscription_identifier");
    json += sub_count == 1 ? sub_ids : "[" + sub_ids + "]";
  }
  if (!users.empty()) {
    key("user_property");
    json += "[" + users + "]";
  }
  json += "}";
  out->json = std::move(json);
  return true;
}

// --- Exchanges ---

const char* Operation(const Pending& p) {
  switch (p.type) {
    case kConnect:
      return "connect";
    case kSubscribe:
      return "subscribe";
    case kUnsubscribe:
      return "unsubscribe";
    default:
      return p.from_client ? "publish" : "deliver";
  }
}

void Common(vtl_sdk::Record& r, const Pending& p, bool* truncated) {
  r.String("messaging.system", "mqtt");
  r.String("messaging.operation", Operation(p));
  size_t dest = CutLength(p.destination, kMaxText);
  if (dest < p.destination.size()) *truncated = true;
  r.String("messaging.destination", p.destination.data(), dest);
  if (p.type == kPublish) {
    if (p.qos) r.String("messaging.message_id", std::to_string(p.id).c_str());
    r.Int("messaging.qos", p.qos);
    r.Int("messaging.bytes", static_cast<int64_t>(p.payload_bytes));
  } else if (p.type != kConnect) {
    r.String("messaging.message_id", std::to_string(p.id).c_str());
    r.Int("messaging.messages", p.messages);
  }
  if (!p.request.empty() || p.type == kPublish) {
    r.String("messaging.request", p.request.data(), p.request.size());
  }
  if (!p.reply_to.empty()) r.String("messaging.reply_to", p.reply_to.data(), p.reply_to.size());
}

bool EmitMessage(uint64_t handle, const Pending& p) {
  vtl_sdk::Record r("messaging.message");
  bool truncated = p.truncated;
  Common(r, p, &truncated);
  r.Int("bytes_sent", static_cast<int64_t>(p.bytes_sent));
  r.Bool("error", false);
  r.Truncated(truncated);
  return Send(handle, r);
}

bool EmitUnanswered(uint64_t handle, const Pending& p) {
  vtl_sdk::Record r("messaging.transaction");
  bool truncated = p.truncated;
  Common(r, p, &truncated);
  r.Fixed("duration_ms", 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(p.bytes_sent));
  r.Int("bytes_received", static_cast<int64_t>(p.bytes_received));
  r.Bool("error", false);
  r.Incomplete().Truncated(truncated);
  return Send(handle, r);
}

bool EmitDone(uint64_t handle, const Pending& p, int64_t end_ns, unsigned status,
              const std::string& response, bool error) {
  vtl_sdk::Record r("messaging.transaction");
  bool truncated = p.truncated;
  Common(r, p, &truncated);
  r.String("messaging.status", std::to_string(status).c_str());
  if (!response.empty()) r.String("messaging.response", response.data(), response.size());
  int64_t end = end_ns > p.start_ns ? end_ns : p.start_ns;
  r.Fixed("duration_ms", end - p.start_ns, 6);
  r.Int("bytes_sent", static_cast<int64_t>(p.bytes_sent));
  r.Int("bytes_received", static_cast<int64_t>(p.bytes_received));
  r.Bool("error", error);
  r.Truncated(truncated);
  return Send(handle, r);
}

// The waiting exchange of that kind and packet identifier from that side.
Pending* FindWaiting(Connection& c, uint8_t type, bool from_client, uint16_t id, size_t* at) {
  for (size_t i = 0; i < c.waiting.size(); ++i) {
    Pending& p = c.waiting[i];
    if (p.type == type && p.from_client == from_client && p.id == id) {
      *at = i;
      return &p;
    }
  }
  return nullptr;
}

Pending Take(Connection& c, size_t i) {
  Pending p = std::move(c.waiting[i]);
  if (i == 0) {
    c.waiting.pop_front();
  } else {
    c.waiting.erase(c.waiting.begin() + static_cast<std::ptrdiff_t>(i));
  }
  --c.waiting_from[p.from_client ? 1 : 0];
  held_bytes -= Cost(p);
  return p;
}

// Once per connection: held state reached its budget.
void MemoryLimit(uint64_t handle, Connection& c) {
  if (c.memory_reported) return;
  c.memory_reported = true;
  EmitAnomaly(handle, "mqtt_memory_limit");
}

bool Wait(uint64_t handle, Connection& c, Pending p) {
  bool ok = true;
  if (c.waiting_from[p.from_client ? 1 : 0] >= kMaxPending) {
    if (!c.limit_reported) {
      c.limit_reported = true;
      ok = EmitAnomaly(handle, "mqtt_pending_limit");
    }
    for (size_t i = 0; i < c.waiting.size(); ++i) {
      if (c.waiting[i].from_client == p.from_client) {
        ok = EmitUnanswered(handle, Take(c, i)) && ok;
        break;
      }
    }
  }
  // A reused identifier means the earlier exchange will not be answered.
  size_t at = 0;
  if (FindWaiting(c, p.type, p.from_client, p.id, &at) && p.type != kConnect) {
    ok = EmitUnanswered(handle, Take(c, at)) && ok;
  }
  if (held_bytes + Cost(p) > kHeldBudget) {
    // No room to wait for its acknowledgement: reported unanswered now.
    MemoryLimit(handle, c);
    EmitUnanswered(handle, p);
    return ok;
  }
  held_bytes += Cost(p);
  ++c.waiting_from[p.from_client ? 1 : 0];
  c.waiting.push_back(std::move(p));
  return ok;
}

bool ReasonFails(int level, unsigned code) { return level == 5 ? code >= 0x80 : code != 0; }

// --- Packets ---

struct Packet {
  uint8_t type = 0;
  uint8_t flags = 0;
  const uint8_t* body = nullptr;
  size_t size = 0;       // body bytes held
  size_t body_len = 0;   // body bytes on the wire
  size_t wire = 0;       // whole packet on the wire
  bool complete = true;  // size == body_len
  int64_t start_ns = 0;
  int64_t end_ns = 0;
};

bool OnConnect(uint64_t handle, Connection& c, const Packet& k) {
  Reader r{k.body, k.size};
  std::string_view name = r.Str();
  uint8_t level = r.U8();
  if (!r.ok) return false;
  if (level == 3 || name == "MQIsdp") {
    c.unsupported = true;
    return EmitAnomaly(handle, "mqtt_3_1_unsupported");
  }
  if (name != "MQTT" || (level != 4 && level != 5)) {
    c.unsupported = true;
    return EmitAnomaly(handle, "mqtt_unknown_protocol_level");
  }
  c.level = level;
  uint8_t flags = r.U8();
  uint16_t keep_alive = r.U16();
  Properties props;
  if (level == 5 && !ReadProperties(r, &props)) return false;
  std::string_view client_id = r.Str();
  std::string json = "{\"protocol\":\"MQTT\",\"version\":";
  json += level == 5 ? "\"5\"" : "\"3.1.1\"";
  json += ",\"client_id\":" + JSONText(client_id);
  json += std::string(",\"clean_session\":") + (flags & 0x02 ? "true" : "false");
  json += ",\"keep_alive\":" + std::to_string(keep_alive);
  if (level == 5) json += ",\"properties\":" + props.json;
  bool truncated = false;
  if (flags & 0x04) {
    Properties will_props;
    if (level == 5 && !ReadProperties(r, &will_props)) return false;
    std::string_view topic = r.Str();
    std::string_view payload = r.Str();
    if (!r.ok) return false;
    json += ",\"will\":{\"topic\":" + JSONText(topic);
    json += ",\"qos\":" + std::to_string((flags >> 3) & 3);
    json += std::string(",\"retain\":") + (flags & 0x20 ? "true" : "false");
    json += ",\"payload\":" + JSONText(PayloadText(reinterpret_cast<const uint8_t*>(payload.data()),
                                                   payload.size(), true, &truncated));
    if (level == 5) json += ",\"properties\":" + will_props.json;
    json += "}";
  }
  // The user name is shown; the password never is.
  if (flags & 0x80) json += ",\"username\":" + JSONText(r.Str());
  if (!r.ok) return false;
  json += "}";
  Pending p;
  p.type = kConnect;
  p.from_client = true;
  p.destination = std::string(client_id);
  p.request = std::move(json);
  p.truncated = truncated || Cut(p.request, kMaxText);
  p.start_ns = k.start_ns;
  p.bytes_sent = k.wire;
  return Wait(handle, c, std::move(p));
}

bool OnConnack(uint64_t handle, Connection& c, const Packet& k) {
  Reader r{k.body, k.size};
  uint8_t ack_flags = r.U8();
  uint8_t code = r.U8();
  Properties props;
  if (c.level == 5 && r.left() && !ReadProperties(r, &props)) return false;
  if (!r.ok) return false;
  std::string json = std::string("{\"session_present\":") + (ack_flags & 1 ? "true" : "false");
  if (c.level == 5) json += ",\"properties\":" + props.json;
  json += "}";
  size_t at = 0;
  if (!FindWaiting(c, kConnect, true, 0, &at)) return true;
  Pending p = Take(c, at);
  p.bytes_received += k.wire;
  return EmitDone(handle, p, k.end_ns, code, json, ReasonFails(c.level, code));
}

bool OnPublish(uint64_t handle, Connection& c, const Packet& k, bool from_client) {
  uint8_t qos = (k.flags >> 1) & 3;
  if (qos == 3) return false;
  Reader r{k.body, k.size};
  std::string topic(r.Str());
  uint16_t id = qos ? r.U16() : 0;
  Properties props;
  if (c.level == 5 && !ReadProperties(r, &props)) return false;
  if (!r.ok) return false;
  bool ok = true;
  Direction& d = c.side[from_client ? 1 : 0];
  if (props.has_alias) {
    if (!topic.empty()) {
      auto it = d.aliases.find(props.alias);
      size_t old = it == d.aliases.end() ? 0 : it->second.size();
      if (held_bytes - old + topic.size() > kHeldBudget) {
        MemoryLimit(handle, c);
      } else if (it != d.aliases.end()) {
        held_bytes = held_bytes - old + topic.size();
        it->second = topic;
      } else if (d.aliases.size() < kMaxAliases) {
        held_bytes += topic.size();
        d.aliases[props.alias] = topic;
      } else if (!c.alias_reported) {
        c.alias_reported = true;
        ok = EmitAnomaly(handle, "mqtt_topic_alias_limit");
      }
    } else if (auto it = d.aliases.find(props.alias); it != d.aliases.end()) {
      topic = it->second;
    } else if (!c.alias_reported) {
      c.alias_reported = true;
      ok = EmitAnomaly(handle, "mqtt_unknown_topic_alias");
    }
  }
  Pending p;
  p.type = kPublish;
  p.id = id;
  p.from_client = from_client;
  p.qos = qos;
  p.destination = std::move(topic);
  p.reply_to = props.response_topic;
  size_t payload_at = r.pos;
  p.payload_bytes = k.body_len - payload_at;
  p.request = PayloadText(k.body + payload_at, k.size - payload_at, k.complete, &p.truncated);
  p.start_ns = k.start_ns;
  p.bytes_sent = k.wire;
  if (qos == 0) return EmitMessage(handle, p) && ok;
  return Wait(handle, c, std::move(p)) && ok;
}

// PUBACK, PUBREC, PUBREL, PUBCOMP: the identifier, then (MQTT 5) a reason
// code that is 0 when absent.
bool OnPublishAck(uint64_t handle, Connection& c, const Packet& k, bool from_client) {
  Reader r{k.body, k.size};
  uint16_t id = r.U16();
  unsigned code = c.level == 5 && r.left() ? r.U8() : 0;
  if (!r.ok) return false;
  // The acknowledgement answers a publish of the other side, except PUBREL,
  // which the publisher itself sends.
  bool publisher = k.type == kPubrel ? from_client : !from_client;
  size_t at = 0;
  Pending* p = FindWaiting(c, kPublish, publisher, id, &at);
  if (!p) return true;
  if (k.type == kPubrel) {
    p->bytes_sent += k.wire;
    return true;
  }
  p->bytes_received += k.wire;
  bool done = k.type == kPubcomp || (k.type == kPuback && p->qos == 1) ||
              (k.type == kPubrec && ReasonFails(c.level, code));
  if (k.type == kPubrec) p->released = true;
  if (!done) return true;
  Pending q = Take(c, at);
  return EmitDone(handle, q, k.end_ns, code, "", ReasonFails(c.level, code));
}

bool OnSubscribe(uint64_t handle, Connection& c, const Packet& k) {
  Reader r{k.body, k.size};
  uint16_t id = r.U16();
  Properties props;
  if (c.level == 5 && !ReadProperties(r, &props)) return false;
  if (!r.ok) return false;
  Pending p;
  p.type = k.type;
  p.id = id;
  std::string json = "[";
  while (r.left()) {
    std::string_view filter = r.Str();
    uint8_t options = k.type == kSubscribe ? r.U8() : 0;
    if (!r.ok) return false;
    if (p.messages == 0) p.destination = std::string(filter);
    ++p.messages;
    if (json.size() > 1) json += ",";
    if (k.type == kSubscribe) {
      json += "{\"filter\":" + JSONText(filter) + ",\"qos\":" + std::to_string(options & 3);
      if (c.level == 5) {
        json += std::string(",\"no_local\":") + (options & 4 ? "true" : "false");
        json += std::string(",\"retain_as_published\":") + (options & 8 ? "true" : "false");
        json += ",\"retain_handling\":" + std::to_string((options >> 4) & 3);
      }
      json += "}";
      if (p.messages == 1) p.qos = options & 3;
    } else {
      json += JSONText(filter);
    }
  }
  json += "]";
  if (p.messages == 0) return false;
  if (c.level == 5) json = "{\"topics\":" + json + ",\"properties\":" + props.json + "}";
  p.request = std::move(json);
  p.truncated = Cut(p.request, kMaxText);
  p.start_ns = k.start_ns;
  p.bytes_sent = k.wire;
  return Wait(handle, c, std::move(p));
}

// SUBACK and UNSUBACK: the codes are the response; the status is the first
// refusing code, or the first code when none refuses.
bool OnSubscribeAck(uint64_t handle, Connection& c, const Packet& k) {
  Reader r{k.body, k.size};
  uint16_t id = r.U16();
  Properties props;
  if (c.level == 5 && !ReadProperties(r, &props)) return false;
  if (!r.ok) return false;
  std::string codes = "[";
  unsigned status = 0;
  bool have = false, error = false;
  while (r.left()) {
    unsigned code = r.U8();
    if (codes.size() > 1) codes += ",";
    codes += std::to_string(code);
    if (code >= 0x80 && !error) status = code, error = true;
    if (!have) status = error ? status : code, have = true;
  }
  codes += "]";
  uint8_t type = k.type == kSuback ? kSubscribe : kUnsubscribe;
  size_t at = 0;
  if (!FindWaiting(c, type, true, id, &at)) return true;
  Pending p = Take(c, at);
  p.bytes_received += k.wire;
  std::string response = codes;
  if (c.level == 5) response = "{\"reason_codes\":" + codes + ",\"properties\":" + props.json + "}";
  return EmitDone(handle, p, k.end_ns, status, response, error);
}

// One whole packet (or its kept prefix); false when it does not parse.
bool OnPacket(uint64_t handle, Connection& c, const Packet& k, bool from_client) {
  if (c.level == 0 && k.type != kConnect && !c.unknown_level_reported) {
    // Picked up mid-connection: 3.1.1 is the likelier, and the only one
    // without property blocks to misread.
    c.unknown_level_reported = true;
    c.level = 4;
    if (!EmitAnomaly(handle, "mqtt_connect_not_seen")) return false;
  }
  bool parsed = true;
  switch (k.type) {
    case kConnect:
      if (!from_client) break;
      parsed = OnConnect(handle, c, k);
      break;
    case kConnack:
      parsed = OnConnack(handle, c, k);
      break;
    case kPublish:
      parsed = OnPublish(handle, c, k, from_client);
      break;
    case kPuback:
    case kPubrec:
    case kPubrel:
    case kPubcomp:
      parsed = OnPublishAck(handle, c, k, from_client);
      break;
    case kSubscribe:
    case kUnsubscribe:
      if (from_client) parsed = OnSubscribe(handle, c, k);
      break;
    case kSuback:
    case kUnsuback:
      if (!from_client) parsed = OnSubscribeAck(handle, c, k);
      break;
    default:
      break;  // PINGREQ, PINGRESP, DISCONNECT, AUTH
  }
  return parsed;
}

Connection* Find(uint64_t handle, bool create) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return it->second.get();
  if (!create || all.size() >= kMaxConnections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Connection>();
  return slot.get();
}

// The fixed header at the start of buf: its length and the remaining
// length; 0 when more bytes are needed, -1 when it is not MQTT framing.
int FixedHeader(const uint8_t* p, size_t n, size_t* header, size_t* remaining) {
  if (n < 2) return 0;
  if ((p[0] >> 4) == 0) return -1;  // type 0 is reserved
  size_t v = 0;
  for (size_t i = 1; i <= 4; ++i) {
    if (i >= n) return 0;
    v |= size_t{p[i] & 0x7Fu} << (7 * (i - 1));
    if (!(p[i] & 0x80)) {
      *header = i + 1;
      *remaining = v;
      return 1;
    }
  }
  return -1;
}

// Reads bytes of one direction until they run out or the call's record
// budget is nearly spent; how many it consumed.
size_t Consume(uint64_t handle, Connection& c_, bool from_client, int64_t ts, const uint8_t* data,
               size_t size) {
  Connection* c = &c_;
  Direction& d = c->side[from_client ? 1 : 0];
  const uint8_t* p = data;
  size_t left = size;
  while (left && !c->unsupported && !d.dead && !call_refused) {
    if (CallBudgetSpent()) break;
    if (d.seen == 0) {
      d.start_ns = ts;
      // A whole packet in the input is read where it is, without copying
      // it into the direction's buffer. It counts against the budget while
      // it is read, as a gathered one does.
      size_t header = 0, remaining = 0;
      int st = FixedHeader(p, left, &header, &remaining);
      if (st > 0 && header + remaining <= left && header + remaining <= kMaxHeld &&
          held_bytes + header + remaining <= kHeldBudget) {
        size_t total = header + remaining;
        Packet k;
        k.type = p[0] >> 4;
        k.flags = p[0] & 0x0F;
        k.body = p + header;
        k.size = remaining;
        k.body_len = remaining;
        k.wire = total;
        k.complete = true;
        k.start_ns = ts;
        k.end_ns = ts;
        held_bytes += total;
        if (!OnPacket(handle, *c, k, from_client) && !c->malformed_reported) {
          c->malformed_reported = true;
          EmitAnomaly(handle, "mqtt_malformed_packet");
        }
        held_bytes -= total;
        p += total;
        left -= total;
        continue;
      }
    }
    if (d.total == 0) {
      // Gather the fixed header (at most 5 bytes).
      size_t header = 0, remaining = 0;
      while (left && d.total == 0) {
        d.packet.push_back(static_cast<char>(*p++));
        ++held_bytes;
        --left;
        ++d.seen;
        int st = FixedHeader(reinterpret_cast<const uint8_t*>(d.packet.data()), d.packet.size(),
                             &header, &remaining);
        if (st < 0) {
          d.dead = true;
          held_bytes -= d.packet.size();
          std::string().swap(d.packet);
          EmitAnomaly(handle, "mqtt_bad_framing");
          return size;
        }
        if (st > 0) d.total = header + remaining;
      }
      if (d.total == 0) break;
    }
    // Body bytes: kept up to the limit, then only counted.
    size_t want = d.total - d.seen;
    size_t take = std::min(left, want);
    size_t keep_limit = d.total > kMaxHeld ? kKeepPrefix : d.total;
    if (d.packet.size() < keep_limit) {
      size_t keep = std::min(take, keep_limit - d.packet.size());
      if (held_bytes + keep > kHeldBudget) {
        // No room for the rest of this packet: this direction stops here.
        d.dead = true;
        held_bytes -= d.packet.size();
        std::string().swap(d.packet);
        MemoryLimit(handle, *c);
        break;
      }
      held_bytes += keep;
      d.packet.append(reinterpret_cast<const char*>(p), keep);
    }
    p += take;
    left -= take;
    d.seen += take;
    if (d.seen < d.total) break;
    // A whole packet.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(d.packet.data());
    size_t header = 0, remaining = 0;
    FixedHeader(raw, d.packet.size(), &header, &remaining);
    Packet k;
    k.type = raw[0] >> 4;
    k.flags = raw[0] & 0x0F;
    k.body = raw + header;
    k.size = d.packet.size() - header;
    k.body_len = remaining;
    k.wire = d.total;
    k.complete = k.size == k.body_len;
    k.start_ns = d.start_ns;
    k.end_ns = ts;
    // A packet that does not parse is skipped (the fixed header keeps the
    // framing), reported once per connection.
    if (!OnPacket(handle, *c, k, from_client) && !c->malformed_reported) {
      c->malformed_reported = true;
      EmitAnomaly(handle, "mqtt_malformed_packet");
    }
    held_bytes -= d.packet.size();
    if (d.packet.capacity() > 4096) {
      std::string().swap(d.packet);
    } else {
      d.packet.clear();
    }
    d.total = 0;
    d.seen = 0;
  }
  // A dead or unsupported side drops what is left.
  return c->unsupported || d.dead ? size : static_cast<size_t>(p - data);
}

// Reads the backlog in arrival order while the call's budget lasts.
void Drain(uint64_t handle, Connection& c) {
  while (!c.backlog.empty() && !CallBudgetSpent() && !call_refused) {
    Chunk& k = c.backlog.front();
    size_t used =
        Consume(handle, c, k.from_client, k.ts,
                reinterpret_cast<const uint8_t*>(k.bytes.data()) + k.used, k.bytes.size() - k.used);
    k.used += used;
    if (k.used < k.bytes.size()) break;
    held_bytes -= k.bytes.size();
    c.backlog.pop_front();
  }
}

// Keeps bytes the call had no record budget left for.
void Defer(uint64_t handle, Connection& c, bool from_client, int64_t ts, const uint8_t* p,
           size_t n) {
  if (held_bytes + n > kHeldBudget) {
    MemoryLimit(handle, c);
    Direction& d = c.side[from_client ? 1 : 0];
    d.dead = true;
    return;
  }
  held_bytes += n;
  c.backlog.push_back(Chunk{from_client, ts, std::string(reinterpret_cast<const char*>(p), n), 0});
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
  // Bytes wait behind earlier ones that a call had no budget left for, so
  // that both directions keep their order.
  if (!c->backlog.empty()) {
    Drain(in.handle, *c);
    if (!c->backlog.empty()) {
      Defer(in.handle, *c, in.originator, in.timestamp_ns, in.data, in.size);
      return call_refused ? 1 : 0;
    }
  }
  size_t used = Consume(in.handle, *c, in.originator, in.timestamp_ns, in.data, in.size);
  if (used < in.size) {
    Defer(in.handle, *c, in.originator, in.timestamp_ns, in.data + used, in.size - used);
  }
  return call_refused ? 1 : 0;
}

int OnEnd(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, false);
  if (!c) return 0;
  Drain(in.handle, *c);
  if (!c->backlog.empty()) EmitAnomaly(in.handle, "mqtt_backlog_left_at_end");
  for (const Pending& p : c->waiting) EmitUnanswered(in.handle, p);
  Connections().erase(in.handle);
  return call_refused ? 1 : 0;
}

int Handle(const vtl_sdk::Input& in) {
  call_records = 0;
  call_bytes = 0;
  call_limit_reported = false;
  call_refused = false;
  switch (in.kind) {
    case vtl_sdk::kOpen:
      return Find(in.handle, true) ? 0 : 1;
    case vtl_sdk::kData:
      return OnData(in);
    case vtl_sdk::kGap:
    case vtl_sdk::kClose:
    case vtl_sdk::kTimeout:
      return OnEnd(in);
    default:
      return 1;  // MQTT runs over TCP only
  }
}

}  // namespace

VTL_PLUGIN(Handle)
