// Which runtime backend serves each capability route of the runtime snapshot, and whether it
// still depends on the OpenClaw Gateway, decided from the route's own ids by prefix rules.
#pragma once

#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::commands::capability_runtime {

struct CapabilityRuntimeRoute {
  std::string id;
  std::string capability_id;
  std::string scope;
  std::string strategy;
  std::string binding_id;
  std::string execution_target_id;
};
NUVRA_RECORD(CapabilityRuntimeRoute, "CapabilityRuntimeRoute", field("id", &T::id),
             field("capabilityId", &T::capability_id), field("scope", &T::scope),
             field("strategy", &T::strategy), field("bindingId", &T::binding_id),
             field("executionTargetId", &T::execution_target_id))

struct RouteInventoryEntry {
  std::string route_id;
  std::string capability_id;
  std::string runtime_backend;
  std::string classification;
  std::string reason;
  friend bool operator==(const RouteInventoryEntry&, const RouteInventoryEntry&) = default;
};
NUVRA_RECORD(RouteInventoryEntry, "RouteInventoryEntry", field("routeId", &T::route_id),
             field("capabilityId", &T::capability_id),
             field("runtimeBackend", &T::runtime_backend),
             field("classification", &T::classification), field("reason", &T::reason))

// One entry per route, in route order.
std::vector<RouteInventoryEntry> classify_route_inventory(
    const std::vector<CapabilityRuntimeRoute>& routes);

}  // namespace nuvra::commands::capability_runtime
