// Usage time series points.
#include "domain/operations/usage_timeseries.h"

namespace nuvra::domain::operations {

UsageTimeseriesPoint usage_timeseries_point(std::string_view bucket_start,
                                            const UsageTimeseriesBucket& bucket) {
  UsageTimeseriesPoint point;
  point.bucket_start = std::string(bucket_start);
  point.bucket_label = bucket.label;
  point.request_count = bucket.request_count;
  point.failed_count = bucket.failed_count;
  if (bucket.cost_sum > 0) point.estimated_cost = bucket.cost_sum;
  if (bucket.latency_count != 0) {
    point.avg_latency_ms = bucket.latency_sum_ms / static_cast<double>(bucket.latency_count);
  }
  return point;
}

}  // namespace nuvra::domain::operations
