#include "commands/sandbox/desktop/desktop_commands.h"

#include <filesystem>
#include <string>

#include "commands/sandbox/desktop/desktop_mailbox.h"
#include "commands/sandbox/desktop/desktop_session_commands.h"
#include "commands/sandbox/desktop/vm_browser.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::sandbox {
namespace {

namespace sh = domain::shared_helpers;

Result<SandboxDesktopStateView> desktop_state(const std::string& workspace_root,
                                              const std::string& session) {
  auto mailbox = sh::sandbox_desktop_mailbox_path(workspace_root, session);
  // The desktop makes its mailbox once it runs.
  if (!mailbox && mailbox.error().text() == "sandbox_desktop_mailbox_missing") {
    return SandboxDesktopStateView{};
  }
  if (!mailbox) return std::unexpected(mailbox.error());
  return read_sandbox_desktop_state(mailbox->path);
}

Status discard_desktop(const std::string& workspace_root, const std::string& session) {
  if (!sh::valid_desktop_mailbox_id(session)) return fail("sandbox_desktop_session_invalid");
  // No desktop bridge runs in this build, so there is none to stop first.
  if (auto mailbox = sh::sandbox_desktop_mailbox_path(workspace_root, session)) {
    remove_sandbox_desktop_mailbox(mailbox->path);
  }
  std::error_code ec;
  std::filesystem::remove_all(sandbox_desktop_runtime_dir(session), ec);
  return ok();
}

}  // namespace

Status register_sandbox_desktop_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_desktop_session_commands(table));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_exchange", "sandbox_desktop_exchange",
      [](SandboxDesktopExchangeInput input) { return exchange_sandbox_desktop_request(input); },
      invoke::json_arg<SandboxDesktopExchangeInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_state", "sandbox_desktop_state",
      [](std::string workspace_root, std::string session) {
        return desktop_state(workspace_root, session);
      },
      invoke::json_arg<std::string>("workspaceRoot"), invoke::json_arg<std::string>("session")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_discard", "sandbox_desktop_discard",
      [](std::string workspace_root, std::string session) {
        return discard_desktop(workspace_root, session);
      },
      invoke::json_arg<std::string>("workspaceRoot"), invoke::json_arg<std::string>("session")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_browser_invoke", "sandbox_desktop_browser_invoke",
      [](VmBrowserInvokeInput input) { return invoke_vm_browser_capability(input); },
      invoke::json_arg<VmBrowserInvokeInput>("input")));
  return invoke::add_blocking_command(
      table, "sandbox_desktop_browser_paired", "sandbox_desktop_browser_paired", [] {
        return domain::browser_extension::load_vm_browser_instance_record().instance.has_value();
      });
}

invoke::CommandFamily sandbox_desktop_command_family() {
  return invoke::CommandFamily{.name = "sandbox_desktop",
                               .register_commands = register_sandbox_desktop_commands};
}

}  // namespace nuvra::commands::sandbox
