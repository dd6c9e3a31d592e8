/*
 * Runs shells on pseudo-terminals, at most one entry per session key, and reports their output and
 * end through the callbacks given at the start. start_project_terminal reattaches to a live shell
 * of the same folder or replaces the entry and forks a new one. Two detached threads then take
 * over: one reads output into a ring and sends numbered events, the other waits for the shell,
 * lets the reader finish and reports the end. Closing takes the entry out under the registry lock
 * and kills after releasing it. Each terminal guards its descriptors, pid, output and reason with
 * separate mutexes.
 */
#include "domain/shared_helpers/project_terminals.h"

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <span>
#include <system_error>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

// The most one read takes, and so the most raw output one event carries before base64.
constexpr std::size_t kReadChunk = 16384;

std::string errno_text(int e) { return std::strerror(e); }

// The newest kProjectTerminalRingBytes bytes of a terminal's output.
class OutputRing {
 public:
  OutputRing() : bytes_(kProjectTerminalRingBytes) {}
  void append(std::string_view chunk) {
    // A chunk at least as large as the ring replaces everything; just its tail is kept, and the
    // ring starts again at zero.
    if (chunk.size() >= bytes_.size()) {
      chunk = chunk.substr(chunk.size() - bytes_.size());
      std::memcpy(bytes_.data(), chunk.data(), chunk.size());
      start_ = 0;
      size_ = chunk.size();
      return;
    }
    // Copies up to the end of the buffer and the rest to its front. With 8 bytes, start 0, size 6
    // and a chunk of 5, end is 6: two bytes go to 6 and 7, three to the front. The size of 11 is 3
    // too many, so start moves to 3 and the size becomes 8.
    std::size_t end = (start_ + size_) % bytes_.size();
    const std::size_t first = std::min(chunk.size(), bytes_.size() - end);
    std::memcpy(bytes_.data() + end, chunk.data(), first);
    std::memcpy(bytes_.data(), chunk.data() + first, chunk.size() - first);
    size_ += chunk.size();
    if (size_ > bytes_.size()) {
      start_ = (start_ + size_ - bytes_.size()) % bytes_.size();
      size_ = bytes_.size();
    }
  }
  std::string contents() const {
    std::string out;
    out.reserve(size_);
    // Reads in the same two parts, oldest byte first: with 8 bytes, start 3 and size 8, five bytes
    // from index 3 and then three from the front.
    const std::size_t first = std::min(size_, bytes_.size() - start_);
    out.append(bytes_.data() + start_, first);
    out.append(bytes_.data(), size_ - first);
    return out;
  }

 private:
  std::vector<char> bytes_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// A shell this table started. The reader and the writer have their own copies of the
// controlling side, so dropping the writer or the master never pulls a descriptor from
// under a read in progress.
struct PtyTerminal {
  std::string session_id;
  std::string terminal_id;
  std::filesystem::path project_root;
  std::optional<std::string> project_id;
  std::string shell;
  pid_t pid = -1;
  ProjectTerminalEvents events;
  ProjectTerminalAudit audit;

  std::mutex master_mutex;
  int master = -1;  // guarded by master_mutex; resizes
  std::mutex writer_mutex;
  int writer = -1;  // guarded by writer_mutex
  int reader = -1;  // the reader thread's own
  std::mutex killer_mutex;
  bool reaped = false;  // guarded by killer_mutex: the shell's pid is no longer its own
  std::mutex output_mutex;
  OutputRing ring;          // guarded by output_mutex
  std::uint64_t output_seq = 0;  // guarded by output_mutex
  std::mutex reason_mutex;
  std::optional<std::string> close_reason;  // guarded by reason_mutex
  // Set by the wait thread once the shell is reaped; it allows the reader to give up on a quiet
  // terminal.
  std::atomic<bool> shell_ended{false};
  // The gate of mark_shell_session_exited: whoever sets it first reports the end, and no output
  // event is sent after it.
  std::atomic<bool> exited{false};
  std::atomic<bool> finished{false};  // the exit event and the audit row have been handed on
  std::mutex reader_mutex;
  std::condition_variable reader_cv;
  bool reader_done = false;  // guarded by reader_mutex

