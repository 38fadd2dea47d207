// vantorel.kafka: the Kafka wire protocol over TCP.
//
// Each direction is a stream of frames (a 4-byte big-endian size, then the
// message). The client's requests name their API key, API version and a
// correlation id; the broker's responses carry only the correlation id, so
// a response is read with the key and version of the request it answers.
// Flexible versions (compact strings and arrays, tagged fields) follow each
// API's first flexible version; ApiVersions replies keep header v0.
//
// What is reported: one messaging.transaction per request and response
// ("produce", "fetch", "metadata", "api_versions", ... in lower case),
// destination the first topic, the API key and version, the correlation id
// as message id, status the error name of the first error code ("NONE"
// when all are 0), messages the count of topics the exchange names.
// Produce and Fetch read the records of their record batches (v2,
// decompressed through the host, CRC-32C checked): bytes counts the values,
// and the first value is the request (produce) or response (fetch). A produce with acks=0 has no
// reply and is a messaging.message. Message sets of magic 0 and 1 (older Produce/Fetch versions)
// are reported as unsupported, and so are raw SASL tokens after a v0 SaslHandshake.
//
// Bounded: frames past 1 MiB keep their first 256 KiB, 1,024 waiting
// requests per connection, 4,096 connections, 6 MiB held over all
// connections (past it a direction stops, with an anomaly), text values
// 64 KiB, and the host's per-call record limits.
#include <algorithm>
#include <deque>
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
constexpr size_t kMaxHeld = 1u << 20;
constexpr size_t kKeepPrefix = 256 * 1024;
// librdkafka keeps many produce requests in flight to a slow broker.
constexpr size_t kMaxPending = 1024;
constexpr size_t kMaxConnections = 4096;
constexpr size_t kHeldBudget = 6u << 20;
constexpr int32_t kMaxFrame = 100 << 20;  // larger sizes are not Kafka framing

size_t held_bytes = 0;

// --- API names and versions ---

struct Api {
  const char* name;
  int16_t flexible_from;  // first flexible version; 127 when none is
  int8_t error_at;        // top-level error code: -1 none, else the version
                          // from which a throttle time precedes it (127: never)
};

constexpr Api kApis[] = {
    {"produce", 9, -1},
    {"fetch", 12, -1},
    {"list_offsets", 6, -1},
    {"metadata", 9, -1},
    {"leader_and_isr", 4, 127},
    {"stop_replica", 2, 127},
    {"update_metadata", 6, 127},
    {"controlled_shutdown", 3, 127},
    {"offset_commit", 8, -1},
    {"offset_fetch", 6, -1},
    {"find_coordinator", 3, 1},
    {"join_group", 6, 2},
    {"heartbeat", 4, 1},
    {"leave_group", 4, 1},
    {"sync_group", 4, 1},
    {"describe_groups", 5, -1},
    {"list_groups", 3, 1},
    {"sasl_handshake", 127, 127},
    {"api_versions", 3, 127},
    {"create_topics", 5, -1},
    {"delete_topics", 4, -1},
    {"delete_records", 2, -1},
    {"init_producer_id", 2, 0},
    {"offset_for_leader_epoch", 4, -1},
    {"add_partitions_to_txn", 3, -1},
    {"add_offsets_to_txn", 3, 0},
    {"end_txn", 3, 0},
    {"write_txn_markers", 1, -1},
    {"txn_offset_commit", 3, -1},
    {"describe_acls", 2, 0},
    {"create_acls", 2, -1},
    {"delete_acls", 2, -1},
    {"describe_configs", 4, -1},
    {"alter_configs", 2, -1},
    {"alter_replica_log_dirs", 2, -1},
    {"describe_log_dirs", 2, -1},
    {"sasl_authenticate", 2, 127},
    {"create_partitions", 2, -1},
    {"create_delegation_token", 2, 127},
    {"renew_delegation_token", 2, 127},
    {"expire_delegation_token", 2, 127},
    {"describe_delegation_token", 2, 127},
    {"delete_groups", 2, -1},
    {"elect_leaders", 2, -1},
    {"incremental_alter_configs", 1, -1},
    {"alter_partition_reassignments", 0, 0},
    {"list_partition_reassignments", 0, 0},
    {"offset_delete", 127, 127},
    {"describe_client_quotas", 1, 0},
    {"alter_client_quotas", 1, -1},
    {"describe_user_scram_credentials", 0, 0},
    {"alter_user_scram_credentials", 0, -1},
    {"vote", 0, 127},
    {"begin_quorum_epoch", 1, 127},
    {"end_quorum_epoch", 1, 127},
    {"describe_quorum", 0, 127},
    {"alter_partition", 0, 0},
    {"update_features", 0, 0},
    {"envelope", 0, 127},
    {"fetch_snapshot", 0, 0},
    {"describe_cluster", 0, 0},
    {"describe_producers", 0, -1},
    {"broker_registration", 0, 0},
    {"broker_heartbeat", 0, 0},
    {"unregister_broker", 0, 0},
    {"describe_transactions", 0, -1},
    {"list_transactions", 0, 0},
    {"allocate_producer_ids", 0, 0},
    {"consumer_group_heartbeat", 0, 0},
    {"consumer_group_describe", 0, -1},
    {"controller_registration", 0, 0},
    {"get_telemetry_subscriptions", 0, 0},
    {"push_telemetry", 0, 0},
    {"assign_replicas_to_dirs", 0, 0},
    {"list_client_metrics_resources", 0, 0},
    {"describe_topic_partitions", 0, -1},
    {"share_group_heartbeat", 0, 0},
    {"share_group_describe", 0, -1},
    {"share_fetch", 0, 0},
    {"share_acknowledge", 0, 0},
    {"add_raft_voter", 0, 0},
    {"remove_raft_voter", 0, 0},
    {"update_raft_voter", 0, 0},
};
constexpr int kApiCount = static_cast<int>(sizeof(kApis) / sizeof(kApis[0]));

