// Ending chat runs whose owner went away: lean runs at start-up and after a page reload,
// runs whose worker process exited, each with its typed reason, the reply rebuilt from what
// had streamed and one "run.reconciled" event per reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::chat_store {

struct RecoveryReason {
  std::string_view state;
  std::string_view code;
  std::string_view message;
};

extern const RecoveryReason kPageReloadReason;
extern const RecoveryReason kRestartReason;
extern const RecoveryReason kOwnerExitedReason;
extern const RecoveryReason kUserStopReason;

// Start-up: lean runs whose holder is gone, then recover_exited_chat_runs; both lists.
Result<std::vector<std::string>> recover_orphaned_lean_chat_runs(storage::Connection& c);
// In-progress runs whose lease holder process is not alive (never this process's own).
Result<std::vector<std::string>> recover_exited_chat_runs(storage::Connection& c);
Result<std::vector<std::string>> settle_lean_chat_runs(storage::Connection& c,
                                                       std::optional<std::string_view> run_id,
                                                       std::optional<std::string_view> owner_token,
                                                       const RecoveryReason& reason);

// One run in its own BEGIN IMMEDIATE.
Status recover_lean_chat_run(storage::Connection& c, std::string_view run_id,
                             bool insert_missing_lease, bool realign, std::string_view now,
                             const RecoveryReason& reason);

// Takes an in-progress run whose owning process exited over for this process, in its own
// BEGIN IMMEDIATE; the ledger refuses while the holder is still alive.
Status reclaim_chat_run_for_reconciliation(storage::Connection& c, std::string_view run_id);

Result<bool> rebuild_interrupted_reply(storage::Connection& c, std::string_view run_id);
Status repair_interrupted_replies(storage::Connection& c);

}  // namespace nuvra::domain::chat_store
