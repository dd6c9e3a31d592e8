// Tests of the gateway service: the start state, the port and process tools, and start, stop
// and status with the fixture gateway (stop during a start, a gateway that never listens, two
// concurrent starts, a missing managed runtime).
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "commands/config/config_paths.h"
#include "commands/service/gateway_start.h"
#include "commands/service/gateway_start_state.h"
#include "commands/service/gateway_tools.h"
#include "commands/service/service_commands.h"
#include "platform/process.h"
#include "storage/component_store.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "tool_launch/gateway_launch.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/testing/gateway_fixture.h"
#include "utils/loopback_port.h"
#include "utils/runtime.h"

namespace nuvra::commands::service {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tool_launch::testing::eventually;
using tool_launch::testing::install_fixture_gateway;
using tool_launch::testing::ms_since;
using tool_launch::testing::plain_log;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string audit_log() {
  std::ifstream in(storage::manager_audit_log_path(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(GatewayStartStateTest, TransitionsAndGenerations) {
  reset_gateway_start_state_for_testing();
  EXPECT_EQ(gateway_start_snapshot(), std::nullopt);
  const GatewayStartClaim first = try_begin_gateway_start();
  EXPECT_FALSE(first.already_starting);
  EXPECT_EQ(gateway_start_snapshot()->phase, "queued");
  EXPECT_TRUE(try_begin_gateway_start().already_starting);

  EXPECT_TRUE(set_gateway_start_phase(first.generation, "waiting_for_port", 2));
  EXPECT_FALSE(set_gateway_start_phase(first.generation + 1, "other", 1));
  fail_gateway_start(first.generation, "boom");
  auto failed = gateway_start_snapshot().value();
  EXPECT_FALSE(failed.in_progress);
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.last_error, "boom");
  EXPECT_EQ(failed.attempt, 2u);
  EXPECT_TRUE(failed.started_at_ms.has_value());
  EXPECT_EQ(to_json_text(GatewayStartSnapshot{}),
            R"({"inProgress":false,"phase":null,"attempt":0,"startedAtMs":null,"lastError":null})");

  // A failed state can be claimed again; a cancel outdates the run and leaves idle.
  const GatewayStartClaim second = try_begin_gateway_start();
  EXPECT_FALSE(second.already_starting);
  EXPECT_TRUE(cancel_gateway_start());
  EXPECT_EQ(gateway_start_snapshot(), std::nullopt);
  finish_gateway_start(second.generation);
  fail_gateway_start(second.generation, "late");
  EXPECT_EQ(gateway_start_snapshot(), std::nullopt);
  EXPECT_FALSE(cancel_gateway_start());

  reset_gateway_start_state_for_testing(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(try_begin_gateway_start().generation, std::numeric_limits<std::uint64_t>::max());
  cancel_gateway_start();
  EXPECT_EQ(current_gateway_start_generation(), std::numeric_limits<std::uint64_t>::max());
  reset_gateway_start_state_for_testing();
}

TEST(GatewayToolsTest, NetstatLinesAndWmicCsv) {
  const std::string netstat =
      "  TCP    0.0.0.0:18889          0.0.0.0:0              LISTENING       +42\r\n"
      "  TCP    127.0.0.1:18889        127.0.0.1:5000         ESTABLISHED     43\r\n"
      "  TCP    127.0.0.1:9000         0.0.0.0:0              LISTENING       44\r\n"
      "  TCP    127.0.0.1:18889        0.0.0.0:0              LISTENING       x\r\n"
      "  TCP    127.0.0.1:18889        0.0.0.0:0              LISTENING       0\r\n"
      "  TCP    [::]:18889             [::]:0                 LISTENING       42\n"
      "  TCP    [::1]:18889            [::]:0                 LISTENING       45\n";
  // An owner of 0 names no process that could be ended.
  EXPECT_EQ(parse_listening_pids(netstat, 18889), (std::vector<std::uint32_t>{42, 42, 45}));
  // A plain substring test: port 1888 matches the 18889 lines too.
  EXPECT_EQ(parse_listening_pids(netstat, 1888), (std::vector<std::uint32_t>{42, 42, 45}));
  // Neither pid 0 (this process's whole group) nor this process itself is ever signalled.
  EXPECT_FALSE(kill_process(0, true));
  EXPECT_FALSE(kill_process(platform::current_process_id(), true));
  EXPECT_EQ(pid_list_text({1234, 5678}), "[1234, 5678]");

  EXPECT_EQ(parse_wmic_memory_mb("\r\nNode,CreationDate,WorkingSetSize\r\nHOST,2026,52428800\r\n"),
            50.0);  // the header after the empty first line is skipped
  EXPECT_EQ(parse_wmic_memory_mb("Node,CreationDate,WorkingSetSize\r\nHOST,2026,52480000\r\n"),
            50.0);
  EXPECT_EQ(parse_wmic_memory_mb("h\nHOST,2026,1153433\n"), 1.1);
  EXPECT_EQ(parse_wmic_memory_mb("h\nHOST,2026,abc\n"), std::nullopt);

  EXPECT_EQ(parse_distribution_profile(" Commercial ").name, "commercial");
  EXPECT_FALSE(parse_distribution_profile(" Commercial ").nuvra_first);
  EXPECT_EQ(parse_distribution_profile(std::nullopt).name, "nuvra-first");
  EXPECT_EQ(parse_distribution_profile("other").name, "nuvra-first");
}

class ServiceTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // These tests drive the gateway as a direct child: a portable installation has no Task
    // Scheduler daemon. The daemon's own start has a test of its own.
    const std::filesystem::path portable = temp_path() / "portable";
    std::filesystem::create_directories(portable);
    env_.set("NUVRA_PORTABLE_ROOT", portable.string());
    storage_plane::reset_caches_for_testing();
    reset_gateway_start_state_for_testing();
    for (const char* name : {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR", "OPENCLAW_CONFIG_DIR",
                             "FIXTURE_GATEWAY_MODE", "NUVRA_DISTRIBUTION_PROFILE"}) {
      env_.unset(name);
    }
    env_.set("HOME", (temp_path() / "home").string());
    env_.set("PATH", "/usr/bin:/bin");
    port_ = allocate_loopback_port().value();
    env_.set("OPENCLAW_GATEWAY_PORT", std::to_string(port_));
  }
  void TearDown() override {
    // No start thread and no gateway outlives the test.
    (void)stop_service_job();
    EXPECT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
    set_gateway_port_timeout_for_testing(std::nullopt);
    (void)stop_service_job();
    env_.unset("NUVRA_PORTABLE_ROOT");
    storage_plane::reset_caches_for_testing();
  }

  // A start under way whose gateway never opens its port.
  void start_a_gateway_waiting_for_its_port() {
    install_fixture_gateway(data_dir());
    env_.set("FIXTURE_GATEWAY_MODE", "idle");
    EXPECT_EQ(start_service().value(), kStarting);
    ASSERT_TRUE(eventually([] {
      auto snapshot = gateway_start_snapshot();
      return snapshot && snapshot->phase == "waiting_for_port";
    }));
  }
  std::string status_json() {
    auto outcome = call("get_service_status");
    EXPECT_TRUE(outcome.ok) << outcome.json;
    return outcome.json;
  }
  bool running() { return read_gateway_service_status().running; }

  std::uint16_t port_ = 0;
};

TEST_F(ServiceTest, StartStatusAndStopWithTheFixtureGateway) {
  install_fixture_gateway(data_dir());
  EXPECT_EQ(status_json(), fmt::format(R"({{"running":false,"pid":null,"port":{},)"
                                       R"("uptime_seconds":null,"memory_mb":null,)"
                                       R"("cpu_percent":null}})",
                                       port_));
  EXPECT_EQ(call("stop_service").json, "\"网关当前未运行。\"");
  EXPECT_THAT(audit_log(), HasSubstr("[service.stop.skipped] not_running"));

  EXPECT_EQ(call("start_service").json, "\"网关启动中。\"");
  ASSERT_TRUE(eventually([&] { return running(); }));
  ASSERT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
  const ServiceStatus status = read_gateway_service_status();
  EXPECT_TRUE(status.pid.has_value());
  EXPECT_TRUE(status.memory_mb.has_value());
  EXPECT_FALSE(status.startup.has_value());
  EXPECT_EQ(gateway_start_snapshot(), std::nullopt);
  EXPECT_THAT(audit_log(), HasSubstr("[service.start.success] pid="));
  EXPECT_THAT(audit_log(), HasSubstr("phase=starting_gateway_daemon"));
  EXPECT_THAT(audit_log(), HasSubstr("note=method=direct_process reason=daemon_unsupported"));

  auto again = call("start_service");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error(), kAlreadyRunning);

  EXPECT_EQ(call("stop_service").json, "\"网关已停止。\"");
  EXPECT_FALSE(running());
  EXPECT_THAT(audit_log(), HasSubstr("[service.stop.success] graceful"));

  // A restart with nothing to stop still starts.
  EXPECT_EQ(call("restart_service").json, "\"网关启动中。\"");
  EXPECT_THAT(audit_log(), HasSubstr("[service.restart.request] request=restart"));
  ASSERT_TRUE(eventually([&] { return running(); }));
}

TEST_F(ServiceTest, StopDuringAStartCancelsIt) {
  start_a_gateway_waiting_for_its_port();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(call("stop_service").json, "\"网关启动已取消。\"");
  ASSERT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
  EXPECT_EQ(gateway_start_snapshot(), std::nullopt);
  EXPECT_THAT(audit_log(), HasSubstr("[service.stop.success] cancelled_startup"));
  EXPECT_THAT(audit_log(), ::testing::Not(HasSubstr("[service.start.failed]")));
}

// A start is work of the shared runtime: the program's stop ends one waiting for its port and
// waits for it, and a start asked for once the stop has begun fails instead of reading as under
// way. A start left to a thread of its own ran on into the exit.
TEST_F(ServiceTest, TheRuntimesStopEndsAStartAndRefusesTheNext) {
  start_a_gateway_waiting_for_its_port();
  ASSERT_FALSE(HasFatalFailure());
  runtime::Runtime::shared().stop();
  const std::size_t running_after_stop = running_gateway_start_threads();
  const std::string kind = start_service().value_or("error");
  const auto refused = gateway_start_snapshot();
  runtime::Runtime::shared().start();
  EXPECT_EQ(running_after_stop, 0u) << "the stop returned before the start had ended";
  EXPECT_THAT(audit_log(), HasSubstr("phase=start_task_total"));
  EXPECT_THAT(audit_log(), HasSubstr("outcome=cancelled"));
  EXPECT_THAT(audit_log(), ::testing::Not(HasSubstr("[service.start.failed]")));
  EXPECT_EQ(kind, kStarting);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->in_progress);
  EXPECT_EQ(refused->phase, "failed");
  EXPECT_THAT(refused->last_error.value_or(""), HasSubstr("gateway_start_worker_failed"));
}

