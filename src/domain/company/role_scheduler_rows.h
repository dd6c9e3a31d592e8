// The company's role scheduler view as records, and the small filters the company operating
// snapshot and the governance runtime apply to roles, audit events and work pack instances.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/company/company_audit.h"
#include "domain/company/records.h"
#include "domain/company/work_pack_instances.h"
#include "storage/sqlite.h"
#include "utils/record.h"

namespace nuvra::domain::company {

// One check's outcome inside RoleSchedulerState::gates. A role has a list of these, and the
// state's own status and skip reason sum them up.
struct RoleSchedulerGate {
  std::string gate_key;
  std::string status;  // "pass", "waiting" or "blocked"
  // Set on waiting gates too, not only blocked ones: a role without a runtime has the gate
  // "runtime", "waiting", "no_runtime_configured". A gate that passes leaves it empty.
  std::optional<std::string> blocking_reason;
  friend bool operator==(const RoleSchedulerGate&, const RoleSchedulerGate&) = default;
};
NUVRA_RECORD(RoleSchedulerGate, "RoleSchedulerGate", field("gateKey", &T::gate_key),
             field("status", &T::status), field("blockingReason", &T::blocking_reason))

struct RoleWorkspaceTrace {
  // How the working directory was found, such as "project_workspace", "role_override" when the
  // role's stored directory is used, or "no_project_context" when there is neither a directory nor
  // a project.
  std::string resolution_source;
  // How the project was picked, which is a separate question from where the directory came from:
  // "assignment_project", "sole_company_project" or "none".
  std::string project_selection_source;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::optional<std::string> workspace_root;
  std::optional<std::string> working_directory;
  std::optional<std::string> agents_md_path;
  std::optional<std::string> heartbeat_md_path;
  std::optional<std::string> tools_md_path;
  std::optional<std::string> memory_path;
  // Candidate paths in the order they were tried. A role override of "/w" with no project leaves
  // just "/w" here.
  std::vector<std::string> tried_paths;
  // Machine-readable codes, not prose, and several can hold at once: an override without a project
  // gives "role_override_active" and then "project_not_selected".
  std::vector<std::string> warnings;
  friend bool operator==(const RoleWorkspaceTrace&, const RoleWorkspaceTrace&) = default;
};
NUVRA_RECORD(RoleWorkspaceTrace, "RoleWorkspaceTrace",
             field("resolutionSource", &T::resolution_source),
             field("projectSelectionSource", &T::project_selection_source),
             field("projectId", &T::project_id), field("projectName", &T::project_name),
             field("workspaceRoot", &T::workspace_root),
             field("workingDirectory", &T::working_directory),
             field("agentsMdPath", &T::agents_md_path),
             field("heartbeatMdPath", &T::heartbeat_md_path),
             field("toolsMdPath", &T::tools_md_path), field("memoryPath", &T::memory_path),
             field("triedPaths", &T::tried_paths), field("warnings", &T::warnings))

struct RoleSchedulerState {
  std::string role_id;
  std::string company_id;
  // The project the scheduler settled on, which can come from an assignment even when the caller
  // named none.
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::string autonomy_mode = "supervised";
  std::string status;  // "ready", "waiting", "blocked" or "skipped"
  // Equal to the evaluation time when the role is ready, and empty while it is only waiting for a
  // runtime.
  std::optional<std::string> next_wake_at;
  std::optional<std::string> last_wake_at;
  // The reason of the gate that decided the status, for example "run_in_progress"; empty once the
  // role is ready.
  std::optional<std::string> last_skip_reason;
  bool heartbeat_enabled = false;
  // Becomes "locked" while a run of this role is still open, and running_run_id then names that
  // run.
  std::string concurrency_lock_state = "unlocked";
  std::string workspace_resolution_source;
  // Not the same as status being "ready": a role that waits only for a runtime is "waiting" and
  // still has true here.
  bool can_wake_now = false;
  std::optional<std::string> wake_assignment_id;
  // Copied from the assignment named by wake_assignment_id, so the two should be read as a pair.
  std::optional<std::string> wake_target_ref;
  std::optional<std::string> running_run_id;
  // The order carries meaning for readers: role status comes first, then assignment, policy,
  // approval, workspace, runtime, heartbeat and concurrency.
  std::vector<RoleSchedulerGate> gates;
  RoleWorkspaceTrace workspace_trace;
  friend bool operator==(const RoleSchedulerState&, const RoleSchedulerState&) = default;
};
NUVRA_RECORD(RoleSchedulerState, "RoleSchedulerState", field("roleId", &T::role_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("projectName", &T::project_name), field("autonomyMode", &T::autonomy_mode),
             field("status", &T::status), field("nextWakeAt", &T::next_wake_at),
             field("lastWakeAt", &T::last_wake_at), field("lastSkipReason", &T::last_skip_reason),
             field("heartbeatEnabled", &T::heartbeat_enabled),
             field("concurrencyLockState", &T::concurrency_lock_state),
             field("workspaceResolutionSource", &T::workspace_resolution_source),
             field("canWakeNow", &T::can_wake_now),
             field("wakeAssignmentId", &T::wake_assignment_id),
             field("wakeTargetRef", &T::wake_target_ref),
             field("runningRunId", &T::running_run_id), field("gates", &T::gates),
             field("workspaceTrace", &T::workspace_trace))

// One role's entry in the company operating snapshot.
struct RoleSchedulerRow {
  std::string role_id;
  // Taken from the role and not from the state, so a state that carries another company's id
  // cannot change it.
  std::string company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  std::string role_title;
  std::string role_summary;
  // The role's own status, such as "active". It is independent of scheduler_status, which holds
  // the state's status: an active role can have a "waiting" scheduler.
  std::string role_status;
  std::string updated_at;
  std::string scheduler_status;
  bool can_wake_now = false;
  std::optional<std::string> last_skip_reason;
  std::optional<std::string> next_wake_at;
  std::optional<std::string> last_wake_at;
  std::optional<std::string> running_run_id;
  std::string workspace_resolution_source;
  friend bool operator==(const RoleSchedulerRow&, const RoleSchedulerRow&) = default;
};
// The order of these fields is the key order of the JSON text, and an absent optional is written
// as null instead of being dropped. Reordering or renaming a field changes the output that a test
// compares as a whole string.
NUVRA_RECORD(RoleSchedulerRow, "RoleSchedulerRow", field("roleId", &T::role_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("projectName", &T::project_name), field("roleTitle", &T::role_title),
             field("roleSummary", &T::role_summary), field("roleStatus", &T::role_status),
             field("updatedAt", &T::updated_at), field("schedulerStatus", &T::scheduler_status),
             field("canWakeNow", &T::can_wake_now), field("lastSkipReason", &T::last_skip_reason),
             field("nextWakeAt", &T::next_wake_at), field("lastWakeAt", &T::last_wake_at),
             field("runningRunId", &T::running_run_id),
             field("workspaceResolutionSource", &T::workspace_resolution_source))

// Nothing when the state's role is not among the company's roles (keyed by id).
std::optional<RoleSchedulerRow> build_role_scheduler_row(
    const RoleSchedulerState& state, const std::map<std::string, CompanyRole>& roles_by_id);

// The trimmed "roleTemplateId" of a "company_role.template_changed" event; nothing for any
// other event, a blank id or one that is not a string.
std::optional<std::string> changed_role_template_id(const AuditEvent& event);

// (id, title) of the stored template; any read failure, a missing row included, is nothing.
std::optional<std::pair<std::string, std::string>> lookup_role_template_title(
    storage::Connection& connection, std::string_view template_id);

// Compares ids exactly, so "R-1" does not match "r-1". An instance with no role matches nothing,
// not even an empty role_id.
bool work_pack_instance_assigned_to_role(const WorkPackInstance& instance,
                                         std::string_view role_id);

}  // namespace nuvra::domain::company
