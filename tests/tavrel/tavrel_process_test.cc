// tavrel as a process: start-up refusals and the fall-back port, the work-bar descriptor, the
// router's checks and its exact answers over raw TCP, requests that get no answer, the command
// bridge (a pembril-prepared run read back, a plugin's MCP server admitted), and the owner pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "aux_bins/tavrel/live_artifact_routes.h"
#include "commands/config/app_config.h"
#include "domain/app_capsules/capsule_store.h"
#include "domain/browser_capture/capture_permission.h"
#include "domain/browser_extension/bridge_state.h"
#include "domain/browser_extension/invocations/invocation_store.h"
#include "domain/browser_extension/page_snapshots.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/image_materials/material_set_store.h"
#include "domain/knowledge/knowledge_ingest.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/personal_agents/channel_links.h"
#include "domain/personal_agents/residents.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/migrations.h"
#include "storage_plane/data_dir.h"
#include "testing/capture_images.h"
#include "testing/commands/command_harness.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/ipc_channel.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "testing/time_scale.h"
#include "utils/hash.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Guards against a hung program; not speed goals.
constexpr auto kStartLimit = std::chrono::seconds(20);
// Passed by read_to_close to receive_until_closed, so it bounds the reading half of every ask. It
// is a limit for a server that neither answers nor closes; a test that wants a shorter limit, such
// as the one with idle connections, calls receive_until_closed itself.
constexpr auto kAnswerLimit = std::chrono::seconds(20);

// The owner's instance id handed over after --desktop-managed. It is written in the plain
// hyphenated form of a UUID; the descriptor test wraps the same text in braces to show that form
// is taken too and is written back unchanged.
constexpr std::string_view kOwner = "6a0b8a43-5d8e-4a4c-9a38-3f2b1c9d0e11";

using nuvra::testing::read_file;

// One tavrel child: its standard input is a pipe this object holds, its standard error a file.
class Tavrel {
 public:
  // Starts the program straight away; there is no separate start call. If the pipe cannot be made
  // the constructor returns early with pid_ and stdin_ still -1, and the destructor then has
  // nothing to close, signal or reap.
  Tavrel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
         const fs::path& err_path)
      : err_path_(err_path) {
    // Prepared before the fork, so that between fork and exec the child has nothing left to do but
    // open and duplicate descriptors. Building strings in the child could wait forever on a heap
    // lock that another thread held at the moment of the fork.
    const nuvra::testing::PreparedExec exec(
        NUVRA_TAVREL_PATH, args, env, {"TAVREL_BIND", "TAVREL_TOKEN", "TAVREL_ALLOWED_ORIGINS"});
    // Both ends close on exec. The dup2 below makes a copy at descriptor 0 without that flag, so
    // the new program keeps the read end as its standard input and nothing of the write end. Were
    // the write end to leak into this child or a later one, closing it here would no longer give
    // the service its end of input, and the owner-pipe tests would hang.
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      // Standard error goes to a file, not a pipe: the child can never block on a log nobody
      // drains, and err() can read the whole text from the start as often as a test likes. O_TRUNC
      // empties a file of the same name first.
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      // Standard output is thrown away; what the tests check is the log on standard error and the
      // answers on the sockets.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      exec.run();
    }
    ::close(in[0]);
    // The parent keeps just the write end, having closed the read end above. As long as this
    // descriptor stays open a managed tavrel sees its owner as alive.
    stdin_ = in[1];
  }
  // Ends the child whatever a test did with it. Closing the pipe comes first, but the SIGKILL
  // follows at once, so a running service gets no time for an orderly end here; a test that wants
  // one calls close_stdin and then wait_for.
  ~Tavrel() {
    close_stdin();
    // A known exit code means the child was already reaped, and its process id may by now belong
    // to another program. Only an unreaped child is signalled, and wait() then collects it so that
    // no zombie stays behind.
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // The port of the "listening on" line, or none when the process ended first.
  std::optional<int> wait_listening() {
    // The program is watched through its log file, read anew every 5 ms. Hitting the limit gives
    // the same empty result as an early exit, which is why callers print err() along with the
    // failure.
    auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
      std::string err = read_file(err_path_);
      auto at = err.find("listening on http://");
      // The line may be caught half written, with some digits of the port still missing. Its
      // newline has to be there as well before the port is read.
      if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
        auto space = err.find(' ', at + 20);
        auto colon = err.rfind(':', space);
        return std::stoi(err.substr(colon + 1, space - colon - 1));
      }
      // Asked after the log was looked at. A child that refused to start ends the wait here within
      // one round instead of using up the whole start limit.
      if (exited()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // Asks without blocking whether the child has ended, and reaps it if so. The code is kept,
  // because the system hands out a child's status just once: a second waitpid for the same child
  // would fail.
  bool exited() {
    if (exit_code_) return true;
    int status = 0;
    // waitpid gives 0 while the child still runs and -1 on an error; both fall through to "not
    // exited".
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Written the way shells do it: a normal end gives its own code, an end by signal gives 128
      // plus the signal, so a SIGKILL (9) reads as 137. The expected 0 and 1 of the tests can
      // therefore not be confused with a crash.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }
  // Blocks with no time limit until the child ends, so it is meant for starts that are expected to
  // refuse and for a child just killed. A code already collected by exited() is returned without
  // asking the system again.
  int wait() {
    if (!exit_code_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *exit_code_;
  }
  // Waits up to `limit` for the process to end on its own.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    // Polls exited() rather than blocking, since waitpid itself takes no time limit. An empty
    // result means the process was still running at the deadline, which some tests want to see.
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (exited()) return exit_code_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // For a managed tavrel this is its owner going away. It may be called twice: the descriptor is
  // set to -1 after the first call, so the destructor does not close a number that another file
  // may have been given since.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Reads the file as it stands at the moment of the call; a later call can return more. A test
  // that looks for a line has to make sure first that it was written, for instance by waiting for
  // the exit.
  std::string err() const { return read_file(err_path_); }
  pid_t pid() const { return pid_; }

 private:
  fs::path err_path_;
  // Stays -1 when no child could be started; the destructor tests for a value above 0 before it
  // signals anything.
  pid_t pid_ = -1;
  int stdin_ = -1;
  // Empty until the child has been reaped by exited() or wait(), set once after that. It doubles
  // as the mark that pid_ must no longer be signalled.
  std::optional<int> exit_code_;
};

// Gives a descriptor the caller must close, or a negative number when nothing accepts on the port.
int connect_to(int port) { return nuvra::testing::connect_loopback(port); }
using nuvra::testing::send_all;

// Everything the server sends until it closes the connection.
std::string read_to_close(int fd) {
  // Keeps the bytes alone and drops whether the peer closed or reset. A server that hangs up
  // without a word gives an empty string, which is just what the tests for unanswered requests
  // compare with.
  return nuvra::testing::receive_until_closed(fd, kAnswerLimit).bytes;
}

// Sends the request bytes, optionally half-closes, and returns the whole answer.
std::string ask(int port, std::string_view request, bool half_close = false) {
  // One connection for each request. The end of the answer is the end of the connection, so this
  // works because the service closes after answering, as its "Connection: close" header says.
  int fd = connect_to(port);
  // A text no server sends, so that a failed connect cannot pass for the empty answer some tests
  // expect.
  if (fd < 0) return "<connect failed>";
  send_all(fd, request);
  // Shuts the sending side while the answer can still come back. The service then sees the end of
  // a body shorter than its announced length at once, rather than waiting for more bytes until its
  // read deadline.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_close(fd);
  ::close(fd);
  return answer;
}

// The expected answer bytes, written out by hand rather than with the service's builders.
std::string typed_answer(std::string_view type, std::string_view status, std::string_view body,
                         std::string_view extra) {
  // The header order is part of what is checked: Connection, Content-Length, Content-Type, then
  // the extra lines. `extra` must hold whole header lines, each with its own CRLF, because the
  // blank line follows it directly. The length counts bytes: the 33 bytes of the health body give
  // "Content-Length: 33".
  return fmt::format(
      "HTTP/1.1 {}\r\nConnection: close\r\nContent-Length: {}\r\nContent-Type: {}; "
      "charset=utf-8\r\n{}\r\n{}",
      status, body.size(), type, extra, body);
}
// Bridge and router refusals come as plain text, so most error cases are compared with the result
// of this one; `extra` is mostly used for the CORS lines.
std::string text_answer(std::string_view status, std::string_view body,
                        std::string_view extra = "") {
  return typed_answer("text/plain", status, body, extra);
}
// The body is given as finished text rather than as a JSON value, so the order of its keys and the
// absence of blanks are compared too.
std::string json_answer(std::string_view status, std::string_view body,
                        std::string_view extra = "") {
  return typed_answer("application/json", status, body, extra);
}

std::string post(std::string_view path, std::string_view body, std::string_view headers = "") {
  // `headers` must hold whole lines that end in CRLF, or be empty. A Content-Length is sent for an
  // empty body as well, with 0. The Host is a loopback address, which passes the Host check of a
  // service without an API token.
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", path,
                     headers, body.size(), body);
}

// Compared as bytes: compact, with the keys in alphabetical order.
constexpr std::string_view kHealthBody = R"({"mode":"local-tavrel","ok":true})";
constexpr std::string_view kLocalCors =
    "Access-Control-Allow-Origin: http://localhost:1420\r\nVary: Origin\r\n";

// Runs the built service as a child over a data directory of the test's own. The test process uses
// the same directory: it prepares files and database rows through the domain code, talks to the
// child over loopback, and then reads back what the child wrote. Everything the child should find
// at start-up, environment included, has to be set before start().
class TavrelProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  // The log files go into "io". Opening one creates the file but not its folder, so the folder
  // must be there before the first child starts.
  void SetUp() override {
    TestEnvironment::SetUp();
    fs::create_directories(temp_path() / "io");
  }

  // The child's environment for one start. Port 0 lets the system choose a free port, so tests
  // running side by side do not collide; wait_listening reads the chosen one from the log.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    // emplace leaves a key alone that is already there, so a test's own value wins over the
    // defaults here. A TAVREL_BIND of "" or a NUVRA_DATA_DIR of another folder reaches the child
    // as given.
    extra.emplace("NUVRA_DATA_DIR", data_dir().string());
    extra.emplace("NUVRA_WORK_ROOT", work_root().string());
    extra.emplace("NUVRA_STANDIN_ROOT", standin_root().string());
    extra.emplace("TAVREL_BIND", "127.0.0.1:0");
    return extra;
  }

  // Returns as soon as the child is forked. It may not be listening yet, and may never be: call
  // wait_listening before the first request.
  std::unique_ptr<Tavrel> start(const std::vector<std::string>& args,
                                std::map<std::string, std::string> extra = {}) {
    // Counts over all tests of this program, so that two children of one test never share and
    // truncate one log file.
    static int seq = 0;
    return std::make_unique<Tavrel>(args, env(std::move(extra)),
                                    temp_path() / "io" / fmt::format("tavrel-{}.err", seq++));
  }

  // A managed tavrel that is listening, with its port and work-bar token.
  struct Managed {
    // Owns the child: when the struct goes out of scope the service is killed. A start that failed
    // leaves port 0 and an empty token beside it.
    std::unique_ptr<Tavrel> process;
    int port = 0;
    std::string token;
  };
  // Starts tavrel the way the desktop does and picks up its credentials the same way, from the
  // descriptor file. Without an API token that one token opens both the work-bar routes and the
  // command bridge.
  Managed start_managed(std::map<std::string, std::string> extra = {}) {
    Managed m;
    m.process = start({"--desktop-managed", std::string(kOwner)}, std::move(extra));
    // The wait comes before the descriptor is read; the file is expected to be in place by the
    // time the listening line is logged.
    auto port = m.process->wait_listening();
    // An EXPECT, since an ASSERT cannot be used in a function that returns a value. After a
    // failure here the caller goes on with port 0, and its requests then fail with "<connect
    // failed>".
    EXPECT_TRUE(port.has_value()) << m.process->err();
    m.port = port.value_or(0);
    auto descriptor = nuvra::json::parse(read_file(descriptor_path()));
    if (descriptor && descriptor->is_object()) {
      m.token = std::string(descriptor->at("token").as_string());
    }
    return m;
  }

  // Where a managed tavrel publishes its address and token for the desktop. Several tests check
  // just that this file does not exist.
  fs::path descriptor_path() const {
    return data_dir() / "state" / "runtime" / "native-work-bar-bridge.json";
  }
};

// Refused starts must exit with 1 and say why, and the whole of standard error is compared, so
// that an extra line would fail too. The fixed port 8787 is never bound in these cases; the exact
// text tells the refusal from an address that happens to be in use.
TEST_F(TavrelProcessTest, StartupRefusalsExitWithTheirText) {
  // `env` is laid over the fixture's defaults, and `err` is the complete expected log with its
  // newline.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  // What counts as loopback is narrow: any-address forms are not, and neither is the IPv4-mapped
  // form of 127.0.0.1. A token made of blanks and tabs is treated as missing. The argument after
  // --desktop-managed has to be a UUID, and with the option given twice the first one decides even
  // though the second would be valid.
  const std::vector<Case> cases = {
      {"non-loopback bind without a token",
       {},
       {{"TAVREL_BIND", "0.0.0.0:8787"}},
       "TAVREL_TOKEN is required when TAVREL_BIND is not loopback: 0.0.0.0:8787\n"},
      {"any IPv6 address without a token",
       {},
       {{"TAVREL_BIND", "[::]:8787"}},
       "TAVREL_TOKEN is required when TAVREL_BIND is not loopback: [::]:8787\n"},
      {"IPv4-mapped loopback without a token",
       {},
       {{"TAVREL_BIND", "[::ffff:127.0.0.1]:8787"}},
       "TAVREL_TOKEN is required when TAVREL_BIND is not loopback: [::ffff:127.0.0.1]:8787\n"},
      {"blank token counts as none",
       {},
       {{"TAVREL_BIND", "0.0.0.0:8787"}, {"TAVREL_TOKEN", "  \t"}},
       "TAVREL_TOKEN is required when TAVREL_BIND is not loopback: 0.0.0.0:8787\n"},
      {"flag as the last argument",
       {"--desktop-managed"},
       {},
       "--desktop-managed requires an instance UUID\n"},
      {"flag followed by a word",
       {"--desktop-managed", "desk"},
       {},
       "--desktop-managed requires an instance UUID\n"},
      // The owner's instance id is a value, never taken for the help flag.
      {"flag followed by the help flag",
       {"--desktop-managed", "--help"},
       {},
       "--desktop-managed requires an instance UUID\n"},
      {"first flag counts",
       {"--desktop-managed", "nope", "--desktop-managed", std::string(kOwner)},
       {},
       "--desktop-managed requires an instance UUID\n"},
  };
  for (const Case& c : cases) {
    auto process = start(c.args, c.env);
    // wait() returns when the child has ended, so the log read on the next line is complete.
    EXPECT_EQ(process->wait(), 1) << c.name;
    EXPECT_EQ(process->err(), c.err) << c.name;
  }
  // An empty bind text cannot be bound.
  auto empty = start({}, {{"TAVREL_BIND", ""}});
  // The empty text stays in place because the defaults do not replace a key that is set. The
  // message itself is left open: the test asks for the exit code and for some explanation.
  EXPECT_EQ(empty->wait(), 1);
  EXPECT_FALSE(empty->err().empty());
  // One look after all the cases: none of the refused starts, the managed ones among them,
  // published a descriptor.
  EXPECT_FALSE(fs::exists(descriptor_path()));
}

// The counterpart of the refusals above: these two spellings count as loopback, so the service
// starts without a token. The second also needs the port to be read from a bracketed address. The
// machine must have IPv6 loopback for it.
TEST_F(TavrelProcessTest, LoopbackNamesNeedNoToken) {
  for (std::string bind : {"localhost:0", "[::1]:0"}) {
    auto process = start({}, {{"TAVREL_BIND", bind}});
    EXPECT_TRUE(process->wait_listening().has_value()) << bind << ": " << process->err();
  }
}

// Two services cannot share a port. A plain start then gives up with a message, while a managed
// one moves to another port and tells its owner through the descriptor, since the desktop finds it
// by that file and not by a fixed address.
TEST_F(TavrelProcessTest, AddressInUseFallsBackOnlyWhenManaged) {
  // Takes a port chosen by the system and keeps it taken for the rest of the test, which makes the
  // clash certain.
  auto first = start({});
  auto port = first->wait_listening();
  ASSERT_TRUE(port);
  const std::string taken = fmt::format("127.0.0.1:{}", *port);

  auto unmanaged = start({}, {{"TAVREL_BIND", taken}});
  // The refusal must end the process; a service that fell back here would listen where nobody
  // looks for it.
  EXPECT_EQ(unmanaged->wait(), 1);
  EXPECT_NE(unmanaged->err().find("in use"), std::string::npos) << unmanaged->err();
  // A second tavrel says who failed and on which address.
  EXPECT_TRUE(unmanaged->err().starts_with("tavrel: cannot listen on " + taken + ": "))
      << unmanaged->err();

  auto managed = start({"--desktop-managed", std::string(kOwner)}, {{"TAVREL_BIND", taken}});
  auto fallback = managed->wait_listening();
  ASSERT_TRUE(fallback) << managed->err();
  // The fall-back has to be a different port, since the first service is still running on the old
  // one.
  EXPECT_NE(*fallback, *port);
  auto descriptor = nuvra::json::parse(read_file(descriptor_path()));
  ASSERT_TRUE(descriptor);
  // The descriptor must name the port really in use. One that repeated the configured address
  // would send the desktop to the other tavrel.
  EXPECT_EQ(descriptor->at("baseURL").as_string(), fmt::format("http://127.0.0.1:{}", *fallback));
}

// Compares the whole descriptor as text, so an added key, a changed order or a blank would fail.
TEST_F(TavrelProcessTest, DescriptorHoldsSixKeysInOrder) {
  // A UUID in braces is accepted, and is written back as it came, braces included: the owner
  // compares it with what it passed.
  const std::string braced = "{" + std::string(kOwner) + "}";
  auto process = start({"--desktop-managed", braced});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string text = read_file(descriptor_path());
  auto descriptor = nuvra::json::parse(text);
  ASSERT_TRUE(descriptor) << text;
  // The token is new on every start and cannot be known beforehand. It is taken from the file and
  // put back into the expected text; all other parts of that text come from sources outside the
  // file.
  const std::string token(descriptor->at("token").as_string());
  // Doubled braces are fmt's way of writing one brace. The data directory is expected in canonical
  // form, with links resolved, and managerPid is the service's own process id.
  const std::string expected =
      fmt::format(R"({{"baseURL":"http://127.0.0.1:{}","dataDirectory":"{}","managerPid":{},)"
                  R"("ownerInstance":"{}","schemaVersion":1,"token":"{}"}})",
                  *port, fs::canonical(data_dir()).string(), process->pid(), braced, token);
  EXPECT_EQ(text, expected);
  // The length of a hyphenated UUID. Its version digit opens the third group, after 8 + 1 + 4 + 1
  // = 14 characters, so index 14 holds the "4" of a random UUID.
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');
  // No temporary or lock file may stay beside the descriptor once the service is up.
  for (const auto& entry : fs::directory_iterator(descriptor_path().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "native-work-bar-bridge.json");
  }
}

// Only "--desktop-managed" as a whole argument makes the service managed; every other argument
// is ignored, the option joined to its id by "=" too, and the service runs unmanaged.
TEST_F(TavrelProcessTest, NoDescriptorWhenNotManaged) {
  // `name` goes into the trace alone; `args` is the full command line of one start.
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::string owner(kOwner);
  // Near misses of the option: joined with "=", in capitals, or an id without any option. Each of
  // them must leave the service unmanaged and running.
  const std::vector<Case> cases = {
      {"no arguments", {}},
      {"option joined to its id", {"--desktop-managed=" + owner}},
      {"unknown flag", {"--bogus"}},
      {"unknown flag with a value", {"--port", "9000"}},
      {"option in capitals", {"--Desktop-Managed", owner}},
      {"id without its option", {owner}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = start(c.args);
    auto port = process->wait_listening();
    ASSERT_TRUE(port) << process->err();
    // An answered health request shows the service really runs, not just that it logged its line.
    EXPECT_EQ(ask(*port, "GET /health HTTP/1.1\r\n\r\n"), json_answer("200 OK", kHealthBody));
    // Also proves that an earlier round left nothing, since the rounds share one data directory.
    EXPECT_FALSE(fs::exists(descriptor_path()));
    // Ignored arguments are ignored in silence.
    EXPECT_EQ(process->err().find("unknown flag"), std::string::npos) << process->err();
  }
  // The exact option after other arguments still counts.
  auto managed = start({"--bogus", "--desktop-managed", owner, "--desktop-managed=x"});
  ASSERT_TRUE(managed->wait_listening()) << managed->err();
  auto descriptor = nuvra::json::parse(read_file(descriptor_path()));
  ASSERT_TRUE(descriptor);
  // The id is the argument right after the exact option. Neither the unknown flag in front nor the
  // joined form at the end changes it.
  EXPECT_EQ(descriptor->at("ownerInstance").as_string(), owner);
}

// A service without an API token relies on the Host header to tell local requests from those sent
// to another name that happens to resolve here. With a token the bearer does that work and the
// Host is not looked at.
TEST_F(TavrelProcessTest, HostCheckAppliesOnlyWithoutApiToken) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port);
  // 421 is the HTTP status for a request that reached a server not meant to answer for that host.
  const std::string misdirected = text_answer("421 Misdirected Request", "misdirected request");
  const std::string healthy = json_answer("200 OK", kHealthBody);
  struct Case {
    std::string host;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"localhost:8787", true},
      {"LOCALHOST.", true},
      {"127.0.0.2:8787", true},
      {"[::1]:8787", true},
      {"", true},
      {"127.0.0.1", true},
      {"[::ffff:127.0.0.1]:8787", false},
      {"0.0.0.0:8787", false},
      {"example.com", false},
      {"nuvra.invalid:8787", false},
  };
  for (const Case& c : cases) {
    // For the empty case this sends a Host header with no value, which is something other than
    // leaving the header out.
    std::string request = fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\n\r\n", c.host);
    EXPECT_EQ(ask(*port, request), c.passes ? healthy : misdirected) << c.host;
  }
  // The same foreign host that was refused above must now be answered.
  auto with_token = start({}, {{"TAVREL_TOKEN", "secret"}});
  auto token_port = with_token->wait_listening();
  ASSERT_TRUE(token_port);
  EXPECT_EQ(ask(*token_port, "GET /health HTTP/1.1\r\nHost: example.com\r\n\r\n"), healthy);
}

// Sends raw requests and compares every byte of the answers, so header order, CORS lines and
// lengths are fixed here. The same service handles all cases in a row; none of them leaves
// anything behind that the next would see.
TEST_F(TavrelProcessTest, RouterAnswersByteForByte) {
  auto process = start({}, {{"TAVREL_TOKEN", "secret"}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port);
  const std::string bearer = "Authorization: Bearer secret\r\n";
  // The preflight answer for the bridge and webhook paths. It allows the two secret headers of the
  // channel webhooks.
  const std::string preflight_a_tail =
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: "
      "Content-Type, Authorization, X-Nuvra-Channel-Secret-Token, "
      "X-Telegram-Bot-Api-Secret-Token\r\nAccess-Control-Max-Age: 600\r\n";
  // The preflight answer for the /extension paths. It differs from the first in the list of
  // allowed headers, which names the poll and capture headers instead of the webhook secrets.
  const std::string preflight_b_tail =
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\nAccess-Control-Allow-Headers: "
      "Content-Type, Authorization, X-Nuvra-Poll-Wait-Ms, X-Nuvra-Poll-Exclude-Ids, "
      "X-Nuvra-Capture-Operation, X-Nuvra-Capture-Protocol\r\nAccess-Control-Max-Age: 600\r\n";
  const std::string ext_cors =
      "Access-Control-Allow-Origin: chrome-extension://abc\r\nVary: Origin\r\n";
  const std::string bootstrap =
      "<!doctype html><meta charset=\"utf-8\"><title>Nuvra</title><body style=\"font:14px "
      "system-ui;color:#555;display:grid;place-items:center;height:90vh\">Connecting this "
      "browser to Nuvra\u2026</body>";
  // The expected answer below has the number 188 typed in by hand. This makes sure the text above
  // still has that many bytes; the ellipsis in it is one character but three bytes.
  ASSERT_EQ(bootstrap.size(), 188u);
  // `request` and `answer` are complete messages, from the first byte to the close.
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  // The cases also fix which check comes first. An unknown path is 404 without any bearer, and an
  // unknown work-bar name is 404 without the credential. On the bridge a foreign origin gives 403
  // even with the right bearer. Health answers a foreign origin too, but without CORS lines, so a
  // web page cannot read it. The scheme word "Bearer" is case-sensitive and needs its blank.
  const std::vector<Case> cases = {
      {"health from a disallowed origin",
       "GET /health HTTP/1.1\r\nOrigin: http://evil.test\r\n\r\n",
       json_answer("200 OK", kHealthBody)},
      {"health from an allowed origin, normalised",
       "GET /health HTTP/1.1\r\nOrigin:  http://LOCALHOST:1420// \r\n\r\n",
       json_answer("200 OK", kHealthBody,
                   "Access-Control-Allow-Origin: http://LOCALHOST:1420\r\nVary: Origin\r\n")},
      {"HTTP/1.0 request line", "GET /health HTTP/1.0\r\n\r\n", json_answer("200 OK", kHealthBody)},
      {"health takes no query into its path", "GET /health?x=1 HTTP/1.1\r\n\r\n",
       json_answer("200 OK", kHealthBody)},
      {"bridge without bearer", post("/__api/workflow_list", ""),
       text_answer("401 Unauthorized", "unauthorized")},
      {"bridge with the scheme glued",
       post("/__api/workflow_list", "", "Authorization: Bearersecret\r\n"),
       text_answer("401 Unauthorized", "unauthorized")},
      {"bridge with a lower-case scheme",
       post("/__api/workflow_list", "", "Authorization: bearer secret\r\n"),
       text_answer("401 Unauthorized", "unauthorized")},
      {"bridge 401 carries CORS",
       post("/__api/workflow_list", "", "Origin: http://localhost:1420\r\n"),
       text_answer("401 Unauthorized", "unauthorized", kLocalCors)},
      {"bridge from a disallowed origin",
       post("/__api/workflow_list", "", "Origin: http://evil.test\r\n" + bearer),
       text_answer("403 Forbidden", "origin not allowed")},
      {"unknown path", "GET /nothing HTTP/1.1\r\nOrigin: http://localhost:1420\r\n\r\n",
       text_answer("404 Not Found", "not found", kLocalCors)},
      {"live artifacts continue only with a slash",
       "GET /live-artifactsx HTTP/1.1\r\n" + bearer + "\r\n",
       text_answer("404 Not Found", "not found")},
      {"live artifacts need the bearer", "GET /live-artifacts HTTP/1.1\r\n\r\n",
       text_answer("401 Unauthorized", "unauthorized")},
      {"preflight A from an allowed origin",
       "OPTIONS /__api/workflow_list HTTP/1.1\r\nOrigin: http://localhost:1420\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n" +
           std::string(kLocalCors) + preflight_a_tail + "\r\n"},
      {"preflight A from a disallowed origin",
       "OPTIONS /__api/workflow_list HTTP/1.1\r\nOrigin: http://evil.test\r\n\r\n",
       text_answer("403 Forbidden", "origin not allowed")},
      {"preflight A on a webhook path", "OPTIONS /channels/Foo_Bar/webhook HTTP/1.1\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n" + preflight_a_tail +
           "\r\n"},
      {"preflight B from a web page",
       "OPTIONS /extension/pair HTTP/1.1\r\nOrigin: http://evil.test\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n" + preflight_b_tail +
           "\r\n"},
      {"preflight B from an extension",
       "OPTIONS /extension/pair HTTP/1.1\r\nOrigin: chrome-extension://abc/\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n" + ext_cors +
           preflight_b_tail + "\r\n"},
      {"extension route from a web page",
       "GET /extension/health HTTP/1.1\r\nOrigin: https://a.test\r\n\r\n",
       json_answer(
           "403 Forbidden",
           R"({"error":{"code":"origin_not_allowed","message":"origin not allowed"},"ok":false})")},
      {"unknown extension route",
       "DELETE /extension/pair HTTP/1.1\r\nOrigin: chrome-extension://abc\r\n\r\n",
       json_answer(
           "404 Not Found",
           R"({"error":{"code":"not_found","message":"extension route not found"},"ok":false})",
           ext_cors)},
      {"agent bootstrap page", "GET /extension/agent-bootstrap HTTP/1.1\r\n\r\n",
       fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 188\r\nContent-Type: "
                   "text/html; charset=utf-8\r\n\r\n{}",
                   bootstrap)},
      {"other work-bar name without credential", post("/native/work-bar/other", "{}"),
       text_answer("404 Not Found", "unknown Work Bar route")},
      {"work bar without its token, api token ignored",
       post("/native/work-bar/attention", "{}", bearer),
       text_answer("401 Unauthorized", "native Work Bar credential required")},
      {"webhook path without a channel", post("/channels//webhook", "{}"),
       text_answer("404 Not Found", "not found")},
      {"pipelined requests get one answer",
       "GET /health HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n",
       json_answer("200 OK", kHealthBody)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(*port, c.request), c.answer) << c.name;
  }
}

// The work-bar routes take one credential, the token of the descriptor, and only from a caller
// that does not look like a browser. With an empty database the last check gets an empty list from
// the bridge.
TEST_F(TavrelProcessTest, WorkBarCredentialIsTheDescriptorToken) {
  Managed m = start_managed();
  // Everything below would be refused for the wrong reason if the token had not been read, so the
  // test stops here in that case.
  ASSERT_EQ(m.token.size(), 36u);
  const std::string bearer = "Authorization: Bearer " + m.token + "\r\n";
  const std::string refused =
      text_answer("401 Unauthorized", "native Work Bar credential required");
  // The token is right, yet the request is refused because it carries an Origin, which browsers
  // add and a native program does not.
  EXPECT_EQ(ask(m.port, post("/native/work-bar/attention", "{}",
                             "Origin: http://localhost:1420\r\n" + bearer)),
            refused);
  // A Sec-Fetch header is taken as the same sign of a browser.
  EXPECT_EQ(
      ask(m.port, post("/native/work-bar/attention", "{}", "Sec-Fetch-Mode: cors\r\n" + bearer)),
      refused);
  // A wrong token gets the very answer the browser-like requests got, so the caller cannot tell
  // which check failed.
  EXPECT_EQ(ask(m.port, post("/native/work-bar/attention", "{}", "Authorization: Bearer x\r\n")),
            refused);
  // With the credential accepted the body is looked at: an empty one is a bad request here, not an
  // empty argument list. The order matters, as a caller without the token learns nothing about the
  // body.
  EXPECT_EQ(ask(m.port, post("/native/work-bar/attention", "", bearer)),
            text_answer("400 Bad Request", "invalid Work Bar request"));
  EXPECT_EQ(ask(m.port, post("/native/work-bar/attention", "nope", bearer)),
            text_answer("400 Bad Request", "invalid Work Bar request"));
  // Without an api token, the bridge expects the same work-bar token.
  EXPECT_EQ(ask(m.port, post("/__api/workflow_list", "")),
            text_answer("401 Unauthorized", "unauthorized"));
  // The command takes no arguments, so the empty body is fine on the bridge, unlike on the
  // work-bar route above.
  EXPECT_EQ(ask(m.port, post("/__api/workflow_list", "", bearer)), json_answer("200 OK", "[]"));
}

// A token lives as long as the process that made it. Both services run over the same data
// directory, with the second one replacing the descriptor.
TEST_F(TavrelProcessTest, SecondManagedStartRevokesTheFirstToken) {
  Managed first = start_managed();
  const std::string old_token = first.token;
  // Ends the first service the orderly way, through its owner pipe, before the second one starts.
  first.process->close_stdin();
  // Compares an optional with 0, so a service that was still running after 20 seconds fails this
  // as well as one that ended with another code.
  ASSERT_EQ(first.process->wait_for(std::chrono::seconds(20)), 0);
  Managed second = start_managed();
  ASSERT_NE(second.token, old_token);
  // The old token is sent to the new service, which must treat it like any unknown bearer.
  EXPECT_EQ(ask(second.port,
                post("/__api/workflow_list", "", "Authorization: Bearer " + old_token + "\r\n")),
            text_answer("401 Unauthorized", "unauthorized"));
}

