// The services a plugin's runtime capabilities provide to each other, read from each
// capability's "serviceContract", and the check that a capability's required services are
// provided by capabilities that are ready or active.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginServiceContract {
  std::string scope = "plugin";
  std::vector<std::string> provides;
  std::vector<std::string> requires_;
  std::vector<std::string> optional;
};
NUVRA_RECORD(PluginServiceContract, "PluginServiceContract",
             field("scope", &T::scope), field("provides", &T::provides),
             field("requires", &T::requires_), field("optional", &T::optional))

// One unmet or noted service dependency of a capability; only ever written.
struct PluginServiceDependencyDiagnostic {
  std::string capability_id;
  std::string service_id;
  std::string reason_code;
  friend auto operator<=>(const PluginServiceDependencyDiagnostic&,
                          const PluginServiceDependencyDiagnostic&) = default;
};
NUVRA_RECORD(PluginServiceDependencyDiagnostic, "PluginServiceDependencyDiagnostic",
             field("capabilityId", &T::capability_id), field("serviceId", &T::service_id),
             field("reasonCode", &T::reason_code))

struct PluginRuntimeDependencyPlan {
  std::map<std::string, PluginServiceContract> contracts;
  std::map<std::string, std::string> providers;  // service -> its single provider
  std::vector<std::string> activation_order;
  std::vector<PluginServiceDependencyDiagnostic> diagnostics;  // sorted, unique
  std::string status;                                          // "ready" or "blocked"
  // "sha256:" over the plan's canonical JSON (keys in byte order): schema version, plugin id,
  // package digest, contracts, order, status and diagnostics.
  std::string activation_plan_digest;
};

// Over a stored installed record's "runtimeCapabilities". Never fails: every problem is a
// diagnostic.
PluginRuntimeDependencyPlan plan_runtime_dependencies(const boost::json::object& record);

// Nothing when the capability may run; else the first diagnostic naming it
// ("{reason}: capability {id} service {service}") or
// "plugin_runtime_dependency_not_active: capability {id} requires service {s} from {provider}".
Status runtime_dependency_block_reason(const boost::json::object& record,
                                       std::string_view capability_id);

// The capability and every capability that needs it, directly or through others, in byte
// order: what must stop when it stops.
std::vector<std::string> dependent_capabilities(const boost::json::object& record,
                                                std::string_view capability_id);

}  // namespace nuvra::domain::plugins
