// Read-only questions about a project asked before files are touched or work is done for it:
// its tenant, where its files live (or the default workspace project's), and whether a path
// lies in a project's image materials.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

struct ProjectTenant {
  std::string tenant_id;
  std::string project_id;
  friend bool operator==(const ProjectTenant&, const ProjectTenant&) = default;
};
// A blank or absent id is the local scope: the local tenant and its default project, both made
// on first use. Otherwise the unarchived project's tenant under the trimmed id, or
// "unknown or archived project <id>".
Result<ProjectTenant> get_project_tenant_id(std::optional<std::string_view> project_id);

// The stored columns of the workspace lookup (the last three may be null).
struct WorkspaceProjectRow {
  std::string id;
  std::string name;
  std::optional<std::string> workspace_root;
  std::optional<std::string> workspace_mode;
  std::optional<std::string> slug;
  friend bool operator==(const WorkspaceProjectRow&, const WorkspaceProjectRow&) = default;
};
// The unarchived project with the id as given, or without one the oldest unarchived project of
// slug "default-workspace"; an id that names no row is none, never the default project.
Result<std::optional<WorkspaceProjectRow>> find_project_row_or_default(
    storage::Connection& connection, std::optional<std::string_view> project_id);

struct ProjectWorkspace {
  std::string id;
  std::string name;
  std::filesystem::path workspace_dir;
  friend bool operator==(const ProjectWorkspace&, const ProjectWorkspace&) = default;
};
// The same project with its folder: the stored root when not blank (as stored), else the
// default folder of a managed project, else "Project has no workspace directory".
Result<std::optional<ProjectWorkspace>> find_project_or_default(
    storage::Connection& connection, std::optional<std::string_view> project_id);
// The same lookup under the name the default-workspace callers use.
inline Result<std::optional<ProjectWorkspace>> find_default_workspace_project(
    storage::Connection& connection, std::optional<std::string_view> project_id) {
  return find_project_or_default(connection, project_id);
}

// A per-project entry of a caller's list: the project and two counts the caller keeps.
struct ProjectCountEntry {
  std::string project_id;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend bool operator==(const ProjectCountEntry&, const ProjectCountEntry&) = default;
};
struct NamedProjectCountEntry {
  ProjectCountEntry entry;
  std::string name;
  friend bool operator==(const NamedProjectCountEntry&, const NamedProjectCountEntry&) = default;
};
// The entry with its project's name (archived projects too); none when no project has the id
// or the read fails, so that the caller drops the entry.
std::optional<NamedProjectCountEntry> attach_project_name(storage::Connection& connection,
                                                          ProjectCountEntry entry);

// The folders of the unarchived projects, in table order: the trimmed stored root when it is not
// blank, else the default folder of a managed project; a project with neither has none.
Result<std::vector<std::filesystem::path>> live_project_workspace_folders(
    storage::Connection& connection);

// Whether `path` lies in <project folder>/Materials/Images of some unarchived project, read
// over app.db opened read-only (no pragmas, no migrations); every failure is false.
bool path_in_project_image_materials(const std::filesystem::path& path);

}  // namespace nuvra::domain::company
