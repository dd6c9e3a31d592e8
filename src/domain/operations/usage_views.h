// The usage breakdown by provider, model and workflow, and the dashboard that holds every
// usage view of one query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/operations/usage.h"
#include "domain/operations/usage_timeseries.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

struct OperationsUsageBreakdownItem {
  std::string dimension;  // "provider", "model" or "workflow"
  std::string key;
  std::string label;  // the key
  std::uint64_t request_count = 0;
  std::uint64_t failed_count = 0;
  std::optional<double> estimated_cost;
  double share = 0;
  friend bool operator==(const OperationsUsageBreakdownItem&,
                         const OperationsUsageBreakdownItem&) = default;
};
NUVRA_RECORD(OperationsUsageBreakdownItem, "OperationsUsageBreakdownItem",
             field("dimension", &T::dimension), field("key", &T::key), field("label", &T::label),
             field("requestCount", &T::request_count), field("failedCount", &T::failed_count),
             field("estimatedCost", &T::estimated_cost), field("share", &T::share))

struct OperationsUsageBreakdown {
  std::vector<OperationsUsageBreakdownItem> provider;
  std::vector<OperationsUsageBreakdownItem> model;
  std::vector<OperationsUsageBreakdownItem> workflow;
  friend bool operator==(const OperationsUsageBreakdown&, const OperationsUsageBreakdown&) = default;
};
NUVRA_RECORD(OperationsUsageBreakdown, "OperationsUsageBreakdown",
             field("provider", &T::provider), field("model", &T::model),
             field("workflow", &T::workflow))

struct OperationsUsageDashboard {
  OperationsUsageOverview overview;
  std::vector<OperationsUsageBucket> timeseries;
  OperationsUsageBreakdown breakdown;
  std::vector<OperationsUsageRecord> records;
};
NUVRA_RECORD(OperationsUsageDashboard, "OperationsUsageDashboard",
             field("overview", &T::overview), field("timeseries", &T::timeseries),
             field("breakdown", &T::breakdown), field("records", &T::records))

// The ten largest groups of the selection by one dimension ("provider", "model" or
// "workflow"), most requests first; a record without the value counts under "unknown"
// ("unscoped" for the workflow). Any other dimension gives no items.
std::vector<OperationsUsageBreakdownItem> usage_breakdown_dimension(
    const std::vector<OperationsUsageRecord>& selected, std::string_view dimension);

OperationsUsageBreakdown usage_breakdown(const OperationsUsageSet& set,
                                         const OperationsUsageQuery& query);

// The overview, timeseries, breakdown and records page of one selection.
OperationsUsageDashboard usage_dashboard(const OperationsUsageSet& set,
                                         const OperationsUsageQuery& query);

}  // namespace nuvra::domain::operations
