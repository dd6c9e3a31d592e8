// Company goals (`goals` of app.db, created with `workflow_bindings` by one step): the row,
// its reads, the filtered list and the status write; and the goal status change of the
// governance service with its command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct Goal {
  std::string id;
  std::string tenant_id;
  std::string company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_goal_id;
  std::optional<std::string> owner_role_id;
  std::string slug;
  std::string title;
  std::string description;
  std::string status;
  std::string priority;
  std::optional<std::string> start_date;
  std::optional<std::string> target_date;
  boost::json::value success_criteria_json;
  boost::json::value kpi_snapshot_json;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const Goal&, const Goal&) = default;
};
NUVRA_RECORD(Goal, "Goal", field("id", &T::id), field("tenantId", &T::tenant_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("parentGoalId", &T::parent_goal_id), field("ownerRoleId", &T::owner_role_id),
             field("slug", &T::slug), field("title", &T::title),
             field("description", &T::description), field("status", &T::status),
             field("priority", &T::priority), field("startDate", &T::start_date),
             field("targetDate", &T::target_date),
             field("successCriteriaJson", &T::success_criteria_json),
             field("kpiSnapshotJson", &T::kpi_snapshot_json), field("createdBy", &T::created_by),
             field("updatedBy", &T::updated_by), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("archivedAt", &T::archived_at))

struct GoalListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> owner_role_id;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(GoalListQuery, "GoalListQuery", field("companyId", &T::company_id),
             field("projectId", &T::project_id), field("ownerRoleId", &T::owner_role_id),
             field("status", &T::status), field("limit", &T::limit))

// One row of `workflow_bindings` (a governed workflow of a role, goal or project).
struct WorkflowBinding {
  std::string id;
  std::string tenant_id;
  std::string company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> goal_id;
  std::optional<std::string> company_role_id;
  std::string workflow_id;
  std::string binding_kind;
  std::string trigger_mode;
  boost::json::value input_template_json;
  boost::json::value guard_policy_json;
  std::string status;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
  friend bool operator==(const WorkflowBinding&, const WorkflowBinding&) = default;
};
NUVRA_RECORD(WorkflowBinding, "WorkflowBinding", field("id", &T::id),
             field("tenantId", &T::tenant_id), field("companyId", &T::company_id),
             field("projectId", &T::project_id), field("goalId", &T::goal_id),
             field("companyRoleId", &T::company_role_id), field("workflowId", &T::workflow_id),
             field("bindingKind", &T::binding_kind), field("triggerMode", &T::trigger_mode),
             field("inputTemplateJson", &T::input_template_json),
             field("guardPolicyJson", &T::guard_policy_json), field("status", &T::status),
             field("createdBy", &T::created_by), field("updatedBy", &T::updated_by),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archivedAt", &T::archived_at))

struct WorkflowBindingListQuery {
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> goal_id;
  std::optional<std::string> company_role_id;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(WorkflowBindingListQuery, "WorkflowBindingListQuery",
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("goalId", &T::goal_id), field("companyRoleId", &T::company_role_id),
             field("status", &T::status), field("limit", &T::limit))

Status register_goal_migrations();

// Archived or not; "Failed to read goal: " and the cause.
Result<Goal> get_goal(storage::Connection& connection, std::string_view goal_id);
// Live goals of the tenant, blank filters ignored, newest update first, at most the limit
// (50 when none, at least 1).
// The row under a new id, both stamps now, not archived; the row's other fields as given.
Result<Goal> create_goal(storage::Connection& connection, Goal row);
Result<WorkflowBinding> create_workflow_binding(storage::Connection& connection,
                                                WorkflowBinding row);
Result<std::vector<Goal>> list_goals(storage::Connection& connection, std::string_view tenant_id,
                                     const GoalListQuery& query);
Result<Goal> set_goal_status(storage::Connection& connection, std::string_view goal_id,
                             std::string_view status, std::string_view acting_user_id);

// A "SELECT *" row by column name; a JSON column that does not parse reads as {}.
Result<WorkflowBinding> read_workflow_binding_row(const storage::Statement& row);
Result<std::vector<WorkflowBinding>> list_workflow_bindings(storage::Connection& connection,
                                                            std::string_view tenant_id,
                                                            const WorkflowBindingListQuery& query);
Result<std::vector<WorkflowBinding>> list_workflow_bindings_for_local_tenant(
    const std::optional<WorkflowBindingListQuery>& query);

// The local tenant's goals.
Result<std::vector<Goal>> list_goals_for_local_tenant(const std::optional<GoalListQuery>& query);
// Vocabulary check, write, then "goal.status_changed"; an unknown goal fails at the read-back
// and records nothing.
Result<Goal> change_goal_status(std::string_view goal_id, std::string_view status);

}  // namespace nuvra::domain::company
