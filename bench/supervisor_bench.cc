// The runtime supervisor: the relay of worker lines (parse, relay, canonical mapping, a null
// interface) against parsing the same lines only, and a prompt's round trip to the echo worker
// against the same exchange by hand. A prompt cannot be answered without the worker, so the
// worker's own work (its framing, its prompt thread) is in the floor. The floor's steps, each
// with what asks for it:
//   1. the prompt line written whole to the worker's standard input (one JSON object a line);
//   2. a reader thread of its own per worker reads the worker's standard output and parses
//      each line (the worker's output is read by one thread per warm worker, never by the
//      caller);
//   3. the notification is handed to the interface as its compact JSON text (everything the
//      worker says on its own goes to the interface as an event, unchanged);
//   4. the answer is passed to the caller through a one-shot hand-over under a lock, which the
//      caller waits on (a request waits on its reply channel for the answer with its id).
// The lease, the request's own text and the first-token record are ours beside it. The same
// exchange with both lines parsed on the caller's thread, and a bare pipe echo helper that
// writes two lines back, are printed beside it for the cost of the reader's hand-over and of
// the pipe.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "child_guard.h"
#include "invoke/app_handle.h"
#include "paired.h"
#include "runtime/canonical/emit.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

extern char** environ;

namespace {

namespace bj = boost::json;
namespace sup = nuvra::runtime::supervisor;
using namespace std::chrono_literals;

class NullApp final : public nuvra::invoke::AppHandle {
 public:
  nuvra::Status emit(std::string_view, std::string_view) override { return nuvra::ok(); }
  std::shared_ptr<void> find_state(std::type_index) const override { return nullptr; }
};

nuvra::Status no_run_ledger(std::string_view, const std::vector<bj::value>&) { return nuvra::ok(); }
nuvra::Status no_session_ledger(const nuvra::runtime::canonical::SessionLedgerEntry&) {
  return nuvra::ok();
}

const std::vector<std::string>& worker_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      out.push_back(
          R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"piece )" +
          std::to_string(i) + R"( of the answer"}}}})");
    }
    out.push_back(
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"bench","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read","rawInput":{"path":"/tmp/a"}}}})");
    return out;
  }();
  return lines;
}

struct Pipe {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Pipe start_program(const char* program, std::vector<std::string> args) {
  int to[2];
  int from[2];
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Pipe p;
  if (posix_spawn(&p.pid, program, &actions, nullptr, argv.data(), environ) != 0) std::abort();
  // They end at the end of their input; an abort on the way stops them by pid.
  nuvra_bench::guard_child(p.pid);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to[0]);
  ::close(from[1]);
  p.in = to[1];
  p.out = from[0];
  return p;
}

// One request line out, `lines` answer lines back (with what they said).
std::string exchange(const Pipe& p, const std::string& line, int lines) {
  if (::write(p.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  std::string got;
  char buffer[4096];
  while (std::count(got.begin(), got.end(), '\n') < lines) {
    const ssize_t n = ::read(p.out, buffer, sizeof buffer);
    if (n <= 0) std::abort();
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// An echo worker started on bare pipes, initialized, with a session and the line of a prompt
// in it.
struct EchoWorker {
  Pipe pipe;
  std::string prompt_line;
};

EchoWorker start_echo_worker() {
  EchoWorker worker{start_program(NUVRA_CLI_PATH, {"runtime", "serve", "--protocol", "acp",
                                                   "--stdio", "--mode", "echo"}),
                    {}};
  (void)exchange(worker.pipe,
                 R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":1}})"
                 "\n",
                 1);
  const std::string created = exchange(
      worker.pipe,
      R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/tmp","_meta":{"nuvraRunEnvelope":{"run":{"runId":"run"}}}}})"
      "\n",
      1);
  worker.prompt_line =
      R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":{"sessionId":")" +
      std::string(
          bj::parse(created).as_object().at("result").as_object().at("sessionId").as_string()) +
      R"(","prompt":[{"type":"text","text":"hello"}],"_meta":{"nuvraRunEnvelope":{"run":{"runId":"run"}}}}})"
      "\n";
  return worker;
}

