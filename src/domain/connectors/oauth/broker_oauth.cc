// The OAuth broker client.
#include "domain/connectors/oauth/broker_oauth.h"

#include <cstdlib>
#include <string_view>

#include <fmt/core.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/secret_patterns.h"
#include "utils/text.h"
#include "utils/time.h"

#ifndef NUVRA_OAUTH_BROKER_HOST
// The guard lets a build supply its own host. The value is a bare host, because
// default_oauth_broker_base_url puts the scheme before it and the path after it.
#define NUVRA_OAUTH_BROKER_HOST "oauth.nuvra.app"
#endif
#ifndef NUVRA_WEB_HOST
#define NUVRA_WEB_HOST "nuvra.app"
#endif

namespace nuvra::domain::connectors::oauth {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;

// A text member that counts: a string that is not blank, trimmed.
std::optional<std::string> text_member(const bj::value* holder, std::string_view key) {
  // A null holder is accepted on purpose: callers pass a config entry or broker block that may not
  // have been found, and a block that is plain text simply has no members.
  if (!holder || !holder->is_object()) return std::nullopt;
  const bj::value* v = holder->as_object().if_contains(key);
  if (!v || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(trim(v->as_string()));
}

// Same blank and trim rule as text_member, applied to the value itself, for a broker block written
// as a bare string.
std::optional<std::string> text_value(const bj::value* v) {
  if (!v || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(trim(v->as_string()));
}

// A blank variable counts as unset, so the lookup goes on to its next source instead of stopping
// at an empty URL.
std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || is_blank(value)) return std::nullopt;
  return std::string(trim(value));
}

// The first of the six places that exists, used only when it holds settings.
const bj::value* config_entry(const bj::value& config, std::string_view id) {
  const bj::object* root = config.if_object();
  if (!root) return nullptr;
  const bj::value* found = nullptr;
  // The search stops at the first section that names the id, and the settings test comes only
  // afterwards. An entry without settings under "connectors" therefore hides a filled one under
  // "apps", and the result is null.
  for (std::string_view section :
       {"appConnections", "connectors", "connections", "integrations", "apps"}) {
    const bj::value* s = root->if_contains(section);
    if (s && s->is_object()) {
      if (const bj::value* e = s->as_object().if_contains(id)) {
        found = e;
        break;
      }
    }
  }
  if (!found) found = root->if_contains(id);
  // resolve_oauth_broker_endpoints calls as_object() on the result with only a null check, so it
  // relies on this test to let nothing but objects through.
  return found && json_object_has_settings(found) ? found : nullptr;
}

// Leaves exactly one slash at the joint: "base//" and "/start" give "base/start".
std::string join_url(std::string_view base, std::string_view segment) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!segment.empty() && segment.front() == '/') segment.remove_prefix(1);
  return fmt::format("{}/{}", base, segment);
}

