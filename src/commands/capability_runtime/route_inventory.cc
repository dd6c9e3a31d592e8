// Route inventory classification.
#include "commands/capability_runtime/route_inventory.h"

#include <string_view>

namespace nuvra::commands::capability_runtime {

namespace {

// Each route runs through a fixed chain of prefix rules and comes out as an entry with a backend,
// a classification and a readable reason. classify picks one Verdict from the route's ids, and
// classify_route_inventory copies it into owned strings beside the route and capability ids.
// Nothing is kept between routes, so an entry depends on its own route alone.
struct Verdict {
  // These views point at string literals; a reason built at run time would dangle once classify
  // returns.
  std::string_view backend, classification, reason;
};

// Byte-wise, case-sensitive prefixes of the untrimmed ids; the first rule that matches wins.
Verdict classify(const CapabilityRuntimeRoute& route) {
  // Either id can satisfy a rule, so rule order also settles routes whose ids disagree: binding
  // local.computer_use.a with target connection.browser_automation.b takes the browser rule.
  const auto either = [&](std::string_view prefix) {
    return route.binding_id.starts_with(prefix) || route.execution_target_id.starts_with(prefix);
  };
  if (either("connection.browser_automation.")) {
    return {"browser_automation", "connection_readiness_required",
            "Browser route is available through App Connections; run readiness must confirm "
            "Chrome Extension or Playwright provider state."};
  }
  if (either("local.computer_use.")) {
    return {"computer_use", "desktop_permission_required",
            "Computer Use route is available only in Nuvra Desktop after required system "
            "permissions and user confirmation."};
  }
  // Must stay below the computer-use rule, since local.computer_use.a also starts with local. and
  // would lose its permission requirement here.
  if (either("local.")) {
    return {"nuvra_native", "nuvra_runtime_default",
            "Nuvra-owned local route does not require OpenClaw Gateway."};
  }
  if (either("nuvra.chat.")) {
    return {"nuvra_native", "nuvra_runtime_default",
            "Nuvra Runtime route does not require OpenClaw Gateway."};
  }
  if (either("nuvra.media.")) {
    return {"nuvra_media", "nuvra_owned_sidecar",
            "Nuvra-owned media route uses App Connections/provider projection and does not "
            "require OpenClaw Gateway."};
  }
  // The route id is searched at any position but needs both dots, so global.gateway.x matches and
  // gateway.x does not; a binding or target has to begin with gateway. instead.
  if (route.id.find(".gateway.") != std::string::npos || either("gateway.")) {
    if (route.capability_id == "chat.generate") {
      return {"openclaw_gateway", "needs_migration",
              "Legacy chat route still points at gateway.*; default Chat should use "
              "nuvra_runtime."};
    }
    return {"openclaw_gateway", "openclaw_only_fallback",
            "Route still depends on OpenClaw Gateway until this capability is migrated."};
  }
  // Reached when no rule matches, as with the capitalised Local.image; the backend tells this
  // needs_migration from the legacy chat one.
  return {"nuvra_native", "needs_migration",
          "Route is not explicitly mapped to a Nuvra-owned runtime backend yet."};
}

}  // namespace

std::vector<RouteInventoryEntry> classify_route_inventory(
    const std::vector<CapabilityRuntimeRoute>& routes) {
  std::vector<RouteInventoryEntry> entries;
  entries.reserve(routes.size());
  for (const CapabilityRuntimeRoute& route : routes) {
    const Verdict v = classify(route);
    entries.push_back({route.id, route.capability_id, std::string(v.backend),
                       std::string(v.classification), std::string(v.reason)});
  }
  return entries;
}

}  // namespace nuvra::commands::capability_runtime
