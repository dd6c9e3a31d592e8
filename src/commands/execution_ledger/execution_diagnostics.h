// Two read-only views of the execution ledger for storage diagnostics: counts, states and
// times of the whole ledger, and one run with its parent and children reduced to identity,
// scope, state and times. Neither carries policies, contexts, snapshots or payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::execution_ledger {

// Holds the plain result types of the ledger's diagnostics and declares the two functions that
// fill them from a caller's connection. The NUVRA_RECORD lines give each type its JSON names, and
// the order of their fields is the order in the output, which the tests compare as text. Both
// results carry a redaction label; the label only describes the result, and the limit itself comes
// from which fields the types have.
inline constexpr std::string_view kCountsRedaction = "counts_ids_and_states_only";
inline constexpr std::string_view kDetailRedaction = "identity_scope_state_only";

// One group of runs that share kind and state; a pair without runs has no entry.
struct ExecutionRunCount {
  std::string kind;
  std::string state;
  std::uint64_t count = 0;
};
NUVRA_RECORD(ExecutionRunCount, "ExecutionRunCount", field("kind", &T::kind),
             field("state", &T::state), field("count", &T::count))

struct ExecutionDiagnostics {
  // read_execution_diagnostics leaves this at 1; it is not read from the database.
  std::int64_t schema_version = 1;
  std::vector<ExecutionRunCount> counts;
  // Runs in any state but completed, blocked, failed, cancelled and expired. The waiting and
  // reconcile counts below are parts of this number, so adding them to it would count runs twice.
  std::int64_t active_count = 0;
  std::int64_t stale_lease_count = 0;
  std::int64_t waiting_approval_count = 0;
  std::int64_t waiting_retry_count = 0;
  std::int64_t reconcile_required_count = 0;
  // The earliest started_at, or created_at for a run without one, among the active runs; null when
  // none is active.
  std::optional<std::string> oldest_active_at;
  std::optional<std::string> last_recovery_at;
  std::string redaction = std::string(kCountsRedaction);
};
NUVRA_RECORD(ExecutionDiagnostics, "ExecutionDiagnostics",
             field("schemaVersion", &T::schema_version), field("counts", &T::counts),
             field("activeCount", &T::active_count),
             field("staleLeaseCount", &T::stale_lease_count),
             field("waitingApprovalCount", &T::waiting_approval_count),
             field("waitingRetryCount", &T::waiting_retry_count),
             field("reconcileRequiredCount", &T::reconcile_required_count),
             field("oldestActiveAt", &T::oldest_active_at),
             field("lastRecoveryAt", &T::last_recovery_at), field("redaction", &T::redaction))

struct ExecutionRunView {
  std::string id;
  std::string kind;
  std::string owner_kind;
  std::string owner_id;
  // A plain string, unlike parent_run_id, which is unset for a run without a parent.
  std::string root_run_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> company_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> workflow_id;
  // State and kind are the ledger's names as text, such as "queued" and "chat", so a reader of the
  // JSON needs no enum numbers.
  std::string state;
  std::int64_t state_version = 1;
  std::optional<std::string> terminal_verdict;
  std::optional<std::string> error_code;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
};
NUVRA_RECORD(ExecutionRunView, "ExecutionRunView", field("id", &T::id),
             field("kind", &T::kind), field("ownerKind", &T::owner_kind),
             field("ownerId", &T::owner_id), field("rootRunId", &T::root_run_id),
             field("parentRunId", &T::parent_run_id), field("tenantId", &T::tenant_id),
             field("companyId", &T::company_id), field("projectId", &T::project_id),
             field("roleId", &T::role_id), field("workflowId", &T::workflow_id),
             field("state", &T::state), field("stateVersion", &T::state_version),
             field("terminalVerdict", &T::terminal_verdict), field("errorCode", &T::error_code),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("startedAt", &T::started_at), field("finishedAt", &T::finished_at))

struct ExecutionRunDetail {
  ExecutionRunView run;
  // Null both for a run without a parent and for one whose parent is not found; run.parent_run_id
  // tells the two apart.
  std::optional<ExecutionRunView> parent;
  // Each child is a flat view, so grandchildren do not appear nested here.
  std::vector<ExecutionRunView> children;
  std::string redaction = std::string(kDetailRedaction);
};
NUVRA_RECORD(ExecutionRunDetail, "ExecutionRunDetail", field("run", &T::run),
             field("parent", &T::parent), field("children", &T::children),
             field("redaction", &T::redaction))

// Counts, stale leases (expiring at or before `now`), the oldest active start and the last
// claim or reconcile flag. No transaction; nothing is written.
Result<ExecutionDiagnostics> read_execution_diagnostics(storage::Connection& c,
                                                        std::string_view now);

// Absent when the run does not exist; a missing parent leaves `parent` null.
Result<std::optional<ExecutionRunDetail>> read_execution_run_detail(storage::Connection& c,
                                                                    std::string_view run_id);

}  // namespace nuvra::commands::execution_ledger
