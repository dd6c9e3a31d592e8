// The callback records every failure under the pending session's generation and, once the
// request was read, answers it with the failure page, so no browser is left waiting.
#include "commands/connectors/provider_pool_connect.h"

#include <algorithm>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/broker_oauth_flow.h"
#include "commands/connectors/managed_oauth_session.h"
#include "commands/connectors/projection_reads.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/managed_oauth/managed_oauth.h"
#include "domain/connectors/oauth/broker_oauth.h"
#include "domain/connectors/oauth/custom_oauth_executors.h"
#include "domain/connectors/provider_pool/provider_oauth.h"
#include "domain/connectors/store/connection_store.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace hc = utils::http_client;
namespace pp = domain::connectors::provider_pool;
namespace records = domain::connectors::records;
namespace store = domain::connectors::store;

const bj::value* member(const bj::value* holder, std::string_view key) {
  if (!holder || !holder->is_object()) return nullptr;
  return holder->as_object().if_contains(key);
}

std::optional<std::string> text_of(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<std::string> nonblank_trimmed(const std::optional<std::string>& v) {
  if (!v || trim(*v).empty()) return std::nullopt;
  return std::string(trim(*v));
}

pp::ProviderOAuthStartPlan plan_of(const ProviderPoolOAuthConfig& c) {
  pp::ProviderOAuthStartPlan plan;
  plan.app_display_name = c.display_name;
  plan.authorization_url = c.authorization_url;
  plan.requested_scopes = c.scopes;
  plan.scope_separator = c.scope_separator;
  plan.client_id = c.client_id;
  plan.client_id_param = c.client_id_param;
  plan.client_secret = c.client_secret;
  plan.base_url = c.official_base_url;
  plan.executor_id = c.executor_id;
  plan.token_response_envelope = c.token_response_envelope.value_or(nullptr);
  plan.authorization_params = c.authorization_params.value_or(nullptr);
  return plan;
}

oauth::OAuthParameters as_parameters(const std::map<std::string, std::string>& values) {
  return oauth::OAuthParameters(values.begin(), values.end());
}

// The detail of a refused token request: the first usable of four members.
std::string token_error_detail(const bj::value& body) {
  for (std::string_view key : {"error", "error_code", "errorCode", "message"}) {
    const bj::value* v = member(&body, key);
    if (!v) continue;
    if (v->is_string() && !trim(v->as_string()).empty()) {
      return fmt::format(" ({})", trim(v->as_string()));
    }
    if (v->is_number()) return fmt::format(" ({})", json::write(*v));
  }
  return {};
}

Result<oauth::OAuthTokenGrant> exchange_provider_pool_code(
    const ProviderPoolOAuthConfig& config, const auth::ConnectionPendingOAuthSession& session,
    const std::string& code, const std::string& redirect) {
  const bool shopify = config.executor_id == oauth::kShopifyOAuthExecutor;
  std::vector<std::pair<std::string, std::string>> params = {
      {"code", code}, {config.client_id_param, config.client_id}};
  if (!shopify) {
    params.emplace_back("grant_type", "authorization_code");
    params.emplace_back("redirect_uri", redirect);
  }
  if (session.pkce_verifier) params.emplace_back("code_verifier", *session.pkce_verifier);
  hc::HttpRequest request;
  request.method = "POST";
  request.url = config.token_url;
  request.timeout = std::chrono::seconds(30);
  request.user_agent = std::string(oauth::kUserAgent);
  request.headers.emplace_back("Accept", "application/json");
  const std::string& method = config.token_auth_method;
  if (method == "client_secret_post") {
    if (config.client_secret) params.emplace_back("client_secret", *config.client_secret);
  } else if (method == "client_secret_basic") {
    request.headers.emplace_back(
        "Authorization",
        "Basic " + base64_encode(config.client_id + ":" + config.client_secret.value_or("")));
  } else if (method != "bearer_refresh_token") {
    return fail("[provider_oauth_custom_executor_required] Unsupported token auth method {}.",
                method);
  }
  if (config.token_request_format == "json") {
    bj::object body;
    for (const auto& [k, v] : params) body[k] = v;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write(body);
  } else {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = oauth::form_body(params);
  }
  const hc::HttpReply reply = hc::fetch(request);
  if (reply.failure) {
    return fail("[provider_oauth_exchange_failed] Token request failed: {}",
                reply.failure->message);
  }
  boost::system::error_code ec;
  const bj::value body = bj::parse(reply.body, ec);
  if (ec) return fail("[provider_oauth_exchange_failed] Invalid token response: {}", ec.message());
  if (reply.status < 200 || reply.status > 299) {
    return fail("[provider_oauth_exchange_failed] Provider returned HTTP {}{}.", reply.status,
                token_error_detail(body));
  }
  NUVRA_TRY_LET(pp::ProviderOAuthTokenSet tokens,
                pp::parse_provider_oauth_exchange_response(plan_of(config), body));
  oauth::OAuthTokenGrant grant;
  grant.scopes = tokens.scopes;
  grant.account_label = tokens.app_display_name;
  grant.expires_at = tokens.expires_at;
  grant.token_type = tokens.token_type;
  grant.base_url = tokens.base_url;
  grant.secret.access_token = tokens.access_token;
  grant.secret.refresh_token = tokens.refresh_token;
  grant.secret.oauth_client_id = tokens.oauth_client_id;
  grant.secret.oauth_client_secret = tokens.oauth_client_secret;
  return grant;
}

}  // namespace

