#include "domain/shared_helpers/project_terminals.h"

#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kScrollbackBytes = 262144;
constexpr const char* kShellPath = "/bin/sh";

std::string errno_text(int e) { return std::strerror(e); }

// A shell this table started; the master side stays open until the reader is done with it.
struct PtyTerminal {
  std::string session_id;
  std::string terminal_id;
  std::filesystem::path project_root;
  std::string shell;
  int master = -1;
  pid_t pid = -1;
  std::atomic<bool> exited{false};
  std::mutex writer_mutex;
  bool writer_open = true;  // guarded by writer_mutex
  std::mutex output_mutex;
  std::string scrollback;  // guarded by output_mutex
  std::uint64_t output_seq = 0;
  std::mutex reason_mutex;
  std::optional<std::string> close_reason;
  ProjectTerminalEvents events;

  ~PtyTerminal() {
    if (master >= 0) ::close(master);
  }
};

struct Terminal {
  std::string terminal_id;
  ProjectTerminalKill kill;
  std::shared_ptr<PtyTerminal> pty;  // none for terminals registered from outside

  bool running() const { return !pty || !pty->exited.load(); }
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Terminal, std::less<>> terminals;
};

Registry& registry() {
  static auto& r = *new Registry();
  return r;
}

// Ends the shell's whole process group, gently first, on its own thread.
void kill_pty_terminal(const std::shared_ptr<PtyTerminal>& t, std::string_view reason) {
  {
    std::lock_guard lock(t->reason_mutex);
    if (!t->close_reason) t->close_reason = std::string(reason);
  }
  {
    std::lock_guard lock(t->writer_mutex);
    t->writer_open = false;
  }
  std::thread([t] {
    pthread_setname_np(pthread_self(), "project-terminal-kill");
    if (t->exited.load()) return;
    ::killpg(t->pid, SIGHUP);
    for (int i = 0; i < 20 && !t->exited.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!t->exited.load()) ::killpg(t->pid, SIGKILL);
  }).detach();
}

std::string shell_display_name(std::string_view path) {
  std::string name = std::filesystem::path(std::string(path)).filename().string();
  for (std::string_view ext : {".exe", ".EXE"}) {
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      name.resize(name.size() - ext.size());
    }
  }
  return name.empty() ? std::string("shell") : name;
}

