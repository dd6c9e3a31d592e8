// Token requests of the OpenAI sign-in.
#include "commands/provider_auth/openai_oauth.h"

#include <cstdlib>
#include <limits>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "domain/connectors/service/chat_generate.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

#ifndef NUVRA_OPENAI_OAUTH_CLIENT_ID
#define NUVRA_OPENAI_OAUTH_CLIENT_ID "app_EMoamEEZ73f0CkXaXp7hrann"
#endif

namespace nuvra::commands::provider_auth {
namespace {

namespace bj = boost::json;
namespace oauth = domain::connectors::oauth;
namespace http = utils::http_client;

constexpr std::string_view kPublishedAuthOrigin = "https://auth.openai.com";
constexpr oauth::OAuthClientTexts kOpenAiClientTexts{"OpenAI OAuth HTTP 代理地址无效({}): {}",
                                                     "OpenAI OAuth HTTPS 代理地址无效({}): {}",
                                                     "构建 OpenAI OAuth HTTP client 失败: {}"};

Result<OpenAiTokenResult> token_request(
    const std::vector<std::pair<std::string, std::string>>& form,
    std::optional<std::string> kept_refresh) {
  NUVRA_TRY_LET(oauth::OAuthHttpClient client, openai_oauth_http_client());
  http::HttpRequest request = client.request("POST", openai_token_endpoint());
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = oauth::form_body(form);
  http::HttpReply reply = client.send(std::move(request));
  if (reply.failure && reply.status == 0) return fail(openai_oauth_send_error(*reply.failure));
  if (reply.status < 200 || reply.status > 299) {
    return fail(openai_oauth_http_error(reply.status, reply.body));
  }
  if (reply.failure) return fail("解析 OpenAI OAuth token 响应失败: {}", reply.failure->message);
  auto parsed = from_json_text<OpenAiTokenResponse>(reply.body);
  if (!parsed) return fail("解析 OpenAI OAuth token 响应失败: {}", parsed.error());
  if (is_blank(parsed->access_token)) return fail("OpenAI OAuth token 响应缺少 access_token");
  const OpenAiIdTokenClaims claims = openai_id_token_claims(parsed->id_token);
  OpenAiTokenResult out;
  out.tokens.id_token = parsed->id_token;
  out.tokens.access_token = parsed->access_token;
  out.tokens.refresh_token = parsed->refresh_token ? parsed->refresh_token : kept_refresh;
  out.snapshot.account_email = claims.email;
  out.snapshot.account_label =
      claims.name ? claims.name
                  : (claims.chatgpt_account_id ? claims.chatgpt_account_id : claims.email);
  // An expiry past the calendar is dropped rather than overflowed.
  out.snapshot.expires_at = oauth::token_expires_at(parsed->expires_in);
  // The API address the chat routes send to, so a refreshed account names the same one.
  out.snapshot.base_url = domain::connectors::service::openai_api_base_url();
  return out;
}

// The authorization server's host name, as the user would look it up.
std::string auth_host() {
  const std::string whole = openai_auth_origin();
  std::string_view origin = whole;
  if (const std::size_t scheme = origin.find("://"); scheme != std::string_view::npos) {
    origin.remove_prefix(scheme + 3);
  }
  return std::string(origin.substr(0, origin.find_first_of("/:")));
}

}  // namespace

const connectors::OAuthCallbackEndpoint kOpenAiCallback{"OpenAI", "/auth/callback", 1455,
                                                        "NUVRA_OAUTH_CALLBACK_PORT_OPENAI"};

std::string openai_redirect_uri() { return connectors::default_redirect_uri(kOpenAiCallback); }

std::string_view openai_oauth_client_id() { return NUVRA_OPENAI_OAUTH_CLIENT_ID; }

std::string openai_auth_origin() {
  if (const char* raw = std::getenv("NUVRA_ENDPOINT_OPENAI_AUTH"); raw && !is_blank(raw)) {
    std::string origin(trim(raw));
    while (origin.ends_with('/')) origin.pop_back();
    return origin;
  }
  return std::string(kPublishedAuthOrigin);
}
std::string openai_authorize_endpoint() { return openai_auth_origin() + "/oauth/authorize"; }
std::string openai_token_endpoint() { return openai_auth_origin() + "/oauth/token"; }

Result<std::string> generate_pkce_verifier() { return oauth::random_token(); }

Result<std::string> build_openai_authorize_url(const rt::ProviderPendingSession& session) {
  if (!session.pkce_verifier) return fail("OpenAI OAuth pending session 缺少 PKCE verifier");
  const std::vector<std::pair<std::string, std::string>> query = {
      {"response_type", "code"},
      {"client_id", std::string(openai_oauth_client_id())},
      {"redirect_uri", openai_redirect_uri()},
      {"scope", std::string(kOpenAiScope)},
      {"code_challenge", pkce_s256_challenge(*session.pkce_verifier)},
      {"code_challenge_method", "S256"},
      {"state", session.state_nonce},
      {"id_token_add_organizations", "true"},
      {"codex_cli_simplified_flow", "true"},
      {"originator", "pi"},
  };
  return openai_authorize_endpoint() + "?" + oauth::form_body(query);
}

Result<oauth::OAuthHttpClient> openai_oauth_http_client() {
  return oauth::OAuthHttpClient::build(kOpenAiClientTexts);
}

std::string openai_oauth_http_error(long status, std::string_view body) {
  if (auto envelope = from_json_text<OpenAiErrorEnvelope>(body); envelope && envelope->error) {
    const OpenAiErrorBody& error = *envelope->error;
    if (error.code == "unsupported_country_region_territory") {
      return "OpenAI Codex OAuth 当前不可用于此国家或地区。请改用手动 API Key Provider，"
             "或在 OpenAI 支持的地区与网络环境下重试。";
    }
    if (error.message && !is_blank(*error.message)) {
      return fmt::format("OpenAI OAuth token exchange 失败: {}", trim(*error.message));
    }
  }
  const std::string excerpt(trim(truncate_chars(body, 200)));
  if (excerpt.empty()) return fmt::format("OpenAI OAuth token exchange 失败: HTTP {}", status);
  return fmt::format("OpenAI OAuth token exchange 失败: HTTP {} {}", status, excerpt);
}

std::string openai_oauth_send_error(const http::HttpFailure& failure) {
  std::string hint;
  const std::string host = auth_host();
  if (failure.kind == http::HttpFailure::Kind::kTimedOut) {
    hint = fmt::format(
        "请求超时。请检查当前网络能否访问 {}，或在 Nuvra 网络/安装设置里配置 HTTP/HTTPS 代理。",
        host);
  } else if (failure.connect_failed) {
    hint = fmt::format(
        "连接建立失败。请检查 {} 是否可达、HTTP/HTTPS 代理是否正确，以及代理证书是否需要关闭 "
        "strict SSL。",
        host);
  } else {
    hint = "请求没有成功发出。请检查网络、代理和本机证书配置。";
  }
  return fmt::format("OpenAI OAuth token exchange 请求失败: {}。{}",
                     oauth::send_error_chain(failure), hint);
}

Result<OpenAiTokenResult> exchange_openai_authorization_code(std::string_view code,
                                                             std::string_view verifier) {
  return token_request({{"grant_type", "authorization_code"},
                        {"client_id", std::string(openai_oauth_client_id())},
                        {"redirect_uri", openai_redirect_uri()},
                        {"code", std::string(code)},
                        {"code_verifier", std::string(verifier)}},
                       std::nullopt);
}

Result<OpenAiTokenResult> refresh_openai_tokens(std::string_view refresh_token) {
  return token_request({{"grant_type", "refresh_token"},
                        {"refresh_token", std::string(refresh_token)},
                        {"client_id", std::string(openai_oauth_client_id())}},
                       std::string(refresh_token));
}

}  // namespace nuvra::commands::provider_auth
