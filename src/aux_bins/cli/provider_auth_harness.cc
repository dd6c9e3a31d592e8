// Provider sign-in harness. Every body works on "openai"; the sign-in serves its own one-shot
// callback (one connection, bounded read, the session's expiry as the deadline) in this process.
#include "aux_bins/cli/provider_auth_harness.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <CLI/CLI.hpp>
#include <boost/json/object.hpp>

#include "aux_bins/cli/gates.h"
#include "aux_bins/cli/provider_auth_callback.h"
#include "aux_bins/cli/provider_auth_records.h"
#include "commands/config/provider_auth_projection.h"
#include "commands/connectors/oauth_callback.h"
#include "commands/provider_auth/openai_oauth.h"
#include "commands/provider_auth/provider_auth_service.h"
#include "commands/provider_auth/provider_auth_commands.h"
#include "commands/provider_auth/provider_auth_sync.h"
#include "invoke/app_handle.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace pa = commands::provider_auth;
namespace config = commands::config;

namespace {

constexpr std::string_view kProvider = "openai";

std::string projection_text(const pa::ProviderProjectionSyncResult& r) {
  std::string out;
  json::Writer w(out, json::Style::kPretty);
  write_provider_projection_result(r, w);
  return out;
}

Result<bj::value> sync_value(Result<pa::ProviderProjectionSyncResult> r) {
  if (!r) return fail(r.error());
  return *json::parse(projection_text(*r));
}

// The record in its own key order with --json; the generic text rendering otherwise.
int emit_ordered(const OutputContext& ctx, std::string_view title,
                 const Result<std::string>& text) {
  if (!text) return report_cli_error(ctx, "command_failed", text.error().text());
  if (ctx.json) {
    *ctx.out << *text << "\n" << std::flush;
    return 0;
  }
  return emit_command_result(ctx, title, *json::parse(*text));
}

Result<std::string> refresh_text() {
  invoke::RecordingAppHandle app;
  NUVRA_TRY_LET(auto r, pa::provider_auth_refresh(app, kProvider));
  return projection_text(r);
}

Result<std::string> disconnect_text() {
  pa::ProviderOAuthRuntimeState runtime;
  NUVRA_TRY_LET(auto r, pa::provider_auth_disconnect(runtime, kProvider));
  return projection_text(r);
}

std::vector<bj::value> codex_catalog() {
  std::vector<bj::value> models;
  for (const auto& m : config::codex_oauth_models()) models.push_back(config::codex_model_entry(m));
  return models;
}

// Whole seconds to the session's expiry, at least 1; 300 when the expiry does not read.
std::chrono::steady_clock::time_point callback_deadline(const pa::rt::ProviderPendingSession& s) {
  std::int64_t seconds = 300;
  if (auto at = parse_rfc3339(s.expires_at)) {
    seconds = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(*at - now()).count());
  }
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// The steps after the callback was read and parsed; only a provider's error reply is answered
// before the exchange has succeeded.
HandledCallback finish_sign_in(const pa::rt::ProviderPendingSession& session,
                               const CallbackQuery& query, std::uint64_t& generation,
                               std::optional<pa::ProviderProjectionSyncResult>& synced) {
  const auto failed = [](std::string text) { return HandledCallback{{}, fail("{}", text)}; };
  if (auto error = query.find("error"); error != query.end()) {
    auto description = query.find("error_description");
    const std::string message = description != query.end() ? description->second : error->second;
    (void)pa::mark_provider_auth_error(pa::open_provider_auth_service(), kProvider,
                                       session.generation, message);
    return {{"400 Bad Request", harness_callback_page(false, message)}, fail("{}", message)};
  }
  auto code = query.find("code");
  if (code == query.end() || code->second.empty()) {
    return failed("OpenAI OAuth callback is missing the code parameter");
  }
  auto state = query.find("state");
  if (state == query.end() || state->second.empty()) {
    return failed("OpenAI OAuth callback is missing the state parameter");
  }
  const pa::ProviderAuthService service = pa::open_provider_auth_service();
  auto claimed =
      pa::consume_provider_auth_session(service, kProvider, session.session_id, state->second);
  if (!claimed) return failed(claimed.error().text());
  generation = *claimed;
  if (!session.pkce_verifier) {
    return failed("OpenAI OAuth pending session is missing the PKCE verifier");
  }
  auto tokens = pa::exchange_openai_authorization_code(code->second, *session.pkce_verifier);
  if (!tokens) return failed(tokens.error().text());
  if (auto stored = pa::store_provider_oauth_connection(service, kProvider, generation,
                                                        tokens->snapshot, tokens->tokens);
      !stored) {
    return failed(stored.error().text());
  }
  if (auto catalog = pa::commit_provider_model_catalog(service, kProvider, generation,
                                                       codex_catalog());
      !catalog) {
    return failed(catalog.error().text());
  }
  auto sync = pa::sync_provider_projection(service, kProvider);
  if (!sync) return failed(sync.error().text());
  synced = std::move(*sync);
  return {{"200 OK", harness_callback_page(
                         true, "OpenAI Codex OAuth connected successfully. You can return to Nuvra.")},
          ok()};
}

Result<bj::value> start(bool open_browser) {
  NUVRA_TRY_LET(pa::PreparedProviderOAuthStart prepared, pa::prepare_provider_oauth_start());
  const bool opened = open_browser && pa::open_provider_auth_browser(prepared.browser_url);
  std::uint64_t generation = prepared.session.generation;
  std::optional<pa::ProviderProjectionSyncResult> synced;
  NUVRA_TRY(serve_one_callback(
      commands::connectors::callback_port(pa::kOpenAiCallback),
      callback_deadline(prepared.session), [&](const CallbackQuery& query) {
        return finish_sign_in(prepared.session, query, generation, synced);
      }));
  NUVRA_TRY_LET(bj::value sync, json::parse(projection_text(*synced)));
  return bj::value(bj::object{{"providerId", kProvider},
                              {"status", "connected"},
                              {"sessionId", prepared.session.session_id},
                              {"generation", generation},
                              {"browserUrl", prepared.browser_url},
                              {"openedInBrowser", opened},
                              {"sync", std::move(sync)}});
}

Result<bj::value> refresh() {
  invoke::RecordingAppHandle app;
  return sync_value(pa::provider_auth_refresh(app, kProvider));
}

Result<bj::value> disconnect() {
  pa::ProviderOAuthRuntimeState runtime;
  return sync_value(pa::provider_auth_disconnect(runtime, kProvider));
}

// One locked read-modify-write: the token reads as expired a minute ago; the generation stays.
Result<std::uint64_t> force_expire(const std::string& message) {
  const pa::ProviderAuthService service = pa::open_provider_auth_service();
  NUVRA_TRY_LET(pa::rt::ProviderAuthRegistry registry,
                pa::rt::read_provider_auth_registry_locked(service.registry_path));
  NUVRA_TRY_LET(pa::rt::ProviderCapabilityState * state,
                pa::get_or_create_provider_auth_state(registry, kProvider));
  if (!state->auth || !state->auth->secret_ref) {
    return fail("provider {} 尚未连接，无法强制过期", kProvider);
  }
  state->auth->expires_at = format_rfc3339(now() - std::chrono::seconds(60));
  state->auth->last_error = message;
  state->lifecycle_state = pa::rt::ProviderLifecycleState::kTokenExpired;
  state->updated_at = now_rfc3339();
  const std::uint64_t generation = state->generation;
  NUVRA_TRY(pa::rt::save_provider_auth_registry(service.registry_path, registry));
  return generation;
}

Result<bj::value> expire(const std::string& message) {
  NUVRA_TRY_LET(std::uint64_t generation, force_expire(message));
  return bj::value(
      bj::object{{"providerId", kProvider}, {"generation", generation}, {"message", message}});
}

}  // namespace

