// Work Pack run reads and their check against the execution ledger.
#include "domain/company/work_pack_runs.h"

#include <string_view>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_model.h"
#include "domain/execution_ledger/owner_lifecycle.h"
#include "domain/execution_ledger/run_receipts.h"
#include "storage/app_database.h"
#include "storage/read_snapshot.h"
#include "storage/rows.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::company {
namespace {

// A run's row and its ledger run are read in one snapshot: a transition commits both together,
// and read apart a run could be taken from before it beside its ledger run from after it.
constexpr std::string_view kRunSnapshotFailed = "Failed to read work pack runs: ";

namespace bj = boost::json;
namespace el = execution_ledger;

constexpr std::string_view kLogTarget = "nuvra::storage::sqlite::opc_repository::execution_runs";
// The owner kind the ledger holds on the run of a Work Pack run. The exemption table and the
// status classifier use the shorter "work_pack" instead, and the two are not interchangeable.
constexpr std::string_view kOwnerKind = "work_pack_instance_run";

// The inner lambda lets a failed prepare, bind or step come back under one prefix. No exemption is
// an empty optional, which the caller keeps apart from an error.
Result<std::optional<std::string>> exemption_reason(storage::Connection& c,
                                                    std::string_view run_id) {
  auto read = [&]() -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT reason FROM execution_legacy_exemptions WHERE domain_kind = "
                            "'work_pack' AND owner_id = ?1"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY_LET(storage::StepResult step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
  };
  auto reason = read();
  if (!reason) return fail("Failed to read Work Pack legacy exemption: {}", reason.error());
  return reason;
}

// Reads the scope the instance has now, not the one it had when the run started, so an instance
// rebound to another workflow no longer matches its older runs.
Result<el::ExecutionScope> instance_scope(storage::Connection& c, std::string_view instance_id) {
  auto read = [&]() -> Result<el::ExecutionScope> {
    NUVRA_TRY_LET(storage::Statement st,
                  c.prepare("SELECT tenant_id, company_id, project_id, role_id, workflow_id FROM "
                            "work_pack_instances WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, instance_id));
    NUVRA_TRY(storage::step_to_row(st));
    // The five values are placed by position, so the column order of the SELECT and the field
    // order of ExecutionScope have to change together.
    return el::ExecutionScope{storage::optional_text(st, 0), storage::optional_text(st, 1),
                              storage::optional_text(st, 2), storage::optional_text(st, 3),
                              storage::optional_text(st, 4)};
  };
  auto scope = read();
  if (!scope) return fail("Failed to read Work Pack execution scope: {}", scope.error());
  return scope;
}

// What a list does with a run that fails the current check: kFailList returns that run's error in
// place of the whole list, kKeepAsStored logs it and keeps the stored row.
enum class Refusal { kFailList, kKeepAsStored };

// The SQL has to match the optional arguments: ?1 is bound only with an instance and ?2 only with
// a limit. The sort order is the SQL's, as the loop keeps the rows in sequence.
Result<std::vector<WorkPackInstanceRun>> collect_runs(storage::Connection& c, std::string_view sql,
                                                      std::optional<std::string_view> instance_id,
                                                      Refusal refusal,
                                                      std::optional<std::size_t> limit = {}) {
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));
  auto st = c.prepare(sql);
  if (!st) return fail("Failed to prepare work pack run list: {}", st.error());
  if (instance_id) NUVRA_TRY(st->bind_text(1, *instance_id));
  if (limit) NUVRA_TRY(st->bind_int64(2, static_cast<std::int64_t>(*limit)));
  // All rows are read before the first ledger check, so a row that cannot be read fails the list
  // under either policy.
  NUVRA_TRY_LET(
      std::vector<WorkPackInstanceRun> rows,
      storage::collect_rows(*st, read_work_pack_run_row,
                            "Failed to query work pack runs: ", "Failed to read work pack run: "));
  std::vector<WorkPackInstanceRun> out;
  out.reserve(rows.size());
  for (WorkPackInstanceRun& row : rows) {
    // Passes a copy, as the callee takes the run by value and changes it. Moving the row here
    // would leave nothing for the warning or the fallback below.
    auto current = read_current_work_pack_run(c, row);
    if (current) {
      out.push_back(std::move(*current));
      continue;
    }
    if (refusal == Refusal::kFailList) return std::unexpected(current.error());
    NUVRA_LOG_WARN(kLogTarget, "[WorkPack] run {} has invalid execution linkage: {}", row.id,
                   current.error().text());
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::optional<WorkPackInstanceRun>> query_one(storage::Connection& c, std::string_view sql,
                                                     std::string_view key) {
  NUVRA_TRY_LET(storage::Statement st, c.prepare(sql));
  NUVRA_TRY(st.bind_text(1, key));
  NUVRA_TRY_LET(storage::StepResult step, st.step());
  if (step != storage::StepResult::kRow) return std::optional<WorkPackInstanceRun>();
  NUVRA_TRY_LET(WorkPackInstanceRun run, read_work_pack_run_row(st));
  return std::optional<WorkPackInstanceRun>(std::move(run));
}

}  // namespace

Result<WorkPackInstanceRun> read_work_pack_run_row(const storage::Statement& row) {
  storage::RowReader r(row);
  WorkPackInstanceRun run;
  NUVRA_TRY_ASSIGN(run.schema_version, r.int64("schema_version"));
  NUVRA_TRY_ASSIGN(run.id, r.text("id"));
  NUVRA_TRY_ASSIGN(run.instance_id, r.text("instance_id"));
  NUVRA_TRY_ASSIGN(run.workflow_run_id, r.text("workflow_run_id"));
  // May be absent without failing the row, so that a run with no link still reaches the current
  // read, which tells an exemption from a missing link.
  NUVRA_TRY_ASSIGN(run.execution_run_id, r.optional_text("execution_run_id"));
  NUVRA_TRY_ASSIGN(run.status, r.text("status"));
  NUVRA_TRY_ASSIGN(run.artifact_manifest, r.optional_json_or_null("artifact_manifest_json"));
  NUVRA_TRY_ASSIGN(run.inbox_task_id, r.optional_text("inbox_task_id"));
  NUVRA_TRY_ASSIGN(run.deliverable_id, r.optional_text("deliverable_id"));
  NUVRA_TRY_ASSIGN(run.review_json, r.optional_json_or_null("review_json"));
  NUVRA_TRY_ASSIGN(run.error_summary, r.optional_text("error_summary"));
  NUVRA_TRY_ASSIGN(run.created_at, r.text("created_at"));
  NUVRA_TRY_ASSIGN(run.updated_at, r.text("updated_at"));
  return run;
}

// The first failing check gives the error text: link present, ledger run found, scope read, stored
// status known, link and owner matching, states equal. The run is changed only after the last of
// them, so the messages can quote the stored status.
Result<WorkPackInstanceRun> read_current_work_pack_run(storage::Connection& c,
                                                       WorkPackInstanceRun run) {
  if (!run.execution_run_id) {
    NUVRA_TRY_LET(std::optional<std::string> reason, exemption_reason(c, run.id));
    if (reason) {
      return fail("Work Pack run is a legacy exemption and cannot be read as current: {}", *reason);
    }
    return fail("Work Pack run is missing an execution ledger link: {}", run.id);
  }
  const std::string& link = *run.execution_run_id;
  NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> execution, el::load_execution_run(c, link));
  if (!execution) return fail("Work Pack execution ledger run is missing: {}", link);
  NUVRA_TRY_LET(el::ExecutionScope scope, instance_scope(c, run.instance_id));
  // Trimming lets " canceled " count as cancelled, but case still matters: "Success" is refused as
  // an unsupported state.
  NUVRA_TRY_LET(el::ExecutionRunState domain,
                el::classify_execution_owner("work_pack", trim(run.status)));
  // The ledger run carries the instance's scope under its own parent; the scope can have moved
  // away since the run started.
  const std::optional<std::string> parent = execution->parent_run_id;
  // Takes the record by move, which is why the parent was copied out first: argument order is
  // unspecified, so reading it from execution inside this call could find it already emptied.
  NUVRA_TRY_LET(el::ExecutionRunRecord linked,
                el::check_parent_execution_link(c, std::move(*execution),
                                                el::ExecutionRunKind::kWorkPack, scope, parent));
  // The triggers keep the link to a run of this owner.
  if (linked.id != link || linked.owner_kind != kOwnerKind || linked.owner_id != run.id) {
    return fail("Work Pack execution ledger link is invalid: {}", run.id);
  }
  // Compares mapped states, not words, so a stored "done" agrees with a ledger run that is
  // completed, while "success" beside a running ledger run is refused.
  if (domain != linked.state) {
    return fail("Work Pack domain/ledger lifecycle disagrees: {} (domain={}, ledger={})", run.id,
                run.status, el::execution_run_state_name(linked.state));
  }
  // A stored "in_progress" comes out as "running" and "pending" as "queued". Only this copy
  // changes; nothing is written back to the row.
  run.status = domain == el::ExecutionRunState::kCreated
                   ? "queued"
                   : std::string(el::execution_run_state_name(domain));
  // The list queries sort on the stored column before this replacement, so the time shown here has
  // no part in a list's order.
  run.updated_at = linked.updated_at;
  return run;
}

Result<std::optional<WorkPackInstanceRun>> get_work_pack_run(std::string_view run_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));
  auto row = query_one(c, "SELECT * FROM work_pack_instance_runs WHERE id = ?1", run_id);
  if (!row) return fail("Failed to query work pack run: {}", row.error());
  if (!*row) return std::optional<WorkPackInstanceRun>();
  NUVRA_TRY_LET(WorkPackInstanceRun current, read_current_work_pack_run(c, std::move(**row)));
  return std::optional<WorkPackInstanceRun>(std::move(current));
}

