// Handlers and bodies of the workflow definition commands.
#include "commands/workflow/workflow_commands.h"

#include "commands/workflow/adapter_commands.h"
#include "commands/workflow/agent_step_commands.h"
#include "commands/workflow/capability_run_commands.h"
#include "commands/workflow/media_job_commands.h"
#include "commands/workflow/spreadsheet_commands.h"
#include "commands/workflow/template_plugin_commands.h"
#include "commands/workflow/workflow_run_commands.h"
#include "commands/workflow/workflow_version_commands.h"

#include <fmt/format.h>

#include "commands/workflow/live_artifact_nodes.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/node_predicates.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_validation.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::workflow {

namespace wf = domain::workflow;
using invoke::json_arg;

namespace {

// Reads, creates, replaces, deletes and checks stored workflow definitions, and registers the
// commands for that along with those of the neighbouring workflow groups. Create and update share
// one path: refuse in read-only mode, validate the draft as sent, raise assistant step timeouts,
// compare with what is stored, write, then append an audit line. The version number links updates:
// a caller names the version it read, and the next one is derived from it. Errors leave through
// Result, so a failed step ends a command before the later ones.
constexpr std::string_view kInvalidDraft = "workflow 校验失败，请先修复错误项";

void audit(std::string_view category, std::string_view workflow_id) {
  storage::append_manager_audit_line(category, fmt::format("workflow_id={}", workflow_id));
}

}  // namespace

wf::WorkflowValidationResult validate_workflow_draft(const wf::WorkflowDefinitionDraft& draft) {
  // Version 1 and the empty timestamps only fill the record for the validator; nothing built here
  // is stored. A draft without an id is checked with an empty one.
  wf::WorkflowDefinition definition =
      wf::workflow_definition_from_draft(draft, draft.id.value_or(""), 1, "", "");
  return wf::validate_workflow_definition(wf::current_validation_services(), definition);
}

// Assistant steps get at least their hour: a short timeout written for an in-process step would
// cancel them long before an answer could come.
wf::WorkflowDefinitionDraft workflow_draft_with_agent_step_timeouts(
    wf::WorkflowDefinitionDraft draft) {
  wf::normalize_agent_step_timeouts(draft.nodes, wf::current_validation_services());
  return draft;
}

WorkflowSummaryView workflow_summary_of_definition(const wf::WorkflowDefinition& definition) {
  // The role count stays empty here and reads as null in the JSON; workflow_list fills it in
  // afterwards.
  return {definition.id,     definition.name,       definition.version,
          definition.status, definition.updated_at, std::nullopt};
}

Result<WorkflowDetailView> workflow_get(const std::string& workflow_id) {
  NUVRA_TRY_LET(auto found, wf::find_workflow_definition(workflow_id));
  if (!found) return fail("workflow 不存在: {}", workflow_id);
  // Braced initialisers run left to right, so the summary copies its fields before the definition
  // is moved out. Swapping the members would summarise a moved-from record.
  return WorkflowDetailView{workflow_summary_of_definition(*found), std::move(*found)};
}

Result<WorkflowCreated> workflow_create(const wf::WorkflowDefinitionDraft& draft) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.create"));
  // The caller gets one fixed sentence here; the separate issues come from workflow_validate.
  if (!validate_workflow_draft(draft).valid) return fail(std::string(kInvalidDraft));
  const wf::WorkflowDefinitionDraft payload = workflow_draft_with_agent_step_timeouts(draft);
  // Blankness only decides whether a new id is made. An id that is kept is not trimmed: " keep "
  // is stored and returned with both spaces.
  std::string id = payload.id && !is_blank(*payload.id) ? *payload.id : wf::new_workflow_id();
  NUVRA_TRY_LET(auto existing, wf::find_workflow_definition(id));
  if (existing) return fail("workflow 已存在: {}", id);
  const std::string now = now_rfc3339();
  NUVRA_TRY(
      wf::insert_workflow_definition(wf::workflow_definition_from_draft(payload, id, 1, now, now)));
  audit("workflow.create", id);
  return WorkflowCreated{id};
}

