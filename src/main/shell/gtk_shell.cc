// The windowed shell on GTK 3 and WebKitGTK 4.1, built as a module of its own: one web view
// per window, the application scheme served from the asset resolver, and invoke calls over a
// script message handler with reply. What it uses of the shared shell code comes from the
// program that loads it. System notifications go through libnotify, file dialogs are GTK's file
// chooser, the tray icon is the platform's notification-area icon.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>
// Xlib's macros that clash with names of ours.
#undef Status
#undef None
#undef Bool

#include <atomic>
#include <clocale>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "desktop_lifecycle/background_notice.h"
#include "desktop_lifecycle/desktop_shell.h"
#include "desktop_lifecycle/file_dialog.h"
#include "main/assets/asset_resolver.h"
#include "main/shell/accelerator.h"
#include "main/shell/page_bridge.h"
#include "main/shell/shell_base.h"
#include "platform/tray_icon/tray_icon.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::shell {

namespace {

// Runs the program's windows on the GTK main thread and lets other threads ask for changes through
// a task queue. A page's message is parsed, tagged with its window and dispatched, and the answer
// returns to the main thread before it touches the page; events go the other way, as scripts
// evaluated in the web views. GTK objects, trays and key grabs belong to the main thread, while a
// mutex-guarded copy of the window facts and two atomic flags serve readers elsewhere. The
// exported factory starts GTK first, and the loop must then run on the thread that built the
// shell.
constexpr std::string_view kLogTarget = "nuvra::shell";

// The reply object of one page call, held until the answer arrives; used and released on the
// main thread only.
struct HeldReply {
  JSCContext* context;
  WebKitScriptMessageReply* reply;

