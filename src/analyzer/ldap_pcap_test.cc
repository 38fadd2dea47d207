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
#include <string>
#include <vector>

#include "analyzer/pcap_test_util.h"

namespace vtl::analyzer {
namespace {

// One transaction as "name=value" pairs for the fields that are present.
std::string Summary(const model::Record& r) {
  // The pairs come out in this list's order with the "ldap." prefix dropped, so every want below
  // must keep the same order: operation, message_id, dn, scope, filter_type, oid, result_code,
  // entries, referrals, decode_status, then error; that is why kValues is spliced in just before "
  // error=".
  return pcap_test::Pairs(
      r,
      {"ldap.operation", "ldap.message_id", "ldap.dn", "ldap.scope", "ldap.filter_type", "ldap.oid",
       "ldap.result_code", "ldap.entries", "ldap.referrals", "ldap.decode_status", "error"},
      "ldap.");
}

// Replays tests/data/pcaps/ldap/<file>: only directory.transaction and
// connection records, each connection's transactions as `want` says.
void Check(const std::string& file, const std::vector<std::vector<std::string>>& want) {
  // Failures inside the helpers below are reported with the capture's name attached.
  SCOPED_TRACE(file);
  // Records of every type are replayed here; the filtering to directory.transaction and connection
  // records happens in the grouping call that follows.
  auto records = pcap_test::Replay({"ldap"}, "pcaps/ldap/" + file);
  // Each inner list of want is one connection's transactions in order, every entry a Summary
  // string; a connection with more or fewer exchanges than listed fails.
  pcap_test::CheckConnections(pcap_test::ByConnection(records, "directory.transaction", "ldap"),
                              want, Summary);
}

// Exchanges that carried attribute values say that they are not reported.
const std::string kValues = " decode_status=attribute_values_not_decoded";
// DNs shared by several connections of the captures below.
const std::string kAdmin = "cn=admin,dc=example,dc=org";
const std::string kDave = "uid=dave,ou=people,dc=example,dc=org";

// Every connection binds first, so the bind is always message 1. The error flag follows the result
// here: Bind(alice, 49) gives "operation=bind message_id=1 dn=uid=alice,... result_code=49
// error=true". A bind carries no kValues suffix.
std::string Bind(const std::string& dn, int result = 0) {
  return "operation=bind message_id=1 dn=" + dn + " result_code=" + std::to_string(result) +
         " error=" + (result == 0 ? "false" : "true");
}
// After a bind (1) and one operation (2), the unbind is message 3; a connection whose bind failed
// and did nothing else unbinds as message 2, as CompareAndExtended shows.
std::string Unbind(int id = 3) {
  return "operation=unbind message_id=" + std::to_string(id) + " error=false";
}

// Five connections; adding the same entry a second time returns a nonzero result with error=true.
// The last connection binds with an empty DN and reads the entry back with a base-scope search.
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

// Two searches with different scopes and filter types, the second returning a referral alongside
// its two entries.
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

// Compare results 6 and 5 are both reported with error=false and only 32 with error=true, so for
// compare the error flag is not simply result_code != 0 as it is for Bind. Extended operations
// have no dn and no kValues suffix.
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

// The first search returns no entries and so lacks the kValues suffix. A nonzero result with
// entries=3 still counts as an error. The last search shows an empty base DN is reported as "dn="
// rather than left out.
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
