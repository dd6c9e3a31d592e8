// Child processes over posix_spawn; the child leads its own process group, which ends with
// this process.
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/child_lifeline.h"
#include "platform/environment.h"

// Runs programs through posix_spawn and returns a move-only handle that owns the child's pid and
// the parent's end of its standard-input pipe. spawn_child collects the file actions, environment
// and arguments, starts the program as leader of a new process group and ties that group to the
// lifeline. The handle is then polled with try_wait or blocked on with wait; whichever reaps the
// child records its status and releases the group. terminate only sends the signal, so a wait must
// follow it to reap the child.
extern char** environ;

namespace nuvra::platform {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      reaped_(other.reaped_),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The pipe held so far is closed before its number is overwritten; otherwise the descriptor
    // would leak and the old child would not see end of input.
    close_stdin();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_stdin(); }

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Result<bool> ChildProcess::try_wait() {
  // Once reaped, the pid may belong to another process, so the stored result answers and waitpid
  // is not asked again.
  if (reaped_) return true;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done < 0) return fail(system_message(errno));
  if (done == 0) return false;
  reaped_ = true;
  status_ = status;
  release_child_group(pid_);
  return true;
}

Status ChildProcess::terminate() {
  if (reaped_) return ok();
  // The positive pid signals the leader alone, not the rest of its group.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(system_message(errno));
  return ok();
}

Status ChildProcess::wait() {
  if (reaped_) return ok();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(system_message(errno));
  }
  reaped_ = true;
  status_ = status;
  release_child_group(pid_);
  return ok();
}

std::string ChildProcess::exit_status_text() const {
  if (!reaped_) return {};
  // A child killed by terminate reads "signal: 9".
  if (WIFSIGNALED(status_)) return "signal: " + std::to_string(WTERMSIG(status_));
  return "exit status: " + std::to_string(WEXITSTATUS(status_));
}

Result<ChildProcess> spawn_child(const ChildSpec& spec) {
  int in[2] = {-1, -1};
  // Close-on-exec keeps the child from inheriting the write end, which would stop it from ever
  // seeing end of input; the dup2 copy on descriptor 0 stays open.
  if (spec.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) return fail(system_message(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else if (spec.null_input) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (spec.null_output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group number, so the pid can be passed to
  // tie_child_group.
  posix_spawnattr_setpgroup(&attributes, 0);

  // If spec.env names a variable twice, the first pair wins, as the map does not replace an
  // existing key.
  std::map<std::string, std::string> overrides(spec.env.begin(), spec.env.end());
  std::vector<std::string> env_text;
  auto environment = lock_environment();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (!overrides.contains(name)) env_text.emplace_back(text);
  }
  environment.unlock();
  for (const auto& [name, value] : overrides) env_text.push_back(name + "=" + value);
  // Pointers are taken only once env_text is complete, because its growth could move the strings.
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = spec.program.string();
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spec.stdin_pipe) ::close(in[0]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    if (spec.stdin_pipe) ::close(in[1]);
    return fail(system_message(spawned));
  }
  tie_child_group(pid);
  return ChildProcess(pid, spec.stdin_pipe ? in[1] : -1);
}

}  // namespace nuvra::platform
