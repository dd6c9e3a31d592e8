// The setup hook's steps in their fixed order, and the application-handle cells.
#include "main/setup_hook.h"

#include <thread>
#include <utility>

#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/owned_bridge.h"
#include "domain/workflow_capabilities/desktop_handle.h"
#include "main/shell/shell.h"
#include "main/startup_tasks.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "runtime_payload/install.h"
#include "runtime_payload/status.h"
#include "utils/logging.h"

namespace nuvra::desktop {

namespace {

struct HandleCells {
  std::mutex mutex;
  std::shared_ptr<invoke::AppHandle> general;
  std::shared_ptr<invoke::AppHandle> personal_agent;
};

HandleCells& cells() {
  static HandleCells cells;
  return cells;
}

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                         std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Status ShellAppHandle::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard lock(mutex_);
  if (shell_ == nullptr) return fail("the application has ended; event `{}` not sent", event);
  return shell_->emit(event, payload_json);
}

std::shared_ptr<void> ShellAppHandle::find_state(std::type_index type) const {
  std::lock_guard lock(mutex_);
  if (shell_ == nullptr) return nullptr;
  return shell_->states().find_erased(type);
}

Status ShellAppHandle::reveal_main_window(bool focus) {
  std::lock_guard lock(mutex_);
  if (shell_ == nullptr) return fail("desktop_main_dispatch_failed: the application has ended");
  shell::Shell* shell = shell_;
  const bool queued = shell->run_on_main_thread([shell, focus] {
    if (!shell->window("main")) {
      NUVRA_LOG_WARN("nuvra::desktop_lifecycle",
                     "[DesktopLifecycle] main window is not available for wake");
      return;
    }
    // show_window un-minimizes as it shows; its failure is ignored like the others.
    (void)shell->show_window("main", focus);
  });
  if (!queued) return fail("desktop_main_dispatch_failed: the event loop has ended");
  return ok();
}

void ShellAppHandle::detach() {
  std::lock_guard lock(mutex_);
  shell_ = nullptr;
}

void remember_app_handle(std::shared_ptr<invoke::AppHandle> app) {
  std::lock_guard lock(cells().mutex);
  cells().general = std::move(app);
}

std::shared_ptr<invoke::AppHandle> remembered_app_handle() {
  std::lock_guard lock(cells().mutex);
  return cells().general;
}

void remember_personal_agent_app_handle(std::shared_ptr<invoke::AppHandle> app) {
  std::lock_guard lock(cells().mutex);
  if (!cells().personal_agent) cells().personal_agent = std::move(app);
}

std::shared_ptr<invoke::AppHandle> personal_agent_app_handle() {
  std::lock_guard lock(cells().mutex);
  return cells().personal_agent;
}

Status run_desktop_setup(shell::Shell& shell, std::shared_ptr<invoke::AppHandle> app,
                         const DesktopLaunchOptions& options) {
  // Filled before any task starts, so code that emits from outside a command finds it.
  remember_app_handle(app);

  remember_personal_agent_app_handle(app);
  // Workflow computer-use nodes run only where a desktop is.
  domain::workflow_capabilities::register_workflow_desktop_handle(app);

  // What a wake brings forward.
  std::weak_ptr<ShellAppHandle> windows_of = std::dynamic_pointer_cast<ShellAppHandle>(app);
  shell.manage(std::make_shared<desktop_lifecycle::WakeWindows>(
      desktop_lifecycle::WakeWindows{[windows_of](bool focus) -> Status {
        auto handle = windows_of.lock();
        if (!handle) return fail("desktop_main_dispatch_failed: the application has ended");
        return handle->reveal_main_window(focus);
      }}));

  // Non-fatal: a payload that needs work is hydrated in the background.
  if (auto payload = runtime_payload::check_runtime_payload_on_startup(
          [app](bool force) { runtime_payload::run_background_startup_hydrate(app, force); });
      !payload) {
    NUVRA_LOG_WARN("nuvra::runtime_payload",
                   "[RuntimePayload] startup hydrate failed (non-fatal, continuing): {}, "
                   "setup_elapsed_ms={}",
                   payload.error(),
                   elapsed_ms(options.started_at, std::chrono::steady_clock::now()));
  } else {
    NUVRA_LOG_INFO("nuvra::runtime_payload", "[RuntimePayload] startup status: {}",
                   runtime_payload::serialize_runtime_payload_status(*payload));
  }

  // The long-lived work, each task once per process.
  register_builtin_startup_tasks();
  startup_tasks().start_pending();

  // One worker kept warm from the start, warmed on a thread of its own.
  std::thread([app] {
    (void)runtime::supervisor::warm_start(app,
                                          std::string(runtime::supervisor::kDesktopStartupReason));
  }).detach();

  // With the tray and menus: the owned manager service, supervised until quit.
  desktop_lifecycle::start_tavrel_bridge_supervisor();

  if (options.background_work) {
    if (Status hidden = shell.hide_window(shell::kMainWindowLabel); !hidden) {
      NUVRA_LOG_WARN(kDesktopLogTarget,
                     "[DesktopLifecycle] failed to stay hidden for background work: {}",
                     hidden.error());
    }
  }

  NUVRA_LOG_INFO(kDesktopLogTarget, "[StartupPerf] shell setup finished elapsed_ms={}",
                 elapsed_ms(options.started_at, std::chrono::steady_clock::now()));
  return ok();
}

}  // namespace nuvra::desktop
