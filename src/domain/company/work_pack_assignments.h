// Work Pack assignment operations (`work_pack_assignment_operations` of app.db): one row per
// tenant and idempotency key records how far an assignment got, and the assignment itself binds
// the role's workflow and agent assignment and stamps the instance in one transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/execution_policies.h"
#include "domain/company/goals.h"
#include "domain/company/work_pack_instances.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct WorkPackAssignmentOperation {
  std::int64_t schema_version = 1;
  std::string id;
  std::string tenant_id;
  std::string instance_id;
  std::string role_id;
  std::optional<std::string> project_id;
  std::string workflow_id;
  std::string workflow_draft_digest;
  std::string idempotency_key;
  std::string phase;
  std::string status;
  std::optional<std::string> workflow_binding_id;
  std::optional<std::string> agent_assignment_id;
  boost::json::value request;  // null when the stored text does not parse
  std::optional<boost::json::value> error;
  std::string created_by;
  std::string updated_by;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const WorkPackAssignmentOperation&,
                         const WorkPackAssignmentOperation&) = default;
};
NUVRA_RECORD(WorkPackAssignmentOperation, "WorkPackAssignmentOperation",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("tenantId", &T::tenant_id), field("instanceId", &T::instance_id),
             field("roleId", &T::role_id), field("projectId", &T::project_id),
             field("workflowId", &T::workflow_id),
             field("workflowDraftDigest", &T::workflow_draft_digest),
             field("idempotencyKey", &T::idempotency_key), field("phase", &T::phase),
             field("status", &T::status), field("workflowBindingId", &T::workflow_binding_id),
             field("agentAssignmentId", &T::agent_assignment_id), field("request", &T::request),
             field("error", &T::error), field("createdBy", &T::created_by),
             field("updatedBy", &T::updated_by), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

struct NewWorkPackAssignmentOperation {
  std::string tenant_id;
  std::string instance_id;
  std::string role_id;
  std::string workflow_id;
  std::string workflow_draft_digest;
  std::string idempotency_key;
  std::string created_by;
  std::string updated_by;
  std::optional<std::string> project_id;
  boost::json::value request = boost::json::object();
};

// Absent ids keep what is stored; an absent error clears the stored one.
struct WorkPackAssignmentOperationUpdate {
  std::string id;
  std::string phase;
  std::string status;
  std::string updated_by;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_binding_id;
  std::optional<std::string> agent_assignment_id;
  std::optional<boost::json::value> error;
};

struct WorkPackAssignment {
  std::string operation_id;
  std::string tenant_id;
  std::string instance_id;
  std::string company_id;
  std::string role_id;
  std::string workflow_id;
  std::string title;
  std::vector<std::string> selected_capability_ids;
  std::string actor;
  std::optional<std::string> project_id;
  boost::json::value runtime_snapshot = boost::json::object();
  boost::json::value review = boost::json::object();
};

struct WorkPackAssignmentResult {
  WorkPackAssignmentOperation operation;
  WorkPackInstance instance;
  WorkflowBinding binding;
  AgentAssignment agent_assignment;
  bool reused_binding = false;
  bool reused_agent_assignment = false;
};

Status register_work_pack_assignment_migrations();

Result<WorkPackAssignmentOperation> read_work_pack_assignment_operation_row(
    const storage::Statement& row);
Result<std::optional<WorkPackAssignmentOperation>> find_work_pack_assignment_operation(
    std::string_view tenant_id, std::string_view idempotency_key);
// A stored operation of the same tenant and key is returned unchanged.
Result<WorkPackAssignmentOperation> create_work_pack_assignment_operation(
    const NewWorkPackAssignmentOperation& input);
Result<WorkPackAssignmentOperation> update_work_pack_assignment_operation(
    const WorkPackAssignmentOperationUpdate& update);
// Whether a live instance other than `instance_id` already runs `workflow_id`.
Result<bool> workflow_used_by_other_work_pack_instance(std::string_view workflow_id,
                                                       std::string_view instance_id);
// Finds or creates the binding and the agent assignment, assigns the live instance and completes
// the operation; any failure leaves none of it.
Result<WorkPackAssignmentResult> assign_work_pack_instance_transactionally(
    const WorkPackAssignment& assignment);

}  // namespace nuvra::domain::company
