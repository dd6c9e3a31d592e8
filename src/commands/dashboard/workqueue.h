// The dashboard's work queue: what needs the user now (pending approvals, roles with an
// incomplete definition, runs that did not succeed, open Inbox tasks) and a board sorting
// them into five lanes.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/records.h"
#include "domain/inbox/inbox_records.h"
#include "domain/workflow/company_execution_board.h"
#include "domain/workflow/run_operations.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::commands::dashboard {

struct DashboardWorkqueue {
  std::uint32_t schema_version = 1;
  std::vector<boost::json::value> approvals;  // in the approval store's JSON form
  std::vector<domain::company::CompanyRole> risk_roles;
  std::vector<domain::workflow::WorkflowRunSummary> failed_runs;
  std::vector<domain::inbox::InboxTask> inbox_tasks;
  std::vector<domain::workflow::ExecutionBoardLane> execution_board;
};
NUVRA_RECORD(DashboardWorkqueue, "DashboardWorkqueue", field("schemaVersion", &T::schema_version),
             field("approvals", &T::approvals), field("riskRoles", &T::risk_roles),
             field("failedRuns", &T::failed_runs), field("inboxTasks", &T::inbox_tasks),
             field("executionBoard", &T::execution_board))

// Five lanes "clarify", "ready", "running", "approval", "delivered"; in each the cards with the
// greatest occurredAt first (stable), cut to four, `total` counting all of them. A run's lane
// goes by its stored status text.
std::vector<domain::workflow::ExecutionBoardLane> build_execution_board(
    const std::vector<domain::company::ApprovalRecord>& approvals,
    const std::vector<domain::company::CompanyRole>& risk_roles,
    const std::vector<domain::workflow::WorkflowRunSummary>& runs,
    const std::vector<domain::inbox::InboxTask>& tasks, Timestamp now);

// One lane of the work board the phone is shown with a deliverable: its name, its first four
// cards and how many cards it had before the cut.
struct WorkBoardLane {
  std::string key;
  std::vector<domain::workflow::ExecutionBoardItem> cards;
  std::uint32_t count = 0;
  friend bool operator==(const WorkBoardLane&, const WorkBoardLane&) = default;
};
NUVRA_RECORD(WorkBoardLane, "WorkBoardLane", field("key", &T::key), field("cards", &T::cards),
             field("count", &T::count))

// The board's five lanes under the phone's names, cards built and ordered as above.
std::vector<WorkBoardLane> build_work_board_lanes(
    const std::vector<domain::company::ApprovalRecord>& approvals,
    const std::vector<domain::company::CompanyRole>& roles,
    const std::vector<domain::workflow::WorkflowRunSummary>& runs,
    const std::vector<domain::inbox::InboxTask>& tasks, Timestamp now);

// The first six roles at risk and six runs whose status reads as neither completed nor
// running, in read order; the board from every run read.
DashboardWorkqueue build_dashboard_workqueue(
    const std::vector<domain::company::ApprovalRecord>& approvals,
    const std::vector<domain::company::CompanyRole>& roles,
    const std::vector<domain::workflow::WorkflowRunSummary>& runs,
    std::vector<domain::inbox::InboxTask> tasks, Timestamp now);

// Approvals, roles and runs read side by side, then up to twelve open Inbox tasks. Fails with
// the first failed read's text in the order tasks, approvals, roles, runs.
Result<DashboardWorkqueue> run_dashboard_workqueue();

}  // namespace nuvra::commands::dashboard