Result<std::string> required_manifest_oauth_text(const bj::value* oauth,
                                                 std::string_view display_name,
                                                 std::string_view key) {
  if (auto text = nonblank_trimmed(text_of(member(oauth, key)))) return *text;
  return fail("[provider_oauth_manifest_invalid] {} is missing {}.", display_name, key);
}

Result<ProviderPoolOAuthConfig> prepare_provider_pool_oauth(
    const records::ConnectionInstance& instance, const std::optional<std::string>& client_id,
    const std::optional<std::string>& client_secret,
    const std::optional<auth::ConnectionSecretValue>& stored,
    const std::optional<std::vector<std::string>>& scopes,
    const std::map<std::string, std::string>& connection_config) {
  const std::string& name = instance.display_name;
  if (instance.source_kind != "provider_pool" && instance.kind != "provider_pool") {
    return fail("[provider_oauth_runtime_unavailable] {} is not a Provider Pool connection.", name);
  }
  const bj::value readiness = pp::describe_provider_oauth_runtime(instance.metadata_json);
  const bj::value* start = member(&readiness, "startSupported");
  if (!start || !start->is_bool() || !start->as_bool()) {
    const std::string code =
        text_of(member(&readiness, "reasonCode")).value_or("provider_oauth_runtime_unavailable");
    return fail("[{}] {} requires a provider-specific OAuth executor before it can be connected.",
                code, name);
  }
  const bj::value* auth_block = member(&instance.metadata_json, "auth");
  if (text_of(member(auth_block, "type")) != "oauth2") {
    return fail("[provider_oauth_manifest_invalid] {} does not declare OAuth2.", name);
  }
  const bj::value* oauth_block = member(auth_block, "oauth");
  ProviderPoolOAuthConfig c;
  c.display_name = name;
  c.connection_config = connection_config;
  if (auto given = nonblank_trimmed(client_id)) {
    c.client_id = *given;
  } else if (stored && stored->oauth_client_id) {
    c.client_id = *stored->oauth_client_id;
  } else {
    return fail("[provider_oauth_app_credentials_missing] {} requires an OAuth client ID.", name);
  }
  c.token_auth_method =
      text_of(member(oauth_block, "tokenAuthMethod")).value_or(c.token_auth_method);
  if (auto given = nonblank_trimmed(client_secret)) {
    c.client_secret = *given;
  } else if (stored && stored->oauth_client_secret) {
    c.client_secret = *stored->oauth_client_secret;
  }
  if (!c.client_secret && (c.token_auth_method == "client_secret_post" ||
                           c.token_auth_method == "client_secret_basic")) {
    return fail("[provider_oauth_app_credentials_missing] {} requires an OAuth client secret.",
                name);
  }
  std::vector<std::string> declared;
  if (const bj::value* list = member(oauth_block, "scopes"); list && list->is_array()) {
    for (const bj::value& s : list->as_array()) {
      if (s.is_string()) declared.emplace_back(s.as_string());
    }
  }
  for (const std::string& s : scopes ? *scopes : declared) {
    if (!trim(s).empty()) c.scopes.push_back(s);
  }
  std::sort(c.scopes.begin(), c.scopes.end());
  c.scopes.erase(std::unique(c.scopes.begin(), c.scopes.end()), c.scopes.end());
  if (instance.connector_id == "slack") {
    for (const std::string& s : c.scopes) {
      if (std::find(declared.begin(), declared.end(), s) == declared.end()) {
        return fail(
            "[provider_oauth_scope_not_allowed] Slack read-only connection only accepts declared "
            "scopes.");
      }
    }
  }
  c.executor_id = text_of(member(member(oauth_block, "executor"), "id"));
  NUVRA_TRY_ASSIGN(c.authorization_url,
                   required_manifest_oauth_text(oauth_block, name, "authorizationUrl"));
  NUVRA_TRY_ASSIGN(c.token_url, required_manifest_oauth_text(oauth_block, name, "tokenUrl"));
  c.official_base_url = text_of(member(&instance.metadata_json, "officialBaseUrl"));
  if (c.executor_id) {
    NUVRA_TRY_LET(
        oauth::CustomOAuthEndpoints endpoints,
        oauth::resolve_custom_oauth_endpoints(*c.executor_id, name, c.authorization_url,
                                              c.token_url, as_parameters(connection_config)));
    c.authorization_url = std::move(endpoints.authorization_url);
    c.token_url = std::move(endpoints.token_url);
    // The callback is checked against the host the authorization went to.
    if (!endpoints.shop_domain.empty()) c.connection_config["shopDomain"] = endpoints.shop_domain;
  }
  c.token_request_format =
      text_of(member(oauth_block, "tokenRequestFormat")).value_or(c.token_request_format);
  if (const bj::value* envelope = member(oauth_block, "tokenResponseEnvelope")) {
    c.token_response_envelope = *envelope;
  }
  c.scope_separator = text_of(member(oauth_block, "scopeSeparator")).value_or(" ");
  c.pkce = text_of(member(oauth_block, "pkce")) == "S256";
  if (const bj::value* params = member(oauth_block, "authorizationParams")) {
    c.authorization_params = *params;
  }
  if (auto param = nonblank_trimmed(text_of(member(oauth_block, "clientIdParam")))) {
    c.client_id_param = *param;
  }
  return c;
}

