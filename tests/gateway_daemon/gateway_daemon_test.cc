// The managed gateway daemon mode of the built nuvra_desktop: the gateway runs in the
// foreground in the data directory with the configuration a start prepares and its output in
// its logs; its exit decides the program's, a listener beyond loopback stops it, and a SIGTERM
// to the daemon ends its gateway cleanly. With the fixture gateway and with the real one.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "tool_launch/gateway_listeners.h"
#include "tool_launch/testing/gateway_fixture.h"
#include "tool_launch/tool_runners.h"
#include "utils/loopback_port.h"

namespace nuvra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_launch::testing::eventually;
using tool_launch::testing::ms_since;
using tool_launch::testing::plain_log;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class GatewayDaemonModeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    for (const char* name : {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR", "OPENCLAW_CONFIG_DIR"}) {
      env_.unset(name);
    }
    port_ = allocate_loopback_port().value();
  }

  platform::SpawnRequest daemon_request(const std::string& mode) {
    platform::SpawnRequest request{.program = NUVRA_DESKTOP_PROGRAM,
                                   .args = {"--nuvra-managed-gateway-daemon"}};
    request.env["FIXTURE_GATEWAY_MODE"] = mode;
    request.env["HOME"] = (temp_path() / "home").string();
    request.env["INVOCATION_ID"] = "from-the-service-manager";
    request.env["OPENCLAW_GATEWAY_PORT"] = std::to_string(port_);
    return request;
  }

  platform::CapturedRun run_daemon(const std::string& mode) {
    auto run = platform::run_captured(daemon_request(mode), std::chrono::seconds(60));
    EXPECT_TRUE(run);
    return run ? *run : platform::CapturedRun{};
  }

  fs::path state_dir() const { return data_dir() / "temp" / "openclaw-adapter" / "default"; }

  // The owner of the first listener on the gateway port, if any.
  std::optional<std::uint32_t> port_owner() {
    auto netstat = tool_launch::run_tool_output("netstat", {"-ano"});
    if (!netstat) return std::nullopt;
    for (const auto& listener : tool_launch::parse_netstat_listeners(netstat->out)) {
      if (listener.port == port_ && listener.pid != 0) return listener.pid;
    }
    return std::nullopt;
  }

  std::uint16_t port_ = 0;
};

TEST_F(GatewayDaemonModeTest, ExitCodes) {
  platform::CapturedRun missing = run_daemon("exit:0");
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_THAT(missing.out + missing.err,
              HasSubstr("[GatewayDaemon] daemon failed: 缺少内置 Node Runtime: "));

  tool_launch::testing::install_fixture_gateway(data_dir());
  platform::CapturedRun failed = run_daemon("exit:3");
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_THAT(
      failed.out + failed.err,
      HasSubstr("[GatewayDaemon] Nuvra desktop binary entered managed gateway daemon mode"));
  EXPECT_THAT(failed.out + failed.err,
              HasSubstr("[GatewayDaemon] daemon failed: gateway daemon 退出异常: 3"));
  // The launch's records carry the shell helpers' target.
  EXPECT_THAT(failed.out + failed.err,
              HasSubstr("nuvra::utils::shell] [Shell] gateway daemon 入口已接管: program="));

  platform::CapturedRun clean = run_daemon("exit:0");
  EXPECT_EQ(clean.status.code, 0) << clean.out << clean.err;
}

