/*
 * Carries out the quit and the relaunch, and moves event-driven work off the calling thread. A
 * relaunch is a quit with one more flag set. Quit and work bar start-up go straight to the
 * blocking pool, while settings toggles queue on the settings lock and so run one after another.
 * The closures share ownership of the app handle, which keeps it alive until they have run.
 */
#include "desktop_lifecycle/lifecycle_tasks.h"

#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/lifecycle_lock.h"
#include "desktop_lifecycle/owned_bridge.h"
#include "desktop_lifecycle/settings_apply.h"
#include "desktop_lifecycle/work_bar.h"
#include "utils/blocking.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

void quit_application(invoke::AppHandle& app) {
  // Set before the services are stopped, so a supervisor that reads the flag does not take the
  // stop for a crash to recover from.
  app_quitting().store(true);
  stop_owned_manager_service();
  stop_work_bar_helper("nuvra-quit");
  if (auto shell = app.state<DesktopShell>()) shell->exit(0);
}

void relaunch_application(invoke::AppHandle& app) {
  // Must precede the quit, which may end the event loop before a later store is seen.
  app_relaunch_requested().store(true);
  quit_application(app);
}

void spawn_background_quit(std::shared_ptr<invoke::AppHandle> app) {
  auto quit = [app] {
    if (app) quit_application(*app);
  };
  run_blocking("quit_nuvra", std::move(quit), [](BlockingResult<decltype(quit)> r) {
    if (!r)
      NUVRA_LOG_WARN(kAsyncCommandsLog, "[DesktopLifecycle] background quit failed: {}", r.error());
  });
}

void spawn_work_bar_startup(std::shared_ptr<invoke::AppHandle> app,
                            DesktopBackgroundSettings settings) {
  auto start = [app, settings = std::move(settings)] {
    if (app) sync_work_bar_availability(*app, settings);
  };
  run_blocking("windows_work_bar_startup", std::move(start),
               [](BlockingResult<decltype(start)>) {});
}

void spawn_settings_toggle(std::shared_ptr<invoke::AppHandle> app, SettingsToggle toggle) {
  auto apply = [app, toggle]() -> Result<DesktopBackgroundSettings> {
    if (!app) return fail("the application has ended");
    // Read under the lock, not at the click: two quick toggles go from off to on and back to off,
    // where values read at the click would both say on.
    DesktopBackgroundSettings settings = cached_desktop_background_settings();
    switch (toggle) {
      case SettingsToggle::kShowMenuBarOrTrayIcon:
        settings.show_menu_bar_or_tray_icon = !settings.show_menu_bar_or_tray_icon;
        break;
      case SettingsToggle::kLaunchAtLogin:
        settings.launch_at_login = !settings.launch_at_login;
        break;
      case SettingsToggle::kRunInBackground:
        settings.run_in_background = !settings.run_in_background;
        break;
    }
    return apply_desktop_background_settings(*app, settings);
  };
  settings_lock().run(
      "desktop_settings_callback", std::move(apply), [](BlockingResult<decltype(apply)> r) {
        if (!r) {
          NUVRA_LOG_WARN(kAsyncCommandsLog,
                         "[DesktopLifecycle] background settings save failed: {}", r.error());
        }
      });
}

}  // namespace nuvra::desktop_lifecycle
