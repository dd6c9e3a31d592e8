// OpenVirtualDisk and GetVirtualDiskInformation for the sandbox service's disk checks. Stand-in:
// the VHDX file is read as the published format lays it out: the file type identifier, the two
// headers (the valid one with the higher sequence number), the region table and the metadata
// region, each checked against its CRC-32C, for the provider subtype (fixed 2, dynamic 3,
// differencing 4), the virtual size, the sector sizes and the disk id.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "platform/file_handle.h"

namespace nuvra::platform {

inline constexpr std::uint32_t kVhdSubtypeFixed = 2;
inline constexpr std::uint32_t kVhdSubtypeDynamic = 3;
inline constexpr std::uint32_t kVhdSubtypeDifferencing = 4;

struct VirtualDiskInfo {
  std::uint32_t provider_subtype = 0;
  std::uint64_t virtual_size = 0;
  std::uint32_t block_size = 0;
  std::uint32_t logical_sector_size = 0;
  std::uint32_t physical_sector_size = 0;
  std::array<std::uint8_t, 16> disk_id{};
};

// An open virtual disk, for information only; it holds its file open.
class VirtualDisk {
 public:
  // OpenVirtualDisk (VHDX, no parents, information only, read-only). A file that is not a
  // well-formed VHDX gives ERROR_VIRTDISK_NOT_VIRTUAL_DISK (0xC03A0015).
  static IoResult<VirtualDisk> open(const std::filesystem::path& path);
  const VirtualDiskInfo& info() const { return info_; }

 private:
  FileHandle file_;
  VirtualDiskInfo info_;
};

inline constexpr std::uint32_t kErrorNotVirtualDisk = 0xC03A0015;

// CRC-32C (Castagnoli) as VHDX checksums use it.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t size);

}  // namespace nuvra::platform
