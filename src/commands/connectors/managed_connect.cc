// Failures before the claim record nothing and leave the session pending; after the claim the
// provider check, a refusal, a missing code and the exchange are recorded under the claimed
// generation; a refused commit has already been handled by the commit itself.
#include "commands/connectors/managed_connect.h"

#include <fmt/core.h>

#include "commands/config/app_config.h"
#include "commands/connectors/managed_oauth_session.h"
#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/managed_oauth/provider_contract.h"
#include "domain/connectors/oauth/broker_oauth.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {

namespace bj = boost::json;
namespace mo = domain::connectors::managed_oauth;

// The start builds its redirect address from this endpoint and the callback steps read the
// session's redirect with it, so both sides must use the same one.
const OAuthCallbackEndpoint kNotionCallback{"Notion", oauth::kNotionOAuthCallbackPath, 1458,
                                            "NUVRA_OAUTH_CALLBACK_PORT_NOTION"};
const OAuthCallbackEndpoint kVercelCallback{"Vercel", "/connections/vercel/oauth/callback", 1459,
                                            "NUVRA_OAUTH_CALLBACK_PORT_VERCEL"};

namespace {

// A missing parameter and a blank one both come back empty, so the checks below treat them alike.
std::string trimmed_param(const OAuthCallbackQuery& query, std::string_view key) {
  auto found = query.find(std::string(key));
  return found == query.end() ? std::string() : std::string(trim(found->second));
}

using Exchange = std::function<oauth::OAuthAdapterResult<oauth::OAuthTokenGrant>(
    const std::string& code, const auth::ConnectionPendingOAuthSession& claimed)>;

// The checks and the commit both kinds share, once their exchange context is known.
CallbackOutcome finish_managed_callback(const OAuthCallbackEndpoint& endpoint,
                                        const auth::ConnectionPendingOAuthSession& session,
                                        const mo::ManagedOAuthProviderContract& contract,
                                        const OAuthCallbackQuery& query, const Exchange& exchange) {
  // Passes no generation, which marks a failure that must not be written to the registry from
  // here.
  auto unrecorded = [](std::string message) {
    return callback_failure(kStatusBadRequest, std::move(message), std::nullopt);
  };
  if (Status valid = mo::validate_managed_oauth_provider_contract(contract); !valid) {
    return unrecorded(valid.error().text());
  }
  // From here on the contract's id is used for the claim, the commit and the outcome, so the
  // session has to name the same connection first.
  if (trim(session.instance_id) != contract.instance_id) {
    return unrecorded("Authorization callback does not match the requested connection.");
  }
  // The state is the key to the pending session, so without it there is nothing to claim.
  const std::string state = trimmed_param(query, "state");
  if (state.empty()) return unrecorded("Authorization callback is missing state.");
  const auth::ConnectionAuthRegistryLocation location =
      auth::resolve_connection_auth_registry_path();
  auto claimed = auth::claim_pending_oauth_session(location, contract.instance_id, state);
  if (!claimed) return unrecorded(managed_oauth_claim_message(claimed.error().text()));
  // Reads the generation through `claimed`, so it may exist only after the claim has succeeded.
  auto recorded = [&](std::string message) {
    return callback_failure(kStatusBadRequest, std::move(message), claimed->generation);
  };
  if (claimed->connector_id != contract.connector_id) {
    return recorded("Authorization callback does not match the expected provider.");
  }
  // Looked at before the code, since a declined sign-in usually brings no code and would otherwise
  // be reported as a missing one. The parameter's own text is not passed on.
  if (!trimmed_param(query, "error").empty()) return recorded("Authorization was not approved.");
  const std::string code = trimmed_param(query, "code");
  if (code.empty()) return recorded("Authorization callback is missing code.");
  // The exchange gets the session returned by the claim, not the copy the callback steps were
  // created with.
  auto grant = exchange(code, *claimed);
  if (!grant) return recorded(grant.error().message);
  // Commits under the claimed generation, the same one the successful outcome reports.
  if (Status committed = commit_connection_oauth(
          location, contract.instance_id, contract.connector_id, claimed->generation, *grant, {});
      !committed) {
    return unrecorded(committed.error().text());
  }
  // Comes after the commit, so the projection is synced from a registry that already holds the new
  // connection.
  sync_projection_after(endpoint.word);
  return oauth_connected_outcome(endpoint.word, contract.instance_id, contract.connector_id,
                                 claimed->generation);
}

}  // namespace

