// Scheduled tasks as processes. Head-less nuvra_desktop over its outside test channel: a 10 s
// workflow task runs at its slots with its ledger run, receipt and chat rows; SIGKILLed at
// random moments and started again, every slot gets one run that ends once with one workflow
// run. Two probe processes claiming 200 due tasks run every slot once. A task in a zone with
// daylight saving keeps its local hour after 2037.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "app_db_rows.h"
#include "storage/file_lock.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/polling.h"

namespace nuvra {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using scheduled_process_test::at;
using scheduled_process_test::one;
using scheduled_process_test::rows;
using scheduled_process_test::within;

class ScheduledTaskDesktop : public testing::DesktopChannelTest {
 protected:
  ScheduledTaskDesktop() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // The scheduler looks for due tasks every 200 ms instead of every 30 s.
    env_.set("NUVRA_SCHEDULED_TASK_POLL_INTERVAL_MS", "200");
  }

  void create_workflow() {
    ok("workflow_create",
       json::object{
           {"payload",
            json::object{{"id", "wf_tick"},
                         {"name", "Tick"},
                         {"status", "active"},
                         {"nodes", json::array{json::object{
                                       {"id", "a"}, {"type", "design"}, {"name", "A"}}}}}}});
  }
  std::string create_task(std::string interval, json::object payload = {}) {
    json::value task = ok("scheduled_task_create",
                          json::object{{"input", json::object{{"title", "Tick"},
                                                              {"prompt", "tick"},
                                                              {"scheduleType", "interval"},
                                                              {"scheduleValue", interval},
                                                              {"targetKind", "workflow"},
                                                              {"targetRef", "wf_tick"},
                                                              {"executionPayloadJson", payload}}}});
    EXPECT_TRUE(task.is_object()) << json::serialize(task);
    return task.is_object() ? std::string(task.at("id").as_string()) : "";
  }
  void kill_desktop() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
  }
};

// The due Work Pack runs are settled on request, refused in read-only mode, and the desktop
// takes the background settlement ownership beside its app.db.
TEST_F(ScheduledTaskDesktop, TheDesktopOwnsBackgroundSettlementAndSettlesOnRequest) {
  start_desktop();
  EXPECT_EQ(ok("opc_work_pack_instance_settle_due_runs", json::object{}),
            json::parse(R"({"schemaVersion":1,"settledCount":0,"runs":[],"errors":[]})"));
  EXPECT_EQ(ok("opc_work_pack_instance_settle_due_runs", json::object{{"limit", 500}}),
            json::parse(R"({"schemaVersion":1,"settledCount":0,"runs":[],"errors":[]})"));
  const std::filesystem::path owner = data_dir() / "state" / "app.work-pack-settle.lock";
  EXPECT_TRUE(testing::eventually([&] {
    if (!std::filesystem::exists(owner)) return false;
    auto taken = storage::try_lock_file(owner);
    return taken && !*taken;  // held by the desktop
  }));
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("opc_work_pack_instance_settle_due_runs", json::object{}),
            "当前处于只读模式，已阻止写操作: opc.work_pack.instance.settle_due_runs");
}

// A task in a zone with daylight saving keeps its local hour after 2037: the zone file's
// footer rule decides past its last listed transition. The next run is what the row keeps.
TEST_F(ScheduledTaskDesktop, ATaskInANamedZoneKeepsItsLocalHourAfter2037) {
  start_desktop();
  create_workflow();
  struct Case {
    std::string when, zone, next;
  };
  for (const Case& c : {Case{"2040-07-01 09:00", "America/New_York", "2040-07-01T13:00:00"},
                        Case{"2040-12-01 09:00", "America/New_York", "2040-12-01T14:00:00"},
                        Case{"2045-01-15 09:00", "Australia/Sydney", "2045-01-14T22:00:00"}}) {
    SCOPED_TRACE(c.when + " " + c.zone);
    json::value task = ok("scheduled_task_create",
                          json::object{{"input", json::object{{"title", "Later"},
                                                              {"prompt", "later"},
                                                              {"scheduleType", "once"},
                                                              {"scheduleValue", c.when},
                                                              {"timezone", c.zone},
                                                              {"targetKind", "workflow"},
                                                              {"targetRef", "wf_tick"}}}});
    ASSERT_TRUE(task.is_object()) << json::serialize(task);
    const std::string next(task.at("nextRunAt").as_string());
    EXPECT_TRUE(next.starts_with(c.next)) << next;
    EXPECT_TRUE(one(fmt::format("SELECT next_run_at FROM scheduled_tasks WHERE id = '{}'",
                                std::string(task.at("id").as_string())))
                    .starts_with(c.next));
  }
}

