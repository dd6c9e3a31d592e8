// The ordered text-model routes of the AI configuration: built from the configuration's route
// plan, without duplicates, and narrowed to a requested provider and model when one is named.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/text_model.h"
#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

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

}  // namespace nuvra::runtime::nuvra_runtime