// What the command bridge refuses and with which words. The service is unmanaged and has no token,
// so no bearer is needed and the requests get as far as the command itself. The later checks call
// commands that are allowed, to show which body answers them.
TEST_F(TavrelProcessTest, BridgeRefusalsAndArguments) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port);
  // The general refusal, to which the command's name is added exactly as it was sent.
  const std::string allow =
      "tavrel/browser mode is read-only; command is not in the read-only allowlist: ";
  struct Case {
    std::string name;
    std::string command;
    std::string body;
    std::string error;
  };
  // Some groups of writing commands have a refusal of their own instead of the general one. The
  // body is not looked at before the command is admitted: "[1,2]" for a Knowledge write still gets
  // the read-only text. An allowed command without an implementation here has its own message. For
  // arguments, a missing one, null and a wrong type are told apart, and a body that is not an
  // object counts as having no members.
  const std::vector<Case> cases = {
      {"not listed", "workflow_create", "{}", allow + "workflow_create"},
      {"case differs", "Workflow_list", "", allow + "Workflow_list"},
      {"work-bar runner names are not listed", "quick_entry_run_target", "",
       allow + "quick_entry_run_target"},
      {"operations mode commands are not listed", "operations_set_system_mode", "",
       allow + "operations_set_system_mode"},
      {"knowledge write, bad body ignored", "knowledge_base_create", "[1,2]",
       "tavrel/browser mode is read-only for Knowledge mutations"},
      {"plugin write", "plugin_install", "",
       "tavrel/browser mode is read-only for plugin install, review, grant, enable, recovery, and "
       "execution commands"},
      {"hub write", "work_pack_registry_install", "",
       "tavrel/browser mode is read-only for Hub package fetch and component installation"},
      {"note write", "nuvra_note_upsert", "",
       "tavrel/browser mode is read-only for Nuvra Notes mutations"},
      {"mcp call", "mcp_runtime_tool_call", "",
       "tavrel/browser mode is read-only for MCP runtime execution commands"},
      {"no arm", "plugin_import_plan_preview", "",
       "unsupported tavrel command: plugin_import_plan_preview"},
      {"missing run id", "durable_execution_ledger_run_get", "", "missing argument: runId"},
      {"array body has no members", "durable_execution_ledger_run_get", "[\"r\"]",
       "missing argument: runId"},
      {"null run id", "durable_execution_ledger_run_get", R"({"runId":null})",
       "invalid argument runId: invalid type: null, expected a string"},
      {"number run id", "durable_execution_ledger_run_get", R"({"runId":5})",
       "invalid argument runId: invalid type: integer `5`, expected a string"},
  };
  // The path is built from the name as it stands, so the case-sensitive match of "Workflow_list"
  // is really tested.
  for (const Case& c : cases) {
    EXPECT_EQ(ask(*port, post("/__api/" + c.command, c.body)),
              text_answer("500 Internal Server Error", c.error))
        << c.name;
  }
  // A fresh data directory has every migration: a missing run reads as null.
  EXPECT_EQ(ask(*port, post("/__api/durable_execution_ledger_run_get", R"({"runId":"none"})")),
            json_answer("200 OK", "null"));
  // A plugin's activation plan runs the desktop's body: no plugin is installed here.
  EXPECT_EQ(ask(*port, post("/__api/plugin_runtime_capability_activation_plan_disabled",
                            R"({"input":{"pluginId":"acme.none"}})")),
            text_answer("500 Internal Server Error", "plugin not installed: acme.none"));
  // Its record refuses a key given twice, as the desktop's does, instead of acting on the last.
  EXPECT_EQ(ask(*port, post("/__api/plugin_runtime_capability_activation_plan_disabled",
                            R"({"input":{"pluginId":"acme.none","pluginId":"y"}})")),
            text_answer("500 Internal Server Error",
                        "invalid args `input` for command "
                        "`plugin_runtime_capability_activation_plan_disabled`: duplicate field "
                        "`pluginId`"));
  // The WeChat account listing answers through the bridge in its records' own key order, as the
  // desktop does: no account yet.
  EXPECT_EQ(ask(*port, post("/__api/channel_runtime_wechat_account_status", "")),
            json_answer("200 OK",
                        R"([{"channelId":"wechat","accountId":"default",)"
                        R"("readiness":"not_configured","userId":null,"baseUrlConfigured":false,)"
                        R"("tokenPresent":false,"lastSeenAt":null,)"
                        R"("diagnostic":{"classification":"configuration_missing",)"
                        R"("message":"No WeChat account is logged in.","exitCode":null,)"
                        R"("signal":null,"stderrPreview":null}}])"));
  // The table scope audit answers its metadata-only report through the bridge.
  const std::string audit = ask(*port, post("/__api/sqlite_app_db_scope_audit", ""));
  // The report depends on the tables of the schema, so it is checked by some of its parts and not
  // as a whole.
  EXPECT_TRUE(audit.starts_with("HTTP/1.1 200 OK")) << audit;
  // The report's own promise that it holds names and counts but no row values.
  EXPECT_NE(audit.find(R"("redaction":"metadata-only; table names, column names, row counts, and )"
                       R"(scope derivation notes; no row values")"),
            std::string::npos)
      << audit;
  // One table that must be among those reported, as a sign that the list is not empty.
  EXPECT_NE(audit.find(R"("name":"audit_events")"), std::string::npos);
}

// Requests too broken to be answered are dropped: the connection closes with no bytes, and the
// reason goes to the log. These cases are kept apart from the refusals above, which are proper
// HTTP answers.
TEST_F(TavrelProcessTest, RequestsThatGetNoAnswer) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port);
  // `logged` is the part of the log line that names the reason.
  struct Case {
    std::string name;
    std::string request;
    std::string logged;
  };
  // The body limit is 5 MiB: 5 * 1024 * 1024 is 5242880, and the case announces one byte more
  // without sending any, so the refusal comes from the header alone. Line ends must be CRLF; the
  // head with bare LF is invalid. A body that is not JSON is dropped too, even for a command that
  // takes no arguments.
  const std::vector<Case> cases = {
      {"LF-only head", "GET /health HTTP/1.1\nHost: localhost\n\n", "invalid http request"},
      {"negative length", "POST /__api/x HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
       "invalid content-length"},
      {"length with letters", "POST /__api/x HTTP/1.1\r\nContent-Length: 5x\r\n\r\n",
       "invalid content-length"},
      {"empty length", "POST /__api/x HTTP/1.1\r\nContent-Length:\r\n\r\n",
       "invalid content-length"},
      {"body above the limit", "POST /__api/x HTTP/1.1\r\nContent-Length: 5242881\r\n\r\n",
       "request body too large"},
      {"truncated body", "POST /__api/x HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}",
       "truncated request body"},
      {"empty head", "\r\n\r\n", "missing method"},
      {"one word", "GET\r\n\r\n", "missing path"},
      {"head not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", "invalid request header utf8"},
      {"bridge body not JSON", "POST /__api/workflow_list HTTP/1.1\r\nContent-Length: 3\r\n\r\n{x}",
       "invalid json body: "},
  };
  for (const Case& c : cases) {
    // Sent with half_close, which the truncated body needs: with the sending side open the service
    // would go on waiting for the missing eight bytes.
    EXPECT_EQ(ask(*port, c.request, true), "") << c.name;
  }
  // Each refusal is logged with the peer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Read once after a short pause, because the client can see the connection close before the
  // service has written its line.
  const std::string err = process->err();
  for (const Case& c : cases) {
    // The peer's port differs for each connection, so the check stops at the address.
    EXPECT_NE(err.find("[tavrel] 127.0.0.1:"), std::string::npos);
    EXPECT_NE(err.find(c.logged), std::string::npos) << c.name << "\n" << err;
  }
  // "+5" reads as 5; bytes past the length are ignored.
  EXPECT_EQ(ask(*port,
                "POST /__api/durable_execution_ledger_run_get HTTP/1.1\r\n"
                "Content-Length: +2\r\nContent-Length: 2\r\n\r\n{}trailing"),
            text_answer("500 Internal Server Error", "missing argument: runId"));
}

// 600 clients connect and then say nothing. A new client must still be served, which means the
// service cannot let idle connections hold all it has.
TEST_F(TavrelProcessTest, SixHundredIdleConnectionsDoNotStallHealth) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port);
  std::vector<int> idle;
  // Nothing is sent on these, so to the service each is a request whose head has not arrived yet.
  for (int i = 0; i < 600; ++i) {
    int fd = connect_to(*port);
    ASSERT_GE(fd, 0) << i;
    // Kept in a list and left open until the end; closing them earlier would take away the load.
    idle.push_back(fd);
  }
  // Without giving way the answer would wait for the 30 s read deadline of the idle ones.
  const auto asked = Clock::now();
  int fd = connect_to(*port);
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Read directly and not through ask, to have a shorter limit and to start the clock before the
  // connect. Just the bytes are used here.
  auto [answer, closed, answer_reset] =
      nuvra::testing::receive_until_closed(fd, std::chrono::seconds(10));
  // Five seconds is far below the read deadline of the idle connections, so passing means the
  // answer did not wait for one of them to run out.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(answer, json_answer("200 OK", kHealthBody));
  ::close(fd);
  // Released only after the answer was checked.
  for (int idle_fd : idle) ::close(idle_fd);
}

// A request head may not grow without bound. The service has to give up while the head is still
// arriving, since its end never comes.
TEST_F(TavrelProcessTest, HeadOverOneMebibyteIsDropped) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port);
  int fd = connect_to(*port);
  ASSERT_GE(fd, 0);
  // 1 MiB is 1048576 bytes, and the filler alone is 24 more than that. No blank line follows, so
  // the head stays unfinished.
  send_all(fd, "GET /health HTTP/1.1\r\nX-Fill: " + std::string(1048600, 'a'));
  // Dropped without an answer, like the other requests that cannot be read.
  EXPECT_EQ(read_to_close(fd), "");
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The pause above gives the service time to write the reason after closing.
  EXPECT_NE(process->err().find("request too large"), std::string::npos);
}

// The desktop's end, even a crash, closes its end of the pipe. A managed tavrel must then stop,
// and must not be held up by a request in progress.
TEST_F(TavrelProcessTest, OwnerPipeClosedEndsTheServiceMidRequest) {
  Managed m = start_managed();
  int fd = connect_to(m.port);
  ASSERT_GE(fd, 0);
  // Announces 100 body bytes and sends one. The service is now in the middle of reading this
  // request and would be for some time.
  send_all(fd, "POST /__api/workflow_list HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  m.process->close_stdin();
  // A clean exit with code 0, well before the unfinished request could have been completed. An
  // empty result for a process still running fails the comparison too.
  EXPECT_EQ(m.process->wait_for(std::chrono::seconds(10)), 0) << m.process->err();
  ::close(fd);
  // The reason is logged, so that a vanished service can be told from a crashed one.
  EXPECT_NE(m.process->err().find("[tavrel] Desktop owner pipe closed; stopping managed bridge\n"),
            std::string::npos);
}

// A tavrel started from a shell or as a service may well have no standard input. Its end must mean
// nothing there, in contrast to the managed case.
TEST_F(TavrelProcessTest, UnmanagedIgnoresItsStandardInput) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port);
  process->close_stdin();
  // An empty result is the good one here: the process was still running after 300 ms.
  EXPECT_FALSE(process->wait_for(std::chrono::milliseconds(300)).has_value());
  // Still alive and still answering.
  EXPECT_EQ(ask(*port, "GET /health HTTP/1.1\r\n\r\n"), json_answer("200 OK", kHealthBody));
}

// A run made by another program, pembril, must be readable over the bridge. Pembril is killed once
// it reports the run as prepared, so what the bridge shows comes from storage and not from a live
// process.
TEST_F(TavrelProcessTest, BridgeReadsAPembrilRun) {
  const std::string run_id = "tavrel-probe-run";
  // Pembril writes this file when the run is in place; its appearance is the signal to go on, and
  // its content is not read.
  const fs::path ready = temp_path() / "ready.json";
  // Built before the fork for the same reason as in Tavrel: the child should have little left to
  // do before the exec.
  const nuvra::testing::PreparedExec exec(NUVRA_PEMBRIL_PATH, {"prepare"},
                                          {{"NUVRA_DATA_DIR", data_dir().string()},
                                           {"NUVRA_WORK_ROOT", work_root().string()},
                                           {"NUVRA_EXECUTION_PROBE_RUN_ID", run_id},
                                           {"NUVRA_EXECUTION_PROBE_READY_PATH", ready.string()}});
  // A plain fork and not a Tavrel object, as this program needs no pipe and its log is not looked
  // at.
  pid_t probe = ::fork();
  if (probe == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    exec.run();
  }
  auto deadline = Clock::now() + kStartLimit;
  // Leaves the loop on the file or on the deadline. Which of the two it was is checked after the
  // child has been killed and reaped, so a failure leaves no stray process.
  while (!fs::exists(ready) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(probe, SIGKILL);
  ::waitpid(probe, nullptr, 0);
  ASSERT_TRUE(fs::exists(ready));

  // Started after the run exists and after its writer is gone.
  Managed m = start_managed();
  const std::string answer = ask(
      m.port, post("/__api/durable_execution_ledger_run_get", R"({"runId":")" + run_id + R"("})",
                   "Authorization: Bearer " + m.token + "\r\n"));
  const std::string head = "HTTP/1.1 200 OK\r\n";
  ASSERT_TRUE(answer.starts_with(head)) << answer;
  // Everything after the first blank line; the 4 is the length of the two CRLFs.
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  auto detail = nuvra::json::parse(body);
  ASSERT_TRUE(detail) << body;
  const auto& run = detail->at("run").as_object();
  EXPECT_EQ(run.at("id").as_string(), run_id);
  // Nobody finished the run, since its program was killed, so the stored state is still the one it
  // had.
  EXPECT_EQ(run.at("state").as_string(), "running");
  // A run of its own: no parent and no children, which must read as null and as an empty list
  // rather than be left out.
  EXPECT_TRUE(detail->at("parent").is_null());
  EXPECT_TRUE(detail->at("children").as_array().empty());
  EXPECT_EQ(detail->at("redaction").as_string(), "identity_scope_state_only");
  // The detail and its run summary answer in their own key order (the reader keeps the text's
  // order), and nothing beyond the summary leaves the ledger.
  const auto keys = [](const boost::json::object& o) {
    // Joins the keys in the order they have in the text, each followed by a blank, so that one
    // string comparison checks names, number and order.
    std::string out;
    for (const auto& member : o) out += std::string(member.key()) + " ";
    return out;
  };
  // `object` points into the parsed answer, which lives until the end of the test.
  struct Order {
    std::string what;
    const boost::json::object* object;
    std::string keys;
  };
  // Records keep their declared key order on the bridge, where other answers are sorted. "run"
  // comes first here, although "children" would in a sorted one.
  const std::vector<Order> orders = {
      {"detail", &detail->as_object(), "run parent children redaction "},
      {"run summary", &run,
       "id kind ownerKind ownerId rootRunId parentRunId tenantId companyId projectId roleId "
       "workflowId state stateVersion terminalVerdict errorCode createdAt updatedAt startedAt "
       "finishedAt "},
  };
  for (const Order& o : orders) EXPECT_EQ(keys(*o.object), o.keys) << o.what << ": " << body;
  // The same order once more on the raw text, without the reader in between.
  EXPECT_TRUE(body.starts_with(R"({"run":{"id":"tavrel-probe-run","kind":)")) << body;
  // The run has more on record than its summary. Neither word may appear anywhere in the answer,
  // as a key or inside a value.
  EXPECT_EQ(body.find("context"), std::string::npos);
  EXPECT_EQ(body.find("Policy"), std::string::npos);
}

}  // namespace

namespace {

// Leases of browser tasks do not outlive the service that gave them. A state file left by an
// earlier run is changed at start-up: the leases are ended, and the pairing stays.
TEST_F(TavrelProcessTest, StartupResetsBrowserTaskLeasesAndKeepsTheRest) {
  const fs::path folder = data_dir() / "state" / "extension";
  fs::create_directories(folder);
  // Two leases, one of them active and of the current epoch, and settings with keys the record
  // does not know. The text is written by hand to be independent of the service's writer.
  std::ofstream(folder / "state.json")
      << R"({"schemaVersion":1,"sessionId":"nxs-1","extensionInstalled":true,"paired":true,)"
      << R"("grants":[],"snapshotCount":0,"taskLeaseEpoch":"epoch-7",)"
      << R"("taskLeases":[{"leaseId":"a","taskId":"t","runId":"r","bridgeSessionId":"s",)"
      << R"("epoch":"epoch-7","active":true},{"leaseId":"b","taskId":"t2","runId":"r2",)"
      << R"("bridgeSessionId":"s","epoch":"epoch-6","active":false}],)"
      << R"("desktopSettings":{"zz":1,"aa":2}})";
  auto process = start({});
  ASSERT_TRUE(process->wait_listening()) << process->err();
  // Read once the service is listening; the reset must be done by then, before a first request
  // could use an old lease.
  const std::string text = read_file(folder / "state.json");
  auto state = nuvra::json::parse(text);
  ASSERT_TRUE(state) << text;
  // The epoch is cleared along with the leases, so that no worker can match it by chance.
  EXPECT_TRUE(state->at("taskLeaseEpoch").is_null());
  // The lease is switched off but stays in the list.
  EXPECT_FALSE(state->at("taskLeases").as_array()[0].at("active").as_bool());
  // The pairing survives a restart; the user need not pair again.
  EXPECT_EQ(state->at("sessionId").as_string(), "nxs-1");
  // Records are written in their own key order; keys they do not name are skipped.
  EXPECT_LT(text.find("schemaVersion"), text.find("sessionId"));
  EXPECT_EQ(text.find("\"zz\""), std::string::npos);
  // The settings come back as a complete record of six members whatever the file held; the unknown
  // ones are gone.
  EXPECT_EQ(state->at("desktopSettings").as_object().size(), 6u);
  // Changes to the state go through a lock file beside it, which stays there afterwards.
  EXPECT_TRUE(fs::exists(folder / "state.lock"));
}

// The reset changes a state that is there; it must not create one on a machine where the extension
// was never used.
TEST_F(TavrelProcessTest, NoExtensionStateMeansNoReset) {
  auto process = start({});
  ASSERT_TRUE(process->wait_listening());
  EXPECT_FALSE(fs::exists(data_dir() / "state" / "extension" / "state.json"));
}

}  // namespace

