// Deliverables: listing 450 deliverables with two source references each through the store
// (the list statement, then each deliverable's references) against the same queries run by
// hand on the same connection, rows read by position into the same record.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "domain/company/company_service.h"
#include "domain/company/deliverables.h"
#include "paired.h"
#include "storage/app_database.h"
#include "storage/rows.h"
#include "wiring/app_migrations.h"

namespace {

namespace co = nuvra::domain::company;

// The figure is both the number of rows seeded and the number each side must return, so a listing
// that drops or adds rows counts as a failure instead of passing as a quick run.
constexpr int kDeliverables = 450;

// The constructor does all the seeding and returns at the first step that fails, leaving ready
// false. In that state c may still be empty, so main and both benchmarks look at ready before they
// call anything that dereferences c.
struct Seeded {
  std::optional<nuvra::storage::Connection> c;
  std::string tenant_id;
  bool ready = false;
  Seeded() {
    bench_bare::make_bench_data_dir("nuvra-deliverables-bench");
    if (!nuvra::wiring::register_all_app_migrations()) return;
    auto tenant = co::resolve_local_tenant_context();
    if (!tenant) return;
    tenant_id = tenant->tenant_id;
    auto opened = nuvra::storage::open_app_database();
    if (!opened) return;
    c.emplace(std::move(*opened));
    for (int i = 0; i < kDeliverables; ++i) {
      co::Deliverable d;
      d.kind = "document";
      d.title = fmt::format("Deliverable {}", i);
      d.summary = "summary";
      d.details_json = boost::json::object{{"artifactId", fmt::format("a-{}", i)}, {"n", i}};
      // One reference has a label and the other has none, so the optional label column is read
      // both filled and null. With 450 deliverables this makes 900 reference rows.
      d.source_refs = {{"workflow_run", fmt::format("wfr-{}", i), "run"},
                       {"chat_artifact", fmt::format("a-{}", i), std::nullopt}};
      // Each row has a key of its own, key-0 to key-449. A single refused write ends the seeding
      // with ready still false, so a partly filled table is never measured.
      if (!co::record_deliverable(*c, tenant_id, tenant->owner_user_id, d,
                                  fmt::format("key-{}", i))) {
        return;
      }
    }
    ready = true;
  }
};

// The static is built on the first call and kept for the whole process. main makes that call
// before any timing starts, so migrations and inserts stay out of the measured time, and both
// sides share one open connection.
Seeded& seeded() {
  static Seeded s;
  return s;
}

bool ours() {
  auto listed = co::list_deliverables(*seeded().c, seeded().tenant_id, {});
  return listed && listed->size() == kDeliverables;
}

std::optional<std::string> opt(const nuvra::storage::Statement& s, int i) {
  return nuvra::storage::optional_text(s, i);
}

// The list statement and the reference statement, prepared once and read by position.
bool by_hand() {
  auto& c = *seeded().c;
  // The column numbers read below follow the order of this list, counted from 0: id is 0,
  // details_json is 15 and archived_at is 22. Adding or moving a column here means renumbering the
  // reads after it.
  auto list = c.prepare(
      "SELECT id, kind, company_id, project_id, role_id, role_title, title, summary, status, "
      "updated_at, source_path, approval_record_id, approval_business_kind, "
      "approval_business_title, approval_business_urgency, details_json, source_event, "
      "tenant_id, idempotency_key, created_by, updated_by, created_at, archived_at FROM "
      "deliverables WHERE tenant_id = ?1 AND archived_at IS NULL ORDER BY updated_at DESC, id "
      "ASC");
  // Prepared once outside the row loop and run again for each deliverable, so the baseline pays
  // for compiling this statement once per listing and not 450 times.
  auto refs = c.prepare(
      "SELECT source_kind, source_id, label FROM deliverable_source_refs WHERE deliverable_id = "
      "?1 ORDER BY created_at ASC, rowid ASC");
  if (!list || !refs || !list->bind_text(1, seeded().tenant_id)) return false;
  std::vector<co::Deliverable> out;
  while (true) {
    // A step has three outcomes here: an error fails the whole listing, a row is read, and
    // anything else ends the loop.
    auto step = list->step();
    if (!step) return false;
    if (*step != nuvra::storage::StepResult::kRow) break;
    co::Deliverable d;
    d.id = list->column_text(0);
    d.kind = list->column_text(1);
    d.company_id = opt(*list, 2);
    d.project_id = opt(*list, 3);
    d.role_id = opt(*list, 4);
    d.role_title = opt(*list, 5);
    d.title = list->column_text(6);
    d.summary = opt(*list, 7);
    d.status = list->column_text(8);
    d.updated_at = list->column_text(9);
    d.source_path = opt(*list, 10);
    d.approval_record_id = opt(*list, 11);
    d.approval_business_kind = opt(*list, 12);
    d.approval_business_title = opt(*list, 13);
    d.approval_business_urgency = opt(*list, 14);
    boost::system::error_code ec;
    d.details_json = boost::json::parse(list->column_text(15), ec);
    d.source_event = opt(*list, 16);
    d.tenant_id = list->column_text(17);
    d.idempotency_key = list->column_text(18);
    d.created_by = list->column_text(19);
    d.updated_by = list->column_text(20);
    d.created_at = list->column_text(21);
    d.archived_at = opt(*list, 22);
    // SQLite refuses a new binding on a statement that is still being stepped, so the reset has to
    // come before the bind. On the first deliverable it resets a statement that has not run yet,
    // which does no harm.
    if (!refs->reset() || !refs->bind_text(1, d.id)) return false;
    while (true) {
      auto ref = refs->step();
      if (!ref) return false;
      if (*ref != nuvra::storage::StepResult::kRow) break;
      d.source_refs.push_back({refs->column_text(0), refs->column_text(1), opt(*refs, 2)});
    }
    // The move waits until the reference loop has ended, because that loop still appends to d and
    // runs with d.id bound.
    out.push_back(std::move(d));
  }
  return out.size() == kDeliverables;
}

void BM_ListDeliverables(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, ours);
}
BENCHMARK(BM_ListDeliverables)->Unit(benchmark::kMillisecond);

void BM_ListDeliverablesByHand(benchmark::State& state) {
  if (!seeded().ready) {
    state.SkipWithError("seeding failed");
    return;
  }
  bench_paired::time_checked(state, by_hand);
}
BENCHMARK(BM_ListDeliverablesByHand)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!seeded().ready) return 1;
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  bench_bare::print_overhead(
      "450 deliverables with references vs by hand",
      bench_paired::paired_ratio([&] { failed |= !ours(); }, [&] { failed |= !by_hand(); }, 15,
                                 std::chrono::milliseconds(100)));
  return failed ? 1 : 0;
}
