// The OAuth start command and the Feishu and Google callback steps.
#include "commands/connectors/oauth_start.h"

#include <algorithm>

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/managed_connect.h"
#include "commands/connectors/mcp_oauth_connect.h"
#include "commands/connectors/projection_reads.h"
#include "commands/connectors/provider_pool_connect.h"
#include "domain/connectors/auth/auth_refresh.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/oauth/google_managed.h"
#include "domain/connectors/store/connection_store.h"
#include "platform/shell_open.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace store = domain::connectors::store;
namespace mcp_oauth = domain::connectors::mcp_oauth;

constexpr std::string_view kLogTarget = "nuvra::commands::connectors";

// Builds the JSON array form of a string list, in input order, so the pending session's context
// can hold the scopes. An empty list gives an empty array, not null.
bj::array texts(const std::vector<std::string>& list) {
  bj::array out;
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// Joins with single spaces, the form OAuth uses for its scope parameter. The separator is added
// only once the output has text, so {"a", "b"} becomes "a b" with no leading space, and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : " ") + s;
  return out;
}

// std::unique drops only neighbouring duplicates, so the sort has to come first: {"b", "a", "b"}
// sorts to {"a", "b", "b"} and ends as {"a", "b"}. The fixed order also makes the scope text the
// same however the caller ordered the list.
std::vector<std::string> sorted_unique(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// A missing parameter and one sent with an empty value count the same, so callers may use
// query.at(key) without a further check once this returns true.
bool present_and_not_empty(const OAuthCallbackQuery& query, std::string_view key) {
  auto found = query.find(std::string(key));
  return found != query.end() && !found->second.empty();
}

// The provider's refusal: "error_description" when given (even empty), else "error".
std::optional<std::string> provider_refusal(const OAuthCallbackQuery& query) {
  // The "error" key alone decides whether the provider refused; a lone "error_description" is not
  // a refusal. This check also guarantees that the at("error") lookup below finds its key.
  if (!query.contains("error")) return std::nullopt;
  auto description = query.find("error_description");
  return description != query.end() ? description->second : query.at("error");
}

std::string audit_detail(std::string_view instance, std::string_view connector,
                         std::uint64_t generation) {
  return fmt::format("instance={}, connector={}, generation={}", instance, connector, generation);
}

// Gives nullopt when the session has no context, the context is not an object, the key is missing
// or its value is not a string. Callers can then apply one default to all of these cases.
std::optional<std::string> context_text(const auth::ConnectionPendingOAuthSession& session,
                                        std::string_view key) {
  if (!session.context || !session.context->is_object()) return std::nullopt;
  const bj::value* v = session.context->as_object().if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Each step that can fail on local configuration runs before the pending session is created, so
// missing credentials leave no session behind. The authorize URL is built last because it needs
// the session's state nonce.
Result<ConnectionOAuthStartResult> start_feishu(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input) {
  // Cancels under the same key that finish_oauth_start later tracks the new task with, so a second
  // start replaces the first attempt for this instance.
  runtime->cancel(std::string(kFeishuInstance));
  NUVRA_TRY_LET(bj::value config, config::load_app_config(false));
  NUVRA_TRY_LET(oauth::FeishuAppCredentials feishu, oauth::load_feishu_app_credentials(config));
  // offline_access is passed both as the default and as an extra, so it is present whether or not
  // the caller names scopes. A request for {"x"} gives {"offline_access", "x"}, and no request
  // gives {"offline_access"}.
  const std::vector<std::string> scopes =
      merge_oauth_scopes(input.scopes, {"offline_access"}, {"offline_access"});
  const std::string redirect = default_redirect_uri(kFeishuCallback);
  NUVRA_TRY_LET(std::string verifier, oauth::random_token());
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  auth::PendingOAuthStart start;
  start.instance_id = std::string(kFeishuInstance);
  start.connector_id = "feishu";
  start.validity_seconds = 300;
  // The verifier stays in the stored session and only its S256 challenge goes into the browser
  // URL. The callback step sends the verifier itself when it exchanges the code.
  start.pkce_verifier = verifier;
  start.scopes = scopes;
  // The redirect URI is kept with the session because an OAuth token exchange has to repeat the
  // one used in the authorize request.
  start.context =
      bj::object{{"redirectUri", redirect},
                 {"scopes", texts(scopes)},
                 {"accountId", feishu.account_id},
                 {"domain", feishu.domain ? bj::value(*feishu.domain) : bj::value(nullptr)}};
  NUVRA_TRY_LET(auth::ConnectionPendingOAuthSession session,
                auth::create_pending_oauth_session(location, start));
  NUVRA_TRY_LET(std::string url, build_feishu_authorize_url(session, feishu, redirect, scopes));
  return finish_oauth_start(
      app, runtime,
      OAuthStartTail{std::string(kFeishuInstance), std::string(kFeishuInstance), "feishu",
                     "Feishu OAuth started", session, std::move(url), redirect, scopes,
                     kFeishuCallback, feishu_callback_steps(session), std::nullopt});
}

// Resolves the client, takes the callback port, stores the session and builds the URL, in that
// order. The resolved client is also handed to the callback steps, so the code is exchanged with
// the same client that asked for it.
Result<ConnectionOAuthStartResult> start_google(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input) {
  // Has to come before the port is bound further down: an earlier attempt for this instance uses
  // the same callback endpoint, and so the same port.
  runtime->cancel(std::string(kGoogleInstance));
  NUVRA_TRY_LET(bj::value config, config::load_app_config(false));
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  // An absent connection is not an error here. It yields an empty optional, and the client lookup
  // below then gets nullopt in place of a stored secret.
  NUVRA_TRY_LET(std::optional<auth::LoadedConnectionAuth> current,
                auth::load_connection_auth_state(location, kGoogleInstance));
  // Defaults apply only when the caller gave no list at all. A list that is present but empty
  // stays empty here, and build_google_authorize_url fills in the default scopes for the URL.
  const std::vector<std::string> scopes =
      merge_oauth_scopes(input.scopes, oauth::default_google_scopes(), {});
  NUVRA_TRY_LET(oauth::GoogleOAuthClient client,
                resolve_google_oauth_client_for_mode(
                    config, input.auth_mode, input.client_id, input.client_secret,
                    current ? current->secret : std::nullopt, scopes));
  const std::string redirect = default_redirect_uri(kGoogleCallback);
  NUVRA_TRY_LET(std::string verifier, oauth::random_token());
  // The port is taken before anything is stored, so a busy port leaves no session behind.
  auto listener = BoundCallbackListener::bind(callback_port(kGoogleCallback));
  if (!listener) {
    return fail("Google OAuth callback 端口绑定失败({}): {}",
                callback_bind_address(kGoogleCallback), listener.error());
  }
  auth::PendingOAuthStart start;
  start.instance_id = std::string(kGoogleInstance);
  start.connector_id = "google";
  start.validity_seconds = 300;
  start.pkce_verifier = verifier;
  start.scopes = scopes;
  // authMode is saved so the callback, which runs later with only the session and client, can
  // choose its error text and record the mode in the connection's metadata. An absent mode is
  // stored as "byo_oauth", matching how resolve_google_oauth_client_for_mode treats it.
  start.context = bj::object{{"redirectUri", redirect},
                             {"scopes", texts(scopes)},
                             {"accountId", client.account_id},
                             {"authMode", input.auth_mode.value_or("byo_oauth")}};
  NUVRA_TRY_LET(auth::ConnectionPendingOAuthSession session,
                auth::create_pending_oauth_session(location, start));
  NUVRA_TRY_LET(std::string url, build_google_authorize_url(session, client, redirect, scopes));
  return finish_oauth_start(
      app, runtime,
      OAuthStartTail{std::string(kGoogleInstance), std::string(kGoogleInstance), "google",
                     "Google OAuth started", session, std::move(url), redirect, scopes,
                     kGoogleCallback, google_callback_steps(session, client),
                     std::move(*listener)});
}

// An id of neither built-in kind is an MCP server with a reviewed descriptor, else a stored
// provider-pool connection.
Result<ConnectionOAuthStartResult> start_other(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input) {
  // A failed lookup returns its error at once. Only a successful lookup that finds no binding goes
  // on to the provider-pool path.
  NUVRA_TRY_LET(std::optional<mcp_oauth::McpOAuthBinding> binding,
                mcp_oauth::find_mcp_oauth_binding(input.instance_id));
  if (binding) return start_mcp_connection_oauth(app, runtime, input, std::move(*binding));
  return start_provider_pool_connection_oauth(app, runtime, input);
}

}  // namespace

// Runs after the grant is committed, so a failure is logged and not returned: the connection
// already exists, and the user should still see success.
void sync_projection_after(std::string_view word) {
  if (Status synced = load_connection_capability_view(); !synced) {
    NUVRA_LOG_WARN(kLogTarget, "[connection-auth] sync projection after {} OAuth failed: {}", word,
                   synced.error());
  }
}

// Builds the success result shared by the callback steps, with separate texts for the browser
// page, the app event and the audit line. The audit text has the form "instance=a, connector=b,
// generation=3".
CallbackOutcome oauth_connected_outcome(std::string_view word, std::string_view instance_id,
                                        std::string_view connector_id, std::uint64_t generation) {
  CallbackOutcome outcome;
  outcome.connected = true;
  outcome.status_line = std::string(kStatusOk);
  outcome.message = fmt::format("{} OAuth connected successfully. You can return to Nuvra.", word);
  outcome.event_message = fmt::format("{} OAuth connected", word);
  outcome.audit_message = audit_detail(instance_id, connector_id, generation);
  return outcome;
}

// Shared tail of the start flows. The callback task is spawned and tracked before the browser
// opens, so it already exists when the provider redirects back. The audit line and the "pending"
// event follow, and the result is filled last because it moves fields out of the input that
// earlier steps still read.
ConnectionOAuthStartResult finish_oauth_start(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    OAuthStartTail in) {
  // The key and session are copied because they are read again below, while the steps and any
  // custom policy are moved since nothing later needs them. Without a custom policy, the
  // endpoint's standard connection policy is used.
  CallbackTaskSpec spec{AppRef(app),
                        runtime,
                        in.key,
                        in.session.instance_id,
                        in.session,
                        in.endpoint,
                        in.policy ? std::move(*in.policy) : connection_callback_policy(in.endpoint),
                        std::move(in.steps)};
  runtime->track(in.key, OAuthCallbackTask::spawn(std::move(spec), std::move(in.listener)));
  // A browser that fails to open does not fail the start. The task keeps waiting, and the result
  // carries both the URL and this flag so the caller can offer the link another way.
  const bool opened = open_authorization_in_browser(in.browser_url);
  const std::string opened_text = opened ? "true" : "false";
  storage::append_manager_audit_line(
      "connection_auth.oauth.start",
      in.audit_detail
          ? in.audit_detail(opened_text)
          : fmt::format("instance={}, connector={}, generation={}, opened_in_browser={}",
                        in.instance_id, in.connector_id, in.session.generation, opened_text));
  emit_connection_auth_updated(app, in.instance_id, "pending", in.started_message);
  (void)load_connection_capability_view();
  ConnectionOAuthStartResult result;
  result.instance_id = in.instance_id;
  result.connector_id = in.connector_id;
  result.session_id = in.session.session_id;
  result.generation = in.session.generation;
  result.browser_url = std::move(in.browser_url);
  result.redirect_uri = std::move(in.redirect_uri);
  result.scopes = std::move(in.scopes);
  result.expires_at = in.session.expires_at;
  result.opened_in_browser = opened;
  return result;
}

// Trims the id and turns the alias "app:gmail" into the Google instance. The alias gets the
// read-only Gmail scope only if the caller named no scopes; the Google id itself gets no scope
// here and takes its defaults later.
void normalize_oauth_start_input(ConnectionOAuthStartInput& input) {
  const std::string trimmed(trim(input.instance_id));
  if (trimmed == "app:gmail" && (!input.scopes || input.scopes->empty())) {
    input.scopes = std::vector<std::string>{oauth::google_scope("gmail.readonly")};
  }
  // The scope check above has to use the trimmed original id, since after this assignment the
  // alias can no longer be told apart from the Google instance.
  input.instance_id = trimmed == "app:gmail" ? std::string(kGoogleInstance) : trimmed;
}

// Takes the requested list if present, even when empty, and otherwise the defaults; trims each
// entry, drops blanks, adds missing extras, then sorts and removes duplicates. For example,
// requested {" b ", "", "a", "a"} with extra "offline_access" gives {"a", "b", "offline_access"}.
std::vector<std::string> merge_oauth_scopes(
    const std::optional<std::vector<std::string>>& requested,
    const std::vector<std::string>& defaults, const std::vector<std::string>& extras) {
  std::vector<std::string> out;
  for (const std::string& scope : requested ? *requested : defaults) {
    const std::string_view t = trim(scope);
    if (!t.empty()) out.emplace_back(t);
  }
  for (const std::string& extra : extras) {
    if (std::find(out.begin(), out.end(), extra) == out.end()) out.push_back(extra);
  }
  return sorted_unique(std::move(out));
}

// Fails without a PKCE verifier, since the challenge is derived from it. The state parameter is
// the session's nonce, which the callback hands back when claiming the session.
Result<std::string> build_feishu_authorize_url(const auth::ConnectionPendingOAuthSession& session,
                                               const oauth::FeishuAppCredentials& app,
                                               std::string_view redirect_uri,
                                               const std::vector<std::string>& scopes) {
  if (!session.pkce_verifier) return fail("Feishu OAuth pending session 缺少 PKCE verifier");
  std::vector<std::string> scope_list = scopes;
  // Repeats the guarantee made in start_feishu so that it holds for any caller of this function,
  // not only for lists that went through merge_oauth_scopes.
  if (std::find(scope_list.begin(), scope_list.end(), "offline_access") == scope_list.end()) {
    scope_list.push_back("offline_access");
  }
  const std::string query =
      oauth::form_body({{"response_type", "code"},
                        {"client_id", app.app_id},
                        {"redirect_uri", std::string(redirect_uri)},
                        {"scope", joined(sorted_unique(std::move(scope_list)))},
                        {"state", session.state_nonce},
                        {"code_challenge", oauth::pkce_s256_challenge(*session.pkce_verifier)},
                        {"code_challenge_method", "S256"},
                        {"prompt", "consent"}});
  // An absent domain becomes an empty view, which selects the Feishu origin. Either the exact word
  // "lark" or a value containing the Lark domain label selects the Lark origin. The comparison is
  // case-sensitive.
  const std::string_view domain = app.domain ? trim(*app.domain) : std::string_view();
  const bool lark =
      domain == "lark" || domain.find(oauth::kLarkDomainLabel) != std::string_view::npos;
  return fmt::format("{}/open-apis/authen/v1/authorize?{}",
                     lark ? oauth::lark_accounts_origin() : oauth::feishu_accounts_origin(), query);
}

Result<std::string> build_google_authorize_url(const auth::ConnectionPendingOAuthSession& session,
                                               const oauth::GoogleOAuthClient& client,
                                               std::string_view redirect_uri,
                                               const std::vector<std::string>& scopes) {
  if (!session.pkce_verifier) return fail("Google OAuth pending session 缺少 PKCE verifier");
  std::vector<std::string> pieces;
  // One entry may expand to several scopes, so the pieces are collected first and sorted and
  // deduplicated together when the query is built.
  for (const std::string& scope : scopes) {
    for (std::string& p : oauth::parse_google_scopes(scope)) pieces.push_back(std::move(p));
  }
  if (pieces.empty()) pieces = oauth::default_google_scopes();
  // access_type=offline asks Google for a refresh token, and prompt=consent makes it show the
  // consent screen again, because Google may leave the refresh token out when consent was given
  // before.
  const std::string query =
      oauth::form_body({{"response_type", "code"},
                        {"client_id", client.client_id},
                        {"redirect_uri", std::string(redirect_uri)},
                        {"scope", joined(sorted_unique(std::move(pieces)))},
                        {"state", session.state_nonce},
                        {"code_challenge", oauth::pkce_s256_challenge(*session.pkce_verifier)},
                        {"code_challenge_method", "S256"},
                        {"access_type", "offline"},
                        {"prompt", "consent"}});
  return fmt::format("{}/o/oauth2/v2/auth?{}", oauth::google_accounts_origin(), query);
}

// An absent mode means "byo_oauth", which resolves the client from the config, the caller's id and
// secret, and the stored secret. "managed_oauth" uses the native app instead and rejects caller
// credentials rather than ignoring them. Any other value, including an empty string, is an error.
Result<oauth::GoogleOAuthClient> resolve_google_oauth_client_for_mode(
    const bj::value& config, const std::optional<std::string>& auth_mode,
    const std::optional<std::string>& client_id, const std::optional<std::string>& client_secret,
    const std::optional<auth::ConnectionSecretValue>& stored,
    const std::vector<std::string>& scopes) {
  if (!auth_mode || *auth_mode == "byo_oauth") {
    return oauth::resolve_google_oauth_client(config, client_id, client_secret, stored);
  }
  if (*auth_mode == "managed_oauth") {
    if (client_id || client_secret) return fail("google_managed_credentials_conflict");
    std::optional<oauth::GoogleNativeApp> app = oauth::load_google_native_app();
    if (!app) return fail("google_managed_not_configured");
    return oauth::google_managed_client(*app, scopes);
  }
  return fail("google_auth_mode_invalid");
}

// Joins two UUIDs with their hyphens removed: 2 x 32 hex digits give a 64-character verifier,
// within the 43 to 128 characters that PKCE allows. The challenge is computed before the verifier
// is moved into the pair.
PkcePair generate_pkce_pair() {
  std::string verifier;
  for (int i = 0; i < 2; ++i) {
    for (char c : new_uuid_v4()) {
      if (c != '-') verifier += c;
    }
  }
  std::string challenge = oauth::pkce_s256_challenge(verifier);
  return PkcePair{std::move(verifier), std::move(challenge)};
}

// Turns a failed launch into a logged warning and false, so callers can carry on with the flow and
// report that the browser did not open.
bool open_authorization_in_browser(std::string_view url) {
  if (Status opened = platform::open_with_default_program(url); !opened) {
    NUVRA_LOG_WARN(kLogTarget, "[connection-auth] open browser failed: {}", opened.error());
    return false;
  }
  return true;
}

// The read-only guard comes first, before any session, task or port is touched. Normalizing has to
// precede the comparisons, or " app:gmail " would miss the Google branch and fall through to
// start_other. The input is taken by value because it is rewritten here.
Result<ConnectionOAuthStartResult> start_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    ConnectionOAuthStartInput input) {
  NUVRA_TRY(storage::guard_read_only_write("connection.auth.oauth.start"));
  normalize_oauth_start_input(input);
  if (input.instance_id == kNotionInstance)
    return start_notion_connection_oauth(app, runtime, input);
  if (input.instance_id == kVercelInstance)
    return start_vercel_connection_oauth(app, runtime, input);
  if (input.instance_id == kGoogleInstance) return start_google(app, runtime, input);
  if (input.instance_id == kFeishuInstance) return start_feishu(app, runtime, input);
  return start_other(app, runtime, input);
}

