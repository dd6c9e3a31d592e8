// Tests for lock files: exclusion between handles and processes, waiting with a time-out,
// release on drop and on process death, and two processes updating one document.
#include "storage/file_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "storage/atomic_file.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FileLockTest : public testing::TestEnvironment {
 protected:
  fs::path lock_path() const { return temp_path() / "locks" / "doc.lock"; }
};

TEST_F(FileLockTest, SecondHandleIsRefusedUntilTheFirstIsReleased) {
  auto first = try_lock_file(lock_path());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->held());
  EXPECT_EQ((*first)->path(), lock_path());
  EXPECT_TRUE(fs::is_regular_file(lock_path()));

  // Same process, same thread: still a second handle, so still refused.
  auto second = try_lock_file(lock_path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  FileLock moved = std::move(**first);
  EXPECT_FALSE((*first)->held());
  EXPECT_FALSE(try_lock_file(lock_path())->has_value()) << "moving must keep the lock";
  moved.release();
  EXPECT_TRUE(try_lock_file(lock_path())->has_value());
  EXPECT_TRUE(fs::exists(lock_path())) << "lock files stay on disk";
}

TEST_F(FileLockTest, WaitingFormGivesUpAfterTheTimeoutAndSucceedsOnRelease) {
  auto held = try_lock_file(lock_path());
  ASSERT_TRUE(held && held->has_value());
  auto busy = lock_file(lock_path(), milliseconds(30));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());

  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(50));
    (*held)->release();
  });
  auto waited = lock_file(lock_path(), milliseconds(10000));
  releaser.join();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->has_value());
}

TEST_F(FileLockTest, UnusablePathsAreErrorsNotBusy) {
  std::ofstream(temp_path() / "file") << "x";
  fs::create_directories(temp_path() / "folder.lock");
  struct Case {
    const char* name;
    fs::path path;
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"folder is a file", temp_path() / "file" / "x.lock", "create lock folder "},
      {"lock is a folder", temp_path() / "folder.lock", "open lock file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = try_lock_file(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << r.error().text();
    EXPECT_FALSE(lock_file(c.path, milliseconds(1000))) << "the waiting form must not wait";
  }
}

TEST_F(FileLockTest, LockPaths) {
  auto in_root = lock_path_in_locks_dir("runtime-payload.lock");
  ASSERT_TRUE(in_root);
  EXPECT_EQ(*in_root, data_dir() / "locks" / "runtime-payload.lock");
  auto escape = lock_path_in_locks_dir("../owner.lock");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().text(), "invalid lock file name path segment");
  EXPECT_EQ(lock_path_beside("/d/state/doc.json"), fs::path("/d/state/doc.json.lock"));
}

// Child side of a pipe handshake: take the lock, say so, then hold it until killed.
[[noreturn]] void hold_lock_until_killed(const fs::path& path, int ready_fd) {
  auto lock = try_lock_file(path);
  char ok = (lock && lock->has_value()) ? 'y' : 'n';
  if (write(ready_fd, &ok, 1) != 1) _exit(2);
  for (;;) pause();
}

TEST_F(FileLockTest, AnotherProcessIsExcludedAndADeadHolderReleases) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) hold_lock_until_killed(lock_path(), fds[1]);
  char ok = 0;
  ASSERT_EQ(read(fds[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  auto busy = try_lock_file(lock_path());
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());

  // A crashed holder must not leave the lock taken for ever.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  auto after = lock_file(lock_path(), milliseconds(5000));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
  close(fds[0]);
  close(fds[1]);
}

Result<long> read_count(const fs::path& doc) {
  const std::optional<std::string> text = testing::read_file_if_present(doc);
  if (!text) return 0L;  // no document yet
  const std::string& s = *text;
  const std::string key = "\"count\": ";
  auto at = s.find(key);
  if (at == std::string::npos) return fail("unreadable document: {}", s);
  return std::stol(s.substr(at + key.size()));
}

Status increment_under_lock(const fs::path& doc, const fs::path& lock) {
  std::optional<FileLock> guard;
  NUVRA_TRY_ASSIGN(guard, lock_file(lock, milliseconds(10000)));
  if (!guard) return fail("lock stayed busy");
  long count = 0;
  NUVRA_TRY_ASSIGN(count, read_count(doc));
  return write_file_atomic(doc, "{\n  \"count\": " + std::to_string(count + 1) + "\n}\n");
}

TEST_F(FileLockTest, TwoProcessesUpdatingOneDocumentLoseNoUpdate) {
  constexpr int kRounds = 300;
  const fs::path doc = temp_path() / "doc.json";
  const fs::path lock = lock_path_beside(doc);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < kRounds; ++i) {
      if (!increment_under_lock(doc, lock)) _exit(1);
    }
    _exit(0);
  }
  for (int i = 0; i < kRounds; ++i) {
    Status s = increment_under_lock(doc, lock);
    ASSERT_TRUE(s) << s.error().text();
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto count = read_count(doc);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2 * kRounds);
}

}  // namespace
}  // namespace nuvra::storage
