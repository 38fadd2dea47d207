// The vantorel.ldap package built with the guest toolchain and run in the
// plugin host: exact records for LDAP messages built element by element.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin/host.h"
#include "plugin/manifest.h"
#include "plugin/package_test_util.h"

namespace vtl::plugin {
namespace {

using package_test::Case;
using package_test::Step;
using Fields = nlohmann::ordered_json;
using nlohmann::json;

// Opens a connection handled as ldap. In the steps below the boolean is set for Open, C and Gap
// and clear for S and Close, and at is a time in milliseconds. Each expected duration is the gap
// between a request's client step and the step that carries its final response.
Step Open() { return {kOpen, true, "ldap", 0}; }
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }
Step Gap(int64_t at = 0) { return {kGap, true, "", at}; }

// --- BER building ---

std::string Len(size_t n) {
  // BER definite length. Below 128 it is one octet. Otherwise the length is written as big-endian
  // octets without leading zeros, after 0x80 plus their count, so 300 gives 0x82 0x01 0x2C. Only
  // definite lengths come out of here, so an indefinite form has to be written by hand.
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string b;
  while (n) {
    b.insert(b.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  return std::string(1, static_cast<char>(0x80 | b.size())) + b;
}
// One tag octet, then the encoded length, then the content. Tags are passed whole, so each
// constant below already includes its class and constructed bits.
std::string TLV(int tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + Len(content.size()) + content;
}
// Builds minimal big-endian content for a non-negative value. The do-while gives 0 one octet. A
// zero octet is prepended when the top bit is set, so 128 becomes 0x00 0x80 while 127 stays 0x7F.
std::string Int(int tag, int v) {
  std::string b;
  do {
    b.insert(b.begin(), static_cast<char>(v & 0xFF));
    v >>= 8;
  } while (v);
  if (static_cast<uint8_t>(b[0]) & 0x80) b.insert(b.begin(), '\0');
  return TLV(tag, b);
}
std::string Str(const std::string& s) { return TLV(0x04, s); }
// The LDAP message envelope: a SEQUENCE of the message ID and the protocol op, with any controls
// appended unchanged after them.
std::string Msg(int id, const std::string& op, const std::string& controls = "") {
  return TLV(0x30, Int(0x02, id) + op + controls);
}
// A result op under the given tag: the code as ENUMERATED, then an empty matched DN and an empty
// diagnostic message, then extra, such as a SASL challenge or an extended response value.
std::string Result(int tag, int code, const std::string& extra = "") {
  return TLV(tag, Int(0x0A, code) + Str("") + Str("") + extra);
}

// Holds the version, the DN and the password under the simple choice. The expected records check
// that only the DN is reported.
std::string SimpleBind(const std::string& dn, const std::string& password, int version = 3) {
  return TLV(0x60, Int(0x02, version) + Str(dn) + TLV(0x80, password));
}
std::string SaslBind(const std::string& mech, const std::string& creds) {
  return TLV(0x60, Int(0x02, 3) + Str("") + TLV(0xA3, Str(mech) + Str(creds)));
}
std::string Search(const std::string& base, int scope, const std::string& filter,
                   bool types_only = false) {
  // The fields in order: base, scope, deref aliases 0, size limit 0, time limit 0, the types-only
  // BOOLEAN, the filter, and an attribute list asking for cn.
  return TLV(0x63, Str(base) + Int(0x0A, scope) + Int(0x0A, 0) + Int(0x02, 0) + Int(0x02, 0) +
                       TLV(0x01, std::string(1, types_only ? '\xff' : '\0')) + filter +
                       TLV(0x30, Str("cn")));
}
// A present filter carries the bare attribute name, while an equality filter carries a description
// and a value.
std::string Present(const std::string& attr) { return TLV(0x87, attr); }
std::string Equal(const std::string& a, const std::string& v) { return TLV(0xA3, Str(a) + Str(v)); }
std::string Entry(const std::string& dn) {
  return TLV(0x64, Str(dn) + TLV(0x30, TLV(0x30, Str("cn") + TLV(0x31, Str("x")))));
}
std::string Reference(const std::string& url) { return TLV(0x73, Str(url)); }
std::string Extended(const std::string& oid) { return TLV(0x77, TLV(0x80, oid)); }
std::string Control(const std::string& oid) { return TLV(0xA0, TLV(0x30, Str(oid))); }

// --- Expected records ---

json Txn(Fields f, size_t sent, size_t received, double ms, bool incomplete = false) {
  std::string op = f["ldap.operation"];
  // Records without a result code take -1, which never counts as an error. These are abandon,
  // unbind and requests still unanswered.
  int result = f.contains("ldap.result_code") ? f["ldap.result_code"].get<int>() : -1;
  f["duration_ms"] = ms;
  f["bytes_sent"] = sent;
  f["bytes_received"] = received;
  // Every positive code except 5, 6 and 14 counts as an error. The SASL case relies on 14 with a
  // challenge not being a failure, while code 50 on the modify makes that record an error.
  f["error"] = result > 0 && result != 5 && result != 6 && result != 14;
  json r = {{"type", "directory.transaction"}, {"fields", json(f)}};
  if (incomplete) r["incomplete"] = true;
  return r;
}
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

class LDAP : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("ldap", "vantorel.ldap"); }
};

// A request still unanswered at Close or at a Gap is recorded incomplete, keeping the fields it
// had and no result code. The seven search bytes sent before the gap form no whole message, so
// they give no record.
TEST_F(LDAP, Operations) {
  const std::string bind_req = Msg(1, SimpleBind("cn=admin,dc=example,dc=org", "secret"));
  const std::string bind_resp = Msg(1, Result(0x61, 0));
  const std::string sasl_req = Msg(1, SaslBind("GSSAPI", "kerberos-token"));
  // A bind result with code 14 and server SASL credentials under context tag 7 as extra.
  const std::string sasl_resp = Msg(1, Result(0x61, 14, TLV(0x87, "challenge")));
  // An and filter (context tag 0) over an equality and a present filter. The record reports only
  // the top choice, so filter_type is 0.
  const std::string search = Msg(
      2, Search("dc=example,dc=org", 2, TLV(0xA0, Equal("uid", "bob") + Present("objectClass"))));
  const std::string e1 = Msg(2, Entry("uid=bob,dc=example,dc=org"));
  const std::string ref = Msg(2, Reference("ldap://other/"));
  const std::string done = Msg(2, Result(0x65, 0));
  // A modify with an empty change list. Its record still carries the attribute_values_not_decoded
  // status.
  const std::string modify = Msg(3, TLV(0x66, Str("uid=bob,dc=example,dc=org") + TLV(0x30, "")));
  const std::string modify_resp = Msg(3, Result(0x67, 50));
  const std::string del = Msg(4, TLV(0x4A, "uid=old,dc=example,dc=org"));
  const std::string del_resp = Msg(4, Result(0x6B, 0));
  const std::string moddn =
      Msg(5, TLV(0x6C, Str("uid=a,dc=example,dc=org") + Str("uid=b") + TLV(0x01, "\xff")));
  const std::string moddn_resp = Msg(5, Result(0x6D, 0));
  // Abandon's content is the ID it abandons, here the search's 2, and unbind is empty. Neither
  // gets a response, so their records have no result code and 0 bytes received.
  const std::string abandon = Msg(6, Int(0x50, 2));
  const std::string unbind = Msg(7, TLV(0x42, ""));
  const std::string ext = Msg(8, Extended("1.3.6.1.4.1.4203.1.11.3"));
  // The extended response adds a value under context tag 11 after the empty DN and message.
  const std::string ext_resp = Msg(8, Result(0x78, 0, TLV(0x8B, "dn:uid=bob")));

  // The search request is split at bytes 1 and 4, inside its tag and length octets, and the
  // reference is split across two server steps, so partial messages must be held. In the pipelined
  // case records follow the order the responses arrive. Abandon comes first because it is complete
  // once sent. The timings give 1, 1, 2 and 2 ms.
  RunCases({
      {"simple bind: the DN, never the password",
       {Open(), C(bind_req, 1), S(bind_resp, 3)},
       {Txn({{"ldap.operation", "bind"},
             {"ldap.message_id", "1"},
             {"ldap.dn", "cn=admin,dc=example,dc=org"},
             {"ldap.result_code", 0}},
            bind_req.size(), bind_resp.size(), 2)}},
      {"SASL bind: the mechanism, never the credentials; a challenge is no failure",
       {Open(), C(sasl_req, 1), S(sasl_resp, 2)},
       {Txn({{"ldap.operation", "bind"},
             {"ldap.message_id", "1"},
             {"ldap.dn", ""},
             {"ldap.oid", "GSSAPI"},
             {"ldap.result_code", 14}},
            sasl_req.size(), sasl_resp.size(), 1)}},
      {"search with entries and a reference, split across calls",
       {Open(), C(search.substr(0, 1), 1), C(search.substr(1, 3), 1), C(search.substr(4), 1),
        S(e1 + ref.substr(0, 5), 2), S(ref.substr(5) + done, 4)},
       {Txn({{"ldap.operation", "search"},
             {"ldap.message_id", "2"},
             {"ldap.dn", "dc=example,dc=org"},
             {"ldap.scope", 2},
             {"ldap.filter_type", 0},
             {"ldap.result_code", 0},
             {"ldap.entries", 1},
             {"ldap.referrals", 1},
             {"ldap.decode_status", "attribute_values_not_decoded"}},
            search.size(), e1.size() + ref.size() + done.size(), 3)}},
      {"pipelined requests answered out of order, abandon and unbind at once",
       {Open(), C(modify + del + moddn + abandon, 1), S(moddn_resp + del_resp, 2),
        S(modify_resp, 3), C(ext + unbind, 4), S(ext_resp, 6)},
       {Txn({{"ldap.operation", "abandon"}, {"ldap.message_id", "6"}}, abandon.size(), 0, 0),
        Txn({{"ldap.operation", "modify_dn"},
             {"ldap.message_id", "5"},
             {"ldap.dn", "uid=a,dc=example,dc=org"},
             {"ldap.result_code", 0}},
            moddn.size(), moddn_resp.size(), 1),
        Txn({{"ldap.operation", "delete"},
             {"ldap.message_id", "4"},
             {"ldap.dn", "uid=old,dc=example,dc=org"},
             {"ldap.result_code", 0}},
            del.size(), del_resp.size(), 1),
        Txn({{"ldap.operation", "modify"},
             {"ldap.message_id", "3"},
             {"ldap.dn", "uid=bob,dc=example,dc=org"},
             {"ldap.result_code", 50},
             {"ldap.decode_status", "attribute_values_not_decoded"}},
            modify.size(), modify_resp.size(), 2),
        Txn({{"ldap.operation", "unbind"}, {"ldap.message_id", "7"}}, unbind.size(), 0, 0),
        Txn({{"ldap.operation", "extended"},
             {"ldap.message_id", "8"},
             {"ldap.oid", "1.3.6.1.4.1.4203.1.11.3"},
             {"ldap.result_code", 0}},
            ext.size(), ext_resp.size(), 2)}},
      {"requests without answers are incomplete at the close",
       {Open(), C(search, 1), S(e1, 2), Close(3)},
       {Txn({{"ldap.operation", "search"},
             {"ldap.message_id", "2"},
             {"ldap.dn", "dc=example,dc=org"},
             {"ldap.scope", 2},
             {"ldap.filter_type", 0},
             {"ldap.entries", 1},
             {"ldap.referrals", 0},
             {"ldap.decode_status", "attribute_values_not_decoded"}},
            search.size(), e1.size(), 0, true)}},
      {"a types-only search returns no values",
       {Open(), C(Msg(9, Search("dc=x", 1, Present("cn"), true)), 1),
        S(Msg(9, Entry("cn=a,dc=x")) + Msg(9, Result(0x65, 0)), 2)},
       {Txn({{"ldap.operation", "search"},
             {"ldap.message_id", "9"},
             {"ldap.dn", "dc=x"},
             {"ldap.scope", 1},
             {"ldap.filter_type", 7},
             {"ldap.result_code", 0},
             {"ldap.entries", 1},
             {"ldap.referrals", 0}},
            Msg(9, Search("dc=x", 1, Present("cn"), true)).size(),
            Msg(9, Entry("cn=a,dc=x")).size() + Msg(9, Result(0x65, 0)).size(), 1)}},
      {"and at a gap",
       {Open(), C(bind_req + search.substr(0, 7), 1), Gap(3)},
       {Txn({{"ldap.operation", "bind"},
             {"ldap.message_id", "1"},
             {"ldap.dn", "cn=admin,dc=example,dc=org"}},
            bind_req.size(), 0, 0, true)}},
  });
}

// Every case here expects an anomaly. Where the stream can still be followed, the transaction is
// recorded too, and the anomaly's place in the list shows whether it comes before or after that
// record.
TEST_F(LDAP, UnsupportedAndBadInput) {
  // Version 2 in the bind request makes the v2 anomaly come ahead of the bind record.
  const std::string v2 = Msg(1, SimpleBind("cn=old", "pw", 2));
  const std::string bind_resp = Msg(1, Result(0x61, 0));
  const std::string sasl_req = Msg(1, SaslBind("DIGEST-MD5", "response"));
  // The control is appended after the search op. The case expects the paged-search anomaly first
  // and then an ordinary search record.
  const std::string paged =
      Msg(2, Search("dc=x", 2, Present("cn")), Control("1.2.840.113556.1.4.319"));
  const std::string done = Msg(2, Result(0x65, 0));
  const std::string starttls = Msg(1, Extended("1.3.6.1.4.1.1466.20037"));
  const std::string starttls_resp = Msg(1, Result(0x78, 0));
  // A message with ID 0 holding an extended response with a response name under context tag 10.
  // The later response to ID 9 matches no request, which gives the unmatched anomaly.
  const std::string notice = Msg(0, Result(0x78, 52, TLV(0x8A, "1.3.6.1.4.1.1466.20036")));
  // Client bytes that are not BER after a completed SASL bind give the security-layer anomaly
  // after the bind. After a StartTLS exchange, later bytes in both directions are not parsed and
  // one anomaly follows. Text that is not BER stops the client direction, so the bind sent after
  // it gives no record. A SEQUENCE without a message ID is skipped, and the 7-byte unbind after it
  // (30 05 02 01 07 42 00) is still recorded.
  RunCases({
      {"LDAPv2 bind is reported and still recorded",
       {Open(), C(v2, 1), S(bind_resp, 2)},
       {Anomaly("ldap_v2_unsupported"), Txn({{"ldap.operation", "bind"},
                                             {"ldap.message_id", "1"},
                                             {"ldap.dn", "cn=old"},
                                             {"ldap.result_code", 0}},
                                            v2.size(), bind_resp.size(), 1)}},
      {"a security layer after a SASL bind",
       {Open(), C(sasl_req, 1), S(bind_resp, 2),
        C(std::string("\x00\x00\x00\x10", 4) + "wrapped", 3)},
       {Txn({{"ldap.operation", "bind"},
             {"ldap.message_id", "1"},
             {"ldap.dn", ""},
             {"ldap.oid", "DIGEST-MD5"},
             {"ldap.result_code", 0}},
            sasl_req.size(), bind_resp.size(), 1),
        Anomaly("ldap_sasl_security_layer")}},
      {"paged searches are not aggregated",
       {Open(), C(paged, 1), S(done, 2)},
       {Anomaly("ldap_paged_search_not_aggregated"), Txn({{"ldap.operation", "search"},
                                                          {"ldap.message_id", "2"},
                                                          {"ldap.dn", "dc=x"},
                                                          {"ldap.scope", 2},
                                                          {"ldap.filter_type", 7},
                                                          {"ldap.result_code", 0},
                                                          {"ldap.entries", 0},
                                                          {"ldap.referrals", 0}},
                                                         paged.size(), done.size(), 1)}},
      {"StartTLS: nothing after it is read",
       {Open(), C(starttls, 1), S(starttls_resp, 2), C("\x16\x03\x01\x00\x05hello", 3),
        S("\x16\x03\x03", 4)},
       {Txn({{"ldap.operation", "extended"},
             {"ldap.message_id", "1"},
             {"ldap.oid", "1.3.6.1.4.1.1466.20037"},
             {"ldap.result_code", 0}},
            starttls.size(), starttls_resp.size(), 1),
        Anomaly("ldap_starttls_encrypted")}},
      {"an unsolicited notification and an unmatched response",
       {Open(), S(notice, 1), S(Msg(9, Result(0x67, 0)), 2)},
       {Anomaly("ldap_unsolicited_notification"), Anomaly("ldap_unmatched_response")}},
      {"bytes that are not BER stop the direction",
       {Open(), C("GET / HTTP/1.1\r\n\r\n", 1), C(Msg(1, SimpleBind("", "")), 2)},
       {Anomaly("ldap_malformed_message")}},
      {"an indefinite length is refused",
       {Open(), C("\x30\x80\x02\x01\x01\x42\x00\x00\x00", 1)},
       {Anomaly("ldap_malformed_message")}},
      {"a malformed message inside good framing is skipped",
       {Open(), C(TLV(0x30, Str("no id here")) + Msg(7, TLV(0x42, "")), 1)},
       {Anomaly("ldap_malformed_message"),
        Txn({{"ldap.operation", "unbind"}, {"ldap.message_id", "7"}}, 7, 0, 0)}},
  });
}

// A message past the hold limit: its head is read, the rest passed over,
// and the next message parses.
TEST_F(LDAP, LongMessagesAreReadByTheirHead) {
  // Each attribute is a 4,025-byte SEQUENCE: 4000 value octets plus tag and length octets at each
  // level. 153 of them (615,825 bytes) is the first count that reaches 600 KiB (614,400).
  std::string attrs;
  while (attrs.size() < 600 * 1024)
    attrs += TLV(0x30, Str("description") + TLV(0x31, Str(std::string(4000, 'v'))));
  const std::string add = Msg(2, TLV(0x68, Str("uid=big,dc=example,dc=org") + TLV(0x30, attrs)));
  const std::string add_resp = Msg(2, Result(0x69, 0));
  // The entry repeats the same attributes, so the server side also carries a message past the hold
  // limit.
  const std::string entry = Msg(3, TLV(0x64, Str("uid=big,dc=example,dc=org") + TLV(0x30, attrs)));
  const std::string search = Msg(3, Search("uid=big,dc=example,dc=org", 0, Present("objectClass")));
  const std::string done = Msg(3, Result(0x65, 0));
  std::vector<Step> steps = {Open()};
  // The add arrives in 70,000-byte pieces, so its head and tail come in different calls. The
  // record holds only what the head gives, the DN, with attribute values not decoded.
  for (size_t i = 0; i < add.size(); i += 70000) steps.push_back(C(add.substr(i, 70000), 1));
  steps.push_back(S(add_resp, 2));
  steps.push_back(C(search, 3));
  steps.push_back(S(entry + done, 4));
  RunCases({{"a 600 KiB add and a 600 KiB entry",
             steps,
             {Txn({{"ldap.operation", "add"},
                   {"ldap.message_id", "2"},
                   {"ldap.dn", "uid=big,dc=example,dc=org"},
                   {"ldap.result_code", 0},
                   {"ldap.decode_status", "attribute_values_not_decoded"}},
                  add.size(), add_resp.size(), 1),
              Txn({{"ldap.operation", "search"},
                   {"ldap.message_id", "3"},
                   {"ldap.dn", "uid=big,dc=example,dc=org"},
                   {"ldap.scope", 0},
                   {"ldap.filter_type", 7},
                   {"ldap.result_code", 0},
                   {"ldap.entries", 1},
                   {"ldap.referrals", 0},
                   {"ldap.decode_status", "attribute_values_not_decoded"}},
                  search.size(), entry.size() + done.size(), 1)}}});
}

// Deeply nested filters cost nothing: only the top choice is read.
TEST_F(LDAP, DeepFilterNesting) {
  std::string filter = Present("cn");
  // Each pass wraps the last filter in a not (context tag 2), so the record expects filter_type 2
  // from the outermost choice alone.
  for (int i = 0; i < 2000; ++i) filter = TLV(0xA2, filter);  // not(not(...))
  const std::string search = Msg(2, Search("dc=x", 1, filter));
  const std::string done = Msg(2, Result(0x65, 0));
  RunCases({{"2,000 levels of not",
             {Open(), C(search, 1), S(done, 2)},
             {Txn({{"ldap.operation", "search"},
                   {"ldap.message_id", "2"},
                   {"ldap.dn", "dc=x"},
                   {"ldap.scope", 1},
                   {"ldap.filter_type", 2},
                   {"ldap.result_code", 0},
                   {"ldap.entries", 0},
                   {"ldap.referrals", 0}},
                  search.size(), done.size(), 1)}}});
}

// Unfinished messages held over many connections meet the shared 8 MiB
// budget: the connection that would pass it stops with an anomaly, and the
// others go on.
TEST_F(LDAP, HeldBytesStayWithinTheBudget) {
  // 0x30 then 0x84: four length octets declare 0x00100000 = 1,048,576 content bytes, far more than
  // is sent, so the message stays unfinished. The string is 2 + 4 + 262,137 = 262,143 bytes.
  const std::string partial = "\x30\x84" + std::string("\x00\x10\x00\x00", 4) +
                              std::string(256 * 1024 - 7, 'x');  // one byte short of the held part
  std::vector<Case> cases;
  // 32 connections hold 32 × 262,143 = 8,388,576 bytes, 32 short of 8 MiB (8,388,608). None of
  // them expects a record.
  for (int i = 0; i < 32; ++i) cases.push_back({"held", {Open(), C(partial, 1)}, {}});
  // One more such connection would go well past 8 MiB, so it expects the memory-limit anomaly.
  cases.push_back({"past the budget", {Open(), C(partial, 1)}, {Anomaly("ldap_memory_limit")}});
  const std::string unbind = Msg(1, TLV(0x42, ""));
  // A small complete message needs nothing held, so a further connection still parses once the
  // budget is used.
  cases.push_back(
      {"small messages still parse",
       {Open(), C(unbind, 1)},
       {Txn({{"ldap.operation", "unbind"}, {"ldap.message_id", "1"}}, unbind.size(), 0, 0)}});
  RunCases(cases);
}

}  // namespace
}  // namespace vtl::plugin
