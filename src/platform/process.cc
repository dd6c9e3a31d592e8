// The Linux spawner (posix_spawn into a new process group that ends with this process, output
// through pipes) and the stand-ins of the Windows process tools, answered from /proc.
#include "platform/process.h"

#include "platform/host_processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "platform/child_lifeline.h"
#include "platform/environment.h"
#include "platform/override.h"
#include "platform/package_managers.h"
#include "platform/task_scheduler.h"
#include "platform/tcp_listener_table.h"
#include "utils/text.h"

// Starts programs, collects their output and answers questions about running processes.
// PosixSpawner builds the child's variables, then either computes a tool's answer in this process
// (StandinToolChild) or finds the program in the child's PATH and starts it (PosixChild). Both are
// ChildProcess objects, so run_captured can drain the two output streams on detached threads while
// it polls for the end or the deadline. In PosixChild one mutex covers the stored status, the
// reaping and the kill, because a pid belongs to the child only until it is reaped. The process
// queries read /proc afresh on each call, so an answer may be out of date by the time it is used.
extern char** environ;

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

// Joins the system's message and its number: ENOENT gives "No such file or directory (os error
// 2)". The number is passed in, so callers can save errno before a cleanup call changes it.
std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Changes only the bytes A to Z, whatever the locale, so the bytes of UTF-8 text beyond ASCII pass
// through untouched.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "tasklist.exe" and "TaskList" both name "tasklist"; paths never name a Windows tool.
std::string windows_tool_name(std::string_view program) {
  // An empty name matches no tool, so a program given by path is run as a real program even if its
  // file is called "tasklist".
  if (program.find('/') != std::string_view::npos) return {};
  std::string name = lower_ascii(program);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// Only `text` is lowered, so `suffix` must already be in lower case or nothing matches.
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         lower_ascii(text.substr(text.size() - suffix.size())) == suffix;
}

// The regular-file test is needed because folders usually carry execute bits too and would pass
// the access check alone. Links are followed, so a link to a program counts.
bool is_executable_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Streams to the end instead of asking for the size first, since /proc files report a size of 0.
// An unreadable file and an empty one both give "", which callers take as "no data".
std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Resets the variable to -1, so a second call on it does nothing and cannot close a number that
// has since been given to another file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A started program. It owns the parent's pipe ends until a take_ call hands one over, and it owns
// the duty to reap the pid exactly once, through try_wait, wait or the destructor.
class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int in, int out, int err, bool tied)
      : pid_(pid), in_(in), out_(out), err_(err), tied_(tied) {}
  ~PosixChild() override {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    // A child nobody waited for is reaped here so it never lingers as a zombie.
    if (!status_) {
      int raw = 0;
      // Zero means the child is still running. The destructor must not block on it, so a detached
      // thread does the waiting with copies of the pid and the flag, because this object is gone
      // by then. Any other result means there is nothing left to wait for, and the group is
      // released right here.
      if (::waitpid(pid_, &raw, WNOHANG) == 0) {
        std::thread([pid = pid_, tied = tied_] {
          int st = 0;
          while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
          }
          if (tied) release_child_group(pid);
        }).detach();
        return;
      }
    }
    reaped();
  }

  int pid() const override { return pid_; }
  // Hands the descriptor to the caller, who must close it. The member becomes -1, so the
  // destructor leaves it alone and a second take gets -1.
  int take_stdout() override { return std::exchange(out_, -1); }
  int take_stderr() override { return std::exchange(err_, -1); }
  int take_stdin() override { return std::exchange(in_, -1); }

  // One thread may wait while another ends the child: the status is kept under the lock, and a
  // waiter reaps only under it, so `kill` never signals a pid the system has handed on.
  Result<std::optional<ExitStatus>> try_wait() override {
    std::lock_guard lock(mutex_);
    // Once reaped, the pid may belong to another process, so later calls answer from the stored
    // status and do not ask the system again.
    if (status_) return status_;
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(os_error_text(errno));
    // No status yet: an empty optional says the child is still running, which differs from an
    // error.
    if (got == 0) return std::optional<ExitStatus>();
    status_ = decode(raw);
    reaped();
    return status_;
  }

  Result<ExitStatus> wait() override {
    {
      // The lock is held just for this look. Keeping it through the blocking wait below would stop
      // `kill` from another thread from ever ending the child being waited for.
      std::lock_guard lock(mutex_);
      if (status_) return *status_;
    }
    // Waits for the end without reaping: the child stays a zombie, its pid still its own.
    siginfo_t info{};
    int waited;
    do {
      waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (waited < 0 && errno == EINTR);
    // Saved at once, because taking the lock or later calls may overwrite errno.
    const int wait_error = errno;
    std::lock_guard lock(mutex_);
    // Checked before the wait error: if another thread's try_wait reaped the child in the
    // meantime, waitid may have failed with "no such child" although the status is known.
    if (status_) return *status_;
    if (waited < 0) return fail(os_error_text(wait_error));
    int raw = 0;
    pid_t got;
    do {
      // Does not block for long: waitid has already seen the end, and the child has stayed a
      // zombie that this call now removes.
      got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(os_error_text(errno));
    status_ = decode(raw);
    reaped();
    return *status_;
  }

  Status kill() override {
    std::lock_guard lock(mutex_);
    // An ended and reaped child counts as success. Signalling here could hit an unrelated process
    // that received the same pid.
    if (status_) return ok();
    // The child leads its own group, so this also ends what it started and left in it.
    if (::kill(-pid_, SIGKILL) != 0 && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH) {
      return fail(os_error_text(errno));
    }
    return ok();
  }

 private:
  // Gives up the tie to this process's lifetime at most once, as the exchange clears the flag.
  // Call it only after the child has been reaped or is known to be gone.
  void reaped() {
    if (std::exchange(tied_, false)) release_child_group(pid_);
  }

  // Splits the raw wait value: a program that returns 3 gives code 3 and no signal, one ended by
  // SIGKILL gives no code and signal 9. Callers can therefore tell "failed" from "was killed".
  static ExitStatus decode(int raw) {
    if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw)};
    if (WIFSIGNALED(raw)) return ExitStatus{std::nullopt, WTERMSIG(raw)};
    return ExitStatus{};
  }

  pid_t pid_;
  int in_;
  int out_;
  int err_;
  // True while the child's group is still tied to this process and a release is owed.
  bool tied_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;
};

