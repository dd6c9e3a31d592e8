// File-system checks of project workspaces: bounded reads of regular files, the safety check
// of a workspace folder under the work root and root matching (the index of project roots is
// workspace_ownership.h).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::company {

inline constexpr std::size_t kManifestReadCap = 16777216;

// None when the path does not exist; the bytes of a regular file of at most 16 MiB; otherwise
// one of the codes "unsafe_path" (a directory or a link), "too_large" or "io".
Result<std::optional<std::string>> read_regular_file_capped(const std::filesystem::path& path);

// None when safe, else "unsafe_path" or "io". A missing folder passes; under `root` every
// folder from `directory` up to the root must be a plain folder, never a link.
std::optional<std::string> check_workspace_directory_safe(const std::filesystem::path& directory,
                                                          const std::filesystem::path& root);

// Whether a stored root (trimmed, not blank) names the folder given in canonical form: by its
// canonical path, or by its text when it cannot be resolved.
bool workspace_root_matches(const std::optional<std::string>& stored_root,
                            std::string_view canonical_root);

// True when the data directory was moved by variable while the work root was not, so two
// installations may share one work root.
bool data_dir_redirected_without_work_root();

}  // namespace nuvra::domain::company
