// The team ledger: definition rules, dedupe values, CSV cells and file, time inputs, and the
// command bodies over a real app.db with a team of two members.
#include "domain/teams/team_ledger.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "domain/company/project_workspace.h"
#include "domain/teams/team_test_fixture.h"
#include "domain/teams/ledger_commands.h"
#include "domain/teams/ledger_store.h"
#include "domain/teams/team_audit.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/state_layout.h"
#include "testing/files.h"
#include "testing/record_cases.h"
#include "utils/json_reader.h"

namespace nuvra::domain::teams {
namespace {

namespace bj = boost::json;

// A text that does not read is recorded as a failure and replaced by an empty definition, so the
// caller goes on without touching a missing value.
LedgerDefinition definition_of(std::string_view json_text) {
  auto d = from_json_text<LedgerDefinition>(json_text);
  EXPECT_TRUE(d) << d.error().text();
  return d ? *d : LedgerDefinition{};
}

// columns(2, "s") gives keys s0 and s1, both labelled "L"; the cases that pass with it therefore
// also show that two columns may share a label.
std::string columns(int n, std::string_view prefix) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"key":")" + std::string(prefix) + std::to_string(i) + R"(","label":"L"})";
  }
  return out + "]";
}

TEST(LedgerDefinitionTest, NameAndColumnRules) {
  const std::string two = columns(2, "s");
  const std::string one = columns(1, "f");
  struct Case {
    std::string name;
    std::string json;
    bool ok;
  };
  const std::string chinese_label(40 * 3, '\0');
  std::string han;
  // 40 characters of three UTF-8 bytes each make a label of 120 bytes. The case that uses it must
  // pass, which pins the label limit to characters rather than bytes.
  for (int i = 0; i < 40; ++i) han += "阶";
  // The rows sit on both sides of each limit: 12 stages pass and 1 or 13 fail, 20 fields pass and
  // 0 or 21 fail, a name of 41 letters fails. Keys take lower-case letters, digits and underscores
  // and must differ within their own list, yet a stage may share the key f0 with a field. A
  // dedupeKey must name a field, so f0 passes and s0 does not.
  const Case cases[] = {
      {"Deals", R"({"stages":)" + two + R"(,"fields":)" + one + "}", true},
      {"  Deals  ", R"({"stages":)" + two + R"(,"fields":)" + one + "}", true},
      {std::string(41, 'n'), R"({"stages":)" + two + R"(,"fields":)" + one + "}", false},
      {"   ", R"({"stages":)" + two + R"(,"fields":)" + one + "}", false},
      {"x", R"({"stages":)" + columns(1, "s") + R"(,"fields":)" + one + "}", false},
      {"x", R"({"stages":)" + columns(12, "s") + R"(,"fields":)" + one + "}", true},
      {"x", R"({"stages":)" + columns(13, "s") + R"(,"fields":)" + one + "}", false},
      {"x", R"({"stages":)" + two + R"(,"fields":[]})", false},
      {"x", R"({"stages":)" + two + R"(,"fields":)" + columns(20, "f") + "}", true},
      {"x", R"({"stages":)" + two + R"(,"fields":)" + columns(21, "f") + "}", false},
      {"x", R"({"stages":[{"key":"A","label":"a"},{"key":"b","label":"b"}],"fields":)" + one + "}",
       false},
      {"x", R"({"stages":[{"key":"a-b","label":"a"},{"key":"b","label":"b"}],"fields":)" + one +
                "}",
       false},
      {"x", R"({"stages":[{"key":"","label":"a"},{"key":"b","label":"b"}],"fields":)" + one + "}",
       false},
      {"x",
       R"({"stages":[{"key":")" + std::string(41, 'k') +
           R"(","label":"a"},{"key":"b","label":"b"}],"fields":)" + one + "}",
       false},
      {"x", R"({"stages":[{"key":"ok_1","label":"a"},{"key":"b","label":"b"}],"fields":)" + one +
                "}",
       true},
      {"x", R"({"stages":[{"key":"a","label":"a"},{"key":"a","label":"b"}],"fields":)" + one + "}",
       false},
      {"x", R"({"stages":[{"key":"f0","label":"a"},{"key":"b","label":"b"}],"fields":)" + one +
                "}",
       true},
      {"x", R"({"stages":[{"key":"a","label":"   "},{"key":"b","label":"b"}],"fields":)" + one +
                "}",
       false},
      {"x", R"({"stages":[{"key":"a","label":")" + han +
                R"("},{"key":"b","label":"b"}],"fields":)" + one + "}",
       true},
      {"x", R"({"stages":)" + two + R"(,"fields":)" + one + R"(,"dedupeKey":"f0"})", true},
      {"x", R"({"stages":)" + two + R"(,"fields":)" + one + R"(,"dedupeKey":"s0"})", false},
      {"x", R"({"stages":)" + two + R"(,"fields":)" + one + R"(,"dedupeAs":"domain"})", true},
      {"x", R"({"stages":)" + two + R"(,"fields":)" + one + R"(,"dedupeAs":"email"})", false},
  };
  for (const Case& c : cases) {
    const Status s = validate_ledger_definition(c.name, definition_of(c.json));
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name << " " << c.json;
    // Each broken rule answers with the same text, so the name and JSON printed above are what
    // tells a failing row apart.
    if (!s) {
      EXPECT_EQ(s.error().text(), "team_ledger_invalid_input");
    }
  }
}

