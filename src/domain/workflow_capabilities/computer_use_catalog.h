// The computer-use capabilities the desktop offers, each with the kind of permission it uses,
// the system permissions it needs and its confirmation, sensitivity, artifact and sharing
// policies, and the probe texts of each system permission.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::workflow_capabilities {

enum class ComputerUsePermissionCategory : std::uint8_t {
  kDesktopContextRead,
  kDesktopWindowCapture,
  kDesktopAppStateRead,
  kDesktopGuiOperate,
  kLocalAppInventory,
  kLocalFileOpen,
  kLocalAppOpen,
  kLocalAppRecovery,
  kDesktopWindowFocus,
  kDesktopCoordinateControl,
  kDesktopElementControl,
  kLocalCommandRun,
  kClipboardWrite,
  kDesktopTextInput,
  kDesktopHotkey,
  kLocalDownloadCandidateRead,
  kDesktopActionAbort
};
NUVRA_STRING_ENUM(
    ComputerUsePermissionCategory, "ComputerUsePermissionCategory",
    value(ComputerUsePermissionCategory::kDesktopContextRead, "desktop_context_read"),
    value(ComputerUsePermissionCategory::kDesktopWindowCapture, "desktop_window_capture"),
    value(ComputerUsePermissionCategory::kDesktopAppStateRead, "desktop_app_state_read"),
    value(ComputerUsePermissionCategory::kDesktopGuiOperate, "desktop_gui_operate"),
    value(ComputerUsePermissionCategory::kLocalAppInventory, "local_app_inventory"),
    value(ComputerUsePermissionCategory::kLocalFileOpen, "local_file_open"),
    value(ComputerUsePermissionCategory::kLocalAppOpen, "local_app_open"),
    value(ComputerUsePermissionCategory::kLocalAppRecovery, "local_app_recovery"),
    value(ComputerUsePermissionCategory::kDesktopWindowFocus, "desktop_window_focus"),
    value(ComputerUsePermissionCategory::kDesktopCoordinateControl, "desktop_coordinate_control"),
    value(ComputerUsePermissionCategory::kDesktopElementControl, "desktop_element_control"),
    value(ComputerUsePermissionCategory::kLocalCommandRun, "local_command_run"),
    value(ComputerUsePermissionCategory::kClipboardWrite, "clipboard_write"),
    value(ComputerUsePermissionCategory::kDesktopTextInput, "desktop_text_input"),
    value(ComputerUsePermissionCategory::kDesktopHotkey, "desktop_hotkey"),
    value(ComputerUsePermissionCategory::kLocalDownloadCandidateRead,
          "local_download_candidate_read"),
    value(ComputerUsePermissionCategory::kDesktopActionAbort, "desktop_action_abort"))

enum class ComputerUseSystemPermission : std::uint8_t {
  kMacosAccessibility,
  kMacosScreenRecording,
  kMacosAutomation,
  kWindowsDesktopInputControl,
  kWindowsForegroundWindowContext,
  kWindowsOpenFilesAndApps,
  kWindowsAccessibility,
  kWindowsGraphicsCapture,
  kNone
};
NUVRA_STRING_ENUM(
    ComputerUseSystemPermission, "ComputerUseSystemPermission",
    value(ComputerUseSystemPermission::kMacosAccessibility, "macos_accessibility"),
    value(ComputerUseSystemPermission::kMacosScreenRecording, "macos_screen_recording"),
    value(ComputerUseSystemPermission::kMacosAutomation, "macos_automation"),
    value(ComputerUseSystemPermission::kWindowsDesktopInputControl,
          "windows_desktop_input_control"),
    value(ComputerUseSystemPermission::kWindowsForegroundWindowContext,
          "windows_foreground_window_context"),
    value(ComputerUseSystemPermission::kWindowsOpenFilesAndApps, "windows_open_files_and_apps"),
    value(ComputerUseSystemPermission::kWindowsAccessibility, "windows_accessibility"),
    value(ComputerUseSystemPermission::kWindowsGraphicsCapture, "windows_graphics_capture"),
    value(ComputerUseSystemPermission::kNone, "none"))

