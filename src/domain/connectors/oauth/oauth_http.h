// What every OAuth request of the connections shares: the installation's proxy settings, the
// per-request client (product user agent, 15 s to connect, 45 s in all, the proxies and the
// certificate check of the installation), form encoding, the token grant the adapters hand to
// the registry, token expiry times, PKCE, and the published addresses with their overrides.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::oauth {

inline constexpr std::string_view kUserAgent = "Nuvra/2.9.30";
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kRequestTimeout{45};

// "install-settings.json" of the state folder; a missing or unreadable file is all absent.
struct InstallProxySettings {
  std::optional<std::string> proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;
  std::optional<bool> strict_ssl;
};
InstallProxySettings read_install_proxy_settings();

// The three error texts of one family's client; each takes the address and the cause (the
// build failure only the cause).
struct OAuthClientTexts {
  std::string_view http_proxy_invalid;   // "... ({}): {}"
  std::string_view https_proxy_invalid;  // "... ({}): {}"
  std::string_view build_failed;         // "...: {}"
};
inline constexpr OAuthClientTexts kFeishuClientTexts{"Feishu OAuth HTTP 代理地址无效({}): {}",
                                                     "Feishu OAuth HTTPS 代理地址无效({}): {}",
                                                     "构建 Feishu OAuth HTTP client 失败: {}"};
inline constexpr OAuthClientTexts kGoogleClientTexts{"Google OAuth HTTP 代理地址无效({}): {}",
                                                     "Google OAuth HTTPS 代理地址无效({}): {}",
                                                     "构建 Google OAuth HTTP client 失败: {}"};
// The skills market's client, which the installer's region probe shares.
inline constexpr OAuthClientTexts kMarketClientTexts{"HTTP 代理地址无效({}): {}",
                                                     "HTTPS 代理地址无效({}): {}",
                                                     "创建 Skills Market HTTP 客户端失败: {}"};
inline constexpr OAuthClientTexts kBrokerClientTexts{
    "OAuth broker HTTP proxy is invalid ({}): {}", "OAuth broker HTTPS proxy is invalid ({}): {}",
    "Building the OAuth broker HTTP client failed: {}"};

// A proxy address as libcurl takes it: no scheme reads as "http://"; http, https, socks4,
// socks4a, socks5 and socks5h are accepted; SOCKS without a port uses 1080.
Result<std::string> normalize_proxy_address(std::string_view address);

class OAuthHttpClient {
 public:
  // The settings are read anew for every client.
  static Result<OAuthHttpClient> build(const OAuthClientTexts& texts);
  static Result<OAuthHttpClient> build(const OAuthClientTexts& texts,
                                       const InstallProxySettings& settings);

  utils::http_client::HttpRequest request(std::string method, std::string url) const;
  utils::http_client::HttpReply send(utils::http_client::HttpRequest request) const;

 private:
  std::optional<std::string> http_proxy_;
  std::optional<std::string> https_proxy_;
  std::optional<std::string> no_proxy_;
  bool verify_peer_ = true;
};

// A configuration block that says something: an object with "enabled" true, or any other member
// that is true, a number, a text that is not blank, or a non-empty array or object.
bool json_object_has_settings(const boost::json::value* value);

using nuvra::form_encode;
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

// The outcome of a code exchange or refresh, handed to the registry.
struct OAuthTokenGrant {
  std::vector<std::string> scopes;
  std::optional<std::string> account_email;
  std::optional<std::string> account_label;
  std::optional<std::string> open_id;
  std::optional<std::string> union_id;
  std::optional<std::string> expires_at;
  std::optional<std::string> refresh_expires_at;
  std::optional<std::string> token_type;
  std::optional<std::string> base_url;
  std::optional<auth::ConnectionSecretRef> secret_ref;
  auth::ConnectionSecretValue secret;
};

// The error of an adapter's exchange, refresh or revocation: a bare code or a fixed sentence,
// never a token or reply text, and its failure class.
struct OAuthAdapterError {
  enum Kind : int {
    kMissingPrerequisite = 0,
    kAuthorizationFailed = 6,
    kRefreshUnsupported = 7,
    kRefreshFailed = 8,
    kRevocationFailed = 9,
  };
  std::string message;
  int kind = kMissingPrerequisite;
  friend bool operator==(const OAuthAdapterError&, const OAuthAdapterError&) = default;
};
template <typename T>
using OAuthAdapterResult = std::expected<T, OAuthAdapterError>;
inline std::unexpected<OAuthAdapterError> adapter_error(int kind, std::string message) {
  return std::unexpected(OAuthAdapterError{std::move(message), kind});
}

// The grant's non-secret facts as the registry commits them (no secret reference, no
// configuration).
auth::ConnectResult grant_facts(const OAuthTokenGrant& grant);

// Now plus that many seconds in the registry's time form; absent, or a time outside the
// calendar, gives none.
std::optional<std::string> token_expires_at(std::optional<std::int64_t> expires_in);

// 32 secure random bytes, base64url without padding (43 characters): the PKCE verifier of the
// Feishu and Google starts.
Result<std::string> random_token();
// Base64url without padding of the SHA-256 of the verifier (RFC 7636 S256).
std::string pkce_s256_challenge(std::string_view verifier);
std::string base64url_no_pad(std::string_view bytes);

// "<status> <reason phrase>" ("<unknown status code>" for a code without one).
std::string http_status_text(long status);
// The first 220 characters of a provider's reply, trimmed, with secret values cut out (the
// reply's own words kept, "Token has been expired" among them): what an error message may show.
std::string provider_body_excerpt(std::string_view body);
// A transport failure's own text, then each distinct cause, joined by ": ".
std::string send_error_chain(const utils::http_client::HttpFailure& failure);

// Published addresses, each overridable by its environment variable at each use.
std::string google_accounts_origin();  // NUVRA_ENDPOINT_GOOGLE_ACCOUNTS
std::string google_token_endpoint();   // NUVRA_ENDPOINT_GOOGLE_OAUTH_TOKEN
std::string google_apis_base();        // NUVRA_ENDPOINT_GOOGLE_APIS
std::string feishu_accounts_origin();  // NUVRA_ENDPOINT_FEISHU_ACCOUNTS
std::string lark_accounts_origin();    // NUVRA_ENDPOINT_LARK_ACCOUNTS
std::string feishu_open_api_origin();  // NUVRA_ENDPOINT_FEISHU_OPEN_API
std::string lark_open_api_origin();    // NUVRA_ENDPOINT_LARK_OPEN_API
// The second-level label of the Lark international domain.
inline constexpr std::string_view kLarkDomainLabel = "larksuite";
// Google's scope identifiers: the prefix, then "/auth/<name>".
std::string google_scope(std::string_view name);
inline constexpr std::string_view kGmailFullScope = "https://mail.google.com/";

}  // namespace nuvra::domain::connectors::oauth
