// The supervisor against the real echo worker and against a fake worker that misbehaves.
#include "runtime/nuvra_runtime_supervisor/supervisor.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <memory>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "invoke/app_handle.h"
#include "platform/override.h"
#include "platform/process.h"
#include "runtime/canonical/emit.h"
#include "runtime/nuvra_runtime/managed_admission.h"
#include "runtime/nuvra_runtime/managed_credentials.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "testing/threads.h"
#include "utils/error.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::runtime::supervisor {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Polls the condition about every 10 ms against the steady clock, so a change of the wall clock
// cannot stretch or cut the wait. It runs on the calling thread, possibly many times, so a
// condition has to look at fresh state on every call instead of captured results.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts. With a limit of zero this is the single check made.
  return condition();
}

// Takes a new snapshot per call. Two calls in one expression can therefore see different states,
// for instance the status in a failed assertion's message may be later than the one that failed
// it.
std::string worker_status() { return runtime_status_snapshot().worker; }

// Records a test failure on bad JSON but goes on with a null value, because gtest's fatal
// assertions need a function returning void. A caller that then indexes into the null value gets
// an exception from Boost.JSON.
bj::value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

// The supervisor is reached through free functions and keeps its state for the whole process, so
// the fixture resets it on both sides of a test. Tests choose an executable first, then call
// warm(), then send requests.
class SupervisorTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    reset_runtime_supervisor_for_testing();
    // A new handle per test, so events recorded in an earlier test cannot satisfy a search in this
    // one.
    app_ = std::make_shared<invoke::RecordingAppHandle>();
  }
  void TearDown() override {
    reset_runtime_supervisor_for_testing();
    // The launch override is process-wide as well. Left in place, it would decide which executable
    // a later test starts.
    set_worker_launch_override(std::nullopt);
  }

  // Sets only what the next launch will run; nothing starts until warm(). This is the real command
  // line tool, with the mode argument switched from "model" to "echo".
  void use_echo_worker() {
    set_worker_launch_override(WorkerLaunchOverride{
        NUVRA_CLI_PATH, {"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "echo"}});
  }
  // The mode is the fake worker's single argument and selects its misbehaviour. The bound limits
  // the wait for the initialize answer; tests of a silent worker shorten it so that several failed
  // attempts fit into one wait.
  void use_fake(std::string mode, std::chrono::milliseconds bound = kInitializeReadBound) {
    set_worker_launch_override(
        WorkerLaunchOverride{NUVRA_FAKE_WORKER_PATH, {std::move(mode)}, bound});
  }
  // What warm_start returns is dropped, since the launch is judged by the status it leads to. The
  // fatal assertion leaves just this helper: after a failed warm-up the test body still goes on,
  // and its later checks fail as well.
  void warm() {
    (void)warm_start(app_, "test");
    ASSERT_TRUE(eventually([] { return worker_status() == "warm"; })) << worker_status();
  }

  // Copies the matching events in the order they were recorded, so a result can be indexed while
  // more events come in. It is a snapshot: code that waits for an event has to call it again on
  // each poll.
  std::vector<invoke::EmittedEvent> events_named(std::string_view name) const {
    std::vector<invoke::EmittedEvent> out;
    for (auto& e : app_->events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<invoke::RecordingAppHandle> app_;
};

// The smallest envelope carrying a run id: {"nuvraRunEnvelope":{"run":{"runId":...}}}. The id is
// copied into the JSON value, so the view need not outlive the call.
bj::value envelope_meta(std::string_view run_id) {
  return bj::object{{"nuvraRunEnvelope", bj::object{{"run", bj::object{{"runId", run_id}}}}}};
}

// No background flag, so the caller waits for the answer. The 10,000 ms lie below the 120,000 ms
// cap for this method and are used as given.
NuvraRuntimeAcpRequestInput new_session() {
  return {.method = "session/new",
          .params = bj::value(bj::object{{"cwd", "/tmp"}, {"_meta", envelope_meta("run-1")}}),
          .timeout_ms = 10000,
          .background = std::nullopt};
}

// The run id goes in twice, inside the envelope and directly under _meta. The thread id is
// optional because it decides whether canonical chat events are produced. A timeout below 1,000 ms
// is raised to that floor, so passing 10 gives the shortest possible real wait.
NuvraRuntimeAcpRequestInput prompt(std::string session, std::string run, bool with_thread,
                                   std::optional<std::uint64_t> timeout = 10000) {
  bj::object meta = envelope_meta(run).as_object();
  meta["runId"] = run;
  if (with_thread) meta["threadId"] = "thread-1";
  return {.method = "session/prompt",
          .params = bj::value(
              bj::object{{"sessionId", session},
                         {"prompt", bj::array{bj::object{{"type", "text"}, {"text", "hello"}}}},
                         {"_meta", meta}}),
          .timeout_ms = timeout,
          .background = std::nullopt};
}

// Blanks around a method name are trimmed before the comparison, while letter case counts: "
// session/load " passes and "Session/new" does not. The refusal names the trimmed method.
TEST(SupervisorRules, BridgeMethodsAreTheFourByteExact) {
  struct Case {
    std::string_view method;
    bool allowed;
  } cases[] = {{"session/new", true},    {"  session/load ", true},
               {"session/prompt", true}, {"session/cancel", true},
               {"Session/new", false},   {"session/update", false},
               {"initialize", false},    {"", false}};
  for (const Case& c : cases) {
    Status checked = check_acp_bridge_method(c.method);
    EXPECT_EQ(static_cast<bool>(checked), c.allowed) << c.method;
  }
  EXPECT_EQ(check_acp_bridge_method(" session/update ").error().text(),
            "Nuvra Runtime Supervisor ACP bridge does not allow method: session/update");
}

// Prompts are held between 1,000 and 300,000 ms, other methods to at most 120,000 ms, and a
// missing value for session/new becomes 30,000 ms. The padded " session/prompt " with 0 gives
// 1,000, so the name is trimmed here too and zero does not mean unlimited.
TEST(SupervisorRules, TimeoutsAreClampedPerMethod) {
  struct Case {
    std::string_view method;
    std::optional<std::uint64_t> given;
    std::int64_t ms;
  } cases[] = {{"session/prompt", 10, 1000},    {"session/prompt", 500000, 300000},
               {"session/new", 500000, 120000}, {"session/new", std::nullopt, 30000},
               {" session/prompt ", 0, 1000},   {"session/prompt", 10000000, 300000}};
  for (const Case& c : cases) {
    EXPECT_EQ(acp_request_timeout(c.method, c.given).count(), c.ms) << c.method;
  }
}

// Scrubbing works word by word and joins the words with single blanks, which is why the double
// blank and the tab disappear. The bare prefix "sk-" is already redacted, while "sk" without the
// dash is left alone.
TEST(SupervisorRules, RuntimeTextScrub) {
  EXPECT_EQ(redact_runtime_text("bad  sk-abc123 in\trawPrompt and raw_prompt"),
            "bad [redacted] in [redacted-field] and [redacted-field]");
  EXPECT_EQ(redact_runtime_text("sk- ok"), "[redacted] ok");
  EXPECT_EQ(redact_runtime_text("sk"), "sk");
}

TEST(SupervisorRules, InitializeExchange) {
  // Compared as text, which pins the sorted key order along with the values. The number 1 used as
  // id here is the one the answer has to carry.
  EXPECT_EQ(json::write(initialize_request()),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{"
            "\"clientCapabilities\":{\"fs\":{\"readTextFile\":true,\"writeTextFile\":true},"
            "\"terminal\":false},\"clientInfo\":{\"name\":\"nuvra-supervisor\",\"title\":"
            "\"Nuvra Runtime Supervisor\",\"version\":\"2.9.30\"},\"protocolVersion\":1}}");
  // Acceptance needs the integer id 1 and a result member, whose value may be null. The
  // floating-point 1.0 and the string "1" are other ids, and a notification that arrives first is
  // no answer.
  struct Case {
    std::string_view line;
    bool accepted;
  } cases[] = {{R"({"id":1,"result":null})", true},
               {R"({"id":1,"result":{}})", true},
               {R"({"id":1.0,"result":{}})", false},
               {R"({"id":"1","result":{}})", false},
               {R"({"id":1,"error":{}})", false},
               {R"({"jsonrpc":"2.0","method":"session/update"})", false}};
  for (const Case& c : cases) EXPECT_EQ(initialize_accepted(parse(c.line)), c.accepted) << c.line;
}

TEST(SupervisorRules, LaunchCommandLine) {
  EXPECT_EQ(runtime_worker_args(), (std::vector<std::string>{"runtime", "serve", "--protocol",
                                                             "acp", "--stdio", "--mode", "model"}));
  // The order matters, since the first existing path is taken: the executable beside the
  // application comes before the one under runtime-helpers.
  const auto candidates = runtime_worker_candidates("/opt/app");
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], std::filesystem::path("/opt/app/nuvra"));
  EXPECT_EQ(candidates[1], std::filesystem::path("/opt/app/runtime-helpers/nuvra-cli/bin/nuvra"));
  // A missing earlier candidate is skipped, not reported; when no path exists the result is empty
  // and the caller has to deal with that.
  EXPECT_EQ(first_existing_path_b({"/nonexistent/a", "/bin/sh"}), std::filesystem::path("/bin/sh"));
  EXPECT_EQ(first_existing_path_b({"/nonexistent/a"}), std::nullopt);
}

// The id is trimmed, and a blank sessionId counts as absent, so the lookup falls through to
// session_id: " " and "s2" give "s2". A number, or a value that is not an object, gives no id
// instead of an exception.
TEST(SupervisorRules, SessionIdRule) {
  EXPECT_EQ(session_id_of(parse(R"({"sessionId":"  s1 "})")), "s1");
  EXPECT_EQ(session_id_of(parse(R"({"sessionId":" ","session_id":"s2"})")), "s2");
  EXPECT_EQ(session_id_of(parse(R"({"sessionId":5})")), std::nullopt);
  EXPECT_EQ(session_id_of(parse(R"("s")")), std::nullopt);
}

// Unset values are written as null and not left out, and the key order is fixed, so a reader can
// rely on every one of these keys being there before the first launch.
TEST_F(SupervisorTest, FreshStatusSnapshot) {
  EXPECT_EQ(to_json_text(runtime_status_snapshot()),
            "{\"schemaVersion\":1,\"supervisor\":\"running\",\"worker\":\"cold\",\"provider\":"
            "\"unknown\",\"restartCount\":0,\"lastError\":null,\"lastRestartAt\":null,"
            "\"metrics\":{\"warmupMs\":null,\"spawnMs\":null,\"initializeMs\":null,"
            "\"providerProjectionMs\":null,\"skillManifestMs\":null,\"firstTokenMs\":null}}");
}

TEST_F(SupervisorTest, EchoWorkerPromptRelaysAndMapsToCanonicalEvents) {
  use_echo_worker();
  warm();
  const RuntimeStatusSnapshot warmed = runtime_status_snapshot();
  EXPECT_EQ(warmed.provider, "missing");
  // The three launch timings are filled because this start was asked for. A restart after a crash
  // leaves the warm-up time empty, as the crash loop test checks.
  EXPECT_TRUE(warmed.metrics.spawn_ms && warmed.metrics.initialize_ms && warmed.metrics.warmup_ms);

  auto created = nuvra_runtime_acp_request(new_session());
  ASSERT_TRUE(created) << created.error().text();
  const std::string session(created->as_object().at("sessionId").as_string());

  auto answered = nuvra_runtime_acp_request(prompt(session, "run-1", true));
  ASSERT_TRUE(answered) << answered.error().text();
  EXPECT_EQ(answered->as_object().at("stopReason").as_string(), "end_turn");
  // Measured from a real prompt, so the value is still null in a fresh snapshot and appears once
  // text has been streamed.
  EXPECT_TRUE(runtime_status_snapshot().metrics.first_token_ms.has_value());

  const auto acp = events_named(kAcpEventName);
  ASSERT_FALSE(acp.empty());
  EXPECT_NE(acp[0].payload_json.find("\"method\":\"session/update\""), std::string::npos);
  // Keys re-sorted: "jsonrpc" < "method" < "params".
  EXPECT_LT(acp[0].payload_json.find("\"jsonrpc\""), acp[0].payload_json.find("\"method\""));

  const auto canonical = events_named("nuvra-canonical-chat-event");
  // One batch for the echoed text and one for the end of the turn. The relayed ACP updates are
  // separate events under their own name and are not counted here.
  ASSERT_EQ(canonical.size(), 2u);
  EXPECT_TRUE(canonical[0].payload_json.starts_with(
      "{\"schemaVersion\":1,\"source\":\"nuvra_runtime\",\"threadId\":\"thread-1\",\"runId\":"
      "\"run-1\",\"lane\":\"acp\",\"events\":[{\"type\":\"message.delta\",\"delta\":"))
      << canonical[0].payload_json;
  EXPECT_NE(canonical[1].payload_json.find(
                "{\"type\":\"turn.completed\",\"reason\":\"stop\",\"stopReason\":\"end_turn\""),
            std::string::npos)
      << canonical[1].payload_json;
  // The tables must be empty once the answer is back: an entry left behind would grow with every
  // turn or keep the session marked as busy.
  EXPECT_TRUE(supervisor_tables_empty_for_testing());
}

// A run ledger that holds every append while held, and keeps the event types it was given.
struct HeldRunLedger {
  // The state is static because append and session_entry are handed over as static functions, with
  // no object to carry it. The mutex guards the flag and the list together.
  static inline std::mutex mutex;
  static inline std::condition_variable released;
  static inline bool held = false;
  static inline std::vector<std::string> types;

  static Status append(std::string_view, const std::vector<bj::value>& events) {
    std::unique_lock lock(mutex);
    // Waiting gives up the mutex, so release() can take it and clear the flag. The types are noted
    // after the wait, which means the list stays empty for as long as the ledger is held.
    released.wait(lock, [] { return !held; });
    for (const bj::value& e : events) types.emplace_back(e.at("type").as_string());
    return ok();
  }
  static Status session_entry(const canonical::SessionLedgerEntry&) { return ok(); }
  // Clears the list as well, so that events appended before the hold are not counted as part of
  // the turn under test.
  static void hold() {
    std::lock_guard lock(mutex);
    held = true;
    types.clear();
  }
  static void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    // Notifies after the inner block has dropped the lock, so a woken writer does not run straight
    // into a mutex that is still taken.
    released.notify_all();
  }
};

TEST_F(SupervisorTest, ASlowRunLedgerHoldsBackNeitherTheTextNorTheOrderOfTheTurn) {
  canonical::install_canonical_ledgers({HeldRunLedger::append, HeldRunLedger::session_entry});
  use_echo_worker();
  warm();
  auto created = nuvra_runtime_acp_request(new_session());
  ASSERT_TRUE(created);
  const std::string session(created->as_object().at("sessionId").as_string());

  HeldRunLedger::hold();
  std::atomic<bool> answered{false};
  // Written by the caller thread and read here only after join(), which orders the two; the atomic
  // flag is what may be looked at while that thread is still running.
  Result<bj::value> answer = bj::value();
  std::thread caller([&] {
    answer = nuvra_runtime_acp_request(prompt(session, "run-1", true));
    answered = true;
  });
  // The text reaches the interface while the ledger still holds the first batch...
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : events_named(kAcpEventName)) {
      if (e.payload_json.find("\"session/update\"") != std::string::npos) return true;
    }
    return false;
  }));
  // ...and the caller hears of the end of the turn only once the ledger has it.
  std::this_thread::sleep_for(200ms);
  // The two checks go together: while the ledger is held, neither the caller's answer nor a
  // canonical event may have come out, though the raw update already has.
  EXPECT_FALSE(answered.load());
  EXPECT_TRUE(events_named("nuvra-canonical-chat-event").empty());
  HeldRunLedger::release();
  caller.join();
  ASSERT_TRUE(answer) << answer.error().text();
  // Read without the mutex, relying on the answer coming after the turn's last append. The text
  // has to precede the completion, in the ledger as in the events below.
  EXPECT_EQ(HeldRunLedger::types, (std::vector<std::string>{"message.delta", "turn.completed"}));
  const auto canonical = events_named("nuvra-canonical-chat-event");
  ASSERT_EQ(canonical.size(), 2u);
  EXPECT_NE(canonical[0].payload_json.find("\"message.delta\""), std::string::npos);
  EXPECT_NE(canonical[1].payload_json.find("\"turn.completed\""), std::string::npos);
}

