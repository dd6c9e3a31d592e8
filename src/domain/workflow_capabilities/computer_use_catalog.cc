// The computer-use capability catalog and its permission probes.
#include "domain/workflow_capabilities/computer_use_catalog.h"

#include <algorithm>

namespace nuvra::domain::workflow_capabilities {
namespace {

using PC = ComputerUsePermissionCategory;
using P = ComputerUseSystemPermission;
using CP = ComputerUseConfirmationPolicy;
using S = ComputerUseSensitivity;
using AP = ComputerUseArtifactPolicy;
using CS = ComputerUseCloudSyncPolicy;

ComputerUseCapabilityDescriptor row(std::string id, std::string title, std::string stage,
                                    PC category, std::vector<P> permissions, CP confirmation,
                                    S sensitivity, AP artifacts, CS cloud) {
  ComputerUseCapabilityDescriptor d;
  d.capability_id = std::move(id);
  d.title = std::move(title);
  d.stage = std::move(stage);
  d.permission_category = category;
  d.required_system_permissions = std::move(permissions);
  d.confirmation_policy = confirmation;
  d.sensitivity = sensitivity;
  d.artifact_policy = artifacts;
  d.cloud_sync_policy = cloud;
  return d;
}

}  // namespace

std::vector<ComputerUseCapabilityDescriptor> computer_use_capability_catalog() {
  // clang-format off
  return {
      row("computer.context.read", "Desktop Context Read", "P1", PC::kDesktopContextRead, {P::kWindowsForegroundWindowContext}, CP::kFirstUsePerRun, S::kWindowMetadata, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.window.screenshot", "Desktop Window Screenshot", "P2", PC::kDesktopWindowCapture, {P::kWindowsForegroundWindowContext}, CP::kAlways, S::kScreenshot, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.app.state", "Desktop App State", "P4", PC::kDesktopAppStateRead, {P::kWindowsForegroundWindowContext}, CP::kAlways, S::kScreenshot, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.gui.operate", "Desktop GUI Operation", "P4", PC::kDesktopGuiOperate, {P::kWindowsForegroundWindowContext, P::kWindowsDesktopInputControl}, CP::kAlwaysWithPreview, S::kScreenshot, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.apps.list", "List Desktop Apps", "P4", PC::kLocalAppInventory, {}, CP::kNone, S::kWindowMetadata, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.file.open", "Open Local File", "P1", PC::kLocalFileOpen, {P::kWindowsOpenFilesAndApps}, CP::kAlways, S::kLocalPath, AP::kNone, CS::kNever),
      row("computer.directory.reveal", "Reveal Local Target", "P1", PC::kLocalFileOpen, {P::kWindowsOpenFilesAndApps}, CP::kAlways, S::kLocalPath, AP::kNone, CS::kNever),
      row("computer.app.open", "Open App", "P2", PC::kLocalAppOpen, {P::kWindowsOpenFilesAndApps}, CP::kAlways, S::kNone, AP::kNone, CS::kNever),
      row("computer.app.activate", "Activate App", "P4", PC::kLocalAppOpen, {P::kWindowsOpenFilesAndApps}, CP::kAlways, S::kWindowMetadata, AP::kNone, CS::kNever),
      row("computer.app.recover_window", "Recover App Window", "P4", PC::kLocalAppRecovery, {P::kWindowsOpenFilesAndApps}, CP::kAlways, S::kWindowMetadata, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.window.focus", "Focus Window", "P2", PC::kDesktopWindowFocus, {P::kWindowsDesktopInputControl}, CP::kAlways, S::kWindowMetadata, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.coordinate.click", "Click Coordinate", "P3", PC::kDesktopCoordinateControl, {P::kWindowsDesktopInputControl}, CP::kAlways, S::kWindowMetadata, AP::kNone, CS::kNever),
      row("computer.coordinate.drag", "Drag Coordinate", "P3", PC::kDesktopCoordinateControl, {P::kWindowsDesktopInputControl}, CP::kAlways, S::kWindowMetadata, AP::kNone, CS::kNever),
      row("computer.element.click", "Click Element", "P4", PC::kDesktopElementControl, {P::kWindowsDesktopInputControl}, CP::kAlways, S::kWindowMetadata, AP::kNone, CS::kNever),
      row("computer.element.set_value", "Set Element Value", "P4", PC::kDesktopElementControl, {P::kWindowsDesktopInputControl}, CP::kAlways, S::kClipboardText, AP::kNone, CS::kNever),
      row("computer.element.select", "Select Element", "P4", PC::kDesktopElementControl, {P::kWindowsDesktopInputControl}, CP::kAlways, S::kWindowMetadata, AP::kNone, CS::kNever),
      row("computer.element.scroll", "Scroll Element", "P4", PC::kDesktopElementControl, {P::kWindowsDesktopInputControl}, CP::kAlways, S::kWindowMetadata, AP::kNone, CS::kNever),
      row("computer.command.run", "Run Bounded Command", "P4", PC::kLocalCommandRun, {}, CP::kAlwaysWithPreview, S::kCommandOutput, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.text.input", "Input Text", "P3", PC::kDesktopTextInput, {P::kWindowsDesktopInputControl}, CP::kAlwaysWithPreview, S::kClipboardText, AP::kNone, CS::kNever),
      row("computer.clipboard.write", "Write Clipboard", "P2", PC::kClipboardWrite, {}, CP::kAlwaysWithPreview, S::kClipboardText, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.text.paste", "Paste Text", "P2", PC::kDesktopTextInput, {P::kWindowsDesktopInputControl}, CP::kAlwaysWithPreview, S::kClipboardText, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.hotkey.send", "Send Hotkey", "P2", PC::kDesktopHotkey, {P::kWindowsDesktopInputControl}, CP::kAlways, S::kWindowMetadata, AP::kPrivateRunEvidence, CS::kNever),
      row("computer.downloads.candidates", "List Download Candidates", "P3", PC::kLocalDownloadCandidateRead, {}, CP::kNone, S::kLocalPath, AP::kCandidateOnly, CS::kMetadataOnly),
      row("computer.action.abort", "Abort Desktop Action", "P2", PC::kDesktopActionAbort, {}, CP::kNone, S::kNone, AP::kNone, CS::kNever),
  };
  // clang-format on
}

ComputerUsePermissionStatus computer_use_permission_probe(P permission, bool granted) {
  ComputerUsePermissionStatus s;
  s.permission = permission;
  s.granted = granted;
  switch (permission) {
    case P::kMacosAccessibility:
      s.probe = "macos_desktop_control_ax_trust";
      s.message = granted ? "Accessibility is available for Nuvra Desktop Control focus and input "
                            "capabilities."
                          : "Accessibility is required only for Nuvra Desktop Control desktop "
                            "context, focus, click, and keyboard control.";
      s.guidance =
          "Grant Accessibility to Nuvra Desktop Control in macOS System Settings, then "
          "refresh this page.";
      break;
    case P::kMacosScreenRecording:
      s.probe = "macos_cg_preflight_screen_capture_access";
      s.message = granted ? "Screen Recording is available for screenshot evidence."
                          : "Screen Recording is required before Nuvra can capture screenshot "
                            "evidence.";
      s.guidance =
          "Grant Screen Recording to Nuvra Desktop Control in macOS System Settings, then "
          "restart Nuvra if macOS asks for it.";
      s.can_request = true;
      s.requires_restart = !granted;
      break;
    case P::kMacosAutomation:
      s.probe = "macos_apple_events_system_events_request";
      s.message = "Automation is optional and is granted by macOS separately for each target app.";
      s.guidance =
          "Select Request to let Nuvra Desktop Control ask for System Events. macOS will "
          "then list it under Automation; future app-specific control always requires "
          "its own visible request.";
      s.can_request = true;
      break;
    case P::kWindowsDesktopInputControl:
      s.probe = "windows_send_input_session_bound";
      s.message =
          "Desktop input control is available only inside a confirmed Computer Use "
          "hot-zone session.";
      s.guidance =
          "Nuvra may be blocked by UAC, administrator windows, protected apps, or "
          "cross-integrity boundaries.";
      break;
    case P::kWindowsForegroundWindowContext:
      s.probe = "windows_foreground_window_metadata";
      s.message = "Foreground window metadata is available for confirmed Computer Use sessions.";
      s.guidance =
          "Nuvra reads app and window metadata only after you start or confirm a "
          "Computer Use session.";
      break;
    case P::kWindowsOpenFilesAndApps:
      s.probe = "windows_shell_execute_available";
      s.message = "Opening files, folders, apps, and URLs is available through the Windows shell.";
      s.guidance =
          "Nuvra opens local targets only after explicit user confirmation and records a "
          "receipt.";
      break;
    case P::kWindowsAccessibility:
    case P::kWindowsGraphicsCapture:
      s.probe = "unsupported_platform_probe";
      s.message =
          "This Windows visual context capability is reserved for a later Computer Use "
          "version.";
      s.guidance = "Screenshot and OCR context are not enabled in Windows Computer Use v1.";
      break;
    case P::kNone:
      s.probe = "none";
      s.message = "No system permission is required.";
      break;
  }
  return s;
}

ComputerUsePermissionReport computer_use_permission_status() {
  const std::vector<ComputerUseCapabilityDescriptor> catalog = computer_use_capability_catalog();
  ComputerUsePermissionReport report{.platform = "windows"};
  // The stand-in grants exactly these three and "none".
  for (P permission : {P::kWindowsForegroundWindowContext, P::kWindowsOpenFilesAndApps,
                       P::kWindowsDesktopInputControl}) {
    ComputerUsePermissionStatus status = computer_use_permission_probe(permission, true);
    for (const ComputerUseCapabilityDescriptor& d : catalog) {
      const auto& needed = d.required_system_permissions;
      if (std::find(needed.begin(), needed.end(), permission) != needed.end()) {
        status.required_by_capabilities.push_back(d.capability_id);
      }
    }
    report.permissions.push_back(std::move(status));
  }
  return report;
}

}  // namespace nuvra::domain::workflow_capabilities