TEST_F(ScheduledTaskDesktop, ATenSecondWorkflowTaskRunsAtItsSlots) {
  start_desktop();
  create_workflow();
  const std::string id = create_task("10s", json::object{{"deliverToChat", true}});
  ASSERT_FALSE(id.empty());
  const std::string finished = fmt::format(
      "SELECT COUNT(1) FROM scheduled_task_runs WHERE task_id = '{}' AND status = 'success'", id);
  ASSERT_TRUE(within(90s, [&] { return one(finished) == "2"; })) << testing::read_file(log_);
  json::value runs = ok("scheduled_task_run_list", json::object{{"taskId", id}});
  ASSERT_GE(runs.as_array().size(), 2u);
  // Oldest first: each starts at or after its slot, and the second slot is ten seconds after
  // the first run's attempt was recorded.
  std::vector<json::value> done;
  for (const auto& r : runs.as_array()) {
    if (r.at("status") == "success") done.insert(done.begin(), r);
  }
  ASSERT_GE(done.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const json::value& run = done[i];
    const std::string run_id(run.at("id").as_string());
    const std::string slot(run.at("scheduleSlotKey").as_string());
    ASSERT_TRUE(slot.starts_with("scheduled:"));
    EXPECT_GE(at(std::string(run.at("startedAt").as_string())), at(slot.substr(10)));
    EXPECT_EQ(run.at("executionRunId"), run.at("id"));
    EXPECT_EQ(run.at("executionRefKind"), "workflow_run");
    EXPECT_EQ(one(fmt::format("SELECT state FROM execution_runs WHERE id = '{}'", run_id)),
              "completed");
    EXPECT_EQ(one(fmt::format("SELECT COUNT(1) FROM execution_receipts WHERE idempotency_key = "
                              "'{}:dispatch' AND status = 'succeeded'",
                              run_id)),
              "1");
    EXPECT_EQ(one(fmt::format("SELECT COUNT(1) FROM execution_leases WHERE run_id = '{}'", run_id)),
              "0");
    EXPECT_EQ(
        one(fmt::format("SELECT COUNT(1) FROM execution_runs WHERE parent_run_id = '{}'", run_id)),
        "1");
  }
  const Timestamp first_end = at(std::string(done[0].at("finishedAt").as_string()));
  const Timestamp second_slot =
      at(std::string(done[1].at("scheduleSlotKey").as_string()).substr(10));
  EXPECT_GE(second_slot, first_end + 10s);
  EXPECT_LE(second_slot, first_end + 40s);
  // The task's next slot is ten seconds after its last recorded attempt.
  const auto task =
      rows(fmt::format("SELECT last_run_at, next_run_at FROM scheduled_tasks WHERE id = '{}'", id));
  ASSERT_EQ(task.size(), 1u);
  const std::string last = task[0].substr(0, task[0].find('|'));
  const std::string next = task[0].substr(task[0].find('|') + 1);
  EXPECT_EQ(at(next), at(last) + 10s);
  // The chat rows of the delivered runs.
  const std::string thread = "scheduled:" + id;
  ASSERT_TRUE(within(30s, [&] {
    return std::stoi(one(
               fmt::format("SELECT COUNT(1) FROM chat_runs WHERE thread_id = '{}'", thread))) >= 2;
  }));
  EXPECT_EQ(one(fmt::format("SELECT COUNT(1) FROM chat_threads WHERE thread_id = '{}'", thread)),
            "1");
  // A delivery writes its run before its two messages, and the task goes on running: the
  // counts are compared once they agree, not at one moment between a delivery's writes.
  std::string messages;
  int chat_runs = 0;
  EXPECT_TRUE(within(30s,
                     [&] {
                       chat_runs = std::stoi(one(fmt::format(
                           "SELECT COUNT(1) FROM chat_runs WHERE thread_id = '{}'", thread)));
                       messages = one(fmt::format(
                           "SELECT COUNT(1) FROM chat_messages WHERE thread_id = '{}'", thread));
                       return messages == std::to_string(2 * chat_runs);
                     }))
      << messages << " messages for " << chat_runs << " runs";
}

