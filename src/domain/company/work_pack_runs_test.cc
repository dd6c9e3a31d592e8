// Work Pack runs read through their execution runs: the ledger's state wins, a refused run fails
// every current read but stays in the per-instance list, the link triggers and the back-fill of
// runs older than the link.
#include "domain/company/work_pack_runs.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_test_fixture.h"
#include "domain/company/work_pack_execution.h"
#include "domain/company/work_pack_test_rows.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::company {
namespace {

using testing::TestWorkPackInstance;
using testing::TestWorkPackRun;

// Every test starts with one instance, bound to the test tenant and to workflow wf-def. The ledger
// checks compare the scope of each run with it.
class WorkPackRunReadTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    TestWorkPackInstance w;
    w.tenant_id = tenant_.tenant_id;
    w.workflow_id = "wf-def";
    ASSERT_TRUE(testing::insert_test_work_pack_instance(*c, w));
  }
  // Inserts a run together with its ledger run, which the tests find under "wpe-" plus the run's
  // id. ASSERT returns only from this helper, so a failed insert is recorded but the test goes on.
  void run(const TestWorkPackRun& r) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    auto made = testing::insert_linked_work_pack_run(*c, r);
    ASSERT_TRUE(made) << made.error().text();
  }
  // Gives "<read>" when nothing was refused, as a successful result has no error to take the text
  // from.
  std::string error_of(std::string_view run_id) {
    auto read = get_work_pack_run(run_id);
    return read ? "<read>" : read.error().text();
  }
};

TEST_F(WorkPackRunReadTest, TheLedgerStateAndTimeAreWhatACurrentReadShows) {
  // Each row pairs a stored word with a ledger state it agrees with and the status a read shows.
  // The blanks around "canceled" test the trimming.
  const struct {
    const char* status;
    const char* ledger;
    const char* shown;
  } cases[] = {
      {"success", "completed", "completed"},    {"done", "completed", "completed"},
      {"pending", "created", "queued"},         {"in_progress", "running", "running"},
      {" canceled ", "cancelled", "cancelled"}, {"error", "failed", "failed"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("r{}", i++);
    run({.id = id, .status = c.status, .ledger_state = c.ledger, .updated_at = "2026-01-01"});
    // Moves the ledger time away from the stored 2026-01-01, so the 2026-05-05 expected below can
    // only have come from the ledger run.
    exec("UPDATE execution_runs SET updated_at = '2026-05-05' WHERE id = 'wpe-" + id + "'");
    auto read = get_work_pack_run(id);
    ASSERT_TRUE(read && *read) << c.status << ": " << (read ? "none" : read.error().text());
    EXPECT_EQ((*read)->status, c.shown) << c.status;
    EXPECT_EQ((*read)->updated_at, "2026-05-05");
    EXPECT_EQ((*read)->execution_run_id, "wpe-" + id);
  }
  // The stored word stays as it was; only the read shows the ledger's name.
  EXPECT_EQ(scalar("SELECT status FROM work_pack_instance_runs WHERE id = 'r0'"), "success");
}

TEST_F(WorkPackRunReadTest, ARunThatDisagreesWithItsLedgerIsRefused) {
  // The run late has a known word but a different state on each side; odd has a word the
  // classifier does not know, because of its capital S.
  run({.id = "late", .status = "success", .ledger_state = "running"});
  run({.id = "odd", .status = "Success", .ledger_state = "completed"});
  run({.id = "moved", .status = "running"});
  // The instance was bound to another workflow after the run started.
  run({.id = "ok", .status = "running", .updated_at = "2025-01-01"});
  // Changes the ledger run and not the instance: all four runs share the instance, and rebinding
  // it would have refused ok as well.
  exec("UPDATE execution_runs SET workflow_id = 'wf-old' WHERE id = 'wpe-moved'");
  EXPECT_EQ(error_of("late"),
            "Work Pack domain/ledger lifecycle disagrees: late (domain=success, ledger=running)");
  EXPECT_EQ(error_of("odd"), "unsupported work_pack domain lifecycle state: Success");
  EXPECT_EQ(error_of("moved"),
            "execution owner link is incompatible: work_pack_instance_run:moved");

  // The per-instance list keeps the refused runs as stored; the strict lists fail.
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  auto kept = list_work_pack_runs_for_instance(*c, "wpi-1");
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->size(), 4u);
  EXPECT_EQ(kept->back().id, "ok");  // oldest last
  // Looked up by id, because only ok's place at the end is checked and the order of the others is
  // left open.
  std::map<std::string, std::string> statuses;
  for (const auto& r : *kept) statuses[r.id] = r.status;
  EXPECT_EQ(statuses["odd"], "Success");
  EXPECT_EQ(statuses["late"], "success");
  auto strict = list_work_pack_instance_runs("wpi-1");
  ASSERT_FALSE(strict);
  auto recent = list_recent_work_pack_runs(std::nullopt);
  ASSERT_FALSE(recent);
  // The same function is lenient once an instance is named, so all four runs come back where the
  // call without one failed.
  EXPECT_EQ(list_recent_work_pack_runs(std::string("wpi-1"))->size(), 4u);
}