void add_provider_auth_command(CLI::App& root, ProviderAuthArgs& a) {
  CLI::App* pa_cmd =
      root.add_subcommand("provider-auth", "Provider OAuth diagnostics and smoke harness");
  pa_cmd->alias("providers");
  pa_cmd->footer(
      "Examples:\n  nuvra provider-auth overview --json\n  nuvra provider-auth refresh --provider "
      "openai --json\n  nuvra provider-auth disconnect --provider openai --confirm");
  pa_cmd->add_subcommand("overview", "Show provider auth overview");
  const auto provider = [&](CLI::App* s) {
    s->add_option("--provider", a.provider, "provider id: openai")
        ->type_name("PROVIDER")
        ->default_str("openai");
  };
  CLI::App* start_cmd =
      pa_cmd->add_subcommand("start", "Start and complete a real OAuth login flow");
  provider(start_cmd);
  start_cmd->add_flag("--open-browser", a.open_browser, "Open browser automatically");
  provider(pa_cmd->add_subcommand("refresh", "Refresh OAuth token for a connected provider"));
  CLI::App* disconnect_cmd =
      pa_cmd->add_subcommand("disconnect", "Disconnect provider OAuth and clear projection");
  provider(disconnect_cmd);
  disconnect_cmd->add_flag("--dry-run", a.dry_run, "Preview the disconnect without applying it");
  disconnect_cmd->add_flag("--confirm", a.confirm, "Confirm provider disconnect");
  CLI::App* expire_cmd =
      pa_cmd->add_subcommand("expire", "Mark provider token as expired for recovery smoke tests");
  provider(expire_cmd);
  expire_cmd->add_option("--message", a.message)
      ->type_name("MESSAGE")
      ->default_str("qa forced token expiration");
  expire_cmd->add_flag("--dry-run", a.dry_run, "Preview the expiration marker without applying it");
  expire_cmd->add_flag("--confirm", a.confirm, "Confirm token expiration marker");
  CLI::App* smoke_cmd =
      pa_cmd->add_subcommand("smoke", "Run start -> refresh -> expire -> refresh -> disconnect");
  provider(smoke_cmd);
  smoke_cmd->add_flag("--open-browser", a.open_browser, "Open browser automatically");
  pa_cmd->require_subcommand(1);
}

