// Head-less nuvra_desktop started for a benchmark, its log in the given folder, and one
// connection to its outside test channel.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json.hpp>

#include "child_guard.h"
#include "testing/ipc_channel.h"

extern char** environ;

namespace nuvra_bench {

// The environment a benchmark's desktop runs in: its data, home, stand-in and OpenClaw state
// under `dir`, no log and no display, so nothing of the machine's own state is read or written.
inline void isolate_desktop_environment(const std::filesystem::path& dir) {
  setenv("NUVRA_DATA_DIR", (dir / "data").c_str(), 1);
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("OPENCLAW_STATE_DIR", (dir / "openclaw").c_str(), 1);
  // The stand-ins' root (the single-instance socket among them) in a folder of its own: under
  // HOME its socket path outgrows the 107 bytes a Unix socket allows once TMPDIR is a suite's.
  setenv("NUVRA_STANDIN_ROOT", (dir / "standin").c_str(), 1);
  setenv("NUVRA_LOG", "off", 1);
  // The desktop registers the scheduled-task daemon; the stand-in must not start it, or it
  // outlives the benchmark.
  setenv("NUVRA_STANDIN_TASK_SCHEDULER_RUNS", "0", 1);
  // Nor does it open programs or take the clipboard of the desktop it runs on.
  setenv("NUVRA_STANDIN_DESKTOP_SINKS", "1", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
}

class DesktopProcess {
 public:
  DesktopProcess(const std::filesystem::path& dir, std::string program) {
    socket_ = (dir / "ipc.sock").string();
    const std::string& socket = socket_;
    const int log = ::open((dir / "desktop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log, 1);
    posix_spawn_file_actions_adddup2(&actions, log, 2);
    std::string flag = "--standin-ipc";
    std::string socket_arg = socket;
    char* argv[] = {program.data(), flag.data(), socket_arg.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    guard_child(pid_);
    posix_spawn_file_actions_destroy(&actions);
    ::close(log);
    for (int i = 0; i < 2000 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    channel_ = std::make_unique<nuvra::testing::IpcChannel>(socket);
    if (!channel_->connected()) std::abort();
  }
  ~DesktopProcess() {
    channel_.reset();
    release_child(pid_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The outside test channel's socket, for a connection of the benchmark's own.
  const std::string& socket_path() const { return socket_; }
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  // The answer's "value" when the call succeeded.
  std::optional<boost::json::value> call(std::string_view command, boost::json::value args) {
    auto answer = channel_->call(++id_, "main", command, std::move(args));
    if (!answer || !answer->is_object() || !answer->at("ok").as_bool()) return std::nullopt;
    const boost::json::value* value = answer->as_object().if_contains("value");
    return value ? *value : boost::json::value(nullptr);
  }

 private:
  pid_t pid_ = -1;
  std::string socket_;
  std::unique_ptr<nuvra::testing::IpcChannel> channel_;
  int id_ = 0;
};

}  // namespace nuvra_bench
