// The one-shot loopback callback tasks of OAuth connects: the fixed endpoints per kind, the
// managed map of running tasks by callback key, a listener bound ahead of its task, and the task
// itself: wait (with the session's time) for exactly one connection, read and parse it, hand the
// query to the kind's steps, answer the browser with the page, record a failure or announce
// the connection, and remove its own entry. Also the commit every kind ends with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/connectors/oauth_callback_request.h"
#include "domain/connectors/auth/auth_records.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

namespace auth = domain::connectors::auth;
namespace oauth = domain::connectors::oauth;

struct OAuthCallbackEndpoint {
  std::string_view word;      // "Feishu", "Google", ...
  std::string_view path;      // "/connections/<kind>/oauth/callback"
  std::uint16_t port = 0;     // the published port
  std::string_view port_env;  // a setting that moves the port (tests run several at once)
  std::string_view redirect_host = "localhost";
};
extern const OAuthCallbackEndpoint kFeishuCallback;
extern const OAuthCallbackEndpoint kGoogleCallback;
extern const OAuthCallbackEndpoint kProviderPoolCallback;

std::uint16_t callback_port(const OAuthCallbackEndpoint& endpoint);
// "127.0.0.1:<port>"
std::string callback_bind_address(const OAuthCallbackEndpoint& endpoint);
// "http://localhost:<port><path>"
std::string default_redirect_uri(const OAuthCallbackEndpoint& endpoint);
// The context's "redirectUri" when it is a string (even empty), else the default.
std::string session_redirect_uri(const auth::ConnectionPendingOAuthSession& session,
                                 const OAuthCallbackEndpoint& endpoint);
// Whole seconds until the session expires (at least 1), 300 when the time does not read.
std::int64_t oauth_callback_wait_seconds(const auth::ConnectionPendingOAuthSession& session);

// The application as a task that outlives its command keeps it: shared when the program owns it
// so, else borrowed (a test's handle outlives its calls).
class AppRef {
 public:
  explicit AppRef(invoke::AppHandle& app);
  invoke::AppHandle& get() const { return owned_ ? *owned_ : *raw_; }

 private:
  std::shared_ptr<invoke::AppHandle> owned_;
  invoke::AppHandle* raw_ = nullptr;
};

// "connection-auth-updated" with {"instanceId", "lifecycleState", "message"}; a failed emit is
// only logged.
void emit_connection_auth_updated(invoke::AppHandle& app, std::string_view instance_id,
                                  std::string_view lifecycle_state, std::string_view message);

class OAuthCallbackTask;

// The managed state: running callback tasks by callback key, one per key.
class ConnectionOAuthRuntimeState {
 public:
  // Removes the task under `key` and aborts it (its listener closes).
  void cancel(const std::string& key);
  // Stores `task` under `key`; a task it displaces is aborted.
  void track(const std::string& key, std::shared_ptr<OAuthCallbackTask> task);
  // Removes the entry only while it is still `task`.
  void remove_own(const std::string& key, const OAuthCallbackTask* task);
  std::shared_ptr<OAuthCallbackTask> find(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<OAuthCallbackTask>> tasks_;
};

// A listener on 127.0.0.1 with address reuse, bound before its task starts.
class BoundCallbackListener {
 public:
  ~BoundCallbackListener();
  BoundCallbackListener(BoundCallbackListener&&) noexcept;
  BoundCallbackListener& operator=(BoundCallbackListener&&) noexcept;
  // The socket error's text on failure.
  static Result<BoundCallbackListener> bind(std::uint16_t port);
  struct Impl;

 private:
  BoundCallbackListener();
  std::unique_ptr<Impl> impl_;
  friend class OAuthCallbackTask;
};

// What the kind's steps decided about the one request.
struct CallbackOutcome {
  bool connected = false;
  std::string status_line;
  // The page's message and, on failure, the event's message.
  std::string message;
  // Failure: recorded under this generation; none: not recorded.
  std::optional<std::uint64_t> record_generation;
  // Success: the event message and the audit line.
  std::string event_message;
  // Empty: no audit line.
  std::string audit_category = "connection_auth.oauth.connected";
  std::string audit_message;
};

// The texts and rules that differ between the families of callbacks.
struct CallbackPolicy {
  std::function<std::string(std::string_view address, std::string_view error)> bind_failed;
  std::function<std::string(std::string_view error)> accept_failed;
  std::string timed_out;
  // The callbacks of subsystem 25 sweep expired sessions on a time-out and answer an unreadable
  // request with a page; the broker callback records the time-out and answers nothing.
  bool sweep_on_timeout = true;
  bool answer_read_failure = true;
  // A family with a registry of its own reports through these instead of the connection
  // registry and "connection-auth-updated" (each unset one keeps the connection behaviour).
  std::function<void(std::string_view lifecycle_state, std::string_view message)> emit;
  std::function<void(std::uint64_t generation, std::string_view message)> record_failure;
  std::function<void()> sweep_expired;
  // Set: a client that connects and sends nothing may keep the listener only until the session
  // expires; the read then ends as the wait time-out does (unanswered).
  bool read_until_session_expiry = false;
  // Set: once aborted, the task answers, reports and records nothing more (a step already
  // running still completes).
  bool quiet_after_abort = false;
  std::string page_title = std::string(kConnectionOAuthPageTitle);
};
CallbackPolicy connection_callback_policy(const OAuthCallbackEndpoint& endpoint);
// The English texts of "<word> OAuth callback ..."; a time-out and an unreadable request are
// recorded and answered with nothing (MCP servers, the provider pool and its broker).
CallbackPolicy unanswered_callback_policy(std::string_view word);

using CallbackSteps = std::function<CallbackOutcome(const OAuthCallbackQuery& query)>;

struct CallbackTaskSpec {
  AppRef app;
  std::weak_ptr<ConnectionOAuthRuntimeState> runtime;
  std::string key;
  std::string instance_id;
  auth::ConnectionPendingOAuthSession session;
  OAuthCallbackEndpoint endpoint;
  CallbackPolicy policy;
  CallbackSteps steps;
};

class OAuthCallbackTask : public std::enable_shared_from_this<OAuthCallbackTask> {
 public:
  // Starts the task on the runtime: it binds its own listener, or takes `listener`.
  static std::shared_ptr<OAuthCallbackTask> spawn(CallbackTaskSpec spec,
                                                  std::optional<BoundCallbackListener> listener);
  ~OAuthCallbackTask();
  // Closes the listener and stops the wait; a request already being handled finishes.
  void abort();
  bool aborted() const;
  // True once the task has ended.
  bool finished() const;
  // True while its listener waits for the one connection.
  bool listening() const;

  struct Impl;

 private:
  explicit OAuthCallbackTask(CallbackTaskSpec spec);
  std::unique_ptr<Impl> impl_;
};

// The commit of a completed authorization: the tokens into the vault under the claimed
// generation, the connected state into the registry, and the new secret taken back when the
// registry refuses. The metadata goes into the snapshot's connection configuration.
Status commit_connection_oauth(const auth::ConnectionAuthRegistryLocation& location,
                               std::string_view instance_id, std::string_view connector_id,
                               std::uint64_t generation, const oauth::OAuthTokenGrant& grant,
                               const std::map<std::string, std::string>& metadata);

// The failure outcome of a kind step.
CallbackOutcome callback_failure(std::string_view status_line, std::string message,
                                 std::optional<std::uint64_t> record_generation);

}  // namespace nuvra::commands::connectors
