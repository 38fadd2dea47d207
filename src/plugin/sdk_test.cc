// The guest SDK compiled natively: record building and escaping, checked
// against the system's own JSON encoder, and the exports' argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "vtl_plugin.h"

namespace {

// Each (handle, bytes) pair that reaches vtl_host_emit, in call order. Tests clear it before they
// build records, so index 0 is always that test's first emit.
std::vector<std::pair<uint64_t, std::string>> emitted;
// What vtl_host_emit returns. At 0, Emit reports kOk; at 1, BuildsAndEmitsRecords sees kRejected.
// Tests that change it set it back to 0.
uint32_t emit_answer = 0;

}  // namespace

// Defined here so the natively built SDK links. It copies exactly size bytes from ptr, so embedded
// quotes or zeros survive into emitted, and it answers with emit_answer.
extern "C" uint32_t vtl_host_emit(uint64_t handle, const void* ptr, uint32_t size) {
  emitted.emplace_back(handle, std::string(static_cast<const char*>(ptr), size));
  return emit_answer;
}

namespace {

int handled = 0;
// Counts every call that gets through vtl_process. Returning 7 only when in.originator is set lets
// ExportsCheckTheirArguments tell from the return value which way the flag came through.
int Handle(const vtl_sdk::Input& in) {
  ++handled;
  return in.originator ? 7 : 0;
}

}  // namespace

// Ties Handle to the exported vtl_process. ExportsCheckTheirArguments reaches Handle only through
// that export.
VTL_PLUGIN(Handle)

