// Volume facts from the mount table, sysfs, statfs and statvfs.
#include "platform/volume_info.h"

#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/environment.h"
#include "platform/override.h"
#include "utils/paths.h"
#include "utils/text.h"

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

// These magics matter only when no mount table entry was found for the folder.
constexpr unsigned long kTmpfs = 0x01021994;
constexpr unsigned long kRamfs = 0x858458F6;
constexpr unsigned long kIso9660 = 0x9660;
constexpr unsigned long kUdf = 0x15013346;
constexpr unsigned long kVfat = 0x4D44;
constexpr unsigned long kExfat = 0x2011BAB0;

// Adds nothing to VolumeInfo; it gives volume_info a concrete type for its default instance.
class StatfsVolumes final : public VolumeInfo {};

// Kernel file system types whose files live on another machine.
constexpr std::string_view kNetworkTypes[] = {
    "nfs",         "nfs4",      "cifs",        "smb3",        "smbfs",          "smb2",
    "ncpfs",       "afs",       "coda",        "9p",          "ceph",           "glusterfs",
    "lustre",      "orangefs",  "sshfs",       "davfs",       "fuse.sshfs",     "fuse.glusterfs",
    "fuse.cephfs", "fuse.s3fs", "fuse.rclone", "fuse.davfs2", "fuse.curlftpfs",
};

// What kind of file system a mount is, by its type's name or its statfs magic.
enum class Kind { kDisk, kRemote, kRam, kCdrom, kUdf, kFat, kExfat };

// Names are compared exactly, and a type not listed, such as ext4, counts as a disk. "fuseblk"
// gets there too, because it is neither "fuse" nor begins with "fuse.".
Kind kind_of_type(std::string_view type) {
  // Any other user-space mount is not a disk of this computer either, unless it serves a block
  // device of its own (fuseblk: NTFS-3G and the like).
  if (is_network_file_system(type) || type == "fuse" || type.starts_with("fuse."))
    return Kind::kRemote;
  if (type == "tmpfs" || type == "ramfs") return Kind::kRam;
  if (type == "iso9660") return Kind::kCdrom;
  if (type == "udf") return Kind::kUdf;
  if (type == "vfat" || type == "msdos") return Kind::kFat;
  if (type == "exfat") return Kind::kExfat;
  return Kind::kDisk;
}

// Coarser than the type name: one FUSE magic serves the different FUSE file systems, so fuseblk
// can't be told apart here. That is why facts prefers the mount table.
Kind kind_of_magic(unsigned long magic) {
  if (std::find(kRemote.begin(), kRemote.end(), magic) != kRemote.end()) return Kind::kRemote;
  if (magic == kTmpfs || magic == kRamfs) return Kind::kRam;
  if (magic == kIso9660) return Kind::kCdrom;
  if (magic == kUdf) return Kind::kUdf;
  if (magic == kVfat) return Kind::kFat;
  if (magic == kExfat) return Kind::kExfat;
  return Kind::kDisk;
}

// "\040" and the other octal escapes of a mount table field.
std::string unescape_mount_field(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three octal digits after the backslash: in "/mnt/My\040Disk" they give 0 *
    // 64 + 4 * 8 + 0 = 32, a space. A backslash without them is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// Runs of spaces separate fields without making empty ones. The results are views into `line`, so
// its text must outlive them.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

// Compares whole options between commas, so "ro" is not found in "rw,errors=remount-ro".
bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const std::size_t comma = std::min(options.find(','), options.size());
    if (options.substr(0, comma) == wanted) return true;
    // The last option has no comma after it; the minimum keeps the cut within the text and ends
    // the loop.
    options.remove_prefix(std::min(comma + 1, options.size()));
  }
  return false;
}

