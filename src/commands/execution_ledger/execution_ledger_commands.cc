// Bodies and handlers of the ledger diagnostics commands.
#include "commands/execution_ledger/execution_ledger_commands.h"

#include "commands/execution_ledger/data_maintenance_commands.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "utils/time.h"

namespace nuvra::commands::execution_ledger {

// Runs the ledger queries as commands: each body opens its own app.db connection, passes it to a
// reader and drops it on return, so calls share no connection object. Registration binds the
// bodies to their command names and then adds the data maintenance commands, all under one family.
Result<ExecutionDiagnostics> durable_execution_ledger_diagnostics() {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return read_execution_diagnostics(connection, now_rfc3339());
}

Result<std::optional<ExecutionRunDetail>> durable_execution_ledger_run_get(
    const std::string& run_id) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  return read_execution_run_detail(connection, run_id);
}

Status register_execution_ledger_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "durable_execution_ledger_diagnostics",
                                         "durable_execution_ledger_diagnostics",
                                         [] { return durable_execution_ledger_diagnostics(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "durable_execution_ledger_run_get", "durable_execution_ledger_run_get",
      [](std::string run_id) { return durable_execution_ledger_run_get(run_id); },
      invoke::json_arg<std::string>("runId")));
  // Their status is the result here, so a failure among the maintenance commands fails the whole
  // registration.
  return register_data_maintenance_commands(table);
}

// The states list is empty because the handlers take only JSON arguments and open the database
// themselves.
invoke::CommandFamily execution_ledger_command_family() {
  return invoke::CommandFamily{
      .name = "execution ledger",
      .register_commands = register_execution_ledger_commands,
      .states = {},
  };
}

}  // namespace nuvra::commands::execution_ledger
