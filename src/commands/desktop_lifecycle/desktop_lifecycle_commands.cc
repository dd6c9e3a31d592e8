/*
 * Registers the commands through which the interface controls windows, launch at login, the global
 * shortcut, file dialogs, the assistant panel and usage events. The handlers read their arguments
 * and leave the work to the desktop_lifecycle functions. Those that show a window queue on the
 * wake lock and those that change settings queue on the settings lock, so calls within one group
 * take turns, while the cached getters take neither lock here. Dialog and locked commands carry
 * their resolver into a callback and answer later; a relaunch keeps its resolver for good.
 */
#include "commands/desktop_lifecycle/desktop_lifecycle_commands.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_lifecycle/assistant_panel.h"
#include "desktop_lifecycle/background_settings.h"
#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/build_info.h"
#include "desktop_lifecycle/file_dialog.h"
#include "desktop_lifecycle/lifecycle_lock.h"
#include "desktop_lifecycle/lifecycle_tasks.h"
#include "desktop_lifecycle/runtime_health.h"
#include "desktop_lifecycle/settings_apply.h"
#include "desktop_lifecycle/usage_analytics.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "utils/blocking.h"
#include "utils/json_writer.h"

namespace nuvra::commands::desktop_lifecycle {

namespace dl = ::nuvra::desktop_lifecycle;
using invoke::app_arg;
using invoke::json_arg;

namespace {

// A command whose body runs under one of the lifecycle locks: arguments are read first (a bad
// one is refused without waiting), then the body waits its turn and answers when it has run.
template <class Read, class Body>
Status add_locked_command(invoke::CommandTable& table, std::string name, std::string label,
                          dl::LifecycleLock& lock, Read read, Body body) {
  // The handler stays in the table and serves many calls, so it copies read and body into itself
  // but holds the lock by reference: the lock must outlive the table.
  return table.add(
      std::move(name), invoke::CommandMode::kAsync,
      [label = std::move(label), &lock, read, body](invoke::Invocation&& invocation) {
        // Read before the invocation's resolver is moved away, since a refusal still needs it.
        auto args = read(invocation);
        if (!args) {
          invocation.resolver.reject(args.error().text());
          return;
        }
        // Shared ownership keeps the app alive while the body waits for the lock. It is null when
        // no shared_ptr owns the app; the raw pointer below is used then, and the app's owner must
        // keep it alive until the body has run.
        std::shared_ptr<invoke::AppHandle> app = invocation.app.weak_from_this().lock();
        // The resolver is moved out of the invocation, which ends with this handler, and put
        // behind a shared_ptr so that a copyable callback can hold it.
        auto resolver = std::make_shared<invoke::Resolver>(std::move(invocation.resolver));
        // Mutable because the arguments are moved into the body, so this can run only once per
        // call.
        auto run = [app, body, args = std::move(*args), raw = &invocation.app]() mutable {
          return body(app ? *app : *raw, std::move(args));
        };
        // The label is not moved here: the next call of the same command needs it again.
        lock.run(label, std::move(run),
                 [resolver](auto result) { invoke::answer(*resolver, std::move(result)); });
      });
}

// Shared by the two show commands. A call without an intent is no error; each body then fills in
// its own default target.
Result<std::optional<dl::NuvraWakeIntent>> read_wake_intent(const invoke::Invocation& invocation) {
  return invoke::arg<std::optional<dl::NuvraWakeIntent>>(invocation, "wakeIntent");
}

// The dialog plugin's open and save: the shell shows its dialog over the calling window, and the
// call is answered when the user has chosen (null when they cancelled; for an open with
// "multiple", the list of paths).
Status add_file_dialog_command(invoke::CommandTable& table, std::string name,
                               dl::FileDialogKind kind) {
  return table.add(
      std::move(name), invoke::CommandMode::kSync, [kind](invoke::Invocation&& invocation) {
        // Options may be left out, and the defaults are used then.
        auto options = invoke::arg<std::optional<dl::FileDialogOptions>>(invocation, "options");
        if (!options) {
          invocation.resolver.reject(options.error().text());
          return;
        }
        // The dialog is placed over the calling window, so a caller without a window label is
        // refused before the shell is looked up.
        if (!invocation.webview.window_label) {
          invocation.resolver.reject(invoke::kNotAWindow);
          return;
        }
        // Two things can be missing: the shell itself, or the function in it that shows a dialog.
        // Both get the same refusal, and calling an empty function would throw.
        auto dialogs = invocation.app.state<dl::FileDialogShell>();
        if (!dialogs || !dialogs->show) {
          invocation.resolver.reject("this program has no window to show a file dialog over");
          return;
        }
        dl::FileDialogRequest request{.kind = kind,
                                      .window = *invocation.webview.window_label,
                                      .options = options->value_or(dl::FileDialogOptions{})};
        // Worked out before the request is moved into show, after which its options can't be
        // relied on. A save never answers with a list, even if its options say "multiple".
        const bool many = kind == dl::FileDialogKind::kOpen && request.options.multiple;
        auto resolver = std::make_shared<invoke::Resolver>(std::move(invocation.resolver));
        // The tests go from the outside in: a failed dialog, then no choice or an empty one, then
        // the paths. The emptiness test has to precede front(), which is undefined on an empty
        // list. An open with "multiple" answers an array even for a single path; otherwise the
        // first path is answered as a plain string.
        dialogs->show(std::move(request), [resolver, many](Result<dl::FileDialogChoice> chosen) {
          if (!chosen) {
            resolver->reject(chosen.error().text());
          } else if (!*chosen || (*chosen)->empty()) {
            resolver->resolve("null");
          } else if (many) {
            resolver->resolve(to_json_text(**chosen));
          } else {
            resolver->resolve(json::string_text((*chosen)->front()));
          }
        });
      });
}

// Stands in for an intent the caller left out: it counts as coming from the tray menu and asks for
// focus.
dl::NuvraWakeIntent default_wake(dl::NuvraWakeTarget target) {
  return dl::NuvraWakeIntent{
      .source = dl::NuvraWakeSource::kTrayMenu, .target = target, .focus = true};
}

// Bundles two arguments into one value, because a locked command hands its body a single argument
// object.
struct LaunchAtLoginArgs {
  bool enabled = false;
  std::optional<dl::LaunchAtLoginMode> mode;
};

}  // namespace

// Answers this one error code whatever kind is asked for, which is why the parameter has no name.
Status open_system_settings_permission_pane(SystemSettingsPermissionPaneKind) {
  return fail("system_settings_permission_pane_unsupported");
}

// Stops at the first command that can't be added and returns that failure; nothing here takes back
// the commands added before it.
Status register_desktop_lifecycle_commands(invoke::CommandTable& table) {
  // The background settings are read from the parsed arguments: a key that their text names twice
  // counts once, with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  NUVRA_TRY(invoke::add_blocking_command(
      table, "open_system_settings_permission_pane", "open_system_settings_permission_pane",
      [](OpenSystemSettingsPermissionPaneInput input) {
        return open_system_settings_permission_pane(input.permission_kind);
      },
      json_arg<OpenSystemSettingsPermissionPaneInput>("input")));
  // The process ends after it, so the answer may never arrive.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "quit_nuvra", "quit_nuvra", [](invoke::AppHandle& app) { dl::quit_application(app); },
      app_arg()));
  // Never answered: the program ends and starts again.
  NUVRA_TRY(
      table.add("relaunch_app", invoke::CommandMode::kAsync, [](invoke::Invocation&& invocation) {
        // Held by the task so that the app still exists when the relaunch runs on another thread.
        std::shared_ptr<invoke::AppHandle> app = invocation.app.weak_from_this().lock();
        auto relaunch = [app] {
          if (app) dl::relaunch_application(*app);
        };
        // Kept unanswered until the program is replaced.
        static auto* const unanswered = new std::vector<invoke::Resolver>();
        // Guards the list, which is shared by all calls of this command and may be reached from
        // several threads. The list is allocated once and not deleted, so no resolver in it is
        // destroyed during shutdown.
        static std::mutex unanswered_mutex;
        {
          // Stored before the relaunch is started, so the resolver is already kept when the
          // program begins to go down. The lock covers just the push and is released before the
          // task starts.
          std::lock_guard lock(unanswered_mutex);
          unanswered->push_back(std::move(invocation.resolver));
        }
        // The outcome is dropped because no one is waiting for an answer.
        run_blocking("relaunch_app", std::move(relaunch), [](auto) {});
      }));
  NUVRA_TRY(invoke::add_sync_command(
      table, "hide_main_window_to_background",
      [](invoke::AppHandle& app) { return dl::hide_main_window_to_background(app); }, app_arg()));
  // Uses the same lock as the quick entry command below, so two wake requests are delivered one
  // after the other.
  NUVRA_TRY(add_locked_command(
      table, "show_main_window", "show_main_window", dl::wake_lock(), read_wake_intent,
      [](invoke::AppHandle& app, std::optional<dl::NuvraWakeIntent> intent) {
        dl::deliver_wake_intent(app, intent.value_or(default_wake(dl::NuvraWakeTarget::kMain)));
      }));
  NUVRA_TRY(add_locked_command(
      table, "show_quick_entry_window", "show_quick_entry_window", dl::wake_lock(),
      read_wake_intent, [](invoke::AppHandle& app, std::optional<dl::NuvraWakeIntent> intent) {
        dl::deliver_wake_intent(app,
                                intent.value_or(default_wake(dl::NuvraWakeTarget::kQuickEntry)));
      }));
  // The three commands that change settings share this lock, so one change is finished before the
  // next begins.
  NUVRA_TRY(add_locked_command(
      table, "set_launch_at_login", "set_launch_at_login", dl::settings_lock(),
      [](const invoke::Invocation& invocation) -> Result<LaunchAtLoginArgs> {
        LaunchAtLoginArgs args;
        // Required, unlike the mode: a call without a readable "enabled" is rejected before it
        // queues for the lock.
        NUVRA_TRY_ASSIGN(args.enabled, invoke::arg<bool>(invocation, "enabled"));
        NUVRA_TRY_ASSIGN(args.mode,
                         invoke::arg<std::optional<dl::LaunchAtLoginMode>>(invocation, "mode"));
        return args;
      },
      [](invoke::AppHandle& app, LaunchAtLoginArgs args) {
        return dl::update_launch_at_login(app, args.enabled, args.mode);
      }));
  // The one command added through last_value: if the settings text held {"a":1,"a":2}, the 2 would
  // count.
  NUVRA_TRY(add_locked_command(
      last_value, "save_desktop_background_settings", "save_desktop_background_settings",
      dl::settings_lock(),
      [](const invoke::Invocation& invocation) {
        return invoke::arg<dl::DesktopBackgroundSettings>(invocation, "settings");
      },
      [](invoke::AppHandle& app, dl::DesktopBackgroundSettings settings) {
        return dl::apply_desktop_background_settings(app, settings);
      }));
  // The shortcut is optional, and its absence is passed on as no value instead of being refused.
  NUVRA_TRY(add_locked_command(
      table, "set_global_shortcut", "set_global_shortcut", dl::settings_lock(),
      [](const invoke::Invocation& invocation) {
        return invoke::arg<std::optional<std::string>>(invocation, "shortcut");
      },
      [](invoke::AppHandle& app, std::optional<std::string> shortcut) {
        return dl::update_global_shortcut(app, std::move(shortcut));
      }));
  // Takes no settings lock here, so it doesn't queue behind a change in progress and may still
  // answer with the values from before it.
  NUVRA_TRY(invoke::add_sync_command(table, "get_desktop_background_settings",
                                     [] { return dl::cached_desktop_background_settings(); }));
  NUVRA_TRY(invoke::add_sync_command(table, "get_global_shortcut_status",
                                     [] { return dl::cached_global_shortcut_status(); }));
  NUVRA_TRY(invoke::add_sync_command(table, "take_pending_desktop_wake_intent",
                                     [] { return dl::take_pending_wake_intent(); }));
  NUVRA_TRY(
      invoke::add_sync_command(table, "get_build_info", [] { return dl::desktop_build_info(); }));
  NUVRA_TRY(invoke::add_sync_command(
      table, "get_runtime_health_snapshot",
      [](invoke::AppHandle& app) { return dl::build_runtime_health_snapshot(app); }, app_arg()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "assistant_panel_toggle",
      [](invoke::AppHandle& app) { return dl::assistant_panel_toggle(app); }, app_arg()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "assistant_panel_hide",
      [](invoke::AppHandle& app) { return dl::assistant_panel_hide(app); }, app_arg()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "assistant_panel_set_session",
      [](std::optional<std::string> session) {
        // The view points into session, which lives only until this handler returns, so the callee
        // has to copy the text if it keeps it.
        dl::assistant_panel_set_session(session ? std::optional<std::string_view>(*session)
                                                : std::nullopt);
      },
      json_arg<std::optional<std::string>>("sessionId")));
  // Open and save share one implementation; the kind decides which dialog is shown and whether a
  // list can be answered.
  NUVRA_TRY(add_file_dialog_command(table, "plugin:dialog|open", dl::FileDialogKind::kOpen));
  NUVRA_TRY(add_file_dialog_command(table, "plugin:dialog|save", dl::FileDialogKind::kSave));
  // The analytics client's own command; without the client (no app key in this build) the
  // interface is told so instead of its events being dropped unseen.
  NUVRA_TRY(invoke::add_sync_command(
      table, "plugin:aptabase|track_event",
      [](std::string name, std::optional<boost::json::value> props,
         invoke::AppHandle& app) -> Status {
        auto client = app.state<dl::UsageAnalyticsClient>();
        if (!client) return fail("usage analytics is not configured in this build");
        // Success means that the event was handed to the client, not that it was delivered.
        client->track_event(std::move(name), std::move(props));
        return ok();
      },
      json_arg<std::string>("name"), json_arg<std::optional<boost::json::value>>("props"),
      app_arg()));
  return ok();
}

// Brings no states of its own. The dialog shell and the analytics client looked up above must be
// put into the app elsewhere; without them their commands answer with an error.
invoke::CommandFamily desktop_lifecycle_command_family() {
  return invoke::CommandFamily{
      .name = "desktop_lifecycle",
      .register_commands = register_desktop_lifecycle_commands,
      .states = {},
  };
}

}  // namespace nuvra::commands::desktop_lifecycle
