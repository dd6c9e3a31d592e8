// Tests of the OpenClaw state folder and port rules, the gateway token, the env file reader,
// the runner's choice and texts, and the gateway launch and daemon with the fixture gateway.
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/process.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/gateway_launch.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/testing/gateway_fixture.h"
#include "utils/loopback_port.h"

namespace nuvra::tool_launch {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using ::testing::HasSubstr;
using testing::install_fixture_gateway;
using ::testing::StartsWith;

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison or parse in the caller.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Creates the parent folders and truncates a file that is already there. Truncating keeps the
// file's permission bits, which the tests that swap the fixture's Node for a script rely on: the
// script stays executable.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test its own home folder, a short PATH and none of the variables that steer the state
// folder, the port or the fixture gateway. Tests then set just what they are about.
class OpenClawTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The caches outlive a single test when several run in one process, and would carry values
    // from an earlier test's folders into this one.
    storage_plane::reset_caches_for_testing();
    // The machine that runs the tests may have these set. An inherited port or state folder would
    // change the defaults the tests expect, and INVOCATION_ID is one of the names the gateway must
    // not receive.
    for (const char* name : {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR", "OPENCLAW_CONFIG_DIR",
                             "OPENCLAW_GATEWAY_PORT", "FIXTURE_GATEWAY_MODE", "INVOCATION_ID"}) {
      env_.unset(name);
    }
    env_.set("HOME", (temp_path() / "home").string());
    env_.set("PATH", "/usr/bin:/bin");
  }

  // The fixture's report of its one gateway run.
  boost::json::object fixture_report() {
    // Directory order is unspecified, and the first match is returned. A test that runs the
    // fixture more than once can therefore check just what its runs report alike, such as the
    // working directory.
    for (const auto& entry : fs::directory_iterator(openclaw_state_dir())) {
      if (entry.path().filename().string().starts_with("fixture-report-")) {
        return boost::json::parse(read(entry.path())).as_object();
      }
    }
    ADD_FAILURE() << "the fixture gateway wrote no report";
    return {};
  }

  void stop_listeners(std::uint16_t port) {
    auto run = platform::run_captured({.program = "netstat", .args = {"-ano"}}, std::nullopt);
    ASSERT_TRUE(run);
    std::istringstream lines(run->out);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.find(":" + std::to_string(port)) == std::string::npos) continue;
      const auto pid = std::stoi(line.substr(line.find_last_of(' ') + 1));
      ::kill(pid, SIGKILL);
    }
  }
};

TEST_F(OpenClawTest, StateFolderAndPortFallThroughTheirSources) {
  EXPECT_EQ(openclaw_state_dir(), data_dir() / "temp" / "openclaw-adapter" / "default");
  // A blank value counts as unset, so the next variable is tried, and its value is trimmed: "
  // /x/claw " becomes /x/claw.
  env_.set("OPENCLAW_STATE_DIR", "   ");
  env_.set("CLAWDBOT_STATE_DIR", " /x/claw ");
  EXPECT_EQ(openclaw_state_dir(), fs::path("/x/claw"));

  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
  };
  // Surrounding blanks and a plus sign are accepted. 0 is no usable port, and 70000 is above
  // 65535, the largest value a 16-bit port can hold.
  for (const Case& c : std::vector<Case>{{" 19000 ", 19000},
                                         {"+19001", 19001},
                                         {"0", std::nullopt},
                                         {"70000", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"abc", std::nullopt}}) {
    EXPECT_EQ(parse_gateway_port_text(c.text), c.port) << c.text;
  }
  // In the configuration the port must be a JSON integer within range. A string such as "19003" is
  // refused here, though the same digits would pass as the text of a variable.
  for (const Case& c : std::vector<Case>{{R"({"gateway":{"port":19002}})", 19002},
                                         {R"({"gateway":{"port":70000}})", std::nullopt},
                                         {R"({"gateway":{"port":0}})", std::nullopt},
                                         {R"({"gateway":{"port":-5}})", std::nullopt},
                                         {R"({"gateway":{"port":1.5}})", std::nullopt},
                                         {R"({"gateway":{"port":"19003"}})", std::nullopt},
                                         {"not json", std::nullopt}}) {
    EXPECT_EQ(gateway_port_from_config_text(c.text), c.port) << c.text;
  }

  // OPENCLAW_STATE_DIR is still blank, so without this variable the state folder is the default
  // one under the data directory again. This has to come before the configuration is written, or
  // the state folder would still be /x/claw.
  env_.unset("CLAWDBOT_STATE_DIR");
  EXPECT_EQ(openclaw_gateway_port(), kDefaultGatewayPort);
  write(openclaw_config_file(), R"({"gateway":{"port":19004}})");
  EXPECT_EQ(openclaw_gateway_port(), 19004);
  // The variable goes before the configuration file and the file before the default. An invalid
  // variable falls through to the file: 70000 gives 19004 and not kDefaultGatewayPort.
  env_.set("OPENCLAW_GATEWAY_PORT", "70000");
  EXPECT_EQ(openclaw_gateway_port(), 19004);
  env_.set("OPENCLAW_GATEWAY_PORT", "19005");
  EXPECT_EQ(openclaw_gateway_port(), 19005);
}

