// Field values of observations and events: null, bool, number (64-bit float)
// or string. Value owns its string; ValueRef is the non-owning view that field
// access hands out so rules can compare and hash without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vtl::model {

enum class ValueKind : uint8_t { kNull = 0, kBool = 1, kNumber = 2, kString = 3 };

// The declared type words of the schema ("string", "number", "bool"); "null"
// for kNull.
std::string_view KindName(ValueKind k);

class Value;

class ValueRef {
 public:
  constexpr ValueRef() = default;  // null
  constexpr ValueRef(std::nullptr_t) {}
  constexpr ValueRef(bool b) : kind_(ValueKind::kBool), b_(b) {}
  constexpr ValueRef(double d) : kind_(ValueKind::kNumber), d_(d) {}
  constexpr ValueRef(std::string_view s) : kind_(ValueKind::kString), s_(s) {}
  constexpr ValueRef(const char* s) : ValueRef(std::string_view(s)) {}
  ValueRef(const std::string& s) : ValueRef(std::string_view(s)) {}

  constexpr ValueKind kind() const { return kind_; }
  constexpr bool is_null() const { return kind_ == ValueKind::kNull; }
  constexpr bool is_bool() const { return kind_ == ValueKind::kBool; }
  constexpr bool is_number() const { return kind_ == ValueKind::kNumber; }
  constexpr bool is_string() const { return kind_ == ValueKind::kString; }
  // Accessors return the zero value of the kind when the kind differs.
  constexpr bool as_bool() const { return kind_ == ValueKind::kBool && b_; }
  constexpr double as_number() const { return kind_ == ValueKind::kNumber ? d_ : 0; }
  constexpr std::string_view as_string() const {
    return kind_ == ValueKind::kString ? s_ : std::string_view();
  }

  Value ToValue() const;
  // Same kind and equal contents; numbers compare as doubles (NaN is not
  // equal to itself, 0 equals -0).
  friend bool operator==(const ValueRef& a, const ValueRef& b);
  // Consistent with ==: -0 and 0 hash alike.
  size_t Hash() const;

 private:
  ValueKind kind_ = ValueKind::kNull;
  bool b_ = false;
  double d_ = 0;
  std::string_view s_;
};

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Value(I i)
      : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  explicit Value(ValueRef r);

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() == 2; }
  bool is_string() const { return v_.index() == 3; }
  bool as_bool() const { return is_bool() && std::get<1>(v_); }
  double as_number() const { return is_number() ? std::get<2>(v_) : 0; }
  // Empty when the value is not a string.
  const std::string& as_string() const;
  std::string* mutable_string() { return is_string() ? &std::get<3>(v_) : nullptr; }

  ValueRef ref() const;
  operator ValueRef() const { return ref(); }

  friend bool operator==(const Value& a, const Value& b) { return a.ref() == b.ref(); }
  size_t Hash() const { return ref().Hash(); }

 private:
  std::variant<std::monostate, bool, double, std::string> v_;
};

struct ValueHash {
  using is_transparent = void;
  size_t operator()(const Value& v) const { return v.Hash(); }
  size_t operator()(const ValueRef& v) const { return v.Hash(); }
};

}  // namespace vtl::model
