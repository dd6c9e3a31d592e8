// The item is our own rather than an application indicator's, because an indicator opens its
// menu on every click and never tells the program that its icon was clicked.
#include "platform/tray_icon/tray_icon.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/session_bus.h"

namespace nuvra::platform {
namespace {

// The registration call sends a bus name and no path, so the host has to look for the item at this
// conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// GDBus checks incoming calls and property reads against this description before on_method or
// on_property runs. A property added here needs a matching branch in on_property, and its type
// string must agree with the variant built there.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

// The address of this struct is handed to GTK signals, the bus object, the name watch and the
// registration call as their user data. It therefore stays in one place on the heap for the life
// of the TrayIcon, and the destructor has to end those callbacks before the memory goes.
struct TrayIcon::State {
  TrayIconOptions options;
  ClickHandler on_click;
  // An owned reference, taken in set_menu and dropped there or in the destructor.
  GtkMenu* menu = nullptr;
  bool visible = true;

  GDBusConnection* bus = nullptr;
  // Zero means that no item is exported. emit and export_menu test it and then do nothing on the
  // bus.
  guint object_id = 0;
  guint watch_id = 0;
  DbusmenuServer* menu_server = nullptr;
  // Covers the registration call, which may still be waiting for its answer when the icon is
  // destroyed.
  GCancellable* cancellable = nullptr;
  // A host took the item: the X11 icon stays hidden.
  bool registered = false;

  // Created by the first update_x11 and afterwards only shown or hidden, so its signal handlers
  // are connected once.
  GtkStatusIcon* x11 = nullptr;

  void click(TrayButton button, TrayPress press) {
    if (on_click) on_click(TrayClick{button, press});
  }

  // With a null event GTK places the menu by the event it is currently handling. Without a menu
  // this does nothing, so callers need not check.
  void popup_menu() {
    if (menu == nullptr) return;
    gtk_menu_popup_at_pointer(menu, nullptr);
  }

  // ---- the X11 system tray ----

  void update_x11() {
    // GtkStatusIcon is deprecated in GTK 3, and the pair of macros silences the warnings for this
    // block alone.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (x11 == nullptr) {
      x11 = gtk_status_icon_new();
      const std::filesystem::path file =
          std::filesystem::path(options.icon_folder) / (options.icon_name + ".png");
      // A file in the given folder wins: folder "/opt/a/icons" and name "app" give
      // "/opt/a/icons/app.png". If that file does not exist, the bare name goes to the icon theme,
      // and an empty name sets no image.
      if (!options.icon_name.empty() && !options.icon_folder.empty() &&
          std::filesystem::exists(file)) {
        gtk_status_icon_set_from_file(x11, file.c_str());
      } else if (!options.icon_name.empty()) {
        gtk_status_icon_set_from_icon_name(x11, options.icon_name.c_str());
      }
      gtk_status_icon_set_name(x11, options.id.c_str());
      gtk_status_icon_set_title(x11, options.title.c_str());
      gtk_status_icon_set_tooltip_text(x11, options.title.c_str());
      g_signal_connect(x11, "button-press-event", G_CALLBACK(&State::on_x11_press), this);
      g_signal_connect(x11, "button-release-event", G_CALLBACK(&State::on_x11_release), this);
    }
    // Recomputed on each call from both flags, so callers change a flag first and then call this.
    // Once a host has taken the item the X11 icon hides, which keeps the user from seeing two
    // icons.
    gtk_status_icon_set_visible(x11, visible && !registered ? TRUE : FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // Maps GDK's button numbers. For others, such as 8 for a thumb button, it returns false and
  // leaves `out` unset, so the caller must not read it then.
  static bool button_of(guint number, TrayButton& out) {
    switch (number) {
      case 1:
        out = TrayButton::kLeft;
        return true;
      case 2:
        out = TrayButton::kMiddle;
        return true;
      case 3:
        out = TrayButton::kRight;
        return true;
      default:
        return false;
    }
  }

  static gboolean on_x11_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<State*>(data);
    TrayButton button;
    if (!button_of(event->button, button)) return TRUE;
    // GDK sends the second plain press before the double press, so one double click reaches the
    // handler as down, up, down, double, up. A triple press matches neither branch and is dropped.
    if (event->type == GDK_2BUTTON_PRESS) {
      self->click(button, TrayPress::kDouble);
    } else if (event->type == GDK_BUTTON_PRESS) {
      self->click(button, TrayPress::kDown);
    }
    // The status icon's own handling would open nothing of ours; it is not wanted.
    return TRUE;
  }

