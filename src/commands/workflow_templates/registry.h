// The workflow template registry: packages installed from a JSON file, a deep link or the Hub,
// stored once per (id, version) under the registry file, listed and read back.
#pragma once

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/workflow/template_plugin_commands.h"
#include "domain/workflow/template_registry_records.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::workflow_templates {

using workflow::WorkflowTemplateInstallInput;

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

Status register_workflow_template_commands(invoke::CommandTable& table);
// The family "workflow_templates"; no managed state.
invoke::CommandFamily workflow_template_command_family();

}  // namespace nuvra::commands::workflow_templates
