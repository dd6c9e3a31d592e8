// The dispatcher route of a node bound to an App Connection or Channel operation: the binding
// is proven fresh, granted and approved first; then one channel send or one connection action
// under the pinned grant, and a write counts only with an authoritative completion receipt.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/workflow_capabilities/capability_dispatcher.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

// One App Connection or Channel operation as the connection projection offers it.
struct ProjectedConnectionOperation {
  std::string source_kind;  // "channel_operation" or a connection action kind
  std::string instance_id;
  std::string source_capability_id;
  std::string grant_id;
  bool ready = false;
  std::string mapped_capability_id;
  bool write = false;
  std::optional<std::string> approved_resource;
  bool requires_approval = false;
  std::string connector_id;
  std::string connection_instance_id;
  std::string action_id;
  std::optional<std::string> channel_id;
  // The scope the grant was made to: the send is routed for it, as the projection was.
  std::string grant_scope_kind;
  std::string grant_scope_id;
  std::string risk_level;
  std::string evidence_ref;
};

struct ChannelSendRequest {
  std::string channel_id;
  std::string text;
  std::string grant_id;
  std::string grant_scope_kind;
  std::string grant_scope_id;
  std::string connection_instance_id;
  std::optional<std::string> resource_id;
  std::optional<boost::json::value> attachments;
  boost::json::value write_intent;
};

struct ChannelSendResult {
  std::string status;  // "sent" when delivered
  std::string grant_id;
  std::string message;
  boost::json::value delivery_receipt;
  boost::json::value audit_ref;
};

struct ConnectionRouteServices {
  std::function<Result<std::vector<ProjectedConnectionOperation>>()> build_projection;
  std::function<Result<ChannelSendResult>(const ChannelSendRequest&)> send_channel_message;
  std::function<Result<domain::connectors::service::ConnectorActionResult>(
      domain::connectors::service::ExecuteConnectionCapabilityInput)>
      run_connection_action;
  // The route planner's connection route of a node without a binding.
  std::function<Result<domain::connectors::records::ResolvedConnectionRoute>(
      const domain::connectors::service::ExecuteConnectionCapabilityInput&)>
      resolve_route;
};

// The connections' workflow capability projection, the pinned action runner of the connection
// commands, and the channel runtime's send road. The dispatcher already runs on a blocking
// worker, so the projection and the send run on that thread instead of waiting on the pool.
ConnectionRouteServices default_connection_route_services();

std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
              domain::workflow_capabilities::CapabilityStepError>
run_connection_binding_route(const ConnectionRouteServices& services,
                             const domain::workflow_capabilities::CapabilityCallContext& ctx);

// A "browser" or "connection" family node without a binding: the planner's route, checked
// against the node's pinned route, runs the action.
std::expected<domain::workflow_capabilities::CapabilityRouteOutcome,
              domain::workflow_capabilities::CapabilityStepError>
run_connection_family_route(const ConnectionRouteServices& services,
                            const domain::workflow_capabilities::CapabilityCallContext& ctx);

void install_connection_route(
    domain::workflow_capabilities::CapabilityDispatchServices& dispatch,
    ConnectionRouteServices services = default_connection_route_services());

}  // namespace nuvra::commands::workflow
