// nuvra_desktop --standin-ipc: calls and answers over the socket, grants, events streamed, and
// the runtime worker it keeps warm gone once the program ends.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/process.h"
#include "testing/ipc_channel.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "testing/test_environment.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

using Channel = nuvra::testing::IpcChannel;

// Starts the desktop program as a child process with a socket path in the test's temporary
// directory and talks to it through an IpcChannel. SetUp returns once the socket file exists; each
// test then opens its own channel and sends numbered requests, whose answers carry ok and either a
// value or an error. Start-up goes on after the socket appears, so tests that need the runtime
// worker first poll its status until it is warm. The child's pid is shared state: stop_desktop
// ends the program and clears it, and TearDown kills whatever is left.
class StandinIpcTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The environment has to be complete before the spawn below, as later changes would not reach
    // a child that is already running.
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("NUVRA_LOG_STYLE", "never");
    env_.set("XDG_RUNTIME_DIR", (temp_path() / "runtime").string());
    socket_ = (temp_path() / "ipc.sock").string();
    pid_ = nuvra::testing::spawn_program_logged(NUVRA_DESKTOP_PROGRAM, {"--standin-ipc", socket_},
                                                (temp_path() / "desktop.log").string());
    ASSERT_GT(pid_, 0);
    // Up to 2000 waits of 10 ms give the program about 20 s to create its socket. When the
    // assertion after the loop fails, the test body is skipped but TearDown still runs and ends
    // the child.
    for (int i = 0; i < 2000 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket_));
  }
  void TearDown() override {
    // A pid of -1 would make kill signal every process it may reach, so this guard matters both
    // after a failed spawn and after stop_desktop. The waitpid reaps the child so that no zombie
    // stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends SIGTERM and waits without a time limit. The result is the exit code, or -1 if a signal
  // ended the program, so 0 means it took the request and left by itself.
  int stop_desktop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be given to another process, so TearDown must not use it again.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string socket_;
  pid_t pid_ = -1;
};

// A missing answer counts as not ok. An answer that is no object, or has no boolean ok, throws
// instead of returning false.
bool is_ok(const std::optional<bj::value>& answer) {
  return answer && answer->as_object().at("ok").as_bool();
}

