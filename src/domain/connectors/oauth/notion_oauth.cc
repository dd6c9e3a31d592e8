// The Notion exchange reports one fixed sentence for every failure: neither Notion's nor the
// broker's reply text, nor the client secret, reaches a message.
#include "domain/connectors/oauth/notion_oauth.h"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "domain/connectors/catalog/notion_settings.h"
#include "domain/connectors/oauth/notion_token_envelope.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::oauth {

namespace bj = boost::json;
namespace hc = utils::http_client;

namespace {

constexpr std::string_view kLogTarget = "nuvra::connectors::notion_oauth";
constexpr std::string_view kExchangeFailed = "Notion authorization could not be completed.";

std::optional<std::string> text_member(const bj::object* o, std::string_view key) {
  if (!o) return std::nullopt;
  const bj::value* v = o->if_contains(key);
  if (!v || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  return std::string(trim(v->as_string()));
}

std::optional<std::string> nonblank_trimmed(const std::optional<std::string>& v) {
  if (!v || is_blank(*v)) return std::nullopt;
  return std::string(trim(*v));
}

bool meaningful_entry(std::string_view key, const bj::value& v) {
  if (key == "enabled") return v.is_bool() && v.as_bool();
  if (v.is_bool()) return v.as_bool();
  if (v.is_number()) return true;
  if (const bj::string* text = v.if_string()) return !is_blank(*text);
  if (const bj::array* list = v.if_array()) return !list->empty();
  if (const bj::object* o = v.if_object()) return !o->empty();
  return false;
}

// The OAuth settings: the first of the places that exists decides, and an entry there with
// nothing meaningful in it is no entry (later places are not looked at).
const bj::object* notion_entry(const bj::value& config) {
  for (std::string_view pointer :
       {"/appConnections/notion", "/connectors/notion", "/connections/notion",
        "/integrations/notion", "/apps/notion", "/notion"}) {
    boost::system::error_code ec;
    const bj::value* found = config.find_pointer(pointer, ec);
    if (found == nullptr) continue;
    const bj::object* o = found->if_object();
    if (o == nullptr) return nullptr;
    for (const auto& member : *o) {
      if (meaningful_entry(member.key(), member.value())) return o;
    }
    return nullptr;
  }
  return nullptr;
}

std::string connection_name_of(const bj::object* entry) {
  if (auto name = text_member(entry, "defaultAccount")) return *name;
  if (auto name = text_member(entry, "accountId")) return *name;
  return "default";
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || is_blank(v)) return std::nullopt;
  return std::string(trim(v));
}


}  // namespace

std::optional<std::string> read_config_secret_field(const bj::value& holder, std::string_view key) {
  const bj::object* o = holder.if_object();
  const bj::value* v = o != nullptr ? o->if_contains(key) : nullptr;
  if (v == nullptr) return std::nullopt;
  if (const bj::string* text = v->if_string()) {
    if (is_blank(*text)) return std::nullopt;
    return std::string(trim(std::string_view(*text)));
  }
  const bj::object* ref = v->if_object();
  if (ref == nullptr) return std::nullopt;
  const bj::value* source = ref->if_contains("source");
  const bj::value* name = ref->if_contains("id");
  if (source == nullptr || !source->is_string() || name == nullptr || !name->is_string()) {
    return std::nullopt;
  }
  if (ascii_lowercase(trim(std::string_view(source->as_string()))) != "env") return std::nullopt;
  const std::string variable(trim(std::string_view(name->as_string())));
  if (variable.empty()) return std::nullopt;
  const char* content = std::getenv(variable.c_str());
  if (content == nullptr || is_blank(content)) return std::nullopt;
  return std::string(content);
}

Result<std::string> validate_oauth_url_setting(std::string_view value, std::string_view label) {
  return validate_oauth_broker_url(value, label, kOAuthUrlSettingTexts);
}

std::string notion_api_base_url() { return catalog::notion_base_url(nullptr); }

