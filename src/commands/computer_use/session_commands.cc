// The computer-use session, permission and status commands. Every asynchronous body runs on
// the blocking pool; window and shortcut work is handed to the main thread, which never
// waits for a body. The clean-up after a turn runs on the delivering thread.
#include "commands/computer_use/session_commands.h"

#include <chrono>

#include <boost/json.hpp>

#include "commands/computer_use/active_control.h"
#include "commands/computer_use/computer_use_commands.h"
#include "commands/computer_use/coordinate_actions.h"
#include "commands/computer_use/session_approvals.h"
#include "commands/computer_use/target_window.h"
#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/runtime_health.h"
#include "domain/command_runs/command_pipeline.h"
#include "domain/computer_use/authorized_apps.h"
#include "domain/computer_use/process_identity.h"
#include "invoke/app_handle.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "platform/computer_use.h"
#include "utils/background_task.h"
#include "utils/logging.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace cu = domain::computer_use;
namespace dl = desktop_lifecycle;
using caps::ComputerUseSystemPermission;

constexpr std::string_view kLog = "nuvra::commands::computer_use";

bj::value session_value(const std::optional<caps::ComputerUseSession>& session) {
  return session ? bj::value(caps::computer_use_session_to_json(*session)) : bj::value(nullptr);
}

// An argument decoded by a reader of its own, in the frame's order and with its texts.
template <class T, auto Reader>
struct DecodedArg {
  using type = T;
  std::string_view key;
  Result<T> read(const invoke::Invocation& invocation) const {
    const bj::value* found = nullptr;
    NUVRA_TRY_ASSIGN(found, invoke::args_detail::lookup(invocation, key));
    if (!found) return fail(invoke::missing_required_key(invocation, key));
    auto decoded = Reader(*found);
    if (!decoded)
      return fail(invoke::invalid_args(key, invocation.command, decoded.error().text()));
    return std::move(*decoded);
  }
  static T&& pass(T& value) { return std::move(value); }
};
using StartInputArg = DecodedArg<caps::ComputerUseSessionStartInput, read_session_start_input>;
using EnvelopeArg =
    DecodedArg<caps::ComputerUseRequestEnvelope, domain::command_runs::read_command_envelope>;

std::optional<ComputerUsePermissionState> tracked_state(ComputerUseSystemPermission permission) {
  for (ComputerUsePermissionState& state : read_computer_use_permission_status().permissions) {
    if (state.permission == permission) return std::move(state);
  }
  return std::nullopt;
}

// There is no screen-recording grant to ask for here; the request is still made where the
// platform would make it, on the main thread.
Status request_screen_recording_on_main_thread(invoke::AppHandle& app) {
  auto shell = app.state<dl::DesktopShell>();
  if (!shell) return ok();
  if (Status ran = shell->run_on_main_and_wait([] {}); !ran) {
    return fail("computer_use_main_thread_dispatch_failed: {}", ran.error().text());
  }
  return ok();
}

ComputerUseNativeServiceStatus probe_native_service() {
  using Kind = platform::ComputerUseError::Kind;
  ComputerUseNativeServiceStatus down;
  auto answer = platform::request_native_computer_use_service("ping", bj::object{});
  if (!answer) {
    const platform::ComputerUseError& e = answer.error();
    if (e.kind == Kind::kUnavailable || e.kind == Kind::kIo) {
      // A service that refuses the connection is simply not started.
      down.status = "not_running";
      down.error = e.message.find("failed to connect") != std::string::npos
                       ? std::string("native_service_not_running")
                       : e.message;
    } else {
      down.status = "error";
      down.error = e.text();
    }
    return down;
  }
  auto ping = from_json_value<ComputerUseServicePing>(*answer);
  if (!ping) {
    down.status = "error";
    down.error = "computer-use service JSON error: " + ping.error().text();
    return down;
  }
  // The service reports seconds as a number; the status carries whole seconds.
  const double uptime = ping->uptime_sec;
  std::optional<std::uint64_t> whole;
  if (uptime >= 0 && uptime < 1.8e19) whole = static_cast<std::uint64_t>(uptime);
  return ComputerUseNativeServiceStatus{"ready",        ping->service_version,
                                        ping->ax_trust, ping->screen_recording_trust,
                                        whole,          std::nullopt};
}

}  // namespace

