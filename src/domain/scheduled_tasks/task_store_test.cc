// The store: validation order and texts, normalisation, update and enable rules, archive,
// listing order, the JSON record forms, and run rows read through their ledger link.
#include "domain/scheduled_tasks/task_store.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "domain/scheduled_tasks/owner_runs.h"
#include "domain/scheduled_tasks/scheduled_task_test_fixture.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::domain::scheduled_tasks {
namespace {

namespace json = boost::json;

// The fixture base supplies what the tests lean on: input() for a valid create input, create(),
// exec() and count() for raw SQL, the db_ connection and a clock_ that moves only when a test
// advances it.
class TaskStore : public ScheduledTaskStoreTest {};

// Each case but the first spoils one member of an otherwise valid input, so the text that comes
// back belongs to that member's check. The offending value is quoted trimmed, as " Weekly " and "
// Role" show, while its letter case is kept.
TEST_F(TaskStore, CreateChecksInOrderAndNamesEachFault) {
  struct Case {
    std::string name;
    ScheduledTaskCreateInput in;
    std::string error;
  };
  // Copies the fixture's valid input and applies one change to the copy, so cases never affect
  // each other.
  auto with = [&](auto change) {
    ScheduledTaskCreateInput in = input();
    change(in);
    return in;
  };
  const Case cases[] = {
      {"blank title first", with([](auto& in) {
         // Title and prompt are both blank here; getting the title's text back is what proves that
         // the title is checked first.
         in.title = " ";
         in.prompt = "";
       }),
       "计划任务标题不能为空"},
      {"blank prompt", with([](auto& in) { in.prompt = "\t"; }), "计划任务内容不能为空"},
      {"schedule type", with([](auto& in) { in.schedule_type = " Weekly "; }),
       "不支持的触发方式: Weekly"},
      {"blank value", with([](auto& in) { in.schedule_value = "  "; }), "计划任务触发值不能为空"},
      {"backend is case sensitive", with([](auto& in) { in.backend = "NUVRA_LOCAL"; }),
       "不支持的计划任务后端: NUVRA_LOCAL"},
      {"target kind", with([](auto& in) { in.target_kind = " Role"; }), "不支持的执行目标: Role"},
      {"empty zone", with([](auto& in) { in.timezone = ""; }),
       "scheduled_task_invalid_iana_timezone"},
      {"padded zone", with([](auto& in) { in.timezone = " Asia/Shanghai"; }),
       "scheduled_task_invalid_iana_timezone"},
      {"schedule value", with([](auto& in) { in.schedule_value = "0"; }), "间隔必须大于 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(create_scheduled_task(c.in)), c.error) << c.name;
  }
  // A refused create must leave nothing behind, whichever check refused it.
  EXPECT_EQ(count("SELECT COUNT(1) FROM scheduled_tasks"), 0);
}

// Blank optional text is stored as null, not as an empty string, and a blank backend falls back to
// the default one. The padded values here are ones the store accepts and trims, unlike a padded
// timezone, which it refuses.
TEST_F(TaskStore, CreateNormalisesAndStartsClean) {
  ScheduledTaskCreateInput in = input();
  in.description = "  spaced  ";
  in.backend = "   ";
  in.target_kind = "work_pack_instance";
  in.target_ref = "   ";
  in.timezone = "Asia/Shanghai";
  const ScheduledTask task = create(in);
  EXPECT_TRUE(task.id.starts_with("sched_"));
  // The prefix "sched_" is 6 characters and the generated part after it is 32.
  EXPECT_EQ(task.id.size(), 6u + 32u);
  EXPECT_EQ(task.description, "spaced");
  EXPECT_EQ(task.backend, "nuvra_local");
  EXPECT_EQ(task.target_kind, "work_pack_instance");
  EXPECT_EQ(task.target_ref, std::nullopt);
  EXPECT_EQ(task.status, "active");
  // The clock stands at 10:00 UTC and the fixture's interval is ten minutes, so the first run is
  // due at 10:10. Setting Asia/Shanghai does not shift an interval, and the stored instant is
  // still written with a +00:00 offset.
  EXPECT_EQ(task.next_run_at, "2026-03-02T10:10:00+00:00");
  EXPECT_EQ(task.consecutive_failures, 0u);
  EXPECT_EQ(task.last_status, std::nullopt);
  EXPECT_EQ(task.created_at, task.updated_at);
  EXPECT_EQ(task.backend_config_json, json::object());
  ScheduledTaskCreateInput blank = input();
  blank.description = "\n ";
  EXPECT_EQ(create(blank).description, std::nullopt);
}

// Pins the exact JSON text of a record: member names, their order, and null for an absent value
// instead of a dropped key. Renaming or reordering a member breaks this comparison even when the
// value is unchanged.
TEST_F(TaskStore, RecordsKeepEveryKeyWithNulls) {
  const ScheduledTask task = create(input("once", "2026-03-03 08:00"));
  const std::string text = to_json_text(task);
  // The doubled braces are fmt escapes for single ones; the only placeholder is the generated id.
  EXPECT_EQ(text,
            fmt::format(R"({{"schemaVersion":1,"id":"{}","title":"Morning report","description":)"
                        R"(null,"prompt":"Summarise the night","scheduleType":"once",)"
                        R"("scheduleValue":"2026-03-03 08:00","timezone":null,)"
                        R"("nextRunAt":"2026-03-03T08:00:00+00:00","lastRunAt":null,)"
                        R"("status":"active","lastStatus":null,"lastError":null,)"
                        R"("consecutiveFailures":0,"backend":"nuvra_local",)"
                        R"("backendConfigJson":{{}},"targetKind":"chat","targetRef":null,)"
                        R"("projectId":null,"companyId":null,"executionPayloadJson":{{}},)"
                        R"("createdBy":"local-operator","updatedBy":"local-operator",)"
                        R"("createdAt":"2026-03-02T10:00:00+00:00",)"
                        R"("updatedAt":"2026-03-02T10:00:00+00:00","archivedAt":null}})",
                        task.id));
  // Damages the row directly, past the store's own validation. Reading it must still succeed, with
  // unreadable configuration becoming an empty object and a negative failure count becoming 0.
  exec(
      fmt::format("UPDATE scheduled_tasks SET backend_config_json = 'not json', "
                  "consecutive_failures = -4 WHERE id = '{}'",
                  task.id));
  auto read = load_scheduled_task(task.id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->backend_config_json, json::object());
  EXPECT_EQ(read->consecutive_failures, 0u);
}

// An update makes a completed or disabled task active again but leaves a paused one paused, so
// editing a task never resumes it behind the user's pause.
TEST_F(TaskStore, UpdateReactivatesFinishedTasksKeepsPausedOnesAndReplacesConfiguration) {
  ScheduledTaskCreateInput in = input();
  in.backend_config_json = json::object{{"k", 1}};
  const ScheduledTask task = create(in);
  // Forces the row into the given status with an error and two failures, moves the clock on by a
  // minute, then updates it. A failed update returns an empty task, so the expectations in the
  // loop fail instead of reading a missing value.
  auto update = [&](std::string status) {
    exec(
        fmt::format("UPDATE scheduled_tasks SET status = '{}', last_error = 'boom', "
                    "consecutive_failures = 2 WHERE id = '{}'",
                    status, task.id));
    clock_.advance(std::chrono::minutes(1));
    ScheduledTaskUpdateInput u;
    // The padded id must still find the task. The backend configuration is not set on this input,
    // and the update stores that as an empty object instead of keeping the old {"k":1}.
    u.id = " " + task.id + " ";
    u.title = "Evening report";
    u.prompt = "p";
    u.schedule_type = "interval";
    u.schedule_value = "5";
    auto updated = update_scheduled_task(u);
    EXPECT_TRUE(updated) << updated.error().text();
    return updated ? *updated : ScheduledTask{};
  };
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"completed", "active"}, {"disabled", "active"}, {"paused", "paused"}}) {
    const ScheduledTask updated = update(from);
    EXPECT_EQ(updated.status, to) << from;
    EXPECT_EQ(updated.last_error, std::nullopt);
    // An update clears the last error but keeps the failure count at 2; only enabling a task,
    // tested further down, resets both.
    EXPECT_EQ(updated.consecutive_failures, 2u);
    EXPECT_EQ(updated.backend_config_json, json::object());
    // The interval is counted from the moment of the update, not from creation: the first pass
    // updates at 10:01 and is due at 10:06.
    EXPECT_EQ(updated.next_run_at, format_rfc3339(clock_.now() + std::chrono::minutes(5)));
    EXPECT_EQ(updated.created_at, task.created_at);
  }
  ScheduledTaskUpdateInput blank;
  blank.id = "  ";
  EXPECT_EQ(error_of(update_scheduled_task(blank)), "计划任务 ID 不能为空");
  // The other members keep their defaults, and the missing task is still the fault that is
  // reported.
  blank.id = "sched_missing";
  EXPECT_EQ(error_of(update_scheduled_task(blank)), "计划任务不存在: sched_missing");
}

