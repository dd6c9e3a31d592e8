// The company repository's side of effect receipts and parent links: the receipt look-up, the
// status machine of a stored receipt, and the check that an existing run still matches the
// owner link a caller asks for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

// The receipt of the run under that key, none, or "read execution receipt: <cause>".
Result<std::optional<ExecutionReceiptRecord>> find_execution_receipt(
    storage::Connection& c, std::string_view run_id, std::string_view idempotency_key);

// prepared -> dispatched, succeeded, failed, unknown; dispatched -> succeeded, failed, unknown;
// unknown -> reconciled; any status to itself. Otherwise
// "invalid execution receipt transition: <stored> -> <requested>".
Status check_receipt_transition(std::string_view stored, std::string_view requested);

// The existing run when its kind, scope, parent and root are the ones the request implies;
// "execution owner link is incompatible: <owner kind>:<owner id>" otherwise. Values are compared
// exactly, an absent one equalling only an absent one.
Result<ExecutionRunRecord> check_parent_execution_link(
    storage::Connection& c, ExecutionRunRecord existing, ExecutionRunKind kind,
    const ExecutionScope& scope, const std::optional<std::string>& parent_run_id);

}  // namespace nuvra::domain::execution_ledger
