// Whether one computer-use request may run: the capability looked up in the catalogue, the
// request id, desktop mode and the work bar's input desktop, the system permissions, the
// confirmation or workflow approval it needs, and its hot-zone boundary, folded into one
// decision with every reason found. Also the boundary tests the evaluation shares with the
// later gates, and the window-local coordinate conversions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/computer_use.h"
#include "domain/workflow_capabilities/computer_use_catalog.h"
#include "utils/record.h"

namespace nuvra::domain::workflow_capabilities {

enum class ComputerUseDecision : std::uint8_t {
  kAllowed,
  kNeedsPermission,
  kNeedsConfirmation,
  kNeedsWorkflowApproval,
  kBlocked
};
NUVRA_STRING_ENUM(ComputerUseDecision, "ComputerUseDecision",
                  value(ComputerUseDecision::kAllowed, "allowed"),
                  value(ComputerUseDecision::kNeedsPermission, "needs_permission"),
                  value(ComputerUseDecision::kNeedsConfirmation, "needs_confirmation"),
                  value(ComputerUseDecision::kNeedsWorkflowApproval, "needs_workflow_approval"),
                  value(ComputerUseDecision::kBlocked, "blocked"))
// "Allowed", "NeedsPermission", ... as logs and summaries name them.
std::string_view computer_use_decision_display_name(ComputerUseDecision decision);

struct ComputerUsePolicyReason {
  std::string code;
  std::string severity;  // "error" or "warning"
  std::string message;
  friend bool operator==(const ComputerUsePolicyReason&, const ComputerUsePolicyReason&) = default;
};
NUVRA_RECORD(ComputerUsePolicyReason, "ComputerUsePolicyReason", field("code", &T::code),
             field("severity", &T::severity), field("message", &T::message))

struct ComputerUseConfirmationPrompt {
  std::string title;
  std::string description;
  std::string target_summary;
  std::optional<std::string> input_preview;
  bool destructive = false;
  std::optional<std::string> preview_hash;
};
NUVRA_RECORD(ComputerUseConfirmationPrompt, "ComputerUseConfirmationPrompt",
             field("title", &T::title), field("description", &T::description),
             field("targetSummary", &T::target_summary), field("inputPreview", &T::input_preview),
             field("destructive", &T::destructive), field("previewHash", &T::preview_hash))

struct ComputerUsePolicyDecision {
  std::string request_id;
  std::string capability_id;
  ComputerUseDecision decision = ComputerUseDecision::kBlocked;
  std::vector<ComputerUsePolicyReason> reasons;
  std::vector<ComputerUseSystemPermission> required_system_permissions;
  std::vector<ComputerUseSystemPermission> missing_system_permissions;
  std::optional<ComputerUseConfirmationPrompt> confirmation_prompt;
  ComputerUseSensitivity sensitivity{};
  ComputerUseArtifactPolicy artifact_policy{};
  ComputerUseCloudSyncPolicy cloud_sync_policy{};
  ComputerUseSharePolicy share_policy{};
  bool has_reason(std::string_view code) const;
};
NUVRA_RECORD(ComputerUsePolicyDecision, "ComputerUsePolicyDecision",
             field("requestId", &T::request_id), field("capabilityId", &T::capability_id),
             field("decision", &T::decision), field("reasons", &T::reasons),
             field("requiredSystemPermissions", &T::required_system_permissions),
             field("missingSystemPermissions", &T::missing_system_permissions),
             field("confirmationPrompt", &T::confirmation_prompt),
             field("sensitivity", &T::sensitivity), field("artifactPolicy", &T::artifact_policy),
             field("cloudSyncPolicy", &T::cloud_sync_policy),
             field("sharePolicy", &T::share_policy))

// The reply of the work bar's "desktop.permissions.probe", or nothing when the request failed
// in any way (no work bar, time-out, refusal, unreadable reply).
using WorkBarPermissionsProbe = std::function<std::optional<boost::json::value>()>;

// Never fails: every problem is a reason. The probe is asked only for a desktop capability in
// desktop mode.
ComputerUsePolicyDecision evaluate_computer_use_request(const ComputerUseRequestEnvelope& request,
                                                        const WorkBarPermissionsProbe& probe);
// The same against a catalogue of the caller's.
ComputerUsePolicyDecision evaluate_computer_use_request(
    const ComputerUseRequestEnvelope& request, const WorkBarPermissionsProbe& probe,
    const std::vector<ComputerUseCapabilityDescriptor>& catalog);

// The request checks a controlled command is admitted by: the evaluation above without the
// work bar's input desktop (a command does not touch the desktop), its decision named as the
// command runner names it: none when allowed, "permission_missing", "confirmation_required",
// "approval_required", or "active_session_required" for a blocked request; and the codes of its
// reasons in their order.
struct ComputerUseRequestEvaluation {
  std::optional<std::string> decision;
  std::vector<std::string> issues;
};
ComputerUseRequestEvaluation computer_use_request_error(const ComputerUseRequestEnvelope& request);

// Trimmed, with the catalogue's aliases ("computer.element.setValue", ...) made canonical.
std::string fold_computer_use_capability_alias(std::string_view capability_id);
std::optional<ComputerUseCapabilityDescriptor> find_computer_use_capability(
    std::string_view capability_id);
// The receipt's evidence policy of the capability (after alias folding): {"sensitivity",
// "artifactPolicy", "cloudSyncPolicy", "sharePolicy"}; none, none, never, never when the
// catalogue does not know it.
boost::json::object computer_use_capability_policy_json(std::string_view capability_id);

// A name of the desktop program itself: contains "nuvra" or is the overlay window's label.
bool names_nuvra_surface(std::optional<std::string_view> name);
// Locked, visible to the user, and its mode's target named.
bool boundary_is_locked_and_visible(const ComputerUseInteractionBoundary& boundary);
bool boundary_targets_nuvra_surface(const ComputerUseInteractionBoundary& boundary);
// The boundary names the active session, which has the same mode and is locked and visible.
bool boundary_matches_active_session(const ComputerUseInteractionBoundary& boundary);

// The app the request targets (the boundary's, else "bundleId", "appName" or "app", "path" of
// the input) is one the user authorized.
bool computer_use_request_target_authorized(const ComputerUseRequestEnvelope& request);
bool computer_use_target_app_authorized(const ComputerUseInteractionBoundary& boundary);

// A point in the rectangle's own coordinates: finite, 0 <= x < width, 0 <= y < height.
bool point_in_boundary_rect(const std::optional<ComputerUseBoundaryRect>& rect, double x, double y);
struct ScreenPoint {
  double x = 0, y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};
// "coordinate_out_of_boundary" for a point outside the rectangle or without one.
std::expected<ScreenPoint, std::string> window_local_point_to_screen(
    const std::optional<ComputerUseBoundaryRect>& rect, ScreenPoint point);
std::expected<std::pair<ScreenPoint, ScreenPoint>, std::string> window_local_drag_to_screen(
    const std::optional<ComputerUseBoundaryRect>& rect, ScreenPoint from, ScreenPoint to);

}  // namespace nuvra::domain::workflow_capabilities
