/*
 * Table tests for credential detection, forbidden names, raw-field allowances and Policy::Apply.
 * Each Apply case builds a small event, runs it against the default schema for "http.transaction",
 * and checks whether the field was removed, redacted or kept.
 */
#include "privacy/policy.h"

#include <gtest/gtest.h>

#include "base/hash.h"

namespace vtl::privacy {
namespace {

using model::Event;
using model::Value;

// The cases cover letter case, words that need a trailing space, Unicode case mappings, invalid
// bytes and the hex decoding rules. For the length limit, 65524 zeros plus the 12 hex characters
// of a six-byte word make exactly 65536 characters, which is still decoded. Two more characters
// push the text over the limit.
TEST(ContainsCredentials, Cases) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},
      {"GET /index.html", false},
      {"my PassWord is x", true},
      {"passwd", true},
      {"Authorization: x", true},
      {"Set-Cookie: a=b", true},
      {"client_secret", true},
      {"x-auth-TOKEN", true},
      {"credentials", true},
      {"authentication", true},
      {"Bearer abc", true},
      {"Bearer", false},  // the word needs its trailing space
      {"Basic dXNlcg==", true},
      {"basically", false},
      {"API_KEY=1", true},
      {"apikey", true},
      {"private_key", true},
      {"create user u identified by 'x'", true},
      {"identifiedby", false},
      {"to\xe2\x84\xaa"
       "en",
       true},  // KELVIN SIGN lower-cases to 'k'
      {"CREDENT\xc4\xb0"
       "AL",
       true},  // DOTTED CAPITAL I lower-cases to 'i'
      {"\xc4\xb1"
       "dent\xc4\xb1"
       "f\xc4\xb1"
       "ed by",
       true},                   // dotless i upper-cases to 'I'
      {"pass\xffword", false},  // an invalid byte breaks the word
      {HexEncode(std::string_view("secret")), true},
      {"736563524554", true},  // "secRET", mixed-case hex
      {"736563726574"
       "A",
       false},  // odd length: not decoded
      {HexEncode(std::string_view("identified by")), true},
      {HexEncode(HexEncode(std::string_view("secret"))), false},  // one level only
      {HexEncode(std::string_view("hello")), false},
      {std::string(65536 - 12, '0') + HexEncode(std::string_view("secret")), true},
      {std::string(65538 - 12, '0') + HexEncode(std::string_view("secret")),
       false},  // too long to decode
  };
  for (const auto& c : cases) {
    // The text is streamed on failure so the failing case can be identified.
    EXPECT_EQ(ContainsCredentials(c.text), c.want) << c.text;
  }
}

TEST(Policy, ForbiddenNamesAndRawFields) {
  EXPECT_TRUE(IsForbiddenName("session_token"));
  EXPECT_TRUE(IsForbiddenName("http.Authorization"));
  EXPECT_FALSE(IsForbiddenName("http.method"));
  // IsForbiddenName uses only the word list, so the phrase that ContainsCredentials catches is
  // allowed as a name.
  EXPECT_FALSE(IsForbiddenName("IDENTIFIED BY"));  // a credential phrase, not a name word

  Policy p;
  // "http.authorization" is listed but still refused below, because its name holds a forbidden
  // word.
  p.raw_fields["web"] = {"http.request_headers", "http.authorization"};
  EXPECT_TRUE(p.AllowedRaw("web", "http.request_headers"));
  EXPECT_FALSE(p.AllowedRaw("web", "http.authorization"));
  // The match is exact: a prefix of a listed name is not allowed.
  EXPECT_FALSE(p.AllowedRaw("web", "http.request"));
  EXPECT_FALSE(p.AllowedRaw("api", "http.request_headers"));
}

