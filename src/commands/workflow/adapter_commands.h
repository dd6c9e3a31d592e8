// Small commands around local agent adapters and media: whether Claude Code is usable here,
// the connections' workflow capability projection, the managed media catalog, and the retired
// adapter_spawn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::workflow {

// One entry of the adapter detection: a local agent program and what was found of it.
struct AdapterDetection {
  std::string adapter_type;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
};

// The process-wide detection list, detected once when empty; a refresh detects again.
std::vector<AdapterDetection> read_adapter_detect_cache();
std::vector<AdapterDetection> refresh_adapter_detect_cache();

struct ClaudeCodeSessionStatus {
  bool binary_installed = false;
  std::optional<std::string> binary_version;
  std::optional<std::string> binary_path;
  bool home_dir_initialized = false;
  bool has_settings_file = false;
  std::string lifecycle_state;
  std::optional<std::string> diagnostic;
};
NUVRA_RECORD(ClaudeCodeSessionStatus, "ClaudeCodeSessionStatus",
             field("binaryInstalled", &T::binary_installed),
             field("binaryVersion", &T::binary_version), field("binaryPath", &T::binary_path),
             field("homeDirInitialized", &T::home_dir_initialized),
             field("hasSettingsFile", &T::has_settings_file),
             field("lifecycleState", &T::lifecycle_state), field("diagnostic", &T::diagnostic))

ClaudeCodeSessionStatus detect_claude_code_session_status();

Status register_adapter_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::workflow
