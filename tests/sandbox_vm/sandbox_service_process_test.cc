// NuvraSandboxVMService driven from outside: the service started as the service manager stand-in
// starts it, helpers started as the desktop starts them (a setup frame on stdin, event frames
// on stdout), raw clients on the owner's pipe, and full runs in the simulated VM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/file_handle.h"
#include "platform/host_compute.h"
#include "platform/hyperv_socket.h"
#include "platform/named_pipe.h"
#include "platform/service_manager.h"
#include "proto/sandbox_protocol.h"
#include "sandbox_fixture.h"
#include "testing/processes.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using nuvra::sandbox_vm::testing::request_frame;
using nuvra::sandbox_vm::testing::SandboxEnvironment;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls with a generous bound, so a fault fails instead of hanging.
template <class Pred>
bool within(std::chrono::seconds limit, Pred done) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

struct HelperRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::vector<bj::object> events;
  std::vector<std::string> kinds() const {
    std::vector<std::string> k;
    for (const auto& e : events) k.emplace_back(e.at("kind").as_string());
    return k;
  }
};

std::vector<bj::object> decode_events(const std::string& out) {
  std::vector<bj::object> events;
  std::size_t at = 0;
  // Whole frames only: the output may still be arriving, or may be no frames at all.
  while (at + 4 <= out.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(out.data() + at);
    const std::size_t length = (std::size_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (at + 4 + length > out.size()) break;
    boost::system::error_code ec;
    bj::value v = bj::parse(out.substr(at + 4, length), ec);
    if (ec || !v.is_object()) break;
    events.push_back(v.as_object());
    at += 4 + length;
  }
  return events;
}

// A helper process as the desktop starts it.
class Helper {
 public:
  Helper(const fs::path& program, std::vector<std::string> args = {}) {
    if (args.empty()) {
      args = {"--max-timeout-ms",           "43200000", "--max-output-bytes", "1048576",
              "--minimum-release-sequence", "1"};
    }
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      std::abort();
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Helper() {
    close_stdin();
    if (pid_ > 0 && !finished_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
  }
  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Reads standard output until `kind` has been written (true), or its end.
  bool read_until_event(const std::string& kind) {
    for (;;) {
      for (const auto& e : decode_events(out_)) {
        if (e.at("kind").as_string() == kind) return true;
      }
      if (!read_some(stdout_, out_)) return false;
    }
  }
  // Everything until the process has ended; stdin is closed after stdout ends.
  HelperRun finish() {
    while (read_some(stdout_, out_)) {
    }
    close_stdin();
    while (read_some(stderr_, err_)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    finished_ = true;
    HelperRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = out_;
    run.err = err_;
    run.events = decode_events(out_);
    return run;
  }

 private:
  static bool read_some(int fd, std::string& into) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool finished_ = false;
  std::string out_;
  std::string err_;
};

// Standard input stays open while the run goes on (its end would cancel the run), unless
// the test means to end it after the frame.
HelperRun run_helper(const fs::path& program, const std::string& frame, bool close_stdin = false) {
  Helper helper(program);
  helper.write(frame);
  if (close_stdin) helper.close_stdin();
  return helper.finish();
}

class SandboxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.install_service();
    digest = env.add_image();
  }
  void TearDown() override {
    stop_service();
    // No simulated VM outlives a test.
    for (const auto& entry : fs::directory_iterator(env.standin() / "hcs" / "systems", ec_)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".document.json")) continue;
      EXPECT_FALSE(nuvra::platform::hcs::compute_system_exists(entry.path().stem().string()))
          << name;
    }
  }

  fs::path status_file() const { return env.standin() / "services" / "NuvraSandboxVMService.json"; }
  std::optional<nuvra::platform::ServiceProcessStatus> status() const {
    auto s = nuvra::platform::query_service_status("NuvraSandboxVMService");
    if (!s) return std::nullopt;
    return *s;
  }

  // Starts the service as the service manager would; true once it reports running.
  bool start_service(std::vector<std::string> args = {}) {
    if (args.empty()) args = {env.owner_sid(), "--service-v1"};
    fs::remove(status_file(), ec_);
    std::vector<std::string> argv_text = {env.service().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    const std::string log = (env.root() / "service.log").string();
    const nuvra::testing::PreparedExec exec(
        argv_text.front(), std::vector<std::string>(argv_text.begin() + 1, argv_text.end()),
        {{"NUVRA_STANDIN_SERVICE", "NuvraSandboxVMService"}});
    service_pid_ = ::fork();
    if (service_pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      exec.run();
    }
    // Registered, the service reads as stopped until its process reports a state of its own.
    return within(std::chrono::seconds(30),
                  [&] {
                    if (!fs::exists(status_file(), ec_)) return false;
                    auto s = status();
                    if (s && s->current_state == nuvra::platform::kServiceRunning) return true;
                    return s && s->current_state == nuvra::platform::kServiceStopped;
                  }) &&
           status()->current_state == nuvra::platform::kServiceRunning;
  }
  // Stops it with the stop control; the process's exit status.
  int stop_service(int sig = SIGTERM) {
    if (service_pid_ <= 0) return -1;
    ::kill(service_pid_, sig);
    int status = 0;
    ::waitpid(service_pid_, &status, 0);
    service_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int wait_service() {
    int status = 0;
    ::waitpid(service_pid_, &status, 0);
    service_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // A raw client on the owner's pipe, once the one instance is free (the service may still be
  // letting the last client go).
  nuvra::platform::StreamSocket raw_client() {
    std::optional<nuvra::platform::StreamSocket> client;
    within(std::chrono::seconds(20), [&] {
      auto c = nuvra::platform::open_pipe("\\\\.\\pipe\\NuvraSandboxVMService-" + env.owner_sid());
      if (c) client = std::move(*c);
      return client.has_value();
    });
    if (!client) ADD_FAILURE() << "the pipe never became free";
    return client ? std::move(*client) : nuvra::platform::StreamSocket();
  }
  std::string read_all(nuvra::platform::StreamSocket& s, std::chrono::seconds limit) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      char buffer[4096];
      auto n = s.read_some(buffer, sizeof buffer, deadline);
      if (!n || *n == 0) return got;
      got.append(buffer, *n);
    }
  }

  bool runs_folder_empty() const { return fs::is_empty(env.runs()); }
  // No socket file of an ended VM is left in the runtime folder (a VM reaped in the background
  // may take a moment).
  bool no_vm_sockets() {
    const fs::path sockets = nuvra::platform::standin_run_dir() / "hvsock";
    const bool none = within(std::chrono::seconds(10), [&] {
      return !fs::exists(sockets, ec_) || fs::is_empty(sockets, ec_);
    });
    if (!none) {
      for (const auto& e : fs::recursive_directory_iterator(sockets, ec_))
        ADD_FAILURE() << "left: " << e.path();
    }
    return none;
  }
  bool no_grants() const {
    const fs::path grants = env.standin() / "hcs" / "grants";
    return !fs::exists(grants) || fs::is_empty(grants);
  }

  SandboxEnvironment env;
  std::string digest;
  pid_t service_pid_ = -1;
  std::error_code ec_;
};

TEST_F(SandboxServiceTest, ServiceModeNeedsTheServiceManager) {
  Helper service_mode(env.service(), {env.owner_sid(), "--service-v1"});
  auto run = service_mode.finish();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "Error: The service process could not connect to the service controller. (os error "
            "1063)\n");
  Helper other_case(env.service(), {"--CHECK-SERVICE"});
  EXPECT_EQ(other_case.finish().err, run.err);
}