  // Takes its own references on the context and the reply, because the call may be answered long
  // after the signal handler that supplied them has returned. The destructor gives both back.
  HeldReply(JSCContext* c, WebKitScriptMessageReply* r)
      : context(JSC_CONTEXT(g_object_ref(c))), reply(webkit_script_message_reply_ref(r)) {}
  ~HeldReply() {
    if (reply) webkit_script_message_reply_unref(reply);
    if (context) g_object_unref(context);
  }
  // Failure travels as an ordinary value too: the page receives an object such as ok = false with
  // the error's JSON text in json. The setters take their own references, so the local ones are
  // dropped afterwards.
  void send(bool ok, const std::string& json) {
    JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* ok_value = jsc_value_new_boolean(context, ok);
    // Passing the length explicitly means the JSON text is not cut at a zero byte, as it would be
    // through a plain C string.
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

// Copies the text out by length rather than up to the first zero byte. The conversion yields new
// bytes that this function must release; the JSC value stays with the caller.
std::string take_string(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // An empty GBytes may hand back a null pointer, which must not reach the string constructor, so
  // an empty literal of length 0 stands in for it.
  std::string out(data == nullptr ? "" : data, size);
  g_bytes_unref(bytes);
  return out;
}

// The JSON text or bytes of a page call; nothing when the message is not one of ours.
Result<InvokeRequest> read_message(JSCValue* message) {
  // The property reads below expect an object, so a bare string, number or null is turned away
  // first with a reason the page gets back.
  if (!jsc_value_is_object(message)) return fail("an invoke message must be an object");
  InvokeRequest request;
  JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
  // The outcome is kept in a flag because the value is released before the test, so the early
  // return leaves no reference behind. An empty name is refused in the same way as a missing one.
  bool named = jsc_value_is_string(cmd);
  if (named) request.command = take_string(cmd);
  g_object_unref(cmd);
  if (!named || request.command.empty()) return fail("an invoke message needs a command name");

  // Bytes travel as base64: typed arrays reach this side as plain objects.
  JSCValue* base64 = jsc_value_object_get_property(message, "base64");
  JSCValue* json = jsc_value_object_get_property(message, "json");
  // The verdict is stored instead of returned at once, so that both property values are released
  // on every path before NUVRA_TRY leaves the function.
  Status read = ok();
  // Bytes win when a message carries both forms. A property that is absent comes back as an
  // undefined value, which fails the string test and still has to be released.
  if (jsc_value_is_string(base64)) {
    std::string text = take_string(base64);
    gsize size = 0;
    // The decoder reports the byte count through size: the text AQID gives the three bytes 1, 2,
    // 3. The bytes are copied into the request, so the buffer is freed straight away.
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
    // The library is asked first whether it is set up, so the initialisation runs once however
    // many notices follow. The lock covers the question and the set-up together; two threads could
    // otherwise both see it missing.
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
  // The message is copied before the error is cleared, since it belongs to the error object. The
  // fallback covers a refusal that came without one.
  std::string reason = error != nullptr ? error->message : "no reason given";
  g_clear_error(&error);
  g_object_unref(notification);
  if (!shown) return fail("the notification was not shown: {}", reason);
  return ok();
}

// One open file chooser: answered once, by the user's response or, for a dialog destroyed
// unanswered (its window went, the shell ended), as a cancel.
struct ChooserAnswer {
  desktop_lifecycle::FileDialogDone done;
  // Turns true with the first answer and never goes back, which lets the response handler and the
  // connection's clean-up both call send without the caller hearing twice.
  bool answered = false;

  void send(Result<desktop_lifecycle::FileDialogChoice> choice) {
    if (answered) return;
    // Set before the callback runs, so that anything the callback sets off, including the end of
    // the dialog, finds the question already answered.
    answered = true;
    done(std::move(choice));
  }
};

void on_chooser_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<ChooserAnswer*>(data);
  // A default choice holds no paths and means cancel. It stays that way for the cancel button, for
  // closing the dialog, and for an accept that yields no file name.
  desktop_lifecycle::FileDialogChoice choice;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item != nullptr; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
    }
    // The list and the strings in it both belong to this function; the paths were copied above, so
    // freeing them together leaves the choice intact.
    g_slist_free_full(names, g_free);
    if (!paths.empty()) choice = std::move(paths);
  }
  // The answer goes out before the dialog is destroyed, because destroying it drops the signal
  // connection that owns `answer`. The clean-up of that connection then finds the answer given and
  // adds no cancel.
  answer->send(std::move(choice));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// The chooser for a request over `parent` (none when the window is gone), shown at once.
void show_file_chooser(const desktop_lifecycle::FileDialogRequest& request, GtkWindow* parent,
                       desktop_lifecycle::FileDialogDone done) {
  namespace dl = desktop_lifecycle;
  const dl::FileDialogOptions& options = request.options;
  // A save request ignores the directory option: with kind kSave and directory set, `folder` is
  // false and the dialog is a save dialog. The titles, buttons and options below follow the same
  // two flags.
  const bool save = request.kind == dl::FileDialogKind::kSave;
  const bool folder = !save && options.directory;
  const GtkFileChooserAction action = save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = options.title.value_or(save     ? "Save File"
                                                   : folder ? "Choose Folder"
                                                            : "Open File");
  // The button list is a variable argument list of label and response pairs, so it must end with
  // the null pointer. An underscore in a label marks the key that activates the button.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
      save ? "_Save" : (folder ? "_Select" : "_Open"), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  // Closing the parent window takes the dialog with it, and the request is then answered as a
  // cancel by the clean-up function attached to the response signal.
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // GTK does not allow a multiple selection in a save dialog, so the option counts for opening
  // files or folders alone.
  gtk_file_chooser_set_select_multiple(chooser, !save && options.multiple);
  gtk_file_chooser_set_create_folders(chooser, options.can_create_directories);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
  // A starting path is read in three ways. An existing directory is opened as it is. For a save,
  // /home/me/report.pdf opens /home/me when that exists and proposes report.pdf, which need not
  // exist yet. For an open, an existing file is selected.
  if (options.default_path && !options.default_path->empty()) {
    const std::filesystem::path start(*options.default_path);
    std::error_code ec;
    // The error-code overloads are used so that an unreadable or malformed path counts as absent
    // instead of throwing out of a main-loop callback.
    if (std::filesystem::is_directory(start, ec)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else {
      if (start.has_parent_path() && std::filesystem::is_directory(start.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, start.parent_path().c_str());
      }
      if (save && start.has_filename()) {
        gtk_file_chooser_set_current_name(chooser, start.filename().c_str());
      } else if (std::filesystem::exists(start, ec)) {
        gtk_file_chooser_set_filename(chooser, start.c_str());
      }
    }
  }
  for (const dl::DialogFilter& entry : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, entry.name.c_str());
    for (const std::string& extension : entry.extensions) {
      // Extensions come without the dot: pdf becomes the pattern *.pdf, while a lone star stays as
      // it is and matches names that have no extension at all.
      const std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the filter's floating reference, so there is nothing to release here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // The signal connection owns this object from here on. Its clean-up function runs when the
  // connection ends, whether by a response or by the dialog's destruction, and that is the one
  // place where it is deleted.
  auto* answer = new ChooserAnswer{std::move(done)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_chooser_response), answer,
      [](gpointer data, GClosure*) {
        auto* held = static_cast<ChooserAnswer*>(data);
        // Does nothing after a real response. For a dialog that ended without one it delivers an
        // empty choice, so the caller is not left waiting.
        held->send(dl::FileDialogChoice());
        delete held;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// Whether the main window is visible and has the keyboard focus, kept up to date on the main
// thread and read from any thread; shared so a late notice never reaches a shell that is gone.
struct MainWindowFocus {
  std::atomic<bool> visible{false};
  std::atomic<bool> focused{false};
};

constexpr std::string_view kMainWindowLabel = "main";

namespace dl = desktop_lifecycle;

// The lock modifiers an X grab must also be made under, so Num Lock or Caps Lock do not hide it.
constexpr unsigned int kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Alt is taken as Mod1 and Super as Mod4, the usual X assignment. The result leaves the lock keys
// out, since they are added while grabbing and removed again from incoming events. Control with
// Shift gives 4 | 1 = 5.
unsigned int x_modifiers(const Accelerator& a) {
  unsigned int mask = 0;
  if (a.modifiers & Accelerator::kShift) mask |= ShiftMask;
  if (a.modifiers & Accelerator::kControl) mask |= ControlMask;
  if (a.modifiers & Accelerator::kAlt) mask |= Mod1Mask;
  if (a.modifiers & Accelerator::kSuper) mask |= Mod4Mask;
  return mask;
}

// The same four modifiers in GDK's terms, used to display an accelerator beside a menu item. Key
// grabs take the X form above.
GdkModifierType gdk_modifiers(const Accelerator& a) {
  int mask = 0;
  if (a.modifiers & Accelerator::kShift) mask |= GDK_SHIFT_MASK;
  if (a.modifiers & Accelerator::kControl) mask |= GDK_CONTROL_MASK;
  if (a.modifiers & Accelerator::kAlt) mask |= GDK_MOD1_MASK;
  if (a.modifiers & Accelerator::kSuper) mask |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(mask);
}

class GtkShell final : public ShellBase {
 public:
  struct Window {
    // Signal callbacks receive a pointer to this struct as their data and find the shell through
    // this field. The struct lives in a unique_ptr, so its address stays the same when ownership
    // moves into windows_.
    GtkShell* shell;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // Holds a reference of its own, next to the one the web view takes, so that signals can still
    // be disconnected from it while the window is being torn down.
    WebKitUserContentManager* manager = nullptr;
    // The page asks for a drag's data while it passes over; a drop uses what came then.
    GdkDragContext* drag = nullptr;
    std::vector<std::string> drag_paths;
    // True when the drop came before its data. The next data for the same drag then completes the
    // drop, instead of just being remembered.
    bool dropped = false;
  };

  explicit GtkShell(ShellBuilder::Options options) : ShellBase(std::move(options)) {
    // The wake-up must not reach back into the shell, which may be gone by then.
    auto cell = std::make_shared<std::weak_ptr<TaskQueue>>();
    // The queue needs its wake-up function before there is a queue to point at, so the function
    // reads a shared cell that is filled right after. The cell holds a weak pointer; a strong one
    // would make the queue keep itself alive.
    queue_ = std::make_shared<TaskQueue>([cell] { schedule_drain(*cell); });
    *cell = queue_;
    loop_ = g_main_loop_new(nullptr, FALSE);
    context_ = webkit_web_context_new();
    const std::string& scheme = options_.config.scheme;
    // The callback gets the shell itself as data, so requests for the scheme are answered by this
    // instance. Views must be created with this same context to reach it.
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::on_scheme_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    auto notices = std::make_shared<desktop_lifecycle::NoticeShell>();
    // Captures the shared flags and not the shell, so the question can be asked from another
    // thread or after the shell has gone. Both flags must be true for the window to count as being
    // looked at.
    notices->main_window_visible_and_focused = [focus = main_focus_] {
      return focus->visible.load() && focus->focused.load();
    };
    notices->show_notification = &show_system_notification;
    states_.manage(std::move(notices));

    // The chooser is made on the main thread; once the loop has ended the queue drops the task,
    // and with it the call's answer, which then reports the dropped call.
    auto dialogs = std::make_shared<desktop_lifecycle::FileDialogShell>();
    dialogs->show = [this, queue = std::weak_ptr<TaskQueue>(queue_)](
                        desktop_lifecycle::FileDialogRequest request,
                        desktop_lifecycle::FileDialogDone done) {
      // Shared between the task and this function: the task is moved into post, and if the queue
      // refuses it the callback must still be here to report that the shell is not running.
      auto shared_done = std::make_shared<desktop_lifecycle::FileDialogDone>(std::move(done));
      auto task = [this, request = std::move(request), shared_done] {
        auto it = windows_.find(request.window);
        // The window is looked up when the task runs, not when the request was made, because it
        // may have closed in between. The chooser then opens without a parent.
        GtkWindow* parent = it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
        show_file_chooser(request, parent, std::move(*shared_done));
      };
      auto held = queue.lock();
      if (!held || !held->post(std::move(task))) {
        if (*shared_done) (*shared_done)(fail(std::string(kNotRunningText)));
      }
    };
    states_.manage(std::move(dialogs));

    if (!options_.config.icon.empty()) {
      GError* error = nullptr;
      // A missing or unreadable icon is no reason to refuse to start, so it is logged and the
      // windows go without.
      if (!gtk_window_set_default_icon_from_file(options_.config.icon.c_str(), &error)) {
        NUVRA_LOG_WARN(kLogTarget, "the window icon {} was not taken: {}", options_.config.icon,
                       error != nullptr ? error->message : "no reason given");
        g_clear_error(&error);
      }
    }
  }

  ~GtkShell() override {
    // Teardown order matters. Events are muted and the queue closed before anything is destroyed,
    // so the end of the windows is not answered with new work. Trays and key grabs go next,
    // because their callbacks point into this object.
    mute_events();
    queue_->close();
    trays_.clear();
    ungrab_all();
    std::vector<GtkWidget*> widgets;
    // The widgets are listed first because destroying one runs on_destroy, which erases its entry
    // from windows_. Destroying them inside a loop over the map would pull the iterator from under
    // it.
    for (auto& [label, window] : windows_) widgets.push_back(window->window);
    for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
    g_object_unref(context_);
    g_main_loop_unref(loop_);
  }

  bool headless() const override { return false; }

  Status create_window(const WindowConfig& config) override {
    return call_on_main([&]() { return create_on_main(config); });
  }

  // Answers from the guarded copy and not from GTK, so it can be called from any thread and does
  // not wait for the main loop. The result is a snapshot in label order.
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
      // Showing a window does not restore one that is minimised, so that is asked for separately.
      // Without `focus` the window appears but is not actively brought forward.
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
    // A string_view need not end in a zero byte, which GTK's title call relies on, so the text is
    // copied once and used for both the window and the stored facts.
    std::string text(title);
    return with_window(label, [&](Window& w) {
      gtk_window_set_title(GTK_WINDOW(w.window), text.c_str());
      update_info(w.label, [&](WindowInfo& info) { info.title = text; });
      return ok();
    });
  }

  // A resize is a request that the window manager may alter, so the stored size is left alone
  // here. It is updated from the configure event, through resized, with the size the window really
  // got.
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
      // A close that a handler prevents still counts as success, as the request itself was carried
      // out. gtk_widget_destroy sends no delete-event, so the question has to be asked here and is
      // not asked twice.
      if (close_prevented(key)) return ok();
      // The handler may have closed it already.
      auto it = windows_.find(key);
      if (it != windows_.end()) gtk_widget_destroy(it->second->window);
      return ok();
    });
  }

  Status focus_window(std::string_view label) override {
    return with_window(label, [&](Window& w) {
      gtk_window_present(GTK_WINDOW(w.window));
      return ok();
    });
  }

  Status set_window_decorations(std::string_view label, bool decorations) override {
    return with_window(label, [&](Window& w) {
      gtk_window_set_decorated(GTK_WINDOW(w.window), decorations ? TRUE : FALSE);
      update_info(w.label, [&](WindowInfo& info) { info.decorations = decorations; });
      return ok();
    });
  }

  Status set_window_ignore_cursor_events(std::string_view label, bool ignore) override {
    return with_window(label, [&](Window& w) {
      // An empty input shape lets every click through; none restores normal input.
      cairo_region_t* empty = ignore ? cairo_region_create() : nullptr;
      // The shape concerns pointer input alone: the window keeps its look and the page goes on
      // running. GTK copies the region, so ours is destroyed right after.
      gtk_widget_input_shape_combine_region(w.window, empty);
      if (empty) cairo_region_destroy(empty);
      update_info(w.label, [&](WindowInfo& info) { info.ignore_cursor_events = ignore; });
      return ok();
    });
  }

  Status set_window_min_size(std::string_view label, int width, int height) override {
    // Zero is accepted here, unlike in set_window_size, and means no minimum in that direction.
    if (width < 0 || height < 0) return fail("invalid minimum size {}x{}", width, height);
    return with_window(label, [&](Window& w) {
      GdkGeometry hints{};
      hints.min_width = width;
      hints.min_height = height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
      update_info(w.label, [&](WindowInfo& info) {
        info.min_width = width;
        info.min_height = height;
      });
      return ok();
    });
  }

  Status set_window_position(std::string_view label, int x, int y) override {
    return with_window(label, [&](Window& w) {
      // GTK places windows in its own (logical) pixels.
      const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
      // Callers give physical pixels, which are divided by the window's scale. At scale 2, a
      // position of 300, 201 moves the window to 150, 100 because integer division drops the rest,
      // while the stored facts keep 300, 201.
      gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
      update_info(w.label, [&](WindowInfo& info) {
        info.x = x;
        info.y = y;
      });
      return ok();
    });
  }

  std::vector<MonitorInfo> monitors() const override {
    std::vector<MonitorInfo> out;
    (void)const_cast<GtkShell*>(this)->call_on_main([&]() -> Status {
      // Runs on the main thread because GDK objects belong there. The list is filled through a
      // reference, and it stays empty when there is no display.
      GdkDisplay* display = gdk_display_get_default();
      if (display == nullptr) return ok();
      GdkMonitor* primary = gdk_display_get_primary_monitor(display);
      const int count = gdk_display_get_n_monitors(display);
      for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        GdkRectangle whole{};
        gdk_monitor_get_geometry(monitor, &whole);
        // GDK reports logical pixels and callers get physical ones. At scale 2, a work area at 0,
        // 27 of 1920 by 1053 is reported as 0, 54 and 3840 by 2106. The same factor applies to the
        // full bounds.
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        MonitorArea work{
            area.x * scale, area.y * scale, static_cast<std::uint32_t>(area.width * scale),
            static_cast<std::uint32_t>(area.height * scale), static_cast<double>(scale)};
        work.bounds = desktop_lifecycle::MonitorBounds{
            whole.x * scale, whole.y * scale, static_cast<std::uint32_t>(whole.width * scale),
            static_cast<std::uint32_t>(whole.height * scale)};
        out.push_back(
            MonitorInfo{std::move(work), monitor == primary || (primary == nullptr && i == 0)});
      }
      return ok();
    });
    return out;
  }