// A reader on another connection never sees a run's row from before a settlement beside its
// ledger run from after it: every read takes both halves in one snapshot, so every read agrees.
TEST_F(WorkPackRunReadTest, AReaderBesideSettlementsSeesEachRunWhole) {
  constexpr int kRuns = 30;
  const auto id_of = [](int i) { return "wp-r" + std::to_string(i); };
  for (int i = 0; i < kRuns; ++i) {
    auto started = start_work_pack_execution(
        {.instance_id = "wpi-1", .workflow_run_id = "wfr-" + std::to_string(i), .run_id = id_of(i)},
        tenant_.tenant_id, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error().text();
  }
  std::atomic<bool> done{false};
  // Written only by the reader thread and read here only after the join, so it needs no lock. The
  // flag above changes while the reader runs and is atomic for that reason.
  std::vector<std::string> refusals;
  std::thread reader([&] {
    auto note = [&](const auto& result) {
      if (!result && refusals.size() < 3) refusals.push_back(result.error().text());
    };
    while (!done.load()) {
      // Step 7 samples runs 0, 7, 14, 21 and 28 for the single reads; the lists below cover all
      // 30.
      for (int i = 0; i < kRuns; i += 7) {
        note(get_work_pack_run(id_of(i)));
        note(get_work_pack_run_by_workflow_run("wfr-" + std::to_string(i)));
      }
      note(list_work_pack_instance_runs("wpi-1"));
      note(list_recent_work_pack_runs(std::nullopt));
    }
  });
  for (const char* status : {"running", "done"}) {
    for (int i = 0; i < kRuns; ++i) {
      auto settled = settle_work_pack_run({.run_id = id_of(i),
                                           .status = std::string(status),
                                           .deliverable_id = std::string("del-") + status});
      // EXPECT and not ASSERT: an early return here would destroy a thread that is still joinable,
      // which ends the process through std::terminate.
      EXPECT_TRUE(settled) << settled.error().text();
    }
  }
  // Must come before the join, as the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(refusals, std::vector<std::string>());
}

// By id an unknown run is a successful read of none, by workflow run it is an error. An instance
// without runs is an empty list even in the strict read, as there is no run to refuse.
TEST_F(WorkPackRunReadTest, LookupsOfUnknownRuns) {
  auto none = get_work_pack_run("nope");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(get_work_pack_run_by_workflow_run("nope").error().text(),
            "Failed to query work pack run by workflow run: Query returned no rows");
  run({.id = "r1", .workflow_run_id = "wf-run-1", .status = "queued"});
  auto found = get_work_pack_run_by_workflow_run("wf-run-1");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->id, "r1");
  EXPECT_TRUE(list_work_pack_instance_runs("no-instance")->empty());
}

TEST_F(WorkPackRunReadTest, TheTriggersKeepEveryRunLinkedToItsOwnExecutionRun) {
  run({.id = "r1"});
  run({.id = "r2"});
  // Stops before the last value, the link, so that a case can append NULL or another run's ledger
  // id.
  const std::string insert =
      "INSERT INTO work_pack_instance_runs (id, schema_version, instance_id, workflow_run_id, "
      "status, created_at, updated_at, execution_run_id) VALUES ('r3', 1, 'wpi-1', 'wf-3', "
      "'queued', 'c', 'u', ";
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // A NULL link and a link owned by another run, each tried by insert and by update. Both wpe-r1
  // and wpe-r2 exist, so what is refused is the wrong owner and not a missing ledger run.
  const struct {
    std::string sql;
    std::string refusal;
  } cases[] = {
      {insert + "NULL)", "Work Pack execution link is required"},
      {insert + "'wpe-r1')", "invalid Work Pack execution link"},
      {"UPDATE work_pack_instance_runs SET execution_run_id = 'wpe-r2' WHERE id = 'r1'",
       "invalid Work Pack execution link"},
      {"UPDATE work_pack_instance_runs SET execution_run_id = NULL WHERE id = 'r1'",
       "Work Pack execution link cannot be cleared"},
  };
  for (const auto& k : cases) {
    auto refused = c->exec(k.sql);
    ASSERT_FALSE(refused) << k.sql;
    EXPECT_NE(refused.error().text().find(k.refusal), std::string::npos) << refused.error().text();
  }
  // Still r1 and r2: neither insert left r3 behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM work_pack_instance_runs"), "2");
}