TEST_F(SandboxServiceTest, CheckServiceAnswersForARunningService) {
  Helper stopped(env.service(), {"--check-service"});
  auto refused = stopped.finish();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "The system cannot find the file specified. (os error 2)\n");
  ASSERT_TRUE(start_service());
  Helper check(env.service(), {"--check-service"});
  auto answered = check.finish();
  EXPECT_EQ(answered.exit_code, 0);
  EXPECT_EQ(answered.out, "service-protocol-v1\n");
  ::setenv("NUVRA_STANDIN_ELEVATED", "1", 1);
  Helper elevated(env.service(), {"--check-service"});
  auto elevated_run = elevated.finish();
  ::unsetenv("NUVRA_STANDIN_ELEVATED");
  EXPECT_EQ(elevated_run.exit_code, 1);
  EXPECT_EQ(elevated_run.err, "sandbox client requires the ordinary user token\n");
  // The probe leaves no trace in the logs.
  EXPECT_EQ(slurp(env.install() / "project-errors.log"), "");
  EXPECT_EQ(stop_service(), 0);
  EXPECT_EQ(status()->win32_exit_code, 0u);
  EXPECT_EQ(status()->current_state, nuvra::platform::kServiceStopped);
}

TEST_F(SandboxServiceTest, CheckUninstallWantsNoRunFolders) {
  Helper empty(env.service(), {"--check-uninstall"});
  auto ok = empty.finish();
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out + ok.err, "");
  std::ofstream(env.runs() / "anything");
  Helper busy(env.service(), {"--check-uninstall"});
  auto refused = busy.finish();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Service removal requires all VM disk grants to be recovered first.\n");
  fs::remove_all(env.runs());
  Helper missing(env.service(), {"--check-uninstall"});
  EXPECT_EQ(missing.finish().exit_code, 1);
}

