// OAuth providers whose endpoints depend on the account: the custom executors a catalog entry
// names ("shopify_dynamic_oauth_v1": the store's own host in the URLs, and the signed callback
// checked before the code is exchanged).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace nuvra::domain::connectors::oauth {

inline constexpr std::string_view kShopifyOAuthExecutor = "shopify_dynamic_oauth_v1";
inline constexpr std::int64_t kShopifyReplayAgeSeconds = 300;
inline constexpr std::int64_t kShopifyClockSkewSeconds = 60;

using OAuthParameters = std::map<std::string, std::string, std::less<>>;
// A callback's parameters as it gave them, in order: a key given twice keeps both values.
using OAuthCallbackPairs = std::vector<std::pair<std::string, std::string>>;

struct CustomOAuthEndpoints {
  std::string authorization_url;
  std::string token_url;
  std::string shop_domain;  // the normalised store host the URLs were filled with
};

// The store host of a shop value, lower case: a host under the store domain, or the bare https
// origin of one (no user, other port, path, query or fragment).
Result<std::string> normalize_shopify_shop(std::string_view shop);
// "[provider_shopify_shop_invalid] Shopify shop host is missing." for a missing host.
Result<std::string> shopify_shop_host(const std::optional<std::string>& host);
// Whether a callback parameter is part of the signed message: all but the signature itself,
// "signature" and "hmac".
bool is_signed_query_parameter(std::string_view name);
// Every signed pair, a repeated key with each of its values, sorted by key and then by value,
// "k=v" joined by "&", HMAC-SHA-256 hex.
std::string shopify_callback_hmac(const OAuthCallbackPairs& callback, std::string_view secret);

Result<CustomOAuthEndpoints> resolve_custom_oauth_endpoints(
    std::string_view executor_id, std::string_view provider_name,
    std::string_view authorization_url_template, std::string_view token_url_template,
    const OAuthParameters& pending);

// `now_seconds` is the wall clock in Unix seconds (a seam for tests).
// The single-valued parameters ("shop", "timestamp", "hmac") take a repeated key's last value.
Status verify_shopify_callback(const OAuthCallbackPairs& callback,
                               const std::optional<std::string>& client_secret,
                               const OAuthParameters& pending, std::int64_t now_seconds);
Status verify_custom_oauth_callback(const std::optional<std::string>& executor_id,
                                    const OAuthCallbackPairs& callback,
                                    const std::optional<std::string>& client_secret,
                                    const OAuthParameters& pending, std::int64_t now_seconds);

}  // namespace nuvra::domain::connectors::oauth
