// The desktop's gate and frame around computer-use actions. Window work goes through the
// shell's desktop facility, which runs it on the main thread; the session store is locked only
// inside the session operations.
#include "commands/computer_use/active_control.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <expected>
#include <limits>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/computer_use/action_receipts.h"
#include "commands/computer_use/work_bar_driver.h"
#include "commands/computer_use/work_bar_windows.h"
#include "desktop_lifecycle/desktop_shell.h"
#include "domain/command_runs/command_results.h"
#include "domain/computer_use/process_identity.h"
#include "domain/computer_use/session_lock.h"
#include "domain/workflow_capabilities/computer_use.h"
#include "invoke/app_handle.h"
#include "platform/foreground_window.h"
#include "utils/blocking.h"
#include "utils/json_helpers.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::computer_use {
namespace {

namespace bj = boost::json;
namespace dl = desktop_lifecycle;
namespace fs = std::filesystem;
using caps::ComputerUseBoundaryRect;
using caps::ComputerUseInteractionBoundary;
using caps::ComputerUseRequestEnvelope;
using caps::ComputerUseSession;

constexpr std::string_view kLog = "nuvra::commands::computer_use";
constexpr std::string_view kOverlayLog = "nuvra::commands::computer_use::overlay_pointer";
constexpr std::string_view kEscapeLog = "nuvra::commands::computer_use::escape_abort";
constexpr std::string_view kInterceptText =
    "Computer Use stopped because another app or window intercepted the target point.";

bool blank(const std::optional<std::string>& t) { return !t || trim(*t).empty(); }

std::shared_ptr<dl::DesktopShell> desktop_of(invoke::AppHandle& app) {
  return app.state<dl::DesktopShell>();
}

std::string optional_form(const std::optional<std::string>& t) {
  return t ? fmt::format("Some(\"{}\")", *t) : std::string("None");
}

// "windows_desktop_input_control" as "WindowsDesktopInputControl".
std::string pascal_case(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

bool rect_usable(const ComputerUseBoundaryRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height) && r.width > 0 && r.height > 0;
}

std::int32_t clamp_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  return static_cast<std::int32_t>(std::clamp<double>(r, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}
std::uint32_t clamp_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  const double r = std::round(v);
  return static_cast<std::uint32_t>(
      std::min<double>(r, std::numeric_limits<std::uint32_t>::max()));
}

caps::ComputerUseActionTarget target_of(const platform::ForegroundWindow& w) {
  caps::ComputerUseActionTarget t;
  std::optional<std::string> title;
  if (w.title) {
    std::string text(trim(*w.title));
    if (!text.empty()) title = std::move(text);
  }
  std::optional<std::string> image;
  if (w.image_path) {
    std::string text(trim(*w.image_path));
    if (!text.empty()) image = std::move(text);
  }
  t.app_name = image ? std::optional<std::string>(fs::path(*image).filename().string()) : title;
  if (w.pid != 0) t.bundle_id = fmt::format("windows:pid:{}", w.pid);
  t.window_title = title;
  t.file_path_label = image;
  return t;
}

bj::object rect_object(const ComputerUseBoundaryRect& r) {
  return bj::object{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

}  // namespace

// --- the foreground window ---

std::optional<caps::ComputerUseActionTarget> observe_foreground_target() {
  auto window = platform::foreground_windows().foreground();
  if (!window) return std::nullopt;
  auto t = target_of(*window);
  if (!t.app_name && !t.bundle_id && !t.window_title) return std::nullopt;
  return t;
}

bj::value gui_target_to_json(const std::optional<caps::ComputerUseActionTarget>& t) {
  if (!t) return nullptr;
  return caps::gui_action_target_to_json(*t);
}

std::optional<ComputerUseBoundaryRect> locate_boundary_target_window(
    const ComputerUseInteractionBoundary& b) {
  auto window = platform::foreground_windows().foreground();
  if (!window) return std::nullopt;
  const auto t = target_of(*window);
  if (!t.app_name && !t.bundle_id && !t.window_title) return std::nullopt;
  if (!blank(b.app_name) &&
      (!t.app_name || ascii_lowercase(*b.app_name) != ascii_lowercase(*t.app_name))) {
    return std::nullopt;
  }
  if (!blank(b.window_title)) {
    if (!t.window_title) return std::nullopt;
    if (t.window_title->find(*b.window_title) == std::string::npos &&
        b.window_title->find(*t.window_title) == std::string::npos) {
      return std::nullopt;
    }
  }
  if (b.bundle_id && b.bundle_id->starts_with("windows:pid:") && t.bundle_id != b.bundle_id) {
    return std::nullopt;
  }
  if (!window->rect || window->rect->width <= 0 || window->rect->height <= 0) return std::nullopt;
  return ComputerUseBoundaryRect{window->rect->x, window->rect->y, window->rect->width,
                                 window->rect->height};
}

Result<MainWindowGeometry> read_main_window_geometry(dl::DesktopShell& desktop) {
  if (!desktop.window_state(dl::kMainWindow)) return fail("main_window_unavailable");
  // The shell answers position, size and scale in one read and knows no frame apart from the
  // client area, so the inner frame is the outer one.
  auto g = desktop.window_geometry(dl::kMainWindow);
  if (!g) return fail("main_window_position_unavailable: {}", g.error().text());
  const double scale = std::isfinite(g->scale) && g->scale > 0 ? g->scale : 1.0;
  auto physical = [&](double logical) {
    const double v = std::round(logical * scale);
    return std::isfinite(v) && v > 0 ? v : 0.0;
  };
  MainWindowGeometry out;
  out.outer_x = out.inner_x = g->x;
  out.outer_y = out.inner_y = g->y;
  out.outer_width = out.inner_width = physical(g->width);
  out.outer_height = out.inner_height = physical(g->height);
  out.scale_factor = scale;
  return out;
}

Result<MainWindowBounds> read_main_window_bounds(invoke::AppHandle& app) {
  auto desktop = desktop_of(app);
  if (!desktop) return fail("main_window_unavailable");
  std::optional<Result<MainWindowGeometry>> answer;
  Status ran =
      desktop->run_on_main_and_wait([&] { answer.emplace(read_main_window_geometry(*desktop)); });
  if (!ran) {
    const std::string& cause = ran.error().text();
    if (cause.starts_with("desktop_main_result_failed")) {
      return fail("computer_use_main_thread_result_failed: {}", cause);
    }
    return fail("computer_use_main_thread_dispatch_failed: {}", cause);
  }
  if (!answer) return fail("computer_use_main_thread_result_failed: the task gave no answer");
  NUVRA_TRY_LET(MainWindowGeometry g, std::move(*answer));
  MainWindowBounds out;
  out.outer = ComputerUseBoundaryRect{g.outer_x, g.outer_y, g.outer_width, g.outer_height};
  out.inner = ComputerUseBoundaryRect{g.inner_x, g.inner_y, g.inner_width, g.inner_height};
  out.scale_factor = g.scale_factor;
  return out;
}

bj::object main_window_bounds_json(const MainWindowBounds& b) {
  return bj::object{{"outerRect", rect_object(b.outer)},
                    {"innerRect", rect_object(b.inner)},
                    {"scaleFactor", b.scale_factor}};
}

// --- target checks ---

TargetSignatureResolution resolve_target_signature_rect(invoke::AppHandle& app,
                                                        std::optional<std::string_view> session_id,
                                                        std::string_view stage,
                                                        bool allow_paused) {
  (void)stage;
  const auto session = caps::read_computer_use_session();
  if (!session) return {};
  if (session_id && !trim(*session_id).empty() && *session_id != session->id) return {};
  if (!(session->status == "active" || (session->status == "paused" && allow_paused))) return {};
  const auto& b = session->boundary;
  const std::string mode = b.mode.value_or("");
  std::optional<ComputerUseBoundaryRect> rect;
  std::string failure = "target_rect_unavailable";
  if (mode == "nuvra_surface" || mode == "isolated_runtime") {
    auto bounds = read_main_window_bounds(app);
    if (bounds) {
      rect = bounds->outer;
    } else {
      failure = bounds.error().text();
    }
  } else if (mode == "target_app" || mode == "target_window") {
    rect = locate_boundary_target_window(b);
  } else if (mode == "target_rect") {
    rect = b.rect;
  }
  if (rect) {
    auto with_rect = b;
    with_rect.rect = rect;
    return {caps::computer_use_target_signature(with_rect), std::nullopt};
  }
  if (failure == "target_rect_unavailable" && b.target_pid) {
    NUVRA_LOG_WARN(kLog,
                   "[computer_use] target signature rect resolver missed pid-bound session_id={} "
                   "target_pid={}; deferring to native action hit-test",
                   session->id, *b.target_pid);
    return {session->target_signature, std::nullopt};
  }
  return {std::nullopt, failure};
}

Result<TargetVerification> verify_action_target(invoke::AppHandle& app,
                                                const ComputerUseRequestEnvelope& request,
                                                std::string_view label) {
  std::optional<std::string_view> session_id;
  if (request.interaction_boundary && request.interaction_boundary->session_id) {
    session_id = *request.interaction_boundary->session_id;
  }
  const auto current = resolve_target_signature_rect(app, session_id, label, false);
  auto v = caps::validate_active_session_target(session_id, current.signature, current.reason,
                                                false);
  if (!v) return fail(v.error());
  TargetVerification out;
  out.verified = v->decision == caps::ActiveTargetDecision::kUnchanged;
  out.reason_code = v->code;
  out.message = v->message;
  out.expected_signature = v->bound_target_signature;
  out.actual_signature = v->current_target_signature;
  if (v->decision == caps::ActiveTargetDecision::kAborted) {
    (void)sync_computer_use_overlay(app, v->session);
  }
  return out;
}

TargetVerification target_verification_error(std::string_view error) {
  return TargetVerification{false, "post_action_verification_error", std::string(error),
                            std::nullopt, std::nullopt};
}

bj::object target_verification_to_json(const TargetVerification& v) {
  return bj::object{{"verified", v.verified},
                    {"reasonCode", v.reason_code},
                    {"message", v.message},
                    {"expectedSignature", text_or_null(v.expected_signature)},
                    {"actualSignature", text_or_null(v.actual_signature)}};
}

std::string target_verification_summary(const TargetVerification& v) {
  const auto part = [](const std::string& t) { return t.empty() ? std::string("unknown") : t; };
  return fmt::format("verified={}; reasonCode={}; expected={}; actual={}; message={}", v.verified,
                     part(v.reason_code), v.expected_signature.value_or("unknown"),
                     v.actual_signature.value_or("unknown"), part(v.message));
}

// --- preflight ---

std::string preflight_refusal_code(const caps::ComputerUsePolicyDecision& report) {
  using D = caps::ComputerUseDecision;
  switch (report.decision) {
    case D::kNeedsPermission: {
      const auto& missing = report.missing_system_permissions;
      return std::find(missing.begin(), missing.end(),
                       caps::ComputerUseSystemPermission::kMacosScreenRecording) != missing.end()
                 ? "screen_recording_permission_required"
                 : "preflight_needs_permission";
    }
    case D::kNeedsConfirmation:
      return "preflight_needs_confirmation";
    case D::kNeedsWorkflowApproval:
      return "preflight_needs_workflow_approval";
    default:
      return "preflight_blocked";
  }
}

std::string format_preflight_summary(const caps::ComputerUsePolicyDecision& report,
                                     std::string_view message) {
  std::vector<std::string> permissions;
  for (auto p : report.missing_system_permissions) {
    permissions.push_back(pascal_case(to_json_value(p).as_string()));
  }
  std::vector<std::string> reasons;
  for (const auto& r : report.reasons) reasons.push_back(r.code + ":" + r.message);
  return fmt::format(
      "{} decision={}; missingSystemPermissions=[{}]; reasons=[{}]; processIdentity=[{}]", message,
      caps::computer_use_decision_display_name(report.decision),
      permissions.empty() ? std::string("none") : fmt::format("{}", fmt::join(permissions, ",")),
      reasons.empty() ? std::string("none") : fmt::format("{}", fmt::join(reasons, " | ")),
      domain::computer_use::computer_use_process_identity().message);
}

PreflightOutcome run_computer_use_preflight(invoke::AppHandle& app,
                                            const ComputerUseRequestEnvelope& request) {
  namespace cr = domain::command_runs;
  const auto report = caps::evaluate_computer_use_request(
      request, [] { return probe_work_bar_permissions(); });
  if (report.decision != caps::ComputerUseDecision::kAllowed) {
    std::vector<std::string> listed;
    for (const auto& r : report.reasons) {
      listed.push_back(fmt::format("{}:{}:{}", r.code, r.severity, r.message));
    }
    NUVRA_LOG_WARN(kLog, "[ComputerUse] active control blocked by preflight: decision={}; reasons=[{}]",
                   caps::computer_use_decision_display_name(report.decision),
                   fmt::join(listed, ", "));
    return PreflightBlocked{cr::computer_use_blocked_result(
        request, preflight_refusal_code(report),
        format_preflight_summary(report,
                                 "Computer Use active control action was not allowed by "
                                 "preflight."))};
  }
  std::optional<std::string_view> session_id;
  if (request.interaction_boundary && request.interaction_boundary->session_id) {
    session_id = *request.interaction_boundary->session_id;
  }
  const auto current =
      resolve_target_signature_rect(app, session_id, "pre_execute_boundary_check", false);
  auto v =
      caps::validate_active_session_target(session_id, current.signature, current.reason, false);
  if (!v) return PreflightError{v.error()};
  if (v->decision != caps::ActiveTargetDecision::kUnchanged) {
    const bool aborted = v->decision == caps::ActiveTargetDecision::kAborted;
    NUVRA_LOG_WARN(kLog,
                   "[ComputerUse] active control blocked by target validation: status={}; "
                   "reasonCode={}; expected={}; actual={}",
                   aborted ? "Aborted" : "Blocked", v->code,
                   optional_form(v->bound_target_signature),
                   optional_form(v->current_target_signature));
    if (aborted) {
      if (auto synced = sync_computer_use_overlay(app, v->session); !synced) {
        return PreflightError{synced.error().text()};
      }
    }
    return PreflightBlocked{cr::computer_use_blocked_result(request, v->code, v->message)};
  }
  if (!request.interaction_boundary) return PreflightProceed{};
  std::optional<std::string> tier;
  std::optional<std::string> expected;
  if (const auto* o = request.input.if_object()) {
    const auto text = [&](std::string_view key) -> std::optional<std::string> {
      const auto* m = o->if_contains(key);
      if (!m || !m->is_string()) return std::nullopt;
      return std::string(m->get_string());
    };
    tier = text("requestedAppPolicyTier");
    if (!tier) tier = text("appPolicyTier");
    const auto* related = o->if_contains("relatedWindowAction");
    if (!(related && related->is_bool() && related->get_bool())) {
      expected = text("expectedWindowSignature");
      if (!expected) expected = text("expected_window_signature");
    }
  }
  auto gate = caps::check_gui_target_boundary(request.capability_id, *request.interaction_boundary,
                                              tier, expected);
  if (!gate) {
    NUVRA_LOG_WARN(kLog, "[ComputerUse] active control blocked by GUI supervisor gate: code={}; message={}",
                   gate.error().code, gate.error().message);
    return PreflightBlocked{
        cr::computer_use_blocked_result(request, gate.error().code, gate.error().message)};
  }
  std::optional<std::string_view> bound_id;
  if (request.interaction_boundary->session_id) bound_id = *request.interaction_boundary->session_id;
  (void)caps::set_session_app_policy_tier(bound_id, *gate);
  return PreflightProceed{};
}

std::expected<caps::ComputerUsePolicyDecision, bj::object> run_request_checks(
    const ComputerUseRequestEnvelope& request, std::string_view refusal) {
  auto report = caps::evaluate_computer_use_request(
      request, [] { return probe_work_bar_permissions(); });
  if (report.decision == caps::ComputerUseDecision::kAllowed) return report;
  return std::unexpected(domain::command_runs::computer_use_blocked_result(
      request, preflight_refusal_code(report), format_preflight_summary(report, refusal)));
}

std::optional<Result<bj::object>> preflight_answer(invoke::AppHandle& app,
                                                   const ComputerUseRequestEnvelope& request) {
  auto outcome = run_computer_use_preflight(app, request);
  if (auto* b = std::get_if<PreflightBlocked>(&outcome)) return Result<bj::object>(b->result);
  if (auto* e = std::get_if<PreflightError>(&outcome)) return Result<bj::object>(fail(e->text));
  return std::nullopt;
}

bj::object computer_use_result(const ComputerUseRequestEnvelope& request, std::string_view status,
                               bj::value target, bj::object receipt, bj::array evidence,
                               bj::value error, std::optional<bj::value> app_state) {
  bj::value approval = nullptr;
  if (request.confirmation && request.confirmation->approval_record_id) {
    approval = *request.confirmation->approval_record_id;
  }
  bj::object out{{"requestId", request.request_id},
                 {"capabilityId", request.capability_id},
                 {"status", status},
                 {"target", std::move(target)},
                 {"receipt", std::move(receipt)},
                 {"evidenceRefs", std::move(evidence)},
                 {"artifactRefs", bj::array{}}};
  if (app_state) out["appState"] = std::move(*app_state);
  out["approvalRecordId"] = std::move(approval);
  out["error"] = std::move(error);
  return out;
}

// --- the overlay ---

OverlayPlacement overlay_placement(const ComputerUseBoundaryRect& r) {
  return OverlayPlacement{clamp_i32(r.x - 8), clamp_i32(r.y - 8),
                          clamp_u32(std::max(r.width + 16, 96.0)),
                          clamp_u32(std::max(r.height + 16, 64.0))};
}

bool session_shows_overlay(const ComputerUseSession& s) {
  return s.status != "aborted" && s.overlay_visible;
}

namespace {

void hide_overlay(dl::DesktopShell& desktop) {
  if (desktop.window_state(kOverlayWindow)) (void)desktop.hide_window(kOverlayWindow);
}

Status place_session_overlay(invoke::AppHandle& app, dl::DesktopShell& desktop,
                             const ComputerUseSession& session, bool window) {
  const std::string payload = bj::serialize(caps::computer_use_session_to_json(session));
  if (!session_shows_overlay(session)) {
    hide_overlay(desktop);
    (void)app.emit(kSessionOverlayEvent, payload);
    return ok();
  }
  if (!session.boundary.rect) {
    return fail("Computer Use overlay requires a resolved boundary rectangle.");
  }
  if (!window) return fail("computer_use_overlay_unavailable");
  const auto placed = overlay_placement(*session.boundary.rect);
  if (Status s = desktop.set_position_physical(kOverlayWindow, placed.x, placed.y); !s) {
    return fail("computer_use_overlay_position_failed: {}", s.error().text());
  }
  if (Status s = desktop.set_size(kOverlayWindow, placed.width, placed.height); !s) {
    return fail("computer_use_overlay_size_failed: {}", s.error().text());
  }
  (void)desktop.set_ignore_cursor_events(kOverlayWindow, true);
  if (Status s = desktop.show_window(kOverlayWindow, false); !s) {
    return fail("computer_use_overlay_show_failed: {}", s.error().text());
  }
  (void)desktop.emit_to(kOverlayWindow, kSessionOverlayEvent, payload);
  return ok();
}

std::mutex& escape_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
bool& escape_registered() {
  static bool registered = false;
  return registered;
}

}  // namespace

Status ensure_session_overlay(invoke::AppHandle& app, const ComputerUseSession& session) {
  auto desktop = desktop_of(app);
  if (!desktop) {
    // A program without windows (the command line) has nothing to show.
    if (!session_shows_overlay(session)) return ok();
    return fail("computer_use_overlay_unavailable");
  }
  bool window = desktop->window_state(kOverlayWindow).has_value();
  if (session_shows_overlay(session) && !window) {
    dl::WindowSpec spec;
    spec.label = std::string(kOverlayWindow);
    spec.url = "index.html?standalone=computer-use-overlay";
    spec.title = "Nuvra Computer Use";
    spec.width = 320;
    spec.height = 180;
    spec.decorations = false;
    spec.resizable = false;
    spec.skip_taskbar = true;
    spec.always_on_top = true;
    spec.shadow = false;
    spec.visible = false;
    spec.focused = false;
    if (Status made = desktop->create_window(spec); !made) {
      return fail("computer_use_overlay_create_failed: {}", made.error().text());
    }
    (void)desktop->set_ignore_cursor_events(kOverlayWindow, true);
    window = true;
  }
  Status result = ok();
  Status ran = desktop->run_on_main_and_wait(
      [&] { result = place_session_overlay(app, *desktop, session, window); });
  if (!ran) return fail("computer_use_main_thread_dispatch_failed: {}", ran.error().text());
  return result;
}

void hide_overlay_for_action(invoke::AppHandle& app) {
  if (auto desktop = desktop_of(app)) {
    (void)desktop->run_on_main_and_wait([&] { hide_overlay(*desktop); });
  }
}

void park_overlay_for_capture(invoke::AppHandle& app) {
  if (auto desktop = desktop_of(app)) {
    (void)desktop->run_on_main_and_wait([&] {
      if (!desktop->window_state(kOverlayWindow)) return;
      (void)desktop->set_position_logical(kOverlayWindow, -20000, -20000);
      (void)desktop->hide_window(kOverlayWindow);
    });
  }
}

Result<std::optional<ComputerUseSession>> sync_computer_use_overlay(
    invoke::AppHandle& app, const std::optional<ComputerUseSession>& session) {
  if (session) {
    NUVRA_TRY(ensure_session_overlay(app, *session));
    return session;
  }
  hide_overlay_for_action(app);
  return std::optional<ComputerUseSession>();
}

namespace {

// Under escape_mutex(); the mark is cleared even when the shell refuses.
void unregister_escape_abort_locked(dl::DesktopShell& desktop) {
  if (Status s = desktop.unregister_shortcut("Esc"); !s) {
    NUVRA_LOG_WARN(kEscapeLog, "[ComputerUse] failed to unregister global Escape abort shortcut: {}",
                   s.error().text());
  }
  escape_registered() = false;
}

}  // namespace

void sync_escape_abort_shortcut(invoke::AppHandle& app) {
  auto desktop = desktop_of(app);
  if (!desktop) return;
  const auto session = caps::read_computer_use_session();
  const bool wanted = session && session_shows_overlay(*session);
  std::lock_guard lock(escape_mutex());
  if (wanted == escape_registered()) return;
  if (wanted) {
    std::weak_ptr<invoke::AppHandle> weak = app.weak_from_this();
    Status s = desktop->register_shortcut("Esc", [weak](const std::string&, dl::ShortcutState st) {
      if (st != dl::ShortcutState::kPressed) return;
      auto aborted = caps::set_computer_use_session_status(std::nullopt, "escape_abort", "aborted");
      if (!aborted) {
        // The shortcut stays: a later press tries again.
        NUVRA_LOG_WARN(kEscapeLog, "[ComputerUse] Escape abort failed: {}",
                       aborted.error());
        return;
      }
      auto strong = weak.lock();
      if (!strong) return;
      // Off the main thread, since the overlay hand-off waits for it; blocking work of the
      // shared runtime, so a press just before the exit never runs on into it.
      (void)run_blocking(
          "computer_use_escape_sync",
          [strong, session = *aborted] {
            if (auto synced = sync_computer_use_overlay(*strong, session); !synced) {
              NUVRA_LOG_WARN(kEscapeLog,
                             "[ComputerUse] failed to sync overlay after Escape abort: {}",
                             synced.error().text());
            }
            sync_escape_abort_shortcut(*strong);
          },
          [](Status) {});
    });
    if (!s) {
      NUVRA_LOG_WARN(kEscapeLog, "[ComputerUse] global Escape abort shortcut unavailable: {}",
                     s.error().text());
      return;
    }
    escape_registered() = true;
  } else {
    unregister_escape_abort_locked(*desktop);
  }
}

bool escape_abort_shortcut_registered() {
  std::lock_guard lock(escape_mutex());
  return escape_registered();
}

void cleanup_computer_use_on_startup(invoke::AppHandle& app) {
  // First what the window layer may still show of a session; on the main thread this runs at
  // once, and a failure changes nothing below.
  hide_overlay_for_action(app);
  if (auto desktop = desktop_of(app)) {
    std::lock_guard lock(escape_mutex());
    if (escape_registered()) unregister_escape_abort_locked(*desktop);
  }
  if (auto ended = caps::set_computer_use_session_status(std::nullopt, "app_startup_cleanup",
                                                          "aborted");
      !ended) {
    NUVRA_LOG_WARN(kEscapeLog, "[ComputerUse] startup session cleanup failed: {}", ended.error());
  }
  if (auto cleared = domain::computer_use::clear_ended_computer_use_session_lock(); !cleared) {
    NUVRA_LOG_WARN(kEscapeLog, "[ComputerUse] startup session cleanup failed: {}",
                   cleared.error().text());
  }
}

void restore_overlay_after_action(invoke::AppHandle& app,
                                  const std::optional<ComputerUseSession>& before,
                                  std::string_view label) {
  if (!before) return;
  auto now = caps::read_computer_use_session();
  const ComputerUseSession& session = now && now->id == before->id ? *now : *before;
  if (Status s = ensure_session_overlay(app, session); !s) {
    NUVRA_LOG_WARN(kOverlayLog, "[ComputerUse] failed to restore overlay after {}: {}", label,
                   s.error().text());
  }
}

namespace {

// A workflow session's part on this desktop: the boundary is refused by where it lies, over the
// program's main window, whatever the application it names is called.
class WorkflowSessionDesktop final : public caps::ComputerUseSessionDesktop {
 public:
  explicit WorkflowSessionDesktop(std::weak_ptr<invoke::AppHandle> app) : app_(std::move(app)) {}

  std::expected<void, std::string> admit(
      const caps::ComputerUseInteractionBoundary& boundary) const override {
    if (boundary.rect && lies_on_main_window_of(boundary)) {
      return std::unexpected(std::string("computer_use_target_nuvra_surface_blocked"));
    }
    return {};
  }

  std::expected<void, std::string> show_overlay(const ComputerUseSession& session) const override {
    auto app = app_.lock();
    if (!app) return std::unexpected(std::string("computer_use_overlay_unavailable"));
    if (Status shown = ensure_session_overlay(*app, session); !shown) {
      return std::unexpected(shown.error().text());
    }
    return {};
  }

  void hide_overlay() const override {
    if (auto app = app_.lock()) hide_overlay_for_action(*app);
  }

 private:
  bool lies_on_main_window_of(const caps::ComputerUseInteractionBoundary& boundary) const {
    auto app = app_.lock();
    return app && lies_on_main_window(*app, *boundary.rect);
  }

  std::weak_ptr<invoke::AppHandle> app_;
};

}  // namespace

bool lies_on_main_window(invoke::AppHandle& app, const caps::ComputerUseBoundaryRect& rect) {
  auto main = read_main_window_bounds(app);
  // A main window that cannot be read is no window to lie on.
  if (!main) return false;
  const auto& r = rect;
  const auto& m = main->outer;
  return rect_usable(r) && rect_usable(m) && r.x < m.x + m.width && m.x < r.x + r.width &&
         r.y < m.y + m.height && m.y < r.y + r.height;
}

void install_workflow_session_desktop(const std::shared_ptr<invoke::AppHandle>& app) {
  caps::install_computer_use_session_desktop(std::make_shared<WorkflowSessionDesktop>(app));
}

// --- session commands ---

Result<ComputerUseSession> start_computer_use_session(invoke::AppHandle& app,
                                                      caps::ComputerUseSessionStartInput input) {
  auto& b = input.boundary;
  const std::string mode = b.mode.value_or("");
  if (!b.rect) {
    if (mode == "target_app" || mode == "target_window") {
      b.rect = locate_boundary_target_window(b);
      if (!b.rect) return fail("target_rect_unavailable");
    } else if (mode == "nuvra_surface" || mode == "isolated_runtime") {
      NUVRA_TRY_LET(auto bounds, read_main_window_bounds(app));
      b.rect = bounds.outer;
    }
  }
  if (mode != "nuvra_surface") {
    if (caps::boundary_targets_nuvra_surface(b)) {
      return fail("computer_use_target_nuvra_surface_blocked");
    }
    if (mode == "target_rect" && b.rect && lies_on_main_window(app, *b.rect)) {
      return fail("computer_use_target_nuvra_surface_blocked");
    }
  }
  auto session = caps::acquire_computer_use_session_lock(input);
  if (!session) return fail(session.error());
  if (Status shown = ensure_session_overlay(app, *session); !shown) {
    (void)caps::set_computer_use_session_status(std::string_view(session->id),
                                                "overlay_start_failed", "aborted");
    sync_escape_abort_shortcut(app);
    return fail(shown.error());
  }
  sync_escape_abort_shortcut(app);
  return *session;
}

Result<std::optional<ComputerUseSession>> resume_computer_use_session(
    invoke::AppHandle& app, std::optional<std::string> session_id,
    std::optional<std::string> reason) {
  std::optional<std::string_view> id;
  if (session_id) id = *session_id;
  const auto current = resolve_target_signature_rect(app, id, "resume", true);
  auto v = caps::validate_active_session_target(id, current.signature, current.reason, true);
  if (!v) return fail(v.error());
  if (v->decision != caps::ActiveTargetDecision::kUnchanged) {
    NUVRA_TRY(sync_computer_use_overlay(app, v->session));
    sync_escape_abort_shortcut(app);
    return caps::read_computer_use_session();
  }
  std::optional<std::string_view> why;
  if (reason) why = *reason;
  auto changed = caps::set_computer_use_session_status(id, why, "active");
  if (!changed) return fail(changed.error());
  NUVRA_TRY_LET(auto synced, sync_computer_use_overlay(app, *changed));
  sync_escape_abort_shortcut(app);
  return synced;
}

Result<std::optional<ComputerUseSession>> change_computer_use_session_status(
    invoke::AppHandle& app, std::optional<std::string> session_id,
    std::optional<std::string> reason, std::string_view status) {
  std::optional<std::string_view> id, why;
  if (session_id) id = *session_id;
  if (reason) why = *reason;
  auto changed = caps::set_computer_use_session_status(id, why, status);
  if (!changed) return fail(changed.error());
  NUVRA_TRY_LET(auto synced, sync_computer_use_overlay(app, *changed));
  sync_escape_abort_shortcut(app);
  return synced;
}

bool open_target_url_allowed(std::string_view url, std::string_view capability_id,
                             const bj::value& input) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return false;
  }
  const std::string lower = ascii_lowercase(scheme);
  if (lower == "https" || lower == "http" || lower == "file") return true;
  if (lower != "obsidian" || capability_id != "computer.app.open") return false;
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* o = input.if_object();
    const auto* v = o ? o->if_contains(key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return ascii_lowercase(trim(std::string_view(v->get_string())));
  };
  if (auto bundle = text("bundleId")) return *bundle == "md.obsidian";
  return text("appName") == "obsidian";
}

