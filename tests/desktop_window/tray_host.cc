// The watcher runs on a thread of its own with its own main context, so it answers the item's
// registration whatever the program's main loop is doing.
#include "tray_host.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/processes.h"

namespace nuvra::testing {
namespace {

// Runs a private D-Bus daemon and claims the StatusNotifierWatcher name on it, so a tray item can
// register and then be driven by calls. The constructor spawns the daemon, waits for its socket,
// connects, and waits for the name; the address is set once the connection stands. Registrations
// arrive on the watcher thread and are stored under a mutex that the test's thread also takes to
// read them. Calls to an item go out from the test's thread over the same connection. Teardown
// stops the watcher before the daemon.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

}  // namespace

// One connection with the main context its callbacks run on. `mutex` guards `owned` and `items`,
// which the watcher thread writes and the test's thread reads. `context` must stay declared before
// `loop`, whose initialiser uses it.
struct TrayHost::Bus {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  guint object = 0;
  guint owner = 0;
  mutable std::mutex mutex;
  bool owned = false;
  std::vector<Item> items;
  std::thread thread;

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<Bus*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* given = nullptr;
      // `&s` borrows the string from `args`, so it is copied into the Item while the call is still
      // being handled. For example, "/Tray" sent by ":1.7" is stored as {":1.7", "/Tray"}, while
      // "org.app" becomes {"org.app", "/StatusNotifierItem"}.
      g_variant_get(args, "(&s)", &given);
      // A host takes either a bus name (the item at the usual path) or a path of the sender.
      Item item = given[0] == '/' ? Item{sender, given} : Item{given, "/StatusNotifierItem"};
      std::lock_guard lock(self->mutex);
      self->items.push_back(std::move(item));
    }
    // Both methods are answered with an empty reply, a host's registration included, which is not
    // recorded. The lock is already released here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<Bus*>(data);
    const std::string property(name);
    if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (property == "ProtocolVersion") return g_variant_new_int32(0);
    if (property == "RegisteredStatusNotifierItems") {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      std::lock_guard lock(self->mutex);
      for (const Item& item : self->items)
        g_variant_builder_add(&builder, "s", item.service.c_str());
      return g_variant_builder_end(&builder);
    }
    return nullptr;
  }

  bool start(const std::string& address) {
    // GDBus delivers the object's calls and the name callback to the context that is
    // thread-default when they are registered. Without this push they would go to the default
    // context, which the watcher thread does not run.
    g_main_context_push_thread_default(context);
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&Bus::on_method, &Bus::on_property, nullptr, {}};
      // The object is exported before the name is requested, so a program that sees the name
      // appear finds the object behind it.
      object =
          g_dbus_connection_register_object(connection, "/StatusNotifierWatcher",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      owner = g_bus_own_name_on_connection(
          connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Bus*>(data);
            std::lock_guard lock(self->mutex);
            self->owned = true;
          },
          nullptr, this, nullptr);
    }
    g_main_context_pop_thread_default(context);
    if (connection == nullptr) return false;
    // The thread starts last and only on success, so a failed start leaves nothing to join.
    thread = std::thread([this] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    return true;
  }

  ~Bus() {
    // The loop's thread is joined first; after that no callback can run alongside the teardown,
    // and this thread may take over the context.
    if (thread.joinable()) {
      g_main_loop_quit(loop);
      thread.join();
    }
    g_main_context_push_thread_default(context);
    // The name is released while the connection is still open, since releasing it is a request to
    // the bus.
    if (owner != 0) g_bus_unown_name(owner);
    if (object != 0) g_dbus_connection_unregister_object(connection, object);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    // Dispatches what the teardown queued on the context, until nothing is ready, before the
    // context is dropped.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

TrayHost::TrayHost(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path socket = folder / "session-bus";
  // `--nofork` keeps the daemon in the spawned process, so `daemon_` is the process the destructor
  // has to stop.
  daemon_ = spawn_program_logged(
      "/usr/bin/dbus-daemon",
      {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()},
      (folder / "dbus-daemon.log").string());
  if (daemon_ <= 0) return;
  // Up to 500 waits of 10 ms, about 5 seconds. Giving up here leaves `address_` empty and `bus_`
  // null, which the other methods check for.
  for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(socket)) return;
  // The socket file is there once the daemon has bound it, a moment before it listens: a
  // connection refused in between is tried again.
  for (int i = 0; i < 500 && !bus_; ++i) {
    // Each try gets a fresh Bus; a failed one is destroyed at the end of the pass.
    auto bus = std::make_unique<Bus>();
    if (bus->start("unix:path=" + socket.string())) {
      bus_ = std::move(bus);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!bus_) return;
  address_ = "unix:path=" + socket.string();
  // The name is granted asynchronously on the watcher thread. If it does not come in time the
  // address stays set, so a non-empty address() does not imply watching().
  for (int i = 0; i < 500 && !watching(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TrayHost::~TrayHost() {
  // The bus goes first, as releasing the name and closing the connection need a daemon that still
  // answers.
  bus_.reset();
  if (daemon_ > 0) (void)stop_program(daemon_, std::chrono::seconds(5));
}

bool TrayHost::watching() const {
  if (!bus_) return false;
  std::lock_guard lock(bus_->mutex);
  return bus_->owned;
}

std::optional<TrayHost::Item> TrayHost::item() const {
  if (!bus_) return std::nullopt;
  std::lock_guard lock(bus_->mutex);
  if (bus_->items.empty()) return std::nullopt;
  // Returns a copy, which stays valid while later registrations grow the vector; they never
  // displace the first item.
  return bus_->items.front();
}

std::optional<std::string> TrayHost::call(const Item& item, const char* method) {
  if (!bus_) return std::string("no bus");
  GError* error = nullptr;
  // Blocks the caller for at most 10 seconds, while the watcher thread goes on answering the
  // program. The two integers are the click's position, fixed at (10, 10). An empty result means
  // success.
  GVariant* answer = g_dbus_connection_call_sync(bus_->connection, item.service.c_str(),
                                                 item.path.c_str(), "org.kde.StatusNotifierItem",
                                                 method, g_variant_new("(ii)", 10, 10), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
  if (answer != nullptr) g_variant_unref(answer);
  if (error == nullptr) return std::nullopt;
  std::string why = error->message;
  g_error_free(error);
  return why;
}

std::optional<std::string> TrayHost::property(const Item& item, const char* name) {
  if (!bus_) return std::nullopt;
  // Requiring the type `(v)` turns a reply of another shape into a failure, so the unpacking below
  // can rely on it. A failed call and a property the item lacks both give no value.
  GVariant* answer = g_dbus_connection_call_sync(
      bus_->connection, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (answer == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(answer, "(v)", &value);
  // Printed without type annotations but in GVariant syntax, so a string keeps its quotes: Active
  // comes back as 'Active', quotes included.
  gchar* text = g_variant_print(value, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(value);
  g_variant_unref(answer);
  return out;
}

}  // namespace nuvra::testing
