// The daemon's tick in-process: the operations guard, batches of at most the clamped limit in
// next-run order under the "os-daemon:" owner, the exact log lines, failed runs counted as
// executed, the one-shot loop; and the follow-up worker's interval and tick.
#include "commands/scheduled_tasks/daemon_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/scheduled_tasks/background_workers.h"
#include "commands/scheduled_tasks/scheduled_task_commands.h"
#include "domain/company/local_tenant.h"
#include "domain/scheduled_tasks/task_store.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/logging.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::scheduled_tasks {
namespace {

namespace st = domain::scheduled_tasks;

// Each test makes tasks through the store or the command layer, runs a tick or the one-shot loop
// in this process, then checks three traces: the returned count, the captured log lines and the
// rows left in the app database.
class DaemonTickTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The base set-up comes first, then the migrations, before a test opens the database. A failed
    // assertion here makes GoogleTest skip the test body.
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // Returns ids in creation order, which is also next-run order: task i is due at minute i of a
  // past hour, so ids[0] is the oldest. The index is used as the minute, so n must stay at 60 or
  // below.
  std::vector<std::string> due_tasks(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      st::ScheduledTaskCreateInput in;
      in.title = fmt::format("Due {}", i);
      in.prompt = "p";
      in.schedule_type = "once";
      in.schedule_value = fmt::format("2020-01-01T00:{:02}:00Z", i);
      auto made = create_scheduled_task_command(in);
      EXPECT_TRUE(made) << made.error().text();
      ids.push_back(made->id);
    }
    return ids;
  }
  // Opens a connection of its own for each query, so it reads what the tick has committed. Numbers
  // come back as text, which is why counts are compared with "0".
  std::string text(std::string_view sql) {
    auto c = storage::open_app_database();
    return storage::first_column_text(*c, sql);
  }
  // Keeps the captured order and matches the target exactly, so a line logged under a longer
  // target such as "nuvra::commands::scheduled_tasks::daemon_loop" is left out when the shorter
  // one is asked for.
  static std::vector<std::string> messages(const log::CaptureSink& capture,
                                           std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }
};

// Twelve due tasks take three ticks: 8, then 4, then 0. The first leaves ids[8] to ids[11]
// unclaimed because the claim is capped before a task runs.
TEST_F(DaemonTickTest, ATickRunsTheOldestEightAndTheNextTheRest) {
  const std::vector<std::string> ids = due_tasks(12);
  log::CaptureSink capture("info");
  auto first = run_scheduled_task_daemon_tick(kDaemonTickLimit);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, 8u) << "failed runs count as executed";
  const auto lines = messages(capture, "nuvra::commands::scheduled_tasks");
  ASSERT_FALSE(lines.empty());
  // This line must come first because the tick logs it after the claim and before its loop over
  // the tasks. Its count is of claimed tasks, not of executed ones.
  EXPECT_EQ(lines.front(), "[ScheduledTasks] OS daemon executing due tasks count=8");
  const std::string first_run =
      text(fmt::format("SELECT id FROM scheduled_task_runs WHERE task_id = '{}'", ids[0]));
  // A chat target queues for the personal assistant when one can be made, else it fails;
  // either way the line names the run's own status.
  const std::string first_status =
      text(fmt::format("SELECT status FROM scheduled_task_runs WHERE id = '{}'", first_run));
  EXPECT_TRUE(first_status == "failed" || first_status == "success") << first_status;
  // The line is searched for rather than expected at an index, since other tasks of the batch log
  // to the same target. Run id and status come from the stored row, so the log and the database
  // must agree.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format("[ScheduledTasks] OS daemon task completed task_id={} run_id={} "
                                  "status={}",
                                  ids[0], first_run, first_status)),
            lines.end());
  // The twelfth task in due order lies outside the first batch of ids[0] to ids[7], so it may have
  // no run yet.
  EXPECT_EQ(
      text(fmt::format("SELECT COUNT(1) FROM scheduled_task_runs WHERE task_id = '{}'", ids[11])),
      "0");
  // The audit entry carries the action name the tick puts in its run request, which tells a daemon
  // run from one started elsewhere.
  EXPECT_NE(testing::read_file(storage::manager_audit_log_path())
                .find(fmt::format("[scheduled_task.daemon_run] task_id={}", ids[0])),
            std::string::npos);
  // Twelve less eight leaves four. A higher number would mean that "once" tasks already run were
  // claimed again.
  EXPECT_EQ(*run_scheduled_task_daemon_tick(kDaemonTickLimit), 4u);
  // A lock left behind would keep its task from other schedulers until the lock expires, so failed
  // runs must release theirs too.
  EXPECT_EQ(text("SELECT COUNT(1) FROM scheduled_tasks WHERE scheduler_lock_owner IS NOT NULL"),
            "0");
  // A new sink keeps the lines of the two earlier ticks out. The tick logs its count only for a
  // non-empty claim, so an idle poll stays silent.
  log::CaptureSink quiet("info");
  EXPECT_EQ(*run_scheduled_task_daemon_tick(kDaemonTickLimit), 0u);
  EXPECT_TRUE(messages(quiet, "nuvra::commands::scheduled_tasks").empty());
}

