// A team's ledger as the team page and its members drive it on head-less nuvra_desktop:
// creation for an assistant group, upserts as a table of cases, the CSV copy byte for byte,
// notes and deletion, and two connections updating one revision at once.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/json_keys.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

// Drives the desktop program through its command channel and checks the answers against what the
// program leaves in its SQLite file, its log and a CSV copy. Commands expected to succeed go
// through ok, and expected errors are compared through refused or refused_text. A test that needs
// a team calls start_desktop, then make_team, and assigns the result to team_ before using upsert,
// stored_definition or stored_lanes, which read that field. Within a test the steps build on each
// other: revisions, owners and activity entries checked late depend on the requests sent earlier,
// so inserting or moving a request changes later expectations.
class TeamLedgerChannelTest : public testing::DesktopChannelTest {
 protected:
  TeamLedgerChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // An assistant group of two residents; its role id.
  std::string make_team() {
    // Both residents differ only in name. The names matter later: "Pacer" is expected in the CSV
    // owner column and in a lane's toName.
    auto resident = [&](std::string name) {
      return ok("resident_role_create",
                bj::object{{"input", bj::object{{"name", std::move(name)}, {"mission", "help"}}}});
    };
    const bj::value scout = resident("Scout");
    const bj::value pacer = resident("Pacer");
    // Sets the two member ids as a side effect. team_ is not set here, so the caller has to store
    // the returned id itself.
    scout_ = std::string(scout.at("roleId").as_string());
    pacer_ = std::string(pacer.at("roleId").as_string());
    // The group takes its project from Scout's answer and makes Scout the host, with both
    // residents as members. Its name "Desk" reappears in the attention item's title and body.
    const bj::value group =
        ok("assistant_group_create",
           bj::object{{"input", bj::object{{"name", "Desk"},
                                           {"projectId", scout.at("projectId")},
                                           {"memberRoleIds", bj::array{bj::value(scout_),
                                                                       bj::value(pacer_)}},
                                           {"hostRoleId", scout_}}}});
    return std::string(group.at("roleId").as_string());
  }

  // The input is taken by value, so adding the team id leaves a caller's table row unchanged. The
  // request goes through ok, so a "conflict" is a successful answer with a status, not a refusal.
  bj::value upsert(bj::object input) {
    input["teamRoleId"] = team_;
    return ok("team_ledger_upsert", bj::object{{"input", std::move(input)}});
  }

  // Searches the whole temp tree for the name directly inside a folder called "Team" and returns
  // the first match. No match gives an empty path, which the caller has to check before reading
  // the file.
  std::filesystem::path find_csv(std::string_view name) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_path())) {
      if (entry.path().filename() == name && entry.path().parent_path().filename() == "Team") {
        return entry.path();
      }
    }
    return {};
  }

  // The stored definition text of the team's active ledger.
  std::string stored_definition() {
    // Reads the database file directly, so the check covers what was stored and not merely what a
    // command answered. Each failure returns its own bracketed text, which shows in the failed
    // comparison which step went wrong; "<no row>" also serves as proof that nothing was stored.
    auto c = storage::Connection::open(data_dir() / "state" / "app.db", true);
    if (!c) return "<no db>";
    auto st = c->prepare("SELECT definition_json FROM team_ledgers WHERE team_role_id = ?1");
    if (!st || !st->bind_text(1, team_)) return "<no statement>";
    auto row = st->step();
    if (!row || *row != storage::StepResult::kRow) return "<no row>";
    return st->column_text(0);
  }
  // The stored lanes of the team's role configuration, as their text stands.
  std::string stored_lanes() {
    auto c = storage::Connection::open(data_dir() / "state" / "app.db", true);
    if (!c) return "<no db>";
    // For an array, SQLite's json_extract returns JSON text, so the caller parses the result to
    // look at the order of the keys.
    auto st = c->prepare(
        "SELECT json_extract(config_json, '$.personalAgent.group.lanes') FROM company_roles "
        "WHERE id = ?1");
    if (!st || !st->bind_text(1, team_)) return "<no statement>";
    auto row = st->step();
    if (!row || *row != storage::StepResult::kRow) return "<no row>";
    return st->column_text(0);
  }

  // Filled per test by make_team and its caller; they stay empty in a test that makes no team.
  std::string team_, scout_, pacer_;
};

