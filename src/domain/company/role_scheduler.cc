/*
 * Works out whether a role could run now and keeps the reasons beside the answer. A company's rows
 * are loaded once, then for each role they are filtered, a project is selected, the workspace is
 * traced, runs are scanned and a wake assignment, policy and approvals are weighed. The project
 * has to be settled first, since its id narrows the steps after it. Gates, status, skip reason and
 * can_wake_now are derived separately from the same booleans, so a new condition must be
 * considered in each of them.
 */
#include "domain/company/role_scheduler.h"

#include <algorithm>

#include "domain/company/autonomy.h"
#include "domain/company/company_roles.h"
#include "domain/company/manifest_publication.h"
#include "domain/company/role_runtime_checks.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace {

// Applied to each list on its own and to the whole company, before the rows are split by role.
constexpr std::uint32_t kListLimit = 200;

// Tests only that a value is set; an empty text counts as present.
bool present(const std::optional<std::string>& text) { return text.has_value(); }

// Wraps the text in an optional so that default paths fit the same lambdas as configured ones. The
// result holds a value even for an empty path.
std::optional<std::string> path_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace

// Stricter than project_scope_matches: once a project is given, a run without one is rejected
// rather than let through. `role_id` and `company_id` are compared as passed, so they must carry
// no surrounding spaces.
bool role_run_matches(const RoleRun& run, std::string_view role_id, std::string_view company_id,
                      const std::optional<std::string>& project_id) {
  if (!run.company_id || trim(*run.company_id).empty() || trim(*run.company_id) != company_id) {
    return false;
  }
  if (project_id && !is_blank(*project_id) &&
      (!run.project_id || trim(*run.project_id) != trim(*project_id))) {
    return false;
  }
  return run.company_role_id && trim(*run.company_role_id) == role_id;
}

// Leaves `runs` empty for the caller to fill. Until that is done no run counts as open and
// last_wake_at stays unset.
Result<RoleSchedulerLists> load_role_scheduler_lists(CompanyRepository& repository,
                                                     std::string_view company_id) {
  RoleSchedulerLists lists;
  const std::string tenant = repository.context.tenant_id;
  const std::optional<std::string> company{std::string(company_id)};
  NUVRA_TRY_ASSIGN(lists.projects,
                   list_projects(repository.connection, tenant,
                                 ProjectListQuery{.company_id = company, .limit = kListLimit}));
  NUVRA_TRY_ASSIGN(
      lists.bindings,
      list_workflow_bindings(repository.connection, tenant,
                             WorkflowBindingListQuery{.company_id = company, .limit = kListLimit}));
  NUVRA_TRY_ASSIGN(
      lists.policies,
      list_execution_policies(repository.connection, tenant,
                              ExecutionPolicyListQuery{.company_id = company, .limit = kListLimit}));
  NUVRA_TRY_ASSIGN(
      lists.assignments,
      list_agent_assignments(repository.connection, tenant,
                             AgentAssignmentListQuery{.company_id = company, .limit = kListLimit}));
  NUVRA_TRY_ASSIGN(lists.approvals,
                   list_approval_records(repository.connection, tenant,
                                         ApprovalRecordFilter{.company_id = company,
                                                              .limit = kListLimit}));
  return lists;
}

