// Handlers of the live artifact commands. The writing bodies run on the blocking pool under
// the command's name; reads, lists, workspace state and maintenance run in the dispatch call.
// No handler passes the read-only guard: the store's creation of the default project is the
// one place where read-only mode refuses these commands.
#include "commands/live_artifacts/live_artifact_commands.h"

#include <algorithm>
#include <mutex>

#include "commands/chat/runtime_text_prompt.h"
#include "commands/connectors/connection_commands.h"
#include "commands/connectors/route_entry.h"
#include "commands/live_artifacts/office_preview.h"
#include "domain/company/project_workspace.h"
#include "domain/company/workspace_access.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/live_artifacts/artifact_names.h"
#include "domain/live_artifacts/capability_bridge.h"
#include "domain/live_artifacts/connection_sources.h"
#include "domain/live_artifacts/display_titles.h"
#include "domain/live_artifacts/maintenance.h"
#include "domain/live_artifacts/preview_export.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/share.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/versions.h"
#include "domain/live_artifacts/visible_files.h"
#include "domain/live_artifacts/workspace_state.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::live_artifacts {
namespace {

namespace la = domain::live_artifacts;
using invoke::json_arg;

// The artifact's own project, or, for an artifact of the default project (which names no
// project), that project: the access check has a project to decide on either way.
Result<std::optional<la::LiveArtifactShareExport>> export_share(
    const la::LiveArtifactExportShareInput& input) {
  // An unknown id gives an empty result, not an error, and returns before the database is opened.
  NUVRA_TRY_LET(auto record, la::load_live_artifact_record(trim(input.artifact_id)));
  if (!record) return std::optional<la::LiveArtifactShareExport>();
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  std::optional<std::string> project = record->project_id;
  if (!project) {
    // If the lookup yields nothing, the project stays empty and the access check below is called
    // without one; the check itself is not skipped.
    if (auto found = domain::company::find_default_project_id(c, std::nullopt)) project = *found;
  }
  // A refusal returns here, before the export is called, so nothing is exported for a project the
  // check rejects.
  NUVRA_TRY(domain::company::check_workspace_access(
      c, project ? std::optional<std::string_view>(*project) : std::nullopt));
  // The export gets the same trimmed id that the record was loaded with, so the access decision
  // and the export concern the same artifact.
  la::LiveArtifactExportShareInput trimmed = input;
  trimmed.artifact_id = std::string(trim(input.artifact_id));
  return la::export_live_artifact_share(trimmed);
}

Result<std::optional<la::LiveArtifactRecord>> get_artifact(const std::string& artifact_id) {
  NUVRA_TRY_LET(auto record, la::load_live_artifact_record(trim(artifact_id)));
  if (!record) return record;
  // The title step works on a list, so the single record is wrapped in one. A get therefore shows
  // the same title as the list command. The record has been moved from and must not be used after
  // this.
  std::vector<la::LiveArtifactRecord> one{std::move(*record)};
  NUVRA_TRY(la::apply_live_artifact_display_titles(one));
  return std::optional<la::LiveArtifactRecord>(std::move(one.front()));
}

// A missing query is replaced by a default one. An error in the title step fails the whole list
// instead of returning records with unadjusted titles.
Result<std::vector<la::LiveArtifactRecord>> list_artifacts(
    const std::optional<la::LiveArtifactListQuery>& query) {
  NUVRA_TRY_LET(auto records, la::list_live_artifacts(query.value_or(la::LiveArtifactListQuery{})));
  NUVRA_TRY(la::apply_live_artifact_display_titles(records));
  return records;
}

namespace svc = domain::connectors::service;

// Connection sources of live artifacts resolve their route through the connection commands'
// entry and read through the pinned runner, as every other caller does.
class CommandConnectionSources final : public la::ConnectionSourceServices {
 public:
  Result<la::ResolvedConnectionRoute> execute_connection_action_request(
      const la::ConnectionRouteRequest& request) const override {
    // The fields are given by position, so their order must follow the target struct; a new member
    // in its middle would shift the values. The last two are left unset because the source request
    // has nothing for them.
    return connectors::execute_connection_action_request(
        {request.capability_id, request.role_id, request.project_id, request.scope_kind,
         request.scope_id, request.resource_ids, std::nullopt, std::nullopt});
  }
  Result<la::ConnectionActionRunResult> run_connection_action_with_board_context(
      const svc::ExecuteConnectionCapabilityInput& request, const boost::json::value& input,
      const svc::ConnectionActionContext& context) const override {
    // The request is const, so a copy is changed. The separate input and context replace whatever
    // the request carried in those two fields.
    svc::ExecuteConnectionCapabilityInput run = request;
    run.input_json = input;
    run.invocation_context = context;
    // A failed run returns its error here, so the flattening below works only on a real outcome.
    NUVRA_TRY_LET(svc::ConnectorActionResult outcome,
                  svc::run_pinned_connection_action(connectors::connection_action_services(),
                                                    std::move(run)));
    // A reference into the outcome, which must stay alive while the fields are copied. The two
    // moves further down take other members, so the route remains intact.
    const auto& route = outcome.route;
    la::ConnectionActionRunResult out;
    out.capability_id = outcome.capability_id;
    out.route_id = route.route_id;
    out.connector_id = route.connector_id;
    out.connection_instance_id = route.instance.id;
    out.grant_id = route.grant.id;
    out.scope_kind = route.scope_match.scope_kind;
    out.scope_id = route.scope_match.scope_id;
    out.scope_source = route.scope_match.source;
    // A route need not have a resource; without one, the resource id and label keep their initial
    // values.
    if (route.resource) {
      out.resource_id = route.resource->id;
      out.resource_label = route.resource->display_name;
    }
    out.label = route.instance.display_name;
    out.status = outcome.status;
    out.message = outcome.message;
    out.output = std::move(outcome.output_json);
    out.details = std::move(outcome.detail_json);
    return out;
  }
};

// For commands whose pool label equals their name. Commands with a different label call the
// table's function directly.
template <class Body, class Arg>
Status blocking(invoke::CommandTable& table, std::string name, Body body, Arg arg) {
  // The label is copied before the name is moved into the call; both are handed over as separate
  // strings.
  std::string label = name;
  return invoke::add_blocking_command(table, std::move(name), std::move(label), std::move(body),
                                      std::move(arg));
}

}  // namespace