Result<WorkPackInstanceRun> get_work_pack_run_by_workflow_run(std::string_view workflow_run_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));
  auto row = query_one(c, "SELECT * FROM work_pack_instance_runs WHERE workflow_run_id = ?1",
                       workflow_run_id);
  // Turns the no-row case into an error first, so the next line puts the same prefix on it as on a
  // query failure, and the dereference after that has a run.
  if (row && !*row) row = fail(std::string(storage::kNoRows));
  if (!row) return fail("Failed to query work pack run by workflow run: {}", row.error());
  return read_current_work_pack_run(c, std::move(**row));
}

Result<std::vector<WorkPackInstanceRun>> list_recent_work_pack_runs(
    const std::optional<std::string>& instance_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Naming an instance also changes the policy: this path keeps refused runs as stored and sets no
  // limit.
  if (instance_id) return list_work_pack_runs_for_instance(c, *instance_id);
  return collect_runs(c, "SELECT * FROM work_pack_instance_runs ORDER BY updated_at DESC LIMIT 500",
                      std::nullopt, Refusal::kFailList);
}

Result<std::vector<WorkPackInstanceRun>> list_work_pack_runs_for_instance(
    storage::Connection& c, std::string_view instance_id, std::optional<std::size_t> limit) {
  // Tests for presence, not size, so a limit of 0 selects nothing rather than everything. The
  // texts are separate because only this one has a ?2 to bind.
  if (limit) {
    return collect_runs(c,
                        "SELECT * FROM work_pack_instance_runs WHERE instance_id = ?1 "
                        "ORDER BY updated_at DESC LIMIT ?2",
                        instance_id, Refusal::kKeepAsStored, limit);
  }
  return collect_runs(
      c, "SELECT * FROM work_pack_instance_runs WHERE instance_id = ?1 ORDER BY updated_at DESC",
      instance_id, Refusal::kKeepAsStored);
}

Result<std::vector<WorkPackInstanceRun>> list_work_pack_instance_runs(
    std::string_view instance_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Same query as the unlimited per-instance list with the strict policy, so one unlinked run is
  // enough to fail it. An instance without runs gives an empty list.
  return collect_runs(
      c, "SELECT * FROM work_pack_instance_runs WHERE instance_id = ?1 ORDER BY updated_at DESC",
      instance_id, Refusal::kFailList);
}

}  // namespace nuvra::domain::company