TEST_F(SandboxServiceTest, HelperRefusalsWriteNothingToStdout) {
  bj::object v1 = env.chat_request(digest, "true");
  v1["version"] = 1;
  v1.erase("sandbox_image_store_root");
  bj::object policy = env.chat_request(digest, "true");
  policy["containment_policy"] = bj::object{{"workspace_access_profile", "read_only_capsule"},
                                            {"cpu_count", 1},
                                            {"cpu_period_micros", 100000},
                                            {"cpu_quota_micros", 1000},
                                            {"cpu_budget_micros", 1},
                                            {"memory_bytes", 1},
                                            {"output_bytes", 1},
                                            {"process_count", 1},
                                            {"scratch_bytes", 1},
                                            {"wall_clock_ms", 1}};
  bj::object null_optional = env.chat_request(digest, "true");
  null_optional["git_trust_bundle"] = nullptr;
  bj::object wrong_identity = env.chat_request(digest, "true");
  wrong_identity["workspace_identity"] =
      "windows:0000000000000000:00000000000000000000000000000000";
  bj::object project_egress = env.project_request(digest, "git", {"status"});
  project_egress["egress_socket_path"] = "/nuvra-egress/1-" + std::string(32, 'a');
  const std::string refusal = "request outside the signed B2 project profile\n";
  // Decoding alone: a form the record reader takes, but that is not the request's canonical
  // text, gets past decoding to the profile's refusal; one it refuses is the protocol failure.
  const auto edited = [&](const std::function<void(bj::object&)>& edit) {
    bj::object o = env.chat_request(digest, "true");
    edit(o);
    return request_frame(o);
  };
  const auto command = [](bj::object& o) -> bj::object& { return o["guest_command"].as_object(); };
  const std::string decoded = refusal;
  const std::string undecoded = "sandbox_helper_protocol_failed\n";
  const struct {
    const char* name;
    std::string stdin_bytes;
    std::string err;
  } cases[] = {
      {"architecture as a one-member object", edited([](bj::object& o) {
         o["architecture"] = bj::object{{"x86_64", bj::object{}}};
       }),
       decoded},
      {"guest command as an array", edited([](bj::object& o) {
         o["guest_command"] =
             bj::array{"/workspace", ".", "shell", bj::array{"-lc", "true"}, 30000, 4096};
       }),
       decoded},
      {"architecture holding a number", edited([](bj::object& o) {
         o["architecture"] = bj::object{{"x86_64", 1}};
       }),
       undecoded},
      {"guest command of five", edited([](bj::object& o) {
         o["guest_command"] = bj::array{"/workspace", ".", "shell", bj::array{"-lc", "true"}, 1};
       }),
       undecoded},
      {"kind inside the guest command",
       edited([&](bj::object& o) { command(o)["kind"] = "setup"; }), undecoded},
      {"version 3", edited([](bj::object& o) { o["version"] = 3; }), undecoded},
      {"argv holding a number", edited([&](bj::object& o) {
         command(o)["argv"] = bj::array{"-lc", 1};
       }),
       undecoded},
      {"containment policy as ten values", edited([](bj::object& o) {
         o["containment_policy"] = bj::array{
             bj::object{{"read_only_capsule", nullptr}}, 1, 100000, 1000, 1, 1, 1, 1, 1, 1};
       }),
       decoded},
      {"containment policy of nine values", edited([](bj::object& o) {
         o["containment_policy"] = bj::array{"read_only_capsule", 1, 100000, 1000, 1, 1, 1, 1, 1};
       }),
       undecoded},
      {"an unknown member", edited([](bj::object& o) { o["extra"] = nullptr; }), undecoded},
      {"no store root", edited([](bj::object& o) { o.erase("sandbox_image_store_root"); }),
       undecoded},
      {"no kind", edited([](bj::object& o) { o.erase("kind"); }), undecoded},
      {"version 256", edited([](bj::object& o) { o["version"] = 256; }), undecoded},
      {"executable with a capital",
       edited([&](bj::object& o) { command(o)["executable"] = "Shell"; }), undecoded},
      {"workspace root with a trailing slash",
       edited([&](bj::object& o) { command(o)["workspace_root"] = "/workspace/"; }), undecoded},
      {"architecture of two members", edited([](bj::object& o) {
         o["architecture"] = bj::object{{"arm64", nullptr}, {"x86_64", nullptr}};
       }),
       undecoded},
      {"cpu count with a fraction", edited([](bj::object& o) { o["machine_cpu_count"] = 1.5; }),
       undecoded},
      {"a repeated member",
       [&] {
         std::string text = nuvra::json::write(env.chat_request(digest, "true"));
         text.insert(1, R"("policy_id":"chat-shell-v1",)");
         return nuvra::proto::frame_bytes(text);
       }(),
       undecoded},
      {"zero length", std::string("\0\0\0\0", 4), refusal},
      {"too long", std::string("\0\x10\0\x01", 4), refusal},
      {"cut short", std::string("\0\0\x01\0{", 5), "failed to fill whole buffer\n"},
      {"not json", nuvra::proto::frame_bytes("{nope"), "sandbox_helper_protocol_failed\n"},
      {"version 1", request_frame(v1), "workspace_sandbox_unavailable\n"},
      {"containment policy", request_frame(policy), refusal},
      {"null optional", request_frame(null_optional), refusal},
      {"workspace identity", request_frame(wrong_identity), refusal},
      {"egress under the project policy", request_frame(project_egress),
       "sandbox_helper_protocol_failed\n"},
      {"no service yet", request_frame(env.chat_request(digest, "true")),
       "The system cannot find the file specified. (os error 2)\n"},
  };
  for (const auto& c : cases) {
    auto run = run_helper(env.service(), c.stdin_bytes, true);
    EXPECT_EQ(run.exit_code, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--max-timeout-ms", "1"},
        std::vector<std::string>{"--max-timeout-ms", "1", "--minimum-release-sequence"},
        std::vector<std::string>{"--max-timeout-ms", "1", "--minimum-release-sequence", "0"}}) {
    Helper helper(env.service(), args);
    helper.write(request_frame(env.chat_request(digest, "true")));
    helper.close_stdin();
    auto run = helper.finish();
    EXPECT_EQ(run.err, refusal);
    EXPECT_EQ(run.out, "");
  }
  Helper negative(env.service(), {"--max-timeout-ms", "1", "--minimum-release-sequence", "-7"});
  EXPECT_EQ(negative.finish().err, "invalid digit found in string\n");
}

