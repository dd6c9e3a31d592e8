// Text model route lists.
#include "runtime/nuvra_runtime/text_model_routes.h"

#include <set>

#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {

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
    if (seen.insert(text_model_route_key(route)).second) out.push_back(std::move(route));
  }
  return out;
}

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
    const auto& env = planned.environment;
    TextModelRoute route =
        text_model_route_from_lookup([&](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    route.route_order = planned.position;
    // Outcomes the plan passed over before this route are recorded when the walk admits it.
    for (const UnavailableModelRoute& outcome : plan.unavailable) {
      if (outcome.position < planned.position) {
        route.pre_attempts.push_back(new_skipped_route_attempt(outcome));
      }
    }
    routes.push_back(std::move(route));
  }
  routes = dedupe_text_model_routes(std::move(routes));
  if (!provider || !model || is_blank(*provider) || is_blank(*model)) return routes;
  const std::string p(trim(*provider));
  const std::string m(trim(*model));
  std::vector<TextModelRoute> selected = select_routes_for_requested_model(std::move(routes), p, m);
  if (selected.empty()) {
    return fail("Selected Nuvra Runtime model {}/{} is not configured for Chat.", p, m);
  }
  return selected;
}

}  // namespace nuvra::runtime::nuvra_runtime