TEST_F(OpenClawTest, GatewayTokenIsMadeOnceAndKeepsTheDocument) {
  // An empty token counts as missing and is replaced, while the unrelated "other" member has to
  // survive the rewrite.
  write(gateway_token_file(), R"({"other":{"kept":true},"gateway":{"auth":{"token":""}}})");
  // Readable by others on purpose, so that the permission check below proves the rewrite narrowed
  // the mode and did not merely inherit a strict one.
  fs::permissions(gateway_token_file(), fs::perms(0644));
  const std::string token = ensure_gateway_token();
  EXPECT_THAT(token, ::testing::MatchesRegex("^[0-9a-f]{64}$"));
  const auto doc = boost::json::parse(read(gateway_token_file()));
  EXPECT_EQ(doc.at_pointer("/gateway/auth/token").as_string(), token);
  EXPECT_EQ(doc.at_pointer("/gateway/auth/mode").as_string(), "token");
  EXPECT_TRUE(doc.at_pointer("/other/kept").as_bool());
  EXPECT_THAT(read(gateway_token_file()), HasSubstr("\n  "));  // pretty, two spaces
  // The token is the user's alone, though the document it joined was open to others.
  EXPECT_EQ(fs::status(gateway_token_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A present token is returned and the file is not written again.
  const std::string before = read(gateway_token_file());
  // The epoch serves as a marker: a rewrite would move the time to the present even if it put back
  // the same bytes, which comparing the contents could not reveal.
  fs::last_write_time(gateway_token_file(), fs::file_time_type{});
  EXPECT_EQ(ensure_gateway_token(), token);
  EXPECT_EQ(fs::last_write_time(gateway_token_file()), fs::file_time_type{});
  EXPECT_EQ(read(gateway_token_file()), before);

  // A "gateway" member of another kind gives way; a root of another kind is left alone.
  write(gateway_token_file(), R"({"gateway":"broken"})");
  const std::string second = ensure_gateway_token();
  EXPECT_EQ(boost::json::parse(read(gateway_token_file())).at_pointer("/gateway/auth/token"),
            boost::json::value(second));
  // With an array as root there is no place for the token. The caller still gets a well-formed
  // one, but it is not saved and the file keeps its bytes.
  write(gateway_token_file(), "[1,2]");
  EXPECT_THAT(ensure_gateway_token(), ::testing::MatchesRegex("^[0-9a-f]{64}$"));
  EXPECT_EQ(read(gateway_token_file()), "[1,2]");
}

TEST_F(OpenClawTest, EnvFileLines) {
  // Covers both line endings, both kinds of quotes, the export prefix and blanks around name and
  // value. The line without an equals sign is skipped, "B=" is kept with an empty value, and the
  // later A replaces the earlier one.
  const auto env = parse_openclaw_env_text(
      "# comment\r\nexport GREETING=\"hello world\"\r\nNO_EQUALS\n  A = 'x' \nA=second\nB=\n");
  EXPECT_EQ(env, (std::map<std::string, std::string>{
                     {"A", "second"}, {"B", ""}, {"GREETING", "hello world"}}));
  // No environment file exists in this test, which gives an empty map and not a failure.
  EXPECT_TRUE(load_openclaw_env_file().empty());
}

TEST_F(OpenClawTest, RunnerRefusesOrFindsNothing) {
  // Nothing is installed yet, neither managed nor on the short PATH set by SetUp.
  EXPECT_EQ(run_shell_args({"--version"}).error().text(), kOpenClawNotFound);

  // A payload marker without the managed entry: never a system openclaw, even one on PATH.
  const fs::path bin = temp_path() / "bin";
  // Stands in for an openclaw installed on the system. The first call below has to find it, or the
  // refusal after the marker is written would prove nothing.
  write(bin / "openclaw", "#!/bin/sh\necho system\n");
  ::chmod((bin / "openclaw").c_str(), 0755);
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  EXPECT_EQ(run_shell_args({"--version"}).value(), "system\n");
  // The marker alone changes the outcome: PATH still leads to the working script, yet the same
  // call now fails with kBrokenManagedRuntime.
  write(data_dir() / "components" / "runtime-payload" / "install.json", "{}");
  EXPECT_EQ(run_shell_args({"--version"}).error().text(), kBrokenManagedRuntime);

  // The managed entry without its Node names the missing path.
  const fs::path root = install_fixture_gateway(data_dir());
  fs::remove(root / "node-runtime" / "node.exe");
  EXPECT_EQ(run_shell_args({"--version"}).error().text(),
            "检测到 Nuvra 私有 OpenClaw，但缺少内置 Node Runtime: " +
                (root / "node-runtime" / "node.exe").string());
}

TEST_F(OpenClawTest, RunnerTextsOfSuccessFailureAndTimeOut) {
  const fs::path root = install_fixture_gateway(data_dir());
  // The standard output comes back as it was printed, with its line break.
  EXPECT_EQ(run_openclaw_with_args({"--version"}, std::chrono::seconds(10)).value(), "2026.9.6\n");
  EXPECT_EQ(run_shell_args({"bogus"}).error().text(), "unknown command: bogus");

  // A Node that hangs is killed at the time-out.
  write(root / "node-runtime" / "node.exe", "#!/bin/sh\nexec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_openclaw_with_args({"--version"}, std::chrono::milliseconds(300)).error().text(),
            "执行 openclaw 失败: 执行 openclaw 超时 (>300ms)");
  // Five seconds lies far above the 300 ms limit and far below the 30 seconds of the sleep, so a
  // runner that waited for the script to finish fails here while a slow machine does not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// The two functions write large codes differently. gateway_exit_text uses hexadecimal for
// 0xC0000005, while gateway_daemon_exit_error prints the same value as a signed 32-bit number:
// 3221225477 - 4294967296 = -1073741819. Small codes such as 3 read the same either way.
TEST_F(OpenClawTest, ExitTexts) {
  EXPECT_EQ(gateway_exit_text(1), "exit code: 1");
  EXPECT_EQ(gateway_exit_text(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(gateway_daemon_exit_error(3221225477u), "gateway daemon 退出异常: -1073741819");
  EXPECT_EQ(gateway_daemon_exit_error(3), "gateway daemon 退出异常: 3");
}

TEST_F(OpenClawTest, BackgroundGatewayGetsItsEnvironmentAndLogs) {
  // Tried before the fixture is installed, so the managed entry does not exist and the start has
  // to be refused.
  EXPECT_EQ(start_gateway_background().error().text(), kManagedEntryMissing);

  install_fixture_gateway(data_dir());
  // A free port keeps the test apart from a gateway that may already be running on the default
  // one.
  const std::uint16_t port = allocate_loopback_port().value();
  env_.set("OPENCLAW_GATEWAY_PORT", std::to_string(port));
  // The two service manager variables arrive by different ways, INVOCATION_ID from the process
  // environment and JOURNAL_STREAM from the environment file. The gateway must see neither.
  env_.set("INVOCATION_ID", "from-the-service-manager");
  // One line has to reach the gateway, one has to be dropped, and the token has to lose against
  // the gateway's real one, which tokenMatches confirms below.
  write(openclaw_env_file(),
        "FROM_ENV_FILE=yes\nJOURNAL_STREAM=8:1\nOPENCLAW_GATEWAY_TOKEN=not-this-one\n");
  ASSERT_TRUE(start_gateway_background());
  // The gateway may open its port some time after the start call has returned, so the socket list
  // is polled. The report is read after this wait, when the gateway is known to be up.
  ASSERT_TRUE(eventually([&] {
    auto run = platform::run_captured({.program = "netstat", .args = {"-ano"}}, std::nullopt);
    return run && run->out.find("127.0.0.1:" + std::to_string(port)) != std::string::npos;
  }));
  const boost::json::object report = fixture_report();
  stop_listeners(port);
  EXPECT_TRUE(report.at("tokenMatches").as_bool());
  EXPECT_TRUE(report.at("tokenShape").as_bool());
  const auto& env = report.at("env").as_object();
  EXPECT_EQ(env.at("OPENCLAW_NO_RESPAWN"), "1");
  EXPECT_EQ(env.at("NUVRA_EMBEDDED_GATEWAY"), "1");
  EXPECT_EQ(env.at("FROM_ENV_FILE"), "yes");
  EXPECT_TRUE(env.at("INVOCATION_ID").is_null());
  EXPECT_TRUE(env.at("JOURNAL_STREAM").is_null());
  EXPECT_EQ(env.at("OPENCLAW_STATE_DIR"), boost::json::value(openclaw_state_dir().string()));
  const std::string path = get_shell_extended_path();
  // The gateway's PATH has to begin with the same folder as the extended path. The fixture reports
  // just that first entry, so the text is cut at the first colon.
  EXPECT_EQ(std::string(report.at("firstPath").as_string()), path.substr(0, path.find(':')));
  EXPECT_TRUE(fs::exists(gateway_stdout_log()));
  EXPECT_TRUE(fs::exists(gateway_stderr_log()));
}

TEST_F(OpenClawTest, GatewayThatDiesAtOnceIsAnError) {
  const fs::path root = install_fixture_gateway(data_dir());
  // A Node that fails at once, well inside the liveness window even on a loaded machine.
  const fs::path node = root / "node-runtime" / "node.exe";
  // The script ignores its arguments, so the entry path passed below has no effect on the result.
  write(node, "#!/bin/sh\nexit 1\n");
  Status launched = launch_gateway_process(
      {node.string(), root / "runtime" / "node_modules" / "openclaw" / "openclaw.mjs"});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text(),
            "Gateway 进程启动后立即退出 (exit=exit code: 1), 可能是 Node 运行时内存分配失败");
}

TEST_F(OpenClawTest, DaemonCommandAndExitCodes) {
  // Before the installation the missing Node is what gets reported. Only the start of the text is
  // compared because the path follows it.
  EXPECT_THAT(build_gateway_daemon_command().error().text(), StartsWith("缺少内置 Node Runtime: "));
  const fs::path root = install_fixture_gateway(data_dir());
  // PATH is set by the program and must win over the file, INVOCATION_ID must be dropped, and KEEP
  // must pass through.
  write(openclaw_env_file(), "PATH=/nowhere\nINVOCATION_ID=x\nKEEP=1\n");
  // Building the command also prepares the ground for it: the temporary folder exists afterwards
  // and the configuration file, which this test never wrote itself, names the log file. No port is
  // set anywhere, so the default 18889 appears in both the arguments and the environment.
  const GatewayDaemonCommand command = build_gateway_daemon_command().value();
  EXPECT_EQ(command.program, (root / "node-runtime" / "node.exe").string());
  EXPECT_EQ(command.args,
            (std::vector<std::string>{
                (root / "runtime" / "node_modules" / "openclaw" / "openclaw.mjs").string(),
                "gateway", "run", "--port", "18889", "--bind", "loopback"}));
  EXPECT_EQ(command.working_dir, data_dir());
  EXPECT_EQ(command.env.at("PATH"), get_shell_extended_path());
  EXPECT_EQ(command.env.at("KEEP"), "1");
  EXPECT_EQ(command.env.at("OPENCLAW_GATEWAY_PORT"), "18889");
  EXPECT_EQ(command.env.at("NUVRA_DATA_DIR"), data_dir().string());
  EXPECT_EQ(command.env.at("TMPDIR"), gateway_temp_dir().string());
  EXPECT_TRUE(fs::is_directory(gateway_temp_dir()));
  EXPECT_FALSE(command.env.contains("INVOCATION_ID"));
  EXPECT_EQ(command.stdout_log, openclaw_state_dir().string() + "/logs/gateway.log");
  EXPECT_EQ(command.stderr_log, openclaw_state_dir().string() + "/logs/gateway.err.log");
  // The gateway's own log moves under the data directory's temp folder.
  const boost::json::value config = boost::json::parse(read(openclaw_config_file()));
  EXPECT_EQ(config.at("logging").at("file"),
            boost::json::value((gateway_temp_dir() / "openclaw.log").string()));

  // The fixture ends with the code after the colon. A code of 3 makes the daemon fail with that
  // number in its text, while 0 counts as a normal end.
  env_.set("FIXTURE_GATEWAY_MODE", "exit:3");
  EXPECT_EQ(run_gateway_daemon().error().text(), "gateway daemon 退出异常: 3");
  env_.set("FIXTURE_GATEWAY_MODE", "exit:0");
  EXPECT_TRUE(run_gateway_daemon());
  // The daemon ran in the data directory, its gateway's output went to the command's logs.
  EXPECT_EQ(std::string(fixture_report().at("cwd").as_string()),
            fs::canonical(data_dir()).string());
  // The number in the line differs between runs, so a pattern is matched. It may stand anywhere in
  // the file, because both runs above use the same logs.
  EXPECT_THAT(read(command.stdout_log), ::testing::ContainsRegex("fixture gateway [0-9]+ out\n"));
  EXPECT_THAT(read(command.stderr_log), ::testing::ContainsRegex("fixture gateway [0-9]+ err\n"));
}

TEST_F(OpenClawTest, GatewayLogSettingOfTheUserIsKept) {
  // The whole text is compared below, so even a rewrite that kept the setting but changed the
  // layout would fail.
  write(openclaw_config_file(), R"({"logging":{"file":"/var/log/mine.log"},"gateway":{}})");
  pin_gateway_log_file();
  EXPECT_EQ(read(openclaw_config_file()),
            R"({"logging":{"file":"/var/log/mine.log"},"gateway":{}})");
  // A document that is no JSON object is someone's data.
  write(openclaw_config_file(), "// hand-written\n{gateway: {}}");
  pin_gateway_log_file();
  EXPECT_EQ(read(openclaw_config_file()), "// hand-written\n{gateway: {}}");
  // Pinned, the document (which holds the gateway's token) is the user's alone.
  write(openclaw_config_file(), R"({"logging":{},"gateway":{"auth":{"token":"t"}}})");
  // Opened to others first, so that the check below shows that pinning narrows the mode.
  fs::permissions(openclaw_config_file(), fs::perms(0644));
  pin_gateway_log_file();
  EXPECT_THAT(read(openclaw_config_file()), HasSubstr("openclaw.log"));
  EXPECT_EQ(fs::status(openclaw_config_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// The daemon's gateway listening beyond loopback, on its own port or on another socket of its
// process, is stopped and the daemon fails; one on loopback runs until a stop is asked for.
TEST_F(OpenClawTest, DaemonChecksItsGatewaysListeners) {
  // The modes in the loop cover the IPv4 wildcard, the IPv6 wildcard and an extra socket beside
  // the gateway's own port.
  install_fixture_gateway(data_dir());
  const std::uint16_t port = allocate_loopback_port().value();
  env_.set("OPENCLAW_GATEWAY_PORT", std::to_string(port));
  for (const char* mode : {"listen-all", "listen-v6-all", "listen-extra-all"}) {
    SCOPED_TRACE(mode);
    env_.set("FIXTURE_GATEWAY_MODE", mode);
    // Returns after the gateway has ended, so coming back with an error already shows that a
    // gateway which would have gone on listening was stopped.
    Status ran = run_gateway_daemon();
    ASSERT_FALSE(ran);
    // The port is left open in the pattern because the extra socket listens on a number the test
    // does not know.
    EXPECT_THAT(ran.error().text(),
                ::testing::MatchesRegex("gateway_bind_not_loopback: the gateway listened on "
                                        "(0\\.0\\.0\\.0|\\[::\\]):[0-9]+; it was stopped"));
    // The socket may vanish from the list a moment after the process is gone. The blank after the
    // port keeps a short number from matching a longer one, as ":1900" would match ":19001".
    // Waiting here also frees the port for the next mode.
    EXPECT_TRUE(eventually([&] {
      auto run = platform::run_captured({.program = "netstat", .args = {"-ano"}}, std::nullopt);
      return run && run->out.find(":" + std::to_string(port) + " ") == std::string::npos;
    }));
  }

  env_.set("FIXTURE_GATEWAY_MODE", "listen");
  // Stays empty until the daemon returns, which tells "did not return" from "returned an error".
  // The thread writes it and the test reads it after join, so the two accesses cannot overlap.
  std::optional<Status> ran;
  // Runs on its own thread because the call blocks while the gateway is healthy, and the stop has
  // to be asked for from outside.
  std::thread daemon([&] { ran = run_gateway_daemon(); });
  const bool listened = eventually([&] {
    auto run = platform::run_captured({.program = "netstat", .args = {"-ano"}}, std::nullopt);
    return run && run->out.find("127.0.0.1:" + std::to_string(port) + " ") != std::string::npos;
  });
  // The stop and the join come before the assertions. A failing ASSERT leaves the function at
  // once, and destroying a thread that is still joinable ends the whole test program through
  // std::terminate.
  request_gateway_daemon_stop();
  daemon.join();
  ASSERT_TRUE(listened);
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(*ran) << ran->error().text();
}

TEST_F(OpenClawTest, LoopbackPortIsFree) {
  // Binding to port 0 asks the system to choose one, so a port that was really allocated is above
  // 0.
  const std::uint16_t port = allocate_loopback_port().value();
  EXPECT_GT(port, 0);
}

}  // namespace
}  // namespace nuvra::tool_launch
