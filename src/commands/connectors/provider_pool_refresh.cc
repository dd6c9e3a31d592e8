// The provider-pool OAuth refresh.
#include "commands/connectors/provider_pool_refresh.h"

#include <cstdlib>

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/oauth/broker_oauth.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/provider_pool/provider_oauth.h"
#include "domain/connectors/provider_pool/response_items.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
namespace auth = domain::connectors::auth;
namespace oauth = domain::connectors::oauth;
namespace provider_pool = domain::connectors::provider_pool;

using Failure = ProviderRefreshFailure;

// The general code, used where no narrower one applies. The broker road reports all its failures
// under it and tells permanent ones apart by the exhausted flag alone.
constexpr std::string_view kRefreshFailed = "provider_oauth_refresh_failed";

// Accepts null and non-objects, so lookups can be nested without checks in between. The pointer
// refers into the holder and is valid only as long as that document is. A key whose value is JSON
// null still yields a pointer, so it counts as present.
const bj::value* member(const bj::value* holder, std::string_view key) {
  if (!holder || !holder->is_object()) return nullptr;
  return holder->as_object().if_contains(key);
}

std::optional<std::string> trimmed_text(const bj::value* v) {
  if (!v || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(trim(v->as_string()));
}

// Maps dashes and dots to underscores and raises ASCII letters by subtracting 32, as in 'a' 97 to
// 'A' 65. Other characters pass unchanged, so "clientId" gives CLIENTID, without an underscore.
std::string env_key(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c == '-' || c == '.' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return out;
}

// A token value: a non-empty trimmed text, or a number or boolean as its text.
std::optional<std::string> token_value(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return trimmed_text(v);
  // A provider that sends its token as the number 12345 gives the text "12345". JSON null, arrays
  // and objects count as no value.
  if (v->is_number() || v->is_bool()) return json::write(*v);
  return std::nullopt;
}

// The common result of the direct and the broker road: the secret to store and the facts about it,
// so the commit need not know which road was taken.
struct TokenSet {
  auth::TokenRefreshResult result;
};

// Starts from what is stored and replaces only what the response supplies. A provider may thus
// leave out everything but the access token.
std::expected<TokenSet, Failure> parse_token_response(const ProviderPoolActionContext& context,
                                                      const auth::ConnectionAuthMaterial& material,
                                                      const ProviderRefreshConfig& config,
                                                      const bj::value& body) {
  // Some providers report failure with a 2xx status and "ok": false. The body
  // {"ok":false,"error":"invalid_grant"} is classified with status 200 and still ends as
  // exhausted. An "ok" that is absent or not a boolean has no effect.
  if (const bj::value* ok_flag = member(&body, "ok");
      ok_flag && ok_flag->is_bool() && !ok_flag->as_bool()) {
    return std::unexpected(classify_provider_refresh_failure(200, body));
  }
  // The manifest's envelope can name another path for each field. Without an envelope, or where
  // its entry is not text, the usual OAuth name is used.
  const auto at = [&](std::string_view key, std::string_view fallback) -> const bj::value* {
    std::string_view path = fallback;
    if (const bj::value* p = member(&config.token_response_envelope, key); p && p->is_string()) {
      path = p->as_string();
    }
    return provider_pool::read_json_path(body, path);
  };
  const std::optional<std::string> access = token_value(at("accessTokenPath", "access_token"));
  if (!access) {
    return std::unexpected(
        Failure{"Provider OAuth refresh response did not include an access token.",
                std::string(kRefreshFailed), false});
  }
  const auth::ConnectionAuthSnapshot& stored = material.snapshot;
  TokenSet out;
  auth::ConnectionSecretValue& secret = out.result.secret;
  // The whole stored secret is copied first, so the client id, the client secret and the old
  // refresh token survive when the response does not mention them.
  secret = material.secret;
  secret.access_token = access;
  // A provider that rotates refresh tokens sends a new one, which must replace the old. One that
  // does not rotate omits it, and the stored token stays in use.
  if (std::optional<std::string> refresh = token_value(at("refreshTokenPath", "refresh_token"))) {
    secret.refresh_token = refresh;
  }
  auth::ConnectResult& f = out.result.facts;
  // The stored expiry stands unless the response gives a positive whole number of seconds. A text
  // such as "3600" or a fraction is not taken.
  f.expires_at = stored.expires_at;
  if (const bj::value* n = at("expiresInPath", "expires_in");
      n && (n->is_int64() || n->is_uint64())) {
    // An unsigned value beyond the signed range is capped instead of turning negative:
    // 18446744073709551615 becomes 9223372036854775807.
    const std::int64_t seconds =
        n->is_int64()
            ? n->as_int64()
            : static_cast<std::int64_t>(std::min<std::uint64_t>(n->as_uint64(), INT64_MAX));
    if (seconds > 0) {
      // When no expiry can be computed from the seconds, the stored one is kept.
      if (auto at = oauth::token_expires_at(seconds)) f.expires_at = at;
    }
  }
  f.scopes = stored.scopes;
  if (const bj::value* scope = at("scopePath", "scope"); scope && scope->is_string()) {
    std::vector<std::string> parsed =
        provider_pool::split_provider_scopes(scope->as_string(), config.scope_separator);
    // A scope text that splits into nothing does not wipe the scopes already known.
    if (!parsed.empty()) f.scopes = std::move(parsed);
  }
  f.token_type = token_value(at("tokenTypePath", "token_type"));
  // The response comes first, then the stored type, then "Bearer".
  if (!f.token_type) f.token_type = stored.token_type ? stored.token_type : "Bearer";
  f.account_label = stored.account_label ? stored.account_label : context.display_name;
  return out;
}

// Takes the config by value because it fills gaps in it. The checks for the refresh token and the
// client id and secret come before the send, so a missing credential costs no request.
std::expected<TokenSet, Failure> direct_refresh(const ProviderPoolActionContext& context,
                                                const auth::ConnectionAuthMaterial& material,
                                                ProviderRefreshConfig config) {
  // Credentials from the manifest or the environment win; those stored with the connection are
  // used only where these have none.
  if (!config.client_id) config.client_id = material.secret.oauth_client_id;
  if (!config.client_secret) config.client_secret = material.secret.oauth_client_secret;
  const std::string token(trim(material.secret.refresh_token.value_or("")));
  if (token.empty()) {
    return std::unexpected(Failure{"Connection is missing a refresh token.",
                                   "provider_oauth_refresh_token_missing", false});
  }
  const Failure no_id{"Provider OAuth clientId is missing.", "provider_oauth_client_config_missing",
                      false};
  const Failure no_secret{"Provider OAuth clientSecret is missing.",
                          "provider_oauth_client_config_missing", false};
  std::vector<std::pair<std::string, std::string>> params = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", token}};
  const std::string& method = config.token_auth_method;
  // The client id goes into the body for both client-secret methods, under the parameter name the
  // manifest may choose. Only the bearer method leaves it out.
  if (method != "bearer_refresh_token") {
    if (!config.client_id) return std::unexpected(no_id);
    params.emplace_back(config.client_id_param, *config.client_id);
  }
  // Only this method puts the secret in the body; client_secret_basic carries it in the header
  // below.
  if (method == "client_secret_post") {
    if (!config.client_secret) return std::unexpected(no_secret);
    params.emplace_back("client_secret", *config.client_secret);
  }
  auto client = oauth::OAuthHttpClient::build(oauth::kBrokerClientTexts);
  if (!client) {
    return std::unexpected(
        Failure{fmt::format("Provider OAuth refresh request failed: {}", client.error()),
                std::string(kRefreshFailed), false});
  }
  http::HttpRequest request = client->request("POST", config.token_url);
  request.headers.emplace_back("Accept", "application/json");
  // Id and secret are joined by a colon and base64-encoded: "id" and "s" give "id:s" and the
  // header value "Basic aWQ6cw==".
  if (method == "client_secret_basic") {
    if (!config.client_id) return std::unexpected(no_id);
    if (!config.client_secret) return std::unexpected(no_secret);
    request.headers.emplace_back(
        "Authorization", "Basic " + base64_encode(*config.client_id + ":" + *config.client_secret));
  } else if (method == "bearer_refresh_token") {
    // The refresh token itself serves as the bearer credential here and is also sent in the body
    // with the grant type.
    request.headers.emplace_back("Authorization", "Bearer " + token);
  }
  // build_provider_refresh_config admits only "json" and "form", so the other branch is the form
  // case. Both carry the same parameters under the same names.
  if (config.token_request_format == "json") {
    bj::object body;
    for (const auto& [k, v] : params) body[k] = v;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write(body);
  } else {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = oauth::form_body(params);
  }
  http::HttpReply reply = client->send(std::move(request));
  if (reply.failure) {
    // A nonzero status means that the provider began to answer but the reply could not be read.
    // With status 0 there was no answer, and only then is a timeout given its own code.
    if (reply.status != 0) {
      return std::unexpected(
          Failure{fmt::format("Provider OAuth refresh response could not be read: {}",
                              reply.failure->message),
                  std::string(kRefreshFailed), false});
    }
    const bool timed_out = reply.failure->kind == http::HttpFailure::Kind::kTimedOut;
    return std::unexpected(
        Failure{fmt::format("Provider OAuth refresh request failed: {}", reply.failure->message),
                timed_out ? "provider_oauth_refresh_timeout" : std::string(kRefreshFailed), false});
  }
  // The body is read as JSON before its status is looked at.
  auto body = json::parse(reply.body);
  // An HTML page sent with status 502 is therefore reported as invalid JSON, without its status,
  // and does not count as exhausted.
  if (!body) {
    return std::unexpected(
        Failure{fmt::format("Provider OAuth refresh returned invalid JSON: {}", body.error()),
                std::string(kRefreshFailed), false});
  }
  // Everything outside 200 to 299 is a failure, so a redirect that arrives here as 302 is not read
  // as a token response.
  if (reply.status < 200 || reply.status > 299) {
    return std::unexpected(classify_provider_refresh_failure(reply.status, *body));
  }
  return parse_token_response(context, material, config, *body);
}

// The broker is given the refresh token and the stored base URL, and no client id or secret from
// this side. Unlike parse_token_response, the facts come from the grant instead of being merged
// with the stored snapshot.
std::expected<TokenSet, Failure> broker_refresh(const ProviderPoolActionContext& context,
                                                const auth::ConnectionAuthMaterial& material) {
  const std::string token(trim(material.secret.refresh_token.value_or("")));
  // A missing token is marked exhausted on this road, since only a new connect can supply one.
  // direct_refresh reports the same lack without that mark.
  if (token.empty()) {
    return std::unexpected(
        Failure{fmt::format("{} needs to be connected again.", context.display_name),
                std::string(kRefreshFailed), true});
  }
  // A document that cannot be read may name another broker, or switch it off: the refresh
  // token is sent nowhere until it reads.
  auto config = config::load_app_config(false);
  if (!config) {
    return std::unexpected(Failure{config.error().text(), std::string(kRefreshFailed), false});
  }
  auto endpoints =
      oauth::resolve_oauth_broker_endpoints(context.provider_id, context.display_name, *config);
  if (!endpoints) {
    return std::unexpected(Failure{endpoints.error().text(), std::string(kRefreshFailed), false});
  }
  auto grant = oauth::request_oauth_broker_refresh(token, *endpoints, material.snapshot.base_url);
  if (!grant) {
    const std::string& text = grant.error().text();
    // The broker's error arrives as text, so permanence is read from its wording: "returned HTTP
    // 401" and "invalid_grant" count as exhausted, "HTTP 500" does not. Whoever rewords those
    // errors has to keep these fragments or change this test as well.
    return std::unexpected(Failure{text, std::string(kRefreshFailed),
                                   text.find("invalid_grant") != std::string::npos ||
                                       text.find("HTTP 401") != std::string::npos});
  }
  TokenSet out;
  out.result.secret = material.secret;
  out.result.secret.access_token = grant->secret.access_token;
  // If the broker sends no new refresh token, the one just used is kept, in its trimmed form.
  out.result.secret.refresh_token =
      grant->secret.refresh_token ? grant->secret.refresh_token : std::optional<std::string>(token);
  out.result.facts = oauth::grant_facts(*grant);
  return out;
}

}  // namespace

