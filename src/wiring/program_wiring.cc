// The lists of command families, managed states and start-up tasks.
#include "wiring/program_wiring.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "audio_runtime/commands.h"
#include "commands/action_neighbours/neighbour_reads.h"
#include "commands/adapter/adapter_commands.h"
#include "commands/app_locale/app_locale.h"
#include "commands/app_update/update_coordinator.h"
#include "commands/assistant_browser/assistant_browser_commands.h"
#include "commands/assistant_policy/assistant_policy.h"
#include "commands/browser_extension/browser_extension_commands.h"
#include "commands/capability_runtime/capability_runtime_commands.h"
#include "commands/capability_runtime/image_generate_capability.h"
#include "commands/capability_runtime/media_jobs_worker.h"
#include "commands/chat/chat_admission.h"
#include "commands/chat/chat_commands.h"
#include "commands/chat/chat_state_commands.h"
#include "commands/chat/runtime_text_prompt.h"
#include "commands/chat_attachments/attachments.h"
#include "commands/chat_vision/chat_vision.h"
#include "commands/cloud_account/account_readers.h"
#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/cloud_requests.h"
#include "commands/cloud_account/device_session_refresh.h"
#include "commands/cloud_account/visual_review_client.h"
#include "commands/code_mode/code_mode_commands.h"
#include "commands/computer_use/computer_use_commands.h"
#include "commands/config/ai_provider_change.h"
#include "commands/config/comfyui_workflow_commands.h"
#include "commands/config/managed_gateway.h"
#include "commands/config/model_routing_commands.h"
#include "commands/config/settings_commands.h"
#include "commands/connectors/channel_runtime_commands.h"
#include "commands/connectors/connection_commands.h"
#include "commands/connectors/connectors_commands.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/connectors/projection_reads.h"
#include "commands/connectors/provider_pool_refresh.h"
#include "commands/context_memory/context_memory_commands.h"
#include "commands/context_memory/memory_maintenance.h"
#include "commands/dashboard/dashboard_commands.h"
#include "commands/data_analysis/dataset_commands.h"
#include "commands/design_boards/design_board_commands.h"
#include "commands/desktop_lifecycle/desktop_lifecycle_commands.h"
#include "commands/diagnostics/diagnostics_commands.h"
#include "commands/execution_ledger/execution_ledger_commands.h"
#include "commands/foreign_host_sessions/foreign_host_session_commands.h"
#include "commands/foreign_host_sessions/session_views.h"
#include "commands/hub/hub_commands.h"
#include "commands/installer/installer_commands.h"
#include "commands/knowledge/knowledge_commands.h"
#include "commands/knowledge/watch_commands.h"
#include "commands/lean_workspace_search/lean_workspace_search.h"
#include "commands/live_artifacts/live_artifact_commands.h"
#include "commands/mcp/mcp_commands.h"
#include "commands/mcp/plugin_candidates.h"
#include "commands/notes/note_commands.h"
#include "commands/nuvra_command/nuvra_command_commands.h"
#include "commands/nuvra_link/nuvra_link_commands.h"
#include "commands/nuvra_runtime/nuvra_runtime_commands.h"
#include "commands/opc_templates/work_pack_instances.h"
#include "commands/operations/audit_sources.h"
#include "commands/operations/operations_commands.h"
#include "commands/page_playtest/page_playtest.h"
#include "commands/personal_agents/personal_agent_commands.h"
#include "commands/personal_agents/personal_delegation.h"
#include "commands/plugin_import_plan/import_plan.h"
#include "commands/plugins/plugin_commands.h"
#include "commands/process/process_commands.h"
#include "commands/projects/project_commands.h"
#include "commands/provider_auth/provider_auth_commands.h"
#include "commands/provider_auth/provider_auth_sync.h"
#include "commands/quick_entry/quick_entry_snapshot.h"
#include "commands/runtime_layer/runtime_layer_commands.h"
#include "commands/sandbox/desktop/desktop_commands.h"
#include "commands/sandbox/lan/lan_commands.h"
#include "commands/sandbox/machine/machine_commands.h"
#include "commands/sandbox/settings/settings_commands.h"
#include "commands/scene_assets/scene_asset_commands.h"
#include "commands/scheduled_tasks/background_workers.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "commands/scheduled_tasks/scheduler.h"
#include "commands/service/service_commands.h"
#include "commands/skills/blocking_commands/install_commands.h"
#include "commands/skills/chat_catalog/catalog_refresh.h"
#include "commands/skills/practices/episodes/practice_episodes.h"
#include "commands/skills/practices/projects/practice_projects.h"
#include "commands/skills/practices/publish/practice_commands.h"
#include "commands/skills/practices/review/practice_review.h"
#include "commands/skills/practices/review/review_settings.h"
#include "commands/skills/skill_commands.h"
#include "commands/system_dictation/local_dictation.h"
#include "commands/system_live_metrics/system_live_metrics.h"
#include "commands/teams/team_commands.h"
#include "commands/teams/team_task.h"
#include "commands/template_packs/template_pack_pointer.h"
#include "commands/video_editor/audio_library/audio_library_commands.h"
#include "commands/video_editor/audio_mix_ffmpeg/loudness.h"
#include "commands/video_editor/cache/source_intelligence_commands.h"
#include "commands/video_editor/clip_faces/clip_faces_commands.h"
#include "commands/video_editor/code_component_commands.h"
#include "commands/video_editor/ingest_commands.h"
#include "commands/video_editor/project_store/video_project_commands.h"
#include "commands/video_editor/reference_breakdown/reference_breakdown_commands.h"
#include "commands/video_editor/render_job_commands.h"
#include "commands/video_editor/web_media/web_media_commands.h"
#include "commands/video_editor_drafts/video_editor_drafts.h"
#include "commands/visual_compare/visual_compare.h"
#include "commands/work_pack/registry.h"
#include "commands/workflow/workflow_commands.h"
#include "commands/workflow_templates/registry.h"
#include "domain/app_capsules/browser_handoff.h"
#include "domain/app_capsules/delivery_branch.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/connectors/adapters/agent_runtime/agent_runtime_adapter.h"
#include "domain/connectors/adapters/browser_automation/browser_catalog.h"
#include "domain/connectors/adapters/browser_automation/browser_route.h"
#include "domain/connectors/adapters/mcp_catalog/mcp_catalog.h"
#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/provider_pool/action_executor.h"
#include "domain/connectors/provider_pool/generated/a/letter_a.h"
#include "domain/connectors/provider_pool/generated/b/letter_b.h"
#include "domain/connectors/provider_pool/generated/c/letter_c.h"
#include "domain/connectors/provider_pool/generated/d/letter_d.h"
#include "domain/connectors/provider_pool/generated/e/letter_e.h"
#include "domain/connectors/provider_pool/generated/f/letter_f.h"
#include "domain/connectors/provider_pool/generated/g/letter_g.h"
#include "domain/connectors/provider_pool/generated/h/letter_h.h"
#include "domain/connectors/provider_pool/generated/i/letter_i.h"
#include "domain/connectors/provider_pool/generated/j/letter_j.h"
#include "domain/connectors/provider_pool/generated/k/letter_k.h"
#include "domain/connectors/provider_pool/generated/l/letter_l.h"
#include "domain/connectors/provider_pool/generated/m/letter_m.h"
#include "domain/connectors/provider_pool/generated/n/letter_n.h"
#include "domain/connectors/provider_pool/generated/o/letter_o.h"
#include "domain/connectors/provider_pool/generated/p/letter_p.h"
#include "domain/connectors/provider_pool/generated/q/letter_q.h"
#include "domain/connectors/provider_pool/generated/r/letter_r.h"
#include "domain/connectors/provider_pool/generated/s/letter_s.h"
#include "domain/connectors/provider_pool/generated/t/letter_t.h"
#include "domain/connectors/provider_pool/generated/u/letter_u.h"
#include "domain/connectors/provider_pool/generated/v/letter_v.h"
#include "domain/connectors/provider_pool/generated/w/letter_w.h"
#include "domain/connectors/provider_pool/generated/x/letter_x.h"
#include "domain/connectors/provider_pool/generated/y/letter_y.h"
#include "domain/connectors/provider_pool/generated/z/letter_z.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/builtin_routes.h"
#include "domain/connectors/service/chat_generate.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/knowledge/connection_action_sources.h"
#include "domain/nuvra_link/link_state.h"
#include "domain/nuvra_search/outcome/search_outcome_normalization.h"
#include "domain/operations/audit_timeline.h"
#include "domain/operations/system_mode.h"
#include "domain/personal_agents/memory_review.h"
#include "domain/personal_agents/next_checks.h"
#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/runtime_effects.h"
#include "domain/workflow/agent_steps.h"
#include "domain/workflow/workflow_runner.h"
#include "invoke/command_table.h"
#include "platform/environment.h"
#include "runtime/desktop_observation/desktop_observation.h"
#include "runtime_payload/commands.h"
#include "storage/atomic_file.h"
#include "storage/cache_governance.h"
#include "utils/installed_hooks.h"
#include "utils/logging.h"
#include "utils/state_registry.h"
#include "wiring/canonical_ledgers.h"
#include "wiring/model_journal_store.h"
#include "wiring/model_route_plan.h"
#include "wiring/scheduled_work_packs.h"
#include "wiring/workflow_engine.h"