// A column is only a key and a label: anything else makes it, and its definition, unreadable.
TEST(LedgerColumnTest, ReadsOnlyItsTwoKeys) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An empty error marks a text that must read. Blank key and label are fine at this level, since
  // blankness is refused later by validate_ledger_definition; the array form gives key and label
  // by position. With both keys absent, the missing key is the one reported.
  const std::vector<Case> cases = {
      {R"({"key":"","label":""})", ""},
      {R"(["lead","Lead"])", ""},
      {R"({"key":"lead","label":"Lead","description":"x"})",
       "unknown field `description`, expected `key` or `label`"},
      {R"({"key":"lead"})", "missing field `label`"},
      {R"({})", "missing field `key`"},
      {R"(["lead"])", "invalid length 1, expected struct LedgerColumn with 2 elements"},
      {R"({"key":1,"label":"x"})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) {
    // The checks run inside a shared helper, so without this trace a failure would not say which
    // text caused it.
    SCOPED_TRACE(c.text);
    nuvra::testing::expect_record_case<LedgerColumn>(c.text, c.error);
  }
}

TEST(LedgerDedupeTest, DomainAndPlainValues) {
  const LedgerDefinition domain = definition_of(
      R"({"stages":[{"key":"a","label":"A"},{"key":"b","label":"B"}],)"
      R"("fields":[{"key":"site","label":"Site"}],"dedupeKey":"site","dedupeAs":"domain"})");
  // Same columns and dedupeKey as the definition above, but without dedupeAs, so the rows below
  // differ only in how the value is normalised.
  const LedgerDefinition plain = definition_of(
      R"({"stages":[{"key":"a","label":"A"},{"key":"b","label":"B"}],)"
      R"("fields":[{"key":"site","label":"Site"}],"dedupeKey":"site"})");
  struct Case {
    // Points at one of the two definitions above, which outlive the table. The site is a JSON
    // value rather than a string so that a number can be tried as well.
    const LedgerDefinition* d;
    bj::value site;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {&domain, "https://WWW.Acme.COM/pricing", "acme.com"},
      {&domain, "  sales@acme.com ", "acme.com"},
      {&domain, "acme.com?ref=x", "acme.com"},
      {&domain, "http://user@www.acme.com#top", "acme.com"},
      {&domain, "www.", std::nullopt},
      {&domain, "www.x", "x"},
      {&domain, "https://", std::nullopt},
      {&domain, 42, std::nullopt},
      {&plain, "  Big   Deal\tInc ", "big deal inc"},
      {&plain, "ÄRGER Ltd", "ärger ltd"},
      {&plain, "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_dedupe_value(*c.d, bj::object{{"site", c.site}}), c.want)
        << bj::serialize(c.site);
  }
}

TEST(LedgerCsvTest, CellsAndFileNames) {
  // A cell that starts with =, +, - or @ gets an apostrophe in front, because a spreadsheet would
  // otherwise take it for a formula. That happens before quoting: "-a,b" first becomes '-a,b and
  // is then wrapped for its comma, so the apostrophe ends up inside the quotes.
  const std::pair<std::string, std::string> cells[] = {
      {"plain", "plain"},     {"-12", "'-12"},
      {"=SUM(A1)", "'=SUM(A1)"}, {"+1", "'+1"},
      {"@cmd", "'@cmd"},      {"a,\"b\"", "\"a,\"\"b\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"-a,b", "\"'-a,b\""},
      {"", ""},
  };
  for (const auto& [in, want] : cells) EXPECT_EQ(csv_cell(in), want) << in;
  // Each character that is unfit for a file name turns into one hyphen, while inner spaces stay.
  // Dots and blanks are stripped from both ends, and a name with nothing left, such as "...",
  // falls back to "ledger".
  const std::pair<std::string, std::string> names[] = {
      {"Deals/2026: Q1", "Deals-2026- Q1.csv"},
      {"...", "ledger.csv"},
      {" .Leads. ", "Leads.csv"},
      {"a*b?c\"d<e>f|g\\h", "a-b-c-d-e-f-g-h.csv"},
      {"tab\there", "tab-here.csv"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(ledger_csv_file_name(in), want) << in;
}

TEST(LedgerTimeTest, InstantsAndLocalDates) {
  // 10:15:02.250 at +02:00 is 08:15:02.250 in UTC. The fraction is kept when given, and none is
  // added when it is absent, as the next check shows.
  EXPECT_EQ(*parse_ledger_time(" 2026-03-01T10:15:02.250+02:00 "),
            "2026-03-01T08:15:02.250+00:00");
  EXPECT_EQ(*parse_ledger_time("2026-03-01T08:15:02Z"), "2026-03-01T08:15:02+00:00");
  EXPECT_EQ(parse_ledger_time("tomorrow").error().text(), "team_ledger_invalid_time");
  // A day that does not exist is refused, not rolled over into March.
  EXPECT_EQ(parse_ledger_time("2026-02-30").error().text(), "team_ledger_invalid_time");
  const char* old = std::getenv("TZ");
  // Copied before TZ is changed, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // A bare date means 09:00 local time. Berlin is two hours ahead of UTC in May and one in
  // January, so the same local hour gives 07:00 here and 08:00 below.
  EXPECT_EQ(*parse_ledger_time("2026-05-04"), "2026-05-04T07:00:00+00:00");
  EXPECT_EQ(*parse_ledger_time("2026-01-04"), "2026-01-04T08:00:00+00:00");
  // TZ belongs to the whole process, so later tests would inherit Berlin time. A variable that was
  // absent has to be removed again, since an empty TZ means UTC and not the system's zone.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Adds the steps the ledger cases share. Records are sent as JSON text, so that reading the input
// is tested together with the command that uses it.
class TeamLedgerTest : public TeamTest {
 protected:
  // A refused create is recorded as a test failure and yields a null value.
  bj::value create(std::string_view definition, std::string name = "Deals") {
    auto view = create_team_ledger({"team", name, definition_of(definition)});
    EXPECT_TRUE(view) << view.error().text();
    return view ? *view : bj::value();
  }

  // An error from reading the input is returned just like one from the command, so a case compares
  // one error text whichever of the two steps refused.
  Result<bj::value> upsert(std::string_view json_text) {
    auto raw = json::parse(json_text);
    EXPECT_TRUE(raw);
    auto input = read_upsert_input(*raw);
    if (!input) return fail(input.error());
    return upsert_team_ledger_record(*input);
  }

  // For input that has to be accepted. This includes a conflict, which is a normal answer with its
  // own status and not an error.
  bj::object must(std::string_view json_text) {
    auto out = upsert(json_text);
    EXPECT_TRUE(out) << json_text << ": " << out.error().text();
    return out ? out->as_object() : bj::object{};
  }

  // The project is looked up through the ledger whose status is 'active', so a ledger must have
  // been created before this is called.
  std::filesystem::path csv_path(std::string_view name = "Deals.csv") {
    auto c = storage::open_app_database();
    auto info = company::read_project_workspace_info(
        *c, scalar("SELECT project_id FROM team_ledgers WHERE status = 'active'"));
    EXPECT_TRUE(info && *info);
    return (*info)->workspace_root / "Team" / std::string(name);
  }
};

constexpr std::string_view kSites =
    R"({"stages":[{"key":"lead","label":"Lead"},{"key":"won","label":"Won"}],)"
    R"("fields":[{"key":"name","label":"Name"},{"key":"site","label":"Site"}],)"
    R"("dedupeKey":"site","dedupeAs":"domain"})";

TEST_F(TeamLedgerTest, TeamContextReadsProjectAndStringMembers) {
  auto team = load_team_context("  team ");
  ASSERT_TRUE(team) << team.error().text();
  EXPECT_EQ(team->member_role_ids, (std::vector<std::string>{"res-a", "res-b"}));
  EXPECT_FALSE(team->project_id.empty());
  // A group without members is still a usable team; its member list is simply empty.
  add_agent("bare", "group", assistant_, 4);
  auto bare = load_team_context("bare");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->member_role_ids.empty());
  add_agent("numbered", "group", assistant_, 5, ", '$.personalAgent.projectId', 12");
  // A project id that is a number, a member instead of a team, an unknown id and an empty id all
  // give the same error, so a caller cannot tell them apart.
  for (std::string_view id : {"numbered", "res-a", "nobody", ""}) {
    EXPECT_EQ(load_team_context(id).error().text(), "team_unavailable") << id;
  }
}

TEST_F(TeamLedgerTest, CreateOnceRecordsTheIdAndWritesTheHeaderCopy) {
  const bj::value view = create(kSites, "  Deals ");
  EXPECT_EQ(view.at("ledger").at("name"), "Deals");
  EXPECT_EQ(view.at("records").as_array().size(), 0u);
  // Stages without records are still listed with a zero, in the order of the definition.
  EXPECT_EQ(bj::serialize(view.at("stageCounts")),
            R"([{"stage":"lead","count":0},{"stage":"won","count":0}])");
  EXPECT_EQ(bj::serialize(view.at("members")),
            R"([{"roleId":"res-a","name":"Title res-a"},{"roleId":"res-b","name":"Title res-b"}])");
  const std::string id(view.at("ledger").at("id").as_string());
  // The ledger's id is kept in the team's own config as well as in the ledger table, and the two
  // must agree.
  EXPECT_EQ(scalar("SELECT json_extract(config_json, '$.personalAgent.group.ledgerId') FROM "
                   "company_roles WHERE id = 'team'"),
            id);
  // The file opens with the UTF-8 byte order mark and a note line. The start of that note is also
  // what marks the file as the program's own, which the CSV test below relies on.
  EXPECT_EQ(testing::read_file(csv_path()),
            "\xEF\xBB\xBF# Nuvra team ledger: Deals — written by Nuvra for viewing; edits here "
            "are not read. Change records in the team's ledger tab.\n"
            "Stage,Owner,Next step due,Last updated,Name,Site\n");
  // A team has one ledger at a time: the second create is refused even under another name, and no
  // row is left behind by the attempt.
  auto again = create_team_ledger({"team", "Other", definition_of(kSites)});
  EXPECT_EQ(again.error().text(), "team_ledger_exists");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_ledgers"), "1");
  EXPECT_EQ(scalar("SELECT actor_type || ':' || event_type || ':' || message FROM audit_events "
                   "WHERE scope_kind = 'team_ledger'"),
            "user:team.ledger.changed:Team ledger created.");
}

// The user's own folder of an external project is never written: the copy goes to the
// program's folder of that project.
TEST_F(TeamLedgerTest, AnExternalProjectsCopyStaysOutOfTheUsersFolder) {
  const std::string project = scalar(
      "SELECT json_extract(config_json, '$.personalAgent.projectId') FROM company_roles WHERE id "
      "= 'team'");
  const std::filesystem::path users = std::filesystem::path(data_dir()) / "users-folder";
  std::filesystem::create_directories(users);
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // The project has to become external before the ledger is created, because creating it already
  // writes the first copy.
  ASSERT_TRUE(c->exec(fmt::format("UPDATE projects SET workspace_mode = 'external', "
                                  "workspace_root = '{}' WHERE id = '{}'",
                                  users.string(), project)));
  create(kSites);
  const std::filesystem::path copy = csv_path();
  // Going up from Deals.csv passes the Team folder and then the project's folder, and must arrive
  // at the program's projects directory.
  EXPECT_EQ(copy.parent_path().parent_path().parent_path(), storage_plane::projects_dir());
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_TRUE(std::filesystem::is_empty(users));
}

TEST_F(TeamLedgerTest, UpsertCreatesMergesByDomainAndUpdatesUnderRevisions) {
  create(kSites);
  // A record whose values are all blank is refused instead of being stored empty.
  EXPECT_EQ(upsert(R"({"teamRoleId":"team","fields":{"name":"  "}})").error().text(),
            "team_ledger_empty_record");
  const bj::object created = must(
      R"({"teamRoleId":"team","actorRoleId":"res-a","fields":{"site":"https://WWW.Acme.com/x"}})");
  EXPECT_EQ(created.at("status"), "created");
  // The stage counts as changed although the input gave none, because it was set to the first
  // stage. The absent name is not listed.
  EXPECT_EQ(bj::serialize(created.at("changed")), R"(["stage","site"])");
  const bj::object& rec = created.at("record").as_object();
  const std::string id(rec.at("id").as_string());
  EXPECT_EQ(rec.at("stage"), "lead");
  EXPECT_EQ(rec.at("revision"), 1);

  // Same domain as an address, then as a bare domain with a query: merges, filling only blanks.
  const bj::object merged = must(
      R"({"teamRoleId":"team","stage":"won","ownerRoleId":"res-b",)"
      R"("fields":{"site":"ceo@acme.com","name":"Acme"}})");
  EXPECT_EQ(merged.at("status"), "merged");
  EXPECT_EQ(bj::serialize(merged.at("changed")), R"(["name"])");
  EXPECT_EQ(merged.at("record").at("id").as_string(), id);
  // A merge fills blank fields only. The stage stays "lead" although "won" was sent, and the owner
  // stays empty although it had no value before. Changing either takes an update with a record id
  // and a revision.
  EXPECT_EQ(merged.at("record").at("stage"), "lead");
  EXPECT_EQ(merged.at("record").at("ownerRoleId"), nullptr);
  EXPECT_EQ(merged.at("record").at("revision"), 2);
  // The stored spelling survives; only the comparison uses the domain.
  EXPECT_EQ(merged.at("record").at("fields").at("site"), "https://WWW.Acme.com/x");
  const bj::object idle = must(R"({"teamRoleId":"team","fields":{"site":"acme.com?q=1"}})");
  EXPECT_EQ(idle.at("status"), "merged");
  EXPECT_TRUE(idle.at("changed").as_array().empty());
  // A merge that fills nothing leaves the revision alone, so an edit already under way on revision
  // 2 is not turned into a conflict.
  EXPECT_EQ(idle.at("record").at("revision"), 2);
  // The owner is checked before merging, so an id outside the members is refused even though a
  // merge would not have used it. The team's own id does not count as a member.
  EXPECT_EQ(upsert(R"({"teamRoleId":"team","ownerRoleId":"team","fields":{"site":"acme.com"}})")
                .error()
                .text(),
            "team_ledger_owner_not_member");

  // Updates need the stored revision.
  for (std::string_view stale : {R"(,"expectedRevision":1)", ""}) {
    // A wrong revision and an absent one are treated alike: nothing is written, and the answer
    // carries the current record so the caller can try again from revision 2.
    const bj::object c = must(R"({"teamRoleId":"team","recordId":")" + id + "\"" +
                              std::string(stale) + R"(,"stage":"won"})");
    EXPECT_EQ(c.at("status"), "conflict");
    EXPECT_EQ(c.at("record").at("revision"), 2);
    EXPECT_TRUE(c.at("changed").as_array().empty());
  }
  const bj::object moved =
      must(R"({"teamRoleId":"team","recordId":")" + id + R"(","expectedRevision":2,"stage":"won",)"
           R"("ownerRoleId":"res-b","nextActionAt":"2026-03-01T10:00:00+01:00",)"
           R"("fields":{"name":null}})");
  EXPECT_EQ(moved.at("status"), "updated");
  // For an update the fields come first, then stage, owner and next step; on creation the stage
  // came first. A null removes the name from the stored fields instead of leaving an empty string.
  EXPECT_EQ(bj::serialize(moved.at("changed")), R"(["name","stage","owner","nextActionAt"])");
  EXPECT_EQ(moved.at("record").at("revision"), 3);
  EXPECT_EQ(moved.at("record").at("nextActionAt"), "2026-03-01T09:00:00+00:00");
  EXPECT_FALSE(moved.at("record").at("fields").as_object().contains("name"));
  const bj::object same = must(R"({"teamRoleId":"team","recordId":")" + id +
                               R"(","expectedRevision":3,"stage":"won","fields":{"site":)"
                               R"("https://WWW.Acme.com/x"}})");
  // Sending the values already stored is no change, so revision 3 is still the one to expect in
  // the next update.
  EXPECT_EQ(same.at("status"), "unchanged");
  const bj::object cleared = must(R"({"teamRoleId":"team","recordId":")" + id +
                                  R"(","expectedRevision":3,"ownerRoleId":"  ","nextActionAt":null})");
  // A blank owner and a null time both mean "clear this".
  EXPECT_EQ(bj::serialize(cleared.at("changed")), R"(["owner","nextActionAt"])");
  EXPECT_EQ(cleared.at("record").at("ownerRoleId"), nullptr);

  // A second record may not take the first one's domain by an update.
  const std::string other(
      must(R"({"teamRoleId":"team","fields":{"site":"beta.io","name":"Beta"}})")
          .at("record")
          .at("id")
          .as_string());
  // The error carries the id of the record that holds the domain, so the caller can find it. The
  // refused update must also leave the old dedupe value in place, which the query after it checks.
  EXPECT_EQ(upsert(R"({"teamRoleId":"team","recordId":")" + other +
                   R"(","expectedRevision":1,"fields":{"site":"http://acme.com"}})")
                .error()
                .text(),
            "team_ledger_duplicate:" + id);
  EXPECT_EQ(scalar("SELECT dedupe_value FROM team_ledger_records WHERE id = '" + other + "'"),
            "beta.io");

  // The activity trail: created, then one stage move.
  auto read = read_team_ledger_record("team", id);
  ASSERT_TRUE(read);
  const bj::array& trail = read->at("activity").as_array();
  // The merges, the conflicts, the owner changes and the cleared time leave no entry; only
  // creation and a real stage move do.
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(bj::serialize(trail[0]),
            R"({"at":"2025-03-07T09:00:00+00:00","by":"res-a","kind":"created","to":"lead"})");
  EXPECT_EQ(trail[1].at("kind"), "stage");
  EXPECT_EQ(trail[1].at("from"), "lead");
  // Input without an actorRoleId is recorded as done by the user.
  EXPECT_EQ(trail[1].at("by"), "user");
}

