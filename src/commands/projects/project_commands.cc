// Project member admission, project deliverables and app capsule commands.
#include "commands/projects/project_commands.h"

#include <boost/json.hpp>

#include "commands/projects/app_capsule_commands.h"
#include "commands/projects/company_commands.h"
#include "commands/projects/role_binding_commands.h"
#include "commands/projects/role_workspace_commands.h"
#include "commands/projects/setup_draft_commands.h"
#include "domain/app_capsules/detection.h"
#include "domain/company/company_deliverables.h"
#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "domain/company/project_role_work.h"
#include "domain/company/workspace_access.h"
#include "domain/live_artifacts/display_titles.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/workflow/local_document_index.h"
#include "domain/workflow/workflow_run_service.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::commands::projects {

using invoke::json_arg;

namespace {

// The scheduled tasks and workflow runs the role work page reads, from their own stores.
domain::company::ProjectRoleWorkSources role_work_sources() {
  namespace co = domain::company;
  // Hands the page builder three functions in place of the stores themselves, so the company code
  // needs only the small records defined beside it. The functions capture nothing and stay valid
  // after this one returns.
  co::ProjectRoleWorkSources sources;
  sources.list_scheduled_tasks = []() -> Result<std::vector<co::RoleWorkScheduledTask>> {
    NUVRA_TRY_LET(auto listed, domain::scheduled_tasks::list_scheduled_tasks(std::nullopt));
    std::vector<co::RoleWorkScheduledTask> tasks;
    for (auto& t : listed) {
      // The members are filled by position, so the order here must match RoleWorkScheduledTask;
      // swapping two of the same type would still compile. The strings are moved out because the
      // listed rows are dropped right after.
      tasks.push_back({std::move(t.id), std::move(t.status), std::move(t.target_kind),
                       std::move(t.target_ref), std::move(t.project_id),
                       std::move(t.next_run_at)});
    }
    return tasks;
  };
  sources.list_scheduled_task_runs =
      [](std::string_view task_id,
         std::uint32_t limit) -> Result<std::vector<co::RoleWorkScheduledRun>> {
    // The caller chooses the limit and it is passed on unchanged. A failed read goes back as an
    // error, so it is not mistaken for a task that never ran.
    NUVRA_TRY_LET(auto listed, domain::scheduled_tasks::list_scheduled_task_runs(task_id, limit));
    std::vector<co::RoleWorkScheduledRun> runs;
    for (auto& r : listed) {
      // Only the run's id and the kind and id of what it started are passed on; these let the page
      // follow a scheduled run to its execution.
      runs.push_back({std::move(r.id), std::move(r.execution_ref_kind),
                      std::move(r.execution_ref_id)});
    }
    return runs;
  };
  sources.get_workflow_run =
      [](std::string_view run_id) -> Result<std::optional<co::RoleWorkWorkflowRun>> {
    NUVRA_TRY_LET(auto stored, domain::workflow::load_workflow_run(run_id));
    // A run that was never stored is a successful empty answer, not an error. The page can then
    // report the gap as a warning and still list the other work.
    if (!stored) return std::optional<co::RoleWorkWorkflowRun>();
    // Starts with the run's status and an empty node list; the loop below then adds the id and
    // status of each node run in their stored order.
    co::RoleWorkWorkflowRun run{stored->detail.run.status, {}};
    for (const auto& node : stored->detail.node_runs) run.nodes.push_back({node.node_id, node.status});
    return std::optional<co::RoleWorkWorkflowRun>(std::move(run));
  };
  return sources;
}

}  // namespace