namespace {

// Runs the SDK escaper into a fresh Buffer and copies out b.size bytes. It then releases b.data,
// so the result compares directly with the host's std::string output.
std::string SdkQuote(const std::string& s) {
  vtl_sdk::internal::Buffer b;
  vtl_sdk::AppendJSONString(b, s.data(), s.size());
  // The copy is taken before Release, so the returned text does not depend on the buffer's storage
  // afterwards.
  std::string out(b.data, b.size);
  vtl_sdk::internal::Release(b.data);
  return out;
}

TEST(GuestSdk, EscapesLikeTheHost) {
  // Inputs range from the empty string and ASCII that needs escaping to valid and ill-formed
  // multibyte sequences. The control-byte case passes length 4 explicitly, because the C-string
  // constructor would stop at its leading zero byte.
  const std::string cases[] = {
      "",
      "plain",
      "quo\"te\\",
      std::string("\x00\x01\x1f\x7f", 4),
      "\n\r\t\b\f",
      "<script>&amp;</script>",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xe2\x80\xa8\xe2\x80\xa9",
      "\xff\xfe",
      "\xc3",              // cut sequence
      "\xc0\xaf",          // overlong
      "\xed\xa0\x80",      // surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "a\xe2\x82z",        // cut in the middle
  };
  for (const auto& s : cases) {
    // Prints the input on failure, since one loop covers every case.
    SCOPED_TRACE(s);
    std::string host;
    // The host encoder is the reference: both outputs must match byte for byte, not just decode
    // the same.
    vtl::AppendJSONString(host, s);
    EXPECT_EQ(SdkQuote(s), host);
    // Even the ill-formed inputs must come out as text a strict JSON parser accepts.
    EXPECT_TRUE(nlohmann::json::accept(SdkQuote(s)));
  }
}

// The word-at-a-time path: every interesting byte at every position of
// strings longer than one word.
TEST(GuestSdk, EscapesLikeTheHostAtEveryPosition) {
  const std::string specials[] = {"\"",
                                  "\\",
                                  "<",
                                  ">",
                                  "&",
                                  "\n",
                                  std::string(1, '\0'),
                                  "\x1f",
                                  "\x7f",
                                  "\xc3\xa9",
                                  "\xe2\x80\xa8",
                                  "\xff",
                                  "\xf0\x9f\x98\x80",
                                  "\xc3"};
  for (const auto& special : specials) {
    for (size_t pos = 0; pos < 40; ++pos) {
      // Each string is pos 'a's, the special, then 39 - pos 'b's, so every length is 40 plus the
      // special's size. At pos 0 the special comes first; at pos 39 no 'b' follows it.
      std::string s = std::string(pos, 'a') + special + std::string(39 - pos, 'b');
      std::string host;
      vtl::AppendJSONString(host, s);
      // ASSERT stops at the first mismatch and reports pos, rather than flooding 40 failures per
      // special.
      ASSERT_EQ(SdkQuote(s), host) << pos;
    }
  }
}

// Plain strings of every length up to past the short-copy sizes, and one
// escape at the end of each (the overlapping last word).
TEST(GuestSdk, QuotesEveryLength) {
  // Lengths 0 through 80, including the empty string.
  for (size_t n = 0; n <= 80; ++n) {
    std::string s;
    // Letters cycling a..z, so nothing in s needs escaping.
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
    // Each length is tried plain, with a trailing '<', and with a trailing two-byte sequence, so
    // the escape falls in the final bytes of the string.
    for (const std::string& t : {s, s + "<", s + "\xc3\xa9"}) {
      std::string host;
      vtl::AppendJSONString(host, t);
      ASSERT_EQ(SdkQuote(t), host) << t.size();
    }
  }
}

TEST(GuestSdk, FindByte) {
  std::string s(40, 'x');
  for (size_t pos = 0; pos < s.size(); ++pos) {
    std::string t = s;
    t[pos] = '\n';
    const auto* data = reinterpret_cast<const uint8_t*>(t.data());
    // FindByte returns a pointer to the first match.
    EXPECT_EQ(vtl_sdk::FindByte(data, t.size(), '\n'), data + pos);
    // A length of pos ends just before the newline, so nothing is found. At pos 0 this is an empty
    // range.
    EXPECT_EQ(vtl_sdk::FindByte(data, pos, '\n'), nullptr);
  }
  // 0x8a differs from LF only in the high bit: no false match.
  std::string high(16, '\x8a');
  EXPECT_EQ(vtl_sdk::FindByte(reinterpret_cast<const uint8_t*>(high.data()), high.size(), '\n'),
            nullptr);
}

TEST(GuestSdk, BuildsAndEmitsRecords) {
  emitted.clear();
  emit_answer = 0;
  {
    vtl_sdk::Record r("demo.message");
    // Setters chain, and fields appear in call order. Incomplete adds its flag after the fields
    // object, as the expected text shows.
    r.String("demo.value", "a\"b").Bool("demo.request", true).Int("demo.count", -42).Incomplete();
    // The handle given to Emit is passed to the host unchanged; here 9 lands in emitted[0].first.
    EXPECT_EQ(r.Emit(9), vtl_sdk::kOk);
  }
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, 9u);
  EXPECT_EQ(
      emitted[0].second,
      R"({"type":"demo.message","fields":{"demo.value":"a\"b","demo.request":true,"demo.count":-42},)"
      R"("incomplete":true})");
  {
    vtl_sdk::Record r("demo.empty");
    // With no fields set, fields is still written, as an empty object.
    EXPECT_EQ(r.Truncated().Emit(1), vtl_sdk::kOk);
  }
  EXPECT_EQ(emitted[1].second, R"({"type":"demo.empty","fields":{},"truncated":true})");
  // Any nonzero host answer is what makes Emit return kRejected below.
  emit_answer = 1;
  vtl_sdk::Record r("demo.x");
  EXPECT_EQ(r.Emit(1), vtl_sdk::kRejected);
  EXPECT_STREQ(vtl_sdk::EmitStatusText(vtl_sdk::kRejected), "host rejected record");
  // A zero-size payload yields kEmpty.
  EXPECT_EQ(vtl_sdk::EmitRaw(1, "", 0), vtl_sdk::kEmpty);
  emit_answer = 0;
}

