// The long-lived children a benchmark started (a desktop, a daemon, a helper), stopped by pid
// when the program ends without their owner doing it: an abort (a failed check, an uncaught
// exception), a fatal signal or an exit past the owner's destructor.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace nuvra_bench {

namespace child_guard_detail {

inline std::array<std::atomic<pid_t>, 64>& slots() {
  static std::array<std::atomic<pid_t>, 64> s{};
  return s;
}

// Async-signal-safe: a polite stop, a short wait for the child to go, then a hard one.
inline void stop_all() {
  for (auto& slot : slots()) {
    const pid_t pid = slot.exchange(0);
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {  // up to 2 s
      gone = ::waitpid(pid, nullptr, WNOHANG) != 0;
      if (!gone) {
        const timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
    }
    if (!gone) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

inline void on_fatal_signal(int sig) {
  stop_all();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline void install_once() {
  static const bool installed = [] {
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction action {};
      action.sa_handler = &on_fatal_signal;
      sigemptyset(&action.sa_mask);
      ::sigaction(sig, &action, nullptr);
    }
    std::atexit(&stop_all);
    return true;
  }();
  (void)installed;
}

}  // namespace child_guard_detail

// From now until release_child, `pid` is stopped if the program ends first.
inline void guard_child(pid_t pid) {
  child_guard_detail::install_once();
  for (auto& slot : child_guard_detail::slots()) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
  std::abort();  // more children than slots: a benchmark bug, and the guarded ones are stopped
}

// The owner stops and reaps `pid` itself from here on.
inline void release_child(pid_t pid) {
  for (auto& slot : child_guard_detail::slots()) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

}  // namespace nuvra_bench