// Without a thread id there is no conversation to file canonical events under, so the turn shows
// up solely as relayed ACP updates and the prompt itself still succeeds.
TEST_F(SupervisorTest, PromptWithoutThreadReachesOnlyTheInterface) {
  use_echo_worker();
  warm();
  auto created = nuvra_runtime_acp_request(new_session());
  ASSERT_TRUE(created);
  const std::string session(created->as_object().at("sessionId").as_string());
  ASSERT_TRUE(nuvra_runtime_acp_request(prompt(session, "run-2", false)));
  EXPECT_FALSE(events_named(kAcpEventName).empty());
  EXPECT_TRUE(events_named("nuvra-canonical-chat-event").empty());
}

TEST_F(SupervisorTest, CrashLoopAfterThirdExitAndWarmStartResets) {
  use_echo_worker();
  warm();
  for (int exit = 1; exit <= 3; ++exit) {
    const std::uint32_t pid = current_worker_pid_for_testing();
    // Must stop the test before kill() below: process id 0 addresses the caller's whole process
    // group, so SIGKILL would end the test run itself.
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    if (exit < 3) {
      ASSERT_TRUE(eventually([&] {
        // Both conditions are needed. Right after the kill the status can still say "warm" for the
        // dead worker, and the changed id proves that a replacement has taken over.
        return worker_status() == "warm" && current_worker_pid_for_testing() != pid;
      })) << worker_status();
      const RuntimeStatusSnapshot restarted = runtime_status_snapshot();
      EXPECT_EQ(restarted.restart_count, static_cast<std::uint32_t>(exit));
      // Nobody asked for this start.
      EXPECT_EQ(restarted.metrics.warmup_ms, std::nullopt);
    } else {
      ASSERT_TRUE(eventually([] { return worker_status() == "crash-loop"; }));
    }
  }
  // Leaves time for a wrongly scheduled fourth start to show itself before the status, the count
  // and the zero process id are checked.
  std::this_thread::sleep_for(200ms);
  const RuntimeStatusSnapshot looped = runtime_status_snapshot();
  EXPECT_EQ(looped.worker, "crash-loop");
  EXPECT_EQ(looped.restart_count, 3u);
  EXPECT_EQ(looped.last_error, "Nuvra Runtime worker exited: signal: 9");
  EXPECT_EQ(current_worker_pid_for_testing(), 0u);

  (void)warm_start(app_, "manual");
  // The count is already zero when warm_start returns, before the new worker is warm. A start on
  // request therefore leaves the crash loop, which automatic restarts do not.
  EXPECT_EQ(runtime_status_snapshot().restart_count, 0u);
  ASSERT_TRUE(eventually([] { return worker_status() == "warm"; }));
}