// Archiving hides a task from the normal load but deletes neither the task nor its runs. A second
// archive and an unknown id both give false, which is a normal result and not an error.
TEST_F(TaskStore, ArchiveOnceAndTheRunsStay) {
  const ScheduledTask task = create(input());
  // The run has to exist before the archive, since the listing at the end checks that it outlives
  // it.
  auto run = start_scheduled_task_owner_run(task, "manual", std::nullopt);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(archive_scheduled_task(task.id), true);
  EXPECT_EQ(archive_scheduled_task(task.id), false);
  EXPECT_EQ(archive_scheduled_task("sched_unknown"), false);
  EXPECT_EQ(error_of(load_scheduled_task(task.id)), "计划任务不存在: " + task.id);
  // This lookup by id includes archived tasks, where load_scheduled_task reports the same id as
  // missing.
  EXPECT_TRUE(find_scheduled_task_by_id(db_, task.id));
  auto runs = list_scheduled_task_runs(std::nullopt, 10);
  ASSERT_TRUE(runs) << runs.error().text();
  EXPECT_EQ(runs->size(), 1u);
}

// The expected order is b, a, c, e, d: active tasks by due time (10:05 before 10:30), then paused,
// completed and disabled.
TEST_F(TaskStore, ListingRanksStatusThenDueTimeThenNewestUpdate) {
  const std::string a = create(input("interval", "30")).id;  // active, due 10:30
  const std::string b = create(input("interval", "5")).id;   // active, due 10:05
  const std::string c = create(input()).id;                  // paused
  const std::string d = create(input()).id;                  // disabled
  const std::string e = create(input()).id;                  // completed, no next run
  exec(fmt::format("UPDATE scheduled_tasks SET status = 'paused' WHERE id = '{}'", c));
  exec(fmt::format("UPDATE scheduled_tasks SET status = 'disabled' WHERE id = '{}'", d));
  exec(fmt::format(
      "UPDATE scheduled_tasks SET status = 'completed', next_run_at = NULL WHERE id = '{}'", e));
  // Reduces a listing to its ids. It dereferences the result unchecked, so it suits only listings
  // that succeeded.
  auto ids = [](const Result<std::vector<ScheduledTask>>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : *tasks) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(list_scheduled_tasks(std::nullopt)), (std::vector<std::string>{b, a, c, e, d}));
  // A blank status filter means no filter, and a padded one is trimmed. A status no task has gives
  // an empty list, not an error.
  EXPECT_EQ(ids(list_scheduled_tasks("   ")), (std::vector<std::string>{b, a, c, e, d}));
  EXPECT_EQ(ids(list_scheduled_tasks(" active ")), (std::vector<std::string>{b, a}));
  EXPECT_TRUE(ids(list_scheduled_tasks("nothing")).empty());
}

