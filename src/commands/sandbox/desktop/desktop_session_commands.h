// The chat's sandbox desktop session: its argument and result records, and the commands that
// read its status, open, keep, move, close, extend and approve an agent run's use of it. The
// sandbox service of this build cannot start a desktop, so none is ever open: an opening runs
// every check and then refuses, and the commands that need an open desktop refuse with their
// codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/sandbox/desktop/desktop_mailbox.h"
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

struct SandboxDesktopSession {
  std::string workspace_root;
  std::string session;
  std::string state = "starting";
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::string opened_at;
  std::uint64_t idle_ends_in_ms = 0;
  std::uint64_t ends_in_ms = 0;
  bool machine = false;
};
NUVRA_RECORD(SandboxDesktopSession, "SandboxDesktopSession",
             field("workspaceRoot", &T::workspace_root), field("session", &T::session),
             field("state", &T::state), field("width", &T::width).omit_if_none(),
             field("height", &T::height).omit_if_none(), field("openedAt", &T::opened_at),
             field("idleEndsInMs", &T::idle_ends_in_ms), field("endsInMs", &T::ends_in_ms),
             field("machine", &T::machine))

struct SandboxDesktopElsewhere {
  std::string holder_kind;
  std::optional<std::string> holder_name;
  bool machine = false;
  bool movable = false;
};
NUVRA_RECORD(SandboxDesktopElsewhere, "SandboxDesktopElsewhere",
             field("holderKind", &T::holder_kind),
             field("holderName", &T::holder_name).omit_if_none(), field("machine", &T::machine),
             field("movable", &T::movable))

struct SandboxDesktopLastEnd {
  std::string reason;
  std::string ended_at;
  std::optional<SandboxDesktopRecovered> recovered;
};
NUVRA_RECORD(SandboxDesktopLastEnd, "SandboxDesktopLastEnd", field("reason", &T::reason),
             field("endedAt", &T::ended_at), field("recovered", &T::recovered).omit_if_none())

struct SandboxDesktopSessionStatus {
  bool available = false;
  std::optional<std::string> reason;
  std::optional<SandboxDesktopSession> desktop;
  bool open_elsewhere = false;
  std::optional<SandboxDesktopElsewhere> elsewhere;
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
// bound folders, and whether the machine comes along.
struct DesktopOpening {
  std::string session_id;
  std::filesystem::path workspace_root;
  bool machine = false;
};
// The checks of an opening in their order, given why the desktop is not available and the
// sandbox storage root the machine lives in.
Result<DesktopOpening> check_desktop_opening(const SandboxDesktopSessionOpenInput& input,
                                             const std::optional<std::string>& unavailable,
                                             const std::filesystem::path& storage_root);

Status register_desktop_session_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::sandbox