// Neither packaged nor portable: the gateway runs as the \Nuvra\Gateway task of the Task
// Scheduler, whose start script reads the token from the configuration when it runs.
TEST_F(ServiceTest, AStartRunsTheGatewayAsATaskSchedulerDaemonAndAStopEndsIt) {
  env_.unset("NUVRA_PORTABLE_ROOT");
  env_.set("NUVRA_STANDIN_TASK_SCHEDULER_RUNS", "1");
  storage_plane::reset_caches_for_testing();
  install_fixture_gateway(data_dir());
  EXPECT_EQ(call("start_service").json, "\"网关启动中。\"");
  ASSERT_TRUE(eventually([&] { return running(); }, std::chrono::seconds(30))) << audit_log();
  ASSERT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
  EXPECT_THAT(audit_log(),
              HasSubstr("note=method=windows_scheduled_task installed=true started=true "
                        "repaired=true"));
  const std::string script =
      nuvra::testing::read_file(data_dir() / "gateway-daemon" / "start-gateway.ps1");
  EXPECT_THAT(script, HasSubstr("$env:OPENCLAW_GATEWAY_TOKEN = (Get-Content -Raw -LiteralPath"));
  EXPECT_EQ(script.find(tool_launch::ensure_gateway_token()), std::string::npos);
  // The script sets the gateway's environment, the env file's keys among it: the user's alone.
  EXPECT_EQ(
      std::filesystem::status(data_dir() / "gateway-daemon" / "start-gateway.ps1").permissions() &
          std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "gateway-daemon" / "nuvra-gateway-task.xml"));
  // Ending the task ends its gateway; the listener check that follows finds nothing left.
  EXPECT_TRUE(call("stop_service").ok);
  EXPECT_THAT(audit_log(), HasSubstr("[service.daemon.stop] method=windows_scheduled_task "
                                     "detail=\\Nuvra\\Gateway"));
  EXPECT_FALSE(running());
}

