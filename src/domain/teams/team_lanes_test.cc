// Team lanes: validation, saves that keep or replace lanes and their standing approvals, and
// the hand-over of records that enter a covered stage, with its daily limit and pauses.
#include "domain/teams/team_lanes.h"

#include "domain/teams/ledger_commands.h"
#include "domain/teams/team_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::teams {
namespace {

namespace bj = boost::json;

// Checks the lane rules at two levels. The plain tests call the JSON readers, validation and
// lookup on hand-built values, with the stages new (0), talk (1) and won (2). The fixture tests
// create a ledger with the same stages, save lanes, add and move records, and read the outcome
// back from the tables with SQL. Changes to an existing record pass the revision they expect, and
// a hand-over raises it further, so those tests must follow the revision from step to step.
std::vector<LedgerColumn> three_stages() {
  return {{"new", "New"}, {"talk", "Talking"}, {"won", "Won"}};
}

TEST(TeamLaneRecords, FromStageIsDefaultedAndUnknownKeysRefused) {
  struct Case {
    std::string_view text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"stage":"new","toRoleId":"r"})", ""},
      {R"(["new",null,"r"])", ""},
      {R"(["new","won","r"])", ""},
      // The defaulted second element counts, so the missing one is at position 2.
      {R"(["new"])", "invalid length 2, expected struct TeamLaneInput with 3 elements"},
      {R"({"stage":"new","toRoleId":"r","note":1})",
       "unknown field `note`, expected one of `stage`, `fromStage`, `toRoleId`"},
  };
  for (const Case& c : cases) {
    auto read = from_json_value<TeamLaneInput>(*json::parse(c.text));
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << c.text;
  }
  // The array form nests: the team id, then a list of lanes, each given as stage, from-stage and
  // receiver.
  auto save = from_json_value<TeamLanesSaveInput>(*json::parse(R"(["team",[["a",null,"r"]]])"));
  ASSERT_TRUE(save) << save.error().text();
  EXPECT_EQ(save->lanes.at(0).to_role_id, "r");
  // The lane list has no default, so leaving it out is an error and cannot be mistaken for a
  // request to remove all lanes.
  EXPECT_FALSE(from_json_value<TeamLanesSaveInput>(*json::parse(R"(["team"])")));

  // A stored lane writes its from-stage only when it has one and reads back the same.
  auto lane = from_json_value<Lane>(*json::parse(R"({"id":"l","stage":"won","toRoleId":"r",)"
                                                 R"("approvalId":"a","extra":1})"));
  ASSERT_TRUE(lane) << lane.error().text();
  // The extra key was accepted on reading, unlike in a requested lane, and is gone when the lane
  // is written back.
  EXPECT_EQ(to_json_text(*lane), R"({"id":"l","stage":"won","toRoleId":"r","approvalId":"a"})");
  // Two elements are given and the defaulted from-stage counts as the third, so the receiver is
  // the first one missing and the reported length is 3.
  EXPECT_EQ(from_json_value<Lane>(*json::parse(R"(["l","won"])")).error().text(),
            "invalid length 3, expected struct Lane with 5 elements");
}

TEST(TeamLaneRulesTest, LaneAbsentFromList) {
  const Lane lane{.id = "lane-a", .stage = "draft"};
  // A difference in letter case or a trailing space makes another id.
  const std::vector<Lane> others{{.id = "Lane-A"}, {.id = "lane-a "}, {.id = "lane-b"}};
  EXPECT_TRUE(lane_absent_from_list(lane, {}));
  EXPECT_TRUE(lane_absent_from_list(lane, others));
  std::vector<Lane> with = others;
  // The stage differs here but the id is the same, which is enough for the lane to count as
  // present.
  with.push_back({.id = "lane-a", .stage = "other"});
  EXPECT_FALSE(lane_absent_from_list(lane, with));
}

