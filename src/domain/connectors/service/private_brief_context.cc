// Private brief context and destination pinning.
#include "domain/connectors/service/private_brief_context.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Works out afresh the route a confirmed brief would use now and returns it only while it still
// agrees with the brief's pin. The outside work goes through hooks supplied by the caller; each is
// tested for being set before it is called, so an empty one ends in an error code instead of a
// std::bad_function_call. resolve_private_brief_context takes a finished pin, while
// prepare_personal_brief_route builds one from an action request. The fingerprint functions reduce
// a model destination to one comparable string, and this table decides which error texts may
// leave. Nothing here keeps state between calls.
constexpr std::array<std::string_view, 30> kPublicCodes = {
    "gmail_snapshot_http_400",
    "gmail_snapshot_http_401",
    "gmail_snapshot_http_403",
    "gmail_snapshot_http_404",
    "gmail_snapshot_http_408",
    "gmail_snapshot_http_429",
    "gmail_snapshot_http_500",
    "gmail_snapshot_http_502",
    "gmail_snapshot_http_503",
    "gmail_snapshot_http_504",
    "gmail_snapshot_auth_unavailable",
    "gmail_snapshot_client_unavailable",
    "gmail_snapshot_route_required",
    "gmail_snapshot_explicit_read_grant_required",
    "gmail_snapshot_grant_changed",
    "gmail_snapshot_invalid_scope",
    "gmail_snapshot_scope_mismatch",
    "gmail_snapshot_account_changed",
    "gmail_snapshot_account_mismatch",
    "gmail_snapshot_timeout",
    "gmail_snapshot_request_failed",
    "gmail_snapshot_response_budget",
    "gmail_snapshot_response_failed",
    "gmail_snapshot_invalid_response",
    "personal_brief_model_unavailable",
    "personal_brief_route_unavailable",
    "personal_brief_connection_changed",
    "personal_brief_connection_unavailable",
    "personal_brief_projection_unavailable",
    "personal_brief_model_destination_changed",
};

}  // namespace

// Errors are handled in two ways. Those of open_app_database, load_projection and resolve_route
// are dropped for a fixed code, so their inner detail goes no further; those of revalidate,
// check_role_scope, validate_request and model_fingerprint are passed on as they are.
Result<records::ResolvedConnectionRoute> resolve_private_brief_context(
    const PrivateBriefContextHooks& hooks, const PrivateBriefContextRequest& request) {
  const PrivateBriefConnectionPin& pin = request.pin;
  // An empty revalidate skips this check. When set, it runs before the database is opened, so a
  // brief that is no longer valid costs no further work.
  if (request.revalidate) NUVRA_TRY(request.revalidate());
  if (!hooks.open_app_database || !hooks.open_app_database())
    return fail("personal_brief_scope_unavailable");
  if (!hooks.check_role_scope) return fail("personal_brief_scope_unavailable");
  NUVRA_TRY(hooks.check_role_scope(request.project_id, request.role_id));
  if (!hooks.load_projection) return fail("personal_brief_projection_unavailable");
  auto projection = hooks.load_projection();
  if (!projection) return fail("personal_brief_projection_unavailable");
  if (!hooks.resolve_route) return fail("personal_brief_route_unavailable");
  auto route = hooks.resolve_route(request.capability_id, request.role_id, request.project_id, pin);
  if (!route) return fail("personal_brief_route_unavailable");
  // Both ids have to match: an instance with the pinned id under another connector counts as
  // changed. The entry found replaces the one the route carried, so validate_request below judges
  // the projection's data.
  auto instance =
      std::find_if(projection->instances.begin(), projection->instances.end(),
                   [&](const records::ConnectionInstance& i) {
                     return i.id == pin.instance_id && i.connector_id == route->connector_id;
                   });
  if (instance == projection->instances.end()) return fail("personal_brief_connection_changed");
  route->instance = *instance;
  auto resource =
      std::find_if(projection->resources.begin(), projection->resources.end(),
                   [&](const records::ResourceHandle& r) {
                     return r.id == pin.resource_id && r.connector_id == route->connector_id;
                   });
  if (resource == projection->resources.end()) return fail("personal_brief_connection_changed");
  route->resource = *resource;
  if (!hooks.validate_request) return fail("personal_brief_connection_changed");
  NUVRA_TRY(hooks.validate_request(*route, pin, request.capability_id, request.project_id,
                                   request.role_id));
  // Only chat.generate has a model destination to compare. A message.read pin may therefore lack
  // the fingerprint, while for chat.generate a missing one is refused just like a different one.
  if (request.capability_id == "chat.generate") {
    if (!hooks.model_fingerprint) return fail("personal_brief_model_unavailable");
    NUVRA_TRY_LET(std::string current, hooks.model_fingerprint(*route));
    if (!pin.model_destination_fingerprint || *pin.model_destination_fingerprint != current)
      return fail("personal_brief_model_destination_changed");
  }
  // The second run catches a brief that changed while the hooks above were working; if it fails,
  // the finished route is dropped.
  if (request.revalidate) NUVRA_TRY(request.revalidate());
  return std::move(*route);
}

