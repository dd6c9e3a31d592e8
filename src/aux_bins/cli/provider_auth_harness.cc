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
#include "commands/provider_auth/provider_auth_commands.h"
#include "commands/provider_auth/provider_auth_service.h"
#include "commands/provider_auth/provider_auth_sync.h"
#include "invoke/app_handle.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::aux_bins::cli {
namespace bj = boost::json;
namespace pa = commands::provider_auth;
namespace config = commands::config;

namespace {

constexpr std::string_view kProvider = "openai";

// Filled in stages by start(): the session fields come from the prepared sign-in, generation is
// replaced once the callback claims the session, and sync is set last, after the whole flow has
// succeeded.
struct StartOutcome {
  std::string session_id;
  std::uint64_t generation = 0;
  std::string browser_url;
  // False both when no browser was asked for and when launching one did not work; the sign-in
  // waits for the callback in either case.
  bool opened = false;
  pa::ProviderProjectionSyncResult sync;
};

// What expire() hands to the printers: the generation read from the registry entry, which the
// marker leaves as it was, and the message that was stored as its last error.
struct ExpireOutcome {
  std::uint64_t generation = 0;
  std::string message;
};

void write_start(json::Writer& w, const StartOutcome& s) {
  w.begin_object();
  w.key("providerId");
  w.string(kProvider);
  w.key("status");
  // A constant is enough here, since start() yields a StartOutcome only after the tokens, the
  // catalog and the projection have all gone through.
  w.string("connected");
  w.key("sessionId");
  w.string(s.session_id);
  w.key("generation");
  w.uint64(s.generation);
  w.key("browserUrl");
  w.string(s.browser_url);
  w.key("openedInBrowser");
  w.boolean(s.opened);
  w.key("sync");
  write_provider_projection_result(s.sync, w);
  w.end_object();
}

void write_expire(json::Writer& w, const ExpireOutcome& e) {
  w.begin_object();
  w.key("providerId");
  w.string(kProvider);
  w.key("generation");
  w.uint64(e.generation);
  w.key("message");
  w.string(e.message);
  w.end_object();
}

// Indented JSON in the record's own key order.
template <typename Write>
void print_ordered(const OutputContext& ctx, Write&& write) {
  // The writer appends to this string, so it is declared first and outlives the writer. The stream
  // then gets the finished record in one piece.
  std::string text;
  json::Writer w(text, json::Style::kPretty);
  write(w);
  *ctx.out << text << "\n" << std::flush;
}

// A green tick or a yellow exclamation mark. The reset code after the glyph keeps the colour from
// running into the rest of the line.
std::string mark(bool success, bool color) {
  if (!color) return success ? "✓" : "!";
  return success ? "\x1b[32m✓\x1b[0m" : "\x1b[33m!\x1b[0m";
}

// The heading and the empty line every text result starts with.
void print_heading(const OutputContext& ctx, std::string_view title) {
  print_section_title(*ctx.out, title, ctx.color);
  *ctx.out << "\n";
}

// Any action other than the two named here reads as "None" in the text form; the JSON form prints
// the action string as it came.
std::string action_name(std::string_view action) {
  if (action == "projected") return "Projected";
  if (action == "removed") return "Removed";
  return "None";
}

// Shared by refresh and disconnect, whose results have the same shape. The return value is the
// exit code: that of report_cli_error on failure, otherwise 0. Record texts pass through
// sanitize_terminal_text only on the way to the text form.
int print_sync(const OutputContext& ctx, std::string_view title,
               const Result<pa::ProviderProjectionSyncResult>& r) {
  if (!r) return report_cli_error(ctx, "command_failed", r.error().text());
  if (ctx.json) {
    print_ordered(ctx, [&](json::Writer& w) { write_provider_projection_result(*r, w); });
    return 0;
  }
  print_heading(ctx, title);
  *ctx.out << "  " << mark(true, ctx.color)
           << " provider=" << sanitize_terminal_text(r->provider_id)
           << " action=" << action_name(r->action) << " changed=" << (r->changed ? "true" : "false")
           << "\n";
  print_key_value(*ctx.out, "generation", std::to_string(r->generation), ctx.color);
  print_key_value(*ctx.out, "message", sanitize_terminal_text(r->message), ctx.color);
  ctx.out->flush();
  return 0;
}

Result<pa::ProviderProjectionSyncResult> refresh() {
  invoke::RecordingAppHandle app;
  auto r = pa::provider_auth_refresh(app, kProvider);
  // The desktop's refresh words this one in its own language; the command says it in English.
  if (!r && r.error().text() == "OpenAI OAuth 缺少 refresh token") {
    return fail("OpenAI OAuth is missing the refresh token");
  }
  return r;
}

Result<pa::ProviderProjectionSyncResult> disconnect() {
  // Built for this one call and dropped with it; no other step in this harness shares it.
  pa::ProviderOAuthRuntimeState runtime;
  return pa::provider_auth_disconnect(runtime, kProvider);
}

// One entry for each model in the configured Codex list, in that list's order. finish_sign_in()
// commits the result as the provider's model catalog.
std::vector<bj::value> codex_catalog() {
  std::vector<bj::value> models;
  for (const auto& m : config::codex_oauth_models()) models.push_back(config::codex_model_entry(m));
  return models;
}

// Whole seconds to the session's expiry, at least 1; 300 when the expiry does not read.
std::chrono::steady_clock::time_point callback_deadline(const pa::rt::ProviderPendingSession& s) {
  // Stays in force only when expires_at cannot be parsed. Otherwise the cast drops the fraction:
  // an expiry 599.7 seconds away gives 599, and one already 20 seconds past gives -20, which max
  // raises to 1.
  std::int64_t seconds = 300;
  if (auto at = parse_rfc3339(s.expires_at)) {
    seconds = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(*at - now()).count());
  }
  // The remaining time is moved onto the steady clock, so a change to the system time during the
  // wait does not shift the deadline.
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// The steps after the callback was read and parsed; only a provider's error reply is answered
// before the exchange has succeeded.
HandledCallback finish_sign_in(const pa::rt::ProviderPendingSession& session,
                               const CallbackQuery& query, std::uint64_t& generation,
                               std::optional<pa::ProviderProjectionSyncResult>& synced) {
  // Pairs an empty page with the error. The text is an argument to "{}" rather than the format
  // itself, so braces inside a service message are printed and not interpreted.
  const auto failed = [](std::string text) { return HandledCallback{{}, fail("{}", text)}; };
  // Looked at before code and state, because a provider that refuses the sign-in sends an error in
  // place of a code.
  if (auto error = query.find("error"); error != query.end()) {
    auto description = query.find("error_description");
    // The readable description wins over the short code: error=access_denied with the description
    // "User cancelled" gives "User cancelled", and without a description gives "access_denied".
    const std::string message = description != query.end() ? description->second : error->second;
    // The marking step is returned as a callable, not run here, so it copies message and
    // generation instead of pointing at locals. It uses the session's own generation because
    // nothing has been claimed yet. Its result is dropped, which leaves the provider's message as
    // the error that is reported.
    return {{"400 Bad Request", harness_callback_page(false, message)},
            fail("{}", message),
            [message, generation = session.generation] {
              (void)pa::mark_provider_auth_error(pa::open_provider_auth_service(), kProvider,
                                                 generation, message);
            }};
  }
  // A missing code and an empty one are treated alike, and so is the state below. Both are checked
  // before the service is opened, so an incomplete callback does not use up the session.
  auto code = query.find("code");
  if (code == query.end() || code->second.empty()) {
    return failed("OpenAI OAuth callback is missing the code parameter");
  }
  auto state = query.find("state");
  if (state == query.end() || state->second.empty()) {
    return failed("OpenAI OAuth callback is missing the state parameter");
  }
  const pa::ProviderAuthService service = pa::open_provider_auth_service();
  // The session is claimed with the returned state before the code is exchanged. If the claim is
  // refused, no token request is made.
  auto claimed =
      pa::consume_provider_auth_session(service, kProvider, session.session_id, state->second);
  if (!claimed) return failed(claimed.error().text());
  // Written through the reference into start()'s outcome. The stores below also use this value, so
  // the record printed at the end carries the generation the tokens were saved under.
  generation = *claimed;
  // The verifier is optional in the session record, so it has to be checked before the dereference
  // in the exchange below.
  if (!session.pkce_verifier) {
    return failed("OpenAI OAuth pending session is missing the PKCE verifier");
  }
  // Under PKCE the token endpoint accepts the code only with the verifier that matches the
  // challenge sent at the start, which is why it comes from the session prepared in this same
  // process.
  auto tokens = pa::exchange_openai_authorization_code(code->second, *session.pkce_verifier);
  if (!tokens) return failed(tokens.error().text());
  // Tokens first, then the catalog, then the projection. Each step returns at its first failure,
  // so the success page is built only when all three have worked.
  if (auto stored = pa::store_provider_oauth_connection(service, kProvider, generation,
                                                        tokens->snapshot, tokens->tokens);
      !stored) {
    return failed(stored.error().text());
  }
  if (auto catalog =
          pa::commit_provider_model_catalog(service, kProvider, generation, codex_catalog());
      !catalog) {
    return failed(catalog.error().text());
  }
  auto sync = pa::sync_provider_projection(service, kProvider);
  if (!sync) return failed(sync.error().text());
  // Must be filled before the only ok() return in this function, because start() dereferences it
  // without a test.
  synced = std::move(*sync);
  return {
      {"200 OK", harness_callback_page(
                     true, "OpenAI Codex OAuth connected successfully. You can return to Nuvra.")},
      ok()};
}

Result<StartOutcome> start(bool open_browser) {
  // Creates the session and the browser address. A failure here returns before a browser is opened
  // or a callback awaited.
  NUVRA_TRY_LET(pa::PreparedProviderOAuthStart prepared, pa::prepare_provider_oauth_start());
  StartOutcome out;
  out.session_id = prepared.session.session_id;
  out.browser_url = prepared.browser_url;
  // A first value only; finish_sign_in() overwrites it with the generation returned by the claim.
  out.generation = prepared.session.generation;
  // The && short-circuits, so without the flag no browser launch is tried.
  out.opened = open_browser && pa::open_provider_auth_browser(prepared.browser_url);
  std::optional<pa::ProviderProjectionSyncResult> synced;
  // Blocks until the one callback has been handled or the deadline passes. The handler captures
  // prepared, out and synced by reference, so all three must stay alive in this frame until the
  // call returns.
  NUVRA_TRY(
      serve_one_callback(commands::connectors::callback_port(pa::kOpenAiCallback),
                         callback_deadline(prepared.session), [&](const CallbackQuery& query) {
                           return finish_sign_in(prepared.session, query, out.generation, synced);
                         }));
  // finish_sign_in() returns ok() only after filling synced, and an error has already left through
  // NUVRA_TRY; this dereference depends on both.
  out.sync = std::move(*synced);
  return out;
}

// One locked read-modify-write: the token reads as expired a minute ago; the generation stays.
Result<std::uint64_t> force_expire(const std::string& message) {
  const pa::ProviderAuthService service = pa::open_provider_auth_service();
  NUVRA_TRY_LET(pa::rt::ProviderAuthRegistry registry,
                pa::rt::read_provider_auth_registry_locked(service.registry_path));
  NUVRA_TRY_LET(pa::rt::ProviderCapabilityState * state,
                pa::get_or_create_provider_auth_state(registry, kProvider));
  // The lookup above can create an entry that was not there, so having a state does not mean being
  // connected; a stored secret reference does. Returning here skips the save, and such a new entry
  // is not written. The message says the provider is not connected yet and cannot be forced to
  // expire.
  if (!state->auth || !state->auth->secret_ref) {
    return fail("provider {} 尚未连接，无法强制过期", kProvider);
  }
  // At 12:01:00 this stores 12:00:00. Expiry and lifecycle state are changed together so that code
  // reading either one sees an expired token.
  state->auth->expires_at = format_rfc3339(now() - std::chrono::seconds(60));
  state->auth->last_error = message;
  state->lifecycle_state = pa::rt::ProviderLifecycleState::kTokenExpired;
  state->updated_at = now_rfc3339();
  const std::uint64_t generation = state->generation;
  // state points into registry, so the edits above exist only in memory until this write.
  NUVRA_TRY(pa::rt::save_provider_auth_registry(service.registry_path, registry));
  return generation;
}

Result<ExpireOutcome> expire(const std::string& message) {
  NUVRA_TRY_LET(std::uint64_t generation, force_expire(message));
  return ExpireOutcome{generation, message};
}

// Maps the stored snake_case state to the name shown in text output, as in token_expired to
// TokenExpired. The JSON overview keeps the stored form.
std::string lifecycle_name(std::string_view state) {
  static const std::vector<std::pair<std::string_view, std::string_view>> names = {
      {"disconnected", "Disconnected"},
      {"pending", "Pending"},
      {"exchanging", "Exchanging"},
      {"connected", "Connected"},
      {"refreshing", "Refreshing"},
      {"token_expired", "TokenExpired"},
      {"error", "Error"}};
  for (const auto& [key, name] : names) {
    if (key == state) return std::string(name);
  }
  // A state missing from the table is still shown, under its stored name, instead of being hidden.
  return sanitize_terminal_text(state);
}

int print_overview(const OutputContext& ctx) {
  auto overview = pa::read_provider_auth_overview();
  if (!overview) return report_cli_error(ctx, "command_failed", overview.error().text());
  if (ctx.json) {
    print_ordered(ctx, [&](json::Writer& w) { write_provider_auth_overview(*overview, w); });
    return 0;
  }
  print_heading(ctx, "Provider Auth Overview");
  // The tick stands for a stored secret reference, not for a usable token: a provider in
  // token_expired that still has its reference is ticked, and the bracketed state tells the
  // difference.
  for (const auto& p : overview->providers) {
    *ctx.out << "  " << mark(p.has_secret_ref, ctx.color) << " "
             << sanitize_terminal_text(p.display_name) << " [" << lifecycle_name(p.lifecycle_state)
             << "] generation=" << p.generation << "\n";
    // The pairs hold pointers to the optional fields of p, which avoids copying them. An absent
    // field prints no line, where the JSON form writes null.
    for (const auto& [label, value] :
         {std::pair{"account", &p.account_email}, std::pair{"baseUrl", &p.effective_base_url},
          std::pair{"lastError", &p.last_error}}) {
      if (*value) print_key_value(*ctx.out, label, sanitize_terminal_text(**value), ctx.color);
    }
    *ctx.out << "\n";
  }
  ctx.out->flush();
  return 0;
}

}  // namespace

