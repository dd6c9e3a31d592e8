// Bringing the program forward: every request to show something is one wake intent, recorded
// for the web interface, announced to it and followed by the main window coming forward. The
// native quick-entry bar does not exist here, so its wakes go to the web interface's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

// Sources: "app-launch", "launch-at-login", "tray-menu", "global-shortcut", "deep-link",
// "single-instance", "companion", "quick-entry". Targets: "main", "quick-entry", "workspace",
// "chat".
struct NuvraWakeIntent {
  std::string source;
  std::string target;
  std::optional<std::string> page;
  std::optional<std::string> tab;
  std::optional<std::string> mode;
  std::optional<std::string> text;
  std::optional<boost::json::value> payload;
  bool focus = false;

  friend bool operator==(const NuvraWakeIntent&, const NuvraWakeIntent&) = default;
};

// Compact JSON, members in their fixed order, absent ones left out ("focus" always written).
std::string serialize_wake_intent(const NuvraWakeIntent& intent);

inline constexpr std::string_view kWakeRequestedEvent = "desktop://wake-requested";
inline constexpr std::string_view kWorkBarOpenedEvent = "desktop://work-bar-opened";

// What the shell offers a wake; registered by the desktop's setup. Without it there is no main
// window to bring forward.
struct WakeWindows {
  std::function<Status(bool focus)> reveal_main_window;
};

// Returns at once; the wake runs on the blocking pool, one wake at a time in the process.
void spawn_background_wake(std::shared_ptr<invoke::AppHandle> app, NuvraWakeIntent intent);
// The same work on the calling thread, which must not be the main thread.
void deliver_wake_intent(invoke::AppHandle& app, const NuvraWakeIntent& intent);
// The last wake the web interface has not taken yet; taking it clears it.
std::optional<NuvraWakeIntent> take_pending_wake_intent();

}  // namespace nuvra::desktop_lifecycle
