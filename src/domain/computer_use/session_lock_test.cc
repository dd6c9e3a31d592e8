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

class SessionLockTest : public nuvra::testing::TestEnvironment {};

TEST_F(SessionLockTest, LockRecordsReadStrictly) {
  struct Case {
    std::string text;
    std::string error;  // a part of the failure, or empty for a record
  };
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
  };
  const bool ok_cases[] = {true, true, true, false, false, false, false, false, false, false};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = read_session_lock_record(cases[i].text);
    ASSERT_EQ(got.has_value(), ok_cases[i]) << cases[i].text;
    if (!got) {
      EXPECT_NE(got.error().text().find(cases[i].error), std::string::npos) << got.error().text();
    }
  }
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

  auto none = read_authorized_apps_file();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  nuvra::testing::write_file(computer_use_dir() / "authorized-apps.json", "{oops");
  auto bad = read_authorized_apps_file();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("computer_use_authorized_apps_parse_failed: "));
}

TEST_F(SessionLockTest, OneSessionAtATime) {
  auto first = acquire_computer_use_session_lock("cus-1", std::string("sig"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->pid, static_cast<std::uint32_t>(::getpid()));
  auto stored = read_session_lock_file(session_lock_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *first);

  auto second = acquire_computer_use_session_lock("cus-2", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Computer Use is already controlled by session cus-1");
  EXPECT_TRUE(acquire_computer_use_session_lock("cus-1", std::nullopt));
  // Another session's release leaves the lock alone.
  ASSERT_TRUE(release_computer_use_session_lock("cus-2"));
  EXPECT_TRUE(fs::exists(session_lock_path()));
  ASSERT_TRUE(release_computer_use_session_lock("cus-1"));
  EXPECT_FALSE(fs::exists(session_lock_path()));
  EXPECT_TRUE(acquire_computer_use_session_lock("cus-2", std::nullopt));
}

TEST_F(SessionLockTest, ALockOfAnEndedProcessIsTakenOverAnUnreadableOneIsNot) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  nuvra::testing::write_file(session_lock_path(), R"({"schemaVersion":1,"sessionId":"old","pid":)" +
                                                      std::to_string(child) +
                                                      R"(,"acquiredAt":"t"})");
  auto taken = acquire_computer_use_session_lock("cus-new", std::nullopt);
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(read_session_lock_file(session_lock_path())->session_id, "cus-new");

  nuvra::testing::write_file(session_lock_path(), "not json");
  auto refused = acquire_computer_use_session_lock("cus-3", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("computer_use_session_lock_parse_failed: "));
  EXPECT_FALSE(release_computer_use_session_lock("cus-3"));
  EXPECT_EQ(nuvra::testing::read_file(session_lock_path()), "not json");
}

}  // namespace
}  // namespace nuvra::domain::computer_use