TEST_F(SandboxServiceTest, AChatCommandRunsInTheVm) {
  ASSERT_TRUE(start_service());
  auto run = run_helper(
      env.service(), request_frame(env.chat_request(digest, "echo hello; echo oops >&2; exit 3")));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  nuvra::proto::EventSequence sequence(1'048'576);
  std::string out;
  std::string err;
  for (const auto& e : run.events) {
    auto event = nuvra::proto::decode_helper_event(bj::serialize(e));
    ASSERT_TRUE(event.has_value());
    EXPECT_TRUE(sequence.accept(*event).has_value()) << bj::serialize(e);
    if (e.at("kind") == "stdout") out += e.at("text").as_string();
    if (e.at("kind") == "stderr") err += e.at("text").as_string();
  }
  EXPECT_TRUE(sequence.complete());
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(err, "oops\n");
  const auto& last = run.events.back();
  EXPECT_EQ(bj::serialize(last), R"({"exit_code":3,"kind":"result","output_truncated":false})");
  const auto session = lines_of(env.install() / "project-sessions.jsonl");
  ASSERT_EQ(session.size(), 2u);
  const bj::object record = bj::parse(session[0]).as_object();
  const std::string vm(record.at("vm").as_string());
  EXPECT_EQ(
      session[0],
      R"({"failure":null,"guestResult":true,"released":true,"run":"run-0123456789abcdef","vm":")" +
          vm + "\"}");
  EXPECT_EQ(session[1],
            R"({"run":"run-0123456789abcdef","sessionClosed":true,"vm":")" + vm + "\"}");
  EXPECT_EQ(slurp(env.install() / "project-errors.log"), "");
  EXPECT_TRUE(runs_folder_empty());
  EXPECT_TRUE(no_grants());
  EXPECT_TRUE(no_vm_sockets());
  // The journals are the owner's to read, not to write.
  EXPECT_EQ(fs::status(env.install() / "project-runs").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(SandboxServiceTest, LongOutputAndAProjectCommand) {
  ASSERT_TRUE(start_service());
  auto run =
      run_helper(env.service(),
                 request_frame(env.chat_request(digest, "head -c 40000 /dev/zero | tr '\\0' a")));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::size_t total = 0;
  std::size_t pieces = 0;
  for (const auto& e : run.events) {
    if (e.at("kind") != "stdout") continue;
    const std::size_t size = e.at("text").as_string().size();
    EXPECT_LE(size, 16'384u);
    total += size;
    ++pieces;
  }
  EXPECT_EQ(total, 40'000u);
  EXPECT_GE(pieces, 3u);

  auto project = run_helper(
      env.service(), request_frame(env.project_request(digest, "python", {"-c", "print(6 * 7)"})));
  ASSERT_EQ(project.exit_code, 0) << project.err;
  const auto kinds = project.kinds();
  const std::vector<std::string> expected = {"preparing",  "vm_started",     "guest_ready",
                                             "stdout",     "command_exited", "vm_stopping",
                                             "vm_stopped", "result"};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(project.events[3].at("text").as_string(), "42\n");
  EXPECT_EQ(bj::serialize(project.events.back()), R"({"exit_code":0,"kind":"result"})");
}

TEST_F(SandboxServiceTest, ATimedOutCommandEndsWith124) {
  ASSERT_TRUE(start_service());
  bj::object request = env.chat_request(digest, "sleep 30");
  request["guest_command"].as_object()["timeout_ms"] = 500;
  auto run = run_helper(env.service(), request_frame(request));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_GE(run.events.size(), 4u);
  EXPECT_EQ(bj::serialize(run.events[run.events.size() - 4]),
            R"({"exit_code":124,"kind":"command_exited"})");
  EXPECT_EQ(bj::serialize(run.events.back()),
            R"({"code":"sandbox_command_timeout","kind":"error"})");
}

TEST_F(SandboxServiceTest, ClosingStdinCancelsTheRun) {
  ASSERT_TRUE(start_service());
  Helper helper(env.service());
  helper.write(request_frame(env.chat_request(digest, "sleep 60")));
  ASSERT_TRUE(helper.read_until_event("guest_ready"));
  helper.close_stdin();
  auto run = helper.finish();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> tail = {"command_exited", "vm_stopping", "vm_stopped", "error"};
  ASSERT_GE(run.events.size(), 4u);
  const auto kinds = run.kinds();
  EXPECT_EQ(std::vector<std::string>(kinds.end() - 4, kinds.end()), tail);
  EXPECT_EQ(run.events[run.events.size() - 4].at("exit_code").as_int64(), 130);
  EXPECT_EQ(run.events.back().at("code").as_string(), "sandbox_command_cancelled");
  const auto session = lines_of(env.install() / "project-sessions.jsonl");
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(session[0].starts_with(R"({"failure":null,"guestResult":true,)"));
  EXPECT_TRUE(runs_folder_empty());
  EXPECT_TRUE(no_vm_sockets());
}

TEST_F(SandboxServiceTest, RawClientsAndOtherExecutablesGetTheFailureByte) {
  ASSERT_TRUE(start_service());
  auto client = raw_client();
  ASSERT_TRUE(client.write_all(std::string("NUVR\0\0\0\x01", 8)).has_value());
  EXPECT_EQ(read_all(client, std::chrono::seconds(10)), std::string(1, '\0'));
  client.close();
  ASSERT_TRUE(within(std::chrono::seconds(10),
                     [&] { return lines_of(env.install() / "project-errors.log").size() == 1; }));
  EXPECT_EQ(lines_of(env.install() / "project-errors.log")[0], "other error");

  fs::create_directories(env.root() / "copy");
  fs::copy_file(env.service(), env.root() / "copy" / "NuvraSandboxVMService");
  auto copy = run_helper(env.root() / "copy" / "NuvraSandboxVMService",
                         request_frame(env.chat_request(digest, "true")));
  EXPECT_EQ(copy.exit_code, 1);
  // It is refused before the handshake: the failure byte is all it gets.
  EXPECT_EQ(copy.err, "service handshake timed out\n");
  EXPECT_EQ(copy.out, "");
  ASSERT_TRUE(within(std::chrono::seconds(10),
                     [&] { return lines_of(env.install() / "project-errors.log").size() == 2; }));
  EXPECT_EQ(lines_of(env.install() / "project-sessions.jsonl").size(), 0u);
}

TEST_F(SandboxServiceTest, ASecondHelperFindsThePipeBusy) {
  ASSERT_TRUE(start_service());
  auto holder = raw_client();
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
    auto attempt =
        nuvra::platform::open_pipe("\\\\.\\pipe\\NuvraSandboxVMService-" + env.owner_sid());
    return !attempt && attempt.error().is_os(231);
  }));
  auto run = run_helper(env.service(), request_frame(env.chat_request(digest, "true")));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "All pipe instances are busy. (os error 231)\n");
}

