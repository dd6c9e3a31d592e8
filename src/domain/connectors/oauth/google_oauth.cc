// Google OAuth token requests and clients.
#include "domain/connectors/oauth/google_oauth.h"

#include "domain/connectors/catalog/google_resources.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "domain/connectors/records/connection_records.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::oauth {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

using records::GoogleTokenEnvelope;

// Walks the text one UTF-8 character at a time, so white space beyond ASCII separates pieces too.
// A run of separators gives no empty piece: "a  b" becomes "a" and "b".
std::vector<std::string> split_white(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    // next_utf8_scalar moves i past the character it reads, so the bytes from at up to i are that
    // one character.
    if (is_unicode_white_space(next_utf8_scalar(text, i))) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it must be cleared before the next piece
      // is gathered in it.
      piece.clear();
    } else {
      piece.append(text.substr(at, i - at));
    }
  }
  // The last piece has no separator after it and would be lost without this step.
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// std::unique drops neighbouring repeats only, so the list has to be sorted first.
std::vector<std::string> sorted_unique(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// A null or non-object holder gives null instead of failing, so callers can look up a key in a
// section that may be absent.
const bj::value* member(const bj::value* holder, std::string_view key) {
  if (!holder || !holder->is_object()) return nullptr;
  return holder->as_object().if_contains(key);
}

// A missing value, a non-string and a blank string all become nullopt, which lets callers chain
// fallbacks with value_or. Other text comes back trimmed.
std::optional<std::string> text_of(const bj::value* v) {
  if (!v || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(trim(v->as_string()));
}

const bj::value* google_section(const bj::value& config) {
  return catalog::google_app_connection_section(config);
}

// The same rule as text_of for a text already read: blank counts as absent, the rest is trimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

}  // namespace

std::vector<std::string> default_google_scopes() {
  return {google_scope("documents.readonly"), google_scope("spreadsheets.readonly")};
}

std::vector<std::string> parse_google_scopes(std::string_view text) {
  return sorted_unique(split_white(text));
}

// One entry may hold several scopes, so {"b a", "a"} gives {"a", "b"}. Unlike parse_google_scopes,
// the result is never empty.
std::vector<std::string> google_fallback_scopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> pieces;
  for (const std::string& entry : scopes) {
    for (std::string& p : split_white(entry)) pieces.push_back(std::move(p));
  }
  if (pieces.empty()) pieces = default_google_scopes();
  return sorted_unique(std::move(pieces));
}

// The comparison is exact, so other Gmail scopes do not count and do not trigger the profile read.
bool has_gmail_scope(const std::vector<std::string>& scopes) {
  const std::string gmail[] = {std::string(kGmailFullScope), google_scope("gmail.modify"),
                               google_scope("gmail.readonly")};
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) {
    return std::find(std::begin(gmail), std::end(gmail), s) != std::end(gmail);
  });
}

std::optional<std::string> gmail_profile_email(const bj::value& profile) {
  const bj::value* v = member(&profile, "emailAddress");
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view email = trim(v->as_string());
  // The size is taken after trimming, so outer white space does not count; 254 bytes is the
  // longest address accepted.
  if (email.size() >= 255) return std::nullopt;
  std::size_t i = 0;
  while (i < email.size()) {
    if (is_unicode_white_space(next_utf8_scalar(email, i))) return std::nullopt;
  }
  const std::size_t at = email.find('@');
  // The npos test comes first because the later tests use at as a position. "@x", "x@" and "a@b@c"
  // are refused, "a@b" passes; the domain is not looked at further.
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos ||
      at == 0 || at + 1 == email.size()) {
    return std::nullopt;
  }
  return std::string(email);
}

std::string google_oauth_http_error(long status, std::string_view body) {
  // The two known secret problems are searched for in the raw body, whatever the status, because
  // they have a remedy the user can apply. Any other body is reported by status and excerpt.
  if (body.find("client_secret is missing") != std::string_view::npos) {
    return "Google rejected the token exchange because this OAuth client requires a client "
           "secret. In Use your own credentials, enter the secret matching the configured Google "
           "OAuth client ID, including for a Desktop client if Google issued one. PKCE alone does "
           "not replace the required secret.";
  }
  if (body.find("The provided client secret is invalid") != std::string_view::npos) {
    return "Google rejected this OAuth client secret. In Use your own credentials, enter the "
           "client ID and its matching client secret from the same Google Cloud OAuth client. "
           "Check for an older, rotated, or mistyped secret, then start a new connection "
           "attempt.";
  }
  const std::string excerpt = provider_body_excerpt(body);
  // Without an excerpt the shorter format avoids a trailing space.
  if (excerpt.empty())
    return fmt::format("Google OAuth token 失败: HTTP {}", http_status_text(status));
  return fmt::format("Google OAuth token 失败: HTTP {} {}", http_status_text(status), excerpt);
}

