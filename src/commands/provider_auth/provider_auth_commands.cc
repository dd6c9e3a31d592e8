// Handlers and the callback listener of the provider auth commands.
#include "commands/provider_auth/provider_auth_commands.h"

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "commands/config/provider_auth_projection.h"
#include "commands/provider_auth/openai_oauth.h"
#include "commands/provider_auth/provider_auth_sync.h"
#include "invoke/handler_frame.h"
#include "platform/shell_open.h"
#include "storage/manager_audit_log.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::provider_auth {
namespace {

namespace bj = boost::json;
using connectors::callback_failure;
using connectors::CallbackOutcome;
using connectors::kStatusBadRequest;
using connectors::kStatusServerError;

constexpr std::string_view kLogTarget = "nuvra::commands::provider_auth";

std::vector<bj::value> codex_catalog_entries() {
  std::vector<bj::value> models;
  for (const auto& m : config::codex_oauth_models()) models.push_back(config::codex_model_entry(m));
  return models;
}

// The steps after the request was read and parsed; `g0` is the session's own generation.
CallbackOutcome openai_callback_steps(const rt::ProviderPendingSession& session,
                                      const connectors::OAuthCallbackQuery& query) {
  const std::uint64_t g0 = session.generation;
  if (auto error = query.find("error"); error != query.end()) {
    auto description = query.find("error_description");
    return callback_failure(kStatusBadRequest,
                            description != query.end() ? description->second : error->second, g0);
  }
  auto code = query.find("code");
  if (code == query.end() || code->second.empty()) {
    return callback_failure(kStatusBadRequest, "OpenAI OAuth callback 缺少 code 参数", g0);
  }
  auto state = query.find("state");
  if (state == query.end() || state->second.empty()) {
    return callback_failure(kStatusBadRequest, "OpenAI OAuth callback 缺少 state 参数", g0);
  }
  const ProviderAuthService service = open_provider_auth_service();
  auto consumed = consume_provider_auth_session(service, session.provider_id, session.session_id,
                                                state->second);
  // The consume has settled the registry itself: no error mark.
  if (!consumed) return callback_failure(kStatusBadRequest, consumed.error().text(), std::nullopt);
  const std::uint64_t g = *consumed;
  if (!session.pkce_verifier) {
    return callback_failure(kStatusServerError, "OpenAI OAuth pending session 缺少 PKCE verifier",
                            g0);
  }
  auto exchanged = exchange_openai_authorization_code(code->second, *session.pkce_verifier);
  if (!exchanged) return callback_failure(kStatusServerError, exchanged.error().text(), g0);
  if (auto stored = store_provider_oauth_connection(service, session.provider_id, g,
                                                    exchanged->snapshot, exchanged->tokens);
      !stored) {
    return callback_failure(kStatusServerError, stored.error().text(), g0);
  }
  if (auto catalog =
          commit_provider_model_catalog(service, session.provider_id, g, codex_catalog_entries());
      !catalog) {
    return callback_failure(kStatusServerError, catalog.error().text(), g0);
  }
  CallbackOutcome outcome;
  outcome.connected = true;
  outcome.audit_category.clear();
  if (auto synced = sync_provider_projection(service, session.provider_id)) {
    outcome.message = "OpenAI Codex OAuth connected successfully. You can return to Nuvra.";
    outcome.event_message = synced->message;
  } else {
    (void)record_provider_projection_error(service, session.provider_id, g, synced.error().text());
    outcome.message =
        "OpenAI account is connected, but Nuvra could not sync the runtime projection "
        "automatically. Return to the app to retry.";
    outcome.event_message = synced.error().text();
  }
  return outcome;
}

connectors::CallbackPolicy openai_callback_policy(invoke::AppHandle& app,
                                                  const rt::ProviderPendingSession& session) {
  connectors::CallbackPolicy policy = connectors::connection_callback_policy(kOpenAiCallback);
  const std::string provider = session.provider_id;
  connectors::AppRef ref(app);
  policy.emit = [ref, provider](std::string_view state, std::string_view message) {
    emit_provider_auth_updated(ref.get(), provider, state, message);
  };
  policy.record_failure = [provider](std::uint64_t generation, std::string_view message) {
    (void)mark_provider_auth_error(open_provider_auth_service(), provider, generation, message);
  };
  policy.sweep_expired = [] { (void)expire_stale_pending_sessions(open_provider_auth_service()); };
  policy.read_until_session_expiry = true;
  policy.quiet_after_abort = true;
  policy.page_title = std::string(connectors::kProviderOAuthPageTitle);
  return policy;
}

void track_listener(ProviderOAuthRuntimeState& runtime, std::string_view provider_id,
                    std::shared_ptr<connectors::OAuthCallbackTask> task) {
  runtime.listener_tasks->track(std::string(provider_id), std::move(task));
}

Result<ProviderProjectionSyncResult> refresh_failed(invoke::AppHandle& app,
                                                    std::string_view provider_id,
                                                    const PreparedProviderRefresh& prepared,
                                                    const Error& failure) {
  const ProviderAuthService service = open_provider_auth_service();
  const std::string text = failure.text();
  if (text.find("generation") != std::string::npos) {
    NUVRA_TRY_LET(ProviderProjectionSyncResult result,
                  sync_projection_after_superseded_refresh(service, provider_id));
    emit_provider_auth_updated(app, provider_id, "superseded", result.message);
    return result;
  }
  bool expired = false;
  if (prepared.snapshot.expires_at) {
    if (auto at = parse_rfc3339(*prepared.snapshot.expires_at)) expired = now() >= *at;
  }
  if (expired) {
    (void)mark_provider_token_expired(service, provider_id, prepared.generation, text);
    emit_provider_auth_updated(app, provider_id, "token_expired", text);
  } else {
    (void)mark_provider_auth_error(service, provider_id, prepared.generation, text);
    emit_provider_auth_updated(app, provider_id, "error", text);
  }
  return std::unexpected(failure);
}

}  // namespace

