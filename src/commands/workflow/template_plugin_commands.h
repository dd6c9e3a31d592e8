// The workflow template registry's input records and instantiation mark, and the plugin runtime
// capability commands: their input records and bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/plugins/capability_content.h"
#include "domain/plugins/runtime_adapters.h"
#include "domain/workflow/template_registry_records.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::workflow {

struct WorkflowTemplateInstantiationInput {
  std::string package_id;
  std::string version;
  std::string status;
  std::optional<std::string> workflow_id;
  std::optional<std::string> error;
};
NUVRA_RECORD(WorkflowTemplateInstantiationInput, "WorkflowTemplateInstantiationInput",
             field("packageId", &T::package_id), field("version", &T::version),
             field("status", &T::status), field("workflowId", &T::workflow_id).defaulted(),
             field("error", &T::error).defaulted())

struct WorkflowTemplateInstallInput {
  boost::json::value package;
  std::optional<std::string> source;
  std::optional<std::string> source_ref;
  std::optional<std::string> hub_receipt_id;
};
NUVRA_RECORD(WorkflowTemplateInstallInput, "WorkflowTemplateInstallInput",
             field("package", &T::package), field("source", &T::source).defaulted(),
             field("sourceRef", &T::source_ref).defaulted(),
             field("hubReceiptId", &T::hub_receipt_id).defaulted())

struct PluginRuntimeCapabilityActivateInput {
  std::string plugin_id;
  std::string capability_id;
};
NUVRA_RECORD(PluginRuntimeCapabilityActivateInput, "PluginRuntimeCapabilityActivateInput",
             field("pluginId", &T::plugin_id), field("capabilityId", &T::capability_id))

struct PluginRuntimeCapabilityDeactivateInput {
  std::string plugin_id;
  std::string capability_id;
};
NUVRA_RECORD(PluginRuntimeCapabilityDeactivateInput, "PluginRuntimeCapabilityDeactivateInput",
             field("pluginId", &T::plugin_id), field("capabilityId", &T::capability_id))

using PluginRuntimeCapabilityExecutionInput =
    domain::plugins::PluginRuntimeCapabilityExecutionInput;

using PluginRuntimeCapabilityContentInput = domain::plugins::PluginRuntimeCapabilityContentInput;

// A package id or version as it becomes a folder name: trimmed, 1 to 160 bytes of ASCII
// letters, digits, ".", "_" and "-", not "." or ".."; else "<label> 包含不安全字符".
Result<std::string> workflow_template_segment(std::string_view text, std::string_view label);

// Status "ready" or "blocked", checked identifiers, the installed version found; its status,
// workflow, last error and update time stored and the updated record answered.
Result<domain::workflow::WorkflowTemplateRegistryRecord> mark_workflow_template_instantiation(
    const WorkflowTemplateInstantiationInput& input);

// The operation a plugin capability run names: the text "operation" of an object input, else
// "execute".
std::string plugin_capability_operation(const std::optional<boost::json::value>& input);

Status register_template_plugin_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::workflow
