// Running and reaping child programs in tests.
#include "testing/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/time_scale.h"

namespace nuvra::testing {

// Builds all strings and pointer arrays ahead of time, so that a child made by fork() can call
// run() without allocating. In a program with several threads, another thread may hold the
// allocator's lock at the fork, and the child would then wait for it for good.
PreparedExec::PreparedExec(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& set,
                           const std::vector<std::string>& unset) {
  args_.reserve(args.size() + 1);
  args_.push_back(program);
  args_.insert(args_.end(), args.begin(), args.end());
  // Compares the name alone: "PATH=/bin" is looked up as "PATH". Inherited entries that `set`
  // names are left out, as a second entry of the same name would make the result of getenv depend
  // on order.
  const auto replaced = [&](std::string_view entry) {
    const std::string name(entry.substr(0, entry.find('=')));
    return set.contains(name) || std::find(unset.begin(), unset.end(), name) != unset.end();
  };
  for (char** e = environ; *e; ++e) {
    if (!replaced(*e)) environment_.emplace_back(*e);
  }
  // Added after the filtering, so a name in both `set` and `unset` ends up set.
  for (const auto& [name, value] : set) environment_.push_back(name + "=" + value);
  // Both lists are complete: the pointers into their strings stay put from here on.
  for (std::string& a : args_) argv_.push_back(a.data());
  // execve finds the end of each array by its null pointer.
  argv_.push_back(nullptr);
  for (std::string& e : environment_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

// Returns in no case. The program is used as a path, without a search of PATH. When execve fails,
// _exit skips the exit handlers and stream buffers copied from the parent, and 127 is the shell's
// code for a command that was not found.
void PreparedExec::run() const {
  ::execve(argv_[0], argv_.data(), envp_.data());
  ::_exit(127);
}

void exec_program(const std::string& program, const std::vector<std::string>& args) {
  PreparedExec(program, args).run();
}

// Returns the child's pid, or -1 when the fork failed; the caller must reap the child.
pid_t spawn_program_logged(const std::string& program, const std::vector<std::string>& args,
                           const std::string& log) {
  // Prepared before the fork, because the child must not allocate.
  const PreparedExec exec(program, args);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Appending lets several children share one log. The copies dup2 makes do not inherit
  // close-on-exec, so stdout and stderr stay open in the program while this descriptor goes away.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) ::_exit(127);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  exec.run();
}

pid_t spawn_program_logged_in(const std::string& program, const std::vector<std::string>& args,
                              const std::string& log, const std::string& cwd) {
  const PreparedExec exec(program, args);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The log is opened before the change of folder, so a relative log path refers to the parent's
  // folder, while a relative program path is resolved in `cwd`.
  if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  exec.run();
}

namespace {

// One byte from `fd` before `deadline`: false when its writers closed it first or time ran out.
bool read_ready_byte(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // The time left is computed anew on each pass, so interrupted polls do not stretch the deadline.
  for (auto left = deadline - std::chrono::steady_clock::now(); left.count() > 0;
       left = deadline - std::chrono::steady_clock::now()) {
    // Rounded up: with 0.4 ms left the cast gives 0, and poll would give up at once instead of
    // waiting 1 ms.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
    const int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0 && errno == EINTR) continue;
    char byte = 0;
    // When all writers have closed, poll also reports the descriptor, but read returns 0, which
    // gives false.
    return n == 1 && ::read(fd, &byte, 1) == 1;
  }
  return false;
}

}  // namespace

// Starts the probe with the write end of a pipe and waits for the byte that say_probe_ready()
// writes. When `pid` is positive the caller must reap the child, even if `ready` is false.
StartedProbe start_ready_probe(const std::string& program, const std::vector<std::string>& args,
                               const std::string& log,
                               const std::map<std::string, std::string>& set,
                               const std::vector<std::string>& unset) {
  StartedProbe started;
  int ready[2];
  // Close-on-exec, so no child another thread starts holds the write end; the probe's own
  // copy is made inheritable in the child alone.
  if (::pipe2(ready, O_CLOEXEC) != 0) return started;
  std::map<std::string, std::string> environment = set;
  // The child has the same descriptor numbers after the fork, so the number can be put in its
  // environment beforehand.
  environment[kProbeReadyFd] = std::to_string(ready[1]);
  const PreparedExec exec(program, args, environment, unset);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::fcntl(ready[1], F_SETFD, 0) != 0) ::_exit(127);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    exec.run();
  }
  ::close(ready[1]);
  started.pid = pid;
  // The parent has closed its write end by now. A probe that exits before it is ready therefore
  // closes the last one, and the wait ends without using up its 60 seconds.
  if (pid > 0) {
    started.ready =
        read_ready_byte(ready[0], std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60)));
    if (!started.ready) ::kill(pid, SIGKILL);
  }
  ::close(ready[0]);
  return started;
}

