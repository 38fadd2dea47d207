/*
 * Tests the record model: the default schema's shape, decoding of observations, events and emitted
 * records with exact error messages and byte offsets, and validation limits and string cutting. It
 * also checks the exact byte layout of the encoders, round trips through encode and decode, and
 * agreement of SchemaIndex with ValidateRecord. Several tests use fixed-seed random inputs, so a
 * failure can be reproduced from its iteration number. Tests that change a schema work on their
 * own copy from DefaultSchema and leave the shared one untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "model/record.h"
#include "model/schema.h"
#include "model/schema_index.h"

namespace vtl::model {
namespace {

// Built once and shared read-only by the tests; a test that adds fields copies DefaultSchema()
// instead.
const Schema& Default() {
  static const Schema s = DefaultSchema();
  return s;
}

// A valid observation; tests splice their own parts into it.
std::string Obs(std::string_view fields = R"({"http.method":"GET"})", std::string_view extra = "") {
  // fields is spliced in as raw JSON after "fields":, and extra is appended right after it, so
  // extra must begin with a comma. With the defaults the result is a valid http.transaction.
  return std::string(R"({"type":"http.transaction","timestamp_ns":1700000000000000000,)") +
         R"("sensor_id":"s1","connection_id":"c1","protocol":"http","service":"web",)" +
         R"("fields":)" + std::string(fields) + std::string(extra) + "}";
}

// The least a record needs to pass validation: a known type, a positive timestamp, and sensor and
// connection IDs.
Record Valid() {
  Record r;
  r.type = "http.transaction";
  r.timestamp_ns = 1;
  r.sensor_id = "s1";
  r.connection_id = "c1";
  return r;
}

// A nonzero pid, a nonzero decimal start_ns and a nonzero netns are each required; the "invalid
// process attribution" cases below break one at a time.
Process ValidProcess() {
  Process p;
  p.pid = 42;
  p.start_ns = "1700000000";
  p.netns = 4026531840;
  return p;
}

TEST(Schema, DefaultSchemaShape) {
  const Schema& s = Default();
  EXPECT_EQ(s.size(), 15u);
  for (const auto& [name, f] : s.at("*")) EXPECT_FALSE(f.sensitive) << name;
  EXPECT_EQ(s.at("*").size(), 24u);
  // http.request uses exactly the same field map as http.transaction.
  EXPECT_EQ(s.at("http.request"), s.at("http.transaction"));
  EXPECT_EQ(s.at("http.transaction").size(), 30u);
  EXPECT_TRUE(s.at("connection").empty());
  EXPECT_EQ(s.at("collector.stats").size(), 35u);
  EXPECT_EQ(s.at("collector.stats").at("collector.recording_fragment_buffer_drops").type, "number");
  EXPECT_TRUE(s.at("messaging.message").at("messaging.reply_to").sensitive);
  EXPECT_FALSE(s.at("rpc.transaction").contains("messaging.reply_to"));
  EXPECT_EQ(s.at("rpc.transaction").size(), 23u);
  EXPECT_EQ(s.at("db.transaction").at("cache.hit").type, "bool");
  EXPECT_EQ(CollectorCounters().front(), "capture_kernel_drops");
  EXPECT_EQ(CollectorCounters().back(), "recording_fragment_buffer_drops");

  // Each call builds a fresh copy.
  Schema a = DefaultSchema();
  // Changing this copy must not leak into later DefaultSchema() results.
  a["x"] = {};
  EXPECT_FALSE(DefaultSchema().contains("x"));
}

TEST(Schema, LookupFieldFallsBackToCommon) {
  // Fields are looked up in the type's own map first, then in the common "*" map. An unknown type
  // still finds common fields such as "service", while another type's field gives nullptr.
  EXPECT_EQ(LookupField(Default(), "dns.transaction", "source.port")->type, "number");
  EXPECT_TRUE(LookupField(Default(), "http.transaction", "http.path")->sensitive);
  EXPECT_EQ(LookupField(Default(), "dns.transaction", "http.method"), nullptr);
  EXPECT_EQ(LookupField(Default(), "no.such.type", "service")->type, "string");
}

TEST(Schema, DecodeAndEncode) {
  auto s = DecodeSchema(R"({"kafka.message":{"kafka.topic":{"type":"string","sensitive":true},
                            "kafka.partition":{"type":"number"}},"connection":{}})");
  ASSERT_TRUE(s) << s.error().message();
  std::string out;
  EncodeSchema(out, *s);
  // Output is sorted by key ("connection" before "kafka.message", "kafka.partition" before
  // "kafka.topic"), and "sensitive" is written only when true.
  EXPECT_EQ(out, R"({"connection":{},"kafka.message":{"kafka.partition":{"type":"number"},)"
                 R"("kafka.topic":{"type":"string","sensitive":true}}})");

  struct Case {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"t":{"f":{"type":"string","pii":true}}})", R"(schema field "f": unknown member "pii")"},
      {R"({"t":{"f":{"type":1}}})", R"(schema field "f": type must be a string)"},
      {R"({"t":{"f":"string"}})", R"(schema field "f" must be an object)"},
      {R"({"t":[]})", R"(schema type "t" must be an object of fields)"},
      {R"([])", "schema must be a JSON object"},
  };
  for (const auto& c : bad) {
    auto r = DecodeSchema(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Malformed JSON only has to fail here; its message is not checked.
  EXPECT_FALSE(DecodeSchema("{").has_value());
}

TEST(DecodeRecord, ReadsEveryMember) {
  // Numbers decode as doubles (443 becomes 443.0, 1.5e1 becomes 15). A null field stays as a null
  // value, and the unknown top-level member and process.extra are ignored.
  auto r =
      DecodeRecord(Obs(R"({"http.method":"GET","source.port":443,"error":true,"duration_ms":1.5e1,)"
                       R"("http.path":null})",
                       R"(,"incomplete":true,"unknown":{"nested":[1,{"a":"b"}]},)"
                       R"("process":{"pid":7,"start_ns":"99","netns":3,"pod":"p","extra":1})"),
                   Default());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->type, "http.transaction");
  EXPECT_EQ(r->timestamp_ns, 1700000000000000000);
  EXPECT_EQ(r->service, "web");
  EXPECT_TRUE(r->incomplete);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->fields.at("http.method"), Value("GET"));
  EXPECT_EQ(r->fields.at("source.port"), Value(443.0));
  EXPECT_EQ(r->fields.at("error"), Value(true));
  EXPECT_EQ(r->fields.at("duration_ms"), Value(15.0));
  EXPECT_TRUE(r->fields.at("http.path").is_null());
  ASSERT_TRUE(r->process);
  EXPECT_EQ(r->process->pid, 7u);
  EXPECT_EQ(r->process->start_ns, "99");
  EXPECT_EQ(r->process->pod, "p");
}

TEST(DecodeRecord, StringsAreDecodedToValidUTF8) {
  struct Case {
    std::string json_value, want;
  } cases[] = {
      {R"("a\"b\\c\/d\n\t\u00e9")", "a\"b\\c/d\n\t\xc3\xa9"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},       // surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},               // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},                 // lone low surrogate
      {"\"a\xff\xc3\"", "a\xef\xbf\xbd\xef\xbf\xbd"},  // invalid bytes
      {"\"\xe4\xb8\xad\"", "\xe4\xb8\xad"},
  };
  // Lone surrogates and invalid bytes each become U+FFFD (EF BF BD). In "a\xff\xc3" both bytes are
  // invalid, because \xc3 is followed by the closing quote, so two replacements appear.
  for (const auto& c : cases) {
    auto r = DecodeRecord(Obs(R"({"http.host":)" + c.json_value + "}"), Default());
    ASSERT_TRUE(r) << c.json_value << ": " << r.error().message();
    EXPECT_EQ(r->fields.at("http.host").as_string(), c.want) << c.json_value;
  }
}

TEST(DecodeRecord, ReaderErrors) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"type":"x")", "unexpected end of JSON input"},
      {R"({"type" "x"})", "invalid JSON at byte offset 8: unexpected character '\"'"},
      {R"({"type":"x",})", "invalid JSON at byte offset 12: unexpected character '}'"},
      {R"({"type":tru})", "invalid JSON at byte offset 11: unexpected character '}'"},
      {"{\"type\":\"a\x01\"}",
       "invalid JSON at byte offset 10: invalid character 0x01 in string literal"},
      {R"({"type":"\q"})", "invalid JSON at byte offset 9: invalid escape in string literal"},
      {R"({"a":01})", "invalid JSON at byte offset 6: unexpected character '1'"},
      {R"({} x)", "invalid JSON at byte offset 3: unexpected character 'x' after top-level value"},
      {R"([1])", "JSON value is not an object: cannot decode into observation"},
      {R"({"type":5})", "invalid JSON value for \"type\" at byte offset 8: want a string"},
      {R"({"type":[1,2]})", "invalid JSON value for \"type\" at byte offset 8: want a string"},
      {R"({"timestamp_ns":1.5})",
       "invalid JSON value for \"timestamp_ns\" at byte offset 16: want a signed 64-bit integer"},
      {R"({"timestamp_ns":9223372036854775808})",
       "invalid JSON value for \"timestamp_ns\" at byte offset 16: want a signed 64-bit integer"},
      {R"({"process":{"pid":-1}})",
       "invalid JSON value for \"pid\" at byte offset 18: want an unsigned 64-bit integer"},
      {R"({"incomplete":"yes"})",
       "invalid JSON value for \"incomplete\" at byte offset 14: want a boolean"},
      {R"({"fields":[]})", "invalid JSON value for \"fields\" at byte offset 10: want an object"},
      {R"({"fields":{"a":1e999}})",
       "invalid JSON value for \"a\" at byte offset 15: want a number within the range of a 64-bit "
       "float"},
      {std::string(600, '[') + std::string(600, ']'),
       "invalid JSON at byte offset 512: nesting too deep"},
  };
  // Offsets count bytes from 0. In {"type" "x"} the second quote is at byte 8, after '{', the
  // quoted key and a space. Value errors point at the value's first byte, as in {"type":5} at 8.
  // 9223372036854775808 is 2^63, one past the int64 maximum. The 600 brackets fail at byte 512, so
  // at most 512 levels are opened.
  for (const auto& c : cases) {
    auto r = DecodeRecord(c.json, Default());
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.want) << c.json;
  }
}

TEST(DecodeRecord, SizeLimitComesBeforeParsing) {
  // The check is on length alone. One byte over the limit fails before parsing; exactly the limit,
  // all spaces, is parsed and fails as empty JSON.
  std::string big(kMaxObservationBytes + 1, ' ');
  auto r = DecodeRecord(big, Default());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "observation exceeds 1 MiB");
  // Exactly 1 MiB is parsed (and here fails as JSON, not on size).
  big.pop_back();
  EXPECT_EQ(DecodeRecord(big, Default()).error().message(), "unexpected end of JSON input");
}

TEST(DecodeRecord, NullsAndDuplicates) {
  // Top-level null decodes to the empty record, which then fails validation.
  EXPECT_EQ(DecodeRecord("null", Default()).error().message(), R"(unknown observation type "")");
  // null members keep their zero value; duplicate keys: the last one wins.
  auto r = DecodeRecord(
      Obs(R"({"http.method":[1],"http.method":"PUT"})", R"(,"service":null,"process":null)"),
      Default());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->service, "web");
  EXPECT_EQ(r->fields.at("http.method"), Value("PUT"));
  EXPECT_FALSE(r->process);
}

// "pid 2^32" passes and 2^32+1 fails, so 4294967296 is the largest pid. start_ns must be a plain
// unsigned decimal, nonzero, that fits in 64 bits: "0x10", "+5", "0" and 18446744073709551616
// (2^64) fail. A zero or absent timestamp fails like a negative one.
TEST(ValidateRecord, Messages) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", Obs(), ""},
      {"unknown type", R"({"type":"nope","timestamp_ns":1})", R"(unknown observation type "nope")"},
      {"zero timestamp", R"({"type":"connection","sensor_id":"s","connection_id":"c"})",
       "observation requires timestamp, sensor and connection IDs"},
      {"negative timestamp",
       R"({"type":"connection","timestamp_ns":-1,"sensor_id":"s","connection_id":"c"})",
       "observation requires timestamp, sensor and connection IDs"},
      {"no sensor", R"({"type":"connection","timestamp_ns":1,"connection_id":"c"})",
       "observation requires timestamp, sensor and connection IDs"},
      {"no connection", R"({"type":"connection","timestamp_ns":1,"sensor_id":"s"})",
       "observation requires timestamp, sensor and connection IDs"},
      {"fields null", Obs("null"), ""},
      {"fields absent",
       R"({"type":"connection","timestamp_ns":1,"sensor_id":"s","connection_id":"c"})", ""},
      {"null passes any type", Obs(R"({"http.push":null,"http.stream_id":null,"http.host":null})"),
       ""},
      {"common field anywhere", Obs(R"({"source.port":80})"), ""},
      {"field of another type",
       R"({"type":"dns.transaction","timestamp_ns":1,"sensor_id":"s","connection_id":"c","fields":{"http.method":"GET"}})",
       R"(unknown dns.transaction field "http.method")"},
      {"string wanted", Obs(R"({"http.method":1})"), "field http.method requires string"},
      {"number wanted", Obs(R"({"source.port":"80"})"), "field source.port requires number"},
      {"bool wanted", Obs(R"({"error":0})"), "field error requires bool"},
      {"array value", Obs(R"({"http.method":["GET"]})"), "field http.method requires string"},
      {"object value", Obs(R"({"http.push":{}})"), "field http.push requires bool"},
      {"undeclared array value", Obs(R"({"x.y":[]})"), R"(unknown http.transaction field "x.y")"},
      {"pid 2^32", Obs("{}", R"(,"process":{"pid":4294967296,"start_ns":"1","netns":1})"), ""},
      {"pid 2^32+1", Obs("{}", R"(,"process":{"pid":4294967297,"start_ns":"1","netns":1})"),
       "invalid process attribution"},
      {"pid 0", Obs("{}", R"(,"process":{"pid":0,"start_ns":"1","netns":1})"),
       "invalid process attribution"},
      {"start 0", Obs("{}", R"(,"process":{"pid":1,"start_ns":"0","netns":1})"),
       "invalid process attribution"},
      {"start not decimal", Obs("{}", R"(,"process":{"pid":1,"start_ns":"0x10","netns":1})"),
       "invalid process attribution"},
      {"start signed", Obs("{}", R"(,"process":{"pid":1,"start_ns":"+5","netns":1})"),
       "invalid process attribution"},
      {"start too big",
       Obs("{}", R"(,"process":{"pid":1,"start_ns":"18446744073709551616","netns":1})"),
       "invalid process attribution"},
      {"start empty", Obs("{}", R"(,"process":{"pid":1,"netns":1})"),
       "invalid process attribution"},
      {"netns 0", Obs("{}", R"(,"process":{"pid":1,"start_ns":"1"})"),
       "invalid process attribution"},
      {"empty process", Obs("{}", R"(,"process":{})"), "invalid process attribution"},
  };
  for (const auto& c : cases) {
    auto r = DecodeRecord(c.json, Default());
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

// Each pair pins one limit, at the edge and one past it: sensor_id 128, connection_id 512, service
// 256, protocol 64 bytes.
TEST(ValidateRecord, MetadataLimits) {
  struct Case {
    const char* name;
    void (*edit)(Record&);
    bool ok;
  } cases[] = {
      {"sensor 128", [](Record& r) { r.sensor_id.assign(128, 's'); }, true},
      {"sensor 129", [](Record& r) { r.sensor_id.assign(129, 's'); }, false},
      {"connection 512", [](Record& r) { r.connection_id.assign(512, 'c'); }, true},
      {"connection 513", [](Record& r) { r.connection_id.assign(513, 'c'); }, false},
      {"service 256", [](Record& r) { r.service.assign(256, 'v'); }, true},
      {"service 257", [](Record& r) { r.service.assign(257, 'v'); }, false},
      {"protocol 64", [](Record& r) { r.protocol.assign(64, 'p'); }, true},
      {"protocol 65", [](Record& r) { r.protocol.assign(65, 'p'); }, false},
  };
  for (const auto& c : cases) {
    Record r = Valid();
    c.edit(r);
    auto v = ValidateRecord(r, Default());
    if (c.ok) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.name;
    }
  }
  // 128 fields pass the limit and fail on the first undeclared name; 129 fail
  // on the limit.
  Record r = Valid();
  for (int i = 0; i < 128; ++i) r.fields["f" + std::to_string(i)] = nullptr;
  // The field count passes at 128, then names are checked in sorted order, so "f0" is reported
  // first.
  EXPECT_EQ(ValidateRecord(r, Default()).error().message(),
            R"(unknown http.transaction field "f0")");
  r.fields["g"] = nullptr;
  // At 129 fields the count fails before any name is checked, with the same message as an
  // over-long ID.
  EXPECT_EQ(ValidateRecord(r, Default()).error().message(), "observation metadata exceeds limits");
  r = Valid();
  r.sensor_id.assign(129, 's');
  EXPECT_EQ(ValidateRecord(r, Default()).error().message(), "observation metadata exceeds limits");
}

TEST(ValidateRecord, ProcessStringLimits) {
  struct Case {
    std::string Process::*member;
    size_t max;
  } cases[] = {
      {&Process::executable, 4096}, {&Process::cgroup, 4096}, {&Process::container_id, 128},
      {&Process::namespace_, 63},   {&Process::pod, 253},     {&Process::workload, 256},
      {&Process::node, 253},
  };
  for (const auto& c : cases) {
    Record r = Valid();
    r.process = ValidProcess();
    (*r.process).*c.member = std::string(c.max, 'x');
    EXPECT_TRUE(ValidateRecord(r, Default())) << c.max;
    (*r.process).*c.member = std::string(c.max + 1, 'x');
    auto v = ValidateRecord(r, Default());
    ASSERT_FALSE(v) << c.max;
    EXPECT_EQ(v.error().message(), "invalid process attribution");
  }
}

TEST(ValidateRecord, NonFiniteNumbersFail) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    Record r = Valid();
    // NaN and both infinities are rejected as not being numbers, even though the field is declared
    // a number.
    r.fields["duration_ms"] = d;
    auto v = ValidateRecord(r, Default());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "field duration_ms requires number");
  }
}

TEST(ValidateRecord, LongStringsAreCut) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    bool truncated;
  } cases[] = {
      {"exactly the limit", std::string(65536, 'a'), std::string(65536, 'a'), false},
      {"one over", std::string(65537, 'a'), std::string(65536, 'a'), true},
      {"cut splits a character", std::string(65535, 'a') + "\xc3\xa9" + "zz",
       std::string(65535, 'a'), true},
      {"invalid bytes dropped", "\xff" + std::string(65535, 'a') + "\xfe" + "b",
       std::string(65535, 'a'), true},
  };
  for (const auto& c : cases) {
    Record r = Valid();
    r.fields["http.request"] = c.in;
    r.fields["http.method"] = "GET";
    auto v = ValidateRecord(r, Default());
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(v->fields.at("http.request").as_string(), c.want) << c.name;
    EXPECT_EQ(v->truncated, c.truncated) << c.name;
    // A cut in one field leaves the other fields unchanged.
    EXPECT_EQ(v->fields.at("http.method"), Value("GET"));
  }
  // Decoded input is cut the same way.
  auto d = DecodeRecord(Obs(R"({"http.response":")" + std::string(65537, 'x') + "\"}"), Default());
  ASSERT_TRUE(d);
  // 65537 'x' decoded are cut to 65536 bytes, and truncated is set as with a record built in code.
  EXPECT_EQ(d->fields.at("http.response").as_string().size(), 65536u);
  EXPECT_TRUE(d->truncated);
}

TEST(ValidateRecord, SizeEstimateAndEncoding) {
  // Estimated above 1 MiB (6 bytes per character) but encoding well below.
  Record r = Valid();
  std::string chunk(2000, 'a');
  // 100 strings of 2000 characters give 200000 characters. At six bytes each the estimate is
  // 1200000, above 1048576, but the real encoding is only about 200 KB, so validation passes.
  for (int i = 0; i < 100; ++i) r.fields["http.x" + std::to_string(i)] = chunk;
  // Undeclared names would fail later; declare them in a private schema.
  Schema s = DefaultSchema();
  for (int i = 0; i < 100; ++i) s["http.transaction"]["http.x" + std::to_string(i)] = {"string"};
  EXPECT_TRUE(ValidateRecord(r, s));

  // Encoded above 1 MiB.
  Record big = Valid();
  big.fields["http.request"] = std::string(kMaxObservationBytes, 'a');
  EXPECT_EQ(ValidateRecord(big, Default()).error().message(), "observation exceeds 1 MiB");
  // Six bytes per '<' when encoded, so 200000 of them are over the limit even
  // though the string is shorter than one.
  big.fields["http.request"] = std::string(200000, '<');
  EXPECT_EQ(ValidateRecord(big, Default()).error().message(), "observation exceeds 1 MiB");

  // Encoding is only attempted past the estimate; then NaN cannot be encoded.
  big.fields["http.request"] = std::string(kMaxObservationBytes, 'a');
  big.fields["duration_ms"] = std::nan("");
  // The size encoding runs before field types are checked, so the encoder's NaN error is reported
  // instead of "requires number".
  EXPECT_EQ(ValidateRecord(big, Default()).error().message(), "json: unsupported value: NaN");
}

// The index must judge every record exactly as the schema walk does: same
// verdict, same message, same cut strings.
TEST(SchemaIndex, AgreesWithValidateRecord) {
  // A schema where a type redeclares a common field with another type, a
  // type word no value satisfies, and a type with no fields of its own.
  auto custom = DecodeSchema(R"({"*":{"source.port":{"type":"number"},"a.z":{"type":"bool"}},)"
                             R"("t.one":{"source.port":{"type":"string"},"m.odd":{"type":"int"},)"
                             R"("a.b":{"type":"string"}},"t.empty":{}})");
  ASSERT_TRUE(custom) << custom.error().message();
  // Three bytes over the field limit, so the cutting path must agree between the two validators
  // too.
  const std::string long_value(kMaxFieldStringBytes + 3, 'x');
  // Wraps fields in a record of any type with valid metadata, for types that Obs cannot produce.
  auto one = [](std::string_view type, std::string_view fields) {
    return std::string(R"({"type":")") + std::string(type) +
           R"(","timestamp_ns":1,"sensor_id":"s","connection_id":"c","fields":)" +
           std::string(fields) + "}";
  };
  const std::vector<std::string> records = {
      Obs(),
      Obs(R"({"http.method":1})"),
      Obs(R"({"source.port":"80"})"),
      Obs(R"({"error":0,"http.method":"GET"})"),
      Obs(R"({"a.a":1,"http.method":"GET"})"),
      Obs(R"({"zzz":1})"),
      Obs(R"({"http.push":null,"http.stream_id":null,"http.host":null,"source.port":80})"),
      Obs(R"({"http.host":")" + long_value + R"(","http.path":")" + long_value + R"("})"),
      Obs(R"({"duration_ms":1e308,"source.ip":"10.0.0.1","destination.port":443})"),
      Obs("{}", R"(,"process":{"pid":0,"start_ns":"1","netns":1})"),
      R"({"type":"nope","timestamp_ns":1,"sensor_id":"s","connection_id":"c"})",
      R"({"type":"connection","sensor_id":"s","connection_id":"c"})",
      one("t.one", R"({"source.port":"80","a.b":"x","a.z":true})"),
      one("t.one", R"({"source.port":80})"),
      one("t.one", R"({"m.odd":1})"),
      one("t.one", R"({"m.odd":null,"a.a":null})"),
      one("t.empty", R"({"a.z":false,"source.port":1})"),
      one("t.empty", R"({"a.zz":false})"),
      one("*", R"({"a.z":false})"),
  };
  for (const Schema* schema : {&Default(), static_cast<const Schema*>(&*custom)}) {
    SchemaIndex index(*schema);
    for (const auto& json : records) {
      // ParseRecord accepts records that fail validation, such as type "nope", so both validators
      // see identical input.
      auto parsed = ParseRecord(json);
      ASSERT_TRUE(parsed) << json.substr(0, 200);
      auto want = ValidateRecord(*parsed, *schema);
      // index.Validate edits the record in place, cutting strings, while ValidateRecord returns a
      // new record. The copy lets the two results be compared.
      Record got = *parsed;
      auto st = index.Validate(got);
      ASSERT_EQ(bool(st), bool(want)) << json.substr(0, 200);
      if (want) {
        EXPECT_EQ(got, *want) << json.substr(0, 200);
      } else {
        EXPECT_EQ(st.error().message(), want.error().message()) << json.substr(0, 200);
      }
    }
  }
}

TEST(EncodeRecord, ExactLayout) {
  Record r = Valid();
  r.protocol = "http";
  r.service = "web";
  r.truncated = true;
  r.fields = {{"b", 1.5},  {"a", "x<y>&\"\n\xff"}, {"c", nullptr},     {"d", false}, {"e", 1e21},
              {"f", 1e-7}, {"g", 100.0},           {"h", std::nan("")}};
  EXPECT_EQ(EncodeRecord(r),
            R"({"type":"http.transaction","timestamp_ns":1,"sensor_id":"s1","connection_id":"c1",)"
            R"("protocol":"http","service":"web","incomplete":false,"truncated":true,)"
            R"("fields":{"a":"x\u003cy\u003e\u0026\"\n)"
            "\xef\xbf\xbd"
            R"(","b":1.5,"c":null,"d":false,"e":1e+21,"f":1e-07,"g":100,"h":null}})");

  r.fields.clear();
  r.process = ValidProcess();
  r.process->pod = "p";
  // Empty process strings are left out, so only the pod is written after pid, start_ns and netns.
  EXPECT_EQ(EncodeRecord(r),
            R"({"type":"http.transaction","timestamp_ns":1,"sensor_id":"s1","connection_id":"c1",)"
            R"("protocol":"http","service":"web","incomplete":false,"truncated":true,"fields":{},)"
            R"("process":{"pid":42,"start_ns":"1700000000","netns":4026531840,"pod":"p"}})");
}

TEST(EncodeEvent, ExactLayoutAndOmissions) {
  Event e;
  e.id = "00112233445566778899aabbccddeeff";
  e.timestamp_ns = 5;
  e.name = "n";
  e.sources["x"] = {"http.path"};
  // Core strings are written even when empty, while unset optional members and sources are left
  // out.
  EXPECT_EQ(EncodeEvent(e),
            R"({"event_id":"00112233445566778899aabbccddeeff","timestamp_ns":5,"name":"n",)"
            R"("rule_id":"","rule_version":"","sensor_id":"","service":"","protocol":"",)"
            R"("severity":"","message":""})");

  e.alert_key = "k";
  e.alert_reason = "r";
  e.rule_id = "rid";
  e.window_end_ns = 9;
  e.fields = {{"count", 3.0}, {"host", "h"}};
  Process p = ValidProcess();
  p.node = "n1";
  p.executable = "/bin/x";
  e.process = p;
  // alert_key and alert_reason come before event_id, and window_end_ns, fields and process follow
  // message.
  EXPECT_EQ(EncodeEvent(e),
            R"({"alert_key":"k","alert_reason":"r","event_id":"00112233445566778899aabbccddeeff",)"
            R"("timestamp_ns":5,"name":"n","rule_id":"rid","rule_version":"","sensor_id":"",)"
            R"("service":"","protocol":"","severity":"","message":"","window_end_ns":9,)"
            R"("fields":{"count":3,"host":"h"},)"
            R"("process":{"pid":42,"start_ns":"1700000000","netns":4026531840,)"
            R"("executable":"/bin/x","node":"n1"}})");

  e.connection_id = "c";
  std::string out = "prefix ";
  // The appending form keeps existing content. connection_id, once set, is written before every
  // other key.
  EncodeEvent(out, e);
  EXPECT_TRUE(out.starts_with(R"(prefix {"connection_id":"c","alert_key":"k",)")) << out;
}

TEST(RoundTrip, RecordAndEvent) {
  Record r = Valid();
  r.protocol = "http";
  r.incomplete = true;
  r.fields = {{"http.method", "GET"}, {"source.port", 51234.0}, {"duration_ms", 0.125},
              {"error", true},        {"http.path", nullptr},   {"http.host", "\xe4\xb8\xad<"}};
  r.process = ValidProcess();
  r.process->namespace_ = "ns";
  auto back = DecodeRecord(EncodeRecord(r), Default());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  Event e;
  e.connection_id = "c";
  e.incident_id = "i";
  e.alert_state = "firing";
  e.id = NewID();
  // A negative timestamp, a U+2028 in the message and a random ID must all survive the round trip
  // exactly.
  e.timestamp_ns = -3;
  e.name = "n";
  e.rule_version = "v";
  e.severity = "high";
  e.message = "m\u2028";
  e.window_start_ns = 1;
  e.window_end_ns = 2;
  e.fields = {{"a", 0.1}, {"b", "x"}, {"c", nullptr}, {"d", true}};
  e.process = r.process;
  auto ev = DecodeEvent(EncodeEvent(e));
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(*ev, e);

  // Event fields accept only scalars; an array is rejected with the offset of the field's value.
  auto bad = DecodeEvent(R"({"fields":{"a":[1]}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().message(),
      "invalid JSON value for \"a\" at byte offset 15: want a string, number, boolean or null");
}

TEST(RoundTrip, SpecialBytesAtEveryPosition) {
  // The reader scans strings a word at a time; put each kind of special byte
  // at every offset of the first words.
  const std::string specials[] = {
      "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xe2\x80\xa8", "<", "\xff", "\xf0\x9f\x98\x80"};
  for (const auto& sp : specials) {
    for (size_t pos = 0; pos < 20; ++pos) {
      Record r = Valid();
      std::string v = std::string(pos, 'a') + sp + std::string(20 - pos, 'b');
      r.fields["http.host"] = v;
      auto back = DecodeRecord(EncodeRecord(r), Default());
      ASSERT_TRUE(back) << pos << ": " << back.error().message();
      // The expected value goes through ToValidUTF8 because invalid bytes such as \xff come back
      // as replacements.
      EXPECT_EQ(back->fields.at("http.host").as_string(), ToValidUTF8(v)) << pos;
    }
  }
  // A raw control character is an error wherever it sits.
  for (size_t pos = 0; pos < 20; ++pos) {
    std::string json = R"({"type":")" + std::string(pos, 'a') + "\x1f" + R"("})";
    auto r = DecodeRecord(json, Default());
    ASSERT_FALSE(r);
    // The literal {"type":" is 9 bytes, so a control character after pos letters sits at offset 9
    // + pos.
    EXPECT_EQ(r.error().message(), "invalid JSON at byte offset " + std::to_string(9 + pos) +
                                       ": invalid character 0x1f in string literal");
  }
}

TEST(RoundTrip, RandomRecords) {
  // The fixed seed makes every run draw the same 300 records.
  std::mt19937 rng(20251215);
  const std::string alphabet[] = {"a",
                                  "Z",
                                  "0",
                                  " ",
                                  "\"",
                                  "\\",
                                  "/",
                                  "\n",
                                  "\t",
                                  "\x00",
                                  "\x7f",
                                  "<",
                                  "&",
                                  "\xc3\xa9",
                                  "\xe2\x80\xa9",
                                  "\xff",
                                  "\xed\xa0\x80",
                                  "\xf0\x9f\x98\x80",
                                  "\xc3"};
  auto text = [&](size_t max) {
    std::string s;
    // The length is 0..max picks, and a pick can be several bytes, so strings may exceed max
    // bytes.
    size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % std::size(alphabet)];
    return s;
  };
  // The schema copy gathers declarations across iterations. Each iteration redeclares f0..f5 with
  // the kind it just drew, so later draws override earlier ones.
  Schema s = DefaultSchema();
  for (int iter = 0; iter < 300; ++iter) {
    Record r = Valid();
    r.sensor_id = "s" + text(10);
    r.connection_id = "c" + text(10);
    r.service = text(10);
    r.protocol = text(5);
    r.incomplete = rng() % 2;
    for (int i = 0; i < 6; ++i) {
      std::string name = "f" + std::to_string(i);
      switch (rng() % 4) {
        case 0:
          r.fields[name] = text(40);
          s["http.transaction"][name] = {"string"};
          break;
        case 1:
          r.fields[name] =
              std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 200) - 100);
          s["http.transaction"][name] = {"number"};
          break;
        case 2:
          r.fields[name] = bool(rng() % 2);
          s["http.transaction"][name] = {"bool"};
          break;
        default:
          r.fields[name] = nullptr;
          // Declared as string because a null value passes any declared type.
          s["http.transaction"][name] = {"string"};
          break;
      }
    }
    auto back = DecodeRecord(EncodeRecord(r), s);
    ASSERT_TRUE(back) << back.error().message();
    // Strings are expected in their ToValidUTF8 form, since encoding replaces invalid bytes.
    Record want = r;
    want.sensor_id = ToValidUTF8(r.sensor_id);
    want.connection_id = ToValidUTF8(r.connection_id);
    want.service = ToValidUTF8(r.service);
    want.protocol = ToValidUTF8(r.protocol);
    for (auto& [k, v] : want.fields) {
      if (v.is_string()) v = ToValidUTF8(v.as_string());
    }
    EXPECT_EQ(*back, want) << EncodeRecord(r);
  }
}

// EncodeRecord(out, r) writes into a buffer sized to a bound; its bytes must
// be those of the appending writer (EncodeRecord(r)) and of the base JSON
// functions, for every kind of byte and number, with and without a process,
// behind earlier content, and past the bound where it falls back.
TEST(EncodeRecord, DirectWriterMatchesTheAppendingWriter) {
  std::mt19937 rng(4242);
  const std::string alphabet[] = {"a", "Zz", "0123456789", " ", "\"", "\\", "/", "\n", "\r", "\t",
                                  std::string(1, '\0'), "\x1f", "\x7f", "<", ">", "&",
                                  "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xff", "\xed\xa0\x80",
                                  "\xf0\x9f\x98\x80", "\xc3", "abcdefgh"};
  auto text = [&](size_t max) {
    std::string t;
    size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) t += alphabet[rng() % std::size(alphabet)];
    return t;
  };
  // The edges include negative zero, the smallest subnormal, values around 2^63, 1e21 where output
  // switches to exponent form, the largest double, NaN and both infinities.
  const double numbers[] = {0.0, -0.0, 1.0, -7.0, 0.644, 1e-6, 9.99e-7, 1e-300, 5e-324,
                            9.2e18, 9.3e18, -9.3e18, 1e21, 123456789012345678901.0, 1.7976931348623157e308,
                            std::nan(""), INFINITY, -INFINITY, 0.1 + 0.2, 65536.5};
  for (int iter = 0; iter < 400; ++iter) {
    Record r;
    r.type = text(12);
    // Every third iteration has a negative timestamp.
    r.timestamp_ns = static_cast<int64_t>(rng()) * (iter % 3 == 0 ? -1 : 1) * 1000003;
    r.sensor_id = text(8);
    r.connection_id = text(20);
    r.protocol = text(4);
    r.service = text(8);
    r.incomplete = rng() % 2;
    r.truncated = rng() % 2;
    Fields want_fields;
    int n = static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) {
      std::string name = text(10);
      switch (rng() % 4) {
        case 0:
          // Every 50th iteration draws strings of up to 3000 picks, making much larger output.
          r.fields[name] = text(iter % 50 == 0 ? 3000 : 30);
          break;
        case 1:
          r.fields[name] = numbers[rng() % std::size(numbers)];
          break;
        case 2:
          r.fields[name] = bool(rng() % 2);
          break;
        default:
          r.fields[name] = nullptr;
      }
    }
    if (rng() % 3 == 0) {
      Process& p = r.process.emplace();
      p.pid = rng();
      p.start_ns = text(6);
      p.netns = uint64_t{rng()} << 20;
      p.executable = text(6);
      if (rng() % 2) p.cgroup = text(6);
      p.container_id = text(3);
      p.namespace_ = text(3);
      p.pod = text(3);
      p.workload = text(3);
      p.node = text(3);
    }
    // Built with the base JSON functions in the map's iteration order, which ExactLayout shows is
    // the order EncodeFields writes.
    std::string want_fields_json = "{";
    for (const auto& [name, v] : r.fields) {
      if (want_fields_json.size() > 1) want_fields_json += ',';
      AppendJSONString(want_fields_json, name);
      want_fields_json += ':';
      if (v.is_string()) {
        AppendJSONString(want_fields_json, v.as_string());
      } else if (v.is_number()) {
        AppendJSONNumber(want_fields_json, v.as_number());
      } else if (v.is_bool()) {
        want_fields_json += v.as_bool() ? "true" : "false";
      } else {
        want_fields_json += "null";
      }
    }
    want_fields_json += '}';
    // The leading "x" checks that EncodeFields appends and keeps earlier content.
    std::string fields_out = "x";
    EncodeFields(fields_out, r.fields);
    ASSERT_EQ(fields_out, "x" + want_fields_json) << iter;

    const std::string want = EncodeRecord(r);
    // The fields part of the whole record must be byte for byte what EncodeFields produced.
    ASSERT_NE(want.find(",\"fields\":" + want_fields_json), std::string::npos) << iter;
    std::string out = "prefix";
    EncodeRecord(out, r);
    ASSERT_EQ(out, "prefix" + want) << iter;
  }
  // Past the bound of the direct writer.
  Record big = Valid();
  big.fields["http.host"] = std::string(200000, '<');
  std::string out;
  EncodeRecord(out, big);
  EXPECT_EQ(out, EncodeRecord(big));
}

TEST(DecodeRecord, MutatedInputNeverBreaksTheReader) {
  // Damaged input must fail cleanly (the sanitizers watch the reader), and
  // whatever still decodes must survive its own encoding unchanged.
  const std::string base =
      Obs(R"({"http.method":"G\u00e9T","source.port":80,"error":true,"http.path":null})",
          R"(,"process":{"pid":1,"start_ns":"5","netns":2},"x":[{"y":"z"}])");
  // The unmutated base must decode, so later failures come from the mutations alone.
  ASSERT_TRUE(DecodeRecord(base, Default()));
  std::mt19937 rng(7);
  const char bytes[] = {'"', '\\', '{', '}', '[', ']',    ':',    ',',
                        '0', '-',  'e', 'n', 't', '\xc3', '\x00', ' '};
  for (int iter = 0; iter < 3000; ++iter) {
    std::string m = base;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      // m is never empty here, so the modulo never divides by zero.
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        case 0:
          m[at] = bytes[rng() % sizeof bytes];
          break;
        case 1:
          m.erase(at, 1 + rng() % 4);
          break;
        default:
          m.insert(at, 1, bytes[rng() % sizeof bytes]);
          break;
      }
      // Erasing can empty the string; resetting it to "{" keeps the next position draw valid.
      if (m.empty()) m = "{";
    }
    auto r = DecodeRecord(m, Default());
    (void)DecodeEvent(m);
    if (!r) {
      // A failure must carry a message.
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    auto again = DecodeRecord(EncodeRecord(*r), Default());
    ASSERT_TRUE(again) << m;
    EXPECT_EQ(*again, *r) << m;
  }
}

TEST(ParseEmittedRecord, OnlyThePluginMembers) {
  auto r = ParseEmittedRecord(
      R"({"type":"http.transaction","fields":{"http.method":"GET","n":2},"incomplete":true,)"
      R"("truncated":false})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->type, "http.transaction");
  EXPECT_EQ(r->fields.at("http.method"), Value("GET"));
  EXPECT_EQ(r->fields.at("n"), Value(2));
  EXPECT_TRUE(r->incomplete);
  EXPECT_FALSE(r->truncated);
  // Members outside type, fields, incomplete and truncated are not accepted, so the timestamp
  // stays 0.
  EXPECT_EQ(r->timestamp_ns, 0);

  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"type":"x","connection_id":"c"})",
       R"(invalid JSON at byte offset 28: unknown member "connection_id" in emitted record)"},
      {R"({"type":"x"} {})", "invalid JSON at byte offset 13: unexpected character '{' after "
                             "top-level value"},
      {"[1]", "emitted record is not a JSON object"},
      {"null", "emitted record is not a JSON object"},
      {"", "unexpected end of JSON input"},
      {R"({"type":"x","fields":{"a":[1]}})",
       R"(invalid JSON value for "a" at byte offset 26: want a string, number, boolean or null)"},
      {R"({"type":1})", R"(invalid JSON value for "type" at byte offset 8: want a string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto bad = ParseEmittedRecord(c.json);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.error);
  }
}

TEST(RecordGet, NamesResolve) {
  Record r = Valid();
  r.service = "svc";
  r.protocol = "http";
  r.truncated = true;
  // Fields named "service", "type" and "timestamp_ns" collide with record members. Each is
  // resolved one way in the table below.
  r.fields = {{"service", "shadowed"},
              {"type", "t"},
              {"timestamp_ns", 7.0},
              {"process.pid", 99.0},
              {"http.method", "GET"}};
  struct Case {
    const char* name;
    // "service" yields the member "svc", not the field, while "type" and "timestamp_ns" yield the
    // fields' "t" and 7.0. Without a process, "process.pid" comes from the field and
    // "kubernetes.pod" is absent.
    std::optional<Value> want;
  } without_process[] = {
      {"service", Value("svc")},
      {"protocol", Value("http")},
      {"sensor_id", Value("s1")},
      {"connection_id", Value("c1")},
      {"incomplete", Value(false)},
      {"truncated", Value(true)},
      {"type", Value("t")},
      {"timestamp_ns", Value(7.0)},
      {"process.pid", Value(99.0)},
      {"http.method", Value("GET")},
      {"kubernetes.pod", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : without_process) {
    auto got = r.Get(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(Value(*got), *c.want) << c.name;
    }
  }

  r.process = ValidProcess();
  r.process->pod = "pod-1";
  // With a process, "process.pid" gives 42 from the process rather than the field's 99. Unset
  // process strings give "" rather than nothing, and an unknown process name gives nothing.
  Case with_process[] = {
      {"process.pid", Value(42.0)},
      {"process.netns", Value(4026531840.0)},
      {"process.start_ns", Value("1700000000")},
      {"kubernetes.pod", Value("pod-1")},
      {"kubernetes.node", Value("")},
      {"process.cgroup", Value("")},
      {"process.other", std::nullopt},
  };
  for (const auto& c : with_process) {
    auto got = r.Get(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(Value(*got), *c.want) << c.name;
    }
  }
}

TEST(Value, EqualityAndHash) {
  // 0 and -0 are equal and hash alike, while NaN is unequal to itself. Values of different kinds
  // never compare equal, and null differs from false.
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value(0.0).Hash(), Value(-0.0).Hash());
  EXPECT_NE(Value(std::nan("")), Value(std::nan("")));
  EXPECT_NE(Value(1.0), Value("1"));
  EXPECT_NE(Value(true), Value(1.0));
  EXPECT_NE(Value(), Value(false));
  // A Value and a ValueRef of the same string hash alike and compare equal.
  EXPECT_EQ(Value("abc").Hash(), ValueRef("abc").Hash());
  // An integer and the same double compare equal.
  EXPECT_EQ(Value(7), Value(7.0));
  EXPECT_TRUE(Value("x") == ValueRef("x"));
  // as_string on a number gives an empty string.
  EXPECT_EQ(Value(3).as_string(), "");
  EXPECT_EQ(KindName(Value("s").kind()), "string");
  EXPECT_EQ(KindName(Value(1).kind()), "number");
  EXPECT_EQ(KindName(Value(true).kind()), "bool");
}

TEST(NewID, RandomLowercaseHex) {
  std::string a = NewID(), b = NewID();
  // 32 lowercase hex characters; two calls give different IDs.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vtl::model
