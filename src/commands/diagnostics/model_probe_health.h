// A successful connection test of a configured text model marks its route healthy, but only
// the route that was really tested: the route is bound to the tested inputs by its fingerprint
// before the probe and compared with what the configuration yields after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "commands/diagnostics/provider_probe.h"
#include "runtime/nuvra_runtime/model_route_candidates.h"

namespace nuvra::commands::diagnostics {

struct PreparedProbeRoute {
  runtime::nuvra_runtime::ModelRouteCandidate route;
  std::string fingerprint;
};

// The route of the model in a copy of the configuration that carries the tested base URL and
// API type; nothing when the model has no chat route or the credential is missing or blank.
// Other name: capture_probe_route_context.
std::optional<PreparedProbeRoute> prepare_probe_route(const boost::json::value& config,
                                                      std::string_view provider_id,
                                                      std::string_view model_id,
                                                      std::string_view base_url,
                                                      std::string_view api_type,
                                                      const std::optional<std::string>& credential);

// Writes the healthy mark when the probe succeeded for that route and the configuration read
// now still yields the prepared fingerprint; its problems are only logged.
void record_probe_route_health(std::optional<PreparedProbeRoute> prepared,
                               const AiConnectionTestResult& result);

bool string_pair_equals(const std::pair<std::string, std::string>& a,
                        const std::pair<std::string, std::string>& b);

}  // namespace nuvra::commands::diagnostics
