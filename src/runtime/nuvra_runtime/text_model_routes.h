// The ordered text-model routes of the AI configuration: built from the configuration's route
// plan, without duplicates, and narrowed to a requested provider and model when one is named;
// and a process's own environment route put in front of a plan's routes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/model_env.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/text_model.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

// The route a map of NUVRA_RUNTIME_TEXT_MODEL_* settings describes, as a plan's route holds them.
TextModelRoute text_model_route_from_settings(const std::map<std::string, std::string>& settings);

// connectionId::resourceId::routeFingerprint::provider key::baseUrl::model.
std::string text_model_route_key(const TextModelRoute& route);
// The first route of each key stays, in place.
std::vector<TextModelRoute> dedupe_text_model_routes(std::vector<TextModelRoute> routes);
bool route_matches_requested_model(const TextModelRoute& route, std::string_view provider,
                                   std::string_view model);
// The matching routes, without pre-attempts, renumbered 0, 1, 2, ...
std::vector<TextModelRoute> select_routes_for_requested_model(std::vector<TextModelRoute> routes,
                                                              std::string_view provider,
                                                              std::string_view model);

// The usable routes of the configuration's plan in their order. With both a provider and a
// model named (non-blank after trimming) only their routes, else "Selected Nuvra Runtime
// model {provider}/{model} is not configured for Chat.". Also named routes_for_selected_model
// (the caller loads the configuration).
Result<std::vector<TextModelRoute>> resolve_text_model_routes(
    const boost::json::value& config, const std::optional<std::string>& provider,
    const std::optional<std::string>& model);

// The settings' own route first (never the managed gateway's, which only a signed-in account's
// admission may give), then the admission's usable routes, ordered by their route order. The
// own route takes the order of the admission's route it equals; one the admission knows by its
// connection and resource but left out (resting, its key gone) is left out as well. With no
// route left and routes the admission left out, the failure summary of those. `admission` is
// none when nothing admitted any route.
Result<std::vector<TextModelRoute>> build_text_model_routes(
    const EnvLookup& settings, const std::optional<OrderedFallbackRoutes>& admission);

}  // namespace nuvra::runtime::nuvra_runtime
