// File-system facilities with Windows security meaning: reparse-point inspection and folders
// that only the current user may open.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::platform {

struct EntryInfo {
  bool is_directory = false;
  bool is_reparse_point = false;  // stand-in: a symbolic link
};

// The entry's own metadata, links not followed. Error: the system error text.
Result<EntryInfo> read_entry_no_follow(const std::filesystem::path& path);

// Creates one folder that grants access to the current user only (stand-in for the user-only
// security descriptor: mode 0700). Returns false when something already exists at `path`,
// which the caller must then inspect. Error: the system error text.
Result<bool> create_user_only_directory(const std::filesystem::path& path);

// The absolute path with every link and "." or ".." resolved (stand-in for the extended-length
// final path: realpath). The path must exist. Error: the system error text.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Swaps two existing entries in one step (renameat2 with RENAME_EXCHANGE), so neither name is
// ever missing. Error: the system error text (also where the file system cannot swap).
Status exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace nuvra::platform
