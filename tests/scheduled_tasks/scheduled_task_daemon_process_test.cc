// The scheduled-task daemon as processes. `nuvra --nuvra-scheduled-tasks-run-once` SIGKILLed at
// random moments and run again: every slot gets one run that ends once with one workflow run
// and no lease left. `nuvra scheduled-tasks daemon --poll-seconds 5` keeps a 10 s task on its
// slots. The Task Scheduler stand-in end to end: a desktop start and `daemon-repair` register
// the task, its action really starts the daemon, which runs a due task; `daemon-status` sees it
// running, `daemon-stop --confirm` ends it, and so does removing the stand-in root. Two data
// directories of one user have a task and a daemon each, and a status or stop of one leaves
// the other's alone. A daemon of either program whose data directory is removed, at once or
// slowly, stops without making anything there again and deletes its task, and a folder made
// again at that path serves a new desktop and daemon; it runs a workflow with the services the
// desktop installs, a scheduled media node reaches the media pipeline in either daemon, and a
// node calling a plugin's MCP tool waits for its approval in either daemon. The stand-in
// restarts a failed daemon and starts the task again at the user's logon, which the desktop
// started by the login autostart entry plays.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "../cli/child_process.h"
#include "app_db_rows.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using scheduled_process_test::at;
using scheduled_process_test::one;
using scheduled_process_test::rows;
using scheduled_process_test::within;

void seed(const fs::path& log, std::vector<std::string> args) {
  ASSERT_EQ(testing::wait_exit_code(
                testing::spawn_program_logged(NUVRA_SCHEDULED_TASK_PROBE, args, log.string())),
            0)
      << testing::read_file(log);
}

// What `nuvra ... --json` printed, parsed.
json::value run_json(const std::vector<std::string>& args, int expected_exit = 0) {
  const auto r = nuvra_cli_test::run_nuvra(args);
  EXPECT_EQ(r.exit_code, expected_exit) << r.out << r.err;
  boost::system::error_code ec;
  json::value v = json::parse(r.out, ec);
  EXPECT_FALSE(ec) << r.out << r.err;
  return v;
}

class ScheduledTaskDaemonProcess : public testing::TestEnvironment {
 protected:
  fs::path log() const { return temp_path() / "programs.log"; }
};

// What must hold of every run, every task's scheduler lock released, and every run of a
// workflow target with its workflow run.
void expect_runs_ended_once() {
  scheduled_process_test::expect_every_run_ended_once();
  EXPECT_EQ(one("SELECT COUNT(1) FROM scheduled_tasks WHERE scheduler_lock_owner IS NOT NULL"),
            "0");
  EXPECT_EQ(one("SELECT COUNT(1) FROM scheduled_task_runs WHERE execution_ref_kind IS NOT "
                "'workflow_run'"),
            "0");
}

