// First text of a chat turn: from the fake model server writing its first chunk to that text
// arriving as an acp-event on nuvra_desktop's outside test channel (the page's view), with the
// real worker the desktop keeps warm and the run's ledgers written on the way. Side by side, the
// baseline is the same worker started on bare pipes, where the text is its first chunk line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bench_dir.h"
#include "child_guard.h"
#include "paired.h"
#include "testing/fake_model_server.h"
#include "testing/ipc_channel.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn hands the children the
// variables that Setup has changed.
extern char** environ;

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;
using nuvra::testing::IpcChannel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTurns = 300;

// The first piece carries the text whose arrival is timed; the other two end the answer, so the
// turn can complete.
FakeModelReply one_chunk_reply() {
  FakeModelReply reply;
  reply.pieces = {FakeModelServer::chat_delta("Hi"), FakeModelServer::chat_finish("stop"),
                  FakeModelServer::sse_done()};
  return reply;
}

// The run id appears twice, at the top level and inside the envelope, and both must name the same
// run.
bj::object run_meta(const std::string& run) {
  return bj::object{{"threadId", "s1"},
                    {"runId", run},
                    {"nuvraRunEnvelope", bj::object{{"run", bj::object{{"runId", run}}}}}};
}

// A plain search for the quoted name, without parsing, so the check adds little to the time being
// measured.
bool is_chunk(std::string_view line_text) {
  return line_text.find("\"agent_message_chunk\"") != std::string_view::npos;
}

// Command answers have no event field and are passed over here. The payload may be a string
// holding JSON or an object: a string is searched as it stands, anything else is serialised first.
bool is_chunk_event(const bj::object& line) {
  const bj::value* event = line.if_contains("event");
  if (!event || *event != "nuvra-runtime-supervisor://acp-event") return false;
  const bj::value* payload = line.if_contains("payload");
  if (!payload) return false;
  return is_chunk(payload->is_string() ? std::string(payload->as_string())
                                       : bj::serialize(*payload));
}

// The time from the server's first chunk to `seen`, in milliseconds.
// The write's time is counted just after the write returns, which may come after the text.
double since_first_chunk(const FakeModelServer& server, Clock::time_point seen) {
  // The caller has already fixed seen, so waiting here does not lengthen the result. The wait
  // lasts at least a second before giving up, and a slightly negative result is possible when the
  // text overtakes the recorded write time.
  auto written = server.piece_times();
  for (int i = 0; written.empty() && i < 10000; ++i) {
    std::this_thread::sleep_for(100us);
    written = server.piece_times();
  }
  if (written.empty()) std::abort();
  return std::chrono::duration<double, std::milli>(seen - written.front()).count();
}

// Starts program with out as both its output and its error stream. A negative in leaves standard
// input as inherited. The caller keeps its descriptors and must close them itself.
pid_t spawn(const std::string& program, std::vector<std::string> args, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  // The program name becomes argv[0]. It must go in before the pointers are collected, because
  // inserting moves the strings.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number directly and takes program as a path, without searching
  // PATH.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  // Paired with release_child, which both destructors call before they wait for the process.
  nuvra_bench::guard_child(pid);
  return pid;
}