  static gboolean on_x11_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<State*>(data);
    TrayButton button;
    if (!button_of(event->button, button)) return TRUE;
    self->click(button, TrayPress::kUp);
    // The menu opens on release, after the click has been reported, so the handler runs before the
    // menu appears.
    if (button == TrayButton::kRight ||
        (button == TrayButton::kLeft && self->options.menu_on_left_click)) {
      self->popup_menu();
    }
    return TRUE;
  }

  // ---- the StatusNotifierItem ----

  const char* status_text() const { return visible ? "Active" : "Passive"; }

  // Takes over `args`, which arrives as a floating variant. The emit call consumes it; when there
  // is no exported item, sinking and releasing it here frees it instead.
  void emit(const char* signal, GVariant* args) {
    if (bus == nullptr || object_id == 0) {
      if (args != nullptr) g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    // The coordinates are ignored. Scroll is declared in the XML, so it gets its empty answer
    // above the branches and has no further effect.
    auto* self = static_cast<State*>(data);
    const std::string name(method);
    // Answered first: the handler may show a window, and the host waits for the answer.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
      if (self->options.menu_on_left_click) {
        self->popup_menu();
      } else {
        self->click(TrayButton::kLeft, TrayPress::kUp);
      }
    } else if (name == "SecondaryActivate") {
      self->click(TrayButton::kMiddle, TrayPress::kUp);
    } else if (name == "ContextMenu") {
      // Same order as for a right button release on the X11 icon: report first, then open the
      // menu.
      self->click(TrayButton::kRight, TrayPress::kUp);
      self->popup_menu();
    }
  }

  // Builds a fresh variant on each read, so the host sees the current visibility and menu. The
  // branches cover the names declared in kItemXml; GDBus refuses other names before they get here.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string name(property);
    const TrayIconOptions& o = self->options;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(o.id.c_str());
    if (name == "Title") return g_variant_new_string(o.title.c_str());
    if (name == "Status") return g_variant_new_string(self->status_text());
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(o.icon_name.c_str());
    if (name == "IconThemePath") return g_variant_new_string(o.icon_folder.c_str());
    if (name == "AttentionIconName" || name == "OverlayIconName") return g_variant_new_string("");
    if (name == "ToolTip") {
      // The tool tip has an empty icon name, no pixmaps, the title and an empty body. An empty
      // array has no child to take its type from, so the type is passed explicitly, and "@" puts
      // the finished variant into the tuple.
      return g_variant_new("(s@a(iiay)ss)", "",
                           g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           o.title.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(o.menu_on_left_click ? TRUE : FALSE);
    // An object path can't be empty, so "/" stands for having no menu.
    if (name == "Menu") return g_variant_new_object_path(self->menu ? kMenuPath : "/");
    return nullptr;
  }

  // Runs each time a watcher appears, so a tray host that restarts gets the item again. The call
  // is asynchronous, and until its answer arrives the X11 icon stays as it was.
  void register_with_host() {
    if (bus == nullptr) return;
    const char* unique = g_dbus_connection_get_unique_name(bus);
    if (unique == nullptr) return;
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", unique), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &State::on_registered, this);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // This test must come before `data` is touched: a cancelled call still completes, but by then
    // the destructor has run and the State is gone.
    if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the icon is gone
    }
    auto* self = static_cast<State*>(data);
    // Any answer counts as acceptance. With an error there is no answer, so the flag becomes false
    // and update_x11 brings the X11 icon back if the item is visible.
    self->registered = answer != nullptr;
    if (answer != nullptr) g_variant_unref(answer);
    if (error != nullptr) g_error_free(error);
    self->update_x11();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<State*>(data)->register_with_host();
  }

