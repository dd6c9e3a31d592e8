/*
 * Fills a Shopify store's host into OAuth URL templates and checks the signed callback that comes
 * back from that store. Both paths read "shopDomain" from the pending parameters and use the same
 * normaliser for shop values, which yields a bare lower-case host or a refusal. The callback check
 * compares with the pending value as it stands, so that value must already be normalised, as the
 * resolver's `shop_domain` is. The functions keep no state, and the current time is passed in.
 * Refusals carry a bracketed code before the sentence.
 */
#include "domain/connectors/oauth/custom_oauth_executors.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::oauth {

namespace {

std::unexpected<Error> refuse(std::string_view code, std::string_view sentence) {
  return fail("[{}] {}", code, sentence);
}

std::unexpected<Error> not_registered(std::string_view id) {
  return fail(
      "[provider_oauth_custom_executor_required] Custom OAuth executor {} is not registered.", id);
}

// Goes on searching behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty text matches at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

Result<std::string> shopify_shop_host(const std::optional<std::string>& host) {
  // An empty host is treated like an absent one.
  if (!host || host->empty())
    return fail("[provider_shopify_shop_invalid] Shopify shop host is missing.");
  return *host;
}

Result<std::string> normalize_shopify_shop(std::string_view shop) {
  constexpr std::string_view kSuffix = ".myshopify.com";
  const auto not_a_store_domain = [&] {
    return refuse("provider_shopify_shop_invalid",
                  fmt::format("Shopify shop must be a *{} domain.", kSuffix));
  };
  std::string_view text = trim(shop);
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string candidate;
  if (text.starts_with("http://") || text.starts_with("https://")) {
    auto url = boost::urls::parse_uri(text);
    if (!url) return refuse("provider_shopify_shop_invalid", "Shopify shop URL is invalid.");
    // Only the bare store origin: a user, another port or a path would point elsewhere.
    const bool origin = url->scheme_id() == boost::urls::scheme::https &&
                        url->encoded_user().empty() && url->encoded_password().empty() &&
                        (url->port().empty() || url->port_number() == 443) &&
                        (url->encoded_path().empty() || url->encoded_path() == "/") &&
                        !url->has_query() && !url->has_fragment();
    // `substr(1)` drops the suffix's leading dot for the message.
    if (!origin) {
      return refuse("provider_shopify_shop_invalid",
                    fmt::format("Shopify shop must be an HTTPS {} origin.", kSuffix.substr(1)));
    }
    // The host is kept in its encoded form. A percent escape in it therefore stays visible and
    // fails the character check below.
    const std::string host(url->encoded_host());
    NUVRA_TRY_ASSIGN(candidate, shopify_shop_host(host.empty() ? std::nullopt
                                                               : std::optional<std::string>(host)));
    candidate = ascii_lowercase(candidate);
  } else {
    // These characters would begin a path, query, fragment, user or port. A bare host has none of
    // them, so even "demo.myshopify.com:443" is refused without a scheme.
    if (text.find_first_of("/?#@:") != std::string_view::npos) return not_a_store_domain();
    candidate = ascii_lowercase(text);
  }
  // The size test refuses the suffix alone, 14 characters with no store name before it. The
  // suffix's leading dot keeps out a host such as "evilmyshopify.com".
  if (candidate.size() <= kSuffix.size() || !candidate.ends_with(kSuffix)) {
    return not_a_store_domain();
  }
  const std::string_view name =
      std::string_view(candidate).substr(0, candidate.size() - kSuffix.size());
  // A dot is not allowed in the name, so "a.b.myshopify.com" is refused. Upper case need not be
  // listed, as the candidate is already lower case.
  const bool store_name = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!store_name) return not_a_store_domain();
  return candidate;
}

bool is_signed_query_parameter(std::string_view name) {
  // The names are compared exactly, so "HMAC" or "hmac " stays in the signed text.
  return name != "signature" && name != "hmac";
}

