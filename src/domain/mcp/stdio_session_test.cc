// Stdio sessions against the scripted server: the program lookup, the command and environment,
// the four start failures with their log lines, and the stderr ring and tail.
#include "domain/mcp/stdio_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/mcp/mcp_test_support.h"
#include "platform/process.h"
#include "testing/files.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::domain::mcp {
namespace {

namespace fs = std::filesystem;

using test_support::fake_stdio_server;
using test_support::McpTest;

// Each test runs with the extra lookup directory pointed at a node-runtime folder under its own
// temp path, so results do not depend on a runtime installed on the host. Lookup tests plant small
// files with touch() and compare the path found; session tests launch the scripted server, whose
// behaviour is chosen through FAKE_MCP_* variables. A test that gets a session must cancel its
// service and then release its process entry.
class StdioSessionTest : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    set_mcp_node_runtime_dir_for_testing(temp_path() / "node-runtime");
  }
  void TearDown() override {
    // The override is set through a free function and would outlive the fixture, so it is cleared
    // before the base class tears down.
    set_mcp_node_runtime_dir_for_testing(std::nullopt);
    McpTest::TearDown();
  }
  // Creates missing parents, writes a stub script and marks it executable. The path is returned so
  // that a test can plant a file and keep the expected result in one step.
  fs::path touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    nuvra::testing::write_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(StdioSessionTest, ProgramLookupOnTheSearchPath) {
  const fs::path tools = temp_path() / "tools";
  const fs::path cmd = touch(tools / "npx.cmd");
  const fs::path node = touch(temp_path() / "node-runtime" / "node.exe");
  const fs::path plain = touch(temp_path() / "bin2" / "uvx");
  fs::create_directories(temp_path() / "dironly" / "git");
  const std::vector<fs::path> extra = {temp_path() / "node-runtime"};
  // Four entries, each with its own role: a folder holding only npx.cmd, the relative "bin", a
  // folder whose "git" is itself a directory, and one with an extensionless uvx. node.exe is in
  // none of them, so "node" can only be found through the extra directory.
  const std::string path = tools.string() + ":bin:" + (temp_path() / "dironly").string() + ":" +
                           (temp_path() / "bin2").string();
  struct Case {
    std::string name;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {"npx", cmd},
      {"node", node},
      {"uvx", plain},
      {"git", std::nullopt},  // a folder is no program
      {"tool.exe", std::nullopt},
      {"tools\\run", std::nullopt},
      {"C:\\x\\y", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_program_on_path(c.name, path, extra), c.found) << c.name;
  }
  // A relative entry is never searched.
  touch(fs::current_path() / "bin" / "relonly");
  // The file was just created under the working directory, so the empty result comes from skipping
  // the relative entry and not from a missing file.
  EXPECT_EQ(resolve_program_on_path("relonly", "bin", {}), std::nullopt);
  fs::remove_all(fs::current_path() / "bin");
  // Without any search path the lookup still goes through the extra directories.
  EXPECT_EQ(resolve_program_on_path("node", std::nullopt, extra), node);
}

// Directory order outranks extension order: all candidates are tried in one folder before the
// next. For "both" in {a, b}, folder a has no "both" or "both.exe", so "both.cmd" wins there and
// b's "both.exe" is never reached.
TEST_F(StdioSessionTest, ProgramInDirectoriesTakesTheFirstFileByExtensionOrder) {
  const fs::path a = temp_path() / "a";
  const fs::path b = temp_path() / "b";
  touch(a / "both.cmd");
  touch(a / "both.bat");
  fs::create_directories(a / "dir.exe");
  touch(a / "dir.cmd");
  touch(b / "later.bat");
  touch(b / "both.exe");
  // Both forms exist in the same folder, which pins that the bare name is tried before ".exe".
  touch(a / "plain");
  touch(a / "plain.exe");
  touch(fs::current_path() / "rel" / "relx.exe");
  struct Case {
    std::string name;
    std::vector<fs::path> dirs;
    std::optional<fs::path> found;
  };
  // The "absent" folder in the "missing" case does not exist: it must count as no match and not
  // raise an error.
  const std::vector<Case> cases = {
      {"both", {a, b}, a / "both.cmd"},  // .cmd before .bat; the first folder wins over .exe
      {"both", {b, a}, b / "both.exe"},
      {"dir", {a}, a / "dir.cmd"},  // a folder named dir.exe is no match
      {"later", {a, b}, b / "later.bat"},
      {"plain", {a}, a / "plain"},
      {"relx", {"rel", a}, std::nullopt},  // relative folders are never searched
      {"missing", {a, b, temp_path() / "absent"}, std::nullopt},
      {"both", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_program_in_dirs(c.name, c.dirs), c.found) << c.name;
  }
  fs::remove_all(fs::current_path() / "rel");
}

