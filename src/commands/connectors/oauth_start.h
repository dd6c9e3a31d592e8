// connection_start_oauth: begins the OAuth authorization of one connection and returns at once.
// It records a pending session, builds the provider's authorization URL, starts the one-shot
// callback task of the kind, opens the URL in the browser, appends the audit line and
// announces the pending state; the callback task finishes the authorization later. Built-in
// kinds here: the Feishu channel and Google (Drive, and Gmail through it), with their callback
// steps.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/connectors/oauth_callback.h"
#include "domain/connectors/oauth/feishu_oauth.h"
#include "domain/connectors/oauth/google_oauth.h"
#include "invoke/app_handle.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct ConnectionOAuthStartInput {
  std::string instance_id;
  std::optional<std::string> auth_mode;
  std::optional<std::string> connection_name;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::map<std::string, std::string> connection_config_values;
};
NUVRA_RECORD(ConnectionOAuthStartInput, "ConnectionOAuthStartInput",
             field("instanceId", &T::instance_id), field("authMode", &T::auth_mode).defaulted(),
             field("connectionName", &T::connection_name).defaulted(), field("scopes", &T::scopes),
             field("clientId", &T::client_id), field("clientSecret", &T::client_secret),
             field("connectionConfigValues", &T::connection_config_values).defaulted())

struct ConnectionOAuthStartResult {
  std::string instance_id;
  std::string connector_id;
  std::string session_id;
  std::uint64_t generation = 0;
  std::string browser_url;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string expires_at;
  bool opened_in_browser = false;
};
NUVRA_RECORD(ConnectionOAuthStartResult, "ConnectionOAuthStartResult",
             field("instanceId", &T::instance_id), field("connectorId", &T::connector_id),
             field("sessionId", &T::session_id), field("generation", &T::generation),
             field("browserUrl", &T::browser_url), field("redirectUri", &T::redirect_uri),
             field("scopes", &T::scopes), field("expiresAt", &T::expires_at),
             field("openedInBrowser", &T::opened_in_browser))

inline constexpr std::string_view kFeishuInstance = "channel:feishu";
inline constexpr std::string_view kGoogleInstance = "app:google-drive";

// "app:gmail" without scopes asks for read-only Gmail, and stands for "app:google-drive".
void normalize_oauth_start_input(ConnectionOAuthStartInput& input);
// The requested list (even empty) or the defaults, trimmed, blanks dropped, extras added,
// sorted and without repeats.
std::vector<std::string> merge_oauth_scopes(
    const std::optional<std::vector<std::string>>& requested,
    const std::vector<std::string>& defaults, const std::vector<std::string>& extras);
Result<std::string> build_feishu_authorize_url(const auth::ConnectionPendingOAuthSession& session,
                                               const oauth::FeishuAppCredentials& app,
                                               std::string_view redirect_uri,
                                               const std::vector<std::string>& scopes);
Result<std::string> build_google_authorize_url(const auth::ConnectionPendingOAuthSession& session,
                                               const oauth::GoogleOAuthClient& client,
                                               std::string_view redirect_uri,
                                               const std::vector<std::string>& scopes);
// The mode is compared exactly: none or "byo_oauth", "managed_oauth", anything else invalid.
Result<oauth::GoogleOAuthClient> resolve_google_oauth_client_for_mode(
    const boost::json::value& config, const std::optional<std::string>& auth_mode,
    const std::optional<std::string>& client_id, const std::optional<std::string>& client_secret,
    const std::optional<auth::ConnectionSecretValue>& stored,
    const std::vector<std::string>& scopes);
// The success procedure's refresh of the stored connection rows: a failure only warns, naming
// the kind by its word.
void sync_projection_after(std::string_view word);
// The success of a kind's callback: the page's and the event's sentences and the audit line.
CallbackOutcome oauth_connected_outcome(std::string_view word, std::string_view instance_id,
                                        std::string_view connector_id, std::uint64_t generation);

struct PkcePair {
  std::string verifier;
  std::string challenge;
};
// Two random UUIDs as 64 lower-case hex digits, and their S256 challenge.
PkcePair generate_pkce_pair();
// The platform's default browser; a failure is logged and gives false.
bool open_authorization_in_browser(std::string_view url);

// What every kind's start ends with: the callback task tracked under `key`, the browser, the
// audit line, the pending event, the view refresh and the result.
struct OAuthStartTail {
  std::string key;
  std::string instance_id;
  std::string connector_id;
  std::string started_message;
  auth::ConnectionPendingOAuthSession session;
  std::string browser_url;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  OAuthCallbackEndpoint endpoint;
  CallbackSteps steps;
  std::optional<BoundCallbackListener> listener;
  // Unset: the connection kinds' policy of the endpoint.
  std::optional<CallbackPolicy> policy = std::nullopt;
  // Unset: "instance=, connector=, generation=, opened_in_browser=".
  std::function<std::string(std::string_view opened)> audit_detail = nullptr;
};
ConnectionOAuthStartResult finish_oauth_start(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    OAuthStartTail tail);

Result<ConnectionOAuthStartResult> start_connection_oauth(
    invoke::AppHandle& app, const std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
    ConnectionOAuthStartInput input);

// The callback steps of the two kinds (what follows a parsed request).
CallbackSteps feishu_callback_steps(auth::ConnectionPendingOAuthSession session);
CallbackSteps google_callback_steps(auth::ConnectionPendingOAuthSession session,
                                    oauth::GoogleOAuthClient client);

}  // namespace nuvra::commands::connectors
