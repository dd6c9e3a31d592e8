// The windowed shell on GTK 3 and WebKitGTK 4.1, built as a module of its own: one web view
// per window, the application scheme served from the asset resolver, and invoke calls over a
// script message handler with reply. What it uses of the shared shell code comes from the
// program that loads it. System notifications go through libnotify.
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "desktop_lifecycle/background_notice.h"
#include "main/assets/asset_resolver.h"
#include "main/shell/page_bridge.h"
#include "main/shell/shell_base.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::shell {

namespace {

constexpr std::string_view kLogTarget = "nuvra::shell";

// The reply object of one page call, held until the answer arrives; used and released on the
// main thread only.
struct HeldReply {
  JSCContext* context;
  WebKitScriptMessageReply* reply;

  HeldReply(JSCContext* c, WebKitScriptMessageReply* r)
      : context(JSC_CONTEXT(g_object_ref(c))), reply(webkit_script_message_reply_ref(r)) {}
  ~HeldReply() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  }
  void send(bool ok, const std::string& json) {
    JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* ok_value = jsc_value_new_boolean(context, ok);
    GBytes* bytes = g_bytes_new(json.data(), json.size());
    JSCValue* json_value = jsc_value_new_string_from_bytes(context, bytes);
    jsc_value_object_set_property(object, "ok", ok_value);
    jsc_value_object_set_property(object, "json", json_value);
    webkit_script_message_reply_return_value(reply, object);
    g_object_unref(json_value);
    g_bytes_unref(bytes);
    g_object_unref(ok_value);
    g_object_unref(object);
  }
};

std::string take_string(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data == nullptr ? "" : data, size);
  g_bytes_unref(bytes);
  return out;
}

// The JSON text or bytes of a page call; nothing when the message is not one of ours.
Result<InvokeRequest> read_message(JSCValue* message) {
  if (!jsc_value_is_object(message)) return fail("an invoke message must be an object");
  InvokeRequest request;
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  bool named = jsc_value_is_string(cmd);
  if (named) request.command = take_string(cmd);
  g_object_unref(cmd);
  if (!named || request.command.empty()) return fail("an invoke message needs a command name");

  // Bytes travel as base64: typed arrays reach this side as plain objects.
  JSCValue* base64 = jsc_value_object_get_property(message, "base64");
  JSCValue* json = jsc_value_object_get_property(message, "json");
  Status read = ok();
  if (jsc_value_is_string(base64)) {
    std::string text = take_string(base64);
    gsize size = 0;
    guchar* data = g_base64_decode(text.c_str(), &size);
    request.args = std::vector<std::uint8_t>(data, data + size);
    g_free(data);
  } else if (jsc_value_is_string(json)) {
    request.args = take_string(json);
  } else {
    read = fail("invoke message for `{}` carries neither JSON nor bytes", request.command);
  }
  g_object_unref(base64);
  g_object_unref(json);
  NUVRA_TRY(read);
  return request;
}

// One notification through the session's notification daemon. A missing daemon or bus is an
// error: the caller logs it instead of counting the notice as sent.
Status show_system_notification(const desktop_lifecycle::NoticeContent& content) {
  {
    // libnotify's set-up is not safe to race; a failed one is tried again next time.
    static std::mutex init_mutex;
    std::lock_guard lock(init_mutex);
    if (!notify_is_initted() && !notify_init("Nuvra")) {
      return fail("libnotify could not be initialised");
    }
  }
  // Daemons read the body as markup; the text is ours to show, never to format or link.
  const std::string body = escape_html(content.body);
  NotifyNotification* notification =
      notify_notification_new(content.title.c_str(), body.c_str(), nullptr);
  if (notification == nullptr) return fail("libnotify could not make a notification");
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error) != FALSE;
  std::string reason = error != nullptr ? error->message : "no reason given";
  g_clear_error(&error);
  g_object_unref(notification);
  if (!shown) return fail("the notification was not shown: {}", reason);
  return ok();
}

