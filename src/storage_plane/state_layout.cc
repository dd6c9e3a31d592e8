// The shared path layout and the legacy move into the state folder.
#include "storage_plane/state_layout.h"

#include <mutex>
#include <system_error>

#include "storage_plane/data_dir.h"
#include "utils/logging.h"

namespace nuvra::storage_plane {

namespace fs = std::filesystem;

namespace {

// Builds the paths of the shared layout and moves legacy entries into the state folder the first
// time state_path() needs them. state_path() compares the current data directory with a
// mutex-guarded record and runs move_legacy_state_entries() when they differ. The other helpers
// are plain joins that never start the move. The check here looks at the entry itself, so a
// dangling link still counts as existing, and a lookup error counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The data directory the move last ran for. A holder that threw leaves the record poisoned;
// later callers then get their path without a move rather than an error.
struct MoveRecord {
  std::mutex mutex;
  std::optional<fs::path> data_dir;
  bool poisoned = false;
};

// A function-local static is built on first use, so it is ready even for a caller that runs during
// static initialization.
MoveRecord& move_record() {
  static MoveRecord record;
  return record;
}

}  // namespace

void move_legacy_state_entries(const fs::path& data_dir) {
  const fs::path state = data_dir / "state";
  // Table order matters: "channel-runtime" comes before "channel_runtime/imessage-sent.json". The
  // other way round, creating the parent for the file would make state/channel-runtime, and the
  // whole folder would then be skipped as already present.
  for (const LegacyStateMove& move : kLegacyStateMoves) {
    const fs::path source = data_dir / fs::path(move.old_name);
    const fs::path destination = state / fs::path(move.new_name);
    if (!exists_no_follow(source)) continue;
    // Tested before the rename because a rename can replace an existing file. The old entry stays
    // where it was.
    if (exists_no_follow(destination)) continue;
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    // A failure to create the parent is not reported here; the rename then fails and its error is
    // the one logged.
    ec.clear();
    fs::rename(source, destination, ec);
    if (ec) {
      log::log(log::Level::kWarn, kLegacyMoveLogTarget,
               "[platform] could not move {} into state/: {}", source.string(), ec.message());
    }
  }
  // Only a real, empty folder: rmdir refuses a non-empty one, and a file or link of that
  // name is not ours to remove.
  const fs::path old_channel = data_dir / "channel_runtime";
  std::error_code ec;
  if (fs::symlink_status(old_channel, ec).type() == fs::file_type::directory) {
    // The error is dropped, so a folder that still holds other files simply stays.
    fs::remove(old_channel, ec);
  }
}

fs::path state_path(std::string_view name) {
  const fs::path data = data_dir();
  MoveRecord& record = move_record();
  {
    // Held during the whole move, so a concurrent caller waits and does not get a path whose entry
    // is still being moved.
    std::lock_guard lock(record.mutex);
    // Only the last directory is remembered, and by its exact spelling. Going from A to B and back
    // to A runs the move three times; repeats are harmless because moved sources are gone and
    // existing destinations win.
    if (!record.poisoned && (!record.data_dir || record.data_dir->native() != data.native())) {
      // Recorded before the move, so entries that failed to move are not tried again on the next
      // call for the same directory.
      record.data_dir = data;
      try {
        move_legacy_state_entries(data);
      } catch (...) {
        // Stops further moves for every data directory until the process ends.
        record.poisoned = true;
      }
    }
  }
  return state_dir() / fs::path(name);
}

fs::path cloud_account_secrets_dir() { return secrets_dir() / "cloud-account"; }
fs::path provider_auth_secrets_dir() { return secrets_dir() / "provider-auth"; }
fs::path connection_auth_secrets_dir() { return secrets_dir() / "connection-auth"; }
// Can use state_dir() because provider-auth is not in kLegacyStateMoves; a path to an entry listed
// there should come from state_path().
fs::path provider_auth_state_dir() { return state_dir() / "provider-auth"; }
fs::path connection_auth_state_dir() { return state_dir() / "connection-auth"; }
fs::path connection_auth_registry_file() { return connection_auth_state_dir() / "registry.json"; }
fs::path workflows_state_dir() { return state_dir() / "workflows"; }
fs::path work_bar_bridge_descriptor_file() {
  return runtime_state_dir() / "native-work-bar-bridge.json";
}
fs::path workflow_artifacts_dir() { return workflows_state_dir() / "artifacts"; }
// A separate tree from workflows_state_dir(), directly under the data directory.
fs::path workflows_data_dir() { return data_dir() / "workflows"; }
fs::path backups_config_dir() { return backups_dir() / "config"; }
fs::path runtime_payload_temp_dir() { return temp_dir() / "runtime-payload"; }
fs::path plugin_execution_staging_dir() { return temp_dir() / "plugins" / "execution-staging"; }
fs::path runtime_payload_component_dir() {
  return components_dir() / fs::path(kRuntimePayloadComponent);
}
fs::path components_runtime_dir() { return components_dir() / "runtime"; }
fs::path skills_component_dir() { return components_dir() / "skills"; }
fs::path skills_sync_status_file() { return skills_component_dir() / "sync-status.json"; }
// Follows the work root, so it does not move with the data directory.
fs::path projects_dir() { return work_root() / "Projects"; }

// Without an active version the result is <data>/components/runtime-payload/inactive, and
// core_tools_uv_dir() on it gives .../inactive/core_tools/uv. Callers therefore get a well-formed
// path that may not exist.
fs::path runtime_root(const std::optional<fs::path>& active_version_dir) {
  if (active_version_dir) return *active_version_dir;
  return runtime_payload_component_dir() / "inactive";
}

// From here on, runtime_root is the parameter, which hides the function of that name.
fs::path core_tools_dir(const fs::path& runtime_root) { return runtime_root / "core_tools"; }
fs::path core_tools_uv_dir(const fs::path& runtime_root) {
  return core_tools_dir(runtime_root) / "uv";
}
fs::path core_tools_git_dir(const fs::path& runtime_root) {
  return core_tools_dir(runtime_root) / "git";
}
fs::path core_tools_python_dir(const fs::path& runtime_root) {
  return core_tools_dir(runtime_root) / "python";
}
fs::path audio_runtime_dir(const fs::path& runtime_root) { return runtime_root / "audio_runtime"; }
fs::path video_runtime_dir(const fs::path& runtime_root) { return runtime_root / "video_runtime"; }
fs::path bundled_npm_cli(const fs::path& runtime_root) {
  return runtime_root / "node-runtime" / "node_modules" / "npm" / "bin" / "npm-cli.js";
}
fs::path bundled_openclaw_entry(const fs::path& runtime_root) {
  return runtime_root / "runtime" / "node_modules" / "openclaw" / "openclaw.mjs";
}
// Sits in the "runtime" folder inside the runtime root, beside node_modules.
fs::path gateway_plugins_lock_file(const fs::path& runtime_root) {
  return runtime_root / "runtime" / "plugins-lock.json";
}

fs::path openclaw_config_file(const fs::path& openclaw_state_dir) {
  return openclaw_state_dir / "openclaw.json";
}
fs::path openclaw_mcp_dir(const fs::path& openclaw_state_dir) { return openclaw_state_dir / "mcp"; }

}  // namespace nuvra::storage_plane
