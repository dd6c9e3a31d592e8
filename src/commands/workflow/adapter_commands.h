// Small commands around local agent adapters and media: whether Claude Code is usable here,
// the connections' workflow capability projection, the managed media catalog, and the retired
// adapter_spawn.
#pragma once

#include <optional>
#include <string>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::workflow {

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