Result<ComputerUseInteractionBoundary> open_computer_use_harness_window(invoke::AppHandle& app) {
  auto desktop = desktop_of(app);
  if (!desktop) return fail("computer_use_harness_create_failed: this program has no windows");
  if (!desktop->window_state(kHarnessWindow)) {
    dl::WindowSpec spec;
    spec.label = std::string(kHarnessWindow);
    spec.url = "index.html?standalone=computer-use-harness";
    spec.title = "Nuvra Computer Use Harness";
    spec.width = 940;
    spec.height = 760;
    if (Status made = desktop->create_window(spec); !made) {
      return fail("computer_use_harness_create_failed: {}", made.error().text());
    }
  }
  (void)desktop->show_window(kHarnessWindow, true);
  (void)desktop->focus_window(kHarnessWindow);
  ComputerUseInteractionBoundary b;
  b.session_id = "computer-use:harness";
  b.app_name = "nuvra-desktop";
  b.bundle_id = "com.nuvra.app";
  b.window_title = "Nuvra Computer Use Harness";
  b.locked = b.user_visible = true;
  b.mode = "target_window";
  if (auto g = desktop->window_geometry(kHarnessWindow)) {
    b.rect = ComputerUseBoundaryRect{static_cast<double>(g->x), static_cast<double>(g->y),
                                     g->width * g->scale, g->height * g->scale};
  }
  return b;
}

