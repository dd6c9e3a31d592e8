// The chat of the embedded entry page in the desktop program's own window under a private X
// display, with the real `nuvra` worker in model mode against a scripted model server: the test
// fills the provider form, types, presses Enter and Stop through script evaluation, reads what
// the page shows, takes screenshots and checks what was stored and what the model was sent.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "desktop_lifecycle/background_settings.h"
#include "desktop_lifecycle/deep_link.h"
#include "desktop_lifecycle/lifecycle_flags.h"
#include "desktop_lifecycle/runtime_health.h"
#include "desktop_lifecycle/tray_menu.h"
#include "desktop_shell.h"
#include "invoke/command_table.h"
#include "main/context/application_context.h"
#include "main/shell/shell.h"
#include "other_x_client.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/cache_governance.h"
#include "testing/fake_model_server.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "tray_host.h"
#include "utils/product_version.h"
#include "utils/record.h"
#include "utils/runtime.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"
#include "wiring/canonical_ledgers.h"
#include "wiring/model_route_plan.h"
#include "wiring/program_wiring.h"

namespace nuvra::desktop {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sup = runtime::supervisor;
using namespace std::chrono_literals;
using nuvra::testing::FakeModelReply;
using nuvra::testing::FakeModelServer;

constexpr auto kStepLimit = 30s;
constexpr std::string_view kKey = "sk-window-secret-123456";
// Set for the child process that plays the first launch of the relaunch case.
constexpr const char* kSharedRootEnv = "NUVRA_CHAT_PAGE_SHARED_ROOT";
constexpr const char* kSharedServerEnv = "NUVRA_CHAT_PAGE_SHARED_SERVER";

// A step of the driver that did not happen; ends the window with its text.
struct DriveFailure {
  std::string why;
};

// The web view of the visible window showing one of the application's own pages.
WebKitWebView* page_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    if (!GTK_IS_BIN(window) || !gtk_widget_get_visible(window)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) continue;
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    if (uri != nullptr &&
        std::string_view(uri).starts_with(std::string(context::kApplicationScheme) + "://")) {
      found = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(windows);
  return found;
}

using TextPromise = std::promise<std::optional<std::string>>;

// Runs `script` in the page on the main thread; its value as text, or nothing when the page or
// the script failed or the answer did not come in time.
std::optional<std::string> evaluate(shell::Shell& shell, std::string script) {
  auto done = std::make_shared<TextPromise>();
  auto answer = done->get_future();
  const bool posted = shell.run_on_main_thread([script = std::move(script), done] {
    WebKitWebView* view = page_view();
    if (view == nullptr) {
      done->set_value(std::nullopt);
      return;
    }
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<TextPromise>> held(
              static_cast<std::shared_ptr<TextPromise>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            g_clear_error(&error);
            (*held)->set_value(std::nullopt);
            return;
          }
          char* text = jsc_value_to_string(value);
          (*held)->set_value(std::string(text == nullptr ? "" : text));
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<TextPromise>(done));
  });
  if (!posted || answer.wait_for(kStepLimit) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// A PNG of what the window shows; false when none could be taken.
bool screenshot(shell::Shell& shell, const fs::path& path) {
  using DonePromise = std::promise<bool>;
  struct Pending {
    std::string path;
    std::shared_ptr<DonePromise> done;
  };
  auto done = std::make_shared<DonePromise>();
  auto answer = done->get_future();
  const bool posted = shell.run_on_main_thread([pending = Pending{path.string(), done}] {
    WebKitWebView* view = page_view();
    if (view == nullptr) {
      pending.done->set_value(false);
      return;
    }
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> held(static_cast<Pending*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            g_clear_error(&error);
            held->done->set_value(false);
            return;
          }
          const bool written =
              cairo_surface_write_to_png(surface, held->path.c_str()) == CAIRO_STATUS_SUCCESS &&
              cairo_image_surface_get_width(surface) > 0;
          cairo_surface_destroy(surface);
          held->done->set_value(written);
        },
        new Pending(pending));
  });
  return posted && answer.wait_for(kStepLimit) == std::future_status::ready && answer.get();
}

// Everything of the page the cases look at, read in one evaluation.
constexpr std::string_view kViewScript = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  return JSON.stringify({
    status: { state: $('chat-status').dataset.state || '', text: $('chat-status').textContent },
    messages: [...document.querySelectorAll('#messages .message')].map((m) => ({
      role: m.dataset.role, status: m.dataset.status, text: m.querySelector('.text').textContent,
      note: m.querySelector('.note').textContent, reason: m.querySelector('.reason').textContent,
      via: m.querySelector('.via').textContent,
    })),
    // What of the chat the window shows: the room of its messages and where Send ends.
    messagesHeight: $('messages').clientHeight,
    // Whether the newest message is shown whole in the conversation's room.
    newestInView: (() => {
      const all = document.querySelectorAll('#messages .message');
      if (all.length === 0) return true;
      const room = $('messages').getBoundingClientRect();
      const box = all[all.length - 1].getBoundingClientRect();
      return box.bottom <= room.bottom + 1 && box.top >= room.top - 1;
    })(),
    sendBottom: $('chat-send').getBoundingClientRect().bottom,
    // Whether the page is wider than the window (it then scrolls sideways), and where the
    // chat's heading ends against the conversation it heads.
    sideways: document.scrollingElement.scrollWidth > document.scrollingElement.clientWidth,
    titleRight: $('thread-title').getBoundingClientRect().right,
    conversationRight: $('conversation').getBoundingClientRect().right,
    windowHeight: window.innerHeight,
    keyPlaceholder: $('provider-api-key').placeholder,
    keyTitle: $('provider-api-key').title,
    stopTop: $('chat-stop').getBoundingClientRect().top,
    inputTop: $('chat-input').getBoundingClientRect().top,
    inputValue: $('chat-input').value,
    inputInView: (() => {
      const box = $('chat-input').getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    })(),
    // The provider form's fields and button the window shows whole: inside the window and
    // inside the scrolled strip above the chat that holds them.
    formShown: ['provider-name', 'provider-base-url', 'provider-api-key', 'provider-model',
                'provider-save'].filter((id) => {
      const box = $(id).getBoundingClientRect();
      const strip = $('top').getBoundingClientRect();
      return box.height > 0 && box.top >= Math.max(0, strip.top) - 1 &&
             box.bottom <= Math.min(window.innerHeight, strip.bottom) + 1;
    }),
    // Whether the key field's placeholder fits the field's text room uncut.
    keyPlaceholderFits: (() => {
      const field = $('provider-api-key');
      const style = getComputedStyle(field);
      const context = document.createElement('canvas').getContext('2d');
      context.font = style.font;
      const room = field.clientWidth - parseFloat(style.paddingLeft) -
                   parseFloat(style.paddingRight);
      return context.measureText(field.placeholder).width <= room;
    })(),
    // The heading of the panel the tray opened, when the window shows it.
    panelShown: (() => {
      if ($('window-panel').hidden) return false;
      const box = $('window-panel-title').getBoundingClientRect();
      return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
    })(),
    focused: document.activeElement ? document.activeElement.id : '',
    selected: String(window.getSelection()),
    trayNote: !$('tray-note').hidden,
    closeNoteText: $('close-note').textContent.replace(/\s+/g, ' ').trim(),
    trayNoteText: $('tray-note').textContent.replace(/\s+/g, ' ').trim(),
    stoppedShown: (document.body.innerText.match(/Stopped\./g) || []).length,
    title: $('thread-title').textContent,
    threads: [...document.querySelectorAll('#thread-list button')].map((b) => ({
      title: b.textContent, current: b.getAttribute('aria-current') === 'true',
    })),
    sendHidden: $('chat-send').hidden, sendDisabled: $('chat-send').disabled,
    stopHidden: $('chat-stop').hidden, elapsed: $('chat-elapsed').textContent,
    provider: $('provider-current').dataset.state || '',
    providerText: $('provider-current').textContent,
    saved: $('provider-status').dataset.state || '', savedText: $('provider-status').textContent,
    keyField: $('provider-api-key').value,
    form: ['provider-name', 'provider-base-url', 'provider-model'].map((id) => $(id).value),
    fallbacks: [...document.querySelectorAll('#provider-fallbacks li')].map((e) => e.textContent),
    chatTop: $('chat').getBoundingClientRect().top,
    // Where Save is, and whether the title and Quit Nuvra are whole in the window, the page
    // itself not scrolled.
    saveTop: $('provider-save').getBoundingClientRect().top,
    currentTop: $('provider-current').getBoundingClientRect().top,
    titleInView: [$('quit'), ...document.getElementsByTagName('h1')].every((e) => {
      const box = e.getBoundingClientRect();
      return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight;
    }) && document.scrollingElement.scrollTop === 0,
    // Where the open notice stands against the provider section: "left", "right", "above",
    // "below", or "" with none open.
    providerFromPanel: (() => {
      if ($('window-panel').hidden) return '';
      const p = $('provider').getBoundingClientRect();
      const n = $('window-panel').getBoundingClientRect();
      if (p.right <= n.left) return 'left';
      if (p.left >= n.right) return 'right';
      return p.bottom <= n.top ? 'above' : 'below';
    })(),
    panel: $('window-panel').hidden ? null : {
      title: $('window-panel-title').textContent,
      lines: [...$('window-panel-body').querySelectorAll('p, dt, dd')].map((e) => e.textContent),
    },
    pageText: document.body.innerText,
  });
})())JS";

// The page as a person uses it, driven from the test's thread.
class Page {
 public:
  Page(shell::Shell& shell, fs::path shots) : shell_(shell), shots_(std::move(shots)) {}

  bj::value view() {
    auto text = evaluate(shell_, std::string(kViewScript));
    if (!text) throw DriveFailure{"the page could not be read"};
    bj::error_code ec;
    bj::value v = bj::parse(*text, ec);
    if (ec) throw DriveFailure{"the page gave no view: " + *text};
    return v;
  }

  // Polls the view until `done` holds; the view that did.
  bj::value wait(std::string_view what, const std::function<bool(const bj::value&)>& done,
                 std::chrono::milliseconds limit = kStepLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    bj::value v;
    while (std::chrono::steady_clock::now() < end) {
      v = view();
      if (done(v)) return v;
      std::this_thread::sleep_for(50ms);
    }
    throw DriveFailure{std::string(what) + " did not happen; the page shows " + bj::serialize(v)};
  }

  // What a script evaluates to in the page, as text; empty when it gave nothing.
  std::string text(std::string_view script) {
    return evaluate(shell_, std::string(script)).value_or("");
  }

  void run(std::string_view script) {
    if (evaluate(shell_, std::string(script)) != "done") {
      throw DriveFailure{"the page did not take: " + std::string(script)};
    }
  }

  // The page of a new window, once its sections have read what they show.
  void loaded() {
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    const std::string script = fmt::format(
        "location.protocol === '{}:' && document.readyState === 'complete' ? 'loaded' : ''",
        context::kApplicationScheme);
    while (evaluate(shell_, script) != "loaded") {
      if (std::chrono::steady_clock::now() > end) throw DriveFailure{"the page did not load"};
      std::this_thread::sleep_for(20ms);
    }
    wait("the page's first read", [](const bj::value& v) {
      return v.at("provider").as_string() != "" && v.at("status").at("state").as_string() == "idle";
    });
  }

