// The broker connect callback.
#include "commands/connectors/broker_oauth_flow.h"

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "domain/connectors/auth/auth_sessions.h"
#include "domain/connectors/oauth/broker_oauth.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::connectors {
namespace {

// Finishes a broker connect once the browser comes back with the callback query. The steps are
// built as a closure that owns its session, provider and configuration, and a callback task is
// spawned with them and tracked by the runtime state. When they run, they check the query, claim
// the pending session, exchange the code and commit the grant, in that order. A failure at one of
// these points ends the run with a bad-request outcome.
bool present_and_not_empty(const OAuthCallbackQuery& query, std::string_view key) {
  auto found = query.find(std::string(key));
  return found != query.end() && !found->second.empty();
}

}  // namespace

CallbackPolicy broker_callback_policy() { return unanswered_callback_policy("Provider"); }

CallbackSteps broker_callback_steps(auth::ConnectionPendingOAuthSession session,
                                    BrokerProviderRecord provider,
                                    std::map<std::string, std::string> connection_config) {
  // The closure runs after this function has returned, so it captures copies or moved values and
  // no references.
  return [session, provider = std::move(provider),
          connection_config = std::move(connection_config)](const OAuthCallbackQuery& query) {
    // Every failure of a broker connect is recorded under the pending session's generation.
    const std::uint64_t generation = session.generation;
    auto refused = [&](std::string message) {
      return callback_failure(kStatusBadRequest, std::move(message), generation);
    };
    // Tested before the code, because an OAuth error answer carries none and would otherwise be
    // reported as a missing code. With error=access_denied and no description, the message is
    // "access_denied".
    if (query.contains("error")) {
      auto description = query.find("error_description");
      return refused(description != query.end() ? description->second : query.at("error"));
    }
    if (!present_and_not_empty(query, "code"))
      return refused("Provider OAuth callback is missing code.");
    // Only presence is tested here; the value itself goes to the claim below.
    if (!present_and_not_empty(query, "state")) {
      return refused("Provider OAuth callback is missing state.");
    }
    const auth::ConnectionAuthRegistryLocation location =
        auth::resolve_connection_auth_registry_path();
    // Claiming comes before the exchange, so a callback whose claim is refused never sends its
    // code to the broker. The claimed value is the generation that the commit and the audit line
    // use.
    auto claimed = auth::claim_pending_oauth_session_by_id(location, session.instance_id,
                                                           session.session_id, query.at("state"));
    if (!claimed) return refused(claimed.error().text());
    std::optional<oauth::OAuthBrokerEndpoints> endpoints =
        oauth::oauth_broker_endpoints_from_context(provider.connector_id, provider.display_name,
                                                   session.context);
    if (!endpoints) {
      return refused(
          fmt::format("{} authorization broker context is missing.", provider.display_name));
    }
    const std::string redirect = session_redirect_uri(session, kProviderPoolCallback);
    const std::optional<std::string> fallback_base = json_first_string_of_keys(
        provider.manifest, {"/officialBaseUrl", "/baseUrl", "/apiBaseUrl"});
    auto grant = oauth::exchange_oauth_broker_code(
        *endpoints,
        {query.at("code"), session.state_nonce, session.session_id, session.instance_id, redirect},
        fallback_base);
    if (!grant) return refused(grant.error().text());
    // The captured map is const inside the closure, so the marker is added to a copy. Assigning
    // through the index replaces an oauthTransport entry the caller may have passed.
    std::map<std::string, std::string> config = connection_config;
    config["oauthTransport"] = "nuvra_broker";
    if (Status committed = commit_connection_oauth(location, session.instance_id,
                                                   provider.connector_id, *claimed, *grant, config);
        !committed) {
      return refused(committed.error().text());
    }
    // Built only after the commit succeeded, so the browser is not told of a connection that was
    // not stored.
    CallbackOutcome outcome;
    outcome.connected = true;
    outcome.status_line = std::string(kStatusOk);
    outcome.message =
        fmt::format("{} connected successfully. You can return to Nuvra.", provider.display_name);
    outcome.event_message = fmt::format("{} OAuth connected", provider.display_name);
    outcome.audit_message =
        fmt::format("instance={}, connector={}, generation={}, runtime=nuvra_broker",
                    session.instance_id, provider.connector_id, *claimed);
    return outcome;
  };
}

std::shared_ptr<OAuthCallbackTask> await_broker_oauth_callback(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    auth::ConnectionPendingOAuthSession session, BrokerProviderRecord provider,
    std::map<std::string, std::string> connection_config, std::string key) {
  // The session is copied because the task spec below needs it too; provider and configuration are
  // used only by the steps and can be moved.
  CallbackSteps steps =
      broker_callback_steps(session, std::move(provider), std::move(connection_config));
  // The values are matched to the spec's members by position. The key is copied, since track needs
  // it after the spec has been moved away.
  CallbackTaskSpec spec{AppRef(app),
                        runtime,
                        key,
                        session.instance_id,
                        session,
                        kProviderPoolCallback,
                        broker_callback_policy(),
                        std::move(steps)};
  std::shared_ptr<OAuthCallbackTask> task = OAuthCallbackTask::spawn(std::move(spec), std::nullopt);
  runtime->track(key, task);
  return task;
}

}  // namespace nuvra::commands::connectors
