// The audit rows of project terminals: one when a terminal opens and one when it ends, scoped
// to its chat session; rows left open by an earlier run are closed once a process.
#pragma once

#include "domain/shared_helpers/project_terminals.h"

namespace nuvra::domain::shared_helpers {

// "chat.terminal.opened" without a reason, "chat.terminal.closed" with one. Failures are
// logged, never passed on: a terminal works without its audit row.
void record_terminal_audit_event(const TerminalAuditRecord& record);

// Closes "app_ended" the oldest 500 opened rows without a closed row whose terminal is not
// live.
void close_stale_terminal_audit_rows();

// close_stale_terminal_audit_rows on the first call of the process; later calls wait for it.
void run_stale_terminal_cleanup_once();

}  // namespace nuvra::domain::shared_helpers
