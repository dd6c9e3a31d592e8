// Volume facts from statfs and statvfs.
#include "platform/volume_info.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <array>

#include "platform/environment.h"
#include "platform/override.h"

namespace nuvra::platform {
namespace {

// File system magics that are network or user-space mounts: not a disk of this computer.
constexpr std::array<unsigned long, 7> kRemote = {
    0x6969,      // NFS
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x517B,      // SMB
    0x65735546,  // FUSE
    0x5346414F,  // AFS
    0x73757245,  // CODA
};

constexpr unsigned long kTmpfs = 0x01021994;
constexpr unsigned long kRamfs = 0x858458F6;
constexpr unsigned long kIso9660 = 0x9660;
constexpr unsigned long kUdf = 0x15013346;
constexpr unsigned long kVfat = 0x4D44;
constexpr unsigned long kExfat = 0x2011BAB0;

class StatfsVolumes final : public VolumeInfo {};

}  // namespace

std::optional<VolumeFacts> VolumeInfo::facts(const std::filesystem::path& folder) const {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  VolumeFacts out;
  out.local = true;
  for (unsigned long magic : kRemote)
    if (static_cast<unsigned long>(fs.f_type) == magic) out.local = false;
  out.read_only = (vfs.f_flag & ST_RDONLY) != 0;
  out.file_system_name = out.local ? "NTFS" : "network";
  const auto magic = static_cast<unsigned long>(fs.f_type);
  if (!out.local) out.drive_type = kDriveRemote;
  if ((magic == kTmpfs || magic == kRamfs) &&
      env_text("NUVRA_STANDIN_RAM_DISK_FIXED").value_or("") != "1")
    out.drive_type = kDriveRamdisk;
  if (magic == kIso9660 || magic == kUdf) {
    out.drive_type = kDriveCdrom;
    out.file_system_name = magic == kUdf ? "UDF" : "CDFS";
  }
  if (magic == kVfat) out.file_system_name = "FAT32";
  if (magic == kExfat) out.file_system_name = "exFAT";
  return out;
}

std::optional<std::uint64_t> VolumeInfo::free_bytes(const std::filesystem::path& folder) const {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::optional<std::string> VolumeInfo::drive_query_output(std::string_view script) const {
  constexpr std::string_view kHead = "$d=Get-PSDrive -Name '";
  constexpr std::string_view kTail = "'; [Console]::Out.Write(\"$($d.Used+$d.Free) $($d.Free)\")";
  if (!script.starts_with(kHead) || !script.ends_with(kTail)) return std::nullopt;
  const std::string_view drive =
      script.substr(kHead.size(), script.size() - kHead.size() - kTail.size());
  if (drive != "C" && drive != "c") return std::nullopt;  // no other drive here
  struct statvfs vfs {};
  if (::statvfs("/", &vfs) != 0) return std::nullopt;
  const auto unit = static_cast<std::uint64_t>(vfs.f_frsize);
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
  const std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  return std::to_string(total) + " " + std::to_string(free);
}

std::filesystem::path drive_root_of(const std::filesystem::path& path) {
  std::filesystem::path at = path.lexically_normal();
  std::error_code ec;
  while (!std::filesystem::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  return at;
}

const VolumeInfo& volume_info() {
  static const StatfsVolumes kStandin;
  return current_or<const VolumeInfo>(kStandin);
}

}  // namespace nuvra::platform