RoleWorkspaceTrace trace_role_workspace(const std::optional<Project>& project,
                                        const RoleRuntimeConfig& runtime,
                                        const RoleAssetConfig& assets,
                                        const std::optional<RoleFilePaths>& defaults,
                                        std::string_view selection_source) {
  RoleWorkspaceTrace trace;
  // One configured path is enough to mark the role as overriding, and that later outranks the
  // project when the resolution source is named.
  const bool overriding = present(runtime.working_directory) ||
                          present(runtime.instructions_file_path) ||
                          present(assets.agents_md_path) || present(assets.heartbeat_md_path) ||
                          present(assets.tools_md_path) || present(assets.memory_path);
  if (project && project->workspace_root) trace.tried_paths.push_back(*project->workspace_root);
  // Keeps the first occurrence of each path, compared as plain text: "/w" and "/w/" would both be
  // listed. Nothing checks that a path exists; the list only shows the candidates in order of
  // precedence.
  auto try_path = [&](const std::optional<std::string>& path) {
    if (!path) return;
    if (std::find(trace.tried_paths.begin(), trace.tried_paths.end(), *path) ==
        trace.tried_paths.end()) {
      trace.tried_paths.push_back(*path);
    }
  };
  try_path(runtime.working_directory);
  try_path(runtime.instructions_file_path);
  try_path(assets.agents_md_path);
  try_path(assets.heartbeat_md_path);
  try_path(assets.tools_md_path);
  try_path(assets.memory_path);
  if (defaults) {
    for (const std::filesystem::path* p : {&defaults->role_dir, &defaults->agents_md,
                                           &defaults->heartbeat_md, &defaults->tools_md,
                                           &defaults->memory_md}) {
      try_path(path_text(*p));
    }
  }
  // Also true without a project, so the branches below test the project as well to tell a missing
  // root from a missing project.
  const bool root_blank = !project || !project->workspace_root || is_blank(*project->workspace_root);
  // Warnings do not exclude each other: a role with its own path in a project without a root gets
  // both warnings, while the source reads "role_override".
  if (overriding) trace.warnings.push_back("role_override_active");
  if (project && root_blank) {
    trace.warnings.push_back("project_workspace_root_missing");
  } else if (!project) {
    trace.warnings.push_back("project_not_selected");
  }
  if (overriding) {
    trace.resolution_source = "role_override";
  } else if (project) {
    trace.resolution_source = root_blank ? "project_missing_root" : "project_workspace";
  } else {
    trace.resolution_source = "no_project_context";
  }
  // The member pointer lets one lambda serve each default file. With neither a configured value
  // nor defaults the result is empty, which is what closes the workspace and heartbeat gates
  // later.
  auto or_default = [&](const std::optional<std::string>& given,
                        const std::filesystem::path RoleFilePaths::*member) {
    if (given) return given;
    return defaults ? path_text((*defaults).*member) : std::optional<std::string>();
  };
  // The project's root is not used here. It is reported in workspace_root and tried_paths, but the
  // working directory comes from the role's config or its default directory.
  trace.working_directory = or_default(runtime.working_directory, &RoleFilePaths::role_dir);
  // Three steps: the asset path, then the runtime's instructions file, then the default file.
  trace.agents_md_path = assets.agents_md_path ? assets.agents_md_path
                                               : or_default(runtime.instructions_file_path,
                                                            &RoleFilePaths::agents_md);
  trace.heartbeat_md_path = or_default(assets.heartbeat_md_path, &RoleFilePaths::heartbeat_md);
  trace.tools_md_path = or_default(assets.tools_md_path, &RoleFilePaths::tools_md);
  trace.memory_path = or_default(assets.memory_path, &RoleFilePaths::memory_md);
  trace.project_selection_source = std::string(selection_source);
  if (project) {
    trace.project_id = project->id;
    trace.project_name = project->name;
    trace.workspace_root = project->workspace_root;
  }
  return trace;
}