TEST_F(SandboxServiceTest, ASquatterOnThePipeStopsTheStart) {
  const fs::path path =
      nuvra::platform::pipe_socket_path("\\\\.\\pipe\\NuvraSandboxVMService-" + env.owner_sid())
          .value();
  fs::create_directories(path.parent_path());
  const int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  EXPECT_FALSE(start_service());
  EXPECT_EQ(wait_service(), 0);
  EXPECT_EQ(status()->win32_exit_code, 1u);
  // A helper that finds the squatter refuses it.
  auto run = run_helper(env.service(), request_frame(env.chat_request(digest, "true")));
  ::close(squatter);
  EXPECT_EQ(run.err, "pipe server is not the running sandbox service\n");
}

TEST_F(SandboxServiceTest, StartUpChecks) {
  // The registry names another owner: stopped with 1 before running.
  env.set_owner_sid("S-1-5-21-1-2-3-4");
  EXPECT_FALSE(start_service({nuvra::platform::current_user_sid(), "--service-v1"}));
  EXPECT_EQ(wait_service(), 0);
  EXPECT_EQ(status()->win32_exit_code, 1u);
  env.set_owner_sid(nuvra::platform::current_user_sid());
  // A journal that is a link.
  fs::remove(env.install() / "project-errors.log");
  fs::create_symlink(env.root() / "elsewhere.log", env.install() / "project-errors.log");
  EXPECT_FALSE(start_service());
  EXPECT_EQ(wait_service(), 0);
  EXPECT_EQ(status()->win32_exit_code, 1u);
  // Without a SID.
  EXPECT_FALSE(start_service({"not-a-sid", "--service-v1"}));
  EXPECT_EQ(wait_service(), 0);
  EXPECT_EQ(status()->win32_exit_code, 1u);
}