  Result<std::pair<double, double>> cursor_position() const override {
    // Filled in on the main thread and read after the call has returned. Success implies that it
    // holds a value, so the failure must be passed on before it is dereferenced.
    std::optional<std::pair<double, double>> position;
    Status asked = const_cast<GtkShell*>(this)->call_on_main([&]() -> Status {
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return fail("no pointer device");
      int x = 0;
      int y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
      // The scale belongs to the monitor under the pointer. With no monitor found there the factor
      // is 1 and the coordinates pass unchanged.
      const int scale = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
      position = std::pair{static_cast<double>(x * scale), static_cast<double>(y * scale)};
      return ok();
    });
    NUVRA_TRY(asked);
    return *position;
  }

  Status create_tray(const dl::TraySpec& spec, dl::MenuHandler on_menu,
                     dl::TrayIconHandler on_icon) override {
    return call_on_main([&]() -> Status {
      // Ids are unique: a second icon with the same id is refused before anything is built, and
      // the existing one keeps its menu and handlers.
      if (trays_.contains(spec.id)) return fail("a tray icon `{}` already exists", spec.id);
      auto tray = std::make_unique<Tray>();
      tray->on_menu = std::move(on_menu);
      tray->on_icon = std::move(on_icon);
      // The icon is looked up by name in the icon's own folder, which a tray host on the bus
      // is handed along with the name.
      const std::filesystem::path icon(options_.config.icon);
      // An image needs both the request in the spec and a configured icon. For /opt/app/logo.png
      // the name becomes logo and the folder /opt/app; otherwise both stay empty.
      const bool with_image = spec.icon && !icon.empty();
      platform::TrayIconOptions options{
          .id = spec.id,
          .title = spec.tooltip,
          .icon_name = with_image ? icon.stem().string() : std::string(),
          .icon_folder = with_image ? icon.parent_path().string() : std::string(),
          .menu_on_left_click = spec.menu_on_left_click,
      };
      // The click callback keeps a plain pointer. It stays valid because the Tray lives on the
      // heap while its unique_ptr moves into the map, and because the icon that calls back is a
      // member of that same Tray.
      Tray* held = tray.get();
      tray->icon = std::make_unique<platform::TrayIcon>(std::move(options),
                                                        [held](const platform::TrayClick& click) {
                                                          if (held->on_icon)
                                                            held->on_icon(tray_icon_event(click));
                                                        });
      tray->icon->set_menu(GTK_MENU(build_menu(spec.menu, *tray)));
      trays_.emplace(spec.id, std::move(tray));
      return ok();
    });
  }

