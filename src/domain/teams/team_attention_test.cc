// Team attention items: one open item per team and key, refreshed while open, opened again once
// the user finished it, closed by its key; the team's last outcome written on every raise.
#include "domain/teams/team_attention.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/teams/team_test_fixture.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"

namespace nuvra::domain::teams {
namespace {

// Drives raising and closing of attention items and checks the stored rows with SQL. The raise and
// close helpers each open their own connection, and raise loads the team again every time. What is
// still open for a key is read back as one string, which the tests compare whole.
class TeamAttentionTest : public TeamTest {
 protected:
  void raise(std::string_view key, std::string_view headline) {
    auto team = load_team_context("team");
    // A failed ASSERT leaves only this helper, not the test that called it; it keeps the
    // dereferences below from running on an error.
    ASSERT_TRUE(team) << team.error().text();
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    raise_team_attention(*c, *team, key, headline);
  }
  void close(std::string_view key) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    close_team_attention_item(*c, "team", key);
  }
  // Joins all matching rows, so a duplicate open item would show up in the comparison. IFNULL is
  // needed because group_concat gives NULL when no row matches.
  std::string open_items(std::string_view key) {
    return scalar(
        "SELECT IFNULL(group_concat(title || ' | ' || body, ' || '), '') FROM inbox_tasks WHERE "
        "source = 'personal_agent' AND source_session_key = 'team' AND source_message_id = 'team:" +
        std::string(key) + "' AND status NOT IN ('done', 'failed', 'canceled')");
  }
};

TEST_F(TeamAttentionTest, OneOpenItemAKeyRefreshedUntilDone) {
  raise("due:r1", "first");
  raise("due:r1", "second");
  const std::string hint =
      "\n\nOpen the team “Title team” under Personal Assistant in the sidebar to look.";
  EXPECT_EQ(open_items("due:r1"), "Title team needs you | second" + hint);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_tasks"), "1");
  // A different key is a different source_message_id, so a second row appears. The outcome is held
  // once per team, so the headline checked next is this one and not "second".
  raise("lane-limit:r1", "other key");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_tasks"), "2");
  const auto outcome = json::parse(scalar(
      "SELECT json_extract(config_json, '$.personalAgent.lastOutcome') FROM company_roles WHERE "
      "id = 'team'"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->at("outcome"), "needs_you");
  EXPECT_EQ(outcome->at("headline"), "other key");
  EXPECT_EQ(outcome->at("source"), "team_ledger");

  // Finishes the item by plain SQL, so the next raise finds nothing open and inserts: two rows for
  // the key, of which only "third" is open.
  exec("UPDATE inbox_tasks SET status = 'done' WHERE source_message_id = 'team:due:r1'");
  raise("due:r1", "third");
  EXPECT_EQ(open_items("due:r1"), "Title team needs you | third" + hint);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id = 'team:due:r1'"),
            "2");
  close("due:r1");
  EXPECT_EQ(open_items("due:r1"), "");
  // Both rows of the key are done by now, but only the one closed through close() is expected to
  // carry this updated_by value.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id = 'team:due:r1' AND "
                   "status = 'done' AND updated_by = 'personal_agent'"),
            "1");
  EXPECT_NE(open_items("lane-limit:r1"), "") << "another key stays open";
}

TEST_F(TeamAttentionTest, ChineseTextsFollowTheLocale) {
  // Must come before the raise, because the texts are chosen then and stored. The headline itself
  // passes through unchanged.
  env_.set("NUVRA_LOCALE", "zh-CN");
  raise("outbox", "发送失败");
  EXPECT_EQ(open_items("outbox"),
            "Title team：需要你处理 | 发送失败\n\n在侧边栏「私人助理」下打开团队「Title team」查看。");
}

}  // namespace
}  // namespace nuvra::domain::teams