// --- the action frame ---

bool boundary_target_is_desktop_app(const ComputerUseInteractionBoundary& b) {
  if (b.bundle_id) {
    const std::string& id = *b.bundle_id;
    constexpr std::string_view kPidPrefix = "windows:pid:nuvra";
    if (id == "ai.nuvra.desktop" || id == "com.nuvra.app" ||
        (id.size() > kPidPrefix.size() && id.starts_with(kPidPrefix))) {
      return true;
    }
  }
  return b.app_name && ascii_lowercase(*b.app_name) == "nuvra";
}

std::optional<std::uint32_t> boundary_target_pid(const ComputerUseInteractionBoundary& b) {
  if (b.target_pid) return static_cast<std::uint32_t>(*b.target_pid);
  if (boundary_target_is_desktop_app(b)) return static_cast<std::uint32_t>(::getpid());
  return std::nullopt;
}

fs::path computer_use_screenshot_temp_path(std::string_view request_id) {
  // One mark for each character outside the file-name alphabet, not one for each of its bytes.
  std::string id;
  for (std::size_t i = 0; i < request_id.size();) {
    const char32_t c = next_utf8_scalar(request_id, i);
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                      (c >= U'0' && c <= U'9') || c == U'_';
    id += keep ? static_cast<char>(c) : '-';
  }
  return fs::temp_directory_path() / ("nuvra-computer-use-" + id + ".png");
}

