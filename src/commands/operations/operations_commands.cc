// Handlers of the operations system mode and audit event commands.
#include "commands/operations/operations_commands.h"

#include <optional>
#include <vector>

#include "domain/operations/audit_timeline.h"
#include "domain/operations/migration_report.h"
#include "domain/operations/system_mode.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::operations {

namespace ops = domain::operations;
using invoke::json_arg;
using invoke::state_arg;

Status register_operations_commands(invoke::CommandTable& table) {
  // Reads without the lock, at the path built anew.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_get_system_mode",
      [](ops::OperationsState&) { return ops::get_operations_system_mode(); },
      state_arg<ops::OperationsState>()));
  // Not guarded, so read-only mode can always be switched off.
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_set_system_mode",
      [](ops::SetOperationsSystemModeInput input, ops::OperationsState& state) {
        return ops::set_operations_system_mode(state, input);
      },
      json_arg<ops::SetOperationsSystemModeInput>("input"), state_arg<ops::OperationsState>()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "operations_list_audit_events",
      [](std::optional<ops::OperationsAuditQuery> query,
         ops::OperationsState& state) -> Result<std::vector<ops::OperationsAuditEvent>> {
        Result<ops::OperationsState::Guard> guard = state.lock();
        if (!guard) return fail(guard.error());
        return ops::list_operations_audit_events(query.value_or(ops::OperationsAuditQuery{}));
      },
      json_arg<std::optional<ops::OperationsAuditQuery>>("query"),
      state_arg<ops::OperationsState>()));
  // Information only: the folders are walked, never changed.
  NUVRA_TRY(
      invoke::add_blocking_command(table, "operations_list_workspace_migration_candidates",
                                   "operations_list_workspace_migration_candidates",
                                   []() -> Result<std::vector<ops::WorkspaceMigrationCandidate>> {
                                     return ops::list_workspace_migration_candidates();
                                   }));
  return ok();
}

invoke::CommandFamily operations_command_family() {
  return invoke::CommandFamily{
      .name = "operations",
      .register_commands = register_operations_commands,
      .states = {invoke::declare_state<ops::OperationsState>("OperationsState")},
  };
}

}  // namespace nuvra::commands::operations
