// A tray host for the window tests: a private session bus (its own dbus-daemon) on which the
// test owns the StatusNotifierWatcher, so a program's tray icon registers with it, and the
// clicks a user makes on the icon are sent to the item as a host sends them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace nuvra::testing {

class TrayHost {
 public:
  // Starts the bus under `folder`; address() is empty when it did not start.
  explicit TrayHost(const std::filesystem::path& folder);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // For DBUS_SESSION_BUS_ADDRESS of the program under test.
  const std::string& address() const { return address_; }
  // Whether the watcher's name is ours on the bus.
  bool watching() const;

  // The first item registered, as bus name and object path, once one did.
  struct Item {
    std::string service;
    std::string path;
  };
  std::optional<Item> item() const;

  // A method of the item's StatusNotifierItem interface with two integer arguments (Activate,
  // SecondaryActivate, ContextMenu); the error text when the call failed.
  std::optional<std::string> call(const Item& item, const char* method);
  // A property of the item as GVariant text, or none.
  std::optional<std::string> property(const Item& item, const char* name);

 private:
  struct Bus;
  pid_t daemon_ = -1;
  std::string address_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace nuvra::testing
