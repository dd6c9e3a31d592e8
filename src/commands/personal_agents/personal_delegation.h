// Personal delegation: the daily private Gmail brief handed to a personal-assistant role.
// Preparation checks the scope, the built-in method and the two connection grants and signs a
// draft; confirmation stores the work pack instance and its paused daily task, assigns the
// instance's workflow to the role and activates the task; status and pause act on it later.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/personal_agents/delegation_contract.h"
#include "domain/scheduled_tasks/task_records.h"
#include "domain/workflow/workflow_records.h"
#include "invoke/command_table.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::personal_agents {

using domain::personal_agents::PersonalDelegationDraft;
using domain::personal_agents::PersonalDelegationInput;

inline constexpr std::string_view kDelegationWorkPackId = "nuvra.scenario.personal-gmail-followup";
inline constexpr std::string_view kDelegationTitle = "Personal Gmail Morning Brief";

struct PersonalDelegationStatus {
  std::uint32_t schema_version = 1;
  std::string instance_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::string scheduled_task_id;
  bool enabled = false;
  std::string status;
  std::optional<PersonalDelegationInput> input;
  bool reused = false;
  std::optional<std::string> next_run_at;
  std::vector<std::string> blockers;
};
NUVRA_RECORD(PersonalDelegationStatus, "PersonalDelegationStatus",
             field("schemaVersion", &T::schema_version), field("instanceId", &T::instance_id),
             field("projectId", &T::project_id), field("roleId", &T::role_id),
             field("scheduledTaskId", &T::scheduled_task_id), field("enabled", &T::enabled),
             field("status", &T::status), field("input", &T::input), field("reused", &T::reused),
             field("nextRunAt", &T::next_run_at), field("blockers", &T::blockers))

// Tenant, company and owner user of a personal agent's project.
struct DelegationScope {
  std::string tenant_id;
  std::optional<std::string> company_id;
  std::string owner_user_id;
};
Result<DelegationScope> resolve_personal_delegation_scope(storage::Connection& c,
                                                          std::string_view project_id,
                                                          std::string_view role_id);

struct DelegationMethod {
  boost::json::value work_pack;
  std::string digest;
};
Result<DelegationMethod> load_personal_delegation_method();
Result<domain::workflow::WorkflowDefinitionDraft> build_personal_delegation_workflow(
    std::string_view instance_id);

// The checks each connection of the input must pass now; the object the draft pins.
Result<boost::json::value> resolve_personal_delegation_connections(
    storage::Connection& c, const PersonalDelegationInput& input);

// "scheduled_task_invalid_iana_timezone" unless the name is a known zone, untrimmed.
Status check_iana_timezone(std::string_view name);

Result<PersonalDelegationDraft> prepare_personal_delegation(PersonalDelegationInput input);

// The stored instance against what its request yields now (and, given, its workflow).
Status check_prepared_personal_delegation(
    storage::Connection& c, const domain::company::WorkPackInstance& instance,
    const std::optional<domain::workflow::WorkflowDefinitionDraft>& workflow);

Result<domain::company::WorkPackInstance> load_personal_delegation_instance(
    storage::Connection& c, std::string_view instance_id);
Status check_personal_delegation_assignment(storage::Connection& c,
                                            const domain::company::WorkPackInstance& instance);

Result<domain::scheduled_tasks::ScheduledTaskCreateInput> build_personal_delegation_task(
    const domain::company::WorkPackInstance& instance, const PersonalDelegationDraft& draft);
// Inside the caller's transaction: the stored task, and whether it existed already.
Result<std::pair<domain::scheduled_tasks::ScheduledTask, bool>> ensure_prepared_work_pack_task(
    storage::Connection& c, std::string_view task_id,
    const domain::scheduled_tasks::ScheduledTaskCreateInput& spec);

Result<PersonalDelegationStatus> project_personal_delegation_status(
    const domain::company::WorkPackInstance& instance,
    const domain::scheduled_tasks::ScheduledTask& task, bool reused);

Result<PersonalDelegationStatus> confirm_personal_delegation(PersonalDelegationDraft draft,
                                                             std::string request_id);
Result<PersonalDelegationStatus> read_personal_delegation_status(std::string_view instance_id);
Result<PersonalDelegationStatus> pause_personal_delegation(std::string_view instance_id);
// The delegation of this project's personal agent role, when one was confirmed or is being
// confirmed; on the caller's connection.
Result<std::optional<PersonalDelegationStatus>> find_personal_delegation(
    storage::Connection& c, std::string_view project_id, std::string_view role_id);

// The workflow engine's view: "workflow-personal-delegation-..." whose instance still checks
// out against this very workflow.
bool is_prepared_personal_delegation_workflow(const domain::workflow::WorkflowDefinition& d);

// The prepared checks the Work Pack readiness and the workflow validation rely on, in every
// program that validates a workflow (installed with the program's services).
void install_personal_delegation_checks();

// The four commands.
Status register_personal_delegation_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::personal_agents
