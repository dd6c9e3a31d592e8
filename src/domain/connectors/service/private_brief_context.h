// The pins of a confirmed personal brief and the checks that re-derive, before every step, the
// route it would use now and refuse it unless it is still exactly the pinned one; the model
// destination fingerprint; the filter that lets only public error codes out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::service {

struct PrivateBriefConnectionPin {
  std::string instance_id;
  std::string resource_id;
  std::string grant_id;
  std::string grant_updated_at;
  std::optional<std::string> model_destination_fingerprint;
};
// Only the listed keys; the array form may leave off the fingerprint, which is written only
// when present.
NUVRA_RECORD(PrivateBriefConnectionPin, "PrivateBriefConnectionPin",
             field("instanceId", &T::instance_id), field("resourceId", &T::resource_id),
             field("grantId", &T::grant_id), field("grantUpdatedAt", &T::grant_updated_at),
             field("modelDestinationFingerprint", &T::model_destination_fingerprint)
                 .defaulted()
                 .omit_if_none(),
             deny_unknown_fields())

using records::PersonalDelegationConnection;

// One chat.generate model route; the key is a secret and never part of any output.
struct BriefModelRoute {
  std::string provider_id;
  std::string model;
  std::string base_url;
  std::string protocol;
  std::optional<std::string> api_key;
};

// The connection projection as the context checks read it.
struct BriefProjection {
  std::vector<records::ConnectionInstance> instances;
  std::vector<records::ResourceHandle> resources;
};

// What the resolution needs of the program: each hook's error text is replaced or passed as
// the steps say.
struct PrivateBriefContextHooks {
  std::function<Status()> open_app_database;
  std::function<Status(std::string_view project_id, std::string_view role_id)> check_role_scope;
  std::function<Result<BriefProjection>()> load_projection;
  // Resolves the request's route and validates it against the pinned grant id.
  std::function<Result<records::ResolvedConnectionRoute>(
      std::string_view capability_id, std::string_view role_id, std::string_view project_id,
      const PrivateBriefConnectionPin& pin)>
      resolve_route;
  std::function<Status(const records::ResolvedConnectionRoute& route,
                       const PrivateBriefConnectionPin& pin, std::string_view capability_id,
                       std::string_view project_id, std::string_view role_id)>
      validate_request;
  // The destination fingerprint of a model connection's route.
  std::function<Result<std::string>(const records::ResolvedConnectionRoute& route)>
      model_fingerprint;
  // The route and grants of a whole connection action request (a role, project or explicit
  // scope is needed).
  std::function<Result<records::ResolvedConnectionRoute>(
      const ExecuteConnectionCapabilityInput& request)>
      resolve_request_route;
};

struct PrivateBriefContextRequest {
  const PrivateBriefConnectionPin& pin;
  std::string project_id;
  std::string role_id;
  std::string capability_id;
  std::function<Status()> revalidate;
};

Result<records::ResolvedConnectionRoute> resolve_private_brief_context(
    const PrivateBriefContextHooks& hooks, const PrivateBriefContextRequest& request);

// The chat.generate routes of a model connection route under the given options.
using ChatGenerateRouteResolver = std::function<Result<std::vector<BriefModelRoute>>(
    const records::ResolvedConnectionRoute& route, const boost::json::value& options)>;
// Exactly one route, with provider fall-back turned off.
Result<BriefModelRoute> resolve_brief_model_route(const ChatGenerateRouteResolver& resolve,
                                                  const records::ResolvedConnectionRoute& route,
                                                  const boost::json::value& options);

// The request a personal brief built must still name exactly one resource of the agent's own
// project and role ("chat.generate" or "message.read", a target instance, no explicit scope or
// connection name, a consumer reference): otherwise "personal_brief_connection_changed" before
// anything is read. Then the role scope, the request's route, and the validation against a pin
// of the target instance, the one resource, the consumer's grant and the route's grant time;
// each error passes unchanged.
Result<records::ResolvedConnectionRoute> prepare_personal_brief_route(
    const PrivateBriefContextHooks& hooks, ExecuteConnectionCapabilityInput request,
    std::string_view consumer_reference);

// Loads the connection projection configuration and gives the chat.generate resolver bound to it.
using BriefModelResolverLoader = std::function<Result<ChatGenerateRouteResolver>()>;
// The model destination of a brief's model route: "personal_brief_model_unavailable" when the
// configuration cannot be loaded (its error dropped), else the one route under empty options.
Result<BriefModelRoute> personal_brief_model(const BriefModelResolverLoader& load,
                                             const records::ResolvedConnectionRoute& route);

// "sha256:" and the hex SHA-256 of [providerId, model, baseUrl, protocol]; the key takes no part.
std::string model_destination_fingerprint(const BriefModelRoute& route);
Status check_model_destination_fingerprint(const BriefModelRoute& route,
                                           const PrivateBriefConnectionPin& pin);

// A listed public code unchanged; any other text "personal_brief_execution_unavailable".
std::string_view public_private_brief_error_code(std::string_view text);

boost::json::value private_brief_pin_json(const PrivateBriefConnectionPin& pin);

}  // namespace nuvra::domain::connectors::service