void emit_provider_auth_updated(invoke::AppHandle& app, std::string_view provider_id,
                                std::string_view lifecycle_state, std::string_view message) {
  const bj::object payload{
      {"providerId", provider_id}, {"lifecycleState", lifecycle_state}, {"message", message}};
  if (Status sent = app.emit("provider-auth-updated", json::write(payload)); !sent) {
    NUVRA_LOG_WARN(kLogTarget, "[provider-auth] emit provider-auth-updated failed for {}: {}",
                   provider_id, sent.error());
  }
}

bool open_provider_auth_browser(std::string_view url) {
  if (Status opened = platform::open_with_default_program(url); !opened) {
    NUVRA_LOG_WARN(kLogTarget, "[provider-auth] open browser failed: {}", opened.error());
    return false;
  }
  return true;
}

bool provider_oauth_browser_step(std::string_view url, std::uint64_t generation) {
  const bool opened = open_provider_auth_browser(url);
  // Written whether or not the page opened: the audit shows each attempt.
  storage::append_manager_audit_line(
      "provider_auth.oauth.start",
      fmt::format("provider=openai, generation={}, opened_in_browser={}", generation,
                  opened ? "true" : "false"));
  return opened;
}

std::shared_ptr<connectors::OAuthCallbackTask> connect_openai_account(
    invoke::AppHandle& app, ProviderOAuthRuntimeState& runtime,
    const rt::ProviderPendingSession& session) {
  domain::connectors::auth::ConnectionPendingOAuthSession view;
  view.session_id = session.session_id;
  view.instance_id = session.provider_id;
  view.state_nonce = session.state_nonce;
  view.pkce_verifier = session.pkce_verifier;
  view.generation = session.generation;
  view.started_at = session.started_at;
  view.expires_at = session.expires_at;
  connectors::CallbackTaskSpec spec{connectors::AppRef(app),
                                    runtime.listener_tasks,
                                    session.provider_id,
                                    session.provider_id,
                                    std::move(view),
                                    kOpenAiCallback,
                                    openai_callback_policy(app, session),
                                    [session](const connectors::OAuthCallbackQuery& query) {
                                      return openai_callback_steps(session, query);
                                    }};
  return connectors::OAuthCallbackTask::spawn(std::move(spec), std::nullopt);
}

