// The neighbouring features' record filters: skill folding, previs matching, receipt checks,
// and the two JSON member walks.
#include "domain/chat_store/record_filters.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Serves as the product site in each folding call, and an entry belongs to the product only if its
// source_url equals this whole string.
constexpr std::string_view kSite = "https://nuvra.example";

TEST(RecordFiltersTest, LegacyOfficeSkillsFoldIntoTheirCurrentNames) {
  std::vector<SkillEntry> kept = {{"nuvra-word", std::string(kSite), "skills/nuvra-word", {5, 1}}};
  const SkillEntry docx{"docx", std::string(kSite), "skills/docx", {2, 9}};
  EXPECT_FALSE(fold_legacy_office_skill(docx, kept, kSite));
  // 5 is the larger of 5 and 2, and 9 the larger of 1 and 9, so each counter is chosen on its own.
  EXPECT_EQ(kept[0].counters, (std::array<std::uint32_t, 2>{5, 9}));

  // The first four entries each miss one condition for folding: a kept target, the product's site,
  // the matching path, or any path. The last maps to its own name, which is already kept, so it
  // folds as well.
  struct Case {
    SkillEntry entry;
    bool keep;
  } cases[] = {
      {{"pdf", std::string(kSite), "skills/pdf", {}}, true},  // no nuvra-pdf kept
      {{"docx", "https://elsewhere.example", "skills/docx", {}}, true},
      {{"docx", std::string(kSite), "skills/other", {}}, true},
      {{"docx", std::string(kSite), std::nullopt, {}}, true},
      {{"nuvra-word", std::string(kSite), "skills/nuvra-word", {}}, false},  // its own target
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps a fold in one from changing the counters the next one sees.
    std::vector<SkillEntry> list = kept;
    EXPECT_EQ(fold_legacy_office_skill(c.entry, list, kSite), c.keep) << c.entry.id;
  }
}

TEST(RecordFiltersTest, PrevisTextMatch) {
  const PrevisSearchTexts record{"Opening SHOT", "Dusk", std::nullopt};
  // "Opening SHOT" is lowered to "opening shot" before the search, so the lower-case text is
  // found.
  EXPECT_TRUE(previs_record_matches_text(record, "shot"));
  EXPECT_TRUE(previs_record_matches_text(record, ""));
  EXPECT_FALSE(previs_record_matches_text(record, "Shot"));  // the search text is not folded
  EXPECT_FALSE(previs_record_matches_text(record, "night"));
  EXPECT_TRUE(previs_record_matches_text({"a", "b", "Under NIGHT"}, "night"));  // the third text
}

TEST(RecordFiltersTest, RuntimeActivationReceipts) {
  const std::map<std::string, std::string> live = {{"r1", "mcp"}, {"r2", "mcp"}, {"r3", "hook"}};
  // Both containers are shared by all the calls below, and `seen` is what makes the second r1 a
  // duplicate.
  std::set<std::string> seen;
  std::vector<ValidationIssue> issues;
  // In order: a good receipt, its repeat, an id with no activation, a kind that differs from the
  // live "hook", and a revoked status.
  const RuntimeActivationReceipt receipts[] = {
      {"r1", "mcp", "active"}, {"r1", "mcp", "active"},  {"r0", "mcp", "active"},
      {"r3", "mcp", "active"}, {"r2", "mcp", "revoked"},
  };
  std::vector<bool> kept;
  for (const auto& r : receipts)
    kept.push_back(check_runtime_activation_receipt(r, live, seen, issues));
  EXPECT_EQ(kept, (std::vector<bool>{true, false, false, false, false}));
  const char* codes[] = {"activation_receipt_duplicate", "activation_receipt_orphaned",
                         "activation_receipt_kind_mismatch", "activation_receipt_not_live"};
  // Stops the test before the loop could index past the four expected codes.
  ASSERT_EQ(issues.size(), 4u);
  for (std::size_t i = 0; i < issues.size(); ++i) {
    EXPECT_EQ(issues[i].code, codes[i]);
    EXPECT_EQ(issues[i].area, "runtime_activation");
    EXPECT_EQ(issues[i].repair_action, "remove_receipt");
  }
  // The first receipt was kept and added no issue, so index 1 belongs to the third receipt, r0.
  EXPECT_EQ(issues[1].subject_id, "r0");
}

