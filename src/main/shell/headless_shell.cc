// The head-less shell: window records instead of windows, a monitor table, a tray model and a
// shortcut registry instead of the system's, events to a sink, and a run loop that serves the
// main-thread queue until quit. The test channel plays the system through standin_control:
// it reads the models, clicks the tray, presses shortcuts, injects their conflicts and answers
// the file dialogs the pages open.
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/file_dialog.h"
#include "main/shell/accelerator.h"
#include "main/shell/page_bridge.h"
#include "main/shell/shell_base.h"
#include "platform/environment.h"
#include "platform/task_scheduler.h"
#include "utils/json_writer.h"
#include "utils/logging.h"

namespace nuvra::shell {
namespace {

namespace bj = boost::json;
namespace dl = desktop_lifecycle;

constexpr std::string_view kLogTarget = "nuvra::shell";

MonitorInfo default_monitor() { return MonitorInfo{MonitorArea{0, 0, 1920, 1080, 1.0}, true}; }

// Turns a monitor table into records and gives two guarantees that primary_locked relies on: the
// vector is never empty, and at least one entry is marked primary. One entry that is not an object
// rejects the whole table, while a missing or mistyped field inside an entry just takes its
// default.
Result<std::vector<MonitorInfo>> monitors_from_json(const bj::value& value) {
  if (!value.is_array() || value.as_array().empty())
    return fail("monitors must be a non-empty array");
  std::vector<MonitorInfo> out;
  bool primary_seen = false;
  for (const bj::value& entry : value.as_array()) {
    if (!entry.is_object()) return fail("a monitor must be an object");
    const bj::object& o = entry.as_object();
    // Boost.JSON keeps a number as int64, uint64 or double, so each kind has to be asked for. For
    // example `"width": 1280` is stored as int64 and becomes 1280.0, while `"scale": "2"` is a
    // string and yields the fallback 1.0.
    auto number = [&](std::string_view key, double fallback) -> double {
      const bj::value* v = o.if_contains(key);
      if (v == nullptr) return fallback;
      if (v->is_int64()) return static_cast<double>(v->as_int64());
      if (v->is_uint64()) return static_cast<double>(v->as_uint64());
      if (v->is_double()) return v->as_double();
      return fallback;
    };
    MonitorInfo m;
    m.area.x = static_cast<std::int32_t>(number("x", 0));
    m.area.y = static_cast<std::int32_t>(number("y", 0));
    m.area.width = static_cast<std::uint32_t>(number("width", 1920));
    m.area.height = static_cast<std::uint32_t>(number("height", 1080));
    m.area.scale = number("scale", 1.0);
    const bj::value* primary = o.if_contains("primary");
    m.primary = primary != nullptr && primary->is_bool() && primary->as_bool();
    primary_seen = primary_seen || m.primary;
    out.push_back(m);
  }
  // With no primary marked, the first entry takes the role. If several are marked they all stay
  // so, and primary_locked picks the first of them.
  if (!primary_seen) out.front().primary = true;
  return out;
}

// NUVRA_STANDIN_MONITORS (a JSON array), else one 1920x1080 monitor at scale 1.
std::vector<MonitorInfo> initial_monitors() {
  if (auto text = platform::env_text("NUVRA_STANDIN_MONITORS")) {
    // With an error code passed in, the parser reports malformed text through `ec` instead of
    // throwing. Malformed text and a table that monitors_from_json refuses both fall through to
    // the warning below, so a bad variable never stops the shell from starting.
    bj::error_code ec;
    bj::value parsed = bj::parse(*text, ec);
    if (!ec) {
      if (auto monitors = monitors_from_json(parsed)) return *monitors;
    }
    NUVRA_LOG_WARN(kLogTarget, "NUVRA_STANDIN_MONITORS is not a monitor table; using one monitor");
  }
  return {default_monitor()};
}

// Builds the menu as the test channel sees it, calling itself for each submenu so that the nesting
// is kept. A separator carries only its kind. An item has an `accelerator` key even when it has
// none set, and the value is then null.
bj::value menu_json(const std::vector<dl::MenuItem>& items) {
  bj::array out;
  for (const dl::MenuItem& item : items) {
    bj::object o;
    switch (item.kind) {
      case dl::MenuItem::Kind::kSeparator:
        o["kind"] = "separator";
        break;
      case dl::MenuItem::Kind::kSubmenu:
        o["kind"] = "submenu";
        o["label"] = item.label;
        o["items"] = menu_json(item.items);
        break;
      case dl::MenuItem::Kind::kItem:
        o["kind"] = "item";
        o["id"] = item.id;
        o["label"] = item.label;
        o["enabled"] = item.enabled;
        o["accelerator"] = item.accelerator ? bj::value(*item.accelerator) : bj::value(nullptr);
        break;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Searches depth first through submenus at any depth. Only entries of kind kItem are compared with
// `id`; a submenu is entered but never matches itself.
bool menu_has_item(const std::vector<dl::MenuItem>& items, std::string_view id) {
  for (const dl::MenuItem& item : items) {
    if (item.kind == dl::MenuItem::Kind::kItem && item.id == id) return true;
    if (item.kind == dl::MenuItem::Kind::kSubmenu && menu_has_item(item.items, id)) return true;
  }
  return false;
}

// A missing key and a value that is not text both give an empty string, so callers treat empty as
// "not given" and apply their own default or error.
std::string text_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The file dialogs the pages have open, each waiting for the test channel to answer it as the
// user would: with the chosen paths, or by cancelling. Shared with the managed state, which
// may outlive the shell; a dialog never answered is dropped with it, and its call rejected.
class PendingDialogs {
 public:
  // Ids start at 1 and only go up, so the id of an answered dialog is not handed out again and a
  // late answer cannot hit a newer dialog.
  void show(dl::FileDialogRequest request, dl::FileDialogDone done) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++last_id_;
    open_.emplace(id, Open{std::move(request), std::move(done)});
  }

  // The map is ordered by id, so the dialogs are listed in the order in which they were opened.
  bj::array listed() const {
    std::lock_guard lock(mutex_);
    bj::array out;
    for (const auto& [id, dialog] : open_) {
      const dl::FileDialogRequest& r = dialog.request;
      bj::object entry{{"id", id},
                       {"kind", r.kind == dl::FileDialogKind::kSave ? "save" : "open"},
                       {"window", r.window},
                       {"options", to_json_value(r.options)}};
      out.push_back(std::move(entry));
    }
    return out;
  }

  // `paths` null cancels. An open without "multiple" takes one path, a save one path too.
  Status answer(std::uint64_t id, const bj::value* paths) {
    // Both are declared outside the locked block so that the callback and its argument outlive the
    // lock. `choice` keeps its default value when the dialog is cancelled.
    dl::FileDialogDone done;
    dl::FileDialogChoice choice;
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(id);
      if (it == open_.end()) return fail("no file dialog {} is open", id);
      const dl::FileDialogRequest& r = it->second.request;
      // The checks run before anything is removed: an answer refused here leaves the dialog open,
      // and the test channel can answer it again.
      if (paths != nullptr && !paths->is_null()) {
        if (!paths->is_array() || paths->as_array().empty())
          return fail("`paths` must be null or a non-empty list of texts");
        std::vector<std::string> chosen;
        for (const bj::value& path : paths->as_array()) {
          if (!path.is_string()) return fail("`paths` must be null or a non-empty list of texts");
          chosen.emplace_back(path.as_string());
        }
        // Both conditions are needed for several paths. Two paths pass for an open dialog with
        // `multiple` set, but fail for a save dialog whatever its `multiple` says.
        const bool many = r.kind == dl::FileDialogKind::kOpen && r.options.multiple;
        if (!many && chosen.size() > 1) return fail("this dialog takes one path");
        choice = std::move(chosen);
      }
      // Taking the callback out and erasing the entry under one lock means that each dialog is
      // answered once. A second answer with the same id finds no entry and fails.
      done = std::move(it->second.done);
      open_.erase(it);
    }
    // Runs after the lock is released, because the callback may open another dialog. That would
    // come back into show(), which locks the same non-recursive mutex.
    done(std::move(choice));
    return ok();
  }

 private:
  struct Open {
    dl::FileDialogRequest request;
    dl::FileDialogDone done;
  };
  mutable std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, Open> open_;
};

// Keeps all shell state in plain maps guarded by `mutex_`. Methods ending in `_locked` expect the
// caller to hold that mutex already. Handlers are never called under it: they are copied out first
// and then posted to the main thread, so that they can call back into the shell.
class HeadlessShell final : public ShellBase {
 public:
  explicit HeadlessShell(ShellBuilder::Options options)
      : ShellBase(std::move(options)), monitors_(initial_monitors()) {
    auto dialogs = std::make_shared<dl::FileDialogShell>();
    // The lambda captures the shared pointer to the pending dialogs and not `this`, so it stays
    // valid if the managed state outlives the shell.
    dialogs->show = [pending = dialogs_](dl::FileDialogRequest request, dl::FileDialogDone done) {
      pending->show(std::move(request), std::move(done));
    };
    states_.manage(std::move(dialogs));
  }

  // The destructor body runs before the members are destroyed, so events are muted and the queue
  // is closed while the maps and the mutex that queued tasks reach through `this` still exist.
  ~HeadlessShell() override {
    mute_events();
    queue_->close();
  }

  bool headless() const override { return true; }

  Status create_window(const WindowConfig& config) override {
    if (config.label.empty()) return fail("a window needs a label");
    WindowInfo info{config.label,  config.title,   config.width,
                    config.height, config.visible, window_url(options_.config.scheme, config.url)};
    info.min_width = config.min_width;
    info.min_height = config.min_height;
    info.decorations = config.decorations;
    std::lock_guard lock(mutex_);
    // Copied, not referenced, and read under the lock, because set_monitors can replace the whole
    // table.
    const MonitorArea primary = primary_locked().area;
    // The configured size is multiplied by the monitor's scale before centring. An 800x600 window
    // on the default 1920x1080 monitor lands at x = (1920 - 800) / 2 = 560 and y = (1080 - 600) /
    // 2 = 240; at scale 2 its width counts as 1600 and x becomes 160. The casts to int matter:
    // monitor sizes are unsigned, and a window larger than the monitor must give a negative offset
    // instead of wrapping around.
    if (config.center) {
      info.x = primary.x + (static_cast<int>(primary.width) -
                            static_cast<int>(std::lround(config.width * primary.scale))) /
                               2;
      info.y = primary.y + (static_cast<int>(primary.height) -
                            static_cast<int>(std::lround(config.height * primary.scale))) /
                               2;
    } else {
      info.x = primary.x;
      info.y = primary.y;
    }
    if (config.visible && config.focused) focus_locked(info);
    if (!windows_.emplace(config.label, std::move(info)).second) {
      return fail("a window labelled `{}` already exists", config.label);
    }
    return ok();
  }

  // Returns copies ordered by label, so the caller can use them without the lock and does not see
  // later changes.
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

  // Showing also ends the minimized state. The lambda runs with the mutex held by update(), which
  // is why it may call focus_locked but not a public method that locks again.
  Status show_window(std::string_view label, bool focus) override {
    return update(label, [&](WindowInfo& w) {
      w.visible = true;
      w.minimized = false;
      if (focus) focus_locked(w);
    });
  }
  // A hidden window cannot keep the focus, and no other window receives it, so afterwards there
  // may be no focused window at all.
  Status hide_window(std::string_view label) override {
    return update(label, [](WindowInfo& w) {
      w.visible = false;
      w.focused = false;
    });
  }
  // Focusing a hidden window changes nothing but still succeeds; only an unknown label is an
  // error.
  Status focus_window(std::string_view label) override {
    return update(label, [&](WindowInfo& w) {
      if (w.visible) focus_locked(w);
    });
  }
  Status set_window_title(std::string_view label, std::string_view title) override {
    return update(label, [&](WindowInfo& w) { w.title = std::string(title); });
  }
  Status set_window_decorations(std::string_view label, bool decorations) override {
    return update(label, [&](WindowInfo& w) { w.decorations = decorations; });
  }
  Status set_window_ignore_cursor_events(std::string_view label, bool ignore) override {
    return update(label, [&](WindowInfo& w) { w.ignore_cursor_events = ignore; });
  }
  Status set_window_min_size(std::string_view label, int width, int height) override {
    // Zero is accepted here, unlike in set_window_size, where both sides must be positive.
    if (width < 0 || height < 0) return fail("invalid minimum size {}x{}", width, height);
    return update(label, [&](WindowInfo& w) {
      w.min_width = width;
      w.min_height = height;
    });
  }
  Status set_window_position(std::string_view label, int x, int y) override {
    return update(label, [&](WindowInfo& w) {
      w.x = x;
      w.y = y;
    });
  }
  Status set_window_size(std::string_view label, int width, int height) override {
    if (width <= 0 || height <= 0) return fail("invalid window size {}x{}", width, height);
    // update() has released the mutex by the time it returns, so the resize event below is
    // delivered unlocked and a listener may query or change windows. An unknown label returns here
    // and sends no event.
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

  // Closes in three steps: check that the window exists, ask whether the close is prevented, then
  // erase the record and announce it. A prevented close returns ok with the window still there, so
  // success does not prove that the window is gone.
  Status close_window(std::string_view label) override {
    if (!window(label)) return fail(unknown_window(label));
    if (close_prevented(label)) return ok();
    bool last = false;
    {
      // Taken only after close_prevented has returned, since a handler that closes or inspects
      // windows needs this same mutex.
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      // The handler may have closed it itself.
      if (it == windows_.end()) return ok();
      windows_.erase(it);
      // Read under the same lock as the erase, so it describes the table exactly as this close
      // left it. window_destroyed is then called with the lock released.
      last = windows_.empty();
    }
    window_destroyed(label, last);
    return ok();
  }

  std::vector<MonitorInfo> monitors() const override {
    std::lock_guard lock(mutex_);
    return monitors_;
  }

  // Fails until the test channel has set a position through `set_cursor`, and again after that
  // request has cleared it.
  Result<std::pair<double, double>> cursor_position() const override {
    std::lock_guard lock(mutex_);
    if (!cursor_) return fail("the cursor position is not available");
    return *cursor_;
  }

  Status create_tray(const dl::TraySpec& spec, dl::MenuHandler on_menu,
                     dl::TrayIconHandler on_icon) override {
    if (spec.id.empty()) return fail("a tray icon needs an id");
    std::lock_guard lock(mutex_);
    if (trays_.contains(spec.id)) return fail("a tray icon `{}` already exists", spec.id);
    // A new tray starts visible. Its two handlers are stored beside the model, and later calls to
    // set_tray_visible or set_tray_menu leave them as they are.
    trays_.emplace(spec.id, Tray{TrayInfo{spec, true}, std::move(on_menu), std::move(on_icon)});
    return ok();
  }

  // An unknown id is reported as false and not as an error, which keeps "no such tray" apart from
  // a failure. set_tray_menu follows the same rule.
  Result<bool> set_tray_visible(std::string_view id, bool visible) override {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    it->second.info.visible = visible;
    return true;
  }

  Result<bool> set_tray_menu(std::string_view id, const std::vector<dl::MenuItem>& menu) override {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    it->second.info.spec.menu = menu;
    return true;
  }

  // Injected conflicts are looked at first and their text is returned as the error. Duplicates are
  // then found by comparing parsed accelerators, not texts, so two spellings that parse to the
  // same accelerator cannot both be registered.
  Status register_shortcut(std::string_view text, dl::ShortcutHandler handler) override {
    Accelerator accelerator;
    NUVRA_TRY_ASSIGN(accelerator, parse_accelerator(text));
    std::lock_guard lock(mutex_);
    if (auto taken = conflicts_.find(accelerator_text(accelerator)); taken != conflicts_.end()) {
      return fail(taken->second);
    }
    for (const auto& [key, shortcut] : shortcuts_) {
      if (shortcut.accelerator == accelerator) {
        return fail("the global shortcut `{}` is already registered", text);
      }
    }
    // Keyed by the text as the caller wrote it, because press_shortcut passes that text back to
    // the handler.
    shortcuts_[std::string(text)] = Shortcut{accelerator, std::move(handler)};
    return ok();
  }

  Status unregister_shortcut(std::string_view text) override {
    Accelerator accelerator;
    NUVRA_TRY_ASSIGN(accelerator, parse_accelerator(text));
    std::lock_guard lock(mutex_);
    // Searches by accelerator and not by key, so a shortcut can be removed with a different
    // spelling from the one it was registered under. The return straight after the erase matters,
    // as the iterator is no longer valid.
    for (auto it = shortcuts_.begin(); it != shortcuts_.end(); ++it) {
      if (it->second.accelerator == accelerator) {
        shortcuts_.erase(it);
        return ok();
      }
    }
    return fail("the global shortcut `{}` is not registered", text);
  }

  Status emit(std::string_view event, std::string_view payload_json) override {
    NUVRA_TRY(check_event(event, payload_json));
    // The empty label marks an event that is not aimed at one window; emit_to fills it in, after
    // checking that the window exists.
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

  // Dispatches on the `standin` field and answers with JSON text; requests that have nothing to
  // report answer `null`. Work for the main thread goes two ways: call_on_main hands back the
  // result of the work, while run_on_main_thread only tells whether the work could be queued, so a
  // success there does not mean that a handler has run yet.
  Result<std::string> standin_control(std::string_view request_json) override {
    bj::error_code ec;
    bj::value parsed = bj::parse(request_json, ec);
    if (ec || !parsed.is_object()) return fail("a stand-in request must be a JSON object");
    const bj::object& request = parsed.as_object();
    const std::string what = text_of(request, "standin");
    if (what == "windows") return json::write(windows_json());
    if (what == "tray") return tray_json(text_of(request, "id"));
    if (what == "shortcuts") return shortcuts_json();
    if (what == "set_monitors") {
      const bj::value* table = request.if_contains("monitors");
      std::vector<MonitorInfo> monitors;
      // A request without `monitors` passes a JSON null, which is refused as not being an array.
      // Parsing is finished before the lock is taken, so a bad table leaves the current one in
      // place.
      NUVRA_TRY_ASSIGN(monitors, monitors_from_json(table ? *table : bj::value()));
      std::lock_guard lock(mutex_);
      monitors_ = std::move(monitors);
      return std::string("null");
    }
    if (what == "set_cursor") {
      const bj::value* x = request.if_contains("x");
      const bj::value* y = request.if_contains("y");
      std::lock_guard lock(mutex_);
      // Leaving out either coordinate, or giving one that is not a number, clears the position.
      // This is how a test makes cursor_position fail.
      if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) {
        cursor_.reset();
      } else {
        cursor_ = std::pair{x->to_number<double>(), y->to_number<double>()};
      }
      return std::string("null");
    }
    if (what == "inject_shortcut_conflict") {
      Accelerator accelerator;
      NUVRA_TRY_ASSIGN(accelerator, parse_accelerator(text_of(request, "shortcut")));
      std::string error = text_of(request, "error");
      if (error.empty()) error = "the shortcut is held by another program";
      std::lock_guard lock(mutex_);
      // Stored under accelerator_text, the same form that register_shortcut looks up, so the
      // spelling in the request does not matter. It affects later registrations only: a shortcut
      // already registered stays and can still be pressed. Injecting again for the same
      // accelerator replaces the message.
      conflicts_[accelerator_text(accelerator)] = std::move(error);
      return std::string("null");
    }
    // A registration that fails without another program holding the shortcut.
    if (what == "inject_shortcut_failure") {
      Accelerator accelerator;
      NUVRA_TRY_ASSIGN(accelerator, parse_accelerator(text_of(request, "shortcut")));
      std::string error = text_of(request, "error");
      if (error.empty()) error = "global shortcuts cannot be registered here";
      std::lock_guard lock(mutex_);
      // Shares the conflict table, so `clear_shortcut_conflicts` removes these entries too. The
      // kShortcutUnavailable prefix is what tells this kind of failure from a conflict in the
      // error text.
      conflicts_[accelerator_text(accelerator)] =
          std::string(dl::kShortcutUnavailable) + ": " + error;
      return std::string("null");
    }
    if (what == "clear_shortcut_conflicts") {
      std::lock_guard lock(mutex_);
      conflicts_.clear();
      return std::string("null");
    }
    if (what == "press_shortcut") return press_shortcut(request);
    if (what == "click_tray_item") return click_tray_item(request);
    if (what == "click_tray_icon") return click_tray_icon(request);
    if (what == "close_window") {
      const std::string label = text_of(request, "label");
      // Takes the ordinary close_window path on the main thread, including the question whether
      // the close is prevented. The answer is therefore `null` even when the window stayed open.
      NUVRA_TRY(call_on_main([this, label] { return close_window(label); }));
      return std::string("null");
    }
    if (what == "blur_window") {
      // Only drops the flag: no other window gains the focus.
      NUVRA_TRY(update(text_of(request, "label"), [](WindowInfo& w) { w.focused = false; }));
      return std::string("null");
    }
    if (what == "drop_files") {
      WindowEvent event;
      event.label = text_of(request, "label");
      event.kind = WindowEventKind::kFilesDropped;
      if (!window(event.label)) return fail(unknown_window(event.label));
      const bj::value* paths = request.if_contains("paths");
      if (paths == nullptr || !paths->is_array()) return fail("`paths` must be a list of texts");
      for (const bj::value& path : paths->as_array()) {
        if (!path.is_string()) return fail("`paths` must be a list of texts");
        event.paths.emplace_back(path.as_string());
      }
      // `event` is captured by reference and lives in this call's frame, so this depends on
      // call_on_main finishing the lambda before it returns. It must not be changed to
      // run_on_main_thread without copying the event.
      NUVRA_TRY(call_on_main([this, &event] {
        deliver_window_event(event);
        return ok();
      }));
      return std::string("null");
    }
    if (what == "dialogs") return json::write(dialogs_->listed());
    if (what == "answer_dialog") {
      const bj::value* id = request.if_contains("dialog");
      if (id == nullptr || !(id->is_int64() || id->is_uint64()))
        return fail("`dialog` must be the number of an open file dialog");
      // A request without `paths` passes a null pointer, which answer() treats like a JSON null:
      // the dialog is cancelled.
      NUVRA_TRY(dialogs_->answer(id->to_number<std::uint64_t>(), request.if_contains("paths")));
      return std::string("null");
    }
    if (what == "logon") {
      // The user logs on: the Task Scheduler starts the tasks that have a logon trigger.
      bj::array started;
      for (std::string& name : platform::log_on_task_scheduler()) started.emplace_back(name);
      return json::write(bj::value(std::move(started)));
    }
    if (what == "open_url") {
      std::string url = text_of(request, "url");
      // The URL is captured by value because the task may run after this call has returned.
      if (!run_on_main_thread([this, url] { deliver_open_url(url); })) {
        return fail(std::string(kNotRunningText));
      }
      return std::string("null");
    }
    return fail("unknown stand-in request `{}`", what);
  }

  // The calling thread becomes the main thread. The order is fixed: the ready event comes before
  // any queued task is served, and the exit event comes after the queue is closed. If begin_run
  // refuses, neither event is sent and the exit code is returned at once.
  int run() override {
    if (!begin_run()) return exit_code();
    set_main_thread();
    RunEvent ready;
    ready.kind = RunEventKind::kReady;
    deliver_run_event(ready);
    // The quit request is only looked at between drains, so a task that asks to quit does not cut
    // short the drain it runs in. A quit requested while the ready event is handled skips the loop
    // altogether.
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
  std::shared_ptr<PendingDialogs> dialogs_ = std::make_shared<PendingDialogs>();

  struct Tray {
    TrayInfo info;
    dl::MenuHandler on_menu;
    dl::TrayIconHandler on_icon;
  };
  struct Shortcut {
    Accelerator accelerator;
    dl::ShortcutHandler handler;
  };

  static std::string payload_text(std::string_view payload_json) {
    // An empty payload becomes the JSON text `null`, so that the sink is not given an empty string
    // where JSON is expected.
    return payload_json.empty() ? std::string("null") : std::string(payload_json);
  }

  void deliver(const EmittedEvent& event) {
    // Without a sink the event is dropped and the caller still gets ok.
    if (options_.event_sink) options_.event_sink(event);
  }

  // The caller must hold `mutex_` and may use the reference only while holding it, because
  // set_monitors replaces the vector. The fallback to front() relies on the table never being
  // empty, which both default_monitor and monitors_from_json ensure.
  const MonitorInfo& primary_locked() const {
    for (const MonitorInfo& m : monitors_) {
      if (m.primary) return m;
    }
    return monitors_.front();
  }

  // One window has the focus at a time.
  void focus_locked(WindowInfo& target) {
    // Clearing comes before setting, so this works whether `target` is already in the map or is a
    // record still being built by create_window.
    for (auto& [label, w] : windows_) w.focused = false;
    target.focused = true;
  }

  // The common path for changing one window: find it by label and run `change` on it under the
  // mutex. `change` must not call anything that locks `mutex_` again, or it would deadlock.
  template <class F>
  Status update(std::string_view label, F&& change) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(unknown_window(label));
    change(it->second);
    return ok();
  }

  bj::array windows_json() const {
    bj::array out;
    std::lock_guard lock(mutex_);
    for (const auto& [label, w] : windows_) {
      out.push_back(bj::object{{"label", w.label},
                               {"title", w.title},
                               {"url", w.url},
                               {"x", w.x},
                               {"y", w.y},
                               {"width", w.width},
                               {"height", w.height},
                               {"minWidth", w.min_width},
                               {"minHeight", w.min_height},
                               {"visible", w.visible},
                               {"focused", w.focused},
                               {"minimized", w.minimized},
                               {"decorations", w.decorations},
                               {"ignoreCursorEvents", w.ignore_cursor_events}});
    }
    return out;
  }

  Result<std::string> tray_json(std::string_view id) const {
    std::lock_guard lock(mutex_);
    if (trays_.empty()) return std::string("null");
    // Without an id the first tray in id order is described. An unknown id, like an empty table,
    // answers `null` and is not an error.
    auto it = id.empty() ? trays_.begin() : trays_.find(id);
    if (it == trays_.end()) return std::string("null");
    const TrayInfo& info = it->second.info;
    return json::write(bj::object{
        {"id", info.spec.id},
        {"tooltip", info.spec.tooltip},
        {"icon", info.spec.icon},
        {"image", info.spec.icon && !options_.config.icon.empty() ? bj::value(options_.config.icon)
                                                                  : bj::value(nullptr)},
        {"visible", info.visible},
        {"menuOnLeftClick", info.spec.menu_on_left_click},
        {"menu", menu_json(info.spec.menu)}});
  }

  // Lists the texts as they were registered, not the normalized accelerator form.
  Result<std::string> shortcuts_json() const {
    bj::array out;
    std::lock_guard lock(mutex_);
    for (const auto& [text, shortcut] : shortcuts_) out.push_back(bj::string(text));
    return json::write(out);
  }

  Result<std::string> press_shortcut(const bj::object& request) {
    Accelerator accelerator;
    NUVRA_TRY_ASSIGN(accelerator, parse_accelerator(text_of(request, "shortcut")));
    // Any state other than `released`, including none, counts as a press.
    const dl::ShortcutState state = text_of(request, "state") == "released"
                                        ? dl::ShortcutState::kReleased
                                        : dl::ShortcutState::kPressed;
    std::string text;
    dl::ShortcutHandler handler;
    {
      std::lock_guard lock(mutex_);
      // At most one entry can match, since register_shortcut refuses equal accelerators. The
      // handler is copied so that it can run after the lock is released, even if the shortcut is
      // unregistered in the meantime.
      for (const auto& [key, shortcut] : shortcuts_) {
        if (shortcut.accelerator == accelerator) {
          text = key;
          handler = shortcut.handler;
        }
      }
    }
    // The answer tells whether a handler was found: an unknown shortcut gives `false`, and only
    // text that does not parse is an error.
    if (!handler) return std::string("false");
    if (!run_on_main_thread([handler, text, state] { handler(text, state); })) {
      return fail(std::string(kNotRunningText));
    }
    return std::string("true");
  }

  Result<std::string> click_tray_item(const bj::object& request) {
    const std::string id = text_of(request, "item");
    dl::MenuHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Hidden trays are skipped. The loop does not stop at a match, so if visible trays `a` and
      // `b` both contain item `quit`, the handler of `b`, the later id, is the one called.
      for (const auto& [tray_id, tray] : trays_) {
        if (tray.info.visible && menu_has_item(tray.info.spec.menu, id)) handler = tray.on_menu;
      }
    }
    if (!handler) return std::string("false");
    if (!run_on_main_thread([handler, id] { handler(id); }))
      return fail(std::string(kNotRunningText));
    return std::string("true");
  }

  Result<std::string> click_tray_icon(const bj::object& request) {
    dl::TrayIconEvent event;
    const std::string kind = text_of(request, "kind");
    // Unknown or missing fields fall to the last branch of each chain, so a bare request means a
    // left click with the button up. `{"kind": "double_click", "button": "right"}` gives a right
    // double click, also with the button up.
    event.kind = kind == "double_click" ? dl::TrayIconEvent::Kind::kDoubleClick
                 : kind == "enter"      ? dl::TrayIconEvent::Kind::kEnter
                 : kind == "move"       ? dl::TrayIconEvent::Kind::kMove
                 : kind == "leave"      ? dl::TrayIconEvent::Kind::kLeave
                                        : dl::TrayIconEvent::Kind::kClick;
    const std::string button = text_of(request, "button");
    event.button = button == "right"    ? dl::MouseButton::kRight
                   : button == "middle" ? dl::MouseButton::kMiddle
                                        : dl::MouseButton::kLeft;
    event.state =
        text_of(request, "state") == "down" ? dl::ButtonState::kDown : dl::ButtonState::kUp;
    dl::TrayIconHandler handler;
    bool menu_opens = false;
    {
      std::lock_guard lock(mutex_);
      if (trays_.empty()) return std::string("false");
      // The request names no tray, so the first in id order is used. The reference is valid only
      // under the lock, which is why the handler and the menu decision are copied out before the
      // block ends.
      const Tray& tray = trays_.begin()->second;
      if (!tray.info.visible) return std::string("false");
      handler = tray.on_icon;
      menu_opens = tray.info.spec.menu_on_left_click && event.button == dl::MouseButton::kLeft;
    }
    // A left click that opens the menu is the menu's, not the handler's.
    if (menu_opens || !handler) return std::string("false");
    if (!run_on_main_thread([handler, event] { handler(event); })) {
      return fail(std::string(kNotRunningText));
    }
    return std::string("true");
  }

  // Guards the members declared below it; the pending dialogs have a mutex of their own. It is
  // mutable so that const readers can lock it, and it is not recursive.
  mutable std::mutex mutex_;
  // std::less<> lets find() take a string_view label without building a std::string first.
  std::map<std::string, WindowInfo, std::less<>> windows_;
  std::vector<MonitorInfo> monitors_;
  std::optional<std::pair<double, double>> cursor_;
  std::map<std::string, Tray, std::less<>> trays_;
  std::map<std::string, Shortcut, std::less<>> shortcuts_;
  // Maps the normalized accelerator text to the error that register_shortcut should return for it.
  std::map<std::string, std::string> conflicts_;
};

}  // namespace

// HeadlessShell lives in the unnamed namespace, so other translation units can create one only
// through this function and see it as a ShellBase.
std::unique_ptr<ShellBase> make_headless_shell(ShellBuilder::Options options) {
  return std::make_unique<HeadlessShell>(std::move(options));
}

}  // namespace nuvra::shell
