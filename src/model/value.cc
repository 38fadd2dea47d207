/*
 * Maps value kinds to schema type words and implements equality, hashing and conversion between
 * the owning Value and the viewing ValueRef. Value's variant index equals the ValueKind number,
 * which both kind() and ref() rely on.
 */
#include "model/value.h"

#include <bit>
#include <functional>

namespace vtl::model {

std::string_view KindName(ValueKind k) {
  switch (k) {
    case ValueKind::kNull:
      return "null";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kNumber:
      return "number";
    case ValueKind::kString:
      return "string";
  }
  // Reached only for a ValueKind outside the four named values.
  return "null";
}

Value ValueRef::ToValue() const { return Value(*this); }

bool operator==(const ValueRef& a, const ValueRef& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ValueKind::kNull:
      return true;
    case ValueKind::kBool:
      return a.b_ == b.b_;
    case ValueKind::kNumber:
      return a.d_ == b.d_;
    case ValueKind::kString:
      return a.s_ == b.s_;
  }
  return false;
}

size_t ValueRef::Hash() const {
  // splitmix64 finaliser over a kind-tagged word; strings use the standard
  // library's hash of their bytes.
  auto mix = [](uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  switch (kind_) {
    case ValueKind::kNull:
      return static_cast<size_t>(mix(0));
    case ValueKind::kBool:
      return static_cast<size_t>(mix(b_ ? 2 : 1));
    case ValueKind::kNumber: {
      // Mapping -0 to 0 keeps the hash consistent with ==, which treats the two as equal.
      double d = d_ == 0 ? 0.0 : d_;  // -0 == 0
      return static_cast<size_t>(mix(std::bit_cast<uint64_t>(d) ^ 0x3ULL << 62));
    }
    case ValueKind::kString:
      return std::hash<std::string_view>{}(s_) ^ 0x5bd1e995;
  }
  return 0;
}

Value::Value(ValueRef r) {
  switch (r.kind()) {
    case ValueKind::kNull:
      break;
    case ValueKind::kBool:
      v_ = r.as_bool();
      break;
    case ValueKind::kNumber:
      v_ = r.as_number();
      break;
    case ValueKind::kString:
      // Copies the viewed bytes so the new Value owns them.
      v_ = std::string(r.as_string());
      break;
  }
}

const std::string& Value::as_string() const {
  static const std::string kEmpty;
  // The static empty string gives non-string values a reference that stays valid.
  return is_string() ? std::get<3>(v_) : kEmpty;
}

// The returned ValueRef views this Value's string, so it must not outlive the Value or be used
// after a change made through mutable_string.
ValueRef Value::ref() const {
  switch (v_.index()) {
    case 1:
      return ValueRef(std::get<1>(v_));
    case 2:
      return ValueRef(std::get<2>(v_));
    case 3:
      return ValueRef(std::string_view(std::get<3>(v_)));
    default:
      return ValueRef();
  }
}

}  // namespace vtl::model