TEST_F(TaskStore, PausingKeepsTheScheduleAndEnablingStartsAgainClean) {
  // The instant lies a day before the fixture's clock, and creating the task is still accepted.
  const ScheduledTask task = create(input("once", "2026-03-01 09:00"));
  exec(
      fmt::format("UPDATE scheduled_tasks SET consecutive_failures = 4, last_error = 'x', "
                  "status = 'completed' WHERE id = '{}'",
                  task.id));
  // Pausing changes the status alone: due time, failure count and last error stay as they were, so
  // the reason for earlier failures remains visible.
  auto paused = update_scheduled_task_status_tx(task.id, false);
  ASSERT_TRUE(paused) << paused.error().text();
  EXPECT_EQ(paused->status, "paused");
  EXPECT_EQ(paused->next_run_at, task.next_run_at);
  EXPECT_EQ(paused->consecutive_failures, 4u);
  EXPECT_EQ(paused->last_error, "x");
  // Enabling recomputes the due time from the schedule and clears the failure count and the error.
  auto enabled = update_scheduled_task_status_tx(task.id, true);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->status, "active");
  // The past instant of a one-time task is already due again.
  EXPECT_EQ(enabled->next_run_at, "2026-03-01T09:00:00+00:00");
  EXPECT_EQ(enabled->consecutive_failures, 0u);
  EXPECT_EQ(enabled->last_error, std::nullopt);
}