// A failure with code provider_oauth_refresh_failed for Acme and lead.list starts
// "[provider_oauth_refresh_failed] Acme provider-pool action lead.list: ". The code in brackets
// lets a reader of the text tell the cases apart.
std::string provider_pool_error_text(const ProviderPoolActionContext& context,
                                     const ProviderRefreshFailure& failure) {
  return fmt::format("[{}] {} provider-pool action {}: {}", failure.code, context.display_name,
                     context.action, failure.message);
}

// The first value that is not blank wins. The first document is searched completely before the
// second, and within a document the three holders come before its top level. The environment is
// asked last, so a variable cannot override what a document states.
std::optional<std::string> lookup_provider_credential(const ProviderPoolActionContext& context,
                                                      std::string_view name) {
  for (const bj::value* document : {&context.first_document, &context.second_document}) {
    for (std::string_view holder : {"connectionConfigValues", "credentialValues", "credentials"}) {
      if (auto v = trimmed_text(member(member(document, holder), name))) return v;
    }
    if (auto v = trimmed_text(member(document, name))) return v;
  }
  const std::string p = env_key(context.provider_id);
  const std::string m = env_key(name);
  // The name with CONNECTOR is tried first. For provider "my-app.v2" and "client_id" these are
  // NUVRA_CONNECTOR_MY_APP_V2_CLIENT_ID and then NUVRA_MY_APP_V2_CLIENT_ID.
  for (const std::string& variable :
       {fmt::format("NUVRA_CONNECTOR_{}_{}", p, m), fmt::format("NUVRA_{}_{}", p, m)}) {
    const char* value = std::getenv(variable.c_str());
    // A variable that is set but blank counts as unset, and the search goes on to the next name.
    if (value != nullptr && !is_blank(value)) return std::string(trim(value));
  }
  return std::nullopt;
}

