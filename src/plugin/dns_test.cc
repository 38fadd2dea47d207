// The vantorel.dns package built with the guest toolchain and run in the
// plugin host: exact records for DNS messages built byte by byte, over UDP
// datagrams and over TCP with the length prefix split across calls.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "plugin/host.h"
#include "plugin/manifest.h"
#include "plugin/package_test_util.h"

namespace vtl::plugin {
namespace {

using nlohmann::json;
using package_test::Case;
using package_test::kMs;
using package_test::kT0;
using package_test::Step;
// Record fields in the order the parser writes them.
using Answers = nlohmann::ordered_json;

// In these steps the bool is the side: true for queries and client data, false for responses and
// server data. The last field is the step time, and the expected duration_ms values are
// differences between these times.
Step OpenUDP() { return {kOpen, true, "dns", 0}; }
Step OpenTCP() { return {kOpen, true, "dns_tcp", 0}; }
// UDP flows use datagram steps (Q, R). TCP flows use byte-stream data steps (C, S), where message
// boundaries come only from the length prefix.
Step Q(std::string d, int64_t at = 0) { return {kDatagram, true, std::move(d), at}; }
Step R(std::string d, int64_t at = 0) { return {kDatagram, false, std::move(d), at}; }
Step C(std::string d, int64_t at = 0) { return {kData, true, std::move(d), at}; }
Step S(std::string d, int64_t at = 0) { return {kData, false, std::move(d), at}; }
Step Close(int64_t at = 0) { return {kClose, false, "", at}; }
Step Gap(int64_t at = 0) { return {kGap, true, "", at}; }

// --- Wire building ---

std::string U16(unsigned v) {
  // Big-endian, high byte first. Bits above 16 are dropped, which lets U32 build its value from
  // two halves.
  return {static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
}
std::string U32(uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }

// A name as uncompressed labels, ending with the root.
std::string Name(const std::string& dotted) {
  // Each dot-separated part becomes a length byte and its text, and a zero byte ends the name.
  // "a.test" gives 1,'a',4,'t','e','s','t',0, which is eight bytes. An empty string gives only the
  // zero byte, the root. Lengths are not limited here, and the over-255-byte case relies on that.
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(dotted, start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}
// The top two bits mark a pointer and the rest is an offset from the message start. Ptr(12) points
// just past the 12-byte header, at the first question name.
std::string Ptr(unsigned offset) { return U16(0xC000 | offset); }

constexpr unsigned kQuery = 0x0100;     // RD
constexpr unsigned kResponse = 0x8180;  // QR, RD, RA
// Truncation bit, ORed into kResponse for the oversized TXT answer.
constexpr unsigned kTC = 0x0200;

// Twelve bytes: ID, flags, then the question, answer, authority and additional counts, each 16
// bits.
std::string Header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns = 0,
                   unsigned ar = 0) {
  return U16(id) + U16(flags) + U16(qd) + U16(an) + U16(ns) + U16(ar);
}
// Class defaults to 1, which Txn expects back as dns.query_class.
std::string Question(const std::string& name, unsigned type, unsigned klass = 1) {
  return Name(name) + U16(type) + U16(klass);
}
// Class is fixed at 1. wire_name is passed already encoded, so it can be a Ptr, a label run ending
// in a Ptr, or a full Name. The data length is taken from rdata.
std::string RR(const std::string& wire_name, unsigned type, uint32_t ttl,
               const std::string& rdata) {
  return wire_name + U16(type) + U16(1) + U32(ttl) + U16(static_cast<unsigned>(rdata.size())) +
         rdata;
}
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}
// TCP framing puts a 16-bit length before the message, so each framed message is two bytes longer.
// The TCP expectations add those two bytes back.
std::string Framed(const std::string& msg) { return U16(static_cast<unsigned>(msg.size())) + msg; }

// --- Expected records ---

json Txn(const std::string& query, int type, const std::string& rcode, Answers answers, double ms,
         size_t sent, size_t received, bool truncated = false) {
  // dns.answer_count is the number of answers, and error is true for any rcode other than NOERROR.
  json f = {{"dns.query", query},
            {"dns.query_type", type},
            {"dns.query_class", 1},
            {"dns.rcode", rcode},
            {"dns.answer_count", answers.size()},
            {"duration_ms", ms},
            {"bytes_sent", sent},
            {"bytes_received", received},
            {"error", rcode != "NOERROR"}};
  // The answer fields are present only when there are answers. dns.answers joins each data value
  // with commas, and dns.records keeps the full answers as a JSON string in parser order.
  if (!answers.empty()) {
    std::string joined;
    for (const auto& a : answers) {
      if (!joined.empty()) joined += ",";
      joined += a["data"].get<std::string>();
    }
    f["dns.answers"] = joined;
    f["dns.records"] = answers.dump();
  }
  json r = {{"type", "dns.transaction"}, {"fields", f}};
  // The key is set only for the TC case, so in every other record it is absent rather than false.
  if (truncated) r["truncated"] = true;
  return r;
}

// A query that never got a response has no rcode or answer fields, zero duration and zero bytes
// received. error is false, but incomplete is true.
json Unanswered(const std::string& query, int type, size_t sent) {
  return {{"type", "dns.transaction"},
          {"fields",
           {{"dns.query", query},
            {"dns.query_type", type},
            {"dns.query_class", 1},
            {"duration_ms", 0},
            {"bytes_sent", sent},
            {"bytes_received", 0},
            {"error", false}}},
          {"incomplete", true}};
}

// Anomaly records carry only a reason and are always marked incomplete.
json Anomaly(const char* reason) {
  return {{"type", "analysis.anomaly"},
          {"fields", {{"analysis.reason", reason}}},
          {"incomplete", true}};
}

Answers Ans(const std::string& name, const char* type, int ttl, const std::string& data) {
  return {{"name", name}, {"type", type}, {"ttl", ttl}, {"data", data}};
}

// Loads the package before each test. Every test then feeds steps through it and compares the
// records it emits.
class DNS : public package_test::PackageTest {
 protected:
  void SetUp() override { Load("dns", "vantorel.dns"); }
};

TEST_F(DNS, UDPCases) {
  const std::string q_www = Header(0x1234, kQuery, 1, 0) + Question("www.example.test", 1);
  // The answer's owner name points at the question name (offset 12).
  const std::string r_www = Header(0x1234, kResponse, 1, 1) + Question("www.example.test", 1) +
                            RR(Ptr(12), 1, 300, Bytes({192, 0, 2, 10}));
  const std::string q_v6 = Header(7, kQuery, 1, 0) + Question("WWW.Example.test", 28);
  const std::string r_v6 =
      Header(7, kResponse, 1, 2) + Question("www.example.test", 28) +
      RR(Ptr(12), 28, 60, Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10})) +
      RR(Ptr(12), 28, 60, Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}));
  // CNAME to a name that ends in a pointer to the question's "example.test"
  // (offset 16), then the target's A record owned by a pointer into the CNAME data.
  const std::string q_alias = Header(9, kQuery, 1, 0) + Question("alias.example.test", 1);
  // Offset of the CNAME record's data. It is 12 header bytes, plus 20 for the question name, 4 for
  // type and class, 2 for the answer's pointer owner, and 10 for type, class, TTL and length:
  // 12+20+4+2+10 = 48. The A record's owner points there.
  const size_t cname_data = 12 + Name("alias.example.test").size() + 4 + 2 + 10;
  // The CNAME data is the label "www" without its ending zero (substr(0, 4)), then a pointer to 18
  // = 12 + 6. Offset 18 is where "example.test" starts in the question, just past the 6-byte
  // "alias" label.
  const std::string r_alias =
      Header(9, kResponse, 1, 2) + Question("alias.example.test", 1) +
      RR(Ptr(12), 5, 300, Name("www").substr(0, 4) + Ptr(18)) +
      RR(Ptr(static_cast<unsigned>(cname_data)), 1, 300, Bytes({192, 0, 2, 10}));
  const std::string q_mx = Header(10, kQuery, 1, 0) + Question("example.test", 15);
  // The first MX name is "mail" then a pointer to the question's example.test. The second is
  // written out in full, so both name forms appear in data.
  const std::string r_mx = Header(10, kResponse, 1, 2) + Question("example.test", 15) +
                           RR(Ptr(12), 15, 300, U16(10) + Name("mail").substr(0, 5) + Ptr(12)) +
                           RR(Ptr(12), 15, 300, U16(20) + Name("backup-mx.example.test"));
  const std::string q_txt = Header(11, kQuery, 1, 0) + Question("example.test", 16);
  // TXT data as two length-prefixed strings of 5 and 8 bytes. The expectation shows them joined
  // without a separator.
  const std::string r_txt = Header(11, kResponse, 1, 1) + Question("example.test", 16) +
                            RR(Ptr(12), 16, 30, "\x05v=spf\x08 mx -all");
  const std::string q_nx = Header(0xBEEF, kQuery, 1, 0) + Question("nothere.example.test", 1);
  // The rcode is the low four bits of the flags. 3 is expected as NXDOMAIN and 12 as RCODE12, and
  // both set error.
  const std::string r_nx =
      Header(0xBEEF, kResponse | 3, 1, 0) + Question("nothere.example.test", 1);
  const std::string r_odd =
      Header(0xBEEF, kResponse | 12, 1, 0) + Question("nothere.example.test", 1);
  // TC: three answers announced, one carried; the client retries over TCP.
  const std::string q_big = Header(42, kQuery, 1, 0) + Question("big.example.test", 16);
  // Announces three answers but carries one. The record is expected to list only the carried
  // answer and to be marked truncated.
  const std::string r_big = Header(42, kResponse | kTC, 1, 3) + Question("big.example.test", 16) +
                            RR(Ptr(12), 16, 300, "\x03one");
  // An A record followed by a type 46 record of twenty 0x01 bytes. The expectation shows that data
  // as hex.
  const std::string rrsig = Header(12, kResponse, 1, 2) + Question("example.test", 1) +
                            RR(Ptr(12), 1, 300, Bytes({192, 0, 2, 1})) +
                            RR(Ptr(12), 46, 300, std::string(20, '\x01'));
  const std::string q_sig = Header(12, kQuery, 1, 0) + Question("example.test", 1);

  // The root name is the single zero byte, queried with type 2.
  const std::string q_root = Header(5, kQuery, 1, 0) + std::string(1, '\0') + U16(2) + U16(1);
  const std::string r_root = Header(5, kResponse, 1, 1) + std::string(1, '\0') + U16(2) + U16(1) +
                             RR(std::string(1, '\0'), 2, 3600, Name("a.root-servers.net"));
  // DNSKEY query with an OPT record: root owner, UDP size 1232, DO set.
  const std::string q_do = Header(13, kQuery, 1, 0, 0, 1) + Question("example.test", 48) +
                           std::string(1, '\0') + U16(41) + U16(1232) + U32(0x8000) + U16(0);
  // Forty hex digits, "01" for each data byte of the type 46 record.
  std::string rrsig_hex;
  for (int i = 0; i < 20; ++i) rrsig_hex += "01";
  const auto www = Ans("www.example.test", "A", 300, "192.0.2.10");
  // In the pairing case, one response has the right ID but another question, and the other has the
  // right question but another ID. Both together yield one unmatched anomaly, and the query is
  // reported unanswered at the gap. In the retransmit case, duration runs from the first query at
  // 0 to the response at 1002, and bytes_sent counts both copies.
  RunCases({
      {"query and response",
       {OpenUDP(), Q(q_www), R(r_www, 2), Close(5)},
       {Txn("www.example.test", 1, "NOERROR", Answers::array({www}), 2, q_www.size(),
            r_www.size())}},
      {"AAAA text form and case-insensitive question match",
       {OpenUDP(), Q(q_v6, 1), R(r_v6, 4)},
       {Txn("WWW.Example.test", 28, "NOERROR",
            Answers::array({Ans("www.example.test", "AAAA", 60, "2001:db8::10"),
                            Ans("www.example.test", "AAAA", 60, "2001:db8:1::2:0")}),
            3, q_v6.size(), r_v6.size())}},
      {"compression pointers in owner names and data",
       {OpenUDP(), Q(q_alias), R(r_alias, 1), Q(q_mx, 2), R(r_mx, 3), Q(q_txt, 4), R(r_txt, 5)},
       {Txn("alias.example.test", 1, "NOERROR",
            Answers::array({Ans("alias.example.test", "CNAME", 300, "www.example.test"),
                            Ans("www.example.test", "A", 300, "192.0.2.10")}),
            1, q_alias.size(), r_alias.size()),
        Txn("example.test", 15, "NOERROR",
            Answers::array({Ans("example.test", "MX", 300, "10 mail.example.test"),
                            Ans("example.test", "MX", 300, "20 backup-mx.example.test")}),
            1, q_mx.size(), r_mx.size()),
        Txn("example.test", 16, "NOERROR",
            Answers::array({Ans("example.test", "TXT", 30, "v=spf mx -all")}), 1, q_txt.size(),
            r_txt.size())}},
      {"NXDOMAIN and unnamed rcodes are errors",
       {OpenUDP(), Q(q_nx), R(r_nx, 1), Q(q_nx, 2), R(r_odd, 3)},
       {Txn("nothere.example.test", 1, "NXDOMAIN", Answers::array(), 1, q_nx.size(), r_nx.size()),
        Txn("nothere.example.test", 1, "RCODE12", Answers::array(), 1, q_nx.size(), r_odd.size())}},
      {"TC bit: the answers carried, record truncated",
       {OpenUDP(), Q(q_big), R(r_big, 1)},
       {Txn("big.example.test", 16, "NOERROR",
            Answers::array({Ans("big.example.test", "TXT", 300, "one")}), 1, q_big.size(),
            r_big.size(), true)}},
      {"a response pairs by ID and question, never by ID alone",
       {OpenUDP(), Q(q_www), R(Header(0x1234, kResponse, 1, 0) + Question("other.test", 1), 1),
        R(Header(0x9999, kResponse, 1, 0) + Question("www.example.test", 1), 1), Gap(3)},
       {Anomaly("dns_unmatched_response"), Unanswered("www.example.test", 1, q_www.size())}},
      {"the root is \".\"",
       {OpenUDP(), Q(q_root), R(r_root, 1)},
       {Txn(".", 2, "NOERROR", Answers::array({Ans(".", "NS", 3600, "a.root-servers.net")}), 1,
            q_root.size(), r_root.size())}},
      {"a retransmitted query is one lookup; a second answer is unmatched",
       {OpenUDP(), Q(q_www), Q(q_www, 1000), R(r_www, 1002), R(r_www, 1003), Close(2000)},
       {Txn("www.example.test", 1, "NOERROR", Answers::array({www}), 1002, 2 * q_www.size(),
            r_www.size()),
        Anomaly("dns_unmatched_response")}},
      {"a query asking for DNSSEC (EDNS DO bit) is reported once",
       {OpenUDP(), Q(q_do), Q(q_do), Close(1)},
       {Anomaly("dns_dnssec_not_validated"), Unanswered("example.test", 48, 2 * q_do.size())}},
      {"DNSSEC records are reported as not validated",
       {OpenUDP(), Q(q_sig), R(rrsig, 1)},
       {Anomaly("dns_dnssec_not_validated"),
        Txn("example.test", 1, "NOERROR",
            Answers::array({Ans("example.test", "A", 300, "192.0.2.1"),
                            Ans("example.test", "RRSIG", 300, rrsig_hex)}),
            1, q_sig.size(), rrsig.size())}},
  });
}