// Options are bound to the fields of a by reference, so it must outlive the parse. Several
// subcommands share dry_run, confirm and open_browser, and the one that is chosen sets them.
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
  // default_str changes only the help text. Without the option the value is the initializer in
  // ProviderAuthArgs, so the two texts must be kept equal; the same goes for --provider.
  expire_cmd->add_option("--message", a.message)
      ->type_name("MESSAGE")
      ->default_str("qa forced token expiration");
  expire_cmd->add_flag("--dry-run", a.dry_run, "Preview the expiration marker without applying it");
  expire_cmd->add_flag("--confirm", a.confirm, "Confirm token expiration marker");
  CLI::App* smoke_cmd =
      pa_cmd->add_subcommand("smoke", "Run start -> refresh -> expire -> refresh -> disconnect");
  provider(smoke_cmd);
  smoke_cmd->add_flag("--open-browser", a.open_browser, "Open browser automatically");
  // Exactly one subcommand must be given. read_provider_auth_subcommand() relies on this when it
  // takes the first entry without an emptiness check.
  pa_cmd->require_subcommand(1);
}

void read_provider_auth_subcommand(const CLI::App& command, ProviderAuthArgs& args) {
  // get_subcommands() lists the subcommands found in the parse, so this runs after parsing and on
  // the provider-auth command itself, not on the root.
  args.variant = command.get_subcommands().front()->get_name();
}

