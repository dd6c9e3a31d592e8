// A role's files laid out in a project's workspace from the role page: the role folder and the
// AGENTS.md, HEARTBEAT.md, TOOLS.md and MEMORY.md that are missing, never over existing ones.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::projects {

struct OpcRoleWorkspaceInitResult {
  std::string role_id;
  std::string project_id;
  std::optional<std::string> working_directory;
  std::optional<std::string> memory_path;
  std::optional<std::string> agents_md_path;
  std::optional<std::string> heartbeat_md_path;
  std::optional<std::string> tools_md_path;
  std::vector<std::string> created_files;
  std::vector<std::string> existing_files;
};
NUVRA_RECORD(OpcRoleWorkspaceInitResult, "OpcRoleWorkspaceInitResult",
             field("roleId", &T::role_id), field("projectId", &T::project_id),
             field("workingDirectory", &T::working_directory),
             field("memoryPath", &T::memory_path), field("agentsMdPath", &T::agents_md_path),
             field("heartbeatMdPath", &T::heartbeat_md_path),
             field("toolsMdPath", &T::tools_md_path), field("createdFiles", &T::created_files),
             field("existingFiles", &T::existing_files))

// Refused in read-only mode ("opc.role_project_workspace.initialize").
Result<OpcRoleWorkspaceInitResult> initialize_role_project_workspace(
    std::string_view role_id, const std::optional<std::string>& project_id);

Status register_role_workspace_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::projects
