// Plugin package archives: one sealed file per content, a lockfile without a folder, and a
// store that waits for another process holding the plugin lockfile lock.
#include "domain/company/plugin_package_archive.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::company {
namespace {
namespace fs = std::filesystem;
namespace rt = runtime::nuvra_runtime;

class PluginPackageArchiveTest : public nuvra::testing::TestEnvironment {};

TEST_F(PluginPackageArchiveTest, TheSameBytesGiveTheSameSealedFile) {
  auto first = store_plugin_package_archive(temp_path(), "archive bytes");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->sha256, sha256_hex_of_bytes("archive bytes"));
  EXPECT_EQ(first->path, temp_path() / "packages" / "sha256" / (first->sha256 + ".nuvra-plugin"));
  EXPECT_EQ(nuvra::testing::read_file(first->path), "archive bytes");
  struct stat st {};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  auto again = store_plugin_package_archive(temp_path(), "archive bytes");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->path, first->path);
  auto other = store_plugin_package_archive(temp_path(), "other bytes");
  ASSERT_TRUE(other);
  EXPECT_NE(other->path, first->path);
  // Only the two archives remain: no staging file is left behind.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(first->path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(store_plugin_package_archive_beside_lockfile("x", "lockfile.json").error().text(),
            "plugin_lockfile_parent_missing");
}

TEST_F(PluginPackageArchiveTest, TheLockedStoreWaitsForAnotherHolderOfTheLock) {
  ASSERT_TRUE(rt::prepare_plugin_lockfile_dir());
  const fs::path released = temp_path() / "released";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    Status held = rt::with_plugin_lockfile_lock_status([&](const fs::path&) -> Status {
      if (::write(ready[1], "y", 1) != 1) ::_exit(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      nuvra::testing::write_file(released, "yes");
      return ok();
    });
    ::_exit(held ? 0 : 1);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto stored = store_plugin_package_archive_locked("locked bytes");
  ASSERT_TRUE(stored) << stored.error().text();
  // The store only ran once the other process had let go of the lock.
  EXPECT_TRUE(fs::exists(released));
  EXPECT_EQ(stored->path.parent_path(),
            rt::plugin_lockfile_path().parent_path() / "packages" / "sha256");
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
}

}  // namespace
}  // namespace nuvra::domain::company
