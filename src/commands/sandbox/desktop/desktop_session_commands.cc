#include "commands/sandbox/desktop/desktop_session_commands.h"

#include "commands/sandbox/machine/machine_commands.h"
#include "commands/sandbox/machine/vm_machine.h"
#include "domain/code_mode/terminal_workspace.h"
#include "domain/sandbox/vm_command.h"
#include "domain/shared_helpers/project_terminals.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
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
  status.reason = desktop_unavailable_reason();
  status.available = !status.reason;
  // No desktop session is open in this build, and no command run holds the desktop.
  return status;
}

// The folder checks speak of the desktop, not of a terminal.
Error desktop_cwd_error(const Error& error) {
  const std::string_view text = error.text();
  if (text.starts_with("terminal_cwd_")) {
    return Error("sandbox_desktop_" +
                 std::string(text.substr(std::string_view("terminal_").size())));
  }
  return error;
}

Result<SandboxDesktopSession> open_desktop_session(const SandboxDesktopSessionOpenInput& input) {
  NUVRA_TRY(check_desktop_opening(input, desktop_unavailable_reason(), sandbox_storage_root()));
  // Every check passed, but the sandbox service here runs single commands only and has no
  // desktop to start: nothing is recorded and no session is stored.
  return fail("sandbox_desktop_start_unavailable");
}

Result<SandboxDesktopSession> move_desktop_session_here(
    const SandboxDesktopSessionOpenInput& input) {
  NUVRA_TRY(sh::validate_terminal_session_id(input.session_id));
  // No session is open and no command run holds the desktop: moving is opening.
  return open_desktop_session(input);
}

Result<SandboxDesktopSession> keep_desktop_session(const SandboxDesktopSessionKeepInput& input) {
  NUVRA_TRY(sh::validate_terminal_session_id(input.session_id));
  // No session is open, and the command runner leaves no desktop behind for a hand-over.
  return fail("sandbox_desktop_not_open");
}

}  // namespace

std::optional<std::string> desktop_unavailable_reason() {
  if (auto code = nuvra::sandbox::sandbox_vm_readiness_code()) return code;
  if (!installed_desktop_component(sandbox_storage_root())) return "sandbox_desktop_not_installed";
  return std::nullopt;
}

Result<DesktopOpening> check_desktop_opening(const SandboxDesktopSessionOpenInput& input,
                                             const std::optional<std::string>& unavailable,
                                             const std::filesystem::path& storage_root) {
  NUVRA_TRY_LET(std::string id, sh::validate_terminal_session_id(input.session_id));
  if (unavailable) return fail("{}", *unavailable);
  auto connection = storage::open_app_database();
  if (!connection) return fail("terminal_session_lookup_failed: {}", connection.error().text());
  NUVRA_TRY_LET(auto roots, domain::code_mode::resolve_terminal_session_workspace(*connection, id));
  auto folder = domain::code_mode::check_terminal_project_root(input.project_root, roots);
  if (!folder) return std::unexpected(desktop_cwd_error(folder.error()));
  if (input.machine) {
    if (auto ready = check_machine_ready(storage_root); !ready) return fail("{}", ready.error());
  }
  return DesktopOpening{std::move(id), std::move(folder->folder), input.machine};
}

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
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_open", "sandbox_desktop_session_open",
      [](SandboxDesktopSessionOpenInput input) { return open_desktop_session(input); },
      invoke::json_arg<SandboxDesktopSessionOpenInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_move_here", "sandbox_desktop_session_move_here",
      [](SandboxDesktopSessionOpenInput input) { return move_desktop_session_here(input); },
      invoke::json_arg<SandboxDesktopSessionOpenInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_session_keep", "sandbox_desktop_session_keep",
      [](SandboxDesktopSessionKeepInput input) { return keep_desktop_session(input); },
      invoke::json_arg<SandboxDesktopSessionKeepInput>("input")));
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
