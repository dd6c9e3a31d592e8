// The usage time series: the selected usage records grouped by UTC day or ISO week.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/operations/usage.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

// What the grouping of usage records by day or week accumulates for one bucket.
struct UsageBucketTotals {
  std::string label;
  std::uint64_t request_count = 0;
  std::uint64_t failed_count = 0;
  double cost_sum = 0;
  std::uint64_t latency_count = 0;
  double latency_sum_ms = 0;
};

struct OperationsUsageBucket {
  std::string bucket_start;
  std::string bucket_label;
  std::uint64_t request_count = 0;
  std::uint64_t failed_count = 0;
  std::optional<double> estimated_cost;
  std::optional<double> avg_latency_ms;
  friend bool operator==(const OperationsUsageBucket&, const OperationsUsageBucket&) = default;
};
NUVRA_RECORD(OperationsUsageBucket, "OperationsUsageBucket",
             field("bucketStart", &T::bucket_start), field("bucketLabel", &T::bucket_label),
             field("requestCount", &T::request_count), field("failedCount", &T::failed_count),
             field("estimatedCost", &T::estimated_cost), field("avgLatencyMs", &T::avg_latency_ms))

// A bucket's point: a cost only when its sum is above 0; an average only over the records
// that had a latency.
OperationsUsageBucket usage_timeseries_point(std::string_view bucket_start,
                                             const UsageBucketTotals& totals);

// The bucket start ("%Y-%m-%dT00:00:00") and label of a UTC time: its date ("%Y-%m-%d") by
// day; by week the Monday on or before it, labelled with the Monday's year and ISO week
// ("2025 W9").
std::pair<std::string, std::string> usage_bucket_of(Timestamp at,
                                                    OperationsUsageGranularity granularity);

// One bucket per day or week that has selected records, oldest first.
std::vector<OperationsUsageBucket> usage_timeseries(const OperationsUsageSet& set,
                                                    const OperationsUsageQuery& query);
// The same over records already selected.
std::vector<OperationsUsageBucket> usage_timeseries_of(
    const std::vector<OperationsUsageRecord>& selected, const OperationsUsageQuery& query);

}  // namespace nuvra::domain::operations