  // Typed into the box, then Enter pressed, as a person does.
  void say(std::string_view text) {
    run(fmt::format(R"JS((() => {{
      const box = document.getElementById('chat-input');
      box.focus();
      box.value = {};
      box.dispatchEvent(new Event('input', {{ bubbles: true }}));
      box.dispatchEvent(new KeyboardEvent('keydown', {{ key: 'Enter', bubbles: true, cancelable: true }}));
      return 'done';
    }})())JS",
                    bj::serialize(bj::value(text))));
  }

  // The view once the page shows `messages` messages and no turn runs.
  bj::value idle_with(std::size_t messages, std::chrono::milliseconds limit = kStepLimit) {
    return wait(
        "the end of the turn",
        [messages](const bj::value& v) {
          return v.at("messages").as_array().size() >= messages && v.at("stopHidden").as_bool() &&
                 v.at("status").at("state").as_string() != "running";
        },
        limit);
  }

  // One whole turn: the question and its answer (or failure) added to what the page shows.
  bj::value turn(std::string_view text, std::chrono::milliseconds limit = kStepLimit) {
    const std::size_t before = view().at("messages").as_array().size();
    say(text);
    return idle_with(before + 2, limit);
  }

  // The provider form filled in and saved; what the save said is left to the caller.
  void save_provider(std::string_view name, std::string_view url, std::string_view model,
                     std::string_view key = kKey) {
    run(fmt::format(R"JS((() => {{
      const set = (id, value) => {{ document.getElementById(id).value = value; }};
      set('provider-name', {}); set('provider-base-url', {}); set('provider-api-key', {});
      set('provider-model', {});
      document.getElementById('provider-status').dataset.state = 'asked';
      document.getElementById('provider-save').click();
      return 'done';
    }})())JS",
                    bj::serialize(bj::value(name)), bj::serialize(bj::value(url)),
                    bj::serialize(bj::value(key)), bj::serialize(bj::value(model))));
  }

  // The view once the save asked last has ended.
  bj::value saved() {
    return wait("the provider's save", [](const bj::value& v) {
      const auto& state = v.at("saved").as_string();
      return state == "done" || state == "error";
    });
  }

  void add_provider(std::string_view name, std::string_view url, std::string_view model) {
    save_provider(name, url, model);
    const bj::value v = saved();
    if (v.at("saved") != "done") throw DriveFailure{"the save failed: " + bj::serialize(v)};
  }

  // The page loaded anew, as after a relaunch, once it has read what it shows.
  void reload() {
    run("(() => { window.reloadPending = true; setTimeout(() => location.reload(), 0); "
        "return 'done'; })()");
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (evaluate(shell_, "window.reloadPending ? 'old' : 'new'") != "new") {
      if (std::chrono::steady_clock::now() > end) throw DriveFailure{"the page did not reload"};
      std::this_thread::sleep_for(20ms);
    }
    loaded();
  }

  // Ctrl (and Shift) and a key pressed on the window's keyboard, as GTK hands it to the web
  // view.
  void ctrl(guint keyval, bool shift = false) {
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    const bool posted = shell_.run_on_main_thread([keyval, shift, done] {
      WebKitWebView* view = page_view();
      GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
      GdkWindow* window = top != nullptr ? gtk_widget_get_window(top) : nullptr;
      if (window == nullptr) {
        done->set_value(false);
        return;
      }
      gtk_widget_grab_focus(GTK_WIDGET(view));
      GdkDisplay* display = gdk_window_get_display(window);
      GdkKeymapKey* keys = nullptr;
      gint count = 0;
      gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
      for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = shift ? GDK_CONTROL_MASK | GDK_SHIFT_MASK : GDK_CONTROL_MASK;
        event->key.keyval = keyval;
        event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
      }
      g_free(keys);
      done->set_value(true);
    });
    if (!posted || answer.wait_for(kStepLimit) != std::future_status::ready || !answer.get()) {
      throw DriveFailure{"no key could be pressed in the window"};
    }
  }

  // The page loaded anew in the same window while a turn may run (as the web view's own Reload
  // does), once its sections have read what they show.
  void reload_in_place() {
    run("(() => { window.reloadPending = true; setTimeout(() => location.reload(), 0); "
        "return 'done'; })()");
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (evaluate(shell_,
                    "window.reloadPending === undefined && document.readyState === "
                    "'complete' ? 'new' : 'old'") != "new") {
      if (std::chrono::steady_clock::now() > end) throw DriveFailure{"the page did not reload"};
      std::this_thread::sleep_for(20ms);
    }
    wait("the page's first read", [](const bj::value& v) {
      return v.at("provider").as_string() != "" &&
             v.at("status").at("state").as_string() != "loading";
    });
  }

  // A right click at (x, y) of the page, as the pointer gives it to the web view; the menus
  // the web view was to show so far, each as the stock actions of its items, once `menus` of
  // them came. The test takes each menu before it opens, so none stays on the screen.
  std::vector<std::vector<int>> right_click(double x, double y, std::size_t menus) {
    struct Seen {
      std::mutex mutex;
      std::vector<std::vector<int>> menus;
    };
    static Seen seen;
    // The page counts the clicks it was given; the web view asks for the menu before it
    // answers the count, so a count read back means the click's menu came, or none will.
    const std::string counted = text(
        "(() => { if (window.rightClicks === undefined) { window.rightClicks = 0; "
        "document.addEventListener('contextmenu', () => { window.rightClicks++; }, true); } "
        "return String(window.rightClicks); })()");
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    auto origin = std::make_shared<std::pair<int, int>>();
    const bool posted = shell_.run_on_main_thread([origin, done] {
      WebKitWebView* view = page_view();
      GdkWindow* window = view != nullptr ? gtk_widget_get_window(GTK_WIDGET(view)) : nullptr;
      if (window == nullptr) {
        done->set_value(false);
        return;
      }
      if (g_object_get_data(G_OBJECT(view), "menus-seen") == nullptr) {
        g_object_set_data(G_OBJECT(view), "menus-seen", &seen);
        g_signal_connect(
            view, "context-menu",
            G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                           gpointer) -> gboolean {
              std::vector<int> actions;
              for (GList* item = webkit_context_menu_get_items(menu); item != nullptr;
                   item = item->next) {
                actions.push_back(static_cast<int>(webkit_context_menu_item_get_stock_action(
                    static_cast<WebKitContextMenuItem*>(item->data))));
              }
              std::lock_guard lock(seen.mutex);
              seen.menus.push_back(std::move(actions));
              return TRUE;
            }),
            nullptr);
      }
      gint origin_x = 0, origin_y = 0;
      gdk_window_get_origin(window, &origin_x, &origin_y);
      origin->first = origin_x;
      origin->second = origin_y;
      done->set_value(true);
    });
    if (!posted || answer.wait_for(kStepLimit) != std::future_status::ready || !answer.get()) {
      throw DriveFailure{"no click could be made in the window"};
    }
    if (!right_click_on_screen(origin->first + static_cast<int>(x),
                               origin->second + static_cast<int>(y))) {
      throw DriveFailure{"no X display for the pointer"};
    }
    const std::string next = std::to_string(std::stoi(counted) + 1);
    const auto given = std::chrono::steady_clock::now() + kStepLimit;
    while (text("String(window.rightClicks)") != next) {
      if (std::chrono::steady_clock::now() > given) throw DriveFailure{"the click did not come"};
      std::this_thread::sleep_for(20ms);
    }
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (true) {
      {
        std::lock_guard lock(seen.mutex);
        if (seen.menus.size() >= menus) return seen.menus;
      }
      if (std::chrono::steady_clock::now() > end) throw DriveFailure{"no menu came"};
      std::this_thread::sleep_for(20ms);
    }
  }

  // The window at `width` x `height`, once the page has been laid out at that size.
  void resize(int width, int height) {
    if (!shell_.set_window_size("main", width, height)) throw DriveFailure{"no resize"};
    wait("the window's new size",
         [&](const bj::value& v) { return v.at("windowHeight").to_number<int>() == height; });
  }

  // Whether the window "main" is shown, as the shell has it.
  bool shown() const {
    const auto main = shell_.window("main");
    return main && main->visible;
  }
  // Until the window "main" is shown (or hidden).
  void wait_shown(bool wanted, std::string_view what) {
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (shown() != wanted) {
      if (std::chrono::steady_clock::now() > end) throw DriveFailure{std::string(what)};
      std::this_thread::sleep_for(20ms);
    }
  }
  // The window's close button, as a person presses it.
  void close() {
    if (!shell_.close_window("main")) throw DriveFailure{"the window could not be closed"};
  }

  void click(std::string_view id) {
    run(fmt::format("(() => {{ document.getElementById('{}').click(); return 'done'; }})()", id));
  }

  void shoot(std::string_view name) {
    const fs::path png = shots_ / (std::string(name) + ".png");
    if (!screenshot(shell_, png)) throw DriveFailure{"no screenshot " + std::string(name)};
    if (const char* keep = std::getenv("NUVRA_CHAT_PAGE_SCREENSHOTS"); keep && *keep) {
      std::error_code ec;
      fs::create_directories(keep, ec);
      fs::copy_file(png, fs::path(keep) / png.filename(), fs::copy_options::overwrite_existing, ec);
    }
  }

 private:
  shell::Shell& shell_;
  fs::path shots_;
};

std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

FakeModelReply streamed(std::vector<std::string> deltas,
                        std::chrono::milliseconds pace = std::chrono::milliseconds(0)) {
  FakeModelReply reply;
  for (const std::string& delta : deltas)
    reply.pieces.push_back(FakeModelServer::chat_delta(delta));
  reply.pieces.push_back(FakeModelServer::chat_finish("stop"));
  reply.pieces.push_back(FakeModelServer::sse_done());
  reply.pace = pace;
  return reply;
}

// The chat messages of a recorded model request, as "role: content" lines.
std::vector<std::string> sent_messages(const nuvra::testing::RecordedModelRequest& request) {
  std::vector<std::string> out;
  bj::error_code ec;
  bj::value body = bj::parse(request.body, ec);
  if (ec || !body.is_object() || !body.as_object().contains("messages")) return {"<no messages>"};
  for (const bj::value& m : body.at("messages").as_array()) {
    out.push_back(std::string(m.at("role").as_string()) + ": " +
                  std::string(m.at("content").as_string()));
  }
  return out;
}

// A loopback port nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class ProgramEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    sup::shutdown_runtime_supervisor();
    runtime::Runtime::shared().stop();
    storage::wait_for_storage_housekeeping();
  }
};
const auto* const kProgramEnd = ::testing::AddGlobalTestEnvironment(new ProgramEnd);

class ChatPageWindowTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    if (const char* shared = std::getenv(kSharedRootEnv); shared && *shared) use_root(shared);
    keep_web_view_data_in(temp_path(), env_);
    // Only the configuration the page writes may give the worker a route.
    for (const char* name :
         {"OPENAI_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "NUVRA_RUNTIME_TEXT_MODEL_MODEL",
          "NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", "NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID", "HTTP_PROXY",
          "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.unset(name);
    }
    // As the program does before anything opens app.db.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    sup::set_worker_launch_override(sup::WorkerLaunchOverride{
        NUVRA_CLI_PATH, {"runtime", "serve", "--protocol", "acp", "--stdio", "--mode", "model"}});
  }

  void use_root(const fs::path& root) {
    env_.set("NUVRA_DATA_DIR", (root / "data").string());
    env_.set("NUVRA_WORK_ROOT", (root / "work").string());
    env_.set("NUVRA_STANDIN_ROOT", (root / "standin").string());
    root_ = root;
  }
  fs::path data() const { return root_ ? *root_ / "data" : data_dir(); }

  // Starts the disabled case `name` of this program in a process of its own on the data
  // directory under `shared`, with the model server at `server`; its process id.
  static pid_t launch_case(const fs::path& shared, const std::string& server, const char* name) {
    nuvra::testing::ScopedEnv child_env;
    child_env.set(kSharedRootEnv, shared.string());
    child_env.set(kSharedServerEnv, server);
    const std::string filter = std::string("--gtest_filter=ChatPageWindowTest.") + name;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/proc/self/exe", "chat_page_window_test", "--gtest_also_run_disabled_tests",
              filter.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  // The first launch of a relaunch case on `shared`: a provider added on the page and one turn
  // that the fake model server answers, in a process of its own, ended before this returns.
  static void first_launch(const fs::path& shared, const FakeModelServer& server) {
    const pid_t pid = launch_case(shared, server.base_url(), "DISABLED_FirstLaunchOfARelaunch");
    ASSERT_GE(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first launch failed";
  }

  // The desktop's window, wired as `nuvra_desktop` wires itself, until `drive` is done with it.
  void run_window(const std::function<void(Page&)>& drive,
                  std::vector<std::string> launch_args = {}) {
    if (!shell::has_display()) {
      if (std::getenv("NUVRA_XVFB_MISSING") != nullptr && std::getenv("CI") == nullptr) {
        GTEST_SKIP() << "Xvfb is not installed";
      }
      FAIL() << "no display: run this test under scripts/with-xvfb";
    }
    invoke::CommandTable table;
    ASSERT_TRUE(wiring::register_command_families(table).empty());
    wiring::install_chat_store_canonical_ledgers();
    wiring::install_model_route_plan();
    auto built = build_desktop_shell(table, {}, std::move(launch_args));
    ASSERT_TRUE(built.has_value()) << built.error().text();
    std::unique_ptr<shell::Shell> shell = std::move(built->shell);
    const auto app = built->app;
    app_ = app;
    ASSERT_FALSE(shell->headless());

    std::string failure;
    std::thread driver([&] {
      try {
        const auto warm_until = std::chrono::steady_clock::now() + kStepLimit;
        while (sup::runtime_status_snapshot().worker != "warm") {
          if (std::chrono::steady_clock::now() > warm_until) {
            throw DriveFailure{"the worker did not become warm"};
          }
          std::this_thread::sleep_for(20ms);
        }
        if (!shell->show_window("main", true)) throw DriveFailure{"no main window"};
        Page page(*shell, temp_path());
        page.loaded();
        drive(page);
        shell->quit(0);
      } catch (const DriveFailure& f) {
        failure = f.why;
        shell->quit(1);
      }
    });
    const int code = shell->run();
    driver.join();
    if (*app) (*app)->detach();
    ASSERT_EQ(code, 0) << failure;
  }

  // The window of a later launch once it shows the stored turn, and the next turn taken in it.
  std::pair<bj::value, bj::value> reopen_and_ask(std::string_view shot, std::string_view question) {
    bj::value reopened, continued;
    run_window([&](Page& page) {
      reopened = page.wait("the stored conversation", [](const bj::value& v) {
        return v.at("messages").as_array().size() == 2;
      });
      page.shoot(shot);
      continued = page.turn(question);
    });
    return {std::move(reopened), std::move(continued)};
  }

  // What a click on the tray menu's item does.
  void tray(std::string_view item) {
    if (!app_ || !*app_) throw DriveFailure{"no application for the tray"};
    desktop_lifecycle::handle_tray_menu_event(**app_, item);
  }

  std::optional<fs::path> root_;
  FakeModelServer server_;
  std::shared_ptr<std::shared_ptr<ShellAppHandle>> app_;
};

// The worker processes this program started: its children running `nuvra runtime serve`.
std::vector<pid_t> worker_processes() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = nuvra::testing::read_file_if_present(entry.path() / "stat");
    const auto cmdline = nuvra::testing::read_file_if_present(entry.path() / "cmdline");
    if (!stat || !cmdline) continue;
    // "pid (comm) state ppid ...": the parent comes after the command's closing parenthesis.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %*c %d", &parent) != 1) continue;
    std::string args = *cmdline;
    std::replace(args.begin(), args.end(), '\0', ' ');
    if (parent == ::getpid() && args.find("runtime serve") != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

// Whether the page's text holds `text`.
bool page_has(const bj::value& view, std::string_view text) {
  return view.at("pageText").as_string().find(text) != std::string::npos;
}

std::string text_at(const bj::value& view, std::size_t message) {
  return std::string(view.at("messages").at(message).at("text").as_string());
}
std::string status_at(const bj::value& view, std::size_t message) {
  return std::string(view.at("messages").at(message).at("status").as_string());
}

TEST_F(ChatPageWindowTest, AProviderAddedOnThePageAnswersTwoTurnsOfOneThread) {
  server_.push(streamed({"Hello ", "from the fake model"}));
  server_.push(streamed({"The second ", "answer"}));
  bj::value initial, none, saved, first, second;
  run_window([&](Page& page) {
    // Shift+Enter starts a new line and sends nothing.
    page.run(R"JS((() => {
      const box = document.getElementById('chat-input');
      box.value = 'not yet';
      box.dispatchEvent(new Event('input', { bubbles: true }));
      box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true,
                                                       cancelable: true }));
      box.value = '';
      box.dispatchEvent(new Event('input', { bubbles: true }));
      return 'done';
    })())JS");
    initial = page.view();
    none = page.turn("Say hello");
    page.shoot("1-no-provider");
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    saved = page.view();
    page.shoot("2-provider-saved");
    page.click("thread-new");
    first = page.turn("First question");
    second = page.turn("Second question");
    page.shoot("3-two-turns");
  });

  // Send waits for text; without a provider the page says how to add one.
  EXPECT_TRUE(initial.at("sendDisabled").as_bool());
  EXPECT_TRUE(initial.at("messages").as_array().empty());
  EXPECT_TRUE(initial.at("stopHidden").as_bool());
  EXPECT_EQ(initial.at("provider"), "none");
  // The line says where the form is, and it is there.
  EXPECT_EQ(initial.at("providerText"),
            "No model provider is set up yet. Add an OpenAI-compatible one with the form above.");
  EXPECT_LT(initial.at("saveTop").to_number<double>(),
            initial.at("currentTop").to_number<double>());
  // The page speaks to the person using it: how to quit, and no build instructions.
  const std::string page_text(initial.at("pageText").as_string());
  EXPECT_NE(page_text.find("Quit Nuvra (Ctrl+Q) ends it."), std::string::npos) << page_text;
  EXPECT_EQ(page_text.find("NUVRA_WEB_ASSETS_DIR"), std::string::npos) << page_text;
  EXPECT_EQ(page_text.find("Read-only mode"), std::string::npos) << page_text;
  // The failure is told once, on the answer that failed.
  EXPECT_EQ(none.at("status").at("state"), "error");
  EXPECT_EQ(none.at("status").at("text"), "");
  EXPECT_EQ(none.at("messages").at(1).at("note"), "This answer failed.");
  EXPECT_EQ(none.at("messages").at(1).at("reason"),
            "No model provider is set up yet: add one under Model provider above, then send "
            "again.");
  // What the save says sits on a line of its own: the chat below stays where it was.
  EXPECT_EQ(saved.at("savedText"), "Saved: chats now use fake-chat from local-fake.");
  EXPECT_EQ(saved.at("chatTop"), initial.at("chatTop"));
  // The saved key is shown only masked, and the field is emptied.
  const std::string shown(saved.at("providerText").as_string());
  EXPECT_NE(shown.find("fake-chat"), std::string::npos) << shown;
  EXPECT_NE(shown.find(server_.base_url()), std::string::npos) << shown;
  EXPECT_NE(shown.find("sk-w...3456"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kKey), std::string::npos) << shown;
  EXPECT_EQ(saved.at("keyField"), "");
  EXPECT_EQ(testing::permissions_of(data() / "state" / "runtime" / "nuvra-runtime-config.json"),
            "0600");

  EXPECT_EQ(first.at("status").at("state"), "done") << first;
  EXPECT_EQ(text_at(first, 1), "Hello from the fake model");
  ASSERT_EQ(second.at("messages").as_array().size(), 4u) << second;
  EXPECT_EQ(text_at(second, 3), "The second answer");
  EXPECT_EQ(status_at(second, 3), "complete");
  EXPECT_TRUE(second.at("sendDisabled").as_bool());
  ASSERT_EQ(second.at("threads").as_array().size(), 2u);
  EXPECT_EQ(second.at("threads").at(0).at("title"), "First question");
  EXPECT_TRUE(second.at("threads").at(0).at("current").as_bool());

  // The second request carries the first turn before the new question.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(
      sent_messages(requests[1]),
      (std::vector<std::string>{"user: First question", "assistant: Hello from the fake model",
                                "user: Second question"}));
  EXPECT_EQ(requests[1].header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(scalar("SELECT group_concat(state, ',') FROM (SELECT r.state FROM chat_runs r JOIN "
                   "chat_threads t ON t.thread_id = r.thread_id WHERE t.title = 'First question' "
                   "ORDER BY r.rowid)"),
            "complete,complete");
  EXPECT_EQ(scalar("SELECT state FROM chat_runs r JOIN chat_threads t ON t.thread_id = "
                   "r.thread_id WHERE t.title = 'Say hello'"),
            "error");
}

TEST_F(ChatPageWindowTest, StopEndsARunningAnswerCancelledAndClosesTheStream) {
  FakeModelReply held = streamed({"Partial "});
  held.pieces.resize(1);
  held.hold = true;
  server_.push(held);
  bj::value running, stopped;
  std::optional<std::chrono::steady_clock::time_point> closed;
  run_window([&](Page& page) {
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    page.say("Keep talking");
    running = page.wait("the first words", [](const bj::value& v) {
      return v.at("messages").as_array().size() == 2 && text_at(v, 1) == "Partial ";
    });
    page.shoot("4-running");
    page.click("chat-stop");
    stopped = page.idle_with(2);
    page.shoot("5-stopped");
    closed = server_.wait_for_disconnect(10s);
  });
  EXPECT_TRUE(running.at("sendHidden").as_bool());
  EXPECT_FALSE(running.at("stopHidden").as_bool());
  EXPECT_NE(running.at("elapsed").as_string(), "");
  EXPECT_EQ(stopped.at("status").at("state"), "cancelled");
  // Said once, on the answer itself.
  EXPECT_EQ(stopped.at("messages").at(1).at("note"), "Stopped.");
  EXPECT_EQ(stopped.at("stoppedShown"), 1);
  EXPECT_EQ(text_at(stopped, 1), "Partial ");
  EXPECT_EQ(status_at(stopped, 1), "cancelled");
  EXPECT_FALSE(stopped.at("sendHidden").as_bool());
  EXPECT_TRUE(closed.has_value()) << "the model stream was left open";
  EXPECT_EQ(scalar("SELECT state FROM chat_runs"), "cancelled");
  EXPECT_EQ(scalar("SELECT status || '|' || json_extract(parts_json, '$[0].text') FROM "
                   "chat_messages WHERE role = 'assistant'"),
            "cancelled|Partial ");
}

// The page loaded anew while an answer streams (the web view reloads it) shows the turn still
// running: its Stop, no Send, "Answering…", its words as they come, and then the whole answer,
// stored with its run's end. A turn stopped after such a reload ends stopped.
TEST_F(ChatPageWindowTest, AReloadWhileAnAnswerStreamsKeepsTheTurnRunning) {
  std::vector<std::string> words;
  std::string whole;
  for (int i = 0; i < 30; ++i) {
    words.push_back("word" + std::to_string(i) + " ");
    whole += words.back();
  }
  server_.push(streamed(words, 150ms));
  FakeModelReply held = streamed({"Partial "});
  held.pieces.resize(1);
  held.hold = true;
  server_.push(held);
  bj::value reloaded, growing, done, second, stopped;
  std::optional<std::chrono::steady_clock::time_point> closed;
  run_window([&](Page& page) {
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    page.say("Keep talking");
    (void)page.wait("the first words", [](const bj::value& v) {
      return v.at("messages").as_array().size() == 2 &&
             text_at(v, 1).find("word2 ") != std::string::npos;
    });
    page.reload_in_place();
    reloaded = page.view();
    page.shoot("4-reloaded-running");
    const std::string at_reload = text_at(reloaded, 1);
    growing = page.wait("more words after the reload", [&](const bj::value& v) {
      return text_at(v, 1).size() > at_reload.size() + 12;
    });
    done = page.idle_with(2);
    page.say("And more");
    (void)page.wait("the second answer's words", [](const bj::value& v) {
      return v.at("messages").as_array().size() == 4 && text_at(v, 3) == "Partial ";
    });
    page.reload_in_place();
    second = page.view();
    page.click("chat-stop");
    stopped = page.idle_with(4);
    closed = server_.wait_for_disconnect(10s);
  });
  ASSERT_EQ(reloaded.at("messages").as_array().size(), 2u) << reloaded;
  EXPECT_EQ(reloaded.at("status").at("text"), "Answering…") << reloaded;
  EXPECT_FALSE(reloaded.at("stopHidden").as_bool()) << reloaded;
  EXPECT_TRUE(reloaded.at("sendHidden").as_bool()) << reloaded;
  EXPECT_NE(reloaded.at("elapsed").as_string(), "") << reloaded;
  EXPECT_TRUE(text_at(reloaded, 1).starts_with("word0 word1 word2 ")) << reloaded;
  EXPECT_EQ(status_at(growing, 1), "streaming") << growing;
  EXPECT_EQ(done.at("status").at("state"), "done") << done;
  EXPECT_EQ(text_at(done, 1), whole) << done;
  EXPECT_EQ(status_at(done, 1), "complete");
  // The turn after a reload goes on in the same thread.
  EXPECT_EQ(second.at("status").at("text"), "Answering…") << second;
  EXPECT_EQ(text_at(second, 3), "Partial ") << second;
  EXPECT_EQ(stopped.at("messages").at(3).at("note"), "Stopped.") << stopped;
  EXPECT_TRUE(closed.has_value()) << "the model stream was left open";
  EXPECT_EQ(scalar("SELECT group_concat(state, ',') FROM (SELECT state FROM chat_runs ORDER BY "
                   "rowid)"),
            "complete,cancelled");
  EXPECT_EQ(
      scalar("SELECT group_concat(status || '|' || json_extract(parts_json, '$[0].text'), "
             "',') FROM (SELECT * FROM chat_messages WHERE role = 'assistant' ORDER BY rowid)"),
      "complete|" + whole + ",cancelled|Partial ");
}

// A right click in the window opens no browser menu: Back, Forward, Stop and Reload are not in
// it (a click beside any text opens none), and the message box's Copy and Paste stay.
TEST_F(ChatPageWindowTest, TheRightClickMenuHasNoReload) {
  std::vector<std::vector<int>> menus;
  run_window([&](Page& page) {
    const bj::value blank = bj::parse(page.text(R"JS((() => {
      const box = document.getElementById('messages').getBoundingClientRect();
      return JSON.stringify([box.left + box.width / 2, box.top + box.height / 2]);
    })())JS"));
    (void)page.right_click(blank.at(0).to_number<double>(), blank.at(1).to_number<double>(), 0);
    // Words typed into the message box and selected there.
    const bj::value words = bj::parse(page.text(R"JS((() => {
      const box = document.getElementById('chat-input');
      box.focus();
      box.value = 'some words to copy';
      box.select();
      const at = box.getBoundingClientRect();
      return JSON.stringify([at.left + 20, at.top + 10]);
    })())JS"));
    menus = page.right_click(words.at(0).to_number<double>(), words.at(1).to_number<double>(), 1);
  });
  const std::vector<int> navigation{
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD};
  ASSERT_FALSE(menus.empty());
  for (const auto& menu : menus) {
    for (int action : navigation) {
      EXPECT_EQ(std::count(menu.begin(), menu.end(), action), 0) << "action " << action;
    }
  }
  // Only the menu of the message box came, and it copies and pastes.
  ASSERT_EQ(menus.size(), 1u);
  for (int action : {WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE}) {
    EXPECT_EQ(std::count(menus[0].begin(), menus[0].end(), action), 1) << "action " << action;
  }
}

