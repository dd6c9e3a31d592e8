// The helper client against helper programs played by small scripts: the frame rules, the
// event order, the output budget, the fold into one result, live events, cancel and the
// grace wait, and the executable checks.
#include "domain/sandbox/helper_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "platform/override.h"
#include "platform/process.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox {
namespace {

namespace fs = std::filesystem;
namespace p = nuvra::proto;
using Events = std::vector<SandboxVmHelperEvent>;

// Plays the byte stream a helper writes to its standard output. The encoding is dereferenced
// unchecked, so pass only events that can be encoded.
std::string frames(const Events& events) {
  std::string out;
  for (const auto& e : events) out += *p::encode_helper_event_frame(e);
  return out;
}

// A complete successful run of ten events. The output is "a" and "c" on stdout with "b" on stderr
// between them, three bytes in total, so a budget of 3 just fits and 2 is one too few. The same
// code goes into command_exited and the result.
Events happy(std::int32_t code = 3) {
  return {p::EventPreparing{},         p::EventVmStarted{},
          p::EventGuestReady{},        p::EventStdout{"a"},
          p::EventStderr{"b"},         p::EventStdout{"c"},
          p::EventCommandExited{code}, p::EventVmStopping{},
          p::EventVmStopped{},         p::EventResult{code, std::nullopt}};
}

// A run that ends in an error after the VM has reported its stop. The vm_stopped event matters:
// with it the fold can answer timed out or cancelled, without it the answer is
// sandbox_stop_unconfirmed.
Events stopped_with(p::SandboxVmErrorCode code) {
  return {p::EventPreparing{},        p::EventVmStarted{},  p::EventGuestReady{},
          p::EventCommandExited{130}, p::EventVmStopping{}, p::EventVmStopped{},
          p::EventError{code}};
}

// Flattens an outcome into one string so that tables can compare it in a single check. The exit
// code and both flags are appended when set, so one that is set unexpectedly fails the comparison
// too.
std::string outcome(const SandboxHelperOutcome& r) {
  if (!r) return std::string(r.error().text());
  std::string s = "out=" + r->stdout_text + " err=" + r->stderr_text;
  if (r->exit_code) s += " exit=" + std::to_string(*r->exit_code);
  if (r->timed_out) s += " timed_out";
  if (r->cancelled) s += " cancelled";
  return s;
}

// Gives just the number of events or the error text; what the events contain is checked through
// the fold.
std::string decoded(std::string_view bytes, std::uint64_t budget) {
  auto events = decode_helper_event_frames(bytes, budget);
  return events ? "ok " + std::to_string(events->size()) : std::string(events.error().text());
}

TEST(HelperEventFrames, LengthOrderAndBudget) {
  // An error event is an end state even straight after preparing, so it can close a stream of two
  // frames.
  const std::string end = frames({p::EventError{p::SandboxVmErrorCode::kSandboxImageNotReady}});
  const std::string start =
      frames({p::EventPreparing{}, p::EventVmStarted{}, p::EventGuestReady{}});
  // A stdout frame of exactly 1 MiB of payload.
  const std::string wrapper = R"({"kind":"stdout","text":""})";
  // The filler is the limit minus the empty wrapper, so the whole JSON payload, not just its text,
  // lands on the limit. The letter x needs no escaping and counts as one byte.
  const std::string big_text(p::kMaxFramePayload - wrapper.size(), 'x');
  const std::string big_payload = R"({"kind":"stdout","text":")" + big_text + "\"}";
  ASSERT_EQ(big_payload.size(), p::kMaxFramePayload);
  // One x more than the payload above, which makes it the smallest payload that must be refused.
  const std::string over_payload = R"({"kind":"stdout","text":")" + big_text + "x\"}";
  const std::string tail = frames({p::EventCommandExited{0}, p::EventVmStopping{},
                                   p::EventVmStopped{}, p::EventResult{0, std::nullopt}});
  // The big frames get a budget of 1 << 21, twice their size, so that the frame length decides and
  // not the output budget. The accepted one counts 3 start events, 1 stdout and 4 tail events,
  // hence "ok 8".
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t budget;
    std::string expected;
  } cases[] = {
      {"happy", frames(happy()), 3, "ok 10"},
      {"output one over the budget", frames(happy()), 2, "sandbox_helper_protocol_failed"},
      {"error right after preparing", frames({p::EventPreparing{}}) + end, 1, "ok 2"},
      {"empty", "", 1, "sandbox_helper_protocol_failed"},
      {"zero length", std::string(4, '\0') + end, 1, "sandbox_helper_protocol_failed"},
      {"length over 1 MiB", p::frame_bytes(over_payload), 1 << 21,
       "sandbox_helper_protocol_failed"},
      {"exactly 1 MiB", start + p::frame_bytes(big_payload) + tail, 1 << 21, "ok 8"},
      {"trailing bytes", frames(happy()) + std::string(1, '\0'), 3,
       "sandbox_helper_protocol_failed"},
      {"cut frame", frames(happy()).substr(0, frames(happy()).size() - 1), 3,
       "sandbox_helper_protocol_failed"},
      {"unfinished", start, 3, "sandbox_helper_protocol_failed"},
      {"vm_stopped after guest_ready",
       start + frames({p::EventVmStopped{}, p::EventResult{0, std::nullopt}}), 3,
       "sandbox_helper_protocol_failed"},
      {"event after the end", frames(happy()) + end, 3, "sandbox_helper_protocol_failed"},
      {"bad JSON", start + p::frame_bytes("{\"kind\":") + tail, 3,
       "sandbox_helper_protocol_failed"},
      {"unknown kind", start + p::frame_bytes(R"({"kind":"hello"})") + tail, 3,
       "sandbox_helper_protocol_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.bytes, c.budget), c.expected) << c.name;
}

TEST(HelperResultFold, LastEventDecides) {
  using C = p::SandboxVmErrorCode;
  // The flag is present but false. Outside the chat shell its mere presence is refused, whatever
  // its value.
  Events truncated = happy();
  truncated.back() = p::EventResult{3, false};
  // No vm_stopped comes before the error, so nothing shows that the VM is gone and the timeout
  // must not be reported as a plain timeout.
  Events no_stop = {p::EventPreparing{}, p::EventError{C::kSandboxCommandTimeout}};
  Events cancel_no_stop = {p::EventPreparing{}, p::EventError{C::kSandboxCommandCancelled}};
  // A cancellation counts as the run's result only if the caller asked for it; the same events
  // with cancel false come back as an error code.
  const struct {
    const char* name;
    Events events;
    bool cancel;
    bool chat;
    std::string expected;
  } cases[] = {
      {"result", happy(), false, false, "out=ac err=b exit=3"},
      {"truncated flag outside chat shell", truncated, false, false,
       "sandbox_helper_protocol_failed"},
      {"truncated flag in chat shell", truncated, false, true, "out=ac err=b exit=3"},
      {"timeout after stop", stopped_with(C::kSandboxCommandTimeout), false, false,
       "out= err= timed_out"},
      {"timeout without stop", no_stop, false, false, "sandbox_stop_unconfirmed"},
      {"cancelled as asked", stopped_with(C::kSandboxCommandCancelled), true, false,
       "out= err= cancelled"},
      {"cancelled unasked", stopped_with(C::kSandboxCommandCancelled), false, false,
       "sandbox_command_cancelled"},
      {"cancelled without stop", cancel_no_stop, true, false, "sandbox_stop_unconfirmed"},
      {"other error",
       {p::EventPreparing{}, p::EventError{C::kSandboxImageNotReady}},
       false,
       false,
       "sandbox_image_not_ready"},
      {"no events", {}, false, false, "sandbox_helper_protocol_failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(fold_helper_events(c.events, c.cancel, c.chat)), c.expected) << c.name;
}

std::string hex(std::size_t n, char c) { return std::string(n, c); }

// Builds the request by decoding a setup frame, so it has passed the protocol's own checks. The
// policy selects the command with it: the chat shell runs "shell" with -lc, another policy runs
// "python" with -c.
p::SandboxVmHelperSetupRequest request(const std::string& policy = "chat-shell-v1") {
  const bool chat = policy == "chat-shell-v1";
  boost::json::object o{
      {"kind", "setup"},
      {"version", 2},
      {"run_ref", "run-0123456789abcdef"},
      {"image_digest", hex(64, 'd')},
      {"architecture", "x86_64"},
      {"sandbox_image_store_root", "/tmp/store/runtime/sandbox-vm"},
      {"host_workspace_path", "/tmp/workspace"},
      {"workspace_identity", "windows:" + hex(16, 'a') + ":" + hex(32, 'b')},
      {"policy_id", policy},
      {"guest_command", boost::json::object{{"workspace_root", "/workspace"},
                                            {"cwd", "."},
                                            {"executable", chat ? "shell" : "python"},
                                            {"argv", chat ? boost::json::array{"-lc", "true"}
                                                          : boost::json::array{"-c", "1"}},
                                            {"timeout_ms", 60000},
                                            {"output_budget_bytes", 4096}}},
      {"readonly_dependency_roots", boost::json::array()},
      {"readonly_hardlinked_files", boost::json::array()}};
  auto parsed = p::decode_setup_frame(p::frame_bytes(json::write(o)), p::kMaxGuestCommandTimeoutMs,
                                      p::kMaxGuestOutputBudgetBytes);
  // A fatal gtest assertion needs a function returning void, so a refused request ends the test by
  // an exception instead.
  if (!parsed) throw std::runtime_error("test request refused");
  return std::move(*parsed);
}

// A helper program played by /bin/sh: `body` runs with $D set to its folder.
class FakeHelperTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path dir() const { return temp_path() / "helper"; }
  fs::path program() const { return dir() / "helper.sh"; }
  void write_part(const std::string& name, const std::string& bytes) {
    nuvra::testing::write_file(dir() / name, bytes);
  }
  // The folder is put in single quotes so that a path with spaces stays one word. The first line
  // and the 0700 mode let the file be started directly, like a real executable.
  void script(const std::string& body) {
    nuvra::testing::write_file(program(), "#!/bin/sh\nD='" + dir().string() + "'\n" + body + "\n");
    ::chmod(program().c_str(), 0700);
  }
  // The default limits equal the request's own timeout of 60000 ms and output budget of 4096
  // bytes. A test may pass a smaller max_output while the request keeps its 4096.
  SandboxHelperOutcome run(std::shared_ptr<std::atomic<bool>> cancel = nullptr,
                           std::shared_ptr<SandboxHelperObserver> observer = nullptr,
                           std::uint64_t max_output = 4096,
                           const std::string& policy = "chat-shell-v1") {
    return run_sandbox_helper_process(program(), request(policy), 60'000, max_output, 1, cancel,
                                      observer);
  }
};

TEST_F(FakeHelperTest, ArgumentsEnvironmentAndSetupFrame) {
  write_part("frames.bin", frames(happy(0)));
  // Its size tells the script how many bytes to take from standard input, and its bytes are
  // compared at the end with what arrived.
  auto frame = encode_helper_setup_frame(request());
  ASSERT_TRUE(frame.has_value());
  // Reads exactly the setup frame: standard input stays open while the helper runs.
  script(R"(printf '%s\n' "$@" > "$D/args"; env > "$D/env"; /usr/bin/head -c )" +
         std::to_string(frame->size()) + R"( > "$D/stdin"
/bin/cat "$D/frames.bin"; echo noise >&2)");
  auto r = run();
  // The script also writes "noise" to its own standard error. Only the text of stderr events
  // belongs in the result, so err stays "b".
  EXPECT_EQ(outcome(r), "out=ac err=b exit=0");
  // One argument per line, which shows the order and that each value is an argument of its own.
  EXPECT_EQ(nuvra::testing::read_file(dir() / "args"),
            "--max-timeout-ms\n60000\n--max-output-bytes\n4096\n--minimum-release-sequence\n1\n");
  // The helper gets a chosen environment, not a copy of the test's: the two variables it needs are
  // there and the data folder's variable is not.
  const std::string env = nuvra::testing::read_file(dir() / "env");
  EXPECT_NE(env.find("SystemRoot=" + (standin_root() / "Windows").string() + "\n"),
            std::string::npos);
  EXPECT_NE(env.find("NUVRA_STANDIN_ROOT="), std::string::npos);
  EXPECT_EQ(env.find("NUVRA_DATA_DIR="), std::string::npos) << env;
  EXPECT_EQ(nuvra::testing::read_file(dir() / "stdin"), *frame);
}

TEST_F(FakeHelperTest, ExitCodeAndOutputDecideBesideTheEvents) {
  // The tail runs after the frames and can set the script's exit status. When it is empty the
  // status is that of cat, 0 here, so the events alone decide.
  const struct {
    const char* name;
    std::string frames;
    std::string tail;
    std::uint64_t max_output;
    std::string policy;
    std::string expected;
  } cases[] = {
      {"exit 0 after nothing", "", "", 4096, "chat-shell-v1", "sandbox_helper_protocol_failed"},
      {"non-zero exit after good events", frames(happy()), "exit 1", 4096, "chat-shell-v1",
       "sandbox_helper_protocol_failed"},
      {"image not ready",
       frames({p::EventPreparing{}, p::EventError{p::SandboxVmErrorCode::kSandboxImageNotReady}}),
       "", 4096, "chat-shell-v1", "sandbox_image_not_ready"},
      {"output over the budget", frames(happy()), "", 2, "chat-shell-v1",
       "sandbox_helper_protocol_failed"},
      {"project command with a truncated flag",
       [] {
         Events e = happy();
         // The flag comes with a project command, so this run fails only if the request's policy
         // really reaches the fold.
         e.back() = p::EventResult{3, true};
         return frames(e);
       }(),
       "", 4096, "project-command-v1", "sandbox_helper_protocol_failed"},
  };
  for (const auto& c : cases) {
    // Like the real helper, each reads its setup frame first: one that ended before the frame
    // was written would fail the write, whatever its events.
    auto frame = encode_helper_setup_frame(request(c.policy));
    ASSERT_TRUE(frame.has_value());
    write_part("frames.bin", c.frames);
    // The frame's length depends on the policy, so the script is written anew for each case.
    script("/usr/bin/head -c " + std::to_string(frame->size()) +
           " > /dev/null\n/bin/cat \"$D/frames.bin\"\n" + c.tail);
    EXPECT_EQ(outcome(run(nullptr, nullptr, c.max_output, c.policy)), c.expected) << c.name;
  }
}

TEST_F(FakeHelperTest, LimitsOfZeroStartNothing) {
  // Leaves a mark when started. The error text alone would not show whether the refusal came
  // before or after the start.
  script("touch \"$D/started\"");
  const auto req = request();
  // Each tuple sets one of timeout, output and release sequence to zero and keeps the others at 1,
  // so each limit is tested by itself.
  for (auto [t, o, s] : {std::tuple{0, 1, 1}, std::tuple{1, 0, 1}, std::tuple{1, 1, 0}}) {
    EXPECT_EQ(outcome(run_sandbox_helper_process(program(), req, t, o, s, nullptr, nullptr)),
              "sandbox_helper_protocol_failed");
  }
  EXPECT_FALSE(fs::exists(dir() / "started"));
}

// The observer sees an event as soon as its frame is complete: the helper writes the rest
// only after the observer has seen "guest_ready", with a frame split over the two writes.
TEST_F(FakeHelperTest, EventsReachTheObserverWhileTheCommandRuns) {
  const std::string all = frames(happy());
  // The cut falls three bytes into the fourth frame, inside its 4-byte length. The reader has to
  // keep those bytes until the second write brings the rest.
  const std::size_t first =
      frames({p::EventPreparing{}, p::EventVmStarted{}, p::EventGuestReady{}}).size() + 3;
  write_part("one.bin", all.substr(0, first));
  write_part("two.bin", all.substr(first));
  // Waits at most 200 times 0.05 s, about ten seconds, for the marker. If it never appears the
  // script exits without the remaining frames, so a late observer gives a failed outcome and not a
  // hang.
  script(R"(/bin/cat "$D/one.bin"
i=0; while [ ! -e "$D/seen" ] && [ $i -lt 200 ]; do /bin/sleep 0.05; i=$((i+1)); done
[ -e "$D/seen" ] || exit 0
/bin/cat "$D/two.bin")");
  std::mutex lock;
  std::vector<std::string> seen;
  const fs::path marker = dir() / "seen";
  // Runs on the reader thread, hence the lock around the list.
  auto observer = std::make_shared<SandboxHelperObserver>([&](const SandboxVmHelperEvent& e) {
    std::lock_guard hold(lock);
    seen.emplace_back(p::event_kind(e));
    // This file is what the script waits for, so the second half is written only after guest_ready
    // was handed over.
    if (std::holds_alternative<p::EventGuestReady>(e)) std::ofstream(marker) << "1";
  });
  EXPECT_EQ(outcome(run(nullptr, observer)), "out=ac err=b exit=3");
  const std::vector<std::string> kinds = {
      "preparing", "vm_started",     "guest_ready", "stdout",     "stderr",
      "stdout",    "command_exited", "vm_stopping", "vm_stopped", "result"};
  EXPECT_EQ(seen, kinds);
}

// Cancel closes standard input; the helper then reports its stopped VM and the cancellation.
TEST_F(FakeHelperTest, CancelClosesStandardInput) {
  write_part("one.bin", frames({p::EventPreparing{}, p::EventVmStarted{}, p::EventGuestReady{}}));
  write_part("two.bin",
             frames({p::EventCommandExited{130}, p::EventVmStopping{}, p::EventVmStopped{},
                     p::EventError{p::SandboxVmErrorCode::kSandboxCommandCancelled}}));
  // The middle cat reads until standard input ends. The last frames therefore appear only once the
  // cancel has closed that pipe.
  script(R"(/bin/cat "$D/one.bin"; /bin/cat > /dev/null; /bin/cat "$D/two.bin")");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Sets the flag from the reader thread while the run is blocked in the test's thread, which is
  // why it is atomic.
  auto observer = std::make_shared<SandboxHelperObserver>([&](const SandboxVmHelperEvent& e) {
    if (std::holds_alternative<p::EventGuestReady>(e)) cancel->store(true);
  });
  EXPECT_EQ(outcome(run(cancel, observer)), "out= err= cancelled");
}

// A child that cannot be waited for, for the run that gives up on it.
class UnwaitableChild final : public platform::ChildProcess {
 public:
  explicit UnwaitableChild(std::unique_ptr<platform::ChildProcess> child)
      : child_(std::move(child)) {}
  int pid() const override { return child_->pid(); }
  int take_stdout() override { return child_->take_stdout(); }
  int take_stderr() override { return child_->take_stderr(); }
  int take_stdin() override { return child_->take_stdin(); }
  // Only this call fails. Killing and waiting still reach the real child, so the run can clean up
  // after giving up.
  Result<std::optional<platform::ExitStatus>> try_wait() override { return fail("wait failed"); }
  Result<platform::ExitStatus> wait() override { return child_->wait(); }
  Status kill() override { return child_->kill(); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

// Real starts whose children cannot be waited for; it keeps a copy of each output pipe's write
// end, as a process the helper started could.
class UnwaitableSpawner final : public platform::ProcessSpawner {
 public:
  // The copy must outlive the run so that the test can write to it; it is closed here, and -1
  // means no start took place.
  ~UnwaitableSpawner() override {
    if (held_writer >= 0) ::close(held_writer);
  }
  Result<std::unique_ptr<platform::ChildProcess>> spawn(
      const platform::SpawnRequest& request) override {
    // With this copy open, the pipe does not reach its end even when the child is dead.
    // Close-on-exec keeps the copy out of the started program.
    held_writer = ::fcntl(request.stdout_fd, F_DUPFD_CLOEXEC, 0);
    auto child = platform::standin_process_spawner().spawn(request);
    if (!child) return std::unexpected(child.error());
    return std::unique_ptr<platform::ChildProcess>(new UnwaitableChild(std::move(*child)));
  }
  int held_writer = -1;
};

// A run that cannot wait for its child ends its reader before it returns, even while the pipe
// stays open: nothing reaches the observer once the run has given its answer.
TEST_F(FakeHelperTest, ARunThatCannotWaitForItsChildLeavesNoReaderBehind) {
  // The write further down may hit a pipe whose reading end is closed. Without this the signal
  // would end the test process instead of making the write fail.
  platform::ignore_broken_pipe_signal();
  script("exec /bin/sleep 120");
  UnwaitableSpawner spawner;
  // Shared with the observer by value, so a reader still running after the test's locals are gone
  // would not touch freed memory.
  auto late = std::make_shared<std::atomic<int>>(0);
  auto observer =
      std::make_shared<SandboxHelperObserver>([late](const SandboxVmHelperEvent&) { ++*late; });
  {
    platform::ScopedOverride<platform::ProcessSpawner> installed(spawner);
    EXPECT_EQ(outcome(run(nullptr, observer)), "sandbox_helper_protocol_failed");
  }
  ASSERT_GE(spawner.held_writer, 0);
  // A complete and valid first frame, which a reader still alive would pass on at once.
  const std::string frame = frames({p::EventPreparing{}});
  (void)::write(spawner.held_writer, frame.data(), frame.size());
  // Gives a leftover reader time to act; checking immediately could pass by luck.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(late->load(), 0) << "a reader handed the observer an event after the run returned";
}

// A helper that keeps running after its standard input closed is killed after the grace time.
TEST_F(FakeHelperTest, AHelperThatNeverStopsIsKilled) {
  write_part("one.bin", frames({p::EventPreparing{}}));
  // The exec makes sleep take over the shell's process number, so the number written is that of
  // the process to be killed.
  script(R"(/bin/cat "$D/one.bin"; echo $$ > "$D/pid"; exec /bin/sleep 120)");
  // Set before the start, so the wait for the grace time begins early and the test takes little
  // more than those 15 seconds.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(run(cancel)), "sandbox_stop_unconfirmed");
  // Only a lower bound: the helper must be given the full grace time before it is killed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kHelperGraceMs));
  const std::string pid = nuvra::testing::read_file(dir() / "pid");
  ASSERT_FALSE(pid.empty());
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // waited for would still exist, so this also shows that it was reaped.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

TEST_F(FakeHelperTest, LinksFoldersAndMissingProgramsAreRefused) {
  script("exit 0");
  // The link leads to a program that would run, so being a link is the only reason to refuse it.
  fs::create_symlink(program(), dir() / "link");
  fs::create_directories(dir() / "folder");
  // All limits are 1, so none of these refusals can come from the check for zero.
  for (const fs::path& path : {dir() / "link", dir() / "folder", dir() / "missing"}) {
    EXPECT_EQ(outcome(run_sandbox_helper_process(path, request(), 1, 1, 1, nullptr, nullptr)),
              "workspace_sandbox_unavailable")
        << path;
  }
}

// Answers each folder query with one root, which lets a test put its own Program Files in the
// temporary folder.
class ProgramFilesAt : public platform::KnownFolders {
 public:
  explicit ProgramFilesAt(fs::path root) : root_(std::move(root)) {}
  Result<fs::path> profile() const override { return root_; }
  Result<fs::path> local_app_data_unredirected() const override { return root_; }
  Result<fs::path> program_files_x64() const override { return root_; }

 private:
  fs::path root_;
};

// Fails just the Program Files query; the other folders still resolve.
class Unreadable : public ProgramFilesAt {
 public:
  Unreadable() : ProgramFilesAt("/") {}
  Result<fs::path> program_files_x64() const override { return fail("no"); }
};

TEST_F(FakeHelperTest, OnlyTheApprovedExecutableIsStarted) {
  const fs::path root = temp_path() / "pf";
  ProgramFilesAt folders(root);
  platform::ScopedOverride<platform::KnownFolders> use(folders);
  auto path = sandbox_service_exe_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, root / "Nuvra Sandbox VM" / "NuvraSandboxVMService");
  // Nothing exists at the path yet, so the path resolves but the run is refused.
  EXPECT_EQ(outcome(run_sandbox_vm_helper(request(), 1, 1, 1)), "workspace_sandbox_unavailable");
  // A file whose digest is not the approved one.
  nuvra::testing::write_file(*path, "not the service");
  EXPECT_EQ(verify_sandbox_helper_exe().error().text(), "workspace_sandbox_unavailable");
  Unreadable none;
  // Takes over from the folders installed above until the end of the test.
  platform::ScopedOverride<platform::KnownFolders> use_none(none);
  EXPECT_EQ(sandbox_service_exe_path().error().text(), "Program Files unavailable");
}

}  // namespace
}  // namespace nuvra::sandbox