// A stand-in tool: its answer is computed in this process and fed through socket pairs, so
// readers see it exactly as they would a child's output.
class StandinToolChild final : public ChildProcess {
 public:
  StandinToolChild(ToolOutput output, bool capture) : exit_code_(output.exit_code) {
    // Without capture nobody reads the answer, so no sockets or thread are made and the tool
    // counts as ended at once.
    if (!capture) {
      done_ = true;
      return;
    }
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) != 0) {
      close_fd(out[0]);
      close_fd(out[1]);
      done_ = true;
      return;
    }
    out_ = out[0];
    err_ = err[0];
    // The writer gets its own copy of the text and the far ends of both pairs. A socket buffer is
    // limited, so sending a long answer from the constructor would block before the caller had a
    // descriptor to read. Standard output goes first: error text arrives after it has been
    // accepted in full.
    writer_ = std::thread([this, o = out[1], e = err[1], text = std::move(output)]() mutable {
      send_all(o, text.out);
      send_all(e, text.err);
      // Closing the far ends gives the readers their end of file; without it they would wait for
      // more output.
      close_fd(o);
      close_fd(e);
      done_ = true;
    });
  }
  ~StandinToolChild() override {
    // Closing comes before the join: it makes a send that is blocked on a full buffer fail, so the
    // writer can finish. An end that was already taken must be read or closed by its new owner, or
    // the join waits for it.
    close_fd(out_);
    close_fd(err_);
    if (writer_.joinable()) writer_.join();
  }

  // There is no process behind the answer, so 0 stands for "none". The signalling helpers below
  // refuse 0.
  int pid() const override { return 0; }
  int take_stdout() override { return std::exchange(out_, -1); }
  int take_stderr() override { return std::exchange(err_, -1); }
  Result<std::optional<ExitStatus>> try_wait() override {
    if (!done_) return std::optional<ExitStatus>();
    return std::optional<ExitStatus>(ExitStatus{exit_code_});
  }
  Result<ExitStatus> wait() override {
    // Returns once the whole answer is sent, so a caller that took the descriptors must drain them
    // from another thread or before this call if the answer may exceed the socket buffer.
    if (writer_.joinable()) writer_.join();
    return ExitStatus{exit_code_};
  }
  Status kill() override { return ok(); }

 private:
  static void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
      // MSG_NOSIGNAL turns a closed reader into an error return instead of a SIGPIPE that could
      // end this process. The loop handles partial sends by dropping what was accepted.
      const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int exit_code_;
  int out_ = -1;
  int err_ = -1;
  std::atomic<bool> done_{false};
  std::thread writer_;
};