// The payload is replaced as a whole and the returned record already carries the new one. A blank
// id is refused with its own text, while an archived task gets a text covering both missing and
// archived.
TEST_F(TaskStore, ThePayloadIsReplacedOnlyOnALiveTask) {
  const ScheduledTask task = create(input());
  auto replaced =
      update_scheduled_task_execution_payload(task.id, json::object{{"deliverToChat", true}});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->execution_payload_json, (json::object{{"deliverToChat", true}}));
  EXPECT_EQ(error_of(update_scheduled_task_execution_payload(" ", json::object())),
            "计划任务 ID 不能为空");
  ASSERT_TRUE(archive_scheduled_task(task.id));
  // The id goes in padded and comes back trimmed in the message.
  EXPECT_EQ(error_of(update_scheduled_task_execution_payload(" " + task.id, json::object())),
            "计划任务不存在或已归档: " + task.id);
}

TEST_F(TaskStore, RunListingsAreClampedAndReadThroughTheLedger) {
  const ScheduledTask task = create(input());
  for (int i = 0; i < 3; ++i) {
    // Starts one second apart give the three runs distinct start times, so newest first has a
    // single answer.
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(start_scheduled_task_owner_run(task, "manual", std::nullopt));
  }
  // A limit of 0 is raised to 1. The limit of 1000 is cut to 200, which still covers the three
  // runs there are, and a blank task id lists runs of any task.
  EXPECT_EQ(list_scheduled_task_runs(task.id, 0)->size(), 1u);
  EXPECT_EQ(list_scheduled_task_runs(task.id, 1000)->size(), 3u);
  EXPECT_EQ(list_scheduled_task_runs(" ", 2)->size(), 2u);
  auto newest = list_scheduled_task_runs(task.id, 1);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->front().started_at, format_rfc3339(clock_.now()));
  // A row without its ledger link, or with one that disagrees, fails the listing.
  exec(
      "INSERT INTO execution_legacy_exemptions (domain_kind, owner_id, observed_state, reason, "
      "created_at, tenant_id) VALUES ('scheduled_task', 'sched_run_old', 'running', "
      "'unmapped_legacy_state', 'x', 't')");
  // The trigger would refuse a run row without an execution link, so it has to go before the
  // old-style row can be inserted.
  exec("DROP TRIGGER execution_link_guard_scheduled_task_runs_required");
  // The 2027 start puts this row first in the listing. One unreadable row fails the whole listing
  // instead of being left out of it.
  exec(
      fmt::format("INSERT INTO scheduled_task_runs (id, task_id, trigger_kind, status, backend, "
                  "started_at, created_at) VALUES ('sched_run_old', '{}', 'manual', 'running', "
                  "'nuvra_local', '2027-01-01T00:00:00+00:00', 'x')",
                  task.id));
  EXPECT_EQ(error_of(list_scheduled_task_runs(task.id, 10)),
            "计划任务运行是 legacy exemption，不能作为当前运行读取: unmapped_legacy_state");
  // With the exemption gone the same row is reported differently: it is now a run that lacks its
  // link, not a known legacy one.
  exec("DELETE FROM execution_legacy_exemptions");
  EXPECT_EQ(error_of(load_scheduled_task_run("sched_run_old")),
            "计划任务运行缺少 execution ledger link: sched_run_old");
  EXPECT_EQ(error_of(load_scheduled_task_run("sched_run_none")),
            "计划任务运行不存在: sched_run_none");
  exec("DELETE FROM scheduled_task_runs WHERE id = 'sched_run_old'");
  const std::string id = newest->front().id;
  // Only the domain row changes, so it says success while the ledger still says running. The read
  // refuses to choose between them and names both states.
  exec(fmt::format("UPDATE scheduled_task_runs SET status = 'success' WHERE id = '{}'", id));
  EXPECT_EQ(error_of(load_scheduled_task_run(id)),
            fmt::format("计划任务 domain/ledger lifecycle 不一致: {} (domain=success, "
                        "ledger=running)",
                        id));
}