Result<bool> workflow_update(const std::string& workflow_id,
                             const wf::WorkflowDefinitionDraft& draft,
                             std::uint32_t expected_version) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.update"));
  if (!validate_workflow_draft(draft).valid) return fail(std::string(kInvalidDraft));
  const wf::WorkflowDefinitionDraft payload = workflow_draft_with_agent_step_timeouts(draft);
  NUVRA_TRY_LET(auto stored, wf::find_workflow_definition(workflow_id));
  if (!stored) return fail("workflow 不存在: {}", workflow_id);
  // A draft based on version 3 while version 1 is stored is refused as "workflow_version_conflict:
  // expected=3, actual=1", before anything is written.
  if (expected_version != stored->version) {
    return fail(wf::version_conflict_message(expected_version, stored->version));
  }
  // The id comes from the command's own argument, so an id inside the payload has no effect. The
  // creation time is carried over, and a first update takes the version from 1 to 2.
  wf::WorkflowDefinition next = wf::workflow_definition_from_draft(
      payload, workflow_id, wf::next_workflow_version(expected_version), stored->created_at,
      now_rfc3339());
  // A draft with a blank status keeps the stored one, so a rename cannot clear it.
  if (is_blank(next.status)) next.status = stored->status;
  // The expected version goes with the write too, because the lookup above is a separate step. A
  // false result is passed on and leaves no audit line.
  NUVRA_TRY_LET(auto replaced, wf::update_workflow_definition(workflow_id, expected_version, next));
  if (replaced) audit("workflow.update", workflow_id);
  return replaced;
}

Result<bool> workflow_delete(const std::string& workflow_id) {
  NUVRA_TRY(storage::guard_read_only_write("workflow.delete"));
  {
    NUVRA_TRY_LET(auto c, storage::open_app_database());
    NUVRA_TRY_LET(auto active, wf::count_active_workflow_runs(c, workflow_id));
    if (active > 0) {
      return fail("workflow_has_active_runs: workflow={}, count={}", workflow_id, active);
    }
  }
  NUVRA_TRY_LET(auto removed, wf::delete_workflow_definition(workflow_id));
  if (removed) audit("workflow.delete", workflow_id);
  return removed;
}

Result<wf::WorkflowDefinitionDraft> WorkflowDraftArg::read(
    const invoke::Invocation& invocation) const {
  NUVRA_TRY_LET(wf::WorkflowDefinitionDraft draft,
                invoke::arg<wf::WorkflowDefinitionDraft>(invocation, key));
  // Comes after the normal parse, so an argument that does not parse reports that first. The
  // check's error is reworded as an invalid-arguments message naming the key and the command.
  if (auto nodes = invoke::doubled_key_member(invocation, key, {"nodes"})) {
    Status checked = check_live_artifact_node_source_texts(draft.nodes, *nodes);
    if (!checked) {
      return fail(invoke::invalid_args(key, invocation.command, checked.error().text()));
    }
  }
  return draft;
}

Status register_workflow_commands(invoke::CommandTable& table) {
  // Argument readers are listed in the order of the handler's parameters. The first registration
  // that fails ends the function, leaving the later groups unregistered.
  NUVRA_TRY(invoke::add_sync_command(table, "workflow_get", workflow_get,
                                     json_arg<std::string>("workflowId")));
  NUVRA_TRY(invoke::add_sync_command(table, "workflow_create", workflow_create,
                                     workflow_draft_arg("payload")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "workflow_update", workflow_update, json_arg<std::string>("workflowId"),
      workflow_draft_arg("payload"), json_arg<std::uint32_t>("expectedVersion")));
  NUVRA_TRY(invoke::add_sync_command(table, "workflow_delete", workflow_delete,
                                     json_arg<std::string>("workflowId")));
  // Has no read-only guard, so drafts can still be checked while writes are refused.
  NUVRA_TRY(invoke::add_sync_command(
      table, "workflow_validate",
      [](const wf::WorkflowDefinitionDraft& draft) { return validate_workflow_draft(draft); },
      workflow_draft_arg("draft")));
  NUVRA_TRY(register_workflow_run_commands(table));
  NUVRA_TRY(register_workflow_version_commands(table));
  NUVRA_TRY(register_agent_step_commands(table));
  NUVRA_TRY(register_capability_run_commands(table));
  NUVRA_TRY(register_media_job_commands(table));
  NUVRA_TRY(register_spreadsheet_commands(table));
  NUVRA_TRY(register_template_plugin_commands(table));
  NUVRA_TRY(register_adapter_commands(table));
  return ok();
}

invoke::CommandFamily workflow_command_family() {
  return invoke::CommandFamily{
      .name = "workflow", .register_commands = register_workflow_commands, .states = {}};
}

}  // namespace nuvra::commands::workflow
