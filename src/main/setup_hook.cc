// The setup hook's steps in their fixed order, and the application-handle cells.
#include "main/setup_hook.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "adapter_detect/adapter_detect.h"
#include "commands/app_update/update_background.h"
#include "commands/capability_runtime/video_auto_edit/plan_jobs.h"
#include "commands/computer_use/active_control.h"
#include "commands/connectors/connection_maintenance.h"
#include "commands/connectors/workflow_capability_projection.h"
#include "commands/nuvra_link/link_host.h"
#include "commands/nuvra_link/link_v2_server.h"
#include "commands/nuvra_link/listener_port.h"
#include "commands/personal_agents/personal_agent_snapshot.h"
#include "commands/process/acp_processes.h"
#include "commands/provider_auth/provider_auth_commands.h"
#include "commands/video_editor/ingest_jobs.h"
#include "commands/video_editor/render_worker.h"
#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/deep_link.h"
#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/owned_bridge.h"
#include "desktop_lifecycle/scheduled_task_daemon.h"
#include "desktop_lifecycle/tray_menu.h"
#include "desktop_lifecycle/usage_analytics.h"
#include "desktop_lifecycle/window_fit.h"
#include "desktop_lifecycle/work_bar.h"
#include "domain/knowledge/knowledge_watch.h"
#include "domain/mcp/server_commands.h"
#include "domain/operations/document_index.h"
#include "domain/personal_agents/job_queue.h"
#include "domain/shared_helpers/project_terminals.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "domain/workflow_capabilities/desktop_handle.h"
#include "main/shell/shell.h"
#include "main/shell_desktop.h"
#include "main/startup_tasks.h"
#include "platform/desktop_windows/dictation_display.h"
#include "platform/environment.h"
#include "platform/task_scheduler.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "runtime_payload/install.h"
#include "runtime_payload/records.h"
#include "storage/app_database.h"
#include "storage/cache_governance.h"
#include "storage/component_store.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/runtime.h"
#include "wiring/program_wiring.h"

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