// Checks the settings without any request and stops at the first problem, in the order type, URL,
// https, auth method and body format. A missing client id or secret is no error here, because the
// stored connection may still supply it.
std::expected<ProviderRefreshConfig, ProviderRefreshFailure> build_provider_refresh_config(
    const ProviderPoolActionContext& context) {
  // The auth block is taken whole from one document; the two are not merged. An "auth" key in the
  // first hides the second one's block even when its own is incomplete.
  const bj::value* block = member(&context.first_document, "auth");
  if (!block) block = member(&context.second_document, "auth");
  ProviderRefreshConfig config;
  config.client_id = lookup_provider_credential(context, "clientId");
  // Both spellings are tried because they differ in the environment too: "clientId" looks for a
  // name ending in CLIENTID, "client_id" for one ending in CLIENT_ID.
  if (!config.client_id) config.client_id = lookup_provider_credential(context, "client_id");
  config.client_secret = lookup_provider_credential(context, "clientSecret");
  if (!config.client_secret)
    config.client_secret = lookup_provider_credential(context, "client_secret");
  const bj::value* type = member(block, "type");
  if (!type || !type->is_string() || type->as_string() != "oauth2") {
    return std::unexpected(Failure{"Provider manifest does not declare oauth2 refresh.",
                                   "provider_oauth_refresh_unavailable", false});
  }
  const bj::value* oauth_block = member(block, "oauth");
  const bj::value* url = member(oauth_block, "refreshTokenUrl");
  // The fallback depends on the key being absent, not on its value. An empty refreshTokenUrl next
  // to a good tokenUrl ends in the missing-URL error below.
  if (!url) url = member(oauth_block, "tokenUrl");
  const std::optional<std::string> token_url = trimmed_text(url);
  if (!token_url) {
    return std::unexpected(Failure{"Provider manifest is missing refreshTokenUrl/tokenUrl.",
                                   "provider_oauth_refresh_config_missing", false});
  }
  if (!token_url->starts_with("https://")) {
    return std::unexpected(Failure{"Provider refresh URL must be https.",
                                   "provider_oauth_refresh_config_invalid", false});
  }
  config.token_url = *token_url;
  // Without a text value the default from ProviderRefreshConfig stays. A blank text does not: it
  // is trimmed to an empty method and refused below.
  if (const bj::value* m = member(oauth_block, "tokenAuthMethod"); m && m->is_string()) {
    config.token_auth_method = std::string(trim(m->as_string()));
  }
  // direct_refresh builds requests for just these three methods. Another name must be stopped
  // here, since there it would be sent with a client id but without a secret or an Authorization
  // header.
  if (config.token_auth_method != "client_secret_post" &&
      config.token_auth_method != "client_secret_basic" &&
      config.token_auth_method != "bearer_refresh_token") {
    return std::unexpected(Failure{
        fmt::format("Provider token auth method {} requires a custom_code refresh executor.",
                    config.token_auth_method),
        "provider_oauth_refresh_custom_required", false});
  }
  if (const bj::value* f = member(oauth_block, "tokenRequestFormat"); f && f->is_string()) {
    config.token_request_format = std::string(trim(f->as_string()));
  }
  if (config.token_request_format != "form" && config.token_request_format != "json") {
    return std::unexpected(Failure{
        fmt::format("Provider token request format {} requires a custom_code refresh executor.",
                    config.token_request_format),
        "provider_oauth_refresh_custom_required", false});
  }
  // A blank name is ignored, so the default parameter name stays.
  if (auto param = trimmed_text(member(oauth_block, "clientIdParam")))
    config.client_id_param = *param;
  // Not trimmed, unlike the other settings, because the separator may itself be a space.
  if (const bj::value* s = member(oauth_block, "scopeSeparator"); s && s->is_string()) {
    config.scope_separator = std::string(s->as_string());
  }
  if (const bj::value* envelope = member(oauth_block, "tokenResponseEnvelope")) {
    // Stored whatever its type: parse_token_response looks entries up through member, which finds
    // nothing in a value that is not an object.
    config.token_response_envelope = *envelope;
  }
  return config;
}

