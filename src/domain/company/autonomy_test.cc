// Autonomy modes and the summary, bootstrap next actions and the queue order.
#include "domain/company/autonomy.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/record.h"

namespace nuvra::domain::company {
namespace {

// Checks the mode functions, the summary, and the bootstrap and queue actions on values built in
// memory, with no database. This helper builds a policy with only the fields the summary looks at:
// role, status, archive stamp and profile. The mode is taken as a JSON value rather than a string,
// so that a test can also store a number there. Expected results are mostly whole records or whole
// JSON texts, so a renamed or reordered field fails as well.
ExecutionPolicy policy(std::string role, std::string status, boost::json::value mode,
                       bool archived = false) {
  ExecutionPolicy p;
  p.company_role_id = std::move(role);
  p.status = std::move(status);
  if (archived) p.archived_at = "2025-01-01T00:00:00+00:00";
  p.execution_profile_json = boost::json::object{{"autonomyMode", std::move(mode)}};
  return p;
}

TEST(AutonomyModes, RequestedModesAreTrimmedAndExact) {
  const std::pair<std::optional<std::string>, std::string> accepted[] = {
      {std::nullopt, "supervised"},
      {std::string("  "), "supervised"},
      {std::string(" full_auto "), "full_auto"},
      {std::string("manual"), "manual"}};
  for (const auto& [requested, mode] : accepted) {
    auto got = normalize_autonomy_mode(requested);
    // Must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, mode);
  }
  // One word in the wrong case and one that is only part of a known mode; both must give the full
  // error text.
  for (const char* bad : {"Manual", "auto"}) {
    auto got = normalize_autonomy_mode(std::string(bad));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "autonomyMode 必须是 manual / supervised / semi_auto / full_auto");
  }
  // The same kind of miscased word that a request is refused for reads as "supervised" when it
  // comes from a stored profile.
  EXPECT_EQ(policy_autonomy_mode(policy("r", "active", "SEMI_AUTO")), "supervised");
  EXPECT_EQ(policy_autonomy_mode(policy("r", "active", 3)), "supervised");
  EXPECT_EQ(policy_autonomy_mode(policy("r", "active", " semi_auto ")), "semi_auto");
}

TEST(AutonomyModes, TheSummaryCountsOnlyActivePoliciesOfTheCompanysRoles) {
  const std::set<std::string, std::less<>> roles = {"r1", "r2"};
  // Each policy fails exactly one condition: not active, archived, or a role outside the set.
  const AutonomySummary none =
      summarize_autonomy({policy("r1", "paused", "manual"), policy("r1", "active", "manual", true),
                          policy("other", "active", "manual")},
                         roles);
  EXPECT_EQ(none, AutonomySummary{.operating_mode = "not_configured"});
  // r2 has two policies and both count, so the total is 3 for two roles: policies are counted, not
  // roles.
  const AutonomySummary same =
      summarize_autonomy({policy("r1", "active", "full_auto"), policy("r2", "active", "full_auto"),
                          policy("r2", "active", "full_auto")},
                         roles);
  EXPECT_EQ(same.operating_mode, "full_auto");
  EXPECT_EQ(same.full_auto_count, 3u);
  // "nonsense" falls back to "supervised", which differs from the first mode "manual". That makes
  // the summary mixed, with counts 2 and 1.
  const AutonomySummary mixed =
      summarize_autonomy({policy("r1", "active", "manual"), policy("r2", "active", "manual"),
                          policy("r2", "active", "nonsense")},
                         roles);
  EXPECT_EQ(to_json_text(mixed),
            R"({"operatingMode":"mixed","activePolicyCount":3,"manualCount":2,)"
            R"("supervisedCount":1,"semiAutoCount":0,"fullAutoCount":0})");
}

TEST(BootstrapActions, NextActionsAndQueueOrder) {
  Project with_root;
  with_root.id = "p0";
  with_root.workspace_root = "/w";
  // Three forms of workspace: set, only spaces, and absent. The last two must count as missing.
  Project blank = with_root;
  blank.id = "p1";
  blank.workspace_root = "   ";
  Project none = with_root;
  none.id = "p2";
  none.workspace_root.reset();

  auto only_open = bootstrap_next_actions("c1", {with_root}, 2, 1);
  ASSERT_EQ(only_open.size(), 1u);
  EXPECT_EQ(only_open[0].action_kind, "open_company");
  // Two projects lack a workspace but only one action comes of it, and 0 bindings adds the role
  // review: 1 + 1 + 1 = 3.
  auto all = bootstrap_next_actions("c1", {with_root, blank, none}, 2, 0);
  ASSERT_EQ(all.size(), 3u);
  // p0 has a workspace and is passed over, p1 is the first match, and p2 is never reached.
  EXPECT_EQ(all[0], (BootstrapNextAction{"set_workspace", "Set workspace",
                                         "Pick a working directory for the bootstrap project "
                                         "before roles continue execution.",
                                         "project", "p1"}));
  EXPECT_EQ(all[1].action_kind, "review_roles");
  EXPECT_EQ(all[1].target_id, "c1");

  // The empty optional must appear as null rather than be dropped from the text.
  EXPECT_EQ(to_json_text(new_queue_action("review_role", "companies", "role", "r1", "r1", {})),
            R"({"actionKey":"review_role","targetPage":"companies","scopeKind":"role",)"
            R"("scopeId":"r1","roleId":"r1","workflowRunId":null})");
  EXPECT_LT(queue_rank("risks"), queue_rank("elsewhere"));
  EXPECT_EQ(queue_rank("inbox"), 0);
  EXPECT_EQ(queue_rank("approvals"), 1);
}

}  // namespace
}  // namespace nuvra::domain::company
