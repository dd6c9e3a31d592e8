// Where the local manager target ("manager-local": the machine running the agent gateway)
// keeps its files, whether its gateway listens, which OpenClaw it runs, and one overall state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::commands::diagnostics {

// 0 running; 1 installed but not running (or not fully set up); 2 not set up.
inline constexpr std::uint8_t kManagerTargetRunning = 0;
inline constexpr std::uint8_t kManagerTargetInstalled = 1;
inline constexpr std::uint8_t kManagerTargetNotSetUp = 2;

struct ManagerTargetStatus {
  std::string id = "manager-local";
  std::string label = "Local Nuvra";
  std::string data_dir;
  std::string runtime_dir;
  std::string state_dir;
  std::string logs_dir;
  std::optional<std::string> version;
  std::string checked_at;  // UTC, RFC 3339 with "+00:00"
  std::optional<std::uint32_t> pid;
  bool listening = false;
  std::uint8_t state = kManagerTargetNotSetUp;
};
NUVRA_RECORD(ManagerTargetStatus, "ManagerTargetStatus", field("id", &T::id),
             field("label", &T::label), field("dataDir", &T::data_dir),
             field("runtimeDir", &T::runtime_dir), field("stateDir", &T::state_dir),
             field("logsDir", &T::logs_dir), field("version", &T::version),
             field("checkedAt", &T::checked_at), field("pid", &T::pid),
             field("listening", &T::listening), field("state", &T::state))

// The state from what was found: the configuration decides whether a found listener counts.
std::uint8_t manager_target_state(bool config_present, bool managed_openclaw, bool listening);

// Exactly one entry; never fails (a netstat or version run that fails leaves its field empty).
std::vector<ManagerTargetStatus> local_manager_target_status();

}  // namespace nuvra::commands::diagnostics