// Each malformed message is dropped with an anomaly (once per flow) and
// parses to nothing: a bad query leaves nothing waiting, a bad response
// leaves its query waiting, and the flow goes on with the next message.
TEST_F(DNS, MalformedMessages) {
  const std::string q = Header(0x1234, kQuery, 1, 0) + Question("www.example.test", 1);
  const std::string r = Header(0x1234, kResponse, 1, 1) + Question("www.example.test", 1) +
                        RR(Ptr(12), 1, 300, Bytes({192, 0, 2, 10}));
  const std::string answer_head = Header(0x1234, kResponse, 1, 1) + Question("www.example.test", 1);
  const unsigned answer_at = static_cast<unsigned>(answer_head.size());  // 34
  // Each 60-byte label is under the 63-byte label limit, so only the total name length is out of
  // range.
  std::string long_name = std::string(60, 'a');
  for (int i = 0; i < 4; ++i) long_name += "." + std::string(60, 'a');  // 306 bytes on the wire
  // The good query and response that every bad-query case should still yield. The steps at 1 and 3
  // give 2 ms.
  const json txn =
      Txn("www.example.test", 1, "NOERROR",
          Answers::array({Ans("www.example.test", "A", 300, "192.0.2.10")}), 2, q.size(), r.size());
  struct Bad {
    const char* name;
    std::string message;
  };
  // Each query breaks one parsing rule. The label past the end claims 5 bytes but has 2, and a
  // question count of 2 comes with only one question.
  const Bad bad_queries[] = {
      {"shorter than a header", "\x12\x34\x01"},
      {"label past the end", Header(1, kQuery, 1, 0) + "\x05"
                                                       "ab"},
      {"extended label type", Header(1, kQuery, 1, 0) + Bytes({0x40, 1, 0}) + U16(1) + U16(1)},
      {"fewer questions than counted", Header(1, kQuery, 2, 0) + Question("a.test", 6)},
      {"name over 255 bytes", Header(1, kQuery, 1, 0) + Question(long_name, 1)},
      {"question without type and class", Header(1, kQuery, 1, 0) + Name("a.test") + U16(1)},
  };
  // The pointer cases point at the current name, past it, or back through a label to the same
  // pointer. The rest cut the data short or give it a length its type does not allow.
  const Bad bad_responses[] = {
      {"pointer to itself", answer_head + RR(Ptr(answer_at), 1, 300, Bytes({192, 0, 2, 10}))},
      {"pointer forward", answer_head + RR(Ptr(answer_at + 6), 1, 300, Bytes({192, 0, 2, 10}))},
      {"pointer loop through a label",
       answer_head + RR(Bytes({1, 'a'}) + Ptr(answer_at), 1, 300, Bytes({192, 0, 2, 10}))},
      {"pointer cut in half", answer_head + Bytes({0xC0})},
      {"record data past the end",
       answer_head + Ptr(12) + U16(1) + U16(1) + U32(300) + U16(4) + Bytes({192, 0})},
      {"A record of 3 bytes", answer_head + RR(Ptr(12), 1, 300, Bytes({192, 0, 2}))},
      {"MX name past its data", answer_head + RR(Ptr(12), 15, 300, U16(10) + Bytes({4, 'm'}))},
  };
  std::vector<Case> cases;
  // Each bad query is sent twice, then a good pair follows. Both copies give one anomaly, nothing
  // is left waiting from them, and the good pair still yields its transaction.
  for (const Bad& b : bad_queries) {
    cases.push_back({b.name,
                     {OpenUDP(), Q(b.message), Q(b.message), Q(q, 1), R(r, 3), Close(4)},
                     {Anomaly("dns_malformed_message"), txn}});
  }
  // Each bad response arrives twice after a good query. There is still one anomaly, and the query
  // keeps waiting until Close reports it unanswered.
  for (const Bad& b : bad_responses) {
    cases.push_back(
        {b.name,
         {OpenUDP(), Q(q, 1), R(b.message, 2), R(b.message, 2), Close(4)},
         {Anomaly("dns_malformed_message"), Unanswered("www.example.test", 1, q.size())}});
  }
  RunCases(cases);
}