  // A result of false means that no icon has the id, which is not treated as an error. An error is
  // left for a call that could not be carried out on the main thread.
  Result<bool> set_tray_visible(std::string_view id, bool visible) override {
    return with_tray(id, [visible](Tray& tray) { tray.icon->set_visible(visible); });
  }

  Result<bool> set_tray_menu(std::string_view id, const std::vector<dl::MenuItem>& menu) override {
    return with_tray(id, [this, &menu](Tray& tray) {
      // The old menu's widgets go with it.
      tray.ids.clear();
      tray.icon->set_menu(GTK_MENU(build_menu(menu, tray)));
    });
  }

  Status register_shortcut(std::string_view text, dl::ShortcutHandler handler) override {
    Accelerator accelerator;
    NUVRA_TRY_ASSIGN(accelerator, parse_accelerator(text));
    std::string key(text);
    return call_on_main([&]() -> Status {
      GdkDisplay* display = gdk_display_get_default();
      if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return fail("{}: global shortcuts need an X11 display", dl::kShortcutUnavailable);
      }
      // Parsed accelerators are compared and not their texts, so two spellings that parse to the
      // same combination count as one shortcut and the second is refused.
      for (const auto& grab : grabs_) {
        if (grab.accelerator == accelerator) {
          return fail("the global shortcut `{}` is already registered", text);
        }
      }
      Display* x = GDK_DISPLAY_XDISPLAY(display);
      const KeySym keysym = XStringToKeysym(accelerator.keysym.c_str());
      // X grabs physical key codes, not symbols, so the name goes through two lookups. Either may
      // fail, for an unknown name or for a key missing from the current layout, and both end in
      // code 0.
      const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(x, keysym);
      if (code == 0) {
        return fail("{}: the key of `{}` is not on this keyboard", dl::kShortcutUnavailable, text);
      }
      const unsigned int mods = x_modifiers(accelerator);
      ::Window root = DefaultRootWindow(x);
      // A refused grab arrives as an X error, which would normally end the program. The trap
      // catches it, and the sync makes the server answer for all four grabs while the trap is in
      // force.
      gdk_x11_display_error_trap_push(display);
      for (unsigned int lock : kLockMasks)
        XGrabKey(x, code, mods | lock, root, False, GrabModeAsync, GrabModeAsync);
      XSync(x, False);
      if (const int error = gdk_x11_display_error_trap_pop(display); error != 0) {
        // Some of the four grabs may have succeeded before one was refused, so all are released.
        // Errors from releasing those that were not held are expected and dropped.
        gdk_x11_display_error_trap_push(display);
        for (unsigned int lock : kLockMasks) XUngrabKey(x, code, mods | lock, root);
        XSync(x, False);
        gdk_x11_display_error_trap_pop_ignored(display);
        return fail("the shortcut `{}` is held by another program (X error {})", text, error);
      }
      // A filter on the null window sees events for the whole program, so a single one serves all
      // shortcuts. Adding it again would have each key event examined twice.
      if (!filter_installed_) {
        gdk_window_add_filter(nullptr, &GtkShell::on_x_event, this);
        filter_installed_ = true;
      }
      grabs_.push_back(Grab{key, accelerator, code, mods, std::move(handler)});
      return ok();
    });
  }

