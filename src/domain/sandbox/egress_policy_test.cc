// The guest's HTTPS allowlist: the document's rules, host normalisation, user hosts that spoil
// the whole run, the suffix rule, limits, and the two accounting summaries.
#include "domain/sandbox/egress_policy.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/sandbox/settings.h"

namespace nuvra::sandbox {
namespace {

namespace bj = boost::json;

TEST(EgressPolicy, TheDocumentMustHaveItsFourKeysAndTheirValues) {
  auto shipped = parse_egress_allowlist(shipped_allowlist_document());
  ASSERT_TRUE(shipped.has_value());
  // Pins the size of the shipped list, so a host added to or dropped from it must be matched here.
  EXPECT_EQ(shipped->hosts.size(), 15u);
  // Two-space pretty text with a final line end.
  EXPECT_TRUE(shipped_allowlist_document().starts_with("{\n  \"schemaVersion\": 1,\n"));
  EXPECT_TRUE(shipped_allowlist_document().ends_with("\n}\n"));
  EXPECT_FALSE(shipped->public_https);
  // Each document departs from a good one in a single way: schema version, port, a missing key, an
  // IP address as host, a number as host, an extra key, and text that is no JSON.
  const char* refused[] = {
      R"({"schemaVersion":2,"port":443,"hosts":[],"subdomainSuffixes":[]})",
      R"({"schemaVersion":1,"port":8443,"hosts":[],"subdomainSuffixes":[]})",
      R"({"schemaVersion":1,"port":443,"hosts":[]})",
      R"({"schemaVersion":1,"port":443,"hosts":["10.0.0.1"],"subdomainSuffixes":[]})",
      R"({"schemaVersion":1,"port":443,"hosts":[7],"subdomainSuffixes":[]})",
      R"({"schemaVersion":1,"port":443,"hosts":[],"subdomainSuffixes":[],"allowAll":true})",
      "not json",
  };
  for (const char* doc : refused)
    EXPECT_EQ(parse_egress_allowlist(doc).error().text(), "sandbox_egress_unavailable") << doc;
  // Upper case and the trailing dot go, so the two spellings end as one entry in the set.
  auto doc = parse_egress_allowlist(
      R"({"schemaVersion":1,"port":443,"hosts":["Example.COM.","example.com"],"subdomainSuffixes":["corp.example"]})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->hosts, (std::set<std::string>{"example.com"}));
}

TEST(EgressPolicy, HostsAndSuffixesPermitWhatTheySay) {
  auto policy = parse_egress_allowlist(
      R"({"schemaVersion":1,"port":443,"hosts":["pypi.org"],"subdomainSuffixes":["corp.example"]})");
  ASSERT_TRUE(policy.has_value());
  // The near misses matter most: "corp.example" is the suffix itself, "xcorp.example" ends with it
  // but has no dot in front, and port 80 fails even for a listed host.
  const struct {
    const char* host;
    std::uint16_t port;
    bool allowed;
  } cases[] = {
      {"pypi.org", 443, true},         {"PYPI.ORG.", 443, true},     {"pypi.org", 80, false},
      {"a.corp.example", 443, true},   {"corp.example", 443, false}, {"xcorp.example", 443, false},
      {"other.org", 443, false},       {"127.0.0.1", 443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(egress_host_allowed(*policy, c.host, c.port), c.allowed) << c.host << ":" << c.port;
  EXPECT_TRUE(egress_host_allowed(public_https_egress_policy(), "anything.example", 443));
  // Public HTTPS lifts the host list but not the port rule.
  EXPECT_FALSE(egress_host_allowed(public_https_egress_policy(), "anything.example", 8443));

  // One character over the 63 that DNS allows for a label.
  const std::string long_label(64, 'a');
  // The other bad names have a leading hyphen, an all-digit last label, and 254 characters in
  // total (250 plus ".com").
  for (const std::string& bad : {long_label + ".com", std::string("-x.com"), std::string("host.123"),
                                 std::string(250, 'a') + ".com"}) {
    // The good name beside the bad one shows that the call fails as a whole instead of keeping
    // what was valid. The policy is passed by value, so the original stays usable for the next
    // round.
    EXPECT_FALSE(add_user_egress_hosts(*policy, {"fine.example", bad}).has_value()) << bad;
  }
  auto added = add_user_egress_hosts(*policy, {"Fine.Example"});
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(added->hosts.contains("fine.example"));
  EXPECT_EQ(egress_limits_for(*policy).concurrent_connections, 32u);
  EXPECT_EQ(egress_limits_for(public_https_egress_policy()).total_connections, 16'384u);
  EXPECT_TRUE(new_egress_id().starts_with("/nuvra-egress/"));
  // Each call draws a fresh UUID, so two ids of the same process still differ.
  EXPECT_NE(new_egress_id(), new_egress_id());
}

TEST(EgressPolicy, SummariesAreSortedAndEmptyWithoutTraffic) {
  EgressAccounting none;
  EXPECT_EQ(bj::serialize(egress_summary_json(none)), R"({"hosts":[],"refusedHosts":[]})");
  // With no reason set, the "reason" key is absent instead of null.
  EXPECT_EQ(bj::serialize(git_summary_json(none)), R"({"connected":false,"repos":[]})");
  EgressAccounting some;
  // Filled in the reverse of the expected order; the sorting comes from std::map and std::set, not
  // from the summary functions.
  some.hosts["pypi.org"] = {2, 10, 20};
  some.hosts["github.com"] = {1, 5, 6};
  some.refused_hosts = {"z.example", "a.example"};
  some.git_connected = true;
  // The values are fetches, pushes, refused pushes and last status, in field order.
  some.repos["o/r"] = {1, 0, 1, 403};
  some.git_reason = "no_read_grant";
  EXPECT_EQ(bj::serialize(egress_summary_json(some)),
            R"({"hosts":[{"host":"github.com","connections":1,"bytesIn":5,"bytesOut":6},{"host":"pypi.org","connections":2,"bytesIn":10,"bytesOut":20}],"refusedHosts":["a.example","z.example"]})");
  EXPECT_EQ(bj::serialize(git_summary_json(some)),
            R"({"connected":true,"repos":[{"repo":"o/r","fetches":1,"pushes":0,"refusedPushes":1,"lastStatus":403}],"reason":"no_read_grant"})");
}

}  // namespace
}  // namespace nuvra::sandbox
