// Keeping GLib and libdbus from starting a session bus of their own when none is given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::platform {

// Without a session bus given, GLib and libdbus each start one of their own (dbus-launch's
// autolaunch, wherever an X display is open), and that bus outlives the program that started
// it; this address, set before either looks, keeps them from it. Both refuse it as an unknown
// transport, so a program does without a bus, as it would on a machine with none.
inline constexpr std::string_view kNoSessionBusAddress = "disabled:";

// A variable's trimmed value, none when unset, not UTF-8 or blank.
using SessionBusEnvReader = std::function<std::optional<std::string>(const char* name)>;

// Whether a session bus is given: by DBUS_SESSION_BUS_ADDRESS, or a socket at
// $XDG_RUNTIME_DIR/bus, where both libraries look before starting their own.
bool session_bus_given(const SessionBusEnvReader& env);

// Sets DBUS_SESSION_BUS_ADDRESS to kNoSessionBusAddress when no session bus is given, so
// neither this process nor a child it starts autolaunches one. Call it at the start of main,
// before any thread runs and before GTK or GIO is touched.
void keep_from_starting_a_session_bus();

}  // namespace nuvra::platform
