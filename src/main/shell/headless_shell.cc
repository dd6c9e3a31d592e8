// The head-less shell: window records instead of windows, events to a sink, and a run loop
// that serves the main-thread queue until quit.
#include <map>
#include <mutex>

#include "main/shell/page_bridge.h"
#include "main/shell/shell_base.h"

namespace nuvra::shell {
namespace {

class HeadlessShell final : public ShellBase {
 public:
  explicit HeadlessShell(ShellBuilder::Options options) : ShellBase(std::move(options)) {}

  ~HeadlessShell() override {
    mute_events();
    queue_->close();
  }

  bool headless() const override { return true; }

  Status create_window(const WindowConfig& config) override {
    if (config.label.empty()) return fail("a window needs a label");
    WindowInfo info{config.label,  config.title,   config.width,
                    config.height, config.visible, window_url(options_.config.scheme, config.url)};
    std::lock_guard lock(mutex_);
    if (!windows_.emplace(config.label, std::move(info)).second) {
      return fail("a window labelled `{}` already exists", config.label);
    }
    return ok();
  }

  std::vector<WindowInfo> windows() const override {
    std::lock_guard lock(mutex_);
    std::vector<WindowInfo> out;
    for (const auto& [label, info] : windows_) out.push_back(info);
    return out;
  }

  std::optional<WindowInfo> window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
  }

  Status show_window(std::string_view label, bool) override {
    return update(label, [](WindowInfo& w) { w.visible = true; });
  }
  Status hide_window(std::string_view label) override {
    return update(label, [](WindowInfo& w) { w.visible = false; });
  }
  Status set_window_title(std::string_view label, std::string_view title) override {
    return update(label, [&](WindowInfo& w) { w.title = std::string(title); });
  }
  Status set_window_size(std::string_view label, int width, int height) override {
    if (width <= 0 || height <= 0) return fail("invalid window size {}x{}", width, height);
    NUVRA_TRY(update(label, [&](WindowInfo& w) {
      w.width = width;
      w.height = height;
    }));
    WindowEvent event;
    event.label = std::string(label);
    event.kind = WindowEventKind::kResized;
    event.width = width;
    event.height = height;
    deliver_window_event(event);
    return ok();
  }

  Status close_window(std::string_view label) override {
    if (!window(label)) return fail(unknown_window(label));
    if (close_prevented(label)) return ok();
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      // The handler may have closed it itself.
      if (it == windows_.end()) return ok();
      windows_.erase(it);
      last = windows_.empty();
    }
    window_destroyed(label, last);
    return ok();
  }

  Status emit(std::string_view event, std::string_view payload_json) override {
    NUVRA_TRY(check_event(event, payload_json));
    deliver(EmittedEvent{std::nullopt, std::string(event), payload_text(payload_json)});
    return ok();
  }

  Status emit_to(std::string_view label, std::string_view event,
                 std::string_view payload_json) override {
    NUVRA_TRY(check_event(event, payload_json));
    if (!window(label)) return fail(unknown_window(label));
    deliver(EmittedEvent{std::string(label), std::string(event), payload_text(payload_json)});
    return ok();
  }

  int run() override {
    if (!begin_run()) return exit_code();
    set_main_thread();
    RunEvent ready;
    ready.kind = RunEventKind::kReady;
    deliver_run_event(ready);
    while (!quit_requested()) {
      queue_->wait();
      queue_->drain();
    }
    queue_->close();
    RunEvent exit;
    exit.kind = RunEventKind::kExit;
    exit.exit_code = exit_code();
    deliver_run_event(exit);
    return exit_code();
  }

 private:
  static std::string payload_text(std::string_view payload_json) {
    return payload_json.empty() ? std::string("null") : std::string(payload_json);
  }

  void deliver(const EmittedEvent& event) {
    if (options_.event_sink) options_.event_sink(event);
  }

  template <class F>
  Status update(std::string_view label, F&& change) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(unknown_window(label));
    change(it->second);
    return ok();
  }

  mutable std::mutex mutex_;
  std::map<std::string, WindowInfo, std::less<>> windows_;
};

}  // namespace

std::unique_ptr<ShellBase> make_headless_shell(ShellBuilder::Options options) {
  return std::make_unique<HeadlessShell>(std::move(options));
}

}  // namespace nuvra::shell
