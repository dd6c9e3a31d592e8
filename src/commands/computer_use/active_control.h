// The gate and the frame around every computer-use action of the desktop: the foreground
// window as a target, the session's current target signature, the preflight, the hot-zone
// overlay window that frames the boundary, the practice window, and the shared pieces of an
// action (activation, private "pre"/"post" observations, failure and completed results).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/computer_use/work_bar_driver.h"
#include "domain/workflow_capabilities/computer_use_evaluation.h"
#include "domain/workflow_capabilities/computer_use_session.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::invoke {
class AppHandle;
}
namespace nuvra::desktop_lifecycle {
class DesktopShell;
}

namespace nuvra::commands::computer_use {

namespace caps = domain::workflow_capabilities;

inline constexpr std::string_view kOverlayWindow = "computer-use-overlay";
inline constexpr std::string_view kHarnessWindow = "computer-use-harness";
inline constexpr std::string_view kSessionOverlayEvent = "computer-use://session-overlay-updated";
inline constexpr std::string_view kOverlayPointerEvent = "computer-use://overlay-pointer";

// The payload of kOverlayPointerEvent.
struct ComputerUseOverlayPointer {
  std::string session_id;
  double x = 0;
  double y = 0;
};
NUVRA_RECORD(ComputerUseOverlayPointer, "ComputerUseOverlayPointer",
             field("sessionId", &T::session_id), field("x", &T::x), field("y", &T::y))

// --- the foreground window ---

// The target of the focused window: its executable's file name (else its title) as app name,
// "windows:pid:<pid>" as bundle id, its title, the executable's path as file label.
std::optional<caps::ComputerUseActionTarget> observe_foreground_target();
boost::json::value gui_target_to_json(const std::optional<caps::ComputerUseActionTarget>& target);
// The focused window's frame when that window is the boundary's target.
std::optional<caps::ComputerUseBoundaryRect> locate_boundary_target_window(
    const caps::ComputerUseInteractionBoundary& boundary);

// The window "main" in physical pixels, read on the main thread.
struct MainWindowGeometry {
  double outer_x = 0, outer_y = 0, outer_width = 0, outer_height = 0;
  double inner_x = 0, inner_y = 0, inner_width = 0, inner_height = 0;
  double scale_factor = 1.0;
};
// Only the first failing read is reported ("main_window_unavailable" when there is no such
// window); a scale factor that is not a positive finite number reads as 1.0.
Result<MainWindowGeometry> read_main_window_geometry(desktop_lifecycle::DesktopShell& desktop);

struct MainWindowBounds {
  caps::ComputerUseBoundaryRect outer, inner;
  double scale_factor = 1.0;
};
// The geometry read on the main thread: "computer_use_main_thread_dispatch_failed: ..." when it
// cannot be posted there, "computer_use_main_thread_result_failed: ..." when no answer came.
Result<MainWindowBounds> read_main_window_bounds(invoke::AppHandle& app);
boost::json::object main_window_bounds_json(const MainWindowBounds& bounds);

// --- target checks ---

struct TargetSignatureResolution {
  std::optional<std::string> signature;
  std::optional<std::string> reason;
};
TargetSignatureResolution resolve_target_signature_rect(invoke::AppHandle& app,
                                                        std::optional<std::string_view> session_id,
                                                        std::string_view stage, bool allow_paused);

struct TargetVerification {
  bool verified = false;
  std::string reason_code;
  std::string message;
  std::optional<std::string> expected_signature;
  std::optional<std::string> actual_signature;
};
Result<TargetVerification> verify_action_target(invoke::AppHandle& app,
                                                const caps::ComputerUseRequestEnvelope& request,
                                                std::string_view label);
TargetVerification target_verification_error(std::string_view error);
boost::json::object target_verification_to_json(const TargetVerification& verification);
std::string target_verification_summary(const TargetVerification& verification);

// --- preflight ---

// The refusal code of a decision that is not "allowed".
std::string preflight_refusal_code(const caps::ComputerUsePolicyDecision& report);
std::string format_preflight_summary(const caps::ComputerUsePolicyDecision& report,
                                     std::string_view message);

struct PreflightProceed {};
struct PreflightBlocked {
  boost::json::object result;
};
struct PreflightError {
  std::string text;
};
using PreflightOutcome = std::variant<PreflightProceed, PreflightBlocked, PreflightError>;
PreflightOutcome run_computer_use_preflight(invoke::AppHandle& app,
                                            const caps::ComputerUseRequestEnvelope& request);
// The request checks alone (the observations run no target validation): the report, or the
// blocked result whose message leads with `refusal`.
std::expected<caps::ComputerUsePolicyDecision, boost::json::object> run_request_checks(
    const caps::ComputerUseRequestEnvelope& request, std::string_view refusal);
// The preflight as a command answers it: its blocked result or its error text; none to go on.
std::optional<Result<boost::json::object>> preflight_answer(
    invoke::AppHandle& app, const caps::ComputerUseRequestEnvelope& request);

// A Computer Use result; "appState" only when given.
boost::json::object computer_use_result(const caps::ComputerUseRequestEnvelope& request,
                                        std::string_view status, boost::json::value target,
                                        boost::json::object receipt, boost::json::array evidence,
                                        boost::json::value error,
                                        std::optional<boost::json::value> app_state = std::nullopt);

// --- the overlay ---

struct OverlayPlacement {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const OverlayPlacement&, const OverlayPlacement&) = default;
};
// 8 pixels outside the rectangle on every side, never smaller than 96 x 64.
OverlayPlacement overlay_placement(const caps::ComputerUseBoundaryRect& rect);
bool session_shows_overlay(const caps::ComputerUseSession& session);

