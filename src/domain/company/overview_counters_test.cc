// The overview's counts: exact status words, archived records left out, the two active lists
// added into one figure.
#include "domain/company/overview_counters.h"

#include <gtest/gtest.h>

namespace nuvra::domain::company {
namespace {

TEST(OverviewCounters, EmptyListsCountZero) {
  // The empty braces build a CompanyOverviewLists whose five vectors are empty.
  const CompanyOverviewCounts c = count_company_overview({});
  EXPECT_EQ(c.active_goals + c.active_bindings_and_assignments + c.running_workflow_runs +
                c.successful_workflow_runs + c.ready_items + c.waiting_items + c.blocked_items +
                c.skipped_items,
            0u);
}

TEST(OverviewCounters, ExactWordsAndArchivedRecords) {
  CompanyOverviewLists lists;
  // Only the first and the last record count, which gives 2. The second is archived, the third
  // differs in case and the fourth has a leading space.
  lists.goals = {{"active", std::nullopt},
                 {"active", "2026-12-01T00:00:00+00:00"},
                 {"Active", std::nullopt},
                 {" active", std::nullopt},
                 {"active", std::nullopt}};
  lists.workflow_bindings = {{"active", std::nullopt}, {"paused", std::nullopt}};
  // Two of these count, as the third is archived. With the one active binding above, the joint
  // figure is 2 + 1 = 3.
  lists.agent_assignments = {
      {"active", std::nullopt}, {"active", std::nullopt}, {"active", "2026-12-02T00:00:00+00:00"}};
  // "running" appears twice, and "completed" and "success" make two successes. "succeeded" and
  // "Running" count nowhere.
  lists.workflow_runs = {{"running"},   {"completed"}, {"success"},
                         {"succeeded"}, {"Running"},   {"running"}};
  // Seven items give only 2 + 1 + 1 + 1 = 5, because "Ready" and "done" match none of the four
  // words.
  lists.items = {{"ready"}, {"waiting"}, {"blocked"}, {"skipped"}, {"ready"}, {"Ready"}, {"done"}};
  const CompanyOverviewCounts c = count_company_overview(lists);
  EXPECT_EQ(c.active_goals, 2u);
  EXPECT_EQ(c.active_bindings_and_assignments, 3u);
  EXPECT_EQ(c.running_workflow_runs, 2u);
  EXPECT_EQ(c.successful_workflow_runs, 2u);
  EXPECT_EQ(c.ready_items, 2u);
  EXPECT_EQ(c.waiting_items, 1u);
  EXPECT_EQ(c.blocked_items, 1u);
  EXPECT_EQ(c.skipped_items, 1u);
}

TEST(OverviewCounters, SuccessStatusWords) {
  // The refused words are near misses, among them another ending, a capital letter and a trailing
  // space, so a prefix match or one that ignores case would fail here.
  const std::pair<const char*, bool> cases[] = {{"completed", true},   {"success", true},
                                                {"succeeded", false},  {"Completed", false},
                                                {"completed ", false}, {"", false}};
  for (const auto& [word, expected] : cases) EXPECT_EQ(is_success_status(word), expected) << word;
}

}  // namespace
}  // namespace nuvra::domain::company
