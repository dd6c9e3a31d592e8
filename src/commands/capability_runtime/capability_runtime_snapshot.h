// The capability runtime snapshot: which capabilities the desktop can run now and by which
// binding, execution target and route, built anew on every call from the fixed rows, the
// capability catalog, the configured media providers and two live readiness probes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/capability_runtime/route_inventory.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

struct RuntimeCapability {
  std::string id;
  std::string category;
  std::string title;
  std::string execution_mode;
  std::string input_kind;
  std::string output_kind;
  std::string preview_mode;
};
NUVRA_RECORD(RuntimeCapability, "RuntimeCapability", field("id", &T::id),
             field("category", &T::category), field("title", &T::title),
             field("executionMode", &T::execution_mode), field("inputKind", &T::input_kind),
             field("outputKind", &T::output_kind), field("previewMode", &T::preview_mode))

struct RuntimeBinding {
  std::string id;
  std::string capability_id;
  std::string provider_id;
  std::string adapter;
  std::string status;
};
NUVRA_RECORD(RuntimeBinding, "RuntimeBinding", field("id", &T::id),
             field("capabilityId", &T::capability_id), field("providerId", &T::provider_id),
             field("adapter", &T::adapter), field("status", &T::status))

struct RuntimeExecutionTarget {
  std::string id;
  std::string capability_id;
  std::string provider_id;
  std::string target_kind;
  std::string default_model;
};
NUVRA_RECORD(RuntimeExecutionTarget, "RuntimeExecutionTarget", field("id", &T::id),
             field("capabilityId", &T::capability_id), field("providerId", &T::provider_id),
             field("targetKind", &T::target_kind), field("defaultModel", &T::default_model))

struct ArtifactContract {
  std::vector<std::string> statuses;
  std::vector<std::string> display_states;
  std::vector<std::string> required_fields;
  std::vector<std::string> preview_modes;
};
NUVRA_RECORD(ArtifactContract, "ArtifactContract", field("statuses", &T::statuses),
             field("displayStates", &T::display_states),
             field("requiredFields", &T::required_fields), field("previewModes", &T::preview_modes))

struct CapabilityRuntimeSnapshot {
  std::uint32_t schema_version = 1;
  std::vector<RuntimeCapability> capabilities;
  std::vector<RuntimeBinding> bindings;
  std::vector<RuntimeExecutionTarget> execution_targets;
  std::vector<CapabilityRuntimeRoute> routes;
  std::vector<RouteInventoryEntry> route_inventory;
  boost::json::value runtime_readiness;
  ArtifactContract artifact_contract;
};
NUVRA_RECORD(CapabilityRuntimeSnapshot, "CapabilityRuntimeSnapshot",
             field("schemaVersion", &T::schema_version), field("capabilities", &T::capabilities),
             field("bindings", &T::bindings), field("executionTargets", &T::execution_targets),
             field("routes", &T::routes), field("routeInventory", &T::route_inventory),
             field("runtimeReadiness", &T::runtime_readiness),
             field("artifactContract", &T::artifact_contract))

// `configuration` is the application configuration, or null when it could not be read.
CapabilityRuntimeSnapshot build_capability_runtime_snapshot(
    const boost::json::value& configuration);

// The rows of the configured providers for one kind: a binding per provider, a target and a
// route per model.
void append_configured_media_gateway_routes(CapabilityRuntimeSnapshot& snapshot,
                                            const boost::json::value& configuration, bool video);

// The browser block of the readiness, from the extension's readiness value.
boost::json::value browser_runtime_readiness(const boost::json::value& extension_readiness);

}  // namespace nuvra::commands::capability_runtime