// Whether the main window is visible and has the keyboard focus, kept up to date on the main
// thread and read from any thread; shared so a late notice never reaches a shell that is gone.
struct MainWindowFocus {
  std::atomic<bool> visible{false};
  std::atomic<bool> focused{false};
};

constexpr std::string_view kMainWindowLabel = "main";

class GtkShell final : public ShellBase {
 public:
  struct Window {
    GtkShell* shell;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* manager = nullptr;
  };

  explicit GtkShell(ShellBuilder::Options options) : ShellBase(std::move(options)) {
    // The wake-up must not reach back into the shell, which may be gone by then.
    auto cell = std::make_shared<std::weak_ptr<TaskQueue>>();
    queue_ = std::make_shared<TaskQueue>([cell] { schedule_drain(*cell); });
    *cell = queue_;
    loop_ = g_main_loop_new(nullptr, FALSE);
    context_ = webkit_web_context_new();
    const std::string& scheme = options_.config.scheme;
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    auto notices = std::make_shared<desktop_lifecycle::NoticeShell>();
    notices->main_window_visible_and_focused = [focus = main_focus_] {
      return focus->visible.load() && focus->focused.load();
    };
    notices->show_notification = &show_system_notification;
    states_.manage(std::move(notices));
  }

  ~GtkShell() override {
    mute_events();
    queue_->close();
    std::vector<GtkWidget*> widgets;
    for (auto& [label, window] : windows_) widgets.push_back(window->window);
    for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
    g_object_unref(context_);
    g_main_loop_unref(loop_);
  }

  bool headless() const override { return false; }

  Status create_window(const WindowConfig& config) override {
    return call_on_main([&]() { return create_on_main(config); });
  }

  std::vector<WindowInfo> windows() const override {
    std::lock_guard lock(info_mutex_);
    std::vector<WindowInfo> out;
    for (const auto& [label, info] : infos_) out.push_back(info);
    return out;
  }

  std::optional<WindowInfo> window(std::string_view label) const override {
    std::lock_guard lock(info_mutex_);
    auto it = infos_.find(label);
    if (it == infos_.end()) return std::nullopt;
    return it->second;
  }

  Status show_window(std::string_view label, bool focus) override {
    return with_window(label, [&](Window& w) {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      gtk_widget_show(w.window);
      if (focus) gtk_window_present(GTK_WINDOW(w.window));
      update_info(w.label, [](WindowInfo& info) { info.visible = true; });
      return ok();
    });
  }

  Status hide_window(std::string_view label) override {
    return with_window(label, [&](Window& w) {
      gtk_widget_hide(w.window);
      update_info(w.label, [](WindowInfo& info) { info.visible = false; });
      return ok();
    });
  }

  Status set_window_title(std::string_view label, std::string_view title) override {
    std::string text(title);
    return with_window(label, [&](Window& w) {
      gtk_window_set_title(GTK_WINDOW(w.window), text.c_str());
      update_info(w.label, [&](WindowInfo& info) { info.title = text; });
      return ok();
    });
  }

  Status set_window_size(std::string_view label, int width, int height) override {
    if (width <= 0 || height <= 0) return fail("invalid window size {}x{}", width, height);
    return with_window(label, [&](Window& w) {
      gtk_window_resize(GTK_WINDOW(w.window), width, height);
      return ok();
    });
  }

  Status close_window(std::string_view label) override {
    std::string key(label);
    return call_on_main([this, key]() -> Status {
      if (!windows_.contains(key)) return fail(unknown_window(key));
      if (close_prevented(key)) return ok();
      // The handler may have closed it already.
      auto it = windows_.find(key);
      if (it != windows_.end()) gtk_widget_destroy(it->second->window);
      return ok();
    });
  }

  Status emit(std::string_view event, std::string_view payload_json) override {
    NUVRA_TRY(check_event(event, payload_json));
    return post_script(std::nullopt, event_script(event, payload_json));
  }