// Unlike text_value, this keeps blank text and surrounding spaces, so the caller has to test for
// blank itself.
std::optional<std::string> text_or_none(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

std::string default_oauth_broker_base_url(std::string_view connector_id) {
  const bool web = connector_id == "notion" || connector_id == "vercel";
  return fmt::format("https://{}/api/oauth/{}", web ? NUVRA_WEB_HOST : NUVRA_OAUTH_BROKER_HOST,
                     connector_id);
}

// "my-app.v2" becomes "MY_APP_V2". Only ASCII letters are raised, 32 being the distance between
// the cases. Ids that differ only in '-' and '.', such as "a-b" and "a.b", share one key and so
// the same variables.
std::string oauth_broker_env_key(std::string_view connector_id) {
  std::string key;
  for (char c : connector_id) {
    key += c == '-' || c == '.' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return key;
}

Result<std::string> validate_oauth_broker_url(std::string_view value, std::string_view label,
                                              const UrlSettingTexts& texts) {
  const std::string_view t = trim(value);
  // The texts arrive at run time, so fmt cannot check them at compile time. A replacement text may
  // use no more placeholders than the arguments given here: one for empty, two for the other
  // refusals.
  if (t.empty()) return fail(fmt::format(fmt::runtime(texts.empty), label));
  // An absolute URI needs a scheme and has no fragment, so "host/path" and anything with '#' are
  // refused here. "localhost:8080" does parse, with "localhost" as its scheme, and is refused by
  // the scheme check below.
  auto parsed = boost::urls::parse_absolute_uri(t);
  if (!parsed) {
    return fail(fmt::format(fmt::runtime(texts.invalid), label, parsed.error().message()));
  }
  // Schemes are case-insensitive, so "HTTPS" passes. The returned text keeps the spelling it came
  // with.
  const std::string scheme = ascii_lowercase(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return fail(fmt::format(fmt::runtime(texts.scheme), label, scheme));
  }
  return std::string(t);
}

// Settles the base URL first, because endpoints without a setting of their own are built from it,
// and then each endpoint. Configuration wins over the environment, and the environment over the
// built-in URL. The first refusal ends the call, so a caller gets a full set or an error.
Result<OAuthBrokerEndpoints> resolve_oauth_broker_endpoints(std::string_view connector_id,
                                                            std::string_view display_name,
                                                            const bj::value& config,
                                                            const UrlSettingTexts& texts,
                                                            std::string_view disabled_text) {
  const std::string label(display_name);
  const bj::value* entry = config_entry(config, connector_id);
  const bj::value* block = nullptr;
  if (entry) {
    const bj::object& e = entry->as_object();
    for (std::string_view key : {"oauthBroker", "broker", "oauthBrokerConfig"}) {
      // The first key present wins even when its value is null or of the wrong type; the later
      // names are then not looked at. If none is present, block ends up null.
      if ((block = e.if_contains(key))) break;
    }
    const bj::value* enabled =
        block && block->is_object() ? block->as_object().if_contains("enabled") : nullptr;
    // The entry's flag is read only when the block has no "enabled" at all. A block with
    // "enabled": "false" as text does not switch the broker off, yet still keeps
    // oauthBrokerEnabled from being read.
    if (!enabled) enabled = e.if_contains("oauthBrokerEnabled");
    if (enabled && enabled->is_bool() && !enabled->as_bool()) {
      return fail(fmt::format(fmt::runtime(disabled_text), label));
    }
  }
  // The block may be a plain string instead of an object. That text then comes ahead of every
  // other source, for the base URL and for each endpoint below.
  const std::optional<std::string> block_text = text_value(block);
  const std::string key = oauth_broker_env_key(connector_id);
  OAuthBrokerEndpoints out;
  out.connector_id = std::string(connector_id);
  out.display_name = label;
  out.account_id = text_member(entry, "defaultAccount")
                       .value_or(text_member(entry, "accountId").value_or("default"));
  // Each step runs only while nothing has been found, so the order of these lines is the
  // precedence. Blank settings count as absent and fall through. Block and entry keys alternate,
  // so moving a line changes which one wins when both are set.
  std::optional<std::string> base = block_text;
  if (!base) base = text_member(block, "baseUrl");
  if (!base) base = text_member(entry, "oauthBrokerUrl");
  if (!base) base = text_member(block, "url");
  if (!base) base = text_member(entry, "brokerUrl");
  if (!base) base = env_text("NUVRA_" + key + "_OAUTH_BROKER_URL");
  if (!base) base = env_text("NUVRA_" + key + "_OAUTH_BROKER_BASE_URL");
  // Every trailing slash goes before validation. A setting of only slashes becomes empty and is
  // refused with the empty text instead of falling back to the built-in URL.
  std::string base_url(trim(base.value_or(default_oauth_broker_base_url(connector_id))));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  NUVRA_TRY_ASSIGN(out.base_url,
                   validate_oauth_broker_url(base_url, label + " OAuth broker base URL", texts));
  // One row per endpoint: its key in the block, its key in the entry, the middle of its variable
  // name, its path under the base URL and its name in messages. The target points into out, so out
  // must stay in place while the table is in use.
  struct Endpoint {
    std::string_view block_key, entry_key, env_suffix, segment, name;
    std::string* target;
  };
  Endpoint endpoints[] = {
      {"startUrl", "oauthBrokerStartUrl", "START", "start", "start", &out.start_url},
      {"exchangeUrl", "oauthBrokerExchangeUrl", "EXCHANGE", "exchange", "exchange",
       &out.exchange_url},
      {"refreshUrl", "oauthBrokerRefreshUrl", "REFRESH", "refresh", "refresh", &out.refresh_url},
  };
  // Runs after out.base_url has been validated, since the last resort joins the segment to it. For
  // the id "my-app" the start row reads NUVRA_MY_APP_OAUTH_BROKER_START_URL.
  for (Endpoint& e : endpoints) {
    std::optional<std::string> url = block_text;
    if (!url) url = text_member(block, e.block_key);
    if (!url) url = text_member(entry, e.entry_key);
    if (!url) url = env_text(fmt::format("NUVRA_{}_OAUTH_BROKER_{}_URL", key, e.env_suffix));
    *e.target = url.value_or(join_url(out.base_url, e.segment));
  }
  // Derived URLs are checked as well as configured ones, and the validated, trimmed text is
  // written back. With several bad URLs, the first in table order is reported.
  for (Endpoint& e : endpoints) {
    NUVRA_TRY_ASSIGN(*e.target,
                     validate_oauth_broker_url(
                         *e.target, fmt::format("{} OAuth broker {} URL", label, e.name), texts));
  }
  return out;
}

Result<std::string> build_oauth_broker_start_url(const auth::ConnectionPendingOAuthSession& session,
                                                 const OAuthBrokerEndpoints& endpoints,
                                                 std::string_view redirect_uri,
                                                 const std::vector<std::string>& scopes) {
  // The nonce goes out as the OAuth state, which ties the callback to this session, so no URL is
  // built without one.
  if (session.state_nonce.empty()) {
    return fail("{} OAuth pending session is missing its state nonce", endpoints.display_name);
  }
  // The URL is parsed again because endpoints may come from oauth_broker_endpoints_from_context,
  // which validates nothing. This parse also accepts relative references, so it checks less than
  // validate_oauth_broker_url does.
  auto parsed = boost::urls::parse_uri_reference(endpoints.start_url);
  if (!parsed) {
    return fail("{} OAuth broker start URL is invalid: {}", endpoints.display_name,
                parsed.error().message());
  }
  // Scopes are joined by one space, as OAuth expects: "read" and "write" give "read write". An
  // empty list gives an empty string.
  std::string scope;
  for (const std::string& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  const std::string pairs = form_body({{"state", session.state_nonce},
                                       {"session_id", session.session_id},
                                       {"instance_id", session.instance_id},
                                       {"desktop_redirect_uri", std::string(redirect_uri)},
                                       {"client", std::string(kBrokerClientId)},
                                       {"scope", scope}});
  boost::urls::url url(*parsed);
  // Copied to a string because encoded_query() views the URL's own buffer, which the next line
  // rewrites. A query already in the start URL is kept in front: "region=eu" becomes "region=eu&"
  // followed by the pairs.
  const std::string existing(url.encoded_query());
  url.set_encoded_query(existing.empty() ? pairs : existing + "&" + pairs);
  return std::string(url.buffer());
}

// The nested keys must match those oauth_broker_endpoints_from_context reads. Storing the resolved
// URLs lets the callback use the endpoints the flow started with, even if the settings change in
// between. The display name is not stored, so the reader takes it from its caller.
bj::object broker_pending_session_context(const OAuthBrokerEndpoints& endpoints,
                                          std::string_view redirect_uri) {
  return bj::object{{"redirectUri", redirect_uri},
                    {"accountId", endpoints.account_id},
                    {"transport", "broker"},
                    {"broker", bj::object{{"accountId", endpoints.account_id},
                                          {"baseUrl", endpoints.base_url},
                                          {"startUrl", endpoints.start_url},
                                          {"exchangeUrl", endpoints.exchange_url},
                                          {"refreshUrl", endpoints.refresh_url}}}};
}

std::optional<OAuthBrokerEndpoints> oauth_broker_endpoints_from_context(
    std::string_view connector_id, std::string_view display_name,
    const std::optional<bj::value>& context) {
  if (!context) return std::nullopt;
  // Without a "broker" object the context itself is read as the broker record. A context that is
  // not an object has no members to offer, so the result is built from defaults; it is not empty.
  const bj::value* broker = &*context;
  if (context->is_object()) {
    if (const bj::value* b = context->as_object().if_contains("broker"); b && b->is_object()) {
      broker = b;
    }
  }
  OAuthBrokerEndpoints out;
  out.connector_id = std::string(connector_id);
  out.display_name = std::string(display_name);
  // Set before the three endpoints, which fall back to paths under it. A context holding only a
  // baseUrl thus still gives a full set.
  out.base_url =
      text_member(broker, "baseUrl").value_or(default_oauth_broker_base_url(connector_id));
  out.account_id = text_member(broker, "accountId").value_or("default");
  out.start_url = text_member(broker, "startUrl").value_or(join_url(out.base_url, "start"));
  out.exchange_url =
      text_member(broker, "exchangeUrl").value_or(join_url(out.base_url, "exchange"));
  out.refresh_url = text_member(broker, "refreshUrl").value_or(join_url(out.base_url, "refresh"));
  return out;
}

std::vector<std::string> broker_token_scopes(const std::optional<std::vector<std::string>>& scopes,
                                             const std::optional<std::string>& scope) {
  if (scopes) return *scopes;
  std::vector<std::string> out;
  if (!scope) return out;
  std::string piece;
  std::size_t i = 0;
  while (i < scope->size()) {
    const std::size_t at = i;
    // next_utf8_scalar moves i past one character, and its bytes are copied whole from at to i, so
    // multi-byte text is not split. Runs of white space add no empty scopes: "a  b " gives "a" and
    // "b".
    const char32_t c = next_utf8_scalar(*scope, i);
    if (is_unicode_white_space(c)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string has unspecified content, so it is cleared before the next scope is
      // gathered.
      piece.clear();
    } else {
      piece.append(*scope, at, i - at);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// Checks run from the outside in: HTTP status, JSON syntax, the outer code, then the record's own
// error and access token. Only a reply that passes them all becomes a grant.
Result<OAuthTokenGrant> read_oauth_broker_token_reply(
    long status, std::string_view body, const OAuthBrokerEndpoints& endpoints,
    const std::optional<std::string>& fallback_base) {
  const std::string& label = endpoints.display_name;
  if (status < 200 || status > 299) {
    const std::string_view trimmed = trim(body);
    if (trimmed.empty()) return fail("{} OAuth broker returned HTTP {}", label, status);
    // The body is the broker's own error and is shown whole; only secret-looking values in it
    // are cut out.
    return fail("{} OAuth broker returned HTTP {}: {}", label, status,
                redact_secret_values(trimmed).text);
  }
  auto parsed = json::parse(body);
  if (!parsed)
    return fail("Parsing the {} OAuth broker response failed: {}", label, parsed.error());
  // The token record is read from its text, so a key the broker names twice in it is refused;
  // the outer envelope keeps the last value of its own keys, as the parse does.
  std::string_view envelope = body;
  if (const bj::object* top = parsed->if_object()) {
    // A negative code counts; a fraction, or an unsigned value past the signed range, does not.
    std::optional<std::int64_t> code;
    if (const bj::value* c = top->if_contains("code")) {
      if (c->is_int64()) code = c->as_int64();
      if (c->is_uint64() && c->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        code = static_cast<std::int64_t>(c->as_uint64());
      }
    }
    // A missing code or a code of 0 lets the reading go on, as does one that is not a number, such
    // as "500" in quotes.
    if (code && *code != 0) {
      const std::optional<std::string> message = text_or_none(top->if_contains("message"));
      return fail("{} OAuth broker returned error {}: {}", label, *code,
                  message && !is_blank(*message) ? *message : std::string("unknown broker error"));
    }
    // Two shapes are accepted: the record wrapped, as in {"code":0,"data":{"accessToken":"t"}}, or
    // flat, as in {"accessToken":"t"}. Without a "data" object the whole body is read as the
    // record.
    if (const bj::value* data = top->if_contains("data"); data && data->is_object()) {
      envelope = json::member_text(body, "data").value_or(envelope);
    }
  }
  auto read = from_json_text<BrokerTokenEnvelope>(envelope);
  if (!read) return fail("Parsing the {} OAuth broker response failed: {}", label, read.error());
  const BrokerTokenEnvelope& e = *read;
  // Tested before the token, so a reply carrying both an error and an access token is refused. An
  // empty error string counts as no error.
  if (e.error && !e.error->empty()) {
    const std::string description = e.error_description ? *e.error_description
                                    : e.message         ? *e.message
                                                        : std::string("unknown broker error");
    return fail("{} OAuth broker returned error {}: {}", label, *e.error, description);
  }
  if (!e.access_token || is_blank(*e.access_token)) {
    return fail("{} OAuth broker response is missing accessToken", label);
  }
  OAuthTokenGrant grant;
  grant.scopes = broker_token_scopes(e.scopes, e.scope);
  grant.account_email = e.account_email;
  // The first member present is taken, even if it is an empty string. The configured account id
  // serves only when the reply has no label, team or user.
  grant.account_label = e.account_label ? e.account_label
                        : e.team_id     ? e.team_id
                        : e.user_id     ? e.user_id
                                        : std::optional<std::string>(endpoints.account_id);
  grant.open_id = e.user_id;
  grant.union_id = e.team_id;
  // A lifetime that is missing, zero or negative leaves the expiry unset instead of marking the
  // token as already expired.
  if (e.expires_in && *e.expires_in > 0) grant.expires_at = token_expires_at(*e.expires_in);
  if (e.refresh_expires_in && *e.refresh_expires_in > 0) {
    grant.refresh_expires_at = token_expires_at(*e.refresh_expires_in);
  }
  grant.token_type = e.token_type && !is_blank(*e.token_type) ? std::string(trim(*e.token_type))
                                                              : std::string("Bearer");
  // The reply's own base URL wins; the caller's fallback serves when it is missing or blank.
  if (e.base_url && !is_blank(*e.base_url)) {
    grant.base_url = std::string(trim(*e.base_url));
  } else {
    grant.base_url = fallback_base;
  }
  grant.secret.access_token = std::string(trim(*e.access_token));
  // A missing or blank refresh token leaves the field unset. The token used for a refresh is not
  // handed to this function, so keeping the old one is up to the caller.
  if (e.refresh_token && !is_blank(*e.refresh_token)) {
    grant.secret.refresh_token = std::string(trim(*e.refresh_token));
  }
  return grant;
}

std::string describe_oauth_broker_send_error(const OAuthBrokerEndpoints& endpoints,
                                             std::string_view url,
                                             const http::HttpFailure& failure) {
  // Tested first, so a failure marked both as timed out and as a failed connection is reported as
  // a timeout.
  if (failure.kind == http::HttpFailure::Kind::kTimedOut) {
    return fmt::format("{} OAuth broker request timed out: {}", endpoints.display_name, url);
  }
  if (failure.connect_failed) {
    return fmt::format("Could not reach the {} OAuth broker: {}", endpoints.display_name, url);
  }
  return fmt::format("{} OAuth broker request failed ({}): {}", endpoints.display_name, url,
                     failure.message);
}

namespace {

// Shared by exchange and refresh, which differ in URL, body and the unreadable text. That text is
// a run-time format string filled with the display name and then the failure message.
Result<OAuthTokenGrant> post_to_broker(const OAuthBrokerEndpoints& endpoints,
                                       const std::string& url, const bj::object& body,
                                       std::string_view unreadable,
                                       const std::optional<std::string>& fallback_base) {
  NUVRA_TRY_LET(OAuthHttpClient client, OAuthHttpClient::build(kBrokerClientTexts));
  http::HttpRequest request = client.request("POST", url);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = json::write(body);
  http::HttpReply reply = client.send(std::move(request));
  if (reply.failure) {
    // A failure after the status line is a body that could not be read.
    if (reply.status != 0) {
      return fail(
          fmt::format(fmt::runtime(unreadable), endpoints.display_name, reply.failure->message));
    }
    return fail(describe_oauth_broker_send_error(endpoints, url, *reply.failure));
  }
  // Without a transport failure the reply goes to the reader whatever its status, so HTTP errors
  // are worded there.
  return read_oauth_broker_token_reply(reply.status, reply.body, endpoints, fallback_base);
}

}  // namespace

Result<OAuthTokenGrant> exchange_oauth_broker_code(
    const OAuthBrokerEndpoints& endpoints, const BrokerCodeExchange& exchange,
    const std::optional<std::string>& fallback_base) {
  // The exchange body uses camelCase names where the start URL uses snake_case: sessionId here is
  // session_id there, and desktopRedirectUri is desktop_redirect_uri. Renaming on one side does
  // not carry over to the other.
  const bj::object body{{"code", exchange.code},
                        {"state", exchange.state},
                        {"sessionId", exchange.session_id},
                        {"instanceId", exchange.instance_id},
                        {"desktopRedirectUri", exchange.desktop_redirect_uri},
                        {"client", kBrokerClientId}};
  return post_to_broker(endpoints, endpoints.exchange_url, body,
                        "Reading the {} OAuth broker response failed: {}", fallback_base);
}

Result<OAuthTokenGrant> request_oauth_broker_refresh(
    std::string_view refresh_token, const OAuthBrokerEndpoints& endpoints,
    const std::optional<std::string>& fallback_base) {
  // A refresh carries no state or session, only the token and the client id. The reply passes the
  // same checks as an exchange, so one without an access token fails.
  const bj::object body{{"refreshToken", refresh_token}, {"client", kBrokerClientId}};
  return post_to_broker(endpoints, endpoints.refresh_url, body,
                        "Reading the {} OAuth broker refresh response failed: {}", fallback_base);
}

}  // namespace nuvra::domain::connectors::oauth
