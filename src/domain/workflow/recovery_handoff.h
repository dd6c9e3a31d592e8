// The recovery scan's hand-off to the Inbox: a run stopped after an external effect whose
// outcome nobody confirmed gets one open review task, so that a person looks at the provider's
// result before the run is resolved or retried.
#pragma once

#include "domain/execution_ledger/ledger_model.h"
#include "domain/execution_ledger/ledger_writes.h"
#include "utils/error.h"

namespace nuvra::domain::workflow {

// True when a review task was created; a run that still has a live (not archived) one gets no
// second task.
Result<bool> hand_off_reconciliation_to_inbox(const execution_ledger::ExecutionRunRecord& run);

// The ledger's recovery scan with that hand-off.
Result<execution_ledger::ExecutionRecoverySummary> scan_execution_recovery_with_inbox();

}  // namespace nuvra::domain::workflow