Result<NotionOAuthSettings> read_notion_oauth_settings(const bj::value& config,
                                                       std::string redirect_uri, bool managed) {
  const bj::object* entry = notion_entry(config);
  NotionOAuthSettings out;
  out.redirect_uri = std::move(redirect_uri);
  if (managed) {
    NUVRA_TRY_LET(
        OAuthBrokerEndpoints endpoints,
        resolve_oauth_broker_endpoints("notion", "Notion", config, kOAuthUrlSettingTexts,
                                       "{} OAuth broker is disabled; configure local Notion OAuth "
                                       "client credentials or enable the broker."));
    out.mode = NotionBrokerSettings{connection_name_of(entry), endpoints.base_url,
                                    endpoints.start_url, endpoints.exchange_url};
    return out;
  }
  NotionDirectSettings direct;
  direct.connection_name = connection_name_of(entry);
  const bj::value holder = entry != nullptr ? bj::value(*entry) : bj::value(nullptr);
  auto id = read_config_secret_field(holder, "clientId");
  if (!id) id = read_config_secret_field(holder, "oauthClientId");
  if (!id) id = env_text("NUVRA_NOTION_CLIENT_ID");
  if (!id) {
    return fail(
        "Notion OAuth app credentials are missing. Configure appConnections.notion.clientId and "
        "appConnections.notion.clientSecret, or set NUVRA_NOTION_CLIENT_ID and "
        "NUVRA_NOTION_CLIENT_SECRET, before connecting Notion.");
  }
  // Without its secret the code could never be exchanged: the flow is not opened at all.
  auto secret = read_config_secret_field(holder, "clientSecret");
  if (!secret) secret = read_config_secret_field(holder, "oauthClientSecret");
  if (!secret) secret = env_text("NUVRA_NOTION_CLIENT_SECRET");
  if (!secret) {
    return fail(
        "Notion OAuth clientSecret is missing. Notion uses server-side OAuth and requires a "
        "client secret before Nuvra can open the authorization flow.");
  }
  direct.client_id = *id;
  direct.client_secret = *secret;
  out.mode = std::move(direct);
  return out;
}

Result<std::string> notion_direct_authorize_url(const auth::ConnectionPendingOAuthSession& session,
                                                const NotionOAuthSettings& settings) {
  if (session.state_nonce.empty()) return fail("Notion OAuth pending session 缺少 state nonce");
  const auto& direct = std::get<NotionDirectSettings>(settings.mode);
  return notion_api_base_url() + "/v1/oauth/authorize?" +
         form_body({{"client_id", direct.client_id},
                    {"response_type", "code"},
                    {"owner", "user"},
                    {"redirect_uri", settings.redirect_uri},
                    {"state", session.state_nonce}});
}

Result<std::string> notion_broker_start_url(const auth::ConnectionPendingOAuthSession& session,
                                            const NotionOAuthSettings& settings) {
  if (session.state_nonce.empty()) return fail("Notion OAuth pending session 缺少 state nonce");
  const auto& broker = std::get<NotionBrokerSettings>(settings.mode);
  auto parsed = boost::urls::parse_uri(broker.start_url);
  if (!parsed) return fail("Notion OAuth broker start URL 无效: {}", parsed.error().message());
  boost::urls::url url(*parsed);
  const std::string existing(url.encoded_query());
  const std::string pairs = form_body({{"state", session.state_nonce},
                                       {"session_id", session.session_id},
                                       {"instance_id", session.instance_id},
                                       {"desktop_redirect_uri", settings.redirect_uri},
                                       {"client", std::string(kBrokerClientId)}});
  url.set_encoded_query(existing.empty() ? pairs : existing + "&" + pairs);
  return std::string(url.buffer());
}

OAuthAdapterResult<std::string> notion_authorization_url(
    const auth::ConnectionPendingOAuthSession& session, const NotionOAuthSettings& settings) {
  auto url = std::holds_alternative<NotionDirectSettings>(settings.mode)
                 ? notion_direct_authorize_url(session, settings)
                 : notion_broker_start_url(session, settings);
  // The detail stays here: the caller shows one fixed text.
  if (!url) {
    return adapter_error(OAuthAdapterError::kMissingPrerequisite,
                         "Notion authorization URL is not available.");
  }
  return std::move(*url);
}

bj::object notion_managed_pending_context(const NotionOAuthSettings& settings) {
  if (const auto* direct = std::get_if<NotionDirectSettings>(&settings.mode)) {
    return bj::object{{"redirectUri", settings.redirect_uri},
                      {"accountId", direct->connection_name},
                      {"transport", "direct"}};
  }
  const auto& broker = std::get<NotionBrokerSettings>(settings.mode);
  return bj::object{{"redirectUri", settings.redirect_uri},
                    {"accountId", broker.connection_name},
                    {"transport", "broker"},
                    {"broker", bj::object{{"accountId", broker.connection_name},
                                          {"baseUrl", broker.base_url},
                                          {"startUrl", broker.start_url},
                                          {"exchangeUrl", broker.exchange_url}}}};
}

Result<OAuthHttpClient> build_notion_oauth_http_client() {
  static constexpr OAuthClientTexts kTexts{"Notion OAuth HTTP proxy is invalid ({}): {}",
                                           "Notion OAuth HTTPS proxy is invalid ({}): {}",
                                           "Building the Notion OAuth HTTP client failed: {}"};
  return OAuthHttpClient::build(kTexts);
}

