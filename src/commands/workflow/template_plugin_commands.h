// The workflow template registry commands (install, list, get and instantiation marks) and the
// plugin runtime capability commands: their input records and bodies; the activation body the
// plugin installers own is refused by name until it is part of the build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

struct WorkflowTemplateInstallResult {
  domain::workflow::WorkflowTemplateRegistryRecord record;
  bool installed = false;
  bool idempotent = false;
};
NUVRA_RECORD(WorkflowTemplateInstallResult, "WorkflowTemplateInstallResult",
             field("record", &T::record), field("installed", &T::installed),
             field("idempotent", &T::idempotent))

// The package document checked member by member, stored once per (id, version) with its
// digest; the same content again is answered as it was, other content under a stored version
// refused. "deep_link" and "cloud" need the Hub fetch receipt of this package.
Result<WorkflowTemplateInstallResult> install_workflow_template(
    const WorkflowTemplateInstallInput& input);
// Sorted by package id, then version, byte for byte.
Result<std::vector<domain::workflow::WorkflowTemplateRegistryRecord>> list_workflow_templates();
// The stored package document of an installed version.
Result<boost::json::value> get_workflow_template(std::string_view package_id,
                                                 std::string_view version);

// Status "ready" or "blocked", checked identifiers, the installed version found; its status,
// workflow, last error and update time stored and the updated record answered.
Result<domain::workflow::WorkflowTemplateRegistryRecord> mark_workflow_template_instantiation(
    const WorkflowTemplateInstantiationInput& input);

// The operation a plugin capability run names: the text "operation" of an object input, else
// "execute".
std::string plugin_capability_operation(const std::optional<boost::json::value>& input);

Status register_template_plugin_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::workflow