TEST_F(SupervisorTest, ShutdownLeavesNoWorker) {
  use_echo_worker();
  warm();
  // Taken before the shutdown, as the supervisor has no current worker to ask about afterwards.
  const auto pid = current_worker_pid_for_testing();
  shutdown_runtime_supervisor();
  EXPECT_FALSE(platform::process_alive(pid));
}

// Shutdown ends every thread the supervisor started before it returns, and so before the exit
// takes the shell's handle and the static objects away: the ledger writer, and the output
// readers of a worker whose pipes a process of its own session still holds after the kill.
TEST_F(SupervisorTest, NoThreadOfTheSupervisorOutlivesItsShutdown) {
  // The baseline is taken before a worker is launched, so whatever threads the test environment
  // already runs are not blamed on the supervisor.
  const std::set<std::string> before = nuvra::testing::thread_ids_for_baseline();
  use_fake("held-pipes");
  warm();
  // Registers the session by hand, so that the update relayed next finds its thread and run ids
  // without a prompt being sent. Without this entry the message would have no thread to make a
  // canonical event for.
  register_prompt_session("s-held", PromptRunContext{"thread-1", "run-held"});
  relay_worker_message(parse(
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-held",)"
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})"));
  // Canonical events come out after the ledger step, so seeing one proves that the writer thread
  // is up and working. Shutting down earlier might test a supervisor that had not started it yet.
  ASSERT_TRUE(eventually([&] { return !events_named("nuvra-canonical-chat-event").empty(); }));

  const auto started = std::chrono::steady_clock::now();
  shutdown_runtime_supervisor();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "shutdown waited for the pipes";
  std::string left;
  // Collects names and ids into one string, so a failure tells which threads are left and not
  // merely that there are some.
  for (const auto& t : nuvra::testing::threads_left_beyond(before)) {
    left += " " + t.name + "(" + t.id + ")";
  }
  EXPECT_EQ(left, "") << "threads still running after shutdown";
}