TEST_F(SandboxServiceTest, TheRefusingStateAnswersWithTheFixedFrames) {
  // No registry value is read in this state.
  fs::remove(env.standin() / "registry" / "HKLM.json");
  ASSERT_TRUE(start_service({env.owner_sid()}));
  const std::string unavailable =
      std::string("\0\0\0\x37", 4) + R"({"code":"workspace_sandbox_unavailable","kind":"error"})";
  const std::string failed =
      std::string("\0\0\0\x38", 4) + R"({"code":"sandbox_helper_protocol_failed","kind":"error"})";
  bj::object v1 = env.chat_request(digest, "true");
  v1["version"] = 1;
  v1.erase("sandbox_image_store_root");
  const struct {
    std::string sent;
    std::string answer;
  } cases[] = {{request_frame(env.chat_request(digest, "true")), unavailable},
               {request_frame(v1), failed},
               {nuvra::proto::frame_bytes("[]"), failed},
               {std::string("NUVR\0\0\0\x01", 8), ""},
               {std::string("\0\0\0\0", 4), ""}};
  for (const auto& c : cases) {
    auto client = raw_client();
    ASSERT_TRUE(client.write_all(c.sent).has_value());
    std::string got(c.answer.size(), '\0');
    if (!c.answer.empty()) {
      auto read = client.read_exact(got.data(), got.size(),
                                    nuvra::platform::deadline_after(std::chrono::seconds(10)));
      ASSERT_TRUE(read.has_value())
          << read.error().display() << " " << slurp(env.root() / "service.log");
      EXPECT_EQ(got, c.answer);
    }
    client.close();
  }
  // A silent client is let go after 5 s and the next one is answered.
  auto silent = raw_client();
  EXPECT_EQ(read_all(silent, std::chrono::seconds(20)), "");
  auto next = raw_client();
  ASSERT_TRUE(next.write_all(request_frame(env.chat_request(digest, "true"))).has_value());
  std::string got(unavailable.size(), '\0');
  ASSERT_TRUE(next.read_exact(got.data(), got.size(),
                              nuvra::platform::deadline_after(std::chrono::seconds(10)))
                  .has_value());
  EXPECT_EQ(got, unavailable);
  EXPECT_EQ(stop_service(), 0);
  EXPECT_EQ(status()->win32_exit_code, 0u);
}

TEST_F(SandboxServiceTest, TheEgressListenerIsHandedToTheDesktop) {
  ASSERT_TRUE(start_service());
  const std::string digits = "0123456789abcdef0123456789ABCDEF";
  bj::object request = env.chat_request(digest, "echo egress");
  request["egress_socket_path"] = "/nuvra-egress/" + std::to_string(::getpid()) + "-" + digits;
  std::thread desktop([&] {
    const std::string pipe =
        "\\\\.\\pipe\\NuvraSandboxEgress-" + std::to_string(::getpid()) + "-" + digits;
    std::optional<nuvra::platform::StreamSocket> client;
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
      auto c = nuvra::platform::open_pipe(pipe);
      if (c) client = std::move(*c);
      return client.has_value();
    }));
    auto received =
        client->receive_with_handle(nuvra::platform::kProtocolInfoSize,
                                    nuvra::platform::deadline_after(std::chrono::seconds(10)));
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(nuvra::platform::read_protocol_info(received->first)->family, 34);
    int listening = 0;
    socklen_t length = sizeof listening;
    ::getsockopt(received->second, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
    EXPECT_EQ(listening, 1);
    ::close(received->second);
    EXPECT_TRUE(client->write_all("\x01").has_value());
  });
  auto run = run_helper(env.service(), request_frame(request));
  desktop.join();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.events.back().at("kind").as_string(), "result");
}

TEST_F(SandboxServiceTest, AStopDuringARunEndsItInterrupted) {
  ASSERT_TRUE(start_service());
  Helper helper(env.service());
  helper.write(request_frame(env.chat_request(digest, "sleep 60")));
  ASSERT_TRUE(helper.read_until_event("guest_ready"));
  EXPECT_EQ(stop_service(), 0);
  EXPECT_EQ(status()->win32_exit_code, 0u);
  auto run = helper.finish();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "request outside the signed B2 project profile\n");
  const auto session = lines_of(env.install() / "project-sessions.jsonl");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_TRUE(session[0].starts_with(R"({"failure":"operation interrupted","guestResult":false,)"));
  EXPECT_EQ(lines_of(env.install() / "project-errors.log"),
            std::vector<std::string>{"operation interrupted"});
  EXPECT_TRUE(runs_folder_empty());
  EXPECT_TRUE(no_grants());
}

// Whether a process still runs: a zombie or a missing one has ended.
bool process_running(pid_t pid) {
  const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// However the VM ends, the command it started (which leads a process group of its own in the
// guest) and that command's children end with it, and its scratch folder goes.
TEST_F(SandboxServiceTest, NoCommandOutlivesItsVm) {
  const struct {
    const char* name;
    // The service's signal, or none: the helper's stdin ends, which cancels the run.
    int signal;
  } cases[] = {
      {"the run is cancelled", 0},
      {"the service is stopped", SIGTERM},
      {"the service is killed", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (service_pid_ <= 0) {
      ASSERT_TRUE(start_service());
    }
    const fs::path pids = env.root() / "command.pids";
    fs::remove(pids, ec_);
    Helper helper(env.service());
    helper.write(request_frame(env.chat_request(
        digest, "sleep 60 & echo $$ $! \"$PWD\" > '" + pids.string() + ".tmp'; mv '" +
                    pids.string() + ".tmp' '" + pids.string() + "'; wait")));
    ASSERT_TRUE(helper.read_until_event("guest_ready"));
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return fs::exists(pids, ec_); }));
    pid_t shell = 0, child = 0;
    std::string scratch;
    std::istringstream(slurp(pids)) >> shell >> child >> scratch;
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(process_running(shell));
    if (c.signal == 0)
      helper.close_stdin();
    else
      stop_service(c.signal);
    helper.finish();
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !process_running(shell); }));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !process_running(child); }));
    // Nor does the command's scratch folder in the guest's temporary folder.
    ASSERT_NE(scratch.find("nuvra-guest-"), std::string::npos) << scratch;
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !fs::exists(scratch, ec_); }))
        << scratch;
    // A failed check leaves nothing running for the next row.
    ::kill(shell, SIGKILL);
    ::kill(child, SIGKILL);
  }
}

