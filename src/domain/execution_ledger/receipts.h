// Effect receipts and what recovery reads from them: the receipt write, the step repair before
// a claim, the incomplete-projection and evidence queries, and the typed reconciliation outcome.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/execution_ledger/ledger_model.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::execution_ledger {

enum class ReceiptWriteMode {
  // The writer must hold a live lease on a claimed or running run.
  kWorker,
  // A domain owner settling its run: through the holder's lease on a claimed or running run,
  // without one in the other live states except created; a terminal run only replays.
  kOwnerFinalization,
};

struct ExecutionReceiptWrite {
  std::string run_id;
  std::string idempotency_key;
  std::string effect_kind;
  std::string status;
  std::optional<std::string> worker_instance_id;
  std::optional<std::string> step_key;
  std::optional<std::string> external_ref;
  std::optional<std::string> summary;
  boost::json::value payload = boost::json::object();
};

// On the caller's transaction. A repeat under the same run and key keeps its binding (step key,
// effect kind, summary, payload, a reference once given) and moves only along the receipt status
// changes; an unchanged repeat writes nothing.
Result<ExecutionReceiptRecord> record_execution_receipt(storage::Connection& c,
                                                        const ExecutionReceiptWrite& receipt,
                                                        ReceiptWriteMode mode);
// Worker receipts written in order on `run` as this transaction loaded it, whose lease held by
// `checked_worker` this transaction has checked: a receipt that follows another under the same
// key takes the stored one from that write instead of reading it again.
Status record_worker_receipts(storage::Connection& c, const ExecutionRunRecord& run,
                              std::string_view checked_worker,
                              std::span<const ExecutionReceiptWrite> receipts);

Result<bool> has_incomplete_effect_projection(storage::Connection& c, std::string_view run_id,
                                              std::string_view run_kind);
Status recover_execution_steps(storage::Connection& c, std::string_view run_id,
                               std::string_view now);
Status release_reattachable_execution_steps(storage::Connection& c, std::string_view run_id,
                                            std::string_view now);
// "dispatched" or "succeeded" for a reattachable hand-off under that key.
Result<std::optional<std::string>> find_reattachable_execution_receipt(
    storage::Connection& c, std::string_view run_id, std::string_view idempotency_key);
Result<bool> has_succeeded_execution_receipt(storage::Connection& c, std::string_view run_id,
                                             std::string_view effect_kind,
                                             std::string_view external_ref);
Result<bool> has_succeeded_receipt_of_effect_kind(storage::Connection& c, std::string_view run_id,
                                                  std::string_view effect_kind);
Result<bool> has_non_retry_safe_effect_evidence(storage::Connection& c, std::string_view run_id);

Result<ExecutionRunRecord> apply_typed_reconciliation_outcome(
    storage::Connection& c, std::string_view owner_kind, std::string_view owner_id,
    ExecutionRunState outcome, std::string_view effect_kind, std::string_view event_type);

}  // namespace nuvra::domain::execution_ledger
