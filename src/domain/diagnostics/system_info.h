// The installation's system summary: the platform, the OpenClaw runtime it would start (its
// entry, version and configuration folder) and the Node version found first.
#pragma once

#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::domain::diagnostics {

struct SystemInfo {
  std::string os;
  std::string os_version;
  std::string arch;
  bool openclaw_installed = false;
  std::optional<std::string> openclaw_version;
  std::optional<std::string> node_version;
  std::optional<std::string> runtime_path;
  std::string config_dir;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};
NUVRA_RECORD(SystemInfo, "SystemInfo", field("os", &T::os), field("os_version", &T::os_version),
             field("arch", &T::arch), field("openclaw_installed", &T::openclaw_installed),
             field("openclaw_version", &T::openclaw_version),
             field("node_version", &T::node_version), field("runtime_path", &T::runtime_path),
             field("config_dir", &T::config_dir))

// Blocking (it starts `openclaw --version` and up to three `node --version`), so a summary
// built less than 600 seconds ago is answered again from memory. Never fails: a probe that
// cannot run leaves its field null ("unknown" for the OS version).
SystemInfo get_system_info();
void clear_system_info_cache_for_testing();

}  // namespace nuvra::domain::diagnostics
