// Computer use as the workflow GUI nodes see it: the request envelope of one action, its
// result and receipt with their JSON forms, the observed application state, the process-wide
// session store, and the three calls (open, observe, set a value) over the desktop's
// accessibility tree.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::workflow_capabilities {

struct ComputerUseBoundaryRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const ComputerUseBoundaryRect&, const ComputerUseBoundaryRect&) = default;
};
// Any JSON number for each field; the checks that use the rectangle judge its size themselves.
NUVRA_RECORD(ComputerUseBoundaryRect, "ComputerUseBoundaryRect", field("x", &T::x),
             field("y", &T::y), field("width", &T::width), field("height", &T::height))

struct ComputerUseInteractionBoundary {
  // The hot-zone session and its mode, as a command request names them.
  std::optional<std::string> session_id;
  std::optional<std::string> mode;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  bool authorized = false;
  std::optional<std::string> authorized_at;
  std::optional<std::string> window_title;
  std::optional<std::int64_t> target_pid;
  std::optional<ComputerUseBoundaryRect> rect;
  bool locked = false;
  bool user_visible = false;
  friend bool operator==(const ComputerUseInteractionBoundary&,
                         const ComputerUseInteractionBoundary&) = default;
};

struct ComputerUseConfirmation {
  bool confirmed = false;
  std::optional<std::string> confirmed_by;
  std::optional<std::string> confirmed_at;
  std::optional<std::string> preview_hash;
  std::optional<std::string> approval_record_id;
  friend bool operator==(const ComputerUseConfirmation&, const ComputerUseConfirmation&) = default;
};

struct ComputerUseApprovalEvidence {
  std::string approval_ref;
  std::string approver;
  std::string approved_at;
  friend bool operator==(const ComputerUseApprovalEvidence&,
                         const ComputerUseApprovalEvidence&) = default;
};

// The request of one computer-use action: `capability_id` names the action
// ("computer.app.open", "computer.app.state", "computer.element.set_value") and `input` holds
// its parameters.
struct ComputerUseRequestEnvelope {
  std::string request_id;
  std::string capability_id;
  std::optional<std::string> run_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_node_id;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
  boost::json::value input;
  std::optional<ComputerUseConfirmation> confirmation;
  std::optional<ComputerUseInteractionBoundary> interaction_boundary;
  std::optional<ComputerUseApprovalEvidence> approval;
  std::string mode = "desktop";  // "desktop", "browser" or "cloud"
  std::string caller;            // "chat", "workflow", "project_action", ...
};

inline constexpr std::string_view kComputerUseCallers[] = {
    "chat", "workflow", "project_action", "quick_entry", "companion", "settings_test"};
inline constexpr std::string_view kComputerUseModes[] = {"desktop", "browser", "cloud"};

// The object form of a record that came as an object, or as an array of exactly its fields in
// order (a null element is an absent field, except `keeps_null`, whose null is a value).
Result<boost::json::object> read_record_object(const boost::json::value& value,
                                               std::string_view record,
                                               std::span<const std::string_view> fields,
                                               std::string_view keeps_null = {});
// One of `names` under `key`: the name's text, or an object whose one key is the name with a
// null value; another name is an "unknown variant" listing them.
Result<std::string> read_named_variant(const boost::json::object& object, std::string_view key,
                                       std::span<const std::string_view> names);

// camelCase keys, or the twelve fields as an array in declaration order; "requestId",
// "capabilityId", "input", "caller" and "mode" are required ("missing field `<key>`"), and so
// is "confirmed" of a confirmation (its other four are each text or null); unknown keys are
// ignored.
Result<ComputerUseRequestEnvelope> read_command_envelope(const boost::json::value& value);
// An interaction boundary, object or nine fields in order: "mode" (one of the five boundary
// modes), "locked" and "userVisible" required, "targetPid" a signed 32-bit number.
Result<ComputerUseInteractionBoundary> read_interaction_boundary(const boost::json::value& value);

// What a workflow's GUI request carries into every envelope it makes.
struct WorkflowComputerUseContext {
  const workflow::WorkflowRun& run;
  const workflow::WorkflowNode& node;
  std::optional<ComputerUseConfirmation> confirmation;
  std::optional<ComputerUseInteractionBoundary> interaction_boundary;
  std::optional<ComputerUseApprovalEvidence> approval;
};