// An answer that grows by many wrapped lines scrolls inside the conversation: Stop and the
// text box stay where a click aimed at them lands.
TEST_F(ChatPageWindowTest, StopStaysPutWhileTheAnswerGrows) {
  // The fake model's pieces are sent as they are: no characters that JSON would escape.
  std::vector<std::string> lines = {"First words of a long answer. "};
  for (int i = 2; i <= 40; ++i) {
    lines.push_back("Line " + std::to_string(i) +
                    " of an answer long enough to wrap in the conversation column, and more. ");
  }
  FakeModelReply held = streamed(lines, 30ms);
  held.pieces.resize(lines.size());
  held.hold = true;
  server_.push(held);
  bj::value first, grown, stopped;
  run_window([&](Page& page) {
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    page.say("Tell me a lot");
    first = page.wait("the first words", [](const bj::value& v) {
      return v.at("messages").as_array().size() == 2 && text_at(v, 1) != "";
    });
    page.shoot("6-answer-starts");
    grown = page.wait("the whole answer", [](const bj::value& v) {
      return text_at(v, 1).find("Line 40 ") != std::string::npos;
    });
    page.shoot("7-answer-grown");
    page.click("chat-stop");
    stopped = page.idle_with(2);
  });
  EXPECT_FALSE(first.at("stopHidden").as_bool());
  EXPECT_EQ(grown.at("stopTop"), first.at("stopTop"));
  EXPECT_EQ(grown.at("inputTop"), first.at("inputTop"));
  EXPECT_EQ(stopped.at("inputTop"), first.at("inputTop"));
  EXPECT_EQ(stopped.at("stoppedShown"), 1);
}

// The tray's "New Chat" leaves the conversation that is open and starts a new one in the page.
TEST_F(ChatPageWindowTest, TheTraysNewChatStartsANewChat) {
  server_.push(streamed({"An answer"}));
  bj::value answered, fresh;
  run_window([&](Page& page) {
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    answered = page.turn("A first question");
    tray("new-chat");
    fresh = page.wait("a new chat", [](const bj::value& v) {
      return v.at("messages").as_array().empty() && v.at("title") == "New chat";
    });
  });
  EXPECT_EQ(answered.at("messages").as_array().size(), 2u);
  ASSERT_EQ(fresh.at("threads").as_array().size(), 1u);
  // The thread is kept, just no longer open.
  EXPECT_FALSE(fresh.at("threads").at(0).at("current").as_bool());
}

// The work bar hands typed text over with its compose link: the text waits in a new chat's
// box, ready to send, while the thread that was open is kept. A link that arrives while an
// answer streams waits for that turn's end instead of being dropped.
TEST_F(ChatPageWindowTest, TheWorkBarsComposeLinkPutsItsTextInANewChat) {
  server_.push(streamed({"An answer"}));
  FakeModelReply held = streamed({"Partial "});
  held.pieces.resize(1);
  held.hold = true;
  server_.push(held);
  bj::value composed, after_turn;
  run_window([&](Page& page) {
    if (!app_ || !*app_) throw DriveFailure{"no application for the link"};
    auto link = [&](std::string_view text) {
      (void)desktop_lifecycle::handle_deep_link(
          *app_, "nuvra://workspace/personalAgent?mode=compose&text=" + std::string(text) +
                     "&handoffId=workbar-41-1767300000000000000");
    };
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    (void)page.turn("A first question");
    link("summarise%20my%20day%20%26%20week");
    composed = page.wait("the handed-off text in a new chat", [](const bj::value& v) {
      return v.at("messages").as_array().empty() && v.at("inputValue") == "summarise my day & week";
    });
    page.say("Keep talking");
    (void)page.wait("the first words", [](const bj::value& v) {
      return v.at("messages").as_array().size() == 2 && text_at(v, 1) == "Partial ";
    });
    link("a%20second%20thought");
    page.click("chat-stop");
    after_turn = page.wait("the second text in a new chat after the turn", [](const bj::value& v) {
      return v.at("messages").as_array().empty() && v.at("inputValue") == "a second thought";
    });
  });
  EXPECT_EQ(composed.at("title"), "New chat");
  EXPECT_EQ(composed.at("sendDisabled"), false);
  // The text arrives as it is, with no notice that reads as a failure, in a box in view.
  EXPECT_TRUE(composed.at("panel").is_null()) << composed.at("panel");
  EXPECT_TRUE(composed.at("inputInView").as_bool());
  EXPECT_TRUE(after_turn.at("panel").is_null()) << after_turn.at("panel");
  EXPECT_TRUE(after_turn.at("inputInView").as_bool());
  ASSERT_EQ(composed.at("threads").as_array().size(), 1u);
  EXPECT_FALSE(composed.at("threads").at(0).at("current").as_bool());
  EXPECT_EQ(after_turn.at("threads").as_array().size(), 2u);
}

// A link that starts the desktop is handled as one that finds it running: the work bar's
// compose link brings its text into a new chat's box, while the thread the last run had open
// stays in the list.
TEST_F(ChatPageWindowTest, AComposeLinkThatStartsTheDesktopPutsItsTextInANewChat) {
  server_.push(streamed({"Noted: kiwi"}));
  const fs::path shared = temp_path() / "shared";
  ASSERT_NO_FATAL_FAILURE(first_launch(shared, server_));
  use_root(shared);
  bj::value composed;
  run_window(
      [&](Page& page) {
        composed = page.wait("the linked text in a new chat", [](const bj::value& v) {
          return v.at("inputValue") == "hello there" && v.at("messages").as_array().empty() &&
                 v.at("threads").as_array().size() == 1;
        });
        // Nothing that comes later in the start takes the text away again.
        std::this_thread::sleep_for(1s);
        composed = page.view();
        page.shoot("12-link-start");
      },
      {"nuvra_desktop",
       "nuvra://workspace/personalAgent?mode=compose&text=hello%20there&handoffId=workbar-7-1"});
  EXPECT_EQ(composed.at("inputValue"), "hello there") << composed;
  EXPECT_EQ(composed.at("title"), "New chat") << composed;
  EXPECT_TRUE(composed.at("messages").as_array().empty()) << composed;
  ASSERT_EQ(composed.at("threads").as_array().size(), 1u) << composed;
  EXPECT_FALSE(composed.at("threads").at(0).at("current").as_bool());
}

// The newest message stays in view whatever makes the conversation taller or its room smaller:
// a failure's reason, a panel opened above it, a smaller window, a fallback's note.
TEST_F(ChatPageWindowTest, TheNewestMessageStaysInView) {
  for (int i = 0; i < 6; ++i) {
    server_.push(
        streamed({"A longer answer that takes a line or two of the conversation, so "
                  "that a few of them fill its room and it has to scroll."}));
  }
  server_.push(FakeModelServer::server_error("the fake model is overloaded"));
  FakeModelServer backup;
  backup.push(streamed({"From the fallback"}));
  backup.push(FakeModelServer::server_error("the fallback is overloaded too"));
  std::vector<std::pair<std::string, bj::value>> seen;
  std::string reading;
  run_window([&](Page& page) {
    // What the window shows once a few frames have drawn the change.
    auto settled = [&] {
      std::this_thread::sleep_for(300ms);
      return page.view();
    };
    page.add_provider("backup", backup.base_url(), "backup-chat");
    page.add_provider("main", server_.base_url(), "main-chat");
    for (int i = 0; i < 6; ++i) page.turn("Question " + std::to_string(i + 1) + "?");
    seen.emplace_back("answers", settled());
    // "main" fails and rests; "backup" answers, then fails too.
    (void)page.turn("Who answers now?");
    seen.emplace_back("a fallback's note", settled());
    (void)page.turn("And now?");
    seen.emplace_back("a failure", settled());
    tray("open-shortcuts");
    (void)page.wait("the shortcuts", [](const bj::value& v) { return v.at("panel").is_object(); });
    seen.emplace_back("a panel above", settled());
    page.shoot("17-newest-with-panel");
    page.click("window-panel-close");
    page.resize(1120, 720);
    seen.emplace_back("a smaller window", settled());
    // The user scrolls up to read: the conversation stays where the user left it.
    page.run(R"JS((() => {
      const room = document.getElementById('messages');
      room.dispatchEvent(new WheelEvent('wheel', {deltaY: -400, bubbles: true}));
      room.scrollTop = 0;
      return 'done';
    })())JS");
    std::this_thread::sleep_for(200ms);
    page.resize(1440, 920);
    reading = page.text("String(document.getElementById('messages').scrollTop)");
  });
  EXPECT_EQ(reading, "0") << "the conversation was scrolled away from where the user read";
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[1].second.at("messages").at(13).at("via").as_string(), "") << seen[1].second;
  EXPECT_EQ(seen[2].second.at("messages").at(15).at("status"), "error") << seen[2].second;
  for (const auto& [when, view] : seen) {
    EXPECT_TRUE(view.at("newestInView").as_bool()) << when << ": " << view;
  }
}

// A message of one long word wraps, in the chat's heading too: nothing leaves the window.
TEST_F(ChatPageWindowTest, AMessageOfOneLongWordStaysInsideTheWindow) {
  server_.push(streamed({"Short answer"}));
  bj::value seen;
  run_window([&](Page& page) {
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    page.resize(1120, 720);
    (void)page.turn(std::string(300, 'w'));
    std::this_thread::sleep_for(300ms);
    seen = page.view();
    page.shoot("18-one-long-word");
  });
  EXPECT_EQ(seen.at("title").as_string().size(), std::string("…").size() + 79) << seen;
  EXPECT_FALSE(seen.at("sideways").as_bool()) << seen;
  EXPECT_LE(seen.at("titleRight").to_number<double>(),
            seen.at("conversationRight").to_number<double>() + 1)
      << seen;
}

// When the primary model and its fallback both fail, the turn says what happened to each, and
// while both rest the provider section and the next turn name both.
TEST_F(ChatPageWindowTest, WhenThePrimaryAndItsFallbackBothFailEachIsNamed) {
  server_.push(FakeModelServer::server_error());
  FakeModelServer backup;
  backup.push(FakeModelServer::server_error());
  bj::value saved, failed, rests, edited, next;
  run_window([&](Page& page) {
    page.add_provider("backup", backup.base_url(), "backup-chat");
    page.add_provider("main", server_.base_url(), "main-chat");
    saved = page.view();
    failed = page.turn("Who answers?");
    rests = page.wait("both rests", [](const bj::value& v) {
      return v.at("provider") == "resting" &&
             v.at("providerText").as_string().find("its fallback") != std::string::npos;
    });
    page.shoot("18-both-rest");
    // The next provider typed into the form: what the last save said is no answer to it.
    page.run(R"JS((() => {
      const field = document.getElementById('provider-name');
      field.value = 'other';
      field.dispatchEvent(new Event('input', { bubbles: true }));
      return 'done';
    })())JS");
    edited = page.view();
    next = page.turn("And now?");
    page.shoot("18-both-failed");
  });
  // The rest notes of both come under the form: Save stays where it was, and the line of the
  // save before goes once the fields change.
  EXPECT_EQ(saved.at("savedText"), "Saved: chats now use main-chat from main.") << saved;
  EXPECT_EQ(rests.at("saveTop"), saved.at("saveTop")) << rests;
  EXPECT_EQ(edited.at("savedText"), "") << edited;
  EXPECT_EQ(edited.at("saveTop"), saved.at("saveTop")) << edited;
  const std::string main_url = server_.base_url();
  const std::string backup_url = backup.base_url();
  EXPECT_EQ(failed.at("messages").at(1).at("reason").as_string(),
            "The model main-chat from main at " + main_url +
                " had a server error (HTTP 500). Its fallback backup-chat from backup at " +
                backup_url + " failed too: it had a server error (HTTP 500).")
      << failed;
  const std::string line(rests.at("providerText").as_string());
  EXPECT_EQ(line.find("until then chats go to a fallback"), std::string::npos) << line;
  EXPECT_NE(line.find("It is resting after a server error (HTTP 500); Nuvra tries it again at "),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("; its fallback backup-chat from backup at " + backup_url +
                      " is resting after a server error (HTTP 500); Nuvra tries it again at "),
            std::string::npos)
      << line;
  const std::string said(next.at("messages").at(3).at("reason").as_string());
  EXPECT_EQ(said.rfind("Nothing was sent: the model main-chat from main at " + main_url +
                           " is resting after a server error (HTTP 500); Nuvra tries it again at ",
                       0),
            0u)
      << said;
  EXPECT_NE(said.find("; its fallback backup-chat from backup at " + backup_url +
                      " is resting after a server error (HTTP 500); Nuvra tries it again at "),
            std::string::npos)
      << said;
}

// The primary rests after a server error, its first fallback answers HTTP 500 and the second
// is down: the reason names each, in the order the turn went to them, by the names the user
// gave them, as the provider section does.
TEST_F(ChatPageWindowTest, AFailureNamesEachProviderInTheOrderTried) {
  server_.push(FakeModelServer::server_error());
  FakeModelServer first;
  first.push(streamed({"From the first fallback"}));
  first.push(FakeModelServer::server_error());
  const std::string down = fmt::format("http://127.0.0.1:{}/v1", closed_port());
  bj::value answered, failed;
  run_window([&](Page& page) {
    page.add_provider("backup", down, "stub-2");
    page.add_provider("first", first.base_url(), "stub-1");
    page.add_provider("main", server_.base_url(), "main-chat");
    answered = page.turn("Who answers?");
    (void)page.wait("main's rest",
                    [](const bj::value& v) { return v.at("provider") == "resting"; });
    failed = page.turn("And now?");
    page.shoot("18-each-named");
  });
  EXPECT_EQ(text_at(answered, 1), "From the first fallback") << answered;
  const std::string said(failed.at("messages").at(3).at("reason").as_string());
  const std::string rests = "The model main-chat from main at " + server_.base_url() +
                            " is resting after a server error (HTTP 500); Nuvra tries it again at ";
  const std::string then = ". Its fallback stub-1 from first at " + first.base_url() +
                           " failed too: it had a server error (HTTP 500). Its fallback stub-2 "
                           "from backup at " +
                           down +
                           " failed too: Nuvra could not reach it; check the address and that "
                           "the service is running.";
  EXPECT_EQ(said.rfind(rests, 0), 0u) << said;
  EXPECT_TRUE(said.ends_with(then)) << said;
  // Between the two: the time the rest ends, as the provider section gives it.
  EXPECT_EQ(said.size(), rests.size() + std::string("10:15:30").size() + then.size()) << said;
  EXPECT_EQ(server_.requests().size(), 1u) << "the resting primary was asked again";
  EXPECT_EQ(first.requests().size(), 2u);
}