TEST_F(TeamLedgerTest, UpsertInputErrors) {
  create(kSites);
  struct Case {
    std::string input;
    std::string error;
  };
  // Where a name is unknown, the error ends with that name after a colon. The value of 2001
  // characters is long enough to be refused.
  const Case cases[] = {
      {R"({"teamRoleId":"team","fields":{"colour":"red"}})", "team_ledger_unknown_field:colour"},
      {R"({"teamRoleId":"team","fields":{"name":true}})", "team_ledger_invalid_input"},
      {R"({"teamRoleId":"team","fields":{"name":[]}})", "team_ledger_invalid_input"},
      {R"({"teamRoleId":"team","fields":{"name":")" + std::string(2001, 'x') + R"("}})",
       "team_ledger_value_too_long"},
      {R"({"teamRoleId":"team","stage":"lost","fields":{"name":"x"}})",
       "team_ledger_unknown_stage:lost"},
      {R"({"teamRoleId":"team","actorRoleId":"team","fields":{"name":"x"}})",
       "team_ledger_actor_not_member"},
      {R"({"teamRoleId":"team","nextActionAt":"soon","fields":{"name":"x"}})",
       "team_ledger_invalid_time"},
      {R"({"teamRoleId":"team","recordId":"rec-none","expectedRevision":1})",
       "team_ledger_record_not_found"},
      {R"({"teamRoleId":"res-a","fields":{"name":"x"}})", "team_unavailable"},
  };
  for (const Case& c : cases) {
    auto out = upsert(c.input);
    ASSERT_FALSE(out) << c.input;
    EXPECT_EQ(out.error().text(), c.error) << c.input;
  }
  // The refusals must not leave a row behind, whichever step they came from.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM team_ledger_records"), "0");
  // Numbers are accepted and stored as their text, unlike the true and the list in the table
  // above.
  const bj::object numeric = must(R"({"teamRoleId":"team","fields":{"name":42,"site":-1.5}})");
  EXPECT_EQ(numeric.at("record").at("fields").at("name"), "42");
  EXPECT_EQ(numeric.at("record").at("fields").at("site"), "-1.5");
}

