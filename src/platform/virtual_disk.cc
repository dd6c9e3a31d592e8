/*
 * Opens a VHDX file read-only and fills a VirtualDiskInfo from its metadata, without reading block
 * data or looking for a parent. VirtualDisk::open walks the file in order: the identifier at 0,
 * the two headers, the two region tables, then the metadata region that a region table points to.
 * Reads go through read_at, which delivers a full buffer or fails, and le decodes the numbers.
 * Headers and region tables must also pass crc32c. After the file is open, a failed read or check
 * ends in the same not_vhdx error, and a disk is returned only once its five metadata items were
 * found.
 */
#include "platform/virtual_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

namespace nuvra::platform {

namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

using Guid = std::array<std::uint8_t, 16>;

// A GUID as the format stores it: the first three fields little-endian.
constexpr Guid guid(std::uint32_t a, std::uint16_t b, std::uint16_t c,
                    std::array<std::uint8_t, 8> d) {
  // The first fields are stored lowest byte first, so 0x8B7CA206 becomes 06 A2 7C 8B, while the
  // last eight bytes keep their order. Constants in this form can be compared with file bytes by
  // memcmp.
  return Guid{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8),
              static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 24),
              static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(b >> 8),
              static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
              d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
}

constexpr Guid kMetadataRegion =
    guid(0x8B7CA206, 0x4790, 0x4B9A, {0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E});
constexpr Guid kFileParameters =
    guid(0xCAA16737, 0xFA36, 0x4D43, {0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B});
constexpr Guid kVirtualDiskSize =
    guid(0x2FA54224, 0xCD1B, 0x4876, {0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8});
constexpr Guid kVirtualDiskId =
    guid(0xBECA12AB, 0xB2E6, 0x4523, {0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46});
constexpr Guid kLogicalSectorSize =
    guid(0x8141BF1D, 0xA96F, 0x4709, {0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F});
constexpr Guid kPhysicalSectorSize =
    guid(0xCDA348C7, 0x445D, 0x4471, {0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56});

// Reads n bytes, at most 8, as a little-endian number, starting from the highest: 00 02 gives 2,
// then 2 * 256 + 0 = 512. The caller must have checked that n bytes are there.
std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

// The size of `out` is the length wanted. pread may return less, so the loop goes on from `done`;
// an end of file before the buffer is full counts as failure.
bool read_at(int fd, std::uint64_t offset, std::vector<std::uint8_t>& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The block is valid when its CRC-32C, computed with the checksum field zeroed, matches.
bool checksum_holds(std::vector<std::uint8_t> block, std::size_t field) {
  // The stored value is read before its field is zeroed. The block is a copy, so the caller's
  // bytes keep their checksum.
  const auto stored = static_cast<std::uint32_t>(le(block.data() + field, 4));
  std::memset(block.data() + field, 0, 4);
  return crc32c(block.data(), block.size()) == stored;
}

std::unexpected<IoError> not_vhdx() { return io_fail(IoError::os(kErrorNotVirtualDisk)); }

}  // namespace