// A pure copy of the context: mode "desktop", caller "workflow".
ComputerUseRequestEnvelope build_workflow_computer_use_envelope(
    const WorkflowComputerUseContext& context, std::string request_id, std::string capability_id,
    boost::json::value input);

struct ReceiptDataPolicy {
  enum class Sensitivity {
    kNone,
    kLocalPath,
    kClipboardText,
    kWindowMetadata,
    kScreenshot,
    kCommandOutput,
    kSecretRisk
  } sensitivity = Sensitivity::kNone;
  enum class ArtifactPolicy {
    kNone,
    kPrivateRunEvidence,
    kCandidateOnly,
    kPromoteOnUserSave,
    kPromoteOnWorkflowOutput
  } artifact_policy = ArtifactPolicy::kNone;
  enum class CloudSyncPolicy {
    kNever,
    kMetadataOnly,
    kUserOptIn
  } cloud_sync_policy = CloudSyncPolicy::kNever;
  enum class SharePolicy { kNever, kUserOptInAfterPromotion } share_policy = SharePolicy::kNever;
};

enum class ReceiptDelivery { kDeliveredVerified, kDeliveredUnverified, kNotDelivered };

struct ComputerUseActionTarget {
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  std::optional<std::string> url;
  std::optional<std::string> file_path_label;
};

struct ComputerUseActionReceipt {
  std::string action;
  std::string public_summary;
  std::optional<std::string> private_summary;
  bool target_matched = false;
  std::optional<bool> hit_test_passed;
  bool action_performed = false;
  bool verified = false;
  std::optional<std::string> blocker_code;
  std::optional<std::string> admission_category;
  std::optional<std::string> pre_observation_ref;
  std::optional<std::string> post_observation_ref;
  std::optional<std::string> strategy;
  std::optional<std::string> target_summary;
  std::string created_at;
  ReceiptDataPolicy policy;
  ReceiptDelivery delivery = ReceiptDelivery::kNotDelivered;
  bool retry_safe = false;
  bool already_satisfied = false;
};

boost::json::object gui_action_target_to_json(const ComputerUseActionTarget& target);
boost::json::object computer_use_receipt_to_json(const ComputerUseActionReceipt& receipt);
void receipt_delivery_fields_to_json(const ComputerUseActionReceipt& receipt,
                                     boost::json::object& out);

struct ComputerUseFailure {
  std::string code;
  std::string message;
};

struct ComputerUseResult {
  bool success = false;
  std::optional<ComputerUseFailure> error;
  std::string summary;
  std::optional<ComputerUseActionReceipt> receipt;
  std::optional<ComputerUseActionTarget> target;
  std::optional<boost::json::value> app_state;  // observations only
};

struct AppStateFrameResult {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct AppStateElementResult {
  std::string element_id;
  std::string role;
  std::optional<std::string> label;
  std::optional<std::string> identifier;
  std::optional<std::string> value_summary;
  std::optional<AppStateFrameResult> frame;
  std::vector<std::string> actions;
  bool enabled = false;
  bool focused = false;
  bool selected = false;
  std::vector<AppStateElementResult> children;
};

struct AppStateResult {
  std::string state_id;
  std::string window_signature;
  std::optional<std::string> app_name;
  std::int64_t process_id = 0;
  std::optional<std::string> window_title;
  std::optional<AppStateFrameResult> window_frame;
  std::vector<AppStateElementResult> elements;
  std::size_t related_window_count = 0;
  std::size_t redacted_count = 0;
};

// The JSON form an observation returns, and its decoding (the error is the decoder's text).
boost::json::value app_state_to_json(const AppStateResult& state);
std::expected<AppStateResult, std::string> decode_app_state(const boost::json::value& json);
std::size_t count_app_state_elements(const AppStateResult& state);

struct ScreenshotDims {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenshotDims&, const ScreenshotDims&) = default;
};
NUVRA_RECORD(ScreenshotDims, "ScreenshotDims", field("width", &T::width),
             field("height", &T::height))