// A flow that only ever asks: the oldest waiting query gives way at the cap.
TEST_F(DNS, WaitingQueriesAreCapped) {
  Case c{"65 unanswered queries", {OpenUDP()}, {}};
  for (unsigned id = 0; id < 65; ++id) {
    c.steps.push_back(
        Q(Header(id, kQuery, 1, 0) + Question("q" + std::to_string(id) + ".test", 1)));
  }
  c.steps.push_back(Close());
  // Wire size for ids 0 to 9. Names with two-digit ids are one byte longer, hence size + 1 from id
  // 10 on.
  const size_t size = Header(0, kQuery, 1, 0).size() + Question("q0.test", 1).size();
  // Expected order: the limit anomaly, q0 as the 65th query pushes it out, then the other 64 at
  // Close. So 64 queries can wait at once.
  c.records.push_back(Anomaly("dns_pending_limit"));
  c.records.push_back(Unanswered("q0.test", 1, size));
  for (unsigned id = 1; id < 65; ++id) {
    c.records.push_back(
        Unanswered("q" + std::to_string(id) + ".test", 1, id < 10 ? size : size + 1));
  }
  RunCases({c});
}

// Hundreds of queries in one TCP call: past the host's per-call record
// budget the rest of that call's records give way to one anomaly.
TEST_F(DNS, RecordsPerCallStayWithinTheHostLimit) {
  auto query = [](unsigned id) {
    return Framed(Header(id, kQuery, 1, 0) + Question("q" + std::to_string(id) + ".test", 1));
  };
  auto unanswered = [&](unsigned id) {
    return Unanswered("q" + std::to_string(id) + ".test", 1, query(id).size());
  };
  std::string all;
  // All 600 framed queries arrive in a single data step.
  for (unsigned id = 0; id < 600; ++id) all += query(id);
  Case c{"600 queries in one call", {OpenTCP(), C(all), Close()}, {}};
  // With 64 waiting at most, queries 64 to 599 push out ids 0 to 535 during the call. The first
  // anomaly and 499 evictions are all the call emits. The records for ids 499 to 535 give way to
  // one anomaly, and 536 to 599 are reported at Close.
  c.records.push_back(Anomaly("dns_pending_limit"));
  for (unsigned id = 0; id < 499; ++id) c.records.push_back(unanswered(id));
  c.records.push_back(Anomaly("dns_call_record_limit"));
  for (unsigned id = 536; id < 600; ++id) c.records.push_back(unanswered(id));
  RunCases({c});
}

