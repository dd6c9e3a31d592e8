// What each role of a project is doing: the roles that belong to the project by ownership,
// assignment, workflow binding or work pack, their work pack runs as work items with a state,
// the counts by state, the next scheduled start and the latest deliverable, a page at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/company/work_pack_runs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct ProjectRoleWorkQuery {
  std::string project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(ProjectRoleWorkQuery, "ProjectRoleWorkQuery", field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("cursor", &T::cursor), field("limit", &T::limit))

struct ProjectRoleWorkCounts {
  std::uint32_t queued = 0;
  std::uint32_t running = 0;
  std::uint32_t waiting_approval = 0;
  std::uint32_t settling = 0;
  std::uint32_t needs_attention = 0;
};
NUVRA_RECORD(ProjectRoleWorkCounts, "ProjectRoleWorkCounts", field("queued", &T::queued),
             field("running", &T::running), field("waitingApproval", &T::waiting_approval),
             field("settling", &T::settling), field("needsAttention", &T::needs_attention))

struct ProjectRoleWorkItem {
  std::string instance_id;
  std::optional<std::string> work_pack_title;
  std::optional<std::string> scheduled_task_id;
  std::optional<std::string> scheduled_run_id;
  std::optional<std::string> work_pack_run_id;
  std::optional<std::string> workflow_run_id;
  std::optional<std::string> root_execution_run_id;
  std::string state;
  std::optional<std::string> reason_code;
  std::optional<std::string> inbox_task_id;
  std::vector<std::string> pending_node_ids;
  std::optional<std::string> deliverable_id;
};
NUVRA_RECORD(ProjectRoleWorkItem, "ProjectRoleWorkItem", field("instanceId", &T::instance_id),
             field("workPackTitle", &T::work_pack_title),
             field("scheduledTaskId", &T::scheduled_task_id),
             field("scheduledRunId", &T::scheduled_run_id),
             field("workPackRunId", &T::work_pack_run_id),
             field("workflowRunId", &T::workflow_run_id),
             field("rootExecutionRunId", &T::root_execution_run_id), field("state", &T::state),
             field("reasonCode", &T::reason_code), field("inboxTaskId", &T::inbox_task_id),
             field("pendingNodeIds", &T::pending_node_ids),
             field("deliverableId", &T::deliverable_id))

struct ProjectRoleWorkEntry {
  std::string role_id;
  std::string role_title;
  std::vector<std::string> membership_sources;
  ProjectRoleWorkCounts counts;
  std::optional<std::string> next_scheduled_at;
  std::optional<std::string> latest_deliverable_id;
  std::vector<ProjectRoleWorkItem> work_items;
  bool work_items_truncated = false;
};
NUVRA_RECORD(ProjectRoleWorkEntry, "ProjectRoleWorkEntry", field("roleId", &T::role_id),
             field("roleTitle", &T::role_title), field("membershipSources", &T::membership_sources),
             field("counts", &T::counts), field("nextScheduledAt", &T::next_scheduled_at),
             field("latestDeliverableId", &T::latest_deliverable_id),
             field("workItems", &T::work_items),
             field("workItemsTruncated", &T::work_items_truncated))

struct ProjectRoleWorkPage {
  std::string project_id;
  std::string as_of;
  std::vector<std::string> coverage;
  std::string completeness;
  std::vector<std::string> warnings;
  std::optional<std::string> next_cursor;
  std::vector<ProjectRoleWorkEntry> items;
};
NUVRA_RECORD(ProjectRoleWorkPage, "ProjectRoleWorkPage", field("projectId", &T::project_id),
             field("asOf", &T::as_of), field("coverage", &T::coverage),
             field("completeness", &T::completeness), field("warnings", &T::warnings),
             field("nextCursor", &T::next_cursor), field("items", &T::items))

// At most this many work items are listed for a role.
inline constexpr std::size_t kRoleWorkItemCap = 20;

// What the view reads of the stores this library does not own; the caller fills them in.
struct RoleWorkScheduledTask {
  std::string id;
  std::string status;
  std::string target_kind;
  std::optional<std::string> target_ref;
  std::optional<std::string> project_id;
  std::optional<std::string> next_run_at;
};
struct RoleWorkScheduledRun {
  std::string id;
  std::optional<std::string> execution_ref_kind;
  std::optional<std::string> execution_ref_id;
};
struct RoleWorkWorkflowNode {
  std::string node_id;
  std::string status;
};
struct RoleWorkWorkflowRun {
  std::string status;
  std::vector<RoleWorkWorkflowNode> nodes;  // in node order
};

struct ProjectRoleWorkSources {
  std::function<Result<std::vector<RoleWorkScheduledTask>>()> list_scheduled_tasks;
  // Newest start first, at most `limit`.
  std::function<Result<std::vector<RoleWorkScheduledRun>>(std::string_view task_id,
                                                          std::uint32_t limit)>
      list_scheduled_task_runs;
  // None when the run does not exist.
  std::function<Result<std::optional<RoleWorkWorkflowRun>>(std::string_view run_id)>
      get_workflow_run;
  // Left empty: the work pack runs of the store (all, newest update first) and the execution run
  // of the ledger.
  std::function<Result<std::vector<WorkPackInstanceRun>>(std::string_view instance_id)>
      list_work_pack_runs;
  std::function<Result<std::optional<std::string>>(std::string_view execution_run_id)>
      get_execution_root_run_id;
};

// The tasks that target one of `instance_ids` as a work pack instance of the project, in their
// order.
std::vector<RoleWorkScheduledTask> select_work_pack_instance_tasks(
    std::vector<RoleWorkScheduledTask> tasks, std::string_view project_id,
    const std::set<std::string_view>& instance_ids);

// Lower lists first: waiting approvals, then what needs a look, then work under way.
int role_work_state_rank(std::string_view state);

// What a work pack run shows, from the run's status, its error summary and what was read of
// its workflow run and execution link.
struct RoleWorkRunFacts {
  std::string status;
  std::optional<std::string> error_summary;
  bool evidence_missing = false;  // the workflow run or the execution link is missing
  std::optional<std::string> workflow_status;
  bool has_pending_approval_nodes = false;
  bool delivery_evidence = false;
};
struct RoleWorkState {
  std::string state;
  std::optional<std::string> reason_code;
  friend bool operator==(const RoleWorkState&, const RoleWorkState&) = default;
};
RoleWorkState role_work_run_state(const RoleWorkRunFacts& facts);

// Reads only; sources that fail past the project's own lists become warnings.
Result<ProjectRoleWorkPage> build_project_role_work_list(const ProjectRoleWorkQuery& query,
                                                         const ProjectRoleWorkSources& sources);

}  // namespace nuvra::domain::company