// Picks the body by variant and returns the exit code. Whatever is not matched by name runs the
// smoke sequence at the end.
int run_provider_auth_command(const ProviderAuthArgs& a, const OutputContext& ctx) {
  const std::string& v = a.variant;
  // Both variants wait for a person to finish a sign-in in the browser, so they are turned away
  // before a session is prepared when input is not allowed.
  if ((v == "start" || v == "smoke") && ctx.no_input) {
    return block_interactive_command(ctx, "provider-auth " + v,
                                     "nuvra provider-auth overview --json");
  }
  if (v == "overview") return print_overview(ctx);
  if (v == "start") {
    auto started = start(a.open_browser);
    if (!started) return report_cli_error(ctx, "command_failed", started.error().text());
    if (ctx.json) {
      print_ordered(ctx, [&](json::Writer& w) { write_start(w, *started); });
      return 0;
    }
    print_heading(ctx, "Provider Auth Start");
    *ctx.out << "  " << mark(true, ctx.color) << " provider=" << kProvider << " status=connected\n";
    print_key_value(*ctx.out, "browserUrl", started->browser_url, ctx.color);
    ctx.out->flush();
    return 0;
  }
  if (v == "refresh") return print_sync(ctx, "Provider Auth Refresh", refresh());
  if (v == "disconnect" || v == "expire") {
    const bool is_expire = v == "expire";
    // Tested before confirm, so giving --dry-run and --confirm together only previews.
    if (a.dry_run) {
      bj::object input{{"providerId", kProvider}};
      if (is_expire) input["message"] = a.message;
      return emit_command_result(
          ctx, is_expire ? "Provider Auth Expire Preview" : "Provider Auth Disconnect Preview",
          dry_run_preview(is_expire ? "provider-auth.expire" : "provider-auth.disconnect",
                          std::move(input)));
    }
    // Nothing has been changed at this point. For expire the suggested command reads "nuvra
    // provider-auth expire --provider openai --confirm".
    if (!a.confirm) {
      return require_confirm(ctx, "provider-auth " + v,
                             "nuvra provider-auth " + v + " --provider openai --confirm");
    }
    if (!is_expire) return print_sync(ctx, "Provider Auth Disconnect", disconnect());
    auto expired = expire(a.message);
    if (!expired) return report_cli_error(ctx, "command_failed", expired.error().text());
    if (ctx.json) {
      print_ordered(ctx, [&](json::Writer& w) { write_expire(w, *expired); });
      return 0;
    }
    print_heading(ctx, "Provider Auth Expire");
    *ctx.out << "  " << mark(true, ctx.color) << " provider=" << kProvider
             << " generation=" << expired->generation << "\n";
    print_key_value(*ctx.out, "message", sanitize_terminal_text(expired->message), ctx.color);
    ctx.out->flush();
    return 0;
  }
  // smoke: each step as its subcommand; the first failure ends the run.
  const auto failed = [&](const Error& e) {
    // Only the error of the failing step is printed; results of the steps before it are not shown.
    return report_cli_error(ctx, "command_failed", e.text());
  };
  // The order matters: the sign-in stores the tokens, the first refresh uses them, the forced
  // expiry sets up the recovery case, the second refresh must get out of it, and the disconnect
  // comes last because the others need a connected account.
  auto started = start(a.open_browser);
  if (!started) return failed(started.error());
  auto refreshed = refresh();
  if (!refreshed) return failed(refreshed.error());
  // The smoke command has no --message option, so the text is fixed here.
  auto expired = expire("qa forced token expiration");
  if (!expired) return failed(expired.error());
  auto recovered = refresh();
  if (!recovered) return failed(recovered.error());
  auto disconnected = disconnect();
  if (!disconnected) return failed(disconnected.error());
  if (ctx.json) {
    // Each write_ call emits one complete object, which is why it can follow a key directly. The
    // second refresh goes under "recover" to keep it apart from the first.
    print_ordered(ctx, [&](json::Writer& w) {
      w.begin_object();
      w.key("providerId");
      w.string(kProvider);
      w.key("start");
      write_start(w, *started);
      w.key("refresh");
      write_provider_projection_result(*refreshed, w);
      w.key("expire");
      write_expire(w, *expired);
      w.key("recover");
      write_provider_projection_result(*recovered, w);
      w.key("disconnect");
      write_provider_projection_result(*disconnected, w);
      w.end_object();
    });
    return 0;
  }
  print_heading(ctx, "Provider Auth Smoke");
  *ctx.out << "  " << mark(true, ctx.color) << " provider=" << kProvider << " completed\n";
  ctx.out->flush();
  return 0;
}

}  // namespace nuvra::aux_bins::cli
