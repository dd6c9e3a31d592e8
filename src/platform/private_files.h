// Files and folders only the current user may open: the stand-in for the owner-only security
// of secret files (folders 0700, files 0600). Every secret writer and reader goes through
// these, so wider modes left by earlier versions are tightened in one place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "utils/error.h"

namespace nuvra::platform {

// Creates the folder and its missing parents, each new one 0700, and tightens the folder
// itself to 0700 when it is wider; a link to a folder is used as it is. Error: the system error
// text ("Not a directory" for a file). `changed`, when given, is set when a folder was created
// or the folder was tightened: only then may folders above it still be wider.
Status ensure_private_directory(const std::filesystem::path& dir, bool* changed = nullptr);

// Removes the group and other permissions of an existing file or folder of ours (not following
// a link); a missing entry is no error. Error: the system error text.
Status restrict_to_user(const std::filesystem::path& path);

// Creates a new file, 0600, refusing an existing one and a link at the path.
Result<FileHandle> create_private_file(const std::filesystem::path& path);
// Writes every byte and flushes the file to the disk.
Status write_all_and_sync(const FileHandle& file, std::string_view bytes);
// Flushes a folder's entries (after a rename into it).
Status sync_directory(const std::filesystem::path& dir);

// The whole content of a regular file, links not followed; nothing when it does not exist. A
// file of ours that is open to group or others is tightened to 0600 first.
Result<std::optional<std::string>> read_private_file(const std::filesystem::path& path);

// Writes `bytes` to "<name>.<uuid>.tmp" beside `target` (0600, flushed) and renames it over
// the target, then flushes the folder; the temporary file is removed on failure.
Status write_private_file_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace nuvra::platform
