// The desktop side of the product cloud's OAuth broker, shared by every broker-mode connector:
// a connector's broker settings from the configuration and the environment, the start URL,
// the code exchange and refresh requests, the reading of a broker reply into a token grant,
// and the broker context a pending session carries from the start to its callback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::oauth {

inline constexpr std::string_view kBrokerClientId = "nuvra-desktop";

struct OAuthBrokerEndpoints {
  std::string connector_id;
  std::string display_name;  // the label every message begins with
  std::string account_id;
  std::string base_url;
  std::string start_url;
  std::string exchange_url;
  std::string refresh_url;
};

// The broker's token envelope; snake_case keys with camelCase aliases.
struct BrokerTokenEnvelope {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::int64_t> refresh_expires_in;
  std::optional<std::string> account_label;
  std::optional<std::string> account_email;
  std::optional<std::string> user_id;
  std::optional<std::string> team_id;
  std::optional<std::string> base_url;
  std::optional<std::string> scope;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<std::string> message;
};
NUVRA_RECORD(
    BrokerTokenEnvelope, "BrokerTokenEnvelope",
    field("access_token", &T::access_token).alias("accessToken").defaulted(),
    field("refresh_token", &T::refresh_token).alias("refreshToken").defaulted(),
    field("token_type", &T::token_type).alias("tokenType").defaulted(),
    field("expires_in", &T::expires_in).alias("expiresIn").defaulted(),
    field("refresh_expires_in", &T::refresh_expires_in).alias("refreshExpiresIn").defaulted(),
    field("account_label", &T::account_label).alias("accountLabel").defaulted(),
    field("account_email", &T::account_email).alias("accountEmail").defaulted(),
    field("user_id", &T::user_id).alias("userId").defaulted(),
    field("team_id", &T::team_id).alias("teamId").defaulted(),
    field("base_url", &T::base_url).alias("baseUrl").defaulted(),
    field("scope", &T::scope).defaulted(), field("scopes", &T::scopes).defaulted(),
    field("error", &T::error).defaulted(),
    field("error_description", &T::error_description).alias("errorDescription").defaulted(),
    field("message", &T::message).defaulted())

// The built-in base URL: https://<host>/api/oauth/<connector id>, the main web host for
// notion and vercel, the broker host for the rest (both build settings).
std::string default_oauth_broker_base_url(std::string_view connector_id);
// The three refusals of a URL setting: blank (the label), unparsable (label, the parser's
// error), another scheme (label, scheme).
struct UrlSettingTexts {
  std::string_view empty;
  std::string_view invalid;
  std::string_view scheme;
};
inline constexpr UrlSettingTexts kBrokerUrlTexts{"{} must not be empty", "{} is invalid: {}",
                                                 "{} must use http or https, not {}"};
// Trimmed; "{label} must not be empty", "{label} is invalid: ...", "{label} must use http or
// https, not {scheme}" (or the texts handed in).
Result<std::string> validate_oauth_broker_url(std::string_view value, std::string_view label,
                                              const UrlSettingTexts& texts = kBrokerUrlTexts);
// "<id with - and . as _, upper-cased>" of NUVRA_{KEY}_OAUTH_BROKER_*.
std::string oauth_broker_env_key(std::string_view connector_id);

// A broker switched off fails with `disabled_text` ("{}" is the display name).
Result<OAuthBrokerEndpoints> resolve_oauth_broker_endpoints(
    std::string_view connector_id, std::string_view display_name, const boost::json::value& config,
    const UrlSettingTexts& texts = kBrokerUrlTexts,
    std::string_view disabled_text =
        "{} OAuth broker is disabled; use your own credentials instead.");

Result<std::string> build_oauth_broker_start_url(const auth::ConnectionPendingOAuthSession& session,
                                                 const OAuthBrokerEndpoints& endpoints,
                                                 std::string_view redirect_uri,
                                                 const std::vector<std::string>& scopes);

// {"accountId", "broker": {...}, "redirectUri", "transport": "broker"}.
boost::json::object broker_pending_session_context(const OAuthBrokerEndpoints& endpoints,
                                                   std::string_view redirect_uri);
// Nothing when there is no context; nothing is validated.
std::optional<OAuthBrokerEndpoints> oauth_broker_endpoints_from_context(
    std::string_view connector_id, std::string_view display_name,
    const std::optional<boost::json::value>& context);

Result<OAuthTokenGrant> read_oauth_broker_token_reply(
    long status, std::string_view body, const OAuthBrokerEndpoints& endpoints,
    const std::optional<std::string>& fallback_base);
std::string describe_oauth_broker_send_error(const OAuthBrokerEndpoints& endpoints,
                                             std::string_view url,
                                             const utils::http_client::HttpFailure& failure);

struct BrokerCodeExchange {
  std::string code;
  std::string state;
  std::string session_id;
  std::string instance_id;
  std::string desktop_redirect_uri;
};
Result<OAuthTokenGrant> exchange_oauth_broker_code(const OAuthBrokerEndpoints& endpoints,
                                                   const BrokerCodeExchange& exchange,
                                                   const std::optional<std::string>& fallback_base);
Result<OAuthTokenGrant> request_oauth_broker_refresh(
    std::string_view refresh_token, const OAuthBrokerEndpoints& endpoints,
    const std::optional<std::string>& fallback_base);

// The envelope's "scopes" when present (even empty), else "scope" split at white space.
std::vector<std::string> broker_token_scopes(const std::optional<std::vector<std::string>>& scopes,
                                             const std::optional<std::string>& scope);

}  // namespace nuvra::domain::connectors::oauth