TEST_F(DaemonTickTest, TheLimitIsClampedToOneToTwenty) {
  // Twenty-two tasks are enough to show both bounds: a limit of 0 becomes 1, which leaves 21 due,
  // and 500 becomes 20, so the clamp and not a shortage of tasks ends the second batch.
  due_tasks(22);
  EXPECT_EQ(*run_scheduled_task_daemon_tick(0), 1u);
  EXPECT_EQ(*run_scheduled_task_daemon_tick(500), 20u);
}

TEST_F(DaemonTickTest, ReadOnlyModePausesTheDaemonWithoutClaiming) {
  due_tasks(2);
  // Written after the tasks exist, so two due tasks are waiting when the guard stops the tick.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  log::CaptureSink capture("info");
  // A paused tick is a success with count zero, not an error. The guard is asked before the
  // scheduler lock, hence no owner and no run below.
  EXPECT_EQ(*run_scheduled_task_daemon_tick(8), 0u);
  EXPECT_EQ(messages(capture, "nuvra::commands::scheduled_tasks"),
            std::vector<std::string>{"[ScheduledTasks] OS daemon paused by operations guard: "
                                     "当前处于只读模式，已阻止写操作: scheduled_task.daemon"});
  EXPECT_EQ(text("SELECT COUNT(1) FROM scheduled_tasks WHERE scheduler_lock_owner IS NOT NULL"),
            "0");
  EXPECT_EQ(text("SELECT COUNT(1) FROM scheduled_task_runs"), "0");
}

TEST_F(DaemonTickTest, TheOneShotLoopLogsItsCountAndReturns) {
  due_tasks(3);
  log::CaptureSink capture("info");
  // This goes through the daemon's own runtime: the tick runs on a worker thread and the call
  // waits for its result, so the log lines are complete on return. With run_once set, neither the
  // data directory watch nor the background workers start.
  ASSERT_TRUE(run_scheduled_task_daemon(true));
  EXPECT_EQ(messages(capture, "nuvra_desktop"),
            std::vector<std::string>{"[ScheduledTasks] one-shot daemon executed 3 tasks"});
}