TEST_F(ScheduledTaskDaemonProcess, RunOnceKilledAtRandomMomentsRunsEverySlotOnce) {
  // Tasks due every second, so that every scan has work to be killed in the middle of.
  constexpr int kTasks = 6;
  seed(log(), {"seed-interval", "1s", std::to_string(kTasks)});
  // How long a scan of the six takes here, uninterrupted: the rounds are killed within it.
  std::this_thread::sleep_for(1100ms);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(nuvra_cli_test::run_nuvra({"--nuvra-scheduled-tasks-run-once"}).exit_code, 0);
  const int scan_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count());
  std::mt19937 rng{std::random_device{}()};
  constexpr int kRounds = 32;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(1100ms);  // every task due again
    const pid_t pid =
        testing::spawn_program_logged(NUVRA_CLI_PATH, {"--nuvra-scheduled-tasks-run-once"},
                                      (temp_path() / "run-once.log").string());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, scan_ms)(rng)));
    ::kill(pid, SIGKILL);  // harmless when it has ended already: it is not reaped yet
    if (testing::wait_exit_code(pid) == 128 + SIGKILL) ++killed;
  }
  EXPECT_GT(killed, 0);
  // Uninterrupted scans pick up what the killed ones left (their locks and leases name
  // processes that have exited): a left run is taken over when its task is due again, since
  // its slot did not move on, and a lock of an exited scan is released by the next claim.
  auto settled = [] {
    return one("SELECT (SELECT COUNT(1) FROM scheduled_task_runs WHERE status = 'running') + "
               "(SELECT COUNT(1) FROM scheduled_tasks WHERE scheduler_lock_owner IS NOT NULL)") ==
           "0";
  };
  for (int scan = 0; scan < 20 && (scan == 0 || !settled()); ++scan) {
    std::this_thread::sleep_for(1100ms);
    const auto r = nuvra_cli_test::run_nuvra({"--nuvra-scheduled-tasks-run-once"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[ScheduledTasks] one-shot daemon executed "), std::string::npos) << r.err;
  }
  EXPECT_EQ(one("SELECT COUNT(1) FROM scheduled_task_runs WHERE status = 'running'"), "0");
  EXPECT_EQ(one("SELECT COUNT(DISTINCT task_id) FROM scheduled_task_runs"), std::to_string(kTasks));
  expect_runs_ended_once();
}

TEST_F(ScheduledTaskDaemonProcess, TheForegroundDaemonKeepsATenSecondTaskOnItsSlots) {
  seed(log(), {"seed-interval", "10s"});
  const std::string id = one("SELECT id FROM scheduled_tasks");
  const pid_t daemon = testing::spawn_program_logged(
      NUVRA_CLI_PATH, {"--verbose", "scheduled-tasks", "daemon", "--poll-seconds", "5"},
      (temp_path() / "daemon.log").string());
  ASSERT_GT(daemon, 0);
  const bool two = within(120s, [&] {
    return one("SELECT COUNT(1) FROM scheduled_task_runs WHERE status = 'success'") == "2";
  });
  ::kill(daemon, SIGKILL);
  (void)testing::wait_exit_code(daemon);
  ASSERT_TRUE(two) << testing::read_file(temp_path() / "daemon.log");
  EXPECT_NE(testing::read_file(temp_path() / "daemon.log")
                .find("[ScheduledTasks] OS daemon loop started poll_interval_secs=5"),
            std::string::npos);
  const auto done = rows(
      "SELECT schedule_slot_key, started_at, finished_at FROM scheduled_task_runs WHERE status = "
      "'success' ORDER BY started_at");
  ASSERT_EQ(done.size(), 2u);
  std::vector<std::array<Timestamp, 3>> runs;
  for (const std::string& row : done) {
    const std::size_t a = row.find('|');
    const std::size_t b = row.find('|', a + 1);
    ASSERT_TRUE(row.starts_with("scheduled:")) << row;
    runs.push_back(
        {at(row.substr(10, a - 10)), at(row.substr(a + 1, b - a - 1)), at(row.substr(b + 1))});
  }
  for (const auto& [slot, started, finished] : runs) {
    // Found by the next scan at the latest: within the 5 s poll of its slot, with room for a
    // loaded machine's scan, and well before the default 30 s poll would have found it.
    EXPECT_GE(started, slot);
    EXPECT_LE(started, slot + 5s + 10s);
    EXPECT_GE(finished, started);
  }
  // The next slot is ten seconds after the attempt that ended the run before it.
  EXPECT_GE(runs[1][0], runs[0][2] + 10s);
  const auto task =
      rows(fmt::format("SELECT last_run_at, next_run_at FROM scheduled_tasks WHERE id = '{}'", id));
  ASSERT_EQ(task.size(), 1u);
  const std::size_t cut = task[0].find('|');
  EXPECT_EQ(at(task[0].substr(cut + 1)), at(task[0].substr(0, cut)) + 10s);
  expect_runs_ended_once();
}

// A run is the same run whichever program ticks it: a workflow node that cuts out an image goes
// to the media generation road the desktop installs, in the daemon of either program too, and
// fails there as in the desktop, for want of a provider, not of the road.
TEST_F(ScheduledTaskDaemonProcess, ADaemonRunsAWorkflowWithTheDesktopsServices) {
  const fs::path image = temp_path() / "product.png";
  testing::write_file(image, "not yet a picture");
  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {{"nuvra", NUVRA_CLI_PATH}, {"nuvra_desktop", NUVRA_DESKTOP_PROGRAM}};
  for (const Case& c : cases) {
    seed(log(), {"seed-cutout", image.string()});
    const fs::path run_log = temp_path() / (std::string(c.name) + "-run-once.log");
    ASSERT_EQ(testing::wait_exit_code(testing::spawn_program_logged(
                  c.program, {"--nuvra-scheduled-tasks-run-once"}, run_log.string())),
              0)
        << c.name << " " << testing::read_file(run_log);
    const auto outputs = rows(
        "SELECT output_json FROM capability_runs WHERE capability_id = 'image.cutout' ORDER BY "
        "created_at DESC LIMIT 1");
    ASSERT_EQ(outputs.size(), 1u) << c.name << " " << testing::read_file(run_log);
    EXPECT_NE(outputs[0].find("尚未配置可用于媒体生成的 provider"), std::string::npos)
        << c.name << " " << outputs[0];
    EXPECT_EQ(outputs[0].find("media_pipeline_unavailable"), std::string::npos)
        << c.name << " " << outputs[0];
    (void)one("DELETE FROM capability_runs");
  }
}

// Each daemon mode, once its data directory is removed under it, stops within a few seconds and
// makes no new data directory there, whatever its ticks and workers were doing; one started
// after the folder went (a desktop killed as it started its daemon, its folder then removed)
// stops before its start-up steps would lay the folder out again.
TEST_F(ScheduledTaskDaemonProcess, ADaemonStopsWhenItsDataDirectoryIsRemoved) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    bool gone_before_start = false;
    // The removal takes a while, as one of a folder holding the runtime payload does: the
    // database's folder goes first, the rest some seconds later.
    bool slow = false;
  };
  const std::vector<std::string> cli_daemon = {"--verbose", "scheduled-tasks", "daemon",
                                               "--poll-seconds", "30"};
  const Case cases[] = {
      {"nuvra", NUVRA_CLI_PATH, cli_daemon},
      {"nuvra_desktop", NUVRA_DESKTOP_PROGRAM, {"--nuvra-scheduled-tasks-daemon"}},
      {"nuvra_desktop_late", NUVRA_DESKTOP_PROGRAM, {"--nuvra-scheduled-tasks-daemon"}, true},
      {"nuvra_slow", NUVRA_CLI_PATH, cli_daemon, false, true},
      {"nuvra_desktop_slow",
       NUVRA_DESKTOP_PROGRAM,
       {"--nuvra-scheduled-tasks-daemon"},
       false,
       true},
  };
  for (const Case& c : cases) {
    seed(log(), {"seed-interval", "1s", "3"});
    if (c.gone_before_start) fs::remove_all(data_dir());
    const fs::path daemon_log = temp_path() / (std::string(c.name) + "-daemon.log");
    const pid_t daemon = testing::spawn_program_logged(c.program, c.args, daemon_log.string());
    ASSERT_GT(daemon, 0) << c.name;
    if (!c.gone_before_start) {
      const bool started = within(60s, [&] {
        return testing::read_file(daemon_log).find("[ScheduledTasks] OS daemon loop started") !=
               std::string::npos;
      });
      if (!started) ::kill(daemon, SIGKILL);
      ASSERT_TRUE(started) << c.name << " " << testing::read_file(daemon_log);
      // Let it tick and its workers start before the folder goes.
      std::this_thread::sleep_for(2500ms);
      if (c.slow) {
        fs::remove_all(data_dir() / "state");
        // Every second of a tasks due every second, and its workers, meet the half-removed
        // folder; none of them may lay the database out again.
        std::this_thread::sleep_for(3s);
        EXPECT_FALSE(fs::exists(data_dir() / "state")) << c.name;
      }
      fs::remove_all(data_dir());
    }
    std::optional<int> exit_code;
    (void)within(30s, [&] {
      int status = 0;
      if (::waitpid(daemon, &status, WNOHANG) != daemon) return false;
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    });
    if (!exit_code) {
      ::kill(daemon, SIGKILL);
      (void)testing::wait_exit_code(daemon);
    }
    ASSERT_TRUE(exit_code) << c.name << " is still running " << testing::read_file(daemon_log);
    // Ended, not crashed on the way out.
    EXPECT_EQ(*exit_code, 1) << c.name << " " << testing::read_file(daemon_log);
    EXPECT_NE(
        testing::read_file(daemon_log).find("data directory " + data_dir().string() + " is gone"),
        std::string::npos)
        << c.name << " " << testing::read_file(daemon_log);
    EXPECT_FALSE(fs::exists(data_dir() / "state" / "app.db")) << c.name;
    EXPECT_FALSE(fs::exists(data_dir())) << c.name;
  }
}

