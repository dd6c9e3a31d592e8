// The usage breakdown and dashboard: the ten largest groups, the stand-in keys of records
// without a value, shares, costs that sum to nothing, and one selection behind all four views.
#include "domain/operations/usage_views.h"

#include <gtest/gtest.h>

#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::operations {
namespace {

OperationsUsageRecord record(std::string id, std::optional<std::string> provider,
                             std::optional<std::string> workflow, std::string status = "success",
                             std::optional<double> cost = std::nullopt) {
  OperationsUsageRecord r;
  r.id = std::move(id);
  // One fixed time for every record puts them in a single day bucket unless a test changes it.
  r.occurred_at = "2025-03-01T10:00:00+00:00";
  r.source = "operations";
  r.action = "a";
  r.provider = std::move(provider);
  // Reads the member, since the parameter was moved from on the line above. The model follows the
  // provider, so grouping by model gives groups of the same sizes as grouping by provider.
  r.model = r.provider ? std::optional<std::string>("m-" + *r.provider) : std::nullopt;
  r.workflow_id = std::move(workflow);
  r.status = std::move(status);
  r.estimated_cost = cost;
  r.cost_status = cost ? "estimated" : "unknown";
  return r;
}

TEST(UsageBreakdownTest, GroupsCountFailuresCostsAndShares) {
  // Three records of one provider and one without any. Record 2 has neither workflow nor cost, and
  // record 3 has a cost of exactly 0.0, which differs from having none.
  const std::vector<OperationsUsageRecord> selected = {
      record("1", "openai", "wf-1", "failed", 0.25), record("2", "openai", std::nullopt),
      record("3", std::nullopt, "wf-1", "success", 0.0), record("4", "openai", "wf-1", "success", 0.5)};
  const auto providers = usage_breakdown_dimension(selected, "provider");
  ASSERT_EQ(providers.size(), 2u);
  // Records 1, 2 and 4: one failure, a cost of 0.25 + 0.5 = 0.75 and a share of 3 / 4 = 0.75. The
  // last two values are equal by coincidence.
  EXPECT_EQ(providers[0], (OperationsUsageBreakdownItem{"provider", "openai", "openai", 3, 1, 0.75,
                                                        0.75}));
  EXPECT_EQ(providers[1], (OperationsUsageBreakdownItem{"provider", "unknown", "unknown", 1, 0,
                                                        std::nullopt, 0.25}))
      << "a cost sum of 0 is no cost";
  const auto models = usage_breakdown_dimension(selected, "model");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[1].key, "unknown");
  const auto workflows = usage_breakdown_dimension(selected, "workflow");
  ASSERT_EQ(workflows.size(), 2u);
  EXPECT_EQ(workflows[0].key, "wf-1");
  // Records 1, 3 and 4; record 2 is the one left to "unscoped".
  EXPECT_EQ(workflows[0].request_count, 3u);
  EXPECT_EQ(workflows[1].key, "unscoped");
  // A missing cost is written as null rather than left out, and the keys keep their declared
  // order.
  EXPECT_EQ(to_json_text(workflows[1]),
            R"({"dimension":"workflow","key":"unscoped","label":"unscoped","requestCount":1,)"
            R"("failedCount":0,"estimatedCost":null,"share":0.25})");
}

TEST(UsageBreakdownTest, KeepsTheTenLargestGroups) {
  std::vector<OperationsUsageRecord> selected;
  for (int p = 0; p < 12; ++p) {
    // Provider p has p + 1 records, so the two smallest fall off.
    for (int i = 0; i <= p; ++i) {
      selected.push_back(record(std::to_string(p) + "-" + std::to_string(i),
                                "provider-" + std::to_string(p), std::nullopt));
    }
  }
  const auto items = usage_breakdown_dimension(selected, "provider");
  // An assertion rather than an expectation, because front and back below need a list that is not
  // empty.
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front().key, "provider-11");
  EXPECT_EQ(items.front().request_count, 12u);
  // Provider 2 has three records, the fewest of those kept. By key, "provider-10" sorts before
  // "provider-2", so this order can only come from the counts.
  EXPECT_EQ(items.back().key, "provider-2");
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_GE(items[i - 1].request_count, items[i].request_count);
  }
}

