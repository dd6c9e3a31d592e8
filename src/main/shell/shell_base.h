// What both shells share: the builder's options, the main-thread task queue, invoke dispatch
// through the access check, and the delivery of window and run events.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "main/shell/shell.h"

namespace nuvra::assets {
struct AssetResponse;
}

namespace nuvra::shell {

struct ShellBuilder::Options {
  ShellConfig config;
  std::shared_ptr<const assets::AssetResolver> resolver;
  SetupHook setup;
  InvokeHandler invoke_handler;
  AccessCheck access_check;
  WindowEventHandler window_event_handler;
  RunEventHandler run_event_handler;
  EventSink event_sink;
  ShellKind kind = ShellKind::kAuto;
  std::optional<AutostartConfig> autostart;
  std::vector<std::string> launch_args;
};

inline constexpr std::string_view kNotRunningText = "the shell's event loop is not running";

// Tasks for the main thread. Shared with callbacks that may outlive the shell: once closed it
// refuses new tasks and drops the queued ones.
class TaskQueue {
 public:
  // `wake` is called (from the posting thread) when the queue turns non-empty.
  explicit TaskQueue(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  bool post(std::function<void()> task);
  // Runs the tasks queued so far.
  void drain();
  // Waits until a task is queued or stop_waiting() is called.
  void wait();
  void stop_waiting();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> wake_;
  bool closed_ = false;
  bool stop_waiting_ = false;
};

// "the shell has no window `label`".
Error unknown_window(std::string_view label);

// Checks what every emit checks: a name and a JSON payload.
Status check_event(std::string_view event, std::string_view payload_json);

class ShellBase : public Shell {
 public:
  explicit ShellBase(ShellBuilder::Options options);
  ~ShellBase() override;

  void invoke(InvokeRequest request, InvokeReply reply) override;
  bool run_on_main_thread(std::function<void()> task) override;
  void quit(int exit_code) override;
  const AutostartConfig* autostart() const override {
    return options_.autostart ? &*options_.autostart : nullptr;
  }
  std::vector<std::string> launch_urls() const override;
  void on_open_url(std::function<void(std::string url)> handler) override;

  // Runs the setup hook on the calling thread.
  Status run_setup();

 protected:
  // Access check, then the handler; on the main thread.
  void dispatch(InvokeRequest request, InvokeReply reply);

  // The window-event handler's verdict on a close request: true when it keeps the window.
  bool close_prevented(std::string_view label);
  void deliver_window_event(WindowEvent& event);
  // After a window is gone: kDestroyed, and kExitRequested when it was the last one.
  void window_destroyed(std::string_view label, bool last);
  void deliver_run_event(RunEvent& event);

  // Claims the one run; false when run() was called before.
  bool begin_run();
  bool quit_requested() const { return quit_requested_.load(); }
  int exit_code() const { return exit_code_.load(); }
  // Stops event delivery to handlers (while the shell tears itself down).
  void mute_events() { muted_ = true; }

  // Blocks until quit for the head-less loop; the windowed loop overrides stop_loop().
  virtual void stop_loop() { queue_->stop_waiting(); }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void set_main_thread() { main_thread_ = std::this_thread::get_id(); }

  // Runs `fn` on the main thread and waits for its result.
  Status call_on_main(std::function<Status()> fn);

  // Hands a link the system delivered to the handler (on the main thread).
  void deliver_open_url(std::string url);

  // The file for a request on the application scheme. Here rather than in the windowed
  // shell's module so that every program that can load the module has the resolver in it.
  Result<assets::AssetResponse> resolve_asset(std::string_view request_path) const;

  ShellBuilder::Options options_;
  std::shared_ptr<TaskQueue> queue_;

 private:
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::atomic<bool> quit_requested_{false};
  std::atomic<int> exit_code_{0};
  std::atomic<bool> ran_{false};
  bool muted_ = false;
  std::mutex open_url_mutex_;
  std::function<void(std::string)> open_url_handler_;
};

std::unique_ptr<ShellBase> make_headless_shell(ShellBuilder::Options options);

// An error for a scheme that is not a valid URL scheme or that the web view keeps for itself.
Status check_scheme(std::string_view scheme);

// The windowed shell lives in a module of its own, loaded only when a window is asked for, so
// that a head-less process never maps GTK or WebKitGTK.
inline constexpr std::string_view kGtkModuleVariable = "NUVRA_GTK_SHELL_MODULE";
inline constexpr std::string_view kGtkModuleFile = "libnuvra_gtk_shell.so";
inline constexpr char kGtkFactorySymbol[] = "nuvra_create_gtk_shell";

// The module's factory. It moves from `options` only when it returns a shell; otherwise it
// returns null with the reason in `error` and leaves `options` as they were. Throws nothing.
using GtkShellFactory = ShellBase* (*)(ShellBuilder::Options* options, std::string* error);

// The module's path: NUVRA_GTK_SHELL_MODULE when set, else the file beside the executable.
std::string gtk_module_path();

// Loads the module and builds the windowed shell; an error when the module cannot be loaded
// or GTK cannot open the display, with `options` left untouched for a head-less shell.
Result<std::unique_ptr<ShellBase>> make_gtk_shell(ShellBuilder::Options& options);

}  // namespace nuvra::shell
