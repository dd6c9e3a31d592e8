// A plugin package's local connector declarations turned into projections: services on the
// user's own machine, reachable on the loopback address only, with a health check, the resource
// grants they need, an approval policy and their capability candidates (each with at most one
// low-risk local JSON action). A projection is a candidate only: nothing is registered, and the
// one live action is a health probe of the declared loopback service.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/json/value.hpp>

#include "domain/plugins/package_validation.h"

namespace nuvra::domain::plugins {

// The projection of one element of "local-connectors.json" ({id, displayName, transport,
// baseUrl, healthCheck, resourceGrants, approvalPolicy, capabilities, readinessState,
// lifecycleState}), or none when the element is dropped; every problem is a finding.
std::optional<boost::json::value> parse_local_connector_projection(
    PluginValidationReport& report, std::size_t index, const boost::json::value& element);

}  // namespace nuvra::domain::plugins
