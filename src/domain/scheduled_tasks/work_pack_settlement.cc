/*
 * Settles Work Pack runs and hands their outcome to the scheduled task run that started them. A
 * pass takes the settlement lock file, checks the workspace identity, opens its own connection,
 * reads rows from work_pack_instance_runs and gives each to settle_page. The domain steps
 * themselves sit behind WorkPackSettlementServices, whose base version refuses nearly all of them
 * until an implementation is installed. A row's failure is collected in the result and the pass
 * goes on, while a failure of the lock, the connection or a scan ends the pass.
 */
#include "domain/scheduled_tasks/work_pack_settlement.h"

#include <unistd.h>

#include <atomic>

#include <boost/json.hpp>

#include "domain/execution_ledger/execution_runs.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/installed_hooks.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace bj = boost::json;
namespace el = domain::execution_ledger;
namespace fs = std::filesystem;

// Page length of the scan without a cursor; a page shorter than this marks the end of the table.
constexpr std::size_t kPageSize = 200;
constexpr std::string_view kUnavailable = "work_pack_settlement_unavailable";

// Statuses with an outcome worth handing on. This is wider than finished: blocked,
// waiting_approval and reconcile_required count here, yet settle_own_work_pack_runs still picks
// such runs up.
bool is_settled_status(std::string_view s) {
  return s == "failed" || s == "blocked" || s == "completed" || s == "cancelled" ||
         s == "waiting_approval" || s == "reconcile_required";
}

Result<WorkPackInstanceRunRow> read_run_row(storage::Statement& st) {
  storage::RowReader r(st);
  WorkPackInstanceRunRow row;
  NUVRA_TRY_ASSIGN(row.id, r.text("id"));
  NUVRA_TRY_ASSIGN(row.instance_id, r.text("instance_id"));
  NUVRA_TRY_ASSIGN(row.workflow_run_id, r.text("workflow_run_id"));
  NUVRA_TRY_ASSIGN(row.status, r.text("status"));
  NUVRA_TRY_ASSIGN(row.inbox_task_id, r.optional_text("inbox_task_id"));
  NUVRA_TRY_ASSIGN(row.deliverable_id, r.optional_text("deliverable_id"));
  NUVRA_TRY_ASSIGN(row.error_summary, r.optional_text("error_summary"));
  NUVRA_TRY_ASSIGN(row.updated_at, r.text("updated_at"));
  NUVRA_TRY_ASSIGN(row.execution_run_id, r.optional_text("execution_run_id"));
  return row;
}

