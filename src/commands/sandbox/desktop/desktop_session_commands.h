// The chat's VM desktop session commands: their argument and result records, and the
// commands that read its status, open, keep, move, close, extend and approve an agent run's use
// of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "commands/sandbox/desktop/desktop_session.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

struct SandboxDesktopSessionInput {
  std::string session_id;
};
NUVRA_RECORD(SandboxDesktopSessionInput, "SandboxDesktopSessionInput",
             field("sessionId", &T::session_id))

struct SandboxDesktopSessionOpenInput {
  std::string session_id;
  std::string project_root;
  bool machine = false;
};
NUVRA_RECORD(SandboxDesktopSessionOpenInput, "SandboxDesktopSessionOpenInput",
             field("sessionId", &T::session_id), field("projectRoot", &T::project_root),
             field("machine", &T::machine).defaulted(), optional_tail())

struct SandboxDesktopSessionKeepInput {
  std::string session_id;
  std::string request_id;
  std::string desktop_session;
};
NUVRA_RECORD(SandboxDesktopSessionKeepInput, "SandboxDesktopSessionKeepInput",
             field("sessionId", &T::session_id), field("requestId", &T::request_id),
             field("desktopSession", &T::desktop_session))

struct SandboxDesktopSessionAssistInput {
  std::string session_id;
  std::string run_id;
  std::string approved_by;
};
NUVRA_RECORD(SandboxDesktopSessionAssistInput, "SandboxDesktopSessionAssistInput",
             field("sessionId", &T::session_id), field("runId", &T::run_id),
             field("approvedBy", &T::approved_by))

struct SandboxDesktopHolder {
  std::string holder_kind;
  std::optional<std::string> holder_name;
  bool machine = false;
  bool movable = false;
};
NUVRA_RECORD(SandboxDesktopHolder, "SandboxDesktopHolder", field("holderKind", &T::holder_kind),
             field("holderName", &T::holder_name).omit_if_none(), field("machine", &T::machine),
             field("movable", &T::movable))

struct SandboxDesktopSessionStatus {
  bool available = false;
  std::optional<std::string> reason;
  std::optional<SandboxDesktopSessionView> desktop;
  bool open_elsewhere = false;
  std::optional<SandboxDesktopHolder> elsewhere;
  std::optional<SandboxDesktopLastEnd> last_end;
};
NUVRA_RECORD(SandboxDesktopSessionStatus, "SandboxDesktopSessionStatus",
             field("available", &T::available), field("reason", &T::reason).omit_if_none(),
             field("desktop", &T::desktop), field("openElsewhere", &T::open_elsewhere),
             field("elsewhere", &T::elsewhere).omit_if_none(),
             field("lastEnd", &T::last_end).omit_if_none())

// Trimmed; 1 to 256 bytes without control characters, else "sandbox_desktop_run_invalid".
Result<std::string> validate_desktop_run_id(std::string_view run_id);
// Exactly "user", "full_access" or "model_review", else "sandbox_desktop_approver_invalid".
Status validate_desktop_approver(std::string_view approver);

// Why the desktop cannot be opened on this computer: the sandbox readiness code, else
// "sandbox_desktop_not_installed"; none when it can.
std::optional<std::string> desktop_unavailable_reason();

// What an opening has checked: the trimmed chat session, the resolved folder inside one of its
// bound folders with that folder's project, and the machine when it comes along.
struct DesktopOpening {
  std::string session_id;
  std::filesystem::path workspace_root;
  std::string project_id;
  std::optional<std::string> machine;
};
// The checks of an opening in their order, given why the desktop is not available and the
// sandbox storage root the machine lives in. The slot is not looked at.
Result<DesktopOpening> check_desktop_opening(const SandboxDesktopSessionOpenInput& input,
                                             const std::optional<std::string>& unavailable,
                                             const std::filesystem::path& storage_root);

// The folder inside the chat's bound folders, and its project ("sandbox_desktop_cwd_*",
// "sandbox_desktop_project_required", or the chat lookup's error).
Result<std::pair<std::filesystem::path, std::string>> resolve_desktop_project_root(
    std::string_view chat_session_id, std::string_view project_root);

// Who holds the desktop when it is not this chat's: another chat (named when it can be), or an
// agent's command that no chat has kept (not movable).
std::optional<SandboxDesktopHolder> find_desktop_holder(
    std::string_view chat_session_id, const std::optional<SandboxDesktopSession>& open);

// How long a move waits for the old desktop to go; tests shorten it.
void install_desktop_move_timing(std::chrono::milliseconds deadline, std::chrono::milliseconds poll);

Status register_desktop_session_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::sandbox
