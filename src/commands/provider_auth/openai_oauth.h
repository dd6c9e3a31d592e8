// The OpenAI account sign-in's requests: PKCE, the authorization URL, the token endpoint's
// code exchange and refresh through the installation's HTTP client, and the error texts of
// both. The endpoints' origin is NUVRA_ENDPOINT_OPENAI_AUTH, read at each use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/connectors/oauth_callback.h"
#include "commands/provider_auth/provider_auth_service.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"
#include "utils/record.h"

namespace nuvra::commands::provider_auth {

// 127.0.0.1:1455, "/auth/callback"; NUVRA_OAUTH_CALLBACK_PORT_OPENAI moves the port (tests).
extern const connectors::OAuthCallbackEndpoint kOpenAiCallback;
// "http://localhost:1455/auth/callback" at the published port.
std::string openai_redirect_uri();
inline constexpr std::string_view kOpenAiScope = "openid profile email offline_access";
inline constexpr std::int64_t kOpenAiSessionLifetimeSeconds = 300;

// The public client id, a build setting.
std::string_view openai_oauth_client_id();
// NUVRA_ENDPOINT_OPENAI_AUTH (an origin), else the published one.
std::string openai_auth_origin();
std::string openai_authorize_endpoint();  // <origin>/oauth/authorize
std::string openai_token_endpoint();      // <origin>/oauth/token

Result<std::string> generate_pkce_verifier();
using domain::connectors::oauth::pkce_s256_challenge;
// "OpenAI OAuth pending session 缺少 PKCE verifier" without a verifier.
Result<std::string> build_openai_authorize_url(const rt::ProviderPendingSession& session);

Result<domain::connectors::oauth::OAuthHttpClient> openai_oauth_http_client();
// The body of a failed token exchange: {"error":{"code":..,"message":..}}. A code that is not
// text makes the body unreadable, so the answer falls back to the status and the body.
struct OpenAiErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
  friend bool operator==(const OpenAiErrorBody&, const OpenAiErrorBody&) = default;
};
NUVRA_RECORD(OpenAiErrorBody, "OpenAiErrorBody", field("code", &T::code).omit_if_none(),
             field("message", &T::message).omit_if_none())
struct OpenAiErrorEnvelope {
  std::optional<OpenAiErrorBody> error;
  friend bool operator==(const OpenAiErrorEnvelope&, const OpenAiErrorEnvelope&) = default;
};
NUVRA_RECORD(OpenAiErrorEnvelope, "OpenAiErrorEnvelope", field("error", &T::error).omit_if_none())
std::string openai_oauth_http_error(long status, std::string_view body);
std::string openai_oauth_send_error(const utils::http_client::HttpFailure& failure);

// A 2xx answer of the token endpoint. A missing "access_token" makes the answer unreadable; the
// array form may stop before any of the three optional values.
struct OpenAiTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> id_token;
};
NUVRA_RECORD(OpenAiTokenResponse, "OpenAiTokenResponse", field("access_token", &T::access_token),
             field("refresh_token", &T::refresh_token).defaulted(),
             field("expires_in", &T::expires_in).defaulted(),
             field("id_token", &T::id_token).defaulted())

struct OpenAiTokenResult {
  rt::ProviderAuthSnapshot snapshot;
  rt::ProviderSecretValue tokens;
};
// grant_type=authorization_code with the session's verifier.
Result<OpenAiTokenResult> exchange_openai_authorization_code(std::string_view code,
                                                             std::string_view verifier);
// grant_type=refresh_token; the new refresh token, else the one sent, is kept.
Result<OpenAiTokenResult> refresh_openai_tokens(std::string_view refresh_token);

}  // namespace nuvra::commands::provider_auth
