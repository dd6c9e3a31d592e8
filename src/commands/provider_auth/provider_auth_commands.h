// The provider auth commands (start_provider_oauth, provider_auth_disconnect,
// provider_auth_refresh, get_provider_auth_overview, provider_auth_sync_projection; the
// Claude Code detection is the workflow family's detect_claude_code_session), the OpenAI sign-in's
// callback listener on 127.0.0.1:1455, the managed ProviderOAuthRuntimeState and the start-up
// resume of an interrupted sign-in.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/connectors/oauth_callback.h"
#include "commands/provider_auth/provider_auth_service.h"
#include "invoke/app_handle.h"
#include "invoke/command_family.h"
#include "utils/record.h"

namespace nuvra::commands::provider_auth {

// One per desktop process. Lock order: start_lock before listener_tasks (whose own mutex is
// held only for one map operation).
class ProviderOAuthRuntimeState {
 public:
  ProviderOAuthRuntimeState()
      : listener_tasks(std::make_shared<connectors::ConnectionOAuthRuntimeState>()) {}
  // Running callback listeners by provider id; inserting one aborts the one it replaces.
  std::shared_ptr<connectors::ConnectionOAuthRuntimeState> listener_tasks;
  // Serialises sign-in start, disconnect and the start-up resume.
  std::mutex start_lock;
};

struct ProviderOAuthStartResult {
  std::string provider_id;
  std::string session_id;
  std::uint64_t generation = 0;
  std::string browser_url;
  std::string expires_at;
  bool opened_in_browser = false;
};
NUVRA_RECORD(ProviderOAuthStartResult, "ProviderOAuthStartResult",
             field("provider_id", &T::provider_id), field("session_id", &T::session_id),
             field("generation", &T::generation), field("browser_url", &T::browser_url),
             field("expires_at", &T::expires_at), field("opened_in_browser", &T::opened_in_browser))

// "provider-auth-updated" {"providerId", "lifecycleState", "message"}; a failed emit is logged.
void emit_provider_auth_updated(invoke::AppHandle& app, std::string_view provider_id,
                                std::string_view lifecycle_state, std::string_view message);
bool open_provider_auth_browser(std::string_view url);
// The sign-in page opened, then the manager audit line "provider_auth.oauth.start" with the
// generation and whether it opened; true when the page was handed to the browser.
bool provider_oauth_browser_step(std::string_view url, std::uint64_t generation);

// The listener task of one pending session (spawned, not waited for).
std::shared_ptr<connectors::OAuthCallbackTask> connect_openai_account(
    invoke::AppHandle& app, ProviderOAuthRuntimeState& runtime,
    const rt::ProviderPendingSession& session);
bool abort_provider_oauth_listener(ProviderOAuthRuntimeState& runtime,
                                   std::string_view provider_id);

Result<ProviderOAuthStartResult> start_provider_oauth(invoke::AppHandle& app,
                                                      ProviderOAuthRuntimeState& runtime,
                                                      std::string_view provider_id,
                                                      bool allow_replace_manual);
Result<ProviderProjectionSyncResult> provider_auth_disconnect(ProviderOAuthRuntimeState& runtime,
                                                              std::string_view provider_id);
Result<ProviderProjectionSyncResult> provider_auth_refresh(invoke::AppHandle& app,
                                                           std::string_view provider_id);

// Once per process, from the desktop's setup hook: maintenance, then the latest resumable
// sign-in gets its listener back (under start_lock), on a detached thread of the runtime.
void spawn_provider_auth_startup_task(invoke::AppHandle& app);
// The same, run to its end on the calling thread.
void resume_provider_oauth_listener(invoke::AppHandle& app, ProviderOAuthRuntimeState& runtime);

invoke::CommandFamily provider_auth_command_family();

}  // namespace nuvra::commands::provider_auth