  Status emit_to(std::string_view label, std::string_view event,
                 std::string_view payload_json) override {
    NUVRA_TRY(check_event(event, payload_json));
    if (!window(label)) return fail(unknown_window(label));
    return post_script(std::string(label), event_script(event, payload_json));
  }

  int run() override {
    if (!begin_run()) return exit_code();
    if (!on_main_thread()) {
      NUVRA_LOG_ERROR(kLogTarget, "the windowed shell must run on the thread that built it");
      return 1;
    }
    RunEvent ready;
    ready.kind = RunEventKind::kReady;
    deliver_run_event(ready);
    if (!quit_requested()) g_main_loop_run(loop_);
    queue_->close();
    RunEvent exit;
    exit.kind = RunEventKind::kExit;
    exit.exit_code = exit_code();
    deliver_run_event(exit);
    return exit_code();
  }

 protected:
  void stop_loop() override {
    // Through the loop itself, so a quit that comes before g_main_loop_run still ends it.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  }

 private:
  static void schedule_drain(const std::weak_ptr<TaskQueue>& queue) {
    auto* held = new std::weak_ptr<TaskQueue>(queue);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto queue = static_cast<std::weak_ptr<TaskQueue>*>(data)->lock()) queue->drain();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::weak_ptr<TaskQueue>*>(data); });
  }

  Status create_on_main(const WindowConfig& config) {
    if (config.label.empty()) return fail("a window needs a label");
    if (windows_.contains(config.label)) {
      return fail("a window labelled `{}` already exists", config.label);
    }
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = config.label;
    w->manager = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->manager, script);
    webkit_user_script_unref(script);
    std::string handler(kMessageHandlerName);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            w->manager, handler.c_str(), nullptr)) {
      g_object_unref(w->manager);
      return fail("cannot register the invoke channel of window `{}`", config.label);
    }
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(w->manager, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), w.get());

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                           "user-content-manager", w->manager, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkShell::on_configure), w.get());

    std::string url = window_url(options_.config.scheme, config.url);
    {
      std::lock_guard lock(info_mutex_);
      infos_[config.label] =
          WindowInfo{config.label, config.title, config.width, config.height, config.visible, url};
      if (config.label == kMainWindowLabel) main_focus_->visible = config.visible;
    }
    Window& entry = *w;
    windows_.emplace(config.label, std::move(w));
    webkit_web_view_load_uri(entry.view, url.c_str());
    gtk_widget_show(GTK_WIDGET(entry.view));
    if (config.visible) gtk_widget_show(entry.window);
    return ok();
  }

  template <class F>
  Status with_window(std::string_view label, F&& fn) {
    std::string key(label);
    return call_on_main([&, key]() -> Status {
      auto it = windows_.find(key);
      if (it == windows_.end()) return fail(unknown_window(key));
      return fn(*it->second);
    });
  }

  template <class F>
  void update_info(const std::string& label, F&& change) {
    std::lock_guard lock(info_mutex_);
    auto it = infos_.find(label);
    if (it == infos_.end()) return;
    change(it->second);
    if (label == kMainWindowLabel) main_focus_->visible = it->second.visible;
  }

  Status post_script(std::optional<std::string> label, std::string script) {
    bool posted = queue_->post([this, label = std::move(label), script = std::move(script)] {
      for (auto& [key, window] : windows_) {
        if (label && key != *label) continue;
        webkit_web_view_evaluate_javascript(window->view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, &GtkShell::on_script_done, nullptr);
      }
    });
    if (!posted) return fail(std::string(kNotRunningText));
    return ok();
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    Result<assets::AssetResponse> found = resolve_asset(path == nullptr ? "" : path);
    if (!found) {
      NUVRA_LOG_WARN(kLogTarget, "cannot serve {}: {}", webkit_uri_scheme_request_get_uri(request),
                     found.error());
      GError* error =
          g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, found.error().text().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(found->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, found->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", found->mime_type.c_str());
    if (found->policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", found->policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void handle_message(Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
    Result<InvokeRequest> read = read_message(message);
    if (!read) {
      webkit_script_message_reply_return_error_message(reply, read.error().text().c_str());
      return;
    }
    InvokeRequest request = std::move(*read);
    request.window_label = w.label;
    const char* uri = webkit_web_view_get_uri(w.view);
    request.origin = uri == nullptr ? "" : uri;

    auto slot = std::make_shared<std::unique_ptr<HeldReply>>(
        std::make_unique<HeldReply>(jsc_value_get_context(message), reply));
    std::thread::id main_thread = std::this_thread::get_id();
    InvokeReply answer(request.command, [slot, main_thread](bool ok, std::string json) {
      // Called once. The held reply leaves the shared slot so that it is released where it
      // is answered: on the main thread.
      std::unique_ptr<HeldReply> held = std::move(*slot);
      if (!held) return;
      if (std::this_thread::get_id() == main_thread) {
        held->send(ok, json);
        return;
      }
      struct Pending {
        std::unique_ptr<HeldReply> held;
        bool ok;
        std::string json;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            pending->held->send(pending->ok, pending->json);
            return G_SOURCE_REMOVE;
          },
          new Pending{std::move(held), ok, std::move(json)},
          [](gpointer data) { delete static_cast<Pending*>(data); });
    });
    dispatch(std::move(request), std::move(answer));
  }

  void destroyed(Window* w) {
    std::string label = w->label;
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->manager, w);
    g_object_unref(w->manager);
    windows_.erase(label);
    {
      std::lock_guard lock(info_mutex_);
      infos_.erase(label);
      if (label == kMainWindowLabel) {
        main_focus_->visible = false;
        main_focus_->focused = false;
      }
    }
    window_destroyed(label, windows_.empty());
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->serve(request);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->handle_message(*w, message, reply);
    return TRUE;
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error != nullptr) {
      NUVRA_LOG_DEBUG(kLogTarget, "event not delivered: {}", error->message);
      g_error_free(error);
    }
    if (value != nullptr) g_object_unref(value);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    return w->shell->close_prevented(w->label) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->destroyed(w);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->shell->simple_event(*static_cast<Window*>(data),
                                                    WindowEventKind::kFocused);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->shell->simple_event(*static_cast<Window*>(data),
                                                    WindowEventKind::kBlurred);
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    w->shell->resized(*w, width, height);
    return FALSE;
  }

  void simple_event(Window& w, WindowEventKind kind) {
    if (w.label == kMainWindowLabel) main_focus_->focused = kind == WindowEventKind::kFocused;
    WindowEvent event;
    event.label = w.label;
    event.kind = kind;
    deliver_window_event(event);
  }

  void resized(Window& w, int width, int height) {
    bool changed = false;
    update_info(w.label, [&](WindowInfo& info) {
      changed = info.width != width || info.height != height;
      info.width = width;
      info.height = height;
    });
    if (!changed) return;
    WindowEvent event;
    event.label = w.label;
    event.kind = WindowEventKind::kResized;
    event.width = width;
    event.height = height;
    deliver_window_event(event);
  }

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<MainWindowFocus> main_focus_ = std::make_shared<MainWindowFocus>();
  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // What other threads may read.
  mutable std::mutex info_mutex_;
  std::map<std::string, WindowInfo, std::less<>> infos_;
};

}  // namespace

}  // namespace nuvra::shell

extern "C" __attribute__((visibility("default"))) nuvra::shell::ShellBase* nuvra_create_gtk_shell(
    nuvra::shell::ShellBuilder::Options* options, std::string* error) {
  try {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      *error = "GTK cannot open the display";
      return nullptr;
    }
    return new nuvra::shell::GtkShell(std::move(*options));
  } catch (const std::exception& e) {
    *error = fmt::format("the windowed shell failed: {}", e.what());
  } catch (...) {
    *error = "the windowed shell failed";
  }
  return nullptr;
}