// A message the worker stops taking part way (its input pipe full past the deadline) fails,
// gives that worker up and leaves the supervisor answering.
TEST_F(SupervisorTest, AMessageCutOffPartWayFailsAndTheSupervisorGoesOn) {
  use_fake("deaf");
  warm();
  const std::uint32_t pid = current_worker_pid_for_testing();
  NuvraRuntimeAcpRequestInput large = new_session();
  // 1 << 20 is 1,048,576 bytes, far more than a pipe's usual buffer. With a reader that has
  // stopped, the write gets stuck after part of the line, which a short request would never show.
  large.params->as_object()["padding"] = std::string(1 << 20, 'x');
  large.timeout_ms = 1000;
  // The promise is shared with a detached thread so that a request that never returns fails the
  // test instead of blocking it: the thread keeps its own share of the promise and its own copy of
  // the request even after the test body has returned.
  auto asked = std::make_shared<std::promise<Result<bj::value>>>();
  auto answer = asked->get_future();
  std::thread([asked, large] { asked->set_value(nuvra_runtime_acp_request(large)); }).detach();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "the request never returned";
  const Result<bj::value> cut = answer.get();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "cloud_model_step_admission_failed");
  // Asked on a thread of its own: a state left locked would hold the asker for good.
  auto looked = std::make_shared<std::promise<RuntimeStatusSnapshot>>();
  auto status = looked->get_future();
  std::thread([looked] { looked->set_value(runtime_status_snapshot()); }).detach();
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready) << "the supervisor's state is stuck";
  // Half a line cannot be taken back, so the worker is given up, and that counts as an exit. The
  // replacement awaited below must have another process id.
  EXPECT_GE(status.get().restart_count, 1u);
  EXPECT_TRUE(eventually([&] {
    return worker_status() == "warm" && current_worker_pid_for_testing() != pid;
  })) << worker_status();
}

// The two kinds of request fail differently: a prompt gets the general admission error, while
// session/new names the worker's status. The "cold" check in between shows that being refused does
// not start a worker as a side effect.
TEST_F(SupervisorTest, PromptWhileNotWarmFailsWithoutWarming) {
  auto refused = nuvra_runtime_acp_request(prompt("s", "r", true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cloud_model_step_admission_failed");
  EXPECT_EQ(worker_status(), "cold");
  auto plain = nuvra_runtime_acp_request(new_session());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "Nuvra Runtime worker is not warm yet: cold");
}

// Launch faults: each ends the attempt and counts as an exit with its text.
TEST_F(SupervisorTest, LaunchFaultsBecomeTheLastError) {
  // A mode may have several valid messages, because the worker's exit races with the supervisor's
  // write; one matching prefix is enough.
  struct Case {
    std::string mode;
    std::vector<std::string> error_prefixes;
  } cases[] = {
      {"silent", {"Nuvra Runtime worker did not answer initialize within 300ms."}},
      {"notify-first", {"Nuvra Runtime worker initialize response was not accepted: "}},
      // Gone before or after the initialize line went out.
      {"exit-now",
       {"Nuvra Runtime worker closed before initialize response.",
        "Failed to initialize bundled Nuvra Runtime worker stdin: "}},
  };
  for (const Case& c : cases) {
    // Reset per mode, so that status, count and last error belong to this mode alone and not to
    // the crash loop the previous one ended in.
    reset_runtime_supervisor_for_testing();
    use_fake(c.mode, 300ms);
    (void)warm_start(app_, "test");
    ASSERT_TRUE(eventually([] { return worker_status() == "crash-loop"; })) << c.mode;
    const RuntimeStatusSnapshot s = runtime_status_snapshot();
    // A failed launch is retried like a crashed worker and gives up at the third. For the silent
    // mode that is about 3 x 300 ms spent on initialize, well inside the 15 s that eventually()
    // allows.
    EXPECT_EQ(s.restart_count, 3u) << c.mode;
    ASSERT_TRUE(s.last_error) << c.mode;
    bool matched = false;
    for (const std::string& prefix : c.error_prefixes) matched |= s.last_error->starts_with(prefix);
    EXPECT_TRUE(matched) << c.mode << ": " << *s.last_error;
  }
}

TEST_F(SupervisorTest, MissingWorkerExecutable) {
  set_worker_launch_override(WorkerLaunchOverride{"/nonexistent/nuvra", {}});
  (void)warm_start(app_, "test");
  ASSERT_TRUE(eventually([] { return worker_status() == "crash-loop"; }));
  // A spawn that fails outright takes the same path to the crash loop. The text carries the path
  // tried and the system's own wording for error 2, so a missing file can be told from a worker
  // that started and died.
  EXPECT_EQ(runtime_status_snapshot().last_error,
            "Failed to spawn bundled Nuvra Runtime worker (/nonexistent/nuvra): No such file or "
            "directory (os error 2)");
}

TEST_F(SupervisorTest, TimedOutPromptEndsTheTurnAndBlocksTheSessionUntilAnswered) {
  use_fake("mute");
  warm();
  // The 10 ms asked for are raised to 1,000 ms, which is also the figure in the error text.
  auto timed_out = nuvra_runtime_acp_request(prompt("s1", "run-1", true, 10));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "Nuvra Runtime ACP request timed out after 1000ms.");
  const auto canonical = events_named("nuvra-canonical-chat-event");
  // The worker sent nothing, so this single event is made by the supervisor itself. Without it the
  // thread would show a turn that never ends.
  ASSERT_EQ(canonical.size(), 1u);
  EXPECT_NE(canonical[0].payload_json.find(
                "{\"type\":\"turn.completed\",\"reason\":\"error\",\"error\":\"Nuvra Runtime ACP "
                "request timed out after 1000ms.\",\"stopReason\":\"timeout\",\"ts\":"),
            std::string::npos);
  // The written prompt was never answered: the session stays closed to new prompts.
  auto again = nuvra_runtime_acp_request(prompt("s1", "run-1", true, 10));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "cloud_model_step_admission_failed");
}