// An address that is no URL is said to be none, not weighed as a service Nuvra may not reach.
TEST_F(ChatPageWindowTest, ABaseUrlThatIsNoUrlIsSaidToBeNone) {
  std::vector<std::pair<std::string, bj::value>> said;
  run_window([&](Page& page) {
    for (const char* url : {"not a url", "api.example.com/v1", "ftp://files.example.com"}) {
      page.save_provider("p", url, "m");
      said.emplace_back(url, page.saved());
    }
  });
  for (const auto& [url, view] : said) {
    EXPECT_EQ(view.at("saved"), "error") << url;
    EXPECT_EQ(view.at("savedText").as_string(),
              "The base URL " + url +
                  " is not a URL: give the provider's whole address, starting with http:// or "
                  "https:// (for example https://api.openai.com/v1).")
        << view;
  }
}

// The worker killed while its words stream: the answer keeps them and says that it stopped
// while answering, not before.
TEST_F(ChatPageWindowTest, AWorkerKilledMidAnswerSaysItStoppedWhileAnswering) {
  std::vector<std::string> words;
  for (int i = 0; i < 60; ++i) words.push_back("word" + std::to_string(i) + " ");
  server_.push(streamed(words, 200ms));
  server_.push(streamed(words, 200ms));
  bj::value ended, ended_after_reload;
  run_window([&](Page& page) {
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    // Once as it is, once in a page loaded anew while the words stream.
    for (bool reload : {false, true}) {
      const std::size_t before = page.view().at("messages").as_array().size();
      page.say(reload ? "Talk once more" : "Talk for a while");
      (void)page.wait("a few words", [before](const bj::value& v) {
        return v.at("messages").as_array().size() == before + 2 &&
               text_at(v, before + 1).find("word3 ") != std::string::npos;
      });
      if (reload) page.reload_in_place();
      const std::vector<pid_t> workers = worker_processes();
      if (workers.empty()) throw DriveFailure{"no worker process to kill"};
      for (pid_t pid : workers) ::kill(pid, SIGKILL);
      (reload ? ended_after_reload : ended) = page.idle_with(before + 2);
      page.shoot(reload ? "19-worker-killed-reloaded" : "19-worker-killed");
    }
  });
  for (const auto& [view, at] : {std::pair{&ended, 1u}, {&ended_after_reload, 3u}}) {
    EXPECT_EQ(status_at(*view, at), "error") << *view;
    EXPECT_EQ(text_at(*view, at).rfind("word0 word1 word2 word3 ", 0), 0u) << *view;
    EXPECT_EQ(view->at("messages").at(at).at("note"), "This answer failed.");
    EXPECT_EQ(view->at("messages").at(at).at("reason").as_string(),
              "The agent runtime stopped while it was answering; the words above are all it "
              "sent. Send again for a whole answer.")
        << *view;
  }
  EXPECT_EQ(scalar("SELECT group_concat(state, ',') FROM (SELECT state FROM chat_runs ORDER BY "
                   "rowid)"),
            "error,error");
}

TEST_F(ChatPageWindowTest, AnAnswerStreamingForMoreThanHalfAMinuteCompletes) {
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 1; i <= 10; ++i) {
    parts.push_back("part " + std::to_string(i) + ". ");
    whole += parts.back();
  }
  // Nine pauses of 5 s: the answer takes 45 s, past the 30 s a request gets by default.
  server_.push(streamed(parts, 5s));
  bj::value midway, done;
  run_window([&](Page& page) {
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    page.say("Tell a long story");
    midway = page.wait(
        "half a minute of streaming",
        [](const bj::value& v) {
          const std::string elapsed(v.at("elapsed").as_string());
          return elapsed.size() == 4 && elapsed >= "35 s" && elapsed.ends_with(" s");
        },
        60s);
    page.shoot("6-long-answer");
    done = page.idle_with(2, 60s);
  });
  EXPECT_EQ(midway.at("status").at("state"), "running");
  EXPECT_TRUE(text_at(midway, 1).starts_with("part 1. ")) << midway;
  EXPECT_EQ(done.at("status").at("state"), "done") << done;
  EXPECT_EQ(text_at(done, 1), whole);
  EXPECT_EQ(scalar("SELECT state FROM chat_runs"), "complete");
}

struct FailureCase {
  std::string name;
  bool refused;
  std::string sentence;  // with "{url}" for the provider's address
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ChatPageFailureTest : public ChatPageWindowTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ChatPageFailureTest, AProviderFailureReadsAsOneSentence) {
  const FailureCase& c = GetParam();
  server_.push(FakeModelServer::server_error("the fake model is overloaded"));
  const std::string url =
      c.refused ? fmt::format("http://127.0.0.1:{}/v1", closed_port()) : server_.base_url();
  // The next answer comes from a model that answers, wherever the failed one was asked.
  FakeModelServer answering;
  answering.push(streamed({"Fine now"}));
  bj::value failed, next, reloaded;
  run_window([&](Page& page) {
    page.add_provider("local-fake", url, "fake-chat");
    failed = page.turn("Hello?");
    page.shoot("7-" + c.name);
    page.add_provider("answering", answering.base_url(), "fake-chat");
    next = page.turn("And now?");
    page.reload();
    reloaded = page.wait("the stored conversation", [](const bj::value& v) {
      return v.at("messages").as_array().size() == 4;
    });
    page.shoot("7-" + c.name + "-reloaded");
  });
  std::string expected = c.sentence;
  expected.replace(expected.find("{url}"), 5, url);
  // Said once, on the answer: its note and, in red beneath, why.
  EXPECT_EQ(failed.at("status").at("state"), "error");
  EXPECT_EQ(failed.at("status").at("text"), "");
  EXPECT_EQ(status_at(failed, 1), "error");
  EXPECT_EQ(failed.at("messages").at(1).at("note"), "This answer failed.");
  EXPECT_EQ(failed.at("messages").at(1).at("reason").as_string(), expected);
  EXPECT_EQ(scalar("SELECT state || '|' || error_message FROM chat_runs ORDER BY rowid LIMIT 1"),
            "error|" + expected);
  // The failed answer keeps its reason after the next turn and once the page loads anew.
  for (const bj::value* later : {&next, &reloaded}) {
    ASSERT_EQ(later->at("messages").as_array().size(), 4u) << *later;
    EXPECT_EQ(status_at(*later, 1), "error");
    EXPECT_EQ(later->at("messages").at(1).at("note"), "This answer failed.");
    EXPECT_EQ(later->at("messages").at(1).at("reason").as_string(), expected) << *later;
    EXPECT_EQ(text_at(*later, 3), "Fine now");
    EXPECT_EQ(later->at("messages").at(3).at("reason"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ChatPageFailureTest,
    ::testing::Values(
        FailureCase{"http-500", false,
                    "The model fake-chat from local-fake at {url} had a server error (HTTP 500)."},
        FailureCase{"refused", true,
                    "Nuvra could not reach the model fake-chat from local-fake at {url}; check the "
                    "address and that the service is running."}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

// A first message refused before anything is stored stays in the box, and the refusal reads as
// a sentence: here the default workspace folder holds another installation's project.
TEST_F(ChatPageWindowTest, ARefusedFirstMessageStaysInTheBoxAndSaysWhy) {
  testing::write_file(work_root() / "Projects" / "default-workspace" / "project.nuvra.json",
                      R"({"companyId":"c-other","kind":"project","name":"Elsewhere",)"
                      R"("product":"Nuvra","projectId":"p-other","schemaVersion":1,)"
                      R"("slug":"elsewhere"})");
  bj::value refused;
  run_window([&](Page& page) {
    page.say("Keep this question");
    refused = page.wait("the refusal",
                        [](const bj::value& v) { return v.at("status").at("state") == "error"; });
    page.shoot("12-refused-first-message");
  });
  EXPECT_EQ(refused.at("status").at("text").as_string(),
            "The project folder already belongs to another Nuvra project or installation (its "
            "project.nuvra.json names another project), so nothing was stored. Move that file "
            "away, or give this data directory a work folder of its own with NUVRA_WORK_ROOT.");
  EXPECT_EQ(refused.at("inputValue"), "Keep this question");
  EXPECT_FALSE(refused.at("sendDisabled").as_bool());
  EXPECT_TRUE(refused.at("messages").as_array().empty()) << refused;
  EXPECT_TRUE(refused.at("threads").as_array().empty()) << refused;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_threads"), "0");
}

// A saved provider keeps its address: the form keeps what was typed and says how to add the
// other address; a new name is all it takes, the key typed before going with it. The provider
// before becomes the first fallback, which the page shows and takes out.
TEST_F(ChatPageWindowTest, ANewAddressForASavedProviderIsRefusedAndANewNameAddsIt) {
  server_.push(streamed({"From the first address"}));
  FakeModelServer other;
  other.push(streamed({"From the other address"}));
  bj::value refused, kept, renamed, moved, taken;
  run_window([&](Page& page) {
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    page.save_provider("local-fake", other.base_url(), "fake-chat");
    refused = page.saved();
    page.shoot("9-address-kept");
    kept = page.turn("Where are you?");
    page.run(R"JS((() => {
      document.getElementById('provider-name').value = 'local-fake-2';
      document.getElementById('provider-status').dataset.state = 'asked';
      document.getElementById('provider-save').click();
      return 'done';
    })())JS");
    renamed = page.saved();
    page.shoot("9-fallback-shown");
    moved = page.turn("And now?");
    page.run(R"JS((() => {
      document.getElementById('provider-status').dataset.state = 'asked';
      document.querySelector('#provider-fallbacks button[data-model="local-fake/fake-chat"]')
          .click();
      return 'done';
    })())JS");
    taken = page.saved();
  });
  EXPECT_EQ(refused.at("saved"), "error");
  EXPECT_EQ(refused.at("savedText").as_string(),
            "The provider local-fake stays at " + server_.base_url() +
                ": a saved provider keeps its address. To use " + other.base_url() +
                ", enter it with a new provider name and save again.");
  EXPECT_EQ(refused.at("form"),
            (bj::array{"local-fake", bj::string(other.base_url()), "fake-chat"}));
  EXPECT_EQ(refused.at("keyField"), bj::string(kKey));
  const std::string in_use(refused.at("providerText").as_string());
  EXPECT_NE(in_use.find(server_.base_url()), std::string::npos) << in_use;
  EXPECT_EQ(text_at(kept, 1), "From the first address");

  EXPECT_EQ(renamed.at("saved"), "done") << renamed;
  const std::string now_used(renamed.at("providerText").as_string());
  EXPECT_NE(now_used.find(other.base_url()), std::string::npos) << now_used;
  EXPECT_NE(now_used.find("sk-w...3456"), std::string::npos) << now_used;
  EXPECT_EQ(renamed.at("keyField"), "");
  EXPECT_EQ(
      renamed.at("fallbacks"),
      (bj::array{bj::string("fake-chat from local-fake at " + server_.base_url() + " Take out")}));
  EXPECT_EQ(text_at(moved, 3), "From the other address");
  EXPECT_EQ(server_.requests().size(), 1u);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("authorization"), "Bearer " + std::string(kKey));

  EXPECT_EQ(taken.at("saved"), "done") << taken;
  EXPECT_EQ(taken.at("savedText"), "Chats no longer fall back to fake-chat from local-fake.");
  EXPECT_TRUE(taken.at("fallbacks").as_array().empty()) << taken;
  auto stored =
      bj::parse(testing::read_file(data() / "state" / "runtime" / "nuvra-runtime-config.json"));
  const bj::value& routing = stored.at("agents").at("defaults").at("model");
  EXPECT_EQ(routing.at("primary"), "local-fake-2/fake-chat");
  EXPECT_TRUE(routing.at("fallbacks").as_array().empty()) << routing;
}

// A new provider saved without a key has none to keep: the page asks for it and saves nothing.
TEST_F(ChatPageWindowTest, ANewProviderWithoutAKeyIsAskedForOne) {
  bj::value asked;
  run_window([&](Page& page) {
    page.add_provider("local-fake", server_.base_url(), "fake-chat");
    page.run(R"JS((() => {
      const name = document.getElementById('provider-name');
      name.value = 'remote';
      name.dispatchEvent(new Event('input', { bubbles: true }));
      return 'done';
    })())JS");
    page.save_provider("remote", "https://models.example.invalid/v1", "remote-chat", "");
    asked = page.saved();
    page.shoot("13-key-asked");
  });
  EXPECT_EQ(asked.at("saved"), "error");
  EXPECT_EQ(asked.at("savedText"),
            "Give the API key of remote: it is a new provider, so there is no saved key to keep.");
  EXPECT_EQ(asked.at("keyPlaceholder"), "API key (required)");
  EXPECT_EQ(asked.at("focused"), "provider-api-key");
  const std::string config =
      testing::read_file(data() / "state" / "runtime" / "nuvra-runtime-config.json");
  EXPECT_EQ(config.find("remote"), std::string::npos) << config;
}