// A database from before the execution link: runs get their ledger runs, or an exemption.
class WorkPackRunBackfillTest : public storage::AppDbTest {};

TEST_F(WorkPackRunBackfillTest, OlderRunsAreLinkedOrExemptedAndReadAccordingly) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  std::vector<storage::Migration> before;
  // Keeps only the migrations placed before 792, which gives a runs table that has error_summary
  // but not yet execution_run_id. The two column checks below fail if the cut no longer falls
  // there.
  for (const storage::Migration& m : storage::app_migrations()) {
    if (m.position < 792) before.push_back(m);
  }
  ASSERT_TRUE(storage::apply_migrations(db_, before));
  ASSERT_FALSE(*storage::has_column(db_, "work_pack_instance_runs", "execution_run_id"));
  ASSERT_TRUE(*storage::has_column(db_, "work_pack_instance_runs", "error_summary"));
  // One run for each outcome: done has a finished state under padding, waiting has not started,
  // odd has a word with no mapping. They can be inserted without a link because the column does
  // not exist yet.
  exec(
      "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES ('t1', 't1', "
      "'T', 'local_single_user', 'c', 'u');"
      "INSERT INTO work_pack_instances (id, schema_version, tenant_id, workflow_id, work_pack_id, "
      "title, status, work_pack_json, created_by, updated_by, created_at, updated_at) VALUES "
      "('wpi-1', 1, 't1', 'wf-def', 'pack', 'P', 'running', '{}', 'u', 'u', 'c', 'u');"
      "INSERT INTO work_pack_instance_runs (id, schema_version, instance_id, workflow_run_id, "
      "status, created_at, updated_at) VALUES "
      "('done', 1, 'wpi-1', 'wf-1', ' success ', '2025-01-01', '2025-01-02'),"
      "('waiting', 1, 'wpi-1', 'wf-2', 'queued', '2025-01-01', '2025-01-03'),"
      "('odd', 1, 'wpi-1', 'wf-3', 'stuck', '2025-01-01', '2025-01-04')");
  // The next open applies the rest.
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  auto text = [&](std::string_view sql) { return storage::first_column_text(*c, sql); };
  EXPECT_EQ(text("SELECT execution_run_id FROM work_pack_instance_runs WHERE id = 'done'"),
            "work-pack-execution-legacy-done");
  // The finish time is the run's updated_at, 2025-01-02, not its creation on 2025-01-01. Tenant
  // and workflow are the instance's, and the ledger run is its own root.
  EXPECT_EQ(text("SELECT state || ' ' || terminal_verdict || ' ' || finished_at || ' ' || "
                 "tenant_id || ' ' || workflow_id || ' ' || root_run_id FROM execution_runs "
                 "WHERE id = 'work-pack-execution-legacy-done'"),
            "completed completed 2025-01-02 t1 wf-def work-pack-execution-legacy-done");
  // A queued run has neither started nor finished. Without coalesce one NULL would turn the whole
  // joined text into NULL.
  EXPECT_EQ(text("SELECT coalesce(started_at, 'none') || ' ' || coalesce(finished_at, 'none') "
                 "FROM execution_runs WHERE id = 'work-pack-execution-legacy-waiting'"),
            "none none");
  // The exemption carries its instance's scope.
  EXPECT_EQ(text("SELECT observed_state || ' ' || reason || ' ' || coalesce(tenant_id, 'none') "
                 "|| ' ' || coalesce(company_id, 'none') FROM execution_legacy_exemptions WHERE "
                 "domain_kind = 'work_pack' AND owner_id = 'odd'"),
            "stuck unmapped_legacy_state t1 none");

  // The stored word is matched trimmed, so the linked run reads as current.
  auto done = get_work_pack_run("done");
  ASSERT_TRUE(done && *done) << (done ? "none" : done.error().text());
  EXPECT_EQ((*done)->status, "completed");
  EXPECT_EQ(get_work_pack_run("odd").error().text(),
            "Work Pack run is a legacy exemption and cannot be read as current: "
            "unmapped_legacy_state");
  // With the exemption gone the link is still NULL, so the read falls through to its other
  // refusal, the missing link.
  ASSERT_TRUE(c->exec("DELETE FROM execution_legacy_exemptions WHERE owner_id = 'odd'"));
  EXPECT_EQ(get_work_pack_run("odd").error().text(),
            "Work Pack run is missing an execution ledger link: odd");
}

}  // namespace
}  // namespace nuvra::domain::company
