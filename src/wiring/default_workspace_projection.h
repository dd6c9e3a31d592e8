// The default workspace project's content moves from the legacy folder in the data directory
// to its user-visible root below the work root: copied once, never overwriting what is there.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::wiring {

inline constexpr std::string_view kDefaultWorkspaceProjectionMigration =
    "0051_default_workspace_user_visible_root";

// data dir / "companies" / "local-company" / "projects" / "default-workspace".
std::filesystem::path legacy_default_workspace_dir();

// Copies the legacy content into `target`: every entry but "artifacts" under its name, then
// "artifacts/live" to "Artifacts/.nuvra/live" and "artifacts/staging" to "Artifacts/staging".
// No legacy folder is success with nothing done.
Status project_legacy_default_workspace(const std::filesystem::path& target);

// Directories as trees, files only where nothing is at the destination, links passed over.
Status copy_projection_tree(const std::filesystem::path& source,
                            const std::filesystem::path& destination);
Status copy_projection_file(const std::filesystem::path& source,
                            const std::filesystem::path& destination);

// Adds the migration that makes the new root, projects into it and points the default
// workspace project there (only when its stored root is blank or the legacy one).
Status register_default_workspace_projection_migration();

}  // namespace nuvra::wiring