std::string describe_google_oauth_send_error(const http::HttpFailure& failure) {
  std::string hint;
  // A timeout is tested first, so a failure that is also marked connect_failed gets the timeout
  // hint.
  if (failure.kind == http::HttpFailure::Kind::kTimedOut) {
    hint =
        "请求超时。请检查当前网络能否访问 accounts.google.com/oauth2.googleapis.com，或在 "
        "Nuvra 网络/安装设置里配置 HTTP/HTTPS 代理。";
  } else if (failure.connect_failed) {
    hint =
        "连接建立失败。请检查 Google API 是否可达、HTTP/HTTPS "
        "代理是否正确，以及代理证书是否需要关闭 "
        "strict SSL。";
  } else {
    hint = "请求没有成功发出。请检查网络、代理和本机证书配置。";
  }
  return fmt::format("Google OAuth token 请求失败: {}。{}", send_error_chain(failure), hint);
}

Result<OAuthTokenGrant> google_oauth_token_request(
    const FormPairs& form, const std::optional<std::string>& fallback_refresh,
    const GoogleOAuthClient& client, const std::vector<std::string>& fallback_scopes) {
  NUVRA_TRY_LET(OAuthHttpClient http_client, OAuthHttpClient::build(kGoogleClientTexts));
  http::HttpRequest request = http_client.request("POST", google_token_endpoint());
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  request.body = form_body(form);
  http::HttpReply reply = http_client.send(std::move(request));
  if (reply.failure) {
    // A status other than 0 means the reply had begun, so reading it failed. With status 0 no
    // reply arrived, and the hint about network and proxy applies.
    if (reply.status != 0)
      return fail("读取 Google OAuth token 响应失败: {}", reply.failure->message);
    return fail(describe_google_oauth_send_error(*reply.failure));
  }
  if (reply.status < 200 || reply.status > 299) {
    return fail(google_oauth_http_error(reply.status, reply.body));
  }
  auto parsed = from_json_text<GoogleTokenEnvelope>(reply.body);
  if (!parsed) return fail("解析 Google OAuth token 响应失败: {}", parsed.error());
  const GoogleTokenEnvelope& r = *parsed;
  // A success status can still carry an error member. It is tested before the access token, so the
  // provider's own reason is reported rather than a missing token.
  if (r.error && !r.error->empty()) {
    return fail("Google OAuth token 返回错误 {}: {}", *r.error,
                r.error_description.value_or("unknown Google OAuth error"));
  }
  const std::optional<std::string> access = non_blank(r.access_token);
  if (!access) return fail("Google OAuth token 响应缺少 access_token");
  OAuthTokenGrant grant;
  grant.secret.access_token = *access;
  // Google often leaves the refresh token out of a refresh reply. Keeping the fallback then
  // prevents the connection from losing its ability to refresh.
  grant.secret.refresh_token =
      non_blank(r.refresh_token) ? non_blank(r.refresh_token) : fallback_refresh;
  // The client travels with the tokens because a refresh token works only with the client it was
  // issued to. resolve_google_oauth_client reads the same two fields from a stored secret.
  grant.secret.oauth_client_id = client.client_id;
  grant.secret.oauth_client_secret = client.client_secret;
  grant.expires_at = token_expires_at(r.expires_in);
  std::vector<std::string> scopes;
  if (r.scope) scopes = parse_google_scopes(*r.scope);
  // A scope member that is absent or blank leaves the list empty, and the scopes passed by the
  // caller are recorded instead.
  if (scopes.empty()) scopes = google_fallback_scopes(fallback_scopes);
  grant.scopes = std::move(scopes);
  grant.token_type = non_blank(r.token_type).value_or("Bearer");
  grant.account_label = client.account_id;
  grant.base_url = google_apis_base();
  // The test uses the scopes recorded in the grant, which may be the fallbacks when the reply
  // named none.
  if (has_gmail_scope(grant.scopes)) {
    http::HttpRequest profile = http_client.request(
        "GET", google_apis_base() + "/gmail/v1/users/me/profile?fields=emailAddress");
    // The grant is complete except for the address, so this read gets its own time limit instead
    // of holding up the sign-in for long.
    profile.timeout = std::chrono::seconds(15);
    profile.headers = {{"Authorization", "Bearer " + *access}, {"Accept", "application/json"}};
    http::HttpReply answer = http_client.send(std::move(profile));
    // On a failed read, another status or a body that does not parse, account_email stays unset
    // and the grant is still returned.
    if (!answer.failure && answer.status >= 200 && answer.status <= 299) {
      if (auto body = json::parse(answer.body)) grant.account_email = gmail_profile_email(*body);
    }
  }
  return grant;
}

