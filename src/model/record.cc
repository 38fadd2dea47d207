/*
 * Looks up record attributes by name, validates observation records against a schema, and turns
 * JSON into records. Validation first checks metadata (required IDs, length caps, process
 * attribution, encoded size) and then checks each field against its declaration. A field takes its
 * type's own declaration, or the common type's declaration when the type has none. There are two
 * validators: internal::Validate walks the schema maps directly, while SchemaIndex merges each
 * type's declarations into one sorted vector once and walks that. Both walks assume record fields
 * iterate in name order and both go through CheckMetadata then CheckValue, which may shorten
 * strings in place and set truncated.
 */
#include "model/record.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/hash.h"
#include "base/random.h"
#include "base/strings.h"
#include "model/record_internal.h"
#include "model/schema_index.h"

namespace vtl::model {

// Metadata names are dispatched on length first, so most lookups do one or two string compares.
// Returned string values are views into this record and stay valid only while the record's strings
// are unchanged.
std::optional<ValueRef> Record::Get(std::string_view name) const {
  // Metadata names first; everything else (including "type" and
  // "timestamp_ns") is a field.
  switch (name.size()) {
    case 7:
      if (name == "service") return ValueRef(std::string_view(service));
      break;
    case 8:
      if (name == "protocol") return ValueRef(std::string_view(protocol));
      break;
    case 9:
      if (name == "sensor_id") return ValueRef(std::string_view(sensor_id));
      if (name == "truncated") return ValueRef(truncated);
      break;
    case 10:
      if (name == "incomplete") return ValueRef(incomplete);
      break;
    case 13:
      if (name == "connection_id") return ValueRef(std::string_view(connection_id));
      break;
    default:
      break;
  }
  // 11 is the length of "process.pid", the shortest name in this group. Without a process, these
  // names fall through to the field map.
  if (process && name.size() >= 11 &&
      (name.starts_with("process.") || name.starts_with("kubernetes."))) {
    const Process& p = *process;
    if (name == "process.pid") return ValueRef(static_cast<double>(p.pid));
    if (name == "process.netns") return ValueRef(static_cast<double>(p.netns));
    if (name == "process.start_ns") return ValueRef(std::string_view(p.start_ns));
    if (name == "process.executable") return ValueRef(std::string_view(p.executable));
    if (name == "process.cgroup") return ValueRef(std::string_view(p.cgroup));
    if (name == "process.container_id") return ValueRef(std::string_view(p.container_id));
    if (name == "kubernetes.namespace") return ValueRef(std::string_view(p.namespace_));
    if (name == "kubernetes.pod") return ValueRef(std::string_view(p.pod));
    if (name == "kubernetes.workload") return ValueRef(std::string_view(p.workload));
    if (name == "kubernetes.node") return ValueRef(std::string_view(p.node));
  }
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->second.ref();
}

std::string NewID() { return RandomHex(16); }

namespace {

constexpr char kExceeds[] = "observation exceeds 1 MiB";

// Byte-order comparison of two short field names, inline: names are a few
// dozen bytes and share prefixes, where a library call costs more than the
// loop.
inline int CompareNames(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // On equal leading bytes the shorter name sorts first, e.g. "ab" before "abc". Bytes are
  // compared unsigned, so bytes 0x80 and up sort after ASCII.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// start_ns must be a nonzero decimal that fits in uint64; pid must be within 1..2^32 inclusive;
// netns must be nonzero; each string has a length cap.
bool ValidProcess(const Process& p) {
  if (p.start_ns.empty()) return false;
  uint64_t start = 0;
  const char* b = p.start_ns.data();
  const char* e = b + p.start_ns.size();
  // Digits only: from_chars would also take a leading '-' for signed types,
  // never for unsigned, but be explicit.
  if (*b < '0' || *b > '9') return false;
  auto r = std::from_chars(b, e, start, 10);
  // A ptr short of e rejects trailing text such as "12a", and overflow sets a nonzero ec. A
  // leading zero passes: "0123" parses to 123.
  if (r.ec != std::errc() || r.ptr != e || start == 0) return false;
  if (p.pid < 1 || p.pid > (uint64_t{1} << 32)) return false;
  if (p.netns == 0) return false;
  return p.executable.size() <= 4096 && p.cgroup.size() <= 4096 && p.container_id.size() <= 128 &&
         p.namespace_.size() <= 63 && p.pod.size() <= 253 && p.workload.size() <= 256 &&
         p.node.size() <= 253;
}

// Counts every byte six times plus fixed overheads, so a record whose estimate fits skips the real
// encode. Example: 100 metadata bytes and one string field with a 5-byte name and 10-byte value
// gives 600+1024+30+60+32 = 1746.
uint64_t EstimateSize(const Record& r) {
  uint64_t n = 6 * (r.type.size() + r.sensor_id.size() + r.connection_id.size() + r.service.size() +
                    r.protocol.size()) +
               1024;
  if (r.process) {
    const Process& p = *r.process;
    n += 6 * (p.start_ns.size() + p.executable.size() + p.cgroup.size() + p.container_id.size() +
              p.namespace_.size() + p.pod.size() + p.workload.size() + p.node.size());
  }
  for (const auto& [name, v] : r.fields) {
    n += 6 * name.size();
    // Strings are charged per byte plus 32; numbers, bools and other values a flat 32.
    n += v.is_string() ? 6 * v.as_string().size() + 32 : 32;
  }
  return n;
}

// The exact size check, only for records the estimate cannot clear.
Status CheckEncodedSize(const Record& r) {
  // Non-finite numbers are rejected before encoding, and only on this path, which runs just when
  // the estimate is over the limit.
  for (const auto& [name, v] : r.fields) {
    if (!v.is_number()) continue;
    double d = v.as_number();
    if (std::isnan(d)) return Err("json: unsupported value: NaN");
    if (std::isinf(d))
      return Err(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  // Encodes the whole record only to measure its length.
  std::string out;
  EncodeRecord(out, r);
  if (out.size() > kMaxObservationBytes) return Err(kExceeds);
  return Ok();
}

using Kind = SchemaIndex::Kind;

Kind KindOf(std::string_view type_word) {
  if (type_word == "string") return Kind::kString;
  if (type_word == "number") return Kind::kNumber;
  if (type_word == "bool") return Kind::kBool;
  // kOther gets no branch in CheckValue, so a field declared with any other type word passes only
  // when null.
  return Kind::kOther;
}

// What every record must satisfy before its fields are looked at.
Status CheckMetadata(const Record& r) {
  // The timestamp must be positive; zero counts as missing.
  if (r.timestamp_ns <= 0 || r.sensor_id.empty() || r.connection_id.empty()) {
    return Err("observation requires timestamp, sensor and connection IDs");
  }
  if (r.sensor_id.size() > 128 || r.connection_id.size() > 512 || r.service.size() > 256 ||
      r.protocol.size() > 64 || r.fields.size() > 128) {
    return Err("observation metadata exceeds limits");
  }
  if (r.process && !ValidProcess(*r.process)) return Err("invalid process attribution");
  // The exact check runs only when the cheap estimate cannot prove the record fits.
  if (EstimateSize(r) > kMaxObservationBytes) {
    if (auto s = CheckEncodedSize(r); !s) return s;
  }
  return Ok();
}

// The value of one declared field against its declaration; cuts over-long
// strings.
inline Status CheckValue(Record& r, const std::string& name, Value& v, const Field& decl, Kind kind,
                         bool is_composite) {
  // Null passes for any declared type, but a composite (array or object) value always fails, null
  // or not.
  if (v.is_null() && !is_composite) return Ok();
  bool ok = false;
  if (is_composite) {
    ok = false;
  } else if (kind == Kind::kString) {
    ok = v.is_string();
    // The over-long string is cut in place and the record is flagged truncated; the field still
    // passes.
    if (ok && v.as_string().size() > kMaxFieldStringBytes) {
      *v.mutable_string() = TruncateUTF8(v.as_string(), kMaxFieldStringBytes);
      r.truncated = true;
    }
  } else if (kind == Kind::kNumber) {
    // NaN and infinities fail even though they are numbers.
    ok = v.is_number() && std::isfinite(v.as_number());
  } else if (kind == Kind::kBool) {
    ok = v.is_bool();
  }
  if (!ok) return Err("field " + name + " requires " + decl.type);
  return Ok();
}

}  // namespace

namespace internal {

Status Validate(Record& r, const Schema& schema, const std::vector<std::string>* composite) {
  auto type_it = schema.find(r.type);
  if (type_it == schema.end()) return Err("unknown observation type " + Quote(r.type));
  if (auto s = CheckMetadata(r); !s) return s;
  // Fields and declarations are both sorted by name, so one forward walk over
  // each declaration map finds every field.
  static const FieldMap kNone;
  const FieldMap& own = type_it->second;
  auto common_it = schema.find(kCommonType);
  const FieldMap& common = common_it == schema.end() ? kNone : common_it->second;
  auto own_it = own.begin();
  auto com_it = common.begin();
  for (auto& [name, v] : r.fields) {
    const Field* decl = nullptr;
    // Both iterators only move forward. With own {"a","c"}, common {"b"} and fields {"a","b"}: "a"
    // matches in own; for "b" own stops at "c" with c > 0, and common then matches "b". c starts
    // at 1 so an exhausted iterator never reads as a match.
    int c = 1;
    while (own_it != own.end() && (c = CompareNames(own_it->first, name)) < 0) ++own_it;
    if (own_it != own.end() && c == 0) {
      decl = &own_it->second;
    } else {
      c = 1;
      while (com_it != common.end() && (c = CompareNames(com_it->first, name)) < 0) ++com_it;
      if (com_it != common.end() && c == 0) decl = &com_it->second;
    }
    if (!decl) return Err("unknown " + r.type + " field " + Quote(name));
    bool is_composite = false;
    // Composite names are scanned linearly for every field.
    if (composite && !composite->empty()) {
      for (const auto& c : *composite) {
        if (c == name) is_composite = true;
      }
    }
    if (auto s = CheckValue(r, name, v, *decl, KindOf(decl->type), is_composite); !s) return s;
  }
  return Ok();
}

}  // namespace internal

// Builds one vector per schema type, including the common type itself, where own and common are
// the same map and the tie rule at 231 drops each duplicate.
SchemaIndex::SchemaIndex(const Schema& schema) {
  const FieldMap* common = nullptr;
  if (auto c = schema.find(kCommonType); c != schema.end()) common = &c->second;
  for (const auto& [type, own] : schema) {
    std::vector<Decl>& decls = types_[type];
    decls.reserve(own.size() + (common ? common->size() : 0));
    // Both maps are sorted; a name in both takes the type's own declaration.
    auto o = own.begin();
    // With no common map, c and c_end are both own.end(), so only own entries are added.
    auto c = common ? common->begin() : own.end();
    auto c_end = common ? common->end() : own.end();
    auto add = [&](const std::string& name, const Field& f) {
      // Decl keeps a pointer into the schema's map, so the index is usable only while those schema
      // entries exist.
      decls.push_back(Decl{PrefixKey(name), name, &f, KindOf(f.type)});
    };
    while (o != own.end() || c != c_end) {
      // On equal names the type's own entry wins and the common one is skipped. Own {"a","x"} with
      // common {"a","b"} gives a (own), b (common), x (own).
      if (c == c_end || (o != own.end() && CompareNames(o->first, c->first) <= 0)) {
        if (c != c_end && CompareNames(o->first, c->first) == 0) ++c;
        add(o->first, o->second);
        ++o;
      } else {
        add(c->first, c->second);
        ++c;
      }
    }
  }
}

const std::vector<SchemaIndex::Decl>* SchemaIndex::Find(std::string_view type) const {
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second;
}

Status SchemaIndex::Validate(Record& r) const {
  const std::vector<Decl>* decls = Find(r.type);
  // Unknown types fail before metadata is checked, as in internal::Validate.
  if (!decls) return Err("unknown observation type " + Quote(r.type));
  if (auto s = CheckMetadata(r); !s) return s;
  // Fields and declarations are both sorted by name: one forward walk.
  const Decl* d = decls->data();
  const Decl* end = d + decls->size();
  for (auto& [name, v] : r.fields) {
    const uint64_t key = PrefixKey(name);
    while (d != end && d->prefix < key) ++d;
    int c = 1;
    while (d != end && d->prefix == key && (c = CompareNames(d->name, name)) < 0) ++d;
    if (d == end || d->prefix != key || c != 0) {
      return Err("unknown " + r.type + " field " + Quote(name));
    }
    // Composite information is not available here, so this path never rejects a field as
    // composite.
    if (auto s = CheckValue(r, name, v, *d->field, d->kind, false); !s) return s;
  }
  return Ok();
}

// Validates a copy taken by value; the returned record may carry shortened strings and the
// truncated flag.
Result<Record> ValidateRecord(Record record, const Schema& schema) {
  if (auto s = internal::Validate(record, schema, nullptr); !s) return Err(s.error());
  return record;
}

Result<Record> DecodeRecord(std::string_view json, const Schema& schema) {
  // Oversized input is rejected before any parsing.
  if (json.size() > kMaxObservationBytes) return Err(kExceeds);
  Record r;
  std::vector<std::string> composite;
  // The parser records the names of array or object fields so that Validate can reject them by
  // name.
  if (auto s = internal::ParseRecordInto(json, r, composite); !s) return Err(s.error());
  if (auto s = internal::Validate(r, schema, &composite); !s) return Err(s.error());
  return r;
}

Result<Record> ParseRecord(std::string_view json) {
  Record r;
  std::vector<std::string> composite;
  if (auto s = internal::ParseRecordInto(json, r, composite); !s) return Err(s.error());
  // Without a schema, any composite field fails and the error names the first one.
  if (!composite.empty()) {
    return Err("field " + composite.front() + " holds an array or object");
  }
  return r;
}

}  // namespace vtl::model