// A prompt whose wait runs out is stopped in the worker too, so the provider's stream, which
// the user is paying for, ends with the failure the user is shown.
TEST_F(SupervisorTest, TimedOutPromptStopsTheWorkersModelStream) {
  // The same timeout is run along two routes to the model: a plain text turn and a request that
  // arrives ready-made in the metadata. Both have to let go of the stream.
  struct Case {
    const char* name;
    bool passthrough;
  } cases[] = {{"text-model turn", false}, {"ready-made request", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nuvra::testing::FakeModelServer server;
    nuvra::testing::FakeModelReply held;
    // The server sends one piece and then keeps the response open, so the turn can end neither by
    // completion nor by a model error, only by the supervisor's deadline.
    held.pieces = {nuvra::testing::FakeModelServer::chat_delta("partial")};
    held.hold = true;
    server.push(held);
    // Cleared so that settings of the machine running the test cannot take part: a proxy variable,
    // for one, could lead the worker's requests away from the local server.
    for (const char* name :
         {"OPENAI_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", "HTTP_PROXY", "http_proxy",
          "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(name);
    }
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-timeout-test");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-chat");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server.base_url());
    // Comes after the environment is set, because each round has its own server with its own
    // address and a worker from the round before would still be using the old one.
    reset_runtime_supervisor_for_testing();
    set_worker_launch_override(WorkerLaunchOverride{
        NUVRA_CLI_PATH, {"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"}});
    warm();
    auto session = nuvra_runtime_acp_request(new_session());
    ASSERT_TRUE(session) << session.error().text();
    const std::string id(session->at("sessionId").as_string());
    NuvraRuntimeAcpRequestInput request = prompt(id, "run-1", true, 1000);
    if (c.passthrough) {
      // This member is what separates the second route from the first: the messages for the model
      // are given outright under _meta, beside the ordinary prompt.
      request.params->as_object()["_meta"].as_object()["adapterEnvironment"] = bj::object{
          {"modelRequest",
           bj::object{{"messages", bj::array{bj::object{{"role", "user"}, {"content", "hi"}}}}}}};
    }
    auto timed_out = nuvra_runtime_acp_request(request);
    const auto failed_at = std::chrono::steady_clock::now();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().text(), "Nuvra Runtime ACP request timed out after 1000ms.");
    // Exactly one request shows that the turn was truly streaming when time ran out; with none,
    // the disconnect checked next would mean nothing.
    ASSERT_EQ(server.requests().size(), 1u);
    const auto closed = server.wait_for_disconnect(5s);
    ASSERT_TRUE(closed.has_value()) << "the worker kept reading the stream";
    // The wait above allows 5 s so that a slow disconnect is still measured, but the stream has to
    // close within 1 s of the failure. A disconnect seen slightly before the failure gives a
    // negative difference and passes.
    EXPECT_LT(*closed - failed_at, 1s);
    // The worker took the cancel and serves the session again.
    auto next = nuvra_runtime_acp_request(new_session());
    EXPECT_TRUE(next) << next.error().text();
  }
}

TEST_F(SupervisorTest, PendingRequestFailsWhenTheWorkerExits) {
  use_fake("mute");
  warm();
  const auto pid = current_worker_pid_for_testing();
  // The delay lets the request reach the worker first. Its own timeout is 10 s, so the exit at
  // about 200 ms is what fails it.
  std::thread killer([pid] {
    std::this_thread::sleep_for(200ms);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  });
  auto lost = nuvra_runtime_acp_request(new_session());
  // Joined before the first fatal assertion: returning from the test with a joinable thread would
  // end the whole process through std::terminate.
  killer.join();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "Nuvra Runtime worker exited before responding.");
}

TEST_F(SupervisorTest, WorkerErrorAnswersAreScrubbed) {
  use_fake("error-answer");
  warm();
  auto refused = nuvra_runtime_acp_request(new_session());
  ASSERT_FALSE(refused);
  // The closing quote and brace are gone because redaction takes the whole word, up to the next
  // blank. The text shown to the user is therefore not always valid JSON.
  EXPECT_EQ(refused.error().text(), "{\"code\":-32000,\"message\":\"bad key [redacted]");
}

TEST_F(SupervisorTest, OwnerKeysNeverReachTheWorkerAndLongLinesArriveWhole) {
  use_fake("echo-lines");
  warm();
  // The caller tries to name the owners itself, and the 10,000 characters of padding make a line
  // that is unlikely to arrive in a single read. The fake hands back the line it received, so the
  // test sees what really crossed the pipe.
  bj::object envelope{{"run", bj::object{{"runId", "r1"}}},
                      {"_nuvraExpectedManagedOwner", "intruder"},
                      {"_nuvraCredentialOwner", "intruder"},
                      {"padding", std::string(10000, 'x')}};
  // Both methods are tried with the envelope under _meta and again under metadata, since owner
  // keys left in either place would reach the worker.
  for (std::string method : {"session/new", "session/prompt"}) {
    NuvraRuntimeAcpRequestInput input{
        .method = method,
        .params = bj::value(bj::object{{"sessionId", "s-" + method},
                                       {"prompt", bj::array{}},
                                       {"_meta", bj::object{{"nuvraRunEnvelope", envelope}}},
                                       {"metadata", bj::object{{"nuvraRunEnvelope", envelope}}}}),
        .timeout_ms = 5000,
        .background = std::nullopt};
    auto answered = nuvra_runtime_acp_request(input);
    ASSERT_TRUE(answered) << method << ": " << answered.error().text();
    const std::string line(answered->as_object().at("line").as_string());
    EXPECT_EQ(line.find("intruder"), std::string::npos) << method;
    EXPECT_NE(line.find(std::string(10000, 'x')), std::string::npos);
    if (method == "session/prompt") {
      // For a prompt the owner is written by the supervisor and not just removed. No account is
      // signed in here, so the value is null, never the caller's.
      EXPECT_NE(line.find("\"_nuvraCredentialOwner\":null"), std::string::npos);
    }
  }
}

// The request line is the JSON writer's text of {id, jsonrpc, method, params}, byte for byte:
// escapes, nested key order, a trimmed method and absent params as null included.
TEST_F(SupervisorTest, ARequestLineIsTheWritersTextOfTheRequest) {
  use_fake("echo-lines");
  warm();
  // The cases cover characters that need escaping, keys given out of order at two levels, a method
  // padded with blanks and a tab, params left out, and params that are not an object, which must
  // pass through unchanged.
  struct Case {
    std::string method;
    std::optional<bj::value> params;
  } cases[] = {
      {"session/new",
       bj::value(bj::object{{"zeta", 1},
                            {"cwd", "/tmp/\"quoted\" \\ \u00e9\n\t\x01"},
                            {"nested", bj::object{{"b", bj::array{1.5, nullptr, true}}, {"a", -2}}}})},
      {"  session/load\t", std::nullopt},
      {"session/cancel", bj::value(bj::array{"not", "an", "object"})},
  };
  for (const Case& c : cases) {
    auto answered = nuvra_runtime_acp_request(
        {.method = c.method, .params = c.params, .timeout_ms = 5000, .background = std::nullopt});
    ASSERT_TRUE(answered) << c.method << ": " << answered.error().text();
    const std::string line(answered->as_object().at("line").as_string());
    const bj::value sent = parse(line);
    ASSERT_TRUE(sent.is_object()) << line;
    // The expected object takes its id from the line itself, as the supervisor assigns that
    // number; everything else is rebuilt from the input. Comparing text afterwards catches
    // differences in escaping and order that equal JSON values would hide.
    const bj::value want =
        bj::object{{"id", sent.as_object().at("id")},
                   {"jsonrpc", "2.0"},
                   {"method", std::string(nuvra::trim(std::string_view(c.method)))},
                   {"params", c.params.value_or(bj::value(nullptr))}};
    EXPECT_EQ(line, json::write(want)) << c.method;
  }
}

TEST_F(SupervisorTest, PrivateCredentialRequestsNeverReachTheInterface) {
  use_fake("credential");
  warm();
  ASSERT_TRUE(nuvra_runtime_acp_request(prompt("s1", "run-1", true)));
  // The checks below look for something absent, so a late event needs a chance to arrive first;
  // otherwise they could pass merely by running too early.
  std::this_thread::sleep_for(200ms);
  for (const auto& e : app_->events()) {
    EXPECT_EQ(e.payload_json.find("nuvra-private-credential:"), std::string::npos) << e.event;
  }
  // Admitted without the cloud account: refused without an answer to the worker.
  for (const auto& e : app_->events()) {
    EXPECT_EQ(e.payload_json.find("credential-report"), std::string::npos);
  }
}