// The lambda holds its own copy of the session, since it runs after the start call has returned.
// It checks the query, claims the session, exchanges the code and commits the grant, and each
// failure ends the sequence with its own outcome.
CallbackSteps feishu_callback_steps(auth::ConnectionPendingOAuthSession session) {
  return [session](const OAuthCallbackQuery& query) -> CallbackOutcome {
    // Failures before the claim report this generation, taken when the flow started. Once the
    // claim succeeds, the generation it returns is used instead.
    const std::uint64_t captured = session.generation;
    // State is checked before the refusal here, because the refusal branch needs it to claim the
    // session.
    if (!present_and_not_empty(query, "state")) {
      return callback_failure(kStatusBadRequest, "Feishu OAuth callback 缺少 state 参数", captured);
    }
    const std::string& state = query.at("state");
    const auth::ConnectionAuthRegistryLocation location =
        auth::resolve_connection_auth_registry_path();
    if (std::optional<std::string> refusal = provider_refusal(query)) {
      // The claim comes first, so the refused session is used up.
      auto claimed = auth::claim_pending_oauth_session(location, session.instance_id, state);
      return callback_failure(kStatusBadRequest, *refusal,
                              claimed ? claimed->generation : captured);
    }
    if (!present_and_not_empty(query, "code")) {
      return callback_failure(kStatusBadRequest, "Feishu OAuth callback 缺少 code 参数", captured);
    }
    // Claiming comes before the token request, so a callback whose state does not match the
    // session never reaches the exchange. A failed claim reports no generation at all.
    auto claimed = auth::claim_pending_oauth_session_by_id(location, session.instance_id,
                                                           session.session_id, state);
    if (!claimed) return callback_failure(kStatusBadRequest, claimed.error().text(), std::nullopt);
    const std::uint64_t generation = *claimed;
    if (!session.pkce_verifier) {
      return callback_failure(kStatusServerError, "Feishu OAuth pending session 缺少 PKCE verifier",
                              generation);
    }
    // App credentials are read again at callback time instead of being captured at the start, so
    // the exchange uses the configuration as it stands now.
    auto config = config::load_app_config(false);
    if (!config) return callback_failure(kStatusServerError, config.error().text(), generation);
    auto app = oauth::load_feishu_app_credentials(*config);
    if (!app) return callback_failure(kStatusServerError, app.error().text(), generation);
    const std::string redirect = session_redirect_uri(session, kFeishuCallback);
    // There are no defaults to fall back on here: the scopes come from the session, with
    // offline_access added if absent, which matches the list sent in the authorize URL.
    const std::vector<std::string> scopes =
        merge_oauth_scopes(session.scopes, {}, {"offline_access"});
    const bj::object body{{"grant_type", "authorization_code"},
                          {"client_id", app->app_id},
                          {"client_secret", app->app_secret},
                          {"code", query.at("code")},
                          {"redirect_uri", redirect},
                          {"code_verifier", *session.pkce_verifier},
                          {"scope", joined(scopes)}};
    auto grant = oauth::feishu_oauth_token_request(std::nullopt, body, *app);
    if (!grant) return callback_failure(kStatusServerError, grant.error().text(), generation);
    // The commit is given the generation obtained from the claim, tying the grant to this attempt.
    // Success is reported only after the commit, and the projection is refreshed after it so that
    // it can see the new connection.
    if (Status committed = commit_connection_oauth(location, session.instance_id,
                                                   session.connector_id, generation, *grant, {});
        !committed) {
      return callback_failure(kStatusServerError, committed.error().text(), generation);
    }
    sync_projection_after("Feishu");
    return oauth_connected_outcome("Feishu", session.instance_id, session.connector_id, generation);
  };
}

