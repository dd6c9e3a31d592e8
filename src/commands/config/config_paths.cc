// Configuration file locations.
#include "commands/config/config_paths.h"

#include "platform/known_folders.h"
#include "storage/runtime_root.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

fs::path gateway_runtime_dir() { return storage::runtime_root() / "runtime"; }

fs::path nuvra_runtime_config_file() { return runtime_state_dir() / "nuvra-runtime-config.json"; }
fs::path runtime_config_file() { return runtime_state_dir() / "runtime-config.json"; }
fs::path workspace_dir() { return storage_plane::data_dir() / "workspace"; }

fs::path backups_root() {
  if (storage_plane::portable_root()) return storage_plane::data_dir() / "backups";
  return storage_plane::work_root() / "Backups";
}

fs::path openclaw_config_dir() { return storage_plane::data_dir() / "openclaw-config"; }
fs::path openclaw_config_workspace_dir() { return openclaw_config_dir() / "workspace"; }

fs::path user_openclaw_dir() {
  Result<fs::path> profile = platform::known_folders().profile();
  if (!profile) return fs::path(".") / ".openclaw";
  return *profile / ".openclaw";
}
fs::path user_openclaw_workspace_dir() { return user_openclaw_dir() / "workspace"; }

fs::path runtime_extensions_dir() { return gateway_runtime_dir() / "extensions"; }
fs::path gateway_extensions_dir() { return gateway_runtime_dir() / "gateway-extensions"; }
fs::path openclaw_package_extensions_dir() {
  return gateway_runtime_dir() / "node_modules" / "openclaw" / "extensions";
}
fs::path skills_component_dir() { return storage_plane::skills_component_dir(); }

fs::path runtime_extension_dir(std::string_view name) { return runtime_extensions_dir() / name; }
fs::path legacy_runtime_plugin_dir(std::string_view name) {
  return openclaw_package_extensions_dir() / name;
}

}  // namespace nuvra::commands::config
