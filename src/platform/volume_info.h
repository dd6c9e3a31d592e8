// Facts about the volume a folder is on. The callers expect Windows volumes (NTFS, ReFS); here
// a local disk file system stands for NTFS, and network or FUSE mounts are not local. A RAM file
// system (tmpfs, ramfs) is a RAM disk, unless NUVRA_STANDIN_RAM_DISK_FIXED is "1": then it is a
// fixed disk, for tests whose temporary folder may live on one and that need a disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

class VolumeInfo {
 public:
  virtual ~VolumeInfo() = default;
  virtual std::optional<VolumeFacts> facts(const std::filesystem::path& folder) const;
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