bool abort_provider_oauth_listener(ProviderOAuthRuntimeState& runtime,
                                   std::string_view provider_id) {
  const std::string key(provider_id);
  if (!runtime.listener_tasks->find(key)) return false;
  runtime.listener_tasks->cancel(key);
  return true;
}

Result<ProviderOAuthStartResult> start_provider_oauth(invoke::AppHandle& app,
                                                      ProviderOAuthRuntimeState& runtime,
                                                      std::string_view provider_id,
                                                      bool /*allow_replace_manual*/) {
  if (provider_id != kOpenAiProvider) return fail("暂不支持 provider={} 的 OAuth", provider_id);
  std::lock_guard start(runtime.start_lock);
  abort_provider_oauth_listener(runtime, kOpenAiProvider);
  NUVRA_TRY_LET(PreparedProviderOAuthStart prepared, prepare_provider_oauth_start());
  track_listener(runtime, kOpenAiProvider, connect_openai_account(app, runtime, prepared.session));
  const bool opened =
      provider_oauth_browser_step(prepared.browser_url, prepared.session.generation);
  emit_provider_auth_updated(app, kOpenAiProvider, "pending", "OpenAI OAuth started");
  return ProviderOAuthStartResult{std::string(kOpenAiProvider), prepared.session.session_id,
                                  prepared.session.generation,  prepared.browser_url,
                                  prepared.session.expires_at,  opened};
}

Result<ProviderProjectionSyncResult> provider_auth_disconnect(ProviderOAuthRuntimeState& runtime,
                                                              std::string_view provider_id) {
  std::lock_guard start(runtime.start_lock);
  abort_provider_oauth_listener(runtime, provider_id);
  const ProviderAuthService service = open_provider_auth_service();
  NUVRA_TRY_LET(std::uint64_t generation, disconnect_provider_auth(service, provider_id));
  NUVRA_TRY_LET(ProviderProjectionSyncResult result,
                sync_provider_projection(service, provider_id));
  storage::append_manager_audit_line(
      "provider_auth.disconnect",
      fmt::format("provider={}, generation={}", provider_id, generation));
  return result;
}

Result<ProviderProjectionSyncResult> provider_auth_refresh(invoke::AppHandle& app,
                                                           std::string_view provider_id) {
  const ProviderAuthService service = open_provider_auth_service();
  NUVRA_TRY_LET(PreparedProviderRefresh prepared, prepare_provider_refresh(service, provider_id));
  emit_provider_auth_updated(app, provider_id, "refreshing", "Provider OAuth refresh started");
  Result<ProviderProjectionSyncResult> outcome = [&]() -> Result<ProviderProjectionSyncResult> {
    if (provider_id != kOpenAiProvider) {
      return fail("暂不支持 provider={} 的 OAuth refresh", provider_id);
    }
    if (!prepared.tokens.refresh_token || is_blank(*prepared.tokens.refresh_token)) {
      return fail("OpenAI OAuth 缺少 refresh token");
    }
    NUVRA_TRY_LET(OpenAiTokenResult refreshed,
                  refresh_openai_tokens(*prepared.tokens.refresh_token));
    return commit_provider_oauth_refresh(service, prepared.generation,
                                         std::move(refreshed.snapshot), refreshed.tokens);
  }();
  if (!outcome) return refresh_failed(app, provider_id, prepared, outcome.error());
  emit_provider_auth_updated(app, provider_id, "connected", outcome->message);
  storage::append_manager_audit_line(
      "provider_auth.refresh",
      fmt::format("provider={}, generation={}", provider_id, prepared.generation));
  return outcome;
}