// A new provider's key field says whether the save needs a key: one at an address of this
// computer (or Ollama) may be saved without one, any other is refused without one; a saved
// provider's field says its key is kept. Each placeholder fits its field at 1400x900, beside a
// notice too.
TEST_F(ChatPageWindowTest, TheKeyFieldSaysWhetherTheSaveNeedsAKey) {
  struct Case {
    std::string name;
    std::string url;
    std::string placeholder;
    std::string saved;  // the save's state when the key is left empty
  };
  const std::vector<Case> cases = {
      {"local", server_.base_url(), "API key (optional)", "done"},
      {"ollama", "http://192.168.1.20:11434/v1", "API key (optional)", "done"},
      {"remote", "https://models.example.invalid/v1", "API key (required)", "error"},
  };
  std::vector<bj::value> typed, after;
  bj::value kept, beside;
  run_window([&](Page& page) {
    page.resize(1400, 900);
    for (const Case& c : cases) {
      page.run(fmt::format(R"JS((() => {{
        for (const [id, value] of [['provider-name', {}], ['provider-base-url', {}]]) {{
          const field = document.getElementById(id);
          field.value = value;
          field.dispatchEvent(new Event('input', {{ bubbles: true }}));
        }}
        return 'done';
      }})())JS",
                           bj::serialize(bj::value(c.name)), bj::serialize(bj::value(c.url))));
      typed.push_back(page.view());
      page.save_provider(c.name, c.url, "m", "");
      after.push_back(page.saved());
    }
    page.add_provider("keyed", server_.base_url(), "m");
    kept = page.view();
    tray("open-shortcuts");
    beside =
        page.wait("the shortcuts", [](const bj::value& v) { return v.at("panelShown") == true; });
    page.shoot("13-key-fields");
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(typed[i].at("keyPlaceholder").as_string(), c.placeholder) << c.name;
    EXPECT_TRUE(typed[i].at("keyPlaceholderFits").as_bool()) << c.name;
    EXPECT_EQ(after[i].at("saved").as_string(), c.saved)
        << c.name << ": " << after[i].at("savedText");
  }
  EXPECT_EQ(after[0].at("providerText").as_string(),
            "Chats use m from local at " + server_.base_url() + " (no key).");
  EXPECT_EQ(after[2].at("savedText"),
            "Give the API key of remote: it is a new provider, so there is no saved key to keep.");
  EXPECT_EQ(kept.at("keyPlaceholder"), "sk-w...3456 (kept)");
  EXPECT_EQ(kept.at("keyTitle"), "Left empty, the saved key sk-w...3456 is kept.");
  EXPECT_TRUE(kept.at("keyPlaceholderFits").as_bool());
  EXPECT_EQ(beside.at("keyPlaceholder"), "sk-w...3456 (kept)");
  EXPECT_TRUE(beside.at("keyPlaceholderFits").as_bool());
}

// "backup" was the primary and became the first fallback when "main" took its place: when
// "main" fails, "backup" answers the same turn, and the answer says that a fallback answered
// and why.
struct PageFallbackCase {
  std::string name;
  bool main_stopped;  // nothing listens at main's address; else it answers HTTP 500
  std::string why;    // with "{url}" for main's address
  std::string rested_after;
};

void PrintTo(const PageFallbackCase& c, std::ostream* os) { *os << c.name; }

class ChatPageFallbackTest : public ChatPageWindowTest,
                             public ::testing::WithParamInterface<PageFallbackCase> {};

TEST_P(ChatPageFallbackTest, AFailedPrimaryIsAnsweredByItsFallback) {
  const PageFallbackCase& c = GetParam();
  server_.push(FakeModelServer::server_error());
  FakeModelServer backup;
  backup.push(streamed({"From the fallback"}));
  const std::string main_url =
      c.main_stopped ? fmt::format("http://127.0.0.1:{}/v1", closed_port()) : server_.base_url();
  bj::value listed, answered, rests, reloaded;
  run_window([&](Page& page) {
    page.add_provider("backup", backup.base_url(), "backup-chat");
    page.add_provider("main", main_url, "main-chat");
    listed = page.view();
    answered = page.turn("Who answers?");
    rests =
        page.wait("main's rest", [](const bj::value& v) { return v.at("provider") == "resting"; });
    page.shoot("14-" + c.name);
    page.reload();
    reloaded = page.wait("the stored conversation", [](const bj::value& v) {
      return v.at("messages").as_array().size() == 2;
    });
  });
  std::string why = c.why;
  why.replace(why.find("{url}"), 5, main_url);
  EXPECT_EQ(
      listed.at("fallbacks"),
      (bj::array{bj::string("backup-chat from backup at " + backup.base_url() + " Take out")}));
  EXPECT_EQ(answered.at("status").at("state"), "done") << answered;
  EXPECT_EQ(text_at(answered, 1), "From the fallback");
  EXPECT_EQ(status_at(answered, 1), "complete");
  EXPECT_EQ(answered.at("messages").at(1).at("note"), "");
  const std::string said = "Answered by backup-chat from backup, a fallback: " + why;
  EXPECT_EQ(answered.at("messages").at(1).at("via").as_string(), said) << answered;
  EXPECT_EQ(reloaded.at("messages").at(1).at("via").as_string(), said) << reloaded;
  // After the turn the provider section says that main rests and the fallback stands in.
  const std::string resting = "It is resting after " + c.rested_after;
  const std::string line(rests.at("providerText").as_string());
  EXPECT_NE(line.find(resting), std::string::npos) << line;
  EXPECT_NE(line.find("; until then chats go to a fallback."), std::string::npos) << line;
  EXPECT_EQ(server_.requests().size(), c.main_stopped ? 0u : 1u);
  EXPECT_EQ(backup.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ChatPageFallbackTest,
    ::testing::Values(PageFallbackCase{"server_error", false,
                                       "the model main-chat from main at {url} had a server error "
                                       "(HTTP 500).",
                                       "a server error (HTTP 500); Nuvra tries it again at "},
                      PageFallbackCase{
                          "server_stopped", true,
                          "Nuvra could not reach the model main-chat from main at {url}; check "
                          "the address and that the service is running.",
                          "a connection failure; Nuvra tries it again at "}),
    [](const ::testing::TestParamInfo<PageFallbackCase>& info) { return info.param.name; });

// With two fallbacks listed and the shortcuts open above it, the chat keeps room for its
// messages, and its box and Send stay in the window, at the window's size and at its smallest.
struct WindowSizeCase {
  std::string name;
  int width;
  int height;
};

void PrintTo(const WindowSizeCase& c, std::ostream* os) { *os << c.name; }

class ChatPageRoomTest : public ChatPageWindowTest,
                         public ::testing::WithParamInterface<WindowSizeCase> {};

TEST_P(ChatPageRoomTest, TheChatKeepsRoomForItsMessagesAndSend) {
  const WindowSizeCase& c = GetParam();
  for (int i = 0; i < 3; ++i) server_.push(streamed({"An answer of a few words"}));
  bj::value crowded;
  run_window([&](Page& page) {
    page.resize(c.width, c.height);
    page.add_provider("first", server_.base_url(), "fake-chat");
    page.add_provider("second", server_.base_url(), "fake-chat-2");
    page.add_provider("third", server_.base_url(), "fake-chat-3");
    for (const char* question : {"One?", "Two?", "Three?"}) page.turn(question);
    tray("open-shortcuts");
    crowded =
        page.wait("the shortcuts", [](const bj::value& v) { return v.at("panel").is_object(); });
    page.shoot("15-room-" + c.name);
  });
  EXPECT_EQ(crowded.at("fallbacks").as_array().size(), 2u) << crowded;
  EXPECT_TRUE(crowded.at("inputInView").as_bool()) << crowded;
  EXPECT_LE(crowded.at("sendBottom").to_number<double>(),
            crowded.at("windowHeight").to_number<double>())
      << crowded;
  // Room for about four short messages, not one.
  EXPECT_GE(crowded.at("messagesHeight").to_number<double>(), 200) << crowded;
}

// Fallback providers and a notice the tray opened (the update check's answer, the shortcut
// list) leave the provider form whole in the window, beside the notice and the chat's box, and
// the title and Quit Nuvra where they are: from the window's smallest size up, with none to three
// fallbacks listed, before the notice, with it and once it is closed.
struct FormRoomCase {
  std::string name;
  int width;
  int height;
  std::string item;  // the tray item that opens the notice
  int fallbacks;
};

void PrintTo(const FormRoomCase& c, std::ostream* os) { *os << c.name; }

class ChatPageFormRoomTest : public ChatPageWindowTest,
                             public ::testing::WithParamInterface<FormRoomCase> {};

TEST_P(ChatPageFormRoomTest, TheProviderFormStaysInViewBesideANotice) {
  const FormRoomCase& c = GetParam();
  nuvra::testing::FakeOAuthServer releases;
  releases.route("/desktop/update/latest.json", {204, "application/json", ""});
  env_.set("NUVRA_ENDPOINT_UPDATE_GLOBAL", releases.origin());
  env_.set("NUVRA_ENDPOINT_UPDATE_CN", fmt::format("http://127.0.0.1:{}", closed_port()));
  env_.set("NUVRA_ENDPOINT_NUVRA_CLOUD", releases.origin());
  FakeModelServer backup;
  bj::value before, noticed, closed;
  run_window([&](Page& page) {
    page.resize(c.width, c.height);
    for (int i = c.fallbacks; i > 0; --i) {
      page.add_provider("backup-" + std::to_string(i), backup.base_url(), "backup-chat");
    }
    page.add_provider("main", server_.base_url(), "main-chat");
    before = page.view();
    tray(c.item);
    noticed = page.wait("the notice", [](const bj::value& v) {
      const bj::value& panel = v.at("panel");
      return panel.is_object() && !panel.at("lines").as_array().empty() &&
             !panel.at("lines").at(0).as_string().starts_with("Checking");
    });
    std::this_thread::sleep_for(300ms);
    noticed = page.view();
    page.shoot("21-form-room-" + c.name);
    page.click("window-panel-close");
    closed =
        page.wait("the notice's close", [](const bj::value& v) { return v.at("panel").is_null(); });
  });
  const bj::array whole{"provider-name", "provider-base-url", "provider-api-key", "provider-model",
                        "provider-save"};
  EXPECT_EQ(before.at("fallbacks").as_array().size(), static_cast<std::size_t>(c.fallbacks))
      << before;
  for (const auto& [when, view] : {std::pair{"before the notice", &before},
                                   {"with the notice", &noticed},
                                   {"after the notice", &closed}}) {
    EXPECT_EQ(view->at("formShown"), whole) << when << ": " << *view;
    EXPECT_TRUE(view->at("inputInView").as_bool()) << when << ": " << *view;
    EXPECT_TRUE(view->at("titleInView").as_bool()) << when << ": " << *view;
  }
  EXPECT_TRUE(noticed.at("panelShown").as_bool()) << noticed;
  EXPECT_TRUE(noticed.at("keyPlaceholderFits").as_bool()) << noticed.at("keyPlaceholder");
}

INSTANTIATE_TEST_SUITE_P(
    Notices, ChatPageFormRoomTest,
    ::testing::Values(
        FormRoomCase{"updates_1400x900", 1400, 900, "check-for-updates", 1},
        FormRoomCase{"shortcuts_1400x900", 1400, 900, "open-shortcuts", 1},
        FormRoomCase{"updates_smallest", 1120, 720, "check-for-updates", 1},
        FormRoomCase{"shortcuts_smallest", 1120, 720, "open-shortcuts", 1},
        FormRoomCase{"no_fallback_shortcuts_smallest", 1120, 720, "open-shortcuts", 0},
        FormRoomCase{"three_fallbacks_shortcuts_smallest", 1120, 720, "open-shortcuts", 3},
        FormRoomCase{"two_fallbacks_updates_1280x800", 1280, 800, "check-for-updates", 2},
        FormRoomCase{"three_fallbacks_updates_1400x900", 1400, 900, "check-for-updates", 3}),
    [](const ::testing::TestParamInfo<FormRoomCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Sizes, ChatPageRoomTest,
                         ::testing::Values(WindowSizeCase{"default", 1440, 920},
                                           WindowSizeCase{"smallest", 1120, 720}),
                         [](const ::testing::TestParamInfo<WindowSizeCase>& info) {
                           return info.param.name;
                         });

// The tray's items without a section of their own answer in the page.
struct TrayCase {
  std::string name;
  std::string item;
  // For the update check: the version the release server offers, "none" when it offers none,
  // "unreachable" when nothing answers.
  std::string release;
  std::string title;
  // The panel's first lines, "{version}" standing for the running version.
  std::vector<std::string> lines;
};

void PrintTo(const TrayCase& c, std::ostream* os) { *os << c.name; }

class ChatPageTrayTest : public ChatPageWindowTest,
                         public ::testing::WithParamInterface<TrayCase> {};

TEST_P(ChatPageTrayTest, ATrayItemAnswersInThePage) {
  const TrayCase& c = GetParam();
  nuvra::testing::FakeOAuthServer releases;
  const std::string closed = fmt::format("http://127.0.0.1:{}", closed_port());
  const std::string host = c.release == "unreachable" ? closed : releases.origin();
  env_.set("NUVRA_ENDPOINT_UPDATE_GLOBAL", host);
  env_.set("NUVRA_ENDPOINT_UPDATE_CN", closed);
  env_.set("NUVRA_ENDPOINT_NUVRA_CLOUD", host);
  if (c.release == "none") {
    releases.route("/desktop/update/latest.json", {204, "application/json", ""});
  } else if (c.release != "unreachable" && !c.release.empty()) {
    releases.route("/desktop/update/latest.json",
                   {200, "application/json",
                    R"({"version":")" + c.release +
                        R"(","notes":"Fixes.","platforms":{"windows-x86_64":{"url":)"
                        R"("https://dl/desktop/update/)" +
                        c.release + R"(/Nuvra.exe","signature":"c2ln"}}})"});
  }
  bj::value shown;
  run_window([&](Page& page) {
    tray(c.item);
    shown = page.wait("the tray item's answer", [](const bj::value& v) {
      const bj::value& panel = v.at("panel");
      return panel.is_object() && !panel.at("lines").as_array().empty() &&
             !panel.at("lines").at(0).as_string().starts_with("Checking");
    });
    page.shoot("10-" + c.name);
  });
  ASSERT_TRUE(shown.at("panel").is_object()) << shown;
  EXPECT_EQ(shown.at("panel").at("title").as_string(), c.title);
  const bj::array& lines = shown.at("panel").at("lines").as_array();
  ASSERT_GE(lines.size(), c.lines.size()) << shown.at("panel");
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    std::string expected = c.lines[i];
    if (auto at = expected.find("{version}"); at != std::string::npos) {
      expected.replace(at, 9, kProductVersion);
    }
    EXPECT_EQ(lines[i].as_string(), expected) << shown.at("panel");
  }
  // The panel opens above the chat without pushing its box out of the window, beside the
  // provider section, as the connections note says.
  EXPECT_TRUE(shown.at("inputInView").as_bool()) << shown.at("inputTop");
  EXPECT_EQ(shown.at("providerFromPanel"), "left") << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Items, ChatPageTrayTest,
    ::testing::Values(
        TrayCase{"update_available",
                 "check-for-updates",
                 "3.0.0",
                 "Updates",
                 {"Nuvra 3.0.0 is available; this is Nuvra {version}.", "Fixes."}},
        TrayCase{"up_to_date",
                 "check-for-updates",
                 "none",
                 "Updates",
                 {"Nuvra {version} is the latest version."}},
        TrayCase{"update_unreachable",
                 "check-for-updates",
                 "unreachable",
                 "Updates",
                 {"Update check failed: all update endpoints were unreachable. Configure "
                  "HTTP/HTTPS proxy and try again."}},
        TrayCase{"shortcuts",
                 "open-shortcuts",
                 "",
                 "Keyboard shortcuts",
                 {"Enter", "sends the message", "Shift+Enter", "starts a new line in the message",
                  "Ctrl+N", "starts a new chat", "Ctrl+Shift+N",
                  "puts the cursor in the message box", "Ctrl+3", "brings the chat forward",
                  "Ctrl+/", "lists these keys", "Ctrl+Q", "quits Nuvra", "Ctrl+Shift+Space"}},
        TrayCase{"connections",
                 "open-connections",
                 "",
                 "Connections",
                 {"Connections to other services are not part of this window. The one connection "
                  "this chat uses is its model provider, set in the Model provider section to "
                  "the left of this note."}}),
    [](const ::testing::TestParamInfo<TrayCase>& info) { return info.param.name; });