std::expected<std::optional<std::string>, ActivationError> activate_boundary_target(
    const ComputerUseInteractionBoundary& b, std::string_view action) {
  const std::string mode = b.mode.value_or("");
  if (mode != "target_app" && mode != "target_window" && mode != "target_rect") {
    return std::optional<std::string>();
  }
  if (boundary_target_is_desktop_app(b)) return std::optional<std::string>();
  if (b.bundle_id == "com.nuvra.computer-use-service") return std::optional<std::string>();
  std::optional<std::string> app, bundle;
  if (!blank(b.app_name)) app = std::string(trim(*b.app_name));
  if (!blank(b.bundle_id)) {
    bundle = std::string(trim(*b.bundle_id));
  } else if (b.target_pid && *b.target_pid > 0) {
    bundle = fmt::format("windows:pid:{}", *b.target_pid);
  }
  if (!app && !bundle) return std::optional<std::string>();
  // The driver finds the window by its title hint and process id, never by these names.
  const WorkBarWindowRequest window{app, bundle, std::nullopt, std::string(action)};
  auto reply =
      connect_work_bar_driver("desktop.window.activate", build_window_activation_payload(window));
  if (!reply) {
    const auto& e = reply.error();
    if (e.kind == WorkBarDriverError::Kind::kRefusal) {
      return std::unexpected(ActivationError{e.code, e.message});
    }
    return std::unexpected(ActivationError{"target_activation_failed", e.text()});
  }
  const WorkBarWindowActivation activated = read_window_activation(*reply, window, std::nullopt);
  // Let the window manager finish the switch before input follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  return std::optional<std::string>(fmt::format("status={}; strategy={}; app={}; bundle={}",
                                                activated.status, activated.strategy,
                                                app.value_or("unknown"),
                                                bundle.value_or("unknown")));
}

