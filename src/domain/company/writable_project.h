// The check that a scene or asset write may go to a project: writes allowed, and an active
// project whose workspace folder is known.
#pragma once

#include <filesystem>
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

}  // namespace nuvra::domain::company