// On a fresh data folder the daemon configures the gateway as a start does (local mode, the
// workspace folders), pins it to loopback, and its output goes to the logs, not to its own.
TEST_F(GatewayDaemonModeTest, ConfiguresTheGatewayAndWritesItsOutputToTheLogs) {
  tool_launch::testing::install_fixture_gateway(data_dir());
  platform::CapturedRun clean = run_daemon("exit:0");
  ASSERT_EQ(clean.status.code, 0) << clean.out << clean.err;

  boost::json::object report;
  for (const auto& entry : fs::directory_iterator(state_dir())) {
    if (entry.path().filename().string().starts_with("fixture-report-")) {
      report = boost::json::parse(read(entry.path())).as_object();
    }
  }
  ASSERT_FALSE(report.empty()) << "the fixture gateway did not run";
  EXPECT_EQ(report.at("config").at("gateway").at("mode"), "local");
  EXPECT_EQ(report.at("config").at("logging").at("file"),
            boost::json::value((data_dir() / "temp" / "openclaw" / "openclaw.log").string()));
  const auto& args = report.at("args").as_array();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--bind");
  EXPECT_EQ(args[args.size() - 1], "loopback");
  const auto& env = report.at("env").as_object();
  EXPECT_EQ(env.at("TMPDIR"), boost::json::value((data_dir() / "temp" / "openclaw").string()));
  EXPECT_TRUE(env.at("INVOCATION_ID").is_null());
  EXPECT_TRUE(fs::is_directory(state_dir() / "agents" / "main" / "sessions"));

  EXPECT_THAT(read(state_dir() / "logs" / "gateway.log"), HasSubstr("fixture gateway "));
  EXPECT_THAT(read(state_dir() / "logs" / "gateway.err.log"), HasSubstr("fixture gateway "));
  EXPECT_THAT(clean.out + clean.err, Not(HasSubstr("fixture gateway ")));
}

// Before its gateway starts the daemon brings back a built-in channel plugin from the program's
// resources, recorded in the runtime plugin lock.
TEST_F(GatewayDaemonModeTest, ABuiltinChannelPluginIsBroughtBackFromTheResources) {
  const fs::path root = tool_launch::testing::install_fixture_gateway(data_dir());
  const fs::path bundle = temp_path() / "resources" / "runtime-plugins" / "feishu";
  nuvra::testing::write_file(bundle / "manifest.json",
                             R"({"id":"feishu","version":"1.0.0","packageDir":"package"})");
  nuvra::testing::write_file(bundle / "package" / "package.json",
                             R"({"name":"@openclaw/feishu","version":"1.0.0"})");
  nuvra::testing::write_file(bundle / "package" / "openclaw.plugin.json", R"({"id":"feishu"})");
  platform::SpawnRequest request = daemon_request("exit:0");
  request.env["NUVRA_RESOURCE_DIR"] = (temp_path() / "resources").string();
  auto run = platform::run_captured(request, std::chrono::seconds(60));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->status.code, 0) << run->out << run->err;

  EXPECT_EQ(read(root / "runtime" / "extensions" / "feishu" / "openclaw.plugin.json"),
            R"({"id":"feishu"})");
  const fs::path lock = root / "runtime" / "plugins-lock.json";
  ASSERT_TRUE(fs::exists(lock)) << run->out << run->err;
  const boost::json::value recorded = boost::json::parse(read(lock));
  EXPECT_EQ(recorded.at("feishu").at("version"), "1.0.0");
  EXPECT_EQ(recorded.at("feishu").at("source"), "bundled");
}

// Without a connected OpenAI sign-in the daemon clears the gateway's projection of one before
// its gateway starts; a user's own profile stays.
TEST_F(GatewayDaemonModeTest, AStaleSignInProjectionIsClearedBeforeTheGateway) {
  tool_launch::testing::install_fixture_gateway(data_dir());
  const fs::path profiles = state_dir() / "agents" / "main" / "agent" / "auth-profiles.json";
  nuvra::testing::write_file(
      profiles,
      R"({"version":1,"profiles":{"mine":{"type":"api_key"},)"
      R"("openai-codex:old":{"managedBy":"nuvra-provider-auth","nuvraProviderId":"openai"}},)"
      R"("order":{"openai-codex":["openai-codex:old","mine"]}})");
  platform::CapturedRun run = run_daemon("exit:0");
  ASSERT_EQ(run.status.code, 0) << run.out << run.err;

  const boost::json::value left = boost::json::parse(read(profiles));
  EXPECT_EQ(boost::json::serialize(left.at("profiles")), R"({"mine":{"type":"api_key"}})");
  EXPECT_EQ(boost::json::serialize(left.at("order").at("openai-codex")), R"(["mine"])");
}

