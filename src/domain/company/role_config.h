// A company role's runtime and asset configuration inside its config_json: the runtime adapter
// registry, the stored views, the checked upserts and their resolution against a project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/company/company_folders.h"
#include "domain/company/records.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct CompanyRepository;

// One row of the runtime adapter registry.
struct RuntimeAdapter {
  std::string_view adapter_type;
  std::string_view runtime_family;
  std::string_view runtime_backend;
  std::string_view display_name;
};
// The family/backend pair first, then the adapter type by name or alias; each input trimmed.
std::optional<RuntimeAdapter> resolve_runtime_adapter(
    const std::optional<std::string>& adapter_type,
    const std::optional<std::string>& runtime_family,
    const std::optional<std::string>& runtime_backend);

struct RoleRuntimeConfig {
  std::int64_t schema_version = 1;
  std::string role_id;
  std::optional<std::string> adapter_type;
  std::optional<std::string> runtime_family;
  std::optional<std::string> runtime_backend;
  std::optional<std::string> working_directory;
  std::optional<std::string> instructions_file_path;
  std::optional<std::string> model;
  std::optional<std::string> thinking_effort;
  std::optional<std::string> command;
  std::optional<std::string> updated_at;
  friend bool operator==(const RoleRuntimeConfig&, const RoleRuntimeConfig&) = default;
};
NUVRA_RECORD(RoleRuntimeConfig, "RoleRuntimeConfig", field("schemaVersion", &T::schema_version),
             field("roleId", &T::role_id), field("adapterType", &T::adapter_type),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend),
             field("workingDirectory", &T::working_directory),
             field("instructionsFilePath", &T::instructions_file_path),
             field("model", &T::model), field("thinkingEffort", &T::thinking_effort),
             field("command", &T::command), field("updatedAt", &T::updated_at))

struct RoleAssetConfig {
  std::string role_id;
  std::optional<std::string> agents_md_path;
  std::optional<std::string> heartbeat_md_path;
  std::optional<std::string> tools_md_path;
  std::optional<std::string> memory_path;
  std::optional<std::string> updated_at;
  friend bool operator==(const RoleAssetConfig&, const RoleAssetConfig&) = default;
};
NUVRA_RECORD(RoleAssetConfig, "RoleAssetConfig", field("roleId", &T::role_id),
             field("agentsMdPath", &T::agents_md_path),
             field("heartbeatMdPath", &T::heartbeat_md_path),
             field("toolsMdPath", &T::tools_md_path), field("memoryPath", &T::memory_path),
             field("updatedAt", &T::updated_at))

struct OpcRoleRuntimeConfigUpsertInput {
  std::string role_id;
  std::optional<std::string> adapter_type;
  std::optional<std::string> runtime_family;
  std::optional<std::string> runtime_backend;
  std::optional<std::string> working_directory;
  std::optional<std::string> instructions_file_path;
  std::optional<std::string> model;
  std::optional<std::string> thinking_effort;
  std::optional<std::string> command;
};
NUVRA_RECORD(OpcRoleRuntimeConfigUpsertInput, "OpcRoleRuntimeConfigUpsertInput",
             field("roleId", &T::role_id), field("adapterType", &T::adapter_type),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend),
             field("workingDirectory", &T::working_directory),
             field("instructionsFilePath", &T::instructions_file_path),
             field("model", &T::model), field("thinkingEffort", &T::thinking_effort),
             field("command", &T::command))

struct OpcRoleAssetConfigUpsertInput {
  std::string role_id;
  std::optional<std::string> agents_md_path;
  std::optional<std::string> heartbeat_md_path;
  std::optional<std::string> tools_md_path;
  std::optional<std::string> memory_path;
};
NUVRA_RECORD(OpcRoleAssetConfigUpsertInput, "OpcRoleAssetConfigUpsertInput",
             field("roleId", &T::role_id), field("agentsMdPath", &T::agents_md_path),
             field("heartbeatMdPath", &T::heartbeat_md_path),
             field("toolsMdPath", &T::tools_md_path), field("memoryPath", &T::memory_path))

struct RoleMemoryFilePlan {
  std::string memory_path;
  std::string content;
};

// The stored views; a config or sub-document that is not an object reads as empty.
RoleRuntimeConfig role_runtime_config_view(const CompanyRole& role);
RoleAssetConfig role_asset_config_view(const CompanyRole& role);

// Absolute by this machine's rules or by the Windows ones (drive and root, UNC, device).
bool is_absolute_config_path(std::string_view path);

// Store writes: merge into the sub-document (other keys kept), stamp, UPDATE, read back.
// A value that is present and not blank is stored trimmed; an absent or blank one removes its
// key. Without a family and a backend (blank counts as given) "adapterType" follows that rule
// and both keys go; otherwise "adapterType" goes.
struct RoleRuntimeSettings {
  std::optional<std::string> adapter_type;
  std::optional<std::string> runtime_family;
  std::optional<std::string> runtime_backend;
  std::optional<std::string> working_directory;
  std::optional<std::string> instructions_file_path;
  std::optional<std::string> model;
  std::optional<std::string> thinking_effort;
  std::optional<std::string> command;
};
Result<RoleRuntimeConfig> write_role_runtime_config(storage::Connection& connection,
                                                    std::string_view role_id,
                                                    const RoleRuntimeSettings& settings,
                                                    std::string_view acting_user_id);
struct RoleAssetPaths {
  std::optional<std::string> agents_md_path;
  std::optional<std::string> heartbeat_md_path;
  std::optional<std::string> tools_md_path;
  std::optional<std::string> memory_path;
};
Result<RoleAssetConfig> write_role_asset_config(storage::Connection& connection,
                                                std::string_view role_id,
                                                const RoleAssetPaths& paths,
                                                std::string_view acting_user_id);

// The role's folder and files under the project's workspace; none without a project or root.
Result<std::optional<RoleFilePaths>> derive_role_workspace_defaults(
    CompanyRepository& repository, const CompanyRole& role,
    const std::optional<std::string>& project_id);

Result<RoleRuntimeConfig> upsert_role_runtime_config(const OpcRoleRuntimeConfigUpsertInput& input);
Result<RoleAssetConfig> upsert_role_asset_config(const OpcRoleAssetConfigUpsertInput& input);
Result<RoleRuntimeConfig> get_role_runtime_config(std::string_view role_id);
Result<RoleAssetConfig> get_role_asset_config(std::string_view role_id);
Result<RoleRuntimeConfig> resolve_role_runtime_config(std::string_view role_id,
                                                      const std::optional<std::string>& project_id);
Result<RoleAssetConfig> resolve_role_asset_config(std::string_view role_id,
                                                  const std::optional<std::string>& project_id);
// The role's project-scoped MEMORY.md and its first text; none when the project has no root.
Result<std::optional<RoleMemoryFilePlan>> plan_role_memory_file(std::string_view role_id,
                                                                std::string_view project_id);

}  // namespace nuvra::domain::company