namespace nuvra::wiring {

namespace ops = domain::operations;

// Holds the lists a program is put together from and the code that puts them in place.
// wire_program is the full path: register_command_families first hands lower layers their
// callbacks, then registers each listed family in the command table, and the run services and the
// work pack starter follow. Managed states take a separate path, from managed_state_list through
// create_managed_states to register_managed_states, and startup_task_list describes tasks without
// running them. wiring_problems checks families and states against each other on a table of its
// own. The lists are function-local statics, so the returned spans stay valid until the process
// ends.
std::span<const invoke::CommandFamily> command_families() {
  // Filled on the first call, and C++ makes that first initialisation thread-safe. The order here
  // is the order register_command_families and wiring_problems take the families in, so it also
  // decides the order in which their failures are listed. A family that is not listed here
  // registers nothing through wire_program, even when its header is included above.
  static const std::vector<invoke::CommandFamily> families = {
      commands::operations::operations_command_family(),
      commands::config::config_command_family(),
      commands::app_locale::app_locale_command_family(),
      commands::assistant_policy::assistant_policy_command_family(),
      commands::template_packs::template_pack_command_family(),
      commands::quick_entry::quick_entry_command_family(),
      commands::notes::note_command_family(),
      commands::lean_workspace_search::lean_workspace_search_command_family(),
      commands::config::settings_command_family(),
      commands::execution_ledger::execution_ledger_command_family(),
      runtime_payload::runtime_payload_command_family(),
      commands::chat::chat_command_family(),
      commands::chat::chat_state_command_family(),
      audio_runtime::audio_runtime_command_family(),
      commands::workflow::workflow_command_family(),
      commands::service::service_command_family(),
      commands::process::process_command_family(),
      commands::app_update::app_update_command_family(),
      commands::nuvra_runtime::nuvra_runtime_command_family(),
      commands::runtime_layer::runtime_layer_command_family(),
      commands::live_artifacts::live_artifact_command_family(),
      commands::code_mode::code_mode_command_family(),
      commands::config::comfyui_workflow_command_family(),
      commands::connectors::connectors_command_family(),
      commands::cloud_account::cloud_account_command_family(),
      commands::scheduled_tasks::scheduled_task_command_family(),
      commands::desktop_lifecycle::desktop_lifecycle_command_family(),
      commands::adapter::adapter_command_family(),
      commands::installer::installer_command_family(),
      commands::diagnostics::diagnostics_command_family(),
      commands::page_playtest::page_playtest_command_family(),
      commands::chat_attachments::chat_attachment_command_family(),
      commands::data_analysis::data_analysis_command_family(),
      commands::system_live_metrics::system_live_metrics_command_family(),
      commands::visual_compare::visual_compare_command_family(),
      commands::chat_vision::chat_vision_command_family(),
      commands::skills::skill_command_family(),
      commands::skills::blocking_commands::skill_install_command_family(),
      commands::mcp::mcp_command_family(),
      commands::foreign_host_sessions::foreign_host_session_command_family(),
      commands::projects::project_command_family(),
      commands::skills::chat_catalog::chat_catalog_command_family(),
      commands::skills::practices::episodes::practice_episode_command_family(),
      commands::skills::practices::review::practice_review_command_family(),
      commands::skills::practices::projects::practice_project_command_family(),
      commands::provider_auth::provider_auth_command_family(),
      commands::work_pack::work_pack_command_family(),
      commands::opc_templates::opc_template_command_family(),
      commands::sandbox::sandbox_machine_command_family(),
      commands::sandbox::sandbox_settings_command_family(),
      commands::sandbox::sandbox_desktop_command_family(),
      commands::sandbox::sandbox_lan_command_family(),
      commands::action_neighbours::action_neighbour_command_family(),
      commands::plugins::plugin_command_family(),
      commands::hub::hub_command_family(),
      commands::plugin_import_plan::plugin_import_plan_command_family(),
      commands::workflow_templates::workflow_template_command_family(),
      commands::dashboard::dashboard_command_family(),
      commands::design_boards::design_board_command_family(),
      commands::scene_assets::scene_asset_command_family(),
      commands::video_editor::render_job_command_family(),
      commands::video_editor::code_component_command_family(),
      commands::video_editor::ingest_command_family(),
      commands::video_editor::project_store::video_project_command_family(),
      commands::video_editor::web_media::web_media_command_family(),
      commands::video_editor::audio_library::audio_library_command_family(),
      commands::video_editor::clip_faces::clip_face_command_family(),
      commands::video_editor::cache::source_intelligence_command_family(),
      commands::video_editor::reference_breakdown::reference_breakdown_command_family(),
      commands::capability_runtime::capability_runtime_command_family(),
      commands::video_editor_drafts::video_editor_draft_command_family(),
      commands::knowledge::knowledge_command_family(),
      commands::personal_agents::personal_agent_command_family(),
      commands::teams::team_command_family(),
      commands::context_memory::context_memory_command_family(),
      commands::skills::practices::publish::practice_command_family(),
      commands::nuvra_link::nuvra_link_command_family(),
      commands::nuvra_command::nuvra_command_command_family(),
      commands::browser_extension::browser_extension_command_family(),
      commands::assistant_browser::assistant_browser_command_family(),
      commands::system_dictation::system_dictation_command_family(),
      commands::computer_use::computer_use_command_family(),
  };
  // The vector converts to a span that does not own its elements. This holds because the vector is
  // static; with a plain local the caller would be left with a dangling view.
  return families;
}

namespace {
// The managed search reads the gateway credential of the signed-in cloud account.
Result<std::optional<domain::connectors::service::ManagedGatewayCredentials>>
managed_gateway_credentials() {
  // Having no account identity is a normal answer here, not an error. The caller gets a successful
  // result around an empty optional, so it must test both layers: first the Result, then the
  // optional inside it.
  auto credential = commands::config::managed_gateway_account().projection_identity();
  if (!credential) return std::optional<domain::connectors::service::ManagedGatewayCredentials>();
  // The token and the base URL come from the same identity read, so the pair cannot mix two
  // accounts, as two separate reads could if the account changed in between.
  return domain::connectors::service::ManagedGatewayCredentials{credential->gateway_token,
                                                                credential->gateway_base_url};
}
// A managed search first obtains the managed cloud credential, refreshing the device session of
// the signed-in account when it is due; without a signed-in account there is none, and the
// search is refused before anything is sent.
Status refresh_managed_search_session() {
  // Just success or failure matters at this point: the loaded credential is dropped and an error
  // is passed to the caller. The values themselves are read through managed_gateway_credentials,
  // which is installed right beside this function, so the refresh has to come before that read for
  // a search to see the renewed token.
  NUVRA_TRY(commands::cloud_account::load_managed_model_credential());
  return ok();
}
// The AI dossier of a web search is written by the runtime text model over its routes.
Result<domain::nuvra_search::DossierModelReply> dossier_model_reply(std::string_view prompt) {
  // A failed model turn leaves the function here with the turn's own error, so no half-filled
  // dossier reply is ever built.
  NUVRA_TRY_LET(auto turn, commands::chat::run_text_model_turn(prompt, std::nullopt));
  // The turn is a local about to go away, so its strings are moved instead of copied. The provider
  // and model ids travel with the text so that the reply says which route produced it.
  return domain::nuvra_search::DossierModelReply{std::move(turn.text), std::move(turn.provider_id),
                                                 std::move(turn.model)};
}
// The connection store rows an adapter contribution's readiness is checked against.
domain::plugins::AdapterConnectionReads adapter_connection_reads() {
  namespace store = domain::connectors::store;
  // Three callbacks are bundled so that the plugin code can look at connections without depending
  // on the connection store. The lambdas capture nothing, so the bundle may outlive this function,
  // and each one queries the store when it is called, not when it is installed.
  domain::plugins::AdapterConnectionReads reads;
  reads.instance =
      [](const std::string& id) -> Result<std::optional<domain::plugins::AdapterInstanceRow>> {
    // A store error and a missing row are kept apart: the error returns from this line, while a
    // missing row becomes a successful empty optional on the next one. Merging the two would make
    // a failed read look like a connection that does not exist.
    NUVRA_TRY_LET(auto row, store::get_app_connection_instance(id));
    if (!row) return std::optional<domain::plugins::AdapterInstanceRow>();
    // The row is cut down to the four fields the plugin side declares. The initialiser is
    // positional, so its order must follow the fields of AdapterInstanceRow.
    return std::optional<domain::plugins::AdapterInstanceRow>(domain::plugins::AdapterInstanceRow{
        row->id, row->status, row->connector_id, row->capability_ids});
  };
  reads.active_grants =
      [](const std::string& instance_id) -> Result<std::vector<domain::plugins::AdapterGrantRow>> {
    store::ConnectionGrantListQuery query;
    query.instance_id = instance_id;
    // Grants in another status are filtered out by the query itself, so the caller does not see
    // them and gets no status field to test. An instance without active grants gives an empty
    // list, not an error.
    query.status = "active";
    NUVRA_TRY_LET(auto rows, store::list_connection_grants(query));
    std::vector<domain::plugins::AdapterGrantRow> out;
    for (auto& g : rows) {
      // These values are matched to AdapterGrantRow by position. Swapping two of the same type
      // would still compile and would put, for example, a resource id where a capability id is
      // expected, so change the struct and this line together.
      out.push_back({g.id, g.resource_id, g.capability_id, g.scope_kind, g.scope_id});
    }
    return out;
  };
  reads.resources = [](const std::string& instance_id)
      -> Result<std::vector<domain::plugins::AdapterResourceRow>> {
    // Unlike the grants query above, this one sets no status filter. Each resource row carries its
    // status along instead, and judging it is left to the reader of the list.
    store::ConnectionResourceListQuery query;
    query.instance_id = instance_id;
    NUVRA_TRY_LET(auto rows, store::list_connection_resources(query));
    std::vector<domain::plugins::AdapterResourceRow> out;
    for (auto& r : rows) out.push_back({r.id, r.status, r.capability_ids});
    return out;
  };
  return reads;
}

}  // namespace

// Writes the names of the hooks installed so far to a file named after the program, one per line,
// inside a folder given by the environment. It takes a snapshot at the time of the call, so call
// it after the install functions have run. With the folder /tmp/hooks and the program "desktop",
// the file is /tmp/hooks/desktop. The program should be a plain relative name, because joining an
// absolute path would replace the folder.
void report_installed_hooks(std::string_view program) {
  const std::optional<std::string> folder = platform::env_text("NUVRA_STANDIN_INSTALLED_HOOKS");
  // An unset variable and an empty one both switch the report off. Without the second test, an
  // empty folder would leave a bare relative path, and the file would land in the current
  // directory.
  if (!folder || folder->empty()) return;
  std::string text;
  // Each name ends with a line break, the last one included, so two hooks give two complete lines.
  // With no hooks the text stays empty, and a file is still written, which tells "nothing
  // installed" apart from "not reported".
  for (const std::string& hook : installed_hooks()) text += hook + "\n";
  // A failed write is logged as a warning and goes no further. The function returns nothing, so
  // the program carries on as if the report had not been asked for.
  if (Status written = storage::write_file_atomic(std::filesystem::path(*folder) / program, text);
      !written) {
    NUVRA_LOG_WARN("nuvra::wiring", "[Wiring] installed hooks not reported: {}", written.error());
  }
}

// Installs what runs depend on: the chat store's ledgers and model journal, the route plan and the
// workflow engine. wire_program calls it after the command families are registered. The route plan
// applies to workers launched from then on, so it has to be in place before the first worker
// starts, or that worker runs without it.
void install_run_services() {
  install_chat_store_canonical_ledgers();
  // The runtime worker's model requests are journaled into the chat store.
  install_chat_store_model_journal();
  install_model_route_plan();
  // The scheduler and workflow runner tasks in startup_task_list make this same call, so in a
  // program that does both it runs several times in one process. It has to stay harmless when
  // repeated.
  install_workflow_engine_layers();
}

// Gives lower layers the functions they call upwards into, mostly as plain function pointers, so
// that domain code need not include the command code above it. register_command_families runs this
// before it registers anything, so a registered command finds its hooks in place. A program that
// registers no families can call it directly. It returns nothing, so a caller learns of no failure
// from it.
void install_program_services() {
  // An ended run's browser work ends with it: leases released, open invocations failed.
  domain::chat_store::install_run_browser_work_end(
      &domain::browser_extension::end_browser_task_run);
  // A capsule's session handed to the user lets go of its tab the same way.
  domain::app_capsules::install_browser_tab_lease_release(
      &domain::browser_extension::end_browser_task_runs_on_tab);
  // The bundle is built once here, but its callbacks go to the store on each use, so later changes
  // to connections are seen without installing it again.
  domain::plugins::install_adapter_connection_reads(adapter_connection_reads());
  // The audit list and the usage records read a timeline that includes the workflow releases
  // and the template imports, in the programs that register no command family too.
  domain::operations::install_operations_audit_sources(
      commands::operations::local_operations_audit_sources());
  // MCP tool admission reads the owning plugin's state through the store in every program
  // that lists, validates or runs an MCP tool, not only where the desktop's passes ran.
  domain::plugins::install_plugin_store_readers();
  commands::knowledge::install_knowledge_config_reader();
  commands::personal_agents::install_personal_delegation_checks();
  commands::cloud_account::install_cloud_managed_gateway_account();
  commands::cloud_account::install_cloud_account_readers();
  commands::video_editor::audio_mix_ffmpeg::install_timeline_loudness_calibration();
  commands::cloud_account::install_cloud_visual_model_client();
  install_workflow_capability_services();
  commands::scene_assets::install_scene_asset_spatial_saver();
  commands::capability_runtime::install_media_connection_adapters();
  install_ai_config_model_env();
  // A provider's connection instance, which its route health is kept under, follows each change
  // of the providers at once; a failed refresh leaves the rows as they were until the next one.
  commands::config::install_ai_provider_change_listener([](std::string_view reason) {
    // The listener has no result to give back, so a failed refresh cannot undo or block the
    // provider change that triggered it; it just leaves a warning. The reason is a view owned by
    // the caller, which is fine because it is used before the lambda returns and is not stored.
    if (Status synced = commands::connectors::load_connection_capability_view(); !synced) {
      NUVRA_LOG_WARN("nuvra::wiring", "[Connections] refresh after {} failed: {}", reason,
                     synced.error());
    }
  });
  // The executor sits below its provider branches; the commands reach them through this.
  domain::connectors::service::install_builtin_branch_lookup(
      &domain::app_capsules::find_branch_with_app_delivery);
  // Knowledge sources of connection kinds run their actions through the pinned runner.
  domain::knowledge::install_knowledge_connection_action_runner(
      [](const domain::knowledge::KnowledgeConnectionActionCall& call)
          -> Result<domain::knowledge::KnowledgeConnectionActionOutcome> {
        // Translates the knowledge layer's call into the executor's input one field at a time,
        // which keeps the two layers' types independent. A field added to the call reaches the
        // executor only when it is copied here too. The call is const, so its strings and resource
        // references are copied.
        domain::connectors::service::ExecuteConnectionCapabilityInput input;
        input.capability_id = call.capability_id;
        input.role_id = call.role_id;
        input.project_id = call.project_id;
        input.scope_kind = call.scope_kind;
        input.scope_id = call.scope_id;
        input.resource_refs = call.resource_refs;
        input.target_instance_id = call.target_instance_id;
        input.input_json = call.input_json;
        // The services are asked for on each call, not captured when the runner is installed, so
        // the lambda holds no state of its own. The input is not used again and is moved in. A
        // failed action returns its error from here, before an outcome is built.
        NUVRA_TRY_LET(auto result,
                      domain::connectors::service::run_pinned_connection_action(
                          commands::connectors::connection_action_services(), std::move(input)));
        domain::knowledge::KnowledgeConnectionActionOutcome out;
        // The outcome reports the route that was actually used, taken from the result and not from
        // the request. It therefore names an instance even when the call itself did not settle on
        // one.
        out.route_id = result.route.route_id;
        out.connector_id = result.route.connector_id;
        out.instance_id = result.route.instance.id;
        // A route may have no resource. The resource id then keeps its default, so the reader must
        // be ready for a missing one.
        if (result.route.resource) out.resource_id = result.route.resource->id;
        // The two JSON texts may be large and the result is a local, so they are moved out. They
        // are separate members from the route, whose ids were copied above.
        out.output_json = std::move(result.output_json);
        out.detail_json = std::move(result.detail_json);
        return out;
      });
  domain::connectors::service::install_provider_account_refresher(
      &commands::provider_auth::refresh_expired_provider_account);
  domain::connectors::provider_pool::install_provider_pool_token_refresher(
      &commands::connectors::refresh_provider_pool_token);
  // One call per letter, a to z, 26 in all. Nothing else in this function installs these groups,
  // so a letter whose call is dropped here is simply not installed by it, with no error at this
  // point. Another group would need its include at the top and its own call here.
  domain::connectors::provider_pool::generated::install_provider_pool_letter_a();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_b();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_c();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_d();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_e();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_f();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_g();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_h();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_i();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_j();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_k();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_l();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_m();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_n();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_o();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_p();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_q();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_r();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_s();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_t();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_u();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_v();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_w();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_x();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_y();
  domain::connectors::provider_pool::generated::install_provider_pool_letter_z();
  domain::nuvra_search::install_nuvra_search_capability();
  domain::nuvra_search::install_nuvra_search_planner();
  // Passes the address of the wrapper above, so the search code gets text, provider and model
  // without knowing the chat code. The model turn runs when a dossier is asked for, not now.
  domain::nuvra_search::install_search_dossier_model(&dossier_model_reply);
  // Browser automation is wired in two places: here the function that executes its actions, and
  // below, in the connector catalog, the factory for its adapter. The two installs are
  // independent, so removing one does not remove the other.
  domain::connectors::service::install_browser_automation_route(
      &domain::connectors::adapters::browser_automation::execute_browser_automation);
  // The loader reads the credential and the refresher installed next renews it. They are separate
  // hooks because the loader treats a missing account as an empty answer, while the refresher
  // returns the error that stops a managed search.
  domain::connectors::service::install_managed_gateway_credentials_loader(
      &managed_gateway_credentials);
  domain::connectors::service::install_managed_search_credential_refresher(
      &refresh_managed_search_session);
  // The factory's address is handed over, not an adapter, so no adapter is built on this line. The
  // text is the key the adapter is installed under and must match exactly: this one uses an
  // underscore, while "agent-runtime" below uses a hyphen.
  domain::connectors::catalog::install_connector_adapter(
      "browser_automation",
      &domain::connectors::adapters::browser_automation::make_browser_automation_adapter);
  domain::connectors::catalog::install_connector_adapter(
      "mcp", &domain::connectors::adapters::mcp_catalog::make_mcp_adapter);
  domain::connectors::catalog::install_connector_adapter(
      "agent-runtime", &domain::connectors::adapters::agent_runtime::make_agent_runtime_adapter);
  // Connection-route sources of live artifacts resolve and read through the connection road.
  commands::live_artifacts::install_live_artifact_connection_sources();
  // Channel replies, agent dispatches and the personal route's view of the connections.
  commands::connectors::install_channel_runtime_services();
}

// Installs the services, then registers the families in list order and returns one entry for each
// that failed. An empty result means all of them registered. The caller decides whether a failure
// is fatal, since nothing is logged or thrown here.
std::vector<FamilyFailure> register_command_families(invoke::CommandTable& table) {
  install_program_services();
  std::vector<FamilyFailure> failures;
  for (const invoke::CommandFamily& family : command_families()) {
    // A failure does not end the loop. If the second of three families fails, the third is still
    // registered and the result has one entry, so one broken family does not take the others down
    // with it.
    if (Status registered = family.register_commands(table); !registered) {
      // The family name is copied into a string, so the entry does not depend on the storage
      // behind the family's own name.
      failures.push_back(FamilyFailure{std::string(family.name), registered.error()});
    }
  }
  return failures;
}

// The single call that wires a whole program. The run services and the work pack starter go in
// even when some families failed, so a program that chooses to go on has working runs. The
// failures are passed back unchanged and should be looked at by the caller.
std::vector<FamilyFailure> wire_program(invoke::CommandTable& table) {
  std::vector<FamilyFailure> failures = register_command_families(table);
  install_run_services();
  install_scheduled_work_pack_starter();
  return failures;
}

// Pairs each state's declaration with a function that creates it. Asking for the list creates no
// state; that happens when create_managed_states calls the makers. The type in the declaration
// must be the type the maker builds, because the pointer is erased to void and the compiler can no
// longer compare the two.
std::span<const ManagedStateMaker> managed_state_list() {
  static const std::vector<ManagedStateMaker> states = {
      {invoke::declare_state<ops::OperationsState>("OperationsState"),
       []() -> std::shared_ptr<void> {
         // Turning the shared pointer into one to void is sound because its control block
         // remembers the real type, so the right destructor still runs. The path is looked up when
         // the state is created, not when the list is built.
         return std::make_shared<ops::OperationsState>(ops::operations_system_mode_path());
       }},
      {invoke::declare_state<commands::foreign_host_sessions::ForeignHostSessionRuntimeStateV1>(
           "ForeignHostSessionRuntimeStateV1"),
       []() -> std::shared_ptr<void> {
         // This maker has a side effect: it also installs the state for the connection executor
         // and the foreign host gate. They and the registry must share one object, or a session
         // opened through a command would be unknown to them. Another run of the maker would
         // create and install a second state, so create the states once per program.
         auto state = commands::foreign_host_sessions::make_foreign_host_runtime_state();
         // The connection executor and the foreign host gate see this state's session.
         commands::foreign_host_sessions::install_foreign_host_sessions(state);
         return state;
       }},
      {invoke::declare_state<commands::connectors::ConnectionOAuthRuntimeState>(
           "ConnectionOAuthRuntimeState"),
       []() -> std::shared_ptr<void> {
         return std::make_shared<commands::connectors::ConnectionOAuthRuntimeState>();
       }},
      {invoke::declare_state<commands::provider_auth::ProviderOAuthRuntimeState>(
           "ProviderOAuthRuntimeState"),
       []() -> std::shared_ptr<void> {
         return std::make_shared<commands::provider_auth::ProviderOAuthRuntimeState>();
       }},
      {invoke::declare_state<domain::nuvra_link::NuvraLinkState>("NuvraLinkState"),
       []() -> std::shared_ptr<void> {
         return std::make_shared<domain::nuvra_link::NuvraLinkState>();
       }},
  };
  return states;
}

// Runs each maker once, in list order, and keeps the declaration beside the value so that the type
// is still known at registration. Two calls give two independent sets of states, so a program
// should create one set and pass that around.
std::vector<ManagedState> create_managed_states() {
  std::vector<ManagedState> out;
  for (const ManagedStateMaker& maker : managed_state_list()) {
    out.push_back(ManagedState{maker.declared, maker.create()});
  }
  return out;
}

void register_managed_states(StateRegistry& registry, std::span<const ManagedState> states) {
  // The void pointer no longer knows its type, so the declared type is the key under which the
  // state is filed. A wrong declaration in the list would pass here without complaint and hand out
  // the object as something it is not.
  for (const ManagedState& state : states) registry.manage_erased(state.declared.type, state.value);
}

// Lists named tasks for the caller to run; none runs here. Three of them, the offline extension
// update, the channel daemons and the workflow runner, pass on the status of the function they
// call. The others return ok whatever happens, so for those ok means the call was made, not that
// the work succeeded. Taking the tasks out of order breaks the dependencies noted beside them.
std::span<const StartupTask> startup_task_list() {
  static const StartupTask tasks[] = {
      // In the order the start-up steps take them: the recoveries before the workers, the
      // scheduler before the recoveries.
      // A newer shipped offline extension replaces an installed copy; nothing waits for it.
      {"browser-extension-offline-update",
       [] { return commands::browser_extension::start_offline_package_update(); }},
      // Before the start-up recoveries; its first tick claims what fell due meanwhile, and
      // workflow targets need the engine from that tick on.
      {"scheduled-task-scheduler",
       [] {
         // The scheduler starts last of the three because its first tick may already find due
         // work. The engine and the work pack starter must be there by then. Both are installed
         // here as well as in wire_program, so the task does not depend on that function having
         // run.
         install_workflow_engine_layers();
         install_scheduled_work_pack_starter();
         commands::scheduled_tasks::start_task_scheduler();
         return ok();
       }},
      // Ends the chat runs a killed process left in progress before any new turn is admitted;
      // failures are logged by the recovery itself.
      {"chat-restart-recovery",
       [] {
         commands::chat::recover_lean_chat_runs();
         return ok();
       }},
      // The page claims a dead process held go back to the queue (or fail, when their chat
      // run had started) before the runner revisits the steps waiting on them.
      {"agent-step-recovery",
       [] {
         // Has to finish before the "workflow-runner" task further down, which would otherwise
         // meet steps still held by claims of a process that is gone.
         domain::workflow::recover_workflow_agent_steps();
         return ok();
       }},
      // The Telegram personal polling, and the WeChat long polls of an assistant using WeChat.
      {"channel-daemons", [] { return commands::connectors::start_channel_runtime_daemons(); }},
      // MCP candidates left under plugins that are not enabled go; then one reconciliation
      // pass over every installed plugin. Failures are logged, never fatal.
      {"plugin-runtime-effects",
       [] {
         // The cleanup goes first, so the reconciliation pass that follows starts after the
         // leftover candidates have been dealt with.
         commands::mcp::run_startup_orphaned_plugin_mcp_route_cleanup();
         domain::plugins::run_startup_plugin_runtime_effect_reconciliation();
         return ok();
       }},
      // Once-guarded by the store itself; a later call in the process does nothing.
      {"storage-housekeeping",
       [] {
         storage::start_storage_housekeeping_once();
         return ok();
       }},
      // Follows the media jobs that wait on a provider, including those a killed process or
      // another program left; its first tick runs at once.
      {"media-jobs-worker",
       [] {
         commands::capability_runtime::start_media_jobs_worker();
         return ok();
       }},
      // The engine goes in before the runner's first round, so queued runs are claimed.
      {"workflow-runner",
       [] {
         install_workflow_engine_layers();
         // The runner's own status is returned, so a failed start reaches whoever runs the tasks
         // instead of being turned into ok.
         return domain::workflow::start_workflow_runner();
       }},
      // Work Pack runs settle in the background: this process or another holding the
      // ownership lock beside app.db settles all due runs; its first turn comes after 3 s.
      {"work-pack-settlement",
       [] {
         commands::scheduled_tasks::start_settle_worker_once();
         return ok();
       }},
      // The memory store upgrade, then the hourly memory check; nothing waits for it.
      {"memory-maintenance",
       [] {
         commands::context_memory::start_memory_maintenance();
         return ok();
       }},
      // The assistants' memory review, then below their due next checks.
      {"assistant-memory-review",
       [] {
         domain::personal_agents::start_memory_review_task();
         return ok();
       }},
      // Its first pass comes 300 s later; once per process.
      {"practice-review",
       [] {
         commands::skills::practices::review::start_practice_review();
         return ok();
       }},
      // Due reminders and the background outbox pass: 60 s after start, then 180 s apart.
      {"team-ledger-due-pass",
       [] {
         commands::teams::start_team_ledger_due_pass_once();
         return ok();
       }},
      {"assistant-next-checks",
       [] {
         domain::personal_agents::start_next_check_task();
         return ok();
       }},
      // Its first tick 60 s after the start; the scheduled-task daemon runs its own copy.
      {"personal-followup-worker",
       [] {
         commands::scheduled_tasks::start_personal_followup_worker_once();
         return ok();
       }},
      // Every enabled watcher of a base with an index comes back; a failure is logged only.
      {"knowledge-watchers",
       [] {
         commands::knowledge::restore_knowledge_watchers_on_startup();
         return ok();
       }},
      // The status file other programs read to tell whether the desktop is alive.
      {"desktop-observation",
       [] {
         // Stands last in the list, so when the tasks are taken in order the status file starts to
         // speak for the desktop after the other tasks have been started.
         runtime::desktop_observation::start_desktop_observation();
         return ok();
       }},
  };
  return tasks;
}

// Returns a readable line for each mismatch between the given families and states; an empty list
// means they fit together. It looks for states listed twice, states a family needs but nobody
// provides, and families that fail to register. The lists are parameters, so a caller can check
// others than the program's own. Neither install_program_services nor the state makers are run, so
// the check leaves the program's hooks and states alone.
std::vector<std::string> wiring_problems(std::span<const invoke::CommandFamily> families,
                                         std::span<const invoke::StateDeclaration> states) {
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Compares each state with the earlier ones only, so a state is not matched with itself and a
    // pair is reported once. Two equal entries give one message; three equal ones give three, one
    // from the second entry and two from the third.
    for (std::size_t j = 0; j < i; ++j) {
      // The type decides, not the name: two entries with different names but one type count as a
      // duplicate, because register_managed_states files states by type.
      if (states[j].type == states[i].type) {
        problems.push_back(fmt::format("managed state {} is listed twice", states[i].name));
      }
    }
  }
  // One scratch table is shared by all the families, so each registers on top of those before it,
  // as in the real program. The table is dropped at the end, and the one the program uses is not
  // touched.
  invoke::CommandTable table;
  for (const invoke::CommandFamily& family : families) {
    for (const invoke::StateDeclaration& needed : family.states) {
      // Looks for a provider by type, so a difference in the printed name does not matter. With an
      // empty list of states the search finds nothing and each need is reported. A state that no
      // family needs is not reported.
      const bool provided = std::any_of(states.begin(), states.end(),
                                        [&](const auto& s) { return s.type == needed.type; });
      if (!provided) {
        problems.push_back(fmt::format("{} commands need {}, which no managed state provides",
                                       family.name, needed.name));
      }
    }
    // Registration is tried even when a needed state was missing, so one pass shows both kinds of
    // problem for a family. A family lacking two states that also fails to register adds three
    // messages.
    if (Status registered = family.register_commands(table); !registered) {
      problems.push_back(fmt::format("{}: {}", family.name, registered.error().text()));
    }
  }
  return problems;
}

}  // namespace nuvra::wiring