TEST_F(ServiceTest, AGatewayThatNeverListensFailsAfterTwoAttempts) {
  install_fixture_gateway(data_dir());
  env_.set("FIXTURE_GATEWAY_MODE", "idle");
  set_gateway_port_timeout_for_testing(1);
  write(tool_launch::openclaw_state_dir() / "logs" / "gateway.err.log", "first\n\nsecond\n");
  EXPECT_EQ(start_service().value(), kStarting);
  ASSERT_TRUE(
      eventually([] { return running_gateway_start_threads() == 0; }, std::chrono::seconds(30)));
  const GatewayStartSnapshot failed = gateway_start_snapshot().value();
  EXPECT_FALSE(failed.in_progress);
  EXPECT_EQ(failed.phase, "failed");
  EXPECT_EQ(failed.attempt, 2u);
  EXPECT_THAT(
      failed.last_error.value(),
      StartsWith("网关启动超时（1 秒）。 最近 gateway 错误：first | second | fixture gateway "));
  EXPECT_THAT(status_json(), HasSubstr(R"("startup":{"inProgress":false,"phase":"failed")"));
  const std::string audit = audit_log();
  EXPECT_THAT(audit, HasSubstr("[service.start.retry] attempt=1 reason=网关启动超时"));
  EXPECT_THAT(audit, HasSubstr("phase=start_task_total"));
  EXPECT_THAT(audit, HasSubstr("outcome=failed"));
  EXPECT_THAT(audit, HasSubstr("[service.start.failed] source=manual error=网关启动超时"));
}

