// The session lock and the strict readers of both computer-use files.
#include "domain/computer_use/session_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::computer_use {
namespace {

namespace fs = std::filesystem;

// Runs the lock-record and authorized-apps readers over literal texts, then acquires and releases
// the lock through the file at session_lock_path(). lock_of builds a record to acquire with, by
// default under this process's pid, while lock_text builds raw file content that stands for
// another holder. The acquire and release tests are sequences: the file one step leaves behind is
// the starting state of the next, so their steps cannot be reordered freely.
class SessionLockTest : public nuvra::testing::TestEnvironment {};

TEST_F(SessionLockTest, LockRecordsReadStrictly) {
  struct Case {
    std::string text;
    std::string error;  // a part of the failure, or empty for a record
  };
  // The accepted forms are the keyed object, with or without unknown keys and surrounding blanks,
  // and the positional array of five elements. Among the refused ones, 4294967296 is 2^32, one
  // past the largest 32-bit pid, and -1 lies below the range.
  const Case cases[] = {
      {R"({"schemaVersion":1,"sessionId":"cus-1","pid":42,"acquiredAt":"t"})", ""},
      {R"( {"schemaVersion":1,"sessionId":"cus-1","pid":42,"acquiredAt":"t","extra":[1],)"
       R"("targetSignature":"sig"} )",
       ""},
      {R"([1,"cus-1",42,"t",null])", ""},
      {R"({"schemaVersion":1,"sessionId":"cus-1","acquiredAt":"t"})", "pid"},
      {R"({"schemaVersion":1,"sessionId":"a","sessionId":"b","pid":1,"acquiredAt":"t"})",
       "sessionId"},
      {R"({"schemaVersion":1,"sessionId":"a","pid":4294967296,"acquiredAt":"t"})", ""},
      {R"({"schemaVersion":1,"sessionId":"a","pid":-1,"acquiredAt":"t"})", ""},
      {R"([1,"cus-1",42])", ""},
      {R"({"schemaVersion":1,"sessionId":"a","pid":1,"acquiredAt":"t"} x)", ""},
      {R"({"schemaVersion":1,"sessionId":7,"pid":1,"acquiredAt":"t"})", ""},
      // Only the keyed form may leave the signature out.
      {R"([1,"cus-1",42,"t"])",
       "invalid length 4, expected struct ComputerUseSessionLockRecord with 5 elements"},
  };
  // Matched to cases by index, so a new case needs its entry at the same position here; a shorter
  // array would be read past its end. The error text cannot take over this role, because several
  // refused cases leave it empty.
  const bool ok_cases[] = {true, true, true, false, false, false, false, false, false, false, false};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = read_session_lock_record(cases[i].text);
    ASSERT_EQ(got.has_value(), ok_cases[i]) << cases[i].text;
    if (!got) {
      // An empty expected text is found at position 0 of any message, so those cases check the
      // refusal alone.
      EXPECT_NE(got.error().text().find(cases[i].error), std::string::npos) << got.error().text();
    }
  }
  // Dereferenced below without a check: the loop has already asserted that the first two texts
  // parse.
  auto plain = read_session_lock_record(cases[0].text);
  EXPECT_FALSE(plain->target_signature);
  EXPECT_EQ(read_session_lock_record(cases[1].text)->target_signature, "sig");
}

TEST_F(SessionLockTest, AuthorizedAppsReadStrictly) {
  auto apps = read_authorized_apps(
      R"({"schemaVersion":1,"apps":[{"appName":"Notes","authorized":true,"x":1}]})");
  ASSERT_TRUE(apps) << apps.error().text();
  ASSERT_EQ(apps->apps.size(), 1u);
  EXPECT_FALSE(apps->apps[0].bundle_id || apps->apps[0].path || apps->apps[0].authorized_at);
  EXPECT_TRUE(read_authorized_apps(R"({"schemaVersion":1,"apps":[]})"));
  EXPECT_FALSE(read_authorized_apps(R"({"schemaVersion":1})"));
  EXPECT_FALSE(read_authorized_apps(R"({"schemaVersion":1,"apps":[{"appName":"Notes"}]})"));
  EXPECT_TRUE(read_authorized_apps(R"([1,[["Notes",null,"/n",true,null]]])"));
  const auto short_app = read_authorized_apps(R"([1,[["Notes",null,null,true]]])");
  ASSERT_FALSE(short_app);
  // Column 28 is the bracket that closes the inner app array, the point where its fifth element is
  // found missing.
  EXPECT_EQ(short_app.error().text(),
            "invalid length 4, expected struct ComputerUseAuthorizedApp with 5 elements at line 1 column "
            "28");

  // No file is a success that holds nothing, so the outer result is true and the inner optional is
  // empty. Damaged content, written next, is a failure instead.
  auto none = read_authorized_apps_file();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  nuvra::testing::write_file(computer_use_dir() / "authorized-apps.json", "{oops");
  auto bad = read_authorized_apps_file();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("computer_use_authorized_apps_parse_failed: "));
}

