// Due reminders over a moving clock: one job per day bucket, escalation on the third due time,
// a new stage window, skipped owners and teams, and archived ledgers.
#include "domain/teams/due_reminders.h"

#include "domain/teams/ledger_commands.h"
#include "domain/teams/ledger_store.h"
#include "domain/teams/team_test_fixture.h"

namespace nuvra::domain::teams {
namespace {

using namespace std::chrono_literals;

class DueRemindersTest : public TeamTest {
 protected:
  // Sets up one ledger with two stages and a single record that is already due, owned by "res-a"
  // and in the first stage, since no stage is given.
  void SetUp() override {
    TeamTest::SetUp();
    ASSERT_TRUE(create_team_ledger(
        {"team", "Deals",
         definition_of(R"({"stages":[{"key":"new","label":"New"},{"key":"won","label":"Won"}],)"
                       R"("fields":[{"key":"name","label":"Name"}]})")}));
    TeamLedgerUpsertInput input;
    input.team_role_id = "team";
    input.owner_role_id = "res-a";
    // The flags separate a given value from an absent one; without them the owner and the next
    // action would be ignored and the record would not come due.
    input.owner_given = true;
    input.next_action_at = "2025-03-06T23:00:00+00:00";  // 10 h before the fixture's clock
    input.next_action_given = true;
    // The three spaces are deliberate input: the reminder text is later expected to show the title
    // as "Acme Corp".
    input.fields = boost::json::object{{"name", "Acme   Corp"}};
    auto out = upsert_team_ledger_record(input);
    ASSERT_TRUE(out) << out.error().text();
    id_ = std::string(out->at("record").at("id").as_string());
  }
  // An error returns -1, a value no expected count can equal, so the calling check fails too.
  std::int64_t pass() {
    auto n = queue_team_due_reminders(now());
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : -1;
  }
  std::string jobs() {
    // Joins the keys with a space in order of creation, which lets a test compare all jobs with
    // one string.
    return scalar("SELECT group_concat(idempotency_key, ' ') FROM (SELECT idempotency_key FROM "
                  "personal_agent_jobs ORDER BY created_at, idempotency_key)");
  }
  std::string id_;
};

TEST_F(DueRemindersTest, OneReminderADayBucketThenEscalation) {
  const std::string base = "ledger-due:" + id_ + ":2025-03-06T23:00:00+00:00";
  EXPECT_EQ(pass(), 1);
  // Still in the first bucket: the key is already in the trail, so the second pass queues nothing.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(jobs(), base);
  EXPECT_NE(scalar("SELECT request_text FROM personal_agent_jobs").find("\"Acme Corp\""),
            std::string::npos);
  advance(14h);  // 24 h overdue
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(jobs(), base + " " + base + ":d1");
  advance(24h);  // 48 h: the third due time escalates
  // The count is 0 because the escalation raises an inbox item instead of queueing a job.
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM personal_agent_jobs"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id = 'team:due:" + id_ +
                   "' AND status = 'open'"),
            "1");
  // At 72 hours the key is new (":d3"), yet the earlier escalation keeps the record quiet and no
  // second inbox item appears.
  advance(24h);
  EXPECT_EQ(pass(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox_tasks"), "1");

  // A stage move opens a new window and closes the attention item.
  TeamLedgerUpsertInput move;
  move.team_role_id = "team";
  move.record_id = id_;
  // Still 1 after three trail entries were added, because reminders do not raise the record's
  // revision.
  move.expected_revision = 1;
  move.stage = "won";
  ASSERT_TRUE(upsert_team_ledger_record(move));
  EXPECT_EQ(scalar("SELECT status FROM inbox_tasks"), "done");
  // The stage entry restarts the count, so the unchanged, still overdue next action is reminded
  // again.
  EXPECT_EQ(pass(), 1);
}

TEST_F(DueRemindersTest, SkippedOwnersTeamsAndLedgers) {
  // The owner "gone" is not a member of the team, so the record is passed over.
  exec("UPDATE team_ledger_records SET owner_role_id = 'gone'");
  EXPECT_EQ(pass(), 0);
  exec("UPDATE team_ledger_records SET owner_role_id = 'res-a'");
  // The pause is set as an empty object, and its presence is enough to stop the team's reminders.
  exec("UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.paused', "
       "json('{}')) WHERE id = 'team'");
  EXPECT_EQ(pass(), 0);
  exec("UPDATE company_roles SET config_json = json_remove(config_json, '$.personalAgent.paused') "
       "WHERE id = 'team'");
  // A paused owner is skipped without an entry and reminded once unpaused.
  exec("UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.paused', "
       "json('{}')) WHERE id = 'res-a'");
  EXPECT_EQ(pass(), 0);
  // The one entry is the record's creation: none of the skipped passes left a trace, so none used
  // up the key.
  EXPECT_EQ(scalar("SELECT json_array_length(activity_json) FROM team_ledger_records"), "1");
  exec("UPDATE company_roles SET config_json = json_remove(config_json, '$.personalAgent.paused') "
       "WHERE id = 'res-a'");
  EXPECT_EQ(pass(), 1);
  archive_team_ledger_with_team("team");
  // By now the record is 40 hours overdue and its key would be new (":d1"), so the 0 comes from
  // the archived ledger and not from an already handled key.
  advance(30h);
  EXPECT_EQ(pass(), 0);
}

TEST(DueKeyTest, DaySuffixFromOneWholeDay) {
  const Timestamp at = *parse_rfc3339("2025-03-07T09:00:00+00:00");
  // One second short of 24 hours: no suffix yet.
  EXPECT_EQ(due_key("r", "2025-03-06T09:00:01+00:00", at), "ledger-due:r:2025-03-06T09:00:01+00:00");
  EXPECT_EQ(due_key("r", "2025-03-06T09:00:00+00:00", at),
            "ledger-due:r:2025-03-06T09:00:00+00:00:d1");
  // 73 hours are three whole days and one hour; the remainder is dropped.
  EXPECT_EQ(due_key("r", "2025-03-04T08:00:00+00:00", at),
            "ledger-due:r:2025-03-04T08:00:00+00:00:d3");
  EXPECT_EQ(due_key("r", "someday", at), "ledger-due:r:someday");
}

}  // namespace
}  // namespace nuvra::domain::teams
