#include "commands/code_mode/code_mode_commands.h"

#include "commands/code_mode/chat_worktree_commands.h"
#include "commands/code_mode/code_command_runs.h"
#include "commands/code_mode/code_dev_services.h"
#include "commands/code_mode/code_model_turns.h"
#include "commands/code_mode/code_patch.h"
#include "commands/code_mode/code_sessions.h"
#include "commands/code_mode/code_workspace.h"
#include "commands/code_mode/code_worktrees.h"
#include "commands/code_mode/project_terminal_commands.h"
#include "commands/code_mode/run_dossiers.h"
#include "invoke/command_table.h"

namespace nuvra::commands::code_mode {
namespace {

Status register_code_mode_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_code_workspace_commands(table));
  NUVRA_TRY(register_project_terminal_commands(table));
  NUVRA_TRY(register_run_dossier_commands(table));
  NUVRA_TRY(register_code_session_commands(table));
  // The patch, worktree, dev service, model turn and run-command inputs are read from the
  // parsed arguments: a key that their text names twice counts once, with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  NUVRA_TRY(register_code_patch_commands(last_value));
  NUVRA_TRY(register_code_model_turn_commands(last_value));
  NUVRA_TRY(register_code_worktree_commands(last_value));
  NUVRA_TRY(register_code_dev_service_commands(last_value));
  NUVRA_TRY(register_code_command_run_commands(last_value));
  return register_chat_worktree_commands(last_value);
}

}  // namespace

invoke::CommandFamily code_mode_command_family() {
  return invoke::CommandFamily{
      .name = "code mode", .register_commands = register_code_mode_commands, .states = {}};
}

}  // namespace nuvra::commands::code_mode