void read_provider_auth_subcommand(const CLI::App& command, ProviderAuthArgs& args) {
  args.variant = command.get_subcommands().front()->get_name();
}

int run_provider_auth_command(const ProviderAuthArgs& a, const OutputContext& ctx) {
  const std::string& v = a.variant;
  if ((v == "start" || v == "smoke") && ctx.no_input) {
    return block_interactive_command(ctx, "provider-auth " + v,
                                     "nuvra provider-auth overview --json");
  }
  if (v == "overview") {
    auto overview = pa::read_provider_auth_overview();
    if (!overview) return report_cli_error(ctx, "command_failed", overview.error().text());
    std::string text;
    json::Writer w(text, json::Style::kPretty);
    write_provider_auth_overview(*overview, w);
    return emit_ordered(ctx, "Provider Auth Overview", text);
  }
  if (v == "start") return emit_command_result(ctx, "Provider Auth Start", start(a.open_browser));
  if (v == "refresh") return emit_ordered(ctx, "Provider Auth Refresh", refresh_text());
  if (v == "disconnect" || v == "expire") {
    const bool is_expire = v == "expire";
    if (a.dry_run) {
      bj::object input{{"providerId", kProvider}};
      if (is_expire) input["message"] = a.message;
      return emit_command_result(
          ctx, is_expire ? "Provider Auth Expire Preview" : "Provider Auth Disconnect Preview",
          dry_run_preview(is_expire ? "provider-auth.expire" : "provider-auth.disconnect",
                          std::move(input)));
    }
    if (!a.confirm) {
      return require_confirm(ctx, "provider-auth " + v,
                             "nuvra provider-auth " + v + " --provider openai --confirm");
    }
    return is_expire ? emit_command_result(ctx, "Provider Auth Expire", expire(a.message))
                     : emit_ordered(ctx, "Provider Auth Disconnect", disconnect_text());
  }
  // smoke: each step as its subcommand; the first failure ends the run.
  bj::object result{{"providerId", kProvider}};
  for (const auto& [key, step] :
       std::vector<std::pair<std::string, std::function<Result<bj::value>()>>>{
           {"start", [&] { return start(a.open_browser); }},
           {"refresh", refresh},
           {"expire", [] { return expire("qa forced token expiration"); }},
           {"recover", refresh},
           {"disconnect", disconnect}}) {
    auto done = step();
    if (!done) return report_cli_error(ctx, "command_failed", done.error().text());
    result[key] = std::move(*done);
  }
  return emit_command_result(ctx, "Provider Auth Smoke", bj::value(std::move(result)));
}

}  // namespace nuvra::aux_bins::cli
