// capability_run_transition through head-less nuvra_desktop's outside test channel, against the
// same store call in this process plus one JSON line each way over a bare Unix socket pair (an
// echo thread on the far end), side by side in one run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "bare_transactions.h"
#include "bench_dir.h"
#include "child_guard.h"
#include "domain/company/project_workspace.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "line_socket.h"
#include "paired.h"
#include "storage/app_database.h"
#include "testing/ipc_channel.h"
#include "wiring/app_migrations.h"

// Handed to posix_spawn, so the desktop inherits the variables Setup has set. Desktop's
// constructor calls setup() first for that reason.
extern char** environ;

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = nuvra::domain::workflow_capabilities;
using namespace std::chrono_literals;

struct Setup {
  nuvra_bench::BenchDir dir{"nuvra-capability-run-bench"};
  std::string run_id;
  Setup() {
    // Without these two variables the desktop finds no display to connect to, even when the
    // benchmark is started from a graphical session.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    auto set = [&](const char* name, const fs::path& p) { ::setenv(name, p.c_str(), 1); };
    set("NUVRA_DATA_DIR", dir.path() / "data");
    set("NUVRA_WORK_ROOT", dir.path() / "work");
    set("NUVRA_STANDIN_ROOT", dir.path() / "standin");
    set("HOME", dir.path() / "home");
    set("XDG_RUNTIME_DIR", dir.path() / "runtime");
    ::setenv("NUVRA_LOG_STYLE", "never", 1);
    // The desktop must not start the scheduled-task daemon: it would outlive the benchmark.
    ::setenv("NUVRA_STANDIN_TASK_SCHEDULER_RUNS", "0", 1);
    if (!nuvra::wiring::register_all_app_migrations()) std::abort();
    auto project = nuvra::domain::company::resolve_project_workspace_root(std::nullopt);
    auto c = nuvra::storage::open_app_database();
    if (!project || !c) std::abort();
    // One run serves both sides. Each call asks for the status "running", so after the first
    // success the run already has the status it is asked to take.
    wc::CreateCapabilityRunInput in;
    in.capability_id = "http.request";
    in.project_id = project->project_id;
    auto run = wc::create_capability_run(*c, in);
    if (!run) std::abort();
    run_id = run->id;
  }
};

// Destroyed at exit, which removes its folder.
Setup& setup() {
  // Desktop and Bare objects are locals of functions, so the child process and the echo thread
  // have ended before this static is destroyed.
  static Setup s;
  return s;
}