// A pid of 0 selects this process, so a record holding pid 0 cannot be built here; the takeover
// test uses lock_text for that.
ComputerUseSessionLockRecord lock_of(std::string session, std::uint32_t pid = 0) {
  return {1, std::move(session), pid == 0 ? static_cast<std::uint32_t>(::getpid()) : pid,
          "unix-ms:1", std::nullopt};
}

// The session goes into the JSON unescaped, so it must hold no quote or backslash.
std::string lock_text(std::string_view session, long pid) {
  return R"({"schemaVersion":1,"sessionId":")" + std::string(session) + R"(","pid":)" +
         std::to_string(pid) + R"(,"acquiredAt":"t"})";
}

TEST_F(SessionLockTest, OneSessionAtATime) {
  auto record = lock_of("cus-1");
  record.target_signature = "sig";
  auto first = acquire_computer_use_session_lock(record);
  ASSERT_TRUE(first) << first.error().text();
  auto stored = read_session_lock_file(session_lock_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, record);
  // Pins the exact bytes on disk: two-space indentation, this key order and no final newline.
  EXPECT_EQ(nuvra::testing::read_file(session_lock_path()),
            "{\n  \"schemaVersion\": 1,\n  \"sessionId\": \"cus-1\",\n  \"pid\": " +
                std::to_string(::getpid()) +
                ",\n  \"acquiredAt\": \"unix-ms:1\",\n  \"targetSignature\": \"sig\"\n}");

  // Another session of this very process is refused like any live holder.
  auto second = acquire_computer_use_session_lock(lock_of("cus-2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Computer Use is already controlled by session cus-1 (pid " +
                                       std::to_string(::getpid()) + ").");
  // The same session in the same process may acquire again while its own lock file is still there.
  EXPECT_TRUE(acquire_computer_use_session_lock(lock_of("cus-1")));
  // Another session's release leaves the lock alone.
  EXPECT_EQ(release_computer_use_session_lock("cus-2"), false);
  EXPECT_TRUE(fs::exists(session_lock_path()));
  EXPECT_EQ(release_computer_use_session_lock("cus-1"), true);
  EXPECT_FALSE(fs::exists(session_lock_path()));
  // The lock is already gone, and releasing nothing is false rather than a failure. Two lines on,
  // the same call without a session id removes the lock this process holds as cus-2.
  EXPECT_EQ(release_computer_use_session_lock(std::nullopt), false);
  EXPECT_TRUE(acquire_computer_use_session_lock(lock_of("cus-2")));
  EXPECT_EQ(release_computer_use_session_lock(std::nullopt), true);
}

TEST_F(SessionLockTest, StaleAndDamagedLocksAreTakenOver) {
  // Yields the pid of a process that has ended. _exit keeps the child from running the parent's
  // exit handlers or flushing its copied output buffers, and waitpid is needed because an unreaped
  // child still counts as an existing process.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  // Four contents that must not block a new session: a dead holder, text that is no JSON, pid 0
  // and an empty file.
  for (const std::string& held : {lock_text("old", child), std::string("not json"),
                                  lock_text("zero", 0), std::string("")}) {
    nuvra::testing::write_file(session_lock_path(), held);
    auto taken = acquire_computer_use_session_lock(lock_of("cus-new"));
    ASSERT_TRUE(taken) << held << ": " << taken.error().text();
    EXPECT_EQ(read_session_lock_file(session_lock_path())->session_id, "cus-new");
    ASSERT_EQ(release_computer_use_session_lock("cus-new"), true);
  }
  // A lock of a live process of someone else's is neither taken nor released.
  nuvra::testing::write_file(session_lock_path(), lock_text("theirs", ::getppid()));
  // The parent process is alive and is not this one, which makes its pid a dependable foreign
  // holder.
  auto refused = acquire_computer_use_session_lock(lock_of("cus-3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Computer Use is already controlled by session theirs (pid " +
                                        std::to_string(::getppid()) + ").");
  EXPECT_EQ(release_computer_use_session_lock(std::nullopt), false);
  EXPECT_TRUE(fs::exists(session_lock_path()));
  // Naming the same session does not take a live program's lock.
  nuvra::testing::write_file(session_lock_path(), lock_text("cus-3", ::getppid()));
  EXPECT_FALSE(acquire_computer_use_session_lock(lock_of("cus-3")));
  // Shows that the refused attempt did not rewrite the file with this process's pid.
  EXPECT_EQ(read_session_lock_file(session_lock_path())->pid, static_cast<std::uint32_t>(::getppid()));
  // A release meets a damaged file with the reader's text and leaves it.
  nuvra::testing::write_file(session_lock_path(), "{");
  // Acquiring replaces a damaged file, as the loop above shows, but releasing reports it.
  auto broken = release_computer_use_session_lock(std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("computer_use_session_lock_parse_failed: "));
}

}  // namespace
}  // namespace nuvra::domain::computer_use
