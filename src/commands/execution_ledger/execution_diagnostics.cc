// The diagnostics queries and the run detail over the ledger's tables.
#include "commands/execution_ledger/execution_diagnostics.h"

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"

namespace nuvra::commands::execution_ledger {

namespace ledger = domain::execution_ledger;

namespace {

// Builds the diagnostics summary and the run detail over a connection the caller owns. The summary
// groups the runs once and derives its run counters from those groups in memory, then asks
// separately for stale leases, the oldest active start and the last claim activity. The detail
// loads run heads and reduces each through summarize. The five end states below must match those
// in is_terminal_state_text, or active_count and oldest_active_at would cover different runs.
constexpr std::string_view kActiveFilter =
    "state NOT IN ('completed','blocked','failed','cancelled','expired')";

// The in-memory twin of the filter above. A state text not listed here counts as active, as it
// does in SQL.
bool is_terminal_state_text(std::string_view state) {
  return state == "completed" || state == "blocked" || state == "failed" || state == "cancelled" ||
         state == "expired";
}

Result<std::vector<ExecutionRunCount>> read_counts(storage::Connection& c) {
  auto st = c.prepare(
      "SELECT kind, state, COUNT(1) FROM execution_runs GROUP BY kind, state ORDER BY kind, "
      "state");
  if (!st) return fail(st.error().with_prefix("prepare execution diagnostics counts: "));
  std::vector<ExecutionRunCount> counts;
  // Only the first step() runs under the query prefix; a failure on a later row is reported as a
  // read error.
  bool first = true;
  while (true) {
    auto step = st->step();
    if (!step) {
      return fail(step.error().with_prefix(first ? "query execution diagnostics counts: "
                                                 : "read execution diagnostics counts: "));
    }
    first = false;
    if (*step != storage::StepResult::kRow) break;
    counts.push_back({.kind = st->column_text(0),
                      .state = st->column_text(1),
                      .count = static_cast<std::uint64_t>(st->column_int64(2))});
  }
  return counts;
}

// One row of one nullable text column.
Result<std::optional<std::string>> query_optional_text_row(storage::Connection& c,
                                                           std::string_view sql,
                                                           std::string_view prefix) {
  auto st = c.prepare(sql);
  if (!st) return fail(st.error().with_prefix(prefix));
  auto step = st->step();
  if (!step) return fail(step.error().with_prefix(prefix));
  // An aggregate such as MIN yields a row even when nothing matches, with NULL in it, so both a
  // missing row and a NULL become an absent value.
  if (*step != storage::StepResult::kRow || st->column_is_null(0)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(st->column_text(0));
}

// Copies the fields one by one, so a field added to the record stays out of the view until it is
// listed here; kind and state turn from enums into their names.
ExecutionRunView summarize(const ledger::ExecutionRunRecord& r) {
  return ExecutionRunView{
      .id = r.id,
      .kind = std::string(ledger::execution_run_kind_name(r.kind)),
      .owner_kind = r.owner_kind,
      .owner_id = r.owner_id,
      .root_run_id = r.root_run_id,
      .parent_run_id = r.parent_run_id,
      .tenant_id = r.tenant_id,
      .company_id = r.company_id,
      .project_id = r.project_id,
      .role_id = r.role_id,
      .workflow_id = r.workflow_id,
      .state = std::string(ledger::execution_run_state_name(r.state)),
      .state_version = r.state_version,
      .terminal_verdict = r.terminal_verdict,
      .error_code = r.error_code,
      .created_at = r.created_at,
      .updated_at = r.updated_at,
      .started_at = r.started_at,
      .finished_at = r.finished_at,
  };
}

}  // namespace

Result<ExecutionDiagnostics> read_execution_diagnostics(storage::Connection& c,
                                                        std::string_view now) {
  ExecutionDiagnostics out;
  NUVRA_TRY_ASSIGN(out.counts, read_counts(c));
  for (const ExecutionRunCount& entry : out.counts) {
    // The counters overlap: with 2 running, 1 waiting_retry and 1 completed run, active_count is 3
    // and waiting_retry_count is 1.
    if (!is_terminal_state_text(entry.state)) out.active_count += entry.count;
    if (entry.state == "waiting_approval") out.waiting_approval_count += entry.count;
    if (entry.state == "waiting_retry") out.waiting_retry_count += entry.count;
    if (entry.state == "reconcile_required") out.reconcile_required_count += entry.count;
  }
  {
    // The times are compared as text, so now must have the form in which expires_at is stored. A
    // lease expiring exactly at now counts.
    auto st = c.prepare("SELECT COUNT(1) FROM execution_leases WHERE expires_at <= ?1");
    if (!st) return fail(st.error().with_prefix("read stale execution leases: "));
    if (Status bound = st->bind_text(1, now); !bound) {
      return fail(bound.error().with_prefix("read stale execution leases: "));
    }
    auto step = st->step();
    if (!step) return fail(step.error().with_prefix("read stale execution leases: "));
    // COUNT without GROUP BY returns exactly one row, so column 0 can be read without a check for
    // kRow.
    out.stale_lease_count = st->column_int64(0);
  }
  // A run that has not started yet enters with its creation time.
  NUVRA_TRY_ASSIGN(
      out.oldest_active_at,
      query_optional_text_row(c,
                              fmt::format("SELECT MIN(COALESCE(started_at, created_at)) FROM "
                                          "execution_runs WHERE {}",
                                          kActiveFilter),
                              "read oldest active execution: "));
  auto recovery = ledger::last_claim_activity_at(c);
  if (!recovery) return fail(recovery.error().with_prefix("read last execution recovery: "));
  out.last_recovery_at = std::move(*recovery);
  return out;
}

Result<std::optional<ExecutionRunDetail>> read_execution_run_detail(storage::Connection& c,
                                                                    std::string_view run_id) {
  // The summaries leave the documents out, so none is read; the children come in one query.
  NUVRA_TRY_LET(auto run, ledger::load_execution_run_head(c, run_id));
  if (!run) return std::optional<ExecutionRunDetail>();
  ExecutionRunDetail detail{.run = summarize(*run)};
  if (run->parent_run_id) {
    // Only the direct parent is loaded; of the runs further up, the view names just the root, by
    // its id.
    NUVRA_TRY_LET(auto parent, ledger::load_execution_run_head(c, *run->parent_run_id));
    if (parent) detail.parent = summarize(*parent);
  }
  NUVRA_TRY_LET(auto children, ledger::list_child_execution_run_heads(c, run_id));
  detail.children.reserve(children.size());
  for (const auto& child : children) detail.children.push_back(summarize(child));
  return std::optional<ExecutionRunDetail>(std::move(detail));
}

}  // namespace nuvra::commands::execution_ledger