// A scheduled workflow whose node generates an image reaches the media pipeline in each
// program's one-shot daemon, which registers no command family: with no media provider set up
// the node fails with the pipeline's own answer and no media job is queued.
TEST_F(ScheduledTaskDaemonProcess, AScheduledMediaNodeReachesTheMediaPipeline) {
  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {{"nuvra", NUVRA_CLI_PATH}, {"nuvra_desktop", NUVRA_DESKTOP_PROGRAM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(log(), {"seed-media"});
    const fs::path run_log = temp_path() / (std::string(c.name) + "-run-once.log");
    ASSERT_EQ(testing::wait_exit_code(testing::spawn_program_logged(
                  c.program, {"--nuvra-scheduled-tasks-run-once"}, run_log.string())),
              0)
        << testing::read_file(run_log);
    const std::string failure = one(
        "SELECT s.error_summary FROM execution_steps s JOIN execution_runs r ON r.id = s.run_id "
        "WHERE r.workflow_id = 'wf_media' AND s.step_key = 'shot' ORDER BY r.created_at DESC, "
        "r.id DESC LIMIT 1");
    EXPECT_NE(failure.find("尚未配置可用于媒体生成的 provider"), std::string::npos) << failure;
    EXPECT_EQ(one("SELECT COUNT(1) FROM media_jobs"), "0");
  }
  // One workflow run for each daemon's task, and each under its scheduled run.
  EXPECT_EQ(one("SELECT COUNT(1) FROM execution_runs WHERE kind = 'workflow' AND workflow_id = "
                "'wf_media' AND parent_run_id LIKE 'sched_run_%'"),
            "2");
}

// A workflow node calling the tool of an MCP server that an enabled plugin owns, its capability
// active, passes the run's MCP readiness in either daemon as in the desktop: the run stops for
// the node's approval, not at the portability check.
TEST_F(ScheduledTaskDaemonProcess, APluginsMcpToolNodeWaitsForItsApprovalInEitherDaemon) {
  struct Case {
    const char* name;
    std::string program;
  };
  const Case cases[] = {{"nuvra", NUVRA_CLI_PATH}, {"nuvra_desktop", NUVRA_DESKTOP_PROGRAM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(log(), {"seed-mcp"});
    const fs::path run_log = temp_path() / (std::string(c.name) + "-run-once.log");
    ASSERT_EQ(testing::wait_exit_code(testing::spawn_program_logged(
                  c.program, {"--nuvra-scheduled-tasks-run-once"}, run_log.string())),
              0)
        << testing::read_file(run_log);
    EXPECT_EQ(one("SELECT state FROM execution_runs WHERE kind = 'workflow' AND workflow_id = "
                  "'wf_mcp' ORDER BY created_at DESC, id DESC LIMIT 1"),
              "waiting_approval")
        << testing::read_file(run_log);
  }
  EXPECT_EQ(one("SELECT COUNT(1) FROM execution_runs WHERE kind = 'workflow' AND workflow_id = "
                "'wf_mcp' AND parent_run_id LIKE 'sched_run_%'"),
            "2");
  // Each scheduled run handed its workflow run over; none was stopped before it began.
  EXPECT_EQ(rows("SELECT r.status || ' ' || COALESCE(r.error, '') FROM scheduled_task_runs r JOIN "
                 "scheduled_tasks t ON t.id = r.task_id WHERE t.target_ref = 'wf_mcp'"),
            (std::vector<std::string>{"success ", "success "}));
}

// Head-less nuvra_desktop over its outside test channel, with the stand-in starting what a task
// names.
class ScheduledTaskDaemonStandin : public testing::DesktopChannelTest {
 protected:
  ScheduledTaskDaemonStandin() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_STANDIN_TASK_SCHEDULER_RUNS", "1");
  }
  void TearDown() override {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks_dir(), ec)) {
      if (auto g = group_of(task.path())) ::kill(static_cast<pid_t>(-*g), SIGKILL);
    }
    DesktopChannelTest::TearDown();
  }

  fs::path tasks_dir() const { return standin_root() / "task-scheduler" / "Nuvra"; }
  // The folder of the task that `daemon-status` names for the current data directory.
  fs::path task_dir() {
    const std::string name(status()["detail"].as_string());
    EXPECT_TRUE(name.starts_with("\\Nuvra\\ScheduledTasks")) << name;
    return tasks_dir() / name.substr(name.rfind('\\') + 1);
  }
  fs::path daemon_err_log(const fs::path& data) const {
    return data / "observability" / "logs" / "scheduled-tasks-daemon.err.log";
  }
  fs::path daemon_err_log() const { return daemon_err_log(data_dir()); }
  bool daemon_loop_started(const fs::path& data) const {
    return testing::read_file(daemon_err_log(data))
               .find("[ScheduledTasks] OS daemon loop started poll_interval_secs=30") !=
           std::string::npos;
  }
  // The process group of the task's running instance, as the stand-in recorded it.
  std::optional<std::int64_t> group() { return group_of(task_dir()); }
  static std::optional<std::int64_t> group_of(const fs::path& task) {
    std::ifstream in(task / "state.json");
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const json::value* g = v.as_object().if_contains("processGroup");
    return g && g->is_int64() ? std::optional<std::int64_t>(g->get_int64()) : std::nullopt;
  }
  static bool alive(std::int64_t group) { return ::kill(static_cast<pid_t>(-group), 0) == 0; }
  json::object status() {
    json::value v = run_json({"scheduled-tasks", "daemon-status", "--json"});
    return v.is_object() ? v.as_object() : json::object{};
  }
  std::string start_script() const {
    return testing::read_file(data_dir() / "scheduled-task-daemon" / "start-scheduled-tasks.ps1");
  }
  // The daemon process of a task's instance: the one of its process group that runs the
  // program with the daemon switch (the group's shells name the program only as an argument).
  static std::optional<int> daemon_pid(std::int64_t group) {
    // A process may end while it is read: what could not be read is empty.
    const auto slurp = [](const fs::path& file) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      if (in) text << in.rdbuf();
      return text.str();
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(entry.path() / "stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // After the name: state, parent, process group.
      std::istringstream fields(stat.substr(close + 2));
      std::string state;
      long parent = 0;
      long pgrp = 0;
      if (!(fields >> state >> parent >> pgrp) || pgrp != group || state == "Z") continue;
      const std::string cmdline = slurp(entry.path() / "cmdline");
      const std::string first = cmdline.substr(0, cmdline.find('\0'));
      if (fs::path(first).filename() == "nuvra_desktop" &&
          cmdline.find(std::string("\0--nuvra-scheduled-tasks-daemon", 31)) != std::string::npos) {
        return std::stoi(name);
      }
    }
    return std::nullopt;
  }
  std::size_t daemon_loop_starts() const {
    const std::string text = testing::read_file(daemon_err_log());
    std::size_t n = 0;
    constexpr std::string_view kLine = "[ScheduledTasks] OS daemon loop started";
    for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) ++n;
    return n;
  }
  json::value standin(json::object request) {
    request["id"] = 9000 + ++standin_calls_;
    const std::int64_t id = request["id"].as_int64();
    EXPECT_TRUE(channel().send(request));
    auto got = channel().next([id](const json::object& o) {
      const auto* v = o.if_contains("id");
      return v && v->is_int64() && v->as_int64() == id;
    });
    if (!got) return nullptr;
    EXPECT_EQ(got->at("ok"), true) << json::serialize(*got);
    return got->as_object().contains("value") ? got->at("value") : json::value(nullptr);
  }
  int standin_calls_ = 0;
};

