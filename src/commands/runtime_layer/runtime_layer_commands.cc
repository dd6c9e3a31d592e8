/*
 * Connects the dispatch of a chat run's plan to the desktop's services and offers it as a command.
 * One set of executors is built at registration and kept alive by the command's handler. Each call
 * then hands its input and that same set to the dispatcher, which reaches skills, artifacts,
 * presentation, MCP, connections and the chat store through it. A caller can register with its own
 * executors instead of the default ones.
 */
#include "commands/runtime_layer/runtime_layer_commands.h"

#include <memory>
#include <string>

#include "commands/connectors/connection_commands.h"
#include "commands/skills/registry_skill_catalog.h"
#include "domain/chat_office/office_runners.h"
#include "domain/chat_store/run_checkpoints.h"
#include "domain/chat_store/store_openers.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/live_artifacts/store.h"
#include "domain/mcp/runtime_calls.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::commands::runtime_layer {

namespace rl = domain::runtime_layer;
namespace cs = domain::chat_store;
namespace bj = boost::json;
using storage::Connection;

namespace {

// Skill and presentation stages publish through the live artifact store.
class StoreLiveArtifacts final : public rl::LiveArtifactStore {
 public:
  // Two fields change name on the way in: the template kind becomes the document format and the
  // template text becomes the template HTML. The answer is filled from the stored record, not from
  // the request.
  Result<rl::CreatedLiveArtifact> create_new_live_artifact(const rl::NewLiveArtifact& a) override {
    namespace la = domain::live_artifacts;
    la::LiveArtifactCreateInput input;
    input.artifact_id = a.artifact_id;
    input.workspace_id = a.workspace;
    input.project_id = a.project_id;
    input.session_id = a.session_id;
    input.run_id = a.run_id;
    input.turn_id = a.turn_id;
    input.kind = a.kind;
    input.title = a.title;
    input.document_format = a.template_kind;
    input.template_html = a.template_text;
    input.preview_html = a.preview_html;
    input.data_json = a.data;
    input.sources_json = a.sources;
    input.actions_json = a.actions;
    input.provenance_json = a.provenance;
    input.metadata_json = a.metadata;
    NUVRA_TRY_LET(la::LiveArtifactRecord record, la::create_live_artifact(input));
    rl::CreatedLiveArtifact created;
    created.artifact_id = record.artifact_id;
    // Both paths are optional in the record; a missing one leaves the field as it was constructed.
    if (record.preview_path) created.preview_path = *record.preview_path;
    if (record.manifest_path) created.manifest_path = *record.manifest_path;
    created.title = record.title;
    created.kind = record.kind;
    return created;
  }
};

}  // namespace

rl::RuntimeLayerExecutors default_runtime_layer_executors() {
  // The returned struct holds plain pointers to these two objects, so they are static to outlive
  // this call. Every set of default executors shares them.
  static skills::RegistrySkillCatalog skills;
  static StoreLiveArtifacts artifacts;
  rl::RuntimeLayerExecutors ex;
  ex.skills = &skills;
  ex.artifacts = &artifacts;
  // Uses the static store directly, which needs no capture. Replacing the artifacts pointer in the
  // returned struct therefore doesn't change where presentations publish.
  ex.presentation = [](rl::PresentationStageInput in) {
    return rl::run_presentation_workflow_stage(domain::chat_office::local_chat_office_writer(),
                                               artifacts, in);
  };
  ex.mcp_tool_call = [](std::string_view server, std::string_view tool,
                        const std::optional<bj::value>& arguments) {
    return domain::mcp::run_mcp_runtime_tool_call(server, tool, arguments);
  };
  ex.mcp_resource_read = [](std::string_view server, const std::optional<std::string>& uri) {
    return domain::mcp::run_mcp_runtime_resource_read(server, uri);
  };
  // The services are fetched on each action, not when the executors are built.
  ex.connection_action = [](const rl::ExecuteConnectionCapabilityInput& request) {
    return domain::connectors::service::run_pinned_connection_action(
        connectors::connection_action_services(), request);
  };
  // The run is read as every restart path reads it: through its execution owner, so a run
  // whose ledger link is broken is refused before any stage runs.
  ex.load_run = [](std::string_view run_id) { return cs::load_chat_run_for_restart(run_id); };
  // Opens the database for each write, so no connection is held between stages. A failure to open
  // or to update goes back to the dispatcher.
  ex.update_transport_meta = [](std::string_view run_id, const bj::value& meta) -> Status {
    NUVRA_TRY_LET(Connection c, storage::open_app_database());
    NUVRA_TRY(cs::update_chat_run_transport_meta(c, run_id, meta));
    return ok();
  };
  return ex;
}

Status register_runtime_layer_commands(invoke::CommandTable& table,
                                       rl::RuntimeLayerExecutors executors) {
  // Not guarded by the read-only mode: the dispatch only records what its stages did.
  auto shared = std::make_shared<const rl::RuntimeLayerExecutors>(std::move(executors));
  // The handler's copy of the shared pointer keeps the executors alive after registration returns.
  // They are const because every call uses the same set. The payload nests its fields under
  // "input", as in {"input":{"runId":"run-1"}}.
  return invoke::add_blocking_command(
      table, "runtime_layer_dispatch_chat_run", "runtime_layer_dispatch_chat_run",
      [shared](rl::RuntimeLayerDispatchChatRunInput input) {
        return rl::dispatch_chat_run(input, *shared);
      },
      invoke::json_arg<rl::RuntimeLayerDispatchChatRunInput>("input"));
}

Status register_runtime_layer_commands(invoke::CommandTable& table) {
  return register_runtime_layer_commands(table, default_runtime_layer_executors());
}

// The function name is overloaded, so the type of the field selects which registration is stored.
invoke::CommandFamily runtime_layer_command_family() {
  return invoke::CommandFamily{.name = "runtime_layer",
                               .register_commands = register_runtime_layer_commands};
}

}  // namespace nuvra::commands::runtime_layer