// Turns a status and a body into a code, a message and the exhausted flag. The body's error word
// is looked at before the status, so invalid_grant has the same outcome with 400, 401 or 200.
ProviderRefreshFailure classify_provider_refresh_failure(long status, const bj::value& body) {
  std::optional<std::string> err;
  // The first key with a usable value ends the search. An error given as an object is passed over,
  // so {"error":{},"message":"denied"} yields "denied".
  for (std::string_view key : {"error", "error_code", "errorCode", "message"}) {
    const bj::value* v = member(&body, key);
    if (v && v->is_string() && !is_blank(v->as_string())) {
      err = std::string(trim(v->as_string()));
      break;
    }
    if (v && v->is_number()) {
      // A numeric error is kept as text for the message: 17 with status 500 ends in "status 500
      // (17)."
      err = json::write(*v);
      break;
    }
  }
  ProviderRefreshFailure failure;
  failure.message = fmt::format("Provider OAuth refresh failed with HTTP status {}{}.", status,
                                err ? fmt::format(" ({})", *err) : std::string());
  // Only these exact words mark the refresh token as used up. The comparison is case-sensitive and
  // does not look inside longer texts.
  if (err &&
      (*err == "invalid_refresh_token" || *err == "invalid_grant" || *err == "token_revoked")) {
    failure.code = "provider_oauth_refresh_exhausted";
    failure.exhausted = true;
  } else if (status == 401 || status == 403) {
    // A bare 401 or 403 asks for a reconnect but leaves exhausted unset, because the status alone
    // does not say that the refresh token is dead.
    failure.code = "provider_oauth_reconnect_required";
  } else {
    failure.code = std::string(kRefreshFailed);
  }
  return failure;
}