TEST_F(GatewayDaemonModeTest, AGatewayListeningBeyondLoopbackIsStopped) {
  tool_launch::testing::install_fixture_gateway(data_dir());
  platform::CapturedRun refused = run_daemon("listen-all");
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_THAT(refused.out + refused.err,
              HasSubstr(fmt::format("[GatewayDaemon] daemon failed: gateway_bind_not_loopback: "
                                    "the gateway listened on 0.0.0.0:{}; it was stopped",
                                    port_)));
  EXPECT_TRUE(eventually([&] { return !port_owner(); }));
  EXPECT_TRUE(tool_launch::testing::processes_of_state_dir(state_dir()).empty());
}

// The real gateway from scripts/setup-gateway (make test runs it first) under the daemon.
TEST_F(GatewayDaemonModeTest, RealGatewayListensOnLoopbackAndStopsWithTheDaemon) {
  ASSERT_TRUE(tool_launch::testing::install_real_gateway(data_dir()))
      << NUVRA_GATEWAY_RUNTIME << " is not installed: run scripts/setup";
  platform::SpawnRequest request = daemon_request("");
  request.capture_output = false;
  const fs::path out_file = temp_path() / "daemon.out";
  request.stdout_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  request.stderr_fd = request.stdout_fd;
  const auto started = std::chrono::steady_clock::now();
  auto daemon = platform::spawn_process(request);
  ::close(request.stdout_fd);
  ASSERT_TRUE(daemon);
  std::optional<platform::ExitStatus> ended;
  auto daemon_ended = [&] {
    if (!ended) {
      if (auto polled = (*daemon)->try_wait(); polled && *polled) ended = **polled;
    }
    return ended.has_value();
  };

  std::optional<std::uint32_t> gateway;
  ASSERT_TRUE(eventually(
      [&] {
        gateway = port_owner();
        return gateway.has_value() || daemon_ended();
      },
      std::chrono::seconds(150)));
  ASSERT_FALSE(ended) << read(out_file) << read(state_dir() / "logs" / "gateway.err.log");
  const long long listen_ms = ms_since(started);
  ASSERT_NE(*gateway, static_cast<std::uint32_t>((*daemon)->pid()));

  tool_launch::testing::expect_loopback_only(port_, *gateway);

  // Configured by the daemon as a start configures it, its output in its own log.
  const boost::json::value config = boost::json::parse(read(state_dir() / "openclaw.json"));
  EXPECT_EQ(config.at("gateway").at("mode"), "local");
  const fs::path log = state_dir() / "logs" / "gateway.log";
  ASSERT_TRUE(
      eventually([&] { return plain_log(log).find("[gateway] ready") != std::string::npos; },
                 std::chrono::seconds(90)))
      << plain_log(log);
  EXPECT_THAT(read(out_file), Not(HasSubstr("[gateway] ready")));
  EXPECT_THAT(tool_launch::testing::processes_of_state_dir(state_dir()),
              ::testing::Contains(*gateway));

  // A SIGTERM to the daemon reaches its gateway, which closes its port within the stop's first
  // pass and exits 0, and the daemon with it.
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill((*daemon)->pid(), SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !port_owner(); }, std::chrono::seconds(2)))
      << "still listening 2 s after SIGTERM";
  const long long closed_ms = ms_since(stopping);
  ASSERT_TRUE(eventually(daemon_ended, std::chrono::seconds(60)));
  const long long exit_ms = ms_since(stopping);
  EXPECT_EQ(ended->code, 0) << read(out_file);
  EXPECT_TRUE(
      eventually([&] { return tool_launch::testing::processes_of_state_dir(state_dir()).empty(); },
                 std::chrono::seconds(30)));
  std::printf(
      "real gateway under the daemon: start to listening %lld ms, port closed %lld ms and daemon "
      "exit %lld ms after SIGTERM\n",
      listen_ms, closed_ms, exit_ms);
}

}  // namespace
}  // namespace nuvra
