// The vantorel.ldap package over real captures of the OpenLDAP command-line
// tools against slapd 2.5 (tests/data/pcaps/ldap). Replayed as
// `analyze --pcap` does: every exchange of every connection as one
// directory.transaction with its values, nothing else reported, and the
// transactions' bytes adding up to the connection's (every byte of these
// connections belongs to some LDAP message).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "analyzer/pcap_replay.h"
#include "model/record.h"

namespace vtl::analyzer {
namespace {

// One transaction as "name=value" pairs, in a fixed order, for the fields
// that are present; numbers print as integers.
std::string Summary(const model::Record& r) {
  static const char* const kFields[] = {
      "ldap.operation", "ldap.message_id",  "ldap.dn",      "ldap.scope",     "ldap.filter_type",
      "ldap.oid",       "ldap.result_code", "ldap.entries", "ldap.referrals", "ldap.decode_status",
      "error"};
  std::string out;
  for (const char* name : kFields) {
    auto it = r.fields.find(name);
    if (it == r.fields.end()) continue;
    if (!out.empty()) out += " ";
    out += std::string(name).substr(name[0] == 'l' ? 5 : 0) + "=";
    const auto& v = it->second;
    if (v.is_string()) {
      out += v.as_string();
    } else if (v.is_number()) {
      out += std::to_string(static_cast<int64_t>(v.as_number()));
    } else {
      out += v.as_bool() ? "true" : "false";
    }
  }
  if (r.incomplete) out += " incomplete";
  if (r.truncated) out += " truncated";
  return out;
}

double Num(const model::Record& r, const char* name) {
  auto it = r.fields.find(name);
  return it == r.fields.end() ? -1 : it->second.as_number();
}

struct Connection {
  const model::Record* connection = nullptr;
  std::vector<const model::Record*> transactions;
  int64_t first_ns = 0;
};

// Replays the capture; the connections in the order of their first record.
// Anything other than directory.transaction and connection records fails.
std::vector<Connection> Replay(const std::string& file, std::vector<model::Record>* records) {
  std::mutex mu;
  auto engine = Engine::New(Context(), {std::string(VTL_PLUGINS_DIR) + "/ldap"},
                            model::DefaultSchema(), "sensor-a", "shop", [&](model::Record r) {
                              std::lock_guard lock(mu);
                              records->push_back(std::move(r));
                            });
  EXPECT_TRUE(engine) << engine.error().message();
  if (!engine) return {};
  (*engine)->set_source("network");
  EXPECT_TRUE(ReadPCAP(Context(), engine->get(),
                       std::string(VTL_SOURCE_DIR) + "/tests/data/pcaps/ldap/" + file, "network",
                       ""));
  engine->reset();
  std::map<std::string, Connection> by_id;
  for (const auto& r : *records) {
    Connection& c = by_id[r.connection_id];
    if (r.type == "connection") {
      c.connection = &r;
    } else if (r.type == "directory.transaction") {
      EXPECT_EQ(r.protocol, "ldap");
      c.transactions.push_back(&r);
      if (c.first_ns == 0 || r.timestamp_ns < c.first_ns) c.first_ns = r.timestamp_ns;
    } else {
      ADD_FAILURE() << "unexpected " << model::EncodeRecord(r);
    }
  }
  std::vector<Connection> out;
  for (auto& [id, c] : by_id) out.push_back(c);
  std::sort(out.begin(), out.end(),
            [](const Connection& a, const Connection& b) { return a.first_ns < b.first_ns; });
  return out;
}

void Check(const std::string& file, const std::vector<std::vector<std::string>>& want) {
  SCOPED_TRACE(file);
  std::vector<model::Record> records;
  auto connections = Replay(file, &records);
  ASSERT_EQ(connections.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    const Connection& c = connections[i];
    std::vector<std::string> got;
    double sent = 0, received = 0;
    for (const auto* t : c.transactions) {
      got.push_back(Summary(*t));
      sent += Num(*t, "bytes_sent");
      received += Num(*t, "bytes_received");
      EXPECT_GE(Num(*t, "duration_ms"), 0);
    }
    EXPECT_EQ(got, want[i]);
    ASSERT_NE(c.connection, nullptr);
    EXPECT_EQ(sent, Num(*c.connection, "bytes_sent"));
    EXPECT_EQ(received, Num(*c.connection, "bytes_received"));
  }
}

// Exchanges that carried attribute values say that they are not reported.
const std::string kValues = " decode_status=attribute_values_not_decoded";
const std::string kAdmin = "cn=admin,dc=example,dc=org";
const std::string kDave = "uid=dave,ou=people,dc=example,dc=org";

std::string Bind(const std::string& dn, int result = 0) {
  return "operation=bind message_id=1 dn=" + dn + " result_code=" + std::to_string(result) +
         " error=" + (result == 0 ? "false" : "true");
}
std::string Unbind(int id = 3) {
  return "operation=unbind message_id=" + std::to_string(id) + " error=false";
}

TEST(LDAPPcap, AddAndModify) {
  Check("add_modify.pcap",
        {
            {Bind(kAdmin),
             "operation=add message_id=2 dn=" + kDave + " result_code=0" + kValues + " error=false",
             Unbind()},
            {Bind(kAdmin),
             "operation=add message_id=2 dn=" + kDave + " result_code=68" + kValues + " error=true",
             Unbind()},
            {Bind(kAdmin),
             "operation=modify message_id=2 dn=" + kDave + " result_code=0" + kValues +
                 " error=false",
             Unbind()},
            {Bind(kAdmin),
             "operation=modify message_id=2 dn=cn=engineers,ou=groups,dc=example,dc=org "
             "result_code=0" +
                 kValues + " error=false",
             Unbind()},
            {Bind(""),
             "operation=search message_id=2 dn=" + kDave +
                 " scope=0 filter_type=7 result_code=0 entries=1 referrals=0" + kValues +
                 " error=false",
             Unbind()},
        });
}

TEST(LDAPPcap, BindAndSearch) {
  Check("bind_search.pcap",
        {
            {Bind(kAdmin),
             "operation=search message_id=2 dn=ou=people,dc=example,dc=org scope=1 filter_type=0 "
             "result_code=0 entries=2 referrals=0" +
                 kValues + " error=false",
             Unbind()},
            {Bind("uid=bob,ou=people,dc=example,dc=org"),
             "operation=search message_id=2 dn=dc=example,dc=org scope=2 filter_type=1 "
             "result_code=0 entries=2 referrals=1" +
                 kValues + " error=false",
             Unbind()},
        });
}

TEST(LDAPPcap, CompareAndExtended) {
  const std::string alice = "uid=alice,ou=people,dc=example,dc=org";
  const std::string bob = "uid=bob,ou=people,dc=example,dc=org";
  const std::string whoami =
      "operation=extended message_id=2 oid=1.3.6.1.4.1.4203.1.11.3 result_code=0 error=false";
  Check(
      "compare_whoami.pcap",
      {
          {Bind(kAdmin),
           "operation=compare message_id=2 dn=" + alice + " result_code=6" + kValues +
               " error=false",
           Unbind()},
          {Bind(kAdmin),
           "operation=compare message_id=2 dn=" + bob + " result_code=5" + kValues + " error=false",
           Unbind()},
          {Bind(kAdmin),
           "operation=compare message_id=2 dn=uid=nobody,ou=people,dc=example,dc=org "
           "result_code=32" +
               kValues + " error=true",
           Unbind()},
          {Bind(alice), whoami, Unbind()},
          {Bind(alice, 49), Unbind(2)},
          {Bind(bob),
           "operation=extended message_id=2 oid=1.3.6.1.4.1.4203.1.11.1 result_code=0 error=false",
           Unbind()},
          {Bind(bob), whoami, Unbind()},
      });
}

TEST(LDAPPcap, NoSuchObjectAndLimits) {
  Check("nosuchobject_limits.pcap",
        {
            {Bind(""),
             "operation=search message_id=2 dn=ou=missing,dc=example,dc=org scope=2 filter_type=7 "
             "result_code=32 entries=0 referrals=0 error=true",
             Unbind()},
            {Bind(""),
             "operation=search message_id=2 dn=ou=people,dc=example,dc=org scope=2 filter_type=4 "
             "result_code=4 entries=3 referrals=0" +
                 kValues + " error=true",
             Unbind()},
            {Bind(""),
             "operation=search message_id=2 dn=dc=example,dc=org scope=0 filter_type=7 "
             "result_code=0 entries=1 referrals=0" +
                 kValues + " error=false",
             Unbind()},
            {Bind(""),
             "operation=search message_id=2 dn= scope=0 filter_type=7 result_code=0 entries=1 "
             "referrals=0" +
                 kValues + " error=false",
             Unbind()},
        });
}

}  // namespace
}  // namespace vtl::analyzer
