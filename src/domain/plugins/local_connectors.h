// A plugin package's local connector declarations turned into projections: services on the
// user's own machine, reachable on the loopback address only, with a health check, the resource
// grants they need, an approval policy and their capability candidates (each with at most one
// low-risk local JSON action). A projection is a candidate only: nothing is registered, and the
// one live action is a health probe of the declared loopback service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/plugins/package_validation.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

// The one HTTP request behind a local connector capability. Also read as an array of its values,
// which may stop anywhere after "effectType".
struct PluginLocalJsonActionDeclaration {
  std::string id;
  std::string method;
  std::string path;
  std::string effect_type;
  // Kept unchanged; null counts as missing.
  std::optional<boost::json::value> input_schema;
  std::optional<boost::json::value> output_schema;
  std::optional<std::uint64_t> timeout_ms;
  bool idempotency_required = false;
  friend bool operator==(const PluginLocalJsonActionDeclaration&,
                         const PluginLocalJsonActionDeclaration&) = default;
};
NUVRA_RECORD(PluginLocalJsonActionDeclaration, "PluginLocalJsonActionDeclaration",
             field("id", &T::id), field("method", &T::method), field("path", &T::path),
             field("effectType", &T::effect_type), field("inputSchema", &T::input_schema),
             field("outputSchema", &T::output_schema), field("timeoutMs", &T::timeout_ms),
             field("idempotencyRequired", &T::idempotency_required).defaulted(), optional_tail())

// One capability of a local connector; its array form may stop before "action".
struct PluginLocalConnectorCapability {
  std::string id;
  std::string capability_id;
  std::string display_name;
  std::string execution_mode;
  std::optional<PluginLocalJsonActionDeclaration> action;
  friend bool operator==(const PluginLocalConnectorCapability&,
                         const PluginLocalConnectorCapability&) = default;
};
NUVRA_RECORD(PluginLocalConnectorCapability, "PluginLocalConnectorCapability", field("id", &T::id),
             field("capabilityId", &T::capability_id), field("displayName", &T::display_name),
             field("executionMode", &T::execution_mode), field("action", &T::action),
             optional_tail())

// The projection of one element of "local-connectors.json" ({id, displayName, transport,
// baseUrl, healthCheck, resourceGrants, approvalPolicy, capabilities, readinessState,
// lifecycleState}), or none when the element is dropped; every problem is a finding.
std::optional<boost::json::value> parse_local_connector_projection(
    PluginValidationReport& report, std::size_t index, const boost::json::value& element);

}  // namespace nuvra::domain::plugins
