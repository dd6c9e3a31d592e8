// The cloud account commands. Each cloud answer is checked step by step with its own text;
// file, credential and database work runs as labelled jobs on the blocking pool.
#include "aux_bins/cli/cloud_account_commands.h"

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "aux_bins/cli/gates.h"
#include "commands/cloud_account/cloud_account.h"
#include "commands/cloud_account/sign_in.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "platform/shell_open.h"
#include "utils/blocking.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;
namespace ca = commands::cloud_account;
namespace http = utils::http_client;

const bj::value* field(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

std::string field_text(const bj::value& v, std::string_view key) {
  const bj::value* m = field(v, key);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

std::string credential_label(std::string_view state) {
  if (state == "ready") return "Ready";
  if (state == "locked") return "Locked";
  if (state == "migration_required") return "MigrationRequired";
  return "Unavailable";
}

int failed(const OutputContext& ctx, std::string_view message) {
  return report_cli_error(ctx, "command_failed", message);
}

// The cloud account library's request and step checks, so both programs report alike.
constexpr auto post = [](const std::string& url, const bj::object& body,
                         const std::optional<std::string>& bearer = std::nullopt) {
  return ca::post_cloud_json(url, body, bearer);
};
constexpr auto checked_data = [](const Result<http::HttpReply>& reply,
                                 const ca::CloudStepTexts& texts, ca::CloudReplyReader read) {
  return ca::checked_cloud_data(reply, texts, read);
};

void print_waiting(const OutputContext& ctx, const std::string& device_code,
                   const std::string& browser, bool opened) {
  if (ctx.json) {
    if (!opened) {
      *ctx.err << json::write(bj::object{{"deviceCode", device_code},
                                         {"status", "waiting_for_browser"},
                                         {"verificationUrl", browser}})
               << "\n"
               << std::flush;
    }
    return;
  }
  std::ostream& out = *ctx.out;
  print_banner_title(out, "Sign in to Nuvra", ctx.color);
  print_field_row(out, "device code", device_code, ctx.color);
  print_field_row(out, "browser", browser, ctx.color);
  out << "\n  "
      << (opened ? "Waiting for browser authorization…" : "Open the URL above to continue.") << "\n"
      << std::flush;
}

}  // namespace

void add_cloud_account_commands(CLI::App& root, LoginArgs& login) {
  root.add_subcommand("login", "Sign in to Nuvra Cloud in your browser")
      ->add_flag("--no-browser", login.no_browser,
                 "Print the authorization URL without opening a browser");
  root.add_subcommand("whoami", "Show the active Nuvra Cloud account and workspace");
  root.add_subcommand("logout", "Sign out of Nuvra Cloud on this device");
}

int render_cloud_account(const OutputContext& ctx, const ca::CloudAccountSummary& s) {
  if (ctx.json) {
    *ctx.out << ca::cloud_account_summary_json(s) << "\n" << std::flush;
    return 0;
  }
  std::ostream& out = *ctx.out;
  print_banner_title(out, "Nuvra Cloud Account", ctx.color);
  print_field_row(out, "account", s.user_name.empty() ? s.user_email : s.user_name, ctx.color);
  print_field_row(out, "email", s.user_email, ctx.color);
  print_field_row(out, "workspace", s.workspace_name, ctx.color);
  print_field_row(out, "plan", s.plan_code, ctx.color);
  print_field_row(out, "access", s.access_status, ctx.color);
  print_field_row(out, "device", s.device_id, ctx.color);
  print_field_row(out, "credential", credential_label(s.credential_state), ctx.color);
  out << std::flush;
  return 0;
}

int run_cloud_whoami(const OutputContext& ctx) {
  auto summary = run_blocking_wait("load_cloud_account_summary", ca::load_cloud_account_summary);
  if (!summary) return failed(ctx, summary.error().text());
  if (!summary->verified) {
    return report_cli_error(
        ctx, "not_authenticated", "No Nuvra Cloud account is signed in on this device.",
        "Sign in once in your browser; Nuvra Desktop and CLI share the same account.",
        "nuvra login");
  }
  return render_cloud_account(ctx, *summary);
}

int run_cloud_logout(const OutputContext& ctx) {
  auto summary = run_blocking_wait("load_cloud_account_summary", ca::load_cloud_account_summary);
  if (!summary) return failed(ctx, summary.error().text());
  std::optional<std::string> warning;
  if (summary->verified) {
    auto revoked = ca::revoke_cloud_device(std::nullopt, "cli-sign-out");
    if (!revoked) warning = revoked.error().text();
  }
  auto cleared = run_blocking_wait("clear_cloud_account", ca::clear_cloud_account);
  if (!cleared) return failed(ctx, cleared.error().text());
  if (ctx.json) {
    return emit_command_result(
        ctx, "",
        bj::value(bj::object{
            {"deviceRevoked", !warning.has_value()},
            {"ok", true},
            {"signedOut", true},
            {"warning", warning ? bj::value(bj::string(*warning)) : bj::value(nullptr)}}));
  }
  *ctx.out << "Signed out of Nuvra Cloud on this device.\n";
  if (warning) {
    *ctx.out << ":warning: Remote device revocation could not be confirmed: "
             << sanitize_terminal_text(*warning) << "\n";
  }
  *ctx.out << std::flush;
  return 0;
}

int run_cloud_login(const OutputContext& ctx, bool no_browser, bool no_input_option) {
  if (no_input_option) return block_interactive_command(ctx, "nuvra login", "nuvra login");
  auto summary = run_blocking_wait("load_cloud_account_summary", ca::load_cloud_account_summary);
  if (!summary) return failed(ctx, summary.error().text());
  if (summary->verified && summary->credential_state == "ready" && summary->has_credentials) {
    return render_cloud_account(ctx, *summary);
  }
  if (summary->credential_state == "locked") {
    return report_cli_error(
        ctx, "cloud_credential_locked", "Nuvra Cloud credential storage is locked.",
        "Unlock cloud credentials in Nuvra Desktop before signing in from the CLI.");
  }
  const std::string state = new_uuid_v4();
  auto verifier = domain::connectors::oauth::random_token();
  if (!verifier) return failed(ctx, verifier.error().text());
  const std::string challenge = domain::connectors::oauth::pkce_s256_challenge(*verifier);
  auto origin = ca::choose_device_auth_origin(summary->portal_base_url);
  if (!origin) return failed(ctx, origin.error().text());
  const std::string& base = *origin;

  auto identity = run_blocking_wait(
      "create_device_auth_identity",
      [&]() -> Result<std::pair<ca::PendingDeviceAuth, ca::DeviceIdentity>> {
        NUVRA_TRY_LET(ca::PendingDeviceAuth pending, ca::register_pending_device_auth(state, base));
        NUVRA_TRY_LET(ca::DeviceIdentity id, ca::load_device_identity());
        return std::pair(std::move(pending), std::move(id));
      });
  if (!identity) return failed(ctx, identity.error().text());
  const auto& [pending, device] = *identity;

  auto created = checked_data(
      post(base + "/api/cloud/device-auth/create", bj::object{{"codeChallenge", challenge},
                                                              {"codeChallengeMethod", "S256"},
                                                              {"deviceId", device.device_id},
                                                              {"state", state}}),
      {"Device authorization request failed: ", "Device authorization failed: ",
       "Failed to parse device authorization result: ", "Device authorization failed: ",
       "Device authorization response data is empty"},
      ca::read_cloud_reply<ca::DeviceAuthCreateResponse>);
  if (!created) return failed(ctx, created.error().text());
  if (auto confirmed = run_blocking_wait("create_device_auth_completion",
                                         [&]() -> Status {
                                           NUVRA_TRY(ca::verify_device_auth(pending));
                                           return ok();
                                         });
      !confirmed) {
    return failed(ctx, confirmed.error().text());
  }
  const std::string device_code = field_text(*created, "deviceCode");
  const std::string browser = ca::build_device_verification_url(
      base, field_text(*created, "verificationUrl"), device_code, state);
  std::int64_t interval = 5;
  if (const bj::value* v = field(*created, "interval"); v && (v->is_int64() || v->is_uint64())) {
    interval = v->is_int64()
                   ? v->as_int64()
                   : static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint64(), 60));
  }
  if (device_code.empty() || browser.empty()) {
    return failed(ctx, "Nuvra Cloud did not return a usable authorization link");
  }
  bool opened = false;
  if (!no_browser) {
    auto shown = platform::shell_execute_open(browser);
    opened = shown && *shown > 32;
  }
  print_waiting(ctx, device_code, browser, opened);

  const auto pause = std::chrono::seconds(std::clamp<std::int64_t>(interval, 2, 15));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  std::string exchange_code;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return report_cli_error(ctx, "authentication_timeout", "Nuvra Cloud sign-in timed out.",
                              "Start a new browser sign-in.", "nuvra login");
    }
    std::this_thread::sleep_for(pause);
    // A failed attempt is dropped; only a status or the deadline ends the wait.
    auto polled = ca::poll_device_auth(base, device_code, *verifier);
    if (!polled) continue;
    std::string status = field_text(*polled, "status");
    if (status.empty()) status = "pending";
    if (status == "denied" || status == "expired") {
      return report_cli_error(ctx, "authentication_expired",
                              "Nuvra Cloud sign-in expired or was denied.",
                              "Start a new browser sign-in.", "nuvra login");
    }
    if (status == "authorized") {
      const bj::value* code = field(*polled, "exchangeCode");
      if (code == nullptr || !code->is_string()) {
        return failed(ctx, "Authorization completed without an exchange code");
      }
      exchange_code = std::string(code->as_string());
      break;
    }
  }

  // The desktop's own exchange, commit, device sync and gateway renewal.
  auto shown = run_blocking_wait("exchange_device_code", [&] {
    return ca::exchange_device_code_account(base, exchange_code, *verifier, state);
  });
  if (!shown) return failed(ctx, shown.error().text());
  return render_cloud_account(ctx, *shown);
}

}  // namespace nuvra::aux_bins::cli