// Starts from this process's variables, or from none with clear_env, and applies the request on
// top: a value sets or replaces a variable, an absent value removes it. The map leaves one entry
// per name, in sorted order.
std::vector<std::string> build_environment(const SpawnRequest& request) {
  std::map<std::string, std::string> vars;
  if (!request.clear_env) {
    // The lock covers the walk because a concurrent change of the environment could move or free
    // the strings being read.
    auto lock = lock_environment();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : request.env) {
    if (value) {
      vars.insert_or_assign(name, *value);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The PATH the child will see, not this process's, so a request that replaces PATH also changes
// where its program is looked for. Without one the result is empty, and only a program given with
// a slash can be found.
std::string child_path_value(const std::vector<std::string>& env) {
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return {};
}

class PosixSpawner final : public ProcessSpawner {
 public:
  Result<std::unique_ptr<ChildProcess>> spawn(const SpawnRequest& request) override {
    std::vector<std::string> env = build_environment(request);
    const std::string path_value = child_path_value(env);
    if (is_standin_tool(request.program)) {
      return std::unique_ptr<ChildProcess>(std::make_unique<StandinToolChild>(
          run_standin_tool(request.program, request.args, path_value), request.capture_output));
    }

    std::string program = request.program;
    std::vector<std::string> args = request.args;
    // cmd /c runs its script with the host shell.
    if (windows_tool_name(program) == "cmd") {
      program = "/bin/sh";
      // The shell takes its script after "-c", so {"/c", "echo hi"} becomes /bin/sh -c "echo hi".
      // Other arguments pass unchanged.
      if (!args.empty() && lower_ascii(args[0]) == "/c") args[0] = "-c";
    }
    std::optional<fs::path> resolved = find_program(program, path_value);
    if (!resolved) return fail(os_error_text(ENOENT));

    // The arrays hold pointers into `program`, `args` and `env`, so those strings must stay alive
    // and unmodified until posix_spawn returns. The program sees its requested name as argv[0],
    // while the resolved path is what gets executed.
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Can run at any stage: ends that were never opened or are already closed hold -1 and are
    // skipped.
    auto close_pipes = [&] {
      for (int* p : {in, out, err}) {
        close_fd(p[0]);
        close_fd(p[1]);
      }
    };
    // A child that stops reading its input must not end this process when it is written to.
    if (request.stdin_pipe) ignore_broken_pipe_signal();
    if ((request.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
        (request.capture_output &&
         (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0))) {
      // Kept before the cleanup, whose close calls may overwrite errno.
      const int e = errno;
      close_pipes();
      return fail(os_error_text(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (request.stdin_pipe) {
      // The pipes are close-on-exec, but a descriptor made by dup2 is not, so just the copies on
      // 0, 1 and 2 survive into the program. The file actions run in the order added, so these
      // copies must come before the closing of everything from 3 up.
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // One output stream: its pipe, the caller's descriptor, this process's own, or nothing.
    auto route_output = [&](int target, int pipe_write, int given) {
      if (request.capture_output) {
        posix_spawn_file_actions_adddup2(&actions, pipe_write, target);
      } else if (given >= 0) {
        posix_spawn_file_actions_adddup2(&actions, given, target);
      } else if (!request.inherit_output) {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
      }
    };
    route_output(1, out[1], request.stdout_fd);
    route_output(2, err[1], request.stderr_fd);
    if (request.cwd) posix_spawn_file_actions_addchdir_np(&actions, request.cwd->c_str());
    // The child gets its three streams and nothing else: a descriptor another thread has open
    // (a file being written, say) must not stay open in a program that outlives the moment,
    // where it would keep the file busy for exec or hold a pipe open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group, so a kill reaches what it starts; default signal dispositions.
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, and this process ignores SIGPIPE once a pipe has
    // been used. Without the reset a child in a pipeline would not end when its reader goes away.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The signal mask is inherited as well; an empty one keeps signals blocked in the calling
    // thread from staying blocked in the child.
    posix_spawnattr_setsigmask(&attr, &no_mask);
    // Zero makes the child's own pid its group id, which is what allows kill(-pid) in PosixChild
    // and in kill_process_group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies. If this process kept the write ends open, readers of the
    // output would not see an end of file after the child ends.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    // posix_spawn returns the error number itself and does not report through errno. The child's
    // ends are closed already, so the cleanup closes the remaining ones.
    if (rc != 0) {
      close_pipes();
      return fail(os_error_text(rc));
    }
    const bool tied = !request.outlives_starter;
    if (tied) tie_child_group(pid);
    return std::unique_ptr<ChildProcess>(
        std::make_unique<PosixChild>(pid, in[1], out[0], err[0], tied));
  }
};

// ---- stand-in tools ----

struct ProcInfo {
  int pid = 0;
  std::string name;
  char state = '?';
  std::uint64_t rss_kib = 0;
  std::uint64_t start_ticks = 0;
};

// Reads name, state, start time and resident memory of one process, or nothing when its stat file
// is gone or malformed. Two files are read one after the other, so a process that ends in between
// keeps a memory figure of 0.
std::optional<ProcInfo> read_proc(int pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  const std::string stat = read_text_file(dir / "stat");
  const auto open = stat.find('(');
  // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
  // ")": "12 (a) b) S 1" has the name "a) b". Splitting the whole line at spaces would shift the
  // later fields.
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  info.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (!fields.empty()) info.state = fields[0].empty() ? '?' : fields[0][0];
  // starttime is field 22 of stat; fields[] starts at field 3.
  if (fields.size() > 19) info.start_ticks = std::strtoull(fields[19].c_str(), nullptr, 10);
  std::istringstream status(read_text_file(dir / "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) info.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return info;
}

// The purely numeric names under /proc, sorted by number. Some of these processes may have ended
// by the time a caller looks at them.
std::vector<int> all_pids() {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
      pids.push_back(std::atoi(name.c_str()));
    }
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string thousands(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come make full groups of three: for 1234567
    // that is before index 1 (6 left) and index 4 (3 left), giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Lists the matches for each name and skips switches, which start with "/". One name without a
// match makes the exit code 1, though the paths found for the others are still printed.
ToolOutput run_where(const std::vector<std::string>& args, std::string_view path_value) {
  ToolOutput result;
  bool any = false;
  bool all_found = true;
  for (const std::string& name : args) {
    if (name.starts_with("/")) continue;
    const std::vector<fs::path> found =
        command_locator().matches(name, path_value, std::numeric_limits<std::size_t>::max());
    for (const fs::path& full : found) result.out += full.string() + "\r\n";
    any = true;
    all_found = all_found && !found.empty();
  }
  if (!any || !all_found) {
    result.err = "INFO: Could not find files for the given pattern(s).\r\n";
    result.exit_code = 1;
  }
  return result;
}

ToolOutput run_tasklist(const std::vector<std::string>& args) {
  std::optional<std::uint32_t> pid_filter;
  bool bad_filter = false;
  bool header = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string flag = lower_ascii(args[i]);
    if (flag == "/nh") header = false;
    if (flag == "/fi" && i + 1 < args.size()) {
      // The filter is one argument of three words, such as "PID eq 1234". A value that is not a
      // decimal number is an error, not an empty result.
      std::istringstream filter(args[++i]);
      std::string key, op, value;
      filter >> key >> op >> value;
      if (lower_ascii(key) == "pid" && lower_ascii(op) == "eq") {
        pid_filter = parse_decimal_u32(value);
        if (!pid_filter) bad_filter = true;
      }
    }
  }
  ToolOutput result;
  if (bad_filter) {
    result.exit_code = 1;
    result.err = "ERROR: The search filter cannot be recognized.\r\n";
    return result;
  }
  std::string rows;
  for (int pid : all_pids()) {
    if (pid_filter && static_cast<std::uint32_t>(pid) != *pid_filter) continue;
    auto info = read_proc(pid);
    // The process may have ended since the listing. A zombie is left out as well, since it has
    // finished and merely waits to be reaped.
    if (!info || info->state == 'Z') continue;
    rows += fmt::format("\"{}\",\"{}\",\"Console\",\"1\",\"{} K\"\r\n", info->name, pid,
                        thousands(info->rss_kib));
  }
  // Finding nothing is reported as a message on standard output, with the exit code left alone, so
  // callers must look at the text.
  if (rows.empty()) {
    result.out = "INFO: No tasks are running which match the specified criteria.\r\n";
    return result;
  }
  if (header) result.out = "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n";
  result.out += rows;
  return result;
}

// One listener table through its size protocol: the rows, or none when it cannot be read.
template <class Row, class Read>
std::vector<Row> read_listener_rows(Read read) {
  std::uint32_t size = 0;
  std::vector<unsigned char> buffer;
  for (int attempt = 0;; ++attempt) {
    if (attempt == 4) return {};
    const std::uint32_t rc = read(buffer.empty() ? nullptr : buffer.data(), &size);
    if (rc == kNoError) break;
    if (rc != kTcpErrorInsufficientBuffer) return {};
    // The machine's table changes between the two calls; room to spare keeps a busy machine
    // from running out of attempts (which would hide every listener).
    buffer.assign(size + size / 2 + 4096, 0);
  }
  // Also covers a reader that reports success on the first call, when there is no buffer yet.
  if (buffer.size() < kTcpTableHeaderBytes) return {};
  std::uint32_t count = 0;
  std::memcpy(&count, buffer.data(), sizeof(count));
  std::vector<Row> rows;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kTcpTableHeaderBytes + static_cast<std::size_t>(i) * sizeof(Row);
    // The row count comes from the table's own data, so each row is checked against the buffer
    // before it is copied. memcpy is used because the bytes need not be aligned for Row.
    if (at + sizeof(Row) > buffer.size()) break;
    Row row;
    std::memcpy(&row, buffer.data() + at, sizeof(row));
    rows.push_back(row);
  }
  return rows;
}

// Swaps the two low bytes, which hold the port in network order: 8080 is 0x1F90, stored as 0x901F,
// and (0x1F << 8) | 0x90 gives 0x1F90 again. The upper 16 bits are ignored.
unsigned host_port(std::uint32_t network_port) {
  return ((network_port & 0xff) << 8) | ((network_port >> 8) & 0xff);
}

// netstat -ano's listening rows, IPv4 first, then IPv6 as "[addr%scope]:port".
ToolOutput run_netstat() {
  ToolOutput result;
  result.out =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State  "
      " "
      "        PID\r\n";
  const TcpListenerTable& table = tcp_listener_table();
  for (const TcpRowOwnerPid& row :
       read_listener_rows<TcpRowOwnerPid>([&](void*buffer, std::uint32_t*size) {
         return table.get_extended_tcp_table(buffer, size);
       })) {
    const auto* a = reinterpret_cast<const unsigned char*>(&row.local_addr);
    const std::string local =
        fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], host_port(row.local_port));
    result.out += fmt::format("  TCP    {:<23}{:<23}{:<16}{}\r\n", local, "0.0.0.0:0", "LISTENING",
                              row.owning_pid);
  }
  for (const Tcp6RowOwnerPid& row :
       read_listener_rows<Tcp6RowOwnerPid>([&](void*buffer, std::uint32_t*size) {
         return table.get_extended_tcp6_table(buffer, size);
       })) {
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, row.local_addr.data(), text, sizeof(text)) == nullptr) continue;
    std::string local = std::string("[") + text;
    // The scope matters for link-local addresses, where it names the interface: "[fe80::1%2]:80".
    // Zero means no scope and is not printed.
    if (row.local_scope_id != 0) local += fmt::format("%{}", row.local_scope_id);
    local += fmt::format("]:{}", host_port(row.local_port));
    result.out += fmt::format("  TCP    {:<23}{:<23}{:<16}{}\r\n", local, "[::]:0", "LISTENING",
                              row.owning_pid);
  }
  return result;
}

// CreationDate in WMI's form, "yyyymmddHHMMSS.ffffff+000" (UTC).
std::string wmi_creation_date(std::uint64_t start_ticks) {
  std::uint64_t boot = 0;
  std::istringstream stat(read_text_file("/proc/stat"));
  std::string line;
  while (std::getline(stat, line)) {
    if (line.starts_with("btime ")) boot = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t per_second = ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
  const std::time_t started = static_cast<std::time_t>(boot + start_ticks / per_second);
  // The ticks that do not fill a whole second become microseconds. At 100 ticks a second, 12345
  // ticks are 123 seconds and 45 ticks, so the fraction is 45 * 1000000 / 100 = 450000.
  const std::uint64_t micros = (start_ticks % per_second) * 1000000 / per_second;
  std::tm tm{};
  ::gmtime_r(&started, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:06}+000", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

ToolOutput run_wmic(const std::vector<std::string>& args) {
  ToolOutput result;
  std::optional<std::uint32_t> pid;
  for (const std::string& arg : args) {
    const std::string lower = lower_ascii(arg);
    // The pid is taken from an argument of the form "processid=1234", in any case; 10 is the
    // length of "processid=". The other arguments do not affect the answer.
    if (lower.starts_with("processid=")) pid = parse_decimal_u32(lower.substr(10));
  }
  std::optional<ProcInfo> info;
  if (pid) info = read_proc(static_cast<int>(*pid));
  if (!info || info->state == 'Z') {
    result.err = "No Instance(s) Available.\r\n";
    return result;
  }
  // One byte is held back from gethostname, so the zeroed array stays terminated even if the name
  // is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  result.out = fmt::format("\r\nNode,CreationDate,WorkingSetSize\r\n{},{},{}\r\n", host,
                           wmi_creation_date(info->start_ticks), info->rss_kib * 1024);
  return result;
}

ToolOutput run_taskkill(const std::vector<std::string>& args) {
  bool tree = false;
  bool force = false;
  std::vector<std::string> pids;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string flag = lower_ascii(args[i]);
    if (flag == "/t") tree = true;
    if (flag == "/f") force = true;
    if (flag == "/pid" && i + 1 < args.size()) pids.push_back(args[++i]);
  }
  ToolOutput result;
  const int signal_number = force ? SIGKILL : SIGTERM;
  for (const std::string& text : pids) {
    const auto pid = parse_decimal_u32(text);
    if (!pid || *pid == 0 || !process_alive(*pid)) {
      result.err += fmt::format("ERROR: The process \"{}\" not found.\r\n", text);
      result.exit_code = 128;
      continue;
    }
    // The descendants are collected before any signal is sent: once the parent ends, its children
    // get a new parent and could no longer be found from this pid.
    if (tree) {
      std::vector<int> below = process_descendants(static_cast<int>(*pid));
      // Deepest first, so no child is orphaned to init before it is reached.
      for (auto it = below.rbegin(); it != below.rend(); ++it) ::kill(*it, signal_number);
    }
    ::kill(static_cast<pid_t>(*pid), signal_number);
    result.out += fmt::format("SUCCESS: The process with PID {} has been terminated.\r\n", *pid);
  }
  return result;
}

}  // namespace

namespace {

// One output pipe: the reader thread owns the descriptor and appends to the shared buffer;
// the caller takes the buffer once the process has ended.
struct PipeCollector {
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::string buffer;
  bool finished = false;
};

// Starts a detached thread that drains `fd` and closes it. The state is shared, so the thread can
// outlive a caller that gave up waiting. A negative descriptor means there is no pipe, and the
// state counts as finished at once.
std::shared_ptr<PipeCollector> start_pipe_reader(int fd) {
  auto state = std::make_shared<PipeCollector>();
  if (fd < 0) {
    state->finished = true;
    return state;
  }
  std::thread([state, fd] {
    char chunk[kCaptureReadChunk];
    for (;;) {
      // The read happens outside the lock, so a silent pipe does not keep the caller from taking
      // what has arrived. A read error ends the loop just as the end of the file does.
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(state->mutex);
      state->buffer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->finished_cv.notify_all();
  }).detach();
  return state;
}

// Waits for the reader until `limit` and takes what it holds; true when it had finished.
bool collect_pipe_output(PipeCollector& pipe, std::chrono::steady_clock::time_point limit,
                         std::string& out) {
  std::unique_lock lock(pipe.mutex);
  pipe.finished_cv.wait_until(lock, limit, [&] { return pipe.finished; });
  out = std::move(pipe.buffer);
  // A moved-from string has unspecified content, and the reader may still append to it, so it is
  // put into a known state while the lock is held.
  pipe.buffer.clear();
  return pipe.finished;
}

}  // namespace

std::expected<CapturedRun, CaptureFailure> run_captured(
    const SpawnRequest& request, std::optional<std::chrono::milliseconds> timeout) {
  return run_captured(request, timeout, {});
}

// Runs a program to its end and returns its status and output. Both pipes are drained while it
// runs; otherwise a child that fills one would block and not end. On a timeout the child and its
// group are killed and the output is dropped.
std::expected<CapturedRun, CaptureFailure> run_captured(
    const SpawnRequest& request, std::optional<std::chrono::milliseconds> timeout,
    const std::function<void(int pid)>& on_started) {
  using Clock = std::chrono::steady_clock;
  SpawnRequest piped = request;
  piped.capture_output = true;
  auto spawned = spawn_process(piped);
  if (!spawned) {
    return std::unexpected(CaptureFailure{CaptureFailure::Kind::kStart, spawned.error().text()});
  }
  std::unique_ptr<ChildProcess> child = std::move(*spawned);
  if (on_started) on_started(child->pid());
  const bool has_deadline = timeout.has_value();
  const Clock::time_point deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  auto out_pipe = start_pipe_reader(child->take_stdout());
  auto err_pipe = start_pipe_reader(child->take_stderr());
  for (;;) {
    // Polled before the deadline is checked, so a child that ended in time still counts as
    // finished when this thread wakes up late.
    auto polled = child->try_wait();
    if (!polled) {
      return std::unexpected(CaptureFailure{CaptureFailure::Kind::kWait, polled.error().text()});
    }
    const Clock::time_point now = Clock::now();
    if (*polled) {
      // The program has ended, but something it started may still hold the pipes open. Both
      // collections share this one limit, the grace period cut off at the deadline; text that
      // comes later is lost, and output_left_open reports that a pipe was still open.
      Clock::time_point limit = now + kCaptureOutputGrace;
      if (has_deadline && deadline < limit) limit = deadline;
      CapturedRun run;
      run.status = **polled;
      const bool out_done = collect_pipe_output(*out_pipe, limit, run.out);
      const bool err_done = collect_pipe_output(*err_pipe, limit, run.err);
      run.output_left_open = !out_done || !err_done;
      return run;
    }
    if (has_deadline && now >= deadline) {
      (void)child->kill();
      (void)child->wait();
      return std::unexpected(CaptureFailure{CaptureFailure::Kind::kTimedOut, {}});
    }
    std::this_thread::sleep_for(kCapturePollInterval);
  }
}

ProcessSpawner& standin_process_spawner() {
  // Never destroyed: detached threads may still spawn while statics are torn down at exit.
  static auto& standin = *new PosixSpawner();
  return standin;
}

// The installed override if there is one, else the spawner of this file. Callers should go through
// here so that a replacement takes effect.
ProcessSpawner& process_spawner() { return current_or<ProcessSpawner>(standin_process_spawner()); }

// A normal exit with 3 gives "Some(3)"; an end by signal has no code and gives "None".
std::string exit_code_text(const ExitStatus& status) {
  return status.code ? "Some(" + std::to_string(*status.code) + ")" : std::string("None");
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "exit status: unknown";
}

std::string host_executable_name(std::string_view program) { return std::string(program); }

// A relative path, meant to be joined to the folder of the virtual environment.
std::filesystem::path virtual_env_python() { return std::filesystem::path("bin") / "python"; }

// Changes the whole process: writing to a pipe without a reader then fails with EPIPE instead of
// ending the program. The static initialiser runs once even when several threads arrive together.
void ignore_broken_pipe_signal() {
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
}

Status set_pipe_nonblocking(int fd) {
  ignore_broken_pipe_signal();
  // The present flags are read first, as F_SETFL replaces them all and would otherwise drop the
  // others.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(os_error_text(errno));
  }
  return ok();
}

// The pieces are views into `path_value`, which must outlive them. Empty pieces are dropped, so
// two separators in a row do not stand for the current folder.
std::vector<std::string_view> split_path_list(std::string_view path_value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(kPathListSeparator, start);
    if (end == std::string_view::npos) end = path_value.size();
    if (end > start) out.push_back(path_value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The names to try, in order: "npm.cmd" gives "npm.cmd" and then "npm". A name with a slash is
// taken literally, and a bare ".exe" is not shortened to an empty name.
std::vector<std::string> host_program_candidates(std::string_view program) {
  std::vector<std::string> out{std::string(program)};
  if (program.find('/') != std::string_view::npos) return out;
  for (std::string_view suffix : {".exe", ".cmd", ".bat"}) {
    if (program.size() > suffix.size() && ends_with_ascii_nocase(program, suffix)) {
      out.emplace_back(program.substr(0, program.size() - suffix.size()));
      break;
    }
  }
  return out;
}

// Finds the file to execute. A name with a slash is checked as it stands, without PATH. Otherwise
// folder order counts first: the shortened name in an early folder beats the exact name in a later
// one.
std::optional<fs::path> find_program(std::string_view program, std::string_view path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    return is_executable_file(fs::path(program)) ? std::optional<fs::path>(fs::path(program))
                                                 : std::nullopt;
  }
  const std::vector<std::string> candidates = host_program_candidates(program);
  for (std::string_view dir : split_path_list(path_value)) {
    for (const std::string& candidate : candidates) {
      fs::path full = fs::path(dir) / candidate;
      if (is_executable_file(full)) return full;
    }
  }
  return std::nullopt;
}

std::string distinct_directory_path(std::string_view path_value) {
  std::string out;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (std::string_view dir : split_path_list(path_value)) {
    struct stat st;
    if (::stat(std::string(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Device and inode identify the folder itself and stat follows links, so where /bin links to
    // /usr/bin the two count as one. The first spelling is kept, which leaves the lookup order
    // unchanged.
    const std::pair identity(st.st_dev, st.st_ino);
    if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
    seen.push_back(identity);
    if (!out.empty()) out += kPathListSeparator;
    out += dir;
  }
  return out;
}

// Like find_program but goes on through PATH, with at most one match per folder, until `limit` is
// reached. A limit of 0 gives nothing.
std::vector<fs::path> where_matches(std::string_view name, std::string_view path_value,
                                    std::size_t limit) {
  std::vector<fs::path> out;
  if (name.starts_with("/")) return out;
  const std::vector<std::string> candidates = host_program_candidates(name);
  for (std::string_view dir : split_path_list(path_value)) {
    if (out.size() >= limit) break;
    for (const std::string& candidate : candidates) {
      fs::path full = fs::path(dir) / candidate;
      if (is_executable_file(full)) {
        out.push_back(std::move(full));
        break;
      }
    }
  }
  return out;
}

namespace {

class WhereSearch final : public CommandLocator {
 public:
  std::vector<fs::path> matches(std::string_view name, std::string_view path_value,
                                std::size_t limit) override {
    return where_matches(name, path_value, limit);
  }
};

}  // namespace

CommandLocator& command_locator() {
  // Kept for the life of the process, so threads still running at exit can use it.
  static auto& standin = *new WhereSearch();
  return current_or<CommandLocator>(standin);
}

std::optional<fs::path> where_first_match(std::string_view name, std::string_view path_value) {
  std::vector<fs::path> found = command_locator().matches(name, path_value, 1);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// This list and the branches of run_standin_tool must stay in step: a name added here alone is no
// longer run as a program and gets the "not a known tool" answer.
bool is_standin_tool(std::string_view program) {
  const std::string name = windows_tool_name(program);
  return name == "where" || name == "tasklist" || name == "netstat" || name == "wmic" ||
         name == "taskkill" || name == "schtasks" || name == "winget" || name == "choco";
}

ToolOutput run_standin_tool(std::string_view program, const std::vector<std::string>& args,
                            std::string_view path_value) {
  const std::string name = windows_tool_name(program);
  if (name == "where") return run_where(args, path_value);
  if (name == "tasklist") return run_tasklist(args);
  if (name == "netstat") return run_netstat();
  if (name == "wmic") return run_wmic(args);
  if (name == "taskkill") return run_taskkill(args);
  if (name == "schtasks") return run_schtasks_standin(args);
  if (name == "winget" || name == "choco") return run_package_manager_standin(name, args);
  return ToolOutput{.exit_code = 1, .err = fmt::format("{}: not a known tool\r\n", program)};
}

bool process_alive(std::uint32_t pid) {
  // Zero would address the caller's own group, and a value above 0x7fffffff would turn negative as
  // pid_t and address some other group.
  if (pid == 0 || pid > 0x7fffffffu) return false;
  // Signal 0 only tests for existence. EPERM means the process exists but belongs to someone else,
  // so it counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto info = read_proc(static_cast<int>(pid));
  // A zombie still accepts signals but has finished. If /proc gives no information, the successful
  // signal test decides and the process counts as alive.
  return !info || info->state != 'Z';
}

// Deletes leftover folders named prefix, pid, dash, rest: with the prefix "app-", "app-1234-x"
// belongs to process 1234. Names without a valid pid and a dash are left alone.
void remove_temp_folders_of_ended_processes(std::string_view prefix) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) continue;
    const auto owner = parse_decimal_u32(rest.substr(0, dash));
    if (!owner || *owner == 0) continue;
    struct stat st;
    // lstat does not follow links, so a link with a matching name is skipped, as are plain files
    // and folders of other users.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    if (process_alive(*owner)) {
      const auto info = query_process_info(*owner);
      // A live pid may have been handed on to a new process. If that process started after the
      // folder was last changed, the folder stems from an earlier owner and is removed; if it
      // started before, or its start is unknown, the folder stays.
      if (!info || static_cast<std::int64_t>(info->started_at_seconds) <= st.st_mtime) continue;
    }
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
  }
}

// Walks the process tree level by level, leaving out `pid` itself. Parents come before their
// children in the result, so callers that read it backwards reach the deepest level first.
std::vector<int> process_descendants(int pid) {
  std::vector<int> out;
  std::vector<int> frontier{pid};
  while (!frontier.empty()) {
    std::vector<int> next;
    for (int parent : frontier) {
      std::error_code ec;
      const fs::path tasks = fs::path("/proc") / std::to_string(parent) / "task";
      for (const auto& task : fs::directory_iterator(tasks, ec)) {
        // The system lists children under the thread that started them, so all threads of the
        // parent are read, not just the main one.
        std::istringstream children(read_text_file(task.path() / "children"));
        int child = 0;
        while (children >> child) {
          // Processes can come and go during the walk. Skipping known pids keeps a changing tree
          // from giving duplicates or an endless loop.
          if (std::find(out.begin(), out.end(), child) == out.end() && child != pid) {
            out.push_back(child);
            next.push_back(child);
          }
        }
      }
    }
    frontier = std::move(next);
  }
  return out;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<ProcessInfo> query_process_info(std::uint32_t pid) {
  // The host process list is the one source of start times and executables.
  auto p = read_host_process(pid);
  // Gives an answer only when both values are known, so callers need not handle a half-filled
  // record. A start time of 0 stands for unknown.
  if (!p || !p->executable || p->start_time_seconds == 0) return std::nullopt;
  return ProcessInfo{p->start_time_seconds, *p->executable};
}

std::vector<ProcessTableEntry> process_table_snapshot() {
  std::vector<ProcessTableEntry> table;
  for (int pid : all_pids()) {
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    const std::string stat = read_text_file(dir / "stat");
    // State and parent pid follow the last ")", because the name before it may contain parentheses
    // and spaces.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ProcessTableEntry entry;
    entry.pid = static_cast<std::uint32_t>(pid);
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long long parent = -1;
    if (rest >> state >> parent && parent >= 0) {
      entry.parent_pid = static_cast<std::uint32_t>(parent);
    }
    const std::string cmdline = read_text_file(dir / "cmdline");
    std::size_t start = 0;
    // The arguments are separated by zero bytes: "a\0b\0" gives "a" and "b", and an empty argument
    // in between is kept. A last piece without a zero byte is still added. Kernel threads have an
    // empty command line and get no arguments.
    while (start < cmdline.size()) {
      const std::size_t end = cmdline.find('\0', start);
      entry.args.push_back(cmdline.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    table.push_back(std::move(entry));
  }
  return table;
}

bool terminate_process_gracefully(std::uint32_t pid) {
  // Zero is refused because kill(0, ...) would signal this process's own group. True means the
  // signal was accepted, not that the process has ended.
  return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

void kill_process_group(std::uint32_t pid) {
  if (pid == 0) return;
  // Falls back to the single process when no group with this id can be signalled, as for a process
  // that does not lead its own group.
  if (::kill(-static_cast<pid_t>(pid), SIGKILL) != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

void end_process_group(std::uint32_t pgid) {
  // Both low values are special once negated: 0 would mean this process's own group, and -1 every
  // process the user may signal. Unlike kill_process_group it does not fall back to a single pid.
  if (pgid > 1) ::kill(-static_cast<pid_t>(pgid), SIGKILL);
}

}  // namespace nuvra::platform
