// The desktop's own Computer Use session over the one process-wide store: starting a session
// with the cross-process lock file, pausing, resuming and aborting it, checking that the
// session still faces its bound target, keeping its latest observation, and the gate every GUI
// action passes before it touches the desktop.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/computer_use.h"

namespace nuvra::domain::workflow_capabilities {

inline constexpr std::string_view kSessionStoreUnavailable =
    "Computer Use session store is unavailable.";
inline constexpr std::uint64_t kObservationFreshMillis = 30000;

// "unix-ms:<milliseconds since the epoch>".
std::string computer_use_session_timestamp();
// Unreadable, or more than 30,000 ms in the past (a stamp in the future is fresh).
bool observation_is_stale(std::string_view stamp);
// "<appName>|<bundleId>|<windowTitle>", "-" for a blank part, then "|pid=<n>" for a pid > 0.
std::string computer_use_target_signature(const ComputerUseInteractionBoundary& boundary);
// False only when both are present and equal.
bool target_signature_changed(const std::optional<std::string>& bound,
                              const std::optional<std::string>& current);
// "read", "click" or "full" by the target's names.
std::string classify_app_policy_tier(const ComputerUseInteractionBoundary& boundary);

boost::json::object boundary_to_json(const ComputerUseInteractionBoundary& boundary);
boost::json::object computer_use_session_to_json(const ComputerUseSession& session);

struct ComputerUseSessionStartInput {
  std::optional<std::string> session_id;
  std::string caller = "chat";
  std::string mode = "desktop";
  ComputerUseInteractionBoundary boundary;
};

// The session, its lock file taken; the error texts are the refusals of a start.
std::expected<ComputerUseSession, std::string> acquire_computer_use_session_lock(
    const ComputerUseSessionStartInput& input);
// True when this process's lock (of that session, when one is named) was deleted.
std::expected<bool, std::string> release_computer_use_session_lock(
    std::optional<std::string_view> session_id);

// A copy of the stored session whatever its status.
std::optional<ComputerUseSession> read_computer_use_session();
// "active", "paused" or "aborted". A session of another id, or an aborted one asked for anything
// but another abort, is answered unchanged.
std::expected<std::optional<ComputerUseSession>, std::string> set_computer_use_session_status(
    std::optional<std::string_view> session_id, std::optional<std::string_view> reason,
    std::string_view status);

// What a chat turn's clean-up did: the session it ended (now cleared from the store), the
// active one it left alone (another caller's, or another id), or none.
struct TurnCleanup {
  std::optional<ComputerUseSession> session;
  bool ended = false;
};
// Ends the named session, or without a name the active session of a chat caller: aborted
// (unless it already was) with `reason`, else "turn_cleanup", cleared and its lock released.
// With no session stored only the lock of the named session is released.
std::expected<TurnCleanup, std::string> cleanup_computer_use_session_after_turn(
    std::optional<std::string_view> session_id, std::optional<std::string_view> reason);

enum class ActiveTargetDecision { kUnchanged, kRefused, kAborted };
struct ActiveTargetValidation {
  ActiveTargetDecision decision = ActiveTargetDecision::kRefused;
  std::string code;
  std::string message;
  std::optional<ComputerUseSession> session;
  std::optional<std::string> bound_target_signature;
  std::optional<std::string> current_target_signature;
};
// A changed target aborts the session (and gives back its lock file) on the spot.
std::expected<ActiveTargetValidation, std::string> validate_active_session_target(
    std::optional<std::string_view> expected_session_id,
    const std::optional<std::string>& current_signature,
    const std::optional<std::string>& change_reason, bool allow_paused);

std::expected<std::optional<ComputerUseSession>, std::string> set_session_app_policy_tier(
    std::optional<std::string_view> session_id, std::string_view tier);

struct ComputerUseObservationUpdate {
  std::string observation_ref;
  std::string kind;
  std::optional<std::string> session_id;
  std::optional<std::string> window_signature;
  std::optional<boost::json::value> driver_diagnostics;
  std::optional<ScreenshotDims> screenshot_dims;
};
// Observations around a GUI action ("gui_action_*") never renew the freshness of the last one.
std::expected<std::optional<ComputerUseSession>, std::string> record_session_observation(
    const ComputerUseObservationUpdate& update);

// Stores a new boundary rectangle of the session's followed window; none when nothing changed.
std::expected<std::optional<ComputerUseSession>, std::string> update_followed_window_rect(
    std::string_view session_id, const ComputerUseBoundaryRect& rect);

struct GuiActionBlock {
  std::string code;
  std::string message;
  friend bool operator==(const GuiActionBlock&, const GuiActionBlock&) = default;
};
bool capability_allowed_for_app_tier(std::string_view tier, std::string_view capability_id);
std::string resolve_app_policy_tier(const ComputerUseInteractionBoundary& boundary,
                                    const std::optional<std::string>& requested);
std::optional<GuiActionBlock> check_windows_driver_safety(
    const std::optional<boost::json::value>& diagnostics);
// The tier the action may use, or why it may not run.
std::expected<std::string, GuiActionBlock> check_gui_target_boundary(
    std::string_view capability_id, const ComputerUseInteractionBoundary& boundary,
    const std::optional<std::string>& requested_tier,
    const std::optional<std::string>& expected_window_signature);

}  // namespace nuvra::domain::workflow_capabilities
