// The status counts of the company overview. Only the fields the counts read are held here;
// the overview's lists fill them. Status words are compared exactly: "Active" is not active.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::domain::company {

// A goal, workflow binding or agent assignment as the overview counts it.
struct OverviewRecordStatus {
  std::string status;
  std::optional<std::string> archived_at;
};

// A workflow run read from the execution ledger for the overview.
struct OverviewWorkflowRun {
  std::string status;
};

// An overview item carrying "ready", "waiting", "blocked" or "skipped".
struct OverviewStatusItem {
  std::string status;
};

// "completed" or "success", exactly.
bool is_success_status(std::string_view status);

// Status "active" and not archived.
std::size_t count_active_records(const std::vector<OverviewRecordStatus>& records);
std::size_t count_running_workflow_runs(const std::vector<OverviewWorkflowRun>& runs);
std::size_t count_successful_workflow_runs(const std::vector<OverviewWorkflowRun>& runs);
std::size_t count_items_with_status(const std::vector<OverviewStatusItem>& items,
                                    std::string_view status);

struct CompanyOverviewCounts {
  std::size_t active_goals = 0;
  // Active workflow bindings and active agent assignments, added into one figure.
  std::size_t active_bindings_and_assignments = 0;
  std::size_t running_workflow_runs = 0;
  std::size_t successful_workflow_runs = 0;
  std::size_t ready_items = 0;
  std::size_t waiting_items = 0;
  std::size_t blocked_items = 0;
  std::size_t skipped_items = 0;
};

struct CompanyOverviewLists {
  std::vector<OverviewRecordStatus> goals;
  std::vector<OverviewRecordStatus> workflow_bindings;
  std::vector<OverviewRecordStatus> agent_assignments;
  std::vector<OverviewWorkflowRun> workflow_runs;
  std::vector<OverviewStatusItem> items;
};

CompanyOverviewCounts count_company_overview(const CompanyOverviewLists& lists);

}  // namespace nuvra::domain::company