TEST_F(ServiceTest, TwoConcurrentStartsEndWithOneGateway) {
  install_fixture_gateway(data_dir());
  std::string answers[2];
  std::thread a([&] { answers[0] = start_service().value_or("error"); });
  std::thread b([&] { answers[1] = start_service().value_or("error"); });
  a.join();
  b.join();
  std::sort(std::begin(answers), std::end(answers));
  EXPECT_EQ(answers[0], kStarting);
  EXPECT_EQ(answers[1], kAlreadyStarting);
  EXPECT_LE(running_gateway_start_threads(), 1u);
  ASSERT_TRUE(eventually([&] { return running(); }));
  ASSERT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
  // One gateway, listening on 127.0.0.1 and [::1].
  const std::vector<std::uint32_t> pids = listening_pids_on_port(port_);
  EXPECT_EQ(std::set<std::uint32_t>(pids.begin(), pids.end()).size(), 1u);
}

TEST_F(ServiceTest, AGatewayListeningBeyondLoopbackIsStopped) {
  install_fixture_gateway(data_dir());
  struct Case {
    const char* mode;
    std::string address;  // empty: any port
  };
  for (const Case& c :
       {Case{"listen-all", fmt::format("0.0.0.0:{}", port_)},
        Case{"listen-v6-all", fmt::format("[::]:{}", port_)}, Case{"listen-extra-all", ""}}) {
    SCOPED_TRACE(c.mode);
    env_.set("FIXTURE_GATEWAY_MODE", c.mode);
    EXPECT_EQ(start_service().value(), kStarting);
    ASSERT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
    const std::string error = gateway_start_snapshot()->last_error.value_or("");
    if (c.address.empty()) {
      EXPECT_THAT(error, ::testing::MatchesRegex("gateway_bind_not_loopback: the gateway listened "
                                                 "on 0\\.0\\.0\\.0:[0-9]+; it was stopped"));
    } else {
      EXPECT_EQ(error,
                fmt::format("gateway_bind_not_loopback: the gateway listened on {}; it was stopped",
                            c.address));
    }
    EXPECT_THAT(audit_log(), HasSubstr("outcome=fatal"));
    EXPECT_TRUE(eventually([&] { return !running(); }));
  }
}

