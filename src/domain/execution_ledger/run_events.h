// Cancellation of execution runs as the company repository writes and polls it: a request is an
// event in the run's log; an idle run with nothing unrepeatable done is cancelled at once.
#pragma once

#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

// In its own BEGIN IMMEDIATE transaction (none may be open on `c`). True when a request now
// stands for a live run (written now or found from before); false, writing nothing, for an
// unknown or terminal run.
Result<bool> request_execution_cancel(storage::Connection& c, std::string_view run_id);

// True once the run has a "run.cancel_requested" event, also after it ended.
Result<bool> is_execution_cancel_requested(storage::Connection& c, std::string_view run_id);

// The same question on the caller's connection; every failure is "browser_task_run_unavailable".
Result<bool> is_browser_task_run_cancel_requested(storage::Connection& c, std::string_view run_id);

}  // namespace nuvra::domain::execution_ledger
