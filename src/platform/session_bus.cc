// Keeping GLib and libdbus from starting a session bus of their own when none is given.
#include "platform/session_bus.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "platform/environment.h"

namespace nuvra::platform {

bool session_bus_given(const SessionBusEnvReader& env) {
  if (env("DBUS_SESSION_BUS_ADDRESS")) return true;
  const std::optional<std::string> runtime = env("XDG_RUNTIME_DIR");
  if (!runtime) return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(*runtime) / "bus", ec);
}

void keep_from_starting_a_session_bus() {
  if (session_bus_given([](const char* name) { return env_text(name); })) return;
  const auto lock = lock_environment();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", std::string(kNoSessionBusAddress).c_str(), 1);
}

}  // namespace nuvra::platform
