// The shared path layout under the data directory, the work root and the runtime root, and
// the one-time move of legacy top-level entries of the data directory into "state".
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "storage_plane/roots.h"

namespace nuvra::storage_plane {

// An entry that older versions kept directly in the data directory and its place under
// "state". Names may hold "/"; they are joined as written.
struct LegacyStateMove {
  std::string_view old_name;
  std::string_view new_name;
};

inline constexpr std::array<LegacyStateMove, 9> kLegacyStateMoves = {{
    {"extension", "extension"},
    {"context-memory", "context-memory"},
    {"mcp", "mcp"},
    {"video-auto-edit", "video-auto-edit"},
    {"channel-runtime", "channel-runtime"},
    {"channel_runtime/imessage-sent.json", "channel-runtime/imessage-sent.json"},
    {"app-locale.json", "app-locale.json"},
    {"workspace-preferences.json", "workspace-preferences.json"},
    {".cloud-account-owned-v1", ".cloud-account-owned-v1"},
}};

inline constexpr std::string_view kLegacyMoveLogTarget = "nuvra::utils::platform";
inline constexpr std::string_view kRuntimePayloadComponent = "runtime-payload";

// <data>/state/<name>. The first call for a data directory in this process first moves the
// legacy entries into the state folder; state_dir() never does.
std::filesystem::path state_path(std::string_view name);

// The move itself, for `data_dir`: missing sources are skipped, an existing destination wins
// (nothing is merged or overwritten), a failed rename is logged and skipped, and an empty
// "channel_runtime" folder is removed. Never fails.
void move_legacy_state_entries(const std::filesystem::path& data_dir);

// Pure path arithmetic on the data directory and the work root: nothing is created or checked.
std::filesystem::path cloud_account_secrets_dir();      // <data>/secrets/cloud-account
std::filesystem::path provider_auth_secrets_dir();      // <data>/secrets/provider-auth
std::filesystem::path connection_auth_secrets_dir();    // <data>/secrets/connection-auth
std::filesystem::path provider_auth_state_dir();        // <data>/state/provider-auth
std::filesystem::path connection_auth_state_dir();      // <data>/state/connection-auth
std::filesystem::path connection_auth_registry_file();  // .../connection-auth/registry.json
std::filesystem::path workflows_state_dir();            // <data>/state/workflows
// Where the desktop-managed tavrel tells the work bar how to reach it.
std::filesystem::path work_bar_bridge_descriptor_file();  // <runtime>/native-work-bar-bridge.json
std::filesystem::path workflow_artifacts_dir();         // <data>/state/workflows/artifacts
std::filesystem::path workflows_data_dir();             // <data>/workflows
std::filesystem::path backups_config_dir();             // <data>/backups/config
std::filesystem::path runtime_payload_temp_dir();       // <data>/temp/runtime-payload
// <data>/temp/plugins/execution-staging: one folder per operation id of a provider tool run.
std::filesystem::path plugin_execution_staging_dir();
std::filesystem::path runtime_payload_component_dir();  // <data>/components/runtime-payload
std::filesystem::path components_runtime_dir();         // <data>/components/runtime
std::filesystem::path skills_component_dir();           // <data>/components/skills
std::filesystem::path skills_sync_status_file();        // <data>/components/skills/sync-status.json
std::filesystem::path projects_dir();                   // <work root>/Projects

// The runtime root: the folder of the active runtime payload version as the component store
// reports it, or <data>/components/runtime-payload/inactive when there is none (or its record
// cannot be read). The store sits above this library, so its caller passes the answer in;
// the folder is never created here.
std::filesystem::path runtime_root(const std::optional<std::filesystem::path>& active_version_dir);

// Tool paths under a runtime root.
std::filesystem::path core_tools_dir(const std::filesystem::path& runtime_root);
std::filesystem::path core_tools_uv_dir(const std::filesystem::path& runtime_root);
std::filesystem::path core_tools_git_dir(const std::filesystem::path& runtime_root);
std::filesystem::path core_tools_python_dir(const std::filesystem::path& runtime_root);
std::filesystem::path audio_runtime_dir(const std::filesystem::path& runtime_root);
std::filesystem::path video_runtime_dir(const std::filesystem::path& runtime_root);
std::filesystem::path bundled_npm_cli(const std::filesystem::path& runtime_root);
std::filesystem::path bundled_openclaw_entry(const std::filesystem::path& runtime_root);
std::filesystem::path gateway_plugins_lock_file(const std::filesystem::path& runtime_root);

// Paths under the gateway's state folder, which its own subsystem resolves.
std::filesystem::path openclaw_config_file(const std::filesystem::path& openclaw_state_dir);
std::filesystem::path openclaw_mcp_dir(const std::filesystem::path& openclaw_state_dir);

}  // namespace nuvra::storage_plane
