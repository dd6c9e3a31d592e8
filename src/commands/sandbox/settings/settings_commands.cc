/*
 * Exposes loading and updating the sandbox settings as two blocking commands. The family
 * descriptor carries the registration function, which wraps each typed function in a lambda; the
 * set command's "settings" argument is decoded into the struct before its lambda runs. Neither
 * function adds rules of its own: results and errors come straight from the sandbox settings
 * functions.
 */
#include "commands/sandbox/settings/settings_commands.h"

#include "invoke/handler_frame.h"

namespace nuvra::commands::sandbox {

namespace sb = nuvra::sandbox;

Result<sb::SandboxSettings> sandbox_settings_get() { return sb::load_sandbox_settings(); }

Result<sb::SandboxSettings> sandbox_settings_set(sb::SandboxSettings settings) {
  return sb::update_sandbox_settings(sb::sandbox_settings_path(), std::move(settings));
}

Status register_sandbox_settings_commands(invoke::CommandTable& family_table) {
  // The settings are read from the parsed arguments: a key that their text names twice counts
  // once, with its last value.
  invoke::CommandTable table = family_table.doubled_keys_last_value();
  // A failure here ends the registration early, so the set command is then not added.
  NUVRA_TRY(invoke::add_blocking_command(table, "sandbox_settings_get", "sandbox_settings_get",
                                         [] { return sandbox_settings_get(); }));
  return invoke::add_blocking_command(
      table, "sandbox_settings_set", "sandbox_settings_set",
      [](sb::SandboxSettings settings) { return sandbox_settings_set(std::move(settings)); },
      invoke::json_arg<sb::SandboxSettings>("settings"));
}

invoke::CommandFamily sandbox_settings_command_family() {
  return invoke::CommandFamily{.name = "sandbox_settings",
                               .register_commands = register_sandbox_settings_commands};
}

}  // namespace nuvra::commands::sandbox