TEST_F(StandinIpcTest, DrivesTheRuntimeWorkerLikeThePage) {
  struct stat info {};
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  // The mask drops the file type that st_mode also holds; 0600 leaves read and write to the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Channel channel(socket_);
  ASSERT_TRUE(channel.connected());

  // Warmed at start-up, with the real worker found beside the program.
  std::string worker;
  int id = 1;
  // At most 300 rounds with 20 ms sleeps, so at least 6 s pass before the assertion after the loop
  // gives up on a worker that never warms.
  for (int i = 0; i < 300 && worker != "warm"; ++i) {
    auto status = channel.call(id++, "main", "nuvra_runtime_warm_status", bj::object{});
    ASSERT_TRUE(is_ok(status)) << (status ? bj::serialize(*status) : "no answer");
    worker = std::string(status->as_object().at("value").as_object().at("worker").as_string());
    if (worker != "warm") std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(worker, "warm");

  // The same envelope goes under _meta in both the session/new and the session/prompt request, so
  // both name run r1.
  bj::object envelope{{"nuvraRunEnvelope", bj::object{{"run", bj::object{{"runId", "r1"}}}}}};
  auto created = channel.call(
      id++, "main", "nuvra_runtime_acp_request",
      bj::object{
          {"input", bj::object{{"method", "session/new"},
                               {"params", bj::object{{"cwd", "/tmp"}, {"_meta", envelope}}}}}});
  ASSERT_TRUE(is_ok(created)) << bj::serialize(*created);
  const std::string session(
      created->as_object().at("value").as_object().at("sessionId").as_string());

  // A background prompt answers at once; its completion comes as an event, which on a slow
  // machine can reach the channel before the answer does.
  std::size_t cursor = channel.seen.size();
  auto accepted = channel.call(
      id++, "main", "nuvra_runtime_acp_request",
      bj::object{{"input", bj::object{{"method", "session/prompt"},
                                      {"background", true},
                                      {"params",
                                       bj::object{{"sessionId", session},
                                                  {"prompt", bj::array{bj::object{{"type", "text"},
                                                                                  {"text", "hi"}}}},
                                                  {"_meta", envelope}}}}}});
  ASSERT_TRUE(is_ok(accepted)) << bj::serialize(*accepted);
  // The event test comes first because a plain answer may have no payload, and at() would throw on
  // it. The method name is searched for in the serialized payload, so its depth there does not
  // matter.
  auto completed = channel.next_from(cursor, [](const bj::object& o) {
    return o.contains("event") &&
           bj::serialize(o.at("payload")).find("nuvra/sessionPromptCompleted") != std::string::npos;
  });
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->as_object().at("event").as_string(), "nuvra-runtime-supervisor://acp-event");
  EXPECT_TRUE(completed->as_object().at("window").is_null());

  // Refusals come back as errors with their texts.
  auto refused = channel.call(id++, "main", "nuvra_runtime_acp_request",
                              bj::object{{"input", bj::object{{"method", "session/update"}}}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->as_object().at("ok").as_bool());
  EXPECT_EQ(refused->as_object().at("error").as_string(),
            "Nuvra Runtime Supervisor ACP bridge does not allow method: session/update");
  // An unknown window and a command without a grant are each refused with an answer rather than
  // silence; only ok is compared, not the text.
  auto unknown_window = channel.call(id++, "nowhere", "nuvra_runtime_warm_status", bj::object{});
  ASSERT_TRUE(unknown_window);
  EXPECT_FALSE(unknown_window->as_object().at("ok").as_bool());
  auto ungranted = channel.call(id++, "main", "plugin:nothing|here", bj::object{});
  ASSERT_TRUE(ungranted);
  EXPECT_FALSE(ungranted->as_object().at("ok").as_bool());

  // The list must be taken while the desktop lives: when it exits, its children get another parent
  // and can no longer be found from its pid, which stop_desktop also resets.
  const std::vector<int> workers = platform::process_descendants(pid_);
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(workers.empty());
  EXPECT_EQ(stop_desktop(), 0);
  // A worker ends once the desktop has gone; on a loaded machine that can take a moment.
  for (int worker_pid : workers) {
    EXPECT_TRUE(testing::eventually(
        [&] { return !platform::process_alive(static_cast<std::uint32_t>(worker_pid)); }))
        << worker_pid;
  }
}

// Answers to the warm worker: the id and result checks in their order, a well-formed answer
// written to the worker, and a warm start of a warm worker that changes nothing.
TEST_F(StandinIpcTest, AnswersToTheWarmWorkerAndAWarmStartOfAWarmWorker) {
  Channel channel(socket_);
  ASSERT_TRUE(channel.connected());
  int id = 1;
  // A missing answer is recorded as a failure and replaced by an empty object, on which the
  // callers' at() then throws and ends the test.
  auto call = [&](std::string_view command, bj::object args) {
    auto answer = channel.call(id++, "main", std::string(command), std::move(args));
    EXPECT_TRUE(answer) << command;
    return answer ? answer->as_object() : bj::object{};
  };
  bj::object status;
  // The last status read stays in the outer variable, as its restartCount is compared after the
  // warm start.
  for (int i = 0; i < 300; ++i) {
    status = call("nuvra_runtime_warm_status", {}).at("value").as_object();
    if (status.at("worker") == "warm") break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(status.at("worker"), "warm");

  const std::string bad_id = "Nuvra Runtime ACP response id must be a JSON-RPC number or string.";
  // The first four inputs carry a result, so only the id can be at fault; a blank string is
  // refused like true and null. A null result and a null error count as absent, giving the same
  // text as {"id":7}. The array form is read by position, 7 as the id and the object as the
  // result, and an answer with both result and error is accepted.
  struct Case {
    std::string input;
    std::optional<std::string> error;  // none: resolves null
  } cases[] = {
      {R"({"id":true,"result":{}})", bad_id},
      {R"({"id":null,"result":{}})", bad_id},
      {R"({"id":"  ","result":{}})", bad_id},
      {R"({"id":"nuvra-private-credential:1","result":{}})",
       "Private runtime response IDs are not public ACP responses."},
      {R"({"id":7,"result":null,"error":null})",
       "Nuvra Runtime ACP response requires result or error."},
      {R"({"id":7})", "Nuvra Runtime ACP response requires result or error."},
      {R"([7,{"ok":true}])", std::nullopt},
      {R"({"id":"req-8","result":{},"error":{"code":-32000,"message":"no"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    const bj::object answer =
        call("nuvra_runtime_acp_respond", bj::object{{"input", bj::parse(c.input)}});
    if (c.error) {
      ASSERT_FALSE(answer.at("ok").as_bool()) << c.input;
      EXPECT_EQ(answer.at("error"), bj::value(*c.error)) << c.input;
    } else {
      ASSERT_TRUE(answer.at("ok").as_bool()) << c.input << bj::serialize(answer);
      EXPECT_EQ(answer.at("value"), nullptr) << c.input;
    }
  }
  const bj::object missing = call("nuvra_runtime_acp_respond", {});
  EXPECT_FALSE(missing.at("ok").as_bool());

  const bj::object warmed = call("nuvra_runtime_warm_start", {{"reason", " again "}});
  ASSERT_TRUE(warmed.at("ok").as_bool()) << bj::serialize(warmed);
  const bj::object& again = warmed.at("value").as_object();
  std::vector<std::string> keys;
  // Objects in boost::json iterate in insertion order, so comparing vectors checks the order of
  // the members in the answer as well as their names.
  for (const auto& m : again) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "supervisor", "worker", "provider",
                                            "restartCount", "lastError", "lastRestartAt",
                                            "metrics"}));
  EXPECT_EQ(again.at("schemaVersion"), 1);
  EXPECT_EQ(again.at("supervisor"), "running");
  EXPECT_EQ(again.at("worker"), "warm");
  // An unchanged count shows that the warm start did not restart the worker.
  EXPECT_EQ(again.at("restartCount"), status.at("restartCount"));
  std::vector<std::string> metric_keys;
  for (const auto& m : again.at("metrics").as_object()) metric_keys.emplace_back(m.key());
  EXPECT_EQ(metric_keys,
            (std::vector<std::string>{"warmupMs", "spawnMs", "initializeMs", "providerProjectionMs",
                                      "skillManifestMs", "firstTokenMs"}));
}