std::optional<bj::object> store_gui_action_observation(
    invoke::AppHandle& app, const ComputerUseRequestEnvelope& request, std::string_view action,
    std::string_view phase, const ComputerUseInteractionBoundary& boundary,
    const std::optional<TargetVerification>& verification) {
  (void)app;
  bj::object payload{
      {"schemaVersion", 1},
      {"platform", "windows"},
      {"action", action},
      {"phase", phase},
      {"boundary", caps::boundary_to_json(boundary)},
      {"currentTarget", gui_target_to_json(observe_foreground_target())},
      {"targetVerification",
       verification ? bj::value(target_verification_to_json(*verification)) : bj::value(nullptr)},
  };
  // The pre and post records of one action keep files of their own.
  auto stored = domain::command_runs::prepare_private_evidence_dir(
      request, "gui_action_observation", "window_metadata", payload,
      fmt::format("{}-{}", action, phase));
  if (!stored) {
    NUVRA_LOG_WARN(kLog,
                   "[ComputerUse] failed to store GUI action observation: action={}; phase={}; "
                   "error={}",
                   action, phase, stored.error().text());
    return std::nullopt;
  }
  caps::ComputerUseObservationUpdate update;
  update.observation_ref = std::string(stored->at("evidenceId").as_string());
  update.kind = fmt::format("gui_action_{}", phase);
  update.session_id = boundary.session_id;
  update.window_signature = caps::computer_use_target_signature(boundary);
  if (boundary.rect) {
    update.screenshot_dims =
        caps::ScreenshotDims{clamp_u32(boundary.rect->width), clamp_u32(boundary.rect->height)};
  }
  (void)caps::record_session_observation(update);
  return std::move(*stored);
}

