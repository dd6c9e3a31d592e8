// The usage time series.
#include "domain/operations/usage_timeseries.h"

#include <map>

namespace nuvra::domain::operations {

// Turns selected usage records into a series of points by day or week. usage_timeseries filters a
// set and hands the result to usage_timeseries_of, which finds the bucket of each readable time,
// adds the record to that bucket's totals and finally makes a point from them. Averages are worked
// out only at that last step, so the totals keep sums and counts.
OperationsUsageBucket usage_timeseries_point(std::string_view bucket_start,
                                             const UsageBucketTotals& totals) {
  OperationsUsageBucket bucket;
  bucket.bucket_start = std::string(bucket_start);
  bucket.bucket_label = totals.label;
  bucket.request_count = totals.request_count;
  bucket.failed_count = totals.failed_count;
  if (totals.cost_sum > 0) bucket.estimated_cost = totals.cost_sum;
  if (totals.latency_count != 0) {
    bucket.avg_latency_ms = totals.latency_sum_ms / static_cast<double>(totals.latency_count);
  }
  return bucket;
}

std::pair<std::string, std::string> usage_bucket_of(Timestamp at,
                                                    OperationsUsageGranularity granularity) {
  std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(at);
  if (granularity == OperationsUsageGranularity::kDay) {
    std::string label = utc_text(day, "%Y-%m-%d");
    return {label + "T00:00:00", label};
  }
  const std::chrono::weekday weekday{day};
  // Steps back to Monday. c_encoding counts from Sunday as 0, so Monday gives (1 + 6) % 7 = 0 days
  // and Sunday gives 6.
  day -= std::chrono::days((weekday.c_encoding() + 6) % 7);
  std::string week = utc_text(day, "%V");
  // The week number has two digits, so "09" becomes "9".
  if (week.starts_with('0')) week.erase(0, 1);
  return {utc_text(day, "%Y-%m-%d") + "T00:00:00", utc_text(day, "%Y") + " W" + week};
}

std::vector<OperationsUsageBucket> usage_timeseries_of(
    const std::vector<OperationsUsageRecord>& selected, const OperationsUsageQuery& query) {
  const OperationsUsageGranularity granularity =
      query.granularity.value_or(OperationsUsageGranularity::kDay);
  // The keys are start texts with year, month and day in that order, so the map's sorting puts the
  // buckets oldest first.
  std::map<std::string, UsageBucketTotals> buckets;
  for (const OperationsUsageRecord& record : selected) {
    const std::optional<Timestamp> at = parse_usage_time(record.occurred_at);
    // A record without a readable time belongs to no bucket and is left out.
    if (!at) continue;
    auto [start, label] = usage_bucket_of(*at, granularity);
    // The label is stored only when the bucket is new; later records find it already set.
    auto [it, inserted] = buckets.try_emplace(std::move(start));
    UsageBucketTotals& totals = it->second;
    if (inserted) totals.label = std::move(label);
    ++totals.request_count;
    if (record.status == "failed") ++totals.failed_count;
    if (record.estimated_cost) totals.cost_sum += *record.estimated_cost;
    if (record.latency_ms) {
      ++totals.latency_count;
      totals.latency_sum_ms += static_cast<double>(*record.latency_ms);
    }
  }
  std::vector<OperationsUsageBucket> out;
  out.reserve(buckets.size());
  for (const auto& [start, totals] : buckets) out.push_back(usage_timeseries_point(start, totals));
  return out;
}

std::vector<OperationsUsageBucket> usage_timeseries(const OperationsUsageSet& set,
                                                    const OperationsUsageQuery& query) {
  return usage_timeseries_of(filter_usage_records(set, query), query);
}

}  // namespace nuvra::domain::operations
