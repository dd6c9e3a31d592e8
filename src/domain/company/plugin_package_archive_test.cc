// Plugin package archives: one sealed file per content, a lockfile without a folder, and a
// store that waits for another process holding the plugin lockfile lock.
#include "domain/company/plugin_package_archive.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>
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

TEST_F(PluginPackageArchiveTest, AStoredArchiveIsTrustedOnlyWhileSealedAndEqual) {
  const std::string bytes = "sealed archive";
  auto stored = store_plugin_package_archive(temp_path(), bytes);
  ASSERT_TRUE(stored) << stored.error().text();
  const fs::path dir = stored->path.parent_path();
  EXPECT_EQ(verify_stored_plugin_package_archive(stored->path, bytes).value(),
            ArchiveCheck::kVerified);
  EXPECT_EQ(verify_stored_plugin_package_archive(dir / "none.nuvra-plugin", bytes).value(),
            ArchiveCheck::kMissing);

  // Each way a file at the archive's place can differ from the sealed archive.
  const fs::path good = dir / "good.copy";
  fs::copy_file(stored->path, good);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"writable", [](const fs::path& p) { ::chmod(p.c_str(), 0644); }},
      {"link to a good archive", [&](const fs::path& p) { fs::create_symlink(good, p); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"one byte more", [&](const fs::path& p) {
         nuvra::testing::write_file(p, bytes + "x");
         ::chmod(p.c_str(), 0444);
       }},
      {"one byte changed", [&](const fs::path& p) {
         std::string changed = bytes;
         changed[3] = 'X';
         nuvra::testing::write_file(p, changed);
         ::chmod(p.c_str(), 0444);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path p = dir / fmt::format("case-{}.nuvra-plugin", n++);
    if (std::string_view(c.what) == "writable") {
      fs::copy_file(stored->path, p);
    }
    c.spoil(p);
    auto checked = verify_stored_plugin_package_archive(p, bytes);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().text(), "plugin_package_store_digest_mismatch") << c.what;
  }

  // A spoiled archive under the real name is reported, never repaired.
  ::chmod(stored->path.c_str(), 0644);
  EXPECT_EQ(store_plugin_package_archive(temp_path(), bytes).error().text(),
            "plugin_package_store_digest_mismatch");
  ::chmod(stored->path.c_str(), 0444);

  // Committing onto an existing archive leaves it alone.
  const fs::path staging = dir / ".staging-test";
  nuvra::testing::write_file(staging, "other");
  EXPECT_EQ(commit_plugin_package_archive(staging, stored->path).value(),
            ArchiveCommit::kAlreadyPresent);
  EXPECT_EQ(nuvra::testing::read_file(stored->path), bytes);
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_EQ(commit_plugin_package_archive(staging, dir / "fresh").value(), ArchiveCommit::kCommitted);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(PluginPackageArchiveTest, AStoreFolderReachedThroughALinkIsRefused) {
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(temp_path() / "root" / "packages");
  fs::create_directory_symlink(elsewhere, temp_path() / "root" / "packages" / "sha256");
  EXPECT_EQ(store_plugin_package_archive(temp_path() / "root", "x").error().text(),
            "plugin_package_store_directory_invalid");
  EXPECT_EQ(open_plugin_package_store_dir(temp_path() / "root", "packages").value(),
            temp_path() / "root" / "packages");
  nuvra::testing::write_file(temp_path() / "root" / "file", "x");
  EXPECT_EQ(open_plugin_package_store_dir(temp_path() / "root", "file").error().text(),
            "plugin_package_store_directory_invalid");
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