Result<OAuthTokenGrant> refresh_google_oauth_token(
    std::string_view refresh_token, const GoogleOAuthClient& client,
    const std::vector<std::string>& fallback_scopes) {
  FormPairs form = {{"grant_type", "refresh_token"},
                    {"client_id", client.client_id},
                    {"refresh_token", std::string(refresh_token)}};
  // A client without a secret sends no client_secret field at all, rather than an empty one.
  if (client.client_secret) form.emplace_back("client_secret", *client.client_secret);
  // The token is passed a second time as the fallback, so it survives a reply that brings no new
  // one.
  return google_oauth_token_request(form, std::string(refresh_token), client, fallback_scopes);
}

Result<GoogleOAuthClient> resolve_google_oauth_client(
    const bj::value& config, const std::optional<std::string>& client_id,
    const std::optional<std::string>& client_secret,
    const std::optional<auth::ConnectionSecretValue>& stored) {
  const std::optional<std::string> explicit_id = non_blank(client_id);
  const std::optional<std::string> explicit_secret = non_blank(client_secret);
  const std::optional<std::string> stored_id =
      stored ? non_blank(stored->oauth_client_id) : std::nullopt;
  const bj::value* section = google_section(config);
  // A passed client id counts here even when blank: the user is entering own credentials.
  if (section && !json_object_has_settings(section) && !client_id && !stored_id) {
    return fail("Google app connection configuration is missing.");
  }
  GoogleOAuthClient out;
  // defaultAccount wins over accountId, and "default" is used when neither holds text. member and
  // text_of accept a null section, so no separate check is needed here.
  out.account_id = text_of(member(section, "defaultAccount"))
                       .value_or(text_of(member(section, "accountId")).value_or("default"));
  std::optional<std::string> id = explicit_id;
  if (!id) id = stored_id;
  if (!id) id = read_config_text_or_env(section, "clientId");
  if (!id) id = read_config_text_or_env(section, "oauthClientId");
  if (!id) return fail("Google OAuth clientId is missing.");
  out.client_id = std::string(trim(*id));
  // The secret is taken from the same source as the id, so a pair is never mixed. For example, an
  // explicit id without a secret leaves the secret unset even when the stored secret or the
  // configuration has one.
  if (explicit_id) {
    out.client_secret = explicit_secret;
  } else if (stored_id) {
    out.client_secret = non_blank(stored->oauth_client_secret);
  } else {
    out.client_secret = read_config_text_or_env(section, "clientSecret");
    if (!out.client_secret)
      out.client_secret = read_config_text_or_env(section, "oauthClientSecret");
  }
  // A secret the user passed is tested even if the choice above did not use it. A value such as
  // "****abcd" therefore gets the message about masking before the one about the missing client
  // id.
  const std::optional<std::string>& tested = explicit_secret ? explicit_secret : out.client_secret;
  if (tested && tested->size() >= 4 && tested->starts_with("****")) {
    return fail(
        "Google Cloud shows only a masked client secret. Enter the full client_secret from the "
        "original downloaded OAuth JSON file (installed or web), together with the client_id from "
        "that file.");
  }
  // Without an explicit id the passed secret was not used above. Failing here tells the user so,
  // instead of going on silently with another client's secret.
  if (explicit_secret && !explicit_id) {
    return fail(
        "Google OAuth client secret requires its matching client ID. Enter both values from the "
        "same OAuth JSON before reconnecting.");
  }
  return out;
}

}  // namespace nuvra::domain::connectors::oauth
