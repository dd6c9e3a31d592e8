// The computer-use commands around the actions: the permission status and permission
// requests, the authorized apps, the native service's ping, the runtime status, the session
// and screenshot approval requests, the active target's validation and the clean-up after a
// chat turn; and the session start behind its approval gate.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/computer_use/session_records.h"
#include "domain/workflow_capabilities/computer_use_session.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/runtime.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::computer_use {

namespace caps = domain::workflow_capabilities;

inline constexpr std::string_view kPermissionNotTracked = "Computer Use permission is not tracked.";
inline constexpr std::string_view kAutomationMacosOnly =
    "macOS Automation is only available on macOS.";

ComputerUsePermissionStatus read_computer_use_permission_status();
// Asks the operating system for nothing here: the permission's current state.
Result<ComputerUsePermissionState> request_computer_use_permission(
    caps::ComputerUseSystemPermission permission);
// The command's work: screen recording is first asked for on the main thread.
Result<ComputerUsePermissionState> request_permission(invoke::AppHandle& app,
                                                      caps::ComputerUseSystemPermission permission);

Result<ComputerUseServicePing> ping_computer_use_service();

// Read on the main thread while the caller waits.
Result<ComputerUseWorkBarStatus> capture_work_bar_status(invoke::AppHandle& app);
ComputerUseRuntimeStatus build_computer_use_runtime_status(ComputerUseWorkBarStatus work_bar);

Result<ComputerUseTargetValidation> validate_computer_use_session_target(
    invoke::AppHandle& app, const ComputerUseSessionControlInput& input);
Result<std::optional<caps::ComputerUseSession>> cleanup_computer_use_after_turn(
    invoke::AppHandle& app, const ComputerUseSessionControlInput& input);

// The main window's outer rectangle; none when it cannot be read.
std::optional<caps::ComputerUseBoundaryRect> resolve_main_window_bounds(invoke::AppHandle& app);
// A session start behind its approval gate: the settings test inside the main window needs no
// approval, anything else a verified one, which is bound to the new session; a session with
// a target process is watched until that process ends. A refused or failed start leaves no
// binding and no watcher.
Result<caps::ComputerUseSession> start_approved_computer_use_session(
    invoke::AppHandle& app, caps::ComputerUseSessionStartInput input,
    std::optional<ComputerUseSessionApproval> approval);
void watch_computer_use_target_exit(invoke::AppHandle& app, const std::string& session_id);

// A copy of the process's session; none without one.
std::optional<caps::ComputerUseSession> current_computer_use_session();
// One round of the target watch: false when the session has ended, is replaced or no longer
// follows a target, else the frame follows its window (true). An ended target process ends
// neither the watch nor the session.
bool computer_use_target_watch_step(const std::weak_ptr<invoke::AppHandle>& app,
                                    const std::string& session_id);
// The watch on `runtime`: a step every 250 ms on its blocking pool until one returns false or
// the runtime stops.
void run_computer_use_target_watch(runtime::Runtime& runtime, std::weak_ptr<invoke::AppHandle> app,
                                   std::string session_id);

Status register_computer_use_session_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::computer_use