namespace {

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: a child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

int wait_exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return exit_code_of(status);
}

// Asks with SIGTERM, polls until the grace period is over, then uses SIGKILL. The child is reaped
// on the way, so its pid must not be waited for again.
int stop_program(pid_t pid, std::chrono::milliseconds grace) {
  if (::kill(pid, SIGTERM) != 0) return wait_exit_code(pid);
  const auto deadline = std::chrono::steady_clock::now() + scaled(grace);
  int status = 0;
  while (true) {
    // WNOHANG returns 0 while the child still runs, which keeps the loop able to check its
    // deadline.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Usually 137, but a child that exited just before the kill still gives its own code.
      return wait_exit_code(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_of(status);
}

bool kill_probe_rounds(const std::string& program, const std::string& log_dir, int rounds,
                       unsigned seed) {
  // The seed fixes the sequence of delays, so a failing run can be repeated with the same ones.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(5, 400);
  for (int round = 0; round < rounds; ++round) {
    const std::string log = log_dir + "/probe-" + std::to_string(round) + ".log";
    const pid_t probe = spawn_program_logged(program, {}, log);
    if (probe <= 0) return false;
    if (round == 0) {
      // The first round runs until one piece of work is done, so the caller has one to check.
      const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(120));
      while (std::chrono::steady_clock::now() < deadline) {
        // Opened again on each pass to read the log from its start, so a word written in two parts
        // is still found.
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("done ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    }
    ::kill(probe, SIGKILL);
    // The status is not looked at, since the kill is the expected end. Reaping here means the
    // probe is gone before the next round starts.
    int status = 0;
    ::waitpid(probe, &status, 0);
  }
  return true;
}

namespace {

// Set in a child start_test_child or race_in_children started.
constexpr const char* kTestChild = "NUVRA_TEST_CHILD";
// "<release descriptor>,<answer descriptor>" in a child race_in_children started.
constexpr const char* kRaceChildFds = "NUVRA_TEST_RACE_CHILD_FDS";
// The child runs its one test alone, whatever share or report file CTest gave the parent.
const std::vector<std::string> kParentTestRun = {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS",
                                                 "GTEST_SHARD_STATUS_FILE", "GTEST_OUTPUT",
                                                 "XML_OUTPUT_FILE"};

// Empty when the link cannot be read.
std::string this_program() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

// Runs this same test binary again, limited to one test. That test must call say_probe_ready(), or
// the start counts as failed and the child is killed.
StartedProbe start_test_child(const std::string& child_test, const std::string& log,
                              const std::map<std::string, std::string>& set) {
  std::map<std::string, std::string> environment = set;
  // Written after the copy, so an entry in `set` cannot replace it.
  environment[kTestChild] = "1";
  return start_ready_probe(this_program(), {"--gtest_filter=" + child_test}, log, environment,
                           kParentTestRun);
}

// Each child sends a ready byte on its own answer pipe, then blocks on the shared release pipe
// until all are ready. Its answer follows on the same answer pipe. The test named must call
// answer_race(), which is the child's side of this exchange.
std::vector<std::string> race_in_children(int count, const std::string& child_test,
                                          const std::string& log,
                                          const std::map<std::string, std::string>& set) {
  // Close-on-exec, so no child another thread starts holds an end; each child's own two are
  // made inheritable in that child alone.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return {};
  const std::string program = this_program();
  // Each child's pid with the read end of its answer pipe.
  std::vector<std::pair<pid_t, int>> children;
  bool failed = program.empty();
  for (int i = 0; i < count && !failed; ++i) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) {
      failed = true;
      break;
    }
    std::map<std::string, std::string> environment = set;
    environment[kTestChild] = "1";
    // With descriptors 5 and 8 this is "5,8", the form answer_race() takes apart.
    environment[kRaceChildFds] = std::to_string(go[0]) + "," + std::to_string(answer[1]);
    const PreparedExec exec(program, {"--gtest_filter=" + child_test}, environment, kParentTestRun);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || ::fcntl(go[0], F_SETFD, 0) != 0 || ::fcntl(answer[1], F_SETFD, 0) != 0) {
        ::_exit(127);
      }
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      exec.run();
    }
    ::close(answer[1]);
    // The parent's copy of the write end is closed by now; while it stayed open, reading the
    // answer would not reach its end.
    if (pid < 0) {
      ::close(answer[0]);
      failed = true;
      break;
    }
    children.emplace_back(pid, answer[0]);
  }
  // Every child has finished its start-up before any is released, so the race is their work.
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
  // One deadline serves all the children, and after the first failure the rest are not waited for.
  for (const auto& [pid, fd] : children) {
    if (!failed) failed = !read_ready_byte(fd, deadline);
  }
  // One byte each releases the children together; after a failure, closing the pipe ends
  // those already waiting instead, and the others are killed.
  if (!failed) {
    // Each child reads a single byte, so three children need "ggg"; with fewer, one would stay
    // blocked.
    const std::string release(static_cast<std::size_t>(count), 'g');
    failed = ::write(go[1], release.data(), release.size()) != static_cast<ssize_t>(count);
  }
  ::close(go[1]);
  ::close(go[0]);
  std::vector<std::string> answers;
  for (const auto& [pid, fd] : children) {
    if (failed) ::kill(pid, SIGKILL);
    std::string said;
    char buffer[512];
    // The ready byte was taken earlier, so only the text of the answer is left. The loop ends when
    // the child closes its end or exits.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      said.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    // Answers are in the order the children were started, not the order they finished.
    answers.push_back(std::move(said));
  }
  // The children have been reaped by this point in either case; partial answers are dropped.
  if (failed) return {};
  return answers;
}

// Only the presence of the variable counts, not its value.
bool in_test_child() { return std::getenv(kTestChild) != nullptr; }

// Does nothing in a process that race_in_children() did not start, so the test that calls it can
// also run in an ordinary run.
void answer_race(const std::function<std::string()>& body) {
  const char* fds = std::getenv(kRaceChildFds);
  if (fds == nullptr) return;
  const std::string_view text(fds);
  const std::size_t comma = text.find(',');
  int go = -1;
  int answer = -1;
  // For "5,8" the comma is at 1, so `go` becomes 5 and `answer` 8. Nothing is written unless both
  // numbers can be read.
  if (comma == std::string_view::npos ||
      std::from_chars(text.data(), text.data() + comma, go).ec != std::errc() ||
      std::from_chars(text.data() + comma + 1, text.data() + text.size(), answer).ec !=
          std::errc()) {
    return;
  }
  char byte = 0;
  // A race called off closes the release pipe instead: nothing is run then.
  if (::write(answer, "r", 1) == 1 && ::read(go, &byte, 1) == 1) {
    const std::string said = body();
    // A pipe may take only part of a long answer at a time, so the rest is sent in further writes.
    // The close afterwards marks the end for the parent.
    for (std::size_t done = 0; done < said.size();) {
      const ssize_t n = ::write(answer, said.data() + done, said.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(answer);
  ::close(go);
}

}  // namespace nuvra::testing