TEST(Policy, Apply) {
  // The expected results depend on what DefaultSchema declares for "http.transaction". These cases
  // treat http.request_headers and http.path as sensitive, http.method and source.ip as plain, and
  // x.custom and dns.query as undeclared.
  const model::Schema schema = model::DefaultSchema();
  Policy allow;
  // x.custom is listed so that an undeclared source can be allowed raw.
  allow.raw_fields["web"] = {"http.request_headers", "http.authorization", "x.custom"};

  struct Case {
    const char* name;
    const Policy* policy;
    std::string service;
    Value value;
    std::vector<std::string> sources;
    std::optional<Value> want;  // nullopt: removed
    // Every case uses the field name "f" except the first, which tests a forbidden field name.
    std::string field = "f";
  } cases[] = {
      {"forbidden field name", nullptr, "web", Value(1), {}, std::nullopt, "session_token"},
      {"forbidden source", nullptr, "web", Value("x"), {"http.cookie"}, std::nullopt},
      {"forbidden source even if listed",
       &allow,
       "web",
       Value("x"),
       {"http.authorization"},
       std::nullopt},
      {"sensitive source",
       nullptr,
       "web",
       Value("h"),
       {"http.request_headers"},
       Value("[REDACTED]")},
      {"sensitive source allowed raw",
       &allow,
       "web",
       Value("h"),
       {"http.request_headers"},
       Value("h")},
      {"allowed for another service only",
       &allow,
       "api",
       Value("h"),
       {"http.request_headers"},
       Value("[REDACTED]")},
      {"plain source, credential value",
       nullptr,
       "web",
       Value("Bearer abc"),
       {"http.method"},
       Value("[REDACTED]")},
      {"plain source, credential value, allowed",
       &allow,
       "web",
       Value("Bearer abc"),
       {"http.request_headers"},
       Value("[REDACTED]")},
      {"plain source", nullptr, "web", Value("GET"), {"http.method"}, Value("GET")},
      {"common source", nullptr, "web", Value("10.0.0.1"), {"source.ip"}, Value("10.0.0.1")},
      {"undeclared source", nullptr, "web", Value("v"), {"x.custom"}, Value("[REDACTED]")},
      {"undeclared source allowed raw", &allow, "web", Value("v"), {"x.custom"}, Value("v")},
      {"source of another type", nullptr, "web", Value("v"), {"dns.query"}, Value("[REDACTED]")},
      {"one of several sources sensitive",
       nullptr,
       "web",
       Value("v"),
       {"http.method", "http.path"},
       Value("[REDACTED]")},
      {"hex credential", nullptr, "web", Value("736563726574"), {}, Value("[REDACTED]")},
      {"number from sensitive source", nullptr, "web", Value(12.5), {"http.path"}, Value(12.5)},
      {"bool from sensitive source", nullptr, "web", Value(true), {"http.path"}, Value(true)},
      {"null from sensitive source", nullptr, "web", Value(), {"http.path"}, Value()},
      {"no sources", nullptr, "web", Value("checkout"), {}, Value("checkout")},
      {"no sources, credential", nullptr, "web", Value("cookie=1"), {}, Value("[REDACTED]")},
  };
  // A case with a null policy runs against this empty policy, which allows nothing raw.
  const Policy empty;
  for (const auto& c : cases) {
    Event ev;
    ev.service = c.service;
    ev.fields[c.field] = c.value;
    // A second, harmless field checks that erasing or redacting one field leaves the others intact
    // and that iteration goes on after an erase.
    ev.fields["keep"] = Value("ok");
    // An entry is stored even for an empty source list, so the "no sources" cases take the
    // found-but-empty path.
    ev.sources[c.field] = c.sources;
    const Policy& p = c.policy ? *c.policy : empty;
    // Every case uses "http.transaction" as on_type.
    Event out = p.Apply(schema, "http.transaction", ev);
    EXPECT_TRUE(out.sources.empty()) << c.name;
    EXPECT_EQ(out.fields.at("keep"), Value("ok")) << c.name;
    auto it = out.fields.find(c.field);
    if (!c.want) {
      EXPECT_EQ(it, out.fields.end()) << c.name;
      continue;
    }
    // ASSERT ends the test here, so it->second is never read through an end iterator.
    ASSERT_NE(it, out.fields.end()) << c.name;
    EXPECT_EQ(it->second, *c.want) << c.name;
  }
}

}  // namespace
}  // namespace vtl::privacy