TEST_F(ServiceTest, AStartRegistersTheReadyBuiltinChannelPlugins) {
  install_fixture_gateway(data_dir());
  const fs::path plugin = config::runtime_extension_dir("openclaw-qqbot");
  write(plugin / "package.json", R"({"version":"1.0.0"})");
  write(plugin / "openclaw.plugin.json", "{}");
  EXPECT_EQ(start_service().value(), kStarting);
  ASSERT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
  std::ifstream in(config::nuvra_runtime_config_file(), std::ios::binary);
  const boost::json::value config =
      boost::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  boost::system::error_code missing;
  const auto* entries = config.find_pointer("/plugins/entries", missing);
  ASSERT_TRUE(entries != nullptr && entries->is_object()) << boost::json::serialize(config);
  EXPECT_TRUE(entries->as_object().contains("openclaw-qqbot")) << boost::json::serialize(config);
  EXPECT_THAT(audit_log(), ::testing::ContainsRegex(
                               "phase=configuring_runtime.plugins elapsed_ms=[0-9]+ note=checked"));
}

TEST_F(ServiceTest, AStartSwitchesOffAChannelThatCannotRunHere) {
  install_fixture_gateway(data_dir());
  const fs::path plugin = config::runtime_extension_dir("imessage");
  write(plugin / "package.json", R"({"version":"1.0.0"})");
  write(plugin / "openclaw.plugin.json", "{}");
  write(config::nuvra_runtime_config_file(), R"({"channels":{"imessage":{"enabled":true}}})");
  EXPECT_EQ(start_service().value(), kStarting);
  ASSERT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
  const std::string audit = audit_log();
  EXPECT_THAT(audit, HasSubstr("[service.start.channels_disabled] imessage(unsupported-platform)"));
  EXPECT_THAT(audit, ::testing::ContainsRegex(
                         "phase=sanitizing_channels elapsed_ms=[0-9]+ note=disabled=1"));
  std::ifstream in(config::nuvra_runtime_config_file(), std::ios::binary);
  const boost::json::value config =
      boost::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  boost::system::error_code missing;
  const auto* enabled = config.find_pointer("/channels/imessage/enabled", missing);
  ASSERT_NE(enabled, nullptr) << boost::json::serialize(config);
  EXPECT_EQ(*enabled, boost::json::value(false));
}

TEST_F(ServiceTest, MissingManagedRuntimeByProfile) {
  install_fixture_gateway(data_dir(), /*with_entry=*/false);
  EXPECT_EQ(start_service().value(), kStarting);
  ASSERT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
  EXPECT_EQ(gateway_start_snapshot()->last_error, std::string(kManagedRuntimeUnavailable));
  EXPECT_THAT(audit_log(),
              HasSubstr("[service.start.unavailable] reason=managed_openclaw_not_found "
                        "profile=nuvra-first"));

  env_.set("NUVRA_DISTRIBUTION_PROFILE", "commercial");
  EXPECT_EQ(start_service().value(), kStarting);
  ASSERT_TRUE(eventually([] { return running_gateway_start_threads() == 0; }));
  EXPECT_EQ(gateway_start_snapshot()->last_error, std::string(kManagedRuntimeMissingFatal));
  EXPECT_THAT(audit_log(), HasSubstr("outcome=fatal"));
}