// Unlike the Feishu steps, these capture the client resolved at the start, so a later
// configuration change does not affect an attempt already under way.
CallbackSteps google_callback_steps(auth::ConnectionPendingOAuthSession session,
                                    oauth::GoogleOAuthClient client) {
  return [session, client](const OAuthCallbackQuery& query) -> CallbackOutcome {
    const std::uint64_t captured = session.generation;
    if (std::optional<std::string> refusal = provider_refusal(query)) {
      return callback_failure(kStatusBadRequest, *refusal, captured);
    }
    if (!present_and_not_empty(query, "code")) {
      return callback_failure(kStatusBadRequest, "Google OAuth callback 缺少 code 参数", captured);
    }
    if (!present_and_not_empty(query, "state")) {
      return callback_failure(kStatusBadRequest, "Google OAuth callback 缺少 state 参数", captured);
    }
    const auth::ConnectionAuthRegistryLocation location =
        auth::resolve_connection_auth_registry_path();
    auto claimed = auth::claim_pending_oauth_session_by_id(location, session.instance_id,
                                                           session.session_id, query.at("state"));
    if (!claimed) return callback_failure(kStatusBadRequest, claimed.error().text(), std::nullopt);
    const std::uint64_t generation = *claimed;
    if (!session.pkce_verifier) {
      return callback_failure(kStatusServerError, "Google OAuth pending session 缺少 PKCE verifier",
                              generation);
    }
    const std::string redirect = session_redirect_uri(session, kGoogleCallback);
    oauth::FormPairs form = {{"grant_type", "authorization_code"},
                             {"client_id", client.client_id},
                             {"code", query.at("code")},
                             {"redirect_uri", redirect},
                             {"code_verifier", *session.pkce_verifier}};
    // The secret is optional and is left out of the form altogether when the client has none,
    // rather than sent as an empty value.
    if (client.client_secret) form.emplace_back("client_secret", *client.client_secret);
    const std::optional<std::string> mode = context_text(session, "authMode");
    auto grant = oauth::google_oauth_token_request(form, std::nullopt, client, session.scopes);
    // In managed mode the provider's error text is replaced by one fixed code; otherwise it is
    // passed through. A session with no recorded mode compares unequal to "managed_oauth" and so
    // takes the pass-through path.
    if (!grant) {
      return callback_failure(kStatusServerError,
                              mode == "managed_oauth"
                                  ? std::string("google_managed_exchange_failed")
                                  : grant.error().text(),
                              generation);
    }
    // Stores the mode with the connection, using the same "byo_oauth" default as the start step,
    // so the saved metadata has a value even when the session context lacks one.
    const std::map<std::string, std::string> metadata = {{"authMode", mode.value_or("byo_oauth")}};
    if (Status committed = commit_connection_oauth(
            location, session.instance_id, session.connector_id, generation, *grant, metadata);
        !committed) {
      return callback_failure(kStatusServerError, committed.error().text(), generation);
    }
    sync_projection_after("Google");
    return oauth_connected_outcome("Google", session.instance_id, session.connector_id, generation);
  };
}

}  // namespace nuvra::commands::connectors