// The keys the tray menu lists beside its items do in the window what the items do: the same
// wake reaches the page, and nothing else happens (Ctrl+/ selected the whole page).
struct TrayKeyCase {
  std::string name;
  std::string item;
  guint keyval;
  bool shift;
};

void PrintTo(const TrayKeyCase& c, std::ostream* os) { *os << c.name; }

class ChatPageTrayKeyTest : public ChatPageWindowTest,
                            public ::testing::WithParamInterface<TrayKeyCase> {};

constexpr std::string_view kRecordWakes = R"JS((() => {
  window.seenWakes = [];
  NuvraPage.listen('desktop://wake-requested', ({payload}) => window.seenWakes.push(payload));
  return 'done';
})())JS";

TEST_P(ChatPageTrayKeyTest, ATrayKeyDoesWhatItsItemDoes) {
  const TrayKeyCase& c = GetParam();
  std::string by_item, by_key;
  bj::value after_key;
  run_window([&](Page& page) {
    page.run(kRecordWakes);
    auto next_wake = [&](std::string_view what) {
      std::string wake;
      const auto end = std::chrono::steady_clock::now() + kStepLimit;
      while (wake.empty() || wake == "[]") {
        if (std::chrono::steady_clock::now() > end) throw DriveFailure{std::string(what)};
        std::this_thread::sleep_for(50ms);
        wake = page.text("JSON.stringify(window.seenWakes)");
      }
      page.run("(() => { window.seenWakes = []; return 'done'; })()");
      return wake;
    };
    tray(c.item);
    by_item = next_wake("no wake from the tray item");
    page.run(
        "(() => { document.getElementById('window-panel-close').click(); "
        "document.getElementById('chat-input').blur(); return 'done'; })()");
    page.ctrl(c.keyval, c.shift);
    by_key = next_wake("no wake from the key");
    after_key = page.view();
  });
  EXPECT_EQ(by_key, by_item);
  EXPECT_EQ(after_key.at("selected"), "") << "the key also did its default";
  if (c.item == "open-shortcuts") {
    ASSERT_TRUE(after_key.at("panel").is_object());
    EXPECT_EQ(after_key.at("panel").at("title"), "Keyboard shortcuts");
  }
  if (c.item == "ask-nuvra") {
    EXPECT_EQ(after_key.at("focused"), "chat-input");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ChatPageTrayKeyTest,
    ::testing::Values(TrayKeyCase{"ctrl_n", "new-chat", GDK_KEY_n, false},
                      TrayKeyCase{"ctrl_shift_n", "ask-nuvra", GDK_KEY_N, true},
                      TrayKeyCase{"ctrl_3", "open-chat", GDK_KEY_3, false},
                      TrayKeyCase{"ctrl_slash", "open-shortcuts", GDK_KEY_slash, false}),
    [](const ::testing::TestParamInfo<TrayKeyCase>& info) { return info.param.name; });

// A left click on the tray icon, as a tray host on the session bus reports it (the item's
// Activate), asks for the quick-entry bar from the tray: the work bar is opened (the native bar
// shows itself when it runs, else the page is asked); the host is handed the menu as well, for
// the clicks that are to open it.
constexpr std::string_view kRecordQuickEntry = R"JS((() => {
  window.seenOpens = [];
  window.seenWakes = [];
  NuvraPage.listen('desktop://work-bar-opened', () => window.seenOpens.push(1));
  NuvraPage.listen('desktop://wake-requested', ({payload}) => window.seenWakes.push(payload));
  return 'done';
})())JS";

TEST_F(ChatPageWindowTest, ALeftClickOnTheTrayIconAsksForTheQuickEntryBar) {
  nuvra::testing::TrayHost host(temp_path() / "tray-host");
  ASSERT_FALSE(host.address().empty()) << "the session bus did not start";
  ASSERT_TRUE(host.watching()) << "the tray host did not get its name";
  env_.set("DBUS_SESSION_BUS_ADDRESS", host.address());
  std::string opens, wakes, menu, status, before;
  run_window([&](Page& page) {
    page.run(kRecordQuickEntry);
    std::optional<nuvra::testing::TrayHost::Item> item;
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (!(item = host.item())) {
      if (std::chrono::steady_clock::now() > end) {
        throw DriveFailure{"the tray icon did not register with the host"};
      }
      std::this_thread::sleep_for(50ms);
    }
    menu = host.property(*item, "Menu").value_or("");
    status = host.property(*item, "Status").value_or("");
    before = page.text("JSON.stringify(window.seenOpens)");
    if (auto failed = host.call(*item, "Activate")) throw DriveFailure{"Activate: " + *failed};
    const auto click_end = std::chrono::steady_clock::now() + kStepLimit;
    while (opens.empty() || opens == "[]") {
      if (std::chrono::steady_clock::now() > click_end) {
        throw DriveFailure{"the click opened no work bar"};
      }
      std::this_thread::sleep_for(50ms);
      opens = page.text("JSON.stringify(window.seenOpens)");
    }
    // A wake the page is sent comes right after; give it the time to arrive.
    std::this_thread::sleep_for(500ms);
    opens = page.text("JSON.stringify(window.seenOpens)");
    wakes = page.text("JSON.stringify(window.seenWakes)");
  });
  EXPECT_EQ(before, "[]");
  EXPECT_EQ(opens, "[1]");
  // The page is asked only when no native bar showed itself, and then for the bar.
  const bj::value asked = bj::parse(wakes.empty() ? std::string("[]") : wakes);
  ASSERT_TRUE(asked.is_array()) << wakes;
  EXPECT_LE(asked.as_array().size(), 1u) << wakes;
  for (const bj::value& wake : asked.as_array()) {
    EXPECT_EQ(wake.at("source"), "tray-menu") << wakes;
    EXPECT_EQ(wake.at("target"), "quick-entry") << wakes;
    EXPECT_EQ(wake.at("focus"), true) << wakes;
  }
  EXPECT_EQ(menu, "'/MenuBar'");
  EXPECT_EQ(status, "'Active'");
}

// What the page says brings the closed window back is what does: a left click on the tray
// icon opens the work bar and leaves the window closed, the menu's Open Nuvra brings it back.
// With the icon turned off the page says so, and, while the work bar runs, that a line sent
// from it brings the window back with that line in a new chat, as the bar's link does.
TEST_F(ChatPageWindowTest, TheWindowsNotesSayWhatBringsItBack) {
  nuvra::testing::TrayHost host(temp_path() / "tray-host");
  ASSERT_FALSE(host.address().empty()) << "the session bus did not start";
  ASSERT_TRUE(host.watching()) << "the tray host did not get its name";
  env_.set("DBUS_SESSION_BUS_ADDRESS", host.address());
  bj::value first, after_click, tray_off, with_bar, linked;
  bool shown_after_click = true;
  run_window([&](Page& page) {
    first = page.view();
    std::optional<nuvra::testing::TrayHost::Item> item;
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (!(item = host.item())) {
      if (std::chrono::steady_clock::now() > end) throw DriveFailure{"no tray icon"};
      std::this_thread::sleep_for(50ms);
    }
    page.close();
    page.wait_shown(false, "the window did not close to the background");
    if (auto failed = host.call(*item, "Activate")) throw DriveFailure{"Activate: " + *failed};
    std::this_thread::sleep_for(1s);
    shown_after_click = page.shown();
    tray("open-main");
    page.wait_shown(true, "Open Nuvra did not bring the window back");
    after_click = page.view();
    tray("toggle-show-menu-bar");
    tray_off = page.wait("the tray icon off",
                         [](const bj::value& v) { return v.at("trayNote").as_bool(); });
    // The desktop's health once its work bar runs, as the desktop sends it.
    auto health = desktop_lifecycle::build_runtime_health_snapshot(**app_);
    for (auto& service : health.services) {
      if (service.id == "windows-work-bar-native") service.status = "ready";
    }
    (void)(*app_)->emit(desktop_lifecycle::kRuntimeHealthChangedEvent, to_json_text(health));
    with_bar = page.wait("the work bar in the note", [](const bj::value& v) {
      return v.at("trayNoteText").as_string().find("work bar") != std::string::npos;
    });
    page.shoot("20-tray-off-work-bar");
    page.close();
    page.wait_shown(false, "the window did not close to the background");
    (void)desktop_lifecycle::handle_deep_link(
        *app_,
        "nuvra://workspace/personalAgent?mode=compose&text=back%20again&handoffId=workbar-9-1");
    page.wait_shown(true, "the work bar's line did not bring the window back");
    linked = page.wait("the line in a new chat",
                       [](const bj::value& v) { return v.at("inputValue") == "back again"; });
  });
  EXPECT_EQ(first.at("closeNoteText"),
            "Closing the window keeps Nuvra running in the background: Open Nuvra in its tray "
            "icon's menu, or starting Nuvra again, brings the window back (a left click on the "
            "icon opens the work bar). Quit Nuvra (Ctrl+Q) ends it.");
  EXPECT_FALSE(shown_after_click) << "a left click on the tray icon brought the window back";
  // The tray icon off, the close note no longer points at its menu.
  EXPECT_EQ(tray_off.at("closeNoteText"),
            "Closing the window keeps Nuvra running in the background; Quit Nuvra (Ctrl+Q) ends "
            "it.");
  EXPECT_EQ(tray_off.at("trayNoteText"),
            "The tray icon is off, so no menu offers Open Nuvra: only starting Nuvra again brings "
            "this window back from the background. Show the tray icon");
  EXPECT_EQ(with_bar.at("trayNoteText"),
            "The tray icon is off, so no menu offers Open Nuvra: starting Nuvra again brings this "
            "window back from the background, and so does a line sent from the work bar (its own "
            "icon stays), which opens here in a new chat. Show the tray icon");
  EXPECT_EQ(linked.at("title"), "New chat");
}