enum class ComputerUseConfirmationPolicy : std::uint8_t {
  kNone,
  kFirstUsePerRun,
  kAlways,
  kAlwaysWithPreview,
  kWorkflowApprovalRequired
};
NUVRA_STRING_ENUM(ComputerUseConfirmationPolicy, "ComputerUseConfirmationPolicy",
                  value(ComputerUseConfirmationPolicy::kNone, "none"),
                  value(ComputerUseConfirmationPolicy::kFirstUsePerRun, "first_use_per_run"),
                  value(ComputerUseConfirmationPolicy::kAlways, "always"),
                  value(ComputerUseConfirmationPolicy::kAlwaysWithPreview, "always_with_preview"),
                  value(ComputerUseConfirmationPolicy::kWorkflowApprovalRequired,
                        "workflow_approval_required"))

enum class ComputerUseSensitivity : std::uint8_t {
  kNone,
  kLocalPath,
  kClipboardText,
  kWindowMetadata,
  kScreenshot,
  kCommandOutput,
  kSecretRisk
};
NUVRA_STRING_ENUM(ComputerUseSensitivity, "ComputerUseSensitivity",
                  value(ComputerUseSensitivity::kNone, "none"),
                  value(ComputerUseSensitivity::kLocalPath, "local_path"),
                  value(ComputerUseSensitivity::kClipboardText, "clipboard_text"),
                  value(ComputerUseSensitivity::kWindowMetadata, "window_metadata"),
                  value(ComputerUseSensitivity::kScreenshot, "screenshot"),
                  value(ComputerUseSensitivity::kCommandOutput, "command_output"),
                  value(ComputerUseSensitivity::kSecretRisk, "secret_risk"))

enum class ComputerUseArtifactPolicy : std::uint8_t {
  kNone,
  kPrivateRunEvidence,
  kCandidateOnly,
  kPromoteOnUserSave,
  kPromoteOnWorkflowOutput
};
NUVRA_STRING_ENUM(ComputerUseArtifactPolicy, "ComputerUseArtifactPolicy",
                  value(ComputerUseArtifactPolicy::kNone, "none"),
                  value(ComputerUseArtifactPolicy::kPrivateRunEvidence, "private_run_evidence"),
                  value(ComputerUseArtifactPolicy::kCandidateOnly, "candidate_only"),
                  value(ComputerUseArtifactPolicy::kPromoteOnUserSave, "promote_on_user_save"),
                  value(ComputerUseArtifactPolicy::kPromoteOnWorkflowOutput,
                        "promote_on_workflow_output"))

enum class ComputerUseCloudSyncPolicy : std::uint8_t { kNever, kMetadataOnly, kUserOptIn };
NUVRA_STRING_ENUM(ComputerUseCloudSyncPolicy, "ComputerUseCloudSyncPolicy",
                  value(ComputerUseCloudSyncPolicy::kNever, "never"),
                  value(ComputerUseCloudSyncPolicy::kMetadataOnly, "metadata_only"),
                  value(ComputerUseCloudSyncPolicy::kUserOptIn, "user_opt_in"))

enum class ComputerUseSharePolicy : std::uint8_t { kNever, kUserOptInAfterPromotion };
NUVRA_STRING_ENUM(ComputerUseSharePolicy, "ComputerUseSharePolicy",
                  value(ComputerUseSharePolicy::kNever, "never"),
                  value(ComputerUseSharePolicy::kUserOptInAfterPromotion,
                        "user_opt_in_after_promotion"))