TEST_F(TeamLedgerChannelTest, ALedgerForAGroupWithUpsertsNotesAndItsCsvCopy) {
  // Two connections are needed because the race below sends on channel(0) and channel(1).
  start_desktop(2);
  team_ = make_team();
  // Before a ledger exists, listing is an error and not an empty list. A resident's role id is
  // refused differently, because it names no team.
  EXPECT_EQ(refused("team_ledger_list", bj::object{{"input", bj::object{{"teamRoleId", team_}}}}),
            "team_ledger_missing");
  EXPECT_EQ(refused("team_ledger_get", bj::object{{"teamRoleId", scout_}}), "team_unavailable");
  // The dedupe settings drive the merge case below: two site values count as the same record when
  // they share a domain, however they are written.
  const bj::value definition = bj::parse(
      R"({"stages":[{"key":"lead","label":"Lead"},{"key":"talk","label":"Talking"},)"
      R"({"key":"won","label":"Won"}],"fields":[{"key":"company","label":"Company"},)"
      R"({"key":"site","label":"Website"},{"key":"value","label":"Value"}],)"
      R"("dedupeKey":"site","dedupeAs":"domain"})");
  // The name holds a colon and a slash on purpose. The file name replaces both with hyphens,
  // giving "Sales- 2026-Q1.csv", while the title line inside the file keeps the name as given.
  const bj::value created =
      ok("team_ledger_create",
         bj::object{{"input", bj::object{{"teamRoleId", team_}, {"name", "Sales: 2026/Q1"},
                                         {"definition", definition}}}});
  ASSERT_TRUE(created.is_object()) << bj::serialize(created);
  // The view and its records keep their key orders; so does the definition.
  EXPECT_EQ(testing::keys_of(created),
            (std::vector<std::string>{"ledger", "records", "stageCounts", "members"}));
  EXPECT_EQ(testing::keys_of(created.at("ledger")),
            (std::vector<std::string>{"id", "teamRoleId", "projectId", "name", "definition",
                                      "createdAt", "updatedAt"}));
  EXPECT_EQ(testing::keys_of(created.at("ledger").at("definition")),
            (std::vector<std::string>{"stages", "fields", "dedupeKey", "dedupeAs"}));
  // Boost.JSON compares objects without regard to key order, so this checks the content only; the
  // keys_of check before it is what pins the order.
  EXPECT_EQ(created.at("ledger").at("definition"), definition);
  EXPECT_EQ(created.at("members").as_array().size(), 2u);
  // Stored in value form: the members in byte order of their keys.
  EXPECT_EQ(stored_definition(),
            R"({"dedupeAs":"domain","dedupeKey":"site","fields":[{"key":"company",)"
            R"("label":"Company"},{"key":"site","label":"Website"},{"key":"value",)"
            R"("label":"Value"}],"stages":[{"key":"lead","label":"Lead"},{"key":"talk",)"
            R"("label":"Talking"},{"key":"won","label":"Won"}]})");
  // The different name does not help: a team that already has a ledger is refused a second one.
  EXPECT_EQ(refused("team_ledger_create",
                    bj::object{{"input", bj::object{{"teamRoleId", team_}, {"name", "Again"},
                                                    {"definition", definition}}}}),
            "team_ledger_exists");

  // Starts the record at revision 1, owned by Pacer although Scout acts. The site is a web address
  // with mixed case, so that the first table row can match it by domain with an e-mail address.
  const bj::value first = upsert({{"actorRoleId", scout_},
                                  {"ownerRoleId", pacer_},
                                  {"fields", {{"company", "Acme, \"Inc\""},
                                              {"site", "https://www.ACME.com/about"},
                                              {"value", -300}}}});
  ASSERT_EQ(first.at("status"), "created") << bj::serialize(first);
  const std::string id(first.at("record").at("id").as_string());

  // The rows run in order against one record, and revision is the number expected after the row,
  // not the one sent.
  struct Case {
    bj::object input;
    std::string status;
    std::string changed;
    std::int64_t revision;
  };
  // The revision moves only when something changes. Merging leaves it at 1; an update by id
  // without expectedRevision, or with the stale 0, conflicts; sending 1 moves the stage and gives
  // 2. Repeating that stage with revision 2 is "unchanged" and stays at 2. The last row clears
  // value with a null and sets the next action, one step to 3.
  const Case cases[] = {
      // Same domain, written as an address: fills nothing that is set.
      {{{"fields", {{"site", "sales@acme.com"}, {"company", "Other"}}}}, "merged", "[]", 1},
      {{{"recordId", id}, {"stage", "talk"}}, "conflict", "[]", 1},
      {{{"recordId", id}, {"expectedRevision", 0}, {"stage", "talk"}}, "conflict", "[]", 1},
      {{{"recordId", id}, {"expectedRevision", 1}, {"stage", "talk"}}, "updated", R"(["stage"])",
       2},
      {{{"recordId", id}, {"expectedRevision", 2}, {"stage", "talk"}}, "unchanged", "[]", 2},
      {{{"recordId", id},
        {"expectedRevision", 2},
        {"fields", {{"value", nullptr}}},
        {"nextActionAt", "2026-03-02T09:30:00+01:00"}},
       "updated",
       R"(["value","nextActionAt"])",
       3},
  };
  const std::vector<std::string> record_keys{
      "id",       "ledgerId", "stage",     "ownerRoleId", "nextActionAt", "lastTouchedAt",
      "revision", "fields",   "createdAt", "updatedAt"};
  for (const Case& c : cases) {
    const bj::value out = upsert(c.input);
    ASSERT_TRUE(out.is_object()) << bj::serialize(c.input);
    EXPECT_EQ(testing::keys_of(out), (std::vector<std::string>{"status", "record", "changed"}))
        << bj::serialize(out);
    EXPECT_EQ(testing::keys_of(out.at("record")), record_keys) << bj::serialize(out);
    // The fields are a free value: sorted.
    EXPECT_TRUE(testing::sorted_at_every_level(out.at("record").at("fields")))
        << bj::serialize(out);
    EXPECT_EQ(out.at("status"), c.status.c_str()) << bj::serialize(c.input);
    // Compared as serialized text, so the order of the names counts too: in the last row the field
    // "value" comes before "nextActionAt".
    EXPECT_EQ(bj::serialize(out.at("changed")), c.changed) << bj::serialize(c.input);
    EXPECT_EQ(out.at("record").at("revision"), c.revision) << bj::serialize(c.input);
    // The first row sends no recordId, so for it this proves that the merge found the existing
    // record and did not create another.
    EXPECT_EQ(out.at("record").at("id").as_string(), id);
  }
  // A blank site alone leaves a record with no content. An unknown field's key is appended to the
  // error after a colon. A boolean is refused although the earlier cases pass text, a number and
  // null. The team's own role id is not one of its members, so it cannot own a record.
  const struct {
    bj::object input;
    std::string error;
  } refusals[] = {
      {{{"fields", {{"site", ""}}}}, "team_ledger_empty_record"},
      {{{"fields", {{"phone", "1"}}}}, "team_ledger_unknown_field:phone"},
      {{{"fields", {{"value", true}}}}, "team_ledger_invalid_input"},
      {{{"ownerRoleId", team_}, {"fields", {{"company", "x"}}}}, "team_ledger_owner_not_member"},
  };
  // The upsert helper expects success, so these requests get their team id here and go through
  // refused. None of them may change the record, since the race below relies on revision 3.
  for (const auto& r : refusals) {
    bj::object input = r.input;
    input["teamRoleId"] = team_;
    EXPECT_EQ(refused("team_ledger_upsert", bj::object{{"input", input}}), r.error)
        << bj::serialize(r.input);
  }

  // Two connections update revision 3 at once: one wins, the other sees the conflict.
  bj::object race{{"teamRoleId", team_}, {"recordId", id}, {"expectedRevision", 3}};
  // Both copies name revision 3 and differ only in the company, so the stored value later tells
  // which one won.
  bj::object race_a = race, race_b = race;
  race_a["fields"] = {{"company", "Acme A"}};
  race_b["fields"] = {{"company", "Acme B"}};
  // Both requests are sent before either answer is read; waiting for the first answer would turn
  // the race into two updates in sequence. The distinct ids let each answer be picked out.
  ASSERT_TRUE(channel(0).send(bj::object{{"id", 901}, {"window", "main"},
                                         {"command", "team_ledger_upsert"},
                                         {"args", {{"input", race_a}}}}));
  ASSERT_TRUE(channel(1).send(bj::object{{"id", 902}, {"window", "main"},
                                         {"command", "team_ledger_upsert"},
                                         {"args", {{"input", race_b}}}}));
  // Builds a filter for one request id. The number is captured by value because the returned
  // function outlives the parameter, and a message without an integer id is skipped, not treated
  // as an error.
  auto answer = [](int want) {
    return [want](const bj::object& o) {
      const bj::value* got = o.if_contains("id");
      return got && got->is_int64() && got->as_int64() == want;
    };
  };
  auto a = channel(0).next(answer(901));
  auto b = channel(1).next(answer(902));
  ASSERT_TRUE(a && b);
  const std::string sa(a->at("value").at("status").as_string());
  const std::string sb(b->at("value").at("status").as_string());
  // Either connection may win, so both outcomes pass, but two updates or two conflicts fail.
  EXPECT_TRUE((sa == "updated" && sb == "conflict") || (sa == "conflict" && sb == "updated"))
      << sa << " " << sb;
  // Carried into the expected CSV row, which has to show the winner's company.
  const std::string winner = sa == "updated" ? "Acme A" : "Acme B";

  // The spaces around the text are there to be trimmed; the trail below expects "called =them".
  const bj::value note = ok("team_ledger_note",
                            bj::object{{"input", bj::object{{"teamRoleId", team_},
                                                            {"actorRoleId", pacer_},
                                                            {"recordId", id},
                                                            {"text", " called =them "}}}});
  EXPECT_EQ(note.at("kind"), "note");
  EXPECT_EQ(note.at("by").as_string(), pacer_);
  const bj::value read = ok("team_ledger_read", bj::object{{"teamRoleId", team_}, {"recordId", id}});
  const bj::array& trail = read.at("activity").as_array();
  // Only the creation, the stage change and the note leave entries. Clearing the value, setting
  // the next action and the race's company change add none.
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[0].at("kind"), "created");
  EXPECT_EQ(trail[1].at("kind"), "stage");
  EXPECT_EQ(trail[2].at("text"), "called =them");
  // Revision 3 plus the single winning update of the race gives 4; the note does not raise it.
  EXPECT_EQ(read.at("record").at("revision"), 4);

  // The copy: title, headings, the record with its quoting and apostrophe rule.
  const std::filesystem::path csv = find_csv("Sales- 2026-Q1.csv");
  ASSERT_FALSE(csv.empty());
  const bj::object& rec = read.at("record").as_object();
  // The row shows labels and names in place of keys and ids: "Talking" for talk, "Pacer" for the
  // owner id. The due time 09:30 at +01:00 becomes 08:30 in UTC. The site is still the first one
  // written, because the merge did not replace it, and the last cell is empty because value was
  // cleared. The file opens with a UTF-8 byte order mark.
  const std::string expected =
      "\xEF\xBB\xBF# Nuvra team ledger: Sales: 2026/Q1 — written by Nuvra for viewing; edits "
      "here are not read. Change records in the team's ledger tab.\n"
      "Stage,Owner,Next step due,Last updated,Company,Website,Value\n"
      "Talking,Pacer,2026-03-02T08:30:00+00:00," +
      std::string(rec.at("lastTouchedAt").as_string()) + "," + winner +
      ",https://www.ACME.com/about,\n";
  EXPECT_EQ(testing::read_file(csv), expected);

  // A user's own file is never overwritten; the change still succeeds.
  testing::write_file(csv, "Company,Notes\nmine\n");
  // Deleting is the change that would refresh the copy. It has to succeed while the replaced file
  // keeps its content, and the log line checked below records the skipped write.
  ok("team_ledger_delete_record", bj::object{{"teamRoleId", team_}, {"recordId", id}});
  EXPECT_EQ(testing::read_file(csv), "Company,Notes\nmine\n");
  // Deleting is not repeatable: a second request for the same record is an error.
  EXPECT_EQ(refused("team_ledger_delete_record", bj::object{{"teamRoleId", team_}, {"recordId", id}}),
            "team_ledger_record_not_found");
  const bj::value view = ok("team_ledger_get", bj::object{{"teamRoleId", team_}});
  EXPECT_TRUE(view.at("records").as_array().empty());
  EXPECT_NE(testing::read_file(log_).find(
                "[TeamLedger] CSV copy not written: a file the user wrote is in the way"),
            std::string::npos);
}

