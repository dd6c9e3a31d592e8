// The column tables of the ledger's rows: runs, steps, receipts, leases, events and
// checkpoints. Select lists, row readers and insert binds all come from these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/execution_ledger/ledger_model.h"
#include "storage/row_table.h"

namespace nuvra::domain::execution_ledger {

// An execution_events row as written; the payload is admitted JSON text.
struct ExecutionEventRow {
  std::string id;
  std::string run_id;
  std::int64_t sequence = 0;
  std::string event_type;
  std::optional<std::string> state;
  std::optional<std::string> step_key;
  std::optional<std::string> summary;
  std::string payload_json;
  std::string occurred_at;
};

// An execution_checkpoints row as written.
struct ExecutionCheckpointRow {
  std::string id;
  std::string run_id;
  std::int64_t sequence = 0;
  std::int64_t state_version = 0;
  std::string lifecycle_state;
  std::string checkpoint_json;
  std::string digest;
  std::string created_at;
};

// A whole execution_leases row, for writing it.
struct ExecutionLeaseWrite {
  std::string run_id;
  std::string worker_instance_id;
  std::optional<std::int64_t> pid;
  std::string acquired_at;
  std::string heartbeat_at;
  std::string expires_at;
};

const storage::RowTable<ExecutionRunRecord>& execution_run_rows();
const storage::RowTable<ExecutionStepRecord>& execution_step_rows();
const storage::RowTable<ExecutionReceiptRecord>& execution_receipt_rows();
const storage::RowTable<ExecutionLeaseRow>& execution_lease_rows();
const storage::RowTable<ExecutionLeaseWrite>& execution_lease_write_rows();
const storage::RowTable<ExecutionParentScope>& execution_parent_scope_rows();
const storage::RowTable<ExecutionEventRow>& execution_event_rows();
const storage::RowTable<ExecutionCheckpointRow>& execution_checkpoint_rows();

}  // namespace nuvra::domain::execution_ledger
