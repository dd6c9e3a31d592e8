// Binding a Work Pack instance to the workflow agent assignment that runs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::opc_templates {

struct OpcWorkPackInstanceAssignCommandInput {
  std::string id;
  std::string workflow_id;
  std::string agent_assignment_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::vector<std::string>> selected_capability_ids;
  std::optional<boost::json::value> runtime_snapshot;
  std::optional<boost::json::value> review_json;
};
NUVRA_RECORD(OpcWorkPackInstanceAssignCommandInput, "OpcWorkPackInstanceAssignCommandInput",
             field("id", &T::id), field("workflowId", &T::workflow_id),
             field("agentAssignmentId", &T::agent_assignment_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("roleId", &T::role_id),
             field("selectedCapabilityIds", &T::selected_capability_ids),
             field("runtimeSnapshot", &T::runtime_snapshot), field("reviewJson", &T::review_json))

// A move to another target is refused while a run is "queued", "running", "blocked",
// "waiting_approval" or "reconcile_required" (a wider set than the archive's: a blocked or
// reconciling run still belongs to its target).
Status ensure_no_active_run_before_reassignment(std::string_view instance_id);

Result<domain::company::WorkPackInstance> assign_work_pack_instance_command(
    const OpcWorkPackInstanceAssignCommandInput& input);

Status register_work_pack_assignment_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::opc_templates
