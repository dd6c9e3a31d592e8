// The argument and answer records of the computer-use session, permission and status commands:
// the session approval, the reference to the active session, the permission request, and the
// permission status, target validation, runtime status, service ping and approval request the
// page is answered with. Every answer record is written with all of its keys, null for none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop_lifecycle/background_settings.h"
#include "domain/workflow_capabilities/computer_use_catalog.h"
#include "utils/record.h"

namespace nuvra::commands::computer_use {

// --- arguments ---

// The approval that admits a session; a blank approvalRecordId counts as none.
struct ComputerUseSessionApproval {
  std::string run_id;
  std::optional<std::string> project_id;
  std::optional<std::string> approval_record_id;
  friend bool operator==(const ComputerUseSessionApproval&,
                         const ComputerUseSessionApproval&) = default;
};
NUVRA_RECORD(ComputerUseSessionApproval, "ComputerUseSessionApproval",
             field("runId", &T::run_id), field("projectId", &T::project_id),
             field("approvalRecordId", &T::approval_record_id))

// Absent or blank sessionId: the active session, whichever it is.
struct ComputerUseSessionControlInput {
  std::optional<std::string> session_id;
  std::optional<std::string> reason;
};
NUVRA_RECORD(ComputerUseSessionControlInput, "ComputerUseSessionControlInput",
             field("sessionId", &T::session_id), field("reason", &T::reason))

struct ComputerUsePermissionRequest {
  domain::workflow_capabilities::ComputerUseSystemPermission permission{};
};
NUVRA_RECORD(ComputerUsePermissionRequest, "ComputerUsePermissionRequest",
             field("permission", &T::permission))

// --- answers ---

// One permission's state is the catalog's record.
using ComputerUsePermissionState = domain::workflow_capabilities::ComputerUsePermissionStatus;

// Who the operating system sees asking for the permissions.
struct ComputerUseProcessIdentity {
  std::optional<std::string> executable_path;
  std::optional<std::string> app_bundle_path;
  std::optional<std::string> bundle_identifier;
  std::string identity_kind;
  std::string diagnostic_summary;
};
NUVRA_RECORD(ComputerUseProcessIdentity, "ComputerUseProcessIdentity",
             field("executablePath", &T::executable_path),
             field("appBundlePath", &T::app_bundle_path),
             field("bundleIdentifier", &T::bundle_identifier),
             field("identityKind", &T::identity_kind),
             field("diagnosticSummary", &T::diagnostic_summary))

struct ComputerUsePermissionStatus {
  std::uint32_t schema_version = 1;
  std::string platform;
  std::vector<ComputerUsePermissionState> permissions;
  ComputerUseProcessIdentity process_identity;
  std::optional<std::string> ax_trust;
};
NUVRA_RECORD(ComputerUsePermissionStatus, "ComputerUsePermissionStatus",
             field("schemaVersion", &T::schema_version), field("platform", &T::platform),
             field("permissions", &T::permissions),
             field("processIdentity", &T::process_identity), field("axTrust", &T::ax_trust))

enum class ComputerUseTargetValidationStatus { kAllowed, kBlocked, kAborted };
NUVRA_STRING_ENUM(ComputerUseTargetValidationStatus, "ComputerUseTargetValidationStatus",
                  value(ComputerUseTargetValidationStatus::kAllowed, "allowed"),
                  value(ComputerUseTargetValidationStatus::kBlocked, "blocked"),
                  value(ComputerUseTargetValidationStatus::kAborted, "aborted"))

// `session` is the session record in its own key order, or null.
struct ComputerUseTargetValidation {
  std::uint32_t schema_version = 1;
  ComputerUseTargetValidationStatus status = ComputerUseTargetValidationStatus::kBlocked;
  std::string reason_code;
  std::string message;
  OrderedJson session;
  std::optional<std::string> expected_signature;
  std::optional<std::string> actual_signature;
};
NUVRA_RECORD(ComputerUseTargetValidation, "ComputerUseTargetValidation",
             field("schemaVersion", &T::schema_version), field("status", &T::status),
             field("reasonCode", &T::reason_code), field("message", &T::message),
             field("session", &T::session), field("expectedSignature", &T::expected_signature),
             field("actualSignature", &T::actual_signature))

struct ComputerUseNativeServiceStatus {
  std::string status;
  std::optional<std::string> service_version;
  std::optional<std::string> ax_trust;
  std::optional<std::string> screen_recording_trust;
  std::optional<std::uint64_t> uptime_sec;
  std::optional<std::string> error;
};
NUVRA_RECORD(ComputerUseNativeServiceStatus, "ComputerUseNativeServiceStatus",
             field("status", &T::status), field("serviceVersion", &T::service_version),
             field("axTrust", &T::ax_trust),
             field("screenRecordingTrust", &T::screen_recording_trust),
             field("uptimeSec", &T::uptime_sec), field("error", &T::error))

struct ComputerUseWorkBarStatus {
  std::string lifecycle_state;
  bool main_window_visible = false;
  bool quick_entry_enabled = false;
  bool native_quick_entry_enabled = false;
  desktop_lifecycle::GlobalShortcutStatus global_shortcut_status;
};
NUVRA_RECORD(ComputerUseWorkBarStatus, "ComputerUseWorkBarStatus",
             field("lifecycleState", &T::lifecycle_state),
             field("mainWindowVisible", &T::main_window_visible),
             field("quickEntryEnabled", &T::quick_entry_enabled),
             field("nativeQuickEntryEnabled", &T::native_quick_entry_enabled),
             field("globalShortcutStatus", &T::global_shortcut_status))

struct ComputerUseRuntimeStatus {
  std::uint32_t schema_version = 1;
  OrderedJson active_session;
  ComputerUseNativeServiceStatus native_service;
  ComputerUseWorkBarStatus work_bar;
  bool escape_abort_registered = false;
  bool chat_stop_bridge_ready = true;
  bool nuvra_surface_protection = true;
  std::vector<std::string> warnings;
};
NUVRA_RECORD(ComputerUseRuntimeStatus, "ComputerUseRuntimeStatus",
             field("schemaVersion", &T::schema_version),
             field("activeSession", &T::active_session),
             field("nativeService", &T::native_service), field("workBar", &T::work_bar),
             field("escapeAbortRegistered", &T::escape_abort_registered),
             field("chatStopBridgeReady", &T::chat_stop_bridge_ready),
             field("nuvraSurfaceProtection", &T::nuvra_surface_protection),
             field("warnings", &T::warnings))

// What the native desktop service answers a ping with (also how its answer is read).
struct ComputerUseServicePing {
  std::vector<std::string> capabilities;
  std::string service_version;
  std::string ax_trust;
  std::optional<std::string> screen_recording_trust;
  double uptime_sec = 0;
};
NUVRA_RECORD(ComputerUseServicePing, "ComputerUseServicePing",
             field("capabilities", &T::capabilities),
             field("serviceVersion", &T::service_version), field("axTrust", &T::ax_trust),
             field("screenRecordingTrust", &T::screen_recording_trust),
             field("uptimeSec", &T::uptime_sec))

// What the page needs to create the approval record of a session or a screenshot.
struct ComputerUseApprovalRequest {
  std::string company_id;
  std::optional<std::string> project_id;
  OrderedJson payload_json;
  std::string expires_at;
};
NUVRA_RECORD(ComputerUseApprovalRequest, "ComputerUseApprovalRequest",
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("payloadJson", &T::payload_json), field("expiresAt", &T::expires_at))

}  // namespace nuvra::commands::computer_use
