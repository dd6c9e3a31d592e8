// The workflow template registry's instantiation mark, and the plugin runtime capability
// commands over the plugin store: activation (an MCP server's registered with it), content
// read, deactivation and execution.
#include "commands/workflow/template_plugin_commands.h"

#include <algorithm>
#include <filesystem>

#include <boost/json.hpp>

#include "commands/mcp/plugin_activation.h"
#include "commands/mcp/plugin_candidates.h"
#include "domain/plugins/capability_activation.h"
#include "domain/plugins/runtime_adapters.h"
#include "invoke/handler_frame.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage/read_only_guard.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::workflow {
namespace {

namespace wf = domain::workflow;
using invoke::json_arg;

// Trimmed, 1 to 160 bytes of ASCII letters, digits, ".", "_" and "-", and not "." or "..": it
// becomes a folder name.
Result<std::string> safe_identifier(std::string_view text, std::string_view field) {
  const std::string_view t = trim(text);
  const bool safe = !t.empty() && t.size() <= 160 && t != "." && t != ".." &&
                    std::all_of(t.begin(), t.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                    });
  if (!safe) return fail("{} 包含不安全字符", field);
  return std::string(t);
}

}  // namespace

Result<std::string> workflow_template_segment(std::string_view text, std::string_view label) {
  return safe_identifier(text, label);
}

namespace {

Result<boost::json::value> activate(const PluginRuntimeCapabilityActivateInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("plugin.capability.activate"));
  NUVRA_TRY_LET(domain::plugins::ActivatedRuntimeCapability activated,
                domain::plugins::activate_plugin_runtime_capability(
                    input.plugin_id, input.capability_id,
                    commands::mcp::register_activated_plugin_mcp_server));
  return boost::json::value(std::move(activated.record));
}
Result<boost::json::value> deactivate(const PluginRuntimeCapabilityDeactivateInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("plugin.capability.deactivate"));
  NUVRA_TRY_LET(std::string record, runtime::nuvra_runtime::plugin_deactivate_runtime_capability(
                                        input.plugin_id, input.capability_id));
  return json::parse(record);
}
// The store's execution; for a server under the supervisor, what the candidate flow knows of
// it (a capability's server is registered under the capability's id) and the operation asked.
Result<domain::plugins::PluginRuntimeCapabilityExecutionResult> execute(
    const PluginRuntimeCapabilityExecutionInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("plugin.runtime_capability.execute"));
  NUVRA_TRY_LET(domain::plugins::PluginRuntimeCapabilityExecutionResult result,
                domain::plugins::execute_plugin_capability_action(input));
  if (result.adapter_kind == "nuvra_mcp_supervisor") {
    // A server that is not registered is the command's error, not a health report.
    NUVRA_TRY_LET(boost::json::value health, commands::mcp::plugin_mcp_candidate_status(
                                                 result.plugin_id, result.capability_id));
    if (auto* output = result.output_json.if_object()) {
      if (auto* server = output->if_contains("mcpServer"); server && server->is_object()) {
        server->as_object()["health"] = std::move(health);
      }
    }
    if (auto* detail = result.detail_json.if_object()) {
      (*detail)["operation"] = plugin_capability_operation(input.input_json);
    }
  }
  return result;
}
Result<domain::plugins::PluginRuntimeCapabilityContent> read_content(
    const PluginRuntimeCapabilityContentInput& input) {
  return domain::plugins::read_plugin_runtime_capability_content(
      domain::plugins::plugin_content_sources(), input);
}

}  // namespace

Result<wf::WorkflowTemplateRegistryRecord> mark_workflow_template_instantiation(
    const WorkflowTemplateInstantiationInput& input) {
  if (input.status != "ready" && input.status != "blocked") {
    return fail("Workflow 模板实例化状态必须是 ready 或 blocked");
  }
  NUVRA_TRY_LET(std::string package_id, safe_identifier(input.package_id, "packageId"));
  NUVRA_TRY_LET(std::string version, safe_identifier(input.version, "version"));
  NUVRA_TRY_LET(wf::WorkflowTemplateRegistryFile registry, wf::load_workflow_template_registry());
  auto found = std::find_if(registry.records.begin(), registry.records.end(), [&](const auto& r) {
    return r.package_id == package_id && r.version == version;
  });
  if (found == registry.records.end()) return fail("找不到已安装的 Workflow 模板");
  found->status = input.status;
  found->updated_at = now_rfc3339();
  // A non-blank id is kept as the caller gave it, padding included.
  found->instantiated_workflow_id =
      input.workflow_id && !is_blank(*input.workflow_id) ? input.workflow_id : std::nullopt;
  found->last_error = input.error
                          ? std::optional<std::string>(wf::clip_template_last_error(*input.error))
                          : std::nullopt;
  wf::WorkflowTemplateRegistryRecord updated = *found;
  NUVRA_TRY(wf::save_workflow_template_registry(registry));
  return updated;
}

std::string plugin_capability_operation(const std::optional<boost::json::value>& input) {
  if (input && input->is_object()) {
    if (const auto* op = input->get_object().if_contains("operation"); op && op->is_string()) {
      return std::string(op->get_string());
    }
  }
  return "execute";
}

Status register_template_plugin_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(table, "workflow_template_registry_mark_instantiation",
                                     mark_workflow_template_instantiation,
                                     json_arg<WorkflowTemplateInstantiationInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "plugin_activate_runtime_capability", activate,
                                     json_arg<PluginRuntimeCapabilityActivateInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "plugin_deactivate_runtime_capability", deactivate,
                                     json_arg<PluginRuntimeCapabilityDeactivateInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "plugin_execute_runtime_capability", execute,
                                     json_arg<PluginRuntimeCapabilityExecutionInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "plugin_runtime_capability_content_read_disabled",
                                     read_content,
                                     json_arg<PluginRuntimeCapabilityContentInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::workflow