namespace {

// The descriptor is meant for a desktop on the same machine over loopback. Bound to all addresses
// the service still runs, as it has a token, but publishes nothing, and the work-bar routes then
// have no valid credential at all.
TEST_F(TavrelProcessTest, ManagedOnANonLoopbackAddressPublishesNoDescriptor) {
  auto process = start({"--desktop-managed", std::string(kOwner)},
                       {{"TAVREL_BIND", "0.0.0.0:0"}, {"TAVREL_TOKEN", "secret"}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  EXPECT_FALSE(fs::exists(descriptor_path()));
  // The listening line says how requests are checked; here by the configured token.
  EXPECT_NE(process->err().find("(auth=token, "), std::string::npos);
  // The API token opens the bridge but is no substitute for the work-bar credential.
  EXPECT_EQ(
      ask(*port, post("/native/work-bar/attention", "{}", "Authorization: Bearer secret\r\n")),
      text_answer("401 Unauthorized", "native Work Bar credential required"));
}

// A work bar that cannot be offered must not keep the rest of the service from running.
TEST_F(TavrelProcessTest, UnwritableDescriptorFolderLeavesTheWorkBarClosed) {
  fs::create_directories(data_dir() / "state");
  // A plain file where the folder should be makes the creation of the descriptor fail, and does so
  // for root as well, which taking away permissions would not.
  std::ofstream(data_dir() / "state" / "runtime") << "not a folder";
  auto process = start({"--desktop-managed", std::string(kOwner)});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  // The start goes on with a warning in the log.
  EXPECT_NE(process->err().find("[tavrel] native Work Bar bridge unavailable: "), std::string::npos)
      << process->err();
  // Without a published token no bearer can be right, so the route stays closed instead of open to
  // all.
  EXPECT_EQ(ask(*port, post("/native/work-bar/attention", "{}", "Authorization: Bearer x\r\n")),
            text_answer("401 Unauthorized", "native Work Bar credential required"));
  // With no token at all, the bridge needs no bearer.
  EXPECT_EQ(ask(*port, post("/__api/workflow_list", "")), json_answer("200 OK", "[]"));
}

}  // namespace

namespace {

// An extension's origin, which the /extension routes accept from any extension id; the capture
// routes are stricter and need the id in kCaptureOrigin.
constexpr std::string_view kExtOrigin = "Origin: chrome-extension://abc\r\n";

// The JSON body of an answer, or null when it has none that parses.
boost::json::value answer_body(const std::string& answer) {
  // Gives null and not a failure for a dropped request or a plain-text answer, so that a test can
  // print the raw text. Tests that read members of the result should check is_object first, since
  // at() throws on null.
  const std::size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return nullptr;
  auto parsed = nuvra::json::parse(std::string_view(answer).substr(at + 4));
  return parsed ? *parsed : boost::json::value(nullptr);
}

// Without a CRLF the whole text comes back, which leaves "<connect failed>" readable in a failure
// message.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string ext_post(std::string_view path, std::string_view body, std::string_view bearer = "") {
  // `bearer` is the complete header value with its scheme, as in "Bearer nxs-...", so that wrong
  // schemes can be sent too. capture_post, further down, takes the bare token instead.
  std::string headers(kExtOrigin);
  if (!bearer.empty()) headers += fmt::format("Authorization: {}\r\n", bearer);
  return post(path, body, headers);
}

// The life of one pairing with a configured pairing token: refusals before it, two pairings in a
// row, heartbeats with and without a usable tab, and the end by unpairing. The order matters,
// since each step relies on the state the one before left.
TEST_F(TavrelProcessTest, ExtensionPairsHeartbeatsAndUnpairsOverLoopback) {
  // The blanks around the configured token are not part of it; the pairing below succeeds with
  // different blanks around the same word.
  auto process = start({}, {{"TAVREL_EXTENSION_PAIRING_TOKEN", " pair-secret "}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string ext_cors =
      "Access-Control-Allow-Origin: chrome-extension://abc\r\nVary: Origin\r\n";
  // Refusals of the /extension routes are JSON with sorted keys, and they carry the CORS lines so
  // that the extension can read the reason.
  const auto refusal = [&](std::string_view status, std::string_view code,
                           std::string_view message) {
    return json_answer(
        status,
        fmt::format(R"({{"error":{{"code":"{}","message":"{}"}},"ok":false}})", code, message),
        ext_cors);
  };

  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  // All sent before anything is paired. A code that is not text is passed over and the token rule
  // applies. The bearer cases separate a missing header, one of another form, and a well-formed
  // one with an unknown token; a scheme followed by blanks alone counts as another form.
  const Case before_pairing[] = {
      {"no pairing token", ext_post("/extension/pair", "{}"),
       refusal("401 Unauthorized", "pairing_token_mismatch", "pairing token rejected")},
      {"wrong pairing token", ext_post("/extension/pair", R"({"pairingToken":"nope"})"),
       refusal("401 Unauthorized", "pairing_token_mismatch", "pairing token rejected")},
      {"a numeric bootstrap code falls to the token rule",
       ext_post("/extension/pair", R"({"agentBootstrapCode":5})"),
       refusal("401 Unauthorized", "pairing_token_mismatch", "pairing token rejected")},
      {"unknown agent bootstrap code",
       ext_post("/extension/pair", R"({"agentBootstrapCode":"zzz"})"),
       refusal("401 Unauthorized", "agent_bootstrap_code_invalid",
               "agent bootstrap code rejected")},
      {"heartbeat without a bearer", ext_post("/extension/heartbeat", ""),
       refusal("401 Unauthorized", "missing_bearer", "Authorization Bearer required")},
      {"lower-case scheme", ext_post("/extension/heartbeat", "", "bearer x"),
       refusal("401 Unauthorized", "invalid_bearer", "Authorization must be Bearer")},
      {"Basic scheme", ext_post("/extension/unpair", "", "Basic eA=="),
       refusal("401 Unauthorized", "invalid_bearer", "Authorization must be Bearer")},
      {"Bearer and spaces only", ext_post("/extension/unpair", "", "Bearer   "),
       refusal("401 Unauthorized", "invalid_bearer", "Authorization must be Bearer")},
      {"unknown token before any pairing", ext_post("/extension/heartbeat", "", "Bearer nxs-x"),
       refusal("401 Unauthorized", "not_paired", "extension is not paired")},
  };
  for (const Case& c : before_pairing) EXPECT_EQ(ask(*port, c.request), c.answer) << c.name;
  // Broken JSON gets an answer here, unlike on the command bridge, where the connection is
  // dropped. The parser's own words follow the fixed beginning and are left open.
  const std::string bad_json = ask(*port, ext_post("/extension/pair", "{oops"));
  EXPECT_EQ(status_line(bad_json), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(
      answer_body(bad_json).at("error").at("message").as_string().starts_with("invalid json: "));

  // Pairs as a browser would and returns the session id. The body has numbers written as text with
  // a sign, and blanks around the texts, to show below how they are stored.
  const auto pair = [&] {
    const std::string answer =
        ask(*port, ext_post("/extension/pair",
                            R"({"pairingToken":"  pair-secret\t","extensionVersion":"1.4",)"
                            R"("browserFamily":"chrome","extensionId":" ext ","tabId":"+3",)"
                            R"("windowId":"-5"})"));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    boost::json::value body = answer_body(answer);
    EXPECT_EQ(body.at("bridgeApiVersion"), boost::json::value("v1"));
    return std::string(body.at("sessionId").as_string());
  };
  const std::string first = pair();
  // The second pairing replaces the first session; both ids are kept to test the old one.
  const std::string session = pair();
  // "nxs-" and a UUID: 4 + 36 characters.
  ASSERT_EQ(session.size(), 40u);
  EXPECT_TRUE(session.starts_with("nxs-"));
  const fs::path state_file = data_dir() / "state" / "extension" / "state.json";
  // Read from the file and not from an answer: this is what a later start would find.
  auto stored = nuvra::json::parse(read_file(state_file));
  ASSERT_TRUE(stored);
  const auto& descriptor = stored->at("browserTargetDescriptor");
  // "+3" and "-5" were sent as text and are stored as numbers; a window id may be negative, while
  // for a tab it may not, as the heartbeats below show.
  EXPECT_EQ(descriptor.at("tabId"), boost::json::value(3));
  EXPECT_EQ(descriptor.at("windowId"), boost::json::value(-5));
  EXPECT_EQ(descriptor.at("extensionId"), boost::json::value("ext"));
  // Nothing in the pairing body said which browser profile this is.
  EXPECT_FALSE(descriptor.at("profileResolved").as_bool());

  // A new pairing ends the earlier session at once.
  EXPECT_EQ(ask(*port, ext_post("/extension/heartbeat", "", "Bearer " + first)),
            refusal("401 Unauthorized", "session_mismatch", "session id mismatch"));

  // The session's first heartbeat, with a tab that can be bound. The blanks in its address and
  // title are there on purpose.
  const std::string beat = ask(
      *port,
      ext_post("/extension/heartbeat",
               R"({"browserFamily":"edge","currentTab":{"tabId":"+7","url":" https://a.test/p ",)"
               R"("title":" Page "}})",
               "Bearer " + session));
  ASSERT_EQ(status_line(beat), "HTTP/1.1 200 OK") << beat;
  boost::json::value b = answer_body(beat);
  // The tab's address is echoed as it was sent, while the binding below holds it trimmed.
  EXPECT_EQ(b.at("currentTabUrl"), boost::json::value(" https://a.test/p "));
  // No grant of the user's: only the product domain's fixed one, always active.
  ASSERT_EQ(b.at("activeGrants").as_array().size(), 1u) << b;
  EXPECT_EQ(b.at("activeGrants").at(0).at("id"),
            boost::json::value(nuvra::domain::browser_extension::kFixedDomainGrantId));
  const auto& binding = b.at("tabBinding");
  // The signed text "+7" has become the number 7.
  EXPECT_EQ(binding.at("browserTabId"), boost::json::value(7));
  EXPECT_EQ(binding.at("url"), boost::json::value("https://a.test/p"));
  EXPECT_EQ(binding.at("title"), boost::json::value("Page"));
  // The binding belongs to the pairing session; its id is the one in the bearer.
  EXPECT_EQ(binding.at("providerSessionId"), boost::json::value(session));
  // The binding context falls back to the local default company.
  EXPECT_TRUE(binding.at("organizationId").is_string()) << beat;
  EXPECT_TRUE(b.at("harnessHeartbeat").is_object());

  // `binds` says whether the heartbeat's tab is good enough for a binding: a whole number of at
  // least 0, as the refused -1 and 1.5 show, and an address that is not blank.
  const struct {
    std::string body;
    bool binds;
  } tabs[] = {{"", false},
              {R"({"currentTab":{"tabId":"-1","url":"https://a.test"}})", false},
              {R"({"currentTab":{"tabId":1.5,"url":"https://a.test"}})", false},
              {R"({"currentTab":{"tabId":2,"url":"   "}})", false},
              {R"({"currentTab":{"tabId":2,"url":"https://b.test"}})", true}};
  for (const auto& t : tabs) {
    boost::json::value got =
        answer_body(ask(*port, ext_post("/extension/heartbeat", t.body, "Bearer " + session)));
    // A heartbeat with an unusable tab is still a good heartbeat. It is answered as usual, just
    // without a binding.
    ASSERT_TRUE(got.is_object()) << t.body;
    EXPECT_EQ(got.at("tabBinding").is_object(), t.binds) << t.body;
    // With no body at all there is no address to echo either.
    if (t.body.empty()) {
      EXPECT_TRUE(got.at("currentTabUrl").is_null());
    }
  }

  // The body of an unpair request is not read; "ignored" is not even JSON.
  EXPECT_EQ(ask(*port, ext_post("/extension/unpair", "ignored", "Bearer " + session)),
            json_answer("200 OK", R"({"ok":true})", ext_cors));
  // After the unpairing the answer is "not_paired" and no longer "session_mismatch", as there is
  // no session left to compare with.
  EXPECT_EQ(ask(*port, ext_post("/extension/heartbeat", "", "Bearer " + session)),
            refusal("401 Unauthorized", "not_paired", "extension is not paired"));
  stored = nuvra::json::parse(read_file(state_file));
  ASSERT_TRUE(stored);
  // The bindings go with the session they belonged to.
  EXPECT_EQ(stored->at("tabBindings"), boost::json::array());
  // What was learned about the extension itself stays on record.
  EXPECT_EQ(stored->at("extensionVersion"), boost::json::value("1.4"));
}

// The browser an agent drives pairs with a code that works once, prepared by the desktop, and then
// has a session apart from the user's own browser.
TEST_F(TavrelProcessTest, AgentBrowserRedeemsItsBootstrapCodeOnce) {
  const fs::path folder = data_dir() / "state" / "extension";
  fs::create_directories(folder);
  // What the desktop would have written. The file holds a digest of the code and not the code
  // itself, and an expiry far enough away never to matter.
  std::ofstream(folder / "agent_instance.json")
      << R"({"instance":null,"bootstrapDigest":")" << nuvra::sha256_hex_of_bytes("boot-1")
      << R"(","bootstrapExpiresAt":"2200-01-01T00:00:00+00:00","lastActivityAt":null,)"
      << R"("siteGrants":[],"handoffs":[]})";
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  // The code is sent with blanks around it, and must still match the digest of the bare "boot-1".
  const std::string pair_body = R"({"agentBootstrapCode":" boot-1 ","browserFamily":"chromium"})";
  const std::string answer = ask(*port, ext_post("/extension/pair", pair_body));
  ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
  boost::json::value body = answer_body(answer);
  EXPECT_EQ(body.at("instanceRole"), boost::json::value("agent_browser"));
  const std::string token(body.at("sessionId").as_string());
  // An agent's session has its own prefix, "nxa-" where a user's browser gets "nxs-".
  EXPECT_TRUE(token.starts_with("nxa-"));
  // The same request a second time: the code was used up by the first.
  EXPECT_EQ(status_line(ask(*port, ext_post("/extension/pair", pair_body))),
            "HTTP/1.1 401 Unauthorized");

  boost::json::value beat = answer_body(ask(
      *port, ext_post("/extension/heartbeat", R"({"extensionVersion":"9"})", "Bearer " + token)));
  // The bearer alone tells the service that this is the agent's browser; the heartbeat does not
  // say so.
  EXPECT_EQ(beat.at("instanceRole"), boost::json::value("agent_browser")) << beat;
  // With the agent paired, an unknown token is a mismatch, not an unpaired extension.
  EXPECT_EQ(answer_body(ask(*port, ext_post("/extension/heartbeat", "", "Bearer other")))
                .at("error")
                .at("code"),
            boost::json::value("session_mismatch"));
  // Ends the agent's session, after which its token is as unknown as any other.
  EXPECT_EQ(status_line(ask(*port, ext_post("/extension/unpair", "", "Bearer " + token))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(answer_body(ask(*port, ext_post("/extension/heartbeat", "", "Bearer " + token)))
                .at("error")
                .at("code"),
            boost::json::value("not_paired"));
}

// Grants decide on which sites the extension may work. They are created, refused with a reason,
// shown in the heartbeat while active, and kept in the listing after they were revoked.
TEST_F(TavrelProcessTest, ExtensionGrantsAreCreatedListedAndRevoked) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  EXPECT_EQ(
      answer_body(ask(*port, "GET /extension/grants HTTP/1.1\r\n\r\n")).at("error").at("code"),
      boost::json::value("missing_bearer"));
  // Without a configured pairing token any caller may pair, with any JSON body.
  for (std::string_view body : {"null", "[]"}) {
    EXPECT_EQ(status_line(ask(*port, ext_post("/extension/pair", body))), "HTTP/1.1 200 OK");
  }
  // The third pairing of this test, and the one whose session counts; the two before were there
  // for their odd bodies.
  const std::string session(
      answer_body(ask(*port, ext_post("/extension/pair", "{}"))).at("sessionId").as_string());
  const std::string bearer = "Bearer " + session;

  // The request body, and the values the stored grant must then have.
  struct Made {
    std::string body;
    std::string domain;
    std::string grant_type;
    std::string category;
  };
  // The domain is trimmed but keeps its letter case. A grant type that is not text falls back to
  // "allow-once", whereas an empty text is taken as it is. The category falls back to reading the
  // current page. An expiry that cannot be read does not stop the grant from being stored.
  const Made made[] = {
      {R"({"domain":"  WWW.Ex.com ","grantType":5})", "WWW.Ex.com", "allow-once",
       "current_page_read"},
      {R"({"domain":"b.test","grantType":"","permissionCategory":"file_transfer",)"
       R"("expiresAt":"not a time"})",
       "b.test", "", "file_transfer"},
  };
  std::vector<std::string> ids;
  for (const Made& m : made) {
    boost::json::value got = answer_body(ask(*port, ext_post("/extension/grants", m.body, bearer)));
    ASSERT_TRUE(got.is_object()) << m.body;
    const auto& grant = got.at("grant");
    // The number of members is fixed, so that a new one does not reach the extension unnoticed.
    EXPECT_EQ(grant.as_object().size(), 11u);
    EXPECT_EQ(grant.at("domain"), boost::json::value(m.domain));
    EXPECT_EQ(grant.at("grantType"), boost::json::value(m.grant_type));
    EXPECT_EQ(grant.at("permissionCategory"), boost::json::value(m.category));
    // The answer tells where company and project came from both beside the grant and inside it;
    // the two must agree.
    EXPECT_EQ(got.at("contextSource"), grant.at("contextSource"));
    // Kept in the order of creation, which the heartbeat and the listing are compared with below.
    ids.emplace_back(grant.at("id").as_string());
    EXPECT_TRUE(ids.back().starts_with("nxg-"));
  }
  // An empty `message` means that the wording is not compared, as for the parser's own text on an
  // empty body.
  const struct {
    std::string request;
    std::string code;
    std::string message;
  } refused[] = {
      {ext_post("/extension/grants", R"({"domain":"  "})", bearer), "bad_request",
       "domain is required"},
      {ext_post("/extension/grants", "", bearer), "bad_request", ""},
      {ext_post("/extension/grants/revoke", "", bearer), "grant_revoke_failed",
       "grantId or domain is required"},
      {ext_post("/extension/grants/revoke", R"({"domain":"b.test/x"})", bearer),
       "grant_revoke_failed", "domain is invalid"},
  };
  for (const auto& r : refused) {
    const std::string answer = ask(*port, r.request);
    // A refusal by the grant store is a bad request too; the code tells the two apart.
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << r.request;
    boost::json::value body = answer_body(answer);
    EXPECT_EQ(body.at("error").at("code"), boost::json::value(r.code)) << r.request;
    if (!r.message.empty()) {
      EXPECT_EQ(body.at("error").at("message"), boost::json::value(r.message)) << r.request;
    }
  }

  // Only the first grant is active (the second's expiry does not parse), then the fixed one.
  boost::json::value beat = answer_body(ask(*port, ext_post("/extension/heartbeat", "", bearer)));
  ASSERT_EQ(beat.at("activeGrants").as_array().size(), 2u) << beat;
  EXPECT_EQ(beat.at("activeGrants").at(0).at("id"), boost::json::value(ids[0]));
  EXPECT_EQ(beat.at("activeGrants").at(1).at("id"),
            boost::json::value(nuvra::domain::browser_extension::kFixedDomainGrantId));

  // The id is sent with blanks around it and must still be found.
  const std::string revoke = fmt::format(R"({{"grantId":" {} "}})", ids[0]);
  boost::json::value first =
      answer_body(ask(*port, ext_post("/extension/grants/revoke", revoke, bearer)));
  // The count tells a caller whether anything changed. Revoking the same grant again is no error;
  // it just gives 0.
  EXPECT_EQ(first.at("revokedCount"), boost::json::value(1));
  boost::json::value again =
      answer_body(ask(*port, ext_post("/extension/grants/revoke", revoke, bearer)));
  EXPECT_EQ(again.at("revokedCount"), boost::json::value(0));
  const std::string listing =
      ask(*port, fmt::format("GET /extension/grants HTTP/1.1\r\n{}Authorization: {}\r\n\r\n",
                             kExtOrigin, bearer));
  boost::json::value items = answer_body(listing).at("items");
  // Two made here and the fixed one. The revoked grant is still listed, with the time it was
  // revoked.
  ASSERT_EQ(items.as_array().size(), 3u) << listing;  // and the fixed grant, last
  EXPECT_TRUE(items.at(0).at("revokedAt").is_string());
  EXPECT_TRUE(items.at(1).at("revokedAt").is_null());
  EXPECT_EQ(items.at(2).at("id"),
            boost::json::value(nuvra::domain::browser_extension::kFixedDomainGrantId));
}

std::string ext_get(std::string_view path, std::string_view bearer = "",
                    std::string_view headers = "") {
  // Ends with the blank line that closes the head, so `headers` must hold whole lines or be empty.
  // As in ext_post, `bearer` is the full header value.
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", path, kExtOrigin);
  if (!bearer.empty()) head += fmt::format("Authorization: {}\r\n", bearer);
  return head + std::string(headers) + "\r\n";
}

namespace bx = nuvra::domain::browser_extension;

// Pairs a user browser (no pairing token configured) and gives its bearer header value.
std::string pair_bearer(int port) {
  // Relies on the service having no pairing token set, in which case an empty object is enough. It
  // throws if the pairing was refused, as there is then no session id to read.
  const boost::json::value paired = answer_body(ask(port, ext_post("/extension/pair", "{}")));
  return "Bearer " + std::string(paired.at("sessionId").as_string());
}

// What the desktop program admits for the extension, written through the same ledger.
std::string admit_invocation(std::string capability, std::optional<std::string> role = {},
                             std::string category = "current_page_interaction") {
  // Writes into the data directory directly from this process, so a running service must notice
  // the new file by itself. The address and tab given here turn up again in several expected
  // results, where the service fills them in from the invocation.
  bx::InvocationAdmission a;
  a.capability_id = std::move(capability);
  a.permission_category = std::move(category);
  // Without a role the invocation goes to the user's browser; with "agent_browser" the user's
  // browser may not take it.
  a.target_instance_role = std::move(role);
  a.url = "https://example.test/page";
  a.browser_tab_id = 41;
  auto r = bx::admit_browser_extension_invocation(a);
  EXPECT_TRUE(r) << r.error().text();
  // An empty id after a failed admission; the expectation above has reported it by then.
  return r ? r->invocation_id : "";
}

// Health is open to everyone, but how much it tells depends on the bearer. Strangers get a
// shortened readiness, the paired browser and the holder of the API token the full one.
TEST_F(TavrelProcessTest, ExtensionHealthChoosesItsReadinessForm) {
  auto process = start({}, {{"TAVREL_TOKEN", "read-secret"}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const auto health = [&](std::string_view bearer) {
    return answer_body(ask(*port, ext_get("/extension/health", bearer)));
  };
  // No bearer, nothing paired yet. The status is there even in the shortened form, so the
  // extension can show what to do next.
  boost::json::value bare = health("");
  EXPECT_EQ(bare.at("readiness").at("redacted"), boost::json::value(true)) << bare;
  EXPECT_EQ(bare.at("readiness").at("status"), boost::json::value("not-ready"));
  EXPECT_EQ(bare.at("paired"), boost::json::value(false));
  // The program's version, written out; it has to follow when the version changes.
  EXPECT_EQ(bare.at("nuvraVersion"), boost::json::value("2.9.30"));

  const std::string session(
      answer_body(ask(*port, ext_post("/extension/pair", "{}"))).at("sessionId").as_string());
  boost::json::value paired = health("Bearer " + session);
  EXPECT_EQ(paired.at("paired"), boost::json::value(true));
  // The mark is left out of the full form and not set to false.
  EXPECT_FALSE(paired.at("readiness").as_object().contains("redacted")) << paired;
  EXPECT_EQ(paired.at("readiness").at("status"), boost::json::value("ready"));
  // The service's read token reads everything but is no browser.
  boost::json::value token = health("Bearer read-secret");
  EXPECT_EQ(token.at("paired"), boost::json::value(false));
  EXPECT_FALSE(token.at("readiness").as_object().contains("redacted"));
  // An unknown session is no error here: it gets the same shortened answer as no bearer at all.
  boost::json::value stale = health("Bearer nxs-old");
  EXPECT_EQ(stale.at("paired"), boost::json::value(false));
  EXPECT_EQ(stale.at("readiness").at("redacted"), boost::json::value(true));

  // A heartbeat 90 s old is fresh, 91 s old is stale.
  const fs::path state = data_dir() / "state" / "extension" / "state.json";
  // Each age stays about five seconds off the limit, so that the time between writing the file and
  // the request cannot move it to the other side.
  for (const auto& [age, status] : {std::pair{85, "ready"}, {96, "paired-but-heartbeat-stale"}}) {
    auto doc = nuvra::json::parse(read_file(state));
    ASSERT_TRUE(doc);
    // The heartbeat is made older by editing the stored state. The next request must see it, so
    // health cannot work from a copy in memory.
    doc->as_object()["lastHeartbeatAt"] =
        nuvra::format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(age));
    nuvra::testing::write_file(state, nuvra::json::write(*doc));
    EXPECT_EQ(health("").at("readiness").at("status"), boost::json::value(status)) << age;
  }

  // At most the 20 newest invocations are counted.
  for (int i = 0; i < 25; ++i) admit_invocation("browser.click");
  // 25 are waiting and 20 are reported: the count is taken over the newest ones and is no exact
  // total.
  EXPECT_EQ(health("").at("readiness").at("pendingInvocationCount"), boost::json::value(20));
}

// The way of an invocation: polled, acknowledged, then closed with a result or an error. On the
// way stand the refusals for an invocation of another browser, of nobody, or in the wrong state.
TEST_F(TavrelProcessTest, ExtensionInvocationsArePolledAckedAndClosed) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  const auto poll = [&](std::string_view headers) {
    return answer_body(ask(*port, ext_get("/extension/invocations/poll", bearer, headers)));
  };
  // A wait of 0 makes the poll answer at once; otherwise it stays open until there is something to
  // hand out or its time is over.
  boost::json::value empty = poll("x-nuvra-poll-wait-ms: 0\r\n");
  EXPECT_TRUE(empty.at("invocation").is_null()) << empty;
  EXPECT_TRUE(empty.at("taskLeaseState").is_object());

  const std::string click = admit_invocation("browser.click");
  // Admitted after the click and meant for the agent's browser, to see that the poll passes it
  // over and that an acknowledgement is refused.
  const std::string agent_only = admit_invocation("browser.click", "agent_browser");
  boost::json::value got = poll("x-nuvra-poll-wait-ms: 0\r\nx-nuvra-worker-epoch: w1\r\n");
  EXPECT_EQ(got.at("invocation").at("invocationId"), boost::json::value(click)) << got;
  // The worker's epoch from the header becomes the epoch of the lease state.
  EXPECT_EQ(got.at("taskLeaseState").at("epoch"), boost::json::value("w1"));

  // A list of 101 ids, which is refused as too long. The other two bad lists hold an empty id and
  // text that is no JSON.
  std::string many = "[";
  for (int i = 0; i < 101; ++i) many += fmt::format("{}\"id{}\"", i ? "," : "", i);
  many += "]";
  for (const std::string& bad : {many, std::string(R"([""])"), std::string("nope")}) {
    // No wait header is sent here: the exclusions are checked before any waiting starts.
    boost::json::value refused = poll("x-nuvra-poll-exclude-ids: " + bad + "\r\n");
    EXPECT_EQ(refused.at("error").at("message"),
              boost::json::value("invalid invocation exclusions"));
  }
  EXPECT_TRUE(
      poll(fmt::format("x-nuvra-poll-wait-ms: 0\r\nx-nuvra-poll-exclude-ids: [\"{}\"]\r\n", click))
          .at("invocation")
          .is_null());

  // `id` goes into the path unescaped, which lets a case send an empty one.
  const auto call = [&](std::string_view id, std::string_view what, std::string_view body) {
    return ask(*port,
               ext_post(fmt::format("/extension/invocations/{}/{}", id, what), body, bearer));
  };
  // The refusals expected while the click is still waiting.
  struct Refused {
    std::string id;
    std::string what;
    std::string status;
    std::string code;
  } refused[] = {
      {agent_only, "ack", "HTTP/1.1 403 Forbidden", "invocation_not_owned"},
      {"", "ack", "HTTP/1.1 404 Not Found", "not_found"},
      {"bxi-missing", "ack", "HTTP/1.1 400 Bad Request", "invocation_ack_failed"},
      {"bxi-missing", "result", "HTTP/1.1 404 Not Found", "not_found"},
      {click, "result", "HTTP/1.1 400 Bad Request", "invocation_result_failed"},  // not acked
  };
  EXPECT_EQ(answer_body(call("", "ack", "")).at("error").at("message"),
            boost::json::value("invocation route not found"));
  // The unknown invocation is a failed acknowledgement with 400 in one case and a 404 in the
  // other: the two routes look at the record at different points. The click has not been
  // acknowledged yet, so its result is refused, and that must not spoil the steps below.
  for (const Refused& r : refused) {
    const std::string answer = call(r.id, r.what, "");
    EXPECT_EQ(status_line(answer), r.status) << r.id << " " << r.what << "\n" << answer;
    EXPECT_EQ(answer_body(answer).at("error").at("code"), boost::json::value(r.code)) << answer;
  }

  // Only an acknowledged invocation counts as running.
  boost::json::value acked = answer_body(call(click, "ack", ""));
  EXPECT_EQ(acked.at("invocation").at("publicStatus"), boost::json::value("running")) << acked;
  boost::json::value done = answer_body(call(click, "result", R"({"clicked":true})"));
  // A reported result closes the invocation; the body becomes its result.
  EXPECT_EQ(done.at("invocation").at("status"), boost::json::value("succeeded")) << done;
  EXPECT_EQ(done.at("invocation").at("resultJson").at("clicked"), boost::json::value(true));
  boost::json::value late = answer_body(call(click, "result", R"({"clicked":false})"));
  // A second report is answered without an error but changes nothing: the first result stands. An
  // extension that repeats a report after a lost answer therefore does no harm.
  EXPECT_EQ(late.at("invocation").at("resultJson").at("clicked"), boost::json::value(true));

  // A screenshot's result is completed by the service with what the invocation knows: the kind,
  // the address and the tab. The title comes from the report.
  const std::string shot = admit_invocation("browser.screenshot", {}, "current_page_screenshot");
  call(shot, "ack", "");
  boost::json::value pic =
      answer_body(call(shot, "result", R"({"screenshot":"data:x","title":"T"})"));
  const boost::json::value& result = pic.at("invocation").at("resultJson");
  EXPECT_EQ(result.at("artifactKind"), boost::json::value("browser_screenshot")) << pic;
  EXPECT_EQ(result.at("screenshot"), boost::json::value("data:x"));
  EXPECT_EQ(result.at("title"), boost::json::value("T"));
  EXPECT_EQ(result.at("url"), boost::json::value("https://example.test/page"));
  EXPECT_EQ(result.at("tabId"), boost::json::value(41));

  // A result that cannot be projected closes the invocation as failed, answered with 200.
  const std::string observe = admit_invocation("browser.observe", {}, "current_page_read");
  call(observe, "ack", "");
  // The snapshot is a number where an object is needed. The extension did its part, so the report
  // itself is not refused; the failure is recorded in the invocation.
  const std::string closed = call(observe, "result", R"({"snapshot":5})");
  EXPECT_EQ(status_line(closed), "HTTP/1.1 200 OK");
  const boost::json::value closed_body = answer_body(closed);
  const boost::json::value& err = closed_body.at("invocation").at("errorJson");
  // The code and message are stored for whoever asked for the invocation.
  EXPECT_EQ(err.at("code"), boost::json::value("invocation_result_projection_failed"));
  EXPECT_EQ(err.at("message"),
            boost::json::value("browser.observe result must contain a snapshot object"));

  for (const auto& [body, code] :
       {std::pair{"", "extension_error"}, {"oops", "bad_error_payload"}}) {
    // An error may be reported without an acknowledgement first, unlike a result. An empty report
    // and one that is not JSON each get a code of their own.
    const std::string id = admit_invocation("browser.type");
    boost::json::value failed = answer_body(call(id, "error", body));
    EXPECT_EQ(failed.at("invocation").at("status"), boost::json::value("failed")) << failed;
    EXPECT_EQ(failed.at("invocation").at("errorJson").at("code"), boost::json::value(code));
  }
}

// An invocation's file is named with one "_" for each character of its id that is not an ASCII
// letter, digit or "-": an id with a letter beyond ASCII is found under that name.
TEST_F(TavrelProcessTest, AnInvocationIdBeyondAsciiNamesItsFileWithOneMarkACharacter) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  const std::string admitted = admit_invocation("browser.click");
  const fs::path dir = data_dir() / "state" / "extension" / "invocations";
  // The admitted id consists of characters that are kept in file names, which is why its file is
  // found under the bare id.
  auto doc = nuvra::json::parse(read_file(dir / (admitted + ".json")));
  ASSERT_TRUE(doc);
  const std::string id = admitted + "\xc3\xa9";  // one character, two bytes
  // The record must carry the new id as well; the file is then stored by hand under the name the
  // service should look for.
  doc->as_object()["invocationId"] = id;
  // One underscore for the one added character. A rule that went by bytes would look for two and
  // not find the file.
  nuvra::testing::write_file(dir / (admitted + "_.json"), nuvra::json::write(*doc));
  // With the original gone, an answer can only come from the renamed file.
  fs::remove(dir / (admitted + ".json"));
  // The id goes into the request line as raw UTF-8, not percent-encoded.
  const std::string answer =
      ask(*port, ext_post(fmt::format("/extension/invocations/{}/ack", id), "", bearer));
  ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(answer_body(answer).at("invocation").at("invocationId"), boost::json::value(id));
}

// The task lease an invocation's stored request carries is a record: a key it names twice makes
// it as invalid as any malformed lease, where the parsed request kept only the last value.
TEST_F(TavrelProcessTest, AStoredTaskLeaseThatNamesAKeyTwiceIsAnInvalidLease) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  const fs::path dir = data_dir() / "state" / "extension" / "invocations";
  // `invalid` says whether the lease itself must be named as the reason of the refusal.
  struct Case {
    std::string lease;
    bool invalid;
  } cases[] = {
      {R"({"leaseId":"l1","taskId":"t","runId":"r","bridgeSessionId":"s","epoch":"e",)"
       R"("active":true})",
       false},
      {R"({"leaseId":"l1","taskId":"t","runId":"r","runId":"r","bridgeSessionId":"s",)"
       R"("epoch":"e","active":true})",
       true},
      {R"({"leaseId":"l1","taskId":"t","runId":7,"runId":"r","bridgeSessionId":"s",)"
       R"("epoch":"e","active":true})",
       true},
  };
  // Each case gets an invocation of its own, so one refusal cannot affect the next.
  for (const Case& c : cases) {
    const std::string id = admit_invocation("browser.click");
    const fs::path file = dir / (id + ".json");
    auto doc = nuvra::json::parse(read_file(file));
    ASSERT_TRUE(doc);
    // A JSON value in memory cannot hold a key twice. A marker text is stored first and replaced
    // in the finished text by the lease as written in the case.
    doc->as_object()["requestJson"] = boost::json::object{{"taskLease", "LEASE"}};
    std::string text = nuvra::json::write(*doc);
    // The 7 characters are the marker with its two quotation marks.
    text.replace(text.find("\"LEASE\""), 7, c.lease);
    nuvra::testing::write_file(file, text);
    const std::string answer =
        ask(*port, ext_post(fmt::format("/extension/invocations/{}/ack", id), "", bearer));
    // The good lease is refused as well, because there is no such lease in the state. The status
    // is therefore the same for all three, and just the message tells an invalid lease from an
    // unknown one. The last case would be fine if only its second runId were read.
    EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << c.lease << "\n" << answer;
    const boost::json::value body = answer_body(answer);
    EXPECT_EQ(body.at("error").at("message") == boost::json::value("browser_task_lease_invalid"),
              c.invalid)
        << c.lease << "\n"
        << body;
  }
}

// A waiting poll has to notice an invocation that another process writes to the data directory in
// the meantime.
TEST_F(TavrelProcessTest, LongPollFindsAnInvocationAdmittedMeanwhile) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  std::string answer;
  // The poll runs in a thread of its own, since ask blocks until the answer is complete.
  std::thread poller([&] {
    answer = ask(*port,
                 ext_get("/extension/invocations/poll", bearer, "x-nuvra-poll-wait-ms: 20000\r\n"));
  });
  // Long enough for the poll to arrive and find nothing; otherwise it would meet the invocation at
  // its first look, and the waiting would go untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const std::string id = admit_invocation("browser.scroll");
  // `answer` is written by the thread and may be read only after the join.
  poller.join();
  EXPECT_EQ(answer_body(answer).at("invocation").at("invocationId"), boost::json::value(id))
      << answer;
}

// A page the user pushes from the browser is stored as a snapshot, as a live artifact and as a
// run. The test follows one push through its answer, the state file, the database and the reading
// routes.
TEST_F(TavrelProcessTest, ExtensionSnapshotsArePushedAndReadBack) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  // Over the budget: refused before parsing and before the session check.
  const std::string huge = ask(*port, ext_post("/extension/snapshots", std::string(262145, 'x')));
  // The budget is 256 KiB: 256 * 1024 is 262144, and one byte more is sent. The request has no
  // bearer and is no JSON either, so any later check would have given another code.
  EXPECT_EQ(status_line(huge), "HTTP/1.1 413 Payload Too Large") << huge.substr(0, 200);
  EXPECT_EQ(answer_body(huge).at("error").at("code"),
            boost::json::value("snapshot_payload_too_large"));
  EXPECT_EQ(answer_body(ask(*port, ext_get("/extension/snapshots/latest"))).at("error").at("code"),
            boost::json::value("missing_read_token"));

  const std::string bearer = pair_bearer(*port);
  // Paired but nothing pushed yet: a null snapshot, not an error.
  EXPECT_TRUE(answer_body(ask(*port, ext_get("/extension/snapshots/latest", bearer)))
                  .at("snapshot")
                  .is_null());
  // Signals of sensitive content stop the push. The list is cleaned first: " card " is trimmed,
  // while the empty text and the number are dropped, which leaves "card" for the message.
  boost::json::value sensitive = answer_body(ask(
      *port, ext_post("/extension/snapshots", R"({"detectedSensitive":[" card ","",4]})", bearer)));
  EXPECT_EQ(sensitive.at("error").at("message"),
            boost::json::value("snapshot contains sensitive page signals: card"));

  const std::string pushed = ask(
      *port, ext_post("/extension/snapshots",
                      R"({"url":"https://docs.test/a","title":"A","tabId":"+12","text":"x  y",)"
                      R"("trigger":"hotkey","permissionDecision":"other","organizationId":null})",
                      bearer));
  // The rest reads members of the answer, so the test stops here if the push failed.
  ASSERT_EQ(status_line(pushed), "HTTP/1.1 200 OK") << pushed;
  const boost::json::value body = answer_body(pushed);
  EXPECT_EQ(body.at("status"), boost::json::value("stored"));
  EXPECT_EQ(body.at("trigger"), boost::json::value("hotkey"));
  // The body claimed another decision. The service sets its own, since a browser cannot say under
  // which permission it acts.
  EXPECT_EQ(body.at("permissionDecision"), boost::json::value("user_pushed_one_shot"));
  // An explicit null stays null and is not replaced by the default company, as a missing member
  // would be.
  EXPECT_TRUE(body.at("organizationId").is_null()) << body;
  EXPECT_EQ(body.at("tabId"), boost::json::value(12));
  EXPECT_EQ(body.at("artifactProjectionStatus"), boost::json::value("live_artifact_stored"));
  // The answer names the run twice, inside the run and as the capability's run id; they must be
  // the same.
  EXPECT_EQ(body.at("run").at("runId"), body.at("capabilityRunId"));
  {
    // The snapshot is a live artifact of its run, its page showing the extracted text.
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
    // The migrations were registered just above, because this process opens the database itself
    // here and needs the same schema the service uses.
    auto artifact = nuvra::domain::live_artifacts::load_live_artifact_record(
        std::string(body.at("artifactId").as_string()));
    // Two questions in one: the load succeeded, and it found a record.
    ASSERT_TRUE(artifact && *artifact);
    EXPECT_EQ((*artifact)->title, "Chrome tab: A");
    EXPECT_EQ((*artifact)->run_id,
              std::optional<std::string>(body.at("capabilityRunId").as_string()));
  }
  // A tab whose page was pushed on purpose counts as deliverable; one that was merely bound is
  // "intermediate".
  EXPECT_EQ(body.at("tabBinding").at("disposition"), boost::json::value("deliverable"));
  EXPECT_EQ("Bearer " + std::string(body.at("tabBinding").at("providerSessionId").as_string()),
            bearer);
  {
    // The target descriptor, the latest snapshot and the tab binding are stored side by side;
    // none of them is lost to another.
    const bx::ExtensionBridgeState state = bx::load_extension_bridge_state();
    // The state is loaded through the desktop's own reader, so the check covers the format both
    // programs share.
    ASSERT_TRUE(state.browser_target_descriptor);
    EXPECT_EQ(state.browser_target_descriptor->tab_id, std::optional<std::uint64_t>(12));
    ASSERT_TRUE(state.latest_snapshot.has_value());
    EXPECT_EQ(state.latest_snapshot->artifact_id, body.at("artifactId").as_string());
    ASSERT_EQ(state.tab_bindings.size(), 1u);
    EXPECT_EQ(boost::json::value(state.tab_bindings[0].tab_binding_id),
              body.at("tabBinding").at("tabBindingId"));
  }

  const boost::json::value latest =
      answer_body(ask(*port, ext_get("/extension/snapshots/latest", bearer)));
  EXPECT_EQ(latest.at("snapshot").at("artifactId"), body.at("artifactId"));
  // The two blanks in "x  y" have become one in the summary.
  EXPECT_EQ(latest.at("snapshot").at("summary"), boost::json::value("x y"));
  const boost::json::value runs = answer_body(ask(*port, ext_get("/extension/runs", bearer)));
  // One push makes one run, and the run route and the answer of the push agree on its id.
  ASSERT_EQ(runs.at("items").as_array().size(), 1u) << runs;
  EXPECT_EQ(
      answer_body(ask(*port, ext_get("/extension/runs/latest", bearer))).at("run").at("runId"),
      body.at("capabilityRunId"));
}

// Repeated pushes must update and not pile up: the tab keeps its binding, the default company is
// not rewritten, and the list of bindings stays at its cap with the least useful ones leaving
// first.
TEST_F(TavrelProcessTest, SnapshotPushesReuseTheTabBindingAndLeaveTheDefaultCompanyAsItWas) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  // The number serves as the tab id and as part of the address, so each tab has a page of its own.
  const auto push = [&](int tab) {
    return answer_body(ask(
        *port, ext_post("/extension/snapshots",
                        fmt::format(R"({{"url":"https://t{0}.test","tabId":{0}}})", tab), bearer)));
  };
  const boost::json::value first = push(7);
  ASSERT_EQ(first.at("status"), boost::json::value("stored")) << first;
  // "ext-snap-" and a version 4 UUID in lower-case hyphenated text.
  const std::string artifact_id(first.at("artifactId").as_string());
  // After the prefix come 8-4-4-4-12 hexadecimal digits, with the 4 of the version and one of 8,
  // 9, a or b for the variant.
  EXPECT_TRUE(std::regex_match(
      artifact_id,
      std::regex("ext-snap-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << artifact_id;
  // The file is named after the artifact id.
  EXPECT_TRUE(
      fs::exists(data_dir() / "state" / "extension" / "snapshots" / (artifact_id + ".json")));

  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  const auto default_rows = [] {
    // Opens the database anew for each look, so it reads what the service has committed by then.
    auto db = nuvra::storage::open_app_database();
    EXPECT_TRUE(db);
    auto statement = db->prepare(
        "SELECT p.updated_at || ' ' || p.updated_by || ' ' || r.updated_at || ' ' || c.updated_at "
        "FROM projects p JOIN company_roles r ON r.id = p.owner_role_id JOIN companies c ON "
        "c.id = p.company_id WHERE p.slug = 'default-workspace'");
    EXPECT_TRUE(statement);
    auto step = statement->step();
    EXPECT_TRUE(step && *step == nuvra::storage::StepResult::kRow);
    // Four values joined by blanks: the project's time and user, then the time of its owner role,
    // then that of the company.
    return statement->column_text(0);
  };
  const auto stamps = [](const std::string& row) {
    std::vector<std::string> parts;
    // Splits at blanks, so none of the values may contain one. With no further blank, find gives
    // npos and min turns it into the end of the text; `at` then becomes one more than the size and
    // the loop ends.
    for (std::size_t at = 0; at <= row.size();) {
      const std::size_t end = std::min(row.find(' ', at), row.size());
      parts.push_back(row.substr(at, end - at));
      at = end + 1;
    }
    return parts;
  };
  const std::vector<std::string> before = stamps(default_rows());
  // The second push for tab 7 comes between the two looks at the rows, and its binding is compared
  // with the first one's below.
  const boost::json::value again = push(7);
  push(8);
  // A push that ensures the default project stamps the project and its owner role with one
  // time of its call; the company and the acting user stay as they were.
  const std::vector<std::string> after = stamps(default_rows());
  ASSERT_EQ(after.size(), 4u);
  ASSERT_EQ(before.size(), 4u);
  // Index 1 is the project's user and index 3 the company's time.
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[3], before[3]);
  // Index 2 is the role and index 0 the project: equal, as both were stamped with one reading of
  // the clock. Two readings could differ and would fail here.
  EXPECT_EQ(after[2], after[0]);
  EXPECT_GE(after[0], before[0]);
  // The binding of a tab is found again and keeps its id and the time it was made; just the time
  // of the last observation moves on.
  EXPECT_EQ(again.at("tabBinding").at("tabBindingId"), first.at("tabBinding").at("tabBindingId"));
  EXPECT_EQ(again.at("tabBinding").at("boundAt"), first.at("tabBinding").at("boundAt"));
  EXPECT_NE(again.at("tabBinding").at("lastObservedAt"),
            first.at("tabBinding").at("lastObservedAt"));
  // Tabs 7 and 8.
  EXPECT_EQ(bx::load_extension_bridge_state().tab_bindings.size(), 2u);

  // A list already at the cap: ten revoked and 188 older bindings of other tabs beside the two
  // of the pushes. Fifteen pushes for new tabs keep it at the cap, the revoked ones go first.
  const fs::path state_file = data_dir() / "state" / "extension" / "state.json";
  {
    auto doc = nuvra::json::parse(read_file(state_file));
    ASSERT_TRUE(doc);
    boost::json::array& list = doc->as_object()["tabBindings"].as_array();
    // 198 made by hand and the two of the pushes fill the list to 200.
    for (int i = 0; i < 198; ++i) {
      bx::BrowserTabBinding b;
      b.tab_binding_id = fmt::format("btb-old-{}", i);
      b.browser_tab_id = 1000 + i;
      b.url = "https://old.test";
      b.disposition = "intermediate";
      // One second for each index, so a higher index was observed later: i = 75 gives 00:01:15.
      // This fixes which ones are the oldest.
      b.bound_at = b.last_observed_at =
          fmt::format("2020-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60);
      // The revoked ones are the most recently observed of the old ones.
      if (i >= 188) b.revoked_at = "2021-01-01T00:00:00+00:00";
      list.push_back(nuvra::to_json_value(b));
    }
    // Written behind the service's back; the next push must start from this list.
    nuvra::testing::write_file(state_file, nuvra::json::write(*doc));
  }
  // Dropping the ten revoked ones leaves 2 + 188 live bindings, and 15 new tabs make 205, five
  // more than fit. Those five must come from the start of the old ones.
  for (int tab = 100; tab < 115; ++tab) push(tab);
  const bx::ExtensionBridgeState state = bx::load_extension_bridge_state();
  // Exactly at the cap: the list is cut to the limit, not further.
  ASSERT_EQ(state.tab_bindings.size(), bx::kMaxTabBindings);
  std::set<std::string> ids;
  for (const auto& b : state.tab_bindings) {
    // The revoked bindings were the last observed of the old ones, and yet they are gone, so being
    // revoked weighs more than being recent.
    EXPECT_FALSE(b.revoked_at) << b.tab_binding_id;
    ids.insert(b.tab_binding_id);
  }
  EXPECT_TRUE(ids.contains(std::string(first.at("tabBinding").at("tabBindingId").as_string())));
  // 210 live ones for 200 places: the five oldest observed of the old ones are dropped.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(ids.contains(fmt::format("btb-old-{}", i))) << i;
  // The sixth oldest, and the first that still had a place.
  EXPECT_TRUE(ids.contains("btb-old-5"));
  // New bindings are added at the end; 114 is the tab of the last push.
  EXPECT_EQ(state.tab_bindings.back().browser_tab_id, 114u);

  // A snapshot stored earlier under another id prefix still reads back.
  bx::SnapshotRecord old;
  old.artifact_id = "text-snap-0b7c3e0e-3f51-4d55-9a7e-2c1f0c4b8a11";
  // A time far in the future puts this record at the head of the list, which is sorted by the time
  // of capture.
  old.captured_at = "2999-01-01T00:00:00+00:00";
  old.url = "https://older.test";
  old.raw_extension_payload = boost::json::object();
  nuvra::testing::write_file(
      data_dir() / "state" / "extension" / "snapshots" / (old.artifact_id + ".json"),
      nuvra::to_json_text(old));
  const boost::json::value listed =
      answer_body(ask(*port, ext_get("/extension/snapshots", bearer)));
  ASSERT_FALSE(listed.at("items").as_array().empty()) << listed;
  // Recognised by its content, whatever its file name begins with.
  EXPECT_EQ(listed.at("items").at(0).at("artifactId"), boost::json::value(old.artifact_id));
  // The nine characters of the usual prefix: the newest of the pushed snapshots comes next.
  EXPECT_EQ(listed.at("items").at(1).at("artifactId").as_string().subview(0, 9), "ext-snap-");
}

// A page read at the desktop's request goes the same way as a pushed one, but what the extension
// leaves out is filled in from the invocation.
TEST_F(TavrelProcessTest, ObserveResultIsStoredAsASnapshotOfTheInvocation) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  const std::string id = admit_invocation("browser.observe", {}, "current_page_read");
  // The answer is not looked at; without the acknowledgement the result would be refused and the
  // status below would show it.
  ask(*port, ext_post(fmt::format("/extension/invocations/{}/ack", id), "", bearer));
  const boost::json::value done = answer_body(
      ask(*port, ext_post(fmt::format("/extension/invocations/{}/result", id),
                          R"({"snapshot":{"text":"hello","title":"Own title"}})", bearer)));
  const boost::json::value& inv = done.at("invocation");
  EXPECT_EQ(inv.at("status"), boost::json::value("succeeded")) << done;
  const boost::json::value& result = inv.at("resultJson");
  // The report had no address, so the invocation's is used, and likewise its tab, 41.
  EXPECT_EQ(result.at("url"), boost::json::value("https://example.test/page"));
  // What the report does give wins.
  EXPECT_EQ(result.at("title"), boost::json::value("Own title"));
  EXPECT_EQ(result.at("trigger"), boost::json::value("nuvra_pull_invoke"));
  EXPECT_EQ(result.at("tabId"), boost::json::value(41));
  // The decision tells this apart from a push: it rests on a grant for the domain and not on the
  // user's own action.
  EXPECT_EQ(result.at("permissionDecision"), boost::json::value("active_domain_grant"));
  EXPECT_EQ(result.at("snapshot").at("text"), boost::json::value("hello"));
  EXPECT_FALSE(result.at("run").is_null());
}

// Binding the current tab returns the grants that hold for its host, so the extension knows what
// it may do there. Odd ids and blank addresses are refused by name, where a heartbeat just leaves
// the binding out.
TEST_F(TavrelProcessTest, CurrentTabIsBoundWithTheGrantsOfItsHost) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  const std::string none = ask(*port, ext_get("/extension/tab-bindings", bearer));
  // Compared as text: an empty list, with the keys in sorted order.
  EXPECT_EQ(none.substr(none.find("\r\n\r\n") + 4), R"({"items":[],"ok":true})");
  // The third domain is there as a trap: "example.test" ends in "ample.test" as text, yet it is no
  // subdomain of it.
  for (std::string_view domain : {"docs.example.test", "example.test", "ample.test"}) {
    ask(*port, ext_post("/extension/grants", fmt::format(R"({{"domain":"{}"}})", domain), bearer));
  }
  const auto bind = [&](std::string_view body) {
    return answer_body(ask(*port, ext_post("/extension/tab-bindings/current", body, bearer)));
  };
  // Each value is put into the body as it stands, so that some arrive as text and others as a
  // number or null. A sign without digits, a negative number and a fraction are no tab ids.
  for (std::string_view bad : {R"("-1")", R"("+")", R"("")", "-1", "4.5", "null"}) {
    EXPECT_EQ(bind(fmt::format(R"({{"tabId":{},"url":"https://a.test"}})", bad))
                  .at("error")
                  .at("message"),
              boost::json::value("tabId is required"))
        << bad;
  }
  EXPECT_EQ(bind(R"({"tabId":1,"url":"   "})").at("error").at("message"),
            boost::json::value("url is required"));

  // The blanks around the address and the sign before the id are there to be removed.
  const boost::json::value bound =
      bind(R"({"tabId":"+42","url":"  https://docs.example.test/p  ","workflowRunId":"wr-1",)"
           R"("organizationId":"org-1","roleId":"role-1"})");
  EXPECT_EQ(bound.at("tabBinding").at("browserTabId"), boost::json::value(42)) << bound;
  EXPECT_EQ(bound.at("tabBinding").at("url"), boost::json::value("https://docs.example.test/p"));
  // The older name workflowRunId fills the same field as flowRunId.
  EXPECT_EQ(bound.at("tabBinding").at("flowRunId"), boost::json::value("wr-1"));
  EXPECT_EQ(bound.at("tabBinding").at("disposition"), boost::json::value("intermediate"));
  // The company came from the request itself and not from the local default.
  EXPECT_EQ(bound.at("contextSource"), boost::json::value("payload"));
  const auto& grants = bound.at("activeGrants").as_array();
  // The host's own grant and the one of its parent domain apply, in the order they were made. The
  // fixed grant for the product's domain is not among them, because the host is another.
  ASSERT_EQ(grants.size(), 2u) << bound;
  EXPECT_EQ(grants[0].at("domain"), boost::json::value("docs.example.test"));
  EXPECT_EQ(grants[1].at("domain"), boost::json::value("example.test"));
  const boost::json::value both =
      bind(R"({"tabId":42,"url":"https://x.test","flowRunId":"f","workflowRunId":"w"})");
  // With both names given, flowRunId wins.
  EXPECT_EQ(both.at("tabBinding").at("flowRunId"), boost::json::value("f"));

  // Two more than a listing returns.
  for (int i = 0; i < 22; ++i) {
    ask(*port, ext_post("/extension/snapshots", fmt::format(R"({{"url":"https://s{}.test"}})", i),
                        bearer));
  }
  // The listing stops at 20, though 22 are stored.
  EXPECT_EQ(answer_body(ask(*port, ext_get("/extension/snapshots", bearer)))
                .at("items")
                .as_array()
                .size(),
            20u);
}

// A session is the extension's hold on one tab. The test takes it from the claim through hand-off
// and resume to the end, and checks the state file where a step must also end a task lease.
TEST_F(TavrelProcessTest, BrowserSessionsAreClaimedHandedOffResumedAndFinalized) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  EXPECT_TRUE(answer_body(ask(*port, ext_get("/extension/sessions", bearer)))
                  .at("items")
                  .as_array()
                  .empty());
  // Returns the parsed body, since the claims here are judged by the session or the error they
  // carry.
  const auto claim = [&](std::string_view body) {
    return answer_body(ask(*port, ext_post("/extension/sessions/claim", body, bearer)));
  };
  // The same rule for tab ids as for the bindings.
  for (std::string_view bad : {R"("+")", R"("-1")"}) {
    EXPECT_EQ(claim(fmt::format(R"({{"tabId":{},"url":"https://a.test"}})", bad))
                  .at("error")
                  .at("message"),
              boost::json::value("tabId is required"));
  }
  EXPECT_EQ(claim(R"({"tabId":1,"url":"  "})").at("error").at("message"),
            boost::json::value("url is required"));

  // A task lease on tab 42 that the hand-off must end.
  const fs::path state_file = data_dir() / "state" / "extension" / "state.json";
  {
    auto doc = nuvra::json::parse(read_file(state_file));
    ASSERT_TRUE(doc);
    // Written by hand into the state of the paired service; the lease refers to the tab that is
    // claimed next.
    doc->as_object()["taskLeases"] =
        boost::json::array{boost::json::object{{"leaseId", "btl-1"},
                                               {"taskId", "t"},
                                               {"runId", "r"},
                                               {"bridgeSessionId", "b"},
                                               {"epoch", "e"},
                                               {"tabId", 42},
                                               {"active", true}}};
    nuvra::testing::write_file(state_file, nuvra::json::write(*doc));
  }
  const boost::json::value first =
      claim(R"({"tabId":"+42","url":" https://w.test/x ","tabGroupId":"-7","title":" T "})");
  // A reference into `first`, which must stay alive while it is used; so it is with `h` and `f`
  // below.
  const boost::json::value& s1 = first.at("browserSession");
  EXPECT_EQ(s1.at("browserTabId"), boost::json::value(42)) << first;
  EXPECT_EQ(s1.at("url"), boost::json::value("https://w.test/x"));
  EXPECT_EQ(s1.at("title"), boost::json::value("T"));
  // A negative group id is accepted, given here under the short name tabGroupId.
  EXPECT_EQ(s1.at("chromeTabGroupId"), boost::json::value(-7));
  EXPECT_EQ(s1.at("status"), boost::json::value("claimed"));
  // The same tab again: the open session is continued and not doubled. With both group names
  // given, chromeTabGroupId decides, so 3 is kept and 9 is not.
  const boost::json::value second =
      claim(R"({"tabId":42,"url":"https://w.test/y","chromeTabGroupId":3,"tabGroupId":9})");
  EXPECT_EQ(second.at("browserSession").at("browserSessionId"), s1.at("browserSessionId"));
  EXPECT_EQ(second.at("browserSession").at("chromeTabGroupId"), boost::json::value(3));
  const std::string id(s1.at("browserSessionId").as_string());

  const auto act = [&](std::string_view path, std::string_view body) {
    return ask(*port, ext_post(path, body, bearer));
  };
  // An empty id between the slashes does not match the route at all; a well-formed but unknown id
  // is reported by name.
  const std::string missing = act("/extension/sessions//handoff", "");
  EXPECT_EQ(status_line(missing), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answer_body(missing).at("error").at("message"),
            boost::json::value("browser session route not found"));
  EXPECT_EQ(answer_body(act("/extension/sessions/bws-none/handoff", "")).at("error").at("message"),
            boost::json::value("browser session bws-none not found"));

  const boost::json::value handed =
      answer_body(act(fmt::format("/extension/sessions/{}/handoff", id), ""));
  const boost::json::value& h = handed.at("browserSession");
  EXPECT_EQ(h.at("status"), boost::json::value("handoff_requested")) << handed;
  // No message was sent, so the field is null, while the timeline gets a standard sentence in its
  // place.
  EXPECT_TRUE(h.at("handoffMessage").is_null());
  EXPECT_EQ(h.at("timeline").as_array().back().at("message"),
            boost::json::value("Browser session handoff state changed."));
  auto after = nuvra::json::parse(read_file(state_file));
  ASSERT_TRUE(after);
  // The hand-off gives the tab to the user. A task that still held a lease on it could go on
  // acting there.
  EXPECT_EQ(after->at("taskLeases").at(0).at("active"), boost::json::value(false));

  EXPECT_EQ(
      answer_body(act(fmt::format("/extension/sessions/{}/resume", id), R"({"message":"back"})"))
          .at("browserSession")
          .at("status"),
      boost::json::value("resumed"));
  // The text is not JSON, and the session is finalized all the same; a body that cannot be read
  // must not keep it open.
  const boost::json::value done =
      answer_body(act(fmt::format("/extension/sessions/{}/finalize", id), "not json"));
  const boost::json::value& f = done.at("browserSession");
  EXPECT_EQ(f.at("status"), boost::json::value("finalized")) << done;
  // The timeline entry names the domain, taken from the address of the session.
  EXPECT_EQ(f.at("timeline").as_array().back().at("dataJson").at("domain"),
            boost::json::value("w.test"));
  // Two claims, a hand-off, a resume and an end are still one session.
  EXPECT_EQ(
      answer_body(ask(*port, ext_get("/extension/sessions", bearer))).at("items").as_array().size(),
      1u);
  // After the finalize a claim of the same tab opens a new session.
  EXPECT_NE(
      claim(R"({"tabId":42,"url":"https://w.test"})").at("browserSession").at("browserSessionId"),
      s1.at("browserSessionId"));
}

// A claim ends the tasks working in the tab. Their runs have to be matched by the exact id: after
// trimming, a lease of another run in another tab would be ended as well.
TEST_F(TavrelProcessTest, ClaimingATabEndsItsRunsByTheirExactIds) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  // The run holding tab 77 has an id with blanks around it; another run's id is the same
  // without them. Only the first is the claimed tab's run.
  const fs::path state_file = data_dir() / "state" / "extension" / "state.json";
  {
    auto doc = nuvra::json::parse(read_file(state_file));
    ASSERT_TRUE(doc);
    // The two leases differ in their id, run and tab, and are active at the start.
    const auto lease = [](std::string_view id, std::string_view run, int tab) {
      return boost::json::object{{"leaseId", id},          {"taskId", "t"}, {"runId", run},
                                 {"bridgeSessionId", "b"}, {"epoch", "e"},  {"tabId", tab},
                                 {"active", true}};
    };
    doc->as_object()["taskLeases"] =
        boost::json::array{lease("btl-padded", " r9 ", 77), lease("btl-bare", "r9", 78)};
    nuvra::testing::write_file(state_file, nuvra::json::write(*doc));
  }
  const boost::json::value claimed =
      answer_body(ask(*port, ext_post("/extension/sessions/claim",
                                      R"({"tabId":77,"url":"https://w.test"})", bearer)));
  // Fails early when the claim was refused; the leases below would then be unchanged for a
  // different reason.
  ASSERT_TRUE(claimed.as_object().contains("browserSession")) << claimed;
  auto after = nuvra::json::parse(read_file(state_file));
  ASSERT_TRUE(after);
  for (const boost::json::value& lease : after->at("taskLeases").as_array()) {
    // The claimed tab's lease must be off, and the other one still on.
    const bool claimed_tab = lease.at("leaseId") == boost::json::value("btl-padded");
    EXPECT_EQ(lease.at("active"), boost::json::value(!claimed_tab)) << lease;
  }
}

// Each reported download is judged by its file type and its domain, and once complete it is handed
// to a scanner command. The scanner here is a small script, so the test controls its verdict and
// sees what it was given.
TEST_F(TavrelProcessTest, FileTransfersPassTheDownloadPolicy) {
  // A scanner that records its argument and refuses files holding "EICAR".
  const fs::path scanner = temp_path() / "scan.sh";
  const fs::path seen = temp_path() / "scanned.txt";
  // Appends its argument to a file, then exits with 2 and a line on standard error for an infected
  // file, and with 0 otherwise.
  nuvra::testing::write_file(
      scanner, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{}'\n"
                           "if grep -q EICAR \"$1\"; then echo 'infected: test' >&2; exit 2; fi\n",
                           seen.string()));
  // The script is run as a program, so it needs the execute permission.
  fs::permissions(scanner, fs::perms::owner_all);
  const fs::path state_dir = data_dir() / "state" / "extension";
  fs::create_directories(state_dir);
  // The blanks around the command are not part of the path.
  auto process = start({}, {{"NUVRA_FILE_SCAN_COMMAND", " " + scanner.string() + " "}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  {
    auto doc = nuvra::json::parse(read_file(state_dir / "state.json"));
    ASSERT_TRUE(doc);
    // The user's two lists: domains blocked altogether, and domains blocked for downloads.
    // "both.test" is on each. They are set after the pairing, because the state file has to exist
    // to be edited.
    doc->as_object()["desktopSettings"] = boost::json::object{
        {"blockedDomains", boost::json::array{"bad.test", "both.test"}},
        {"downloadBlockedDomains", boost::json::array{"nodl.test", "both.test"}}};
    nuvra::testing::write_file(state_dir / "state.json", nuvra::json::write(*doc));
  }
  const auto report = [&](std::string_view body) {
    return answer_body(ask(*port, ext_post("/extension/file-transfers", body, bearer)));
  };
  // `status` and `decision` are what the stored transfer must say for the body.
  struct Case {
    std::string body;
    std::string status;
    std::string decision;
  } cases[] = {
      {R"({"filename":"Setup.EXE?x=1"})", "blocked", "blocked_dangerous_file_type"},
      {R"({"url":"https://dl.test/a.msi?v=2"})", "blocked", "blocked_dangerous_file_type"},
      {R"({"url":"not a url/b.bat#frag"})", "blocked", "blocked_dangerous_file_type"},
      {R"({"filename":"notes.tar.sh"})", "blocked", "blocked_dangerous_file_type"},
      {R"({"filename":"fish"})", "pending", "explicit_user_request"},
      {R"({"filename":"a.shx"})", "pending", "explicit_user_request"},
      {R"({"filename":"a.zip"})", "pending", "requires_post_download_review"},
      {R"({"filename":"a.zip","policyDecision":"other"})", "pending", "other"},
      {R"({"url":"https://WWW.Sub.Bad.test/x"})", "blocked", "blocked_domain"},
      {R"({"url":"https://nodl.test/x"})", "blocked", "blocked_download_domain"},
      {R"({"url":"https://nuvra.app/x.zip"})", "pending", "requires_post_download_review"},
  };
  // The name may come from the address when no file name is given, and a query or fragment is cut
  // off before the ending is looked at, in any letter case. The ending must match as a whole:
  // ".sh" is blocked, but "fish" and "a.shx" are not. An archive waits for a review after the
  // download. A blocked domain covers its subdomains, in any case.
  for (const Case& c : cases) {
    const boost::json::value answer = report(c.body);
    const boost::json::value& t = answer.at("fileTransfer");
    EXPECT_EQ(t.at("status"), boost::json::value(c.status)) << c.body << "\n" << answer;
    EXPECT_EQ(t.at("policyDecision"), boost::json::value(c.decision)) << c.body;
  }
  const boost::json::value both = report(R"({"url":"https://both.test/x","metadata":"text"})");
  const boost::json::value& meta = both.at("fileTransfer").at("metadataJson");
  // Both lists matched, and both findings are kept, not just the first.
  EXPECT_EQ(meta.at("policyHook").at("downloadDomainBlocked"), boost::json::value(true));
  EXPECT_EQ(meta.at("policyHook").at("domainBlocked"), boost::json::value(true));
  // Two members, the policy and the scan: the extension's metadata was a plain text and not an
  // object, and has been left out.
  EXPECT_EQ(meta.as_object().size(), 2u) << meta;
  // Nothing has been downloaded yet, so there is nothing to scan.
  EXPECT_EQ(meta.at("virusScan").at("status"), boost::json::value("deferred_until_completed"));

  // An empty array has none of the members, and gives a transfer made of defaults.
  const boost::json::value plain = report("[]");
  EXPECT_TRUE(plain.at("fileTransfer").at("fileTransferId").as_string().starts_with("bft-"));
  EXPECT_EQ(plain.at("fileTransfer").at("direction"), boost::json::value("download"));
  EXPECT_EQ(plain.at("artifactProjectionStatus"), boost::json::value("live_artifact_stored"));
  // The artifact's id is derived from the transfer's, so a repeated report finds the same
  // artifact.
  EXPECT_EQ(plain.at("fileTransfer").at("artifactId"),
            boost::json::value(
                "bfa-" + std::string(plain.at("fileTransfer").at("fileTransferId").as_string())));
  // No body at all is refused, in contrast to an empty JSON value.
  EXPECT_EQ(status_line(ask(*port, ext_post("/extension/file-transfers", "", bearer))),
            "HTTP/1.1 400 Bad Request");

  // Completed downloads are scanned, the scanner getting the absolute path as its one argument.
  const fs::path downloads = temp_path() / "dl";
  fs::create_directories(downloads);
  // The name starts with a dash, which a command could take for an option. With the absolute path
  // in front it cannot be misread.
  nuvra::testing::write_file(downloads / "-clean.txt", "hello");
  nuvra::testing::write_file(downloads / "bad.txt", "EICAR");
  // The download id is given as browserDownloadId here and as downloadId in the next report; both
  // names are accepted.
  const boost::json::value clean =
      report(fmt::format(R"({{"browserDownloadId":5,"filename":"{}","status":"completed"}})",
                         (downloads / "-clean.txt").string()));
  EXPECT_EQ(clean.at("fileTransfer").at("metadataJson").at("virusScan").at("status"),
            boost::json::value("clean"))
      << clean;
  const boost::json::value infected =
      report(fmt::format(R"({{"downloadId":6,"filename":"{}","status":"completed"}})",
                         (downloads / "bad.txt").string()));
  const boost::json::value& bad = infected.at("fileTransfer");
  // The scanner's refusal overrides the reported "completed".
  EXPECT_EQ(bad.at("status"), boost::json::value("blocked")) << infected;
  EXPECT_EQ(bad.at("policyDecision"), boost::json::value("virus_scan_failed"));
  // What the scanner said is kept with the transfer: the exit code of the script and its line on
  // standard error.
  EXPECT_EQ(bad.at("metadataJson").at("virusScan").at("exitCode"), boost::json::value(2));
  EXPECT_EQ(bad.at("metadataJson").at("virusScan").at("stderr"),
            boost::json::value("infected: test\n"));
  // The policy entry keeps the status that was reported, so it can be seen that the scan changed
  // it.
  EXPECT_EQ(bad.at("metadataJson").at("policyHook").at("status"), boost::json::value("completed"));
  // The file does not exist, so the scan is skipped and not counted as a failure.
  const boost::json::value missing =
      report(R"({"filename":"/nowhere/x.txt","status":"completed"})");
  EXPECT_EQ(missing.at("fileTransfer").at("metadataJson").at("virusScan").at("status"),
            boost::json::value("skipped_missing_local_path"));
  const std::string scanned = read_file(seen);
  // The script wrote down what it was given: the full path of each file that was really scanned.
  EXPECT_NE(scanned.find((downloads / "-clean.txt").string()), std::string::npos) << scanned;
  EXPECT_NE(scanned.find((downloads / "bad.txt").string()), std::string::npos) << scanned;

  // A second report with the same browser download id updates the one transfer.
  report(R"({"browserDownloadId":6,"status":"deleted"})");
  const boost::json::value listing =
      answer_body(ask(*port, ext_get("/extension/file-transfers", bearer)));
  std::size_t sixes = 0;
  for (const auto& item : listing.at("items").as_array()) {
    // Counts the transfers with that download id: the first report used the other name for it, and
    // this one must have updated the same entry.
    if (item.at("browserDownloadId") == boost::json::value(6)) ++sixes;
  }
  EXPECT_EQ(sixes, 1u) << listing;
}

// A scanner that is missing is not a verdict on the file. The transfer stays completed, and the
// decision says that no scan took place.
TEST_F(TavrelProcessTest, AScannerThatCannotStartMarksTheScanUnavailable) {
  const fs::path file = temp_path() / "done.txt";
  nuvra::testing::write_file(file, "x");
  // The path lies in the test's own folder, where no such program was made.
  auto process =
      start({}, {{"NUVRA_FILE_SCAN_COMMAND", (temp_path() / "no-such-scanner").string()}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  const boost::json::value answer = answer_body(ask(
      *port,
      ext_post("/extension/file-transfers",
               fmt::format(R"({{"filename":"{}","status":"completed"}})", file.string()), bearer)));
  const boost::json::value& t = answer.at("fileTransfer");
  EXPECT_EQ(t.at("policyDecision"), boost::json::value("virus_scan_unavailable")) << answer;
  // Unlike a refusal by the scanner, this does not block the transfer.
  EXPECT_EQ(t.at("status"), boost::json::value("completed"));
  EXPECT_EQ(t.at("metadataJson").at("virusScan").at("status"),
            boost::json::value("scanner_unavailable"));
}

// The bridge answers a media job's recovery description from the same files and app.db the
// desktop uses, its keys sorted as every bridge answer.
TEST_F(TavrelProcessTest, BridgeDescribesAMediaJobsRecovery) {
  // The list of migrations belongs to the process and may still hold what an earlier test
  // registered, so it is cleared before it is filled again.
  nuvra::storage::reset_app_migrations_for_testing();
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  namespace la = nuvra::domain::live_artifacts;
  namespace wc = nuvra::domain::workflow_capabilities;
  // The artifact the job will point to. Without it the description could not say that the
  // projection is registered.
  la::LiveArtifactCreateInput input;
  input.artifact_id = "art-7";
  input.kind = "live_document";
  input.title = "Picture";
  ASSERT_TRUE(la::create_live_artifact(input));
  fs::create_directories(temp_path() / "ws");
  // The canonical path, because the job's file is looked up below this root and the temporary
  // folder may itself be reached through a link.
  const fs::path root = fs::canonical(temp_path() / "ws");
  // The eight bytes that open every PNG file, and then filler: recovery compares digest and size
  // and needs no real picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const std::string relative = ".nuvra/artifacts/media/art-7/art-7.png";
  nuvra::testing::write_file(root / relative, png);
  wc::MediaJobRecord job;
  job.id = "job-7";
  job.capability_id = "image.generate";
  job.kind = "image";
  job.status = "ready";
  job.artifact_id = "art-7";
  // The checkpoint a job keeps for this case: the workspace, and the file's relative path, digest,
  // size and type, as they were when the picture was made.
  job.metadata = boost::json::object{
      {"recoveryCheckpoint",
       boost::json::object{
           {"schemaVersion", 1},
           {"workspace", boost::json::object{{"root", root.string()}, {"source", "explicit_cwd"}}},
           {"file", boost::json::object{{"relativePath", relative},
                                        {"sha256", nuvra::sha256_hex_bytes(png)},
                                        {"sizeBytes", png.size()},
                                        {"mimeType", "image/png"}}}}}};
  {
    // In a block of its own, so that this connection is closed before the service opens the same
    // database.
    auto db = nuvra::storage::open_app_database();
    ASSERT_TRUE(db);
    ASSERT_TRUE(wc::insert_media_job(*db, job));
  }
  Managed m = start_managed();
  // Puts the status line and the body on one line, so that one comparison covers both.
  const auto ask_recovery = [&](std::string_view id) {
    const std::string answer =
        ask(m.port, post("/__api/get_media_job_recovery", fmt::format(R"({{"jobId":"{}"}})", id),
                         "Authorization: Bearer " + m.token + "\r\n"));
    return answer.substr(0, answer.find("\r\n")) + " " + answer.substr(answer.find("\r\n\r\n") + 4);
  };
  // The description is a record: it answers in its own key order, as the desktop's does.
  EXPECT_EQ(ask_recovery("job-7"),
            R"(HTTP/1.1 200 OK {"schemaVersion":1,"jobId":"job-7","artifactId":"art-7",)"
            R"("projectId":null,"recordVersion":0,"primaryAction":null,)"
            R"("allowedActions":["restore_result","repair_projection"],"reasonCodes":[],)"
            R"("localFileAvailable":true,"projectionRegistered":true,"outputSynced":false,)"
            R"("originalQueryAvailable":false,"regenerationAllowed":true})");
  // The file changed behind the job's back: nothing may be restored from it.
  nuvra::testing::write_file(root / relative, png + "!");
  // One byte was added, so neither the size nor the digest fits any more. The file is still there,
  // but it is no longer reported as available, and no action is offered that would use it.
  EXPECT_EQ(ask_recovery("job-7"),
            R"(HTTP/1.1 200 OK {"schemaVersion":1,"jobId":"job-7","artifactId":"art-7",)"
            R"("projectId":null,"recordVersion":0,"primaryAction":null,"allowedActions":[],)"
            R"("reasonCodes":["media_recovery_file_invalid"],"localFileAvailable":false,)"
            R"("projectionRegistered":true,"outputSynced":false,"originalQueryAvailable":false,)"
            R"("regenerationAllowed":true})");
  // A job that does not exist is an error and not an empty description.
  EXPECT_TRUE(ask_recovery("job-8").starts_with("HTTP/1.1 500 ")) << ask_recovery("job-8");
}

// The runtime snapshot through the bridge: the desktop's own body, a route per configured model.
TEST_F(TavrelProcessTest, BridgeAnswersTheCapabilityRuntimeSnapshot) {
  // A provider with one image model, written where the service finds its runtime configuration. It
  // must be there before the start.
  nuvra::testing::write_file(
      data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
      R"({"models":{"providers":{"studio":{"baseUrl":"http://127.0.0.1:9/v1",)"
      R"("models":[{"id":"gpt-image-1"}]}}}})");
  Managed m = start_managed();
  const std::string answer = ask(m.port, post("/__api/get_capability_runtime_snapshot", "{}",
                                              "Authorization: Bearer " + m.token + "\r\n"));
  ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  // The snapshot is a record: the bridge writes it in its own key order, as the desktop does.
  EXPECT_NE(body.find(R"("schemaVersion":1)"), std::string::npos) << body;
  // The route's id is put together from the scope, the capability, the provider "studio" and the
  // model, so an expected entry can be written out in full.
  EXPECT_NE(body.find(R"({"id":"global.gateway.image.generate.studio.gpt-image-1",)"
                      R"("capabilityId":"image.generate","scope":"global","strategy":"configured",)"
                      R"("bindingId":"gateway.image.generate.studio",)"
                      R"("executionTargetId":"gateway.image.studio.gpt-image-1"})"),
            std::string::npos)
      << body;
}

// Over HTTP the service offers a read-only view of the artifacts: list, details, data, preview,
// versions and an event stream. The artifact is made in this process, through the same store the
// desktop uses.
TEST_F(TavrelProcessTest, LiveArtifactsAreReadWithoutTheDesktop) {
  nuvra::storage::reset_app_migrations_for_testing();
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  namespace la = nuvra::domain::live_artifacts;
  la::LiveArtifactCreateInput input;
  input.artifact_id = "live-r1";
  input.kind = "live_document";
  input.title = "Report";
  auto created = la::create_live_artifact(input);
  ASSERT_TRUE(created) << created.error().text();
  // The artifact's files lie beside its manifest.
  const fs::path folder = fs::path(*created->manifest_path).parent_path();
  // A refresh log with the things that can go wrong in one: a CRLF line end, an empty line, a line
  // that is no JSON and a good last line.
  nuvra::testing::write_file(folder / "refreshes.jsonl",
                             "{\"n\":1}\r\n\n  not json  \n{\"n\":2}\n");

  auto process = start({}, {{"TAVREL_TOKEN", "tok"}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  // Sends the bearer with each request; without it everything under this path is refused, as the
  // first check shows.
  const auto get = [&](std::string_view path) {
    return ask(*port, fmt::format("GET {} HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", path));
  };
  const auto body_of = [](const std::string& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(status_line(ask(*port, "GET /live-artifacts HTTP/1.1\r\n\r\n")),
            "HTTP/1.1 401 Unauthorized");

  // The trailing slash is accepted for the listing.
  const boost::json::value list = answer_body(get("/live-artifacts/"));
  ASSERT_EQ(list.at("items").as_array().size(), 1u) << list;
  const boost::json::value& item = list.at("items").at(0);
  EXPECT_EQ(item.at("links").at("events"), boost::json::value("/live-artifacts/live-r1/events"));
  EXPECT_EQ(item.at("refreshBudget").at("maxRunsPerHour"), boost::json::value(12));
  // Paths on this machine are not given out; a client gets links instead.
  EXPECT_FALSE(item.as_object().contains("manifestPath"));

  // The expected plain text after "HTTP/1.1 " and the whole body of each refusal.
  struct Case {
    std::string path;
    std::string status;
    std::string body;  // exact for refusals; a fragment for files
  } cases[] = {
      {"/live-artifacts/none", "404 Not Found", "live artifact not found"},
      {"/live-artifacts/%20", "400 Bad Request", "live artifact id cannot be empty"},
      {"/live-artifacts/%zz", "400 Bad Request", "invalid percent-encoded path segment"},
      {"/live-artifacts/%4", "400 Bad Request", "invalid percent-encoded path segment"},
      {"/live-artifacts/%ff", "400 Bad Request", "path segment is not valid UTF-8"},
      {"/live-artifacts/live-r1/other", "404 Not Found", "live artifact route not found"},
      {"/live-artifacts/live-r1/data/x", "404 Not Found", "live artifact route not found"},
      {"/live-artifacts/live-r1/versions/v1/refreshes", "404 Not Found",
       "live artifact route not found"},
      {"/live-artifacts/live-r1/versions/v-none", "404 Not Found",
       "live artifact version not found"},
  };
  // The id in the path is percent-decoded first, and each thing that can be wrong with it has its
  // own message: a broken escape, bytes that are not UTF-8, or nothing but a blank. Further parts
  // of the path must match a known route exactly, with nothing behind it.
  for (const Case& c : cases) {
    const std::string answer = get(c.path);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << c.path;
    EXPECT_EQ(body_of(answer), c.body) << c.path;
  }
  // "%2D" is a hyphen, so this is the same artifact.
  EXPECT_EQ(answer_body(get("/live-artifacts/live%2Dr1")).at("artifactId"),
            boost::json::value("live-r1"));
  const std::string data = get("/live-artifacts/live-r1/data");
  EXPECT_NE(data.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
  // The file is passed on byte for byte, not parsed and written anew.
  EXPECT_EQ(body_of(data), read_file(folder / "data.json"));
  EXPECT_NE(body_of(get("/live-artifacts/live-r1/preview")).find("Report"), std::string::npos);
  const boost::json::value versions = answer_body(get("/live-artifacts/nobody/versions"));
  // Versions of an unknown artifact are an empty list, although the artifact's own route answers
  // 404.
  EXPECT_TRUE(versions.at("items").as_array().empty());
  EXPECT_EQ(versions.at("artifactId"), boost::json::value("nobody"));

  // The stream is not kept open: it delivers what is there and ends with the connection, which is
  // why get can read it like any answer.
  const std::string events = get("/live-artifacts/live-r1/events");
  EXPECT_NE(events.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos);
  EXPECT_NE(events.find("Cache-Control: no-cache"), std::string::npos);
  const std::string stream = body_of(events);
  // The artifact comes first, so a client can draw before it learns about refreshes.
  EXPECT_TRUE(stream.starts_with("event: artifact\ndata: {\"artifact\":")) << stream;
  EXPECT_NE(stream.find("event: budget\n"), std::string::npos);
  // The CR of the line end is gone and the empty line made no event.
  EXPECT_NE(stream.find("event: refresh\ndata: {\"n\":1}\n\n"), std::string::npos) << stream;
  // A line that cannot be parsed is passed on as text under "raw", trimmed, and does not break off
  // the stream.
  EXPECT_NE(stream.find("event: refresh\ndata: {\"raw\":\"not json\"}\n\n"), std::string::npos);
  // Refreshes keep the order of the log, and each event ends with an empty line, as the
  // event-stream format needs.
  EXPECT_TRUE(stream.ends_with("event: refresh\ndata: {\"n\":2}\n\n")) << stream;
}

// The same kind of read-only view for app capsules. They differ in one way that matters to
// clients: an id that cannot be valid is answered with 500 here, while for live artifacts a blank
// one gives 400.
TEST_F(TavrelProcessTest, AppCapsulesAreReadWithoutTheDesktop) {
  nuvra::storage::reset_app_migrations_for_testing();
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  namespace ac = nuvra::domain::app_capsules;
  ac::AppCapsuleCreateDraftInput input;
  input.title = "Shop";
  input.source_html = "<html><body>shop</body></html>";
  // Provenance should be an object. A text is stored without complaint, and the summary below has
  // to cope with it.
  input.provenance_json = boost::json::value("not an object");
  auto made = ac::create_app_capsule_draft(input);
  ASSERT_TRUE(made) << made.error().text();
  // The store chooses the id, so the paths below are built from it.
  const std::string id = made->manifest.capsule_id;

  auto process = start({}, {{"TAVREL_TOKEN", "tok"}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const auto get = [&](std::string_view path) {
    return ask(*port, fmt::format("GET {} HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n", path));
  };
  const auto body_of = [](const std::string& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  // The listing answers with no slash, one slash and two.
  for (std::string_view list : {"/app-capsules", "/app-capsules/", "/app-capsules//"}) {
    const boost::json::value listed = answer_body(get(list));
    ASSERT_EQ(listed.at("items").as_array().size(), 1u) << list << listed;
    // The listing says itself that nothing can be published over this road.
    EXPECT_EQ(listed.at("write").at("publish"), boost::json::value(false));
  }
  const boost::json::value one = answer_body(get("/app-capsules/" + id));
  const boost::json::value& capsule = one.at("capsule");
  EXPECT_EQ(capsule.at("title"), boost::json::value("Shop")) << one;
  // The summary gives at most the names of the provenance keys, never the values; a text has no
  // keys.
  EXPECT_TRUE(capsule.at("provenanceSummary").at("keys").as_array().empty());
  EXPECT_EQ(capsule.at("provenanceSummary").at("redacted"), boost::json::value(true));
  EXPECT_FALSE(capsule.as_object().contains("manifestPath"));
  // Route names are case-sensitive.
  EXPECT_EQ(body_of(get("/app-capsules/" + id + "/Local-Preview")), "app capsule route not found");
  const std::string preview = get("/app-capsules/" + id + "/local-preview");
  // Whether a draft has a preview is up to the store. The test follows what the capsule says of
  // itself: no link must mean a 404 text, and a link must lead to an HTML page.
  if (capsule.at("links").at("localPreview").is_null()) {
    EXPECT_EQ(body_of(preview), "app capsule local preview not found");
  } else {
    EXPECT_NE(preview.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << preview;
  }
  // `body` is the exact text of the refusal.
  struct Case {
    std::string path;
    std::string status;
    std::string body;
  } cases[] = {
      {"/app-capsules/none", "404 Not Found", "app capsule not found"},
      {"/app-capsules/none/x", "404 Not Found", "app capsule not found"},
      {"/app-capsules/%20", "500 Internal Server Error", "capsuleId is required"},
      {"/app-capsules/a%2Fb", "500 Internal Server Error",
       "capsuleId contains unsupported characters"},
      {"/app-capsules/" + std::string(161, 'a'), "500 Internal Server Error",
       "capsuleId is too long"},
      {"/app-capsules/c1/x/y", "404 Not Found", "app capsule route not found"},
      {"/app-capsules/%g1", "400 Bad Request", "invalid percent-encoded path segment"},
  };
  // The capsule is looked up before the rest of the path in the second case, so an unknown one is
  // reported rather than the unknown route. A slash hidden as %2F is decoded and then refused as a
  // character, so it cannot lead into another folder. The long id has 161 characters.
  for (const Case& c : cases) {
    const std::string answer = get(c.path);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 " + c.status) << c.path;
    EXPECT_EQ(body_of(answer), c.body) << c.path;
  }
}

// A refresh may be asked for from outside, but it only reads from its sources and commits the
// outcome. The test goes from requests that never start one, through empty, blocked and successful
// refreshes, to one that finds the artifact locked.
TEST_F(TavrelProcessTest, LiveArtifactRefreshOnlyReadsAndCommits) {
  nuvra::storage::reset_app_migrations_for_testing();
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  namespace la = nuvra::domain::live_artifacts;
  // Makes an artifact whose sources are given as JSON, so that odd ones can be stored too.
  const auto make = [](std::string id, boost::json::value sources) {
    la::LiveArtifactCreateInput input;
    input.artifact_id = std::move(id);
    input.kind = "live_document";
    input.title = "Report";
    input.sources_json = std::move(sources);
    auto created = la::create_live_artifact(input);
    EXPECT_TRUE(created) << created.error().text();
  };
  make("live-empty", boost::json::array());
  // A source type nobody knows. The permission is in capitals and must still pass the permission
  // check, otherwise the type would never be looked at.
  make("live-unknown",
       boost::json::array{boost::json::object{
           {"type", "nope"}, {"sourceId", "s1"}, {"refreshPermission", "READ_AUTO"}}});
  // A source that reads through a connection which does not exist yet.
  make("live-route", boost::json::array{boost::json::object{{"type", "connection_route"},
                                                            {"sourceId", "s2"},
                                                            {"capabilityId", "docs.read"},
                                                            {"refreshPermission", "read_auto"}}});
  auto process = start({}, {{"TAVREL_TOKEN", "tok"}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  // A POST with the bearer; `body` may be empty, which asks for a normal refresh.
  const auto refresh = [&](std::string_view path, std::string_view body) {
    return ask(*port, post(path, body, "Authorization: Bearer tok\r\n"));
  };

  EXPECT_EQ(
      answer_body(refresh("/live-artifacts/live-empty/refresh/now", "")).at("error").at("message"),
      boost::json::value("live artifact refresh route not found"));
  // A POST to the artifact itself is no route either; a refresh has to be named.
  EXPECT_EQ(answer_body(refresh("/live-artifacts/live-empty", "")).at("error").at("code"),
            boost::json::value("not_found"));
  EXPECT_EQ(answer_body(refresh("/live-artifacts/live-empty/refresh", "[1")).at("error").at("code"),
            boost::json::value("bad_request"));
  // A dry run counts the sources and reports, without beginning a refresh.
  const boost::json::value dry =
      answer_body(refresh("/live-artifacts/live-empty/refresh", R"({"dryRun":true})"));
  EXPECT_EQ(dry.at("sourceCount"), boost::json::value(0)) << dry;
  EXPECT_EQ(dry.at("dryRun"), boost::json::value(true));
  // A member given twice is a parse error: nothing is refreshed, whichever value was last.
  const std::string doubled =
      refresh("/live-artifacts/live-empty/refresh", R"({"dryRun":true,"dryRun":false})");
  EXPECT_TRUE(doubled.starts_with("HTTP/1.1 400 ")) << doubled;
  const boost::json::value doubled_error = answer_body(doubled).at("error");
  // The parser's complaint is passed on after the fixed beginning.
  EXPECT_EQ(doubled_error.at("code"), boost::json::value("bad_request"));
  EXPECT_TRUE(std::string(doubled_error.at("message").as_string())
                  .starts_with("invalid json body: duplicate field `dryRun`"))
      << doubled_error;
  // The array form holds exactly the two values.
  EXPECT_EQ(
      answer_body(refresh("/live-artifacts/live-empty/refresh", "[true]")).at("error").at("code"),
      boost::json::value("bad_request"));

  // The trailing slash is tolerated for the refresh route as well. With no sources there is
  // nothing that could fail, and the refresh succeeds.
  const boost::json::value done = answer_body(refresh("/live-artifacts/live-empty/refresh/", ""));
  EXPECT_EQ(done.at("refreshStatus"), boost::json::value("succeeded")) << done;
  EXPECT_EQ(done.at("ok"), boost::json::value(true));
  EXPECT_TRUE(done.at("refreshId").is_string());
  // A source that resolves to an error blocks the refresh, which is still committed.
  const boost::json::value blocked =
      answer_body(refresh("/live-artifacts/live-route/refresh", R"([false, null])"));
  EXPECT_EQ(blocked.at("refreshStatus"), boost::json::value("blocked")) << blocked;
  // The request was handled, but `ok` is about the outcome of the refresh.
  EXPECT_EQ(blocked.at("ok"), boost::json::value(false));
  ASSERT_EQ(blocked.at("errors").as_array().size(), 1u);
  // Refused by the connection road itself, which no bridged command had to install first.
  const std::string refusal(blocked.at("errors").at(0).at("message").as_string());
  // rfind with position 0 looks for the text at the very start only, so this asks whether the
  // message begins with it; what follows is left open.
  EXPECT_EQ(refusal.rfind("connection route could not be resolved: 未找到 capability=docs.read", 0),
            0u)
      << refusal;
  // With a grant, the source is read from the connection's service.
  nuvra::testing::FakeOAuthServer service;
  // One canned answer on a loopback server, which takes the place of the connection's service and
  // counts the requests it gets.
  service.route("/designs", {200, "application/json", R"([{"name":"Banner","type":"static"}])"});
  {
    // Runs the desktop's commands in this process to connect the service and to grant its
    // capability. The service under test then finds both in the shared data directory.
    nuvra::testing::CommandHarness connections;
    for (const auto& [command, input] :
         {std::pair{"connection_connect_api_key",
                    boost::json::object{{"instanceId", "app:abyssale"},
                                        {"apiKey", "key-a1"},
                                        {"baseUrl", service.origin()}}},
          std::pair{"connection_upsert_grant", boost::json::object{{"instanceId", "app:abyssale"},
                                                                   {"capabilityId", "design.list"},
                                                                   {"scopeKind", "capability"},
                                                                   {"scopeId", "design.list"}}}}) {
      // The connection has to exist before a grant can name it, so the two commands run in this
      // order.
      auto done =
          connections.call(command, nuvra::json::write(boost::json::object{{"input", input}}));
      ASSERT_TRUE(done.ok) << command << ": " << done.error();
    }
  }
  // Made after the connection and the grant, so that this refresh can read.
  make("live-read", boost::json::array{boost::json::object{{"type", "connection_route"},
                                                           {"sourceId", "designs"},
                                                           {"capabilityId", "design.list"},
                                                           {"refreshPermission", "read_auto"}}});
  const boost::json::value read = answer_body(refresh("/live-artifacts/live-read/refresh", ""));
  EXPECT_EQ(read.at("refreshStatus"), boost::json::value("succeeded")) << read;
  EXPECT_EQ(read.at("resolvedSources").at(0).at("status"), boost::json::value("resolved")) << read;
  // One source, one request.
  EXPECT_EQ(service.requests_to("/designs").size(), 1u);
  // A descriptor of the stored manifest naming its source id twice does not read: the refresh
  // fails as one with any other unreadable descriptor does, and asks the service nothing.
  {
    auto loaded = la::load_live_artifact_record("live-read");
    ASSERT_TRUE(loaded && *loaded && (*loaded)->manifest_path);
    // The stored manifest is edited as text: a key given twice cannot be produced through a JSON
    // value.
    const std::filesystem::path manifest(*(*loaded)->manifest_path);
    std::string text = nuvra::testing::read_file(manifest);
    // With the blank after the colon, as the manifest is written in an indented form.
    const std::string id = R"("sourceId": "designs")";
    // Gives a view into `text` itself. The difference of the two pointers is thus the offset of
    // the list within the file.
    const auto listed = nuvra::json::member_text(text, "sources");
    ASSERT_TRUE(listed) << text;
    // The search starts at the source list, because the same id may stand earlier in the manifest
    // in another place.
    const std::size_t at = text.find(id, static_cast<std::size_t>(listed->data() - text.data()));
    ASSERT_NE(at, std::string::npos) << text;
    // The last of the two values is the right one, so a reader that keeps the last would go on and
    // ask the service.
    text.replace(at, id.size(), R"("sourceId": "other", "sourceId": "designs")");
    nuvra::testing::write_file(manifest, text);
  }
  const std::string unread = refresh("/live-artifacts/live-read/refresh", "");
  EXPECT_EQ(status_line(unread), "HTTP/1.1 500 Internal Server Error") << unread;
  const std::string unread_message(answer_body(unread).at("error").at("message").as_string());
  EXPECT_EQ(unread_message.rfind(
                "parse live artifact source descriptor failed: duplicate field `sourceId`", 0),
            0u)
      << unread_message;
  // Still the one request of the successful refresh.
  EXPECT_EQ(service.requests_to("/designs").size(), 1u);
  // A resolution that fails ends the refresh it began: the next one is not refused as locked.
  for (int round = 0; round < 2; ++round) {
    const std::string failed = refresh("/live-artifacts/live-unknown/refresh", "");
    // Both rounds must give the same error. Were the lock of the first round left behind, the
    // second would answer 409.
    EXPECT_EQ(status_line(failed), "HTTP/1.1 500 Internal Server Error") << failed;
    EXPECT_EQ(answer_body(failed).at("error").at("message"),
              boost::json::value("Unsupported live artifact source type: nope"));
  }

  // A refresh already under way elsewhere: the lock file answers for it.
  auto held = la::prepare_live_artifact_refresh_dirs("live-empty");
  // Taken in this process and held in `held` for the rest of the test, as another program would
  // hold it.
  ASSERT_TRUE(held && *held) << (held ? "" : held.error().text());
  const std::string locked = refresh("/live-artifacts/live-empty/refresh", "");
  // A conflict, so the caller can try again later; it is not reported as a failure of the refresh.
  EXPECT_EQ(status_line(locked), "HTTP/1.1 409 Conflict") << locked;
}

// Tests the check in front of a refresh directly, without a process. It decides from the stored
// descriptors alone whether all sources may be read without asking the user.
TEST(LiveArtifactRefreshSources, OnlyReadAutoSourcesThatDoNotWrite) {
  struct Case {
    std::string sources;
    std::string reason;  // empty: passes
  } cases[] = {
      {R"([{"refreshPermission":"read_auto"}])", ""},
      {R"([{"refresh_permission":"READ_AUTO","capabilityId":"docs.read"}])", ""},
      {R"([{"refreshPermission":" read_auto"}])", "refresh_permission_not_read_auto"},
      {R"([{"refreshPermission":"read_auto","capabilityId":" mail.SEND "}])",
       "write_capability_not_allowed"},
      {R"([{"refreshPermission":"read_auto","capabilityId":"docs.created_at.read"}])",
       "write_capability_not_allowed"},
      {R"([{"capabilityId":"x.write"}])", "write_capability_not_allowed"},
      {R"([5])", "refresh_permission_not_read_auto"},
  };
  for (const Case& c : cases) {
    bool not_array = false;
    // An empty result means that nothing is blocked. `not_array` is a second result, needed
    // because "no list at all" would otherwise look the same.
    auto blocked =
        nuvra::tavrel::blocked_refresh_sources(*nuvra::json::parse(c.sources), not_array);
    EXPECT_FALSE(not_array);
    if (c.reason.empty()) {
      EXPECT_FALSE(blocked) << c.sources;
    } else {
      ASSERT_TRUE(blocked) << c.sources;
      // Each case has one source, so its entry is the first.
      EXPECT_EQ(blocked->at("blockedSources").at(0).at("reason"), boost::json::value(c.reason))
          << c.sources;
    }
  }
  bool not_array = false;
  // Sources that are no list give no blocked entries, and the flag tells the caller why.
  EXPECT_FALSE(nuvra::tavrel::blocked_refresh_sources(boost::json::object(), not_array));
  EXPECT_TRUE(not_array);
  // The entry describes the source as far as it can be read: a type that is not text becomes
  // "unknown" even though sourceType would have one, the id is found under its short name, and a
  // missing permission is called "missing".
  auto entry = nuvra::tavrel::blocked_refresh_sources(
      *nuvra::json::parse(R"([{"type":3,"sourceType":"x","id":"i"}])"), not_array);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->at("blockedSources").at(0).at("sourceType"), boost::json::value("unknown"));
  EXPECT_EQ(entry->at("blockedSources").at(0).at("sourceId"), boost::json::value("i"));
  EXPECT_EQ(entry->at("blockedSources").at(0).at("refreshPermission"),
            boost::json::value("missing"));
}

}  // namespace

namespace {

// The one extension whose requests the capture routes accept. The made-up id in kExtOrigin is
// refused there.
constexpr std::string_view kCaptureOrigin = "chrome-extension://coglalioniiggoadkolmhmmpkdimohbj";

std::string capture_post(std::string_view path, std::string_view body, std::string_view bearer,
                         std::string_view extra = "") {
  // Unlike in ext_post, `bearer` is the bare token and the scheme is added here. `extra` must hold
  // whole header lines.
  std::string headers = fmt::format("Origin: {}\r\n{}", kCaptureOrigin, extra);
  if (!bearer.empty()) headers += fmt::format("Authorization: Bearer {}\r\n", bearer);
  return post(path, body, headers);
}

// The connection instance that capture grants belong to, as the desktop's catalogue projects it.
void add_browser_automation_instance() {
  // The grant refers to a connection instance, which must be in the table first. In a full program
  // the desktop's catalogue puts it there.
  auto db = nuvra::storage::open_app_database();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(
      "INSERT INTO app_connection_instances (id, connector_id, kind, source_kind, "
      "display_name, status, auth_kind, capability_ids_json, created_at, updated_at) VALUES "
      "('app:browser_automation', 'browser_automation', 'app', 'builtin', 'Browser', "
      "'configured', 'none', '[\"browser.capture.library\"]', 't', 't')"));
}

std::string capture_upload(std::string_view operation, std::string_view bytes,
                           std::string_view bearer, std::string_view protocol = "1") {
  // The body is the raw bytes of the picture, with protocol and operation in headers as there is
  // no JSON to hold them. `protocol` is text so that a case can send odd spellings.
  return capture_post("/extension/capture/uploads", bytes, bearer,
                      fmt::format("X-Nuvra-Capture-Protocol: {}\r\nX-Nuvra-Capture-Operation: "
                                  "{}\r\n",
                                  protocol, operation));
}

std::string json_text(const boost::json::value& v) { return nuvra::json::write(v); }

std::string error_code_of(const std::string& answer) {
  boost::json::value body = answer_body(answer);
  if (!body.is_object() || !body.as_object().contains("error")) return "<none>";
  return std::string(body.at("error").at("code").as_string());
}

std::string save_body(std::string_view op, std::string_view target, std::string_view content,
                      std::string_view project = "") {
  // `target` and `content` are put in as finished JSON, while `op` and `project` are plain text
  // within quotation marks. The project may stay empty, which goes with a reference that belongs
  // to none.
  return fmt::format(
      R"({{"protocolVersion":1,"operationId":"{}","projectId":"{}","target":{},"content":{},)"
      R"("source":{{"kind":"web","url":"https://news.example/a","title":"News",)"
      R"("capturedAt":"2026-12-28T01:00:00Z"}},"tags":["t"]}})",
      op, project, target, content);
}

// The extension's whole capture road against the built service: pairing, the hello before
// and after the user's grant, projects and context, uploads of each kind, saves into notes and
// references, the replay and the conflict, and the uploads consumed.
TEST_F(TavrelProcessTest, CaptureRoadOverLoopback) {
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  // Resolving without a request creates the default project where needed and gives its id, which
  // the saves below use.
  auto project = nuvra::domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  // Before the service starts and before any grant: without the instance row the permission would
  // have nothing to belong to.
  add_browser_automation_instance();
  auto process = start({}, {{"TAVREL_EXTENSION_PAIRING_TOKEN", "pair-secret"}});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();

  const std::string hello = R"({"protocolVersion":1})";
  // No one has paired yet, so the code says just that, and not that the session is wrong.
  EXPECT_EQ(error_code_of(ask(*port, capture_post("/extension/capture/hello", hello, ""))),
            "not_paired");
  const std::string paired =
      ask(*port, capture_post("/extension/pair", R"({"pairingToken":"pair-secret"})", ""));
  ASSERT_EQ(status_line(paired), "HTTP/1.1 200 OK") << paired;
  const std::string session(answer_body(paired).at("sessionId").as_string());

  // The third member is the whole status line, so that it can be compared directly.
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string code;
  };
  // The order of the checks shows in the codes. Path and method come first, then the origin, then
  // the session, then the protocol, and at the end the permission: hello works without the grant,
  // while projects needs it. The protocol must be the whole number 1; 1.0 is refused. With a
  // pairing in place a missing bearer counts as a mismatch.
  const Case refusals[] = {
      {"GET on hello",
       fmt::format("GET /extension/capture/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Origin: {}\r\n\r\n",
                   kCaptureOrigin),
       "HTTP/1.1 405 Method Not Allowed", "method_not_allowed"},
      {"trailing slash", capture_post("/extension/capture/hello/", hello, session),
       "HTTP/1.1 404 Not Found", "not_found"},
      {"no origin", post("/extension/capture/hello", hello, "Authorization: Bearer x\r\n"),
       "HTTP/1.1 403 Forbidden", "origin_not_allowed"},
      {"unknown extension", ext_post("/extension/capture/hello", hello, "Bearer " + session),
       "HTTP/1.1 403 Forbidden", "origin_not_allowed"},
      {"no bearer while paired", capture_post("/extension/capture/hello", hello, ""),
       "HTTP/1.1 401 Unauthorized", "session_mismatch"},
      {"protocol 2", capture_post("/extension/capture/hello", R"({"protocolVersion":2})", session),
       "HTTP/1.1 400 Bad Request", "protocol_unsupported"},
      {"protocol 1.0",
       capture_post("/extension/capture/hello", R"({"protocolVersion":1.0})", session),
       "HTTP/1.1 400 Bad Request", "protocol_unsupported"},
      {"hello not json", capture_post("/extension/capture/hello", "{", session),
       "HTTP/1.1 400 Bad Request", "bad_request"},
      {"projects before the grant", capture_post("/extension/capture/projects", hello, session),
       "HTTP/1.1 403 Forbidden", "capture_permission_required"},
  };
  // Every refusal here leaves the service as it was, so the road can go on below.
  for (const Case& c : refusals) {
    const std::string answer = ask(*port, c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.name << "\n" << answer;
    EXPECT_EQ(error_code_of(answer), c.code) << c.name;
  }
  const std::string unsupported =
      ask(*port, capture_post("/extension/capture/hello", R"({"protocolVersion":"1"})", session));
  // An answer about an unsupported protocol names the version the service does speak, so a newer
  // extension can adapt.
  EXPECT_EQ(answer_body(unsupported).at("protocolVersion"), boost::json::value(1));

  const std::string asked =
      ask(*port, capture_post("/extension/capture/hello",
                              R"({"protocolVersion":1,"browserProof":"abc"})", session));
  ASSERT_EQ(status_line(asked), "HTTP/1.1 200 OK") << asked;
  // The hello succeeds although the grant is missing; it tells the extension to wait for the user.
  EXPECT_EQ(answer_body(asked).at("permission"), boost::json::value("confirmation_required"));
  EXPECT_EQ(answer_body(asked).at("features"),
            (boost::json::array{"noteMarkdownImages", "imageReferences"}));
  // The question to the user is left in a file for the desktop to find.
  auto state =
      nuvra::json::parse(read_file(data_dir() / "state" / "extension" / "capture_state.json"));
  ASSERT_TRUE(state) << "capture state";
  // The subject of the permission is a digest of the session id. A new pairing has a new id, so an
  // old grant does not carry over to it.
  const std::string subject = "paired:" + nuvra::sha256_hex_of_bytes(session);
  EXPECT_EQ(state->at("ask").at("generation"), boost::json::value(subject));

  // The user allows capture in the desktop program.
  ASSERT_TRUE(nuvra::domain::browser_capture::grant_capture_permission(subject));
  // The same hello as before, and the running service has noticed the grant given by another
  // process.
  EXPECT_EQ(answer_body(ask(*port, capture_post("/extension/capture/hello", hello, session)))
                .at("permission"),
            boost::json::value("granted"));
  const std::string projects =
      ask(*port, capture_post("/extension/capture/projects", hello, session));
  ASSERT_EQ(status_line(projects), "HTTP/1.1 200 OK") << projects;
  // The default project, made above in this process.
  EXPECT_EQ(answer_body(projects).at("projects").at(0).at("id"), boost::json::value(*project));
  EXPECT_EQ(answer_body(projects).at("projects").at(0).at("isDefault"), boost::json::value(true));
  EXPECT_EQ(
      error_code_of(ask(*port, capture_post("/extension/capture/context",
                                            R"({"protocolVersion":1,"projectId":42})", session))),
      "project_invalid");

  // The type of a picture is judged by its bytes. The operation id becomes part of a name on disk,
  // and one with a slash is refused.
  const Case uploads[] = {
      {"gif", capture_upload("g", nuvra::testing::gif_bytes(), session),
       "HTTP/1.1 415 Unsupported Media Type", "image_unsupported"},
      {"protocol 1.0", capture_upload("p", nuvra::testing::png_bytes(), session, "1.0"),
       "HTTP/1.1 400 Bad Request", "protocol_unsupported"},
      {"slash in the id", capture_upload("a/b", nuvra::testing::png_bytes(), session),
       "HTTP/1.1 400 Bad Request", "bad_request"},
  };
  for (const Case& c : uploads) {
    const std::string answer = ask(*port, c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.name << "\n" << answer;
    EXPECT_EQ(error_code_of(answer), c.code) << c.name;
  }
  // One upload for each save below. "md-img1" belongs to the save "md", and the others carry the
  // name of their own save. They come in three picture formats.
  for (const auto& [op, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"md-img1", nuvra::testing::png_bytes()},
                                                        {"pic", nuvra::testing::jpeg_bytes()},
                                                        {"ref", nuvra::testing::webp_bytes()},
                                                        {"mat", nuvra::testing::png_bytes()},
                                                        {"mat2", nuvra::testing::png_bytes()}}) {
    // The protocol header is a number in text form, so "+1" is accepted as 1, where "1.0" above
    // was not.
    const std::string answer = ask(*port, capture_upload(op, bytes, session, "+1"));
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    // The upload's id follows from the operation, so the extension can name it even when the
    // answer got lost.
    EXPECT_EQ(answer_body(answer).at("uploadId"), boost::json::value("upload-" + op));
  }

  // No picture in this one, so it needs no upload.
  const std::string text_save = save_body("txt", R"({"kind":"note","mode":"new"})",
                                          R"({"kind":"text","text":"Captured words"})", *project);
  const std::string saved = ask(*port, capture_post("/extension/capture/save", text_save, session));
  ASSERT_EQ(status_line(saved), "HTTP/1.1 200 OK") << saved;
  boost::json::value first = answer_body(saved);
  // The note's id follows from the operation as well, which lets the append below name the note of
  // "md" in advance.
  EXPECT_EQ(first.at("object").at("id"), boost::json::value("note-capture-txt"));
  EXPECT_EQ(first.at("openUrl"), boost::json::value("nuvra://workspace/notes?projectId=" +
                                                    *project + "&noteId=note-capture-txt"));
  // The same operation with the same content again: the stored receipt is the answer, and no
  // second note is made.
  boost::json::value replay =
      answer_body(ask(*port, capture_post("/extension/capture/save", text_save, session)));
  EXPECT_EQ(replay.at("replayed"), boost::json::value(true));
  // Apart from this flag the replay must be equal to the first answer in every member.
  first.as_object()["replayed"] = true;
  EXPECT_EQ(replay, first);
  // The same operation id with other content is no repetition. To answer with the old receipt
  // would hide that the new text was not saved.
  const std::string conflict =
      ask(*port, capture_post("/extension/capture/save",
                              save_body("txt", R"({"kind":"note","mode":"new"})",
                                        R"({"kind":"text","text":"Other words"})", *project),
                              session));
  EXPECT_EQ(status_line(conflict), "HTTP/1.1 409 Conflict");
  EXPECT_EQ(error_code_of(conflict), "operation_conflict");
  {
    // The stored receipt is read by key from its text: one naming a key twice is no replay but
    // a storage failure, though its last values would answer.
    auto receipts = nuvra::storage::open_app_database();
    ASSERT_TRUE(receipts);
    ASSERT_TRUE(receipts->exec(
        "UPDATE nuvra_note_capture_receipts SET receipt_json = "
        "'{\"noteId\":\"x\",' || substr(receipt_json, 2) WHERE operation_id = 'txt'"));
    // The receipt now begins with an added noteId in front of the real one.
    const std::string doubled =
        ask(*port, capture_post("/extension/capture/save", text_save, session));
    EXPECT_EQ(error_code_of(doubled), "capture_storage_failed") << doubled;
    // Takes the addition out again: the text {"noteId":"x", put in front is 14 characters long, so
    // the old members begin at the 15th. The receipt is needed intact by the checks that follow.
    ASSERT_TRUE(receipts->exec(
        "UPDATE nuvra_note_capture_receipts SET receipt_json = '{' || substr(receipt_json, 15) "
        "WHERE operation_id = 'txt'"));
  }

  // The picture's place in the text is marked by a link with the number 1, and the list below it
  // ties that number to the upload.
  const std::string markdown =
      ask(*port,
          capture_post("/extension/capture/save",
                       save_body("md", R"({"kind":"note","mode":"new","title":"Page"})",
                                 R"x({"kind":"markdown","markdown":"![a](nuvra-capture-image:1)",)x"
                                 R"("images":[{"index":1,"uploadId":"upload-md-img1"}]})",
                                 *project),
                       session));
  ASSERT_EQ(status_line(markdown), "HTTP/1.1 200 OK") << markdown;
  // Appends to the note made just before, so it adds a picture but no note.
  const std::string picture =
      ask(*port,
          capture_post(
              "/extension/capture/save",
              save_body("pic", R"({"kind":"note","mode":"append","noteId":"note-capture-md"})",
                        R"({"kind":"image","uploadId":"upload-pic","fileName":"c.jpg"})", *project),
              session));
  ASSERT_EQ(status_line(picture), "HTTP/1.1 200 OK") << picture;
  const std::string reference = ask(
      *port, capture_post("/extension/capture/save",
                          save_body("ref", R"({"kind":"material","setId":"  ","purpose":"Mood"})",
                                    R"({"kind":"image","uploadId":"upload-ref"})"),
                          session));
  ASSERT_EQ(status_line(reference), "HTTP/1.1 200 OK") << reference;
  // The set id was blank, so the material has no set to go to; it is filed as a reference, and as
  // one without a project.
  boost::json::value ref = answer_body(reference);
  EXPECT_EQ(ref.at("object").at("kind"), boost::json::value("reference"));
  EXPECT_EQ(ref.at("object").at("projectId"), boost::json::value(""));
  EXPECT_EQ(ref.at("notice"), nullptr);

  // A set the desktop made; the captured picture joins it, once.
  auto db = nuvra::storage::open_app_database();
  ASSERT_TRUE(db);
  auto project_dir = nuvra::domain::company::project_workspace_dir(*db, *project);
  ASSERT_TRUE(project_dir);
  const fs::path shelf_picture = data_dir() / "shelf.png";
  nuvra::testing::write_file(shelf_picture, nuvra::testing::png_bytes());
  nuvra::domain::image_materials::MaterialSetDraft shelf;
  shelf.title = "Shelf";
  // The braces fill the fields in their declared order: the first is empty, then come the path and
  // the purpose. A change to the struct has to be followed here.
  shelf.images.push_back({std::nullopt, shelf_picture.string(), "Front", std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt});
  // With no earlier revision given, this makes a new set.
  auto set = nuvra::domain::image_materials::save_image_material_revision(
      *db, *project, *project_dir, shelf, std::nullopt);
  ASSERT_TRUE(set) << set.error().text();
  // The content is the picture "mat", and the purpose "Side" is looked for in the grown set.
  const std::string material_save = save_body(
      "mat", fmt::format(R"({{"kind":"material","setId":"{}","purpose":"Side"}})", set->set.id),
      R"({"kind":"image","uploadId":"upload-mat"})", *project);
  const std::string material =
      ask(*port, capture_post("/extension/capture/save", material_save, session));
  ASSERT_EQ(status_line(material), "HTTP/1.1 200 OK") << material;
  boost::json::value mat = answer_body(material);
  EXPECT_EQ(mat.at("object").at("kind"), boost::json::value("material"));
  EXPECT_EQ(mat.at("object").at("id"), boost::json::value(set->set.id));
  EXPECT_EQ(mat.at("object").at("name"), boost::json::value("Shelf"));
  EXPECT_EQ(mat.at("openUrl"), boost::json::value("nuvra://workspace/images?projectId=" + *project +
                                                  "&materialSetId=" + set->set.id));
  // The newest revision of the set must have the desktop's picture first and the captured one
  // after it.
  auto grown = nuvra::domain::image_materials::load_latest_image_material_revision(
      *db, *project, *project_dir, set->set.id);
  ASSERT_TRUE(grown) << grown.error().text();
  ASSERT_EQ(grown->images.size(), 2u);
  EXPECT_EQ(grown->images[1].purpose, "Side");
  // The upload is gone, yet the replay answers from the receipt.
  boost::json::value mat_replay =
      answer_body(ask(*port, capture_post("/extension/capture/save", material_save, session)));
  // As with the note: equal except for the flag.
  mat.as_object()["replayed"] = true;
  EXPECT_EQ(mat_replay, mat);
  // The filing context now offers the set with its two pictures.
  const boost::json::value context = answer_body(ask(
      *port,
      capture_post("/extension/capture/context",
                   fmt::format(R"({{"protocolVersion":1,"projectId":"{}"}})", *project), session)));
  EXPECT_EQ(context.at("context").at("materialSets"),
            (boost::json::array{boost::json::object{{"full", false},
                                                    {"id", set->set.id},
                                                    {"imageCount", 2},
                                                    {"kind", "material"},
                                                    {"title", "Shelf"}}}))
      << context;
  // A set that does not exist is refused. The upload itself was good, and the picture is not put
  // somewhere else instead.
  const std::string no_set =
      ask(*port, capture_post("/extension/capture/save",
                              save_body("mat2", R"({"kind":"material","setId":"material-none"})",
                                        R"({"kind":"image","uploadId":"upload-mat2"})", *project),
                              session));
  EXPECT_EQ(status_line(no_set), "HTTP/1.1 422 Unprocessable Entity") << no_set;
  EXPECT_EQ(error_code_of(no_set), "material_set_invalid");

  // The operation "ref2" names the upload of another operation. That is a mistake in the request
  // and not a missing file.
  const std::string wrong_upload =
      ask(*port, capture_post("/extension/capture/save",
                              save_body("ref2", R"({"kind":"reference"})",
                                        R"({"kind":"image","uploadId":"upload-ref"})"),
                              session));
  EXPECT_EQ(error_code_of(wrong_upload), "bad_request");
  // Here the upload's name fits its operation, but no such upload was ever sent, so the extension
  // is told to send it again.
  const std::string pruned =
      ask(*port, capture_post("/extension/capture/save",
                              save_body("gone", R"({"kind":"reference"})",
                                        R"({"kind":"image","uploadId":"upload-gone"})"),
                              session));
  EXPECT_EQ(status_line(pruned), "HTTP/1.1 422 Unprocessable Entity") << pruned;
  EXPECT_EQ(error_code_of(pruned), "upload_missing");

  // The uploads of the saves that went through. "mat2" is not listed, as its save was refused.
  for (std::string_view op : {"md-img1", "pic", "ref", "mat"}) {
    EXPECT_FALSE(fs::exists(data_dir() / "state" / "extension" / "capture-uploads" /
                            ("upload-" + std::string(op))))
        << op;
  }
  auto count = [&](std::string_view sql) {
    // For queries that return one number in one row.
    auto statement = db->prepare(sql);
    EXPECT_TRUE(statement);
    auto step = statement->step();
    EXPECT_TRUE(step);
    return statement->column_int64(0);
  };
  // The saves txt, md, pic, ref and mat. Neither the replays nor the refused ones may be counted
  // as saved.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'browser.capture.saved'"),
            5);
  // The notes of txt and md; pic was added to the second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes"), 2);
  // One picture each for md, pic, ref and mat.
  EXPECT_EQ(count("SELECT COUNT(*) FROM browser_capture_images"), 4);
}

// Approvals of external effects: asked for and decided over loopback, then named by a reported
// result (only an approved one passes) or created approved with the receipt kept as an artifact.
TEST_F(TavrelProcessTest, ExternalEffectsAreApprovedAndKeptAsReceipts) {
  // This process reads artifacts from the database at the end and therefore needs the schema
  // registered.
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  // Returns the whole answer, because some callers want the error and others the status line.
  const auto approve_ask = [&](std::string_view body) {
    return ask(*port, ext_post("/extension/approvals/external-effect", body, bearer));
  };
  // An empty body is refused, while the empty object in `pending` below is enough for an approval
  // made of defaults.
  EXPECT_EQ(error_code_of(approve_ask("")), "bad_request");
  EXPECT_EQ(error_code_of(ask(*port, ext_post("/extension/approvals/external-effect", "{}"))),
            "missing_bearer");
  // Asks for a fresh approval each time, since one that was decided is used up for the other
  // cases.
  const auto pending = [&] {
    const std::string answer = approve_ask("{}");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << answer;
    return answer_body(answer);
  };
  const boost::json::value first = pending();
  const boost::json::value& record = first.at("approvalRecord");
  EXPECT_EQ(record.at("status"), boost::json::value("pending"));
  EXPECT_EQ(record.at("businessTitle"), boost::json::value("Browser external effect approval"));
  EXPECT_EQ(record.at("payloadJson").at("summary"),
            boost::json::value("Approve browser external effect."));
  EXPECT_EQ(record.at("payloadJson").at("browserExternalEffect").at("capabilityId"),
            boost::json::value("browser.submit_form"));
  // No company was named, so the local default one is used, and the answer says so.
  EXPECT_EQ(first.at("contextSource"), boost::json::value("local-default-workspace"));
  // This one is left undecided on purpose; a report names it below while it still waits.
  const std::string pending_id(record.at("id").as_string());

  const auto decide = [&](std::string_view id, std::string_view body) {
    return ask(*port, ext_post(fmt::format("/extension/approvals/{}/decision", id), body, bearer));
  };
  // The decision is trimmed but is case-sensitive: " reject " works further down and "Reject" does
  // not.
  EXPECT_EQ(error_code_of(decide(pending_id, R"({"decision":"Reject"})")), "bad_request");
  // An id of nothing but a blank counts as no id and does not match the route.
  EXPECT_EQ(error_code_of(decide(" ", "")), "not_found");
  EXPECT_EQ(error_code_of(decide("approval-missing", "")), "approval_decision_failed");
  const std::string rejected_id(pending().at("approvalRecord").at("id").as_string());
  EXPECT_EQ(answer_body(decide(rejected_id, R"({"decision":" reject ","comment":"no"})"))
                .at("approvalRecord")
                .at("status"),
            boost::json::value("rejected"));
  const std::string approved_id(pending().at("approvalRecord").at("id").as_string());
  // No decision was given, and the approval counts as approved.
  const boost::json::value approved =
      answer_body(decide(approved_id, R"({"decisionComment":5,"comment":"ok"})"));
  EXPECT_EQ(approved.at("approvalRecord").at("status"), boost::json::value("approved"));
  // A comment that is not text is dropped, and the other key is not used in its place once
  // decisionComment was given.
  EXPECT_TRUE(approved.at("approvalRecord").at("decisionComment").is_null()) << approved;

  // Admits a form submission, acknowledges it and reports the given result, all in one, so each
  // case starts with an invocation of its own.
  const auto report = [&](std::string_view body) {
    const std::string id = admit_invocation("browser.submit_form", {}, "external_effect");
    ask(*port, ext_post(fmt::format("/extension/invocations/{}/ack", id), "", bearer));
    return answer_body(
        ask(*port, ext_post(fmt::format("/extension/invocations/{}/result", id), body, bearer)));
  };
  // The named approval is still pending. The form may have been sent already, but the invocation
  // is recorded as failed, since nobody had agreed to it.
  const boost::json::value refused = report(fmt::format(
      R"({{"receipt":{{"reviewSummary":"Send","approvalRecordId":"{}"}}}})", pending_id));
  EXPECT_EQ(refused.at("invocation").at("status"), boost::json::value("failed")) << refused;
  EXPECT_NE(
      json_text(refused).find("external effect approval record " + pending_id + " is pending"),
      std::string::npos)
      << refused;
  // A summary of nothing but blanks says nothing about what was done, and is refused like a
  // missing one.
  const boost::json::value blank = report(R"({"receipt":{"reviewSummary":"   "}})");
  EXPECT_NE(json_text(blank).find("external effect receipt requires reviewSummary"),
            std::string::npos)
      << blank;

  const boost::json::value named = report(fmt::format(
      R"({{"receipt":{{"reviewSummary":"Send","approvalRecordId":"{}"}}}})", approved_id));
  // The same report with an approved record goes through.
  EXPECT_EQ(named.at("invocation").at("status"), boost::json::value("succeeded")) << named;
  // No approval is named here. The receipt's summary then serves as the user's agreement, and an
  // approved record is made from it.
  const boost::json::value done = report(
      R"({"status":"done","receipt":{"reviewSummary":" Paid ","submittedAt":"2026-12-28T00:00:00Z",)"
      R"("result":{"status":"ok"}}})");
  const boost::json::value& inv = done.at("invocation");
  EXPECT_EQ(inv.at("status"), boost::json::value("succeeded")) << done;
  const boost::json::value& result = inv.at("resultJson");
  EXPECT_EQ(result.at("status"), boost::json::value("done"));
  // The artifact's id is derived from the invocation's, so a repeated report could not make a
  // second one.
  EXPECT_EQ(result.at("artifactId"),
            boost::json::value("ber-" + std::string(inv.at("invocationId").as_string())));
  EXPECT_EQ(result.at("approval").at("approvalRecord").at("status"),
            boost::json::value("approved"));
  // The summary, trimmed, becomes the comment of the approval.
  EXPECT_EQ(result.at("approval").at("approvalRecord").at("decisionComment"),
            boost::json::value("Paid"));
  // The report had no address; the domain is the one of the invocation.
  EXPECT_EQ(result.at("receipt").at("domain"), boost::json::value("example.test"));
  // The receipt gave just the time of submission, which is taken for the confirmation too.
  EXPECT_EQ(result.at("receipt").at("confirmedAt"), boost::json::value("2026-12-28T00:00:00Z"));
  EXPECT_EQ(result.at("rollbackHints").at("available"), boost::json::value(false));
  EXPECT_EQ(result.at("receipt").at("riskLevel"), boost::json::value(3));
  // The receipt's risk is the catalogue's for the capability: an external click ranks lower.
  const std::string click = admit_invocation("browser.click", {}, "external_effect");
  ask(*port, ext_post(fmt::format("/extension/invocations/{}/ack", click), "", bearer));
  const boost::json::value clicked =
      answer_body(ask(*port, ext_post(fmt::format("/extension/invocations/{}/result", click),
                                      R"({"receipt":{"reviewSummary":"Publish"}})", bearer)));
  EXPECT_EQ(clicked.at("invocation").at("resultJson").at("receipt").at("riskLevel"),
            boost::json::value(2))
      << clicked;
  // The receipt can be opened later as an artifact of its own.
  auto artifact = nuvra::domain::live_artifacts::load_live_artifact_record(
      std::string(result.at("artifactId").as_string()));
  ASSERT_TRUE(artifact && *artifact);
  EXPECT_EQ((*artifact)->title, "Browser effect receipt: browser.submit_form");
}

// The work-bar routes run the quick-entry commands: attention with notices handed out once,
// notes with replays, hand-off texts, and the read-only guard on the writing commands only.
TEST_F(TavrelProcessTest, WorkBarQuickEntryCommands) {
  // The personal assistant's role template comes from the shipped resources, whatever the
  // folder the test runs in.
  env_.set("NUVRA_RESOURCE_DIR", NUVRA_TEST_RESOURCES);
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  // Makes the default project, which the snapshot further down lists.
  ASSERT_TRUE(nuvra::domain::company::resolve_request_project_id(std::nullopt));
  // The desktop leaves its notices here as files, and the suffix of the name tells their state.
  const fs::path notices = data_dir() / "state" / "runtime" / "work-bar-notices";
  fs::create_directories(notices);
  // Seven notices, more than one claim hands out. The member "extra" is unknown to the record and
  // must do no harm.
  for (int i = 0; i < 7; ++i) {
    nuvra::testing::write_file(
        notices / fmt::format("n{}.pending.json", i),
        fmt::format(R"({{"id":"n{}","title":"T{}","body":"B","system":false,"extra":1}})", i, i));
    // Gives each file a time of its own, n0 the oldest with ten minutes and n6 the youngest with
    // four. Files written within one moment would have no certain order.
    fs::last_write_time(notices / fmt::format("n{}.pending.json", i),
                        fs::file_time_type::clock::now() - std::chrono::minutes(10 - i));
  }
  // A notice that cannot be read must not stop the good ones.
  nuvra::testing::write_file(notices / "bad.pending.json", "{");
  // Named as the desktop names its notices; a file of another name is no notice.
  nuvra::testing::write_file(notices / "n9.pending",
                             R"({"id":"n9","title":"T9","body":"B","system":false})");
  Managed m = start_managed();
  const std::string bearer = "Authorization: Bearer " + m.token + "\r\n";
  // `route` is the part after /native/work-bar/. The answer comes back whole, since refusals are
  // compared byte for byte.
  const auto work_bar = [&](std::string_view route, std::string_view body) {
    return ask(m.port, post(fmt::format("/native/work-bar/{}", route), body, bearer));
  };
  // Without the claim nothing is handed out and nothing is marked: looking must not use up a
  // notice.
  EXPECT_EQ(work_bar("attention", "{}"),
            json_answer("200 OK", R"({"assistants":[],"notices":[]})"));
  EXPECT_TRUE(fs::exists(notices / "n0.pending.json"));
  const auto ids = [&](const std::string& answer) {
    std::string out;
    const boost::json::value body = answer_body(answer);
    // Hands the raw answer back, so that a refusal shows up in the message of the failed
    // comparison.
    if (!body.is_object()) return answer;
    for (const auto& n : body.at("notices").as_array()) {
      out += std::string(n.at("id").as_string()) + " ";
    }
    return out;
  };
  const std::string claim = R"({"input":{"claimNotices":true}})";
  // Five at a time, the oldest first; the second claim gets the remaining two.
  EXPECT_EQ(ids(work_bar("attention", claim)), "n0 n1 n2 n3 n4 ");
  EXPECT_EQ(ids(work_bar("attention", claim)), "n5 n6 ");
  // Each notice is handed out once.
  EXPECT_EQ(ids(work_bar("attention", claim)), "");
  // A notice that was handed out is renamed from pending to shown.
  EXPECT_TRUE(fs::exists(notices / "n0.shown.json"));
  // The unreadable one stays where it is and is not counted as shown.
  EXPECT_TRUE(fs::exists(notices / "bad.pending.json"));
  EXPECT_TRUE(fs::exists(notices / "n9.pending"));

  // An empty object is accepted as a body; what is missing is the argument the command needs.
  EXPECT_EQ(work_bar("capture-note", "{}"),
            text_answer("500 Internal Server Error", "missing argument: input"));
  EXPECT_EQ(status_line(work_bar("capture-note", R"({"input":{"text":5}})")),
            "HTTP/1.1 500 Internal Server Error");
  // A key the record names twice is refused, whichever value is last; the body's own keys count
  // once, with their last value.
  EXPECT_EQ(
      work_bar("capture-note", R"({"input":{"text":"a","text":"b","clientRequestId":"r0"}})"),
      text_answer("500 Internal Server Error", "invalid argument input: duplicate field `text`"));
  // Twice the key "input" in the body itself, and the last one counts: the number 5 would have
  // been refused.
  EXPECT_EQ(status_line(work_bar("prepare-send", R"({"input":5,"input":{"text":"twice"}})")),
            "HTTP/1.1 200 OK");
  // A note of blanks is empty. The request id "r1" is used again right after this, so a refusal
  // must not use it up.
  EXPECT_EQ(work_bar("capture-note", R"({"input":{"text":"  ","clientRequestId":"r1"}})"),
            text_answer("500 Internal Server Error", "quick_entry_note_empty"));
  const std::string note = R"({"input":{"text":" Buy milk ","clientRequestId":"r1"}})";
  const boost::json::value first = answer_body(work_bar("capture-note", note));
  EXPECT_EQ(first.at("replayed"), boost::json::value(false)) << first;
  // The text is trimmed, and its line becomes the title.
  EXPECT_EQ(first.at("title"), boost::json::value("Buy milk"));
  EXPECT_TRUE(first.at("noteId").as_string().starts_with("note-quick-"));
  // The same request id again gives the same note, so the work bar may repeat a request after a
  // lost answer.
  const boost::json::value again = answer_body(work_bar("capture-note", note));
  EXPECT_EQ(again.at("replayed"), boost::json::value(true));
  EXPECT_EQ(again.at("noteId"), first.at("noteId"));

  const boost::json::value sent =
      answer_body(work_bar("prepare-send", R"({"input":{"text":"continue this"}})"));
  const std::string token(sent.at("sendToken").as_string());
  // The token names the file of the prepared hand-off.
  auto stored = nuvra::json::parse(
      read_file(data_dir() / "state" / "runtime" / "work-bar-sends" / (token + ".json")));
  ASSERT_TRUE(stored);
  // Only the text's digest is kept on disk, never the text.
  EXPECT_EQ(stored->at("textSha256"),
            boost::json::value(nuvra::sha256_hex_of_bytes(std::string_view("continue this"))));
  // The digest is the whole record.
  EXPECT_EQ(stored->as_object().size(), 1u);
  EXPECT_EQ(work_bar("generate-image", R"({"input":{"prompt":"   "}})"),
            text_answer("500 Internal Server Error", "prompt is required"));
  // The role "r" does not exist. The next call leaves out text and request id, and its refusal is
  // checked by the status alone.
  EXPECT_EQ(work_bar("send-to-assistant",
                     R"({"input":{"roleId":"r","text":"look","clientRequestId":"c"}})"),
            text_answer("500 Internal Server Error", "quick_entry_assistant_unknown"));
  EXPECT_EQ(status_line(work_bar("send-to-assistant", R"({"input":{"roleId":"r"}})")),
            "HTTP/1.1 500 Internal Server Error");

  const boost::json::value snapshot = answer_body(
      ask(m.port, post("/__api/quick_entry_snapshot", R"({"input":{"limit":0}})", bearer)));
  // Even with a limit of 0 there is one project in the list.
  EXPECT_EQ(snapshot.at("recentProjects").as_array().size(), 1u) << snapshot;
  // Written out here as in the health test, and has to follow the version.
  EXPECT_EQ(snapshot.at("desktopVersion"), boost::json::value("2.9.30"));

  // Once the personal assistant and a resident exist, attention names them as the snapshot
  // does, and a request for the resident is taken.
  ASSERT_TRUE(nuvra::domain::personal_agents::list_resident_roles());
  // A second assistant, of the kind "resident", which the request further down is sent to.
  nuvra::domain::company::ResidentRoleCreateInput resident;
  resident.name = "Scout";
  resident.mission = "Watch the release notes";
  auto created = nuvra::domain::personal_agents::create_resident_role(resident);
  ASSERT_TRUE(created) << created.error().text();
  const boost::json::value listed = answer_body(work_bar("attention", "{}"));
  ASSERT_TRUE(listed.is_object()) << listed;
  ASSERT_EQ(listed.at("assistants").as_array().size(), 2u) << listed;
  const boost::json::value roster = answer_body(
      ask(m.port, post("/__api/quick_entry_snapshot", R"({"input":{"limit":12}})", bearer)));
  // The two routes must give the same entries in the same order, so the work bar can use either
  // one.
  EXPECT_EQ(listed.at("assistants"), roster.at("assistants"));
  std::string role;
  for (const auto& a : listed.at("assistants").as_array()) {
    // Picks the resident; the personal assistant is of another kind.
    if (a.at("kind") == "resident") role = std::string(a.at("roleId").as_string());
  }
  ASSERT_FALSE(role.empty()) << listed;
  const std::string asked_text =
      work_bar("send-to-assistant", R"({"input":{"roleId":")" + role +
                                        R"(","text":"look at this","clientRequestId":"c2"}})");
  const boost::json::value asked = answer_body(asked_text);
  ASSERT_TRUE(asked.is_object()) << asked_text;
  EXPECT_EQ(asked.at("roleId"), boost::json::value(role)) << asked;
  // The request has been queued as a job; the test does not wait for it to run.
  EXPECT_TRUE(asked.at("jobId").is_string()) << asked;

  fs::create_directories(data_dir() / "state" / "operations");
  // Put there while the service is running: the mode is looked up with each command and not just
  // at start-up.
  nuvra::testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                             R"({"readOnly":true})");
  const std::string refused = work_bar("prepare-send", R"({"input":{"text":"x"}})");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 500 Internal Server Error");
  // The refusal names the operation that the mode forbids.
  EXPECT_NE(refused.find("quick_entry.prepare_send"), std::string::npos) << refused;
  // Attention still answers, as without a claim it changes nothing.
  EXPECT_EQ(status_line(work_bar("attention", "{}")), "HTTP/1.1 200 OK");
}

// The work bar (through tavrel) and the desktop's quick-entry window open with the same
// snapshot body over the same data directory.
TEST_F(TavrelProcessTest, QuickEntrySnapshotIsTheDesktopsAnswer) {
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  auto project = nuvra::domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project);
  // Something for the list of recent artifacts; an empty list would be equal on both sides without
  // proving much.
  nuvra::domain::live_artifacts::LiveArtifactCreateInput doc;
  doc.workspace_id = "local";
  doc.project_id = *project;
  doc.kind = "live_document";
  doc.title = "Weekly numbers";
  doc.template_html = "<p>x</p>";
  doc.data_json = boost::json::object{};
  auto artifact = nuvra::domain::live_artifacts::create_live_artifact(doc);
  ASSERT_TRUE(artifact) << artifact.error().text();

  // Answers first, and keeps running while the desktop program is started on the same data.
  Managed m = start_managed();
  const std::string bearer = "Authorization: Bearer " + m.token + "\r\n";
  // The same text is sent on both roads. The Chinese locale makes the wording of the suggestions
  // depend on the input.
  const std::string input = R"({"input":{"locale":"zh-CN","limit":3}})";
  const boost::json::value bridged =
      answer_body(ask(m.port, post("/__api/quick_entry_snapshot", input, bearer)));
  ASSERT_TRUE(bridged.is_object()) << bridged;
  const boost::json::object& s = bridged.as_object();
  EXPECT_EQ(s.at("recentProjects").as_array().at(0).at("id"), boost::json::value(*project));
  // The short project entry keeps the id and five texts, nothing else of the project.
  std::vector<std::string> project_members;
  // Collects the names to see that nothing else of the project slips into the short form.
  for (const auto& m : s.at("recentProjects").as_array().at(0).as_object()) {
    EXPECT_TRUE(m.value().is_string()) << m.key();
    project_members.emplace_back(m.key());
  }
  // The order of the keys is not the point here, so both lists are compared sorted.
  std::sort(project_members.begin(), project_members.end());
  EXPECT_EQ(project_members, (std::vector<std::string>{"companyId", "id", "name", "status",
                                                       "summary", "updatedAt"}));
  EXPECT_EQ(s.at("recentArtifacts").as_array().at(0).at("title"),
            boost::json::value("Weekly numbers"));
  EXPECT_EQ(s.at("suggestions").as_array().at(0).at("label"), boost::json::value("归集当前上下文"));
  EXPECT_EQ(s.at("accessSummary").at("clipboard"), boost::json::value("ask_every_time"));
  EXPECT_EQ(s.at("runtime").at("bridgeReadiness"), boost::json::value("ready"));
  // A negative limit is an invalid argument, whereas 0 and 12 are taken elsewhere in these tests.
  const auto bad =
      ask(m.port, post("/__api/quick_entry_snapshot", R"({"input":{"limit":-1}})", bearer));
  EXPECT_EQ(status_line(bad), "HTTP/1.1 500 Internal Server Error") << bad;

  // The desktop program is reached through a socket in the test's folder.
  const std::string socket = (temp_path() / "ipc.sock").string();
  // Without a display the program cannot open a window on the machine that runs the test.
  env_.unset("DISPLAY");
  env_.unset("WAYLAND_DISPLAY");
  const pid_t desktop = nuvra::testing::spawn_program_logged(
      NUVRA_DESKTOP_PROGRAM, {"--standin-ipc", socket}, (temp_path() / "desktop.log").string());
  ASSERT_GT(desktop, 0);
  // Waits for the socket, at most 2000 * 10 ms = 20 seconds. If it never appears, the channel does
  // not connect and `answer` stays empty.
  for (int i = 0; i < 2000 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<boost::json::value> answer;
  {
    // In a block of its own, so the channel is closed before the program is killed. Whether an
    // answer came is checked after the kill, so that a failure leaves no desktop running.
    nuvra::testing::IpcChannel channel(socket);
    if (channel.connected()) {
      answer = channel.call(1, "main", "quick_entry_snapshot", nuvra::json::parse(input).value());
    }
  }
  ::kill(desktop, SIGKILL);
  ::waitpid(desktop, nullptr, 0);
  ASSERT_TRUE(answer) << "no answer from the desktop";
  ASSERT_TRUE(answer->at("ok").as_bool()) << *answer;
  // Copies, because two members are taken out before the comparison.
  boost::json::object direct = answer->at("value").as_object();
  boost::json::object same = s;
  // The runtime line follows the desktop's worker, which warms meanwhile.
  for (auto* o : {&direct, &same}) {
    // The time of the answer must differ, as the two were given one after the other.
    o->erase("generatedAt");
    o->erase("runtime");
  }
  // Everything else has to be the same, member by member.
  EXPECT_EQ(direct, same);
}

// The desktop and the work bar's tavrel capture the same quick note at the same moment: of each
// pair one writes and the other replays the note the first wrote.
TEST_F(TavrelProcessTest, DesktopAndWorkBarCaptureOneQuickNoteAtOnce) {
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  // Both programs run over one data directory, and neither knows of the other's request.
  Managed m = start_managed();
  const std::string bearer = "Authorization: Bearer " + m.token + "\r\n";
  const std::string socket = (temp_path() / "ipc.sock").string();
  env_.unset("DISPLAY");
  env_.unset("WAYLAND_DISPLAY");
  const pid_t desktop = nuvra::testing::spawn_program_logged(
      NUVRA_DESKTOP_PROGRAM, {"--standin-ipc", socket}, (temp_path() / "desktop.log").string());
  ASSERT_GT(desktop, 0);
  // The same wait as in the snapshot test, up to 20 seconds.
  for (int i = 0; i < 2000 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  nuvra::testing::IpcChannel channel(socket);
  ASSERT_TRUE(channel.connected());
  // Several rounds, since a single one may happen to run one after the other and not meet at all.
  for (int round = 0; round < 8; ++round) {
    const std::string id = fmt::format("both-{}", round);
    std::optional<boost::json::value> from_desktop;
    // The desktop's request goes out from its own thread while this one sends the work bar's.
    std::thread desk([&] {
      from_desktop = channel.call(
          round + 1, "main", "quick_entry_capture_note",
          boost::json::object{
              {"input", boost::json::object{{"text", "desk " + id}, {"clientRequestId", id}}}});
    });
    // The two texts differ and the request id is the same. If the titles agree afterwards, one
    // side must have been given the other's note.
    const std::string from_bar =
        ask(m.port,
            post("/native/work-bar/capture-note",
                 fmt::format(R"({{"input":{{"text":"bar {}","clientRequestId":"{}"}}}})", id, id),
                 bearer));
    // from_desktop may be read only after this.
    desk.join();
    ASSERT_TRUE(from_desktop && from_desktop->at("ok").as_bool()) << id;
    const boost::json::value a = from_desktop->at("value");
    const boost::json::value b = answer_body(from_bar);
    ASSERT_TRUE(b.is_object()) << from_bar;
    EXPECT_EQ(a.at("noteId"), b.at("noteId")) << id;
    // One of the two must have written and the other replayed. Two equal flags would mean two
    // notes, or none.
    EXPECT_NE(a.at("replayed"), b.at("replayed")) << id;
    EXPECT_EQ(a.at("title"), b.at("title")) << id;
  }
  auto notes = channel.call(100, "main", "nuvra_note_list", boost::json::object{});
  ::kill(desktop, SIGKILL);
  ::waitpid(desktop, nullptr, 0);
  ASSERT_TRUE(notes && notes->at("ok").as_bool());
  // One note for each of the eight rounds, not two.
  EXPECT_EQ(notes->at("value").as_array().size(), 8u);
}

// A captured context becomes a live document of the project: its title, text and address from
// the request or the latest page snapshot, its page escaped, and what it came from.
TEST_F(TavrelProcessTest, WorkBarCapturesContextIntoALiveDocument) {
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  ASSERT_TRUE(nuvra::domain::company::resolve_request_project_id(std::nullopt));
  Managed m = start_managed();
  const std::string bearer = "Authorization: Bearer " + m.token + "\r\n";
  // `input` is put in as finished JSON, the value of the one argument.
  const auto capture = [&](std::string_view input) {
    return ask(m.port, post("/native/work-bar/capture-context",
                            fmt::format(R"({{"input":{}}})", input), bearer));
  };
  // The input, and the exact text of its refusal.
  struct Refusal {
    std::string input;
    std::string text;
  } refusals[] = {
      {R"({"sourceKind":"  ","text":"x"})", "sourceKind is required"},
      {R"({"sourceKind":"note","title":"only a title"})", "capture context is empty"},
      {R"({"sourceKind":"note","filePaths":["  "]})", "capture context is empty"},
  };
  // A kind is needed and must not be blank. A title alone is no content, and neither is a list of
  // blank paths.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(capture(r.input), text_answer("500 Internal Server Error", r.text)) << r.input;
  }
  // `page_holds` is a piece of the page that must be there, since the whole page is too long to
  // write out.
  struct Case {
    std::string input;
    std::string title;
    std::string page_holds;
  } cases[] = {
      {R"({"sourceKind":"file","filePaths":[" C:\\dir\\report.pdf "]})", "report.pdf",
       "<li>C:\\dir\\report.pdf</li>"},
      {R"({"sourceKind":"file","filePaths":["/a/x.txt","/a/y.txt"]})", "Quick Entry capture",
       "No text body captured."},
      {R"({"sourceKind":"link","url":"https://example.test/a"})",
       "https:", "<p class=\"url\">https://example.test/a</p>"},
      {R"({"sourceKind":"text","title":" Memo ","text":"<b>&'"})", "Memo",
       "<pre>&lt;b&gt;&amp;&#39;</pre>"},
      // Without a snapshot a page capture still goes through, with nothing but its kind.
      {R"({"sourceKind":"browser_page"})", "Quick Entry capture", "<h1>Quick Entry capture</h1>"},
  };
  // One file gives its name as the title, with either kind of slash as the separator; with two
  // files no name fits, and the standard title is used. What came from outside is escaped in the
  // page: the text <b>&' appears as &lt;b&gt;&amp;&#39; and cannot become markup.
  for (const Case& c : cases) {
    const std::string answer = capture(c.input);
    ASSERT_EQ(status_line(answer), "HTTP/1.1 200 OK") << c.input << answer;
    const boost::json::value body = answer_body(answer);
    EXPECT_EQ(body.at("status"), boost::json::value("accepted"));
    EXPECT_EQ(body.at("message"), boost::json::value("captured_to_project_artifact"));
    // Filing a context does not wake anyone.
    EXPECT_TRUE(body.at("wakeIntent").is_null());
    const boost::json::value& artifact = body.at("artifact");
    EXPECT_EQ(artifact.at("title"), boost::json::value(c.title)) << c.input;
    EXPECT_EQ(artifact.at("kind"), boost::json::value("live_document"));
    EXPECT_EQ(body.at("inlineResult").at("artifactId"), artifact.at("artifactId"));
    // The document's files lie beside its manifest.
    const fs::path folder =
        fs::path(std::string(artifact.at("manifestPath").as_string())).parent_path();
    const std::string page = read_file(folder / "template.html");
    EXPECT_NE(page.find(c.page_holds), std::string::npos) << c.input << page;
  }

  // A page capture takes the latest snapshot's title, address and selection.
  ASSERT_TRUE(nuvra::domain::browser_extension::persist_browser_page_snapshot(
      boost::json::object{{"url", "https://shop.test/p"},
                          {"title", "Lamp"},
                          {"selectedText", "Brass lamp"},
                          {"headings", boost::json::array()}}));
  const boost::json::value page = answer_body(
      capture(R"({"sourceKind":"browser_page","metadata":{"provider":"  ","prompt":3}})"));
  // The request had no title, so the snapshot's is used.
  const boost::json::value& artifact = page.at("artifact");
  EXPECT_EQ(artifact.at("title"), boost::json::value("Lamp")) << page;
  const fs::path folder =
      fs::path(std::string(artifact.at("manifestPath").as_string())).parent_path();
  auto data = nuvra::json::parse(read_file(folder / "data.json"));
  ASSERT_TRUE(data) << read_file(folder / "data.json");
  // The selected text stands for the page, as it is what the user had marked.
  EXPECT_EQ(data->at("text"), boost::json::value("Brass lamp")) << *data;
  EXPECT_EQ(data->at("url"), boost::json::value("https://shop.test/p"));
  // A blank provider is replaced by the standard one, and a prompt that is not text becomes null.
  EXPECT_EQ(data->at("provider"), boost::json::value("nuvra.quick_entry"));
  EXPECT_TRUE(data->at("prompt").is_null());
  EXPECT_EQ(data->at("browserSnapshot").at("title"), boost::json::value("Lamp"));
  EXPECT_EQ(data->at("source"), boost::json::value("quick_entry"));

  fs::create_directories(data_dir() / "state" / "operations");
  nuvra::testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                             R"({"readOnly":true})");
  // The content would be fine; just the read-only mode stands in the way.
  const std::string refused = capture(R"({"sourceKind":"text","text":"x"})");
  EXPECT_NE(refused.find("quick_entry.capture_context"), std::string::npos) << refused;
}

// A chat paired through tavrel's webhook route is answered from tavrel itself, under the same
// approval as the desktop's replies: WeChat through its sender, Telegram through its connection.
TEST_F(TavrelProcessTest, AChatPairedThroughTheWebhookIsAnsweredFromHere) {
  // The runtime road (WeChat's iLink sender) and the connection road (Telegram's Bot API
  // through the channel's connection), each to a loopback service.
  nuvra::testing::FakeOAuthServer service;
  // Telegram has the bot's token in the path of each call, so the path in the row below can only
  // be right if the configured token was used.
  const std::string tg_token = "5151:telegram-pair-secret";
  // One channel: how its webhook is authenticated, what a pairing message looks like there, and
  // where and in which form the reply must arrive.
  struct Row {
    std::string channel;
    std::string secret_header;
    std::string path;
    std::function<std::string(const std::string& code)> pair_body;
    std::function<std::string(const boost::json::value& sent)> sent_text;
    std::string auth;  // the Authorization the service sees; empty: not checked
  };
  // The two checks within sent_text make sure the reply goes to the chat the pairing came from.
  const Row rows[] = {
      {"wechat", "X-Nuvra-Channel-Secret-Token: wx\r\n", "/wx/ilink/bot/sendmessage",
       [](const std::string& code) {
         return R"({"message_id":"tv1","from_user_id":"u9","text":"/pair )" + code + R"("})";
       },
       [](const boost::json::value& sent) {
         EXPECT_EQ(sent.at("msg").at("to_user_id"), boost::json::value("u9"));
         return std::string(
             sent.at("msg").at("item_list").at(0).at("text_item").at("text").as_string());
       },
       "Bearer wx-tavrel"},
      {"telegram", "X-Telegram-Bot-Api-Secret-Token: tg\r\n", "/tg/bot" + tg_token + "/sendMessage",
       [](const std::string& code) {
         return R"({"update_id":31,"message":{"message_id":32,"chat":{"id":31,"type":"private"},)"
                R"("from":{"id":33},"text":"/pair )" +
                code + R"("}})";
       },
       [](const boost::json::value& sent) {
         EXPECT_EQ(sent.at("chat_id"), boost::json::value("31")) << sent;
         return std::string(sent.at("text").as_string());
       },
       ""},
  };
  // The answers are prepared before anything is sent. Telegram's must have the result with the
  // message id that its interface returns.
  for (const Row& row : rows)
    service.script(row.path, {200, "application/json",
                              row.channel == "telegram"
                                  ? R"({"ok":true,"result":{"message_id":77,"chat":{"id":31}}})"
                                  : "{}"});
  const fs::path accounts = data_dir() / "state/channel-runtime/wechat/accounts";
  fs::create_directories(accounts);
  // The WeChat account, in the file where a login would leave it. The base address leads to the
  // loopback service.
  nuvra::testing::write_file(accounts / "default.json",
                             R"({"token":"wx-tavrel","baseUrl":")" + service.origin() + R"(/wx"})");
  // Telegram's chat id here is another one than in the pairing message: the reply must go to the
  // chat that wrote, 31, and not to this one.
  ASSERT_TRUE(nuvra::commands::config::save_app_config(boost::json::object{
      {"channels",
       boost::json::object{{"wechat", boost::json::object{{"webhookSecret", "wx"}}},
                           {"telegram", boost::json::object{{"enabled", true},
                                                            {"botToken", tg_token},
                                                            {"baseUrl", service.origin() + "/tg/"},
                                                            {"chatId", "-1009"},
                                                            {"webhookSecret", "tg"}}}}}}));
  // With the dispatch off no agent is started, so the confirmation of the pairing is the one
  // message sent.
  env_.set("NUVRA_CHANNEL_AGENT_DISPATCH", "off");
  env_.unset("NUVRA_CHANNEL_SEND_FIXTURE");
  // The personal assistant's role template comes from the shipped resources.
  env_.set("NUVRA_RESOURCE_DIR", NUVRA_TEST_RESOURCES);
  // The environment is handed over at this moment, so it had to be complete before.
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  for (const Row& row : rows) {
    // The code is made in this process and redeemed through the service, as when the desktop shows
    // it and the user types it in the chat.
    auto pairing =
        nuvra::domain::personal_agents::start_personal_agent_channel_pairing(row.channel);
    ASSERT_TRUE(pairing) << pairing.error().text();
    const boost::json::value paired =
        answer_body(ask(*port, post("/channels/" + row.channel + "/webhook",
                                    row.pair_body(pairing->code), row.secret_header)));
    ASSERT_TRUE(paired.is_object()) << row.channel << ": " << paired;
    // The code was recognised, and the message was not treated as a question to the assistant.
    EXPECT_EQ(paired.at("agentDispatch").at("status"), boost::json::value("paired")) << paired;
    // The reply may leave after the webhook has been answered, so it is waited for.
    ASSERT_TRUE(nuvra::testing::eventually([&] { return !service.requests_to(row.path).empty(); }))
        << row.channel << ": " << process->err();
    const boost::json::value sent = *nuvra::json::parse(service.requests_to(row.path)[0].body);
    // The text is the same on both channels, although each packs it in its own way.
    EXPECT_EQ(row.sent_text(sent),
              "已连接 Nuvra 私人助理。之后在这里发给我的消息，我会在你的 Mac 上处理并"
              "回复。Connected to your Nuvra Personal Assistant.")
        << row.channel;
    if (!row.auth.empty()) {
      EXPECT_EQ(service.requests_to(row.path)[0].header("Authorization"), row.auth);
    }
  }
}

// Channel webhooks: refused until a secret is configured, answered by the channel's handshake,
// and checked against the secret (either header, trimmed) before anything is taken in.
TEST_F(TavrelProcessTest, ChannelWebhooksCheckTheirSecrets) {
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  // The answer for a channel without a secret, whether the channel is one of those set up below or
  // not.
  const std::string disabled = text_answer(
      "400 Bad Request", "channel webhook is disabled until a webhook secret is configured");
  EXPECT_EQ(ask(*port, post("/channels/telegram/webhook", "{}")), disabled);
  EXPECT_EQ(ask(*port, post("/channels/signal/webhook", "{}")), disabled);
  // Saved while the service runs: the next request must see it, without a restart. One secret has
  // blanks around it, which are not part of it.
  ASSERT_TRUE(nuvra::commands::config::save_app_config(boost::json::object{
      {"channels", boost::json::object{{"telegram", boost::json::object{{"webhookSecret", "s3"}}},
                                       {"slack", boost::json::object{{"webhookSecret", " sl "}}},
                                       {"discord", boost::json::object{{"webhookSecret", "d"}}},
                                       {"feishu", boost::json::object{{"verificationToken", "fv"}}},
                                       {"whatsapp", boost::json::object{{"webhookSecret", "w"}}},
                                       {"apple_messages_business",
                                        boost::json::object{{"webhookSecret", "a"}}}}}}));
  // The secret is missing here as well, but the body is read first, because some channels carry
  // their proof in it.
  const std::string bad_json = ask(*port, post("/channels/telegram/webhook", "{oops"));
  EXPECT_EQ(status_line(bad_json), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(bad_json.find("invalid channel webhook json body: "), std::string::npos) << bad_json;
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
  };
  // When both headers are sent, the first one that is there decides, even if it is blank; the good
  // secret in the second does not help.
  const Case cases[] = {
      {"no secret", "", "Telegram webhook secret token is missing."},
      {"wrong secret", "X-Telegram-Bot-Api-Secret-Token: nope\r\n",
       "Telegram webhook secret token is invalid."},
      {"a blank first header decides",
       "X-Nuvra-Channel-Secret-Token:   \r\nX-Telegram-Bot-Api-Secret-Token: s3\r\n",
       "Telegram webhook secret token is missing."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ask(*port, post("/channels/telegram/webhook", R"({"update_id":1})", c.headers)),
              text_answer("400 Bad Request", c.body))
        << c.name;
  }
  // The right secret passes the check and the message is filed as an Inbox task, once.
  const std::string update =
      R"({"update_id":1,"message":{"message_id":2,"chat":{"id":3},"from":{"id":4},"text":"hi"}})";
  const boost::json::value filed =
      answer_body(ask(*port, post("/channels/telegram/webhook", update,
                                  "X-Telegram-Bot-Api-Secret-Token:  s3 \r\n")));
  ASSERT_TRUE(filed.is_object()) << filed;
  EXPECT_EQ(filed.at("ok"), boost::json::value(true));
  // The answer says that it leaves out the message's content.
  EXPECT_EQ(filed.at("redacted"), boost::json::value(true));
  EXPECT_EQ(filed.at("duplicate"), boost::json::value(false));
  EXPECT_EQ(filed.at("channelId"), boost::json::value("telegram"));
  // Made from the ids of the update and the message, which is how a repeated delivery is
  // recognised.
  EXPECT_EQ(filed.at("sourceMessageId"), boost::json::value("telegram/update/1/message/2"));
  // No assistant takes the chat: its automatic reply is queued here, as the desktop queues it.
  EXPECT_EQ(filed.at("agentDispatch").at("status"), boost::json::value("queued")) << filed;
  EXPECT_EQ(filed.at("agentDispatch").at("runner"), boost::json::value("channel.agent_dispatch"));
  EXPECT_EQ(filed.at("appConnection").at("instanceId"), boost::json::value("channel:telegram"));
  // The same update again, this time with the channel-neutral header, which is accepted as well.
  const boost::json::value repeat = answer_body(ask(
      *port, post("/channels/telegram/webhook", update, "X-Nuvra-Channel-Secret-Token: s3\r\n")));
  EXPECT_EQ(repeat.at("duplicate"), boost::json::value(true)) << repeat;
  // The repetition points to the task that the first delivery made.
  EXPECT_EQ(repeat.at("inboxTaskId"), filed.at("inboxTaskId"));
  // The secret is right, and what is refused is the content.
  EXPECT_EQ(ask(*port, post("/channels/telegram/webhook", R"({"update_id":9})",
                            "X-Nuvra-Channel-Secret-Token: s3\r\n")),
            text_answer("400 Bad Request", "Telegram update does not contain a message."));

  EXPECT_EQ(
      ask(*port,
          post("/channels/slack/webhook", R"({"type":"url_verification","challenge":" abc"})")),
      json_answer("200 OK",
                  R"({"appConnection":{"connectorId":"slack","instanceId":"channel:slack",)"
                  R"("resourceId":null,"resourceKind":"conversation"},"challenge":" abc",)"
                  R"("channelId":"slack","ok":true,"redacted":true,"type":"url_verification"})"));
  // The channel's name in the path is taken in any letter case.
  EXPECT_EQ(ask(*port, post("/channels/Slack/webhook", R"({"type":"event_callback"})",
                            "X-Nuvra-Channel-Secret-Token: x\r\n")),
            text_answer("400 Bad Request", "Slack webhook secret token is invalid."));
  const boost::json::value slack = answer_body(
      ask(*port, post("/channels/slack/webhook",
                      R"({"type":"event_callback","event_id":"E1","event":{"channel":"C1",)"
                      R"("ts":"1.5","user":"U1","text":"hello"}})",
                      "X-Nuvra-Channel-Secret-Token: sl\r\n")));
  // The key has the same form as Telegram's: the event, then the message within it.
  EXPECT_EQ(slack.at("sourceMessageId"), boost::json::value("slack/event/E1/message/1.5")) << slack;

  // Feishu takes its verification token from the body when no header brings one.
  const boost::json::value feishu =
      answer_body(ask(*port, post("/channels/feishu/webhook",
                                  R"({"header":{"token":"fv","event_id":"e1"},"event":{"message":{)"
                                  R"("message_id":"m1","chat_id":"oc","message_type":"text",)"
                                  R"("content":"{\"text\":\"hi\"}"}}})")));
  EXPECT_EQ(feishu.at("sourceMessageId"), boost::json::value("feishu/event/e1/message/m1"))
      << feishu;
  // A wrong token in the body is refused as invalid, in the same words a wrong header would bring.
  EXPECT_EQ(ask(*port, post("/channels/feishu/webhook", R"({"token":"no","event":{}})")),
            text_answer("400 Bad Request", "Feishu webhook verification token is invalid."));

  // Each channel's own verification request is answered without a secret header.
  struct Handshake {
    std::string channel;
    std::string body;
    std::string type;  // empty: not a handshake, so the missing secret refuses it
  } handshakes[] = {
      {"discord", R"({"type":1})", "ping"},
      {"discord", R"({"type":"PING"})", "ping"},
      {"whatsapp", R"({"hub.challenge":"42"})", "webhook_verification"},
      {"whatsapp", R"({"hub":{"challenge":43}})", "webhook_verification"},
      {"apple_messages_business", R"({"data":{"challenge":"c"}})", "verification"},
      {"apple_messages_business", R"({"type":"message","challenge":"c"})", ""},
      {"slack", R"({"type":"URL_verification","challenge":"c"})", ""},
      {"feishu", R"({"type":"url_verification","challenge":"c","token":"fv"})", "url_verification"},
  };
  // A handshake must have exactly the form its channel uses. Slack's type is case-sensitive, and a
  // message that happens to have a challenge is still a message. Discord's ping comes as a number
  // or a word, and WhatsApp's challenge under a joined or a nested key. Feishu's needs its token.
  for (const Handshake& h : handshakes) {
    const std::string answer = ask(*port, post("/channels/" + h.channel + "/webhook", h.body));
    if (h.type.empty()) {
      EXPECT_EQ(status_line(answer), "HTTP/1.1 400 Bad Request") << h.body << answer;
      // Refused as an ordinary delivery without a secret.
      EXPECT_NE(answer.find("webhook secret token is missing."), std::string::npos) << answer;
      continue;
    }
    const boost::json::value reply = answer_body(answer);
    ASSERT_TRUE(reply.is_object()) << h.body << answer;
    EXPECT_EQ(reply.at("type"), boost::json::value(h.type)) << h.body;
    EXPECT_EQ(reply.at("channelId"), boost::json::value(h.channel)) << h.body;
  }
}

// One message of each bridged service, posted to its webhook: the conversation and message keys,
// the summary the Inbox task keeps, and the parser's own refusal when the delivery lacks a part.
TEST_F(TavrelProcessTest, ChannelWebhooksFileEachServicesMessage) {
  // One secret for all four channels, so the table need not name it. The QQ policy has blanks
  // around it, and the empty account list is enough for it to count as set up for several
  // accounts.
  ASSERT_TRUE(nuvra::commands::config::save_app_config(boost::json::object{
      {"channels",
       boost::json::object{{"discord", boost::json::object{{"webhookSecret", "k"}}},
                           {"whatsapp", boost::json::object{{"webhookSecret", "k"}}},
                           {"wechat", boost::json::object{{"webhookSecret", "k"}}},
                           {"qqbot", boost::json::object{{"webhookSecret", "k"},
                                                         {"dmPolicy", " open "},
                                                         {"accounts", boost::json::object{}}}}}}}));
  // Here the filing is tested; no message should start an agent.
  env_.set("NUVRA_CHANNEL_AGENT_DISPATCH", "off");
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string secret = "X-Nuvra-Channel-Secret-Token: k\r\n";
  // `session` and `message` are the two keys that tell conversations and messages apart, and
  // `summary` holds just the members worth checking.
  struct Filed {
    std::string channel;
    std::string body;
    std::string session;
    std::string message;
    std::string summary;  // members the summary must hold
  };
  // Lengths are those of the cleaned text: " hi <@123> there " has 15 characters once trimmed, as
  // Discord's mentions stay in. In a QQ text the mention goes and blanks are joined, so "<@!bot>
  // hello   world" gives "hello world", 11. For the conversation the narrower key wins: a WeChat
  // session before a group, a group before the user, and a QQ group before a channel.
  const Filed filed[] = {
      {"discord",
       R"({"t":"MESSAGE_CREATE","d":{"id":"m1","channel_id":"c1","guild_id":"g1",)"
       R"("author":{"id":"u1","global_name":"  Ann "},"content":" hi <@123> there "}})",
       "discord/channel/c1", "discord/message/m1",
       R"({"guildId":"g1","senderPresent":true,"messageKind":"MESSAGE_CREATE","textLength":15})"},
      // A bare message: no type reads as a message, numeric snowflakes as their digits.
      {"discord", R"({"id":1234567890123,"channel_id":77,"content":"   "})", "discord/channel/77",
       "discord/message/1234567890123",
       R"({"guildId":null,"senderPresent":false,"messageKind":"MESSAGE_CREATE","textLength":0})"},
      {"discord", R"({"t":"message_create","d":{"id":"m3","channelId":"c3","user_id":"U1"}})",
       "discord/channel/c3", "discord/message/m3",
       R"({"senderPresent":true,"messageKind":"message_create"})"},
      {"whatsapp",
       R"({"entry":[{"changes":[{"value":{"metadata":{"phone_number_id":"P1"},)"
       R"("contacts":[{"wa_id":"491","profile":{"name":" Bo "}}],)"
       R"("messages":[{"id":"wm1","from":"491","type":"text","text":{"body":" hello "}}]}}]}]})",
       "whatsapp/phone/P1/contact/491", "whatsapp/message/wm1",
       R"({"phoneNumberId":"P1","contactId":"491","messageKind":"text","textLength":5})"},
      // A value posted alone; the sender from the contacts; a caption under the image is not read.
      {"whatsapp",
       R"({"contacts":[{"wa_id":492}],"messages":[{"id":"wm2","type":"image",)"
       R"("image":{"caption":"nested"}}]})",
       "whatsapp/contact/492", "whatsapp/message/wm2",
       R"({"phoneNumberId":null,"contactId":"492","messageKind":"image","textLength":0})"},
      {"whatsapp", R"({"messages":[{"id":"wm3","from":"5","caption":" pic "}]})",
       "whatsapp/contact/5", "whatsapp/message/wm3", R"({"messageKind":"message","textLength":3})"},
      // Mentions are dropped from a QQ text; the event id keys the message.
      {"qqbot",
       R"({"t":"C2C_MESSAGE_CREATE","id":"ev1","d":{"id":"qm1",)"
       R"("author":{"user_openid":"OPEN1"},"content":"<@!bot> hello   world"}})",
       "qqbot/account/default/c2c/OPEN1", "qqbot/event/ev1/message/qm1",
       R"({"eventId":"ev1","eventType":"C2C_MESSAGE_CREATE","conversationKind":"c2c/",)"
       R"("conversationId":"OPEN1","senderPresent":true,"textLength":11,)"
       R"("mediaPlaceholderCount":0,"policy":{"dmPolicy":"open","groupPolicy":null,)"
       R"("multiAccountConfigured":true}})"},
      {"qqbot", R"({"accountId":"bot2","d":{"id":"qm2","group_openid":"G1","channel_id":"C"}})",
       "qqbot/account/bot2/group/G1", "qqbot/message/qm2",
       R"({"eventId":null,"eventType":"MESSAGE_CREATE","senderPresent":false,"textLength":0})"},
      // An event id equal to the message id is no event id.
      {"qqbot", R"({"id":"same","d":{"id":"same","channel_id":"CH"}})",
       "qqbot/account/default/channel/CH", "qqbot/message/same",
       R"({"eventId":null,"conversationKind":"channel/"})"},
      // Media is listed as placeholders, not fetched; a "links" item is no media.
      {"qqbot",
       R"({"d":{"id":"qm4","channel_id":"C4","attachments":[{"content_type":"image/png",)"
       R"("filename":"a.png","size":"+12"}],"media":[{"type":"links"}]}})",
       "qqbot/account/default/channel/C4", "qqbot/message/qm4",
       R"({"mediaPlaceholderCount":1,"mediaPlaceholders":[{"schemaVersion":1,)"
       R"("channelId":"qqbot","messageId":"qm4","mediaKind":"image","fileName":"a.png",)"
       R"("mimeType":"image/png","sizeBytes":12,"downloadable":true,"redacted":true}]})"},
      {"wechat",
       R"({"msg":{"message_id":"w5","from_user_id":"u5","item_list":[{"type":1,)"
       R"("text_item":{"text":"see"}},{"type":4,"file_item":{"file_name":"r.pdf",)"
       R"("len":"2048"}},{"type":2}]}})",
       "wechat/account/default/user/u5", "wechat/account/default/message/w5",
       R"({"textLength":3,"mediaPlaceholderCount":2,"mediaPlaceholders":[{"schemaVersion":1,)"
       R"("channelId":"wechat","messageId":"w5","mediaKind":"file","fileName":"r.pdf",)"
       R"("mimeType":"application/pdf","sizeBytes":2048,"downloadable":true,"redacted":true},)"
       R"({"schemaVersion":1,"channelId":"wechat","messageId":"w5","mediaKind":"image",)"
       R"("fileName":null,"mimeType":"image/*","sizeBytes":null,"downloadable":true,)"
       R"("redacted":true}]})"},
      {"wechat",
       R"({"accountId":"acc","msg":{"message_id":"w1","from_user_id":"u1","session_id":"s1",)"
       R"("group_id":"g1","item_list":[{"type":1,"text_item":{"text":" hi "}}]}})",
       "wechat/account/acc/session/s1", "wechat/account/acc/message/w1",
       R"({"accountId":"acc","messageId":"w1","fromUserId":"u1","sessionId":"s1",)"
       R"("groupId":"g1","textLength":2})"},
      {"wechat", R"({"messageId":7,"from":"u2","group_id":"g2","text":"x"})",
       "wechat/account/default/group/g2", "wechat/account/default/message/7",
       R"({"accountId":"default","sessionId":null,"groupId":"g2","toUserPresent":false})"},
      {"wechat", R"({"msgs":[{"id":"w3","fromUserId":"u3","to":"bot","content":"c"}]})",
       "wechat/account/default/user/u3", "wechat/account/default/message/w3",
       R"({"toUserPresent":true,"textLength":1})"},
  };
  // Each message has its own id, so none may be taken for a repetition of an earlier one.
  for (const Filed& f : filed) {
    const std::string answer =
        ask(*port, post("/channels/" + f.channel + "/webhook", f.body, secret));
    const boost::json::value reply = answer_body(answer);
    ASSERT_TRUE(reply.is_object()) << f.body << answer;
    EXPECT_EQ(reply.at("channelId"), boost::json::value(f.channel)) << f.body;
    EXPECT_EQ(reply.at("duplicate"), boost::json::value(false)) << f.body;
    EXPECT_EQ(reply.at("sourceSessionKey"), boost::json::value(f.session)) << f.body;
    EXPECT_EQ(reply.at("sourceMessageId"), boost::json::value(f.message)) << f.body;
    const boost::json::value want = *nuvra::json::parse(f.summary);
    // Compares the members that are listed; further ones in the summary are allowed.
    for (const auto& [key, value] : want.as_object()) {
      // if_contains gives a null pointer for a missing member, so the message can name the key
      // instead of at() throwing.
      const boost::json::value* got = reply.at("summary").as_object().if_contains(key);
      ASSERT_NE(got, nullptr) << key << " " << reply;
      EXPECT_EQ(*got, value) << key << " " << f.body;
    }
  }

  struct Refused {
    std::string channel;
    std::string body;
    std::string error;
  };
  // Each delivery lacks one part, and the message names it. In the WhatsApp case with two entries
  // the second does hold a message: the first entry is the one that is read. The last case has a
  // good message and is sent with a wrong secret.
  const Refused refused[] = {
      {"discord", R"({"t":"MESSAGE_UPDATE","d":{"id":"m","channel_id":"c"}})",
       "Discord webhook is not a MESSAGE_CREATE payload."},
      {"discord", R"({"d":{"channel_id":"c"}})", "Discord message id is missing."},
      {"discord", R"({"id":"m","guild_id":"g"})", "Discord channel id is missing."},
      {"whatsapp", R"({"entry":[]})", "WhatsApp webhook value is missing."},
      {"whatsapp",
       R"({"entry":[{"changes":[{"value":{"statuses":[{"id":"s"}]}}]},)"
       R"({"changes":[{"value":{"messages":[{"id":"x","from":"1"}]}}]}]})",
       "WhatsApp webhook does not contain a message."},
      {"whatsapp", R"({"messages":[{"from":"1"}]})", "WhatsApp message id is missing."},
      {"whatsapp", R"({"contacts":[5],"messages":[{"id":"x"}]})",
       "WhatsApp contact id is missing."},
      {"qqbot", R"({"d":{"channel_id":"x"}})", "QQ Bot message id is missing."},
      {"qqbot", R"({"d":{"id":"m","author":{"username":"n"}}})",
       "QQ Bot conversation target is missing."},
      {"wechat", R"({"foo":1})", "WeChat update does not contain a message."},
      {"wechat", R"({"msg":{"from_user_id":"u"}})", "WeChat message_id is missing."},
      {"wechat", R"({"msg":{"message_id":"m"}})", "WeChat from_user_id is missing."},
      {"qqbot", R"({"d":{"id":"m","channel_id":"c"}})", "QQ Bot webhook secret token is invalid."},
  };
  for (const Refused& r : refused) {
    // The case that expects an invalid secret gets one; the others need the right one to reach the
    // parser.
    const std::string headers =
        r.error.ends_with("token is invalid.") ? "X-Nuvra-Channel-Secret-Token: no\r\n" : secret;
    EXPECT_EQ(ask(*port, post("/channels/" + r.channel + "/webhook", r.body, headers)),
              text_answer("400 Bad Request", r.error))
        << r.body;
  }
}

// SIGKILL while captures are saved and snapshots pushed, 30 times: every bridge file left
// parses, every note has its receipt and every receipt its note, and after a restart each
// saved operation replays its stored receipt.
TEST_F(TavrelProcessTest, KilledDuringSavesAndPushesLosesNothing) {
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  auto project = nuvra::domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  add_browser_automation_instance();
  // The same pairing token for every start, though one pairing serves all of them.
  const std::map<std::string, std::string> env = {{"TAVREL_EXTENSION_PAIRING_TOKEN", "pair"}};
  std::string session;
  {
    // A service of its own for the pairing, killed at the end of the block. The session has to
    // survive that, as it must survive the kills below.
    auto process = start({}, env);
    auto port = process->wait_listening();
    ASSERT_TRUE(port) << process->err();
    session = std::string(
        answer_body(ask(*port, capture_post("/extension/pair", R"({"pairingToken":"pair"})", "")))
            .at("sessionId")
            .as_string());
  }
  // Given once; it is tied to the session, which stays the same over all restarts.
  ASSERT_TRUE(nuvra::domain::browser_capture::grant_capture_permission(
      "paired:" + nuvra::sha256_hex_of_bytes(session)));
  // The body depends on the operation alone. A replay has to send exactly the same content, so it
  // is built here both times.
  const auto save = [&](const std::string& op) {
    return save_body(op, R"({"kind":"note","mode":"new"})",
                     fmt::format(R"({{"kind":"text","text":"words of {}"}})", op), *project);
  };
  // Pictures captured into one set the desktop made, while the service is killed around them.
  auto set = [&]() -> std::string {
    auto db = nuvra::storage::open_app_database();
    // An ASSERT cannot be used in a function that returns a value, so a failure gives an empty id,
    // and the check below stops the test.
    if (!db) return "";
    auto dir = nuvra::domain::company::project_workspace_dir(*db, *project);
    if (!dir) return "";
    nuvra::testing::write_file(data_dir() / "first.png", nuvra::testing::png_bytes());
    nuvra::domain::image_materials::MaterialSetDraft draft;
    draft.title = "Board";
    draft.images.push_back({std::nullopt, (data_dir() / "first.png").string(), "", std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt});
    auto saved = nuvra::domain::image_materials::save_image_material_revision(*db, *project, *dir,
                                                                              draft, std::nullopt);
    return saved ? saved->set.id : "";
  }();
  ASSERT_FALSE(set.empty());
  // The upload's name follows from the operation, as capture_upload makes it.
  const auto material = [&](const std::string& op) {
    return save_body(op, fmt::format(R"({{"kind":"material","setId":"{}"}})", set),
                     fmt::format(R"({{"kind":"image","uploadId":"upload-{}"}})", op), *project);
  };
  const fs::path extension = data_dir() / "state" / "extension";
  // Every operation that was sent, whether or not it was finished before the kill. Which of them
  // were is asked of the database at the end.
  std::vector<std::string> ops;
  std::vector<std::string> material_ops;
  for (int round = 0; round < 30; ++round) {
    // A new service for each round, over whatever the last one left behind. That it starts at all
    // is part of the test.
    auto process = start({}, env);
    auto port = process->wait_listening();
    ASSERT_TRUE(port) << process->err();
    std::vector<std::thread> clients;
    // A picture every other round: the set holds 20, and more saves than that could complete
    // on a fast machine would move the rest into a second set.
    if (round % 2 == 0) {
      // Fifteen even rounds, the first picture, and the two saves after the loop make at most 18
      // pictures, which the set has room for.
      const std::string material_op = fmt::format("m{}", round);
      material_ops.push_back(material_op);
      // The operation and the port are copied, since both change or end while the threads may
      // still run. The upload comes first, as the save consumes it; either may be cut off.
      clients.emplace_back([&, material_op, port = *port] {
        ask(port, capture_upload(material_op, nuvra::testing::png_bytes(), session));
        ask(port, capture_post("/extension/capture/save", material(material_op), session));
      });
    }
    // The place of the first save among the threads. It depends on whether a picture thread came
    // before it.
    std::optional<std::size_t> first_save;
    std::string first_answer;
    for (int c = 0; c < 2; ++c) {
      const std::string op = fmt::format("r{}-{}", round, c);
      ops.push_back(op);
      // Just the first save hands its answer out; a null pointer tells the other thread to drop
      // its own.
      std::string* answer = first_save ? nullptr : &first_answer;
      if (!first_save) first_save = clients.size();
      clients.emplace_back([&, op, answer, port = *port] {
        std::string got = ask(port, capture_post("/extension/capture/save", save(op), session));
        if (answer != nullptr) *answer = std::move(got);
      });
      // Snapshot pushes write the state file and the snapshot files at the same time as the saves,
      // so that a kill can hit any of them.
      clients.emplace_back([&, port = *port] {
        ask(port, ext_post("/extension/snapshots",
                           R"({"url":"https://docs.test/a","title":"A","tabId":1,"text":"x"})",
                           "Bearer " + session));
      });
    }
    // Every fifth round is killed only once its first save has been answered, so some saves of
    // killed services are certain to be on record for the replays below however slow the
    // build; the others are killed at a pause that may fall before any work is done.
    if (round % 5 == 4) {
      // The join also makes first_answer readable here, as its thread is the one that writes it.
      clients[*first_save].join();
      EXPECT_EQ(status_line(first_answer), "HTTP/1.1 200 OK") << round << " " << first_answer;
    }
    // 0, 4, 8 and so on up to 36 ms, then from the start again, so the kills fall at different
    // points of the work.
    std::this_thread::sleep_for(nuvra::testing::scaled(std::chrono::milliseconds(round % 10 * 4)));
    // The destructor closes the pipe and kills at once, so the service has no chance to finish
    // anything.
    process.reset();  // SIGKILL
    for (auto& t : clients) {
      // The thread of the first save may have been joined above already. The others end soon, as
      // their connections died with the service.
      if (t.joinable()) t.join();
    }
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(extension, ec)) {
      // Lock and temporary files may be left over after a kill. What must be whole are the files
      // that are read as JSON.
      if (entry.path().extension() != ".json") continue;
      EXPECT_TRUE(nuvra::json::parse(read_file(entry.path()))) << entry.path();
    }
  }
  auto db = nuvra::storage::open_app_database();
  ASSERT_TRUE(db);
  auto count = [&](std::string_view sql) {
    auto statement = db->prepare(sql);
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->step());
    return statement->column_int64(0);
  };
  // Looks for a note without a receipt. Such a note would be made a second time when the extension
  // repeats its request.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_notes n LEFT JOIN nuvra_note_capture_receipts r ON "
                  "r.note_id = n.id WHERE r.operation_id IS NULL"),
            0);
  // The other way round: a receipt without its note would answer a replay with a note that does
  // not exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM nuvra_note_capture_receipts r LEFT JOIN nuvra_notes n ON "
                  "n.id = r.note_id WHERE n.id IS NULL"),
            0);
  auto process = start({}, env);
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  // One material save that runs to its end, so the checks below never hang on whether a
  // killed round happened to finish one on a loaded machine.
  material_ops.push_back("m-final");
  // Upload and save one after the other in this thread, on a service nobody kills.
  ask(*port, capture_upload("m-final", nuvra::testing::png_bytes(), session));
  ask(*port, capture_post("/extension/capture/save", material("m-final"), session));
  int replayed = 0;
  for (const std::string& op : ops) {
    auto statement =
        db->prepare("SELECT note_id FROM nuvra_note_capture_receipts WHERE operation_id = ?1");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, op));
    auto step = statement->step();
    ASSERT_TRUE(step);
    // This save was cut off before it was recorded. That is allowed: the extension got no answer
    // and would send it again.
    if (*step != nuvra::storage::StepResult::kRow) continue;
    const boost::json::value again =
        answer_body(ask(*port, capture_post("/extension/capture/save", save(op), session)));
    EXPECT_EQ(again.at("replayed"), boost::json::value(true)) << op << " " << again;
    // The replay must name the note that is in the database and not a new one.
    EXPECT_EQ(again.at("object").at("id"), boost::json::value(statement->column_text(0)));
    ++replayed;
  }
  // Rules out that the loop skipped everything and proved nothing.
  EXPECT_GT(replayed, 0);

  // Every recorded picture is in the set once, each replays, and a leftover of a killed save
  // never blocks the next one.
  auto project_dir = nuvra::domain::company::project_workspace_dir(*db, *project);
  ASSERT_TRUE(project_dir);
  // One row for each picture that was accepted into the set.
  const auto receipts = count("SELECT COUNT(*) FROM image_material_candidate_acceptances");
  auto board = nuvra::domain::image_materials::load_latest_image_material_revision(
      *db, *project, *project_dir, set);
  ASSERT_TRUE(board) << board.error().text();
  EXPECT_GT(receipts, 0);
  // The picture the set was made with, and one for each receipt: none missing and none twice.
  EXPECT_EQ(static_cast<std::int64_t>(board->images.size()), 1 + receipts);
  for (const std::string& op : material_ops) {
    auto statement = db->prepare(
        "SELECT COUNT(*) FROM image_material_candidate_acceptances WHERE operation_id = ?1");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_text(1, op));
    ASSERT_TRUE(statement->step());
    // As with the notes, a save that left no row is passed over.
    if (statement->column_int64(0) == 0) continue;
    const boost::json::value again =
        answer_body(ask(*port, capture_post("/extension/capture/save", material(op), session)));
    EXPECT_EQ(again.at("replayed"), boost::json::value(true)) << op << " " << again;
    EXPECT_EQ(again.at("object").at("id"), boost::json::value(set));
  }
  // One more save after everything, on the set and folders as the kills have left them.
  ask(*port, capture_upload("after", nuvra::testing::png_bytes(), session));
  const std::string after =
      ask(*port, capture_post("/extension/capture/save", material("after"), session));
  // tavrel logs the cause behind "capture_storage_failed"; show it if a leftover blocks the save.
  EXPECT_EQ(status_line(after), "HTTP/1.1 200 OK") << after << "\n" << process->err();
}

// tavrel and the desktop's writers on the same bridge files at once: the desktop adds grants and
// fails invocations while the extension heartbeats, acknowledges and reports results. No grant
// is lost, and an invocation the desktop failed is never brought back by a late report.
TEST_F(TavrelProcessTest, DesktopAndServiceWritingTheBridgeFilesLoseNothing) {
  // One service; the part of the desktop is played by a thread that uses the same domain code
  // directly.
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  std::vector<std::string> ids;
  // Admitted before the threads start, so both work on the same list of ids.
  for (int i = 0; i < 20; ++i) ids.push_back(admit_invocation("browser.click"));
  // Written by the desktop thread alone and read after the join. An empty entry means that the
  // desktop's call did not go through.
  std::vector<std::string> failed_by_desktop(ids.size());
  std::thread desktop([&] {
    for (int i = 0; i < 40; ++i) {
      bx::DomainGrant grant;
      grant.id = fmt::format("nxg-desktop-{}", i);
      grant.domain = fmt::format("d{}.example.test", i);
      EXPECT_TRUE(bx::append_extension_grant(grant));
      // Every second grant is followed by the end of an invocation: i = 0, 2, 4 and so on to 38
      // covers the indexes 0 to 19.
      if (i % 2 == 0 && i / 2 < static_cast<int>(ids.size())) {
        auto failed = bx::fail_browser_extension_invocation(
            ids[i / 2], boost::json::object{{"code", "desktop_cancelled"}});
        EXPECT_TRUE(failed) << failed.error().text();
        // The state the invocation has after the call. If the extension's result was there first
        // it is not "failed", and the last check leaves that one alone.
        if (failed) failed_by_desktop[i / 2] = failed->status;
      }
    }
  });
  std::thread extension([&] {
    for (const std::string& id : ids) {
      // The heartbeat rewrites the state file that holds the grants, and so would undo a grant if
      // it worked from an old copy.
      ask(*port, ext_post("/extension/heartbeat", "{}", bearer));
      // The acknowledgement and the result may be refused when the desktop was faster, so their
      // answers are not checked.
      ask(*port, ext_post(fmt::format("/extension/invocations/{}/ack", id), "", bearer));
      ask(*port,
          ext_post(fmt::format("/extension/invocations/{}/result", id), R"({"ok":1})", bearer));
    }
  });
  desktop.join();
  extension.join();
  auto state = nuvra::json::parse(read_file(data_dir() / "state" / "extension" / "state.json"));
  ASSERT_TRUE(state);
  std::size_t desktop_grants = 0;
  for (const auto& g : state->at("grants").as_array()) {
    // Counts the desktop's own grants by their prefix.
    if (g.at("id").as_string().starts_with("nxg-desktop-")) ++desktop_grants;
  }
  EXPECT_EQ(desktop_grants, 40u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto record = bx::load_browser_extension_invocation(ids[i]);
    ASSERT_TRUE(record) << ids[i];
    const std::string& status = record->status;
    // Whoever was first, each invocation has come to an end; none is still waiting or running.
    EXPECT_TRUE(status == "failed" || status == "succeeded") << ids[i] << " " << status;
    if (failed_by_desktop[i] == "failed") {
      // An invocation that was ended stays ended, although the extension reported a result for it
      // afterwards.
      EXPECT_EQ(status, "failed") << ids[i];
    }
  }
}

// Frame chains are allowed only under grants in the invocation's scope, and an upload
// invocation is served its confirmed image from the media folder and nothing else.
TEST_F(TavrelProcessTest, FramePreflightAndUploadSource) {
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  const std::string bearer = pair_bearer(*port);
  // Covers the domain and its subdomains. The category is the wider one of the domain, so it
  // serves for the page and for frames from other hosts below it.
  bx::DomainGrant grant;
  grant.id = "nxg-shop";
  grant.domain = "example.test";
  grant.permission_category = "current_domain_read";
  ASSERT_TRUE(bx::append_extension_grant(grant));

  bx::InvocationAdmission click;
  click.capability_id = "browser.click";
  click.permission_category = "current_page_interaction";
  click.url = "https://shop.example.test/p";
  auto acked = bx::admit_browser_extension_invocation(click);
  ASSERT_TRUE(acked);
  // Admitted but not acknowledged, for the case that must be refused for just that.
  auto pending = bx::admit_browser_extension_invocation(click);
  ASSERT_TRUE(pending);
  ask(*port,
      ext_post(fmt::format("/extension/invocations/{}/ack", acked->invocation_id), "", bearer));
  // `urls` is a finished JSON list: the page's own address and those of its frames.
  const auto preflight = [&](const std::string& id, std::string_view urls) {
    return ask(*port,
               ext_post("/extension/frames/preflight",
                        fmt::format(R"({{"invocationId":"{}","urls":{}}})", id, urls), bearer));
  };
  const std::string& id = acked->invocation_id;
  // The page and a frame on another subdomain, both under the one grant.
  EXPECT_EQ(status_line(preflight(
                id, R"(["https://shop.example.test/p","https://cdn.example.test/frame"])")),
            "HTTP/1.1 200 OK");
  // The page's address seventeen times: one, and sixteen more. The addresses are good, so only
  // their number can be the reason.
  std::string seventeen = "[\"https://shop.example.test/p\"";
  for (int i = 0; i < 16; ++i) seventeen += ",\"https://shop.example.test/p\"";
  seventeen += "]";
  // The answers are asked for while the table is being built, one after the other, and compared
  // afterwards.
  struct Case {
    std::string name;
    std::string answer;
    std::string code;
  };
  // A frame on a foreign site needs a grant of its own. The list must include the page the
  // invocation was made for. An address with a user name in it is refused even under a granted
  // domain.
  const Case cases[] = {
      {"foreign frame", preflight(id, R"(["https://shop.example.test/p","https://evil.test/"])"),
       "frame_authorization_required"},
      {"target not kept", preflight(id, R"(["https://cdn.example.test/frame"])"), "bad_request"},
      {"seventeen frames", preflight(id, seventeen), "bad_request"},
      {"credentials", preflight(id, R"(["https://shop.example.test/p","https://u@example.test/"])"),
       "bad_request"},
      {"not acknowledged", preflight(pending->invocation_id, R"(["https://shop.example.test/p"])"),
       "frame_invocation_required"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_code_of(c.answer), c.code) << c.name << c.answer;

  // The frames are granted for the catalogue's category of the capability, whatever the
  // invocation file says of itself; a capability outside the catalogue is refused.
  bx::DomainGrant reader;
  // A grant for reading the page and nothing more, on a domain of its own, so the first grant
  // cannot help.
  reader.id = "nxg-reader";
  reader.domain = "reader.test";
  reader.permission_category = "current_page_read";
  ASSERT_TRUE(bx::append_extension_grant(reader));
  // `category` is what the invocation says of itself and may differ from the catalogue's on
  // purpose.
  const auto acked_invocation = [&](std::string capability, std::string category) {
    bx::InvocationAdmission a;
    a.capability_id = std::move(capability);
    a.permission_category = std::move(category);
    a.url = "https://reader.test/a";
    auto admitted = bx::admit_browser_extension_invocation(a);
    EXPECT_TRUE(admitted);
    const std::string invocation = admitted ? admitted->invocation_id : "x";
    ask(*port, ext_post(fmt::format("/extension/invocations/{}/ack", invocation), "", bearer));
    return invocation;
  };
  // The invocation asks for interaction, but observing is reading by the catalogue, and the
  // reading grant is enough. The next check is the reverse: typing that calls itself reading is
  // still refused.
  EXPECT_EQ(status_line(preflight(acked_invocation("browser.observe", "current_page_interaction"),
                                  R"(["https://reader.test/a"])")),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(error_code_of(preflight(acked_invocation("browser.type", "current_page_read"),
                                    R"(["https://reader.test/a"])")),
            "frame_authorization_required");

  // The folder that pictures for an upload may come from.
  const fs::path media = data_dir() / "workspace" / ".nuvra" / "artifacts" / "media";
  fs::create_directories(media);
  // The ending is in capitals, to see that the type is still recognised and the name kept as it
  // is.
  nuvra::testing::write_file(media / "art-1.PNG", nuvra::testing::png_bytes());
  nuvra::testing::write_file(temp_path() / "art-2.png", nuvra::testing::png_bytes());
  // A link within the folder that leads out of it. Its path looks right, so it can only be refused
  // by looking at where it really goes.
  fs::create_symlink(temp_path() / "art-2.png", media / "art-2.png");
  {
    auto db = nuvra::storage::open_app_database();
    ASSERT_TRUE(db);
    for (std::string art : {"art-1", "art-2"}) {
      // A finished picture job for each artifact: the service finds the file by way of the job,
      // not by a path from the request.
      nuvra::domain::workflow_capabilities::MediaJobRecord job;
      job.id = "job-" + art;
      job.capability_id = "image.generate";
      job.kind = "image";
      job.status = "ready";
      job.artifact_id = art;
      job.storage = boost::json::object{
          {"absolutePath", (media / (art == "art-1" ? "art-1.PNG" : "art-2.png")).string()}};
      ASSERT_TRUE(nuvra::domain::workflow_capabilities::insert_media_job(*db, job));
    }
  }
  // Makes an invocation for the upload and fetches its source at once, without an acknowledgement
  // in between.
  const auto upload = [&](std::string artifact, bool confirmed) {
    bx::InvocationAdmission a;
    a.capability_id = "browser.upload_file";
    a.permission_category = "file_transfer";
    a.url = "https://shop.example.test/upload";
    // The grant is named explicitly, as the category of the upload is not the one the grant was
    // made for.
    a.permission_grant_id = "nxg-shop";
    // What the user confirmed, and for which artifact; the service reads both from the stored
    // request.
    a.request_json = boost::json::object{
        {"input", boost::json::object{{"confirmed", confirmed}, {"artifactId", artifact}}}};
    auto admitted = bx::admit_browser_extension_invocation(a);
    EXPECT_TRUE(admitted);
    return ask(*port, fmt::format("GET /extension/invocations/{}/upload-source HTTP/1.1\r\nHost: "
                                  "127.0.0.1\r\n{}Authorization: {}\r\n\r\n",
                                  admitted ? admitted->invocation_id : "x", kExtOrigin, bearer));
  };
  const std::string served = upload("art-1", true);
  ASSERT_EQ(status_line(served), "HTTP/1.1 200 OK") << served;
  EXPECT_NE(served.find("Content-Type: image/png\r\n"), std::string::npos);
  // The file's own name, which the extension gives to the upload field.
  EXPECT_NE(served.find("X-Nuvra-Upload-Filename: art-1.PNG\r\n"), std::string::npos);
  // The picture must not stay in the browser's cache.
  EXPECT_NE(served.find("Cache-Control: no-store\r\n"), std::string::npos);
  // The bytes arrive unchanged at the end of the answer.
  EXPECT_TRUE(served.ends_with(nuvra::testing::png_bytes()));
  // Not confirmed, a link that leads outside, and an artifact without a job: all get the same
  // code, which does not tell which of them it was. An unknown invocation is different and gives
  // "not_found".
  EXPECT_EQ(error_code_of(upload("art-1", false)), "upload_source_denied");
  EXPECT_EQ(error_code_of(upload("art-2", true)), "upload_source_denied");  // a link outside
  EXPECT_EQ(error_code_of(upload("art-9", true)), "upload_source_denied");
  EXPECT_EQ(error_code_of(ask(*port, fmt::format("GET /extension/invocations/bxi-none/"
                                                 "upload-source HTTP/1.1\r\nHost: 127.0.0.1\r\n{}"
                                                 "Authorization: {}\r\n\r\n",
                                                 kExtOrigin, bearer))),
            "not_found");
}

// The permission bits of a file or folder, links not followed.
mode_t mode_bits(const fs::path& path) {
  struct stat st {};
  // If the entry cannot be read the result is 07777, which no masked value can equal, so the
  // comparison fails instead of passing by chance.
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  // The permission bits for user, group and others, without the file's type.
  return st.st_mode & 0777;
}

// tavrel as the first program on a data directory, under the common umask 022: the folder it
// makes and the files that hold the work-bar token and the extension's session id are the
// user's alone.
TEST_F(TavrelProcessTest, AFirstStartKeepsTheDataDirectoryAndItsSecretsToTheUser) {
  // Not the fixture's data directory, which exists already: the point is the folder the service
  // makes by itself.
  const fs::path fresh = temp_path() / "fresh-data";
  ASSERT_FALSE(fs::exists(fresh));
  // The mask belongs to the whole process and is handed to the child at the fork. It is put back
  // right after the start, by which time the child has its copy.
  const mode_t old_mask = ::umask(022);
  auto process =
      start({"--desktop-managed", std::string(kOwner)}, {{"NUVRA_DATA_DIR", fresh.string()}});
  ::umask(old_mask);
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  // Makes the service write the extension's state with the session id in it.
  pair_bearer(*port);

  // Under this mask a plain mkdir would give 0755, so 0700 shows that the service asks for it.
  EXPECT_EQ(mode_bits(fresh), 0700u);
  EXPECT_EQ(mode_bits(fresh / "state"), 0700u);
  EXPECT_EQ(mode_bits(fresh / "state" / "runtime"), 0700u);
  const fs::path descriptor = fresh / "state" / "runtime" / "native-work-bar-bridge.json";
  ASSERT_TRUE(fs::exists(descriptor));
  // Likewise a plain new file would be 0644 and readable by others.
  EXPECT_EQ(mode_bits(descriptor), 0600u);
  const fs::path extension_state = fresh / "state" / "extension" / "state.json";
  ASSERT_TRUE(fs::exists(extension_state));
  // Makes sure the file really holds the secret whose protection is checked next.
  EXPECT_NE(read_file(extension_state).find("sessionId"), std::string::npos);
  EXPECT_EQ(mode_bits(extension_state), 0600u);
  EXPECT_EQ(mode_bits(extension_state.parent_path()), 0700u);
}

// The company reads the bridge lists run the desktop's own bodies on the same data: the
// default workspace project the listing ensures, and a change to a company is refused.
TEST_F(TavrelProcessTest, CompanyProjectListRunsThroughTheBridge) {
  // Nothing was prepared in the data directory, so what the lists show was made by the service
  // itself.
  Managed m = start_managed();
  const std::string bearer = "Authorization: Bearer " + m.token + "\r\n";
  const boost::json::value projects =
      answer_body(ask(m.port, post("/__api/opc_project_list", "{}", bearer)));
  ASSERT_TRUE(projects.is_array()) << projects;
  // The one project that listing puts in place when there is none.
  ASSERT_EQ(projects.as_array().size(), 1u);
  EXPECT_EQ(projects.at(0).at("slug"), boost::json::value("default-workspace"));
  const boost::json::value companies =
      answer_body(ask(m.port, post("/__api/opc_company_list", "{}", bearer)));
  ASSERT_TRUE(companies.is_array()) << companies;
  EXPECT_EQ(companies.at(0).at("slug"), boost::json::value("local-company"));
  // Read with the id from the list and not with a fixed one, as ids are made anew in each data
  // directory.
  const boost::json::value profile =
      answer_body(ask(m.port, post("/__api/opc_get_company_profile",
                                   R"({"companyId":")" +
                                       std::string(companies.at(0).at("id").as_string()) + R"("})",
                                   bearer)));
  ASSERT_TRUE(profile.is_object()) << profile;
  EXPECT_EQ(profile.at("name"), boost::json::value("Local Company"));
  EXPECT_EQ(profile.at("stage"), boost::json::value("startup"));
  // The reads above are open and this write is not, though it belongs to the same group of
  // commands.
  EXPECT_NE(ask(m.port, post("/__api/opc_company_create", R"({"input":{"name":"x"}})", bearer))
                .find("read-only allowlist"),
            std::string::npos);
}

// The bridge's knowledge reads run the desktop's bodies over app.db; its writes stay refused.
TEST_F(TavrelProcessTest, BridgeReadsKnowledgeBasesWithoutTheDesktop) {
  nuvra::storage::reset_app_migrations_for_testing();
  ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  {
    // In a block, so that the connection is closed before the service starts.
    auto c = nuvra::storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    nuvra::domain::knowledge::KnowledgeIndexIngestInput in;
    in.knowledge_base_id = "kb-t";
    in.title = "Tavrel";
    nuvra::domain::knowledge::KnowledgeInlineSourceInput source;
    source.source_id = "refunds";
    source.text = "Refunds take five business days.";
    // One short source, which gives a single chunk in the index.
    in.sources = std::vector{source};
    // Builds the index in this process; the service has no way to do so, as its own writes are
    // refused.
    auto stored = nuvra::domain::knowledge::refresh_knowledge_index(*c, in);
    ASSERT_TRUE(stored) << stored.error().text();
  }
  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  auto bridge = [&](std::string command, std::string body) {
    return ask(*port, post("/__api/" + command, body));
  };
  const boost::json::value listed = answer_body(bridge("knowledge_base_list", ""));
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("id"), boost::json::value("kb-t"));
  // The blanks around the id are removed before the lookup.
  const boost::json::value detail = answer_body(bridge("knowledge_base_get", R"({"id":" kb-t "})"));
  EXPECT_EQ(detail.at("index").at("chunkCount"), boost::json::value(1));
  EXPECT_EQ(detail.at("sources").at(0).at("id"), boost::json::value("refunds"));
  const boost::json::value answered = answer_body(
      bridge("knowledge_test_query", R"({"input":{"query":"refunds","knowledgeBaseId":"kb-t"}})"));
  // The query finds its word in the source, and the citation must lead back to it.
  EXPECT_EQ(answered.at("status"), boost::json::value("answered")) << answered;
  EXPECT_EQ(answered.at("citations").at(0).at("sourceId"), boost::json::value("refunds"));
  // Read by the bridge's own arm, the query refuses a key given twice as the desktop does.
  EXPECT_EQ(
      bridge("knowledge_test_query",
             R"({"input":{"query":"refunds","query":"other","knowledgeBaseId":"kb-t"}})"),
      text_answer("500 Internal Server Error", "invalid argument input: duplicate field `query`"));
  EXPECT_EQ(bridge("knowledge_watch_list", ""), json_answer("200 OK", "[]"));
  // The message is the one the desktop gives, in its own language.
  EXPECT_EQ(bridge("knowledge_base_get", R"({"id":"kb-none"})"),
            text_answer("500 Internal Server Error", "Knowledge Base 不存在"));
  // Refused as a write before the empty input is looked at.
  EXPECT_EQ(bridge("knowledge_index_ingest", R"({"input":{}})"),
            text_answer("500 Internal Server Error",
                        "tavrel/browser mode is read-only for Knowledge mutations"));
}

// An MCP server a plugin owns is admitted here as in the desktop while its plugin is enabled
// and the capability active: tavrel reads the plugin store too. A server of a disabled plugin
// stays refused, and a server of no plugin passes either way.
TEST_F(TavrelProcessTest, APluginsMcpServerIsAdmittedWhileItsPluginIsEnabledAndActive) {
  // The registry and the plugin store may still be held in memory from an earlier test with
  // another data directory.
  nuvra::storage_plane::reset_caches_for_testing();
  namespace mcp = nuvra::domain::mcp;
  // Makes a server that has everything needed for its tool to be offered: a successful test, a
  // complete schema and the times of both. What is left to decide its admission is the plugin.
  auto tested = [](std::string id, std::string tool) {
    mcp::McpServer server;
    server.id = id;
    server.name = id;
    server.command = "node";
    server.added_at = "2026-01-01T00:00:00+00:00";
    mcp::McpToolInfo info;
    info.name = std::move(tool);
    info.input_schema = boost::json::object{{"type", "object"}};
    info.schema_completeness = "complete";
    info.last_validated_at = "2026-02-01T00:00:00+00:00";
    mcp::McpTestResult result;
    result.success = true;
    result.tools = {info};
    result.tested_at = "2026-02-03T04:05:06+00:00";
    server.last_test_result = result;
    return server;
  };
  mcp::McpRegistry registry;
  // The id tells whose server it is: "plugin:", the plugin's id and the name of the capability.
  // "notes" has no such form and belongs to no plugin.
  registry.servers = {tested("plugin:acme.db:db", "lookup"), tested("plugin:acme.off:db", "peek"),
                      tested("notes", "search")};
  ASSERT_TRUE(mcp::save_mcp_registry(registry));
  // The two plugins differ in the lifecycle state alone; review, trust and the active capability
  // are the same, so a difference in the result comes from that state.
  auto plugin = [](std::string id, std::string state) {
    return boost::json::object{{"pluginId", id},
                               {"version", "1.0.0"},
                               {"lifecycleState", state},
                               {"trustLevel", "nuvra-reviewed"},
                               {"review", boost::json::object{{"status", "approved"}}},
                               {"runtimeCapabilities", boost::json::array{boost::json::object{
                                                           {"capabilityId", "db"},
                                                           {"capabilityKind", "mcp_server"},
                                                           {"sourceId", "db"},
                                                           {"activationState", "active"}}}},
                               {"runtimeActivationRecords", boost::json::array()}};
  };
  // The change is made through the store's own update, which hands over the current content and
  // writes it back when the function returns ok.
  const nuvra::Status written = nuvra::domain::plugins::update_plugin_lockfile_status(
      [&](nuvra::domain::plugins::StrictPluginLockfile& lockfile) {
        lockfile.plugins["acme.db"] = plugin("acme.db", "registered-enabled");
        lockfile.plugins["acme.off"] = plugin("acme.off", "disabled");
        return nuvra::ok();
      });
  ASSERT_TRUE(written) << written.error().text();

  auto process = start({});
  auto port = process->wait_listening();
  ASSERT_TRUE(port) << process->err();
  // Each refused server with its reason, in the registry's order.
  auto refusals = [](const boost::json::value& list, std::string_view reason_key) {
    // Joins server and reason into one text each, so that a list of them can be compared at once.
    std::vector<std::string> out;
    for (const boost::json::value& entry : list.as_array()) {
      out.push_back(std::string(entry.at("serverId").as_string()) + " " +
                    std::string(entry.at(reason_key).as_string()));
    }
    return out;
  };
  // The same expectation for both commands: they must agree on who is refused and why.
  const std::vector<std::string> refused{"plugin:acme.off:db plugin_not_admitted"};

  const boost::json::value catalog =
      answer_body(ask(*port, post("/__api/mcp_runtime_tool_catalog_disabled", R"({"input":{}})")));
  ASSERT_TRUE(catalog.is_object()) << catalog;
  EXPECT_EQ(refusals(catalog.at("filtered"), "reasonCode"), refused) << catalog;
  // One tool from the plugin that is enabled and one from the server without a plugin.
  EXPECT_EQ(catalog.at("tools").as_array().size(), 2u) << catalog;

  const boost::json::value projection = answer_body(
      ask(*port, post("/__api/mcp_workflow_capability_projection_list_disabled", "{}")));
  ASSERT_TRUE(projection.is_object()) << projection;
  // The tools that workflows may use, each with its server.
  std::vector<std::string> ready;
  for (const boost::json::value& entry : projection.at("capabilities").as_array()) {
    ready.push_back(std::string(entry.at("serverId").as_string()) + " " +
                    std::string(entry.at("toolName").as_string()));
  }
  // "notes" comes first, although the registry has it last.
  EXPECT_EQ(ready, (std::vector<std::string>{"notes search", "plugin:acme.db:db lookup"}))
      << projection;
  EXPECT_EQ(refusals(projection.at("diagnostics"), "reasonCode"), refused) << projection;
}

}  // namespace