ComputerUsePermissionStatus read_computer_use_permission_status() {
  const caps::ComputerUsePermissionReport report = caps::computer_use_permission_status();
  const cu::ComputerUseProcessIdentity identity = cu::computer_use_process_identity();
  return ComputerUsePermissionStatus{
      1, report.platform, report.permissions,
      ComputerUseProcessIdentity{identity.executable_path, identity.bundle_path, identity.bundle_id,
                                 identity.kind, identity.message},
      report.accessibility_trust};
}

Result<ComputerUsePermissionState> request_computer_use_permission(
    ComputerUseSystemPermission permission) {
  if (permission == ComputerUseSystemPermission::kMacosAutomation) {
    return fail(std::string(kAutomationMacosOnly));
  }
  auto state = tracked_state(permission);
  if (!state) return fail(std::string(kPermissionNotTracked));
  return std::move(*state);
}

Result<ComputerUsePermissionState> request_permission(invoke::AppHandle& app,
                                                      ComputerUseSystemPermission permission) {
  if (permission == ComputerUseSystemPermission::kMacosScreenRecording) {
    NUVRA_TRY(request_screen_recording_on_main_thread(app));
    auto state = tracked_state(permission);
    if (!state) return fail(std::string(kPermissionNotTracked));
    return std::move(*state);
  }
  return request_computer_use_permission(permission);
}

Result<ComputerUseServicePing> ping_computer_use_service() {
  auto answer = platform::computer_use_service().call("ping", bj::object{});
  if (!answer) return fail(answer.error().text());
  auto ping = from_json_value<ComputerUseServicePing>(*answer);
  if (!ping) return fail("computer-use service JSON error: {}", ping.error().text());
  return std::move(*ping);
}

Result<ComputerUseWorkBarStatus> capture_work_bar_status(invoke::AppHandle& app) {
  dl::RuntimeHealthSnapshot snapshot;
  if (auto shell = app.state<dl::DesktopShell>()) {
    Status ran =
        shell->run_on_main_and_wait([&] { snapshot = dl::build_runtime_health_snapshot(app); });
    if (!ran) return fail("computer_use_main_thread_dispatch_failed: {}", ran.error().text());
  } else {
    snapshot = dl::build_runtime_health_snapshot(app);
  }
  return ComputerUseWorkBarStatus{snapshot.lifecycle_state, snapshot.main_window_visible,
                                  snapshot.background_settings.quick_entry_enabled,
                                  snapshot.background_settings.native_quick_entry_enabled,
                                  snapshot.global_shortcut_status};
}

ComputerUseRuntimeStatus build_computer_use_runtime_status(ComputerUseWorkBarStatus work_bar) {
  ComputerUseRuntimeStatus status;
  std::optional<caps::ComputerUseSession> active = caps::read_computer_use_session();
  if (active && active->status == "aborted") active.reset();
  status.active_session = session_value(active);
  status.native_service = probe_native_service();
  status.escape_abort_registered = escape_abort_shortcut_registered();
  if (active && status.native_service.status != "ready") {
    status.warnings.emplace_back("native_service_not_ready_for_active_session");
  }
  if (active && !status.escape_abort_registered) {
    status.warnings.emplace_back("escape_abort_not_registered_for_active_session");
  }
  if (work_bar.quick_entry_enabled && work_bar.global_shortcut_status.conflict) {
    status.warnings.emplace_back("work_bar_shortcut_conflict");
  }
  status.work_bar = std::move(work_bar);
  return status;
}

