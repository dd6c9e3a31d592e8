// The one recursive folder copy every subsystem uses: skill folders, template packs, runtime
// plugins, the embedded Node runtime and the plugin folder migration.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::storage {

// Copies a folder tree into `target` (created with its parents; an existing one is kept and
// same-named files in it are overwritten). Sub-folders are copied by recursion and regular
// files copied; symbolic links and other special entries are neither copied nor followed, so
// nothing outside the source tree is reached. The first failure ends the copy and leaves what
// was copied. Errors: "Source directory does not exist: <source>", "Source path is not a
// directory: <source>", "Failed to create target directory: <cause>", "Failed to read
// directory: <cause>", "Failed to read directory entry: <cause>", "Failed to copy file: <cause>".
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace nuvra::storage