TEST_F(StdioSessionTest, CommandKeepsTheServersOwnPath) {
  McpServer server = fake_stdio_server("s");
  server.args = {"--a", "b"};
  server.working_directory = temp_path().string();
  server.env = {{"PATH", "/nowhere"}, {"X", "1"}};
  McpStdioCommand own = build_mcp_stdio_command("node", server);
  EXPECT_EQ(own.env.at("PATH"), std::optional<std::string>("/nowhere"));
  EXPECT_EQ(own.env.at("X"), std::optional<std::string>("1"));
  EXPECT_EQ(own.args, (std::vector<std::string>{"--a", "b"}));
  EXPECT_EQ(own.working_directory, temp_path());
  EXPECT_EQ(own.creation_flags, 0x08000000u);
  // With no PATH of its own, the server must get one that includes the system directories.
  server.env.erase("PATH");
  McpStdioCommand extended = build_mcp_stdio_command("node", server);
  // The map's values are optional, so this must hold before the next line dereferences the entry.
  ASSERT_TRUE(extended.env.at("PATH"));
  EXPECT_NE(extended.env.at("PATH")->find("/usr/bin"), std::string::npos);
}

TEST_F(StdioSessionTest, StartsAndHandshakes) {
  auto session = start_mcp_stdio_session(std::chrono::seconds(30),
                                         fake_stdio_server("s", {{"FAKE_MCP_INSTRUCTIONS", "hi"}}));
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->server_info.name, std::optional<std::string>("fake-mcp"));
  EXPECT_EQ(session->server_info.protocol_version, std::optional<std::string>("2025-06-18"));
  EXPECT_EQ(session->server_info.instructions, std::optional<std::string>("hi"));
  ASSERT_TRUE(session->process.pid());
  const auto live = live_mcp_processes();
  EXPECT_NE(std::find(live.begin(), live.end(), *session->process.pid()), live.end());
  // Copied out first, because the release takes the guard by mutable reference and the pid is
  // still needed afterwards.
  const std::uint32_t pid = *session->process.pid();
  session->service->cancel();
  release_mcp_process(session->process);
  // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped zombie would still
  // answer 0, so -1 shows that cancel() also waited for the process.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);  // reaped and gone
}

