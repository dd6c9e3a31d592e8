/*
 * Registers the commands on a desktop's mailbox and browser and holds the small steps between
 * their arguments and the mailbox code. Each command is a blocking one that resolves a workspace
 * folder and session, or a parsed input record, and passes on the result or error code. Starting
 * the browser ties the parts together: the desktop must be ready, a pairing code is issued, the
 * bridge is started and the code goes back to the caller.
 */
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

// A missing mailbox is no error but the default view, which reads as "starting". Other failures,
// such as a refused session id, are passed on.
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
  // The session becomes part of the paths that are deleted, so its form is checked before a file
  // is touched.
  if (!sh::valid_desktop_mailbox_id(session)) return fail("sandbox_desktop_session_invalid");
  discard_desktop_files(workspace_root, session);
  return ok();
}

// The local manager service the bridge talks to.
constexpr std::string_view kManagerBaseUrl = "http://127.0.0.1:8787";

Result<std::string> start_desktop_browser(const std::string& workspace_root,
                                          const std::string& session) {
  NUVRA_TRY_LET(sh::SandboxMailbox mailbox,
                sh::sandbox_desktop_mailbox_path(workspace_root, session));
  // Checked before the code is issued, since issuing drops an earlier pairing: a desktop that is
  // starting or has ended must leave that pairing alone.
  if (read_sandbox_desktop_state(mailbox.path).state != "ready") {
    return fail("sandbox_desktop_not_ready");
  }
  NUVRA_TRY_LET(std::string code, domain::browser_extension::issue_vm_browser_bootstrap());
  // Started after the code exists, so the extension's first requests through the bridge find a
  // code to pair with. If issuing fails, no bridge is started.
  start_sandbox_desktop_bridge(mailbox.path, session, kManagerBaseUrl);
  return code;
}

}  // namespace

Status register_sandbox_desktop_commands(invoke::CommandTable& family_table) {
  // The desktop session, mailbox and browser inputs are read from the parsed arguments: a key
  // that their text names twice counts once, with its last value.
  invoke::CommandTable table = family_table.doubled_keys_last_value();
  // Registration stops at the first failure, and that error is returned; commands registered
  // before it are not taken back here.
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
      table, "sandbox_desktop_browser_start", "sandbox_desktop_browser_start",
      [](std::string workspace_root, std::string session) {
        return start_desktop_browser(workspace_root, session);
      },
      invoke::json_arg<std::string>("workspaceRoot"), invoke::json_arg<std::string>("session")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "sandbox_desktop_browser_invoke", "sandbox_desktop_browser_invoke",
      [](VmBrowserInvokeInput input) { return invoke_vm_browser_capability(input); },
      invoke::json_arg<VmBrowserInvokeInput>("input")));
  return invoke::add_blocking_command(
      table, "sandbox_desktop_browser_paired", "sandbox_desktop_browser_paired", [] {
        // An issued code alone gives false; the record holds an instance once the extension has
        // paired.
        return domain::browser_extension::load_vm_browser_instance_record().instance.has_value();
      });
}

// The family's name and its registration function together; nothing is registered until the
// function is called.
invoke::CommandFamily sandbox_desktop_command_family() {
  return invoke::CommandFamily{.name = "sandbox_desktop",
                               .register_commands = register_sandbox_desktop_commands};
}

}  // namespace nuvra::commands::sandbox