TEST(TeamLaneRulesTest, Validation) {
  const std::vector<std::string> members{"res-a", "res-b"};
  struct Case {
    std::vector<TeamLaneInput> lanes;
    std::string error;
  };
  // The stage "zzz" does not exist, so getting the count error shows that the number of lanes is
  // tested before their content.
  std::vector<TeamLaneInput> thirteen(13, TeamLaneInput{"zzz", std::nullopt, "res-a"});
  std::vector<TeamLaneInput> twelve;
  // The stage errors carry the trimmed key, so " gone " is reported as gone. In the duplicate case
  // both the from-stages and the receivers differ, which leaves the shared target as the only
  // cause. The case with padded and blank text passes because trimming comes before every check.
  const Case cases[] = {
      {thirteen, "team_lane_too_many"},
      {{{"lost", std::nullopt, "res-a"}}, "team_lane_unknown_stage:lost"},
      {{{" talk ", " gone ", "res-a"}}, "team_lane_unknown_stage:gone"},
      {{{"talk", "talk", "res-a"}}, "team_lane_not_forward"},
      {{{"talk", "won", "res-a"}}, "team_lane_not_forward"},
      {{{"talk", "new", "team"}}, "team_lane_receiver_not_member"},
      {{{"talk", "new", "res-a"}, {"talk", std::nullopt, "res-b"}}, "team_lane_duplicate_stage"},
      {{{"talk", "new", " res-a "}, {"won", "  ", "res-b"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const Status s = validate_team_lanes(three_stages(), members, c.lanes);
    EXPECT_EQ(s ? std::string() : s.error().text(), c.error) << c.lanes.size();
  }
}

TEST(TeamLaneRulesTest, LookupFiresOnlyForwardAndFromItsStage) {
  // Two lanes enter won, which validation would refuse in a save; the lookup takes lane-2 because
  // it comes first.
  const std::vector<Lane> lanes{{"lane-1", "talk", "new", "res-a", "ap"},
                                {"lane-2", "won", std::nullopt, "res-b", "ap"},
                                {"lane-3", "won", "talk", "res-a", "ap"}};
  struct Case {
    std::optional<std::string> from;
    std::string to;
    std::string lane;  // empty: none
  };
  // Creation in talk finds nothing because lane-1 requires new as its source, while creation in
  // won finds lane-2, which names none. An unknown source such as gone finds nothing, even though
  // lane-2 accepts any earlier stage.
  const Case cases[] = {
      {"new", "talk", "lane-1"}, {std::nullopt, "talk", ""}, {"won", "talk", ""},
      {"talk", "talk", ""},      {"new", "won", "lane-2"},   {std::nullopt, "won", "lane-2"},
      {"talk", "new", ""},       {"gone", "won", ""},
  };
  for (const Case& c : cases) {
    auto lane = find_lane_for_move(three_stages(), lanes, c.from, c.to);
    EXPECT_EQ(lane ? lane->id : std::string(), c.lane) << c.from.value_or("-") << "->" << c.to;
  }
}

class TeamLanesTest : public TeamTest {
 protected:
  void SetUp() override {
    TeamTest::SetUp();
    auto ledger = create_team_ledger(
        {"team", "Deals",
         definition_of(R"({"stages":[{"key":"new","label":"New"},{"key":"talk","label":"Talking"},)"
                       R"({"key":"won","label":"Won"}],"fields":[{"key":"name","label":"Name"}]})")});
    // A fatal failure during set-up makes GoogleTest skip the test body, so no test runs without
    // its ledger.
    ASSERT_TRUE(ledger) << ledger.error().text();
  }
  // Uses EXPECT because GoogleTest's fatal assertions need a function returning void; after a
  // failed save the caller gets an empty array.
  bj::array save(std::vector<TeamLaneInput> lanes) {
    auto out = save_team_lanes({"team", std::move(lanes)});
    EXPECT_TRUE(out) << out.error().text();
    return out ? out->at("lanes").as_array() : bj::array{};
  }
  // Hands errors back to the caller, for tests that expect a refusal; must() is for changes that
  // have to succeed.
  Result<bj::value> upsert(std::string_view text) {
    auto raw = json::parse(text);
    auto input = read_upsert_input(*raw);
    if (!input) return fail(input.error());
    return upsert_team_ledger_record(*input);
  }
  bj::object must(std::string_view text) {
    auto out = upsert(text);
    EXPECT_TRUE(out) << text << ": " << out.error().text();
    return out ? out->as_object() : bj::object{};
  }
  // The result is text, so counts are compared with strings such as "1", and the same helper can
  // fetch a comment or a job key.
  std::string count(std::string_view sql) { return scalar(sql); }
};

TEST_F(TeamLanesTest, SavesKeepStandingLanesAndReplaceChangedOnes) {
  // The blank from-stage of the second lane is stored as none, so the key is missing from the
  // result.
  const bj::array first = save({{"talk", "new", "res-a"}, {"won", "  ", "res-b"}});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(first[1].as_object().contains("fromStage"));
  // Five characters of "lane-" plus 12 hex digits.
  EXPECT_EQ(first[0].at("id").as_string().size(), 17u);
  const bj::array again = save({{"talk", "new", "res-a"}, {"won", std::nullopt, "res-b"}});
  // Equality covers the ids and approval ids too, so both lanes were carried over, and none in
  // place of blank counts as no change. The audit count below stays at 1 for the same reason.
  EXPECT_EQ(again, first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'team.lane.saved'"), "1");
  // Only the first lane gets another receiver, so it alone is replaced, with one approval created
  // and one cancelled.
  const bj::array changed = save({{"talk", "new", "res-b"}, {"won", std::nullopt, "res-b"}});
  EXPECT_NE(changed[0].at("id"), first[0].at("id"));
  EXPECT_EQ(changed[1], first[1]);
  EXPECT_EQ(count("SELECT decision_comment FROM approval_records WHERE status = 'cancelled'"),
            "Lane removed or changed by the user");
  // Sorting by rowid after the time picks the later event when two share a timestamp.
  EXPECT_EQ(count("SELECT json_array_length(details_json, '$.approvedRecordIds') || '/' || "
                  "json_array_length(details_json, '$.cancelledRecordIds') FROM audit_events WHERE "
                  "event_type = 'team.lane.saved' ORDER BY occurred_at DESC, rowid DESC LIMIT 1"),
            "1/1");
  EXPECT_TRUE(save({}).empty());
  // Three approvals were created in all, two by the first save and one by the change. The change
  // cancelled one and the empty save the other two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_records WHERE trigger_kind = 'team_lane' AND "
                  "status = 'approved'"),
            "0");
}

TEST_F(TeamLanesTest, RecordsEnteringALaneStageAreHandedOver) {
  save({{"new", std::nullopt, "res-a"}, {"talk", "new", "res-b"}});
  // Created straight in a lane's stage: handed to its receiver with a job.
  const bj::object created = must(R"({"teamRoleId":"team","fields":{"name":"Acme"}})");
  ASSERT_TRUE(created.contains("lane")) << bj::serialize(created);
  EXPECT_EQ(created.at("lane").at("status"), "handed");
  EXPECT_EQ(created.at("lane").at("toName"), "Title res-a");
  EXPECT_EQ(created.at("record").at("ownerRoleId"), "res-a");
  // The new record starts at revision 1 and the hand-over raises it to 2.
  EXPECT_EQ(created.at("record").at("revision"), 2);
  const std::string id(created.at("record").at("id").as_string());
  EXPECT_EQ(count("SELECT idempotency_key FROM personal_agent_jobs"), "lane:" + id + ":new:1");
  EXPECT_NE(count("SELECT request_text FROM personal_agent_jobs").find("(record id: " + id + ")"),
            std::string::npos);

  // The receiver moving it into its own lane keeps it; no job, no audit event.
  const bj::object kept = must(R"({"teamRoleId":"team","actorRoleId":"res-b","recordId":")" + id +
                               R"(","expectedRevision":2,"stage":"talk"})");
  // The mover res-b is also the lane's receiver, so there is nobody to notify, yet the record's
  // owner still changes from res-a to res-b.
  EXPECT_EQ(kept.at("lane").at("status"), "kept");
  EXPECT_EQ(kept.at("record").at("ownerRoleId"), "res-b");
  EXPECT_EQ(count("SELECT COUNT(*) FROM personal_agent_jobs"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE event_type = 'team.lane.moved'"), "1");
  // Backwards, or a fields-only change: no lane.
  const bj::object back = must(R"({"teamRoleId":"team","recordId":")" + id +
                               R"(","expectedRevision":4,"stage":"new"})");
  // The lane into new accepts any source, but talk to new runs backwards. The expected revision is
  // 4 because the kept move raised it from 2 by two.
  EXPECT_FALSE(back.contains("lane"));

  // A cancelled approval takes its lane out of use.
  exec("UPDATE approval_records SET status = 'cancelled' WHERE trigger_kind = 'team_lane'");
  // The lane is still in the team's configuration; only its approval record changed, and that is
  // enough to stop it.
  EXPECT_FALSE(must(R"({"teamRoleId":"team","fields":{"name":"Beta"}})").contains("lane"));
}