// Runs the same refresh as refresh_provider_pool_connection and passes on only the secret, for
// callers that do not need the rest of the loaded state.
Result<auth::ConnectionSecretValue> refresh_provider_pool_oauth(
    const ProviderPoolActionContext& context) {
  auto loaded = refresh_provider_pool_connection(context);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  // A successful load has already been checked for a secret, so the empty value only satisfies the
  // optional type.
  Result<auth::ConnectionSecretValue> out(std::in_place,
                                          loaded->secret.value_or(auth::ConnectionSecretValue{}));
  return out;
}

// Copies the request of a running action into a context. The transient flag changes only the
// wording of a failed token request, not how the refresh runs.
Result<auth::LoadedConnectionAuth> refresh_provider_pool_token(
    const domain::connectors::provider_pool::ConnectionActionRequest& request,
    bool transient_browser_action) {
  ProviderPoolActionContext context;
  context.instance_id = request.connection_instance_id;
  context.provider_id = request.provider_id;
  context.display_name = request.display_name;
  context.action = request.action;
  context.first_document = request.first_document;
  context.second_document = request.second_document;
  context.transient_browser_runtime = transient_browser_action;
  return refresh_provider_pool_connection(context);
}

// The order is fixed: check the settings, open the refresh in the registry, fetch tokens by the
// road the stored connection names, then commit them or record the failure. The committed state is
// loaded again at the end.
Result<auth::LoadedConnectionAuth> refresh_provider_pool_connection(
    const ProviderPoolActionContext& context) {
  // Done before the refresh is opened, so a bad manifest leaves the registry untouched. Broker
  // connections pass through it too and need a valid oauth2 block, although their tokens come from
  // elsewhere.
  auto config = build_provider_refresh_config(context);
  if (!config) return fail(provider_pool_error_text(context, config.error()));
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  // From here the entry counts as refreshing, and a second begin is refused. A process that dies
  // before the commit leaves it so until the start-up recovery. The generation in the material
  // names this attempt in the later calls.
  auto material = auth::begin_connection_token_refresh(location, context.instance_id);
  if (!material) {
    return fail(provider_pool_error_text(
        context, Failure{material.error().text(), std::string(kRefreshFailed), false}));
  }
  // The road depends on how the connection was made, not on the manifest: with no entry, or with
  // another value, the refresh goes directly to the provider.
  auto transport = material->snapshot.connection_config.find("oauthTransport");
  const bool broker = transport != material->snapshot.connection_config.end() &&
                      transport->second == "nuvra_broker";
  auto tokens =
      broker ? broker_refresh(context, *material) : direct_refresh(context, *material, *config);
  if (!tokens) {
    // A copy, because the message may be replaced. The replacement is made before the failure is
    // recorded, so the registry and the caller get the same general text.
    Failure failure = tokens.error();
    if (context.transient_browser_runtime) {
      failure.message =
          fmt::format("Connection authorization could not be refreshed ({}). Reconnect and retry.",
                      failure.code);
    }
    (void)auth::record_connection_refresh_failure(
        location, context.instance_id, material->generation, failure.message, failure.exhausted);
    // The caller receives the refresh failure itself. Whether recording it succeeded is ignored,
    // so that a second error cannot hide the first.
    return fail(provider_pool_error_text(context, failure));
  }
  if (auto committed = auth::commit_connection_token_refresh(location, context.instance_id,
                                                             material->generation, tokens->result);
      !committed) {
    return fail(provider_pool_error_text(
        context, Failure{committed.error().text(), std::string(kRefreshFailed), false}));
  }
  // Read back from the registry instead of being built from the tokens in memory, so the caller
  // gets what was really stored.
  NUVRA_TRY_LET(std::optional<auth::LoadedConnectionAuth> loaded,
                auth::load_connection_auth_state(location, context.instance_id));
  if (!loaded || !loaded->secret) {
    return fail(provider_pool_error_text(
        context, Failure{"Refresh completed but connection secret was not available.",
                         std::string(kRefreshFailed), false}));
  }
  return std::move(*loaded);
}

}  // namespace nuvra::commands::connectors