bj::object build_gui_action_receipt(const ComputerUseRequestEnvelope& request,
                                    std::string_view action, std::string_view public_summary,
                                    const std::optional<std::string>& private_summary,
                                    const bj::object& fields) {
  const bool blocked = action == "blocked" || action.ends_with("_failed");
  const auto from = [&](std::string_view key, bj::value fallback) {
    const bj::value* v = fields.if_contains(key);
    return v ? *v : fallback;
  };
  return bj::object{
      {"action", action},
      {"publicSummary", public_summary},
      {"privateSummary", text_or_null(private_summary)},
      {"targetMatched", from("targetMatched", !blocked)},
      {"hitTestPassed", from("hitTestPassed", nullptr)},
      {"actionPerformed", from("actionPerformed", !blocked)},
      {"verified", from("verified", !blocked)},
      {"blockerCode", from("blockerCode", blocked ? bj::value(action) : bj::value(nullptr))},
      {"admissionCategory", from("admissionCategory", nullptr)},
      {"preObservationRef", from("preObservationRef", nullptr)},
      {"postObservationRef", from("postObservationRef", nullptr)},
      {"strategy", from("strategy", nullptr)},
      {"targetSummary", from("targetSummary", nullptr)},
      {"createdAt", caps::computer_use_session_timestamp()},
      {"policy", caps::computer_use_capability_policy_json(request.capability_id)},
  };
}