// The settings are open to change, so a test can let the account sign in anew between two steps by
// replacing the owner's login generation. Each load() returns the values as they are at that
// moment.
class FixedAccount final : public nuvra_runtime::CloudAccountSource {
 public:
  nuvra_runtime::CloudAccountSettings settings{true, "acct", "gen-1", true, ""};
  nuvra_runtime::CloudAccountSettings load() const override { return settings; }
};

// The answer holds either a credential or an error, so one loader can play both a working gateway
// and a failing one.
class FixedCredential final : public nuvra_runtime::ManagedCredentialLoader {
 public:
  Result<nuvra_runtime::ManagedCredential> answer =
      nuvra_runtime::ManagedCredential{"https://gw.example", "gw-token", "2099-01-01T00:00:00Z"};
  Result<nuvra_runtime::ManagedCredential> load() const override { return answer; }
};

// The signed-in account and its gateway credential, installed for one test; the step check is
// uninstalled with them.
struct SignedInAccount {
  // The order of the members matters. The overrides refer to the two objects declared before them,
  // and members are destroyed in reverse, so the overrides go first. The destructor's body runs
  // earlier still and takes the step check away before any of them.
  FixedAccount account;
  FixedCredential credential;
  platform::ScopedOverride<const nuvra_runtime::CloudAccountSource> with_account{account};
  platform::ScopedOverride<const nuvra_runtime::ManagedCredentialLoader> with_credential{
      credential};
  ~SignedInAccount() { install_cloud_model_step_check(nullptr); }
};

// A cloud model step: the configuration's check answers, the account and its credential are
// the installed ones; the owners the worker sees, or the admission's refusal.
TEST_F(SupervisorTest, ACloudModelStepIsPinnedToItsOwnerAndNeedsItsCredential) {
  SignedInAccount signed_in;
  FixedAccount& account = signed_in.account;
  FixedCredential& credential = signed_in.credential;
  CloudModelStepCheck step{true, true, std::string("gen-1")};
  // The check captures the local step by reference, so changing it between requests changes the
  // answer without installing a new check.
  install_cloud_model_step_check(
      [&](const bj::value&, bool) -> Result<CloudModelStepCheck> { return step; });
  use_fake("echo-lines");
  warm();
  // A refused step reports one general error, except for the codes that pass through: the pending
  // device refresh and an error from the check itself. Run-f is admitted although the account has
  // moved to gen-2 and the loader fails, so neither stops a step that is not a cloud step.
  struct Case {
    const char* name;
    std::string run;
    CloudModelStepCheck step;
    std::string account_owner;
    Result<nuvra_runtime::ManagedCredential> loaded;
    std::string refusal;  // empty: admitted
  } cases[] = {
      {"cloud step", "run-a", {true, true, "gen-1"}, "gen-1", credential.answer, ""},
      {"refresh pending passes", "run-b", {true, true, "gen-1"}, "gen-1",
       fail("cloud_device_refresh_pending"), "cloud_device_refresh_pending"},
      {"other load failure", "run-c", {true, true, "gen-1"}, "gen-1",
       fail("cloud_managed_credential_unavailable"), "cloud_model_step_admission_failed"},
      {"signed in anew", "run-d", {true, true, "gen-1"}, "gen-2", credential.answer,
       "cloud_model_step_admission_failed"},
      {"cloud step without owner", "run-e", {true, true, std::nullopt}, "gen-1",
       credential.answer, "cloud_model_step_admission_failed"},
      {"not a cloud step", "run-f", {false, true, "gen-1"}, "gen-2", fail("unused"), ""},
      {"check error passes", "run-g", {}, "gen-1", credential.answer,
       "cloud_account_lock_unavailable"},
  };
  for (const Case& c : cases) {
    step = c.step;
    account.settings.owner_login_generation = c.account_owner;
    credential.answer = c.loaded;
    // This replaces the installed check for good, so the case has to stay last in the table.
    if (std::string_view(c.name) == "check error passes") {
      install_cloud_model_step_check([](const bj::value&, bool) -> Result<CloudModelStepCheck> {
        return fail("cloud_account_lock_unavailable");
      });
    }
    // Session and run are new for each case, so an owner pinned for one run cannot carry over into
    // the next.
    auto answered = nuvra_runtime_acp_request(prompt("s-" + c.run, c.run, false, 5000));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(answered) << c.name;
      EXPECT_EQ(answered.error().text(), c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(answered) << c.name << ": " << answered.error().text();
    const auto line = parse(std::string_view(answered->as_object().at("line").as_string()));
    const bj::value& envelope = line.at("params").at("_meta").at("nuvraRunEnvelope");
    EXPECT_EQ(envelope.at("_nuvraCredentialOwner"), "gen-1") << c.name;
    // The credential owner is present for both kinds of admitted step; the expected managed owner
    // is added for an explicit cloud step alone and must otherwise be missing, not null.
    if (c.step.explicit_step) {
      EXPECT_EQ(envelope.at("_nuvraExpectedManagedOwner"), "gen-1") << c.name;
    } else {
      EXPECT_FALSE(envelope.as_object().contains("_nuvraExpectedManagedOwner")) << c.name;
    }
  }
}

// A step check that blocks past the prompt's time (1,000 ms at the least) refuses the prompt at
// its deadline; the check's late answer pins no owner for the run's later steps.
TEST_F(SupervisorTest, AStepCheckThatBlocksPastTheDeadlineRefusesThePrompt) {
  SignedInAccount signed_in;
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool returned = false;
  };
  // Shared with the check, which may still be sitting in its wait after the prompt was refused, or
  // even after the test body has returned.
  auto gate = std::make_shared<Gate>();
  install_cloud_model_step_check([gate](const bj::value&, bool) -> Result<CloudModelStepCheck> {
    std::unique_lock lock(gate->mutex);
    // The 20 s limit lets the blocked thread end even if a failed assertion returns before the
    // gate is opened. In the normal course the gate opens much sooner.
    gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
    gate->returned = true;
    return CloudModelStepCheck{false, true, std::string("gen-late")};
  });
  use_fake("echo-lines");
  warm();
  // Zero is raised to the floor of 1,000 ms, so the refusal comes after about a second while the
  // check could block for twenty.
  auto blocked = nuvra_runtime_acp_request(prompt("s-slow", "run-slow", false, 0));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "cloud_model_step_admission_failed");
  {
    std::lock_guard lock(gate->mutex);
    // Read under the gate's mutex while the gate is still shut: the flag being false proves that
    // the prompt was refused without waiting for the check.
    EXPECT_FALSE(gate->returned) << "the refusal waited for the blocked check";
    gate->open = true;
  }
  gate->changed.notify_all();

  install_cloud_model_step_check([](const bj::value&, bool) -> Result<CloudModelStepCheck> {
    return CloudModelStepCheck{false, true, std::string("gen-1")};
  });
  // The same run id is used on purpose. Had the late answer pinned "gen-late" to run-slow, that
  // owner would show up in this envelope instead of "gen-1".
  auto answered = nuvra_runtime_acp_request(prompt("s-slow", "run-slow", false, 5000));
  ASSERT_TRUE(answered) << answered.error().text();
  const auto line = parse(std::string_view(answered->as_object().at("line").as_string()));
  EXPECT_EQ(line.at("params").at("_meta").at("nuvraRunEnvelope").at("_nuvraCredentialOwner"),
            "gen-1");
}