TEST_F(TeamLedgerChannelTest, LanesHandRecordsOverAndHoldThemAtTheDailyLimit) {
  start_desktop(1);
  team_ = make_team();
  ok("team_ledger_create",
     bj::object{{"input",
                 bj::object{{"teamRoleId", team_},
                            {"name", "Deals"},
                            {"definition",
                             bj::parse(R"({"stages":[{"key":"new","label":"New"},)"
                                       R"({"key":"talk","label":"Talking"}],)"
                                       R"("fields":[{"key":"name","label":"Name"}]})")}}}});
  // The stages run from new to talk, so a lane from talk into new points backwards and is refused.
  EXPECT_EQ(refused("team_lanes_save",
                    bj::object{{"input", bj::object{{"teamRoleId", team_},
                                                    {"lanes", bj::array{bj::object{
                                                                  {"stage", "new"},
                                                                  {"fromStage", "talk"},
                                                                  {"toRoleId", pacer_}}}}}}}),
            "team_lane_not_forward");
  // Without a fromStage the lane names only the stage being entered and the member who receives
  // the record.
  const bj::value saved =
      ok("team_lanes_save",
         bj::object{{"input", bj::object{{"teamRoleId", team_},
                                         {"lanes", bj::array{bj::object{{"stage", "talk"},
                                                                        {"toRoleId", pacer_}}}}}}});
  ASSERT_EQ(saved.at("lanes").as_array().size(), 1u) << bj::serialize(saved);
  // Kept in value form: each lane's members in byte order of their keys, no fromStage when it
  // has none.
  const bj::value stored = bj::parse(stored_lanes());
  ASSERT_TRUE(stored.is_array() && stored.as_array().size() == 1u) << stored_lanes();
  // The request sent only stage and toRoleId; id and approvalId are added when the lanes are
  // saved.
  EXPECT_EQ(testing::keys_of(stored.at(0)),
            (std::vector<std::string>{"approvalId", "id", "stage", "toRoleId"}));

  const bj::value created = upsert({{"actorRoleId", scout_}, {"fields", {{"name", "Acme"}}}});
  const std::string id(created.at("record").at("id").as_string());
  std::int64_t revision = 1;
  // Takes the next expected revision from the answer and does not add one itself, so the test need
  // not know how far a hand-over raises it. A stale number would give a conflict in place of a
  // move.
  auto move = [&](const char* stage) {
    const bj::value out = upsert(
        {{"actorRoleId", scout_}, {"recordId", id}, {"expectedRevision", revision}, {"stage", stage}});
    revision = out.at("record").at("revision").as_int64();
    return out;
  };
  // Each round enters talk, which triggers the lane, and goes back to new so that the next round
  // can enter again. Five rounds use up the day's five hand-overs of this record.
  for (int i = 0; i < 5; ++i) {
    const bj::value handed = move("talk");
    ASSERT_EQ(handed.at("lane").at("status"), "handed") << bj::serialize(handed);
    // The outcome answers in its own key order.
    EXPECT_EQ(testing::keys_of(handed.at("lane")),
              (std::vector<std::string>{"status", "toRoleId", "toName", "reason"}));
    // Scout is the actor in each move, yet the owner is Pacer, which shows that the lane assigns
    // the record to its receiver.
    EXPECT_EQ(handed.at("record").at("ownerRoleId").as_string(), pacer_);
    EXPECT_EQ(handed.at("lane").at("toName"), "Pacer");
    move("new");
  }
  // The sixth entry into talk is still answered as an upsert; only the hand-over is held back.
  const bj::value held = move("talk");
  EXPECT_EQ(held.at("lane").at("status"), "held");
  EXPECT_EQ(held.at("lane").at("reason"), "daily_limit");
  // Each hand-over queued one job for the receiver.
  int lane_jobs = 0;
  // The limit of 50 leaves room above the expected 5. Counting only Pacer's jobs whose sourceRef
  // names this team and record keeps other jobs out, and 5 rather than 6 shows that the held move
  // queued nothing.
  const bj::value jobs = ok("personal_agent_job_list", bj::object{{"limit", 50}});
  for (const bj::value& job : jobs.as_array()) {
    if (job.at("roleId").as_string() == pacer_ &&
        job.at("sourceRef").as_string() == "team-lane:" + team_ + ":" + id) {
      ++lane_jobs;
    }
  }
  EXPECT_EQ(lane_jobs, 5);

  // The first hold of the day raises one attention item for the team; later holds add none.
  auto attention = [&] {
    // Asks the inbox afresh on each call and copies the matching tasks, since the answer they come
    // from ends with the call. Finished tasks are left out.
    std::vector<bj::object> open;
    const bj::value tasks = ok("inbox_list_tasks", bj::object{});
    for (const bj::value& task : tasks.as_array()) {
      if (task.at("sourceMessageId") == bj::value("team:lane-limit:" + id) &&
          task.at("status") != "done") {
        open.push_back(task.as_object());
      }
    }
    return open;
  };
  ASSERT_EQ(attention().size(), 1u);
  // Kept as a copy so that its id can be compared after the second hold.
  const bj::object item = attention()[0];
  EXPECT_EQ(item.at("title"), "Desk needs you");
  EXPECT_EQ(item.at("kind"), "result");
  EXPECT_EQ(item.at("priority"), "medium");
  EXPECT_EQ(item.at("source"), "personal_agent");
  EXPECT_EQ(item.at("sourceSessionKey"), bj::value(team_));
  EXPECT_EQ(item.at("body"),
            "“Acme” was handed over 5 times today, so it stopped for you to look at.\n\nOpen the "
            "team “Desk” under Personal Assistant in the sidebar to look.");
  move("new");
  // Leaving and entering again is held a second time. The unchanged count and id show that the
  // first item stays, neither doubled nor replaced.
  EXPECT_EQ(move("talk").at("lane").at("reason"), "daily_limit");
  ASSERT_EQ(attention().size(), 1u);
  EXPECT_EQ(attention()[0].at("id"), item.at("id"));
}

