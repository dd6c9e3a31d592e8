// The web-view application shell as the desktop program sees it: managed states, the setup
// hook, the invoke channel, windows, events to pages and the run loop; windowed or head-less.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop_lifecycle/desktop_shell.h"
#include "utils/error.h"
#include "utils/state_registry.h"

namespace nuvra::assets {
class AssetResolver;
}

namespace nuvra::shell {

inline constexpr std::string_view kDefaultScheme = "nuvra";
inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  // 0 leaves the side unconstrained.
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool resizable = true;
  bool visible = true;
  // A page of the application ("index.html", "/settings") or an absolute URL.
  std::string url = "index.html";
  bool decorations = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  // Takes the keyboard focus when it is shown.
  bool focused = true;
};

struct ShellConfig {
  // The scheme the application's own pages are served on ("nuvra://localhost/index.html").
  std::string scheme = std::string(kDefaultScheme);
  // Created by the shell at start-up, before the setup hook runs.
  std::vector<WindowConfig> windows;
  // The application's default window icon (an image file), which the tray icon shows too;
  // empty when the application has none.
  std::string icon;
  // The scheme of the links the system hands the program, at launch or to the running one;
  // another scheme than that of its pages. Empty: the program takes no links at launch.
  std::string link_scheme;
};

struct WindowInfo {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  bool visible = false;
  // The URL the window was opened on.
  std::string url;
  // The outer position in physical pixels; the size above is logical.
  int x = 0;
  int y = 0;
  int min_width = 0;
  int min_height = 0;
  bool focused = false;
  bool minimized = false;
  bool decorations = true;
  // Clicks pass through the window to whatever lies below it.
  bool ignore_cursor_events = false;

  friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

using desktop_lifecycle::MonitorArea;

struct MonitorInfo {
  // The work area in physical pixels and the scale factor.
  MonitorArea area;
  bool primary = false;
};

// The tray icon as the shell holds it (the head-less shell shows it to the test channel).
struct TrayInfo {
  desktop_lifecycle::TraySpec spec;
  bool visible = true;
};

// The autostart entry: the program started at login with these arguments.
struct AutostartConfig {
  std::vector<std::string> args;
};

// The arguments of one call: JSON text (in practice an object) or raw bytes.
using InvokeArgs = std::variant<std::string, std::vector<std::uint8_t>>;

struct InvokeRequest {
  std::string window_label;
  std::string command;
  InvokeArgs args;
  // The URL of the page that made the call; empty for calls made by the program itself.
  std::string origin;
};

// The one-shot answer to an invocation: resolve or reject with JSON text. Copies share one
// answer; only the first call counts. When the last copy goes away unanswered the call is
// rejected, so a page never waits for ever on a handler that dropped it. Any thread.
class InvokeReply {
 public:
  using Sender = std::function<void(bool ok, std::string json)>;
  // Carries a raw answer (a file's bytes); without one, raw answers reach `sender` as a JSON
  // array of the byte values, the form a page's JSON channel would give them.
  using RawSender = std::function<void(std::string bytes)>;

  InvokeReply() = default;
  InvokeReply(std::string command, Sender sender, RawSender raw_sender = {});

  void operator()(bool ok, std::string json) const;
  void resolve(std::string json) const { (*this)(true, std::move(json)); }
  void reject(std::string json) const { (*this)(false, std::move(json)); }
  void resolve_raw(std::string bytes) const;
  // Rejects with `text` as a JSON string.
  void reject_text(std::string_view text) const;

  // True once answered (by a call or by being dropped).
  bool replied() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Shell;

using InvokeHandler = std::function<void(InvokeRequest request, InvokeReply reply)>;
// Consulted before every dispatch: ok() lets the call through, an error rejects it with the
// error's text.
using AccessCheck = std::function<Status(std::string_view window_label, std::string_view command)>;
// Runs once, on the main thread, after the configured windows exist; an error fails build().
using SetupHook = std::function<Status(Shell& shell)>;

enum class WindowEventKind {
  kCloseRequested,
  kDestroyed,
  kFocused,
  kBlurred,
  kResized,
  // Files dropped onto the window (the drop itself, not the drag passing over it).
  kFilesDropped
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::kCloseRequested;
  // For kResized.
  int width = 0;
  int height = 0;
  // For kFilesDropped: local file paths in the order the system gave them.
  std::vector<std::string> paths;

  // For kCloseRequested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};
using WindowEventHandler = std::function<void(Shell& shell, WindowEvent& event)>;

enum class RunEventKind {
  // The loop has started; once per run.
  kReady,
  // The last window was closed; the loop ends unless prevented.
  kExitRequested,
  // The loop has ended; the last event.
  kExit,
};

struct RunEvent {
  RunEventKind kind = RunEventKind::kReady;
  // For kExit.
  int exit_code = 0;

  // For kExitRequested: keeps the loop running without windows.
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};
using RunEventHandler = std::function<void(Shell& shell, RunEvent& event)>;

struct EmittedEvent {
  // The window it was sent to; empty when sent to all.
  std::optional<std::string> target;
  std::string event;
  std::string payload_json;

  friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};
// Where the head-less shell delivers events; called on the emitting thread.
using EventSink = std::function<void(const EmittedEvent& event)>;

// States shared with every command, looked up by type from any thread.
using StateRegistry = ::nuvra::StateRegistry;

// Every method may be called from any thread unless it says otherwise. Window operations made
// off the main thread wait for the main thread to carry them out.
class Shell {
 public:
  virtual ~Shell() = default;

  virtual bool headless() const = 0;