// The real gateway that scripts/setup-gateway installs (make test runs it first), started and
// stopped through the service commands: it listens on loopback only, IPv4 and IPv6, and
// stops on SIGTERM within the stop's first pass, leaving no process behind.
TEST_F(ServiceTest, RealGatewayStartsListensOnLoopbackAndStops) {
  ASSERT_TRUE(tool_launch::testing::install_real_gateway(data_dir()))
      << NUVRA_GATEWAY_RUNTIME << " is not installed: run scripts/setup";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(start_service().value(), kStarting);
  ASSERT_TRUE(
      eventually([] { return running_gateway_start_threads() == 0; }, std::chrono::seconds(150)));
  const long long start_ms = ms_since(started);
  const std::string audit = audit_log();
  ASSERT_THAT(audit, ::testing::ContainsRegex("\\[service\\.start\\.success\\] pid=[0-9]+ "
                                              "source=manual"))
      << audit << plain_log(tool_launch::gateway_stderr_log());
  EXPECT_EQ(gateway_start_snapshot(), std::nullopt);
  const ServiceStatus status = read_gateway_service_status();
  ASSERT_TRUE(status.running);
  ASSERT_TRUE(status.pid.has_value());
  const std::uint32_t pid = *status.pid;
  EXPECT_THAT(audit, HasSubstr(fmt::format("[service.start.success] pid={} source=manual", pid)));
  // Configured as a start configures it: local mode, pinned to loopback.
  EXPECT_TRUE(gateway_config_says_local_mode());

  // Every listener of the gateway's processes, on its port or elsewhere, is on loopback.
  tool_launch::testing::expect_loopback_only(port_, pid);

  // Its port opens while it still loads its channels, and a SIGTERM then waits for that; once
  // it says so it is ready, and a stop is a clean one.
  const fs::path log = tool_launch::gateway_stdout_log();
  ASSERT_TRUE(
      eventually([&] { return plain_log(log).find("[gateway] ready") != std::string::npos; },
                 std::chrono::seconds(90)))
      << plain_log(log);
  const std::vector<std::uint32_t> before =
      tool_launch::testing::processes_of_state_dir(tool_launch::openclaw_state_dir());
  EXPECT_THAT(before, ::testing::Contains(pid));

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_service_job().value(), kStopped);
  const long long stop_ms = ms_since(stopping);
  EXPECT_THAT(audit_log(), HasSubstr("[service.stop.success] graceful"));
  EXPECT_FALSE(running());
  EXPECT_TRUE(eventually(
      [] {
        return tool_launch::testing::processes_of_state_dir(tool_launch::openclaw_state_dir())
            .empty();
      },
      std::chrono::seconds(30)))
      << "left: "
      << ::testing::PrintToString(
             tool_launch::testing::processes_of_state_dir(tool_launch::openclaw_state_dir()));
  const long long gone_ms = ms_since(stopping);
  std::printf(
      "real gateway: start to listening %lld ms, stop %lld ms, all processes gone %lld ms\n",
      start_ms, stop_ms, gone_ms);
}

TEST_F(ServiceTest, WorkspaceAndLogs) {
  const fs::path state = tool_launch::openclaw_state_dir();
  EXPECT_EQ(call("verify_workspace_ready").json,
            R"({"ready":false,"nuvra_dir":false,"openclaw_dir":false,"mcp_registry":false})");
  EXPECT_TRUE(ensure_gateway_workspace_dirs(data_dir(), state).value());
  EXPECT_TRUE(fs::is_directory(state / "agents" / "main" / "sessions"));
  EXPECT_TRUE(fs::is_regular_file(state / "env"));
  // The env file is for API keys: the user's alone from the start.
  EXPECT_EQ(fs::status(state / "env").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(ensure_gateway_workspace_dirs(data_dir(), state).value());
  write(state / "mcp-registry.json", "{}");
  EXPECT_EQ(call("verify_workspace_ready").json,
            R"({"ready":true,"nuvra_dir":true,"openclaw_dir":true,"mcp_registry":true})");

  write(state / "logs" / "gateway.log", "b\r\na\n\n  c  \n");
  write(state / "stdout.log", "a\nd\n");
  EXPECT_EQ(call("get_logs").json, R"(["a","b","c","d"])");
  EXPECT_EQ(call("get_logs", R"({"lines":0})").json, "[]");
  EXPECT_EQ(call("get_logs", R"({"lines":1})").json, R"(["d"])");
}

}  // namespace
}  // namespace nuvra::commands::service
