/*
 * Adds the provider binding, tool preflight, approval, receipt, artifact template and staged skill
 * commands to the command table. Each handler receives one record read from the "input" argument
 * and passes it to the function that does the work, whose failure becomes the command's error.
 * Registration stops at the first command that cannot be added, and that failure is returned to
 * the caller.
 */
#include "commands/plugins/provider_commands.h"

#include <boost/json.hpp>

#include "commands/plugins/artifact_template_execute.h"
#include "commands/plugins/skill_output_commit.h"

#include "domain/plugins/plugin_lockfile_record.h"
#include "domain/plugins/provider_contract/provider_bindings.h"
#include "domain/plugins/provider_contract/provider_tool_gate.h"
#include "domain/plugins/provider_contract/provider_tool_receipts.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::plugins {
namespace {

namespace dp = domain::plugins;
namespace bj = boost::json;
using invoke::json_arg;

// The installed record the binding was stored in.
Result<OrderedJson> record_json(Result<bj::object> record) {
  // A refusal keeps its error unchanged. On success the stored record goes through the
  // installed-record projection, so upsert and revoke answer in the same form.
  if (!record) return fail(record.error());
  return dp::plugin_installed_record_json(*record);
}

}  // namespace

Status register_provider_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_provider_binding_upsert", "plugin_provider_binding_upsert",
      // The binding, preflight and receipt commands run in read-only mode too; the approval
      // meets the guard only where it has to create or migrate the default project.
      [](dp::PluginProviderBindingUpsertInput input) -> Result<OrderedJson> {
        return record_json(dp::upsert_plugin_provider_binding(input));
      },
      json_arg<dp::PluginProviderBindingUpsertInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_provider_binding_revoke", "plugin_provider_binding_revoke",
      [](dp::PluginProviderBindingRevokeInput input) -> Result<OrderedJson> {
        return record_json(dp::revoke_plugin_provider_binding(input));
      },
      json_arg<dp::PluginProviderBindingRevokeInput>("input")));
  // From here the domain results are returned as they are; only the two binding commands convert
  // theirs.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_provider_tool_preflight", "plugin_provider_tool_preflight",
      [](dp::PluginProviderToolPreflightInput input) { return dp::preflight_provider_tool(input); },
      json_arg<dp::PluginProviderToolPreflightInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_provider_tool_approval_create", "plugin_provider_tool_approval_create",
      [](dp::PluginProviderToolApprovalInput input) {
        return dp::create_provider_tool_approval(input);
      },
      json_arg<dp::PluginProviderToolApprovalInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_provider_tool_record_receipt", "plugin_provider_tool_record_receipt",
      [](dp::PluginProviderToolReceiptInput input) {
        return dp::record_provider_tool_receipt(input);
      },
      json_arg<dp::PluginProviderToolReceiptInput>("input")));
  // The return type is written out because neither return statement carries a value from which the
  // answer type could be deduced.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "plugin_artifact_template_host_execute", "plugin_artifact_template_host_execute",
      [](PluginArtifactTemplateHostExecuteInput input) -> Result<bj::value> {
        NUVRA_TRY(plugin_artifact_template_host_execute(input));
        // Never reached while the entrypoint cannot run; kept so no success goes unreported.
        return fail("provider_sandbox_unavailable");
      },
      json_arg<PluginArtifactTemplateHostExecuteInput>("input")));
  // Unlike the binding commands, this one is refused in read-only mode:
  // plugin_commit_staged_skill_output begins with the write guard. The contract, staging and
  // provenance rules are checked there too, so the handler adds none.
  return invoke::add_blocking_command(
      table, "plugin_commit_staged_skill_output", "plugin_commit_staged_skill_output",
      [](PluginCommitStagedSkillOutputInput input) {
        return plugin_commit_staged_skill_output(input);
      },
      json_arg<PluginCommitStagedSkillOutputInput>("input"));
}

}  // namespace nuvra::commands::plugins
