// The watcher is a small shell loop, started in the background of a shell that returns at once
// (so it is nobody's child here, no look at this process's children finds it, and nothing of
// this program's image runs in it). It reads "+<group>" and "-<group>" lines from a socket
// whose other end only this process holds; the socket's end is this process's end, and the
// watcher then kills every group it still holds.
//
// A group whose leader was reaped while members remained is held by who is in it, not by its
// number: a pidfd for each member, polled by one thread; once they have all ended the group is
// looked at again (a member may have started another in it) or let go at once, before the
// kernel can hand the number to a new, unrelated group.
#include "platform/child_lifeline.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nuvra::platform {
namespace {

// $g holds the groups, each between spaces; a "-" line takes out one of them.
constexpr char kWatcher[] = R"sh((
  g=" "
  while IFS= read -r w; do
    case $w in
      +*) g="$g${w#+} " ;;
      -*) n=${w#-}; case $g in *" $n "*) g="${g%%" $n "*} ${g#*" $n "}" ;; esac ;;
    esac
  done
  for n in $g; do kill -s KILL -- "-$n" 2>/dev/null; done
) <&3 3<&- >/dev/null 2>&1 &
)sh";

// The state and group of a process, from /proc/<pid>/stat (after the name, which may hold
// anything, ")" too).
struct ProcessState {
  char state = '?';
  pid_t group = 0;
};

std::optional<ProcessState> process_state(pid_t pid) {
  // Read through the stream (to its end: the name may hold a line break): the read fails
  // (ESRCH) when the process is reaped after the open, which the stream answers as a failed
  // read, where the buffer's own iterator would throw out of whatever thread looked.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat, '\0')) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  ProcessState found;
  pid_t parent = 0;
  if (!(rest >> found.state >> parent >> found.group)) return std::nullopt;
  return found;
}

bool running(const ProcessState& state) { return state.state != 'Z' && state.state != 'X'; }

// The processes still running in the group. A zombie is no member: it runs nothing, and it
// keeps the number from being handed out while it stays.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const auto state = process_state(static_cast<pid_t>(pid));
    if (state && state->group == group && running(*state)) {
      members.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return members;
}

// A leaderless group and a pidfd for each member it had when last looked at.
struct Watched {
  pid_t group = 0;
  std::vector<int> members;
};

enum class Look { kMembers, kEmpty, kUnwatchable };

struct Lifeline {
  std::mutex mutex;
  pid_t owner = 0;  // the process the watcher watches
  int socket = -1;
  std::vector<pid_t> tied;       // every group held, as the watcher holds them
  std::vector<Watched> watched;  // held groups whose leader was reaped while members remained
  std::vector<pid_t> unwatched;  // such groups no pidfd could be had for, swept by number
  int wake = -1;                 // tells the thread that `watched` changed
  bool thread_started = false;

