// The name rule works on bytes: only ASCII letters change case and only ASCII letters, digits,
// "-" and "_" are allowed, so a name never needs Unicode rules to compare.
#include "commands/connectors/managed_oauth_session.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/mcp_oauth/mcp_oauth_binding.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {

namespace mo = domain::connectors::managed_oauth;
namespace mcp_oauth = domain::connectors::mcp_oauth;

// Turns a connect request into a pending session and the browser URL that belongs to it. The
// general create_managed_oauth_session receives what differs between providers as a contract and
// two functions; the MCP overload fills these in and hands over to it. Contract, name and context
// are settled before anything is stored, so a failure there leaves no session behind. The URL
// comes last because it carries the state of the session just created.
Result<ManagedConnectionName> resolve_managed_connection_name(
    std::string_view base_connection_id, const std::optional<std::string>& requested_name) {
  const std::string base(trim(base_connection_id));
  if (base.empty()) return fail("Managed authorization base connection is invalid.");
  // An absent name, a blank one and an explicit " DEFAULT " all end up as "default" and so share
  // one connection.
  std::string name = requested_name ? std::string(trim(*requested_name)) : std::string();
  if (name.empty()) name = "default";
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kRefused =
      "Connection name must use letters, numbers, hyphens, or underscores.";
  // The limit applies after trimming and counts bytes: 64 pass, 65 are refused.
  if (name.size() > 64) return fail(kRefused);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // The first character must be a letter or digit, so "-a" is refused while "a-" passes. A colon
    // is refused as well, which keeps a name from adding further parts to the connection id.
    if (!alnum && !(i > 0 && (c == '-' || c == '_'))) return fail(kRefused);
  }
  // With base "app:notion", the name " Work " gives the id "app:notion:work", while "default"
  // gives plain "app:notion".
  return ManagedConnectionName{name, name == "default" ? base : base + ":" + name};
}

Result<ManagedOAuthSession> create_managed_oauth_session(
    const auth::ConnectionAuthRegistryLocation& location, const ManagedOAuthMember& member,
    const ManagedOAuthStartRequest& request) {
  const mo::ManagedOAuthProviderContract& contract = member.contract;
  NUVRA_TRY(mo::validate_managed_oauth_provider_contract(contract));
  NUVRA_TRY_LET(ManagedConnectionName name,
                resolve_managed_connection_name(contract.instance_id, request.connection_name));
  // The context is fetched before the session is created because this step can fail too.
  NUVRA_TRY_LET(boost::json::value context, member.session_context());
  auth::PendingOAuthStart start;
  start.instance_id = name.connection_id;
  start.connector_id = contract.connector_id;
  start.auth_kind = "oauth";
  start.validity_seconds = static_cast<std::uint64_t>(contract.lifetime_seconds);
  start.pkce_verifier = request.pkce_verifier;
  start.scopes = request.scopes;
  start.connection_name = name.name;
  start.context = std::move(context);
  NUVRA_TRY_LET(auth::ConnectionPendingOAuthSession session,
                auth::create_pending_oauth_session(location, start));
  // The URL can only be built from the stored session. On failure the session is claimed first and
  // the attempt then recorded under its generation; both results are dropped so that the caller
  // sees why the URL failed, not a follow-up error.
  Result<std::string> url = member.authorization_url(session);
  if (!url) {
    // No callback may use a session whose browser step never existed.
    (void)auth::claim_pending_oauth_session(location, name.connection_id, session.state_nonce);
    (void)auth::record_connection_oauth_failure(location, name.connection_id, session.generation,
                                                url.error().text());
    return fail(url.error());
  }
  return ManagedOAuthSession{std::move(session), std::move(*url), contract.redirect_uri,
                             request.scopes};
}

Result<ManagedOAuthSession> create_managed_oauth_session(
    const auth::ConnectionAuthRegistryLocation& location,
    const mcp_oauth::McpOAuthConnectionContext& context, const ManagedOAuthStartRequest& request) {
  // Both functions hold the context by reference, which works because the call below runs them
  // before this function returns. A member kept any longer could refer to a context that is gone.
  ManagedOAuthMember member{
      mcp_oauth::mcp_oauth_provider_contract(context),
      [&context]() -> Result<boost::json::value> {
        return boost::json::value(mcp_oauth::mcp_oauth_connection_metadata(context));
      },
      [&context](const auth::ConnectionPendingOAuthSession& session) {
        return build_mcp_authorization_url(context, session);
      }};
  return create_managed_oauth_session(location, member, request);
}

Result<std::string> build_mcp_authorization_url(
    const mcp_oauth::McpOAuthConnectionContext& context,
    const auth::ConnectionPendingOAuthSession& session) {
  // The challenge is computed from the trimmed verifier, so the token exchange must send the
  // trimmed form too, or the server's S256 comparison fails.
  const std::string verifier =
      session.pkce_verifier ? std::string(trim(*session.pkce_verifier)) : std::string();
  if (verifier.empty()) return fail("mcp_oauth_pkce_verifier_missing");
  const std::string challenge = domain::connectors::oauth::pkce_s256_challenge(verifier);
  const mcp_oauth::McpOAuthReviewedDescriptor& d = context.descriptor;
  NUVRA_TRY(mcp_oauth::validate_mcp_oauth_descriptor(d));
  // A blank client id counts as none, so no URL goes out with an empty client_id.
  const std::string client_id = d.client_id ? std::string(trim(*d.client_id)) : std::string();
  if (client_id.empty()) return fail("mcp_oauth_client_registration_required");
  auto parsed = boost::urls::parse_uri(d.authorization_endpoint);
  if (!parsed) return fail("mcp_oauth_authorization_endpoint_invalid");
  boost::urls::url url(*parsed);
  std::vector<std::pair<std::string, std::string>> pairs = {{"response_type", "code"},
                                                            {"client_id", client_id},
                                                            {"redirect_uri", context.redirect_uri},
                                                            {"state", session.state_nonce},
                                                            {"code_challenge", challenge},
                                                            {"code_challenge_method", "S256"},
                                                            {"resource", d.resource_url}};
  // Without requested scopes the parameter is left out altogether rather than sent empty.
  // Otherwise "a" and "b" become the single value "a b".
  if (!context.requested_scopes.empty()) {
    std::string scope;
    for (const std::string& s : context.requested_scopes) scope += (scope.empty() ? "" : " ") + s;
    pairs.emplace_back("scope", scope);
  }
  const std::string appended = domain::connectors::oauth::form_body(pairs);
  const std::string existing(url.encoded_query());
  // A query already on the endpoint is kept: "?x=1" becomes "?x=1&response_type=code&...". An
  // endpoint ending in a bare "?" has a query that is empty, hence the second test, which avoids a
  // leading "&". Both parts are already encoded, so the setter for encoded text is used.
  url.set_encoded_query(url.has_query() && !existing.empty() ? existing + "&" + appended
                                                             : appended);
  return std::string(url.buffer());
}

}  // namespace nuvra::commands::connectors
