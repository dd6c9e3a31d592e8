// The plugin lockfile's folder chain, lock-file checks and lock, on real folders: links, hard
// links, shared folders and foreign owners refused with their codes, and two processes of eight
// threads each counting under the lock without losing an update.
#include "runtime/nuvra_runtime/plugin_lockfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage_plane/data_dir.h"
#include "testing/files.h"
#include "testing/probe_ready.h"
#include "testing/processes.h"
#include "testing/test_environment.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace fs = std::filesystem;

// Drives the lock sequence from outside on real folders. The folder tests call run(), which does
// almost no work under the lock and turns the outcome into one string, so a refusal can be
// compared with its exact text. They break one thing on disk, expect the refusal, undo it and
// expect "ok" again, which also shows that a refusal leaves no lock held. The counting tests do
// real work under the lock, with the total kept in the lockfile, while the record tests only parse
// text.
class PluginLockfileTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Runs after the base set-up, so storage state cached by an earlier test in the same process
    // does not carry over into this one.
    storage_plane::reset_caches_for_testing();
  }
  fs::path plugins() const { return data_dir() / "state" / "plugins"; }
  std::string run() {
    // seen_ is set only when the work really runs, so after a refusal it still holds the path of
    // an earlier run.
    Status ran = with_plugin_lockfile_lock_status([&](const fs::path& path) -> Status {
      seen_ = path;
      return ok();
    });
    return ran ? "ok" : ran.error().text();
  }
  fs::path seen_;
};

