// Tests for the storage roots, their creation and the shared data paths.
#include "storage_plane/roots.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::storage_plane {
namespace {

namespace fs = std::filesystem;

// Checks root resolution, folder creation and the path helpers against real folders in a temporary
// environment. The fixture clears the cached directories around each test, so that a path resolved
// in one test does not carry over into the next. Tests that need a different layout change the
// environment or the returned struct first and then run storage_plane_layout(). Two parameterized
// suites build on the fixture: one puts a file where a folder should go, the other compares each
// listed helper with its expected tail.
class RootsTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Runs after the base setup, so the first resolve in the test body sees the environment
    // prepared there.
    reset_caches_for_testing();
  }
  void TearDown() override { reset_caches_for_testing(); }
  StoragePlaneRoots roots() { return storage_plane_roots().value(); }
};

TEST_F(RootsTest, RootsComeFromTheResolvers) {
  const StoragePlaneRoots r = roots();
  EXPECT_EQ(r.data_dir, storage_plane::data_dir());
  EXPECT_EQ(r.work_root, storage_plane::work_root());
  EXPECT_EQ(r.backups_dir, storage_plane::data_dir() / "backups");
}

TEST_F(RootsTest, LayoutCreatesTheNineRootsWithMissingParents) {
  // Must be set before roots() is called, since the resolvers may keep their first answer. Neither
  // "deep" nor "er" exists yet, so the layout has to make the parents too.
  env_.set("NUVRA_DATA_DIR", (temp_path() / "deep" / "er" / "data").string());
  ASSERT_TRUE(storage_plane_layout(roots()).has_value());
  for (std::string_view name : kStorageRootNames) {
    EXPECT_TRUE(fs::is_directory(temp_path() / "deep" / "er" / "data" / name)) << name;
  }
}

TEST_F(RootsTest, LayoutMakesTheDataDirectoryAndItsRootsUserOnly) {
  // An older layout: everything readable by others.
  fs::create_directories(storage_plane::data_dir() / "state");
  // Both modes give group and others access, so the 0700 expected below proves that existing
  // folders are narrowed and not just new ones created privately.
  fs::permissions(storage_plane::data_dir(), fs::perms(0755), fs::perm_options::replace);
  fs::permissions(storage_plane::data_dir() / "state", fs::perms(0775), fs::perm_options::replace);
  ASSERT_TRUE(storage_plane_layout(roots()).has_value());
  EXPECT_EQ(nuvra::testing::permissions_of(storage_plane::data_dir()), "0700");
  // Covers state, which existed with mode 0775, as well as the roots the layout has just created.
  for (std::string_view name : kStorageRootNames) {
    EXPECT_EQ(nuvra::testing::permissions_of(storage_plane::data_dir() / name), "0700") << name;
  }
}

TEST_F(RootsTest, LayoutLeavesExistingFoldersAndContentAlone) {
  ASSERT_TRUE(storage_plane_layout(roots()).has_value());
  std::ofstream(storage_plane::data_dir() / "state" / "app.db") << "keep";
  // The second run meets folders that all exist and must succeed without emptying them.
  ASSERT_TRUE(storage_plane_layout(roots()).has_value());
  std::ifstream in(storage_plane::data_dir() / "state" / "app.db");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

// One blocked root and the full error text it must produce. The name becomes the test's suffix, so
// it may hold only letters, digits and underscores.
struct BlockedCase {
  const char* name;
  std::string blocked;  // a file placed where this root should go ("" = the data dir itself)
  std::string expected;
};

class LayoutBlockedTest : public RootsTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(LayoutBlockedTest, FileInTheWayNamesTheRootAndTheSystemError) {
  const BlockedCase& c = GetParam();
  const fs::path blocked =
      c.blocked.empty() ? storage_plane::data_dir() : storage_plane::data_dir() / c.blocked;
  // Only the parent is created, which leaves the blocked path itself free for the regular file
  // written next.
  fs::create_directories(blocked.parent_path());
  std::ofstream(blocked) << "x";
  Status status = storage_plane_layout(roots());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), c.expected);
}

// Creation order decides which root is named. With a file as the data directory, the first root
// tried is state, so the error names state. With locks blocked, the eight roots before it are
// created and the loop fails on its last pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutBlockedTest,
    ::testing::Values(
        BlockedCase{"data_dir_is_a_file", "",
                    "failed to create state storage root: Not a directory"},
        BlockedCase{"cache", "cache", "failed to create cache storage root: Not a directory"},
        BlockedCase{"locks_last", "locks", "failed to create locks storage root: Not a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RootsTest, LayoutUsesTheGivenBackupsRoot) {
  StoragePlaneRoots r = roots();
  r.backups_dir = temp_path() / "elsewhere" / "backups";
  ASSERT_TRUE(storage_plane_layout(r).has_value());
  EXPECT_TRUE(fs::is_directory(r.backups_dir));
  // The redirected folder replaces the default one; it is not created in addition to it.
  EXPECT_FALSE(fs::exists(storage_plane::data_dir() / "backups"));
}

// A helper, held as a function pointer, and the path it must add to the data directory.
struct PathCase {
  const char* name;
  fs::path (*helper)();
  fs::path tail;
};

class DataPathTest : public RootsTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(DataPathTest, JoinsTheDataDirWithItsTailAndTouchesNothing) {
  EXPECT_EQ(GetParam().helper(), storage_plane::data_dir() / GetParam().tail);
  // Holds only while nothing in the fixture or the helper creates the data directory, so setup for
  // this suite must not run the layout.
  EXPECT_FALSE(fs::exists(storage_plane::data_dir()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataPathTest,
    ::testing::Values(
        PathCase{"state", state_dir, "state"},
        PathCase{"app_db", app_db_path, fs::path("state") / "app.db"},
        PathCase{"cache", cache_dir, "cache"},
        PathCase{"cache_db", cache_db_path, fs::path("cache") / "cache.db"},
        PathCase{"locks", locks_dir, "locks"}, PathCase{"components", components_dir, "components"},
        PathCase{"temp", temp_dir, "temp"}, PathCase{"backups", backups_dir, "backups"},
        PathCase{"archives", archives_dir, "archives"}, PathCase{"secrets", secrets_dir, "secrets"},
        PathCase{"observability", observability_dir, "observability"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvra::storage_plane