std::string provider_pool_oauth_runtime_name(const ProviderPoolOAuthConfig& config) {
  return config.executor_id == oauth::kShopifyOAuthExecutor ? "provider_pool_shopify"
                                                            : "provider_pool_standard";
}

bool wants_managed_broker_oauth(const ConnectionOAuthStartInput& input,
                                const records::ConnectionInstance& instance) {
  return input.auth_mode == "managed_oauth" &&
         domain::connectors::managed_oauth::provider_uses_managed_broker(instance.connector_id);
}

std::vector<std::string> managed_provider_oauth_scopes(
    const records::ConnectionInstance& instance,
    const std::optional<std::vector<std::string>>& requested) {
  if (requested && !requested->empty()) return *requested;
  std::vector<std::string> out;
  const bj::value* list =
      member(member(member(&instance.metadata_json, "auth"), "oauth"), "scopes");
  if (list && list->is_array()) {
    for (const bj::value& s : list->as_array()) {
      if (s.is_string()) out.emplace_back(s.as_string());
    }
  }
  return out;
}

std::optional<std::string> shopify_shop_domain_for_executor(
    const std::optional<std::string>& executor_id,
    const std::map<std::string, std::string>& connection_config) {
  if (executor_id != oauth::kShopifyOAuthExecutor) return std::nullopt;
  auto found = connection_config.find("shopDomain");
  if (found == connection_config.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> manifest_official_base_url(const records::ConnectionInstance& instance) {
  for (std::string_view key : {"officialBaseUrl", "baseUrl", "apiBaseUrl"}) {
    if (auto text = text_of(member(&instance.metadata_json, key))) return text;
  }
  return std::nullopt;
}

Result<std::string> require_callback_code(const std::optional<std::string>& code) {
  if (!code) return fail("Provider OAuth callback is missing code.");
  return *code;
}

Result<std::string> require_callback_state(const std::optional<std::string>& state) {
  if (!state) return fail("Provider OAuth callback is missing state.");
  return *state;
}

Result<std::string> require_feishu_access_token(const std::optional<std::string>& token) {
  if (!token) return fail("Feishu OAuth token 响应缺少 access_token");
  return *token;
}

CallbackSteps provider_pool_callback_steps(auth::ConnectionPendingOAuthSession session,
                                           ProviderPoolOAuthConfig config) {
  return [session, config](const OAuthCallbackQuery& query) -> CallbackOutcome {
    auto refused = [&](std::string message) {
      return callback_failure(kStatusBadRequest, std::move(message), session.generation);
    };
    auto param = [&](std::string_view key) -> std::optional<std::string> {
      auto found = query.find(std::string(key));
      if (found == query.end() || found->second.empty()) return std::nullopt;
      return found->second;
    };
    if (query.contains("error")) {
      auto description = query.find("error_description");
      return refused(description != query.end() ? description->second : query.at("error"));
    }
    auto code = require_callback_code(param("code"));
    if (!code) return refused(code.error().text());
    auto state = require_callback_state(param("state"));
    if (!state) return refused(state.error().text());
    if (config.executor_id) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(nuvra::now().time_since_epoch()).count();
      if (Status verified = oauth::verify_custom_oauth_callback(
              config.executor_id, query.pairs, config.client_secret,
              as_parameters(config.connection_config), seconds);
          !verified) {
        return refused(verified.error().text());
      }
    }
    const auth::ConnectionAuthRegistryLocation location =
        auth::resolve_connection_auth_registry_path();
    auto generation = auth::claim_pending_oauth_session_by_id(location, session.instance_id,
                                                              session.session_id, *state);
    if (!generation) return refused(generation.error().text());
    const std::string redirect = session_redirect_uri(session, kProviderPoolCallback);
    auto grant = exchange_provider_pool_code(config, session, *code, redirect);
    if (!grant) return refused(grant.error().text());
    std::map<std::string, std::string> metadata = config.connection_config;
    if (auto shop =
            shopify_shop_domain_for_executor(config.executor_id, config.connection_config)) {
      metadata["shopDomain"] = *shop;
    }
    if (Status committed = commit_connection_oauth(
            location, session.instance_id, session.connector_id, *generation, *grant, metadata);
        !committed) {
      return refused(committed.error().text());
    }
    (void)load_connection_capability_view();
    CallbackOutcome outcome;
    outcome.connected = true;
    outcome.status_line = std::string(kStatusOk);
    outcome.message = config.display_name + " connected successfully. You can return to Nuvra.";
    outcome.event_message = config.display_name + " OAuth connected";
    outcome.audit_message =
        fmt::format("instance={}, connector={}, generation={}, runtime=provider_pool_standard",
                    session.instance_id, session.connector_id, *generation);
    return outcome;
  };
}

Result<ConnectionOAuthStartResult> start_provider_pool_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input) {
  (void)load_connection_capability_view();
  NUVRA_TRY_LET(std::optional<store::ConnectionInstance> found,
                store::get_app_connection_instance(trim(input.instance_id)));
  if (!found) return fail("连接实例不存在: {}", input.instance_id);
  const records::ConnectionInstance& instance = *found;
  NUVRA_TRY_LET(ManagedConnectionName name,
                resolve_managed_connection_name(instance.id, input.connection_name));
  const std::string& id = name.connection_id;
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  const std::string redirect = default_redirect_uri(kProviderPoolCallback);

  if (wants_managed_broker_oauth(input, instance)) {
    NUVRA_TRY_LET(bj::value app_config, config::load_app_config(false));
    NUVRA_TRY_LET(oauth::OAuthBrokerEndpoints endpoints,
                  oauth::resolve_oauth_broker_endpoints(instance.connector_id,
                                                        instance.display_name, app_config));
    const std::vector<std::string> scopes = managed_provider_oauth_scopes(instance, input.scopes);
    runtime->cancel(std::string(kProviderPoolOAuthKey));
    auth::PendingOAuthStart start;
    start.instance_id = id;
    start.connector_id = instance.connector_id;
    start.scopes = scopes;
    start.connection_name = name.name;
    start.context = oauth::broker_pending_session_context(endpoints, redirect);
    NUVRA_TRY_LET(auth::ConnectionPendingOAuthSession session,
                  auth::create_pending_oauth_session(location, start));
    NUVRA_TRY_LET(std::string url,
                  oauth::build_oauth_broker_start_url(session, endpoints, redirect, scopes));
    const std::string connector = instance.connector_id;
    return finish_oauth_start(
        app, runtime,
        OAuthStartTail{std::string(kProviderPoolOAuthKey), id, connector,
                       instance.display_name + " OAuth started", session, std::move(url), redirect,
                       scopes, kProviderPoolCallback,
                       broker_callback_steps(session,
                                             BrokerProviderRecord{connector, instance.display_name,
                                                                  instance.metadata_json},
                                             input.connection_config_values),
                       std::nullopt, broker_callback_policy(),
                       [id, connector, generation = session.generation](std::string_view opened) {
                         return fmt::format(
                             "instance={}, connector={}, generation={}, runtime=nuvra_broker, "
                             "opened_in_browser={}",
                             id, connector, generation, opened);
                       }});
  }

  NUVRA_TRY_LET(std::optional<auth::LoadedConnectionAuth> current,
                auth::load_connection_auth_state(location, id));
  std::map<std::string, std::string> values;
  if (current && current->state.auth) values = current->state.auth->connection_config;
  for (const auto& [k, v] : input.connection_config_values) values[k] = v;
  NUVRA_TRY_LET(
      ProviderPoolOAuthConfig config,
      prepare_provider_pool_oauth(instance, input.client_id, input.client_secret,
                                  current ? current->secret : std::nullopt, input.scopes, values));
  const std::string runtime_label = provider_pool_oauth_runtime_name(config);
  runtime->cancel(std::string(kProviderPoolOAuthKey));
  std::optional<PkcePair> pkce;
  if (config.pkce) pkce = generate_pkce_pair();
  auth::PendingOAuthStart start;
  start.instance_id = id;
  start.connector_id = instance.connector_id;
  start.pkce_verifier = pkce ? std::optional<std::string>(pkce->verifier) : std::nullopt;
  start.scopes = config.scopes;
  start.connection_name = name.name;
  const std::optional<std::string> shop =
      config.connection_config.contains("shopDomain")
          ? std::optional<std::string>(config.connection_config.at("shopDomain"))
          : std::nullopt;
  start.context = bj::object{{"redirectUri", redirect},
                             {"runtime", runtime_label},
                             {"shopDomain", shop ? bj::value(*shop) : bj::value(nullptr)},
                             {"rawCredentialsIncluded", false}};
  NUVRA_TRY_LET(auth::ConnectionPendingOAuthSession session,
                auth::create_pending_oauth_session(location, start));
  NUVRA_TRY_LET(std::string url,
                pp::build_provider_authorization_url(
                    plan_of(config), session.state_nonce, redirect,
                    pkce ? std::optional<std::string_view>(pkce->challenge) : std::nullopt));
  const std::string connector = instance.connector_id;
  const std::vector<std::string> scopes = session.scopes;
  return finish_oauth_start(
      app, runtime,
      OAuthStartTail{
          std::string(kProviderPoolOAuthKey), id, connector,
          instance.display_name + " OAuth started", session, std::move(url), redirect, scopes,
          kProviderPoolCallback, provider_pool_callback_steps(session, config), std::nullopt,
          broker_callback_policy(),
          [id, connector, runtime_label, generation = session.generation](std::string_view opened) {
            return fmt::format(
                "instance={}, connector={}, generation={}, runtime={}, "
                "opened_in_browser={}",
                id, connector, generation, runtime_label, opened);
          }});
}

}  // namespace nuvra::commands::connectors