TEST_F(ScheduledTaskDesktop, KilledAtRandomMomentsEverySlotEndsOnceWithOneWorkflowRun) {
  start_desktop();
  create_workflow();
  std::vector<std::string> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(create_task("1s"));
  std::mt19937 rng{std::random_device{}()};
  constexpr int kRounds = 24;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(rng)));
    kill_desktop();
    start_desktop();
  }
  // The last start picks up what the killed process left running before the tasks are turned
  // off (a disabled task is not claimed, so its left-over run would wait for it to come back).
  ASSERT_TRUE(within(120s, [&] {
    return one("SELECT COUNT(1) FROM scheduled_task_runs WHERE status = 'running'") == "0";
  })) << testing::read_file(log_);
  // Stop new slots, then let the runs under way finish. A tick that claimed a task before it
  // was paused still runs it, and between two of its tasks no run is running: the tick is done
  // only once no task is held by the scheduler either (a task's claim ends with its attempt).
  for (const std::string& task : tasks) {
    ok("scheduled_task_set_enabled", json::object{{"taskId", task}, {"enabled", false}});
  }
  ASSERT_TRUE(within(120s, [&] {
    return one("SELECT (SELECT COUNT(1) FROM scheduled_task_runs WHERE status = 'running') + "
               "(SELECT COUNT(1) FROM scheduled_tasks WHERE scheduler_lock_owner IS NOT NULL)") ==
           "0";
  })) << testing::read_file(log_);
  const int total = std::stoi(one("SELECT COUNT(1) FROM scheduled_task_runs"));
  EXPECT_GE(total, 3);
  // Every run reached its target, the first tick after a start included.
  scheduled_process_test::expect_every_run_ended_once();
}

class ScheduledTaskProbes : public testing::TestEnvironment {};

TEST_F(ScheduledTaskProbes, TwoProcessesClaimingTwoHundredDueTasksRunEverySlotOnce) {
  const std::string log = (temp_path() / "probe.log").string();
  ASSERT_EQ(testing::wait_exit_code(
                testing::spawn_program_logged(NUVRA_SCHEDULED_TASK_PROBE, {"seed", "200"}, log)),
            0)
      << testing::read_file(log);
  const pid_t a = testing::spawn_program_logged(NUVRA_SCHEDULED_TASK_PROBE, {"claim"}, log);
  const pid_t b = testing::spawn_program_logged(NUVRA_SCHEDULED_TASK_PROBE, {"claim"}, log);
  EXPECT_EQ(testing::wait_exit_code(a), 0);
  EXPECT_EQ(testing::wait_exit_code(b), 0);
  EXPECT_EQ(testing::read_file(log).find("error"), std::string::npos) << testing::read_file(log);
  EXPECT_EQ(one("SELECT COUNT(1), COUNT(DISTINCT task_id) FROM scheduled_task_runs"), "200|200");
  EXPECT_EQ(one("SELECT COUNT(1) FROM scheduled_task_runs WHERE status = 'success'"), "200");
  EXPECT_EQ(one("SELECT COUNT(1) FROM scheduled_tasks WHERE status = 'completed' AND "
                "scheduler_lock_owner IS NULL"),
            "200");
  EXPECT_EQ(one("SELECT COUNT(1) FROM execution_events WHERE event_type = "
                "'scheduled_task.terminal'"),
            "200");
  EXPECT_EQ(one("SELECT COUNT(1), COUNT(DISTINCT parent_run_id) FROM execution_runs WHERE kind "
                "= 'workflow'"),
            "200|200");
}

}  // namespace
}  // namespace nuvra
