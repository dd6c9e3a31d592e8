// Usage time series points: null cost and latency when there is none, the average over the
// records that had a latency, and the members in their order.
#include "domain/operations/usage_timeseries.h"

#include <gtest/gtest.h>

namespace nuvra::domain::operations {
namespace {

TEST(UsageTimeseriesTest, PointsOfBuckets) {
  const UsageTimeseriesPoint empty = usage_timeseries_point("2026-12-01", {"12-01", 3, 1, 0, 0, 0});
  EXPECT_EQ(empty.estimated_cost, std::nullopt);
  EXPECT_EQ(empty.avg_latency_ms, std::nullopt);
  EXPECT_EQ(to_json_text(empty),
            R"({"bucketStart":"2026-12-01","bucketLabel":"12-01","requestCount":3,)"
            R"("failedCount":1,"estimatedCost":null,"avgLatencyMs":null})");
  const UsageTimeseriesPoint full =
      usage_timeseries_point("2026-12-02", {"12-02", 4, 0, 0.25, 2, 301});
  EXPECT_EQ(full.estimated_cost, 0.25);
  EXPECT_EQ(full.avg_latency_ms, 150.5) << "the average keeps its fraction";
  EXPECT_EQ(usage_timeseries_point("w", {"w", 1, 0, -1, 0, 0}).estimated_cost, std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::operations