// Unfinished TCP messages held over many flows meet the shared budget: the
// flow that would pass it stops with an anomaly and the others go on.
TEST_F(DNS, HeldBytesStayWithinTheBudget) {
  // A length prefix of 65535 with only 65000 bytes after it, so the whole chunk is held waiting
  // for the rest.
  const std::string partial = U16(0xFFFF) + std::string(65000, 'x');
  std::vector<Case> cases;
  // 129 flows each hold one partial message and emit nothing. The next flow holds another partial
  // and then more bytes, and only it gets the memory-limit anomaly.
  for (int i = 0; i < 129; ++i) cases.push_back({"held", {OpenTCP(), C(partial)}, {}});
  cases.push_back(
      {"past the budget", {OpenTCP(), C(partial), C("more")}, {Anomaly("dns_memory_limit")}});
  const std::string q = Header(1, kQuery, 1, 0) + Question("a.test", 1);
  const std::string r =
      Header(1, kResponse, 1, 1) + Question("a.test", 1) + RR(Ptr(12), 1, 5, Bytes({10, 0, 0, 1}));
  // A UDP flow run after the held TCP flows still yields its normal transaction.
  cases.push_back({"small flows still work",
                   {OpenUDP(), Q(q), R(r, 1)},
                   {Txn("a.test", 1, "NOERROR", Answers::array({Ans("a.test", "A", 5, "10.0.0.1")}),
                        1, q.size(), r.size())}});
  RunCases(cases);
}

