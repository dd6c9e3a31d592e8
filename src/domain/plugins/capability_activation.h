// Activating one runtime capability of an enabled plugin under the lockfile lock: the trust and
// dependency checks, the activation kind of its capability kind, the state, metadata and
// activation record written, and the runtime effect an MCP server's activation has.
#pragma once

#include <functional>
#include <string_view>

#include <boost/json/object.hpp>

#include "utils/error.h"

namespace nuvra::domain::plugins {

struct ActivatedRuntimeCapability {
  boost::json::object record;
  boost::json::object activation;
};

// What an activation does outside the lockfile; its refusal leaves the lockfile unchanged.
using RuntimeCapabilityEffect =
    std::function<Status(const boost::json::object& record, const boost::json::object& capability,
                         const boost::json::object& activation)>;

// Inside the lock: "plugin not installed: <id>", "runtime capability not found: <id>", the
// runtime authorization's and the dependency check's refusals, the kinds without activation;
// the effect runs before the save. After the lock "plugin.capability.activated" is appended.
Result<ActivatedRuntimeCapability> activate_plugin_runtime_capability(
    std::string_view plugin_id, std::string_view capability_id,
    const RuntimeCapabilityEffect& effect);

}  // namespace nuvra::domain::plugins
