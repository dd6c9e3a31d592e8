// The watcher is a small shell loop, started in the background of a shell that returns at once
// (so it is nobody's child here, no look at this process's children finds it, and nothing of
// this program's image runs in it). It reads "+<group>" and "-<group>" lines from a socket
// whose other end only this process holds; the socket's end is this process's end, and the
// watcher then kills every group it still holds.
#include "platform/child_lifeline.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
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

struct Lifeline {
  std::mutex mutex;
  pid_t owner = 0;  // the process the watcher watches
  int socket = -1;
  std::vector<pid_t> tied;        // every group held, as the watcher holds them
  std::vector<pid_t> leaderless;  // held groups whose leader was reaped while members remained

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
  // the owner's watcher waiting: it gets a watcher of its own, for its own children.
  void own() {
    if (owner == ::getpid()) return;
    if (socket >= 0) ::close(socket);
    socket = -1;
    tied.clear();
    leaderless.clear();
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

  void untie(pid_t group) {
    auto it = std::find(tied.begin(), tied.end(), group);
    if (it == tied.end()) return;
    tied.erase(it);
    tell('-', group);
  }

  // Leaderless groups that have emptied since are let go.
  void sweep_leaderless() {
    for (auto it = leaderless.begin(); it != leaderless.end();) {
      if (::kill(-*it, 0) != 0 && errno == ESRCH) {
        untie(*it);
        it = leaderless.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Lifeline& lifeline() {
  // Never destroyed: children may be reaped while statics are torn down at exit.
  static auto* line = new Lifeline();
  return *line;
}

}  // namespace

void tie_child_group(pid_t group) {
  if (group <= 1) return;
  Lifeline& line = lifeline();
  std::lock_guard lock(line.mutex);
  line.own();
  line.sweep_leaderless();
  line.tied.push_back(group);
  line.tell('+', group);
}

void release_child_group(pid_t group) {
  if (group <= 1) return;
  Lifeline& line = lifeline();
  std::lock_guard lock(line.mutex);
  line.own();
  if (std::find(line.tied.begin(), line.tied.end(), group) == line.tied.end()) return;
  // What the leader left running in its group still ends with this process.
  if (::kill(-group, 0) == 0 || errno == EPERM) {
    line.leaderless.push_back(group);
  } else {
    line.untie(group);
  }
  line.sweep_leaderless();
}

}  // namespace nuvra::platform