TEST_F(DNS, TCPCases) {
  const std::string q1 = Header(1, kQuery, 1, 0) + Question("mail.example.test", 1);
  const std::string r1 = Header(1, kResponse, 1, 1) + Question("mail.example.test", 1) +
                         RR(Ptr(12), 1, 300, Bytes({192, 0, 2, 25}));
  const std::string q2 = Header(2, kQuery, 1, 0) + Question("example.test", 15);
  const std::string r2 = Header(2, kResponse, 1, 1) + Question("example.test", 15) +
                         RR(Ptr(12), 15, 300, U16(10) + Name("mail.example.test"));
  const std::string client = Framed(q1) + Framed(q2);
  const std::string server = Framed(r1) + Framed(r2);
  // Client data at 1 and server data at 4 give 3 ms. Each byte count adds the 2-byte length
  // prefix.
  const auto t1 = Txn("mail.example.test", 1, "NOERROR",
                      Answers::array({Ans("mail.example.test", "A", 300, "192.0.2.25")}), 3,
                      q1.size() + 2, r1.size() + 2);
  const auto t2 = Txn("example.test", 15, "NOERROR",
                      Answers::array({Ans("example.test", "MX", 300, "10 mail.example.test")}), 3,
                      q2.size() + 2, r2.size() + 2);
  // The first client piece is one byte, cutting the first length prefix. The next ends 8 bytes
  // into q1, and the server split falls one byte into r2's prefix. After the gap, the partial q2
  // yields nothing. A label claiming 9 bytes is skipped whole by its frame length, so q1 still
  // pairs. A length of 3 is under the 12-byte header, and nothing after it is parsed.
  RunCases({
      {"two messages each way in one call",
       {OpenTCP(), C(client, 1), S(server, 4), Close(5)},
       {t1, t2}},
      {"two messages split across DATA calls, one inside the length prefix",
       {OpenTCP(), C(client.substr(0, 1), 1), C(client.substr(1, 9), 1), C(client.substr(10), 1),
        S(server.substr(0, r1.size() + 3), 4), S(server.substr(r1.size() + 3), 4)},
       {t1, t2}},
      {"a query cut by a gap is incomplete",
       {OpenTCP(), C(Framed(q1) + Framed(q2).substr(0, 5), 1), Gap(2)},
       {Unanswered("mail.example.test", 1, q1.size() + 2)}},
      {"a malformed message keeps the framing",
       {OpenTCP(),
        C(Framed(Header(3, kQuery, 1, 0) + "\x09"
                                           "ab") +
              Framed(q1),
          1),
        S(Framed(r1), 4), Close(5)},
       {Anomaly("dns_tcp_malformed_message"), t1}},
      {"a length too short for a header ends the direction",
       {OpenTCP(), C(U16(3) + "abc" + Framed(q1), 1), Close(5)},
       {Anomaly("dns_tcp_bad_length")}},
  });
}

}  // namespace
}  // namespace vtl::plugin