// The ledger requests refuse keys they do not know, and a bad upsert request is an argument
// error like every other; none of these reaches a body.
// A definition refuses a key given twice before anything is stored; its array form holds two
// to four values, the duplicate settings left off reading as none. An upsert refuses a key of
// its own given twice, writing nothing, while in its map of fields the last value counts.
TEST_F(TeamLedgerChannelTest, ADefinitionRefusesADoubledKeyAndTakesTwoValues) {
  start_desktop();
  team_ = make_team();
  // These texts build the requests and also serve as the expected stored text. That works because
  // "key" already sorts before "label" and they contain no spaces.
  const std::string stages = R"([{"key":"a","label":"A"},{"key":"b","label":"B"}])";
  const std::string fields = R"([{"key":"f","label":"F"}])";
  // Sent as raw text because a bj::object cannot hold a key twice. The second "stages" equals the
  // first, so the repetition alone is what gets refused.
  EXPECT_EQ(refused_text("team_ledger_create", R"({"input":{"teamRoleId":")" + team_ +
                                                   R"(","name":"n","definition":)"
                                                   R"({"stages":)" +
                                                   stages + R"(,"fields":)" + fields +
                                                   R"(,"stages":)" + stages + "}}}"),
            "invalid args `input` for command `team_ledger_create`: duplicate field `stages`");
  EXPECT_EQ(stored_definition(), "<no row>");
  // One value is too short, as both stages and fields are required. The message still names all 4
  // elements, though two are enough.
  EXPECT_EQ(
      refused("team_ledger_create",
              bj::object{{"input", bj::object{{"teamRoleId", team_},
                                              {"name", "n"},
                                              {"definition", bj::array{bj::parse(stages)}}}}}),
      "invalid args `input` for command `team_ledger_create`: invalid length 1, expected "
      "struct LedgerDefinition with 4 elements");
  const bj::value created =
      ok("team_ledger_create",
         bj::object{{"input",
                     bj::object{{"teamRoleId", team_},
                                {"name", "n"},
                                {"definition", bj::array{bj::parse(stages), bj::parse(fields)}}}}});
  ASSERT_TRUE(created.is_object()) << bj::serialize(created);
  // The dedupe settings that were left off are absent from the answer, not present as null.
  EXPECT_EQ(testing::keys_of(created.at("ledger").at("definition")),
            (std::vector<std::string>{"stages", "fields"}));
  EXPECT_EQ(stored_definition(), R"({"fields":)" + fields + R"(,"stages":)" + stages + "}");

  // Deliberately unfinished JSON: it ends after a comma, and each use appends the remaining
  // members and the closing braces.
  const std::string upsert_text = R"({"input":{"teamRoleId":")" + team_ + R"(",)";
  // One stage pair differs in value and the nextActionAt pair is null twice, so a doubled key is
  // noticed even when it carries nothing.
  for (const char* doubled : {R"("stage":"a","fields":{"f":"x"},"stage":"b"}})",
                              R"("fields":{"f":"x"},"nextActionAt":null,"nextActionAt":null}})"}) {
    // The position found has to equal the length of the prefix, so the message must begin with it
    // and go straight on to "duplicate field". If the words are missing, find gives npos and the
    // check fails.
    EXPECT_EQ(refused_text("team_ledger_upsert", upsert_text + doubled).find("duplicate field"),
              std::string("invalid args `input` for command `team_ledger_upsert`: ").size())
        << doubled;
  }
  // Both refused upserts carried a usable field, so the empty list proves that nothing was written
  // before the refusal.
  EXPECT_EQ(ok("team_ledger_list", bj::object{{"input", bj::object{{"teamRoleId", team_}}}})
                .at("records"),
            bj::array{});
  // The same doubling inside the map of fields is accepted, and "y", the later value, is the one
  // kept.
  const auto answer = channel().call_text(
      900, R"({"id":900,"window":"main","command":"team_ledger_upsert","args":)" + upsert_text +
               R"("fields":{"f":"x","f":"y"}}}})");
  ASSERT_TRUE(answer && answer->at("ok").as_bool()) << (answer ? bj::serialize(*answer) : "");
  EXPECT_EQ(answer->at("value").at("record").at("fields"), bj::parse(R"({"f":"y"})"));
}