void resume_provider_oauth_listener(invoke::AppHandle& app, ProviderOAuthRuntimeState& runtime) {
  std::lock_guard start(runtime.start_lock);
  if (runtime.listener_tasks->find(std::string(kOpenAiProvider))) return;
  auto session = provider_auth_startup_maintenance();
  if (!session) {
    NUVRA_LOG_WARN(kLogTarget, "[provider-auth] restore pending OpenAI OAuth failed: {}",
                   session.error());
    return;
  }
  if (!*session) return;
  NUVRA_LOG_INFO(kLogTarget, "[provider-auth] resuming pending OpenAI OAuth session {}",
                 (*session)->session_id);
  track_listener(runtime, kOpenAiProvider, connect_openai_account(app, runtime, **session));
}

void spawn_provider_auth_startup_task(invoke::AppHandle& app) {
  std::shared_ptr<ProviderOAuthRuntimeState> runtime = app.state<ProviderOAuthRuntimeState>();
  if (!runtime) return;
  connectors::AppRef ref(app);
  run_blocking(
      "oauth_resume_prepare",
      [ref, runtime] { resume_provider_oauth_listener(ref.get(), *runtime); },
      [](Status done) {
        if (!done) {
          NUVRA_LOG_WARN(kLogTarget, "[provider-auth] restore pending OpenAI OAuth failed: {}",
                         done.error());
        }
      });
}

namespace {

struct RuntimeStateArg {
  using type = std::shared_ptr<ProviderOAuthRuntimeState>;
  std::string_view key = "runtime";
  Result<type> read(const invoke::Invocation& invocation) const {
    auto state = invocation.app.state<ProviderOAuthRuntimeState>();
    if (!state) return fail(invoke::missing_state(key, invocation.command));
    return state;
  }
  static ProviderOAuthRuntimeState& pass(type& value) { return *value; }
};

template <class T>
Result<std::string> as_json(Result<T> result) {
  if (!result) return std::unexpected(result.error());
  return to_json_text(*result);
}

Status register_provider_auth_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(add_blocking_command(
      table, "start_provider_oauth", "oauth_start_prepare",
      [](invoke::AppHandle& app, ProviderOAuthRuntimeState& runtime, std::string provider_id,
         std::optional<bool> allow_replace_manual) {
        return start_provider_oauth(app, runtime, provider_id,
                                    allow_replace_manual.value_or(false));
      },
      invoke::app_arg(), RuntimeStateArg{}, json_arg<std::string>("providerId"),
      json_arg<std::optional<bool>>("allowReplaceManual")));
  NUVRA_TRY(add_blocking_command(
      table, "provider_auth_disconnect", "provider_auth_disconnect",
      [](ProviderOAuthRuntimeState& runtime, std::string provider_id) {
        return provider_auth_disconnect(runtime, provider_id);
      },
      RuntimeStateArg{}, json_arg<std::string>("providerId")));
  NUVRA_TRY(add_blocking_command(
      table, "provider_auth_refresh", "oauth_refresh_prepare",
      [](invoke::AppHandle& app, std::string provider_id) {
        return provider_auth_refresh(app, provider_id);
      },
      invoke::app_arg(), json_arg<std::string>("providerId")));
  NUVRA_TRY(add_blocking_command(table, "get_provider_auth_overview", "provider_auth_overview",
                                 [] { return read_provider_auth_overview_with_repair(); }));
  NUVRA_TRY(add_blocking_command(
      bare, "provider_auth_sync_projection", "provider_auth_sync_projection",
      [](std::string provider_id) {
        return sync_provider_projection(open_provider_auth_service(), provider_id);
      },
      json_arg<std::string>("providerId")));
  return ok();
}

}  // namespace

invoke::CommandFamily provider_auth_command_family() {
  return invoke::CommandFamily{
      .name = "provider_auth",
      .register_commands = register_provider_auth_commands,
      .states = {invoke::declare_state<ProviderOAuthRuntimeState>("ProviderOAuthRuntimeState")}};
}

}  // namespace nuvra::commands::provider_auth