// The stand-in acts on what the daemon's task registers. A daemon that fails is started again
// after the restart interval (a minute, passed here on the stand-in's clock running sixty times
// fast). Once the session's processes are gone, the user's logon starts the task again through
// its logon trigger; a task stopped with daemon-stop stays disabled, so a logon leaves it off.
TEST_F(ScheduledTaskDaemonStandin, AFailedDaemonIsRestartedAndALogonStartsItAgain) {
  env_.set("NUVRA_STANDIN_TASK_SCHEDULER_CLOCK_RATE", "60");
  start_desktop();
  ASSERT_TRUE(within(60s, [&] { return daemon_loop_started(data_dir()); }))
      << testing::read_file(log_) << testing::read_file(daemon_err_log());
  const std::optional<std::int64_t> instance = group();
  ASSERT_TRUE(instance);
  const std::optional<int> first = daemon_pid(*instance);
  ASSERT_TRUE(first) << "no daemon in group " << *instance;
  EXPECT_EQ(daemon_loop_starts(), 1u);

  // The daemon dies of a failure: its task starts it again, in the same instance.
  ::kill(*first, SIGKILL);
  ASSERT_TRUE(within(30s, [&] {
    const auto again = daemon_pid(*instance);
    return again && *again != *first;
  })) << testing::read_file(daemon_err_log());
  EXPECT_TRUE(within(60s, [&] { return daemon_loop_starts() == 2; }))
      << testing::read_file(daemon_err_log());
  EXPECT_EQ(group(), instance);

  // Everything of the session ends, then the user logs on: the task starts anew.
  ::kill(static_cast<pid_t>(-*instance), SIGKILL);
  ASSERT_TRUE(within(10s, [&] { return !alive(*instance); }));
  const std::string task_name(status()["detail"].as_string());
  EXPECT_EQ(standin({{"standin", "logon"}}), json::value(json::array{json::value(task_name)}));
  ASSERT_TRUE(within(60s, [&] { return daemon_loop_starts() == 3; }))
      << testing::read_file(daemon_err_log());
  const std::optional<std::int64_t> after_logon = group();
  ASSERT_TRUE(after_logon);
  EXPECT_NE(*after_logon, *instance);
  EXPECT_TRUE(alive(*after_logon));

  // Stopped, the task is disabled: a logon starts nothing.
  (void)run_json({"scheduled-tasks", "daemon-stop", "--confirm", "--json"});
  ASSERT_TRUE(within(10s, [&] { return !alive(*after_logon); }));
  EXPECT_EQ(standin({{"standin", "logon"}}), json::value(json::array{}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(daemon_loop_starts(), 3u);
  EXPECT_EQ(status()["started"], false);
}

// The desktop that the login autostart entry starts is the session's start: it logs the user
// on, so the daemon of another data directory, gone with the last session, starts again through
// its logon trigger. A desktop started by hand logs nobody on.
TEST_F(ScheduledTaskDaemonStandin, TheSessionsStartLogsTheUserOnForEveryDaemon) {
  const fs::path a = data_dir();
  const fs::path b = temp_path() / "second";
  const auto loop_starts = [&](const fs::path& data) {
    const std::string text = testing::read_file(daemon_err_log(data));
    std::size_t n = 0;
    constexpr std::string_view kLine = "[ScheduledTasks] OS daemon loop started";
    for (auto at = text.find(kLine); at != std::string::npos; at = text.find(kLine, at + 1)) ++n;
    return n;
  };
  env_.set("NUVRA_DATA_DIR", b.string());
  start_desktop();
  ASSERT_TRUE(within(60s, [&] { return daemon_loop_started(b); }))
      << testing::read_file(log_) << testing::read_file(daemon_err_log(b));
  (void)testing::stop_program(pid_, 10s);
  pid_ = -1;
  const fs::path b_task = task_dir();
  const std::optional<std::int64_t> before = group_of(b_task);
  ASSERT_TRUE(before);
  // The session ends: everything of it is gone.
  ::kill(static_cast<pid_t>(-*before), SIGKILL);
  ASSERT_TRUE(within(10s, [&] { return !alive(*before); }));

  env_.set("NUVRA_DATA_DIR", a.string());
  for (const bool at_login : {false, true}) {
    SCOPED_TRACE(at_login ? "started at login" : "started by hand");
    start_desktop(1, at_login ? std::vector<std::string>{"--nuvra-launch-at-login"}
                              : std::vector<std::string>{});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(within(60s, [&] { return daemon_loop_started(a); }))
        << testing::read_file(log_) << testing::read_file(daemon_err_log(a));
    if (at_login) {
      ASSERT_TRUE(within(60s, [&] { return loop_starts(b) == 2; }))
          << testing::read_file(log_) << testing::read_file(daemon_err_log(b));
      const std::optional<std::int64_t> after = group_of(b_task);
      ASSERT_TRUE(after);
      EXPECT_NE(*after, *before);
      EXPECT_TRUE(alive(*after));
    } else {
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(loop_starts(b), 1u);
      EXPECT_FALSE(group_of(b_task) && alive(*group_of(b_task)));
    }
    (void)testing::stop_program(pid_, 10s);
    pid_ = -1;
  }
}

TEST_F(ScheduledTaskDaemonStandin, RegisteredDaemonsRunDueTasksUntilStoppedOrLoggedOff) {
  // A desktop start registers the task for nuvra_desktop and starts it.
  start_desktop();
  ASSERT_TRUE(within(60s, [&] {
    return testing::read_file(log_).find("[Startup] scheduled task OS daemon") != std::string::npos;
  })) << testing::read_file(log_);
  EXPECT_NE(testing::read_file(log_).find(
                "[Startup] scheduled task OS daemon ready method=windows_scheduled_task "
                "started=true repaired=true detail=\\Nuvra\\ScheduledTasks-"),
            std::string::npos)
      << testing::read_file(log_);
  EXPECT_NE(start_script().find(
                fmt::format("& '{}' '--nuvra-scheduled-tasks-daemon'", NUVRA_DESKTOP_PROGRAM)),
            std::string::npos)
      << start_script();
  ASSERT_TRUE(within(60s, [&] { return daemon_loop_started(data_dir()); }))
      << testing::read_file(daemon_err_log());
  const std::optional<std::int64_t> desktop_daemon = group();
  ASSERT_TRUE(desktop_daemon);
  json::object s = status();
  EXPECT_EQ(s["supported"], true);
  EXPECT_EQ(s["method"], "windows_scheduled_task");
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["started"], true);
  EXPECT_TRUE(fs::exists(task_dir() / "task.xml")) << s;
  // The daemon belongs to the Task Scheduler, not to the desktop that registered it.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  EXPECT_TRUE(alive(*desktop_daemon));

  // Without --confirm nothing stops; with it the task is disabled and its instance ended.
  const auto refused = nuvra_cli_test::run_nuvra({"scheduled-tasks", "daemon-stop", "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(alive(*desktop_daemon));
  json::value stopped = run_json({"scheduled-tasks", "daemon-stop", "--confirm", "--json"});
  EXPECT_EQ(stopped.at("started"), false) << stopped;
  EXPECT_TRUE(within(10s, [&] { return !alive(*desktop_daemon); }));
  s = status();
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["started"], false);

  // daemon-repair registers nuvra itself (the script changes), enables and starts it; the
  // daemon runs the task that is due.
  seed(temp_path() / "probe.log", {"seed", "1"});
  json::value repaired = run_json({"scheduled-tasks", "daemon-repair", "--json"});
  EXPECT_EQ(repaired.at("repaired"), true) << repaired;
  EXPECT_EQ(repaired.at("started"), true) << repaired;
  EXPECT_EQ(repaired.at("installed"), true) << repaired;
  EXPECT_NE(
      start_script().find(fmt::format("& '{}' '--nuvra-scheduled-tasks-daemon'", NUVRA_CLI_PATH)),
      std::string::npos)
      << start_script();
  ASSERT_TRUE(within(60s, [&] {
    return one("SELECT COUNT(1) FROM scheduled_task_runs WHERE status = 'success'") == "1";
  })) << testing::read_file(daemon_err_log());
  // The run's row is final before the daemon logs it, so the line may trail the row a moment.
  EXPECT_TRUE(within(10s, [&] {
    return testing::read_file(daemon_err_log()).find("[ScheduledTasks] OS daemon task completed") !=
           std::string::npos;
  })) << testing::read_file(daemon_err_log());
  expect_runs_ended_once();
  const std::optional<std::int64_t> cli_daemon = group();
  ASSERT_TRUE(cli_daemon);
  EXPECT_NE(*cli_daemon, *desktop_daemon);
  EXPECT_EQ(status()["started"], true);
  // A second repair with nothing changed rewrites nothing and leaves the instance alone.
  repaired = run_json({"scheduled-tasks", "daemon-repair", "--json"});
  EXPECT_EQ(repaired.at("repaired"), false) << repaired;
  EXPECT_EQ(group(), cli_daemon);

  // The stand-in's log-off: its root disappears and the running instance ends with it.
  fs::remove_all(standin_root());
  EXPECT_TRUE(within(10s, [&] { return !alive(*cli_daemon); }));
}

// Quit or killed, a desktop leaves its daemon running; removing the data directory then (slowly,
// the database's folder first) ends that daemon before it makes anything there again, and the
// daemon takes its Task Scheduler task with it, so removing the folder removes all it made.
TEST_F(ScheduledTaskDaemonStandin, ARemovedDataDirectoryTakesItsDaemonAndItsTaskWithIt) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "quit");
    const fs::path data = temp_path() / (killed ? "data-killed" : "data-quit");
    env_.set("NUVRA_DATA_DIR", data.string());
    seed(temp_path() / "probe.log", {"seed-interval", "1s", "4"});
    start_desktop();
    ASSERT_TRUE(within(60s, [&] { return daemon_loop_started(data); }))
        << testing::read_file(log_) << testing::read_file(daemon_err_log(data));
    const std::optional<std::int64_t> daemon = group();
    ASSERT_TRUE(daemon);
    const fs::path task = task_dir();
    ASSERT_TRUE(fs::exists(task / "task.xml"));
    if (killed) {
      ::kill(pid_, SIGKILL);
      (void)testing::wait_exit_code(pid_);
    } else {
      (void)testing::stop_program(pid_, 10s);
    }
    pid_ = -1;
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(alive(*daemon)) << "the daemon outlives the desktop";
    // A write the daemon had begun when the removal started may land in a folder not yet
    // removed; the removal is taken up again, as a user would run it again.
    for (int attempt = 0; attempt < 20 && fs::exists(data / "state"); ++attempt) {
      std::error_code ec;
      fs::remove_all(data / "state", ec);
      if (ec) std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(data / "state"));
    EXPECT_TRUE(within(10s, [&] { return !alive(*daemon); }));
    fs::remove_all(data);
    EXPECT_FALSE(fs::exists(task)) << "the daemon deletes its own task";
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(fs::exists(data));
  }
}