// One request line out, two answer lines back.
void echo_round_trip(const Pipe& p, const std::string& line) {
  if (::write(p.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  int newlines = 0;
  char buffer[4096];
  while (newlines < 2) {
    const ssize_t n = ::read(p.out, buffer, sizeof buffer);
    if (n <= 0) std::abort();
    for (ssize_t i = 0; i < n; ++i) newlines += buffer[i] == '\n';
  }
}

// What the supervisor must do with the answer lines at the least: read each as JSON.
void parse_lines(const std::string& got) {
  std::size_t from = 0;
  for (std::size_t end = got.find('\n'); end != std::string::npos; end = got.find('\n', from)) {
    auto parsed = nuvra::json::parse(std::string_view(got).substr(from, end - from));
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
    from = end + 1;
  }
}

// Steps 2 to 4 of the floor: the reader thread of one worker and the caller's wait for its
// answers. Ends when the worker's output does.
class FloorReader {
 public:
  explicit FloorReader(int fd) : fd_(fd), thread_([this] { read_lines(); }) {}
  ~FloorReader() { thread_.join(); }
  FloorReader(const FloorReader&) = delete;
  FloorReader& operator=(const FloorReader&) = delete;

  // Step 1, then the wait for the answer.
  void round_trip(const Pipe& p, const std::string& line) {
    std::unique_lock lock(mutex_);
    const std::uint64_t want = answers_ + 1;
    if (::write(p.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    answered_.wait(lock, [&] { return answers_ >= want; });
    benchmark::DoNotOptimize(answer_);
  }

 private:
  void read_lines() {
    std::string got;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      got.append(buffer, static_cast<std::size_t>(n));
      std::size_t from = 0;
      for (std::size_t end = got.find('\n'); end != std::string::npos; end = got.find('\n', from)) {
        auto parsed = nuvra::json::parse(std::string_view(got).substr(from, end - from));
        from = end + 1;
        if (!parsed || !parsed->is_object()) std::abort();
        if (parsed->as_object().contains("method")) {
          std::string event = nuvra::json::write(*parsed);
          benchmark::DoNotOptimize(event);
          continue;
        }
        {
          std::lock_guard lock(mutex_);
          answer_ = std::move(*parsed);
          ++answers_;
        }
        answered_.notify_one();
      }
      got.erase(0, from);
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bj::value answer_;
  std::uint64_t answers_ = 0;
  std::thread thread_;
};

// Microseconds of CPU, user and system, that all threads of this process spent in `f`.
template <typename F>
double process_cpu_us(F&& f) {
  auto now = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
  };
  const double start = now();
  f();
  return now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;

  nuvra::runtime::canonical::install_canonical_ledgers({no_run_ledger, no_session_ledger});
  auto app = std::make_shared<NullApp>();
  // Stores the handle the relay emits through; the missing program only ends in crash-loop.
  sup::set_worker_launch_override(sup::WorkerLaunchOverride{"/nonexistent/nuvra", {}});
  (void)sup::warm_start(app, "bench");
  sup::register_prompt_session("bench", sup::PromptRunContext{"thread", "run", "nuvra_runtime"});

  const auto relay = bench_paired::paired_ratio(
      [] {
        for (const std::string& line : worker_lines()) {
          auto parsed = nuvra::json::parse(line);
          sup::relay_worker_message(*parsed);
        }
      },
      [] {
        for (const std::string& line : worker_lines()) {
          auto parsed = nuvra::json::parse(line);
          benchmark::DoNotOptimize(parsed);
        }
      });
  bench_paired::print_ratio("relay vs parse only (goal >= 0.5)", relay);

  sup::reset_runtime_supervisor_for_testing();
  sup::set_worker_launch_override(sup::WorkerLaunchOverride{
      NUVRA_CLI_PATH, {"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "echo"}});
  (void)sup::warm_start(app, "bench");
  for (int i = 0; i < 1000 && sup::runtime_status_snapshot().worker != "warm"; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const auto status = sup::runtime_status_snapshot();
  std::printf("spawnMs %llu initializeMs %llu\n",
              static_cast<unsigned long long>(status.metrics.spawn_ms.value_or(0)),
              static_cast<unsigned long long>(status.metrics.initialize_ms.value_or(0)));
  bj::value envelope =
      bj::object{{"nuvraRunEnvelope", bj::object{{"run", bj::object{{"runId", "run"}}}}}};
  auto created = sup::nuvra_runtime_acp_request(
      {.method = "session/new",
       .params = bj::value(bj::object{{"cwd", "/tmp"}, {"_meta", envelope}}),
       .timeout_ms = 10000,
       .background = std::nullopt});
  if (!created) {
    std::printf("session/new failed: %s\n", created.error().text().c_str());
    return 1;
  }
  const std::string session(created->as_object().at("sessionId").as_string());
  const sup::NuvraRuntimeAcpRequestInput prompt{
      .method = "session/prompt",
      .params = bj::value(
          bj::object{{"sessionId", session},
                     {"prompt", bj::array{bj::object{{"type", "text"}, {"text", "hello"}}}},
                     {"_meta", envelope}}),
      .timeout_ms = 10000,
      .background = std::nullopt};
  const Pipe helper = start_program(NUVRA_LINE_ECHO_PATH, {});
  // The echo worker on a bare pipe, to tell the supervisor's share from the worker's own.
  const EchoWorker direct = start_echo_worker();
  const std::string helper_line =
      R"({"id":1001,"jsonrpc":"2.0","method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":"hello"}]}})"
      "\n";
  // A second worker for the floor's reader, so the one on the caller's thread keeps its pipe.
  const EchoWorker relayed = start_echo_worker();
  auto floor = std::make_unique<FloorReader>(relayed.pipe.out);
  const auto share = bench_paired::paired_ratio(
      [&] {
        if (!sup::nuvra_runtime_acp_request(prompt)) std::abort();
      },
      [&] { floor->round_trip(relayed.pipe, relayed.prompt_line); }, 15);
  bench_paired::print_time_ratio(
      "prompt round trip vs the echo worker on a bare pipe, lines parsed (goal <= 1.5)", share);
  const auto caller_parsed = bench_paired::paired_ratio(
      [&] {
        if (!sup::nuvra_runtime_acp_request(prompt)) std::abort();
      },
      [&] { parse_lines(exchange(direct.pipe, direct.prompt_line, 2)); }, 15);
  bench_paired::print_time_ratio(
      "prompt round trip vs the echo worker, both lines parsed on the caller's thread",
      caller_parsed);
  const auto round_trip = bench_paired::paired_ratio(
      [&] {
        if (!sup::nuvra_runtime_acp_request(prompt)) std::abort();
      },
      // Rounds are sized from the echo, a few hundred times quicker: a short round keeps a
      // round of prompts to a fraction of a second.
      [&] { echo_round_trip(helper, helper_line); }, 15, 1ms);
  bench_paired::print_time_ratio("prompt round trip vs bare pipe echo, no worker", round_trip);
  // Wall times on a loaded machine mostly measure how soon each woken thread is run; the CPU
  // this process spends per prompt does not, and the worker's share is outside it.
  constexpr int kCpuCalls = 2000;
  const double ours_cpu = process_cpu_us([&] {
    for (int i = 0; i < kCpuCalls; ++i) {
      if (!sup::nuvra_runtime_acp_request(prompt)) std::abort();
    }
  });
  const double floor_cpu = process_cpu_us([&] {
    for (int i = 0; i < kCpuCalls; ++i) floor->round_trip(relayed.pipe, relayed.prompt_line);
  });
  std::printf(
      "cpu of this process per prompt: ours %.1f us, by hand on a bare pipe %.1f us (our cpu / "
      "by hand %.2f)\n",
      ours_cpu / kCpuCalls, floor_cpu / kCpuCalls, ours_cpu / floor_cpu);
  ::close(direct.pipe.in);
  ::close(relayed.pipe.in);
  floor.reset();
  ::close(helper.in);
  sup::shutdown_runtime_supervisor();
  return 0;
}