// Returns an error only when the requested project is unknown or the workspace defaults cannot be
// derived; any other obstacle is expressed in the returned state.
Result<RoleSchedulerState> compute_role_scheduler_state(
    CompanyRepository& repository, const CompanyRole& role,
    const std::optional<std::string>& requested_project_id, const RoleSchedulerLists& lists,
    std::string_view now) {
  // The lists are shared by a company's roles, so each must be narrowed to this role's unarchived
  // rows before the decisions below, which do not check that themselves.
  auto of_role = [&](const std::string& company, const std::string& role_id,
                     const std::optional<std::string>& archived) {
    return company == role.company_id && role_id == role.id && !archived;
  };
  std::vector<Project> projects;
  for (const Project& p : lists.projects) {
    if (p.company_id == role.company_id && !p.archived_at) projects.push_back(p);
  }
  std::vector<WorkflowBinding> bindings;
  for (const WorkflowBinding& b : lists.bindings) {
    // A binding without a role is compared as an empty id, so it belongs to no role that has one.
    if (of_role(b.company_id, b.company_role_id.value_or(std::string()), b.archived_at)) {
      bindings.push_back(b);
    }
  }
  std::vector<ExecutionPolicy> policies;
  for (const ExecutionPolicy& p : lists.policies) {
    if (of_role(p.company_id, p.company_role_id, p.archived_at)) policies.push_back(p);
  }
  std::vector<AgentAssignment> assignments;
  for (const AgentAssignment& a : lists.assignments) {
    if (of_role(a.company_id, a.company_role_id, a.archived_at)) assignments.push_back(a);
  }

  // Only the company's unarchived projects are offered, so requesting an archived one fails as if
  // it did not exist.
  NUVRA_TRY_LET(RoleProjectSelection selection,
                select_role_project(requested_project_id, projects, assignments, bindings));
  const std::optional<std::string> project_id =
      selection.project ? std::optional<std::string>(selection.project->id) : std::nullopt;
  const RoleRuntimeConfig runtime = role_runtime_config_view(role);
  const RoleAssetConfig assets = role_asset_config_view(role);
  NUVRA_TRY_LET(std::optional<RoleFilePaths> defaults,
                derive_role_workspace_defaults(repository, role, project_id));
  RoleSchedulerState state;
  state.role_id = role.id;
  state.company_id = role.company_id;
  state.workspace_trace =
      trace_role_workspace(selection.project, runtime, assets, defaults, selection.source);

  // Relies on newest-first order: the first match gives the last wake. The scan goes on because an
  // older run can still be open after a newer one has finished. Without a selected project, the
  // role's runs in all projects count.
  for (const RoleRun& run : lists.runs) {
    if (!role_run_matches(run, role.id, role.company_id, project_id)) continue;
    if (!state.last_wake_at) state.last_wake_at = run.started_at;
    if (!state.running_run_id && is_open_status(run.status)) state.running_run_id = run.id;
  }

  // Wider than the wake choice: an inactive workflow assignment or an unarchived binding is
  // enough. It separates a role that only lacks an active assignment, which waits, from one with
  // no workflow at all, which is blocked. An assignment chosen below always satisfies it too.
  const bool has_binding =
      std::any_of(bindings.begin(), bindings.end(),
                  [&](const WorkflowBinding& b) {
                    return b.status != "archived" && project_scope_matches(project_id, b.project_id);
                  }) ||
      std::any_of(assignments.begin(), assignments.end(), [&](const AgentAssignment& a) {
        return a.assignment_kind == "workflow" && project_scope_matches(project_id, a.project_id);
      });
  const std::optional<AgentAssignment> wake = choose_wake_assignment(assignments, project_id);
  if (wake) {
    state.wake_assignment_id = wake->id;
    state.wake_target_ref = wake->target_ref;
  }

  // Picks the policy whose autonomy mode is shown: the one the wake assignment names, whatever its
  // status, else the first active one, else the first in the list. The pointer refers into the
  // local `policies`, which must not change after this.
  const ExecutionPolicy* governing = nullptr;
  if (wake && wake->policy_id) {
    auto named = std::find_if(policies.begin(), policies.end(),
                              [&](const ExecutionPolicy& p) { return p.id == *wake->policy_id; });
    if (named != policies.end()) governing = &*named;
  }
  if (!governing) {
    auto active = std::find_if(policies.begin(), policies.end(),
                               [](const ExecutionPolicy& p) { return p.status == "active"; });
    if (active != policies.end()) {
      governing = &*active;
    } else if (!policies.empty()) {
      governing = &policies.front();
    }
  }
  state.autonomy_mode = governing ? policy_autonomy_mode(*governing) : "supervised";
  if (state.autonomy_mode.empty()) state.autonomy_mode = "supervised";

  // Judged apart from the governing policy. If the assignment names a policy that is not among the
  // role's, another active one may supply the mode above, yet this is false and the role is
  // blocked. No assignment or no named policy passes.
  const bool policy_holds =
      !wake || !wake->policy_id ||
      std::any_of(policies.begin(), policies.end(), [&](const ExecutionPolicy& p) {
        return p.id == *wake->policy_id && p.status == "active";
      });
  const bool approval_pending =
      std::any_of(lists.approvals.begin(), lists.approvals.end(), [&](const ApprovalRecord& a) {
        // approval_concerns_role does not look at the company, so it is compared here; an approval
        // without a company never matches.
        return a.company_id == std::optional<std::string>(role.company_id) &&
               a.status == "pending" && approval_concerns_role(a, role.id, project_id, assignments);
      });
  const bool workspace_resolved = state.workspace_trace.working_directory.has_value();
  const bool heartbeat = state.workspace_trace.heartbeat_md_path.has_value();
  const bool runtime_configured = runtime.adapter_type.has_value() || runtime.command.has_value();
  const bool role_active = role.status == "active";
  const bool open_run = state.running_run_id.has_value();

  // A passing gate drops the other two texts, which is why the passing workflow gate can be given
  // empty ones.
  auto gate = [](std::string key, bool passes, std::string otherwise, std::string reason) {
    if (passes) return RoleSchedulerGate{std::move(key), "pass", std::nullopt};
    return RoleSchedulerGate{std::move(key), std::move(otherwise), std::move(reason)};
  };
  // Each gate is evaluated even after another has failed, so the list shows every obstacle at
  // once, while last_skip_reason names just one.
  state.gates = {
      gate("role_status", role_active, "blocked", "role_not_active"),
      wake ? gate("workflow_assignment", true, "", "")
           : (has_binding ? gate("workflow_assignment", false, "waiting",
                                 "no_active_workflow_assignment")
                          : gate("workflow_assignment", false, "blocked", "no_workflow_binding")),
      gate("policy", policy_holds, "blocked", "policy_not_active"),
      gate("approval", !approval_pending, "waiting", "approval_pending"),
      gate("workspace", workspace_resolved, "waiting", "no_workspace_resolved"),
      gate("runtime", runtime_configured, "waiting", "no_runtime_configured"),
      gate("heartbeat", heartbeat, "waiting", "heartbeat_disabled"),
      gate("concurrency", !open_run, "blocked", "run_in_progress"),
  };

  // An open run outranks everything else: an inactive role with one reports "run_in_progress",
  // though its role_status gate is blocked as well.
  if (open_run) {
    state.last_skip_reason = "run_in_progress";
    state.status = "blocked";
    state.can_wake_now = false;
  } else if (!role_active) {
    state.last_skip_reason = "role_not_active";
    state.status = "blocked";
    state.can_wake_now = false;
  } else {
    // The order sets which reason is reported. With an approval pending and no heartbeat file, the
    // reason is "approval_pending".
    if (!wake) {
      state.last_skip_reason = has_binding ? "no_active_workflow_assignment" : "no_workflow_binding";
    } else if (!policy_holds) {
      state.last_skip_reason = "policy_not_active";
    } else if (approval_pending) {
      state.last_skip_reason = "approval_pending";
    } else if (!workspace_resolved) {
      state.last_skip_reason = "no_workspace_resolved";
    } else if (!runtime_configured) {
      state.last_skip_reason = "no_runtime_configured";
    } else if (!heartbeat) {
      state.last_skip_reason = "heartbeat_disabled";
    }
    // Blocked is tested before waiting, so an inactive named policy outweighs a pending approval.
    // A missing heartbeat alone gives "skipped", although its gate reads "waiting".
    if ((!has_binding && !wake) || !policy_holds) {
      state.status = "blocked";
    } else if (!wake || approval_pending || !workspace_resolved || !runtime_configured) {
      state.status = "waiting";
    } else if (!heartbeat) {
      state.status = "skipped";
    } else {
      state.status = "ready";
    }
    // Looks at fewer conditions than the status: with only the workspace unresolved, the status is
    // "waiting" and this is still true. Code that needs every gate passed must test for "ready".
    state.can_wake_now = wake.has_value() && policy_holds && !approval_pending;
  }
  if (state.status == "ready") state.next_wake_at = std::string(now);
  state.concurrency_lock_state = open_run ? "locked" : "unlocked";
  state.project_id = project_id;
  if (selection.project) state.project_name = selection.project->name;
  state.heartbeat_enabled = heartbeat;
  state.workspace_resolution_source = state.workspace_trace.resolution_source;
  return state;
}

}  // namespace nuvra::domain::company
