// Assigning a Work Pack instance to a company role: its workflow draft becomes a stored workflow
// definition, the role gets an active binding and agent assignment for it, and the instance
// records them. Each assignment is tracked by an operation row keyed by instance, role and draft,
// so repeating one returns the first result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/workflow/workflow_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::opc_templates {

struct OpcWorkPackInstanceAssignToRoleCommandInput {
  std::string instance_id;
  std::string role_id;
  std::optional<std::string> project_id;
  domain::workflow::WorkflowDefinitionDraft workflow_draft;
  std::optional<std::vector<std::string>> selected_capability_ids;
  std::optional<boost::json::value> runtime_snapshot;
  std::optional<boost::json::value> readiness_json;
};
NUVRA_RECORD(OpcWorkPackInstanceAssignToRoleCommandInput,
             "OpcWorkPackInstanceAssignToRoleCommandInput", field("instanceId", &T::instance_id),
             field("roleId", &T::role_id), field("projectId", &T::project_id),
             field("workflowDraft", &T::workflow_draft),
             field("selectedCapabilityIds", &T::selected_capability_ids),
             field("runtimeSnapshot", &T::runtime_snapshot),
             field("readinessJson", &T::readiness_json))

struct WorkPackAssignToRoleResult {
  std::uint32_t schema_version = 1;
  std::string operation_id;
  domain::company::WorkPackInstance instance;
  std::string workflow_id;
  std::string workflow_binding_id;
  std::string agent_assignment_id;
  bool reused = false;
};
NUVRA_RECORD(WorkPackAssignToRoleResult, "WorkPackAssignToRoleResult",
             field("schemaVersion", &T::schema_version), field("operationId", &T::operation_id),
             field("instance", &T::instance), field("workflowId", &T::workflow_id),
             field("workflowBindingId", &T::workflow_binding_id),
             field("agentAssignmentId", &T::agent_assignment_id), field("reused", &T::reused))

// Lower-case hex SHA-256 of the draft's compact JSON, members in record order.
std::string workflow_draft_digest(const domain::workflow::WorkflowDefinitionDraft& draft);

// The instance's workflow id, trimmed, when a definition of it exists and no other unarchived
// instance uses it; none for no id or a blank one (without a look-up), no definition, or a
// shared workflow.
Result<std::optional<std::string>> exclusive_work_pack_workflow_id(
    std::string_view instance_id, const std::optional<std::string>& workflow_id);

Result<WorkPackAssignToRoleResult> assign_work_pack_instance_to_role(
    const OpcWorkPackInstanceAssignToRoleCommandInput& input);

Status register_work_pack_role_assignment_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::opc_templates