// The payload lines count from the hook's own start, not the process start.
void log_runtime_payload_startup(const Result<runtime_payload::RuntimePayloadStatus>& payload,
                                 std::chrono::steady_clock::time_point setup_started) {
  const std::uint64_t ms = elapsed_ms(setup_started, std::chrono::steady_clock::now());
  if (!payload) {
    NUVRA_LOG_ERROR("nuvra::runtime_payload",
                    "[RuntimePayload] startup hydrate failed (non-fatal, continuing): {}, "
                    "setup_elapsed_ms={}",
                    payload.error(), ms);
  } else if (payload->expected.available) {
    const auto& version = payload->expected.payload_version;
    NUVRA_LOG_INFO("nuvra::runtime_payload",
                   "[RuntimePayload] startup status ready={}, needs_hydration={}, target={}, "
                   "payload_version={}, setup_elapsed_ms={}",
                   payload->ready, payload->needs_hydration, payload->expected.target,
                   version ? "Some(\"" + *version + "\")" : std::string("None"), ms);
  } else {
    NUVRA_LOG_INFO("nuvra::runtime_payload",
                   "[RuntimePayload] startup skipped: bundled payload resource not available, "
                   "setup_elapsed_ms={}",
                   ms);
  }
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

void ShellAppHandle::detach() {
  std::lock_guard lock(mutex_);
  shell_ = nullptr;
}

void release_shell(shell::Shell& shell, ShellAppHandle* app) {
  if (auto desktop = shell.state<desktop_lifecycle::DesktopShell>()) {
    static_cast<ShellDesktop&>(*desktop).detach();
  }
  if (app != nullptr) app->detach();
  // The states hold listeners, callback tasks and timers made on the shared runtime's event
  // loop; each must end before the runtime's stop destroys that loop, not with the shell.
  shell.states().release_all();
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

void end_desktop_work(shell::Shell* shell, ShellAppHandle* app) {
  // The exit event: quitting from here on; the owned manager service and the work bar go
  // with us, and the bridge's supervisor is joined.
  desktop_lifecycle::app_quitting().store(true);
  desktop_lifecycle::stop_owned_manager_service();
  desktop_lifecycle::stop_work_bar_helper("nuvra-quit");
  runtime::supervisor::shutdown_runtime_supervisor();
  domain::shared_helpers::stop_all_project_terminals();
  domain::shared_helpers::stop_vm_desktop_on_exit();
  // An open LAN desktop's last changes come home before the program ends.
  domain::shared_helpers::close_lan_desktop_on_exit();
  // No MCP server outlives the program, and no ACP agent of the chat window either.
  domain::mcp::shutdown_mcp_servers();
  commands::process::end_acp_processes_for_exit(std::chrono::seconds(5));
  // The knowledge watchers end with us; the next start restores them from their records.
  domain::knowledge::end_knowledge_watchers();
  storage::stop_component_lease_heartbeat();
  // Render tools end with us; their workers record the jobs interrupted before the files close.
  commands::video_editor::finish_render_workers_for_exit(std::chrono::seconds(10));
  // So do ingest tools; their jobs read interrupted, as the next start reads them.
  commands::video_editor::finish_ingest_workers_for_exit(std::chrono::seconds(10));
  if (app != nullptr) desktop_lifecycle::flush_usage_analytics_on_exit(*app);
  if (shell != nullptr) release_shell(*shell, app);
  // The phone link's server is kept for the whole process; it too was made on the event loop.
  commands::nuvra_link::end_link_v2_server();
  // Timers not yet due are dropped and the blocking jobs under way awaited: the start-up work
  // and the long-lived tasks all run there.
  runtime::Runtime::shared().stop();
  // The stop has ended every planner call, so the plan workers are on their way out; each is
  // joined before the stores close. A job whose call the stop cut off reads interrupted at the
  // next start.
  commands::capability_runtime::video_auto_edit::end_auto_edit_plan_workers(
      std::chrono::seconds(10));
  storage::wait_for_storage_housekeeping();
  // A document index refresh a listing started is the runtime's work, so the stop has ended it;
  // this only confirms it.
  domain::operations::wait_document_index_refresh();
  // Kept connections are closed so the last one checkpoints app.db before the process ends.
  storage::close_idle_connections();
}

Status run_desktop_setup(shell::Shell& shell, std::shared_ptr<invoke::AppHandle> app,
                         const DesktopLaunchOptions& options) {
  const auto setup_started = std::chrono::steady_clock::now();
  // Filled before any task starts, so code that emits from outside a command finds it.
  remember_app_handle(app);

  // Workflow computer-use nodes run only where a desktop is.
  domain::workflow_capabilities::register_workflow_desktop_handle(app);
  // Their sessions are refused over this program's own window and framed by its overlay.
  commands::computer_use::install_workflow_session_desktop(app);
  // Dictation finds its text field and types on the X display.
  platform::use_dictation_desktop(&platform::display_dictation_desktop());

  // What the lifecycle code reaches of the shell: windows, monitors, tray, shortcuts, autostart.
  shell.manage<desktop_lifecycle::DesktopShell>(std::make_shared<ShellDesktop>(shell));

  // The long-lived work of the start-up list, each task once per process, started through the
  // named task at the step that takes it.
  register_builtin_startup_tasks();
  StartupTaskList& tasks = startup_tasks();
  tasks.start_through("browser-extension-offline-update");

  // Non-fatal: a payload that needs work is hydrated in the background.
  log_runtime_payload_startup(runtime_payload::check_runtime_payload_on_startup([app](bool force) {
                                runtime_payload::run_background_startup_hydrate(app, force);
                              }),
                              setup_started);

  // Started by the login autostart entry, the desktop is the first of the user's session: the
  // user has just logged on, so the Task Scheduler starts every enabled task with a logon
  // trigger (the scheduled-task daemons of this user's data directories among them), before
  // this start registers its own task again.
  if (options.launch_at_login) {
    const std::vector<std::string> started = platform::log_on_task_scheduler();
    NUVRA_LOG_INFO(kDesktopLogTarget,
                   "[Startup] session logon started {} task(s) with a logon trigger",
                   started.size());
  }
  // The scheduled-task daemon's operating-system task, registered again and started at every
  // start, on the blocking pool; nobody waits for it.
  (void)run_blocking(
      runtime::Runtime::shared(), "scheduled_task.os_daemon",
      [] { return desktop_lifecycle::ensure_scheduled_task_daemon(); },
      [](Result<desktop_lifecycle::ScheduledTaskDaemonStatus> outcome) {
        desktop_lifecycle::log_scheduled_task_daemon_startup(outcome);
      });

  // The scheduler, then the chat runs a killed process left are ended.
  tasks.start_through("chat-restart-recovery");
  // The background work started here is the runtime's, never a detached thread's: the
  // program's stop drops what has not begun and waits for what has, before statics go away.
  // The first workflow capability projection, built 5 s after launch; nobody waits for it.
  commands::connectors::schedule_workflow_capability_prewarm(runtime::Runtime::shared());

  // Claims the last process left are settled before any task can claim again.
  domain::personal_agents::set_personal_agent_event_handle(app);
  domain::personal_agents::recover_personal_agent_jobs();
  remember_personal_agent_app_handle(app);
  tasks.start_through("agent-step-recovery");

  // With paired phones, the phone link's listeners come back on their saved ports.
  commands::nuvra_link::spawn_link_v1_listener_start(*app);
  commands::nuvra_link::include_phone_link(
      *app, [] { return commands::personal_agents::personal_agent_snapshot(std::nullopt); });
  // The channel polls, the plugin passes, then housekeeping and the workers, after every
  // recovery; then the knowledge watchers.
  tasks.start_through("channel-daemons");
  tasks.start_through("plugin-runtime-effects");
  tasks.start_through("personal-followup-worker");
  tasks.start_through("knowledge-watchers");

  // The installed command-line adapters, detected in the background; nobody waits for it.
  (void)run_blocking(
      "adapter_detect_warm", [] { adapter_detect::warm_adapter_detect_cache(); }, [](Status) {});

  tasks.start_through("desktop-observation");
  // One worker kept warm from the start; the supervisor's shutdown ends a launch under way.
  (void)run_blocking(
      "runtime_supervisor_warm_start",
      [app] {
        (void)runtime::supervisor::warm_start(
            app, std::string(runtime::supervisor::kDesktopStartupReason));
      },
      [](Status) {});
  // Anything registered beyond the named steps.
  tasks.start_pending();

  // Nothing a previous run left may keep control of the desktop.
  commands::computer_use::cleanup_computer_use_on_startup(*app);

  // A sign-in a restart interrupted gets its callback listener back.
  commands::provider_auth::spawn_provider_auth_startup_task(*app);
  // Settles what a killed process left pending or refreshing, then keeps tokens fresh.
  commands::connectors::start_connection_auth_maintenance(app);

  desktop_lifecycle::fit_main_window_to_screen(*app);
  // The web interface draws its own title bar.
  if (shell.window(shell::kMainWindowLabel)) {
    if (Status plain = shell.set_window_decorations(shell::kMainWindowLabel, false); !plain) {
      NUVRA_LOG_WARN(kDesktopLogTarget,
                     "[DesktopLifecycle] could not hide the system title bar: {}", plain.error());
    }
  }
  // Tray, menus, global shortcut, wake dispatch and the owned manager service.
  if (Status lifecycle = desktop_lifecycle::setup_desktop_lifecycle(*app, options.launch_at_login);
      !lifecycle) {
    NUVRA_LOG_WARN(kDesktopLogTarget, "[DesktopLifecycle] setup failed: {}", lifecycle.error());
  }
  // Update checks every 300 s from now on; tests that start the desktop for other things turn
  // them off so no process reaches the release hosts uninvited.
  if (platform::env_text("NUVRA_UPDATE_COORDINATOR").value_or("") != "off") {
    commands::app_update::start_app_update_coordinator(app);
  }

  if (options.background_work) {
    if (Status hidden = desktop_lifecycle::hide_main_window_to_background(*app); !hidden) {
      NUVRA_LOG_WARN(kDesktopLogTarget,
                     "[DesktopLifecycle] failed to stay hidden for background work: {}",
                     hidden.error());
    }
  }

  NUVRA_LOG_INFO(kDesktopLogTarget, "[StartupPerf] shell setup finished elapsed_ms={}",
                 elapsed_ms(options.started_at, std::chrono::steady_clock::now()));

  // Links the system hands over while the program runs, then those it was launched with.
  std::weak_ptr<invoke::AppHandle> weak = app;
  shell.on_open_url([weak](std::string url) {
    if (auto handle = weak.lock()) (void)desktop_lifecycle::handle_deep_link(handle, url);
  });
  for (const std::string& url : shell.launch_urls()) {
    (void)desktop_lifecycle::handle_deep_link(app, url);
  }
  // The start-up tasks have run, so what the desktop installed is all there.
  wiring::report_installed_hooks("nuvra_desktop");
  return ok();
}

}  // namespace nuvra::desktop
