// The check that a scene or asset write may go to a project: writes allowed, and an active
// project whose workspace folder is known.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

// The checks made before any database work: the read-only guard as "scene_asset.write", then
// "Invalid scene project" for an empty id or one with white space around it.
Status check_scene_write_request(std::string_view project_id);

// Passes check_scene_write_request, then looks the project up and returns its
// workspace folder: the stored root when not blank, else the default folder of a managed
// project. Errors: the guard's refusal, "Invalid scene project" (an empty id or one with white
// space around it), "Project not found or archived", "Project has no workspace directory", or
// the database's text. Writes nothing.
Result<std::filesystem::path> check_writable_project(storage::Connection& connection,
                                                     std::string_view project_id);
// The same lookup without the write checks, for readers.
Result<std::filesystem::path> project_workspace_dir(storage::Connection& connection,
                                                    std::string_view project_id);

// One row of the material-root look-up: workspace_root (may be null), workspace_mode, slug.
struct MaterialRootProjectRow {
  std::optional<std::string> workspace_root;
  std::string workspace_mode;
  std::string slug;
};
// Reads the current row of "SELECT workspace_root,workspace_mode,slug FROM projects ...".
Result<MaterialRootProjectRow> read_material_root_project_row(storage::Statement& statement);
// Whether `path` lies inside <root>/Materials/Images of some active project whose root resolves
// (stored root, else the managed default folder) and exists. Both sides are made canonical, so
// ".." and links cannot lead a path out of the folder; a path that does not exist is inside none.
Result<bool> path_in_project_material_images(storage::Connection& connection,
                                             const std::filesystem::path& path);

}  // namespace nuvra::domain::company