// A reader on another connection never sees a run's row from before its terminal commit beside
// its ledger run from after it: the single read and the listing take both halves in one
// snapshot, so every read agrees. The reader keeps to the run that is being finished, where a
// read taken apart would meet the commit.
TEST_F(TaskStore, AReaderBesideTerminalCommitsSeesEachRunWhole) {
  constexpr int kRuns = 60;
  const ScheduledTask task = create(input());
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    auto run = start_scheduled_task_owner_run(task, "manual", std::nullopt);
    ASSERT_TRUE(run) << run.error().text();
    ids.push_back(run->id);
  }
  // Index of the run being finished, shared with the reader so that both threads work on the same
  // run.
  std::atomic<int> moving{0};
  std::atomic<bool> done{false};
  // Only the reader writes this while it runs, and the test reads it after join(), so it needs no
  // lock. The ids are complete before the thread starts and do not change afterwards.
  std::vector<std::string> refusals;
  std::thread reader([&] {
    auto note = [&](const auto& result) {
      // Three texts are enough to diagnose a failure; the cap keeps a tight loop from collecting
      // thousands.
      if (!result && refusals.size() < 3) refusals.push_back(result.error().text());
    };
    auto c = storage::open_app_database();
    if (!c) {
      refusals.push_back(c.error().text());
      return;
    }
    for (int pass = 0; !done.load(); ++pass) {
      note(get_scheduled_task_run(*c, ids[moving.load()]));
      // The listing covers all 60 runs and costs more than a single read, so it runs on every
      // fourth pass only.
      if (pass % 4 == 0) note(list_scheduled_task_runs(task.id, 200));
    }
  });
  for (int i = 0; i < kRuns; ++i) {
    // Set before the commit, so the reader can already be on this run when its terminal state
    // lands.
    moving = i;
    auto finished = commit_scheduled_run_terminal_state(ids[i], {.status = "success"});
    // This must not become an ASSERT: returning early would destroy a joinable std::thread, which
    // ends the whole process.
    EXPECT_TRUE(finished) << finished.error().text();
  }
  done = true;
  reader.join();
  EXPECT_EQ(refusals, std::vector<std::string>());
}

TEST_F(TaskStore, FinishingARunTrimsAndMeasures) {
  const ScheduledTask task = create(input());
  auto run = start_scheduled_task_owner_run(task, "manual", std::nullopt);
  ASSERT_TRUE(run);
  // The refused outcome leaves the run open, which the successful finish of the same run below
  // depends on.
  EXPECT_EQ(error_of(finish_scheduled_task_run(db_, run->id, " cancelled ", {}, {}, {}, {})),
            "不支持的运行结果: cancelled");
  // A start that cannot be parsed makes the duration 0 further down, although the clock moves on
  // by 1500 ms, and does not fail the finish.
  exec(fmt::format("UPDATE scheduled_task_runs SET started_at = 'yesterday' WHERE id = '{}'",
                   run->id));
  // The ledger's own start is kept out of it to see the row's.
  exec(fmt::format("UPDATE execution_runs SET started_at = NULL WHERE id = '{}'", run->id));
  clock_.advance(std::chrono::milliseconds(1500));
  // Outcome, reference kind and error are stored trimmed, and the blank reference id becomes null.
  auto finished =
      finish_scheduled_task_run(db_, run->id, " failed ", std::string(" wf "), std::string("  "),
                                json::object{{"a", 1}}, std::string(" boom "));
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(finished->status, "failed");
  EXPECT_EQ(finished->execution_ref_kind, "wf");
  EXPECT_EQ(finished->execution_ref_id, std::nullopt);
  EXPECT_EQ(finished->error, "boom");
  EXPECT_EQ(finished->duration_ms, 0);
  EXPECT_EQ(finished->finished_at, format_rfc3339(clock_.now()));
}

// The database itself guards the link with triggers, so these statements go straight to db_. A
// missing link, a cleared one and a changed one are each refused with a text of their own, matched
// as a substring of the error.
TEST_F(TaskStore, TheLinkIsMandatoryAndStable) {
  const ScheduledTask task = create(input());
  Status refused = db_.exec(fmt::format(
      "INSERT INTO scheduled_task_runs (id, task_id, status, backend, started_at, created_at) "
      "VALUES ('r1', '{}', 'running', 'nuvra_local', 'x', 'x')",
      task.id));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("scheduled task execution link is required"),
            std::string::npos);
  auto run = start_scheduled_task_owner_run(task, "manual", std::nullopt);
  ASSERT_TRUE(run);
  Status cleared = db_.exec(fmt::format(
      "UPDATE scheduled_task_runs SET execution_run_id = NULL WHERE id = '{}'", run->id));
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().text().find("scheduled task execution link cannot be cleared"),
            std::string::npos);
  Status moved = db_.exec(fmt::format(
      "UPDATE scheduled_task_runs SET execution_run_id = 'other' WHERE id = '{}'", run->id));
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().text().find("invalid scheduled task execution link"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::domain::scheduled_tasks