TEST_F(SandboxServiceTest, APersistentMachineRun) {
  const std::string desktop_digest = env.add_image(true);
  env.add_persistent_machine(desktop_digest);
  ASSERT_TRUE(start_service());
  bj::object request = env.chat_request(desktop_digest, "echo machine", true);
  request["persistent_machine"] = "my-computer";
  auto run = run_helper(env.service(), request_frame(request));
  // Hosts too small for a persistent machine refuse it before any VM exists.
  if (run.exit_code == 1) {
    EXPECT_EQ(lines_of(env.install() / "project-errors.log"),
              std::vector<std::string>{"other error"});
    GTEST_SKIP() << "host too small for a persistent machine: " << run.err;
  }
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(runs_folder_empty());
  EXPECT_TRUE(no_grants());
  const fs::path machine = env.desktop_store() / "machines" / "my-computer";
  for (const auto& entry : fs::directory_iterator(machine))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".hcs-")) << entry.path();
}

TEST_F(SandboxServiceTest, GuestAndComputeServiceFailuresEndTheRunWithTheFailureByte) {
  ASSERT_TRUE(start_service());
  const struct {
    const char* guest_mode;
    const char* faults;
  } cases[] = {{"reject", nullptr},
               {"wrong-runner", nullptr},
               {"exit-abnormally", nullptr},
               {nullptr, R"({"HcsStartComputeSystem":"0x80370102"})"},
               {nullptr, R"({"HcsGetComputeSystemProperties":"no-runtime-id"})"}};
  std::size_t failures = 0;
  for (const auto& c : cases) {
    const std::string name = c.guest_mode ? c.guest_mode : c.faults;
    if (c.guest_mode) ::setenv("NUVRA_GUEST_STANDIN_MODE", c.guest_mode, 1);
    if (c.faults) std::ofstream(env.standin() / "hcs" / "faults.json") << c.faults;
    // The service's VMs inherit the mode from the service, so it starts afresh for each case.
    stop_service();
    ASSERT_TRUE(start_service()) << name;
    auto run = run_helper(env.service(), request_frame(env.chat_request(digest, "echo never")));
    ::unsetenv("NUVRA_GUEST_STANDIN_MODE");
    fs::remove(env.standin() / "hcs" / "faults.json");
    EXPECT_EQ(run.exit_code, 1) << name;
    EXPECT_EQ(run.err, "request outside the signed B2 project profile\n") << name;
    ++failures;
    const auto session = lines_of(env.install() / "project-sessions.jsonl");
    ASSERT_EQ(session.size(), failures) << name;
    EXPECT_TRUE(session.back().starts_with(R"({"failure":"other error","guestResult":false,)"))
        << name << ": " << session.back();
    EXPECT_EQ(lines_of(env.install() / "project-errors.log").back(), "other error") << name;
    EXPECT_TRUE(runs_folder_empty()) << name;
    EXPECT_TRUE(no_grants()) << name;
    EXPECT_TRUE(no_vm_sockets()) << name;
  }
}

TEST_F(SandboxServiceTest, ControlsOtherThanStopAndShutdownAreNotImplemented) {
  ASSERT_TRUE(start_service());
  ::kill(service_pid_, SIGUSR1);
  ::kill(service_pid_, SIGUSR2);
  const fs::path controls = env.standin() / "services" / "NuvraSandboxVMService.controls";
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return lines_of(controls).size() == 2; }));
  EXPECT_EQ(lines_of(controls), (std::vector<std::string>{"2 120", "4 0"}));
  EXPECT_EQ(status()->current_state, nuvra::platform::kServiceRunning);
  EXPECT_EQ(stop_service(SIGINT), 0);
  EXPECT_EQ(lines_of(controls).back(), "5 0");
}

TEST_F(SandboxServiceTest, KilledAtAnyPointTheNextStartRecoversEveryRunFolder) {
  std::mt19937 random(12345);
  int left_behind = 0;
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(start_service()) << "round " << round;
    ASSERT_TRUE(runs_folder_empty()) << "round " << round;
    ASSERT_TRUE(no_grants()) << "round " << round;
    Helper helper(env.service());
    helper.write(request_frame(env.chat_request(digest, "echo round; sleep 2")));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
    stop_service(SIGKILL);
    if (!runs_folder_empty()) ++left_behind;
    helper.finish();
  }
  // Most kills land inside a run, with its folder, journal and grant on disk.
  EXPECT_GT(left_behind, 10);
  ASSERT_TRUE(start_service());
  EXPECT_TRUE(runs_folder_empty());
  EXPECT_TRUE(no_grants());
  auto run = run_helper(env.service(), request_frame(env.chat_request(digest, "echo after")));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const char* log : {"project-sessions.jsonl", "project-errors.log"}) {
    for (const auto& line : lines_of(env.install() / log)) {
      if (std::string(log) == "project-sessions.jsonl") {
        EXPECT_TRUE(bj::parse(line).is_object()) << line;
      } else {
        EXPECT_FALSE(line.empty());
      }
    }
  }
}