// The whole text must be decimal digits that fit 32 bits. Empty text, a sign, trailing characters
// or an overflow give no number.
std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t v = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Reads to the end of the stream instead of asking for a size, because files in /proc and sysfs
// don't report a useful one. An empty file gives an empty string, which differs from the nullopt
// of one that can't be opened.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sysfs folder of a block device, its disk's when it is a partition, that holds
// "removable".
std::optional<bool> removable_at(const std::filesystem::path& device) {
  std::error_code ec;
  // The sysfs entry is a link. Resolving 8:1, for example, can lead to a folder ending in
  // block/sda/sda1, whose parent is then the disk itself.
  const std::filesystem::path real = std::filesystem::canonical(device, ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::path& at : {real, real.parent_path()}) {
    // Sysfs ends the value with a newline, hence the trim before comparing.
    if (auto flag = read_text_file(at / "removable")) return trim(*flag) == "1";
    // Only a partition has this file. For a whole disk the parent folder is not its device, so the
    // search stops there.
    if (!std::filesystem::exists(at / "partition", ec)) break;
  }
  return std::nullopt;
}

}  // namespace

bool is_network_file_system(std::string_view type) {
  return std::find(std::begin(kNetworkTypes), std::end(kNetworkTypes), type) !=
         std::end(kNetworkTypes);
}

