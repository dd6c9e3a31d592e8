// The desktop's own tavrel: found beside the executable, started desktop-managed with a new
// instance id and a standard-input lifeline, restarted when it has exited, stopped on quit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kLifecycleLogTarget = "nuvra::desktop_lifecycle";
inline constexpr std::string_view kOwnedBridgeBind = "127.0.0.1:8787";
inline constexpr std::chrono::seconds kBridgeCheckInterval{15};

// The places tavrel may be, in order, relative to the folder of the running executable.
std::vector<std::filesystem::path> tavrel_exe_candidates(const std::filesystem::path& exe_dir);
// The first candidate that is an existing file.
std::optional<std::filesystem::path> locate_tavrel_exe();

// Starts the supervision thread "nuvra-tavrel-bridge"; a failure is logged. The thread is
// joined by stop_owned_manager_service once the program quits.
void start_tavrel_bridge_supervisor();

// The thread's body: returns when no executable is found or once the program quits. Tests
// shorten the interval between checks.
void supervise_tavrel_bridge(std::chrono::milliseconds interval = kBridgeCheckInterval);

// Ends the owned tavrel (kill, then wait) and empties the slot; idempotent. Once app_quitting()
// is set it also joins the supervision threads, which end at the flag.
void stop_owned_manager_service();

}  // namespace nuvra::desktop_lifecycle
