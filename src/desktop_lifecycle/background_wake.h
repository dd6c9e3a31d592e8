// Bringing the program forward: every request to show something is one wake intent. A wake for
// the quick-entry bar goes to the native work bar first; otherwise (and when the bar cannot be
// reached) the intent is recorded for the web interface, announced to it, and the main window
// comes forward. Also the hide into the background and what the main window's close button
// does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "invoke/app_handle.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::desktop_lifecycle {

enum class NuvraWakeSource {
  kAppLaunch,
  kLaunchAtLogin,
  kTrayMenu,
  kGlobalShortcut,
  kDeepLink,
  kSingleInstance,
  kCompanion,
  kQuickEntry,
};
NUVRA_STRING_ENUM(NuvraWakeSource, "NuvraWakeSource",
                  value(NuvraWakeSource::kAppLaunch, "app-launch"),
                  value(NuvraWakeSource::kLaunchAtLogin, "launch-at-login"),
                  value(NuvraWakeSource::kTrayMenu, "tray-menu"),
                  value(NuvraWakeSource::kGlobalShortcut, "global-shortcut"),
                  value(NuvraWakeSource::kDeepLink, "deep-link"),
                  value(NuvraWakeSource::kSingleInstance, "single-instance"),
                  value(NuvraWakeSource::kCompanion, "companion"),
                  value(NuvraWakeSource::kQuickEntry, "quick-entry"));

enum class NuvraWakeTarget { kMain, kQuickEntry, kWorkspace, kChat };
NUVRA_STRING_ENUM(NuvraWakeTarget, "NuvraWakeTarget", value(NuvraWakeTarget::kMain, "main"),
                  value(NuvraWakeTarget::kQuickEntry, "quick-entry"),
                  value(NuvraWakeTarget::kWorkspace, "workspace"),
                  value(NuvraWakeTarget::kChat, "chat"));

// The variant names the log lines use (DeepLink, QuickEntry).
std::string_view wake_source_name(NuvraWakeSource source);
std::string_view wake_target_name(NuvraWakeTarget target);

struct NuvraWakeIntent {
  NuvraWakeSource source = NuvraWakeSource::kTrayMenu;
  NuvraWakeTarget target = NuvraWakeTarget::kMain;
  std::optional<std::string> page;
  std::optional<std::string> tab;
  std::optional<std::string> mode;
  std::optional<std::string> text;
  std::optional<boost::json::value> payload;
  bool focus = false;

  friend bool operator==(const NuvraWakeIntent&, const NuvraWakeIntent&) = default;
};
NUVRA_RECORD(NuvraWakeIntent, "NuvraWakeIntent", field("source", &T::source),
             field("target", &T::target), field("page", &T::page).omit_if_none(),
             field("tab", &T::tab).omit_if_none(), field("mode", &T::mode).omit_if_none(),
             field("text", &T::text).omit_if_none(), field("payload", &T::payload).omit_if_none(),
             field("focus", &T::focus));

// Compact JSON, members in their order, absent ones left out ("focus" always written).
std::string serialize_wake_intent(const NuvraWakeIntent& intent);

inline constexpr std::string_view kWakeRequestedEvent = "desktop://wake-requested";
inline constexpr std::string_view kWorkBarOpenedEvent = "desktop://work-bar-opened";
inline constexpr std::string_view kMainWindowHiddenEvent = "desktop://main-window-hidden";
inline constexpr std::chrono::milliseconds kWorkBarLaunchPause{160};

// Returns at once: the wake waits for the wake lock (in arrival order) and runs on the
// blocking pool under "desktop_wake".
void spawn_background_wake(std::shared_ptr<invoke::AppHandle> app, NuvraWakeIntent intent);
// The body of every wake, on a thread that is not the main thread: for the quick-entry bar
// "desktop://work-bar-opened" first, then the dispatch.
void deliver_wake_intent(invoke::AppHandle& app, const NuvraWakeIntent& intent);
void dispatch_wake(invoke::AppHandle& app, const NuvraWakeIntent& intent);
// The last wake the web interface has not taken yet; taking it clears it.
std::optional<NuvraWakeIntent> take_pending_wake_intent();

// On the main thread: un-minimizes, shows (and focuses) the window "main", then the health
// event. The form for other threads schedules it there and waits.
void reveal_main_window(invoke::AppHandle& app, bool focus);
Status reveal_main_window_on_main_thread(invoke::AppHandle& app, bool focus);

// "main window is not available", or the shell's error; on success
// "desktop://main-window-hidden" and the health event.
Status hide_main_window_to_background(invoke::AppHandle& app);

// A close request of a window, on the main thread: true when the close is to be prevented
// (only the window "main", only while not quitting, by the cached settings).
bool handle_main_window_close_request(std::shared_ptr<invoke::AppHandle> app,
                                      std::string_view label);

}  // namespace nuvra::desktop_lifecycle