TEST_F(TeamLanesTest, FiveHandOversADayThenHeldAndPausedTeamsRefuse) {
  // Moves below are made by res-a and the receiver is res-b, so a lane that fires hands over and
  // never reports "kept".
  save({{"talk", std::nullopt, "res-b"}});
  const std::string id(
      must(R"({"teamRoleId":"team","fields":{"name":"Acme"}})").at("record").at("id").as_string());
  // No lane covers new, where the record starts, so creating it involves no hand-over and leaves
  // revision 1.
  std::int64_t revision = 1;
  auto move = [&](const char* stage) {
    const bj::object out =
        must(R"({"teamRoleId":"team","actorRoleId":"res-a","recordId":")" + id +
             R"(","expectedRevision":)" + std::to_string(revision) + R"(,"stage":")" + stage + "\"}");
    // Taken from the reply, since a move that hands over raises the revision by more than one.
    revision = out.at("record").at("revision").as_int64();
    return out;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(move("talk").at("lane").at("status"), "handed") << i;
    // Going back is a backward move that fires no lane; it only lets the next round enter talk
    // again.
    move("new");
  }
  const bj::object held = move("talk");
  EXPECT_EQ(held.at("lane").at("status"), "held");
  EXPECT_EQ(held.at("lane").at("reason"), "daily_limit");
  move("new");
  // A second held move gives the same reason but adds no second inbox task, as the count of 1
  // below shows.
  EXPECT_EQ(move("talk").at("lane").at("reason"), "daily_limit");
  EXPECT_EQ(count("SELECT COUNT(*) FROM inbox_tasks WHERE source_message_id = 'team:lane-limit:" +
                  id + "'"),
            "1");
  // Five hand-overs made five jobs; the two held moves made none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM personal_agent_jobs"), "5");
  // The next local day hands over again.
  advance(std::chrono::hours(24));
  // The last held move left the record in talk, so it has to leave before it can enter again.
  move("new");
  EXPECT_EQ(move("talk").at("lane").at("status"), "handed");

  // An empty object is enough to mark the team as paused.
  exec("UPDATE company_roles SET config_json = json_set(config_json, '$.personalAgent.paused', "
       "json('{}')) WHERE id = 'team'");
  // This still succeeds while the team is paused, because the move fires no lane; the refusal
  // comes with the next move into talk.
  move("new");
  EXPECT_EQ(upsert(R"({"teamRoleId":"team","recordId":")" + id + R"(","expectedRevision":)" +
                   std::to_string(revision) + R"(,"stage":"talk"})")
                .error()
                .text(),
            "team_lane_paused:Title team");
}

}  // namespace
}  // namespace nuvra::domain::teams
