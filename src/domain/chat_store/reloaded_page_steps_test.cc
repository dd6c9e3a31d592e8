// Steps claimed by a reloaded page are released; steps of a live page, unclaimed steps and
// finished steps are not.
#include "domain/chat_store/reloaded_page_steps.h"

#include <gtest/gtest.h>

#include "domain/chat_store/admitted_runs.h"
#include "storage/app_db_test_fixture.h"
#include "testing/test_environment.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace {

class ReloadedPageStepsTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base set-up runs first because the database file is placed under temp_path().
  void SetUp() override {
    TestEnvironment::SetUp();
    auto c = storage::Connection::open(temp_path() / "steps.db");
    ASSERT_TRUE(c);
    c_ = std::move(*c);
    // The steps table reduced to what the release reads and writes.
    ASSERT_TRUE(
        c_.exec("CREATE TABLE workflow_agent_steps (id TEXT PRIMARY KEY, status TEXT, "
                "claimed_by TEXT, lease_expires_at TEXT)"));
  }
  // A NULL lease reads as "-", which tells an untouched unclaimed step from one that was given a
  // time.
  std::string lease(std::string_view id) {
    return storage::first_column_text(
        c_, fmt::format("SELECT COALESCE(lease_expires_at, '-') FROM workflow_agent_steps WHERE "
                        "id = '{}'",
                        id));
  }
  storage::Connection c_;
};

// Checks the claimant test first, then an empty table, then four rows that differ in status and
// claimant. Just s1 meets both conditions.
TEST_F(ReloadedPageStepsTest, OnlyClaimsOfReloadedPagesExpire) {
  bind_chat_run_owner("run-old", "page-old-7f3");
  bind_chat_run_owner("run-new", "page-new-7f3");
  // Retiring follows the binding of both pages, so the two tokens differ in nothing but this call.
  retire_owner_token("page-old-7f3");
  EXPECT_TRUE(is_reloaded_page_claimant("page-old-7f3"));
  EXPECT_FALSE(is_reloaded_page_claimant("page-new-7f3"));

  auto none = release_reloaded_page_agent_steps(c_);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, 0u);

  ASSERT_TRUE(
      c_.exec("INSERT INTO workflow_agent_steps VALUES "
              "('s1', 'claimed', 'page-old-7f3', '2999-01-01T00:00:00Z'),"
              "('s2', 'claimed', 'page-new-7f3', '2999-01-01T00:00:00Z'),"
              "('s3', 'completed', 'page-old-7f3', '2999-01-01T00:00:00Z'),"
              "('s4', 'claimed', NULL, NULL)"));
  auto released = release_reloaded_page_agent_steps(c_);
  ASSERT_TRUE(released) << released.error().text();
  EXPECT_EQ(*released, 1u);
  // A current timestamp sorts before "2999" as text, but so does the "-" for NULL; the parse on
  // the next line rules that out.
  EXPECT_LT(lease("s1"), std::string("2999"));
  EXPECT_TRUE(parse_rfc3339(lease("s1")));
  EXPECT_EQ(lease("s2"), "2999-01-01T00:00:00Z");
  EXPECT_EQ(lease("s3"), "2999-01-01T00:00:00Z");
  EXPECT_EQ(lease("s4"), "-");
}

TEST_F(ReloadedPageStepsTest, StoreFailuresHaveOneText) {
  // Without the table the first query can't be prepared, and that storage error must come out as
  // the fixed text.
  ASSERT_TRUE(c_.exec("DROP TABLE workflow_agent_steps"));
  auto failed = release_reloaded_page_agent_steps(c_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "workflow_agent_step_unavailable");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