// No team is made, and "t" names none. The table's requests fail while their input is read, before
// the team is looked up; the final request reads completely and so gets team_unavailable instead.
TEST_F(TeamLedgerChannelTest, LedgerRequestsRefuseUnknownKeys) {
  start_desktop();
  auto prefix = [](std::string_view command) {
    return "invalid args `input` for command `" + std::string(command) + "`: ";
  };
  // Apart from "colour" this is a complete definition, so the error can only come from that key.
  const bj::value definition = bj::parse(
      R"({"stages":[{"key":"a","label":"A"},{"key":"b","label":"B"}],)"
      R"("fields":[{"key":"f","label":"F"}],"colour":"red"})");
  struct Case {
    std::string command;
    bj::value input;
    std::string reason;
  };
  // An unknown key is reported even when a required one is missing: the first row has no
  // definition, yet the error names `extra`. The wording depends on the number of known keys,
  // "`key` or `label`" for two and "one of" for more. In the array row the four values end at
  // expectedRevision, so the stage is missing.
  const Case cases[] = {
      {"team_ledger_create", bj::object{{"teamRoleId", "t"}, {"name", "n"}, {"extra", 1}},
       "unknown field `extra`, expected one of `teamRoleId`, `name`, `definition`"},
      {"team_ledger_create",
       bj::object{{"teamRoleId", "t"}, {"name", "n"}, {"definition", definition}},
       "unknown field `colour`, expected one of `stages`, `fields`, `dedupeKey`, `dedupeAs`"},
      // A column is a key and a label only.
      {"team_ledger_create",
       bj::object{
           {"teamRoleId", "t"},
           {"name", "n"},
           {"definition", bj::parse(R"({"stages":[{"key":"a","label":"A","description":"d"}],)"
                                    R"("fields":[{"key":"f","label":"F"}]})")}},
       "unknown field `description`, expected `key` or `label`"},
      {"team_ledger_list", bj::object{{"teamRoleId", "t"}, {"owner", "x"}},
       "unknown field `owner`, expected one of `teamRoleId`, `stage`, `ownerRoleId`, "
       "`dueBefore`, `limit`"},
      {"team_ledger_note", bj::object{{"teamRoleId", "t"}, {"recordId", "r"}, {"note", "x"}},
       "unknown field `note`, expected one of `teamRoleId`, `actorRoleId`, `recordId`, `text`"},
      {"team_ledger_upsert", bj::object{{"teamRoleId", "t"}, {"ownerGiven", true}},
       "unknown field `ownerGiven`, expected one of `teamRoleId`, `actorRoleId`, `recordId`, "
       "`expectedRevision`, `stage`, `ownerRoleId`, `nextActionAt`, `fields`"},
      {"team_ledger_upsert", bj::object{{"stage", "a"}}, "missing field `teamRoleId`"},
      {"team_ledger_upsert", bj::value(5),
       "invalid type: integer `5`, expected struct TeamLedgerUpsertInput"},
      // As an array only the owner, the next action and the fields may be left off the end.
      {"team_ledger_upsert", bj::array{"t", nullptr, nullptr, nullptr},
       "invalid length 4, expected struct TeamLedgerUpsertInput with 8 elements"},
  };
  for (const Case& c : cases) {
    // The input is passed on as it stands, which lets a row send a number or an array where an
    // object is expected.
    EXPECT_EQ(refused(c.command, bj::object{{"input", c.input}}), prefix(c.command) + c.reason)
        << c.command << " " << bj::serialize(c.input);
  }
  // Read up to the stage, the upsert reaches the team's lookup.
  EXPECT_EQ(refused("team_ledger_upsert",
                    bj::object{{"input", bj::array{"t", nullptr, nullptr, nullptr, "a"}}}),
            "team_unavailable");
}

}  // namespace
}  // namespace nuvra