// Chooses the transport for the callback. Only a context object whose "transport" is exactly the
// string "broker" selects the broker; no context, another type or another word leads to the
// settings read from the config.
Result<oauth::NotionOAuthSettings> resolve_notion_oauth_transport(
    const bj::value& config, const std::optional<bj::value>& context, std::string redirect_uri) {
  const bj::value* transport =
      context && context->is_object() ? context->as_object().if_contains("transport") : nullptr;
  // The broker's account and addresses come from the session's context, not from the current
  // config, so a config edited during the sign-in does not redirect the exchange.
  if (transport && transport->is_string() && transport->as_string() == "broker") {
    std::optional<oauth::OAuthBrokerEndpoints> endpoints =
        oauth::oauth_broker_endpoints_from_context("notion", "Notion", context);
    return oauth::NotionOAuthSettings{
        std::move(redirect_uri),
        oauth::NotionBrokerSettings{endpoints->account_id, endpoints->base_url,
                                    endpoints->start_url, endpoints->exchange_url}};
  }
  return oauth::read_notion_oauth_settings(config, std::move(redirect_uri), false);
}

// Vercel has the broker route alone here, so a context that yields no endpoints is an error and
// not a reason to try the config.
Result<oauth::VercelAdapterContext> resolve_vercel_oauth_broker(
    const std::optional<bj::value>& context, std::string redirect_uri) {
  std::optional<oauth::OAuthBrokerEndpoints> endpoints =
      oauth::oauth_broker_endpoints_from_context("vercel", "Vercel", context);
  if (!endpoints) return fail("Vercel authorization broker context is missing.");
  return oauth::VercelAdapterContext{std::move(redirect_uri), std::move(*endpoints)};
}

// The session is captured by value because the steps are handed to the start's tail and may run
// after the start has returned.
CallbackSteps notion_callback_steps(auth::ConnectionPendingOAuthSession session) {
  return [session](const OAuthCallbackQuery& query) -> CallbackOutcome {
    const std::string redirect = session_redirect_uri(session, kNotionCallback);
    // Read when the callback arrives, with the managed refresh off. A failure here comes before
    // the claim, so it carries no generation.
    auto config = config::load_app_config(false);
    if (!config) return callback_failure(kStatusBadRequest, config.error().text(), std::nullopt);
    auto settings = resolve_notion_oauth_transport(*config, session.context, redirect);
    if (!settings) {
      return callback_failure(kStatusBadRequest, settings.error().text(), std::nullopt);
    }
    // The contract takes its redirect from the resolved settings, so the address being validated
    // is the one the exchange uses. The exchange borrows `settings` by reference, which holds
    // because the call finishes before this scope ends.
    return finish_managed_callback(
        kNotionCallback, session,
        mo::notion_managed_oauth_contract(settings->redirect_uri, session.instance_id), query,
        [&](const std::string& code, const auth::ConnectionPendingOAuthSession& claimed) {
          return oauth::exchange_notion_authorization_code(*settings, code, claimed);
        });
  };
}

// Follows the Notion steps without loading the config, since the session's context supplies
// everything the broker needs.
CallbackSteps vercel_callback_steps(auth::ConnectionPendingOAuthSession session) {
  return [session](const OAuthCallbackQuery& query) -> CallbackOutcome {
    const std::string redirect = session_redirect_uri(session, kVercelCallback);
    auto context = resolve_vercel_oauth_broker(session.context, redirect);
    if (!context) return callback_failure(kStatusBadRequest, context.error().text(), std::nullopt);
    return finish_managed_callback(
        kVercelCallback, session,
        mo::vercel_managed_oauth_contract(context->redirect_uri, session.instance_id), query,
        [&](const std::string& code, const auth::ConnectionPendingOAuthSession& claimed) {
          return oauth::exchange_vercel_authorization_code(*context, code, claimed);
        });
  };
}

