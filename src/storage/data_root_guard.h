// A data directory that stays gone once it is removed under a running process: the storage
// helpers that make files or folders (database files, lock files, audit lines, atomic writes)
// refuse to make anything below it again.
#pragma once

#include <filesystem>
#include <optional>

#include "utils/error.h"

namespace nuvra::storage {

// From now on nothing below `root` is made while `root` is missing, is another folder than the
// one found now, or has lost `sentinel` (a file below it, when it is there now): a removal in
// progress takes the sentinel before it can take the folder. For a process that must stop, not
// start afresh, when its data directory is removed under it. Databases below `root` are then
// opened without being created.
void never_recreate_data_root(const std::filesystem::path& root,
                              const std::optional<std::filesystem::path>& sentinel = std::nullopt);

// "data_directory_missing: <root> is gone" when `path` lies below the kept root and the root is
// gone as above; every storage helper asks before it makes a file or the folders of a path.
Status check_data_root(const std::filesystem::path& path);

// Whether `path` lies below the kept root (false when none is kept).
bool below_kept_data_root(const std::filesystem::path& path);

}  // namespace nuvra::storage
