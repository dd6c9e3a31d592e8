/*
 * Checks normalising on its own, then the stored list by writing through set_assistant_site_list
 * and loading the record again. The grant indexes and totals expected here hold only if a test
 * begins with a record that has no grants.
 */
#include "domain/browser_extension/assistant_sites.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;
using Sites = std::vector<std::string>;

class AssistantSitesTest : public nuvra::testing::TestEnvironment {};

TEST_F(AssistantSitesTest, NormalisesSortsAndDropsDuplicatesAndBlanks) {
  struct Case {
    Sites in;
    Sites want;
  };
  const Case cases[] = {
      {{"https://www.Example.com/path", "example.com", "  ", "b.org."}, {"b.org", "example.com"}},
      {{}, {}},
      {{"*.news.site"}, {"news.site"}},
  };
  for (const Case& c : cases) {
    auto out = normalise_assistant_sites(c.in);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.want);
  }
}

TEST_F(AssistantSitesTest, RefusesABadEntryAndMoreThanFiftySites) {
  // One bad entry fails the whole list, although "ok.com" before it is fine.
  auto bad = normalise_assistant_sites({"ok.com", "a b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "domain is invalid");
  Sites many;
  // s0 to s50 make 51 distinct hosts, one over the limit. Swapping s50 for a second s0 still
  // passes 51 entries, but only 50 hosts remain.
  for (int i = 0; i < 51; ++i) many.push_back("s" + std::to_string(i) + ".com");
  auto over = normalise_assistant_sites(many);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "an assistant can list at most 50 sites");
  many.pop_back();
  many.push_back("s0.com");  // a duplicate keeps the list at 50
  EXPECT_TRUE(normalise_assistant_sites(many));
}

TEST_F(AssistantSitesTest, ReplacingAListRevokesDroppedSitesAndKeepsLiveGrants) {
  ASSERT_TRUE(set_assistant_site_list(" role-a ", {"a.com", "b.com"}));
  ASSERT_TRUE(set_assistant_site_list("role-b", {"a.com"}));
  const AgentBrowserState first = load_agent_browser_instance_record();
  // Grants are appended in sorted order, call by call: index 0 is role-a's a.com, 1 its b.com, 2
  // role-b's a.com.
  const std::string kept_id(first.site_grants.as_array()[1].at("id").as_string());
  EXPECT_EQ(first.site_grants.as_array()[0].at("roleId").as_string(), "role-a");

  auto out = set_assistant_site_list("role-a", {"B.com", "c.com"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, (Sites{"b.com", "c.com"}));
  const AgentBrowserState state = load_agent_browser_instance_record();
  EXPECT_EQ(assistant_site_list(state, "role-a"), (Sites{"b.com", "c.com"}));
  EXPECT_EQ(assistant_site_list(state, "role-b"), (Sites{"a.com"}));
  const bj::array& grants = state.site_grants.as_array();
  // Three grants from the first two calls plus c.com: b.com is reused and a.com is revoked in
  // place, not removed.
  ASSERT_EQ(grants.size(), 4u);
  EXPECT_FALSE(grants[0].at("revokedAt").is_null());  // a.com of role-a
  EXPECT_EQ(grants[1].at("id").as_string(), kept_id);  // b.com stays the same grant
  EXPECT_TRUE(grants[1].at("revokedAt").is_null());
  const bj::object& added = grants[3].as_object();
  EXPECT_EQ(added.at("domain").as_string(), "c.com");
  EXPECT_EQ(added.at("providerId").as_string(), "nuvra-assistant-browser");
  EXPECT_EQ(added.at("grantType").as_string(), "allow-domain");
  EXPECT_EQ(added.at("permissionCategory").as_string(), "current_page_interaction");
  EXPECT_EQ(added.at("contextSource").as_string(), "assistant_site_list");
  EXPECT_TRUE(added.at("id").as_string().starts_with("asg-"));

  ASSERT_TRUE(set_assistant_site_list("role-a", {}));
  EXPECT_TRUE(assistant_site_list(load_agent_browser_instance_record(), "role-a").empty());
}

TEST_F(AssistantSitesTest, RefusalsLeaveTheRecordAlone) {
  ASSERT_TRUE(set_assistant_site_list("role", {"a.com"}));
  // The blank role and the bad host are both refused before the record update begins, so the
  // stored list cannot be half changed.
  auto blank = set_assistant_site_list("  ", {"b.com"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "role id is required");
  EXPECT_FALSE(set_assistant_site_list("role", {"bad host"}));
  EXPECT_EQ(assistant_site_list(load_agent_browser_instance_record(), "role"), (Sites{"a.com"}));
}

TEST_F(AssistantSitesTest, KeepsAtMostTwoHundredRevokedGrants) {
  // Each call replaces the one-site list and so revokes the previous host. After 205 calls 204
  // grants have been revoked; keeping 200 of them drops s0 to s3, and the live s204 makes 201.
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(set_assistant_site_list("role", {"s" + std::to_string(i) + ".com"}));
  }
  const AgentBrowserState state = load_agent_browser_instance_record();
  const bj::array& grants = state.site_grants.as_array();
  ASSERT_EQ(grants.size(), 201u);
  // The oldest revoked ones went: s4 is the first left, the live one is last.
  EXPECT_EQ(grants.front().at("domain").as_string(), "s4.com");
  EXPECT_EQ(assistant_site_list(state, "role"), (Sites{"s204.com"}));
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
