// One catalog record as a native contribution of the built-in connectors.
#include "domain/connectors/catalog/builtin_contribution.h"

#include <algorithm>

#include "utils/text.h"

namespace nuvra::domain::connectors::catalog {
namespace {

// Maps one connector definition to the contribution record of the built-in plugin.
// builtin_connector_contribution fills in the fixed plugin fields, then gathers capabilities,
// permissions, runnable actions and surfaces, passing each list through sorted_unique so that
// order and repeats in the definition do not show in the result. builtin_connector_readiness
// supplies the last field from the status.
std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

}  // namespace

// Compares whole words after trimming. Only the underscore spellings are folded, so
// "not-configured" comes back unchanged.
std::string builtin_connector_readiness(std::string_view status) {
  const std::string_view s = trim(status);
  if (s.empty()) return "unknown";
  if (s == "connected" || s == "available" || s == "configured") return "ready";
  if (s == "missing_config" || s == "not_configured" || s == "needs_connection") {
    return "needs_connection";
  }
  return std::string(s);
}

plugins::NativeContributionRecord builtin_connector_contribution(
    const ConnectorDefinition& record) {
  plugins::NativeContributionRecord out;
  out.contribution_id = "connector." + record.id;
  out.plugin_id = std::string(kBuiltinConnectorsPluginId);
  out.plugin_version = "0.1.0";
  out.manifest_digest = "builtin:nuvra-connectors-manifest-v1";
  out.trust_level = "trusted-builtin";
  out.contribution_kind = "connector";
  std::vector<std::string> capabilities;
  std::vector<std::string> executable_actions;
  for (const ConnectorActionDescriptor& action : record.capabilities) {
    capabilities.push_back(action.capability_id);
    // Collects action ids, not capabilities, so two runnable actions that share a capability still
    // give two constraints.
    if (action.route_candidate) executable_actions.push_back(action.id);
  }
  out.provided_capabilities = sorted_unique(std::move(capabilities));
  std::vector<std::string> permissions;
  const std::string_view auth = trim(record.auth_type);
  // A blank type or "none" asks for no permission; " oauth " is trimmed first and gives
  // "auth.oauth".
  if (!auth.empty() && auth != "none") permissions.push_back("auth." + std::string(auth));
  for (const ConnectorResourceKind& kind : record.resources) {
    permissions.push_back("resource." + kind.kind);
  }
  out.required_permissions = sorted_unique(std::move(permissions));
  // The actions the system can run bound where the contribution may act; the record's surfaces
  // are where it shows.
  out.target_constraints = sorted_unique(std::move(executable_actions));
  std::vector<std::string> surfaces;
  for (const ConnectorSurfaceRef& surface : record.surfaces) surfaces.push_back(surface.kind);
  out.ui_surfaces = sorted_unique(std::move(surfaces));
  out.readiness_state = builtin_connector_readiness(record.status);
  return out;
}

}  // namespace nuvra::domain::connectors::catalog
