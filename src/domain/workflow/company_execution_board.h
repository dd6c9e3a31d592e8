// The company home's execution board (five lanes of roles, runs and approvals by what they need
// next) and the approvals counted by business kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/company/approval_records.h"
#include "domain/company/role_scheduler_rows.h"
#include "domain/workflow/run_operations.h"
#include "utils/record.h"

namespace nuvra::domain::workflow {

struct ExecutionBoardItem {
  std::string id;
  std::string stage;
  std::string kind;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> status_label;
  std::optional<std::string> assignee_display_name;
  std::string occurred_at;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  std::string target_page;
  bool overdue = false;
  friend bool operator==(const ExecutionBoardItem&, const ExecutionBoardItem&) = default;
};
NUVRA_RECORD(ExecutionBoardItem, "ExecutionBoardItem", field("id", &T::id),
             field("stage", &T::stage), field("kind", &T::kind), field("title", &T::title),
             field("summary", &T::summary), field("statusLabel", &T::status_label),
             field("assigneeDisplayName", &T::assignee_display_name),
             field("occurredAt", &T::occurred_at), field("projectId", &T::project_id),
             field("companyId", &T::company_id), field("targetPage", &T::target_page),
             field("overdue", &T::overdue))

struct ExecutionBoardLane {
  std::string stage;
  std::uint32_t total = 0;
  std::vector<ExecutionBoardItem> items;  // the first four
  friend bool operator==(const ExecutionBoardLane&, const ExecutionBoardLane&) = default;
};
NUVRA_RECORD(ExecutionBoardLane, "ExecutionBoardLane", field("stage", &T::stage),
             field("total", &T::total), field("items", &T::items))

struct ApprovalBusinessBreakdown {
  std::string kind;
  std::uint32_t count = 0;
  std::uint32_t pending_count = 0;
  std::uint32_t urgent_count = 0;
  friend bool operator==(const ApprovalBusinessBreakdown&,
                         const ApprovalBusinessBreakdown&) = default;
};
NUVRA_RECORD(ApprovalBusinessBreakdown, "ApprovalBusinessBreakdown", field("kind", &T::kind),
             field("count", &T::count), field("pendingCount", &T::pending_count),
             field("urgentCount", &T::urgent_count))

ExecutionBoardItem run_board_item(const WorkflowRunSummary& run, std::string stage,
                                  std::string kind);
ExecutionBoardItem approval_board_item(const company::ApprovalRecord& approval);
// Roles that need attention and ready roles (as the snapshot rows them), the approvals and the
// company's runs in their given order; always the five lanes "clarify", "ready", "running",
// "approval", "delivered".
std::vector<ExecutionBoardLane> build_execution_board(
    const std::vector<company::RoleSchedulerRow>& attention_roles,
    const std::vector<company::RoleSchedulerRow>& ready_roles,
    const std::vector<company::ApprovalRecord>& approvals,
    const std::vector<WorkflowRunSummary>& runs);

// By pending, then urgent, then total count (each descending), then kind in byte order.
std::vector<ApprovalBusinessBreakdown> approval_business_breakdown(
    const std::vector<company::ApprovalRecord>& approvals);

}  // namespace nuvra::domain::workflow