TEST(UsageDashboardTest, EmptySelectionGivesZerosAndEmptyLists) {
  OperationsUsageSet set;
  // The only record is excluded by the provider filter below, which leaves a set with content but
  // an empty selection.
  set.records = {record("1", "openai", std::nullopt)};
  set.unknown_cost_count = 1;
  OperationsUsageQuery query;
  query.provider = "OpenAI";  // exact, case included
  const OperationsUsageDashboard dashboard = usage_dashboard(set, query);
  // This writer sorts the keys, so breakdown comes before overview. The rates are 0.0 although
  // there are no requests to divide by, and the unknown cost count stays 1 because it describes
  // the set, not the selection.
  EXPECT_EQ(json::write(to_json_value(dashboard)),
            R"({"breakdown":{"model":[],"provider":[],"workflow":[]},)"
            R"("overview":{"avgLatencyMs":null,"estimated":true,)"
            R"("estimatedCost":null,"estimationBasis":"local_heuristic+audit_events",)"
            R"("failedCount":0,"failedRate":0.0,"successCount":0,"successRate":0.0,)"
            R"("totalEstimatedTokens":0,"totalRequests":0,"unknownCostCount":1},)"
            R"("records":[],"timeseries":[]})");
  EXPECT_TRUE(to_json_text(dashboard).starts_with(R"({"overview":{"totalRequests":0,)"))
      << "the dashboard's own keys keep their declared order";
}

TEST(UsageDashboardTest, AllFourViewsComeFromTheSameSelection) {
  OperationsUsageSet set;
  for (int i = 0; i < 5; ++i) {
    // Ids 0 to 2 go to the first provider, 3 and 4 to the second.
    set.records.push_back(record(std::to_string(i), i < 3 ? "openai" : "anthropic", "wf"));
  }
  set.records.push_back(record("x", "other", "wf"));
  // Moved to February, before the start of the query, so this sixth record must show up in none of
  // the views.
  set.records.back().occurred_at = "2025-02-01T10:00:00+00:00";
  set.unknown_cost_count = 6;
  OperationsUsageQuery query;
  query.start_at = "2025-03-01T00:00:00";
  // Pages count from 1: with two records a page, page 2 skips ids 0 and 1 and holds 2 and 3. The
  // other views ignore paging and still see all five.
  query.page = 2;
  query.page_size = 2;
  const OperationsUsageDashboard dashboard = usage_dashboard(set, query);
  EXPECT_EQ(dashboard.overview.total_requests, 5u);
  // Six, not five: the count set on the whole set passes through the filter unchanged.
  EXPECT_EQ(dashboard.overview.unknown_cost_count, 6u);
  ASSERT_EQ(dashboard.timeseries.size(), 1u);
  EXPECT_EQ(dashboard.timeseries[0].request_count, 5u);
  ASSERT_EQ(dashboard.breakdown.provider.size(), 2u);
  // 3 of 5 records. Exact comparison works because the division rounds to the same double as the
  // literal.
  EXPECT_EQ(dashboard.breakdown.provider[0].share, 0.6);
  ASSERT_EQ(dashboard.records.size(), 2u);
  EXPECT_EQ(dashboard.records[0].id, "2");
  EXPECT_EQ(dashboard.records[1].id, "3");
  // The breakdown asked for alone must agree with the one inside the dashboard.
  EXPECT_EQ(usage_breakdown(set, query), dashboard.breakdown);
  EXPECT_EQ(usage_records_page(set, query).size(), 2u);
}

}  // namespace
}  // namespace nuvra::domain::operations
