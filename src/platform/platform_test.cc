// Tests for the stand-in root, known folders, executable path, package identity, the
// user-only folder facilities and the drive type of RAM file systems.
#include <sys/stat.h>
#include <sys/statfs.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/executable.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "platform/override.h"
#include "platform/package_identity.h"
#include "platform/private_files.h"
#include "platform/standin_root.h"
#include "platform/volume_info.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::platform {
namespace {

namespace fs = std::filesystem;
using nuvra::testing::ScopedEnv;
using nuvra::testing::TempDir;

struct StandinCase {
  const char* name;
  std::optional<std::string> standin;  // NUVRA_STANDIN_ROOT
  std::optional<std::string> xdg;      // XDG_DATA_HOME
  std::string home;
  std::string expected;
};

class StandinRootTest : public ::testing::TestWithParam<StandinCase> {};

TEST_P(StandinRootTest, PicksTheFirstUsableSource) {
  const StandinCase& c = GetParam();
  ScopedEnv env;
  c.standin ? env.set("NUVRA_STANDIN_ROOT", *c.standin) : env.unset("NUVRA_STANDIN_ROOT");
  c.xdg ? env.set("XDG_DATA_HOME", *c.xdg) : env.unset("XDG_DATA_HOME");
  env.set("HOME", c.home);
  EXPECT_EQ(standin_root(), fs::path(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandinRootTest,
    ::testing::Values(
        StandinCase{"explicit_trimmed", " /s/root ", "/x", "/h", "/s/root"},
        StandinCase{"blank_explicit_falls_to_xdg", "  ", "/x", "/h", "/x/nuvra-standin"},
        StandinCase{"xdg", std::nullopt, "/x", "/h", "/x/nuvra-standin"},
        StandinCase{"relative_xdg_ignored", std::nullopt, "rel", "/h",
                    "/h/.local/share/nuvra-standin"},
        StandinCase{"home", std::nullopt, std::nullopt, "/h", "/h/.local/share/nuvra-standin"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KnownFoldersTest, ProfileIsHomeElseThePasswdEntry) {
  ScopedEnv env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(known_folders().profile().value(), fs::path("/home/someone"));

  env.unset("HOME");
  auto from_passwd = known_folders().profile();
  ASSERT_TRUE(from_passwd.has_value()) << from_passwd.error().text();
  EXPECT_TRUE(from_passwd->is_absolute());
}

TEST(KnownFoldersTest, LocalAppDataLivesUnderTheStandinRoot) {
  ScopedEnv env;
  env.set("NUVRA_STANDIN_ROOT", "/tmp/standin-x");
  EXPECT_EQ(known_folders().local_app_data_unredirected().value(),
            fs::path("/tmp/standin-x") / "LocalAppData");
}

class UnknownFolders : public KnownFolders {
 public:
  Result<fs::path> profile() const override { return fail("no profile"); }
  Result<fs::path> local_app_data_unredirected() const override { return fail("no appdata"); }
};

TEST(OverrideTest, ReplacesTheStandinAndRestoresItAfter) {
  ScopedEnv env;
  env.set("HOME", "/home/restored");
  UnknownFolders unknown;
  {
    ScopedOverride<KnownFolders> use(unknown);
    EXPECT_EQ(known_folders().profile().error().text(), "no profile");
    {
      UnknownFolders inner;
      ScopedOverride<KnownFolders> nested(inner);
      EXPECT_EQ(&known_folders(), &inner);
    }
    EXPECT_EQ(&known_folders(), &unknown);
  }
  EXPECT_EQ(known_folders().profile().value(), fs::path("/home/restored"));
}

TEST(CurrentExecutableTest, StandinNamesThisTestProgram) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  EXPECT_TRUE(fs::is_regular_file(*exe));
  EXPECT_NE(exe->filename().string().find("nuvra_platform_tests"), std::string::npos);
}

TEST(CurrentExecutableTest, FixedAnswerCanBeInjected) {
  FixedCurrentExecutable fixed(fail("gone"));
  ScopedOverride<CurrentExecutable> use(fixed);
  EXPECT_EQ(current_executable_path().error().text(), "gone");
}

// Runs the size probe and the real call the way a Windows caller does.
int32_t query_twice(const PackageIdentity& identity, std::u16string* out) {
  uint32_t length = 0;
  int32_t code = identity.get_current_package_family_name(&length, nullptr);
  if (code != kErrorInsufficientBuffer) return code;
  std::u16string buffer(length, u'x');
  code = identity.get_current_package_family_name(&length, buffer.data());
  if (code == kErrorSuccess) *out = buffer;
  return code;
}

TEST(PackageIdentityTest, DefaultIsNotPackaged) {
  std::u16string family;
  EXPECT_EQ(query_twice(package_identity(), &family), kAppModelErrorNoPackage);
}

TEST(PackageIdentityTest, PackagedAnswersTheSizeProbeThenTheTerminatedName) {
  auto packaged = StandinPackageIdentity::packaged(u"Nuvra.App_0123456789abc");
  ScopedOverride<PackageIdentity> use(packaged);
  uint32_t length = 0;
  EXPECT_EQ(package_identity().get_current_package_family_name(&length, nullptr),
            kErrorInsufficientBuffer);
  EXPECT_EQ(length, 24u);

  std::array<char16_t, 10> small{};
  length = small.size();
  EXPECT_EQ(package_identity().get_current_package_family_name(&length, small.data()),
            kErrorInsufficientBuffer);
  EXPECT_EQ(length, 24u);

  std::u16string family;
  EXPECT_EQ(query_twice(package_identity(), &family), kErrorSuccess);
  EXPECT_EQ(family, std::u16string(u"Nuvra.App_0123456789abc\0", 24));
}

TEST(PackageIdentityTest, InjectedErrorCodeIsAnsweredAsIs) {
  auto failing = StandinPackageIdentity::failing(5);
  ScopedOverride<PackageIdentity> use(failing);
  std::u16string family;
  EXPECT_EQ(query_twice(package_identity(), &family), 5);
}

TEST(FileSystemTest, UserOnlyDirectoryHasMode0700AndReportsExisting) {
  TempDir temp;
  const fs::path dir = temp.path() / "private";
  ASSERT_EQ(create_user_only_directory(dir), Result<bool>(true));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(create_user_only_directory(dir), Result<bool>(false));
  std::ofstream(temp.path() / "file") << "x";
  EXPECT_EQ(create_user_only_directory(temp.path() / "file"), Result<bool>(false));
}

TEST(FileSystemTest, UserOnlyDirectoryNeedsItsParent) {
  TempDir temp;
  auto created = create_user_only_directory(temp.path() / "missing" / "child");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "No such file or directory");
}

TEST(FileSystemTest, EnsuredUserOnlyDirectoriesAreCreatedPrivateAndNarrowed) {
  TempDir temp;
  const fs::path deep = temp.path() / "a" / "b";
  ASSERT_TRUE(ensure_private_directory(deep));
  EXPECT_EQ(nuvra::testing::permissions_of(temp.path() / "a"), "0700");
  EXPECT_EQ(nuvra::testing::permissions_of(deep), "0700");

  // An existing folder loses what others could do; a file at the place is refused.
  fs::permissions(deep, fs::perms(0777), fs::perm_options::replace);
  ASSERT_TRUE(ensure_private_directory(deep));
  EXPECT_EQ(nuvra::testing::permissions_of(deep), "0700");
  std::ofstream(temp.path() / "file") << "x";
  auto refused = ensure_private_directory(temp.path() / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Not a directory");

  fs::permissions(temp.path() / "file", fs::perms(0664), fs::perm_options::replace);
  ASSERT_TRUE(restrict_to_user(temp.path() / "file"));
  EXPECT_EQ(nuvra::testing::permissions_of(temp.path() / "file"), "0600");
  EXPECT_TRUE(restrict_to_user(temp.path() / "absent"));
}

TEST(FileSystemTest, EntryInspectionDoesNotFollowLinks) {
  TempDir temp;
  fs::create_directory(temp.path() / "dir");
  std::ofstream(temp.path() / "file") << "x";
  fs::create_directory_symlink(temp.path() / "dir", temp.path() / "link");

  auto dir = read_entry_no_follow(temp.path() / "dir");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->is_directory);
  EXPECT_FALSE(dir->is_reparse_point);

  auto link = read_entry_no_follow(temp.path() / "link");
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->is_directory);
  EXPECT_TRUE(link->is_reparse_point);

  auto file = read_entry_no_follow(temp.path() / "file");
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->is_directory);

  auto missing = read_entry_no_follow(temp.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

// A RAM file system is a RAM disk to the stand-in; tests that need a disk on one ask for it.
TEST(VolumeInfoTest, RamFileSystemIsARamDiskUnlessAskedToBeAFixedDisk) {
  const fs::path shm = "/dev/shm";
  struct statfs st {};
  if (::statfs(shm.c_str(), &st) != 0 || static_cast<unsigned long>(st.f_type) != 0x01021994)
    GTEST_SKIP() << "no tmpfs at /dev/shm";
  ScopedEnv env;
  const struct {
    std::optional<std::string> value;
    std::uint32_t drive_type;
  } cases[] = {
      {std::nullopt, kDriveRamdisk}, {"0", kDriveRamdisk},
      {"yes", kDriveRamdisk},        {"1", kDriveFixed},
      {" 1 ", kDriveFixed},
  };
  for (const auto& c : cases) {
    c.value ? env.set("NUVRA_STANDIN_RAM_DISK_FIXED", *c.value)
            : env.unset("NUVRA_STANDIN_RAM_DISK_FIXED");
    const auto facts = volume_info().facts(shm);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->drive_type, c.drive_type) << c.value.value_or("unset");
    EXPECT_EQ(facts->file_system_name, "NTFS");
  }
}

}  // namespace
}  // namespace nuvra::platform