// The worker's credential request of an admitted cloud step gets the credential itself; once
// the account has signed in anew it gets the one failure answer.
TEST_F(SupervisorTest, AnAdmittedStepsCredentialRequestIsAnsweredWithTheCredential) {
  SignedInAccount signed_in;
  FixedAccount& account = signed_in.account;
  install_cloud_model_step_check([](const bj::value&, bool) -> Result<CloudModelStepCheck> {
    return CloudModelStepCheck{false, true, std::string("gen-1")};
  });
  use_fake("credential");
  warm();
  // Reads the recorded events anew on each call, because the worker's report of the answer it got
  // is relayed separately from the prompt's own result.
  const auto reports = [&] {
    std::vector<bj::value> out;
    for (const auto& e : app_->events()) {
      if (e.payload_json.find("credential-report") == std::string::npos) continue;
      out.push_back(parse(e.payload_json));
    }
    return out;
  };
  ASSERT_TRUE(nuvra_runtime_acp_request(prompt("s1", "run-1", true)));
  ASSERT_TRUE(eventually([&] { return !reports().empty(); }));
  const std::string first = json::write(reports().front());
  EXPECT_NE(first.find(R"("token":"gw-token")"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("baseUrl":"https://gw.example")"), std::string::npos) << first;

  // The step check still says gen-1 and the step is not an explicit cloud step, so the second
  // prompt is admitted. The mismatch comes to light when the worker asks for the credential.
  account.settings.owner_login_generation = "gen-2";
  // Counted before the second prompt, so the wait ends on a new report and back() cannot return
  // the first one.
  const std::size_t before = reports().size();
  ASSERT_TRUE(nuvra_runtime_acp_request(prompt("s2", "run-2", true)));
  ASSERT_TRUE(eventually([&] { return reports().size() > before; }));
  const std::string second = json::write(reports().back());
  EXPECT_NE(second.find(R"("code":-32015)"), std::string::npos) << second;
  EXPECT_NE(second.find("cloud_managed_credential_unavailable"), std::string::npos) << second;
  EXPECT_EQ(second.find("gw-token"), std::string::npos) << second;
}

TEST_F(SupervisorTest, RespondChecks) {
  // The ids are JSON text, hence the doubled quotes. No worker is running, so the messages also
  // show the order of the checks: the id's form, then the private prefix, then a result or an
  // error, and last the worker's state. With id 7 and nothing to send, the missing answer is
  // reported before the cold worker.
  struct Case {
    std::string id;
    bool result;
    std::string error;
  } cases[] = {
      {"\"\"", true, "Nuvra Runtime ACP response id must be a JSON-RPC number or string."},
      {"\"  \"", true, "Nuvra Runtime ACP response id must be a JSON-RPC number or string."},
      {"null", true, "Nuvra Runtime ACP response id must be a JSON-RPC number or string."},
      {"\"nuvra-private-credential:\"", true,
       "Private runtime response IDs are not public ACP responses."},
      {"7", false, "Nuvra Runtime ACP response requires result or error."},
      {"7", true, "Nuvra Runtime worker is not warm yet: cold"},
  };
  for (const Case& c : cases) {
    NuvraRuntimeAcpRespondInput input{
        .id = parse(c.id),
        .result = c.result ? std::optional(bj::value(1)) : std::nullopt,
        .error = std::nullopt};
    Status answered = respond_runtime_acp(input);
    ASSERT_FALSE(answered) << c.id;
    EXPECT_EQ(answered.error().text(), c.error) << c.id;
  }
}

// The worker reads the answer as one JSON-RPC message; with both an answer and an error only
// the error is sent.
TEST_F(SupervisorTest, AnAnswerReachesTheWorkerAsOneJsonRpcMessage) {
  use_fake("late");
  warm();
  // An answer may be given as an object or as an array of id, result and error in that order;
  // [8,null,{...}] is the error form. The ids 7 and "req-9" have to keep their JSON types on the
  // way.
  struct Case {
    std::string input;
    std::string sent;
  } cases[] = {
      {R"({"id":7,"result":{"ok":true}})", R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {R"([8,null,{"code":-32001}])", R"({"jsonrpc":"2.0","id":8,"error":{"code":-32001}})"},
      {R"({"id":"req-9","result":{},"error":{"code":-32000}})",
       R"({"jsonrpc":"2.0","id":"req-9","error":{"code":-32000}})"},
  };
  for (const Case& c : cases) {
    auto input = from_json_text<NuvraRuntimeAcpRespondInput>(c.input);
    ASSERT_TRUE(input) << c.input;
    ASSERT_TRUE(respond_runtime_acp(*input)) << c.input;
    const bj::value want = parse(c.sent);
    // The fake worker hands every answer it reads back inside an update.
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : app_->events()) {
        const bj::value event = parse(e.payload_json);
        // Other events lack these members, so each level is looked up without throwing and a miss
        // moves on to the next event. The final comparison is between JSON values, where key order
        // does not matter.
        const auto* params = event.as_object().if_contains("params");
        if (!params || !params->is_object()) continue;
        const auto* update = params->as_object().if_contains("update");
        if (!update || !update->is_object()) continue;
        const auto* answer = update->as_object().if_contains("answer");
        if (answer && *answer == want) return true;
      }
      return false;
    })) << c.sent;
  }
}

// A background prompt returns at once with a request id, and its end is announced later by an
// event. The ids follow each other directly because no other request is sent between the two, and
// they start above 1,000.
TEST_F(SupervisorTest, BackgroundPromptsAnswerAtOnceWithConsecutiveIds) {
  use_fake("late");
  warm();
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto input = prompt("bg-" + std::to_string(i), "run", false);
    input.background = true;
    auto accepted = nuvra_runtime_acp_request(input);
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_TRUE(accepted->as_object().at("accepted").as_bool());
    ids.push_back(accepted->as_object().at("requestId").to_number<std::uint64_t>());
  }
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_GE(ids[0], 1001u);
  ASSERT_TRUE(eventually([&] {
    // Counted from zero on each poll over the full list; a running total would count the same
    // event again every 10 ms.
    int done = 0;
    for (const auto& e : events_named(kAcpEventName)) {
      if (e.payload_json.find("nuvra/sessionPromptCompleted") != std::string::npos) ++done;
    }
    return done == 2;
  }));
}

