// The points of the usage time series: one per accumulated bucket of usage records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/record.h"

namespace nuvra::domain::operations {

// What the grouping of usage records by day or week accumulates for one bucket.
struct UsageTimeseriesBucket {
  std::string label;
  std::uint64_t request_count = 0;
  std::uint64_t failed_count = 0;
  double cost_sum = 0;
  std::uint64_t latency_count = 0;
  double latency_sum_ms = 0;
};

struct UsageTimeseriesPoint {
  std::string bucket_start;
  std::string bucket_label;
  std::uint64_t request_count = 0;
  std::uint64_t failed_count = 0;
  std::optional<double> estimated_cost;
  std::optional<double> avg_latency_ms;
  friend bool operator==(const UsageTimeseriesPoint&, const UsageTimeseriesPoint&) = default;
};
NUVRA_RECORD(UsageTimeseriesPoint, "UsageTimeseriesPoint", field("bucketStart", &T::bucket_start),
             field("bucketLabel", &T::bucket_label), field("requestCount", &T::request_count),
             field("failedCount", &T::failed_count), field("estimatedCost", &T::estimated_cost),
             field("avgLatencyMs", &T::avg_latency_ms))

// A cost only when its sum is above 0; an average only over the records that had a latency.
UsageTimeseriesPoint usage_timeseries_point(std::string_view bucket_start,
                                            const UsageTimeseriesBucket& bucket);

}  // namespace nuvra::domain::operations
