// MCP token requests: no redirect is followed and no error body is read, so nothing a server
// says can move a request elsewhere or reach a message.
#include "domain/connectors/mcp_oauth/mcp_oauth_tokens.h"

#include <limits>

#include <boost/json.hpp>

#include "utils/http_client/http_client.h"
#include "utils/json_members.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::mcp_oauth {

namespace bj = boost::json;
namespace hc = utils::http_client;
using Kind = OAuthAdapterError::Kind;

namespace {

// Applied both to connecting and to the request as a whole.
constexpr std::chrono::milliseconds kMcpRequestTimeout{30'000};

// Shared by the token and revocation calls. The fields are encoded in the order given, and no
// Authorization header is set, so the client is known by the client_id field alone.
hc::HttpRequest form_post(const std::string& url, const FormFields& fields) {
  hc::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.headers.emplace_back("Accept", "application/json");
  request.body = oauth::form_body(fields);
  request.timeout = kMcpRequestTimeout;
  request.connect_timeout = kMcpRequestTimeout;
  request.user_agent = std::string(oauth::kUserAgent);
  return request;
}

// A fixed set of characters, independent of the locale, and well defined for negative char values,
// which std::isspace is not.
bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Folds absent, empty and blank into nullopt, so callers need one test before using a value. The
// result is a copy and does not depend on the argument.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A member of the wrong type reads as absent, so a numeric token_type is ignored, while a numeric
// access_token ends up reported as missing.
std::optional<std::string> nonblank_string_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return trimmed_nonblank(std::string(v->as_string()));
}

}  // namespace

// Returns the trimmed id for use in a form; the descriptor keeps its own spelling.
OAuthAdapterResult<std::string> registered_mcp_client_id(const McpOAuthReviewedDescriptor& d) {
  auto id = trimmed_nonblank(d.client_id);
  if (!id)
    return oauth::adapter_error(Kind::kMissingPrerequisite,
                                "mcp_oauth_client_registration_required");
  return *id;
}

// Just two things make a parsed reply fail: no usable access token, or a token type other than
// bearer. Other members that cannot be used are left out.
Result<McpTokenResponse> parse_mcp_token_response(
    const bj::value& reply, const std::optional<std::string>& previous_refresh_token) {
  if (!reply.is_object()) return fail("mcp_oauth_access_token_missing");
  const bj::object& o = reply.as_object();
  McpTokenResponse out;
  auto access = nonblank_string_member(o, "access_token");
  if (!access) return fail("mcp_oauth_access_token_missing");
  out.access_token = *access;
  out.refresh_token = nonblank_string_member(o, "refresh_token");
  // A server may omit the refresh token when it has not changed. Without this fallback the grant
  // would lose the one still in use.
  if (!out.refresh_token) out.refresh_token = trimmed_nonblank(previous_refresh_token);
  if (auto type = nonblank_string_member(o, "token_type")) {
    if (ascii_lowercase(*type) != "bearer") return fail("mcp_oauth_token_type_unsupported");
    out.token_type = "Bearer";
  }
  if (const bj::value* scope = o.if_contains("scope")) {
    if (scope->is_array()) {
      // Strings from an array are taken as they are, neither trimmed nor split; other items are
      // skipped.
      for (const bj::value& item : scope->as_array()) {
        if (item.is_string()) out.scopes.emplace_back(item.as_string());
      }
    } else if (scope->is_string()) {
      const std::string_view text = scope->as_string();
      std::size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && is_ascii_whitespace(text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !is_ascii_whitespace(text[i])) ++i;
        // Trailing whitespace brings the loop here with an empty run, which must not become an
        // empty scope. For "a " the first pass adds "a" and leaves i at the blank; the second
        // reaches the end with start equal to i.
        if (i > start) out.scopes.emplace_back(text.substr(start, i - start));
      }
    }
  }
  if (const bj::value* expires = o.if_contains("expires_in")) {
    // Boost.JSON parses an integer as int64 when it fits and as uint64 just above that range, so
    // 3600 takes the second branch. Negative numbers, fractions and strings match neither and
    // leave the lifetime unset.
    if (expires->is_uint64()) out.expires_in = expires->as_uint64();
    if (expires->is_int64() && expires->as_int64() >= 0) {
      out.expires_in = static_cast<std::uint64_t>(expires->as_int64());
    }
  }
  return out;
}

Result<McpTokenResponse> post_mcp_token_request(
    const std::string& token_endpoint, const FormFields& fields,
    const std::optional<std::string>& previous_refresh_token) {
  // Asking for one byte more than the limit tells a reply of exactly the limit, which is accepted,
  // from one that goes over it.
  const hc::HttpReply reply = hc::fetch(form_post(token_endpoint, fields), kMcpTokenReplyLimit + 1);
  // The status is judged before the size and the content, so a large or malformed error page is
  // still reported as a failed exchange. A 3xx answer fails here too.
  if (reply.failure || reply.status < 200 || reply.status > 299) {
    return fail("mcp_oauth_token_exchange_failed");
  }
  if (reply.body_truncated || reply.body.size() > kMcpTokenReplyLimit) {
    return fail("mcp_oauth_token_response_too_large");
  }
  boost::system::error_code ec;
  bj::value parsed = bj::parse(reply.body, ec);
  // Read by hand: an answer naming a key twice is as invalid as one that does not parse.
  if (ec || json::names_a_key_twice(reply.body)) return fail("mcp_oauth_token_response_invalid");
  return parse_mcp_token_response(parsed, previous_refresh_token);
}