TEST_F(StdioSessionTest, StartFailuresCarryTheirCodes) {
  McpServer no_command = fake_stdio_server("a");
  no_command.command.reset();
  auto missing = start_mcp_stdio_session(std::chrono::seconds(5), no_command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "missing_command");
  EXPECT_EQ(missing.error().message, "stdio server is missing the command field");

  McpServer absent = fake_stdio_server("b");
  absent.command = "no-such-program-here";
  auto spawn = start_mcp_stdio_session(std::chrono::seconds(5), absent);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error().code, "spawn_failed");
  EXPECT_TRUE(spawn.error().message.starts_with(
      "Failed to start MCP process \"no-such-program-here\": No such file or directory"))
      << spawn.error().message;

  // Compared with the count after the timeout: a failed start must take its own entry out of the
  // live set, whatever else is in it.
  const std::size_t before = live_mcp_processes().size();
  auto hang = start_mcp_stdio_session(
      std::chrono::seconds(1),
      fake_stdio_server("c", {{"FAKE_MCP_MODE", "hang"}, {"FAKE_MCP_STDERR_LINES", "2"}}));
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().code, "timeout");
  EXPECT_TRUE(hang.error().message.starts_with(
      "MCP server \"fake-c\" timed out while starting (1s): it launched but did not finish the "
      "MCP handshake, so nothing was called."))
      << hang.error().message;
  EXPECT_TRUE(
      hang.error().message.ends_with(" The server's last log lines: log line 1 | log line 2"))
      << hang.error().message;
  EXPECT_EQ(live_mcp_processes().size(), before);

  auto exited = start_mcp_stdio_session(
      std::chrono::seconds(30), fake_stdio_server("d", {{"FAKE_MCP_MODE", "exit-on-init"}}));
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().code, "handshake_failed");
  EXPECT_TRUE(exited.error().message.starts_with(
      "MCP server \"fake-d\" exited or broke off its MCP handshake (Transport closed), so nothing "
      "was called. The server's last log lines: fatal: cannot start, Authorization: Bearer "
      "[redacted-secret]"))
      << exited.error().message;
  // The secret may not appear anywhere in the message, including text after the prefix checked
  // above.
  EXPECT_EQ(exited.error().message.find("sk-secret"), std::string::npos);

  auto bad = start_mcp_stdio_session(std::chrono::seconds(30),
                                     fake_stdio_server("e", {{"FAKE_MCP_MODE", "bad-init"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "handshake_failed");
  // A server that wrote nothing to stderr gets no log-lines sentence.
  EXPECT_EQ(bad.error().message.find("last log lines"), std::string::npos) << bad.error().message;
}

TEST_F(StdioSessionTest, GarbageLinesAreSkipped) {
  auto session = start_mcp_stdio_session(std::chrono::seconds(30),
                                         fake_stdio_server("g", {{"FAKE_MCP_MODE", "garbage"}}));
  ASSERT_TRUE(session) << session.error().message;
  // The handshake alone is not enough: a later request must also find its answer on the same
  // stream.
  auto tools = session->service->request("tools/list", std::nullopt,
                                         McpDeadline::after(std::chrono::seconds(10)));
  ASSERT_TRUE(tools) << tools.error().message;
  EXPECT_TRUE(tools->as_object().contains("tools"));
  session->service->cancel();
  release_mcp_process(session->process);
}

TEST(McpStderr, RingAndTail) {
  McpStderrLines lines;
  for (int i = 1; i <= 30; ++i) lines.push("l" + std::to_string(i));
  // Thirty lines go into a ring of 24, so l1 to l6 drop out and l7 is the oldest. Asking for more
  // than is kept returns what there is.
  EXPECT_EQ(lines.last(100).size(), 24u);
  EXPECT_EQ(lines.last(100).front(), "l7");
  EXPECT_EQ(append_stderr_tail("m", lines), "m The server's last log lines: l27 | l28 | l29 | l30");
  McpStderrLines none;
  EXPECT_EQ(append_stderr_tail("m", none), "m");
  McpStderrLines long_lines;
  // Four lines of 400 and three separators of 3 make 1609 characters. The last 600 are kept: 197
  // of 'c', the separator and all 400 of 'd'. The ellipsis marking the cut comes on top of the
  // 600.
  for (int i = 0; i < 4; ++i) long_lines.push(std::string(400, static_cast<char>('a' + i)));
  const std::string tail = append_stderr_tail("m", long_lines);
  const std::string prefix = "m The server's last log lines: \u2026";
  ASSERT_TRUE(tail.starts_with(prefix)) << tail.substr(0, 80);
  EXPECT_EQ(char_count(tail.substr(prefix.size())), 600u);
  EXPECT_TRUE(tail.ends_with(std::string(400, 'd')));
}

// The log reader is the runtime's work: the program's stop ends it although the pipe stays
// open, and what arrives afterwards is read by nobody.
TEST(McpStderr, TheReaderEndsWithTheRuntimesStop) {
  // The write after the stop may hit a pipe without a reader, and the default SIGPIPE action would
  // end the whole test program.
  platform::ignore_broken_pipe_signal();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto lines = std::make_shared<McpStderrLines>();
  // The reader takes over fds[0], so the test closes only the write end.
  spawn_mcp_stderr_reader(fds[0], "held", lines);
  ASSERT_EQ(::write(fds[1], "one\n", 4), 4);
  // Polls for up to five seconds (500 times 10 ms) and leaves as soon as the reader has delivered
  // the first line.
  for (int i = 0; i < 500 && lines->last(10).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lines->last(10), std::vector<std::string>{"one"});

  // The write end is still open, so the reader sees no end of file and only the stop can make it
  // finish.
  runtime::Runtime::shared().stop();
  const bool finished = lines->wait_finished(std::chrono::seconds(2));
  // Refused (EPIPE) once the ended reader has closed its end.
  (void)::write(fds[1], "two\n", 4);
  // Gives a reader that wrongly kept running time to pick up "two", so that the comparison below
  // would show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<std::string> read = lines->last(10);
  // The runtime is shared by the whole process, so it is started again before the results are
  // checked.
  runtime::Runtime::shared().start();
  ::close(fds[1]);
  EXPECT_TRUE(finished) << "the reader ran on past the runtime's stop";
  EXPECT_EQ(read, std::vector<std::string>{"one"});
}

TEST_F(StdioSessionTest, LongStderrLinesAreCut) {
  auto session = start_mcp_stdio_session(
      std::chrono::seconds(1),
      fake_stdio_server("h", {{"FAKE_MCP_MODE", "hang"},
                              {"FAKE_MCP_STDERR_LINES", "30"},
                              {"FAKE_MCP_STDERR_TEXT", std::string(1000, 'z')}}));
  ASSERT_FALSE(session);
  // Four lines of 400 characters joined, the tail cut to its last 600.
  const std::string marker = "The server's last log lines: \u2026";
  const std::size_t at = session.error().message.find(marker);
  ASSERT_NE(at, std::string::npos) << session.error().message;
  const std::string tail = session.error().message.substr(at + marker.size());
  // Bytes equal characters here, as the tail is plain ASCII: 197 of 'z', the 3-character separator
  // and a full 400-character line.
  EXPECT_EQ(tail.size(), 600u);
  // Each line kept its first 400 characters: the line numbers after them are gone.
  EXPECT_TRUE(tail.ends_with(" | " + std::string(400, 'z')));
}

}  // namespace
}  // namespace nuvra::domain::mcp