// Every request line is answered under its id: one nested deeper than a line may be is refused
// as a whole (its id found before or after the deep member), one just inside the limit reaches
// the command's reader.
TEST_F(StandinIpcTest, EveryRequestLineIsAnsweredUnderItsId) {
  Channel channel(socket_);
  ASSERT_TRUE(channel.connected());
  // A request whose line is nested `levels` deep, the arguments' query an array inside arrays.
  const auto request = [](int id, int levels, bool id_last) {
    // The request object and the args object take two levels and the arrays the rest: 127 levels
    // make 125 nested arrays, 128 make 126.
    const int arrays = levels - 2;
    const std::string args =
        R"({"query":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    const std::string head = R"("window":"main","command":"list_media_jobs","args":)" + args;
    // With the id last, the program has to find it beyond the very member that makes the line too
    // deep.
    return id_last ? "{" + head + ",\"id\":" + std::to_string(id) + "}"
                   : "{\"id\":" + std::to_string(id) + "," + head + "}";
  };
  // The text stops before the column number, which is why the answers are compared by their start
  // only.
  const std::string too_deep = "invalid request line: recursion limit exceeded at line 1 column ";
  // At 127 levels the line itself parses, and the refusal comes from the command, which wants a
  // string where the array stands.
  const std::string read =
      "invalid args `query` for command `list_media_jobs`: invalid type: sequence, expected a "
      "string";
  struct Case {
    int levels;
    bool id_last;
    std::string error;  // the start of the refusal
  } cases[] = {
      {127, false, read},    {127, true, read},       {128, false, too_deep},
      {128, true, too_deep}, {5000, false, too_deep}, {5000, true, too_deep},
  };
  int id = 100;
  for (const Case& c : cases) {
    // The id is raised before use, so the line and the call_text below it carry the same number,
    // 101 for the first case.
    const std::string line = request(++id, c.levels, c.id_last);
    const auto answer = channel.call_text(id, line);
    ASSERT_TRUE(answer) << c.levels << " levels got no answer";
    const bj::object& o = answer->as_object();
    EXPECT_FALSE(o.at("ok").as_bool()) << c.levels;
    const std::string error(o.at("error").as_string());
    EXPECT_TRUE(error.starts_with(c.error)) << c.levels << ": " << error;
  }
  // The channel goes on answering.
  const auto after = channel.call(++id, "main", "list_media_jobs", bj::object{});
  // Without a query the same command succeeds, also after the lines of 5000 levels.
  EXPECT_TRUE(is_ok(after));
}

}  // namespace
}  // namespace nuvra