// Works bytewise with a table built once, on first use. An entry is its index after eight shift
// steps: 0x80 shifts down to 1 in seven, and the eighth leaves 0x82F63B78. Empty input gives 0, as
// the two inversions cancel out.
std::uint32_t crc32c(const std::uint8_t* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

IoResult<VirtualDisk> VirtualDisk::open(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return io_fail_errno(errno);
  VirtualDisk disk;
  disk.file_ = FileHandle(fd);

  std::vector<std::uint8_t> ident(8);
  if (!read_at(fd, 0, ident) || std::memcmp(ident.data(), "vhdxfile", 8) != 0) return not_vhdx();

  // Of the two headers, the valid one with the higher sequence number is current.
  std::optional<std::uint64_t> sequence;
  for (const std::uint64_t at : {64 * kKiB, 128 * kKiB}) {
    std::vector<std::uint8_t> header(4 * kKiB);
    // A damaged copy is skipped rather than refused, so one valid header is enough.
    if (!read_at(fd, at, header) || std::memcmp(header.data(), "head", 4) != 0 ||
        !checksum_holds(header, 4))
      continue;
    const std::uint64_t seq = le(header.data() + 8, 8);
    const auto version = static_cast<std::uint16_t>(le(header.data() + 66, 2));
    if (version != 1) continue;
    if (!sequence || seq > *sequence) sequence = seq;
  }
  if (!sequence) return not_vhdx();

  std::optional<std::pair<std::uint64_t, std::uint32_t>> metadata;
  // The second table is a fallback, read only if the first is damaged or lists no metadata region.
  for (const std::uint64_t at : {192 * kKiB, 256 * kKiB}) {
    std::vector<std::uint8_t> table(64 * kKiB);
    if (!read_at(fd, at, table) || std::memcmp(table.data(), "regi", 4) != 0 ||
        !checksum_holds(table, 4))
      continue;
    const auto count = static_cast<std::uint32_t>(le(table.data() + 8, 4));
    // This bound keeps the entries inside the buffer: 16 + 32 * 2047 = 65520, within the 65536
    // bytes read.
    if (count > 2047) continue;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint8_t* e = table.data() + 16 + 32 * k;
      if (std::memcmp(e, kMetadataRegion.data(), 16) == 0)
        metadata = {le(e + 16, 8), static_cast<std::uint32_t>(le(e + 24, 4))};
    }
    if (metadata) break;
  }
  if (!metadata || metadata->first % kMiB != 0 || metadata->second < 64 * kKiB ||
      metadata->second > 16 * kMiB)
    return not_vhdx();

  // The size comes from the file, and the 16 MiB limit above caps this allocation.
  std::vector<std::uint8_t> region(metadata->second);
  if (!read_at(fd, metadata->first, region) || std::memcmp(region.data(), "metadata", 8) != 0)
    return not_vhdx();
  const auto entries = static_cast<std::uint16_t>(le(region.data() + 10, 2));
  // The 64 KiB minimum for the region matches this bound: 32 + 32 * 2047 = 65536, so the last
  // entry still fits.
  if (entries > 2047) return not_vhdx();
  std::optional<std::uint32_t> flags;
  bool have_size = false, have_logical = false, have_physical = false, have_id = false;
  for (std::uint16_t k = 0; k < entries; ++k) {
    const std::uint8_t* e = region.data() + 32 + 32 * static_cast<std::size_t>(k);
    const auto offset = static_cast<std::uint32_t>(le(e + 16, 4));
    const auto length = static_cast<std::uint32_t>(le(e + 20, 4));
    // Added in 64 bits, since 0x10000 + 0xFFFF0000 would wrap to 0 in 32 bits and pass. The lower
    // bound keeps items clear of the entry table.
    if (offset < 64 * kKiB || std::uint64_t{offset} + length > region.size()) return not_vhdx();
    const std::uint8_t* item = region.data() + offset;
    // The length is part of the match, so the reads below stay within the item. A known item that
    // is too short counts as absent.
    const auto is = [&](const Guid& g, std::uint32_t need) {
      return std::memcmp(e, g.data(), 16) == 0 && length >= need;
    };
    if (is(kFileParameters, 8)) {
      disk.info_.block_size = static_cast<std::uint32_t>(le(item, 4));
      // Bit 1 is tested before bit 0 further down, so flags of 3 give a differencing disk.
      flags = static_cast<std::uint32_t>(le(item + 4, 4));
    } else if (is(kVirtualDiskSize, 8)) {
      disk.info_.virtual_size = le(item, 8);
      have_size = true;
    } else if (is(kLogicalSectorSize, 4)) {
      disk.info_.logical_sector_size = static_cast<std::uint32_t>(le(item, 4));
      have_logical = true;
    } else if (is(kPhysicalSectorSize, 4)) {
      disk.info_.physical_sector_size = static_cast<std::uint32_t>(le(item, 4));
      have_physical = true;
    } else if (is(kVirtualDiskId, 16)) {
      std::memcpy(disk.info_.disk_id.data(), item, 16);
      have_id = true;
    }
  }
  if (!flags || !have_size || !have_logical || !have_physical || !have_id) return not_vhdx();
  // Bit 0: blocks stay allocated (a fixed disk); bit 1: the disk has a parent.
  disk.info_.provider_subtype = (*flags & 2)   ? kVhdSubtypeDifferencing
                                : (*flags & 1) ? kVhdSubtypeFixed
                                               : kVhdSubtypeDynamic;
  return disk;
}

}  // namespace nuvra::platform