TEST(RecordFiltersTest, MemberWalks) {
  // Held in a named object because the walk stores iterators into it, so the object must outlive
  // the walk and stay unchanged.
  const bj::object registry = bj::parse(R"({
      "official": {"source": {"source": "github", "repo": "o/r", "url": 7},
                   "installLocation": "/m/official", "lastUpdated": "2026-12-01"},
      "bare": "not an object"})")
                                  .as_object();
  JsonMemberWalk markets(registry);
  auto first = next_known_marketplace_entry(markets);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "official");
  EXPECT_EQ(first->source, "github");
  EXPECT_EQ(first->repo, "o/r");
  // The url in the JSON is the number 7, which reads as absent without spoiling its neighbours.
  EXPECT_FALSE(first->url);
  EXPECT_EQ(first->install_location, "/m/official");
  auto second = next_known_marketplace_entry(markets);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "bare");
  // The value of "bare" is a string, so only the name is filled in.
  EXPECT_FALSE(second->source || second->install_location);
  // Nothing at the end, as opposed to the nearly empty record just before.
  EXPECT_FALSE(next_known_marketplace_entry(markets));

  const bj::object servers = bj::parse(R"({
      "remote": {"url": "https://mcp.example"},
      "local": {"command": "npx", "args": ["-y", 3, "srv"], "cwd": "/w",
                "env": {"ZED": "secret", "ALPHA": "x"}}})")
                                 .as_object();
  JsonMemberWalk walk(servers);
  auto remote = next_mcp_server_candidate(walk);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->transport, "http");
  // No cwd was given, so the default stays.
  EXPECT_EQ(remote->cwd, ".");
  EXPECT_TRUE(remote->args.empty() && remote->env_names.empty());
  EXPECT_TRUE(remote->has_url);
  EXPECT_FALSE(remote->has_command);
  EXPECT_EQ(remote->status, "needs_review");
  auto local = next_mcp_server_candidate(walk);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->transport, "stdio");
  // The number 3 between the two strings is skipped.
  EXPECT_EQ(local->args, (std::vector<std::string>{"-y", "srv"}));
  // Names come back sorted, although ZED stands first in the JSON.
  EXPECT_EQ(local->env_names, (std::vector<std::string>{"ALPHA", "ZED"}));
  EXPECT_EQ(local->cwd, "/w");
  EXPECT_FALSE(next_mcp_server_candidate(walk));
}

TEST(RecordFiltersTest, PublicationKeptManagedRoot) {
  const PublicationRoots kept{true, "/p/a", "/p/a"};
  const ProjectRoot managed{"managed", "/p/a"};
  EXPECT_TRUE(publication_kept_managed_root(kept, managed));
  // An unset flag counts as not managed.
  EXPECT_FALSE(publication_kept_managed_root({std::nullopt, "/p/a", "/p/a"}, managed));
  EXPECT_FALSE(publication_kept_managed_root({true, "/p/a", "/p/b"}, managed));
  // All three roots are missing here; equal emptiness must not pass as a kept root.
  EXPECT_FALSE(
      publication_kept_managed_root({true, std::nullopt, std::nullopt}, {"managed", std::nullopt}));
  EXPECT_FALSE(publication_kept_managed_root(kept, {"custom", "/p/a"}));
  // The publication's own roots agree, but the project now points elsewhere.
  EXPECT_FALSE(publication_kept_managed_root(kept, {"managed", "/p/b"}));
}

}  // namespace
}  // namespace nuvra::domain::chat_store