  StateRegistry& states() { return states_; }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.find<T>();
  }
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return states_.manage(std::move(state));
  }

  // An error when the label is empty or taken.
  virtual Status create_window(const WindowConfig& config) = 0;
  virtual std::vector<WindowInfo> windows() const = 0;
  virtual std::optional<WindowInfo> window(std::string_view label) const = 0;
  // Shows (and un-minimizes) the window; with `focus` it also takes the keyboard focus.
  virtual Status show_window(std::string_view label, bool focus) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status set_window_title(std::string_view label, std::string_view title) = 0;
  virtual Status set_window_size(std::string_view label, int width, int height) = 0;
  // Asks the window to close as its close button does: the window-event handler may keep it.
  virtual Status close_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status set_window_decorations(std::string_view label, bool decorations) = 0;
  // Logical pixels; 0 leaves a side unconstrained.
  virtual Status set_window_min_size(std::string_view label, int width, int height) = 0;
  // The outer position in physical pixels.
  virtual Status set_window_position(std::string_view label, int x, int y) = 0;
  virtual Status set_window_ignore_cursor_events(std::string_view label, bool ignore) = 0;

  // Every monitor with its work area; the primary one is marked.
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // Physical pixels.
  virtual Result<std::pair<double, double>> cursor_position() const = 0;

  // The tray icon (one per id); its handlers run on the main thread.
  virtual Status create_tray(const desktop_lifecycle::TraySpec& spec,
                             desktop_lifecycle::MenuHandler on_menu,
                             desktop_lifecycle::TrayIconHandler on_icon) = 0;
  // False when no tray icon has the id.
  virtual Result<bool> set_tray_visible(std::string_view id, bool visible) = 0;
  // The icon's menu replaced by `menu`, items keeping their ids; false when no tray icon has
  // the id.
  virtual Result<bool> set_tray_menu(std::string_view id,
                                     const std::vector<desktop_lifecycle::MenuItem>& menu) = 0;

  // A global shortcut ("Ctrl+Shift+Space": modifiers and one key); an error for text that is
  // not such a combination or one another program holds.
  virtual Status register_shortcut(std::string_view shortcut,
                                   desktop_lifecycle::ShortcutHandler handler) = 0;
  virtual Status unregister_shortcut(std::string_view shortcut) = 0;

  // The autostart entry; null when the builder did not add it.
  virtual const AutostartConfig* autostart() const = 0;

  // The launch arguments that are links of the link scheme, in order.
  virtual std::vector<std::string> launch_urls() const = 0;
  // Where links the system hands the running program go.
  virtual void on_open_url(std::function<void(std::string url)> handler) = 0;

  // A request of the outside test channel that plays the system (tray clicks, key presses,
  // monitors); only the head-less shell answers them.
  virtual Result<std::string> standin_control(std::string_view request_json) {
    (void)request_json;
    return fail("this shell takes no stand-in requests");
  }

  // Sends an event with a JSON payload to every window, or to one. Errors for an empty name,
  // a payload that is not JSON, and an unknown window.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event,
                         std::string_view payload_json) = 0;

  // Hands a call to the access check and the invoke handler on the main thread, as a page's
  // call is. Rejected when the loop has ended.
  virtual void invoke(InvokeRequest request, InvokeReply reply) = 0;

  // Queues `task` for the main thread; false (and `task` dropped) once the loop has ended.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;

  // Runs the event loop on the calling thread until quit() (or the last window closes) and
  // returns the exit code. Only the first call runs.
  virtual int run() = 0;
  // Ends the loop; run() returns `exit_code`. Before run() it makes run() return at once.
  virtual void quit(int exit_code = 0) = 0;

 protected:
  StateRegistry states_;
};

enum class ShellKind {
  // Windowed when has_display(), else head-less.
  kAuto,
  kWindowed,
  kHeadless,
};

// True when DISPLAY or WAYLAND_DISPLAY is set (and not empty). GTK itself is asked only once
// the windowed shell is built; when it cannot open the display the kAuto kind runs head-less.
bool has_display();

class ShellBuilder {
 public:
  ShellBuilder();
  ~ShellBuilder();
  ShellBuilder(ShellBuilder&&) noexcept;
  ShellBuilder& operator=(ShellBuilder&&) noexcept;

  // Registered in call order; a second state of the same type is ignored.
  template <class T>
  ShellBuilder& manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::move(state));
  }
  ShellBuilder& manage_erased(std::type_index type, std::shared_ptr<void> state) {
    states_.emplace_back(type, std::move(state));
    return *this;
  }
  ShellBuilder& config(ShellConfig config);
  // Serves the application's scheme; without one every request on it fails.
  ShellBuilder& assets(std::shared_ptr<const assets::AssetResolver> resolver);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(InvokeHandler handler);
  ShellBuilder& access_check(AccessCheck check);
  ShellBuilder& on_window_event(WindowEventHandler handler);
  ShellBuilder& on_run_event(RunEventHandler handler);
  // Head-less only: where emitted events go.
  ShellBuilder& event_sink(EventSink sink);
  // Adds the autostart entry facility.
  ShellBuilder& autostart(AutostartConfig config);
  // The process's arguments, for the links it was launched with.
  ShellBuilder& launch_args(std::vector<std::string> args);
  ShellBuilder& kind(ShellKind kind);

  // Creates the shell on the calling thread, which becomes its main thread for the windowed
  // kind: states, then the configured windows, then the setup hook.
  Result<std::unique_ptr<Shell>> build();

  struct Options;

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::unique_ptr<Options> options_;
};

}  // namespace nuvra::shell