bj::object build_action_receipt(const ComputerUseRequestEnvelope& request, std::string_view action,
                                std::string_view summary, std::string_view detail,
                                const bj::value& receipt_json) {
  bj::object receipt =
      build_gui_action_receipt(request, action, summary, std::string(detail), bj::object{});
  const bj::object* given = receipt_json.if_object();
  if (given != nullptr) {
    for (std::string_view key : {"targetMatched", "hitTestPassed", "actionPerformed", "verified"}) {
      const bj::value* v = given->if_contains(key);
      if (v != nullptr && v->is_bool()) receipt[key] = v->get_bool();
    }
  }
  const bj::value& performed = receipt.at("actionPerformed");
  const DeliveryBlock d =
      judge_delivery(receipt_json, performed.is_bool() && performed.get_bool());
  receipt["delivery"] = d.delivery;
  receipt["retrySafe"] = d.retry_safe;
  receipt["alreadySatisfied"] = d.already_satisfied;
  if (given != nullptr) {
    for (std::string_view key :
         {"blockerCode", "preObservationRef", "postObservationRef", "strategy", "targetSummary"}) {
      const bj::value* v = given->if_contains(key);
      if (v != nullptr && v->is_string() && !trim(v->get_string()).empty()) receipt[key] = *v;
    }
  }
  return receipt;
}

void settle_overlay_pointer(invoke::AppHandle& app, const std::optional<ComputerUseSession>& overlay,
                            std::string_view action) {
  restore_overlay_after_action(app, overlay, action);
}

void point_overlay_at(invoke::AppHandle& app, const std::optional<ComputerUseSession>& overlay,
                      std::string_view action, std::optional<std::pair<double, double>> point) {
  settle_overlay_pointer(app, overlay, action);
  if (!overlay || !point || !std::isfinite(point->first) || !std::isfinite(point->second)) return;
  if (auto desktop = desktop_of(app)) {
    (void)desktop->emit_to(
        kOverlayWindow, kOverlayPointerEvent,
        to_json_text(ComputerUseOverlayPointer{overlay->id, point->first, point->second}));
  }
}

void move_overlay_pointer(invoke::AppHandle& app, const std::optional<ComputerUseSession>& overlay,
                          std::string_view action, const std::optional<JsonRect>& frame) {
  std::optional<std::pair<double, double>> point;
  if (frame && frame->width >= 0 && frame->height >= 0) {
    point = std::pair{frame->x + frame->width * 0.5, frame->y + frame->height * 0.5};
  }
  point_overlay_at(app, overlay, action, point);
}

