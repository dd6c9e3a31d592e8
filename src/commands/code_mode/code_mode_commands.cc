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

namespace nuvra::commands::code_mode {
namespace {

Status register_code_mode_commands(invoke::CommandTable& table) {
  NUVRA_TRY(register_code_workspace_commands(table));
  NUVRA_TRY(register_project_terminal_commands(table));
  NUVRA_TRY(register_code_patch_commands(table));
  NUVRA_TRY(register_run_dossier_commands(table));
  NUVRA_TRY(register_code_model_turn_commands(table));
  NUVRA_TRY(register_code_worktree_commands(table));
  NUVRA_TRY(register_code_dev_service_commands(table));
  NUVRA_TRY(register_code_command_run_commands(table));
  NUVRA_TRY(register_chat_worktree_commands(table));
  return register_code_session_commands(table);
}

}  // namespace

invoke::CommandFamily code_mode_command_family() {
  return invoke::CommandFamily{
      .name = "code mode", .register_commands = register_code_mode_commands, .states = {}};
}

}  // namespace nuvra::commands::code_mode