TEST_F(DaemonTickTest, TheFollowUpTickFindsNoObservableDelegation) {
  st::ScheduledTaskCreateInput in;
  in.title = "Brief";
  in.prompt = "p";
  in.schedule_type = "interval";
  in.schedule_value = "10";
  in.target_kind = "work_pack_instance";
  // No instance row with this id is inserted, so the observation of this task fails. The tick
  // warns about it and still succeeds with zero.
  in.target_ref = "wp-1";
  in.backend_config_json = boost::json::object{{"personalDelegationActivation", "confirmed"}};
  auto made = st::create_scheduled_task(in);
  ASSERT_TRUE(made) << made.error().text();
  log::CaptureSink capture("info");
  EXPECT_EQ(run_personal_followup_tick(), Result<std::uint32_t>(0u));
  EXPECT_EQ(messages(capture, "nuvra::commands::scheduled_tasks::personal_followup_worker"),
            std::vector<std::string>{"[PersonalFollowup] delegation observation failed task_id=" +
                                     made->id});
}

// One delegation per case, observed by one tick: what is skipped, what fails, and what is
// observed and leaves its checkpoint. The role is no personal agent here, so the Gmail read is
// refused at the brief's scope check: an observed delegation records a failed pass with that
// issue and starts no run.
TEST_F(DaemonTickTest, TheFollowUpTickObservesEachEligibleDelegation) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c) << c.error().text();
  auto tenant = domain::company::ensure_local_tenant(*c);
  ASSERT_TRUE(tenant) << tenant.error().text();
  // The instances' project and role stand for themselves; no company rows are needed here.
  ASSERT_TRUE(c->exec("PRAGMA foreign_keys = OFF"));
  ASSERT_TRUE(c->exec(fmt::format(
      "INSERT INTO app_connection_instances (id, tenant_id, connector_id, kind, source_kind, "
      "display_name, status, auth_kind, capability_ids_json, metadata_json, created_at, "
      "updated_at) VALUES ('gmail-1', '{}', 'gmail', 'app', 'provider-api', 'Gmail', "
      "'configured', 'oauth', '[\"message.read\"]', '{{}}', 't', 't')",
      tenant->tenant_id)));
  const std::string pin =
      R"({"instanceId":"gmail-1","resourceId":"res-1","grantId":"g-1","grantUpdatedAt":"t"})";
  // Only whether warning is null counts, as the expected line is built from fixed text and the
  // task id. The observed count also chooses which checkpoint checks apply.
  struct Case {
    const char* name;
    const char* activation;
    const char* instance_status;
    std::string snapshot;
    bool role;
    const char* warning;  // nullptr: no warning
    std::uint32_t observed;
  };
  // Three outcomes: two cases are observed, three are skipped in silence and two fail with a
  // warning. The closing "}}}" after the pin ends connections, personalBrief and the root object.
  const Case cases[] = {
      {"observed", "confirmed", "active",
       R"({"personalBrief":{"connections":{"gmail":)" + pin + "}}}", true, nullptr, 1},
      {"paused activation observed", "paused", "active",
       R"({"personalBrief":{"connections":{"gmail":)" + pin + "}}}", true, nullptr, 1},
      {"inbox triage brief", "confirmed", "active",
       R"({"personalBrief":{"source":{"inputMode":"inbox_triage"}}})", true, nullptr, 0},
      {"paused instance", "confirmed", "paused",
       R"({"personalBrief":{"connections":{"gmail":)" + pin + "}}}", true, nullptr, 0},
      {"no Gmail pin", "confirmed", "active", R"({"personalBrief":{}})", true, "failed", 0},
      {"no role", "confirmed", "active",
       R"({"personalBrief":{"connections":{"gmail":)" + pin + "}}}", false, "failed", 0},
      {"activation withdrawn", "draft", "active",
       R"({"personalBrief":{"connections":{"gmail":)" + pin + "}}}", true, nullptr, 0},
  };
  int n = 0;
  std::vector<std::string> tasks;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Instance rows of earlier cases stay in the table, so each case needs a fresh id, from wpi-1
    // to wpi-7.
    const std::string instance = fmt::format("wpi-{}", ++n);
    // The role placeholder has no quotes of its own, so the argument brings them and a missing
    // role becomes SQL NULL instead of the text 'NULL'.
    ASSERT_TRUE(c->exec(fmt::format(
        "INSERT INTO work_pack_instances (id, schema_version, tenant_id, project_id, role_id, "
        "work_pack_id, title, status, work_pack_json, runtime_snapshot_json, created_by, "
        "updated_by, created_at, updated_at) VALUES ('{}', 1, '{}', 'proj-1', {}, 'pack', 'P', "
        "'{}', '{{}}', '{}', 'u', 'u', 'c', 'u')",
        instance, tenant->tenant_id, k.role ? "'role-1'" : "NULL", k.instance_status, k.snapshot)));
    st::ScheduledTaskCreateInput in;
    in.title = "Brief";
    in.prompt = "p";
    in.schedule_type = "interval";
    in.schedule_value = "600";
    in.target_kind = "work_pack_instance";
    in.target_ref = instance;
    in.backend_config_json = boost::json::object{{"personalDelegationActivation", k.activation}};
    auto made = st::create_scheduled_task(in);
    ASSERT_TRUE(made) << made.error().text();
    // The observed cases share the key gmail:gmail-1. Without this, a row from the first case
    // could satisfy the second or break the zero count of a later one.
    ASSERT_TRUE(c->exec("DELETE FROM app_connection_content_sync_checkpoints"));
    log::CaptureSink capture("info");
    const auto observed = run_personal_followup_tick();
    ASSERT_TRUE(observed) << observed.error().text();
    EXPECT_EQ(*observed, k.observed);
    std::vector<std::string> expected;
    if (k.warning) {
      expected.push_back("[PersonalFollowup] delegation observation failed task_id=" + made->id);
    }
    // The summary line is expected only above zero, so a tick that skips its one delegation must
    // log nothing at all.
    if (k.observed)
      expected.push_back(fmt::format("[PersonalFollowup] observed {} delegations", k.observed));
    EXPECT_EQ(messages(capture, "nuvra::commands::scheduled_tasks::personal_followup_worker"),
              expected);
    EXPECT_EQ(text("SELECT COUNT(1) FROM scheduled_task_runs"), "0");
    if (k.observed) {
      // Joining the columns checks them in one query; in SQLite a NULL in one of them would make
      // the whole text NULL and fail the comparison.
      EXPECT_EQ(text("SELECT status || '|' || last_error || '|' || sync_mode FROM "
                     "app_connection_content_sync_checkpoints WHERE sync_key = 'gmail:gmail-1'"),
                "failed|personal_followup_sync_unavailable|gmail_thread_history");
      EXPECT_NE(text("SELECT summary_json FROM app_connection_content_sync_checkpoints")
                    .find(R"("issues":["personal_scope_local_bound_role_required"])"),
                std::string::npos);
    } else {
      // A skipped or failed delegation must leave no checkpoint, not even a failed one.
      EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_content_sync_checkpoints"), "0");
    }
    // One delegation at a time: this one leaves the follow-up before the next case.
    ASSERT_TRUE(c->exec(
        fmt::format("UPDATE scheduled_tasks SET archived_at = 't' WHERE id = '{}'", made->id)));
  }
}

// Values are clamped to 60 to 900 seconds, so "30" gives 60 and "5000" gives 900, while unset or
// unreadable text gives 900. "-5" counts as unreadable, or it would give 60. Leading zeros do not
// matter: the 24-digit text ending in 120 gives 120.
TEST(PersonalFollowupIntervalTest, ClampedOrDefault) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string_view> value;
    seconds interval;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, seconds(900)},
                                         {"", seconds(900)},
                                         {"abc", seconds(900)},
                                         {"-5", seconds(900)},
                                         {"30", seconds(60)},
                                         {"+120", seconds(120)},
                                         {"5000", seconds(900)},
                                         {"99999999999999999999999", seconds(900)},
                                         {"000000000000000000000120", seconds(120)},
                                         {"+-120", seconds(900)}}) {
    EXPECT_EQ(personal_followup_interval(c.value), c.interval) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace nuvra::commands::scheduled_tasks
