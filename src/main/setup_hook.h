// The setup hook that brings the desktop program from built to working, the launch options it
// reads, and the process-wide application-handle cells it fills.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>

#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::shell {
class Shell;
}

namespace nuvra::desktop {

inline constexpr std::string_view kDesktopLogTarget = "nuvra_desktop";

// Made by the entry, read by the setup hook.
struct DesktopLaunchOptions {
  // Taken right after the installer quiesce check; every start-up figure counts from it.
  std::chrono::steady_clock::time_point started_at;
  bool launch_at_login = false;
  bool background_work = false;
};

// Whole milliseconds from `from` to `to` (0 when `to` is earlier).
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to);

// The application as command bodies and tasks see it, over the running shell. After detach()
// (the shell is going away) emits fail and no state is found, so a copy kept in a cell never
// reaches a destroyed shell.
class ShellAppHandle final : public invoke::AppHandle {
 public:
  explicit ShellAppHandle(shell::Shell& shell) : shell_(&shell) {}

  Status emit(std::string_view event, std::string_view payload_json) override;
  std::shared_ptr<void> find_state(std::type_index type) const override;
  void detach();

 private:
  mutable std::mutex mutex_;
  shell::Shell* shell_;
};

// The general cell: replaces any previous handle.
void remember_app_handle(std::shared_ptr<invoke::AppHandle> app);
std::shared_ptr<invoke::AppHandle> remembered_app_handle();

// The personal-agent job cell: only the first call in the process sets it.
void remember_personal_agent_app_handle(std::shared_ptr<invoke::AppHandle> app);
std::shared_ptr<invoke::AppHandle> personal_agent_app_handle();

// The shell's setup hook, on the main thread. Every step that fails is logged and the next
// runs; it always succeeds. Ends with the "[StartupPerf]" line.
Status run_desktop_setup(shell::Shell& shell, std::shared_ptr<invoke::AppHandle> app,
                         const DesktopLaunchOptions& options);

// Before `shell` ends: the desktop state the hook managed on it and `app` (when given) stop
// reaching it, so work the hook started on other threads finds neither instead of freed memory,
// and the shell lets go of its managed states, which end there unless work still holds them.
void release_shell(shell::Shell& shell, ShellAppHandle* app);

// The program's exit once the shell's loop has ended, and the end of a test process that ran
// the hook: the quit flag, then every piece of work the hook and its tasks started is stopped
// and joined (the owned manager service and its supervisor, the work bar, the runtime
// supervisor, terminals, desktops, MCP servers, ACP agents, knowledge watchers, the component
// lease heartbeat, render workers, the shared runtime's timers and blocking jobs, the storage
// housekeeping), so none of it still runs while static objects are destroyed. `shell` and
// `app` (either may be null) are released, and the phone link's server ended, before the
// runtime stops: the runtime's event loop is valid only until its stop, so nothing made on it
// may be kept past that.
void end_desktop_work(shell::Shell* shell, ShellAppHandle* app);

}  // namespace nuvra::desktop
