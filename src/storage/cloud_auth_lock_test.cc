// Tests of the cloud-auth lock folder, the file locks and the re-entrant owner lock across
// threads and processes.
#include "storage/cloud_auth_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "storage_plane/roots.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string error_of(const auto& result) { return result ? "<ok>" : result.error().text(); }

// Runs `fn` on a fresh thread and returns what it returned.
template <class Fn>
auto on_other_thread(Fn fn) {
  return std::async(std::launch::async, std::move(fn)).get();
}

// A child process that takes the owner lock, says so through a pipe and then holds it until
// it is told to go (or is killed).
class LockHoldingChild {
 public:
  LockHoldingChild() {
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      auto lock = try_acquire_cloud_auth_owner_lock();
      char answer = lock ? 'y' : 'n';
      if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
      char ignored;
      [[maybe_unused]] auto n = ::read(go[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char answer = 0;
    if (pid_ > 0 && ::read(ready[0], &answer, 1) == 1) holding_ = answer == 'y';
    ::close(ready[0]);
  }
  ~LockHoldingChild() {
    finish();
    if (go_ >= 0) ::close(go_);
  }

  bool holding() const { return holding_; }
  void finish() {
    if (pid_ <= 0) return;
    char go = 'g';
    [[maybe_unused]] auto n = ::write(go_, &go, 1);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool holding_ = false;
};

class CloudAuthLockTest : public nuvra::testing::TestEnvironment {
 protected:
  fs::path lock_dir() const { return data_dir() / "state" / "cloud-auth"; }
  fs::path owner_lock_file() const { return lock_dir() / "owner.lock"; }
};

TEST_F(CloudAuthLockTest, LockFolderIsCreatedWithTheStateFolder) {
  ASSERT_FALSE(fs::exists(data_dir()));
  auto dir = cloud_auth_lock_dir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, lock_dir());
  EXPECT_TRUE(fs::is_directory(lock_dir()));
  // Asking again finds the folder in place.
  EXPECT_TRUE(cloud_auth_lock_dir());
}

struct UnusableFolderCase {
  const char* name;
  void (*make)(const fs::path& lock_dir, const fs::path& elsewhere);
};

class CloudAuthLockFolderTest : public CloudAuthLockTest,
                                public ::testing::WithParamInterface<UnusableFolderCase> {};

TEST_P(CloudAuthLockFolderTest, UnusableFolderRefusesEveryLock) {
  const fs::path elsewhere = temp_path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(lock_dir().parent_path());
  GetParam().make(lock_dir(), elsewhere);

  EXPECT_EQ(error_of(cloud_auth_lock_dir()), "cloud_account_lock_unavailable");
  EXPECT_EQ(error_of(try_acquire_cloud_auth_owner_lock()), "cloud_account_lock_unavailable");
  EXPECT_EQ(error_of(acquire_cloud_auth_owner_lock(milliseconds(50))),
            "cloud_account_lock_unavailable");
  // Nothing was locked through the link.
  EXPECT_FALSE(fs::exists(elsewhere / "owner.lock"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloudAuthLockFolderTest,
    ::testing::Values(UnusableFolderCase{"link_to_folder",
                                         [](const fs::path& dir, const fs::path& elsewhere) {
                                           fs::create_directory_symlink(elsewhere, dir);
                                         }},
                      UnusableFolderCase{"dangling_link",
                                         [](const fs::path& dir, const fs::path& elsewhere) {
                                           fs::create_directory_symlink(elsewhere / "missing", dir);
                                         }},
                      UnusableFolderCase{
                          "plain_file",
                          [](const fs::path& dir, const fs::path&) { std::ofstream(dir) << "x"; }},
                      UnusableFolderCase{"state_is_a_file",
                                         [](const fs::path& dir, const fs::path&) {
                                           fs::remove_all(dir.parent_path());
                                           std::ofstream(dir.parent_path()) << "x";
                                         }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudAuthLockTest, OwnerLockIsReentrantOnOneThread) {
  auto outer = try_acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(outer) << outer.error().text();
  EXPECT_EQ(outer->path(), owner_lock_file());
  EXPECT_TRUE(held_cloud_auth_lock_contains(owner_lock_file()));

  auto waiting = acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(waiting) << waiting.error().text();
  auto inner = try_acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(inner) << inner.error().text();

  inner->release();
  waiting->release();
  // Still held by the outer guard.
  EXPECT_TRUE(held_cloud_auth_lock_contains(owner_lock_file()));
  EXPECT_EQ(error_of(on_other_thread([] { return try_acquire_cloud_auth_owner_lock(); })),
            "cloud_account_busy");

  outer->release();
  EXPECT_FALSE(held_cloud_auth_lock_contains(owner_lock_file()));
  EXPECT_TRUE(on_other_thread([] { return try_acquire_cloud_auth_owner_lock().has_value(); }));
  // The lock file stays, empty.
  EXPECT_TRUE(fs::exists(owner_lock_file()));
  EXPECT_EQ(fs::file_size(owner_lock_file()), 0u);
}

TEST_F(CloudAuthLockTest, InnerGuardOutlivingTheOuterKeepsTheFileLocked) {
  auto outer = try_acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(outer);
  auto inner = try_acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(inner);

  outer->release();
  EXPECT_EQ(error_of(on_other_thread([] { return try_acquire_cloud_auth_owner_lock(); })),
            "cloud_account_busy");
  // A new hold on this thread is granted at once, and the file is still really locked.
  auto again = try_acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(again);
  inner->release();
  EXPECT_EQ(error_of(on_other_thread([] { return try_acquire_cloud_auth_owner_lock(); })),
            "cloud_account_busy");

  again->release();
  EXPECT_TRUE(on_other_thread([] { return try_acquire_cloud_auth_owner_lock().has_value(); }));
}

TEST_F(CloudAuthLockTest, GuardMovedToAnotherThreadReleasesTheTakingThreadsHold) {
  auto lock = try_acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(lock);
  CloudAuthOwnerLock moved = std::move(*lock);
  EXPECT_FALSE(lock->held());
  std::thread([guard = std::move(moved)]() mutable { guard.release(); }).join();

  // This thread no longer holds it, and the file is free for anyone.
  EXPECT_FALSE(held_cloud_auth_lock_contains(owner_lock_file()));
  EXPECT_TRUE(on_other_thread([] { return try_acquire_cloud_auth_owner_lock().has_value(); }));
}

TEST_F(CloudAuthLockTest, SecondThreadIsRefusedLikeAnotherProcess) {
  auto lock = try_acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(error_of(on_other_thread([] { return try_acquire_cloud_auth_owner_lock(); })),
            "cloud_account_busy");
  EXPECT_EQ(
      error_of(on_other_thread([] { return acquire_cloud_auth_owner_lock(milliseconds(60)); })),
      "cloud_account_busy");
  // The other thread's registry never learnt the path.
  EXPECT_FALSE(
      on_other_thread([this] { return held_cloud_auth_lock_contains(owner_lock_file()); }));
}

TEST_F(CloudAuthLockTest, WaitingFormGivesUpBusyAfterItsWait) {
  auto lock = try_acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(lock);
  const auto start = std::chrono::steady_clock::now();
  auto result = on_other_thread([] { return acquire_cloud_auth_owner_lock(milliseconds(120)); });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error_of(result), "cloud_account_busy");
  // It kept trying for the whole wait rather than giving up on the first refusal.
  EXPECT_GE(waited, milliseconds(120));
}

TEST_F(CloudAuthLockTest, WaitingFormGetsTheLockWhenTheHolderLetsGo) {
  auto lock = try_acquire_cloud_auth_owner_lock();
  ASSERT_TRUE(lock);
  auto waiter = std::async(std::launch::async, [] {
    auto taken = acquire_cloud_auth_owner_lock(milliseconds(5000));
    return taken ? std::string("<ok>") : taken.error().text();
  });
  std::this_thread::sleep_for(milliseconds(50));
  lock->release();
  EXPECT_EQ(waiter.get(), "<ok>");
}

TEST_F(CloudAuthLockTest, AnotherProcessHoldingTheLockMakesBothFormsBusy) {
  LockHoldingChild child;
  ASSERT_TRUE(child.holding());
  EXPECT_EQ(error_of(try_acquire_cloud_auth_owner_lock()), "cloud_account_busy");
  EXPECT_EQ(error_of(acquire_cloud_auth_owner_lock(milliseconds(60))), "cloud_account_busy");
  EXPECT_FALSE(held_cloud_auth_lock_contains(owner_lock_file()));

  child.finish();
  auto lock = try_acquire_cloud_auth_owner_lock();
  EXPECT_TRUE(lock) << error_of(lock);
}

TEST_F(CloudAuthLockTest, KilledHolderLeavesNoStaleLock) {
  LockHoldingChild child;
  ASSERT_TRUE(child.holding());
  child.kill();
  auto lock = try_acquire_cloud_auth_owner_lock();
  EXPECT_TRUE(lock) << error_of(lock);
}

TEST_F(CloudAuthLockTest, ChildProcessIsRefusedWhileThisProcessHolds) {
  // Held through another thread, so the child's copy of this thread's registry is empty and
  // the refusal comes from the file alone.
  auto held = on_other_thread([] { return try_acquire_cloud_auth_owner_lock(); });
  ASSERT_TRUE(held) << error_of(held);
  LockHoldingChild child;
  EXPECT_FALSE(child.holding());
  child.finish();

  held->release();
  LockHoldingChild later;
  EXPECT_TRUE(later.holding());
}

TEST_F(CloudAuthLockTest, FilePrimitivesTellBusyFromUnavailable) {
  const fs::path path = temp_path() / "locks" / "x.lock";
  auto first = try_lock_cloud_auth_file(path);
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_TRUE(first->held());
  // A second handle in the same thread is refused too: primitives are not re-entrant.
  EXPECT_EQ(error_of(try_lock_cloud_auth_file(path)), "cloud_account_busy");
  EXPECT_EQ(error_of(lock_cloud_auth_file_with_wait(path, milliseconds(30))), "cloud_account_busy");

  // A folder where the file should be cannot be opened for writing.
  fs::create_directories(temp_path() / "dir.lock");
  EXPECT_EQ(error_of(try_lock_cloud_auth_file(temp_path() / "dir.lock")),
            "cloud_account_lock_unavailable");
  EXPECT_EQ(error_of(lock_cloud_auth_file_with_wait(temp_path() / "dir.lock", milliseconds(500))),
            "cloud_account_lock_unavailable");
}

TEST_F(CloudAuthLockTest, RegistryCountsHoldersPerThread) {
  const fs::path path = temp_path() / "p.lock";
  EXPECT_FALSE(held_cloud_auth_lock_contains(path));
  held_cloud_auth_lock_enter(path);
  held_cloud_auth_lock_enter(path);
  EXPECT_FALSE(on_other_thread([&] { return held_cloud_auth_lock_contains(path); }));
  held_cloud_auth_lock_leave(path);
  EXPECT_TRUE(held_cloud_auth_lock_contains(path));
  held_cloud_auth_lock_leave(path);
  EXPECT_FALSE(held_cloud_auth_lock_contains(path));
  // Leaving a path that is not held changes nothing.
  held_cloud_auth_lock_leave(path);
  EXPECT_FALSE(held_cloud_auth_lock_contains(path));
}

// The refresh lock is its own file beside the owner lock and, unlike it, not re-entrant: a
// thread asking twice waits for itself.
TEST_F(CloudAuthLockTest, RefreshLockIsNotReentrantAndLeavesAnEmptyFile) {
  auto first = acquire_cloud_refresh_lock(milliseconds(50));
  ASSERT_TRUE(first) << first.error().text();
  const fs::path file = lock_dir() / "refresh.lock";
  EXPECT_EQ(first->path(), file);
  EXPECT_EQ(error_of(acquire_cloud_refresh_lock(milliseconds(50))), "cloud_account_busy");
  EXPECT_EQ(error_of(on_other_thread([] { return acquire_cloud_refresh_lock(milliseconds(50)); })),
            "cloud_account_busy");
  // The owner lock is another file: holding one never blocks the other.
  EXPECT_TRUE(on_other_thread([] { return try_acquire_cloud_auth_owner_lock().has_value(); }));
  { FileLock dropped = first->release_handle(); }
  EXPECT_TRUE(on_other_thread([] { return acquire_cloud_refresh_lock(milliseconds(50)).has_value(); }));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
}

}  // namespace
}  // namespace nuvra::storage
