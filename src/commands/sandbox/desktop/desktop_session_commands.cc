#include "commands/sandbox/desktop/desktop_session_commands.h"

#include "commands/sandbox/machine/machine_commands.h"
#include "commands/sandbox/machine/vm_machine.h"
#include "domain/sandbox/vm_command.h"
#include "domain/shared_helpers/project_terminals.h"
#include "invoke/handler_frame.h"
#include "utils/text.h"

namespace nuvra::commands::sandbox {
namespace {

namespace sh = domain::shared_helpers;

// Below U+0020, U+007F, and U+0080 to U+009F (C2 80 to C2 9F in UTF-8).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

SandboxDesktopSessionStatus desktop_session_status(const std::string&) {
  SandboxDesktopSessionStatus status;
  if (auto code = nuvra::sandbox::sandbox_vm_readiness_code()) {
    status.reason = std::move(*code);
  } else if (!installed_desktop_component(sandbox_storage_root())) {
    status.reason = "sandbox_desktop_not_installed";
  }
  status.available = !status.reason;
  // No desktop session is open in this build, and no command run holds the desktop.
  return status;
}

}  // namespace

Result<std::string> validate_desktop_run_id(std::string_view run_id) {
  const std::string_view trimmed = trim(run_id);
  if (trimmed.empty() || trimmed.size() > 256 || has_control(trimmed)) {
    return fail("sandbox_desktop_run_invalid");
  }
  return std::string(trimmed);
}

Status validate_desktop_approver(std::string_view approver) {
  if (approver == "user" || approver == "full_access" || approver == "model_review") return ok();
  return fail("sandbox_desktop_approver_invalid");
}

Status register_desktop_session_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_status", "sandbox_desktop_session_status",
      [](SandboxDesktopSessionInput input) -> Result<SandboxDesktopSessionStatus> {
        NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
        return desktop_session_status(id);
      },
      invoke::json_arg<SandboxDesktopSessionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_close", "sandbox_desktop_session_close",
      [](SandboxDesktopSessionInput input) -> Result<bool> {
        NUVRA_TRY(sh::validate_terminal_session_id(input.session_id));
        return false;
      },
      invoke::json_arg<SandboxDesktopSessionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_extend", "sandbox_desktop_session_extend",
      [](SandboxDesktopSessionInput input) -> Result<std::optional<SandboxDesktopSession>> {
        NUVRA_TRY(sh::validate_terminal_session_id(input.session_id));
        return std::optional<SandboxDesktopSession>();
      },
      invoke::json_arg<SandboxDesktopSessionInput>("input")));
  return invoke::add_blocking_command(
      table, "sandbox_desktop_session_assist", "sandbox_desktop_session_assist",
      [](SandboxDesktopSessionAssistInput input) -> Result<SandboxDesktopSession> {
        NUVRA_TRY(sh::validate_terminal_session_id(input.session_id));
        NUVRA_TRY(validate_desktop_run_id(input.run_id));
        NUVRA_TRY(validate_desktop_approver(input.approved_by));
        return fail("sandbox_desktop_not_open");
      },
      invoke::json_arg<SandboxDesktopSessionAssistInput>("input"));
}

}  // namespace nuvra::commands::sandbox
