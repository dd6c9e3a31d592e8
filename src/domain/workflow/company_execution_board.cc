/*
 * Turns roles, approvals and workflow runs into one common item shape and sorts them into the
 * lanes of a board, and separately counts approvals by business kind. The board builder fills one
 * list per lane, choosing runs by status, and then hands each list to a helper that records its
 * full size before shortening it. Input order is kept within each source, so callers decide which
 * items remain visible. Nothing is stored between calls.
 */
#include "domain/workflow/company_execution_board.h"

#include <algorithm>
#include <map>

#include "domain/company/deliverable_projection.h"
#include "domain/company/role_runtime_checks.h"
#include "utils/text.h"

namespace nuvra::domain::workflow {

namespace {

// Limits the items a lane carries, not its total.
constexpr std::size_t kShownItems = 4;

// The caller gives stage and kind because the same role row can appear both as needing attention
// and as ready.
ExecutionBoardItem role_board_item(const company::RoleSchedulerRow& role, std::string stage,
                                   std::string kind) {
  ExecutionBoardItem item;
  item.id = "role:" + role.role_id;
  item.stage = std::move(stage);
  item.kind = std::move(kind);
  item.title = role.role_title;
  // A skip reason wins over the role's summary whenever it is present, even if it is an empty
  // string. A blank role summary leaves the item without one.
  if (role.last_skip_reason) {
    item.summary = role.last_skip_reason;
  } else if (!is_blank(role.role_summary)) {
    item.summary = role.role_summary;
  }
  item.status_label = role.scheduler_status;
  // An empty time counts as absent. With last wake "" and next wake "2026-01-05" the item gets
  // "2026-01-05"; with neither, it gets the row's update time.
  if (role.last_wake_at && !role.last_wake_at->empty()) {
    item.occurred_at = *role.last_wake_at;
  } else if (role.next_wake_at && !role.next_wake_at->empty()) {
    item.occurred_at = *role.next_wake_at;
  } else {
    item.occurred_at = role.updated_at;
  }
  item.project_id = role.project_id;
  item.company_id = role.company_id;
  item.target_page = "companies";
  return item;
}

ExecutionBoardLane lane_of(std::string stage, std::vector<ExecutionBoardItem> items) {
  ExecutionBoardLane lane;
  lane.stage = std::move(stage);
  // Taken before the cut: ten items give a total of 10 and a list of four.
  lane.total = static_cast<std::uint32_t>(items.size());
  if (items.size() > kShownItems) items.resize(kShownItems);
  lane.items = std::move(items);
  return lane;
}

}  // namespace

ExecutionBoardItem approval_board_item(const company::ApprovalRecord& approval) {
  ExecutionBoardItem item;
  item.id = "approval:" + approval.id;
  item.stage = "approval";
  item.kind = "approval";
  item.title =
      approval.business_title ? *approval.business_title : company::approval_kind_label(approval);
  item.summary = company::approval_summary_text(approval);
  item.status_label = approval.status;
  item.occurred_at = approval.requested_at;
  item.project_id = approval.project_id;
  item.company_id = approval.company_id;
  item.target_page = "approvals";
  return item;
}

ExecutionBoardItem run_board_item(const WorkflowRunSummary& run, std::string stage,
                                  std::string kind) {
  ExecutionBoardItem item;
  item.id = "run:" + run.id;
  item.stage = std::move(stage);
  item.kind = std::move(kind);
  item.title = run.workflow_id;
  item.summary = run.error;
  item.status_label = run.status;
  // A run without a finish time, or with an empty one, is dated by its start.
  item.occurred_at =
      run.finished_at && !run.finished_at->empty() ? *run.finished_at : run.started_at;
  item.project_id = run.project_id;
  item.company_id = run.company_id;
  item.target_page = "runs";
  return item;
}

std::vector<ExecutionBoardLane> build_execution_board(
    const std::vector<company::RoleSchedulerRow>& attention_roles,
    const std::vector<company::RoleSchedulerRow>& ready_roles,
    const std::vector<company::ApprovalRecord>& approvals,
    const std::vector<WorkflowRunSummary>& runs) {
  std::vector<ExecutionBoardItem> clarify, ready, running, approval, delivered;
  for (const auto& role : attention_roles) clarify.push_back(role_board_item(role, "clarify", "risk_role"));
  for (const WorkflowRunSummary& run : runs) {
    // Catches whatever is not successful, waiting or running, so "queued" and "cancelled" land
    // here along with "failed". A run waiting for approval is left out; the approval lane is
    // filled from the approval records instead.
    if (!company::is_success_status(run.status) && run.status != "waiting_approval" &&
        run.status != "running") {
      clarify.push_back(run_board_item(run, "clarify", "workflow_run_failed"));
    }
  }
  for (const auto& role : ready_roles) ready.push_back(role_board_item(role, "ready", "role_ready"));
  for (const WorkflowRunSummary& run : runs) {
    if (run.status == "running") running.push_back(run_board_item(run, "running", "workflow_run"));
  }
  for (const auto& a : approvals) approval.push_back(approval_board_item(a));
  for (const WorkflowRunSummary& run : runs) {
    if (company::is_success_status(run.status)) {
      delivered.push_back(run_board_item(run, "delivered", "workflow_run"));
    }
  }
  // The lanes are added even when empty, and their positions are fixed.
  std::vector<ExecutionBoardLane> lanes;
  lanes.push_back(lane_of("clarify", std::move(clarify)));
  lanes.push_back(lane_of("ready", std::move(ready)));
  lanes.push_back(lane_of("running", std::move(running)));
  lanes.push_back(lane_of("approval", std::move(approval)));
  lanes.push_back(lane_of("delivered", std::move(delivered)));
  return lanes;
}

std::vector<ApprovalBusinessBreakdown> approval_business_breakdown(
    const std::vector<company::ApprovalRecord>& approvals) {
  std::map<std::string, ApprovalBusinessBreakdown> groups;
  for (const company::ApprovalRecord& a : approvals) {
    // An empty kind joins the same group as approvals whose kind really is "general".
    const std::string kind = a.business_kind.empty() ? "general" : a.business_kind;
    // Indexing creates a missing group with zero counts.
    ApprovalBusinessBreakdown& group = groups[kind];
    group.kind = kind;
    ++group.count;
    if (a.status == "pending") ++group.pending_count;
    // Urgency counts whatever the status, so an approved critical request still adds one. The
    // match is exact: "High" is not counted.
    if (a.business_urgency == "critical" || a.business_urgency == "high") ++group.urgent_count;
  }
  std::vector<ApprovalBusinessBreakdown> out;
  for (auto& [kind, group] : groups) out.push_back(std::move(group));
  // With two pending each, a group with one urgent approval comes before one with none. Kinds are
  // unique map keys, so the last comparison settles any remaining tie.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.pending_count != b.pending_count) return a.pending_count > b.pending_count;
    if (a.urgent_count != b.urgent_count) return a.urgent_count > b.urgent_count;
    if (a.count != b.count) return a.count > b.count;
    return a.kind < b.kind;
  });
  return out;
}

}  // namespace nuvra::domain::workflow