Result<ComputerUseTargetValidation> validate_computer_use_session_target(
    invoke::AppHandle& app, const ComputerUseSessionControlInput& input) {
  std::optional<std::string_view> id;
  if (input.session_id) id = *input.session_id;
  const auto current = resolve_target_signature_rect(app, id, "validate", false);
  auto v = caps::validate_active_session_target(id, current.signature, current.reason, false);
  if (!v) return fail(v.error());
  ComputerUseTargetValidation out;
  switch (v->decision) {
    case caps::ActiveTargetDecision::kUnchanged:
      out.status = ComputerUseTargetValidationStatus::kAllowed;
      break;
    case caps::ActiveTargetDecision::kRefused:
      out.status = ComputerUseTargetValidationStatus::kBlocked;
      break;
    case caps::ActiveTargetDecision::kAborted:
      out.status = ComputerUseTargetValidationStatus::kAborted;
      // The verdict stands whether or not the overlay could be hidden.
      if (auto synced = sync_computer_use_overlay(app, v->session); !synced) {
        NUVRA_LOG_WARN(kLog, "[ComputerUse] overlay not updated after target abort: {}",
                       synced.error().text());
      }
      sync_escape_abort_shortcut(app);
      break;
  }
  out.reason_code = v->code;
  out.message = v->message;
  out.session = session_value(v->session);
  out.expected_signature = v->bound_target_signature;
  out.actual_signature = v->current_target_signature;
  return out;
}

Result<std::optional<caps::ComputerUseSession>> cleanup_computer_use_after_turn(
    invoke::AppHandle& app, const ComputerUseSessionControlInput& input) {
  std::optional<std::string_view> id, reason;
  if (input.session_id) id = *input.session_id;
  if (input.reason) reason = *input.reason;
  auto cleaned = caps::cleanup_computer_use_session_after_turn(id, reason);
  if (!cleaned) return fail(cleaned.error());
  if (!cleaned->ended) return cleaned->session;
  NUVRA_TRY(sync_computer_use_overlay(app, cleaned->session));
  sync_escape_abort_shortcut(app);
  return cleaned->session;
}

std::optional<caps::ComputerUseBoundaryRect> resolve_main_window_bounds(invoke::AppHandle& app) {
  auto bounds = read_main_window_bounds(app);
  if (!bounds) return std::nullopt;
  return bounds->outer;
}

Result<caps::ComputerUseSession> start_approved_computer_use_session(
    invoke::AppHandle& app, caps::ComputerUseSessionStartInput input,
    std::optional<ComputerUseSessionApproval> approval) {
  const auto main_window = resolve_main_window_bounds(app);
  const bool exempt = input.caller == "settings_test" && main_window &&
                      computer_use_boundary_inside_main_window(input.boundary, *main_window);
  std::optional<std::string> approved;
  if (!exempt) NUVRA_TRY_ASSIGN(approved, verify_computer_use_session_approval(input, approval));
  NUVRA_TRY_LET(caps::ComputerUseSession session,
                start_computer_use_session(app, std::move(input)));
  if (approved) remember_session_approval_binding(session.id, *approved, *approval);
  watch_computer_use_target_exit(app, session.id);
  return session;
}

std::optional<caps::ComputerUseSession> current_computer_use_session() {
  return caps::read_computer_use_session();
}

bool computer_use_target_watch_step(const std::weak_ptr<invoke::AppHandle>& app,
                                    const std::string& session_id) {
  const auto session = current_computer_use_session();
  // Over, replaced by another session, or no longer following a target.
  if (!session || session->id != session_id || !session->boundary.target_pid ||
      *session->boundary.target_pid <= 0 || session->status == "aborted")
    return false;
  // The target app's exit by itself ends neither the watch nor the session: the user or the
  // agent ends it, and until then a follow step that finds no window is logged and the watch
  // goes on.
  if (auto strong = app.lock()) follow_target_window(*strong, *session);
  return true;
}

void run_computer_use_target_watch(runtime::Runtime& runtime, std::weak_ptr<invoke::AppHandle> app,
                                   std::string session_id) {
  using namespace std::chrono_literals;
  repeat_until_done(runtime, "computer_use_target_watch", 250ms,
                    [app = std::move(app), session_id = std::move(session_id)] {
                      return computer_use_target_watch_step(app, session_id);
                    });
}

void watch_computer_use_target_exit(invoke::AppHandle& app, const std::string& session_id) {
  const auto session = caps::read_computer_use_session();
  if (!session || session->id != session_id || !session->boundary.target_pid) return;
  if (*session->boundary.target_pid <= 0) return;
  // On the runtime, not a thread of its own: the program's stop ends the watch before the
  // process's statics (the window facility among them) go away.
  run_computer_use_target_watch(runtime::Runtime::shared(), app.weak_from_this(), session_id);
}