// Ctrl+Shift+Space taken by another program on the display: the tray's "Fix Nuvra Work Bar
// Shortcut..." says so in the page and takes the key typed there in its place.
TEST_F(ChatPageWindowTest, FixingTheWorkBarShortcutTakesAnotherKeyInPlaceOfATakenOne) {
  const OtherXClient other;
  ASSERT_TRUE(other.holding()) << "no display for the other program";
  bj::value taken, fixed;
  std::string stored_status;
  run_window([&](Page& page) {
    tray("fix-quick-entry-shortcut");
    taken = page.wait("the shortcut's panel", [](const bj::value& v) {
      return v.at("panel").is_object() &&
             page_has(v, "To fix the work bar shortcut, try it again, or type another key");
    });
    page.shoot("16-shortcut-taken");
    page.run(R"JS((() => {
      document.getElementById('work-bar-shortcut').value = 'Ctrl+Alt+K';
      document.getElementById('work-bar-shortcut').dispatchEvent(new Event('input'));
      document.getElementById('work-bar-shortcut-use').click();
      return 'done';
    })())JS");
    fixed = page.wait("the new key", [](const bj::value& v) {
      return page_has(v, "Ctrl+Alt+K opens the work bar from anywhere on the desktop.");
    });
    page.shoot("16-shortcut-fixed");
    stored_status = page.text(
        "(() => { NuvraPage.invoke('get_global_shortcut_status', {}).then((s) => "
        "{ window.shortcutNow = JSON.stringify(s); }); return 'asked'; })()");
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while ((stored_status = page.text("window.shortcutNow || ''")).empty() &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
  });
  const bj::array& lines = taken.at("panel").at("lines").as_array();
  const auto key = std::find(lines.begin(), lines.end(), bj::value("Ctrl+Shift+Space"));
  ASSERT_NE(key, lines.end()) << taken.at("panel");
  ASSERT_NE(key + 1, lines.end());
  EXPECT_EQ(*(key + 1), "is taken by another program, so it does nothing here")
      << taken.at("panel");
  // The list above the form names the key now in force, and no longer the one before.
  const bj::array& now = fixed.at("panel").at("lines").as_array();
  const auto new_key = std::find(now.begin(), now.end(), bj::value("Ctrl+Alt+K"));
  ASSERT_NE(new_key, now.end()) << fixed.at("panel");
  ASSERT_NE(new_key + 1, now.end());
  EXPECT_EQ(*(new_key + 1), "opens the work bar from anywhere on the desktop") << fixed.at("panel");
  EXPECT_EQ(std::find(now.begin(), now.end(), bj::value("Ctrl+Shift+Space")), now.end())
      << fixed.at("panel");
  EXPECT_EQ(bj::parse(stored_status), (bj::object{{"shortcut", "Ctrl+Alt+K"},
                                                  {"registered", true},
                                                  {"conflict", false},
                                                  {"error", nullptr}}));
  auto settings = desktop_lifecycle::read_desktop_background_settings();
  ASSERT_TRUE(settings.has_value()) << settings.error().text();
  EXPECT_EQ(settings->global_shortcut, "Ctrl+Alt+K");
}

// With the tray icon turned off the window offers it back, and the offer turns it on.
TEST_F(ChatPageWindowTest, WithTheTrayIconOffThePageTurnsItBackOn) {
  desktop_lifecycle::DesktopBackgroundSettings settings;
  settings.show_menu_bar_or_tray_icon = false;
  ASSERT_TRUE(desktop_lifecycle::write_desktop_background_settings(settings));
  bj::value offered, turned_on;
  run_window([&](Page& page) {
    offered = page.wait("the tray icon's offer",
                        [](const bj::value& v) { return v.at("trayNote").as_bool(); });
    page.click("tray-show");
    turned_on = page.wait("the tray icon back on", [](const bj::value& v) {
      return !v.at("trayNote").as_bool() && v.at("panel").is_object();
    });
    page.shoot("20-tray-icon-on");
  });
  EXPECT_NE(offered.at("pageText").as_string().find("Show the tray icon"), std::string::npos);
  EXPECT_EQ(turned_on.at("panel").at("title"), "Tray icon");
  auto stored = desktop_lifecycle::read_desktop_background_settings();
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_TRUE(stored->show_menu_bar_or_tray_icon);
  EXPECT_EQ(stored->run_in_background, settings.run_in_background) << "the rest is kept";
}

// Ctrl+Q in the window quits the program as the tray's Quit does.
TEST_F(ChatPageWindowTest, CtrlQQuitsNuvra) {
  bool quitting_before = true;
  run_window([&](Page& page) {
    quitting_before = desktop_lifecycle::app_quitting().load();
    page.ctrl(GDK_KEY_q);
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (!desktop_lifecycle::app_quitting().load()) {
      if (std::chrono::steady_clock::now() > end) throw DriveFailure{"Ctrl+Q did not quit"};
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_FALSE(quitting_before);
  EXPECT_TRUE(desktop_lifecycle::app_quitting().load());
}

// What closing the window does follows the desktop settings, and the page says it as it is.
TEST_F(ChatPageWindowTest, WithoutBackgroundRunningThePageSaysClosingQuits) {
  desktop_lifecycle::DesktopBackgroundSettings settings;
  settings.run_in_background = false;
  ASSERT_TRUE(desktop_lifecycle::write_desktop_background_settings(settings));
  bj::value shown;
  run_window([&](Page& page) {
    shown = page.wait("the close sentence", [](const bj::value& v) {
      return v.at("pageText").as_string().find("Closing the window quits") != std::string::npos;
    });
  });
  const std::string text(shown.at("pageText").as_string());
  EXPECT_NE(text.find("Closing the window quits Nuvra, as Quit Nuvra (Ctrl+Q) does."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("keeps Nuvra running in the background"), std::string::npos) << text;
}

// The first launch of the relaunch case, run by that case in a process of its own.
TEST_F(ChatPageWindowTest, DISABLED_FirstLaunchOfARelaunch) {
  const char* server = std::getenv(kSharedServerEnv);
  ASSERT_TRUE(server != nullptr && root_.has_value());
  run_window([&](Page& page) {
    page.add_provider("local-fake", server, "fake-chat");
    const bj::value v = page.turn("Remember the word kiwi");
    // An answer or, when the case's model fails it, a failure; the case judges which.
    const auto& state = v.at("status").at("state");
    if (state != "done" && state != "error") {
      throw DriveFailure{"no answer: " + bj::serialize(v)};
    }
  });
}

TEST_F(ChatPageWindowTest, ARelaunchShowsTheThreadAndItsNextTurnContinuesIt) {
  server_.push(streamed({"Noted: kiwi"}));
  server_.push(streamed({"The word was kiwi"}));
  const fs::path shared = temp_path() / "shared";
  ASSERT_NO_FATAL_FAILURE(first_launch(shared, server_));
  use_root(shared);

  const auto [reopened, continued] = reopen_and_ask("8-relaunched", "What was the word?");
  ASSERT_EQ(reopened.at("threads").as_array().size(), 1u) << reopened;
  EXPECT_EQ(reopened.at("threads").at(0).at("title"), "Remember the word kiwi");
  EXPECT_TRUE(reopened.at("threads").at(0).at("current").as_bool());
  EXPECT_EQ(text_at(reopened, 0), "Remember the word kiwi");
  EXPECT_EQ(text_at(reopened, 1), "Noted: kiwi");
  EXPECT_EQ(continued.at("status").at("state"), "done") << continued;
  EXPECT_EQ(text_at(continued, 3), "The word was kiwi");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(sent_messages(requests[1]),
            (std::vector<std::string>{"user: Remember the word kiwi", "assistant: Noted: kiwi",
                                      "user: What was the word?"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM chat_runs WHERE state = 'complete'"), "2");
}

// The launch that is killed in the middle of an answer, run by that case in a process of its
// own: once the page shows the words so far it says so in a file and waits for its end.
TEST_F(ChatPageWindowTest, DISABLED_LaunchKilledMidAnswer) {
  const char* server = std::getenv(kSharedServerEnv);
  ASSERT_TRUE(server != nullptr && root_.has_value());
  run_window([&](Page& page) {
    page.add_provider("local-fake", server, "fake-chat");
    page.say("Tell me a story");
    page.wait("the words so far", [](const bj::value& v) {
      return v.at("messages").as_array().size() == 2 && text_at(v, 1) == "Once upon a time";
    });
    testing::write_file(*root_ / "shown", "");
    std::this_thread::sleep_for(120s);
    throw DriveFailure{"the launch was not killed"};
  });
}

// An answer whose program is killed keeps, after the next start, the words that were shown,
// marked failed with the reason its run ended with; the thread then goes on.
TEST_F(ChatPageWindowTest, AKilledAnswerKeepsItsWordsAndSaysWhy) {
  FakeModelReply held = streamed({"Once upon ", "a time"});
  held.pieces.resize(2);
  held.hold = true;
  server_.push(held);
  server_.push(streamed({"The end"}));
  const fs::path shared = temp_path() / "shared";
  use_root(shared);
  const pid_t pid = launch_case(shared, server_.base_url(), "DISABLED_LaunchKilledMidAnswer");
  ASSERT_GE(pid, 0);
  const auto shown_by = std::chrono::steady_clock::now() + 120s;
  int status = 0;
  while (!fs::exists(shared / "shown") && ::waitpid(pid, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), shown_by) << "the page never showed the words";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(shared / "shown")) << "the killed launch ended on its own";
  // What the page showed reaches the store while the answer still streams.
  const std::string kept_sql =
      "SELECT group_concat(json_extract(payload_json, '$.delta'), '') FROM (SELECT payload_json "
      "FROM chat_v2_stream_events WHERE event_type = 'message_delta' ORDER BY sequence)";
  const auto stored_by = std::chrono::steady_clock::now() + 10s;
  while (scalar(kept_sql) != "Once upon a time" && std::chrono::steady_clock::now() < stored_by) {
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(scalar(kept_sql), "Once upon a time");
  EXPECT_EQ(scalar("SELECT state FROM chat_runs"), "in_progress");

  const std::string why =
      "Nuvra closed while this run was in progress, so it stopped before finishing. Send the "
      "request again to start a new turn.";
  const auto [reopened, continued] = reopen_and_ask("11-killed-answer", "Go on");
  EXPECT_EQ(text_at(reopened, 0), "Tell me a story");
  EXPECT_EQ(text_at(reopened, 1), "Once upon a time") << reopened;
  EXPECT_EQ(status_at(reopened, 1), "error");
  EXPECT_EQ(reopened.at("messages").at(1).at("note"), "This answer failed.");
  EXPECT_EQ(reopened.at("messages").at(1).at("reason").as_string(), why) << reopened;
  EXPECT_EQ(scalar("SELECT state || '|' || error_code FROM chat_runs ORDER BY rowid LIMIT 1"),
            "error|chat_run_owner_exited");
  // The next turn carries the kept words to the model and ends as usual.
  EXPECT_EQ(continued.at("status").at("state"), "done") << continued;
  EXPECT_EQ(text_at(continued, 3), "The end");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(sent_messages(requests[1]),
            (std::vector<std::string>{"user: Tell me a story", "assistant: Once upon a time",
                                      "user: Go on"}));
}

// The provider answered HTTP 500 and Nuvra was started again at once: the page says the
// provider is resting and when it is tried again, a turn meanwhile says so and asks nothing, and
// once the rest is over the next turn is answered without the provider being saved again.
TEST_F(ChatPageWindowTest, AProviderRestingAtStartIsSaidSoAndAnswersOnceItsRestEnds) {
  server_.push(FakeModelServer::server_error());
  server_.push(streamed({"Rested"}));
  const fs::path shared = temp_path() / "shared";
  ASSERT_NO_FATAL_FAILURE(first_launch(shared, server_));
  use_root(shared);
  // The failure's 30 s cool-down cut to a few seconds, so the wait for its end stays short.
  const Timestamp until = now() + 15s;
  ASSERT_EQ(scalar(fmt::format("UPDATE app_connection_route_health SET cooldown_until = '{}' "
                               "WHERE state = 'cooling_down' RETURNING http_status",
                               format_rfc3339(until))),
            "500");

  bj::value resting, meanwhile, rested, answered;
  run_window([&](Page& page) {
    resting = page.wait("the stored conversation",
                        [](const bj::value& v) { return v.at("messages").as_array().size() == 2; });
    meanwhile = page.turn("Are you there?");
    page.shoot("10-resting");
    rested = page.wait(
        "the end of the rest", [](const bj::value& v) { return v.at("provider") == "set"; }, 30s);
    answered = page.turn("And now?", 40s);
  });
  const std::time_t end = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(until));
  std::tm local{};
  ::localtime_r(&end, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  const std::string rest =
      std::string("resting after a server error (HTTP 500); Nuvra tries it again at ") + clock;
  EXPECT_EQ(resting.at("provider"), "resting") << resting;
  EXPECT_NE(resting.at("providerText").as_string().find("It is " + rest + "."), std::string::npos)
      << resting;
  EXPECT_EQ(meanwhile.at("messages").at(3).at("reason").as_string(),
            "Nothing was sent: the model fake-chat from local-fake at " + server_.base_url() +
                " is " + rest + ".")
      << meanwhile;
  EXPECT_EQ(rested.at("providerText").as_string().find("resting"), std::string::npos) << rested;
  EXPECT_EQ(answered.at("status").at("state"), "done") << answered;
  EXPECT_EQ(text_at(answered, 5), "Rested");
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace nuvra::desktop
