// Text model route lists.
#include "runtime/nuvra_runtime/text_model_routes.h"

#include <algorithm>
#include <set>

#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

// Looser than text_model_route_key: connection, resource and fingerprint are left out, since a
// route from a process's environment may lack them and still be the same provider, model and base
// URL.
bool same_route(const TextModelRoute& a, const TextModelRoute& b) {
  return route_provider_key(a) == route_provider_key(b) && a.model == b.model &&
         a.base_url == b.base_url;
}

// The settings' route is one the plan left out: the same connection and resource.
bool left_out_by(const TextModelRoute& route, const OrderedFallbackRoutes& plan) {
  const std::string connection(trim(route.connection_id.value_or("")));
  const std::string resource(trim(route.resource_id.value_or("")));
  // Without both ids the route cannot be tied to an outcome of the plan, so it counts as not left
  // out.
  if (connection.empty() || resource.empty()) return false;
  return std::any_of(plan.unavailable.begin(), plan.unavailable.end(),
                     [&](const UnavailableModelRoute& out) {
                       return out.connection_id == connection && out.resource_id == resource;
                     });
}

}  // namespace

// A name missing from the map is answered with nothing, while one with an empty value is answered
// with the empty string, so the reader can tell them apart.
TextModelRoute text_model_route_from_settings(const std::map<std::string, std::string>& settings) {
  return text_model_route_from_lookup([&](std::string_view name) -> std::optional<std::string> {
    auto it = settings.find(std::string(name));
    if (it == settings.end()) return std::nullopt;
    return it->second;
  });
}

// Absent ids count as empty, which keeps the number of separators fixed: connection c1 without
// resource or fingerprint, provider p, base b and model m give "c1::::::p::b::m".
std::string text_model_route_key(const TextModelRoute& route) {
  return route.connection_id.value_or("") + "::" + route.resource_id.value_or("") +
         "::" + route.route_fingerprint.value_or("") + "::" + route_provider_key(route) +
         "::" + route.base_url + "::" + route.model;
}

std::vector<TextModelRoute> dedupe_text_model_routes(std::vector<TextModelRoute> routes) {
  std::set<std::string> seen;
  std::vector<TextModelRoute> out;
  out.reserve(routes.size());
  for (TextModelRoute& route : routes) {
    // The key is taken before the route is moved out. The first of two equal routes wins with its
    // own order and pre-attempts, so callers put the preferred one first.
    if (seen.insert(text_model_route_key(route)).second) out.push_back(std::move(route));
  }
  return out;
}

// The model may be named as it was requested or as the route finally calls it; the provider key
// must be equal in either case.
bool route_matches_requested_model(const TextModelRoute& route, std::string_view provider,
                                   std::string_view model) {
  return route_provider_key(route) == provider &&
         (route.requested_model == model || route.model == model);
}

std::vector<TextModelRoute> select_routes_for_requested_model(std::vector<TextModelRoute> routes,
                                                              std::string_view provider,
                                                              std::string_view model) {
  std::vector<TextModelRoute> out;
  for (TextModelRoute& route : routes) {
    if (!route_matches_requested_model(route, provider, model)) continue;
    // Pre-attempts carry positions of the whole plan, which mean nothing once the routes are
    // renumbered: matches at 1 and 4 become 0 and 1.
    route.pre_attempts.clear();
    route.route_order = out.size();
    out.push_back(std::move(route));
  }
  return out;
}

Result<std::vector<TextModelRoute>> resolve_text_model_routes(
    const boost::json::value& config, const std::optional<std::string>& provider,
    const std::optional<std::string>& model) {
  const OrderedFallbackRoutes plan = resolve_model_route_fallback(config, true);
  std::vector<TextModelRoute> routes;
  for (const OrderedModelRoute& planned : plan.routes) {
    TextModelRoute route = text_model_route_from_settings(planned.environment);
    route.route_order = planned.position;
    // Outcomes the plan passed over before this route are recorded when the walk admits it.
    for (const UnavailableModelRoute& outcome : plan.unavailable) {
      // A route carries the outcomes placed before it: with outcomes at 0 and 2, the route at 1
      // gets the first and the route at 3 gets both.
      if (outcome.position < planned.position) {
        route.pre_attempts.push_back(new_skipped_route_attempt(outcome));
      }
    }
    routes.push_back(std::move(route));
  }
  routes = dedupe_text_model_routes(std::move(routes));
  // A provider without a model, or the reverse, does not narrow the list. The full list is
  // returned, even when it is empty; the error below is for a named pair that matches nothing.
  if (!provider || !model || is_blank(*provider) || is_blank(*model)) return routes;
  const std::string p(trim(*provider));
  const std::string m(trim(*model));
  std::vector<TextModelRoute> selected = select_routes_for_requested_model(std::move(routes), p, m);
  if (selected.empty()) {
    return fail("Selected Nuvra Runtime model {}/{} is not configured for Chat.", p, m);
  }
  return selected;
}

Result<std::vector<TextModelRoute>> build_text_model_routes(
    const EnvLookup& settings, const std::optional<OrderedFallbackRoutes>& admission) {
  std::vector<TextModelRoute> admitted;
  if (admission) {
    for (const OrderedModelRoute& planned : admission->routes) {
      TextModelRoute route = text_model_route_from_settings(planned.environment);
      // A planned route whose settings do not make a usable route is dropped without an attempt
      // being recorded.
      if (route.unusable) continue;
      route.route_order = planned.position;
      admitted.push_back(std::move(route));
    }
  }
  std::vector<TextModelRoute> routes;
  TextModelRoute own = text_model_route_from_lookup(settings);
  // A worker's route comes from the plan of its start; the plan of now may have parked it.
  const bool parked = admission && left_out_by(own, *admission);
  if (!own.unusable && !is_velkora_provider(own) && !parked) {
    // The own route starts at 0 and so leads the list, unless the admission has an equal route. If
    // that one has order 2, the own route takes 2 and admitted routes at 0 and 1 go before it.
    own.route_order = 0;
    for (const TextModelRoute& route : admitted) {
      if (same_route(own, route)) {
        own.route_order = route.route_order;
        break;
      }
    }
    // Added before the admitted routes, so the own route survives when the keys are equal. This
    // must follow the loop above, as the routes in admitted are moved away below.
    routes.push_back(std::move(own));
  }
  for (TextModelRoute& route : admitted) routes.push_back(std::move(route));
  routes = dedupe_text_model_routes(std::move(routes));
  // The sort has to be stable: for equal orders the own route stays ahead of the admitted ones.
  std::stable_sort(routes.begin(), routes.end(),
                   [](const TextModelRoute& a, const TextModelRoute& b) {
                     return a.route_order < b.route_order;
                   });
  // An empty list is an error only when the admission can say why. Without an admission, or with
  // one that left nothing out, the caller gets an empty list as a success. The two zeros say that
  // no route was attempted and none was skipped for a cool-down.
  if (routes.empty() && admission && !admission->unavailable.empty()) {
    std::vector<TextModelRouteAttempt> attempts;
    for (const UnavailableModelRoute& unavailable : admission->unavailable) {
      attempts.push_back(new_skipped_route_attempt(unavailable));
    }
    return fail(format_route_failure(attempts, 0, 0));
  }
  return routes;
}

}  // namespace nuvra::runtime::nuvra_runtime