  // The reader's descriptor is closed nowhere else. The threads share ownership of the terminal,
  // so this runs after they have let go of it.
  ~PtyTerminal() {
    for (int fd : {master, writer, reader}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

struct Terminal {
  std::string terminal_id;
  ProjectTerminalKill kill;
  std::shared_ptr<PtyTerminal> pty;  // none for terminals registered from outside

  // A terminal registered from outside has no exit flag to ask, so it counts as running for as
  // long as its entry exists.
  bool running() const { return !pty || !pty->exited.load(); }
};

struct Registry {
  std::mutex mutex;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, Terminal, std::less<>> terminals;
  // Every shell started, closed ones too until they have reported their end: the exit
  // waits for those as well, so none reports after the program has gone.
  std::vector<std::weak_ptr<PtyTerminal>> started;
};

Registry& registry() {
  // Allocated and never destroyed, because detached threads may still use it while the program's
  // static objects are being torn down.
  static auto& r = *new Registry();
  return r;
}

// Held for the whole of start_project_terminal, so two starts cannot both pass the limit check or
// both open a shell for one session.
std::mutex& open_mutex() {
  static auto& m = *new std::mutex();
  return m;
}

// SIGKILL to every process of the shell's session: its own group and the groups its job
// control made. The shell is the session leader, so the session id is its pid.
void kill_shell_session(pid_t sid) {
  ::killpg(sid, SIGKILL);
  // Without /proc the kill of the shell's own group above is all that happens.
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries of /proc that are not a pure number and so are not processes.
    if (pid <= 0 || *end != '\0') continue;
    if (::getsid(static_cast<pid_t>(pid)) == sid) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(proc);
}

// Can be called again and again: a reaped shell is not signalled and a closed master is skipped.
// The delayed second kill and the exit path rely on this.
void close_shell_session_handles(PtyTerminal& t) {
  {
    std::lock_guard lock(t.killer_mutex);
    // After the reaping the system may give the pid to another process, which this signal would
    // then hit.
    if (!t.reaped) kill_shell_session(t.pid);
  }
  std::lock_guard lock(t.master_mutex);
  if (t.master >= 0) ::close(t.master);
  t.master = -1;
}

void drop_writer(PtyTerminal& t) {
  // Waits for a write in progress, so the descriptor is not closed while it is being used.
  std::lock_guard lock(t.writer_mutex);
  if (t.writer >= 0) ::close(t.writer);
  t.writer = -1;
}

void set_terminal_close_reason(PtyTerminal& t, std::string_view reason) {
  std::lock_guard lock(t.reason_mutex);
  // The first reason stays. A terminal closed as "user" just before the program ends is not
  // relabelled "app_exit".
  if (!t.close_reason) t.close_reason = std::string(reason);
}

// Called without a reason for the opened row and with one for the closed row.
TerminalAuditRecord build_terminal_audit_record(const PtyTerminal& t,
                                                std::optional<std::string> reason,
                                                std::optional<std::uint32_t> exit_code) {
  return TerminalAuditRecord{.session_id = t.session_id,
                             .terminal_id = t.terminal_id,
                             .project_root = utf8_lossy(t.project_root.string()),
                             .shell = t.shell,
                             .project_id = t.project_id,
                             .reason = std::move(reason),
                             .exit_code = exit_code};
}

void mark_shell_session_exited(const std::shared_ptr<PtyTerminal>& t,
                               std::optional<std::uint32_t> exit_code) {
  // The wait thread, a failed start and the program's exit can all arrive here; the exchange lets
  // one of them through, so the end is reported once.
  if (t->exited.exchange(true)) return;
  // Waits out an output event being handed on; none leaves after this.
  { std::lock_guard barrier(t->output_mutex); }
  {
    std::lock_guard lock(registry().mutex);
    auto& terminals = registry().terminals;
    // The session may already have a newer terminal under the same key; comparing the pointer
    // keeps that one in the registry.
    if (auto it = terminals.find(t->session_id); it != terminals.end() && it->second.pty == t) {
      terminals.erase(it);
    }
  }
  close_shell_session_handles(*t);
  drop_writer(*t);
  std::string reason;
  {
    std::lock_guard lock(t->reason_mutex);
    // With no reason noted, nobody asked for the close and the shell ended by itself.
    reason = t->close_reason.value_or("shell_exited");
  }
  if (t->audit) t->audit(build_terminal_audit_record(*t, reason, exit_code));
  if (t->events) {
    boost::json::object payload;
    payload["terminalId"] = t->terminal_id;
    payload["sessionId"] = t->session_id;
    payload["reason"] = reason;
    payload["exitCode"] = exit_code ? boost::json::value(*exit_code) : boost::json::value(nullptr);
    t->events("project-terminal:exit", boost::json::serialize(payload));
  }
  // Set last, since stop_all_project_terminals takes it to mean that both callbacks have returned.
  t->finished.store(true);
}

// Records the reason, kills and closes, and kills once more after 600 ms for a shell that
// has not ended by then.
void terminate_project_terminal(const std::shared_ptr<PtyTerminal>& t, std::string_view reason) {
  // Comes before the kill: the wait thread may report as soon as the shell dies and would
  // otherwise say "shell_exited".
  set_terminal_close_reason(*t, reason);
  close_shell_session_handles(*t);
  drop_writer(*t);
  try {
    // The thread holds its own reference, so the terminal outlives the delay even when its entry
    // is gone.
    std::thread([t] {
      pthread_setname_np(pthread_self(), "project-terminal-kill");
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      if (!t->exited.load()) close_shell_session_handles(*t);
    }).detach();
  } catch (const std::system_error&) {
    // With no thread to be had, the second kill follows at once instead of being lost.
    close_shell_session_handles(*t);
  }
}

void read_terminal_output(std::shared_ptr<PtyTerminal> t) {
  pthread_setname_np(pthread_self(), "project-terminal-read");
  std::vector<char> buffer(kReadChunk);
  int idle_after_end = 0;
  for (;;) {
    pollfd p{t->reader, POLLIN, 0};
    // The time limit lets the loop notice that the shell has ended even when no output arrives.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) {
      // A process that left the shell's session may hold the other side open: once the shell
      // has ended, a quiet moment ends the reading.
      if (t->shell_ended.load() && ++idle_after_end >= 2) break;
      continue;
    }
    const ssize_t n = ::read(t->reader, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once every holder of the other side has gone
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    // The event leaves under the output lock: events go in seq order, and a snapshot never
    // falls between a chunk's append and its event.
    std::lock_guard lock(t->output_mutex);
    // Once the end is being reported, output is still read but dropped, so no event follows the
    // exit event.
    if (t->exited.load()) continue;
    // The first chunk gets 1, so a snapshot with 0 means that there has been no output yet.
    const std::uint64_t seq = ++t->output_seq;
    t->ring.append(chunk);
    if (t->events) {
      boost::json::object payload;
      payload["terminalId"] = t->terminal_id;
      payload["sessionId"] = t->session_id;
      payload["seq"] = seq;
      // A read may end in the middle of a multi-byte character or hold any bytes at all, which
      // JSON text cannot carry as they are.
      payload["data"] = base64_encode(chunk);
      t->events("project-terminal:output", boost::json::serialize(payload));
    }
  }
  std::lock_guard lock(t->reader_mutex);
  // Releases wait_for_exit, which holds back the exit event until the reading is over.
  t->reader_done = true;
  t->reader_cv.notify_all();
}

void wait_for_exit(std::shared_ptr<PtyTerminal> t) {
  pthread_setname_np(pthread_self(), "project-terminal-wait");
  siginfo_t info{};
  int r = -1;
  do {
    // Not reaped yet: while the pid is still the shell's, the session can be killed by it.
    r = ::waitid(P_PID, static_cast<id_t>(t->pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  std::optional<std::uint32_t> code;
  {
    // Held from the last kill through the reaping, so no other thread can signal the pid between
    // its release and the setting of the flag.
    std::lock_guard lock(t->killer_mutex);
    // Whatever the shell's children still run is the shell's no more.
    kill_shell_session(t->pid);
    int status = 0;
    pid_t reaped = -1;
    do {
      reaped = ::waitpid(t->pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    t->reaped = true;
    if (reaped == t->pid && WIFEXITED(status)) {
      code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    } else if (reaped == t->pid && WIFSIGNALED(status)) {
      // Follows the usual shell convention: a shell ended by SIGKILL, signal 9, reports 137.
      code = static_cast<std::uint32_t>(128 + WTERMSIG(status));
    }
  }
  // Must come before the wait below. If a process outside the session keeps the terminal open, the
  // reader gives up only once it sees this flag.
  t->shell_ended.store(true);
  {
    // Every chunk read goes out before the exit event.
    std::unique_lock lock(t->reader_mutex);
    t->reader_cv.wait(lock, [&] { return t->reader_done; });
  }
  mark_shell_session_exited(t, code);
}

// Turns a program path into a label: "/usr/bin/zsh" gives "zsh", "bash.exe" gives "bash". No
// arguments, or a name that is nothing but an extension, give "shell".
std::string shell_display_name(std::span<const std::string> args) {
  if (args.empty()) return "shell";
  std::string name(args.front());
  if (auto at = name.find_last_of("/\\"); at != std::string::npos) name.erase(0, at + 1);
  for (std::string_view ext : {".exe", ".EXE"}) {
    while (name.size() >= ext.size() &&
           name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      name.resize(name.size() - ext.size());
    }
  }
  return name.empty() ? std::string("shell") : name;
}

// Looks up the trimmed session id and returns shells of this table that have not exited. Terminals
// registered from outside give null, so they cannot be written to or resized here.
std::shared_ptr<PtyTerminal> find_live_terminal(std::string_view session_id) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().terminals.find(trim(session_id));
  if (it == registry().terminals.end() || !it->second.pty || !it->second.running()) return nullptr;
  return it->second.pty;
}

// The running shell of the trimmed session whose id is `terminal_id`.
std::shared_ptr<PtyTerminal> find_running(std::string_view session_id,
                                          std::string_view terminal_id) {
  auto t = find_live_terminal(session_id);
  // The id check keeps a caller that still holds an earlier terminal's id from reaching the shell
  // that replaced it.
  if (!t || t->terminal_id != terminal_id) return nullptr;
  return t;
}

Status resize_terminal_session(PtyTerminal& t, std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(t.master_mutex);
  // The terminal may have been closed between the lookup and this lock.
  if (t.master < 0) return fail("terminal_not_running");
  auto [c, r] = bound_terminal_size(cols, rows);
  struct winsize ws {};
  ws.ws_col = c;
  ws.ws_row = r;
  if (::ioctl(t.master, TIOCSWINSZ, &ws) != 0) {
    return fail("terminal_resize_failed: {}", errno_text(errno));
  }
  return ok();
}

// Forks the default shell on a new pseudo-terminal in the project folder and returns it with its
// descriptors set up. It does not register the terminal or start its threads; the caller does
// both.
Result<std::shared_ptr<PtyTerminal>> spawn_shell(const ProjectTerminalStart& start) {
  auto [c, r] = bound_terminal_size(start.cols, start.rows);
  struct winsize ws {};
  ws.ws_col = c;
  ws.ws_row = r;
  // Everything the child needs is made before the fork: only async-signal-safe calls after it.
  std::vector<std::string> env_texts;
  // Copies the environment without the three terminal variables, which are then added with this
  // program's values, so none of them appears twice.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=") ||
        entry.starts_with("TERM_PROGRAM=")) {
      continue;
    }
    env_texts.emplace_back(entry);
  }
  env_texts.emplace_back("TERM=xterm-256color");
  env_texts.emplace_back("COLORTERM=truecolor");
  env_texts.emplace_back("TERM_PROGRAM=Nuvra");
  std::vector<char*> envp;
  // The pointers are taken after the last text was added, because a growing vector may move its
  // strings and leave earlier pointers dangling.
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = start.project_root.string();
  const std::string program = default_terminal_shell().string();
  // The shell sees its bare file name as its own name, for example "sh" for "/bin/sh".
  std::string argv0 = std::filesystem::path(program).filename().string();
  char* argv[] = {argv0.data(), nullptr};

  // The child reports a failed start through this pipe; a successful exec closes it.
  int started[2] = {-1, -1};
  if (::pipe2(started, O_CLOEXEC) != 0) return fail("terminal_open_failed: {}", errno_text(errno));
  int master = -1;
  // The child starts as leader of a new session with the terminal as its input, output and error;
  // kill_shell_session depends on that session id.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    // Saved first, since the closes below may overwrite errno.
    const int e = errno;
    ::close(started[0]);
    ::close(started[1]);
    return fail("terminal_open_failed: {}", errno_text(e));
  }
  if (pid == 0) {
    const int report = started[1];
    // Closes what the child inherited on both sides of the report pipe. With report at 7,
    // descriptors 3 to 6 go here and those from 8 on in the next call; 0 to 2 stay as the
    // terminal.
    if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    int e = 0;
    if (::chdir(dir.c_str()) != 0) {
      e = errno;
    } else {
      ::execve(program.c_str(), argv, envp.data());
      // Reached only when execve has failed, because a successful call does not return.
      e = errno;
    }
    [[maybe_unused]] const auto n = ::write(report, &e, sizeof e);
    ::_exit(127);
  }
  ::close(started[1]);
  int start_error = 0;
  ssize_t got = 0;
  do {
    // Blocks until the child has either started the shell or reported. End of file, zero bytes,
    // means that exec closed the pipe; a full int is the child's errno.
    got = ::read(started[0], &start_error, sizeof start_error);
  } while (got < 0 && errno == EINTR);
  ::close(started[0]);
  if (got == static_cast<ssize_t>(sizeof start_error)) {
    int status = 0;
    // The failed child is reaped here, since no wait thread exists for it yet.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return fail("terminal_shell_start_failed: {}", errno_text(start_error));
  }
  auto t = std::make_shared<PtyTerminal>();
  t->pid = pid;
  t->master = master;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  // Separate copies for reading and writing, so each side can be closed without touching the
  // other. They are close-on-exec, so later shells do not inherit them.
  t->reader = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  t->writer = ::fcntl(master, F_DUPFD_CLOEXEC, 3);
  if (t->reader < 0 || t->writer < 0) {
    const int e = errno;
    kill_shell_session(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The pid is gone, so it must not be signalled any more; the descriptors that were opened are
    // closed when t is dropped.
    t->reaped = true;
    return fail("terminal_open_failed: {}", errno_text(e));
  }
  t->session_id = start.session_id;
  // New for each shell, even in the same session, which lets callers tell a replacement from the
  // terminal they knew.
  t->terminal_id = new_uuid_v4();
  t->project_root = start.project_root;
  t->project_id = start.project_id;
  // The default shell runs without arguments, so its label is the generic one.
  t->shell = shell_display_name({});
  return t;
}

// Compared by components: "/a/b/." and "/a/b/" are "/a/b".
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto normal = [](const std::filesystem::path& p) {
    std::filesystem::path n = p.lexically_normal();
    // Normalising "/a/b/." leaves "/a/b/", which has no file name, so its parent "/a/b" is used. A
    // root is kept as it is.
    return n.has_filename() || !n.has_parent_path() || n == n.root_path() ? n : n.parent_path();
  };
  return normal(a) == normal(b);
}

ProjectTerminalOpen project_terminal_snapshot(PtyTerminal& t, bool reattached) {
  ProjectTerminalOpen out;
  out.terminal_id = t.terminal_id;
  out.session_id = t.session_id;
  out.project_root = utf8_lossy(t.project_root.string());
  out.shell = t.shell;
  out.reattached = reattached;
  // Scrollback and number are read under one lock, so they belong together: events numbered up to
  // output_seq are already in the scrollback, and later ones continue it.
  std::lock_guard lock(t.output_mutex);
  out.scrollback = base64_encode(t.ring.contents());
  out.output_seq = t.output_seq;
  return out;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> bound_terminal_size(std::uint16_t cols,
                                                            std::uint16_t rows) {
  // A size of 0 by 0 becomes 2 by 1, and 5000 by 5000 becomes 1000 by 500.
  return {std::clamp<std::uint16_t>(cols, 2, 1000), std::clamp<std::uint16_t>(rows, 1, 500)};
}

Result<std::string> validate_terminal_session_id(std::string_view text) {
  std::string_view id = trim(text);
  // The limit counts bytes after trimming. The trimmed id is returned, matching the lookups, which
  // trim as well.
  if (id.empty() || id.size() > 256 || id.find('\0') != std::string_view::npos) {
    return fail("terminal_session_invalid");
  }
  return std::string(id);
}

Result<std::string> normalize_terminal_close_reason(const std::optional<std::string>& reason) {
  // An absent or blank reason means "user". Reasons used inside this code, such as "app_exit" or
  // "project_changed", are refused when they come in this way.
  std::string_view r = reason ? trim(*reason) : std::string_view();
  if (r.empty()) return std::string("user");
  if (r == "user" || r == "session_closed") return std::string(r);
  return fail("terminal_close_reason_invalid");
}

std::filesystem::path default_terminal_shell() {
  // The variable counts only as an absolute path to an executable regular file; otherwise
  // "/bin/sh" is used.
  if (const char* shell = std::getenv("SHELL"); shell && *shell == '/') {
    std::error_code ec;
    if (std::filesystem::is_regular_file(shell, ec) && ::access(shell, X_OK) == 0) return shell;
  }
  return "/bin/sh";
}

Result<ProjectTerminalOpen> start_project_terminal(const ProjectTerminalStart& start,
                                                   ProjectTerminalEvents events,
                                                   ProjectTerminalAudit audit) {
  std::lock_guard open_lock(open_mutex());
  if (auto live = find_live_terminal(start.session_id)) {
    // Reattaching keeps the shell and the callbacks it was started with; those passed in this call
    // are not used. A failed resize does not stop it.
    if (same_folder(live->project_root, start.project_root)) {
      (void)resize_terminal_session(*live, start.cols, start.rows);
      return project_terminal_snapshot(*live, true);
    }
  }
  ProjectTerminalKill replaced;
  {
    std::lock_guard lock(registry().mutex);
    auto& terminals = registry().terminals;
    if (auto it = terminals.find(start.session_id); it != terminals.end()) {
      // The kill is moved out and the entry erased in one step, so the old terminal cannot be
      // found or closed a second time.
      replaced = std::move(it->second.kill);
      terminals.erase(it);
    }
  }
  // Closed outside the registry lock, as every close is.
  if (replaced) replaced("project_changed");
  {
    std::lock_guard lock(registry().mutex);
    std::size_t running = 0;
    // Counted after the replacement was removed, so changing the folder of a session works even at
    // the limit.
    for (const auto& [key, t] : registry().terminals) running += t.running() ? 1 : 0;
    if (running >= kMaxProjectTerminals) return fail("terminal_limit_reached");
  }
  NUVRA_TRY_LET(std::shared_ptr<PtyTerminal> started, spawn_shell(start));
  started->events = std::move(events);
  started->audit = std::move(audit);
  {
    std::lock_guard lock(registry().mutex);
    // The kill function holds a weak reference, so it does not keep a finished terminal and its
    // descriptors alive by itself.
    std::weak_ptr<PtyTerminal> weak = started;
    // Drops shells that have reported their end, which keeps the list from growing with every
    // terminal opened.
    std::erase_if(registry().started, [](const auto& w) {
      auto t = w.lock();
      return !t || t->finished.load();
    });
    registry().started.push_back(weak);
    registry().terminals[start.session_id] =
        Terminal{started->terminal_id,
                 [weak](std::string_view reason) {
                   if (auto t = weak.lock()) terminate_project_terminal(t, reason);
                 },
                 started};
  }
  // Written before the threads start, so the opened row is handed on ahead of the closed row even
  // when the shell ends at once.
  if (started->audit) started->audit(build_terminal_audit_record(*started, std::nullopt, {}));
  std::string thread_error;
  try {
    std::thread(read_terminal_output, started).detach();
  } catch (const std::system_error& e) {
    thread_error = e.what();
  }
  try {
    std::thread(wait_for_exit, started).detach();
  } catch (const std::system_error& e) {
    if (thread_error.empty()) thread_error = e.what();
  }
  if (!thread_error.empty()) {
    // Taken out of the registry first, so that no caller finds a terminal without its working
    // threads.
    forget_project_terminal(start.session_id);
    terminate_project_terminal(started, "start_failed");
    mark_shell_session_exited(started, std::nullopt);
    return fail("terminal_open_failed: {}", thread_error);
  }
  // Output may already have arrived by now; the snapshot includes it together with its number.
  return project_terminal_snapshot(*started, false);
}

Status write_project_terminal(std::string_view session_id, std::string_view terminal_id,
                              std::string_view data) {
  // Checked before the lookup, so an oversized write is refused whether or not the terminal runs.
  if (data.size() > kMaxProjectTerminalWrite) return fail("terminal_write_too_large");
  std::shared_ptr<PtyTerminal> t = find_running(session_id, terminal_id);
  if (!t) return fail("terminal_not_running");
  std::lock_guard lock(t->writer_mutex);
  if (t->writer < 0) return fail("terminal_not_running");
  std::size_t done = 0;
  // One call may accept just part of the data, so the rest is sent in further turns. On an error
  // the part already accepted has reached the terminal.
  while (done < data.size()) {
    const ssize_t n = ::write(t->writer, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("terminal_write_failed: {}", errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

Status resize_project_terminal(std::string_view session_id, std::string_view terminal_id,
                               std::uint16_t cols, std::uint16_t rows) {
  std::shared_ptr<PtyTerminal> t = find_running(session_id, terminal_id);
  if (!t) return fail("terminal_not_running");
  return resize_terminal_session(*t, cols, rows);
}

std::optional<ProjectTerminalStatus> read_project_terminal_status(std::string_view session_id) {
  auto t = find_live_terminal(session_id);
  if (!t) return std::nullopt;
  return ProjectTerminalStatus{t->terminal_id, utf8_lossy(t->project_root.string()), t->shell};
}

std::vector<std::string> list_live_terminal_ids() {
  std::lock_guard lock(registry().mutex);
  std::vector<std::string> ids;
  for (const auto& [key, t] : registry().terminals) {
    // Terminals registered from outside are left out. The audit cleanup uses this list to leave
    // rows of live terminals open.
    if (t.pty && !t.pty->exited.load()) ids.push_back(t.terminal_id);
  }
  return ids;
}

// Kills every terminal, gives the wait threads a moment to report real exit codes, reports the
// remaining shells itself, and then waits for callbacks still under way.
void stop_all_project_terminals() {
  std::vector<Terminal> closing;
  {
    std::lock_guard lock(registry().mutex);
    for (auto& [key, t] : registry().terminals) closing.push_back(std::move(t));
    registry().terminals.clear();
    // Shells closed just before, whose end is still on its way.
    for (const auto& weak : registry().started) {
      auto t = weak.lock();
      if (!t || t->finished.load()) continue;
      // A shell that is still in the registry was collected above; adding it again would have it
      // handled twice.
      const bool listed = std::any_of(closing.begin(), closing.end(),
                                      [&](const Terminal& c) { return c.pty == t; });
      if (!listed) closing.push_back(Terminal{t->terminal_id, nullptr, t});
    }
    registry().started.clear();
  }
  for (Terminal& t : closing) {
    if (t.pty) {
      set_terminal_close_reason(*t.pty, "app_exit");
      // The shells are signalled one after another without waiting in between, so they all end
      // during the same wait below.
      close_shell_session_handles(*t.pty);
    } else if (t.kill) {
      t.kill("app_exit");
    }
  }
  auto wait_until = [&](auto done, std::chrono::milliseconds limit) {
    // One deadline for the whole list: ten slow shells together take up to the limit, not ten
    // times as long.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const Terminal& t : closing) {
      while (t.pty && !done(*t.pty) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  };
  // Their own wait threads report the shells' exit codes when they come in time.
  wait_until([](const PtyTerminal& t) { return t.exited.load(); }, std::chrono::milliseconds(150));
  for (Terminal& t : closing) {
    if (!t.pty || t.pty->exited.load()) continue;
    close_shell_session_handles(*t.pty);
    // The exit code is unknown here. If a wait thread gets in first, this call returns without a
    // second report.
    mark_shell_session_exited(t.pty, std::nullopt);
  }
  // Covers a wait thread that has passed the exit gate but is still inside a callback; after the
  // limit the program goes on without it.
  wait_until([](const PtyTerminal& t) { return t.finished.load(); }, std::chrono::seconds(2));
}

// Enters a terminal that is run elsewhere, so that closing by key and the stop at exit reach it
// through its kill. It counts towards the limit that start_project_terminal checks.
std::string register_project_terminal(std::string session_key, ProjectTerminalKill kill) {
  std::string id = new_uuid_v4();
  std::lock_guard lock(registry().mutex);
  registry().terminals[std::move(session_key)] = Terminal{id, std::move(kill), nullptr};
  return id;
}

// Removes the entry without calling its kill, for a terminal that has ended or is being closed by
// the caller.
void forget_project_terminal(std::string_view session_key) {
  std::lock_guard lock(registry().mutex);
  if (auto it = registry().terminals.find(session_key); it != registry().terminals.end()) {
    registry().terminals.erase(it);
  }
}

bool close_project_terminal_for_session(std::string_view session_key,
                                        std::optional<std::string_view> second_key,
                                        std::string_view reason) {
  ProjectTerminalKill kill;
  {
    std::lock_guard lock(registry().mutex);
    auto& terminals = registry().terminals;
    auto it = terminals.find(session_key);
    // The second key is tried only when the first finds nothing, so at most one terminal is
    // closed.
    if (it == terminals.end() && second_key) it = terminals.find(*second_key);
    if (it == terminals.end()) return false;
    kill = std::move(it->second.kill);
    // Erasing under the lock means that of two closers at the same moment one gets the kill and
    // the other returns false.
    terminals.erase(it);
  }
  // Killed outside the lock: the kill may take its time or call back into the registry.
  if (kill) kill(reason);
  return true;
}

bool close_project_terminal_by_key(std::string_view key,
                                   std::optional<std::string_view> expected_terminal_id,
                                   std::string_view reason) {
  ProjectTerminalKill kill;
  {
    std::lock_guard lock(registry().mutex);
    auto& terminals = registry().terminals;
    // Unlike the session variant above, this one trims the key before the lookup.
    auto it = terminals.find(trim(key));
    if (it == terminals.end()) return false;
    // An id of an earlier terminal of this key leaves the new one running.
    if (expected_terminal_id && it->second.terminal_id != *expected_terminal_id) return false;
    kill = std::move(it->second.kill);
    terminals.erase(it);
  }
  // Runs after the lock is released, since the exit path takes the registry lock itself.
  if (kill) kill(reason);
  return true;
}

}  // namespace nuvra::domain::shared_helpers