// Names and types that need escaping take the slow path with the same bytes.
TEST(GuestSdk, EscapesNamesAndTypes) {
  emitted.clear();
  {
    vtl_sdk::Record r("a\"b");
    r.String("x<y", "v").Bool("plain", false).Int("\n", 1);
    ASSERT_EQ(r.Emit(1), vtl_sdk::kOk);
  }
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].second, R"({"type":"a\"b","fields":{"x\u003cy":"v","plain":false,"\n":1}})");
}

TEST(GuestSdk, Integers) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // The cases cross the 32-bit boundary and include 2^53 + 1, which a double cannot hold exactly,
  // so the digits must come from the integer. INT64_MIN has no positive counterpart to negate.
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {4294967295, "4294967295"},
      {4294967296, "4294967296"},
      {-4294967296, "-4294967296"},
      {9007199254740993, "9007199254740993"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    emitted.clear();
    vtl_sdk::Record r("t");
    r.Int("n", c.value);
    ASSERT_EQ(r.Emit(1), vtl_sdk::kOk);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].second, std::string(R"({"type":"t","fields":{"n":)") + c.text + "}}");
  }
}

TEST(GuestSdk, FixedPointNumbers) {
  struct Case {
    int64_t value;
    int decimals;
    const char* text;
  };
  // Fixed prints value / 10^decimals and drops trailing zeros and a bare point. For example,
  // 1500000 at 6 gives 1.500000, which becomes "1.5"; 2000000 gives "2"; -250 at 3 gives "-0.25".
  // INT64_MIN keeps all nineteen digits.
  const Case cases[] = {
      {1500000, 6, "1.5"},
      {2000000, 6, "2"},
      {0, 6, "0"},
      {1, 6, "0.000001"},
      {-250, 3, "-0.25"},
      {123456789, 0, "123456789"},
      {1234567, 6, "1.234567"},
      {INT64_MIN, 6, "-9223372036854.775808"},
      {INT64_MAX, 0, "9223372036854775807"},
      {-5000000000, 9, "-5"},
      {12345678901234, 2, "123456789012.34"},
  };
  for (const Case& c : cases) {
    emitted.clear();
    vtl_sdk::Record r("t");
    r.Fixed("n", c.value, c.decimals);
    ASSERT_EQ(r.Emit(1), vtl_sdk::kOk);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].second, std::string(R"({"type":"t","fields":{"n":)") + c.text + "}}")
        << c.value;
    // The host reads the same number back.
    EXPECT_DOUBLE_EQ(nlohmann::json::parse(emitted[0].second)["fields"]["n"].get<double>(),
                     static_cast<double>(c.value) / std::pow(10.0, c.decimals));
  }
}

TEST(GuestSdk, ExportsCheckTheirArguments) {
  // The ABI version the exports report is 1.
  EXPECT_EQ(vtl_abi_version(), 1);
  auto* p = static_cast<uint8_t*>(vtl_alloc(64));
  ASSERT_NE(p, nullptr);
  // vtl_alloc hands back zero-filled memory.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  // vtl_free takes the same size that was allocated.
  vtl_free(p, 64);
  // A zero-size request gives nullptr.
  EXPECT_EQ(vtl_alloc(0), nullptr);
  handled = 0;
  // These three argument sets each return 1 and never reach Handle. With a first argument of 2, a
  // third argument of 2 is refused.
  EXPECT_EQ(vtl_process(0, 1, 0, 0, nullptr, 0), 1);
  EXPECT_EQ(vtl_process(8, 1, 0, 0, nullptr, 0), 1);
  EXPECT_EQ(vtl_process(2, 1, 2, 0, nullptr, 0), 1);
  EXPECT_EQ(handled, 0);
  // Here Handle runs and sees originator set, so 7 comes back unchanged.
  EXPECT_EQ(vtl_process(2, 1, 1, 0, nullptr, 0), 7);
  // Handle runs with originator clear and returns 0; together with the call above, handled reaches
  // 2.
  EXPECT_EQ(vtl_process(4, 1, 0, 0, nullptr, 0), 0);
  EXPECT_EQ(handled, 2);
}

}  // namespace