Status ensure_session_overlay(invoke::AppHandle& app, const caps::ComputerUseSession& session);
void hide_overlay_for_action(invoke::AppHandle& app);
// Hidden and moved far off every screen, so a capture never shows the frame.
void park_overlay_for_capture(invoke::AppHandle& app);
// The session copy when there is one (the overlay placed), none after hiding it.
Result<std::optional<caps::ComputerUseSession>> sync_computer_use_overlay(
    invoke::AppHandle& app, const std::optional<caps::ComputerUseSession>& session);
void sync_escape_abort_shortcut(invoke::AppHandle& app);
bool escape_abort_shortcut_registered();
// At start-up, in this order: the overlay window is hidden (on the main thread, waited for),
// the Escape abort shortcut goes when it is registered, a session of this process is aborted
// with "app_startup_cleanup", and a lock left by an ended program is deleted. Logs; never fails.
void cleanup_computer_use_on_startup(invoke::AppHandle& app);
// Logs a failure; never fails.
void restore_overlay_after_action(invoke::AppHandle& app,
                                  const std::optional<caps::ComputerUseSession>& before,
                                  std::string_view label);

// Whether the rectangle overlaps the outer rectangle of the main window (both finite with a
// positive size); false when the main window cannot be read.
bool lies_on_main_window(invoke::AppHandle& app, const caps::ComputerUseBoundaryRect& rect);
// Gives workflow sessions (the GUI nodes) this desktop's own-window check and its overlay.
void install_workflow_session_desktop(const std::shared_ptr<invoke::AppHandle>& app);

// --- session commands ---

Result<caps::ComputerUseSession> start_computer_use_session(
    invoke::AppHandle& app, caps::ComputerUseSessionStartInput input);
Result<std::optional<caps::ComputerUseSession>> resume_computer_use_session(
    invoke::AppHandle& app, std::optional<std::string> session_id,
    std::optional<std::string> reason);
Result<std::optional<caps::ComputerUseSession>> change_computer_use_session_status(
    invoke::AppHandle& app, std::optional<std::string> session_id,
    std::optional<std::string> reason, std::string_view status);
// http, https and file; obsidian only for "computer.app.open" of the Obsidian app.
bool open_target_url_allowed(std::string_view url, std::string_view capability_id,
                             const boost::json::value& input);
Result<caps::ComputerUseInteractionBoundary> open_computer_use_harness_window(
    invoke::AppHandle& app);

// --- the action frame ---

bool boundary_target_is_desktop_app(const caps::ComputerUseInteractionBoundary& boundary);
std::optional<std::uint32_t> boundary_target_pid(
    const caps::ComputerUseInteractionBoundary& boundary);
std::filesystem::path computer_use_screenshot_temp_path(std::string_view request_id);

struct ActivationError {
  std::string code;
  std::string message;
};
// The activation summary, none when nothing needed activating, or the refusal.
std::expected<std::optional<std::string>, ActivationError> activate_boundary_target(
    const caps::ComputerUseInteractionBoundary& boundary, std::string_view action);

