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
                                 const ca::CloudStepTexts& texts) {
  return ca::checked_cloud_data(reply, texts);
};

Status check_absolute_url(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail("{}", parsed.error().message());
  return ok();
}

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
  std::string base = summary->portal_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = ca::resolve_cloud_base_url("", "");
  if (Status parsed = check_absolute_url(base); !parsed) return failed(ctx, parsed.error().text());

  auto identity = run_blocking_wait(
      "create_device_auth_identity",
      [&]() -> Result<std::pair<ca::PendingDeviceAuth, ca::DeviceIdentity>> {
        NUVRA_TRY_LET(ca::PendingDeviceAuth pending, ca::register_pending_device_auth(state));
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
       "Device authorization response data is empty"});
  if (!created) return failed(ctx, created.error().text());
  if (auto confirmed = run_blocking_wait("create_device_auth_completion",
                                         [&] { return ca::confirm_pending_device_auth(pending); });
      !confirmed) {
    return failed(ctx, confirmed.error().text());
  }
  const std::string device_code = field_text(*created, "deviceCode");
  const std::string browser = ca::build_device_auth_browser_url(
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
    if (!check_absolute_url(base)) continue;
    // A failed attempt is dropped; only a status or the deadline ends the wait.
    auto polled = checked_data(
        post(base + "/api/cloud/device-auth/poll",
             bj::object{{"codeVerifier", *verifier}, {"deviceCode", device_code}}),
        {"Failed to poll device authorization status: ", "Polling failed: ",
         "Failed to parse polling result: ", "Polling failed: ", "Polling response data is empty"});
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

  if (Status ready = ca::ensure_cloud_credential_storage_ready(); !ready) {
    return failed(ctx, ready.error().text());
  }
  if (Status parsed = check_absolute_url(base); !parsed) return failed(ctx, parsed.error().text());
  auto taken =
      run_blocking_wait("exchange_device_auth_identity",
                        [&]() -> Result<std::pair<ca::CloudAccountSettings, ca::DeviceIdentity>> {
                          NUVRA_TRY(ca::take_pending_device_auth(pending));
                          ca::CloudAccountSettings loaded = ca::load_cloud_account_config();
                          NUVRA_TRY_LET(ca::DeviceIdentity id, ca::load_device_identity());
                          return std::pair(std::move(loaded), std::move(id));
                        });
  if (!taken) return failed(ctx, taken.error().text());
  const auto& [loaded, id] = *taken;

  auto reply =
      post(base + "/api/cloud/device-auth/exchange", bj::object{{"appVersion", id.app_version},
                                                                {"buildFlavor", id.build_flavor},
                                                                {"codeVerifier", *verifier},
                                                                {"credentialProtocol", 1},
                                                                {"deviceId", id.device_id},
                                                                {"exchangeCode", exchange_code},
                                                                {"hardwareId", id.hardware_id},
                                                                {"osArch", id.os_arch},
                                                                {"osPlatform", id.os_platform}});
  if (reply && !reply->failure && reply->status == 503) {
    if (auto parsed = json::parse(reply->body);
        parsed && field_text(*parsed, "message") == "device_session_rollout_pending") {
      return failed(ctx, "device_session_rollout_pending");
    }
  }
  auto exchanged = checked_data(
      reply, {"Failed to exchange authorization code: ", "Failed to exchange authorization code: ",
              "Failed to parse exchange result: ", "Failed to exchange authorization code: ",
              "Exchange response data is empty"});
  if (!exchanged) return failed(ctx, exchanged.error().text());
  const bj::value* ok_flag = field(*exchanged, "ok");
  if (ok_flag == nullptr || !ok_flag->is_bool() || !ok_flag->as_bool()) {
    return failed(ctx, "Authorization code is invalid or expired");
  }
  const bj::value* key = field(*exchanged, "apiKey");
  const std::string api_key =
      key != nullptr && key->is_string() ? std::string(key->as_string()) : "";
  const std::string_view trimmed_key = trim(api_key);
  if (trimmed_key.size() <= 2 || !trimmed_key.starts_with(ca::cloud_api_key_prefix())) {
    return failed(ctx, "Authorization response is missing a valid API key");
  }

  ca::CloudAccountSettings updated = loaded;
  ca::update_cloud_account_from_answer(updated, *exchanged);
  updated.device_id = id.device_id;
  updated.hardware_id = id.hardware_id;
  updated.app_version = id.app_version;
  updated.build_flavor = id.build_flavor;
  updated.os_platform = id.os_platform;
  updated.os_arch = id.os_arch;
  updated.api_key = api_key;
  updated.verified = true;
  // A device key comes with its refresh token and expiries: the session that renews it.
  const auto optional_text = [&](std::string_view name) -> std::optional<std::string> {
    const bj::value* v = field(*exchanged, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
  };
  auto session = domain::connectors::records::build_cloud_device_session(
      api_key, optional_text("refreshToken"), optional_text("accessExpiresAt"),
      optional_text("refreshExpiresAt"));
  if (!session) return failed(ctx, session.error().text());
  updated.device_session = std::move(*session);
  auto committed = run_blocking_wait("exchange_device_auth_commit", [&] {
    return ca::commit_device_auth_exchange(loaded, updated);
  });
  if (!committed) return failed(ctx, committed.error().text());

  auto synced = ca::sync_cloud_device_identity_locked();
  ca::CloudAccountSummary shown;
  if (synced) {
    shown = *synced;
    if (shown.has_gateway) ca::renew_managed_credentials_and_projection();
  } else {
    const std::string error = synced.error().text();
    if (ca::is_device_revoked_error(error) || error == "cloud_device_session_changed") {
      return failed(ctx, error);
    }
    NUVRA_LOG_WARN("nuvra::commands::cloud_account",
                   "[cloud] Failed to refresh the device-level Velkora gateway token after "
                   "authorization: {}",
                   error);
    // The committed account, whatever the failed sync did to the stored one afterwards.
    shown = ca::cloud_account_summary_from_settings(*committed);
  }
  return render_cloud_account(ctx, shown);
}

}  // namespace nuvra::aux_bins::cli
