// Test support for tests that run programs as child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/probe_ready.h"

namespace nuvra::testing {

// A program's command line and environment, made before a fork: until it execs, a forked child
// of a threaded test may only make async-signal-safe calls (an allocation there can wait forever
// on an allocator lock another thread held at the fork, as the sanitizers' allocator does).
class PreparedExec {
 public:
  // This process's environment with `set` put in and `unset` taken out.
  PreparedExec(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& set = {},
               const std::vector<std::string>& unset = {});
  PreparedExec(const PreparedExec&) = delete;
  PreparedExec& operator=(const PreparedExec&) = delete;

  // In the forked child: replaces it with the program (argv[0] is the program), or ends it
  // with 127 when that fails.
  [[noreturn]] void run() const;

 private:
  std::vector<std::string> args_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// In a forked child: replaces it with `program` and `args` (argv[0] is the program), or ends
// it with 127 when that fails. It allocates: a test with other threads running prepares a
// PreparedExec before the fork instead.
[[noreturn]] void exec_program(const std::string& program, const std::vector<std::string>& args);

// Starts `program` with `args` in a child whose output and errors are appended to `log`; -1
// when the fork fails.
pid_t spawn_program_logged(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log);

// The same, started in the folder `cwd`.
pid_t spawn_program_logged_in(const std::string& program, const std::vector<std::string>& args,
                              const std::string& log, const std::string& cwd);

// Waits for `pid`: its exit code, 128 + the signal that ended it, or -1.
int wait_exit_code(pid_t pid);

// Ends `pid` as a user would: SIGTERM, then SIGKILL when it is still there after `grace`
// (stretched by the build's time scale); what wait_exit_code says. A program that exits lets
// its sanitizer check what it leaves behind, which a SIGKILL never does.
int stop_program(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(20));

// Starts `program` `rounds` times, logging round N to `<log_dir>/probe-N.log`, and kills each
// with SIGKILL: the first round once its log holds "done " (at most 120 s), the others after a
// pause of 5 to 400 ms drawn from `seed`. False when a start fails.
bool kill_probe_rounds(const std::string& program, const std::string& log_dir, int rounds,
                       unsigned seed);

// A probe program a test kills at chosen moments: its start-up (loading, migrations, opening
// the database) must not use up the time the kill is aimed at, so the probe says when its work
// begins by writing one byte to the descriptor named in kProbeReadyFd (say_probe_ready).

struct StartedProbe {
  pid_t pid = -1;      // -1 when the pipe or the fork failed
  bool ready = false;  // false when it ended or closed the descriptor first, or took over a minute
};

// Starts `program` with `args`, `set` put in the environment and `unset` taken out, its output
// and errors appended to `log`, and returns once it is ready. A probe that is not ready by then
// is killed; either way the caller reaps it.
StartedProbe start_ready_probe(const std::string& program, const std::vector<std::string>& args,
                               const std::string& log,
                               const std::map<std::string, std::string>& set = {},
                               const std::vector<std::string>& unset = {});

// Starts the test `child_test` of this program (`--gtest_filter=<child_test>`) as a probe
// (start_ready_probe): work a test kills at chosen moments, run by a fresh process of the test
// program instead of a forked child. `set` is put in its environment.
StartedProbe start_test_child(const std::string& child_test, const std::string& log,
                              const std::map<std::string, std::string>& set = {});

// Runs the test `child_test` of this program (`--gtest_filter=<child_test>`) in `count` child
// processes, with `set` put in their environment and their output appended to `log`, and
// releases them at the same moment once each has said it is ready (answer_race); each child's
// answer text, in the order they were started ("" for a child that could not answer). Empty
// when a pipe or a start fails or a child is not ready within a minute.
std::vector<std::string> race_in_children(int count, const std::string& child_test,
                                          const std::string& log,
                                          const std::map<std::string, std::string>& set = {});

// Whether this process is a child start_test_child or race_in_children started (its child test
// skips otherwise).
bool in_test_child();

// In such a child, once its own set-up is done: says it is ready, waits for the release, runs
// `body` and hands its text back as the child's answer.
void answer_race(const std::function<std::string()>& body);

}  // namespace nuvra::testing