Status register_computer_use_session_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::app_arg;
  using invoke::json_arg;
  NUVRA_TRY(add_blocking_command(table, "computer_use_get_permission_status",
                                 "computer_use_get_permission_status",
                                 [] { return read_computer_use_permission_status(); }));
  NUVRA_TRY(add_blocking_command(table, "computer_use_get_authorized_apps",
                                 "computer_use_get_authorized_apps",
                                 [] { return cu::load_computer_use_authorized_apps(); }));
  NUVRA_TRY(add_blocking_command(
      table, "computer_use_set_authorized_apps", "computer_use_set_authorized_apps",
      [](std::vector<cu::ComputerUseAuthorizedApp> apps) {
        return cu::save_computer_use_authorized_apps(std::move(apps));
      },
      json_arg<std::vector<cu::ComputerUseAuthorizedApp>>("apps")));
  NUVRA_TRY(add_blocking_command(table, "computer_use_service_ping", "computer_use_service_ping",
                                 [] { return ping_computer_use_service(); }));
  NUVRA_TRY(add_blocking_command(
      table, "computer_use_get_runtime_status", "computer_use_get_runtime_status",
      [](invoke::AppHandle& app) -> Result<ComputerUseRuntimeStatus> {
        NUVRA_TRY_LET(ComputerUseWorkBarStatus work_bar, capture_work_bar_status(app));
        return build_computer_use_runtime_status(std::move(work_bar));
      },
      app_arg()));
  NUVRA_TRY(add_blocking_command(
      table, "computer_use_request_permission", "computer_use_request_permission",
      [](invoke::AppHandle& app, ComputerUsePermissionRequest input) {
        return request_permission(app, input.permission);
      },
      app_arg(), json_arg<ComputerUsePermissionRequest>("input")));
  NUVRA_TRY(add_blocking_command(
      table, "computer_use_start_session", "computer_use_start_session",
      [](invoke::AppHandle& app, caps::ComputerUseSessionStartInput input,
         std::optional<ComputerUseSessionApproval> approval) -> Result<OrderedJson> {
        NUVRA_TRY_LET(
            caps::ComputerUseSession session,
            start_approved_computer_use_session(app, std::move(input), std::move(approval)));
        return OrderedJson(bj::value(caps::computer_use_session_to_json(session)));
      },
      app_arg(), StartInputArg{"input"},
      json_arg<std::optional<ComputerUseSessionApproval>>("approval")));
  NUVRA_TRY(add_blocking_command(
      table, "computer_use_session_approval_request", "computer_use_session_approval_request",
      [](caps::ComputerUseSessionStartInput input, ComputerUseSessionApproval approval) {
        return build_session_approval_request(input, approval);
      },
      StartInputArg{"input"}, json_arg<ComputerUseSessionApproval>("approval")));
  NUVRA_TRY(add_blocking_command(
      table, "computer_use_screenshot_approval_request", "computer_use_screenshot_approval_request",
      [](caps::ComputerUseRequestEnvelope request) {
        return build_screenshot_approval_request(request);
      },
      EnvelopeArg{"input"}));
  NUVRA_TRY(add_blocking_command(
      table, "computer_use_validate_active_session_target",
      "computer_use_validate_active_session_target",
      [](invoke::AppHandle& app, ComputerUseSessionControlInput input) {
        return validate_computer_use_session_target(app, input);
      },
      app_arg(), json_arg<ComputerUseSessionControlInput>("input")));
  return invoke::add_sync_command(
      table, "computer_use_cleanup_after_turn",
      [](invoke::AppHandle& app, ComputerUseSessionControlInput input) -> Result<OrderedJson> {
        NUVRA_TRY_LET(auto session, cleanup_computer_use_after_turn(app, input));
        return OrderedJson(session_value(session));
      },
      app_arg(), json_arg<ComputerUseSessionControlInput>("input"));
}

}  // namespace nuvra::commands::computer_use
