// The bridge's pure rules against their cases: hosts, domains, lists, choices, settings,
// coverage, the system grant and record file names.
#include "domain/browser_extension/domain_rules.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/browser_extension/bridge_state.h"
#include "utils/json_reader.h"

namespace nuvra::domain::browser_extension {
namespace {

namespace bj = boost::json;

// Runs the pure rules over small tables, mostly pairs of an input and its exact result, with no
// state file involved. Refusals are compared by their full text, so a changed message fails here
// as well. The rules build on each other from hosts to domains, lists and settings, so a fault in
// an early test can also break later ones.
TEST(DomainRulesTest, UrlHosts) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://WWW.www.Example.COM./path?q=1", "example.com"},
      {"  https://a.b.example.com  ", "a.b.example.com"},
      {"http://user:pw@Host.org:8080/x", "host.org"},
      {"example.com", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https://www./", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_url_host(c.url), c.host) << c.url;
}

TEST(DomainRulesTest, HostsMatchTheirDomainAndSubdomainsOnly) {
  EXPECT_TRUE(host_matches_domain("example.com", "example.com"));
  EXPECT_TRUE(host_matches_domain("a.example.com", "example.com"));
  EXPECT_FALSE(host_matches_domain("badexample.com", "example.com"));
  // The match has a direction: a rule for a subdomain does not reach its parent.
  EXPECT_FALSE(host_matches_domain("example.com", "a.example.com"));
  // An empty domain must match nothing; otherwise a blank list entry could apply to hosts it never
  // named.
  EXPECT_FALSE(host_matches_domain("example.com", ""));
}

TEST(DomainRulesTest, ChoicesFallBackToTheirDefault) {
  EXPECT_EQ(normalize_choice("  Allow ", {"ask", "allow"}, "ask"), "allow");
  // An unknown word takes the given default and is not reported as an error.
  EXPECT_EQ(normalize_choice("deny", {"ask", "allow"}, "ask"), "ask");
  EXPECT_EQ(normalize_choice("", {"ask", "allow"}, "ask"), "ask");
}

TEST(DomainRulesTest, TypedDomains) {
  struct Case {
    std::string in;
    std::string out;  // the domain, or the refusal
    bool ok;
  };
  const Case cases[] = {
      {"HTTPS://WWW.Example.com/Some/Path/", "example.com", true},
      {"*.example.com", "example.com", true},
      {"*.www.example.com", "example.com", true},
      {"www.*.example.com", "*.example.com", true},
      {"*.*.a.org", "a.org", true},
      {"www.www.a.org", "a.org", true},
      {"example.com./", "example.com", true},
      {"https://user@host.example.com", "host.example.com", true},
      {"user@host.example.com", "domain is invalid", false},
      {"example.com:8080", "domain is invalid", false},
      {"a.com/path", "domain is invalid", false},
      {"exa mple.com", "domain is invalid", false},
      {"www.", "domain is invalid", false},
      {"*.", "domain is invalid", false},
      {"   ", "domain is required", false},
      {"///", "domain is required", false},
      {"https://:80/x", "domain url is invalid", false},
      {"ht tp://x", "domain url is invalid", false},
  };
  for (const Case& c : cases) {
    auto got = normalize_extension_domain(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // One column serves both outcomes: the domain when the row is accepted, the message when it is
    // refused.
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.out) << c.in;
  }
}

TEST(DomainRulesTest, ListsAreNormalisedUniqueAndSorted) {
  // The first two entries become the same domain, the one with a space is dropped, and x.nuvra.app
  // goes in the second step, which leaves two.
  EXPECT_EQ(remove_product_domain(normalize_domain_list(
                {"WWW.Example.com", "example.com", "has space.com", "*.a.org", "x.nuvra.app"})),
            (std::vector<std::string>{"a.org", "example.com"}));
  // Called without normalising first, to show that this step handles a trailing dot itself.
  // "nuvra.apps" stays, since it only begins like the product domain.
  EXPECT_EQ(remove_product_domain({"example.com", "nuvra.app.", "b.nuvra.app", "nuvra.apps"}),
            (std::vector<std::string>{"example.com", "nuvra.apps"}));
  // Three spellings of b.com collapse into one, and the result is sorted although a.com came
  // later.
  EXPECT_EQ(normalize_domain_list({"b.com", "B.com", "a.com", "https://b.com/x"}),
            (std::vector<std::string>{"a.com", "b.com"}));
}

TEST(DomainRulesTest, TheProductDomainIsFixed) {
  for (std::string_view d : {"nuvra.app", "nuvra.app.", "docs.nuvra.app"}) {
    Status refused = refuse_fixed_domain(d);
    ASSERT_FALSE(refused) << d;
    EXPECT_EQ(refused.error().text(),
              "fixed_domain: nuvra.app is always allowed and cannot be changed");
  }
  // Ends with the product domain but without a dot before it, so the user may still change it.
  EXPECT_TRUE(refuse_fixed_domain("notnuvra.app"));
  const DomainGrant g = system_domain_grant();
  // Pins the whole record, including the nulls written for unset members, so a new or reordered
  // member shows up here.
  EXPECT_EQ(to_json_text(g),
            R"({"id":"nuvra-system-domain-nuvra-app","organizationId":null,"roleId":null,)"
            R"("providerId":"nuvra-chrome-extension","domain":"nuvra.app",)"
            R"("grantType":"allow-domain","permissionCategory":"current_domain_read",)"
            R"("grantedAt":"2026-11-27T00:00:00Z","expiresAt":null,"revokedAt":null,)"
            R"("contextSource":"system_policy"})");
  // The grant has neither a revocation nor an expiry, so the clock plays no part in this result.
  EXPECT_TRUE(domain_grant_is_active(g));
}

TEST(DomainRulesTest, CategoryCoverage) {
  EXPECT_FALSE(permission_category_covers("current_page_read", "current_page_screenshot"));
  EXPECT_TRUE(permission_category_covers("current_page_read", "current_page_read"));
  // Equality is checked before the known categories, so a category outside the list still covers
  // itself.
  EXPECT_TRUE(permission_category_covers("custom", "custom"));
  for (std::string_view c : kPermissionCategories) {
    EXPECT_TRUE(permission_category_covers("current_domain_read", c)) << c;
  }
  // The wide grant stops at the six known categories; a new one is not covered until it joins the
  // list.
  EXPECT_FALSE(permission_category_covers("current_domain_read", "custom"));
  // Coverage does not run backwards: a narrow grant never stands in for the wide one.
  EXPECT_FALSE(permission_category_covers("external_effect", "current_domain_read"));
}

TEST(DomainRulesTest, DesktopSettings) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In the second row "block" is valid for history but not for approval, so approval becomes
  // "ask". The number 7 and "bad value" are skipped within the list, while a string in place of a
  // list gives an empty one. The last row is an array and not an object, and yields all defaults.
  const Case cases[] = {
      {"{}", R"({"approvalPolicy":"ask","historyPolicy":"ask","downloadPolicy":"ask",)"
             R"("uploadPolicy":"handoff","blockedDomains":[],"downloadBlockedDomains":[]})"},
      {R"({"approvalPolicy":"block","historyPolicy":" BLOCK ","downloadPolicy":"Allow",)"
       R"("uploadPolicy":"Allow","blockedDomains":["b.com","WWW.Example.com","example.com",)"
       R"("bad value","*.a.org","x.nuvra.app",7],"downloadBlockedDomains":"nope"})",
       R"({"approvalPolicy":"ask","historyPolicy":"block","downloadPolicy":"allow",)"
       R"("uploadPolicy":"handoff","blockedDomains":["a.org","b.com","example.com"],)"
       R"("downloadBlockedDomains":[]})"},
      {R"({"uploadPolicy":"BLOCK","approvalPolicy":"allow","downloadPolicy":7})",
       R"({"approvalPolicy":"allow","historyPolicy":"ask","downloadPolicy":"ask",)"
       R"("uploadPolicy":"block","blockedDomains":[],"downloadBlockedDomains":[]})"},
      {"[1]", R"({"approvalPolicy":"ask","historyPolicy":"ask","downloadPolicy":"ask",)"
              R"("uploadPolicy":"handoff","blockedDomains":[],"downloadBlockedDomains":[]})"},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.in);
    ASSERT_TRUE(value) << c.in;
    // Compared as JSON text, which checks the key names and their order along with the values.
    EXPECT_EQ(to_json_text(normalize_desktop_settings(*value)), c.out) << c.in;
  }
}

