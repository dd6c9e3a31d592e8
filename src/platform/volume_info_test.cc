// Volume facts from a mount table and sysfs: network file systems, removable disks and their
// partitions, mounts over mounts and escaped names, from fixtures and from this machine's own
// tables.
#include "platform/volume_info.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/override.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::TempDir;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The system's tables replaced by files of the test's own.
class FixtureVolumes final : public VolumeInfo {
 public:
  FixtureVolumes(fs::path mount_table, fs::path sysfs)
      : mount_table_(std::move(mount_table)), sysfs_(std::move(sysfs)) {}
  fs::path mount_table_path() const override { return mount_table_; }
  fs::path sysfs_root() const override { return sysfs_; }

 private:
  fs::path mount_table_;
  fs::path sysfs_;
};

// A disk in sysfs with its partitions, reached the way the kernel lays it out: the numbers
// under dev/block and the name under class/block both lead to the device's folder.
void add_disk(const fs::path& sysfs, const std::string& disk, const std::string& numbers,
              bool removable, const std::vector<std::pair<std::string, std::string>>& parts) {
  const fs::path dir = sysfs / "devices" / "virtual" / "block" / disk;
  nuvra::testing::write_file(dir / "removable", removable ? "1\n" : "0\n");
  fs::create_directories(sysfs / "dev" / "block");
  fs::create_directories(sysfs / "class" / "block");
  fs::create_directory_symlink(dir, sysfs / "dev" / "block" / numbers);
  fs::create_directory_symlink(dir, sysfs / "class" / "block" / disk);
  for (const auto& [name, part_numbers] : parts) {
    nuvra::testing::write_file(dir / name / "partition", "1\n");
    fs::create_directory_symlink(dir / name, sysfs / "dev" / "block" / part_numbers);
    fs::create_directory_symlink(dir / name, sysfs / "class" / "block" / name);
  }
}