TEST_F(TeamLedgerTest, AFullLedgerRefusesNewRecordsButStillMerges) {
  create(kSites);
  const std::string id(
      must(R"({"teamRoleId":"team","fields":{"site":"acme.com"}})").at("record").at("id").as_string());
  // Rows are inserted directly, which is much quicker than sending as many upserts. The counter
  // runs from 1 to 4999, and together with the record created above the ledger holds 5000, so the
  // next new record is refused.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
      "INSERT INTO team_ledger_records (id, ledger_id, stage, last_touched_at, created_at, "
      "updated_at) SELECT 'fill-' || i, ledger_id, 'lead', 't', 't', 't' FROM n, "
      "(SELECT ledger_id FROM team_ledger_records LIMIT 1)");
  EXPECT_EQ(upsert(R"({"teamRoleId":"team","fields":{"site":"new.io"}})").error().text(),
            "team_ledger_full");
  // A merge adds no row, so it has to work even when the ledger is full.
  const bj::object merged = must(R"({"teamRoleId":"team","fields":{"site":"acme.com","name":"A"}})");
  EXPECT_EQ(merged.at("status"), "merged");
  EXPECT_EQ(merged.at("record").at("id").as_string(), id);
}

TEST_F(TeamLedgerTest, TheCsvCopyFollowsChangesAndLeavesTheUsersFileAlone) {
  // Without a dedupeKey, records do not merge here. The blanks around " First " must be gone in
  // the file, and the Chinese field label brings the note and the fixed headings in Chinese.
  create(
      R"({"stages":[{"key":"a","label":" First "},{"key":"b","label":"Second"}],)"
      R"("fields":[{"key":"name","label":"名称"},{"key":"amount","label":"Amount"}]})");
  const std::string id(must(R"({"teamRoleId":"team","stage":"b","ownerRoleId":"res-b",)"
                            R"("fields":{"name":"O'Neil, \"Big\"","amount":-5}})")
                           .at("record")
                           .at("id")
                           .as_string());
  must(R"({"teamRoleId":"team","fields":{"name":"=1+1"}})");
  const std::string expected_head =
      "\xEF\xBB\xBF# Nuvra team ledger: Deals — 由 Nuvra 写出，只供查看；在这里改不会生效，"
      "请在团队页的账本里改。\n阶段,负责人,下一步时间,最近更新,名称,Amount\n";
  // Rows follow the stage order, so the record created second comes first. Its "=1+1" and the
  // amount -5 get the apostrophe, the name is quoted with its inner quotes doubled, and the owner
  // appears by title instead of by id.
  EXPECT_EQ(testing::read_file(csv_path()),
            expected_head + "First,,,2025-03-07T09:00:00+00:00,'=1+1,\n" +
                "Second,Title res-b,,2025-03-07T09:00:00+00:00,\"O'Neil, \"\"Big\"\"\",'-5\n");
  // A member that left the team shows an empty owner cell.
  exec("UPDATE company_roles SET config_json = json_set(config_json, "
       "'$.personalAgent.group.memberRoleIds', json('[\"res-a\"]')) WHERE id = 'team'");
  // Moves the clock so that the note's time, ending in .250, can be told from the record's
  // creation time.
  advance(std::chrono::milliseconds(250));
  auto note = note_team_ledger_record({"team", std::nullopt, id, "  called them  "});
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(bj::serialize(*note),
            R"({"at":"2025-03-07T09:00:00.250+00:00","by":"user","kind":"note","text":"called them"})");
  const std::string after = testing::read_file(csv_path());
  // Adding a note rewrites the copy as well. That is when the departed owner disappears from it,
  // since the member list was changed directly in the database.
  EXPECT_NE(after.find("Second,,,2025-03-07T09:00:00.250+00:00,"), std::string::npos) << after;

  // A user's own file in the way is kept; a file of ours with a leading quote is replaced.
  testing::write_file(csv_path(), "my notes\n");
  // The delete succeeds although the copy cannot be refreshed: "my notes" does not begin with the
  // program's note line, so that file is left as it is.
  ASSERT_TRUE(delete_team_ledger_record("team", id));
  EXPECT_EQ(testing::read_file(csv_path()), "my notes\n");
  testing::write_file(csv_path(), "\"# Nuvra team ledger: old\"\n");
  // The file now starts with a quote and then the note line, as a spreadsheet may save it, and
  // still counts as the program's own.
  must(R"({"teamRoleId":"team","fields":{"name":"fresh"}})");
  EXPECT_TRUE(testing::read_file(csv_path()).starts_with(expected_head));
  // No temporary file may remain beside the copy.
  EXPECT_FALSE(std::filesystem::exists(csv_path("Deals.csv.tmp")));
}

TEST_F(TeamLedgerTest, NotesDeletesListsAndArchive) {
  create(kSites);
  const std::string id(
      must(R"({"teamRoleId":"team","fields":{"site":"a.io"}})").at("record").at("id").as_string());
  EXPECT_EQ(note_team_ledger_record({"team", "res-z", id, "x"}).error().text(),
            "team_ledger_actor_not_member");
  // A note must hold something after trimming and at most 1000 characters; 1001 is refused, and
  // the last note of the loop below has exactly 1000.
  for (std::string text : {std::string("   "), std::string(1001, 'n')}) {
    EXPECT_EQ(note_team_ledger_record({"team", std::nullopt, id, text}).error().text(),
              "team_ledger_invalid_input");
  }
  for (int i = 0; i < 49; ++i) {
    ASSERT_TRUE(note_team_ledger_record({"team", "res-a", id, std::string(i == 48 ? 1000 : 3, 'n')}));
  }
  auto read = read_team_ledger_record("team", id);
  ASSERT_TRUE(read);
  // Creation and 49 notes make 50 entries, but reading a record returns only the latest 20, oldest
  // first.
  EXPECT_EQ(read->at("activity").as_array().size(), 20u);
  EXPECT_EQ(read->at("activity").as_array().back().at("text").as_string().size(), 1000u);
  // Notes do not raise the revision, so they cannot make someone's pending update stale.
  EXPECT_EQ(read->at("record").at("revision"), 1);

  // A trail at the cap drops its oldest entry.
  {
    auto c = storage::open_app_database();
    // The trail starts at the cap of 200 with a marked first entry. After the append it still has
    // 200, begins with "old" and ends with "new", so exactly the oldest one was dropped.
    std::vector<bj::value> trail(200, bj::object{{"kind", "old"}});
    trail.front() = bj::object{{"kind", "first"}};
    exec("UPDATE team_ledger_records SET activity_json = '" + activity_text(trail) + "'");
    ASSERT_TRUE(append_record_activity(*c, id, bj::object{{"kind", "new"}}));
    auto kept = read_record_activity(*c, id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 200u);
    EXPECT_EQ(kept->front().at("kind"), "old");
    EXPECT_EQ(kept->back().at("kind"), "new");
    // Stored text that is not JSON, or JSON of the wrong kind, reads as empty fields and an empty
    // trail, so a damaged row does not make the whole ledger unreadable.
    exec("UPDATE team_ledger_records SET fields_json = 'nope', activity_json = '{}'");
    auto rec = get_team_ledger_record(*c, scalar("SELECT id FROM team_ledgers"), id);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ(bj::serialize((*rec)->fields), "{}");
    EXPECT_TRUE(read_record_activity(*c, id)->empty());
  }

  // Stage order, then newest touch; unknown stages last; limits clamp.
  exec("INSERT INTO team_ledger_records (id, ledger_id, stage, last_touched_at, created_at, "
       "updated_at, next_action_at) SELECT 'r-' || s, id, s, t, t, t, n FROM team_ledgers, (SELECT "
       "'won' AS s, '2025-01-02' AS t, '2026-05-04T06:00:00+00:00' AS n UNION ALL SELECT 'gone', "
       "'2025-01-03', NULL UNION ALL SELECT 'lead', '2025-01-01', '2026-05-05T06:00:00+00:00')");
  auto all = get_team_ledger("team");
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const bj::value& r : all->at("records").as_array()) order.emplace_back(r.at("id").as_string());
  // The first record was touched in March and so precedes "r-lead" from January. "r-gone" comes
  // last despite being newer than "r-won", because its stage is not in the definition.
  EXPECT_EQ(order, (std::vector<std::string>{id, "r-lead", "r-won", "r-gone"}));
  // A stage outside the definition gets no count, so the counts can add up to less than the number
  // of records.
  EXPECT_EQ(bj::serialize(all->at("stageCounts")),
            R"([{"stage":"lead","count":2},{"stage":"won","count":1}])");
  // A limit of 0 is raised to 1.
  auto one = list_team_ledger({"team", std::nullopt, std::nullopt, std::nullopt, 0});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at("records").as_array().size(), 1u);
  // The blank second value filters nothing. Of the two records with a next step, only "r-won" is
  // due by the given instant; "r-lead" is due the next morning, and records without a time are
  // left out.
  auto due = list_team_ledger({"team", "  ", std::nullopt, "2026-05-04T23:00:00Z", 500});
  ASSERT_TRUE(due);
  ASSERT_EQ(due->at("records").as_array().size(), 1u);
  EXPECT_EQ(due->at("records").at(0).at("id"), "r-won");
  EXPECT_EQ(list_team_ledger({"team", std::nullopt, std::nullopt, "someday", {}}).error().text(),
            "team_ledger_invalid_time");

  ASSERT_TRUE(delete_team_ledger_record("team", " " + id + " "));
  EXPECT_EQ(delete_team_ledger_record("team", id).error().text(), "team_ledger_record_not_found");
  archive_team_ledger_with_team("team");
  // Listing an archived ledger is an error, while the team view still answers, with a null ledger
  // and the team's members.
  EXPECT_EQ(list_team_ledger({"team", {}, {}, {}, {}}).error().text(), "team_ledger_missing");
  auto none = get_team_ledger("team");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at("ledger"), nullptr);
  EXPECT_EQ(none->at("members").as_array().size(), 2u);
}

TEST_F(TeamLedgerTest, ReadOnlyModeRefusesChanges) {
  create(kSites);
  set_read_only(true);
  EXPECT_FALSE(upsert(R"({"teamRoleId":"team","fields":{"site":"a.io"}})"));
  set_read_only(false);
  // The same input passes once the mode is off, which shows that the refusal came from the mode
  // and not from the record.
  EXPECT_TRUE(upsert(R"({"teamRoleId":"team","fields":{"site":"a.io"}})"));
}

}  // namespace
}  // namespace nuvra::domain::teams