Result<OAuthTokenGrant> read_notion_direct_reply(std::string_view body,
                                                 const NotionDirectSettings& settings) {
  NUVRA_TRY_LET(NotionTokenEnvelope answer, read_notion_token_envelope(body));
  std::optional<std::string> user_id, email;
  if (answer.owner && answer.owner->user) {
    user_id = answer.owner->user->id;
    if (answer.owner->user->person) email = answer.owner->user->person->email;
  }
  OAuthTokenGrant grant;
  grant.account_email = email;
  grant.account_label = answer.workspace_name ? *answer.workspace_name : settings.connection_name;
  grant.open_id = answer.workspace_id;
  grant.union_id = user_id;
  grant.token_type = nonblank_trimmed(answer.token_type).value_or("Bearer");
  grant.base_url = notion_api_base_url();
  grant.secret.access_token = std::string(trim(*answer.access_token));
  return grant;
}

Result<OAuthTokenGrant> read_notion_broker_reply(std::string_view body,
                                                 const NotionBrokerSettings& settings) {
  NUVRA_TRY_LET(NotionBrokerTokenEnvelope answer, read_notion_broker_token_envelope(body));
  std::optional<std::string> owner_id, owner_email;
  if (answer.owner && answer.owner->user) {
    owner_id = answer.owner->user->id;
    if (answer.owner->user->person) owner_email = answer.owner->user->person->email;
  }
  OAuthTokenGrant grant;
  grant.account_email = answer.owner_user_email ? answer.owner_user_email
                        : answer.account_email  ? answer.account_email
                                                : owner_email;
  grant.account_label = answer.account_label    ? *answer.account_label
                        : answer.workspace_name ? *answer.workspace_name
                                                : settings.connection_name;
  grant.open_id = answer.workspace_id;
  grant.union_id = answer.owner_user_id ? answer.owner_user_id : owner_id;
  grant.token_type = nonblank_trimmed(answer.token_type).value_or("Bearer");
  grant.base_url = nonblank_trimmed(answer.base_url).value_or(notion_api_base_url());
  grant.secret.access_token = *nonblank_trimmed(answer.access_token);
  return grant;
}

OAuthAdapterResult<OAuthTokenGrant> exchange_notion_authorization_code(
    const NotionOAuthSettings& settings, const std::string& code,
    const auth::ConnectionPendingOAuthSession& session) {
  auto failed = [](std::string_view cause) {
    NUVRA_LOG_WARN(kLogTarget, "[notion-oauth] exchange failed: {}", cause);
    return adapter_error(OAuthAdapterError::kAuthorizationFailed, std::string(kExchangeFailed));
  };
  auto client = build_notion_oauth_http_client();
  if (!client) return failed("client");
  hc::HttpRequest request;
  if (const auto* direct = std::get_if<NotionDirectSettings>(&settings.mode)) {
    request = client->request("POST", notion_api_base_url() + "/v1/oauth/token");
    request.headers.emplace_back(
        "Authorization", "Basic " + base64_encode(direct->client_id + ":" + direct->client_secret));
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Notion-Version", "2022-06-28");
    request.body = bj::serialize(bj::object{{"grant_type", "authorization_code"},
                                            {"code", code},
                                            {"redirect_uri", settings.redirect_uri}});
  } else {
    const auto& broker = std::get<NotionBrokerSettings>(settings.mode);
    request = client->request("POST", broker.exchange_url);
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = bj::serialize(bj::object{{"code", code},
                                            {"state", session.state_nonce},
                                            {"sessionId", session.session_id},
                                            {"instanceId", session.instance_id},
                                            {"desktopRedirectUri", settings.redirect_uri},
                                            {"client", kBrokerClientId}});
  }
  const hc::HttpReply reply = client->send(std::move(request));
  if (reply.failure) return failed("transport");
  if (reply.status < 200 || reply.status > 299) {
    return failed(std::holds_alternative<NotionDirectSettings>(settings.mode)
                      ? notion_token_http_error_text(reply.status, reply.body)
                      : http_status_text(reply.status));
  }
  Result<OAuthTokenGrant> grant =
      std::holds_alternative<NotionDirectSettings>(settings.mode)
          ? read_notion_direct_reply(reply.body, std::get<NotionDirectSettings>(settings.mode))
          : read_notion_broker_reply(reply.body, std::get<NotionBrokerSettings>(settings.mode));
  if (!grant) return failed(grant.error().text());
  return std::move(*grant);
}

OAuthAdapterResult<OAuthTokenGrant> refresh_notion_authorization() {
  return adapter_error(
      OAuthAdapterError::kRefreshUnsupported,
      "Notion authorization cannot be refreshed. Reconnect the account to continue.");
}

OAuthAdapterResult<void> revoke_notion_authorization() { return {}; }

}  // namespace nuvra::domain::connectors::oauth
