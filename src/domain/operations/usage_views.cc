// The usage breakdown and dashboard.
#include "domain/operations/usage_views.h"

#include <algorithm>
#include <map>

namespace nuvra::domain::operations {

namespace {

// Applies to each dimension on its own, so one breakdown holds at most 30 items.
constexpr std::size_t kBreakdownItems = 10;

// The values fill the members by position, so their order must stay provider, model, workflow as
// the struct declares them.
OperationsUsageBreakdown breakdown_of(const std::vector<OperationsUsageRecord>& selected) {
  return {usage_breakdown_dimension(selected, "provider"),
          usage_breakdown_dimension(selected, "model"),
          usage_breakdown_dimension(selected, "workflow")};
}

}  // namespace

std::vector<OperationsUsageBreakdownItem> usage_breakdown_dimension(
    const std::vector<OperationsUsageRecord>& selected, std::string_view dimension) {
  struct Totals {
    std::uint64_t requests = 0, failed = 0;
    double cost = 0;
  };
  // Ordered by key, which is what gives groups of equal size a fixed order in the stable sort
  // below.
  std::map<std::string, Totals, std::less<>> groups;
  for (const OperationsUsageRecord& record : selected) {
    std::string key;
    if (dimension == "provider") {
      // Only an absent value is replaced: an empty string stays a group of its own, and a record
      // whose provider is literally "unknown" joins the records without one.
      key = record.provider.value_or("unknown");
    } else if (dimension == "model") {
      key = record.model.value_or("unknown");
    } else if (dimension == "workflow") {
      key = record.workflow_id.value_or("unscoped");
    } else {
      return {};
    }
    Totals& totals = groups[key];
    ++totals.requests;
    if (record.status == "failed") ++totals.failed;
    // A record without a cost still counts as a request but adds nothing to the sum.
    if (record.estimated_cost) totals.cost += *record.estimated_cost;
  }
  std::vector<OperationsUsageBreakdownItem> items;
  items.reserve(groups.size());
  // Shares are taken over the whole selection, not over the items kept, so they can add up to less
  // than 1 once groups are cut.
  const double total = static_cast<double>(selected.size());
  for (const auto& [key, totals] : groups) {
    OperationsUsageBreakdownItem item;
    item.dimension = std::string(dimension);
    item.key = key;
    item.label = key;
    item.request_count = totals.requests;
    item.failed_count = totals.failed;
    // A sum of 0 leaves the cost null, so a group of free records looks the same as one without
    // known costs.
    if (totals.cost > 0) item.estimated_cost = totals.cost;
    item.share = total > 0 ? static_cast<double>(totals.requests) / total : 0;
    items.push_back(std::move(item));
  }
  // Stable, so equal counts keep the order of their keys from one answer to the next.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.request_count > b.request_count;
  });
  // Has to follow the sort, so that the smallest groups are the ones dropped.
  if (items.size() > kBreakdownItems) items.resize(kBreakdownItems);
  return items;
}

OperationsUsageBreakdown usage_breakdown(const OperationsUsageSet& set,
                                         const OperationsUsageQuery& query) {
  return breakdown_of(filter_usage_records(set, query));
}

OperationsUsageDashboard usage_dashboard(const OperationsUsageSet& set,
                                         const OperationsUsageQuery& query) {
  // Filtered once, so that the views below count the same records.
  std::vector<OperationsUsageRecord> selected = filter_usage_records(set, query);
  OperationsUsageDashboard dashboard;
  // The unknown cost count belongs to the whole set and is passed through unfiltered.
  dashboard.overview = usage_overview_of(selected, set.unknown_cost_count);
  dashboard.timeseries = usage_timeseries_of(selected, query);
  dashboard.breakdown = breakdown_of(selected);
  // Must stay last: it moves the selection away, and the three views above still read it.
  dashboard.records = usage_records_page(std::move(selected), query);
  return dashboard;
}

}  // namespace nuvra::domain::operations