  // The watch also reports this at the start when nobody owns the name, and then it just confirms
  // the X11 icon.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->registered = false;
    self->update_x11();
  }

  // Each failure returns early and leaves the X11 icon as the way to be seen. The object is
  // registered before the watch starts, because a host that learns of the item may read its
  // properties at once.
  void start_on_bus() {
    // Only a bus the session gives: GIO would otherwise launch one of its own for the display,
    // which outlives the program.
    if (!session_bus_given([](const char* name) { return env_text(name); })) return;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    if (info == nullptr) return;
    static const GDBusInterfaceVTable vtable = {
        &State::on_method, &State::on_property, nullptr, {}};
    object_id = g_dbus_connection_register_object(bus, kItemPath, info->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
    // The registration keeps its own reference to the interface description, so the parsed tree
    // can be released.
    g_dbus_node_info_unref(info);
    if (object_id == 0) return;
    cancellable = g_cancellable_new();
    watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                              &State::on_watcher_appeared,
                                              &State::on_watcher_vanished, this, nullptr);
  }

  // Brings the menu on the bus in line with `menu`. The server is created once and later gets a
  // new root, so its path stays the same when one menu replaces another; a null menu removes the
  // server.
  void export_menu() {
    if (bus == nullptr || object_id == 0) return;
    if (menu == nullptr) {
      if (menu_server != nullptr) g_clear_object(&menu_server);
      return;
    }
    if (menu_server == nullptr) menu_server = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(GTK_WIDGET(menu));
    dbusmenu_server_set_root(menu_server, root);
    // The server holds the root from here on, and this drops the reference that parsing returned.
    if (root != nullptr) g_object_unref(root);
  }

  // Cancelling comes first so that a late answer is recognised in on_registered. The bus
  // connection is shared within the process, so dropping our reference would not remove the item;
  // it is unregistered explicitly while `bus` is still held.
  ~State() {
    if (cancellable != nullptr) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (bus != nullptr) g_object_unref(bus);
    if (x11 != nullptr) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_visible(x11, FALSE);
      G_GNUC_END_IGNORE_DEPRECATIONS
      g_object_unref(x11);
    }
    if (menu != nullptr) g_object_unref(menu);
  }
};

TrayIcon::TrayIcon(TrayIconOptions options, ClickHandler on_click)
    : state_(std::make_unique<State>()) {
  // The options and handler must be in place before the item is exported, since callbacks read
  // them. The X11 icon is shown right after, because no host can have accepted the item yet.
  state_->options = std::move(options);
  state_->on_click = std::move(on_click);
  state_->start_on_bus();
  state_->update_x11();
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::set_menu(GtkMenu* menu) {
  // The new menu is referenced before the old one is released, so passing the menu already set
  // does not destroy it. Sinking turns a new widget's floating reference into ours.
  if (menu != nullptr) g_object_ref_sink(menu);
  if (state_->menu != nullptr) g_object_unref(state_->menu);
  state_->menu = menu;
  state_->export_menu();
}

void TrayIcon::set_visible(bool visible) {
  // An unchanged value sends no signal to the host.
  if (state_->visible == visible) return;
  // Set before the signal, because status_text reads it for the signal's argument.
  state_->visible = visible;
  state_->emit("NewStatus", g_variant_new("(s)", state_->status_text()));
  state_->update_x11();
}

bool TrayIcon::on_bus() const { return state_->registered; }

}  // namespace nuvra::platform