// Joins what the server granted with what the connection already knows. The response is taken by
// value so that its tokens can be moved into the grant.
OAuthTokenGrant build_mcp_token_grant(const McpOAuthConnectionContext& context,
                                      McpTokenResponse response,
                                      const std::vector<std::string>& fallback_scopes) {
  OAuthTokenGrant grant;
  grant.scopes = response.scopes.empty() ? fallback_scopes : std::move(response.scopes);
  grant.account_label = context.display_name;
  // A lifetime above the int64 maximum would turn negative in the cast, so it is treated like an
  // absent one and the grant gets no expiry time.
  if (response.expires_in &&
      *response.expires_in <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    grant.expires_at = oauth::token_expires_at(static_cast<std::int64_t>(*response.expires_in));
  }
  grant.token_type = response.token_type.value_or("Bearer");
  grant.base_url = context.descriptor.resource_url;
  grant.secret.access_token = std::move(response.access_token);
  grant.secret.refresh_token = std::move(response.refresh_token);
  grant.secret.oauth_client_id = context.descriptor.client_id;
  return grant;
}

// The verifier and the client id are checked before the request goes out, so a missing one does
// not use up the authorization code. The code is sent as given, without trimming.
OAuthAdapterResult<OAuthTokenGrant> exchange_mcp_authorization_code(
    const McpOAuthConnectionContext& context, const auth::ConnectionPendingOAuthSession& session,
    const std::string& code) {
  auto verifier = trimmed_nonblank(session.pkce_verifier);
  if (!verifier) {
    return oauth::adapter_error(Kind::kMissingPrerequisite, "mcp_oauth_pkce_verifier_missing");
  }
  auto client_id = registered_mcp_client_id(context.descriptor);
  if (!client_id) return std::unexpected(client_id.error());
  const FormFields fields{{"grant_type", "authorization_code"},
                          {"client_id", *client_id},
                          {"code", code},
                          {"redirect_uri", context.redirect_uri},
                          {"code_verifier", *verifier},
                          {"resource", context.descriptor.resource_url}};
  auto response = post_mcp_token_request(context.descriptor.token_endpoint, fields, std::nullopt);
  if (!response) {
    // The request helper returns a bare code because it serves both exchange and refresh; the kind
    // is added here, by the caller that knows which one failed.
    return oauth::adapter_error(Kind::kAuthorizationFailed, std::string(response.error().text()));
  }
  return build_mcp_token_grant(context, std::move(*response), session.scopes);
}

// Checks the refresh token, then the registered client, then that the token belongs to that
// client. A failure at any of them sends nothing.
OAuthAdapterResult<OAuthTokenGrant> refresh_mcp_access_token(
    const McpOAuthConnectionContext& context, const McpRefreshMaterial& material) {
  auto refresh = trimmed_nonblank(material.secret.refresh_token);
  if (!refresh)
    return oauth::adapter_error(Kind::kRefreshFailed, "mcp_oauth_refresh_token_missing");
  auto client_id = registered_mcp_client_id(context.descriptor);
  if (!client_id) return std::unexpected(client_id.error());
  if (material.secret.oauth_client_id && *material.secret.oauth_client_id != *client_id) {
    return oauth::adapter_error(Kind::kRefreshFailed, "mcp_oauth_client_binding_changed");
  }
  const FormFields fields{{"grant_type", "refresh_token"},
                          {"client_id", *client_id},
                          {"refresh_token", *refresh},
                          {"resource", context.descriptor.resource_url}};
  // The stored refresh token is passed along so that a reply without a new one keeps it.
  auto response = post_mcp_token_request(context.descriptor.token_endpoint, fields,
                                         material.secret.refresh_token);
  if (!response) {
    return oauth::adapter_error(Kind::kRefreshFailed, std::string(response.error().text()));
  }
  return build_mcp_token_grant(context, std::move(*response), material.snapshot.scopes);
}

// Succeeds without a request when the server has no revocation endpoint, which is why that test
// comes before the one for a token.
OAuthAdapterResult<void> revoke_mcp_access_token(
    const McpOAuthConnectionContext& context, const std::optional<McpRefreshMaterial>& material) {
  if (!context.descriptor.revocation_endpoint) return {};
  auto access = material ? trimmed_nonblank(material->secret.access_token) : std::nullopt;
  if (!access) {
    return oauth::adapter_error(Kind::kRevocationFailed, "mcp_oauth_revoke_credential_missing");
  }
  auto client_id = registered_mcp_client_id(context.descriptor);
  if (!client_id) return std::unexpected(client_id.error());
  const FormFields fields{
      {"client_id", *client_id}, {"token", *access}, {"token_type_hint", "access_token"}};
  // The limit is 0 because the status alone decides and the body is not used.
  const hc::HttpReply reply =
      hc::fetch(form_post(*context.descriptor.revocation_endpoint, fields), 0);
  // A failure reported along with a 2xx status still counts as revoked, unlike in the token
  // request, where any failure rejects the reply. With no status at all the call has failed.
  if ((reply.failure && reply.status == 0) || reply.status < 200 || reply.status > 299) {
    return oauth::adapter_error(Kind::kRevocationFailed, "mcp_oauth_revoke_failed");
  }
  return {};
}

}  // namespace nuvra::domain::connectors::mcp_oauth