TEST(DomainRulesTest, RecordFileStemsReplaceWholeCharacters) {
  // The colon, the slash and the two-byte character each become one underscore, so the stem ends
  // in two.
  EXPECT_EQ(extension_record_file_stem("run:1/\xC3\xA4"), "run_1__");
  EXPECT_EQ(extension_record_file_stem("bxr-AZ09-"), "bxr-AZ09-");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(extension_record_file_stem("a\xF0\x9F\x98\x80"
                                       "b"),
            "a_b");
  // A byte that cannot start a UTF-8 character still counts as one character and gives one
  // underscore.
  EXPECT_EQ(extension_record_file_stem("a\xFF"
                                       "b"),
            "a_b");
  // The dot inside the id is replaced, so the only extension is the one added for the file.
  EXPECT_EQ(extension_run_file_path("r.1").filename(), "r_1.json");
  EXPECT_EQ(extension_run_file_path("r").parent_path().filename(), "runs");
  EXPECT_EQ(extension_snapshot_file_path("s").parent_path().filename(), "snapshots");
  EXPECT_EQ(
      blocked_url_schemes(),
      (std::vector<std::string>{"chrome:", "chrome-extension:", "file:", "javascript:", "about:"}));
}

}  // namespace
}  // namespace nuvra::domain::browser_extension
