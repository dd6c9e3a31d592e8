#include "desktop_lifecycle/background_wake.h"

#include <mutex>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "desktop_lifecycle/lifecycle_flags.h"
#include "utils/blocking.h"
#include "utils/logging.h"

namespace nuvra::desktop_lifecycle {

namespace {

constexpr std::string_view kLog = "nuvra::desktop_lifecycle";

struct PendingWake {
  std::mutex mutex;
  std::optional<NuvraWakeIntent> intent;
};

PendingWake& pending_wake() {
  static PendingWake pending;
  return pending;
}

// Held for the whole of a wake, so two wakes never dispatch at the same time.
std::mutex& wake_lock() {
  static std::mutex lock;
  return lock;
}

// The log lines name sources and targets by their variant names ("deep-link" is DeepLink).
std::string variant_name(std::string_view text) {
  std::string out;
  bool upper = true;
  for (char c : text) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

void dispatch_wake(invoke::AppHandle& app, const NuvraWakeIntent& intent) {
  if (app_quitting().load()) {
    NUVRA_LOG_INFO(kLog, "[DesktopLifecycle] dropped wake intent during quit source={} target={}",
                   variant_name(intent.source), variant_name(intent.target));
    return;
  }
  NUVRA_LOG_INFO(kLog, "[DesktopLifecycle] dispatch wake source={} target={} page={}",
                 variant_name(intent.source), variant_name(intent.target),
                 intent.page ? fmt::format("Some(\"{}\")", *intent.page) : std::string("None"));
  {
    std::lock_guard lock(pending_wake().mutex);
    pending_wake().intent = intent;
  }
  if (Status sent = app.emit(kWakeRequestedEvent, serialize_wake_intent(intent)); !sent) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] failed to emit wake event: {}", sent.error().text());
  }
  // The web interface shows its own quick-entry surface; only other wakes reveal the window.
  if (intent.target == "quick-entry") return;
  auto windows = app.state<WakeWindows>();
  if (!windows || !windows->reveal_main_window) {
    NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] main window is not available for wake");
    return;
  }
  (void)windows->reveal_main_window(intent.focus);
}

}  // namespace

std::string serialize_wake_intent(const NuvraWakeIntent& intent) {
  boost::json::object out;
  out["source"] = intent.source;
  out["target"] = intent.target;
  if (intent.page) out["page"] = *intent.page;
  if (intent.tab) out["tab"] = *intent.tab;
  if (intent.mode) out["mode"] = *intent.mode;
  if (intent.text) out["text"] = *intent.text;
  if (intent.payload) out["payload"] = *intent.payload;
  out["focus"] = intent.focus;
  return boost::json::serialize(out);
}

void deliver_wake_intent(invoke::AppHandle& app, const NuvraWakeIntent& intent) {
  if (intent.target == "quick-entry") (void)app.emit(kWorkBarOpenedEvent, "{}");
  dispatch_wake(app, intent);
}

void spawn_background_wake(std::shared_ptr<invoke::AppHandle> app, NuvraWakeIntent intent) {
  auto wake = [app = std::move(app), intent = std::move(intent)] {
    std::lock_guard lock(wake_lock());
    if (app) deliver_wake_intent(*app, intent);
  };
  run_blocking("desktop_wake", std::move(wake), [](BlockingResult<decltype(wake)> r) {
    if (!r) NUVRA_LOG_WARN(kLog, "[DesktopLifecycle] background wake failed: {}", r.error().text());
  });
}

std::optional<NuvraWakeIntent> take_pending_wake_intent() {
  std::lock_guard lock(pending_wake().mutex);
  return std::exchange(pending_wake().intent, std::nullopt);
}

}  // namespace nuvra::desktop_lifecycle