// The evidence reference {"evidenceId","kind","sensitivity","storage"}, none when it could not
// be stored.
std::optional<boost::json::object> store_gui_action_observation(
    invoke::AppHandle& app, const caps::ComputerUseRequestEnvelope& request,
    std::string_view action, std::string_view phase,
    const caps::ComputerUseInteractionBoundary& boundary,
    const std::optional<TargetVerification>& verification);

boost::json::object build_gui_action_receipt(const caps::ComputerUseRequestEnvelope& request,
                                             std::string_view action,
                                             std::string_view public_summary,
                                             const std::optional<std::string>& private_summary,
                                             const boost::json::object& fields);
// The result receipt of an action from the receipt JSON the action built: the flags that are
// booleans there and the texts that are not blank replace the plain outcome's, and the delivery
// block is judged from it.
boost::json::object build_action_receipt(const caps::ComputerUseRequestEnvelope& request,
                                         std::string_view action, std::string_view summary,
                                         std::string_view detail,
                                         const boost::json::value& receipt_json);
// Back to the session's overlay after an action; then, for a finite point, the pointer there.
void settle_overlay_pointer(invoke::AppHandle& app,
                            const std::optional<caps::ComputerUseSession>& overlay,
                            std::string_view action);
void point_overlay_at(invoke::AppHandle& app,
                      const std::optional<caps::ComputerUseSession>& overlay,
                      std::string_view action, std::optional<std::pair<double, double>> point);
// The pointer at the centre of a frame whose width and height are not negative.
void move_overlay_pointer(invoke::AppHandle& app,
                          const std::optional<caps::ComputerUseSession>& overlay,
                          std::string_view action, const std::optional<JsonRect>& frame);
boost::json::object computer_use_intercepted_result(const caps::ComputerUseRequestEnvelope& request,
                                                    std::string_view code, std::string_view message,
                                                    std::string_view detail);
boost::json::object computer_use_action_failure_result(
    const caps::ComputerUseRequestEnvelope& request, std::string_view code,
    std::string_view message, std::string_view detail,
    const std::optional<boost::json::object>& pre);

// Verification, "post" observation, receipt fields and the completed result of a step that
// succeeded. `summary` is the private summary so far; `fields` the step's receipt object.
struct ActionCompletion {
  std::string action;  // the observation and receipt action
  std::string verification_label;
  std::string public_summary;
  std::string summary;
  boost::json::object fields;
  bool step_verified = true;
  std::optional<std::string> activation;
  std::optional<boost::json::object> pre;
};
boost::json::object complete_gui_action(invoke::AppHandle& app,
                                        const caps::ComputerUseRequestEnvelope& request,
                                        const caps::ComputerUseInteractionBoundary& boundary,
                                        ActionCompletion completion);

// The labels and texts of one kind of action.
struct ActionLabels {
  std::string_view observation_action;
  std::string_view activation_label;
  std::string_view restore_label;
  std::string_view activation_restore_label;
  std::string_view verification_label;
  std::string_view activation_refusal;
  std::string_view step_failure;
  std::string_view public_summary;
  // "text input", "coordinate click", ...: the name its failure and completion are logged
  // under; empty for actions that log neither.
  std::string_view log_name;
};
struct ActionStepDone {
  std::string summary;  // before the activation and verification parts
  boost::json::object fields;
};
struct ActionStepFailure {
  std::string code;
  std::string message;
  std::string log_detail;  // what the failure line ends with after the message
};
// From the overlay hidden to the completed or failed result; `step` is the one driver request.
// With a pointer, the overlay shows it at that screen position once it is back.
Result<boost::json::object> run_action_frame(
    invoke::AppHandle& app, const caps::ComputerUseRequestEnvelope& request,
    const caps::ComputerUseInteractionBoundary& boundary, const ActionLabels& labels,
    const std::function<std::expected<ActionStepDone, ActionStepFailure>()>& step,
    std::optional<std::pair<double, double>> pointer = std::nullopt);
// The base receipt fields of a completed GUI step.
boost::json::object gui_step_fields(const caps::ComputerUseInteractionBoundary& boundary,
                                    std::string_view strategy);
ActionStepFailure driver_step_failure(const WorkBarDriverError& error);

}  // namespace nuvra::commands::computer_use
