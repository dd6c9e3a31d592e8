// The ledger's column tables, in table order.
#include "domain/execution_ledger/ledger_rows.h"

#include <boost/json/value.hpp>

namespace nuvra::domain::execution_ledger {

using storage::column;
using storage::enumerated;
using storage::RowTable;

// Builds the mapping for whole run rows: each entry ties one member to one column name. The 26
// entries stand in the same order as the columns of execution_runs in the schema text. Kind and
// state go through a parser and a name function, so a stored word the parser does not know fails
// the read instead of yielding a default; a row whose state is 'pending' gives "unknown execution
// run state: pending".
const RowTable<ExecutionRunRecord>& execution_run_rows() {
  using R = ExecutionRunRecord;
  // A function-local static is built on the first call, once even when threads race for it, and
  // lives until the program exits. Callers may therefore keep the returned reference, and static
  // objects in other source files can call this without depending on initialization order.
  static const RowTable<R> table(
      "execution_runs",
      {
          column<&R::id>("id"),
          column<&R::schema_version>("schema_version"),
          enumerated<&R::kind, parse_execution_run_kind, execution_run_kind_name>("kind"),
          column<&R::owner_kind>("owner_kind"),
          column<&R::owner_id>("owner_id"),
          column<&R::root_run_id>("root_run_id"),
          column<&R::parent_run_id>("parent_run_id"),
          column<&R::tenant_id>("tenant_id"),
          column<&R::company_id>("company_id"),
          column<&R::project_id>("project_id"),
          column<&R::role_id>("role_id"),
          column<&R::workflow_id>("workflow_id"),
          enumerated<&R::state, parse_execution_run_state, execution_run_state_name>("state"),
          column<&R::state_version>("state_version"),
          column<&R::execution_policy>("execution_policy_json"),
          column<&R::context>("context_json"),
          column<&R::definition_snapshot>("definition_snapshot_json"),
          column<&R::idempotency_key>("idempotency_key"),
          column<&R::next_eligible_at>("next_eligible_at"),
          column<&R::terminal_verdict>("terminal_verdict"),
          column<&R::error_code>("error_code"),
          column<&R::error_summary>("error_summary"),
          column<&R::created_at>("created_at"),
          column<&R::updated_at>("updated_at"),
          column<&R::started_at>("started_at"),
          column<&R::finished_at>("finished_at"),
      });
  return table;
}

// Maps whole step rows. Kind and status are plain text here, with no parser as in the run table,
// and the schema sets no CHECK on either, so a misspelled status is neither caught on reading
// through this table nor refused by the database.
const RowTable<ExecutionStepRecord>& execution_step_rows() {
  using R = ExecutionStepRecord;
  // The member names input, output and condition differ from their columns, which carry a _json
  // suffix. The string is what reaches SQL, so renaming a member is harmless to the database,
  // while changing a string needs a matching schema step.
  static const RowTable<R> table("execution_steps",
                                 {
                                     column<&R::id>("id"),
                                     column<&R::run_id>("run_id"),
                                     column<&R::step_key>("step_key"),
                                     column<&R::kind>("kind"),
                                     column<&R::status>("status"),
                                     column<&R::attempt>("attempt"),
                                     column<&R::idempotency_key>("idempotency_key"),
                                     column<&R::input>("input_json"),
                                     column<&R::output>("output_json"),
                                     column<&R::condition>("condition_json"),
                                     column<&R::error_code>("error_code"),
                                     column<&R::error_summary>("error_summary"),
                                     column<&R::started_at>("started_at"),
                                     column<&R::finished_at>("finished_at"),
                                     column<&R::created_at>("created_at"),
                                     column<&R::updated_at>("updated_at"),
                                 });
  return table;
}

// Maps whole receipt rows. Status is plain text in this table, but the schema's CHECK admits just
// six words for it, so a seventh would be refused on insert even if no earlier check caught it.
const RowTable<ExecutionReceiptRecord>& execution_receipt_rows() {
  using R = ExecutionReceiptRecord;
  // The idempotency_key column is NOT NULL here, unlike in runs and steps, and unique together
  // with run_id. That pair is what identifies a receipt when the same effect is recorded again.
  static const RowTable<R> table("execution_receipts",
                                 {
                                     column<&R::id>("id"),
                                     column<&R::run_id>("run_id"),
                                     column<&R::step_key>("step_key"),
                                     column<&R::idempotency_key>("idempotency_key"),
                                     column<&R::effect_kind>("effect_kind"),
                                     column<&R::status>("status"),
                                     column<&R::external_ref>("external_ref"),
                                     column<&R::summary>("summary"),
                                     column<&R::payload>("payload_json"),
                                     column<&R::created_at>("created_at"),
                                     column<&R::updated_at>("updated_at"),
                                 });
  return table;
}

// A narrow view of a lease: who holds it, under which process id, and until when. It leaves out
// run_id, so a row read through it does not say which run it belongs to, and the caller has to
// know that from its own query.
const RowTable<ExecutionLeaseRow>& execution_lease_rows() {
  using R = ExecutionLeaseRow;
  // This table suits reading only. An insert built from these three columns would leave
  // acquired_at and heartbeat_at unset, and both are NOT NULL without a default.
  static const RowTable<R> table("execution_leases",
                                 {
                                     column<&R::worker_instance_id>("worker_instance_id"),
                                     column<&R::pid>("pid"),
                                     column<&R::expires_at>("expires_at"),
                                 });
  return table;
}

// The full counterpart of the narrow lease table, over the same execution_leases table. It names
// all six columns, so one insert satisfies the NOT NULL rules; pid is the one that may be absent
// and is then stored as NULL.
const RowTable<ExecutionLeaseWrite>& execution_lease_write_rows() {
  using R = ExecutionLeaseWrite;
  static const RowTable<R> table("execution_leases",
                                 {
                                     column<&R::run_id>("run_id"),
                                     column<&R::worker_instance_id>("worker_instance_id"),
                                     column<&R::pid>("pid"),
                                     column<&R::acquired_at>("acquired_at"),
                                     column<&R::heartbeat_at>("heartbeat_at"),
                                     column<&R::expires_at>("expires_at"),
                                 });
  return table;
}

// A second, smaller view of execution_runs holding the root and the scope columns that a child run
// is compared with. Reading it for a parent avoids loading that run's JSON documents. A new scope
// column that children must agree on has to be added here as well as in the full run table.
const RowTable<ExecutionParentScope>& execution_parent_scope_rows() {
  using R = ExecutionParentScope;
  static const RowTable<R> table("execution_runs", {
                                                       column<&R::root_run_id>("root_run_id"),
                                                       column<&R::tenant_id>("tenant_id"),
                                                       column<&R::company_id>("company_id"),
                                                       column<&R::project_id>("project_id"),
                                                       column<&R::role_id>("role_id"),
                                                       column<&R::workflow_id>("workflow_id"),
                                                   });
  return table;
}

// Maps event rows. The payload member is a string holding JSON text, so it passes through
// unparsed. State is optional plain text, not the enumerated form of the run table, so an unknown
// word in an old event does not fail the read.
const RowTable<ExecutionEventRow>& execution_event_rows() {
  using R = ExecutionEventRow;
  // The sequence counts within one run and is unique together with run_id, so the caller must work
  // out the next number under the same write lock as the insert.
  static const RowTable<R> table("execution_events", {
                                                         column<&R::id>("id"),
                                                         column<&R::run_id>("run_id"),
                                                         column<&R::sequence>("sequence"),
                                                         column<&R::event_type>("event_type"),
                                                         column<&R::state>("state"),
                                                         column<&R::step_key>("step_key"),
                                                         column<&R::summary>("summary"),
                                                         column<&R::payload_json>("payload_json"),
                                                         column<&R::occurred_at>("occurred_at"),
                                                     });
  return table;
}

// Maps checkpoint rows, with the document as JSON text beside its digest. Unlike the event
// columns, none of these may be NULL, and the struct has no optional member to match.
const RowTable<ExecutionCheckpointRow>& execution_checkpoint_rows() {
  using R = ExecutionCheckpointRow;
  static const RowTable<R> table("execution_checkpoints",
                                 {
                                     column<&R::id>("id"),
                                     column<&R::run_id>("run_id"),
                                     column<&R::sequence>("sequence"),
                                     column<&R::state_version>("state_version"),
                                     column<&R::lifecycle_state>("lifecycle_state"),
                                     column<&R::checkpoint_json>("checkpoint_json"),
                                     column<&R::digest>("digest"),
                                     column<&R::created_at>("created_at"),
                                 });
  return table;
}

}  // namespace nuvra::domain::execution_ledger