// How many bytes at the end begin a UTF-8 sequence that the next read completes.
std::size_t incomplete_utf8_tail(std::string_view s) {
  for (std::size_t k = 1; k <= std::min<std::size_t>(3, s.size()); ++k) {
    const auto c = static_cast<unsigned char>(s[s.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    return need > k ? k : 0;
  }
  return 0;
}

void pump_output(std::shared_ptr<PtyTerminal> t) {
  pthread_setname_np(pthread_self(), "project-terminal-read");
  std::vector<char> buffer(kReadChunk);
  // A character split between two reads is sent whole with the second.
  std::string pending;
  auto emit = [&](std::uint64_t seq, std::string_view bytes) {
    if (!t->events) return;
    boost::json::object payload{{"sessionId", t->session_id},
                                {"terminalId", t->terminal_id},
                                {"seq", seq},
                                {"data", utf8_lossy(bytes)}};
    t->events("project-terminal:output", boost::json::serialize(payload));
  };
  std::uint64_t seq = 0;
  for (;;) {
    const ssize_t n = ::read(t->master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once every holder of the other side has gone
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    {
      std::lock_guard lock(t->output_mutex);
      seq = ++t->output_seq;
      t->scrollback.append(chunk);
      if (t->scrollback.size() > kScrollbackBytes) {
        t->scrollback.erase(0, t->scrollback.size() - kScrollbackBytes);
      }
    }
    pending.append(chunk);
    const std::size_t keep = incomplete_utf8_tail(pending);
    emit(seq, std::string_view(pending).substr(0, pending.size() - keep));
    pending.erase(0, pending.size() - keep);
  }
  if (!pending.empty()) emit(seq, pending);
}

void forget_ended(const std::shared_ptr<PtyTerminal>& t);

void wait_for_exit(std::shared_ptr<PtyTerminal> t, std::thread reader) {
  pthread_setname_np(pthread_self(), "project-terminal-wait");
  int status = 0;
  pid_t r = -1;
  do {
    r = ::waitpid(t->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  t->exited.store(true);
  {
    std::lock_guard lock(t->writer_mutex);
    t->writer_open = false;
  }
  // Whatever the shell's children still write is the shell's no more.
  ::killpg(t->pid, SIGKILL);
  if (reader.joinable()) reader.join();
  forget_ended(t);
  if (t->events) {
    boost::json::object payload{{"sessionId", t->session_id}, {"terminalId", t->terminal_id}};
    if (r >= 0 && WIFEXITED(status)) {
      payload["exitCode"] = WEXITSTATUS(status);
    } else {
      payload["exitCode"] = nullptr;
    }
    if (r >= 0 && WIFSIGNALED(status)) {
      payload["signal"] = WTERMSIG(status);
    } else {
      payload["signal"] = nullptr;
    }
    std::optional<std::string> reason;
    {
      std::lock_guard lock(t->reason_mutex);
      reason = t->close_reason;
    }
    payload["reason"] = reason ? boost::json::value(*reason) : boost::json::value(nullptr);
    t->events("project-terminal:exit", boost::json::serialize(payload));
  }
}

void forget_ended(const std::shared_ptr<PtyTerminal>& t) {
  std::lock_guard lock(registry().mutex);
  auto& terminals = registry().terminals;
  if (auto it = terminals.find(t->session_id); it != terminals.end() && it->second.pty == t) {
    terminals.erase(it);
  }
}

// The running shell of the trimmed session whose id is `terminal_id`.
std::shared_ptr<PtyTerminal> find_running(std::string_view session_id,
                                          std::string_view terminal_id) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().terminals.find(trim(session_id));
  if (it == registry().terminals.end() || !it->second.pty || !it->second.running()) return nullptr;
  if (it->second.terminal_id != terminal_id) return nullptr;
  return it->second.pty;
}

Status apply_size(int fd, std::uint16_t cols, std::uint16_t rows) {
  auto [c, r] = bound_terminal_size(cols, rows);
  struct winsize ws {};
  ws.ws_col = c;
  ws.ws_row = r;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return fail("{}", errno_text(errno));
  return ok();
}

Result<std::shared_ptr<PtyTerminal>> spawn_shell(const std::string& session_id,
                                                 const std::filesystem::path& root,
                                                 std::uint16_t cols, std::uint16_t rows,
                                                 ProjectTerminalEvents events) {
  auto [c, r] = bound_terminal_size(cols, rows);
  struct winsize ws {};
  ws.ws_col = c;
  ws.ws_row = r;
  // Everything the child needs is made before the fork: only async-signal-safe calls after it.
  std::vector<std::string> env_texts;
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
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = root.string();
  std::string argv0 = shell_display_name(kShellPath);
  char* argv[] = {argv0.data(), nullptr};

  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return fail("terminal_spawn_failed: {}", errno_text(errno));
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(kShellPath, argv, envp.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  auto t = std::make_shared<PtyTerminal>();
  t->session_id = session_id;
  t->terminal_id = new_uuid_v4();
  t->project_root = root;
  t->shell = argv0;
  t->master = master;
  t->pid = pid;
  t->events = std::move(events);
  return t;
}

// Compared by components: "/a/b/." and "/a/b/" are "/a/b".
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto normal = [](const std::filesystem::path& p) {
    std::filesystem::path n = p.lexically_normal();
    return n.has_filename() || !n.has_parent_path() || n == n.root_path() ? n : n.parent_path();
  };
  return normal(a) == normal(b);
}

void start_threads(const std::shared_ptr<PtyTerminal>& t) {
  std::thread reader(pump_output, t);
  std::thread(wait_for_exit, t, std::move(reader)).detach();
}

ProjectTerminalOpen open_result(PtyTerminal& t, bool reattached) {
  ProjectTerminalOpen out;
  out.terminal_id = t.terminal_id;
  out.session_id = t.session_id;
  out.project_root = t.project_root.string();
  out.shell = t.shell;
  out.reattached = reattached;
  std::lock_guard lock(t.output_mutex);
  out.scrollback = utf8_lossy(t.scrollback);
  out.output_seq = t.output_seq;
  return out;
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> bound_terminal_size(std::uint16_t cols,
                                                            std::uint16_t rows) {
  return {std::clamp<std::uint16_t>(cols, 2, 1000), std::clamp<std::uint16_t>(rows, 1, 500)};
}

Result<std::string> validate_terminal_session_id(std::string_view text) {
  std::string_view id = trim(text);
  if (id.empty() || id.size() > 256 || id.find('\0') != std::string_view::npos) {
    return fail("terminal_session_invalid");
  }
  return std::string(id);
}

Result<std::string> normalize_terminal_close_reason(const std::optional<std::string>& reason) {
  std::string_view r = reason ? trim(*reason) : std::string_view();
  if (r.empty()) return std::string("user");
  if (r == "user" || r == "session_closed") return std::string(r);
  return fail("terminal_close_reason_invalid");
}

Result<ProjectTerminalOpen> start_project_terminal(const std::string& session_id,
                                                   const std::filesystem::path& project_root,
                                                   std::uint16_t cols, std::uint16_t rows,
                                                   ProjectTerminalEvents events) {
  ProjectTerminalKill replaced;
  std::shared_ptr<PtyTerminal> started;
  {
    // One lock over look-up, limit and insert: two opens of a session never start two shells.
    std::lock_guard lock(registry().mutex);
    auto& terminals = registry().terminals;
    auto it = terminals.find(session_id);
    if (it != terminals.end() && it->second.running() && it->second.pty &&
        same_folder(it->second.pty->project_root, project_root)) {
      (void)apply_size(it->second.pty->master, cols, rows);
      return open_result(*it->second.pty, true);
    }
    std::size_t running = 0;
    for (const auto& [key, t] : terminals) {
      if (key != session_id && t.running()) ++running;
    }
    // A session's own terminal in another folder is replaced, so it never counts here.
    if (running >= kMaxProjectTerminals) return fail("terminal_limit_reached");
    auto spawned = spawn_shell(session_id, project_root, cols, rows, std::move(events));
    if (!spawned) return fail(spawned.error());
    if (it != terminals.end()) {
      replaced = std::move(it->second.kill);
      terminals.erase(it);
    }
    started = *spawned;
    std::weak_ptr<PtyTerminal> weak = started;
    terminals[session_id] = Terminal{started->terminal_id,
                                     [weak](std::string_view reason) {
                                       if (auto t = weak.lock()) kill_pty_terminal(t, reason);
                                     },
                                     started};
  }
  // Closed outside the lock, as every close is.
  if (replaced) replaced("project_changed");
  start_threads(started);
  return open_result(*started, false);
}

Status write_project_terminal(std::string_view session_id, std::string_view terminal_id,
                              std::string_view data) {
  if (data.size() > kMaxProjectTerminalWrite) return fail("terminal_write_too_large");
  std::shared_ptr<PtyTerminal> t = find_running(session_id, terminal_id);
  if (!t) return fail("terminal_not_running");
  std::lock_guard lock(t->writer_mutex);
  if (!t->writer_open) return fail("terminal_not_running");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(t->master, data.data() + done, data.size() - done);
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
  Status sized = apply_size(t->master, cols, rows);
  if (!sized) return fail("terminal_resize_failed: {}", sized.error().text());
  return ok();
}

std::optional<ProjectTerminalStatus> read_project_terminal_status(std::string_view session_id) {
  std::lock_guard lock(registry().mutex);
  auto it = registry().terminals.find(trim(session_id));
  if (it == registry().terminals.end() || !it->second.pty || !it->second.running()) {
    return std::nullopt;
  }
  const PtyTerminal& t = *it->second.pty;
  return ProjectTerminalStatus{t.terminal_id, t.project_root.string(), t.shell};
}

void close_all_project_terminals(std::string_view reason, std::chrono::milliseconds wait) {
  std::vector<Terminal> closing;
  {
    std::lock_guard lock(registry().mutex);
    for (auto& [key, t] : registry().terminals) closing.push_back(std::move(t));
    registry().terminals.clear();
  }
  for (Terminal& t : closing) {
    if (t.kill) t.kill(reason);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const Terminal& t : closing) {
    while (t.pty && !t.pty->exited.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

std::string register_project_terminal(std::string session_key, ProjectTerminalKill kill) {
  std::string id = new_uuid_v4();
  std::lock_guard lock(registry().mutex);
  registry().terminals[std::move(session_key)] = Terminal{id, std::move(kill), nullptr};
  return id;
}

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
    if (it == terminals.end() && second_key) it = terminals.find(*second_key);
    if (it == terminals.end()) return false;
    kill = std::move(it->second.kill);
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
    auto it = terminals.find(trim(key));
    if (it == terminals.end()) return false;
    // An id of an earlier terminal of this key leaves the new one running.
    if (expected_terminal_id && it->second.terminal_id != *expected_terminal_id) return false;
    kill = std::move(it->second.kill);
    terminals.erase(it);
  }
  if (kill) kill(reason);
  return true;
}

}  // namespace nuvra::domain::shared_helpers