std::string shopify_callback_hmac(const OAuthCallbackPairs& callback, std::string_view secret) {
  OAuthCallbackPairs signed_pairs;
  for (const auto& pair : callback) {
    if (is_signed_query_parameter(pair.first)) signed_pairs.push_back(pair);
  }
  // Sorting makes the text independent of the order of arrival: timestamp=1 followed by shop=s
  // gives "shop=s&timestamp=1".
  std::sort(signed_pairs.begin(), signed_pairs.end());
  std::string message;
  for (const auto& [name, value] : signed_pairs) {
    // The message is empty only before the first pair, since even an empty name and value add "=".
    if (!message.empty()) message += '&';
    message += name + "=" + value;
  }
  // The buffer fits the largest digest OpenSSL has. SHA-256 fills 32 bytes of it, and only those
  // `length` bytes are encoded, into 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Result<CustomOAuthEndpoints> resolve_custom_oauth_endpoints(std::string_view executor_id,
                                                            std::string_view provider_name,
                                                            std::string_view authorization_url,
                                                            std::string_view token_url,
                                                            const OAuthParameters& pending) {
  // Checked before the parameters, so an unknown executor is reported as such even when the shop
  // is missing too.
  if (executor_id != kShopifyOAuthExecutor) return not_registered(executor_id);
  const auto shop = pending.find("shopDomain");
  if (shop == pending.end())
    return fail("[provider_shopify_shop_missing] {} requires a Shopify store domain.",
                provider_name);
  // Only a store host goes into the URLs: a raw value could carry another host or a path.
  NUVRA_TRY_LET(std::string host, normalize_shopify_shop(shop->second));
  return CustomOAuthEndpoints{replace_all(std::string(authorization_url), "{shopDomain}", host),
                              replace_all(std::string(token_url), "{shopDomain}", host), host};
}

// The checks run in a fixed order, client secret, requested shop, callback shop, timestamp,
// signature, and the first that fails decides the error.
Status verify_shopify_callback(const OAuthCallbackPairs& callback,
                               const std::optional<std::string>& client_secret,
                               const OAuthParameters& pending, std::int64_t now_seconds) {
  const auto last = [&](std::string_view key) -> std::optional<std::string> {
    for (auto it = callback.rbegin(); it != callback.rend(); ++it) {
      if (it->first == key) return it->second;
    }
    return std::nullopt;
  };
  if (!client_secret)
    return refuse("provider_oauth_app_credentials_missing",
                  "Shopify requires an OAuth client secret.");
  const auto requested = pending.find("shopDomain");
  if (requested == pending.end())
    return refuse("provider_shopify_shop_missing",
                  "Shopify pending connection has no shop domain.");
  const auto shop = last("shop");
  if (!shop) return refuse("provider_shopify_shop_invalid", "Shopify callback is missing shop.");
  NUVRA_TRY_LET(std::string host, normalize_shopify_shop(*shop));
  // Only the callback's side was normalised above, so "Demo.myshopify.com" in the callback matches
  // a pending "demo.myshopify.com".
  if (host != requested->second)
    return refuse("provider_shopify_shop_invalid",
                  "Shopify callback shop does not match the requested shop.");
  const auto timestamp = last("timestamp");
  std::int64_t at = 0;
  bool parsed = false;
  if (timestamp) {
    const std::string& t = *timestamp;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), at);
    // The whole text must be a number: "12x" stops before its end, and a value too large for 64
    // bits sets `ec`. Zero and negative numbers are refused as invalid, before the window is
    // looked at.
    parsed = ec == std::errc() && end == t.data() + t.size() && !t.empty() && at >= 1;
  }
  if (!parsed)
    return refuse("provider_shopify_timestamp_invalid",
                  "Shopify callback timestamp is missing or invalid.");
  // Both ends of the window are allowed. With a clock of 1000, timestamps from 700 to 1060 pass.
  if (at > now_seconds + kShopifyClockSkewSeconds || at < now_seconds - kShopifyReplayAgeSeconds)
    return refuse("provider_shopify_timestamp_invalid",
                  "Shopify callback timestamp is outside the allowed replay window.");
  const auto hmac = last("hmac");
  if (!hmac) return refuse("provider_shopify_hmac_missing", "Shopify callback is missing hmac.");
  const std::string expected = shopify_callback_hmac(callback, *client_secret);
  // The sizes must be equal first, because the comparison reads `expected.size()` bytes from both
  // sides. CRYPTO_memcmp takes the same time wherever the bytes differ, so its duration does not
  // show how much of a guessed signature was right.
  if (hmac->size() != expected.size() ||
      CRYPTO_memcmp(hmac->data(), expected.data(), expected.size()) != 0)
    return refuse("provider_shopify_hmac_invalid", "Shopify callback HMAC verification failed.");
  return ok();
}

Status verify_custom_oauth_callback(const std::optional<std::string>& executor_id,
                                    const OAuthCallbackPairs& callback,
                                    const std::optional<std::string>& client_secret,
                                    const OAuthParameters& pending, std::int64_t now_seconds) {
  // A provider without a custom executor has no extra callback check, so it passes here.
  if (!executor_id) return ok();
  if (*executor_id != kShopifyOAuthExecutor) return not_registered(*executor_id);
  return verify_shopify_callback(callback, client_secret, pending, now_seconds);
}

}  // namespace nuvra::domain::connectors::oauth