// Only the daemon of the folder that went stops: a data directory made again at the same path
// serves a new desktop, its daemon and nuvra as any other. A folder removed takes its task with
// it; one swapped for another in a single step leaves the task to the folder now there.
TEST_F(ScheduledTaskDaemonStandin, ADataDirectoryMadeAgainAtItsPathServesAsAnyOther) {
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "swapped" : "removed");
    const fs::path data = temp_path() / (swapped ? "data-swapped" : "data-removed");
    env_.set("NUVRA_DATA_DIR", data.string());
    start_desktop();
    ASSERT_TRUE(within(60s, [&] { return daemon_loop_started(data); }))
        << testing::read_file(log_) << testing::read_file(daemon_err_log(data));
    const std::optional<std::int64_t> old_daemon = group();
    ASSERT_TRUE(old_daemon);
    const fs::path task = task_dir();
    (void)testing::stop_program(pid_, 10s);
    pid_ = -1;
    ASSERT_TRUE(alive(*old_daemon));
    if (swapped) {
      const fs::path other = temp_path() / "data-other";
      fs::create_directories(other);
      ASSERT_EQ(::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, data.c_str(), RENAME_EXCHANGE), 0)
          << std::strerror(errno);
    } else {
      fs::remove_all(data);
    }
    // The daemon stops; a task left to the folder now there would restart it after a minute,
    // unless the next desktop starts the task first.
    EXPECT_TRUE(within(10s, [&] { return !daemon_pid(*old_daemon); }));
    EXPECT_EQ(fs::exists(task / "task.xml"), swapped);

    start_desktop();
    ASSERT_TRUE(within(60s, [&] { return daemon_loop_started(data); }))
        << testing::read_file(log_) << testing::read_file(daemon_err_log(data));
    EXPECT_EQ(ok("scheduled_task_list", json::object{}), json::array{});
    const std::optional<std::int64_t> new_daemon = group();
    ASSERT_TRUE(new_daemon);
    EXPECT_NE(*new_daemon, *old_daemon);
    (void)testing::stop_program(pid_, 10s);
    pid_ = -1;
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(alive(*new_daemon)) << testing::read_file(daemon_err_log(data));
    EXPECT_TRUE(fs::exists(task / "task.xml"));
    EXPECT_EQ(run_json({"scheduled-tasks", "list", "--json"}), json::array{});
    EXPECT_EQ(status()["started"], true);
    EXPECT_EQ(testing::read_file(daemon_err_log(data)).find("is gone"), std::string::npos);
  }
}

