// Opens relative to an open folder that cannot leave it (NtCreateFile with a root directory
// handle and OBJ_DONT_REPARSE; stand-in: openat2 resolving beneath the folder, through no
// symbolic or magic link and across no mount), file identity from statx (device as the volume
// serial, inode as the 128-bit file id), and the folder-relative rename, delete and final path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_handle.h"

namespace nuvra::platform {

enum class RelativeAccess { kAttributes, kRead, kWrite, kReadWrite };
enum class RelativeKind { kAny, kDirectory, kFile };

struct RelativeOpen {
  RelativeAccess access = RelativeAccess::kAttributes;
  RelativeKind kind = RelativeKind::kAny;
  bool create = false;  // FILE_CREATE: the name must not exist
  bool append = false;
  bool same_mount = true;  // a mount met on the way is refused (the walk to a root allows it)
  mode_t mode = 0600;
};

// One name below `folder`. A link, a mount or a name that would climb out is refused with
// permission denied (a link at the end is not followed either).
IoResult<FileHandle> open_relative(const FileHandle& folder, std::string_view name,
                                   const RelativeOpen& how);
// The root of the file system, for walking down to a confined root one name at a time.
IoResult<FileHandle> open_file_system_root();
// A new folder `name` below `folder`; already exists when the name is taken.
IoStatus make_directory_relative(const FileHandle& folder, std::string_view name);

struct EntryStatus {
  FileIdentity identity;  // volume serial and file id; links as Windows counts them
  bool is_directory = false;
  bool is_reparse_point = false;
  bool read_only = false;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::int64_t created_ns = 0;
  std::int64_t accessed_ns = 0;
  std::int64_t written_ns = 0;
};
IoResult<EntryStatus> entry_status(const FileHandle& handle);

// FileRenameInformation without replace (renameat2 RENAME_NOREPLACE).
IoStatus rename_relative(const FileHandle& from_folder, std::string_view from_name,
                         const FileHandle& to_folder, std::string_view to_name);
// Swaps two names atomically (renameat2 RENAME_EXCHANGE).
IoStatus exchange_relative(const FileHandle& a_folder, std::string_view a_name,
                           const FileHandle& b_folder, std::string_view b_name);
// Deletes a file name below `folder` (never a folder).
IoStatus unlink_relative(const FileHandle& folder, std::string_view name);
// GetFinalPathNameByHandleW in the volume-GUID form, into 32,768 UTF-16 units; a result of 0
// or of 32,768 units or more fails. Stand-in: the path the kernel resolved for the handle
// (/proc/self/fd/N), through no link, its root "/" standing for the volume's name.
inline constexpr std::size_t kFinalPathUnits = 32'768;
IoResult<std::string> final_volume_path(const FileHandle& handle);
// A path as final_volume_path gives it, opened from the volume's root through no link, not
// following one at the end (the link itself comes back); for its identity and attributes.
IoResult<FileHandle> open_final_path(std::string_view path);
// ReOpenFile: a new handle with other access on the object an open handle names, reached by
// the handle and not by any path (stand-in: its /proc/self/fd entry, the same object proved).
IoResult<FileHandle> reopen_file(const FileHandle& handle, RelativeAccess access);
// UTF-16 units of a UTF-8 text: one per character, two for a character of four bytes.
std::size_t utf16_units(std::string_view text);
// SetFileTime of the last-access and last-write times; a negative value leaves a time as it is.
IoStatus set_file_times(const FileHandle& handle, std::int64_t accessed_ns,
                        std::int64_t written_ns);

struct VolumeSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t available = 0;
};
// GetDiskFreeSpaceExW of a folder path (statvfs).
IoResult<VolumeSpace> disk_free_space(std::string_view folder_path);

}  // namespace nuvra::platform