bj::object computer_use_intercepted_result(const ComputerUseRequestEnvelope& request,
                                           std::string_view code, std::string_view message,
                                           std::string_view detail) {
  const std::string_view shown =
      code == "target_pid_mismatch" || code == "target_intercepted" ? kInterceptText : detail;
  // A failed result never tells of an action done: whatever its code, nothing was performed.
  bj::object receipt = build_gui_action_receipt(request, code, message, std::nullopt,
                                                bj::object{{"targetMatched", false},
                                                           {"actionPerformed", false},
                                                           {"verified", false},
                                                           {"blockerCode", code}});
  return computer_use_result(request, "failed", gui_target_to_json(observe_foreground_target()),
                             std::move(receipt), bj::array{},
                             bj::object{{"code", code}, {"message", shown}, {"recoverable", true}});
}

bj::object computer_use_action_failure_result(const ComputerUseRequestEnvelope& request,
                                              std::string_view code, std::string_view message,
                                              std::string_view detail,
                                              const std::optional<bj::object>& pre) {
  bj::object result = computer_use_intercepted_result(request, code, message, detail);
  bj::object& receipt = result["receipt"].as_object();
  receipt["blockerCode"] = code;
  receipt["targetMatched"] = false;
  receipt["actionPerformed"] = false;
  receipt["verified"] = false;
  receipt["hitTestPassed"] = nullptr;
  if (pre) {
    receipt["preObservationRef"] = pre->at("evidenceId");
    result["evidenceRefs"].as_array().push_back(*pre);
  }
  return result;
}

bj::object complete_gui_action(invoke::AppHandle& app, const ComputerUseRequestEnvelope& request,
                               const ComputerUseInteractionBoundary& boundary,
                               ActionCompletion c) {
  auto checked = verify_action_target(app, request, c.verification_label);
  const TargetVerification verification =
      checked ? *checked : target_verification_error(checked.error().text());
  const auto post =
      store_gui_action_observation(app, request, c.action, "post", boundary, verification);
  const bool verified = c.step_verified && verification.verified;
  const auto ref = [](const std::optional<bj::object>& r) {
    return r ? r->at("evidenceId") : bj::value(nullptr);
  };
  c.fields["verified"] = verified;
  c.fields["targetVerification"] = target_verification_to_json(verification);
  c.fields["preObservationRef"] = ref(c.pre);
  c.fields["postObservationRef"] = ref(post);
  if (!verified) {
    auto& blocker = c.fields["blockerCode"];
    if (blocker.is_null()) blocker = "post_action_target_verification_failed";
  }
  if (c.activation) c.summary += "; targetActivation=" + *c.activation;
  c.summary += "; targetVerification=" + target_verification_summary(verification);
  bj::array evidence;
  if (c.pre) evidence.push_back(*c.pre);
  if (post) evidence.push_back(*post);
  return computer_use_result(
      request, "completed", gui_target_to_json(observe_foreground_target()),
      build_gui_action_receipt(request, c.action, c.public_summary, c.summary, c.fields),
      std::move(evidence), nullptr);
}

ActionStepFailure driver_step_failure(const WorkBarDriverError& e) {
  if (e.kind == WorkBarDriverError::Kind::kRefusal) return {e.code, e.message, {}};
  return {"os_event_failed", e.text(), {}};
}

bj::object gui_step_fields(const ComputerUseInteractionBoundary& boundary,
                           std::string_view strategy) {
  auto pid = boundary_target_pid(boundary);
  return bj::object{{"targetMatched", true},
                    {"hitTestPassed", nullptr},
                    {"actionPerformed", true},
                    {"verified", true},
                    {"blockerCode", nullptr},
                    {"strategy", strategy},
                    {"targetSummary", pid ? bj::value(fmt::format("pid={}", *pid))
                                          : bj::value(nullptr)}};
}

Result<bj::object> run_action_frame(
    invoke::AppHandle& app, const ComputerUseRequestEnvelope& request,
    const ComputerUseInteractionBoundary& boundary, const ActionLabels& labels,
    const std::function<std::expected<ActionStepDone, ActionStepFailure>()>& step,
    std::optional<std::pair<double, double>> pointer) {
  const auto before = caps::read_computer_use_session();
  hide_overlay_for_action(app);
  auto activation = activate_boundary_target(boundary, labels.activation_label);
  if (!activation) {
    restore_overlay_after_action(app, before, labels.activation_restore_label);
    return computer_use_intercepted_result(request, activation.error().code,
                                           labels.activation_refusal, activation.error().message);
  }
  const auto pre = store_gui_action_observation(app, request, labels.observation_action, "pre",
                                                boundary, std::nullopt);
  auto done = step();
  restore_overlay_after_action(app, before, labels.restore_label);
  if (pointer && before && std::isfinite(pointer->first) && std::isfinite(pointer->second)) {
    if (auto desktop = desktop_of(app)) {
      (void)desktop->emit_to(
          kOverlayWindow, kOverlayPointerEvent,
          to_json_text(ComputerUseOverlayPointer{before->id, pointer->first, pointer->second}));
    }
  }
  if (!done) {
    if (!labels.log_name.empty()) {
      NUVRA_LOG_WARN(kLog, "[ComputerUse] {} failed: code={}; message={}; {}", labels.log_name,
                     done.error().code, done.error().message, done.error().log_detail);
    }
    return computer_use_action_failure_result(request, done.error().code, labels.step_failure,
                                              done.error().message, pre);
  }
  ActionCompletion c;
  c.action = std::string(labels.observation_action);
  c.verification_label = std::string(labels.verification_label);
  c.public_summary = std::string(labels.public_summary);
  c.summary = std::move(done->summary);
  c.activation = *activation;
  c.pre = pre;
  c.fields = std::move(done->fields);
  bj::object result = complete_gui_action(app, request, boundary, std::move(c));
  if (!labels.log_name.empty()) {
    const auto& summary = result.at("receipt").at("privateSummary");
    NUVRA_LOG_INFO(kLog, "[ComputerUse] {} completed: {}", labels.log_name,
                   summary.is_string() ? std::string(summary.get_string()) : std::string());
  }
  return result;
}

}  // namespace nuvra::commands::computer_use