// One page of a scan, with the scan's three failure texts.
template <class Bind>
Result<std::vector<WorkPackInstanceRunRow>> read_page(storage::Connection& c, std::string_view sql,
                                                      Bind bind) {
  // Rows are copied out in full before the caller settles any, so no scan is open while rows are
  // being changed. The first failing step or unreadable row discards the page.
  auto st = c.prepare(sql);
  if (!st) return fail("Failed to prepare Work Pack settlement scan: {}", st.error());
  if (Status b = bind(*st); !b)
    return fail("Failed to query Work Pack settlement scan: {}", b.error());
  std::vector<WorkPackInstanceRunRow> rows;
  for (;;) {
    auto step = st->step();
    if (!step) return fail("Failed to query Work Pack settlement scan: {}", step.error());
    if (*step != storage::StepResult::kRow) break;
    auto row = read_run_row(*st);
    if (!row) return fail("Failed to read Work Pack settlement scan: {}", row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Settles rows in order until the limit is reached. A row counts when it is due or when its check
// or handoff fails; one that is not due and passes cleanly costs nothing. With limit 2 and rows
// not due, due, due, due, the first is free, the next two count and the fourth is left alone.
void settle_page(storage::Connection& c, const std::vector<WorkPackInstanceRunRow>& rows,
                 std::size_t limit, const WorkPackSettlementServices& services,
                 WorkPackSettlementResult& out) {
  for (const WorkPackInstanceRunRow& row : rows) {
    if (out.processed >= limit) return;
    auto due = services.is_due_for_settlement(row);
    if (!due) {
      ++out.processed;
      out.failures.push_back(due.error().text());
      continue;
    }
    if (!*due) {
      // A run that is not due may have settled earlier without its parent being ready, so the
      // handoff is tried again here.
      if (Status s = project_work_pack_settlement_to_scheduled_task(c, row, services); !s) {
        ++out.processed;
        out.failures.push_back(s.error().text());
      }
      continue;
    }
    // Counted before the work starts, so a run that fails to settle uses up the limit as well.
    ++out.processed;
    auto workflow_run = services.load_workflow_run(row.workflow_run_id);
    if (!workflow_run) {
      out.failures.push_back(workflow_run.error().text());
      continue;
    }
    if (!*workflow_run) {
      out.failures.push_back("workflow run 不存在: " + row.workflow_run_id);
      continue;
    }
    auto settled = services.settle_work_pack_run(row, **workflow_run);
    if (!settled) {
      out.failures.push_back(settled.error().text());
      continue;
    }
    // The handoff takes the row returned by the settlement, since the one from the scan still has
    // the old status. If it fails, the run appears among the failures and not among the settled,
    // although its settlement went through.
    if (Status s = project_work_pack_settlement_to_scheduled_task(c, settled->first, services);
        !s) {
      out.failures.push_back(s.error().text());
      continue;
    }
    out.settled.push_back(std::move(settled->second));
  }
}

// The identity, then a connection of the pass's own.
Result<storage::Connection> begin_pass(const WorkPackSettlementServices& services) {
  // The identity comes first; if that fails, no connection is opened.
  NUVRA_TRY(services.ensure_local_workspace_identity());
  return storage::open_app_database();
}

}  // namespace

// The one default that succeeds. The other base methods fail with the unavailable text, so an
// implementation that forgets an override reports it instead of settling nothing in silence.
Status WorkPackSettlementServices::ensure_local_workspace_identity() const { return ok(); }
Result<bool> WorkPackSettlementServices::is_due_for_settlement(
    const WorkPackInstanceRunRow&) const {
  return fail(std::string(kUnavailable));
}
Result<std::optional<bj::value>> WorkPackSettlementServices::load_workflow_run(
    std::string_view) const {
  return fail(std::string(kUnavailable));
}
Result<std::pair<WorkPackInstanceRunRow, bj::value>>
WorkPackSettlementServices::settle_work_pack_run(const WorkPackInstanceRunRow&,
                                                 const bj::value&) const {
  return fail(std::string(kUnavailable));
}
Result<bj::value> WorkPackSettlementServices::settle_work_pack_run_by_request(
    const bj::value&) const {
  return fail(std::string(kUnavailable));
}
Status WorkPackSettlementServices::project_outcome_to_scheduled_task_run(
    const WorkPackOutcomeHandoff&) const {
  return fail(std::string(kUnavailable));
}

const WorkPackSettlementServices& unwired_work_pack_settlement_services() {
  static const WorkPackSettlementServices services;
  return services;
}

namespace {
// Initialised on first use, so installing works even from another file's static initialiser. Only
// the pointer is kept, not ownership.
std::atomic<const WorkPackSettlementServices*>& installed_services() {
  static std::atomic<const WorkPackSettlementServices*> installed{nullptr};
  return installed;
}
}  // namespace

// The object must outlive every pass that may use it. Null takes the installed services away again
// and is not noted as an installed hook.
void install_work_pack_settlement_services(const WorkPackSettlementServices* services) {
  installed_services().store(services);
  if (services != nullptr) note_hook_installed("work_pack_settlement_services");
}

const WorkPackSettlementServices& installed_work_pack_settlement_services() {
  // Loaded once, so the null check and the dereference see the same pointer even if another thread
  // installs meanwhile.
  const WorkPackSettlementServices* installed = installed_services().load();
  return installed ? *installed : unwired_work_pack_settlement_services();
}

// Replaces the last extension and adds the dot when it is missing: app.db with
// "work-pack-settle.lock" gives app.work-pack-settle.lock in the same directory.
fs::path settlement_lock_path(const fs::path& app_db, std::string_view extension) {
  fs::path path = app_db;
  path.replace_extension(std::string(extension));
  return path;
}

Result<platform::LockedFile> open_settlement_lock_file(const fs::path& app_db,
                                                       std::string_view extension) {
  const fs::path path = settlement_lock_path(app_db, extension);
  std::error_code ec;
  // A bare file name has no parent directory to create. A directory that already exists leaves the
  // error code clear.
  if (!path.parent_path().empty()) fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("Open Work Pack settlement lock: {}", ec.message());
  auto locked = platform::LockedFile::open_exclusive(path);
  if (!locked) return fail("Open Work Pack settlement lock: {}", locked.error());
  return locked;
}

Result<std::optional<storage::FileLock>> acquire_settlement_ownership(const fs::path& app_db) {
  return storage::try_lock_file(settlement_lock_path(app_db, "work-pack-settle.lock"));
}

Result<WorkPackSettlementResult> settle_work_pack_runs_locked(
    std::size_t limit, std::optional<std::string>* cursor,
    const WorkPackSettlementServices& services) {
  // The lock is taken before the connection and lives until the function returns, so it covers the
  // reading as well as the settling.
  NUVRA_TRY_LET(platform::LockedFile lock, open_settlement_lock_file(storage_plane::app_db_path()));
  NUVRA_TRY_LET(storage::Connection c, begin_pass(services));
  WorkPackSettlementResult out;
  if (!cursor) {
    // Without a cursor the scan goes from the latest update backwards, page by page, until the
    // limit is used up or the table ends. Limit 0 reads nothing.
    for (std::size_t offset = 0; limit > 0;) {
      NUVRA_TRY_LET(auto page,
                    read_page(c,
                              "SELECT * FROM work_pack_instance_runs ORDER BY updated_at DESC, id "
                              "LIMIT ?1 OFFSET ?2",
                              [&](storage::Statement& st) -> Status {
                                NUVRA_TRY(st.bind_int64(1, static_cast<std::int64_t>(kPageSize)));
                                return st.bind_int64(2, static_cast<std::int64_t>(offset));
                              }));
      settle_page(c, page, limit, services, out);
      if (page.size() < kPageSize || out.processed >= limit) break;
      offset += page.size();
    }
    return out;
  }
  // With a cursor the order is by id, which settling a run does not alter, so the position stays
  // meaningful between calls.
  auto by_id = [&](const std::string& after, std::size_t count) {
    return read_page(c, "SELECT * FROM work_pack_instance_runs WHERE id > ?1 ORDER BY id LIMIT ?2",
                     [&](storage::Statement& st) -> Status {
                       NUVRA_TRY(st.bind_text(1, after));
                       return st.bind_int64(2, static_cast<std::int64_t>(count));
                     });
  };
  const bool held = cursor->has_value();
  NUVRA_TRY_LET(auto page, by_id(cursor->value_or(""), limit));
  // Wraps to the start to fill a short page. With limit 5, cursor "c" and ids a to e, the first
  // read gives d and e and the second asks for three more: a, b and c. Without a cursor the first
  // read already began at the start, so there is nothing to wrap to.
  if (held && page.size() < limit) {
    NUVRA_TRY_LET(auto wrapped, by_id("", limit - page.size()));
    for (auto& row : wrapped) page.push_back(std::move(row));
  }
  *cursor = page.empty() ? std::nullopt : std::optional<std::string>(page.back().id);
  // The cursor already stands on the page's last id, so a row that fails does not hold the scan
  // back. The page is no longer than the limit, so each of its rows is visited.
  settle_page(c, page, limit, services, out);
  return out;
}

// Restricted to runs whose lease carries this process's id, so work leased to other processes is
// not touched. Runs without a lease drop out in the join.
Result<WorkPackSettlementResult> settle_own_work_pack_runs(
    std::size_t limit, const WorkPackSettlementServices& services) {
  NUVRA_TRY_LET(platform::LockedFile lock, open_settlement_lock_file(storage_plane::app_db_path()));
  NUVRA_TRY_LET(storage::Connection c, begin_pass(services));
  NUVRA_TRY_LET(auto page,
                read_page(c,
                          "SELECT run.* FROM work_pack_instance_runs run JOIN execution_leases "
                          "lease ON lease.run_id = run.execution_run_id WHERE lease.pid = ?1 AND "
                          "run.status NOT IN ('completed', 'failed', 'cancelled') ORDER BY run.id "
                          "LIMIT ?2",
                          [&](storage::Statement& st) -> Status {
                            NUVRA_TRY(st.bind_int64(1, static_cast<std::int64_t>(::getpid())));
                            return st.bind_int64(2, static_cast<std::int64_t>(limit));
                          }));
  WorkPackSettlementResult out;
  settle_page(c, page, limit, services, out);
  return out;
}

Result<bj::value> settle_work_pack_run_locked(const bj::value& request,
                                              const WorkPackSettlementServices& services) {
  // Takes the lock as the passes do, but opens no connection and makes no handoff of its own; the
  // rest is up to the service.
  NUVRA_TRY_LET(platform::LockedFile lock, open_settlement_lock_file(storage_plane::app_db_path()));
  return services.settle_work_pack_run_by_request(request);
}

Status project_work_pack_settlement_to_scheduled_task(storage::Connection& c,
                                                      const WorkPackInstanceRunRow& row,
                                                      const WorkPackSettlementServices& services) {
  // A run still in progress, or one without a ledger run, has nothing to hand on, which is not an
  // error.
  if (!is_settled_status(row.status) || !row.execution_run_id) return ok();
  NUVRA_TRY_LET(auto run, el::load_execution_run(c, *row.execution_run_id));
  if (!run) return fail("Work Pack execution run missing: {}", *row.execution_run_id);
  // The ledger run must name this very row as its owner; otherwise the outcome could reach the
  // wrong scheduled task.
  if (run->kind != el::ExecutionRunKind::kWorkPack || run->owner_kind != "work_pack_instance_run" ||
      run->owner_id != row.id) {
    return fail("Work Pack execution ownership is invalid during settlement");
  }
  // No parent means that no scheduled task started this run.
  if (!run->parent_run_id) return ok();
  NUVRA_TRY_LET(auto parent, el::load_execution_run(c, *run->parent_run_id));
  if (!parent) return fail("Scheduled Task execution parent missing: {}", *run->parent_run_id);
  // The parent must be a scheduled task run in the same execution tree, which the shared root id
  // shows.
  if (parent->kind != el::ExecutionRunKind::kScheduledTask ||
      parent->owner_kind != "scheduled_task_run" || parent->root_run_id != run->root_run_id) {
    return fail("Scheduled Task execution parent is invalid during settlement");
  }
  // While the parent has not completed the outcome is held back without an error; a later scan
  // that reaches this row tries again.
  if (parent->state != el::ExecutionRunState::kCompleted) return ok();
  // Filled by position: the owner of the parent ledger run is the scheduled task run, so its id
  // comes first.
  return services.project_outcome_to_scheduled_task_run(
      {parent->owner_id, parent->id, row.id, row.status, row.inbox_task_id, row.deliverable_id});
}

}  // namespace nuvra::domain::scheduled_tasks
