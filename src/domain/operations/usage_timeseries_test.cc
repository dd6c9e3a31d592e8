// Usage time series: null cost and latency when there is none, the average over the records
// that had a latency, the members in their order, and the day and ISO week buckets in UTC.
#include "domain/operations/usage_timeseries.h"

#include <gtest/gtest.h>

namespace nuvra::domain::operations {
namespace {

TEST(UsageTimeseriesTest, BucketsOfTotals) {
  // The last two numbers of the totals are how many records had a latency and the sum of those
  // latencies. With both at 0 there is nothing to divide, so the average is null instead of 0.
  const OperationsUsageBucket empty =
      usage_timeseries_point("2026-12-01", {"12-01", 3, 1, 0, 0, 0});
  EXPECT_EQ(empty.estimated_cost, std::nullopt);
  EXPECT_EQ(empty.avg_latency_ms, std::nullopt);
  EXPECT_EQ(to_json_text(empty),
            R"({"bucketStart":"2026-12-01","bucketLabel":"12-01","requestCount":3,)"
            R"("failedCount":1,"estimatedCost":null,"avgLatencyMs":null})");
  // Four requests but only two with a latency: the average is 301 / 2 = 150.5, not 301 / 4.
  const OperationsUsageBucket full =
      usage_timeseries_point("2026-12-02", {"12-02", 4, 0, 0.25, 2, 301});
  EXPECT_EQ(full.estimated_cost, 0.25);
  EXPECT_EQ(full.avg_latency_ms, 150.5) << "the average keeps its fraction";
  // A negative cost sum is treated like a sum of 0 and gives null.
  EXPECT_EQ(usage_timeseries_point("w", {"w", 1, 0, -1, 0, 0}).estimated_cost, std::nullopt);
}

TEST(UsageTimeseriesTest, DayAndWeekBucketsOfUtcTimes) {
  struct Case {
    const char* at;
    OperationsUsageGranularity granularity;
    const char* start;
    const char* label;
  };
  // The first time is 17:00 UTC on the day before, so it lands on 28 February. Weeks start on
  // Monday: 2 March 2025 is a Sunday and still belongs to the week of 24 February, while midnight
  // on Monday 3 March opens W10. 2021-01-03 is the Sunday that ends the week of 2020-12-28, hence
  // 2020 W53. The last two rows also cover times without an offset, read as UTC, and a space in
  // place of the "T".
  const Case cases[] = {
      {"2025-03-01T01:00:00+08:00", OperationsUsageGranularity::kDay, "2025-02-28T00:00:00",
       "2025-02-28"},
      {"2025-03-02T12:00:00+00:00", OperationsUsageGranularity::kWeek, "2025-02-24T00:00:00",
       "2025 W9"},
      {"2024-12-31T08:00:00Z", OperationsUsageGranularity::kWeek, "2024-12-30T00:00:00",
       "2024 W1"},
      {"2025-03-03T00:00:00", OperationsUsageGranularity::kWeek, "2025-03-03T00:00:00",
       "2025 W10"},
      {"2021-01-03 23:59:59", OperationsUsageGranularity::kWeek, "2020-12-28T00:00:00",
       "2020 W53"},
  };
  for (const Case& c : cases) {
    const auto at = parse_usage_time(c.at);
    // Stops the test here, because the next line dereferences the parsed time.
    ASSERT_TRUE(at) << c.at;
    const auto [start, label] = usage_bucket_of(*at, c.granularity);
    EXPECT_EQ(start, c.start) << c.at;
    EXPECT_EQ(label, c.label) << c.at;
  }
}

OperationsUsageRecord record(std::string at, std::string status, std::optional<double> cost,
                             std::optional<std::uint64_t> latency) {
  OperationsUsageRecord r;
  // Must come before the next line, which moves the time out of the parameter.
  r.id = "usage:" + at;
  r.occurred_at = std::move(at);
  r.source = "operations";
  r.action = "a";
  r.status = std::move(status);
  r.estimated_cost = cost;
  r.latency_ms = latency;
  // Depends on whether a cost is present, not on its size, so a cost of 0.0 is still "estimated".
  r.cost_status = cost ? "estimated" : "unknown";
  return r;
}

TEST(UsageTimeseriesTest, SeriesIsOldestFirstWithOnlyTheDaysThatHaveRecords) {
  OperationsUsageSet set;
  // Newest first on purpose, so the expected order proves that the series sorts. The last record
  // has a time that cannot be parsed and must add to no bucket.
  set.records = {record("2025-03-05T10:00:00+00:00", "failed", 0.5, 100),
                 record("2025-03-05T09:00:00+00:00", "success", std::nullopt, 301),
                 record("2025-03-01T10:00:00+00:00", "success", 0.0, std::nullopt),
                 record("not a time", "success", 1.0, 5)};
  const std::vector<OperationsUsageBucket> series = usage_timeseries(set, OperationsUsageQuery{});
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0], (OperationsUsageBucket{"2025-03-01T00:00:00", "2025-03-01", 1, 0,
                                              std::nullopt, std::nullopt}))
      << "costs that sum to 0 report none";
  // The latencies give (100 + 301) / 2 = 200.5, and the cost is that of the one record that has
  // one.
  EXPECT_EQ(series[1], (OperationsUsageBucket{"2025-03-05T00:00:00", "2025-03-05", 2, 1, 0.5,
                                              200.5}));
  OperationsUsageQuery weekly;
  weekly.granularity = OperationsUsageGranularity::kWeek;
  const auto weeks = usage_timeseries(set, weekly);
  ASSERT_EQ(weeks.size(), 2u);
  // 1 March 2025 is a Saturday in the week of 24 February; 5 March falls in the week after.
  EXPECT_EQ(weeks[0].bucket_label, "2025 W9");
  EXPECT_EQ(weeks[1].bucket_label, "2025 W10");
  EXPECT_EQ(weeks[1].request_count, 2u);
}

}  // namespace
}  // namespace nuvra::domain::operations