  bool start_watcher() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of this process stays open in the watcher: a lock, a pipe someone reads to its
    // end, the socket's other end.
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: a kill of this process's group does not end it before its work.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char shell[] = "/bin/sh";
    char dash_c[] = "-c";
    char name[] = "nuvra-lifeline";
    std::string script = kWatcher;
    char* argv[] = {shell, dash_c, script.data(), name, nullptr};
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {path, nullptr};
    pid_t outer = -1;
    const int rc = ::posix_spawn(&outer, shell, &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pair[1]);
    if (rc != 0) {
      ::close(pair[0]);
      return false;
    }
    int status = 0;
    while (::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
    }
    socket = pair[0];
    return true;
  }

  bool send_line(char sign, pid_t group) {
    const std::string line = sign + std::to_string(group) + "\n";
    const ssize_t n = ::send(socket, line.data(), line.size(), MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(line.size());
  }

  // A process forked from the owner without exec keeps a copy of the socket, which would keep
  // the owner's watcher waiting: it gets a watcher of its own, for its own children. The
  // owner's thread is not there: what it watched is dropped and a thread is started anew.
  void own() {
    if (owner == ::getpid()) return;
    if (socket >= 0) ::close(socket);
    socket = -1;
    for (const Watched& group : watched) {
      for (int fd : group.members) ::close(fd);
    }
    if (wake >= 0) ::close(wake);
    wake = -1;
    thread_started = false;
    tied.clear();
    watched.clear();
    unwatched.clear();
    owner = ::getpid();
  }

  // A watcher that is gone (killed from outside) is replaced, and told every group held.
  void tell(char sign, pid_t group) {
    if (socket >= 0 && send_line(sign, group)) return;
    if (socket >= 0) ::close(socket);
    socket = -1;
    if (!start_watcher()) return;
    for (pid_t held : tied) {
      if (!send_line('+', held)) return;
    }
  }

  bool holds(pid_t group) const { return std::find(tied.begin(), tied.end(), group) != tied.end(); }

  void untie(pid_t group) {
    auto it = std::find(tied.begin(), tied.end(), group);
    if (it == tied.end()) return;
    tied.erase(it);
    tell('-', group);
  }

  // A pidfd for each process running in the group now. The leader was reaped, so a process
  // whose number is the group's leads a new group of that number: the old one has emptied.
  Look look_at(pid_t group, std::vector<int>& members) {
    for (pid_t pid : group_members(group)) {
      if (pid == group) {
        close_all(members);
        return Look::kEmpty;
      }
      // Through syscall(): the C library's header for it lacks C++ linkage.
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) {
        if (errno == ESRCH) continue;
        close_all(members);
        return Look::kUnwatchable;
      }
      // The number may have passed to another process between the look and the open.
      const auto state = process_state(pid);
      if (state && state->group == group && running(*state)) {
        members.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    return members.empty() ? Look::kEmpty : Look::kMembers;
  }

  static void close_all(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }

  void watch(pid_t group) {
    // Mostly the group ended with its leader: no look through /proc then.
    if (::kill(-group, 0) != 0 && errno == ESRCH) {
      untie(group);
      return;
    }
    Watched entry{.group = group, .members = {}};
    switch (look_at(group, entry.members)) {
      case Look::kEmpty:
        untie(group);
        return;
      case Look::kUnwatchable:
        unwatched.push_back(group);
        return;
      case Look::kMembers:
        break;
    }
    if (!start_thread()) {
      close_all(entry.members);
      unwatched.push_back(group);
      return;
    }
    watched.push_back(std::move(entry));
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Groups no pidfd could be had for are let go once empty, as seen at the next call.
  void sweep_unwatched() {
    for (auto it = unwatched.begin(); it != unwatched.end();) {
      if (::kill(-*it, 0) != 0 && errno == ESRCH) {
        untie(*it);
        it = unwatched.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool start_thread() {
    if (thread_started) return true;
    wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    // No signal meant for the process is handled on this thread.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      std::thread([this, fd = wake] { follow(fd); }).detach();
      thread_started = true;
    } catch (...) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!thread_started) {
      ::close(wake);
      wake = -1;
    }
    return thread_started;
  }

  // The thread: waits for members to end. A group whose watched members have all ended is
  // looked at again, and watched anew or let go. Idle, it waits on `woken` alone.
  void follow(int woken) {
    std::vector<pollfd> polled;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        polled.assign(1, pollfd{.fd = woken, .events = POLLIN, .revents = 0});
        for (const Watched& group : watched) {
          for (int fd : group.members) polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
        }
      }
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mutex);
      std::uint64_t count = 0;
      (void)!::read(woken, &count, sizeof count);
      std::vector<int> ended;
      for (std::size_t i = 1; i < polled.size(); ++i) {
        if (polled[i].revents != 0) ended.push_back(polled[i].fd);
      }
      for (auto it = watched.begin(); it != watched.end();) {
        std::erase_if(it->members, [&](int fd) {
          if (std::find(ended.begin(), ended.end(), fd) == ended.end()) return false;
          ::close(fd);
          return true;
        });
        const Look look = it->members.empty() ? look_at(it->group, it->members) : Look::kMembers;
        if (look == Look::kMembers) {
          ++it;
          continue;
        }
        if (look == Look::kUnwatchable) {
          unwatched.push_back(it->group);
        } else {
          untie(it->group);
        }
        it = watched.erase(it);
      }
    }
  }
};

Lifeline& lifeline() {
  // Never destroyed: children may be reaped while statics are torn down at exit.
  static auto* line = [] {
    auto* made = new Lifeline();
    // A fork while the thread holds the lock would leave the child's copy locked for good.
    ::pthread_atfork([] { lifeline().mutex.lock(); }, [] { lifeline().mutex.unlock(); },
                     [] { lifeline().mutex.unlock(); });
    return made;
  }();
  return *line;
}

}  // namespace

void tie_child_group(pid_t group) {
  if (group <= 1) return;
  Lifeline& line = lifeline();
  std::lock_guard lock(line.mutex);
  line.own();
  line.sweep_unwatched();
  line.tied.push_back(group);
  line.tell('+', group);
}

void release_child_group(pid_t group) {
  if (group <= 1) return;
  Lifeline& line = lifeline();
  std::lock_guard lock(line.mutex);
  line.own();
  line.sweep_unwatched();
  // What the leader left running in its group still ends with this process.
  if (line.holds(group)) line.watch(group);
}

bool child_group_tied(pid_t group) {
  Lifeline& line = lifeline();
  std::lock_guard lock(line.mutex);
  line.own();
  return line.holds(group);
}

}  // namespace nuvra::platform