// The desktop, head-less, driven through its test channel as the chat page does.
class DesktopSide {
 public:
  // Gets everything slow done before the first turn: start the process, connect, wait for the warm
  // worker, then create the thread and the session that the turns share.
  DesktopSide(const fs::path& dir, FakeModelServer& server) : server_(server) {
    const std::string socket = (dir / "ipc.sock").string();
    // Opened for appending because the benchmark and main may each start a desktop in this folder,
    // and the earlier log is kept.
    const int log = ::open((dir / "desktop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_ = spawn(NUVRA_DESKTOP_PATH, {"--standin-ipc", socket}, -1, log);
    ::close(log);
    // Polls for up to about 20 seconds; if the desktop never came up, the connection check below
    // ends the program.
    for (int i = 0; i < 2000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    channel_ = std::make_unique<IpcChannel>(socket);
    if (!channel_->connected()) std::abort();
    // Waits up to about 30 seconds for the worker, so its start-up does not fall into a turn.
    // After that the setup goes on whatever the status is.
    for (int i = 0; i < 1500; ++i) {
      if (value("nuvra_runtime_warm_status", bj::object{}).at("worker") == "warm") break;
      std::this_thread::sleep_for(20ms);
    }
    // Thread s1 is created before the session and the runs that refer to it.
    value("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                                {"sourceSessionKey", "s1"},
                                                                {"source", "chat_v2"},
                                                                {"title", "Bench"},
                                                                {"pinned", false},
                                                                {"status", "active"}}}});
    // The returned session id is reused by later prompts. Run r0 belongs to this setup; turns
    // count from r1.
    session_ = std::string(
        value("nuvra_runtime_acp_request",
              bj::object{{"input", bj::object{{"method", "session/new"},
                                              {"params", bj::object{{"cwd", dir.string()},
                                                                    {"_meta", run_meta("r0")}}}}}})
            .at("sessionId")
            .as_string());
  }
  ~DesktopSide() {
    nuvra_bench::release_child(pid_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  // One turn of a new run; the first-text time.
  double turn() {
    const std::string run = "r" + std::to_string(++runs_);
    value("start_chat_run", bj::object{{"input", bj::object{{"runId", run},
                                                            {"threadId", "s1"},
                                                            {"assistantMessageId", "a-" + run},
                                                            {"source", "chat_v2"},
                                                            {"runtimeFamily", "nuvra"},
                                                            {"runtimeBackend", "local"},
                                                            {"state", "in_progress"}}}});
    const int id = ++id_;
    const bj::object prompt{
        {"method", "session/prompt"},
        {"params", bj::object{{"sessionId", session_},
                              {"prompt", bj::array{bj::object{{"type", "text"}, {"text", "hi"}}}},
                              {"_meta", run_meta(run)}}}};
    // Sent without value(), which would wait for the answer: the text arrives as an event before
    // that answer does.
    if (!channel_->send(bj::object{{"id", id},
                                   {"window", "main"},
                                   {"command", "nuvra_runtime_acp_request"},
                                   {"args", bj::object{{"input", prompt}}}})) {
      std::abort();
    }
    if (!channel_->next(is_chunk_event)) std::abort();
    // The clock is read as the argument, before since_first_chunk looks up or waits for the
    // server's times.
    const double ms = since_first_chunk(server_, Clock::now());
    // Waits for the answer to this very prompt, so the run is not marked complete, nor the next
    // turn started, while the worker is still busy.
    if (!channel_->next(
            [id](const bj::object& o) { return o.contains("id") && o.at("id") == id; })) {
      std::abort();
    }
    value("finish_chat_run",
          bj::object{{"input", bj::object{{"runId", run}, {"state", "complete"}}}});
    // Drops the lines collected in this turn so they do not pile up over hundreds of turns.
    channel_->seen.clear();
    return ms;
  }

 private:
  // Sends a command and waits for its answer; a failure prints the command and aborts. An answer
  // without a value field becomes null, which suits commands that return nothing.
  bj::value value(std::string_view command, bj::value args) {
    auto answer = channel_->call(++id_, "main", command, std::move(args));
    if (!answer || !answer->at("ok").as_bool()) {
      std::fprintf(stderr, "%s failed: %s\n", std::string(command).c_str(),
                   answer ? bj::serialize(*answer).c_str() : "no answer");
      std::abort();
    }
    return answer->as_object().contains("value") ? answer->at("value") : bj::value(nullptr);
  }

  // Held by reference, so the server must outlive this object; Setup owns it.
  FakeModelServer& server_;
  pid_t pid_ = -1;
  std::unique_ptr<IpcChannel> channel_;
  std::string session_;
  // Shared by value() and turn(), so an answer can be matched to one request by its id.
  int id_ = 0;
  int runs_ = 0;
};

// The same worker on bare pipes: no desktop, no ledgers, no channel.
class WorkerSide {
 public:
  explicit WorkerSide(FakeModelServer& server) : server_(server) {
    int to[2];
    int from[2];
    // Close-on-exec keeps the parent's pipe ends out of the worker; the copies made by dup2 stay
    // open. If the worker held the write end of its own input, it would never see that input end.
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) std::abort();
    pid_ = spawn(NUVRA_CLI_PATH,
                 {"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"}, to[0],
                 from[1]);
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
    // The handshake uses ids 1 and 2, one after the other, and id_ starts at 2, so the first turn
    // sends id 3.
    send(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":1}})");
    (void)line_until([](std::string_view l) { return l.find("\"id\":1") != l.npos; });
    send(
        R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/tmp","_meta":{"nuvraRunEnvelope":{"run":{"runId":"r0"}}}}})");
    const std::string created =
        line_until([](std::string_view l) { return l.find("\"id\":2") != l.npos; });
    session_ = std::string(bj::parse(created).at("result").at("sessionId").as_string());
  }
  // No signal is sent here: closing the pipe ends the worker's input, and waitpid then blocks
  // until the process has exited.
  ~WorkerSide() {
    ::close(in_);
    ::close(out_);
    nuvra_bench::release_child(pid_);
    ::waitpid(pid_, nullptr, 0);
  }

  // Follows DesktopSide::turn without the run commands around it: send the prompt, time the first
  // chunk line, then read up to the answer.
  double turn() {
    const int id = ++id_;
    send(
        R"({"id":)" + std::to_string(id) +
        R"(,"jsonrpc":"2.0","method":"session/prompt","params":{"sessionId":")" + session_ +
        R"(","prompt":[{"type":"text","text":"hi"}],"_meta":{"nuvraRunEnvelope":{"run":{"runId":"r"}}}}})");
    (void)line_until(is_chunk);
    const double ms = since_first_chunk(server_, Clock::now());
    // The trailing comma keeps id 3 from matching 30 or 31.
    const std::string answer = "\"id\":" + std::to_string(id) + ",";
    (void)line_until([&](std::string_view l) {
      // A line with a method is a request or notice from the worker, which may carry the same
      // number, so it does not count as the answer.
      return l.find(answer) != l.npos && l.find("\"method\"") == l.npos;
    });
    return ms;
  }

 private:
  // Messages are one per line, so the newline completes the request. A short or failed write
  // aborts.
  void send(std::string line) {
    line += "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }
  // Returns the first line that matches and throws away those before it. Text after that line
  // stays in buffer_ for the next call, so nothing is lost when one read brings several lines or
  // half a line.
  template <class Match>
  std::string line_until(Match match) {
    while (true) {
      std::size_t at;
      while ((at = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        if (match(std::string_view(line))) return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // Zero means the worker closed its output, a negative value an error; neither can bring the
      // awaited line.
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  FakeModelServer& server_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string session_;
  int id_ = 2;
};

// One environment for the whole program: its own data folders and the fake server's route.
struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-chat-turn-bench"};
  FakeModelServer server;
  Setup() {
    // Children inherit the environment, so display, key and proxy settings of the calling shell
    // are removed before one is started.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "OPENAI_API_KEY", "HTTP_PROXY",
                             "http_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    auto set = [&](const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); };
    set("NUVRA_DATA_DIR", dir.path() / "data");
    set("NUVRA_WORK_ROOT", dir.path() / "work");
    set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
    set("HOME", dir.path() / "home");
    set("XDG_RUNTIME_DIR", dir.path() / "runtime");
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    // The desktop registers the scheduled-task daemon; the stand-in must not start it, or it
    // outlives the benchmark.
    ::setenv("NUVRA_STANDIN_TASK_SCHEDULER_RUNS", "0", 1);
    ::setenv("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server.base_url().c_str(), 1);
    ::setenv("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "bench-key", 1);
    ::setenv("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-model", 1);
    server.push(one_chunk_reply());
  }
};

// Built on first use. Callers pass its folder or server to a side's constructor, so the
// environment is ready before that constructor starts a process.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// The desktop starts outside the timed loop. Google Benchmark reports the time of whole turns,
// while the first-text figure returned by turn() is used in main.
void BM_DesktopTurnFirstText(benchmark::State& state) {
  DesktopSide desktop(setup().dir.path(), setup().server);
  for (auto _ : state) benchmark::DoNotOptimize(desktop.turn());
}
// A fixed count spares the trial calls that would look for one, each of which would start another
// desktop.
BENCHMARK(BM_DesktopTurnFirstText)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_BareWorkerTurnFirstText(benchmark::State& state) {
  WorkerSide worker(setup().server);
  for (auto _ : state) benchmark::DoNotOptimize(worker.turn());
}
BENCHMARK(BM_BareWorkerTurnFirstText)->Unit(benchmark::kMillisecond)->Iterations(50);

// Takes a copy, so sorting leaves the caller's list in turn order. The index is rounded down
// without interpolation: of 300 values, p50 takes index 149 and p99 index 296, which leaves three
// slower turns above it.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

// With SIGPIPE ignored, writing to a worker that has died returns an error, which send() turns
// into an abort.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  std::vector<double> desktop_ms;
  std::vector<double> worker_ms;
  {
    // Both sides live through the whole measurement, and the end of this block stops them before
    // the results are printed.
    DesktopSide desktop(setup().dir.path(), setup().server);
    WorkerSide worker(setup().server);
    // Ten turns on each side warm things up and are not recorded.
    for (int i = 0; i < 10; ++i) {
      (void)desktop.turn();
      (void)worker.turn();
    }
    // Turns alternate, so a change of the machine's load meets both sides alike.
    for (int i = 0; i < kTurns; ++i) {
      desktop_ms.push_back(desktop.turn());
      worker_ms.push_back(worker.turn());
    }
  }
  std::printf(
      "first text, server's first chunk to the page's channel, %d turns: p50 %.3f ms, p99 %.3f "
      "ms (goal p99 < 5 ms)\n",
      kTurns, percentile(desktop_ms, 0.5), percentile(desktop_ms, 0.99));
  std::printf("baseline, the same worker on bare pipes: p50 %.3f ms, p99 %.3f ms\n",
              percentile(worker_ms, 0.5), percentile(worker_ms, 0.99));
  // The same run's load meets both sides, so the ratios say more than either figure alone.
  std::printf("ours / baseline: p50 %.2fx, p99 %.2fx\n",
              percentile(desktop_ms, 0.5) / percentile(worker_ms, 0.5),
              percentile(desktop_ms, 0.99) / percentile(worker_ms, 0.99));
  return 0;
}
