// Execution run rows: reading them back, creating a run for a domain owner with its lineage
// and scope checks, the event append and the domain-projection worker id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/execution_ledger/ledger_model.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {

// The 26 columns of execution_runs in table order under the alias r.
const std::string& execution_run_columns();

// Reads a row selected with execution_run_columns().
Result<ExecutionRunRecord> read_execution_run_row(const storage::Statement& row);

Result<std::optional<ExecutionRunRecord>> load_execution_run(storage::Connection& c,
                                                             std::string_view run_id);
// The run without its documents (policy and context read as {}, no snapshot): for checks that
// need only its identity, scope, state and version, without parsing the documents.
Result<std::optional<ExecutionRunRecord>> load_execution_run_head(storage::Connection& c,
                                                                  std::string_view run_id);
Result<std::optional<ExecutionRunRecord>> load_execution_run_by_owner(storage::Connection& c,
                                                                      std::string_view owner_kind,
                                                                      std::string_view owner_id);
// Children oldest first.
Result<std::vector<ExecutionRunRecord>> list_child_execution_runs(storage::Connection& c,
                                                                  std::string_view run_id);
// The same, each without its documents (as load_execution_run_head).
Result<std::vector<ExecutionRunRecord>> list_child_execution_run_heads(storage::Connection& c,
                                                                       std::string_view run_id);

Result<std::optional<ExecutionStepRecord>> load_execution_step(storage::Connection& c,
                                                               std::string_view run_id,
                                                               std::string_view step_key);
Result<std::optional<ExecutionReceiptRecord>> load_execution_receipt(
    storage::Connection& c, std::string_view run_id, std::string_view idempotency_key);
Result<std::optional<ExecutionLeaseRow>> load_execution_lease(storage::Connection& c,
                                                              std::string_view run_id);
// The worker instance holding a lease of the run that expires after `instant` (the text form
// leases store), or none.
Result<std::optional<std::string>> read_live_lease_holder(storage::Connection& c,
                                                          std::string_view run_id,
                                                          std::string_view instant);
// Whether that worker instance holds such a live lease of the run.
Result<bool> has_live_lease(storage::Connection& c, std::string_view run_id,
                            std::string_view worker_instance_id, std::string_view instant);
Result<std::optional<ExecutionParentScope>> load_parent_scope(storage::Connection& c,
                                                              std::string_view run_id);

struct NewExecutionRun {
  std::string owner_kind;
  std::string owner_id;
  std::optional<std::string> id;
  std::optional<std::string> root_run_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> next_eligible_at;
  boost::json::value execution_policy = boost::json::object();
  boost::json::value context = boost::json::object();
  std::optional<boost::json::value> definition_snapshot;
  ExecutionRunKind kind = ExecutionRunKind::kWorkflow;
  std::optional<ExecutionRunState> initial_state;
  // The creation time; the current time when absent. An owner that makes its own record at
  // the same moment passes the instant it took, so that both tell one time.
  std::optional<Timestamp> created_at;
};

struct ExecutionScope {
  std::optional<std::string> tenant_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
};

// On the caller's connection or transaction; begins and commits nothing.
Result<ExecutionRunRecord> create_execution_run(storage::Connection& c,
                                                const NewExecutionRun& request);

Status validate_execution_lineage(storage::Connection& c, std::string_view id,
                                  std::string_view root_run_id,
                                  const std::optional<std::string>& parent_run_id,
                                  const ExecutionScope& scope);

struct ExecutionEventWrite {
  std::string_view run_id;
  std::string_view event_type;
  std::optional<ExecutionRunState> state;
  std::optional<std::string> step_key;
  std::optional<std::string> summary;
  const boost::json::value* payload = nullptr;  // null writes {}
  std::string_view occurred_at;
};

// Next dense sequence of the run, inside the caller's transaction.
Status append_execution_event(storage::Connection& c, const ExecutionEventWrite& event);

// "domain-projection-<process instance>-<24 hex of sha256(owner_kind:owner_id)>".
std::string domain_projection_worker_id(std::string_view owner_kind, std::string_view owner_id);
// 32 hex digits made once per process.
const std::string& process_instance_id();

// Trimmed, or "<field> is required" when blank.
Result<std::string> require_non_empty_field(std::string_view field, std::string_view text);
// Trimmed, absent when blank.
std::optional<std::string> clone_non_empty_string(const std::optional<std::string>& text);

}  // namespace nuvra::domain::execution_ledger
