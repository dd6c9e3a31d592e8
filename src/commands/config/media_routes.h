// Media provider route resolution: every value of a route comes from the first source that
// has it — the request, the kind's and the general NUVRA_MEDIA_ environment variables,
// "capabilities/media/{kind}" of the configuration document, the provider's own
// "media/{kind}", then a default of the route's kind. Nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/media_records.h"
#include "utils/error.h"

namespace nuvra::commands::config {

std::optional<std::string> env_non_blank(const char* name);
std::optional<bool> parse_bool_word(std::string_view text);
std::optional<bool> env_flag(const char* name);
// A JSON boolean, or a boolean word in a JSON string; nothing for other values.
std::optional<bool> json_pointer_flag(const boost::json::value& config, std::string_view pointer);
std::optional<bool> provider_video_flag(const boost::json::value& provider_entry,
                                        std::string_view name);

// The bearer of a provider signed in with OAuth ("openai-codex" signs in as "openai"): nothing
// when it has no sign-in or is disconnected, else the connected sign-in's trimmed access token
// and the ChatGPT account id its claims carry, or the text that tells the user what to do.
// Stale entries are expired first; nothing is cached.
struct MediaProviderOAuthCredential {
  std::string access_token;
  std::optional<std::string> chatgpt_account_id;
};
Result<std::optional<MediaProviderOAuthCredential>> media_provider_oauth_credential(
    std::string_view provider_id);

// The provider's credential and account id: its "apiKey", else its connected OAuth sign-in,
// else the API key stored for it in the provider auth registry.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> media_provider_api_key(
    std::string_view provider_id, const boost::json::value& provider_entry);

MediaRouteRequest apply_media_model_default(const boost::json::value& config,
                                            MediaRouteRequest request);
std::vector<std::string> media_provider_candidates(const boost::json::value& config, bool is_video);
std::optional<std::string> provider_default_media_model(const boost::json::value& provider_entry,
                                                        bool is_video);
std::string no_media_provider_error(const boost::json::value& config, bool is_video);

Result<MediaProviderRoute> resolve_media_provider_route(const boost::json::value& config,
                                                        const MediaRouteRequest& request);
Result<MediaProviderRoute> resolve_media_route(const boost::json::value& config,
                                               const MediaRouteRequest& request);
// The first route to use and the failover candidates after it.
Result<std::vector<MediaProviderRoute>> resolve_media_route_candidates(
    const boost::json::value& config, const MediaRouteRequest& request);

// Cloud account settings as the submission path reads them.
struct ManagedGatewayAccountSettings {
  bool verified = false;
  std::optional<std::string> api_key;
  std::optional<std::string> credential_state;
};
bool managed_gateway_account_ready(const ManagedGatewayAccountSettings& account);
// True when an item of the list has the type text "video".
bool has_video_item(const std::optional<std::vector<boost::json::value>>& items);

}  // namespace nuvra::commands::config
