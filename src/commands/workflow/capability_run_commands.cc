// The writing bodies run on the blocking pool under the command's own name, each on its own
// connection; the store's immediate transactions put concurrent changes one after the other.
#include "commands/workflow/capability_run_commands.h"

#include "domain/company/workspace_access.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace {

using invoke::json_arg;

// Written only by the system's own video production steps. Compared trimmed: the store keeps
// the type trimmed, so a padded one would be recorded as the reserved type.
Status reject_reserved_capability_event_type(const std::optional<std::string>& event_type) {
  if (event_type && trim(*event_type) == "video.production.postflight") {
    return fail("capability_run_event_reserved_for_video_postflight");
  }
  return ok();
}

// Creating, moving or adding to a run starts execution in its project.
Status check_project_access(storage::Connection& c, const std::optional<std::string>& project) {
  NUVRA_TRY(domain::company::request_workspace_access(
      c, project ? std::optional<std::string_view>(*project) : std::nullopt,
      domain::company::MemberAction::kStartExecution));
  return ok();
}

// The run named by the trimmed id, after the write-access check of its project; a blank id
// names no run either. The caller's connection then serves the change as well.
Status require_accessible_capability_run(storage::Connection& c, const std::string& run_id) {
  std::optional<wfc::CapabilityRunRecord> run;
  if (!trim(run_id).empty()) NUVRA_TRY_ASSIGN(run, wfc::get_capability_run(c, trim(run_id)));
  if (!run) return fail("capability run not found: {}", run_id);
  return check_project_access(c, run->project_id);
}

Result<std::optional<wfc::CapabilityRunRecord>> capability_run_get(const std::string& run_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return wfc::get_capability_run(c, trim(run_id));
}

Result<std::vector<wfc::CapabilityRunRecord>> capability_run_list(
    const std::optional<wfc::CapabilityRunListQuery>& query) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return wfc::list_capability_runs_with_ledger_link(c,
                                                    query.value_or(wfc::CapabilityRunListQuery{}));
}

Result<std::vector<wfc::CapabilityRunEvent>> capability_run_list_events(const std::string& run_id) {
  if (trim(run_id).empty()) return fail("运行 ID不能为空");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return wfc::list_capability_run_events(c, trim(run_id));
}

template <class Body, class Arg>
Status blocking(invoke::CommandTable& table, std::string name, Body body, Arg arg) {
  std::string label = name;
  return invoke::add_blocking_command(table, std::move(name), std::move(label), std::move(body),
                                      std::move(arg));
}

}  // namespace

Result<wfc::CapabilityRunRecord> capability_run_create_checked(
    const wfc::CreateCapabilityRunInput& input) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(check_project_access(
      c,
      trimmed_non_blank_owned(input.project_id ? std::optional<std::string_view>(*input.project_id)
                                               : std::nullopt)));
  return wfc::create_capability_run(c, input);
}

Result<wfc::CapabilityRunRecord> capability_run_transition_checked(
    const wfc::CapabilityRunTransitionInput& input) {
  NUVRA_TRY(reject_reserved_capability_event_type(input.event_type));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(require_accessible_capability_run(c, input.run_id));
  return wfc::transition_capability_run(c, input);
}

Result<wfc::CapabilityRunEvent> capability_run_append_event_checked(
    const wfc::AppendCapabilityRunEventInput& input) {
  NUVRA_TRY(reject_reserved_capability_event_type(input.event_type));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(require_accessible_capability_run(c, input.run_id));
  return wfc::append_capability_run_event_committed(c, input);
}

Status register_capability_run_commands(invoke::CommandTable& table) {
  NUVRA_TRY(blocking(table, "capability_run_create", capability_run_create_checked,
                     json_arg<wfc::CreateCapabilityRunInput>("input")));
  NUVRA_TRY(blocking(table, "capability_run_transition", capability_run_transition_checked,
                     json_arg<wfc::CapabilityRunTransitionInput>("input")));
  NUVRA_TRY(blocking(table, "capability_run_append_event", capability_run_append_event_checked,
                     json_arg<wfc::AppendCapabilityRunEventInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "capability_run_get", capability_run_get,
                                     json_arg<std::string>("runId")));
  NUVRA_TRY(
      invoke::add_sync_command(table, "capability_run_list", capability_run_list,
                               json_arg<std::optional<wfc::CapabilityRunListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(table, "capability_run_list_events",
                                     capability_run_list_events, json_arg<std::string>("runId")));
  return ok();
}

}  // namespace nuvra::commands::workflow