TEST(VolumeFactsTest, MountTableAndSysfsDecideTheDrive) {
  TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  const fs::path sysfs = base / "sys";
  add_disk(sysfs, "sda", "8:0", false, {{"sda2", "8:2"}});
  add_disk(sysfs, "sdb", "8:16", true, {{"sdb1", "8:17"}});
  add_disk(sysfs, "sdc", "8:32", true, {});
  const char* folders[] = {
      "disk",  "nfs",  "smb", "ssh",   "nine",      "usb stick", "usb stick/inner",
      "whole", "over", "ro",  "btrfs", "plainfuse", "unlisted"};
  for (const char* f : folders) fs::create_directories(base / f);
  const std::string b = base.string();
  const std::string table =
      "1 0 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "20 1 8:2 / " +
      b +
      "/disk rw shared:2 - ext4 /dev/sda2 rw\n"
      "21 1 0:50 / " +
      b +
      "/nfs rw - nfs4 server:/export rw,vers=4.2\n"
      "22 1 0:51 / " +
      b +
      "/smb rw - cifs //server/share rw\n"
      "23 1 0:52 / " +
      b +
      "/ssh rw,nosuid - fuse.sshfs user@host:/home rw\n"
      "24 1 0:53 / " +
      b +
      "/nine rw - 9p hostshare rw,trans=virtio\n"
      "25 1 8:17 / " +
      b +
      "/usb\\040stick rw - vfat /dev/sdb1 rw\n"
      "26 1 8:32 / " +
      b +
      "/whole rw - ext4 /dev/sdc rw\n"
      "27 1 0:54 / " +
      b +
      "/over rw - nfs server:/old rw\n"
      "28 27 8:2 / " +
      b +
      "/over rw - ext4 /dev/sda2 rw\n"
      "29 1 8:2 / " +
      b +
      "/ro ro,relatime - ext4 /dev/sda2 rw\n"
      "30 1 0:55 / " +
      b +
      "/btrfs rw - btrfs /dev/sdc rw,subvol=/\n"
      "31 1 0:56 / " +
      b +
      "/plainfuse rw - fuse somefs rw\n"
      "a line that is no mount\n";
  nuvra::testing::write_file(base / "mountinfo", table);
  FixtureVolumes fixture(base / "mountinfo", sysfs);
  ScopedOverride<const VolumeInfo> seam(fixture);
  const struct {
    const char* folder;
    bool local;
    std::uint32_t drive_type;
    const char* file_system;
    bool read_only;
  } cases[] = {
      {"disk", true, kDriveFixed, "NTFS", false},
      {"nfs", false, kDriveRemote, "network", false},
      {"smb", false, kDriveRemote, "network", false},
      {"ssh", false, kDriveRemote, "network", false},
      {"nine", false, kDriveRemote, "network", false},
      // A partition of a removable disk, and a folder inside it.
      {"usb stick", true, kDriveRemovable, "FAT32", false},
      {"usb stick/inner", true, kDriveRemovable, "FAT32", false},
      {"whole", true, kDriveRemovable, "NTFS", false},
      // The later mount covers the earlier one on the same point.
      {"over", true, kDriveFixed, "NTFS", false},
      {"ro", true, kDriveFixed, "NTFS", true},
      // No device numbers of its own: the device is found by its name.
      {"btrfs", true, kDriveRemovable, "NTFS", false},
      {"plainfuse", false, kDriveRemote, "network", false},
      {"unlisted", true, kDriveFixed, "NTFS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto facts = volume_info().facts(base / c.folder);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->local, c.local);
    EXPECT_EQ(facts->drive_type, c.drive_type);
    EXPECT_EQ(facts->file_system_name, c.file_system);
    EXPECT_EQ(facts->read_only, c.read_only);
  }
  // A folder that is not there has no facts, whatever the table says of its mount.
  EXPECT_FALSE(volume_info().facts(base / "nfs" / "missing").has_value());
}

TEST(VolumeFactsTest, MountTableLinesAndTheirFields) {
  const auto table = parse_mount_table(
      "36 35 98:0 /mnt1 /mnt/with\\040space\\134x rw,noatime master:1 - ext3 /dev/root "
      "rw,errors=continue\n"
      "37 35 0:40 / /srv ro - nfs4 host:/a\\040b rw\n"
      "38 35 0:41 / /nosep rw - \n"
      "39 35 x:41 / /badnumbers rw - ext4 /dev/sda rw\n"
      "40 35 0:42 / relative rw - ext4 /dev/sda rw\n"
      "41 35 0:43 / /short rw\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].mount_point, "/mnt/with space\\x");
  EXPECT_EQ(table[0].file_system_type, "ext3");
  EXPECT_EQ(table[0].source, "/dev/root");
  EXPECT_EQ(table[0].major, 98u);
  EXPECT_FALSE(table[0].read_only);
  EXPECT_EQ(table[1].source, "host:/a b");
  EXPECT_TRUE(table[1].read_only);
  // Mount points compare by whole components: /srvx is not below /srv.
  EXPECT_EQ(mount_holding(table, "/srv/data")->mount_point, "/srv");
  EXPECT_FALSE(mount_holding(table, "/srvx").has_value());
}

// This machine's own tables: the mount the table names for a folder is the one the kernel
// puts it on, and sysfs answers for every disk it lists as its own "removable" says.
TEST(VolumeFactsTest, ThisMachinesTablesAgreeWithTheKernel) {
  const auto table = parse_mount_table(slurp("/proc/self/mountinfo"));
  ASSERT_FALSE(table.empty());
  TempDir temp;
  for (const fs::path& folder : {fs::canonical(temp.path()), fs::path("/")}) {
    SCOPED_TRACE(folder.string());
    const auto mount = mount_holding(table, folder);
    ASSERT_TRUE(mount.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // btrfs gives each subvolume numbers of its own that the table does not show.
    if (mount->file_system_type != "btrfs") {
      EXPECT_EQ(mount->major, major(st.st_dev));
      EXPECT_EQ(mount->minor, minor(st.st_dev));
    }
    const auto facts = volume_info().facts(folder);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->local, !is_network_file_system(mount->file_system_type) &&
                                !mount->file_system_type.starts_with("fuse"));
  }
  std::error_code ec;
  int disks = 0;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    const std::string numbers = slurp(entry.path() / "dev");
    const auto colon = numbers.find(':');
    if (colon == std::string::npos) continue;
    ++disks;
    SCOPED_TRACE(entry.path().string());
    const auto removable =
        block_device_removable("/sys", static_cast<std::uint32_t>(std::stoul(numbers)),
                               static_cast<std::uint32_t>(std::stoul(numbers.substr(colon + 1))));
    ASSERT_TRUE(removable.has_value());
    EXPECT_EQ(*removable, slurp(entry.path() / "removable").starts_with("1"));
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GT(disks, 0);
}

// A test's stated free space stands for every volume's; a folder that is not there still
// answers nothing, and a setting that is not a whole count leaves the real figure.
TEST(VolumeFreeBytes, AStatedFigureStandsForTheDisksOwn) {
  TempDir dir;
  nuvra::testing::ScopedEnv env;
  env.unset("NUVRA_STANDIN_VOLUME_FREE_BYTES");
  const auto real = volume_info().free_bytes(dir.path());
  ASSERT_TRUE(real.has_value());
  env.set("NUVRA_STANDIN_VOLUME_FREE_BYTES", "68719476736");
  EXPECT_EQ(volume_info().free_bytes(dir.path()), std::uint64_t{68719476736});
  EXPECT_FALSE(volume_info().free_bytes(dir.path() / "missing").has_value());
  for (const char* bad : {"", "12x", "-1", "0x10"}) {
    SCOPED_TRACE(bad);
    env.set("NUVRA_STANDIN_VOLUME_FREE_BYTES", bad);
    const auto figure = volume_info().free_bytes(dir.path());
    ASSERT_TRUE(figure.has_value());
    EXPECT_NE(*figure, 68719476736u);
    EXPECT_NE(*figure, 12u);
    EXPECT_NE(*figure, 16u);
  }
}

}  // namespace
}  // namespace nuvra::platform
