/*
 * Turns the overview's lists into plain figures by comparing status words. The combined count
 * passes each list to a small counter, and these counters share one counting template that walks
 * the list once with the condition it is given. Nothing is stored between calls and the lists are
 * only read, so the counters can be called in any order.
 */
#include "domain/company/overview_counters.h"

#include <algorithm>

namespace nuvra::domain::company {

namespace {

// std::count_if returns a signed difference that is never negative, so the cast loses nothing. An
// empty list gives 0.
template <typename T, typename Pred>
std::size_t count_where(const std::vector<T>& list, Pred pred) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), pred));
}

}  // namespace

bool is_success_status(std::string_view status) {
  return status == "completed" || status == "success";
}

std::size_t count_active_records(const std::vector<OverviewRecordStatus>& records) {
  // Only the presence of archived_at matters. Its text is not parsed, so a date in the future
  // leaves the record out too.
  return count_where(records, [](const OverviewRecordStatus& r) {
    return r.status == "active" && !r.archived_at;
  });
}

std::size_t count_running_workflow_runs(const std::vector<OverviewWorkflowRun>& runs) {
  return count_where(runs, [](const OverviewWorkflowRun& r) { return r.status == "running"; });
}

std::size_t count_successful_workflow_runs(const std::vector<OverviewWorkflowRun>& runs) {
  return count_where(runs,
                     [](const OverviewWorkflowRun& r) { return is_success_status(r.status); });
}

std::size_t count_items_with_status(const std::vector<OverviewStatusItem>& items,
                                    std::string_view status) {
  return count_where(items, [&](const OverviewStatusItem& i) { return i.status == status; });
}

CompanyOverviewCounts count_company_overview(const CompanyOverviewLists& lists) {
  CompanyOverviewCounts out;
  out.active_goals = count_active_records(lists.goals);
  out.active_bindings_and_assignments =
      count_active_records(lists.workflow_bindings) + count_active_records(lists.agent_assignments);
  out.running_workflow_runs = count_running_workflow_runs(lists.workflow_runs);
  out.successful_workflow_runs = count_successful_workflow_runs(lists.workflow_runs);
  // An item with another word, such as "done", falls into none of these four figures, so they need
  // not add up to the size of the list.
  out.ready_items = count_items_with_status(lists.items, "ready");
  out.waiting_items = count_items_with_status(lists.items, "waiting");
  out.blocked_items = count_items_with_status(lists.items, "blocked");
  out.skipped_items = count_items_with_status(lists.items, "skipped");
  return out;
}

}  // namespace nuvra::domain::company