// Keeps the table's order and skips a line it can't read instead of giving up on the rest. In "36
// 25 8:1 / /data rw shared:1 - ext4 /dev/sda1 rw" the device is field 2, the mount point field 4
// and its options field 5, and the type and source follow the dash.
std::vector<MountEntry> parse_mount_table(std::string_view mountinfo) {
  std::vector<MountEntry> out;
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, end);
    // The last line may lack its newline; the minimum then removes just what is left.
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto fields = split_fields(line);
    // The number of optional fields varies, so the fields after them are found from the dash and
    // not by a fixed index.
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 ||
        fields.end() - dash < 3)
      continue;
    const std::string_view device = fields[2];
    const std::size_t colon = device.find(':');
    if (colon == std::string_view::npos) continue;
    const auto major = number(device.substr(0, colon));
    const auto minor = number(device.substr(colon + 1));
    if (!major || !minor) continue;
    MountEntry entry;
    entry.mount_point = unescape_mount_field(fields[4]);
    entry.file_system_type = unescape_mount_field(dash[1]);
    entry.source = unescape_mount_field(dash[2]);
    entry.major = *major;
    entry.minor = *minor;
    // A mount can be read-only by its own options or by those of the file system beneath it, and
    // either one is enough. The latter may be absent from the line, so their presence is checked
    // first.
    entry.read_only =
        has_option(fields[5], "ro") || (fields.end() - dash >= 4 && has_option(dash[3], "ro"));
    if (!entry.mount_point.is_absolute()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

// Picks the innermost mount: with "/" and "/data" in the table, "/data/x" belongs to "/data".
// `points` has one element per table entry in the same order, so the index found there also fits
// the table.
std::optional<MountEntry> mount_holding(const std::vector<MountEntry>& table,
                                        const std::filesystem::path& path) {
  std::vector<std::filesystem::path> points;
  points.reserve(table.size());
  for (const MountEntry& entry : table) points.push_back(entry.mount_point);
  const auto deepest = find_deepest_base_path(points, path);
  if (!deepest) return std::nullopt;
  return table[deepest->index];
}

std::optional<bool> block_device_removable(const std::filesystem::path& sysfs_root,
                                           std::uint32_t major, std::uint32_t minor,
                                           std::string_view source) {
  // An answer of false is still an answer and ends the search; the name is tried only when the
  // number leads to no "removable" file.
  if (auto flag = removable_at(sysfs_root / "dev" / "block" /
                               (std::to_string(major) + ":" + std::to_string(minor))))
    return flag;
  // Devices without a number of their own (btrfs reports an anonymous one) by their name.
  if (!source.starts_with("/dev/")) return std::nullopt;
  std::error_code ec;
  // Resolves links such as those in /dev/mapper to the kernel's device name, for instance dm-0,
  // which is what class/block lists. If that fails, the name is used as given.
  std::filesystem::path node = std::filesystem::canonical(std::filesystem::path(source), ec);
  if (ec) node = std::filesystem::path(source);
  return removable_at(sysfs_root / "class" / "block" / node.filename());
}

// The environment can name another table; otherwise the kernel's table for this process is read.
std::filesystem::path VolumeInfo::mount_table_path() const {
  return env_text("NUVRA_STANDIN_MOUNT_TABLE").value_or("/proc/self/mountinfo");
}

std::filesystem::path VolumeInfo::sysfs_root() const {
  return env_text("NUVRA_STANDIN_SYSFS_ROOT").value_or("/sys");
}

// Combines three sources: statfs for the magic, statvfs for the read-only flag, and the mount
// table for the type and device. If either system call fails, as for a folder that does not exist,
// there are no facts.
std::optional<VolumeFacts> VolumeInfo::facts(const std::filesystem::path& folder) const {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  std::optional<MountEntry> mount;
  if (auto table = read_text_file(mount_table_path())) {
    std::error_code ec;
    // Mount points are real paths, so links are resolved first. Otherwise a link in the home
    // folder to a USB disk would be matched with the mount that holds the link.
    std::filesystem::path where = std::filesystem::canonical(folder, ec);
    if (ec) where = folder.lexically_normal();
    mount = mount_holding(parse_mount_table(*table), where);
  }
  const Kind kind = mount ? kind_of_type(mount->file_system_type)
                          : kind_of_magic(static_cast<unsigned long>(fs.f_type));
  VolumeFacts out;
  out.local = kind != Kind::kRemote;
  out.read_only = (vfs.f_flag & ST_RDONLY) != 0 || (mount && mount->read_only);
  // The name is a Windows one for callers that expect it. Disks and RAM mounts keep "NTFS", and
  // the cases below replace it for optical and FAT media.
  out.file_system_name = out.local ? "NTFS" : "network";
  switch (kind) {
    case Kind::kRemote:
      out.drive_type = kDriveRemote;
      break;
    case Kind::kRam:
      // With the variable set to "1", a RAM mount keeps the drive type that VolumeFacts starts
      // with, as plain disks do.
      if (env_text("NUVRA_STANDIN_RAM_DISK_FIXED").value_or("") != "1")
        out.drive_type = kDriveRamdisk;
      break;
    case Kind::kCdrom:
      out.drive_type = kDriveCdrom;
      out.file_system_name = "CDFS";
      break;
    case Kind::kUdf:
      out.drive_type = kDriveCdrom;
      out.file_system_name = "UDF";
      break;
    case Kind::kFat:
      out.file_system_name = "FAT32";
      break;
    case Kind::kExfat:
      out.file_system_name = "exFAT";
      break;
    case Kind::kDisk:
      break;
  }
  // Asked last, and only for a volume still counted as fixed whose mount is known, since the
  // device number comes from the mount entry. If sysfs has no answer, the drive stays fixed.
  if (out.drive_type == kDriveFixed && mount &&
      block_device_removable(sysfs_root(), mount->major, mount->minor, mount->source)
          .value_or(false))
    out.drive_type = kDriveRemovable;
  return out;
}

std::optional<std::uint64_t> VolumeInfo::free_bytes(const std::filesystem::path& folder) const {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  // Read after statvfs has succeeded, so a missing folder gives nullopt with or without the
  // override. Text that is not a complete number is ignored and the real figure is used.
  if (const auto given = env_text("NUVRA_STANDIN_VOLUME_FREE_BYTES")) {
    std::uint64_t bytes = 0;
    const char* end = given->data() + given->size();
    const auto [at, ec] = std::from_chars(given->data(), end, bytes);
    if (ec == std::errc{} && at == end && !given->empty()) return bytes;
  }
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize. Both are widened
  // first, as 2,000,000 * 4096 already exceeds 32 bits.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

// Answers one fixed PowerShell query without running it: the script must match the head and tail
// exactly, with only the drive name between them. Drive C is taken as the file system at "/".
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
  // Total first, then free, as the script prints them: 100 blocks with 40 available at 4096 bytes
  // give "409600 163840".
  return std::to_string(total) + " " + std::to_string(free);
}

// Gives the nearest existing ancestor, or the path itself if it exists: "/data/new/a" becomes
// "/data" when "new" is missing. The walk ends at "/" at the latest; a relative path of which
// nothing exists ends up empty.
std::filesystem::path drive_root_of(const std::filesystem::path& path) {
  std::filesystem::path at = path.lexically_normal();
  std::error_code ec;
  while (!std::filesystem::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  return at;
}

// Returns a reference, so the default instance is static and lives as long as the program.
const VolumeInfo& volume_info() {
  static const StatfsVolumes kStandin;
  return current_or<const VolumeInfo>(kStandin);
}

}  // namespace nuvra::platform