// Starts in a fixed order: cancel the earlier run, settle the settings, create the pending session
// with its authorization address, then hand everything to the shared tail together with the steps
// for the callback.
Result<ConnectionOAuthStartResult> start_notion_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input) {
  // Comes before anything that can fail, so a start that then stops on bad settings has still
  // cancelled the earlier one.
  runtime->cancel(std::string(kNotionInstance));
  NUVRA_TRY_LET(bj::value config, config::load_app_config(false));
  const std::string redirect = default_redirect_uri(kNotionCallback);
  // The last argument selects the broker: the first read asks for direct settings, and the second
  // is made only if that fails.
  auto settings = oauth::read_notion_oauth_settings(config, redirect, false);
  if (!settings) {
    auto broker = oauth::read_notion_oauth_settings(config, redirect, true);
    if (!broker) {
      // Gives both reasons, the direct one first, because putting either right is enough to let
      // the start go on.
      return fail("{} Broker fallback failed: {}", settings.error().text(), broker.error().text());
    }
    settings = std::move(broker);
  }
  const oauth::NotionOAuthSettings chosen = std::move(*settings);
  // Both callbacks borrow `chosen`, so it must outlive the session's creation below. They share it
  // so that the pending context and the authorization address describe the same transport.
  ManagedOAuthMember member{
      mo::notion_managed_oauth_contract(redirect, std::string(kNotionInstance)),
      [&chosen]() -> Result<bj::value> {
        return bj::value(oauth::notion_managed_pending_context(chosen));
      },
      [&chosen](const auth::ConnectionPendingOAuthSession& session) -> Result<std::string> {
        // The adapter reports its own error type, so only its message is carried over into this
        // function's result.
        auto url = oauth::notion_authorization_url(session, chosen);
        if (!url) return fail(url.error().message);
        return std::move(*url);
      }};
  NUVRA_TRY_LET(ManagedOAuthSession started,
                create_managed_oauth_session(
                    auth::resolve_connection_auth_registry_path(), member,
                    ManagedOAuthStartRequest{{}, std::nullopt, input.connection_name}));
  // A copy of its own, because the session is used several times in the tail while the address is
  // moved out of `started` in the same list.
  const auth::ConnectionPendingOAuthSession session = started.session;
  return finish_oauth_start(app, runtime,
                            OAuthStartTail{std::string(kNotionInstance),
                                           session.instance_id,
                                           "notion",
                                           "Notion OAuth started",
                                           session,
                                           std::move(started.authorization_url),
                                           redirect,
                                           {},
                                           kNotionCallback,
                                           notion_callback_steps(session),
                                           std::nullopt});
}

// Same order as the Notion start, but the broker's endpoints are required, with no second way to
// try.
Result<ConnectionOAuthStartResult> start_vercel_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    const ConnectionOAuthStartInput& input) {
  runtime->cancel(std::string(kVercelInstance));
  NUVRA_TRY_LET(bj::value config, config::load_app_config(false));
  const std::string redirect = default_redirect_uri(kVercelCallback);
  // Adds the sign-in scopes to those the caller asked for; "offline_access" is the standard scope
  // for requesting a refresh token. The merged list goes to the authorization address, the session
  // request and the tail, so all three agree.
  const std::vector<std::string> scopes =
      merge_oauth_scopes(input.scopes, {"openid", "profile", "email", "offline_access"}, {});
  // The start finds the broker through the config, while the callback later takes it from the
  // session's context.
  NUVRA_TRY_LET(oauth::OAuthBrokerEndpoints endpoints,
                oauth::resolve_oauth_broker_endpoints("vercel", "Vercel", config));
  // Borrowed by both callbacks of the member, as `scopes` is by the second, so these locals have
  // to stay in place until the session is created.
  const oauth::VercelAdapterContext context{redirect, std::move(endpoints)};
  ManagedOAuthMember member{
      mo::vercel_managed_oauth_contract(redirect, std::string(kVercelInstance)),
      [&context]() -> Result<bj::value> {
        return bj::value(oauth::vercel_managed_pending_context(context));
      },
      [&context,
       &scopes](const auth::ConnectionPendingOAuthSession& session) -> Result<std::string> {
        auto url = oauth::vercel_managed_authorization_url(session, context, scopes);
        if (!url) return fail(url.error().message);
        return std::move(*url);
      }};
  NUVRA_TRY_LET(ManagedOAuthSession started,
                create_managed_oauth_session(
                    auth::resolve_connection_auth_registry_path(), member,
                    ManagedOAuthStartRequest{scopes, std::nullopt, input.connection_name}));
  const auth::ConnectionPendingOAuthSession session = started.session;
  return finish_oauth_start(
      app, runtime,
      OAuthStartTail{std::string(kVercelInstance), session.instance_id, "vercel",
                     "Vercel OAuth started", session, std::move(started.authorization_url),
                     redirect, scopes, kVercelCallback, vercel_callback_steps(session),
                     std::nullopt});
}

}  // namespace nuvra::commands::connectors