namespace nuvra::commands::connectors {

// Refreshes from a stored connection row instead of a running action. It differs from
// refresh_provider_pool_connection in three ways: manifest settings are checked only for direct
// connections, a failed token request is recorded and returned as its bare code, and the result is
// a status without the secret.
Result<auth::ConnectionAuthStatus> refresh_provider_pool_instance(
    const domain::connectors::records::ConnectionInstance& row) {
  // Either field is enough; the row is refused only when neither says provider_pool.
  if (row.source_kind != "provider_pool" && row.kind != "provider_pool") {
    return fail("connection does not support Provider Pool refresh");
  }
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  // Reads the connection without opening a refresh. The transport and the settings can thus be
  // judged while a refusal still leaves the registry as it was.
  NUVRA_TRY_LET(std::optional<auth::ConnectionAuthMaterial> found,
                auth::find_connection_auth_snapshot(location, row.id));
  if (!found) return fail("connection credentials missing");
  auto transport = found->snapshot.connection_config.find("oauthTransport");
  const bool broker =
      transport != found->snapshot.connection_config.end() && transport->second == "nuvra_broker";
  ProviderPoolActionContext context;
  context.instance_id = row.id;
  context.provider_id = row.connector_id;
  context.display_name = row.display_name;
  // The row's metadata takes the place of the manifest, so the auth block and the credentials are
  // searched there. The action stays empty because the errors of this function do not name one.
  context.first_document = row.metadata_json;
  // Filled exactly when the connection is not a broker one, the same condition under which it is
  // dereferenced below.
  std::optional<ProviderRefreshConfig> config;
  if (!broker) {
    auto built = build_provider_refresh_config(context);
    if (!built) return fail("[{}] {}", built.error().code, built.error().message);
    config = std::move(*built);
    // The same order of precedence as in direct_refresh: what the metadata or the environment
    // gives is not overwritten by the stored client data.
    if (!config->client_id) config->client_id = found->secret.oauth_client_id;
    if (!config->client_secret) config->client_secret = found->secret.oauth_client_secret;
  }
  // A client that cannot be built (a proxy setting it refuses) is no failure of the provider:
  // the refresh is refused before it is opened, and nothing is recorded.
  if (!oauth::OAuthHttpClient::build(oauth::kBrokerClientTexts)) {
    return fail("connection refresh HTTP client unavailable");
  }
  // The tokens are taken from this material and not from the earlier snapshot, because the entry
  // may have changed between the two reads.
  NUVRA_TRY_LET(auth::ConnectionAuthMaterial material,
                auth::begin_connection_token_refresh(location, row.id));
  auto tokens =
      broker ? broker_refresh(context, material) : direct_refresh(context, material, *config);
  if (!tokens) {
    // Only the code is kept: the provider's own words stay out of the registry.
    (void)auth::record_connection_refresh_failure(location, row.id, material.generation,
                                                  tokens.error().code, tokens.error().exhausted);
    return fail(tokens.error().code);
  }
  // Must be set before the commit, which receives it as part of the result. Neither refresh road
  // fills it in.
  tokens->result.connector_id = row.connector_id;
  NUVRA_TRY(
      auth::commit_connection_token_refresh(location, row.id, material.generation, tokens->result));
  // The stored connection rows show the new authorization at once; a failed refresh of them
  // does not undo the committed tokens.
  (void)load_connection_capability_view();
  // Asked for after the commit, so the answer describes the connection with its new tokens.
  return auth::connection_auth_status(location, row.id, row.connector_id, row.display_name,
                                      "oauth");
}

}  // namespace nuvra::commands::connectors