Result<BriefModelRoute> resolve_brief_model_route(const ChatGenerateRouteResolver& resolve,
                                                  const records::ResolvedConnectionRoute& route,
                                                  const bj::value& options) {
  // Options that are not an object, such as null, become an empty object, because as_object()
  // throws on other kinds.
  bj::value copy = options.is_object() ? options : bj::value(bj::object());
  // Set after the copy, so it overrides a true given by the caller; the other options stay.
  copy.as_object()["allowProviderFallback"] = false;
  if (!resolve) return fail("personal_brief_model_unavailable");
  auto routes = resolve(route, copy);
  // No route and several routes are refused alike: with two, picking one would mean using a
  // destination nobody pinned.
  if (!routes || routes->size() != 1) return fail("personal_brief_model_unavailable");
  return std::move(routes->front());
}

Result<records::ResolvedConnectionRoute> prepare_personal_brief_route(
    const PrivateBriefContextHooks& hooks, ExecuteConnectionCapabilityInput request,
    std::string_view consumer_reference) {
  // The optionals dereferenced below rely on this test. The order inside it matters too:
  // resource_refs is known to be set before its size is read.
  const bool shape =
      request.role_id && request.project_id && request.target_instance_id &&
      request.resource_refs && request.resource_refs->size() == 1 &&
      (request.capability_id == "chat.generate" || request.capability_id == "message.read") &&
      !request.scope_kind && !request.scope_id && !request.target_connection_name &&
      !consumer_reference.empty();
  if (!shape) return fail("personal_brief_connection_changed");
  const std::string project_id = *request.project_id;
  const std::string role_id = *request.role_id;
  if (!hooks.check_role_scope) return fail("personal_brief_scope_unavailable");
  NUVRA_TRY(hooks.check_role_scope(project_id, role_id));
  if (!hooks.resolve_request_route) return fail("personal_brief_route_unavailable");
  NUVRA_TRY_LET(records::ResolvedConnectionRoute route, hooks.resolve_request_route(request));
  // The model fingerprint stays unset in this pin, so the destination is not compared here. The
  // grant time comes from the route, which is why the route must be resolved before the pin can be
  // filled.
  PrivateBriefConnectionPin pin;
  pin.instance_id = *request.target_instance_id;
  pin.resource_id = request.resource_refs->front();
  pin.grant_id = std::string(consumer_reference);
  pin.grant_updated_at = route.grant.updated_at;
  if (!hooks.validate_request) return fail("personal_brief_connection_changed");
  NUVRA_TRY(hooks.validate_request(route, pin, request.capability_id, project_id, role_id));
  return route;
}

Result<BriefModelRoute> personal_brief_model(const BriefModelResolverLoader& load,
                                             const records::ResolvedConnectionRoute& route) {
  if (!load) return fail("personal_brief_model_unavailable");
  auto resolver = load();
  if (!resolver) return fail("personal_brief_model_unavailable");
  return resolve_brief_model_route(*resolver, route, bj::object());
}

std::string model_destination_fingerprint(const BriefModelRoute& route) {
  // An array keeps the field borders, so "ab","c" and "a","bc" hash differently. Changing the
  // order or adding a field changes the result, and pins that hold an earlier fingerprint would
  // then be refused.
  const bj::array identity{bj::value(route.provider_id), bj::value(route.model),
                           bj::value(route.base_url), bj::value(route.protocol)};
  return "sha256:" + sha256_hex_of_bytes(nuvra::json::write(identity));
}

Status check_model_destination_fingerprint(const BriefModelRoute& route,
                                           const PrivateBriefConnectionPin& pin) {
  if (!pin.model_destination_fingerprint ||
      *pin.model_destination_fingerprint != model_destination_fingerprint(route))
    return fail("personal_brief_model_destination_changed");
  return ok();
}

std::string_view public_private_brief_error_code(std::string_view text) {
  // Returns the table's own entry, not the argument, so the view stays valid after the caller's
  // text is gone. The array size must equal the number of entries: a spare slot would be an empty
  // view and would match an empty text.
  for (std::string_view code : kPublicCodes) {
    if (code == text) return code;
  }
  // This also covers codes produced above but not listed, such as
  // "personal_brief_scope_unavailable".
  return "personal_brief_execution_unavailable";
}

bj::value private_brief_pin_json(const PrivateBriefConnectionPin& pin) {
  return to_json_value(pin);
}

}  // namespace nuvra::domain::connectors::service