// Adds the project commands to the table, then lets five other registrars add theirs. The first
// failure ends the function with its error, and what was added before stays in the table. Each
// handler gets its arguments from the json_arg entries in the order they are listed, and the text
// given there is the key the caller must send.
Status register_project_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(
      table, "project_member_admission_resolve",
      // The record keeps its keys in their declared order.
      [](ResolveProjectMemberAdmissionInput input)
          -> Result<domain::company::WorkScopeMembershipDecision> {
        // The connection is opened for this call and closed when the handler returns. If it cannot
        // be opened the call fails, so that case is never answered as a membership decision.
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        return domain::company::resolve_project_membership_owner(c, input.project_id,
                                                                 input.action);
      },
      json_arg<ResolveProjectMemberAdmissionInput>("input")));
  // The optional result leaves room for a successful answer without a record, kept apart from an
  // error.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "app_capsule_bind_project", "app_capsule_bind_project",
      [](const domain::app_capsules::AppCapsuleBindProjectInput& input)
          -> Result<std::optional<domain::app_capsules::AppCapsuleRecord>> {
        return domain::app_capsules::bind_app_capsule_project(input);
      },
      json_arg<domain::app_capsules::AppCapsuleBindProjectInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "app_capsule_detect_source", "app_capsule_detect_source",
      [](const AppCapsuleDetectSourceInput& input)
          -> Result<domain::app_capsules::AppCapsuleSourceDetection> {
        // The three inputs are optional and passed on as they came, so deciding what to do when
        // one is absent is left to the detection.
        return domain::app_capsules::describe_project_source_preview(
            input.source_path, input.source_html, input.content_kind);
      },
      json_arg<AppCapsuleDetectSourceInput>("input")));
  // The input is taken by value so that it can be moved into the domain call without copying its
  // texts.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_create_deliverable", "opc_create_deliverable",
      [](domain::company::OpcCreateDeliverableCommandInput input) {
        return domain::company::create_deliverable(std::move(input));
      },
      json_arg<domain::company::OpcCreateDeliverableCommandInput>("input")));
  // Takes three separate top-level arguments, not one "input" object. The company and project ids
  // have the same type, so their json_arg entries must keep the order of the handler's parameters;
  // a swap would compile and filter by the wrong id.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_list_deliverables", "opc_list_deliverables",
      invoke::reporting_background_failure([](std::optional<std::string> company_id,
                                              std::optional<std::string> project_id,
                                              std::optional<std::uint32_t> limit)
                                               -> Result<std::vector<domain::company::Deliverable>> {
        // Stored deliverables with the approvals and Work Pack run artifacts of the company.
        NUVRA_TRY_LET(auto listed, domain::company::list_company_deliverables_limited(
                                       company_id, project_id, limit,
                                       domain::workflow::local_document_index_sources()));
        // Each entry holds a pointer to the title inside listed, and the call below rewrites the
        // titles through it. The loop must therefore go by reference, and listed must not grow,
        // shrink or move until that call is done.
        std::vector<domain::live_artifacts::TitledArtifact> titled;
        for (auto& d : listed) {
          titled.push_back({domain::company::deliverable_display_artifact_id(d), &d.title});
        }
        // A failure to work out the titles fails the whole command, so the caller never gets a
        // list with only some titles replaced.
        NUVRA_TRY(domain::live_artifacts::apply_artifact_display_titles(titled));
        return listed;
      }),
      json_arg<std::optional<std::string>>("companyId"),
      json_arg<std::optional<std::string>>("projectId"),
      json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_project_role_work_list", "opc_project_role_work_list",
      [](const domain::company::ProjectRoleWorkQuery& query) {
        // The sources are built anew for each query and hold no state between calls.
        return domain::company::build_project_role_work_list(query, role_work_sources());
      },
      json_arg<domain::company::ProjectRoleWorkQuery>("query")));
  // Reads from the same document index sources as the list command above, so both cover the same
  // stores; a change of sources in one belongs in the other too.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_get_deliverable_summary", "opc_get_deliverable_summary",
      invoke::reporting_background_failure(
          [](std::optional<std::string> company_id, std::optional<std::string> project_id) {
            return domain::company::summarize_company_deliverables(
                company_id, project_id, domain::workflow::local_document_index_sources());
          }),
      json_arg<std::optional<std::string>>("companyId"),
      json_arg<std::optional<std::string>>("projectId")));
  // These registrars share the same table, so the commands they add are reached in the same way as
  // those above.
  NUVRA_TRY(register_app_capsule_commands(table));
  NUVRA_TRY(register_company_commands(table));
  NUVRA_TRY(register_role_binding_commands(table));
  NUVRA_TRY(register_role_workspace_commands(table));
  NUVRA_TRY(register_setup_draft_commands(table));
  return ok();
}

// Only carries the family's name and the function to call. Nothing is registered until the host
// calls that function with its table.
invoke::CommandFamily project_command_family() {
  return invoke::CommandFamily{.name = "projects", .register_commands = register_project_commands};
}

}  // namespace nuvra::commands::projects