struct ComputerUseTargetPolicy {
  bool allow_current_window = true;
  bool allow_project_directory = true;
  bool allow_user_selected_file = true;
  bool allow_allowlisted_apps = true;
  bool block_sensitive_apps = true;
  bool block_sensitive_urls = true;
};
NUVRA_RECORD(ComputerUseTargetPolicy, "ComputerUseTargetPolicy",
             field("allowCurrentWindow", &T::allow_current_window),
             field("allowProjectDirectory", &T::allow_project_directory),
             field("allowUserSelectedFile", &T::allow_user_selected_file),
             field("allowAllowlistedApps", &T::allow_allowlisted_apps),
             field("blockSensitiveApps", &T::block_sensitive_apps),
             field("blockSensitiveUrls", &T::block_sensitive_urls))

struct ComputerUseCapabilityDescriptor {
  std::string capability_id;
  std::string family = "computer";
  std::string title;
  std::string stage;
  bool requires_desktop = true;
  bool allowed_in_browser_mode = false;
  bool allowed_in_cloud_mode = false;
  ComputerUsePermissionCategory permission_category{};
  std::vector<ComputerUseSystemPermission> required_system_permissions;
  ComputerUseConfirmationPolicy confirmation_policy{};
  ComputerUseSensitivity sensitivity{};
  ComputerUseArtifactPolicy artifact_policy{};
  ComputerUseCloudSyncPolicy cloud_sync_policy{};
  ComputerUseSharePolicy share_policy = ComputerUseSharePolicy::kNever;
  ComputerUseTargetPolicy target_policy;
};
NUVRA_RECORD(ComputerUseCapabilityDescriptor, "ComputerUseCapabilityDescriptor",
             field("capabilityId", &T::capability_id), field("family", &T::family),
             field("title", &T::title), field("stage", &T::stage),
             field("requiresDesktop", &T::requires_desktop),
             field("allowedInBrowserMode", &T::allowed_in_browser_mode),
             field("allowedInCloudMode", &T::allowed_in_cloud_mode),
             field("permissionCategory", &T::permission_category),
             field("requiredSystemPermissions", &T::required_system_permissions),
             field("confirmationPolicy", &T::confirmation_policy),
             field("sensitivity", &T::sensitivity), field("artifactPolicy", &T::artifact_policy),
             field("cloudSyncPolicy", &T::cloud_sync_policy),
             field("sharePolicy", &T::share_policy), field("targetPolicy", &T::target_policy))

struct ComputerUseCatalog {
  std::uint32_t schema_version = 1;
  std::vector<ComputerUseCapabilityDescriptor> capabilities;
};
NUVRA_RECORD(ComputerUseCatalog, "ComputerUseCatalog", field("schemaVersion", &T::schema_version),
             field("capabilities", &T::capabilities))

// The 24 descriptors in their fixed order, built anew on each call.
std::vector<ComputerUseCapabilityDescriptor> computer_use_capability_catalog();

// One operating-system permission as the computer-use status reports it.
struct ComputerUsePermissionStatus {
  ComputerUseSystemPermission permission{};
  bool granted = false;
  std::vector<std::string> required_by_capabilities;
  std::string probe;
  std::string message;
  std::optional<std::string> guidance;
  bool can_request = false;
  bool requires_restart = false;
};
NUVRA_RECORD(ComputerUsePermissionStatus, "ComputerUsePermissionStatus",
             field("permission", &T::permission), field("granted", &T::granted),
             field("requiredByCapabilities", &T::required_by_capabilities),
             field("probe", &T::probe), field("message", &T::message),
             field("guidance", &T::guidance), field("canRequest", &T::can_request),
             field("requiresRestart", &T::requires_restart))

// The probe, message, guidance and request flags of one permission; the capability list and
// `granted` are left as given.
ComputerUsePermissionStatus computer_use_permission_probe(ComputerUseSystemPermission permission,
                                                          bool granted);

// What the desktop reports of computer use: its platform, the three Windows permissions in
// their fixed order (each with the catalog's capabilities that need it) and the accessibility
// trust, which Windows never has.
struct ComputerUsePermissionReport {
  std::string platform;
  std::vector<ComputerUsePermissionStatus> permissions;
  std::optional<std::string> accessibility_trust;
};
ComputerUsePermissionReport computer_use_permission_status();

}  // namespace nuvra::domain::workflow_capabilities
