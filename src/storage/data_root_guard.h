// A data directory that stays gone once it is removed under a running process: the storage
// helpers that make folders (database files, lock files) refuse to make it again.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::storage {

// From now on nothing below `root` is made while `root` itself is missing. For a process that
// must stop, not start afresh, when its data directory is removed under it.
void never_recreate_data_root(const std::filesystem::path& root);

// "data_directory_missing: <root> is gone" when `path` lies below the kept root and the root
// is missing; every storage helper asks before it makes the folders of a path.
Status check_data_root(const std::filesystem::path& path);

}  // namespace nuvra::storage