TEST_F(PluginLockfileTest, AFreshDataDirectoryGetsItsPrivateChain) {
  EXPECT_EQ(run(), "ok");
  EXPECT_EQ(seen_, plugins() / "lockfile.json");
  for (const fs::path& folder : {data_dir(), data_dir() / "state", plugins()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask keeps the nine permission bits, so 0700 means full access for the owner and none
    // for group or others, on the data directory as well as on the two folders below it.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_TRUE(fs::is_regular_file(plugins() / "lockfile.lock"));
  // The first run had to create the chain and the lock file; this one finds them in place and has
  // to accept what the first one made.
  EXPECT_EQ(run(), "ok") << "every check passes again";
}

TEST_F(PluginLockfileTest, LinksHardLinksAndSharedFoldersAreRefused) {
  // Only "state" is made in advance: the link takes the place of "plugins", so that name must
  // still be free.
  fs::create_directories(data_dir() / "state");
  fs::create_directories(temp_path() / "elsewhere");
  fs::create_directory_symlink(temp_path() / "elsewhere", plugins());
  EXPECT_EQ(run(), "plugin_lockfile_parent_invalid");
  fs::remove(plugins());

  EXPECT_EQ(run(), "ok");
  const fs::path lock = plugins() / "lockfile.lock";
  // A second name leaves the file's type, mode and owner as they were and only raises its link
  // count from 1 to 2, so the refusal has to come from that count.
  fs::create_hard_link(lock, temp_path() / "second-name");
  EXPECT_EQ(run(), "plugin_lockfile_metadata_invalid");
  fs::remove(temp_path() / "second-name");
  EXPECT_EQ(run(), "ok");

  fs::remove(lock);
  // The target is an existing regular file, so a check that followed the link would find nothing
  // wrong with the type; the link itself must be noticed.
  testing::write_file(temp_path() / "target", "");
  fs::create_symlink(temp_path() / "target", lock);
  EXPECT_EQ(run(), "plugin_lockfile_not_regular");
  fs::remove(lock);

  // The changed folder is "state", not "plugins", which shows that the folders in between are
  // checked too and not just the last one.
  fs::permissions(data_dir() / "state", fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(run(), "plugin_lockfile_dacl_not_private");
  fs::permissions(data_dir() / "state", fs::perms::group_write, fs::perm_options::remove);
  EXPECT_EQ(run(), "ok");

  fs::remove(lock);
  fs::create_directory(lock);
  // A directory at the lock file's place already fails to open, so the text is the system's error
  // with the path instead of one of the short codes.
  EXPECT_EQ(run(), "open plugin lock file " + lock.string() + " failed: Is a directory");
}

TEST_F(PluginLockfileTest, AForeignOwnerIsRefusedBelowTheDataDirectoryOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  ASSERT_EQ(run(), "ok");
  // Root can still enter the folder and its mode stays 0700, so nothing but the owner check can
  // refuse here.
  ASSERT_EQ(::chown(plugins().c_str(), 4242, 4242), 0);
  EXPECT_EQ(run(), "plugin_lockfile_metadata_invalid");
  ASSERT_EQ(::chown(plugins().c_str(), 0, 0), 0);
  EXPECT_EQ(run(), "ok");
}

TEST_F(PluginLockfileTest, AFailedWorkReleasesBothLocks) {
  Status failed = with_plugin_lockfile_lock_status(
      [](const fs::path&) -> Status { return fail("work refused"); });
  EXPECT_EQ(failed.error().text(), "work refused");
  // A lock left behind by the failed work would make this second run hang or fail.
  EXPECT_EQ(run(), "ok");
  // The installed functions are process-wide and stay in place after this test. The work stub
  // fails without looking at its arguments, and the audit stub turns any call to it into a test
  // failure.
  install_plugin_capability_deactivation(
      {[](const fs::path&, std::string_view, std::string_view) -> Result<std::string> {
         return fail("work refused");
       },
       [](std::string_view) -> Status {
         ADD_FAILURE() << "audited a failed work";
         return ok();
       }});
  EXPECT_EQ(plugin_deactivate_runtime_capability("p", "c").error().text(), "work refused");
  EXPECT_EQ(run(), "ok");
}

// The counter lives in the lockfile itself: read, add one, write, all under the lock.
void count_under_lock(int rounds) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([rounds] {
      for (int i = 0; i < rounds; ++i) {
        Status counted = with_plugin_lockfile_lock_status([](const fs::path& path) -> Status {
          const std::string text = testing::read_file_if_present(path).value_or("0");
          // A missing or an empty lockfile counts as 0; std::stoi would throw on empty text.
          const int value = std::stoi(text.empty() ? "0" : text);
          testing::write_file(path, std::to_string(value + 1));
          return ok();
        });
        // A failed round ends the whole process, so in the child it shows as a bad exit code and
        // not merely as a total that is too low.
        if (!counted) std::abort();
      }
    });
  }
  // Destroying a std::thread that is still joinable terminates the program, so every thread is
  // joined before the vector goes away.
  for (auto& t : threads) t.join();
}

// Eight threads of 40 rounds make 320 additions in each process.
constexpr int kCountingRounds = 40;
constexpr const char* kCountingChild = "NUVRA_TEST_PLUGIN_LOCK_COUNTING_CHILD";

// Run by the two-process test below as a process of its own (this program again, on the test's
// data folder): a forked child of a threaded program may not start threads of its own before
// it execs, so the second counter is a fresh process.
TEST(PluginLockfileCountingChild, Run) {
  // In an ordinary run of the whole program the variable is unset, and counting here would serve
  // no test.
  if (std::getenv(kCountingChild) == nullptr) GTEST_SKIP() << "only run as the child of a test";
  // Ready is reported before the counting starts, so the parent begins its own rounds while the
  // child may still be busy and the two compete for the lock.
  testing::say_probe_ready();
  count_under_lock(kCountingRounds);
}

TEST_F(PluginLockfileTest, TwoProcessesOfEightThreadsLoseNoUpdate) {
  const fs::path log = temp_path() / "counting-child.log";
  // The link /proc/self/exe names the running test program; the filter limits the child to the
  // counting test and the variable keeps that test from skipping itself.
  const testing::StartedProbe child = testing::start_ready_probe(
      fs::read_symlink("/proc/self/exe").string(),
      {"--gtest_filter=PluginLockfileCountingChild.Run"}, log.string(), {{kCountingChild, "1"}});
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(child.ready) << testing::read_file_if_present(log).value_or("");
  count_under_lock(kCountingRounds);
  // The child must have finished before the total is read, or its last additions could be absent.
  ASSERT_EQ(testing::wait_exit_code(child.pid), 0)
      << testing::read_file_if_present(log).value_or("");
  // The expected total is 2 * 8 * 40 = 640; two counters reading the same value would leave it
  // lower.
  EXPECT_EQ(testing::read_file(plugins() / "lockfile.json"), std::to_string(2 * 8 * kCountingRounds));
}

TEST(PluginLockfileRecords, CountAndDuplicates) {
  std::string many = R"({"schemaVersion":1,"plugins":{)";
  // The ids run from p0 to p10000, which makes 10,001 different records, one above the limit.
  for (int i = 0; i < 10001; ++i) many += (i ? "," : "") + ("\"p" + std::to_string(i) + "\":{}");
  many += "}}";
  EXPECT_EQ(plugin_lockfile_record_ids(many).error().text(), "too many plugin records");
  auto ids = plugin_lockfile_record_ids(R"({"plugins":{"b":{"x":[1]},"a":{}},"schemaVersion":1})");
  ASSERT_TRUE(ids) << ids.error().text();
  // "b" stays ahead of "a", so the ids come in the order of the text and are not sorted.
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(plugin_lockfile_record_ids(R"({"plugins":{"a":{},"a":{}}})").error().text(),
            "duplicate plugin package ID: a");
  // The 10,001st key repeating an earlier one is a duplicate, not one too many; exactly
  // 10,000 distinct ids pass.
  std::string full = R"({"schemaVersion":1,"plugins":{)";
  // The closing braces are left off so that the same 10,000 records can be ended in two ways: as
  // they are, or with a repeated p7 as record 10,001.
  for (int i = 0; i < 10000; ++i) full += (i ? "," : "") + ("\"p" + std::to_string(i) + "\":{}");
  EXPECT_TRUE(plugin_lockfile_record_ids(full + "}}"));
  EXPECT_EQ(plugin_lockfile_record_ids(full + R"(,"p7":{}}})").error().text(),
            "duplicate plugin package ID: p7");
  const std::string listed = plugin_lockfile_record_ids(R"({"plugins":[]})").error().text();
  // Only the start is compared, which leaves open what the parser adds after it.
  EXPECT_TRUE(listed.starts_with("invalid type: sequence, expected a plugin map with unique "
                                 "package IDs"))
      << listed;
}

}  // namespace
}  // namespace nuvra::runtime::nuvra_runtime
