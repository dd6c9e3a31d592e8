// Facts about the volume a folder is on. The callers expect Windows volumes (NTFS, ReFS); here
// a local disk file system stands for NTFS, and network or FUSE mounts are not local. The mount
// that holds a folder comes from the mount table (/proc/self/mountinfo) with its file system
// type; a block device that sysfs calls removable is a removable drive. A RAM file system
// (tmpfs, ramfs) is a RAM disk, unless NUVRA_STANDIN_RAM_DISK_FIXED is "1": then it is a fixed
// disk, for tests whose temporary folder may live on one and that need a disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::platform {

// GetDriveTypeW's answers.
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;
inline constexpr std::uint32_t kDriveCdrom = 5;
inline constexpr std::uint32_t kDriveRamdisk = 6;

struct VolumeFacts {
  std::string file_system_name;  // "NTFS" for a local disk here, "FAT32" and "exFAT" as they are
  bool local = false;            // on a disk connected to this computer
  bool read_only = false;
  std::uint32_t drive_type = kDriveFixed;  // remote mounts, RAM and CD file systems as such
};

// The drive root a path is on, for asking about its drive. Stand-in: the path's nearest folder
// that exists (the mount that holds it), as a drive root always exists.
std::filesystem::path drive_root_of(const std::filesystem::path& path);

// One line of the mount table.
struct MountEntry {
  std::filesystem::path mount_point;
  std::string file_system_type;  // "ext4", "nfs4", "fuse.sshfs", ...
  std::string source;            // "/dev/sdb1", "server:/export", ...
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool read_only = false;  // "ro" among the mount's or the file system's options
};
// The lines of /proc/<pid>/mountinfo that parse; octal escapes (a space is "\040") decoded.
std::vector<MountEntry> parse_mount_table(std::string_view mountinfo);
// The mount that holds `path` (give it canonical): the deepest mount point above it, the later
// line when one point is mounted over.
std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& table,
                                        const std::filesystem::path& path);
// File systems whose files live on another machine: NFS, SMB and CIFS, SSHFS, 9P, AFS, Ceph...
bool is_network_file_system(std::string_view type);
// Whether sysfs (its root given) calls the block device removable; a partition answers for its
// disk. Nothing when sysfs does not know the device.
std::optional<bool> block_device_removable(const std::filesystem::path& sysfs_root,
                                           std::uint32_t major, std::uint32_t minor,
                                           std::string_view source = {});

class VolumeInfo {
 public:
  virtual ~VolumeInfo() = default;
  virtual std::optional<VolumeFacts> facts(const std::filesystem::path& folder) const;
  // Where facts() reads the system's tables: NUVRA_STANDIN_MOUNT_TABLE and
  // NUVRA_STANDIN_SYSFS_ROOT when set (tests), else /proc/self/mountinfo and /sys.
  virtual std::filesystem::path mount_table_path() const;
  virtual std::filesystem::path sysfs_root() const;
  // The bytes a caller may still write on the folder's volume; NUVRA_STANDIN_VOLUME_FREE_BYTES,
  // a decimal count, stands for every volume's when set (tests whose disk may be nearly full).
  virtual std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) const;
  // Standard output of `powershell.exe -NoProfile -Command <script>` run without a console
  // window, when it exits with 0. Stand-in: only the drive query
  // "$d=Get-PSDrive -Name '<X>'; [Console]::Out.Write(...)" is answered, drive C being the
  // file system of "/", as "<used + free> <free>"; anything else fails.
  virtual std::optional<std::string> drive_query_output(std::string_view script) const;
};
// The facility in use (a ScopedOverride<const VolumeInfo> replaces it in tests).
const VolumeInfo& volume_info();

}  // namespace nuvra::platform