TEST_F(SupervisorTest, ProviderChangeRefreshesAWarmWorkerAndOnlyNotesOneBeforeAnyWarmStart) {
  // With no earlier warm start there is no worker to replace, so the change must neither launch
  // one nor alter the provider shown.
  notify_provider_change("model-add");
  EXPECT_EQ(worker_status(), "cold");
  EXPECT_EQ(runtime_status_snapshot().provider, "unknown");

  use_echo_worker();
  warm();
  const std::uint32_t first = current_worker_pid_for_testing();
  notify_provider_change("model-primary");
  // The id is read several times while the workers change over and can be 0 in between. The check
  // against 0 keeps "no worker" from passing as "another worker".
  ASSERT_TRUE(eventually([&] {
    return worker_status() == "warm" && current_worker_pid_for_testing() != first &&
           current_worker_pid_for_testing() != 0;
  })) << worker_status();
  // A refresh is no crash: the count stays.
  EXPECT_EQ(runtime_status_snapshot().restart_count, 0u);
  // The refreshed worker's stdin was dropped, so it ends by itself and its exit is stale.
  EXPECT_TRUE(eventually([&] { return !platform::process_alive(first); }));
  // Checked after the old process has gone: its late exit must not be taken for the exit of the
  // worker now running.
  EXPECT_EQ(worker_status(), "warm");
}

// A plan that left a route out for a cool-down says when it ends; then the worker is started
// again on a new plan, but not while it still has a request to answer.
TEST_F(SupervisorTest, AWorkerWhosePlanLeftARouteOutStartsAgainOnceTheCooldownEndsAndItIsIdle) {
  // The counter is shared with the loader, which outlives this scope's control until it is
  // uninstalled, and it is atomic because plans may be loaded on the supervisor's own threads.
  auto plans = std::make_shared<std::atomic<int>>(0);
  install_model_route_plan_loader([plans]() -> Result<ProjectedModelRoutes> {
    ProjectedModelRoutes routes;
    // Only the first plan asks to be replaced, 300 ms from now. The second has no such time, so
    // the worker settles after one refresh.
    if (plans->fetch_add(1) == 0) routes.replan_at = nuvra::now() + 300ms;
    return routes;
  });
  // Uninstalls on every way out, a failed assertion included; the loader is process-wide and would
  // otherwise supply plans to later tests.
  struct Uninstall {
    ~Uninstall() { install_model_route_plan_loader(nullptr); }
  } uninstall;
  use_fake("mute");
  warm();
  const std::uint32_t first = current_worker_pid_for_testing();
  // The cool-down ends while this prompt waits; a refresh then would fail it as refreshed.
  auto waited = nuvra_runtime_acp_request(prompt("s1", "run-1", true, 10));
  ASSERT_FALSE(waited);
  // The prompt waits 1,000 ms and the cool-down is over after 300. That it ends with the timeout
  // text shows that the refresh held back for the 700 ms or so in between.
  EXPECT_EQ(waited.error().text(), "Nuvra Runtime ACP request timed out after 1000ms.");
  ASSERT_TRUE(eventually([&] {
    return worker_status() == "warm" && current_worker_pid_for_testing() != first &&
           current_worker_pid_for_testing() != 0;
  })) << worker_status();
  // One plan per launch: a third would mean another refresh, and the restart count of zero shows
  // that the change of worker was not a crash.
  EXPECT_EQ(plans->load(), 2);
  EXPECT_EQ(runtime_status_snapshot().restart_count, 0u);
}

TEST_F(SupervisorTest, ManagedCatalogOfAnotherSignInRefreshesTheWorkerOnce) {
  // Before any warm start the owner change is only noted.
  EXPECT_FALSE(notify_managed_catalog_projected("gen-a", 7));
  EXPECT_EQ(runtime_status_snapshot().provider, "projected");
  // The second argument is the duration of the projection in milliseconds. It is recorded even
  // when the call returns false, that is, when no refresh was started.
  EXPECT_EQ(runtime_status_snapshot().metrics.provider_projection_ms, 7u);
  EXPECT_FALSE(notify_managed_catalog_projected("gen-b", 3));
  EXPECT_EQ(worker_status(), "cold");

  use_echo_worker();
  warm();
  const std::uint32_t first = current_worker_pid_for_testing();
  // The same sign-in again: the worker stays, the projection is recorded.
  EXPECT_FALSE(notify_managed_catalog_projected("gen-b", 4));
  EXPECT_EQ(runtime_status_snapshot().provider, "projected");
  EXPECT_EQ(runtime_status_snapshot().metrics.provider_projection_ms, 4u);
  EXPECT_EQ(current_worker_pid_for_testing(), first);

  // A different sign-in while a worker is warm is the one case here that returns true, and it
  // replaces the process.
  EXPECT_TRUE(notify_managed_catalog_projected("gen-c", 5));
  ASSERT_TRUE(eventually([&] {
    return worker_status() == "warm" && current_worker_pid_for_testing() != first &&
           current_worker_pid_for_testing() != 0;
  })) << worker_status();
  const std::uint32_t second = current_worker_pid_for_testing();
  // The new worker serves that sign-in: no further refresh for it.
  EXPECT_FALSE(notify_managed_catalog_projected("gen-c", 6));
  EXPECT_EQ(current_worker_pid_for_testing(), second);
}

TEST_F(SupervisorTest, ManyCallersGetTheirOwnAnswers) {
  use_fake("late");
  warm();
  // 64 callers with 200 rounds make 12,800 requests over one worker's pipes, enough for answers of
  // different callers to interleave.
  constexpr int kCallers = 64;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    // The caller's number is captured by value, because the loop goes on changing it while the
    // thread runs; the counters are shared by reference and are atomic.
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string session = "c" + std::to_string(c);
        Result<bj::value> outcome = bj::value();
        // Adding the caller's number to the round spreads the three kinds over the threads, so
        // prompts, cancels and background prompts overlap. Their answers differ in shape
        // (stopReason, ok, accepted), which is how an answer given to the wrong caller shows up.
        switch ((c + round) % 3) {
          case 0:
            outcome = nuvra_runtime_acp_request(
                prompt(session, "r" + std::to_string(round), false, 5000));
            if (outcome && outcome->as_object().at("stopReason").as_string() != "end_turn") ++wrong;
            break;
          case 1: {
            NuvraRuntimeAcpRequestInput cancel{
                .method = "session/cancel",
                .params = bj::value(bj::object{{"sessionId", session}}),
                .timeout_ms = 5000,
                .background = std::nullopt};
            outcome = nuvra_runtime_acp_request(cancel);
            if (outcome && !outcome->as_object().contains("ok")) ++wrong;
            break;
          }
          default: {
            auto bg = prompt(session, "b" + std::to_string(round), false, 5000);
            bg.background = true;
            outcome = nuvra_runtime_acp_request(bg);
            if (outcome && !outcome->as_object().contains("accepted")) ++wrong;
            break;
          }
        }
        // Failed requests are tolerated, since a prompt can be refused while its session is still
        // busy with a background one or a cancel; the test is about answers being mixed up, not
        // about every request succeeding.
        if (outcome) ++answered;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  // Polled and not checked at once, because background prompts are still finishing after their
  // callers have returned. An entry that stays would mean a request whose answer was lost.
  EXPECT_TRUE(eventually([] { return supervisor_tables_empty_for_testing(); }, 10s));
}

}  // namespace
}  // namespace nuvra::runtime::supervisor