class Desktop {
 public:
  Desktop() {
    const fs::path dir = setup().dir.path();
    const std::string socket = (dir / "ipc.sock").string();
    const int log = ::open((dir / "desktop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output and error both go to the log file, which keeps its messages out
    // of the printed figures.
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    std::vector<std::string> args = {NUVRA_DESKTOP_PATH, "--standin-ipc", socket};
    // These pointers lead into the strings of `args`, which therefore is complete before the loop
    // and stays alive through the spawn. The array has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, NUVRA_DESKTOP_PATH, &actions, nullptr, argv.data(), environ) != 0) {
      std::abort();
    }
    nuvra_bench::guard_child(pid_);
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
    for (int i = 0; i < 2000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    channel_ = std::make_unique<nuvra::testing::IpcChannel>(socket);
    if (!channel_->connected()) std::abort();
  }
  ~Desktop() {
    channel_.reset();
    // Has to come before the child is reaped: after waitpid the system may give the same process
    // id to an unrelated process.
    nuvra_bench::release_child(pid_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool transition() {
    // Each request gets a new id. No answer and an answer whose "ok" is false both count as
    // failure.
    auto answer = channel_->call(
        ++id_, "main", "capability_run_transition",
        bj::object{{"input", bj::object{{"runId", setup().run_id}, {"status", "running"}}}});
    return answer && answer->at("ok").as_bool();
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<nuvra::testing::IpcChannel> channel_;
  int id_ = 0;
};

using line_socket::read_line;
using line_socket::write_all;

// The store call on a kept connection, with the request and the answer each crossing a bare
// socket as one JSON line.
class Bare {
 public:
  Bare() : connection_(nuvra::storage::open_app_database().value()) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    // The descriptor is captured by value, so the thread uses no member of Bare. It ends when a
    // read or a write fails.
    echo_ = std::thread([fd = fds_[1]] {
      std::string buffer, line;
      while (read_line(fd, buffer, line)) {
        if (!write_all(fd, line + "\n")) return;
      }
    });
  }
  // The order matters: shutting down the near end makes the echo thread's read end, which lets
  // join return. The descriptors are closed only then, so the thread never uses a closed one.
  ~Bare() {
    ::shutdown(fds_[0], SHUT_RDWR);
    echo_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool transition() {
    const std::string request = bj::serialize(bj::object{
        {"id", ++id_},
        {"command", "capability_run_transition"},
        {"args",
         bj::object{{"input", bj::object{{"runId", setup().run_id}, {"status", "running"}}}}}});
    std::string line;
    // The echo thread sends the request back, and from here this thread plays the receiving side:
    // it parses the line, makes the store call and builds the answer.
    if (!write_all(fds_[0], request + "\n") || !read_line(fds_[0], buffer_, line)) return false;
    const bj::value parsed = bj::parse(line);
    wc::CapabilityRunTransitionInput in;
    // Taken from the parsed line and not from setup(), so the baseline pays for decoding the
    // request as a real receiver would.
    in.run_id = std::string(parsed.at("args").at("input").at("runId").as_string());
    in.status = "running";
    auto run = wc::transition_capability_run(connection_, in);
    if (!run) return false;
    const std::string answer =
        bj::serialize(bj::object{{"id", id_},
                                 {"ok", true},
                                 {"value", bj::object{{"id", run->id}, {"status", run->status}}}});
    // The answer makes the same trip and is read back but not parsed. True therefore means that
    // the store took the transition and both lines came back.
    return write_all(fds_[0], answer + "\n") && read_line(fds_[0], buffer_, line);
  }

 private:
  nuvra::storage::Connection connection_;
  int fds_[2] = {-1, -1};
  std::thread echo_;
  // Kept from one read to the next on the near end; the echo thread has its own buffer for the far
  // end.
  std::string buffer_;
  int id_ = 0;
};

void BM_TransitionThroughTheChannel(benchmark::State& state) {
  // Built before the loop, so starting the process and connecting to it are not timed.
  Desktop desktop;
  for (auto _ : state) {
    if (!desktop.transition()) {
      state.SkipWithError("transition failed");
      break;
    }
  }
}
// The work is done in another process, whose CPU time would not show in this one's; wall time
// covers the whole exchange.
BENCHMARK(BM_TransitionThroughTheChannel)->UseRealTime();

void BM_StoreCallAndBareLines(benchmark::State& state) {
  Bare bare;
  for (auto _ : state) {
    if (!bare.transition()) {
      // SkipWithError only marks the run as failed; the break is what leaves the loop.
      state.SkipWithError("transition failed");
      break;
    }
  }
}
BENCHMARK(BM_StoreCallAndBareLines)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  setup();
  if (!bench_paired::run_benchmarks(argc, argv)) return 0;
  bool failed = false;
  Desktop desktop;
  // Destroyed in reverse order on return: Bare joins its thread first, then Desktop kills and
  // reaps its child.
  Bare bare;
  bench_bare::print_overhead("capability_run_transition: channel vs store call + bare lines",
                             bench_paired::paired_ratio([&] { failed |= !desktop.transition(); },
                                                        [&] { failed |= !bare.transition(); }, 21,
                                                        std::chrono::milliseconds(100)));
  // The ratio is printed even after a failed transition, so the exit code is what tells whether it
  // can be used.
  return failed ? 1 : 0;
}
