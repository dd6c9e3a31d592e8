// Plugin package archives: one sealed file per content, a lockfile without a folder, and a
// store that waits for another process holding the plugin lockfile lock.
#include "domain/company/plugin_package_archive.h"

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::domain::company {
namespace {
namespace fs = std::filesystem;
namespace rt = runtime::nuvra_runtime;

class PluginPackageArchiveTest : public nuvra::testing::TestEnvironment {};

// The other processes of the tests below are this program again, on the test's data folder;
// these name their store's root, the file a lock holder writes as it lets go, and the round.
constexpr const char* kArchiveRoot = "NUVRA_TEST_ARCHIVE_ROOT";
constexpr const char* kArchiveReleased = "NUVRA_TEST_ARCHIVE_RELEASED";
constexpr const char* kArchiveRound = "NUVRA_TEST_ARCHIVE_ROUND";

std::string child_log(const fs::path& log) {
  return nuvra::testing::read_file_if_present(log).value_or("");
}

// Holds the plugin lockfile's lock for 300 ms once the test has seen it taken, and marks its
// release.
TEST(PluginArchiveLockHolderChild, Run) {
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  const fs::path released = std::getenv(kArchiveReleased);
  Status held = rt::with_plugin_lockfile_lock_status([&](const fs::path&) -> Status {
    nuvra::testing::say_probe_ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    nuvra::testing::write_file(released, "yes");
    return ok();
  });
  ASSERT_TRUE(held) << held.error().text();
}

// Stores the round's 4 MiB archive once released; its answer is the stored file's path.
TEST(PluginArchiveStoreRaceChild, Store) {
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as a child of a test";
  const fs::path root = std::getenv(kArchiveRoot);
  const int round = std::atoi(std::getenv(kArchiveRound));
  const std::string bytes(std::size_t{4} << 20, static_cast<char>('a' + round));
  nuvra::testing::answer_race([&] {
    auto stored = store_plugin_package_archive(root, bytes);
    return stored ? stored->path.string() : "refused: " + stored.error().text();
  });
}

// Stores 64 MiB archives, each its own content, for as long as it lives.
TEST(PluginArchiveStoreKilledChild, Run) {
  if (!nuvra::testing::in_test_child()) GTEST_SKIP() << "only run as the child of a test";
  const fs::path root = std::getenv(kArchiveRoot);
  const std::string bytes(std::size_t{64} << 20, 'k');
  nuvra::testing::say_probe_ready();
  for (int i = 0;; ++i) {
    std::string mine = bytes;
    mine[0] = static_cast<char>(i);
    (void)store_plugin_package_archive(root, mine);
  }
}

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
  const fs::path log = temp_path() / "holder.log";
  const nuvra::testing::StartedProbe holder = nuvra::testing::start_test_child(
      "PluginArchiveLockHolderChild.Run", log.string(), {{kArchiveReleased, released.string()}});
  ASSERT_GT(holder.pid, 0);
  ASSERT_TRUE(holder.ready) << child_log(log);
  auto stored = store_plugin_package_archive_locked("locked bytes");
  ASSERT_TRUE(stored) << stored.error().text();
  // The store only ran once the other process had let go of the lock.
  EXPECT_TRUE(fs::exists(released));
  EXPECT_EQ(stored->path.parent_path(),
            rt::plugin_lockfile_path().parent_path() / "packages" / "sha256");
  EXPECT_EQ(nuvra::testing::wait_exit_code(holder.pid), 0) << child_log(log);
}

// The names in the archive folder.
std::set<std::string> folder_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(PluginPackageArchiveTest, EmptyArchivesRepeatsAndFilesWhereFoldersBelong) {
  auto empty = store_plugin_package_archive(temp_path(), "");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->path.filename(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.nuvra-plugin");
  EXPECT_EQ(fs::file_size(empty->path), 0u);
  EXPECT_EQ(fs::status(empty->path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // The same bytes again answer from the stored file: nothing is created in the folder.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, empty->path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO),
            0);
  auto again = store_plugin_package_archive(temp_path(), "");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->path, empty->path);
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a file was created for stored bytes";
  ::close(watch);

  // A plain file where either store folder belongs.
  for (const char* where : {"packages", "packages/sha256"}) {
    const fs::path root = temp_path() / "files" / where;
    fs::create_directories(root.parent_path());
    nuvra::testing::write_file(root, "not a folder");
    const fs::path store_root = temp_path() / "files";
    EXPECT_EQ(store_plugin_package_archive(store_root, "x").error().text(),
              "plugin_package_store_directory_invalid")
        << where;
    fs::remove_all(store_root);
  }
}

TEST_F(PluginPackageArchiveTest, TwoProcessesStoringTheSameArchiveGetTheOneFile) {
  const fs::path log = temp_path() / "storers.log";
  for (int round = 0; round < 8; ++round) {
    const std::string bytes(std::size_t{4} << 20, static_cast<char>('a' + round));
    // Both start at once.
    const std::vector<std::string> answers = nuvra::testing::race_in_children(
        2, "PluginArchiveStoreRaceChild.Store", log.string(),
        {{kArchiveRoot, temp_path().string()}, {kArchiveRound, std::to_string(round)}});
    const std::string digest = sha256_hex_of_bytes(bytes);
    const fs::path expected = temp_path() / "packages" / "sha256" / (digest + ".nuvra-plugin");
    EXPECT_EQ(answers, std::vector<std::string>(2, expected.string()))
        << "round " << round << "\n" << child_log(log);
    EXPECT_EQ(verify_stored_plugin_package_archive(expected, bytes).value(),
              ArchiveCheck::kVerified);
  }
  // One archive per content, and no staging file left by either writer.
  for (const std::string& name : folder_names(temp_path() / "packages" / "sha256")) {
    EXPECT_TRUE(name.ends_with(".nuvra-plugin") && !name.starts_with(".")) << name;
  }
  EXPECT_EQ(folder_names(temp_path() / "packages" / "sha256").size(), 8u);
}

TEST_F(PluginPackageArchiveTest, AStoreKilledMidWriteLeavesNoArchiveThatIsNotWhole) {
  const fs::path dir = temp_path() / "packages" / "sha256";
  const std::string bytes(std::size_t{64} << 20, 'k');
  const fs::path log = temp_path() / "storer.log";
  const nuvra::testing::StartedProbe storer = nuvra::testing::start_test_child(
      "PluginArchiveStoreKilledChild.Run", log.string(), {{kArchiveRoot, temp_path().string()}});
  ASSERT_GT(storer.pid, 0);
  ASSERT_TRUE(storer.ready) << child_log(log);
  // Killed once a staging file is being written.
  bool staging_seen = false;
  for (int i = 0; i < 20000 && !staging_seen; ++i) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
      for (const std::string& name : folder_names(dir)) {
        if (name.ends_with(".staging")) staging_seen = true;
      }
    }
    if (!staging_seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(storer.pid, SIGKILL);
  nuvra::testing::wait_exit_code(storer.pid);
  ASSERT_TRUE(staging_seen);

  // Every archive under a final name is whole: its content is what its name says.
  for (const std::string& name : folder_names(dir)) {
    if (!name.ends_with(".nuvra-plugin")) continue;
    const std::string content = nuvra::testing::read_file(dir / name);
    EXPECT_EQ(sha256_hex_of_bytes(content) + ".nuvra-plugin", name);
    EXPECT_EQ(verify_stored_plugin_package_archive(dir / name, content).value(),
              ArchiveCheck::kVerified);
  }
  // The next store works, past whatever staging file the killed writer left.
  std::string mine = bytes;
  mine[0] = 0;
  auto stored = store_plugin_package_archive(temp_path(), mine);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(nuvra::testing::read_file(stored->path), mine);
}

}  // namespace
}  // namespace nuvra::domain::company
