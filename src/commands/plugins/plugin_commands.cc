// Plugin store commands.
#include "commands/plugins/plugin_commands.h"

#include <boost/json.hpp>

#include "domain/plugins/installed_projections.h"
#include "domain/plugins/plugin_workflow.h"
#include "domain/plugins/runtime_effects.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::plugins {
namespace {

namespace dp = domain::plugins;
namespace bj = boost::json;
using invoke::json_arg;

Result<bj::value> as_value(Result<bj::object> record) {
  if (!record) return fail(record.error());
  return bj::value(std::move(*record));
}

Result<bj::value> recover(const std::string& plugin_id, std::string_view action) {
  NUVRA_TRY(storage::guard_read_only_write("plugin.update.recover"));
  return as_value(dp::recover_frozen_plugin_update(plugin_id, action));
}

}  // namespace

Status register_plugin_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_reconcile_runtime_effects", "plugin_reconcile_runtime_effects",
      [](dp::PluginRuntimeEffectReconcileInput input)
          -> Result<dp::PluginRuntimeEffectReconcileResult> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.runtime_effects.reconcile"));
        return dp::reconcile_plugin_runtime_effects(input);
      },
      json_arg<dp::PluginRuntimeEffectReconcileInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_workflow_capability_projection_list_disabled",
      "plugin_workflow_capability_projection_list",
      [] { return dp::list_plugin_workflow_capability_projections(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_resource_grant_disabled", "plugin_resource_grant",
      [](dp::PluginResourceGrantInput input) -> Result<bj::value> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.resource_grant"));
        return as_value(dp::grant_plugin_resource(input));
      },
      json_arg<dp::PluginResourceGrantInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_rollback_frozen_update_disabled", "plugin_rollback_frozen_update",
      [](std::string plugin_id) { return recover(plugin_id, "rollback"); },
      json_arg<std::string>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_discard_frozen_update_disabled", "plugin_discard_frozen_update",
      [](std::string plugin_id) { return recover(plugin_id, "discard"); },
      json_arg<std::string>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_codex_installed_projection_list", "plugin_codex_installed_projection_list",
      [] { return dp::list_codex_installed_plugin_projections(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_claude_installed_projection_list", "plugin_claude_installed_projection_list",
      [] { return dp::list_claude_installed_plugin_projections(); }));
  return invoke::add_blocking_command(
      table, "plugin_enable_reference_disabled", "plugin_enable_reference",
      [](dp::PluginReferenceEnableInput input) -> Result<dp::PluginEnablementResult> {
        NUVRA_TRY(storage::guard_read_only_write("plugin.enable_reference"));
        return dp::enable_reference_plugin(input.plugin_id);
      },
      json_arg<dp::PluginReferenceEnableInput>("input"));
}

invoke::CommandFamily plugin_command_family() {
  return invoke::CommandFamily{.name = "plugins", .register_commands = register_plugin_commands};
}

}  // namespace nuvra::commands::plugins
