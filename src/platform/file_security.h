// Handle-level file security: opening a path without following a link at its end, the
// identity of an open object, its owner and access, the current user, and whole-file locks
// that wait. Stand-ins for the Windows file identity (volume serial, file index, link count),
// FILE_FLAG_OPEN_REPARSE_POINT opens, the owner and DACL of a handle and LockFileEx.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/private_files.h"
#include "utils/error.h"

namespace nuvra::platform {

// What a handle or a path (links not followed) is: the stand-in for the attribute bits.
struct ObjectInfo {
  bool is_directory = false;
  bool is_link = false;  // a name surrogate: a symbolic link
};

// Owner and access of an open object: the uid standing for the owner SID, the mode bits for
// the DACL.
struct ObjectSecurity {
  uid_t owner = 0;
  mode_t mode = 0;
};

// The path itself, for reading only (a link at the end is opened as the link). Errors are
// the system's text.
Result<FileHandle> open_no_follow(const std::filesystem::path& path);
// The path itself for reading its content; a link at the end fails (ELOOP's text).
Result<FileHandle> open_read_no_follow(const std::filesystem::path& path);
// Read and write, created (0600) when missing; a link at the end is opened as the link
// itself (for reading only), so the caller's handle check sees it.
Result<FileHandle> open_read_write_no_follow(const std::filesystem::path& path);

Result<ObjectInfo> handle_info(const FileHandle& handle);
Result<ObjectInfo> path_info_no_follow(const std::filesystem::path& path);
Result<ObjectSecurity> handle_security(const FileHandle& handle);

// The user of this process (its token's user): the effective uid.
uid_t current_user();
// The uid that stands for LocalSystem and the built-in Administrators.
inline constexpr uid_t kSystemUser = 0;

// An exclusive lock of the whole file on this handle (open file description locks, so two
// handles of one process exclude each other too); waits until it is granted.
Status lock_whole_file_exclusive(const FileHandle& handle);
Status unlock_whole_file(const FileHandle& handle);

}  // namespace nuvra::platform
