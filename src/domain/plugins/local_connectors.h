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
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugins/package_validation.h"
#include "domain/plugins/plugin_lifecycle_state.h"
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

// How a connector's health is probed below its base address.
struct PluginLocalConnectorHealthCheck {
  std::string method;
  std::string path;
  std::uint16_t expected_status = 200;
  std::uint64_t timeout_ms = 0;
  friend bool operator==(const PluginLocalConnectorHealthCheck&,
                         const PluginLocalConnectorHealthCheck&) = default;
};
NUVRA_RECORD(PluginLocalConnectorHealthCheck, "PluginLocalConnectorHealthCheck",
             field("method", &T::method), field("path", &T::path),
             field("expectedStatus", &T::expected_status), field("timeoutMs", &T::timeout_ms))

struct PluginLocalConnectorResourceGrant {
  std::string id;
  std::string resource_kind;
  std::string display_name;
  // A grant that does not say otherwise is required.
  bool required = true;
  friend bool operator==(const PluginLocalConnectorResourceGrant&,
                         const PluginLocalConnectorResourceGrant&) = default;
};
NUVRA_RECORD(PluginLocalConnectorResourceGrant, "PluginLocalConnectorResourceGrant",
             field("id", &T::id), field("resourceKind", &T::resource_kind),
             field("displayName", &T::display_name), field("required", &T::required).defaulted())

struct PluginLocalConnectorApprovalPolicy {
  std::string risk_level;
  bool approval_required = false;
  bool write_operations = false;
  bool data_outbound = false;
  bool file_access = false;
  bool desktop_control = false;
  friend bool operator==(const PluginLocalConnectorApprovalPolicy&,
                         const PluginLocalConnectorApprovalPolicy&) = default;
};
NUVRA_RECORD(PluginLocalConnectorApprovalPolicy, "PluginLocalConnectorApprovalPolicy",
             field("riskLevel", &T::risk_level),
             field("approvalRequired", &T::approval_required).defaulted(),
             field("writeOperations", &T::write_operations).defaulted(),
             field("dataOutbound", &T::data_outbound).defaulted(),
             field("fileAccess", &T::file_access).defaulted(),
             field("desktopControl", &T::desktop_control).defaulted())

// One local connector as the installed plugin record holds it: where it listens, how its
// health is probed, what it must be granted, how risky it is and what it offers.
struct PluginLocalConnectorProjection {
  std::string id;
  std::string display_name;
  std::string transport;
  std::string base_url;
  PluginLocalConnectorHealthCheck health_check;
  std::vector<PluginLocalConnectorResourceGrant> resource_grants;
  PluginLocalConnectorApprovalPolicy approval_policy;
  std::vector<PluginLocalConnectorCapability> capabilities;
  std::string readiness_state;
  PluginLifecycleState lifecycle_state = PluginLifecycleState::kDiscovered;
  friend bool operator==(const PluginLocalConnectorProjection&,
                         const PluginLocalConnectorProjection&) = default;
};
NUVRA_RECORD(PluginLocalConnectorProjection, "PluginLocalConnectorProjection", field("id", &T::id),
             field("displayName", &T::display_name), field("transport", &T::transport),
             field("baseUrl", &T::base_url), field("healthCheck", &T::health_check),
             field("resourceGrants", &T::resource_grants).defaulted(),
             field("approvalPolicy", &T::approval_policy),
             field("capabilities", &T::capabilities).defaulted(),
             field("readinessState", &T::readiness_state),
             field("lifecycleState", &T::lifecycle_state))

// The projection of one element of "local-connectors.json" ({id, displayName, transport,
// baseUrl, healthCheck, resourceGrants, approvalPolicy, capabilities, readinessState,
// lifecycleState}), or none when the element is dropped; every problem is a finding.
std::optional<boost::json::value> parse_local_connector_projection(
    PluginValidationReport& report, std::size_t index, const boost::json::value& element);

}  // namespace nuvra::domain::plugins