  Status unregister_shortcut(std::string_view text) override {
    Accelerator accelerator;
    NUVRA_TRY_ASSIGN(accelerator, parse_accelerator(text));
    return call_on_main([&]() -> Status {
      for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
        // The match is made on the parsed form, so a shortcut can be released with a different
        // spelling from the one it was registered with.
        if (it->accelerator != accelerator) continue;
        ungrab(*it);
        grabs_.erase(it);
        return ok();
      }
      return fail("the global shortcut `{}` is not registered", text);
    });
  }

  Status emit(std::string_view event, std::string_view payload_json) override {
    NUVRA_TRY(check_event(event, payload_json));
    return post_script(std::nullopt, event_script(event, payload_json));
  }

  // The window is checked against the guarded copy, so the check works on any thread. A window
  // that closes between this check and the queued script simply receives nothing, and success is
  // still reported.
  Status emit_to(std::string_view label, std::string_view event,
                 std::string_view payload_json) override {
    NUVRA_TRY(check_event(event, payload_json));
    if (!window(label)) return fail(unknown_window(label));
    return post_script(std::string(label), event_script(event, payload_json));
  }

  int run() override {
    if (!begin_run()) return exit_code();
    // GTK must be driven from the thread that initialised it, so starting the loop elsewhere is
    // refused with exit code 1 before any event is delivered.
    if (!on_main_thread()) {
      NUVRA_LOG_ERROR(kLogTarget, "the windowed shell must run on the thread that built it");
      return 1;
    }
    RunEvent ready;
    ready.kind = RunEventKind::kReady;
    deliver_run_event(ready);
    // The handler of the ready event may already have asked to quit, in which case the loop is not
    // entered at all.
    if (!quit_requested()) g_main_loop_run(loop_);
    // Closed before the exit event goes out: from here on nothing drains the queue, so new calls
    // are refused instead of waiting for a loop that has ended.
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
    // GLib passes a plain pointer, so the weak pointer is placed on the heap and freed by the
    // source's destroy function, which runs whether or not the callback did. A queue that is gone
    // by then is simply not drained.
    auto* held = new std::weak_ptr<TaskQueue>(queue);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto queue = static_cast<std::weak_ptr<TaskQueue>*>(data)->lock()) queue->drain();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::weak_ptr<TaskQueue>*>(data); });
  }

  // Builds everything on the main thread. The checks and the message channel, which can fail, come
  // before any widget exists, so a failure has just the content manager to release. The window is
  // recorded in both maps before its page starts to load.
  Status create_on_main(const WindowConfig& config) {
    if (config.label.empty()) return fail("a window needs a label");
    if (windows_.contains(config.label)) {
      return fail("a window labelled `{}` already exists", config.label);
    }
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = config.label;
    w->manager = webkit_user_content_manager_new();
    // The bridge is injected at document start so that it is present before the page's own scripts
    // run, and in the top frame alone, which leaves embedded frames without it.
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->manager, script);
    webkit_user_script_unref(script);
    std::string handler(kMessageHandlerName);
    // Registered without a script world name, so the handler is visible to the page's normal
    // scripts. The variant with reply gives the page a promise that HeldReply later settles.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            w->manager, handler.c_str(), nullptr)) {
      g_object_unref(w->manager);
      return fail("cannot register the invoke channel of window `{}`", config.label);
    }
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(w->manager, signal.c_str(), G_CALLBACK(&GtkShell::on_script_message), w.get());

    // The context and the manager are given while the view is constructed, because they cannot be
    // changed afterwards. The context brings the application scheme, the manager the bridge and
    // the message handler.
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
    // A hint is set if either value is positive; the other one may stay 0, which leaves that
    // direction without a limit.
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_keep_above(window, config.always_on_top ? TRUE : FALSE);
    gtk_window_set_accept_focus(window, TRUE);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    // The window pointer goes to the callbacks as plain data. The destroyed method disconnects
    // these handlers before it frees the struct, so no later signal can arrive with a dead
    // pointer.
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), w.get());
    g_signal_connect(w->window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), w.get());
    g_signal_connect(w->window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), w.get());
    g_signal_connect(w->window, "configure-event", G_CALLBACK(&GtkShell::on_configure), w.get());
    g_signal_connect(w->view, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), w.get());
    g_signal_connect(w->view, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), w.get());
    g_signal_connect(w->view, "context-menu", G_CALLBACK(&GtkShell::on_context_menu), nullptr);

    std::string url = window_url(options_.config.scheme, config.url);
    {
      std::lock_guard lock(info_mutex_);
      WindowInfo info{config.label, config.title, config.width, config.height, config.visible, url};
      info.min_width = config.min_width;
      info.min_height = config.min_height;
      info.decorations = config.decorations;
      infos_[config.label] = std::move(info);
      // update_info maintains this flag later, but the entry is new here, so its first value is
      // set by hand. Focus stays false until a focus event arrives.
      if (config.label == kMainWindowLabel) main_focus_->visible = config.visible;
    }
    // `w` gives up ownership on the next line, so the window is reached through this reference
    // from then on.
    Window& entry = *w;
    windows_.emplace(config.label, std::move(w));
    webkit_web_view_load_uri(entry.view, url.c_str());
    // The view is marked visible in either case, so that a window created hidden already has its
    // page loaded and can appear with a single show call later.
    gtk_widget_show(GTK_WIDGET(entry.view));
    if (config.visible) gtk_widget_show(entry.window);
    return ok();
  }

  template <class F>
  Status with_window(std::string_view label, F&& fn) {
    // Copies the label because the window is looked up as part of the main-thread call. The lookup
    // happens there too, as windows_ may not be read elsewhere, and a missing window becomes an
    // error before `fn` runs.
    std::string key(label);
    return call_on_main([&, key]() -> Status {
      auto it = windows_.find(key);
      if (it == windows_.end()) return fail(unknown_window(key));
      return fn(*it->second);
    });
  }

  // `change` on the main thread when a tray icon has the id; whether one had it.
  template <class F>
  Result<bool> with_tray(std::string_view id, F&& change) {
    bool found = false;
    std::string key(id);
    NUVRA_TRY(call_on_main([&]() -> Status {
      auto it = trays_.find(key);
      if (it == trays_.end()) return ok();
      found = true;
      change(*it->second);
      return ok();
    }));
    return found;
  }

  template <class F>
  void update_info(const std::string& label, F&& change) {
    // `change` runs with the lock held, so it must not call anything that takes info_mutex_ again,
    // such as windows(). For that reason resized delivers its event after this method has
    // returned. An unknown label is ignored.
    std::lock_guard lock(info_mutex_);
    auto it = infos_.find(label);
    if (it == infos_.end()) return;
    change(it->second);
    // Copies the visibility into the atomic flag while the lock is still held, so the two follow
    // the same order of changes. It is repeated after unrelated changes, where it has no effect.
    if (label == kMainWindowLabel) main_focus_->visible = it->second.visible;
  }

  Status post_script(std::optional<std::string> label, std::string script) {
    // Success means that the script was queued, not that a page has run it. With no label it goes
    // to every window open at the time the task runs. The strings are moved into the task because
    // the caller's views may not last that long.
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
      // The page sees a failed load with the resolver's text, and the handler has to finish the
      // request here too, or the load would hang.
      GError* error =
          g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, found.error().text().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The body is moved to the heap and lent to the GBytes without copying. Its free function
    // deletes the vector once the last holder, usually the stream that WebKit reads from, lets go
    // of it.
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
    // The policy is sent as a response header, and just for assets that come with one; other
    // assets are served without that header.
    if (found->policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", found->policy->c_str());
    }
    // The response takes over the headers object, which is why it is missing from the releases
    // below. The response, stream and bytes were referenced by WebKit or by each other, so our own
    // references end here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  void handle_message(Window& w, JSCValue* message, WebKitScriptMessageReply* reply) {
    Result<InvokeRequest> read = read_message(message);
    if (!read) {
      // A malformed message is answered at once as a script error, and nothing is dispatched.
      // Errors of a command that was dispatched travel through HeldReply::send instead.
      webkit_script_message_reply_return_error_message(reply, read.error().text().c_str());
      return;
    }
    InvokeRequest request = std::move(*read);
    request.window_label = w.label;
    // Label and origin come from the window and its web view, not from the message, so the page
    // does not state them itself. A view that has no address yet gives an empty origin.
    const char* uri = webkit_web_view_get_uri(w.view);
    request.origin = uri == nullptr ? "" : uri;

    // A unique_ptr captured directly would make the callback impossible to copy. The shared slot
    // keeps it copyable while the reply still has a single owner, and an emptied slot marks the
    // call as answered.
    auto slot = std::make_shared<std::unique_ptr<HeldReply>>(
        std::make_unique<HeldReply>(jsc_value_get_context(message), reply));
    // WebKit raises this signal on the main thread, so the current thread's id is the one the
    // answer must be given on.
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
      // Carries an answer given on another thread over to the main loop. The source's destroy
      // function deletes it there, and with it the page objects, which may not be touched
      // elsewhere.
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
    // Copied because erasing the map entry below frees `w`, while the label is still needed for
    // the stored facts and for the final notice.
    std::string label = w->label;
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->manager, w);
    // GObject was told to clear the drag field when the drag context dies. That arrangement must
    // end before the struct is freed, or the later clearing would write into freed memory.
    track_drag(*w, nullptr);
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
    // Comes last, so that a handler looking at the shell no longer finds this window. The flag
    // tells whether it was the last one.
    window_destroyed(label, windows_.empty());
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<GtkShell*>(data)->serve(request);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->handle_message(*w, message, reply);
    // TRUE tells WebKit that the message is taken and that its reply may come later, after this
    // handler has returned.
    return TRUE;
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    // The result has to be collected even though its value is not used, since this is where an
    // error comes out. A page that closed or navigated away is a normal reason, hence the debug
    // level.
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
    // TRUE stops GTK's default handling, which would destroy the window. With FALSE the
    // destruction goes ahead and on_destroy does the clean-up.
    return w->shell->close_prevented(w->label) ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->shell->destroyed(w);
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->shell->simple_event(*static_cast<Window*>(data),
                                                    WindowEventKind::kFocused);
    // FALSE lets GTK's own focus handling run afterwards; without it the web view would not learn
    // about the change.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Window*>(data)->shell->simple_event(*static_cast<Window*>(data),
                                                    WindowEventKind::kBlurred);
    return FALSE;
  }

  // This event comes for moves as well as for new sizes. The size is read from the window itself,
  // in the unit that gtk_window_resize uses, and resized drops the calls in which nothing changed.
  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    w->shell->resized(*w, width, height);
    return FALSE;
  }

  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint, gpointer user) {
    auto* w = static_cast<Window*>(user);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (uris == nullptr) return;
    // A different context means a new drag, so a drop still pending from an earlier one is
    // forgotten. For the same context the flag survives, which is how data arriving after its drop
    // is recognised.
    if (w->drag != context) {
      track_drag(*w, context);
      w->dropped = false;
    }
    // Data can be delivered several times while one drag hovers. Starting from an empty list keeps
    // the paths from piling up.
    w->drag_paths.clear();
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      // Only local files have a path; other addresses stay the page's business.
      gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
      if (path == nullptr) continue;
      w->drag_paths.emplace_back(path);
      g_free(path);
    }
    g_strfreev(uris);
    if (w->dropped) w->shell->files_dropped(*w);
  }

  // A window of the program is no browser: its right-click menu keeps what edits and copies
  // (and the page's own items) and drops the web view's Back, Forward, Stop and Reload, of
  // which Reload threw away the page's work in hand. A menu left with nothing is not shown.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
    // Works on a copy of the list, since removing an entry changes the menu's own one. Each entry
    // is looked at before its removal and not afterwards.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* item = items; item != nullptr; item = item->next) {
      auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
      switch (webkit_context_menu_item_get_stock_action(entry)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
          webkit_context_menu_remove(menu, entry);
          break;
        default:
          break;
      }
    }
    g_list_free(items);
    // No separator left at either end or next to another.
    bool last_was_separator = true;
    items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* item = items; item != nullptr; item = item->next) {
      auto* entry = static_cast<WebKitContextMenuItem*>(item->data);
      const bool separator = webkit_context_menu_item_is_separator(entry) != FALSE;
      if (separator && last_was_separator) {
        webkit_context_menu_remove(menu, entry);
      } else {
        last_was_separator = separator;
      }
    }
    g_list_free(items);
    while (GList* end = g_list_last(webkit_context_menu_get_items(menu))) {
      auto* entry = static_cast<WebKitContextMenuItem*>(end->data);
      if (webkit_context_menu_item_is_separator(entry) == FALSE) break;
      webkit_context_menu_remove(menu, entry);
    }
    // TRUE suppresses the menu. FALSE lets the web view show what is left.
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint,
                               gpointer user) {
    auto* w = static_cast<Window*>(user);
    // If data for this drag has already come, the drop can be reported now. Otherwise the drag is
    // remembered and on_drag_data reports it when the data arrives.
    if (w->drag == context) {
      w->shell->files_dropped(*w);
    } else {
      // The data may still be on its way.
      track_drag(*w, context);
      w->drag_paths.clear();
      w->dropped = true;
    }
    // FALSE leaves the drop to the web view as well, so the page's own drag handling still takes
    // place.
    return FALSE;
  }

  // Weakly, so a drag that left without a drop cannot be mistaken for a later one.
  static void track_drag(Window& w, GdkDragContext* context) {
    if (w.drag != nullptr) {
      // The old registration is taken off first. Left in place, the end of an earlier drag would
      // clear the field while it points at a newer one.
      g_object_remove_weak_pointer(G_OBJECT(w.drag), reinterpret_cast<gpointer*>(&w.drag));
    }
    w.drag = context;
    if (context != nullptr) {
      g_object_add_weak_pointer(G_OBJECT(context), reinterpret_cast<gpointer*>(&w.drag));
    }
  }

  void files_dropped(Window& w) {
    WindowEvent event;
    event.label = w.label;
    event.kind = WindowEventKind::kFilesDropped;
    event.paths = std::move(w.drag_paths);
    // The drag state is reset before the event is delivered, so a handler that closes the window
    // leaves nothing to touch here afterwards. A drop without local files is reported to nobody.
    track_drag(w, nullptr);
    w.drag_paths.clear();
    w.dropped = false;
    if (!event.paths.empty()) deliver_window_event(event);
  }

  void simple_event(Window& w, WindowEventKind kind) {
    // The flag is updated before the event goes out, so a handler that raises a notice already
    // sees the new focus state.
    if (w.label == kMainWindowLabel) main_focus_->focused = kind == WindowEventKind::kFocused;
    WindowEvent event;
    event.label = w.label;
    event.kind = kind;
    deliver_window_event(event);
  }

  void resized(Window& w, int width, int height) {
    // The comparison and the update happen under one lock inside update_info, and the event is
    // delivered outside it, as a handler may well ask for the window's facts.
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

  struct Tray {
    dl::MenuHandler on_menu;
    dl::TrayIconHandler on_icon;
    // Item ids by the widget that activates them.
    std::map<GtkWidget*, std::string> ids;
    // Last, so it goes first: no click arrives once the handlers are gone.
    std::unique_ptr<platform::TrayIcon> icon;
  };

  // A press gives a click with state down, and a release a click with state up. A double click has
  // a kind of its own and carries state up. A button that is neither left nor middle is reported
  // as right.
  static dl::TrayIconEvent tray_icon_event(const platform::TrayClick& click) {
    dl::TrayIconEvent event;
    event.kind = click.press == platform::TrayPress::kDouble ? dl::TrayIconEvent::Kind::kDoubleClick
                                                             : dl::TrayIconEvent::Kind::kClick;
    event.button = click.button == platform::TrayButton::kLeft     ? dl::MouseButton::kLeft
                   : click.button == platform::TrayButton::kMiddle ? dl::MouseButton::kMiddle
                                                                   : dl::MouseButton::kRight;
    event.state =
        click.press == platform::TrayPress::kDown ? dl::ButtonState::kDown : dl::ButtonState::kUp;
    return event;
  }

  struct Grab {
    // The text as it was registered, handed back to the handler, whereas matching uses the key
    // code and modifiers. Those are kept so that the release names exactly what was grabbed, even
    // if the keyboard layout has changed since.
    std::string text;
    Accelerator accelerator;
    KeyCode code;
    unsigned int mods;
    dl::ShortcutHandler handler;
  };

  // Calls itself for submenus with the same tray, so the items of all levels share one id table
  // and one handler. The menu is returned with a floating reference for the caller to place.
  GtkWidget* build_menu(const std::vector<dl::MenuItem>& items, Tray& tray) {
    GtkWidget* menu = gtk_menu_new();
    for (const dl::MenuItem& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case dl::MenuItem::Kind::kSeparator:
          widget = gtk_separator_menu_item_new();
          break;
        case dl::MenuItem::Kind::kSubmenu:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.items, tray));
          break;
        case dl::MenuItem::Kind::kItem: {
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
          if (item.accelerator) {
            // Puts the key text beside the label and binds no key. An accelerator that does not
            // parse is left out, and the item works without it.
            if (auto a = parse_accelerator(*item.accelerator)) {
              GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
              if (GTK_IS_ACCEL_LABEL(label)) {
                gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label),
                                          gdk_keyval_from_name(a->keysym.c_str()),
                                          gdk_modifiers(*a));
              }
            }
          }
          tray.ids[widget] = item.id;
          // The handler's data is the Tray and not the shell, which requires the Tray to stay at
          // its address for as long as the menu exists.
          g_signal_connect(widget, "activate", G_CALLBACK(&GtkShell::on_menu_item), &tray);
          break;
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    // Menu items start out hidden and would leave the menu blank. For a menu, this call shows the
    // items without popping the menu up.
    gtk_widget_show_all(menu);
    return menu;
  }

  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    auto it = tray->ids.find(GTK_WIDGET(item));
    // An item that is not in the table, or a tray without a handler, makes the activation do
    // nothing.
    if (it != tray->ids.end() && tray->on_menu) tray->on_menu(it->second);
  }

  // Releases the four variants made when the shortcut was registered. Errors are dropped, because
  // there is nothing left to undo and an untrapped one would end the program.
  void ungrab(const Grab& grab) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    for (unsigned int lock : kLockMasks)
      XUngrabKey(x, grab.code, grab.mods | lock, DefaultRootWindow(x));
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  void ungrab_all() {
    for (const Grab& grab : grabs_) ungrab(grab);
    grabs_.clear();
    // The filter was registered with this object as its data, so it must go before the object
    // does. The same three arguments are needed for GDK to find it.
    if (filter_installed_) gdk_window_remove_filter(nullptr, &GtkShell::on_x_event, this);
    filter_installed_ = false;
  }

  static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // The lock bits are taken out before comparing, which undoes the widening done at grab time:
    // with Num Lock on, Control with Shift arrives as 21, and 21 without 2 and 16 is 5.
    const unsigned int mods = event->xkey.state & ~(LockMask | Mod2Mask);
    for (const Grab& grab : shell->grabs_) {
      if (grab.code != event->xkey.keycode || grab.mods != mods) continue;
      if (grab.handler) {
        grab.handler(grab.text, event->type == KeyPress ? dl::ShortcutState::kPressed
                                                        : dl::ShortcutState::kReleased);
      }
      // The key is swallowed here, so it does not also reach one of the program's own windows. Key
      // events that match no grab pass on unchanged.
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  GMainLoop* loop_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<MainWindowFocus> main_focus_ = std::make_shared<MainWindowFocus>();
  // Main thread only.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  // What other threads may read.
  mutable std::mutex info_mutex_;
  // Follows windows_ by label: an entry is added when a window is created and removed when it is
  // destroyed, both on the main thread. Lock info_mutex_ for any access.
  std::map<std::string, WindowInfo, std::less<>> infos_;
  // Main thread only.
  std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
  std::vector<Grab> grabs_;
  bool filter_installed_ = false;
};

}  // namespace

}  // namespace nuvra::shell

// Has C linkage so that a program loading this module can find it by name. On success the caller
// owns the shell; on failure it gets null and the reason in `error`, which must point to a string.
extern "C" __attribute__((visibility("default"))) nuvra::shell::ShellBase* nuvra_create_gtk_shell(
    nuvra::shell::ShellBuilder::Options* options, std::string* error) {
  // Exceptions are turned into text here, so that none crosses the C interface into the program
  // that loaded the module.
  try {
    // This variant reports a missing display instead of ending the process as gtk_init does, so
    // the caller can react. The options are still untouched at this point.
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      *error = "GTK cannot open the display";
      return nullptr;
    }
    // GTK takes the whole locale from the environment, numbers included; the desktop reads
    // and writes decimal numbers ("1.50") in stored files, answers and workbooks, so numbers
    // stay in the C form while messages and characters follow the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    // The options are moved from, so the caller must not use their contents again. The shell is
    // built on the calling thread, which must also be the one that later calls run.
    return new nuvra::shell::GtkShell(std::move(*options));
  } catch (const std::exception& e) {
    *error = fmt::format("the windowed shell failed: {}", e.what());
  } catch (...) {
    *error = "the windowed shell failed";
  }
  return nullptr;
}