void install_live_artifact_connection_sources() {
  // Static, so the address passed on stays valid until the program ends. The object holds no data
  // of its own, which makes sharing it between callers simple.
  static const CommandConnectionSources sources;
  la::install_connection_source_services(&sources);
}

// The first registration that fails ends the function with its error, and the commands added
// before it stay in the table. The quoted argument names are the JSON members a caller sends, so
// changing one breaks that caller.
Status register_live_artifact_commands(invoke::CommandTable& table) {
  NUVRA_TRY(blocking(
      table, "live_artifact_create",
      [](const la::LiveArtifactCreateInput& input) { return la::create_live_artifact(input); },
      json_arg<la::LiveArtifactCreateInput>("input")));
  NUVRA_TRY(blocking(
      table, "live_artifact_update",
      [](const la::LiveArtifactUpdateInput& input) {
        return la::refresh_live_artifact_revision(input);
      },
      json_arg<la::LiveArtifactUpdateInput>("input")));
  NUVRA_TRY(blocking(
      table, "live_artifact_create_version",
      [](const la::LiveArtifactCreateVersionInput& input) {
        return la::create_live_artifact_version(input);
      },
      json_arg<la::LiveArtifactCreateVersionInput>("input")));
  NUVRA_TRY(blocking(
      table, "live_artifact_archive",
      [](const std::string& artifact_id) { return la::archive_live_artifact(artifact_id); },
      json_arg<std::string>("artifactId")));
  NUVRA_TRY(blocking(
      table, "live_artifact_pin_project",
      [](const la::LiveArtifactPinProjectInput& input) {
        return la::pin_live_artifact_project(input);
      },
      json_arg<la::LiveArtifactPinProjectInput>("input")));
  // The function is registered by name instead of through a lambda because it does more than
  // forward: it holds the access check.
  NUVRA_TRY(blocking(table, "live_artifact_export_share", export_share,
                     json_arg<la::LiveArtifactExportShareInput>("input")));
  NUVRA_TRY(blocking(
      table, "live_artifact_export_preview",
      [](const la::LiveArtifactExportPreviewInput& input) {
        return la::export_live_artifact_preview(input);
      },
      json_arg<la::LiveArtifactExportPreviewInput>("input")));
  // Begin, commit and cancel are three separate calls, and nothing is kept between them in this
  // layer. Commit and cancel must get what they need from their own input and from what the domain
  // has stored.
  NUVRA_TRY(blocking(
      table, "live_artifact_begin_refresh",
      [](const std::string& artifact_id) {
        return la::prepare_live_artifact_refresh_dirs(artifact_id);
      },
      json_arg<std::string>("artifactId")));
  NUVRA_TRY(blocking(
      table, "live_artifact_commit_refresh",
      [](const la::LiveArtifactCommitRefreshInput& input) {
        return la::commit_live_artifact_refresh(input);
      },
      json_arg<la::LiveArtifactCommitRefreshInput>("input")));
  NUVRA_TRY(blocking(
      table, "live_artifact_cancel_refresh",
      [](const la::LiveArtifactCancelRefreshInput& input) {
        return la::cancel_live_artifact_refresh(input);
      },
      json_arg<la::LiveArtifactCancelRefreshInput>("input")));
  // The two office previews bypass the helper because their label carries a chat_office prefix and
  // so differs from the command name.
  NUVRA_TRY(invoke::add_blocking_command(table, "render_office_live_artifact_preview",
                                         "chat_office.render_office_live_artifact_preview",
                                         render_office_live_artifact_preview,
                                         json_arg<ChatOfficeLiveArtifactRenderRequest>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "render_office_deck_preview", "chat_office.render_office_deck_preview",
      render_office_deck_preview, json_arg<domain::chat_office::OfficeDeckRenderInput>("input")));

  NUVRA_TRY(invoke::add_blocking_command(
      table, "live_artifact_visible_path", "live_artifact_visible_path",
      [](std::string path) -> Result<std::optional<std::string>> {
        // The page hands paths in either separator; every miss is null, never an error.
        std::string text(trim(path));
        std::replace(text.begin(), text.end(), '\\', '/');
        // The search gets the text with forward slashes and without outer blanks, so a path copied
        // with backslashes can still be found.
        auto found = la::find_live_artifact_visible_file(text);
        if (!found) return std::optional<std::string>();
        return std::optional<std::string>(found->string());
      },
      json_arg<std::string>("path")));
  NUVRA_TRY(invoke::add_sync_command(table, "live_artifact_get", get_artifact,
                                     json_arg<std::string>("artifactId")));
  // The query is optional in the arguments, and the handler turns a missing one into a default
  // query.
  NUVRA_TRY(invoke::add_sync_command(table, "live_artifact_list", list_artifacts,
                                     json_arg<std::optional<la::LiveArtifactListQuery>>("query")));
  // The id is trimmed at this level, as for the get command, so blanks around it do not turn a
  // known artifact into an unknown one.
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_list_versions",
      [](const std::string& artifact_id) {
        return la::list_live_artifact_versions(trim(artifact_id));
      },
      json_arg<std::string>("artifactId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_restore_version",
      [](const la::LiveArtifactRestoreVersionInput& input) {
        return la::restore_live_artifact_version(input);
      },
      json_arg<la::LiveArtifactRestoreVersionInput>("input")));
  // Here and in the doctor and quality report commands, a missing query is replaced by a default
  // one before the domain is called, so the domain functions take a plain query.
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_workspace_index",
      [](const std::optional<la::LiveArtifactWorkspaceIndexQuery>& query) {
        return la::build_live_artifact_workspace_index(
            query.value_or(la::LiveArtifactWorkspaceIndexQuery{}));
      },
      json_arg<std::optional<la::LiveArtifactWorkspaceIndexQuery>>("query")));
  // A missing workspace id is passed on as missing and no default is chosen here, so the domain
  // decides what it covers.
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_reconcile",
      [](const std::optional<std::string>& workspace_id) {
        return la::reconcile_live_artifacts(workspace_id);
      },
      json_arg<std::optional<std::string>>("workspaceId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_doctor",
      [](const std::optional<la::LiveArtifactDoctorQuery>& query) {
        return la::run_live_artifact_doctor(query.value_or(la::LiveArtifactDoctorQuery{}));
      },
      json_arg<std::optional<la::LiveArtifactDoctorQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_quality_report",
      [](const std::optional<la::LiveArtifactQualityReportQuery>& query) {
        return la::build_live_artifact_quality_report(
            query.value_or(la::LiveArtifactQualityReportQuery{}));
      },
      json_arg<std::optional<la::LiveArtifactQualityReportQuery>>("query")));
  // The policy is not optional, unlike the queries above: what to collect has to come from the
  // caller, and no default is filled in here.
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_gc_refresh_trail",
      [](const la::LiveArtifactRefreshGcPolicy& policy) {
        return la::gc_live_artifact_refresh_trail(policy);
      },
      json_arg<la::LiveArtifactRefreshGcPolicy>("policy")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_get_workspace_state",
      [](const std::string& artifact_id) {
        return la::get_live_artifact_workspace_state(trim(artifact_id));
      },
      json_arg<std::string>("artifactId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_update_workspace_state",
      [](const la::LiveArtifactWorkspaceStateUpdateInput& input) {
        return la::update_live_artifact_workspace_state(input);
      },
      json_arg<la::LiveArtifactWorkspaceStateUpdateInput>("input")));
  // The reply is whatever the reset returns, so any state it reports reaches the caller without a
  // second read.
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_reset_workspace_state",
      [](const std::string& artifact_id) {
        return la::reset_live_artifact_workspace_state(trim(artifact_id));
      },
      json_arg<std::string>("artifactId")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_export_workspace_state",
      [](const la::LiveArtifactWorkspaceStateExportInput& input) {
        return la::export_live_artifact_workspace_state(input);
      },
      json_arg<la::LiveArtifactWorkspaceStateExportInput>("input")));
  // The plain JSON argument is not used here: this decoder is also told about the member
  // sourcesJson and the field sources_text that belongs to it. Going back to the plain one would
  // lose that handling.
  NUVRA_TRY(invoke::add_sync_command(
      table, "live_artifact_resolve_sources",
      [](const la::LiveArtifactResolveSourcesInput& input) {
        return la::refresh_live_artifact_connection_source(input);
      },
      invoke::record_arg_keeping_doubled_member(
          "input", "sourcesJson", &la::LiveArtifactResolveSourcesInput::sources_text)));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "user_artifact_names", "user_artifact_names",
      [](const std::vector<std::string>& ids) -> Result<boost::json::value> {
        // Loads the whole set of names and then keeps the requested ones. An id without a name is
        // simply absent from the answer, and an id asked for twice appears once.
        NUVRA_TRY_LET(auto names, la::user_artifact_names());
        boost::json::object out;
        for (auto& [id, title] : names)
          if (std::ranges::find(ids, id) != ids.end()) out[id] = title;
        return boost::json::value(std::move(out));
      },
      json_arg<std::vector<std::string>>("ids")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resolve_artifact_names", "resolve_artifact_names",
      [](std::vector<la::NameRequest> items) -> Result<boost::json::value> {
        // One resolution at a time in the process, so two batches never ask the model for
        // the same artifact at once.
        static std::mutex resolution;
        // Held until the handler returns, so it covers the database work and the model calls. A
        // second batch waits that whole time, which is why this must stay on the blocking pool and
        // out of the dispatch call.
        const std::lock_guard hold(resolution);
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        // The domain gets the model as a function and so needs no knowledge of the chat commands.
        // A failed request becomes the function's own error, and from an answer only the text is
        // passed on.
        const la::ArtifactNamingModel model = [](std::string_view prompt) -> Result<std::string> {
          NUVRA_TRY_LET(auto answer,
                        chat::run_structured_text_model_request(prompt, std::nullopt, true, 12000));
          return std::move(answer.text);
        };
        NUVRA_TRY_LET(auto names, la::resolve_artifact_names(c, items, model));
        boost::json::object out;
        // The pairs become one JSON object from id to title; if an id came twice, the later title
        // would stand.
        for (auto& [id, title] : names) out[id] = title;
        return boost::json::value(std::move(out));
      },
      json_arg<std::vector<la::NameRequest>>("items")));
  // The two arguments are bound by position: the JSON member id goes to the first parameter and
  // title to the second. Both are strings, so swapping them would still compile.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "rename_artifact", "rename_artifact",
      [](std::string artifact_id, std::string title) -> Result<boost::json::value> {
        // Tested here directly, so the refusal is the bare text read_only_mode and comes before
        // the rename is tried.
        if (storage::system_mode_is_read_only()) return fail("read_only_mode");
        NUVRA_TRY_LET(auto stored, la::rename_artifact(artifact_id, title));
        // A rename that leaves no stored title answers null, which a caller can tell apart from an
        // empty title. Both sides are written as JSON values so that the expression has one type.
        return stored ? boost::json::value(*stored) : boost::json::value(nullptr);
      },
      json_arg<std::string>("id"), json_arg<std::string>("title")));
  NUVRA_TRY(blocking(
      table, "live_artifact_invoke_capability",
      [](const la::LiveArtifactCapabilityBridgeInput& input) {
        // The bridge receives the runner as a function. It is the same pinned runner with the same
        // services as the connection sources above use, so both ways to an action follow the same
        // route rules.
        return la::invoke_live_artifact_capability(
            [](domain::connectors::service::ExecuteConnectionCapabilityInput request) {
              return domain::connectors::service::run_pinned_connection_action(
                  connectors::connection_action_services(), std::move(request));
            },
            input);
      },
      json_arg<la::LiveArtifactCapabilityBridgeInput>("input")));
  return ok();
}

// The family declares no states; what the handlers share, the naming lock and the connection
// sources, lives in function statics instead.
invoke::CommandFamily live_artifact_command_family() {
  return invoke::CommandFamily{
      .name = "live artifact", .register_commands = register_live_artifact_commands, .states = {}};
}

}  // namespace nuvra::commands::live_artifacts
