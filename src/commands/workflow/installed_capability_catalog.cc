/*
 * Builds the catalogue in one pass: native contributions first, plugin projections second, both
 * handed to the domain's builder, with the first error ending the work.
 */
#include "commands/workflow/installed_capability_catalog.h"

#include <utility>
#include <vector>

#include "commands/connectors/connector_definitions.h"
#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_workflow.h"

namespace nuvra::commands::workflow {

Result<domain::workflow_capabilities::CapabilityCatalog> build_capability_catalog() {
  NUVRA_TRY_LET(std::vector<domain::plugins::NativeContributionRecord> contributions,
                connectors::register_native_contributions());
  NUVRA_TRY_LET(std::vector<domain::plugins::PluginWorkflowCapabilityProjection> projections,
                domain::plugins::list_plugin_workflow_capability_projections());
  // Qualified in full to reach the domain's builder; the bare name would find this function
  // instead.
  return domain::workflow_capabilities::build_capability_catalog(contributions,
                                                                 std::move(projections));
}

}  // namespace nuvra::commands::workflow