enum ApiKey : int16_t {
  kProduce = 0,
  kFetch = 1,
  kMetadata = 3,
  kSaslHandshake = 17,
  kApiVersions = 18,
};

bool Flexible(int16_t key, int16_t version) {
  return key >= 0 && key < kApiCount && version >= kApis[key].flexible_from;
}

const char* kErrorNames[] = {
    "NONE",
    "OFFSET_OUT_OF_RANGE",
    "CORRUPT_MESSAGE",
    "UNKNOWN_TOPIC_OR_PARTITION",
    "INVALID_FETCH_SIZE",
    "LEADER_NOT_AVAILABLE",
    "NOT_LEADER_OR_FOLLOWER",
    "REQUEST_TIMED_OUT",
    "BROKER_NOT_AVAILABLE",
    "REPLICA_NOT_AVAILABLE",
    "MESSAGE_TOO_LARGE",
    "STALE_CONTROLLER_EPOCH",
    "OFFSET_METADATA_TOO_LARGE",
    "NETWORK_EXCEPTION",
    "COORDINATOR_LOAD_IN_PROGRESS",
    "COORDINATOR_NOT_AVAILABLE",
    "NOT_COORDINATOR",
    "INVALID_TOPIC_EXCEPTION",
    "RECORD_LIST_TOO_LARGE",
    "NOT_ENOUGH_REPLICAS",
    "NOT_ENOUGH_REPLICAS_AFTER_APPEND",
    "INVALID_REQUIRED_ACKS",
    "ILLEGAL_GENERATION",
    "INCONSISTENT_GROUP_PROTOCOL",
    "INVALID_GROUP_ID",
    "UNKNOWN_MEMBER_ID",
    "INVALID_SESSION_TIMEOUT",
    "REBALANCE_IN_PROGRESS",
    "INVALID_COMMIT_OFFSET_SIZE",
    "TOPIC_AUTHORIZATION_FAILED",
    "GROUP_AUTHORIZATION_FAILED",
    "CLUSTER_AUTHORIZATION_FAILED",
    "INVALID_TIMESTAMP",
    "UNSUPPORTED_SASL_MECHANISM",
    "ILLEGAL_SASL_STATE",
    "UNSUPPORTED_VERSION",
    "TOPIC_ALREADY_EXISTS",
    "INVALID_PARTITIONS",
    "INVALID_REPLICATION_FACTOR",
    "INVALID_REPLICA_ASSIGNMENT",
    "INVALID_CONFIG",
    "NOT_CONTROLLER",
    "INVALID_REQUEST",
    "UNSUPPORTED_FOR_MESSAGE_FORMAT",
    "POLICY_VIOLATION",
    "OUT_OF_ORDER_SEQUENCE_NUMBER",
    "DUPLICATE_SEQUENCE_NUMBER",
    "INVALID_PRODUCER_EPOCH",
    "INVALID_TXN_STATE",
    "INVALID_PRODUCER_ID_MAPPING",
    "INVALID_TRANSACTION_TIMEOUT",
    "CONCURRENT_TRANSACTIONS",
    "TRANSACTION_COORDINATOR_FENCED",
    "TRANSACTIONAL_ID_AUTHORIZATION_FAILED",
    "SECURITY_DISABLED",
    "OPERATION_NOT_ATTEMPTED",
    "KAFKA_STORAGE_ERROR",
    "LOG_DIR_NOT_FOUND",
    "SASL_AUTHENTICATION_FAILED",
    "UNKNOWN_PRODUCER_ID",
    "REASSIGNMENT_IN_PROGRESS",
    "DELEGATION_TOKEN_AUTH_DISABLED",
    "DELEGATION_TOKEN_NOT_FOUND",
    "DELEGATION_TOKEN_OWNER_MISMATCH",
    "DELEGATION_TOKEN_REQUEST_NOT_ALLOWED",
    "DELEGATION_TOKEN_AUTHORIZATION_FAILED",
    "DELEGATION_TOKEN_EXPIRED",
    "INVALID_PRINCIPAL_TYPE",
    "NON_EMPTY_GROUP",
    "GROUP_ID_NOT_FOUND",
    "FETCH_SESSION_ID_NOT_FOUND",
    "INVALID_FETCH_SESSION_EPOCH",
    "LISTENER_NOT_FOUND",
    "TOPIC_DELETION_DISABLED",
    "FENCED_LEADER_EPOCH",
    "UNKNOWN_LEADER_EPOCH",
    "UNSUPPORTED_COMPRESSION_TYPE",
    "STALE_BROKER_EPOCH",
    "OFFSET_NOT_AVAILABLE",
    "MEMBER_ID_REQUIRED",
    "PREFERRED_LEADER_NOT_AVAILABLE",
    "GROUP_MAX_SIZE_REACHED",
    "FENCED_INSTANCE_ID",
};

std::string ErrorName(int16_t code) {
  if (code == -1) return "UNKNOWN_SERVER_ERROR";
  if (code >= 0 && code < static_cast<int>(sizeof(kErrorNames) / sizeof(kErrorNames[0]))) {
    return kErrorNames[code];
  }
  return std::to_string(code);
}

// --- CRC-32C (Castagnoli), as record batches carry it ---