// A run folder left with its grant journal is recovered at the next start whatever standard text
// form the journal gives its VM id in; a journal it cannot read stops the start.
TEST_F(SandboxServiceTest, TheStartRecoversAJournalInEveryTextFormOfItsVmId) {
  const std::string vm = "0123abcd-4567-89ef-0123-456789abcdef";
  const struct {
    const char* name;
    std::string id;
    bool starts;
  } cases[] = {
      {"hyphenated", vm, true},
      {"braced", "{" + vm + "}", true},
      {"braced upper case", "{0123ABCD-4567-89EF-0123-456789ABCDEF}", true},
      {"32 digits", "0123abcd456789ef0123456789abcdef", true},
      {"urn", "urn:uuid:" + vm, true},
      {"no uuid", "{" + vm, false},
  };
  for (const auto& c : cases) {
    const fs::path run = env.runs() / "fedcba98-7654-4321-8765-43210fedcba9";
    fs::create_directories(run);
    std::ofstream(run / "scratch.vhdx") << "disk";
    auto disk = nuvra::platform::FileHandle::open_read(run / "scratch.vhdx");
    ASSERT_TRUE(disk.has_value()) << c.name;
    auto identity = disk->identity();
    ASSERT_TRUE(identity.has_value()) << c.name;
    std::ofstream(run / "scratch-grant.active") << c.id << " " << identity->text() << "\n";
    ASSERT_EQ(nuvra::platform::hcs::grant_vm_access(vm, run / "scratch.vhdx"),
              nuvra::platform::hcs::kOk)
        << c.name;
    EXPECT_EQ(start_service(), c.starts) << c.name;
    if (c.starts) {
      EXPECT_TRUE(runs_folder_empty()) << c.name;
      EXPECT_TRUE(no_grants()) << c.name;
      EXPECT_EQ(stop_service(), 0) << c.name;
    } else {
      EXPECT_EQ(wait_service(), 0) << c.name;
      EXPECT_EQ(status()->win32_exit_code, 1u) << c.name;
      // The journal and the grant stay for someone to look at.
      EXPECT_TRUE(fs::exists(run / "scratch-grant.active")) << c.name;
      EXPECT_FALSE(no_grants()) << c.name;
    }
  }
}

// The guest reads and writes the workspace over the helper's 9P share; links and ".." lead
// nowhere outside it.
TEST_F(SandboxServiceTest, TheGuestWorksOnTheWorkspaceOverTheShare) {
  const fs::path ws = env.workspace();
  fs::create_directories(ws / "sub");
  fs::create_directories(env.root() / "outside");
  std::ofstream(env.root() / "outside" / "secret") << "secret";
  std::ofstream(ws / "a.txt") << "alpha";
  std::ofstream(ws / "gone.txt") << "old";
  std::ofstream(ws / "sub" / "b.txt") << "beta";
  fs::create_symlink(env.root() / "outside" / "secret", ws / "link");
  ::setenv("NUVRA_GUEST_STANDIN_MODE", "9p", 1);
  const bool started = start_service();
  ::unsetenv("NUVRA_GUEST_STANDIN_MODE");
  ASSERT_TRUE(started);
  const std::string script =
      "ls .\ncat a.txt\nput new.txt hello\nmv new.txt sub/moved.txt\nrm gone.txt\nmkdir made\n"
      "ls sub\ncat ../outside/secret\ncat link\nput link x\nrm sub\nmv a.txt ../a.txt\n";
  auto run = run_helper(env.service(), request_frame(env.chat_request(digest, script)));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string out;
  for (const auto& e : run.events)
    if (e.at("kind") == "stdout") out += e.at("text").as_string();
  EXPECT_EQ(out,
            "a.txt\ngone.txt\nsub/\n"  // the link is not listed
            "alpha"
            "b.txt\nmoved.txt\n"
            "../outside/secret: errno 13\n"
            "link: errno 13\n"
            "link: errno 17\n"
            "sub: errno 13\n"
            "a.txt: errno 13\n");
  EXPECT_EQ(slurp(ws / "sub" / "moved.txt"), "hello");
  EXPECT_FALSE(fs::exists(ws / "gone.txt"));
  EXPECT_TRUE(fs::is_directory(ws / "made"));
  EXPECT_TRUE(fs::is_directory(ws / "sub"));
  EXPECT_EQ(slurp(env.root() / "outside" / "secret"), "secret");
  EXPECT_FALSE(fs::exists(env.root() / "a.txt"));
  EXPECT_EQ(slurp(ws / "a.txt"), "alpha");
}

}  // namespace