// The latest observation of a session's target.
struct ComputerUseObservationSummary {
  std::string observation_ref;
  std::string kind;
  std::optional<std::string> window_signature;
  std::string captured_at;  // "unix-ms:<n>"
  std::optional<ScreenshotDims> screenshot_dims;
  std::optional<boost::json::value> driver_diagnostics;
  friend bool operator==(const ComputerUseObservationSummary&,
                         const ComputerUseObservationSummary&) = default;
};
NUVRA_RECORD(ComputerUseObservationSummary, "ComputerUseObservationSummary",
             field("observationRef", &T::observation_ref), field("kind", &T::kind),
             field("windowSignature", &T::window_signature), field("capturedAt", &T::captured_at),
             field("screenshotDims", &T::screenshot_dims),
             field("driverDiagnostics", &T::driver_diagnostics).omit_if_none())

// The process-wide session.
struct ComputerUseSession {
  std::string id;
  ComputerUseInteractionBoundary boundary;
  std::string started_at;
  bool requires_id_to_end = false;
  std::optional<std::string> end_reason;
  // "active", "paused" or "aborted"; an aborted session stays stored until the next start.
  std::string status = "active";
  std::string caller = "workflow";
  std::string mode = "desktop";
  std::optional<std::string> target_signature;
  std::string app_policy_tier = "full";
  std::optional<std::string> selected_display_id;
  std::optional<ComputerUseObservationSummary> last_observation;
  std::uint32_t hidden_window_count = 0;
  bool clipboard_stashed = false;
  bool stop_requested = false;
  std::uint8_t target_rebind_count = 0;
  bool overlay_visible = true;
  std::string created_at;  // "unix-ms:<n>", as the three below
  std::string updated_at;
  std::optional<std::string> paused_at;
  std::optional<std::string> aborted_at;
  std::optional<std::string> reason;
};

// The one store of the process: held only for copies and read-modify-write, never across a
// driver request or a launch.
std::mutex& computer_use_store_mutex();
std::optional<ComputerUseSession>& computer_use_store_slot();

// The stored session unless it was aborted.
std::optional<ComputerUseSession> active_computer_use_session();
// Fails when another session that is not aborted is stored, the boundary has no rectangle, the
// installed desktop refuses the boundary ("computer_use_target_nuvra_surface_blocked") or its
// overlay does not show ("overlay_start_failed: <why>", and no session is left stored).
std::expected<ComputerUseSession, std::string> start_computer_use_session(
    std::string session_id, ComputerUseInteractionBoundary boundary);
// Ends the active session when it is the caller's (or no id is given and the session allows
// that) and takes its overlay away; another's session is returned untouched. None when no
// session was active.
std::expected<std::optional<ComputerUseSession>, std::string> end_computer_use_session(
    std::optional<std::string_view> session_id, std::optional<std::string_view> reason);
std::expected<std::optional<ComputerUseSession>, std::string> close_computer_use_session(
    std::string_view session_id, std::string_view reason);

// The three actions a workflow GUI node uses; the default answers through the desktop's
// accessibility tree, tests install another with install_computer_use_calls.
class ComputerUseCalls {
 public:
  virtual ~ComputerUseCalls() = default;
  virtual std::expected<ComputerUseResult, std::string> open_target(
      const ComputerUseRequestEnvelope& request) const;
  virtual std::expected<ComputerUseResult, std::string> observe_app_state(
      const ComputerUseRequestEnvelope& request) const;
  virtual std::expected<ComputerUseResult, std::string> set_element_value(
      const ComputerUseSession& session, const ComputerUseRequestEnvelope& request) const;
};
const ComputerUseCalls& computer_use_calls();
// Null restores the default. The replacement must outlive its use.
void install_computer_use_calls(const ComputerUseCalls* calls);

// The desktop program's part in a session: it alone knows its own windows and draws the
// hot-zone overlay. The desktop installs one at start-up; without one (a program with no
// windows) a session is started and ended with neither.
class ComputerUseSessionDesktop {
 public:
  virtual ~ComputerUseSessionDesktop() = default;
  // A failure text refuses a boundary that lies on one of the program's own windows.
  virtual std::expected<void, std::string> admit(
      const ComputerUseInteractionBoundary& boundary) const = 0;
  // Frames the session's boundary on screen; a failure text when the overlay cannot be shown.
  virtual std::expected<void, std::string> show_overlay(
      const ComputerUseSession& session) const = 0;
  // Takes the overlay away once the session has ended.
  virtual void hide_overlay() const = 0;
};
// Null removes it.
void install_computer_use_session_desktop(std::shared_ptr<const ComputerUseSessionDesktop> desktop);

}  // namespace nuvra::domain::workflow_capabilities