// Eight bytes a step (slicing-by-8): every byte of every batch goes
// through it.
uint32_t Crc32c(const uint8_t* p, size_t n) {
  static uint32_t table[8][256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (int t = 1; t < 8; ++t) {
        table[t][i] = (table[t - 1][i] >> 8) ^ table[0][table[t - 1][i] & 0xFF];
      }
    }
    ready = true;
  }
  uint32_t crc = 0xFFFFFFFFu;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint32_t lo = crc ^ (uint32_t{p[i]} | uint32_t{p[i + 1]} << 8 | uint32_t{p[i + 2]} << 16 |
                         uint32_t{p[i + 3]} << 24);
    crc = table[7][lo & 0xFF] ^ table[6][(lo >> 8) & 0xFF] ^ table[5][(lo >> 16) & 0xFF] ^
          table[4][lo >> 24] ^ table[3][p[i + 4]] ^ table[2][p[i + 5]] ^ table[1][p[i + 6]] ^
          table[0][p[i + 7]];
  }
  for (; i < n; ++i) crc = table[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// --- Wire reading ---

struct Reader {
  const uint8_t* p;
  size_t n;
  size_t pos = 0;
  bool flex = false;
  bool ok = true;

  size_t left() const { return ok ? n - pos : 0; }
  bool Need(size_t k) {
    if (!ok || k > n - pos) ok = false;
    return ok;
  }
  uint64_t Big(int k) {
    if (!Need(static_cast<size_t>(k))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < k; ++i) v = v << 8 | p[pos++];
    return v;
  }
  int8_t I8() { return static_cast<int8_t>(Big(1)); }
  int16_t I16() { return static_cast<int16_t>(Big(2)); }
  int32_t I32() { return static_cast<int32_t>(Big(4)); }
  int64_t I64() { return static_cast<int64_t>(Big(8)); }
  // Every record of every batch has five of these: read bytes directly, and
  // inline, as calls cost more than the loop in the guest.
  [[gnu::always_inline]] uint64_t UVar() {
    uint64_t v = 0;
    if (!ok) return 0;
    for (int i = 0; i < 10 && pos < n; ++i) {
      uint8_t b = p[pos++];
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  [[gnu::always_inline]] int64_t Var() {  // zigzag
    uint64_t u = UVar();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  void Skip(size_t k) {
    if (Need(k)) pos += k;
  }
  // A length that must fit in what is left; -1 for null.
  int64_t Length(int64_t len) {
    if (len < -1 || (len > 0 && static_cast<uint64_t>(len) > left())) ok = false;
    return ok ? len : -1;
  }
  // Strings and bytes: compact (uvarint length + 1) in flexible versions.
  std::string_view Str() {
    int64_t len = Length(flex ? static_cast<int64_t>(UVar()) - 1 : I16());
    if (len <= 0) return {};
    std::string_view v(reinterpret_cast<const char*>(p + pos), static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    return v;
  }
  std::string_view Bytes() {
    int64_t len = Length(flex ? static_cast<int64_t>(UVar()) - 1 : I32());
    if (len <= 0) return {};
    std::string_view v(reinterpret_cast<const char*>(p + pos), static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    return v;
  }
  // An array's element count; -1 for null. Each element takes a byte at
  // least, which bounds the count by what is left.
  int64_t Count() {
    int64_t n = flex ? static_cast<int64_t>(UVar()) - 1 : I32();
    return Length(n);
  }
  void Tags() {
    if (!flex) return;
    uint64_t count = UVar();
    for (uint64_t i = 0; ok && i < count; ++i) {
      UVar();
      Skip(UVar());
    }
  }
  void SkipI32Array() {
    int64_t c = Count();
    for (int64_t i = 0; ok && i < c; ++i) I32();
  }
};

// --- Text helpers ---

using guest_text::Cut;
using guest_text::CutLength;
using guest_text::Hex;
using guest_text::ValidUTF8;

std::string PayloadText(std::string_view v, bool* truncated) {
  auto* p = reinterpret_cast<const uint8_t*>(v.data());
  if (ValidUTF8(p, v.size())) {
    std::string s(v);
    if (Cut(s, kMaxText)) *truncated = true;
    return s;
  }
  size_t take = std::min(v.size(), kMaxText / 2);
  if (take < v.size()) *truncated = true;
  return Hex(p, take);
}

// A topic id (UUID) as text, for versions that name topics by id only.
std::string UuidText(Reader& r) {
  if (!r.Need(16)) return {};
  std::string h = Hex(r.p + r.pos, 16);
  r.pos += 16;
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

// --- Record batches ---

// What the record sets of a request or response held.
struct Records {
  int64_t bytes = 0;  // value bytes
  bool have_first = false;
  std::string first;  // the first record's value as text
  bool truncated = false;
  bool legacy = false;     // a message set of magic 0 or 1
  bool crc_bad = false;    // a batch whose CRC-32C does not match
  bool undecoded = false;  // a compressed batch the host could not decode
  bool malformed = false;  // records that do not parse
};

uint8_t* DecodeBuffer() {
  static uint8_t* buf = new uint8_t[1u << 20];
  return buf;
}
// A copy of a zstd frame whose header is adjusted (see Decode).
uint8_t* FrameCopyBuffer() {
  static uint8_t* buf = new uint8_t[1u << 20];
  return buf;
}

// The host counts input plus output capacity of every decompress call
// against a per-call budget (8 MiB), so capacity is asked for as needed: a
// snappy block declares its length; other codecs start at 16 times the
// input and retry at the 1 MiB cap when that was too little.
constexpr uint32_t kDecodeCap = 1u << 20;

uint32_t FirstCapacity(size_t n) {
  size_t want = std::max<size_t>(n * 16, 4096);
  return static_cast<uint32_t>(std::min<size_t>(want, kDecodeCap));
}

int32_t DecodeWith(vtl_sdk::Codec codec, const uint8_t* p, size_t n, uint8_t* out, uint32_t room) {
  uint32_t cap = std::min(FirstCapacity(n), room);
  int32_t got = vtl_sdk::Decompress(codec, p, static_cast<uint32_t>(n), out, cap);
  if (got < 0 && cap < room) {
    got = vtl_sdk::Decompress(codec, p, static_cast<uint32_t>(n), out, room);
  }
  return got;
}

// The length a snappy block declares (its leading varint), or 0.
uint32_t SnappyLength(const uint8_t* p, size_t n) {
  Reader r{p, n};
  uint64_t len = r.UVar();
  return r.ok && len <= kDecodeCap ? static_cast<uint32_t>(len) : 0;
}

// Decodes a compressed records section into DecodeBuffer(); its length or -1.
int32_t Decode(int codec, const uint8_t* p, size_t n) {
  if (n > kDecodeCap) return -1;
  uint8_t* out = DecodeBuffer();
  switch (codec) {
    case 1:
      return DecodeWith(vtl_sdk::kGzip, p, n, out, kDecodeCap);
    case 3:
      return DecodeWith(vtl_sdk::kLZ4, p, n, out, kDecodeCap);
    case 4: {
      // librdkafka and the Java client write frames without a content size
      // that declare a 2 MiB window (level 3), more than the host's decoder
      // accepts. Output is capped at 1 MiB, and no match can reach further
      // back than the output so far, so a declared window above 1 MiB is
      // lowered to 1 MiB in a copy of the frame header.
      uint8_t* tmp = FrameCopyBuffer();
      std::copy(p, p + n, tmp);
      if (n > 5 && tmp[0] == 0x28 && tmp[1] == 0xB5 && tmp[2] == 0x2F && tmp[3] == 0xFD &&
          !(tmp[4] & 0x20) && (tmp[5] >> 3) + 10 > 20) {
        tmp[5] = (20 - 10) << 3;
      }
      return DecodeWith(vtl_sdk::kZstd, tmp, n, out, kDecodeCap);
    }
    case 2: {
      // Java clients wrap snappy blocks in the xerial framing: a 16-byte
      // header, then blocks each behind a 4-byte size.
      static const uint8_t kXerial[8] = {0x82, 'S', 'N', 'A', 'P', 'P', 'Y', 0};
      if (n < 16 || !std::equal(kXerial, kXerial + 8, p)) {
        uint32_t len = SnappyLength(p, n);
        if (len == 0) return n > 0 && p[0] == 0 ? 0 : -1;
        return vtl_sdk::Decompress(vtl_sdk::kSnappy, p, static_cast<uint32_t>(n), out, len);
      }
      Reader r{p, n, 16};
      uint32_t total = 0;
      while (r.ok && r.pos < n) {
        int32_t len = r.I32();
        if (!r.ok || len < 0 || static_cast<size_t>(len) > r.left()) return -1;
        uint32_t want = SnappyLength(p + r.pos, static_cast<size_t>(len));
        if (want > kDecodeCap - total) return -1;
        if (want > 0) {
          int32_t got = vtl_sdk::Decompress(vtl_sdk::kSnappy, p + r.pos, static_cast<uint32_t>(len),
                                            out + total, want);
          if (got < 0) return -1;
          total += static_cast<uint32_t>(got);
        }
        r.pos += static_cast<size_t>(len);
      }
      return r.ok ? static_cast<int32_t>(total) : -1;
    }
    default:
      return -1;
  }
}

// Reads the records of one batch (count of them given): value bytes and the
// first value.
void ReadRecords(const uint8_t* p, size_t n, int32_t count, Records* out) {
  Reader r{p, n};
  for (int32_t i = 0; i < count && r.ok && r.left(); ++i) {
    int64_t len = r.Var();
    if (!r.ok || len < 0 || static_cast<uint64_t>(len) > r.left()) {
      out->malformed = true;
      return;
    }
    Reader rec{p + r.pos, static_cast<size_t>(len)};
    r.pos += static_cast<size_t>(len);
    rec.I8();   // attributes
    rec.Var();  // timestamp delta
    rec.Var();  // offset delta
    int64_t key = rec.Length(rec.Var());
    if (key > 0) rec.Skip(static_cast<size_t>(key));
    int64_t value = rec.Length(rec.Var());
    if (!rec.ok) {
      out->malformed = true;
      return;
    }
    if (value > 0) {
      std::string_view v(reinterpret_cast<const char*>(rec.p + rec.pos),
                         static_cast<size_t>(value));
      out->bytes += value;
      if (!out->have_first) {
        out->have_first = true;
        out->first = PayloadText(v, &out->truncated);
      }
    } else if (!out->have_first) {
      out->have_first = true;  // a null or empty first value
    }
  }
}

// Reads a records section (record batches back to back). A trailing batch
// cut short, as Fetch replies may end, is left alone; complete is false
// when only a prefix of the frame was kept.
void ReadBatches(std::string_view set, bool complete, Records* out) {
  auto* p = reinterpret_cast<const uint8_t*>(set.data());
  size_t n = set.size();
  size_t at = 0;
  while (n - at >= 17) {
    Reader h{p + at, n - at};
    h.I64();  // base offset
    int32_t length = h.I32();
    h.I32();  // partition leader epoch
    int8_t magic = h.I8();
    if (magic != 2) {
      out->legacy = true;
      return;
    }
    if (length < 49 || static_cast<size_t>(length) > n - at - 12) {
      if (!complete || static_cast<size_t>(length) > n - at - 12) return;  // cut short
      out->malformed = true;
      return;
    }
    uint32_t crc = static_cast<uint32_t>(h.I32());
    const uint8_t* body = p + at + 21;
    size_t body_len = static_cast<size_t>(length) - 9;
    if (Crc32c(body, body_len) != crc) out->crc_bad = true;
    int16_t attributes = h.I16();
    h.I32();  // last offset delta
    h.I64();  // base timestamp
    h.I64();  // max timestamp
    h.I64();  // producer id
    h.I16();  // producer epoch
    h.I32();  // base sequence
    int32_t count = h.I32();
    const uint8_t* recs = p + at + 61;
    size_t recs_len = static_cast<size_t>(length) - 49;
    at += 12 + static_cast<size_t>(length);
    if (attributes & 0x20) continue;  // control batch: transaction markers, not messages
    int codec = attributes & 7;
    if (codec == 0) {
      ReadRecords(recs, recs_len, count, out);
    } else {
      int32_t got = Decode(codec, recs, recs_len);
      if (got < 0) {
        out->undecoded = true;
        continue;
      }
      ReadRecords(DecodeBuffer(), static_cast<size_t>(got), count, out);
    }
  }
}

// --- Exchanges ---

struct Pending {
  int32_t correlation = 0;
  int16_t key = 0;
  int16_t version = 0;
  std::string destination;
  int64_t partition = -1;
  int64_t topics = 0;
  Records records;  // a produce request's
  int64_t start_ns = 0;
  uint64_t bytes_sent = 0;
};

size_t Cost(const Pending& p) {
  return sizeof(Pending) + p.destination.size() + p.records.first.size();
}

struct Direction {
  std::string frame;
  size_t total = 0;  // frame size with its 4-byte prefix once known
  size_t seen = 0;
  int64_t start_ns = 0;
  bool dead = false;
};

struct Chunk {
  bool from_client;
  int64_t ts;
  std::string bytes;
  size_t used;
};

struct Connection {
  Direction side[2];  // [1]: client, [0]: broker
  std::deque<Chunk> backlog;
  std::vector<Pending> waiting;
  bool sasl_v0 = false;  // a v0 SaslHandshake was sent
  bool unsupported = false;
  bool legacy_reported = false;
  bool crc_reported = false;
  bool limit_reported = false;
  bool malformed_reported = false;
  bool memory_reported = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (const Pending& p : waiting) held_bytes -= Cost(p);
    for (const Chunk& k : backlog) held_bytes -= k.bytes.size();
    for (const Direction& d : side) held_bytes -= d.frame.size();
  }
};

std::unordered_map<uint64_t, std::unique_ptr<Connection>>& Connections() {
  static auto* all = new std::unordered_map<uint64_t, std::unique_ptr<Connection>>();
  return *all;
}

constexpr size_t kCallRecords = 500;
constexpr size_t kCallBytes = (4u << 20) - 4096;
size_t call_records = 0;
size_t call_bytes = 0;
bool call_limit_reported = false;
bool call_refused = false;

bool Send(uint64_t handle, vtl_sdk::Record& r) {
  size_t size = 0;
  r.Finish(&size);
  if (call_records >= kCallRecords || call_bytes + size > kCallBytes) {
    if (call_limit_reported) return true;
    call_limit_reported = true;
    vtl_sdk::Record a("analysis.anomaly");
    a.String("analysis.reason", "kafka_call_record_limit").Incomplete();
    if (a.Emit(handle) != vtl_sdk::kOk) call_refused = true;
    return true;
  }
  ++call_records;
  call_bytes += size;
  if (r.Emit(handle) != vtl_sdk::kOk) call_refused = true;
  return true;
}

// One frame gives at most four records; a call stops reading well before
// the host's limits and keeps the rest for later calls.
bool CallBudgetSpent() { return call_records >= 400 || call_bytes >= (2u << 20); }

void EmitAnomaly(uint64_t handle, const char* reason) {
  vtl_sdk::Record r("analysis.anomaly");
  r.String("analysis.reason", reason).Incomplete();
  Send(handle, r);
}

// Once per connection each: what the records of a frame could not give.
void ReportRecords(uint64_t handle, Connection& c, const Records& rs) {
  if (rs.legacy && !c.legacy_reported) {
    c.legacy_reported = true;
    EmitAnomaly(handle, "kafka_legacy_record_contents_unsupported");
  }
  if (rs.crc_bad && !c.crc_reported) {
    c.crc_reported = true;
    EmitAnomaly(handle, "kafka_record_batch_crc_mismatch");
  }
}

const char* DecodeStatus(const Records& rs) {
  if (rs.legacy) return "legacy_record_contents_unsupported";
  if (rs.crc_bad) return "crc_mismatch";
  if (rs.undecoded) return "decompress_failed";
  if (rs.malformed) return "malformed_records";
  return nullptr;
}

void Common(vtl_sdk::Record& r, const Pending& p, bool* truncated) {
  r.String("messaging.system", "kafka");
  if (p.key >= 0 && p.key < kApiCount) {
    r.String("messaging.operation", kApis[p.key].name);
  } else {
    r.String("messaging.operation", ("api_" + std::to_string(p.key)).c_str());
  }
  size_t dest = CutLength(p.destination, kMaxText);
  if (dest < p.destination.size()) *truncated = true;
  r.String("messaging.destination", p.destination.data(), dest);
  r.String("messaging.message_id", std::to_string(p.correlation).c_str());
  r.Int("messaging.api_key", p.key);
  r.Int("messaging.api_version", p.version);
  if (p.partition >= 0) r.Int("messaging.partition", p.partition);
  // The count of topics the exchange names, the first being the destination.
  if (p.topics > 0) r.Int("messaging.messages", p.topics);
  if (p.key == kProduce) {
    r.Int("messaging.bytes", p.records.bytes);
    if (p.records.have_first) {
      r.String("messaging.request", p.records.first.data(), p.records.first.size());
    }
    if (p.records.truncated) *truncated = true;
  }
}

void EmitMessage(uint64_t handle, const Pending& p) {
  vtl_sdk::Record r("messaging.message");
  bool truncated = false;
  Common(r, p, &truncated);
  if (const char* st = DecodeStatus(p.records)) r.String("messaging.decode_status", st);
  r.Int("bytes_sent", static_cast<int64_t>(p.bytes_sent));
  r.Bool("error", false);
  r.Truncated(truncated);
  Send(handle, r);
}

void EmitUnanswered(uint64_t handle, const Pending& p) {
  vtl_sdk::Record r("messaging.transaction");
  bool truncated = false;
  Common(r, p, &truncated);
  if (const char* st = DecodeStatus(p.records)) r.String("messaging.decode_status", st);
  r.Fixed("duration_ms", 0, 6);
  r.Int("bytes_sent", static_cast<int64_t>(p.bytes_sent));
  r.Int("bytes_received", 0);
  r.Bool("error", false);
  r.Incomplete().Truncated(truncated);
  Send(handle, r);
}

// What a response said.
struct Reply {
  bool have_error = false;
  int16_t error = 0;  // the first non-zero error code, else 0
  Records records;    // a fetch reply's
  std::string first_topic;
  int64_t partition = -1;
  int64_t topics = 0;
  bool parsed = true;
  void Error(int16_t code) {
    if (!have_error || (error == 0 && code != 0)) error = code;
    have_error = true;
  }
};

// The reply fills in what the request left open (p is the answered
// request, taken out of the waiting list).
void EmitDone(uint64_t handle, Pending& p, const Reply& y, int64_t end_ns, uint64_t received) {
  vtl_sdk::Record r("messaging.transaction");
  bool truncated = false;
  if (p.key == kFetch) {
    if (p.destination.empty()) p.destination = y.first_topic;
    if (p.partition < 0) p.partition = y.partition;
  }
  // Requests for all topics (or a fetch session's unchanged ones) name
  // none: the reply's topics count then.
  if (p.topics <= 0) p.topics = y.topics;
  Common(r, p, &truncated);
  if (p.key == kFetch) {
    r.Int("messaging.bytes", y.records.bytes);
    if (y.records.have_first) {
      r.String("messaging.response", y.records.first.data(), y.records.first.size());
    }
    if (y.records.truncated) truncated = true;
  }
  if (y.have_error) r.String("messaging.status", ErrorName(y.error).c_str());
  const char* st = DecodeStatus(p.records);
  if (!st) st = DecodeStatus(y.records);
  if (!st && !y.parsed) st = "malformed_response";
  if (st) r.String("messaging.decode_status", st);
  int64_t end = end_ns > p.start_ns ? end_ns : p.start_ns;
  r.Fixed("duration_ms", end - p.start_ns, 6);
  r.Int("bytes_sent", static_cast<int64_t>(p.bytes_sent));
  r.Int("bytes_received", static_cast<int64_t>(received));
  r.Bool("error", y.have_error && y.error != 0);
  r.Truncated(truncated);
  Send(handle, r);
}

void MemoryLimit(uint64_t handle, Connection& c) {
  if (c.memory_reported) return;
  c.memory_reported = true;
  EmitAnomaly(handle, "kafka_memory_limit");
}

void Wait(uint64_t handle, Connection& c, Pending p) {
  if (c.waiting.size() >= kMaxPending) {
    if (!c.limit_reported) {
      c.limit_reported = true;
      EmitAnomaly(handle, "kafka_pending_limit");
    }
    held_bytes -= Cost(c.waiting.front());
    EmitUnanswered(handle, c.waiting.front());
    c.waiting.erase(c.waiting.begin());
  }
  // A reused correlation id: the earlier request will not be answered.
  for (size_t i = 0; i < c.waiting.size(); ++i) {
    if (c.waiting[i].correlation == p.correlation) {
      held_bytes -= Cost(c.waiting[i]);
      EmitUnanswered(handle, c.waiting[i]);
      c.waiting.erase(c.waiting.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (held_bytes + Cost(p) > kHeldBudget) {
    MemoryLimit(handle, c);
    EmitUnanswered(handle, p);
    return;
  }
  held_bytes += Cost(p);
  c.waiting.push_back(std::move(p));
}

// --- Requests ---

void ReadProduceRequest(Reader& r, Pending& p, bool complete) {
  if (p.version >= 3) r.Str();  // transactional id
  r.I16();                      // acks, read by the caller
  r.I32();                      // timeout
  int64_t topics = r.Count();
  for (int64_t t = 0; r.ok && t < topics; ++t) {
    std::string_view name = r.Str();
    if (t == 0) p.destination = std::string(name);
    int64_t parts = r.Count();
    for (int64_t i = 0; r.ok && i < parts; ++i) {
      int32_t index = r.I32();
      if (t == 0 && i == 0) p.partition = index;
      std::string_view set = r.Bytes();
      if (r.ok) ReadBatches(set, true, &p.records);
      r.Tags();
    }
    r.Tags();
    ++p.topics;
  }
  // A kept prefix ends inside the records: what was read stands.
  if (!complete) r.ok = true;
}

void ReadFetchRequest(Reader& r, Pending& p) {
  if (p.version < 15) r.I32();  // replica id
  r.I32();                      // max wait
  r.I32();                      // min bytes
  if (p.version >= 3) r.I32();  // max bytes
  if (p.version >= 4) r.I8();   // isolation level
  if (p.version >= 7) r.I32(), r.I32();
  int64_t topics = r.Count();
  if (topics > 0) {
    p.destination = p.version >= 13 ? UuidText(r) : std::string(r.Str());
    int64_t parts = r.Count();
    if (parts > 0) p.partition = r.I32();
  }
  p.topics = topics > 0 ? topics : 0;
}

void ReadMetadataRequest(Reader& r, Pending& p) {
  int64_t topics = r.Count();
  for (int64_t t = 0; r.ok && t < topics; ++t) {
    std::string name;
    if (p.version >= 10) {
      std::string id = UuidText(r);
      name = std::string(r.Str());
      if (name.empty()) name = id;
    } else {
      name = std::string(r.Str());
    }
    if (t == 0) p.destination = std::move(name);
    r.Tags();
  }
  p.topics = topics > 0 ? topics : 0;
}

bool OnRequest(uint64_t handle, Connection& c, const uint8_t* body, size_t size, bool complete,
               size_t wire, int64_t start_ns) {
  if (c.sasl_v0) {
    // After a v0 handshake the client sends bare SASL tokens, not requests.
    c.unsupported = true;
    EmitAnomaly(handle, "kafka_unframed_sasl_unsupported");
    return true;
  }
  Reader r{body, size};
  Pending p;
  p.key = r.I16();
  p.version = r.I16();
  p.correlation = r.I32();
  r.Str();  // client id: a plain nullable string in every header version
  if (!r.ok || p.key < 0 || p.version < 0) return false;
  r.flex = Flexible(p.key, p.version);
  r.Tags();
  p.start_ns = start_ns;
  p.bytes_sent = wire;
  bool no_reply = false;
  if (r.ok) {
    switch (p.key) {
      case kProduce: {
        Reader acks = r;
        if (p.version >= 3) acks.Str();
        no_reply = acks.ok && acks.I16() == 0;
        ReadProduceRequest(r, p, complete);
        ReportRecords(handle, c, p.records);
        break;
      }
      case kFetch:
        ReadFetchRequest(r, p);
        break;
      case kMetadata:
        ReadMetadataRequest(r, p);
        break;
      case kSaslHandshake:
        if (p.version == 0) {
          std::string_view mechanism = r.Str();
          p.destination = std::string(mechanism);
        }
        break;
      default:
        break;
    }
  }
  bool parsed = r.ok;
  if (no_reply) {
    EmitMessage(handle, p);
  } else {
    Wait(handle, c, std::move(p));
  }
  return parsed;
}

// --- Responses ---

void ReadProduceResponse(Reader& r, int16_t v, Reply& y) {
  int64_t topics = r.Count();
  for (int64_t t = 0; r.ok && t < topics; ++t) {
    r.Str();
    int64_t parts = r.Count();
    for (int64_t i = 0; r.ok && i < parts; ++i) {
      r.I32();
      y.Error(r.I16());
      r.I64();
      if (v >= 2) r.I64();
      if (v >= 5) r.I64();
      if (v >= 8) {
        int64_t errs = r.Count();
        for (int64_t e = 0; r.ok && e < errs; ++e) {
          r.I32();
          r.Str();
          r.Tags();
        }
        r.Str();
      }
      r.Tags();
    }
    r.Tags();
  }
}

void ReadFetchResponse(Reader& r, int16_t v, bool complete, Reply& y) {
  if (v >= 1) r.I32();  // throttle time
  if (v >= 7) {
    y.Error(r.I16());
    r.I32();  // session id
  }
  int64_t topics = r.Count();
  for (int64_t t = 0; r.ok && t < topics; ++t) {
    std::string name = v >= 13 ? UuidText(r) : std::string(r.Str());
    if (t == 0) y.first_topic = name;
    int64_t parts = r.Count();
    for (int64_t i = 0; r.ok && i < parts; ++i) {
      int32_t index = r.I32();
      if (t == 0 && i == 0) y.partition = index;
      y.Error(r.I16());
      r.I64();  // high watermark
      if (v >= 4) r.I64();
      if (v >= 5) r.I64();
      if (v >= 4) {
        int64_t aborted = r.Count();
        for (int64_t a = 0; r.ok && a < aborted; ++a) {
          r.I64();
          r.I64();
          r.Tags();
        }
      }
      if (v >= 11) r.I32();
      if (!complete && r.ok) {
        // The kept prefix may end inside these records: read what is there.
        int64_t len = r.flex ? static_cast<int64_t>(r.UVar()) - 1 : r.I32();
        if (len > 0) {
          size_t have = std::min(static_cast<size_t>(len), r.left());
          ReadBatches(std::string_view(reinterpret_cast<const char*>(r.p + r.pos), have),
                      have == static_cast<size_t>(len), &y.records);
          r.Skip(have);
          if (have < static_cast<size_t>(len)) return;
        }
      } else {
        std::string_view set = r.Bytes();
        if (r.ok) ReadBatches(set, true, &y.records);
      }
      r.Tags();
    }
    r.Tags();
  }
  y.topics = topics > 0 ? topics : 0;
  if (!complete) r.ok = true;
}

void ReadMetadataResponse(Reader& r, int16_t v, Reply& y) {
  if (v >= 3) r.I32();
  int64_t brokers = r.Count();
  for (int64_t b = 0; r.ok && b < brokers; ++b) {
    r.I32();
    r.Str();
    r.I32();
    if (v >= 1) r.Str();
    r.Tags();
  }
  if (v >= 2) r.Str();
  if (v >= 1) r.I32();
  int64_t topics = r.Count();
  for (int64_t t = 0; r.ok && t < topics; ++t) {
    y.Error(r.I16());
    std::string_view name = r.Str();
    if (t == 0) y.first_topic = std::string(name);
    if (v >= 10) r.Skip(16);
    if (v >= 1) r.I8();
    int64_t parts = r.Count();
    for (int64_t i = 0; r.ok && i < parts; ++i) {
      y.Error(r.I16());
      r.I32();
      r.I32();
      if (v >= 7) r.I32();
      r.SkipI32Array();
      r.SkipI32Array();
      if (v >= 5) r.SkipI32Array();
      r.Tags();
    }
    if (v >= 8) r.I32();
    r.Tags();
  }
  y.topics = topics > 0 ? topics : 0;
  if (!y.have_error) y.Error(0);
}

bool OnResponse(uint64_t handle, Connection& c, const uint8_t* body, size_t size, bool complete,
                size_t wire, int64_t end_ns) {
  Reader r{body, size};
  int32_t correlation = r.I32();
  if (!r.ok) return false;
  size_t at = c.waiting.size();
  for (size_t i = 0; i < c.waiting.size(); ++i) {
    if (c.waiting[i].correlation == correlation) {
      at = i;
      break;
    }
  }
  if (at == c.waiting.size()) return true;  // its request was not seen
  Pending p = std::move(c.waiting[at]);
  c.waiting.erase(c.waiting.begin() + static_cast<std::ptrdiff_t>(at));
  held_bytes -= Cost(p);
  bool flex = Flexible(p.key, p.version);
  // ApiVersions replies keep header v0 so that any client can read them.
  r.flex = flex && p.key != kApiVersions;
  r.Tags();
  r.flex = flex;
  Reply y;
  switch (p.key) {
    case kProduce:
      ReadProduceResponse(r, p.version, y);
      break;
    case kFetch:
      ReadFetchResponse(r, p.version, complete, y);
      ReportRecords(handle, c, y.records);
      break;
    case kMetadata:
      ReadMetadataResponse(r, p.version, y);
      if (p.destination.empty()) p.destination = y.first_topic;
      break;
    default: {
      int at_version = p.key < kApiCount ? kApis[p.key].error_at : -1;
      if (at_version >= 0) {
        if (p.version >= at_version) r.I32();  // throttle time first
        y.Error(r.I16());
      }
      if (p.key == kSaslHandshake && p.version == 0 && r.ok && y.error == 0) c.sasl_v0 = true;
      break;
    }
  }
  y.parsed = r.ok;
  if (!r.ok && !c.malformed_reported) {
    c.malformed_reported = true;
    EmitAnomaly(handle, "kafka_malformed_response");
  }
  EmitDone(handle, p, y, end_ns, wire);
  return true;
}

// --- Framing ---

Connection* Find(uint64_t handle, bool create) {
  auto& all = Connections();
  auto it = all.find(handle);
  if (it != all.end()) return it->second.get();
  if (!create || all.size() >= kMaxConnections) return nullptr;
  auto& slot = all[handle];
  slot = std::make_unique<Connection>();
  return slot.get();
}

size_t Consume(uint64_t handle, Connection& c, bool from_client, int64_t ts, const uint8_t* data,
               size_t size) {
  Direction& d = c.side[from_client ? 1 : 0];
  const uint8_t* p = data;
  size_t left = size;
  while (left && !c.unsupported && !d.dead && !call_refused) {
    if (CallBudgetSpent()) break;
    if (d.seen == 0) {
      d.start_ns = ts;
      // A whole frame in the input is read where it is, without copying it
      // into the direction's buffer. It counts against the budget while it
      // is read, as a gathered one does.
      if (left >= 4) {
        int32_t len = static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                                           uint32_t{p[2]} << 8 | uint32_t{p[3]});
        size_t total = 4 + static_cast<size_t>(len);
        if (len >= (from_client ? 10 : 4) && len <= kMaxFrame && total <= left &&
            total <= kMaxHeld && held_bytes + total <= kHeldBudget) {
          held_bytes += total;
          bool parsed = from_client ? OnRequest(handle, c, p + 4, total - 4, true, total, ts)
                                    : OnResponse(handle, c, p + 4, total - 4, true, total, ts);
          if (!parsed && !c.malformed_reported) {
            c.malformed_reported = true;
            EmitAnomaly(handle, "kafka_malformed_request");
          }
          held_bytes -= total;
          p += total;
          left -= total;
          continue;
        }
      }
    }
    if (d.total == 0) {
      while (left && d.frame.size() < 4) {
        d.frame.push_back(static_cast<char>(*p++));
        ++held_bytes;
        --left;
        ++d.seen;
      }
      if (d.frame.size() < 4) break;
      Reader h{reinterpret_cast<const uint8_t*>(d.frame.data()), 4};
      int32_t len = h.I32();
      if (len < (from_client ? 10 : 4) || len > kMaxFrame) {
        d.dead = true;
        held_bytes -= d.frame.size();
        std::string().swap(d.frame);
        if (from_client && c.sasl_v0) {
          c.unsupported = true;
          EmitAnomaly(handle, "kafka_unframed_sasl_unsupported");
        } else {
          EmitAnomaly(handle, "kafka_bad_framing");
        }
        return size;
      }
      d.total = 4 + static_cast<size_t>(len);
    }
    size_t take = std::min(left, d.total - d.seen);
    size_t keep_limit = d.total > kMaxHeld ? kKeepPrefix : d.total;
    if (d.frame.size() < keep_limit) {
      size_t keep = std::min(take, keep_limit - d.frame.size());
      if (held_bytes + keep > kHeldBudget) {
        d.dead = true;
        held_bytes -= d.frame.size();
        std::string().swap(d.frame);
        MemoryLimit(handle, c);
        break;
      }
      held_bytes += keep;
      d.frame.append(reinterpret_cast<const char*>(p), keep);
    }
    p += take;
    left -= take;
    d.seen += take;
    if (d.seen < d.total) break;
    const uint8_t* body = reinterpret_cast<const uint8_t*>(d.frame.data()) + 4;
    size_t held = d.frame.size() - 4;
    bool complete = held + 4 == d.total;
    bool parsed = from_client ? OnRequest(handle, c, body, held, complete, d.total, d.start_ns)
                              : OnResponse(handle, c, body, held, complete, d.total, ts);
    if (!parsed && !c.malformed_reported) {
      c.malformed_reported = true;
      EmitAnomaly(handle, "kafka_malformed_request");
    }
    held_bytes -= d.frame.size();
    if (d.frame.capacity() > 4096) {
      std::string().swap(d.frame);
    } else {
      d.frame.clear();
    }
    d.total = 0;
    d.seen = 0;
  }
  return c.unsupported || d.dead ? size : static_cast<size_t>(p - data);
}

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

void Defer(uint64_t handle, Connection& c, bool from_client, int64_t ts, const uint8_t* p,
           size_t n) {
  if (held_bytes + n > kHeldBudget) {
    MemoryLimit(handle, c);
    c.side[from_client ? 1 : 0].dead = true;
    return;
  }
  held_bytes += n;
  c.backlog.push_back(Chunk{from_client, ts, std::string(reinterpret_cast<const char*>(p), n), 0});
}

int OnData(const vtl_sdk::Input& in) {
  Connection* c = Find(in.handle, true);
  if (!c) return 1;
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
  if (!c->backlog.empty()) EmitAnomaly(in.handle, "kafka_backlog_left_at_end");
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
      return 1;  // Kafka runs over TCP only
  }
}

}  // namespace

VTL_PLUGIN(Handle)
