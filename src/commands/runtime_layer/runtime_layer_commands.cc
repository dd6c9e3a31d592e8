#include "commands/runtime_layer/runtime_layer_commands.h"

#include <memory>
#include <string>

#include "commands/runtime_layer/registry_skill_catalog.h"
#include "domain/chat_store/run_checkpoints.h"
#include "domain/chat_store/run_lifecycle.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::commands::runtime_layer {

namespace rl = domain::runtime_layer;
namespace cs = domain::chat_store;
namespace bj = boost::json;
using storage::Connection;

namespace {

class NoLiveArtifactStore final : public rl::LiveArtifactStore {
 public:
  Result<rl::CreatedLiveArtifact> create_new_live_artifact(const rl::NewLiveArtifact&) override {
    return fail("live artifact store is not available");
  }
};

}  // namespace

rl::RuntimeLayerExecutors default_runtime_layer_executors() {
  static RegistrySkillCatalog skills;
  static NoLiveArtifactStore artifacts;
  rl::RuntimeLayerExecutors ex;
  ex.skills = &skills;
  ex.artifacts = &artifacts;
  ex.presentation = [](rl::PresentationStageInput in) {
    return rl::run_presentation_workflow_stage(
        domain::chat_office::unavailable_chat_office_writer(), artifacts, in);
  };
  ex.mcp_tool_call = [](std::string_view server, std::string_view,
                        const std::optional<bj::value>&) -> Result<bj::value> {
    return fail("MCP server is not available: {}", server);
  };
  ex.mcp_resource_read = [](std::string_view server,
                            const std::optional<std::string>&) -> Result<bj::value> {
    return fail("MCP server is not available: {}", server);
  };
  ex.connection_action =
      [](const rl::ConnectionActionRequest& request) -> Result<rl::ConnectionActionResult> {
    return fail("no connection is pinned for {}", request.capability_id);
  };
  ex.load_run = [](std::string_view run_id) -> Result<std::optional<cs::ChatRunRecord>> {
    NUVRA_TRY_LET(Connection c, storage::open_app_database());
    return cs::query_chat_runs_for_recovery(c, run_id);
  };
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

invoke::CommandFamily runtime_layer_command_family() {
  return invoke::CommandFamily{.name = "runtime_layer",
                               .register_commands = register_runtime_layer_commands};
}

}  // namespace nuvra::commands::runtime_layer