// A throw-away data directory next to the usual one: its desktop registers and starts a daemon
// of its own, its status answers for that daemon, and its stop ends that one only.
TEST_F(ScheduledTaskDaemonStandin, EachDataDirectoryHasItsOwnDaemon) {
  const fs::path a = data_dir();
  const fs::path b = temp_path() / "throw-away";
  struct Daemon {
    fs::path task;
    std::int64_t group = 0;
  };
  std::vector<Daemon> daemons;
  for (const fs::path& data : {a, b}) {
    SCOPED_TRACE(data.string());
    env_.set("NUVRA_DATA_DIR", data.string());
    start_desktop();
    ASSERT_TRUE(within(60s, [&] { return daemon_loop_started(data); }))
        << testing::read_file(log_) << testing::read_file(daemon_err_log(data));
    EXPECT_NE(testing::read_file(log_).find("[Startup] scheduled task OS daemon ready method="
                                            "windows_scheduled_task started=true"),
              std::string::npos)
        << testing::read_file(log_);
    (void)testing::stop_program(pid_, 10s);
    pid_ = -1;
    const std::optional<std::int64_t> running = group();
    ASSERT_TRUE(running);
    daemons.push_back({task_dir(), *running});
    EXPECT_EQ(status()["started"], true);
  }
  ASSERT_EQ(daemons.size(), 2u);
  EXPECT_NE(daemons[0].task, daemons[1].task);
  EXPECT_NE(daemons[0].group, daemons[1].group);
  EXPECT_TRUE(alive(daemons[0].group)) << "the second registration left the first daemon alone";
  EXPECT_NE(testing::read_file(daemons[1].task / "task.xml").find(b.string()), std::string::npos);

  // Stopped with B, only B's daemon ends; each status tells its own.
  json::value stopped = run_json({"scheduled-tasks", "daemon-stop", "--confirm", "--json"});
  EXPECT_EQ(stopped.at("detail"), status()["detail"]) << stopped;
  EXPECT_TRUE(within(10s, [&] { return !alive(daemons[1].group); }));
  EXPECT_EQ(status()["started"], false);
  // The stop's kill is done when it answers: A's daemon would be gone by now.
  EXPECT_TRUE(alive(daemons[0].group));
  env_.set("NUVRA_DATA_DIR", a.string());
  EXPECT_EQ(status()["started"], true);
  EXPECT_EQ(group(), daemons[0].group);
}

}  // namespace
}  // namespace nuvra
