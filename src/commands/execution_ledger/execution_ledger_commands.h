// The execution ledger's diagnostics commands: the ledger summary and one run's detail.
#pragma once

#include <optional>
#include <string>

#include "commands/execution_ledger/execution_diagnostics.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::execution_ledger {

// The command bodies: each opens app.db and reads; the desktop's handlers and tavrel's command
// bridge both run them.
Result<ExecutionDiagnostics> durable_execution_ledger_diagnostics();
Result<std::optional<ExecutionRunDetail>> durable_execution_ledger_run_get(
    const std::string& run_id);

// Registers durable_execution_ledger_diagnostics, durable_execution_ledger_run_get (runId) and
// the data maintenance commands.
Status register_execution_ledger_commands(invoke::CommandTable& table);

// The family "execution ledger": the commands above; they read no managed state.
invoke::CommandFamily execution_ledger_command_family();

}  // namespace nuvra::commands::execution_ledger
