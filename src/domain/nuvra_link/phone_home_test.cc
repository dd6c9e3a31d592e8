// The home overview from scripted sources and a ledger database in the test's folder.
#include "domain/nuvra_link/phone_home.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::nuvra_link {
namespace {

namespace bj = boost::json;

// 2026-01-01T00:00:00Z
constexpr std::int64_t kNow = 1767225600000;

// Each test starts with a new database file holding two empty ledger tables, and with only the
// database and thread sources set. Resident roles and the personal overview stay unset until a
// test gives them. Most tests compare the overview as text, so a changed key order fails them as
// well as a changed value.
class PhoneHomeTest : public ::testing::Test {
 protected:
  PhoneHomeTest() {
    auto c = open();
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(c->exec("CREATE TABLE team_ledgers (id TEXT, team_role_id TEXT, name TEXT, "
                        "definition_json TEXT, status TEXT);"
                        "CREATE TABLE team_ledger_records (id TEXT, ledger_id TEXT, stage TEXT, "
                        "next_action_at TEXT)")
                    .has_value());
    // Opens a fresh connection at each call, as the test's own statements do, so what a test wrote
    // is read back from the file.
    sources_.open_database = [this] { return open(); };
    // The role "lost" stands for an assistant without a session; its expected threadId is the bare
    // "personal-agent:lost".
    sources_.assistant_thread = [](const std::string& role) -> Result<std::string> {
      if (role == "lost") return fail(std::string("no session"));
      return "personal-agent:" + role + ":s1";
    };
  }
  Result<storage::Connection> open() const {
    return storage::Connection::open(dir_.path() / "app.db");
  }
  // A failed ASSERT leaves only this helper; the test is marked failed but runs on.
  void sql(const std::string& text) { ASSERT_TRUE(open()->exec(text).has_value()) << text; }
  // The clock is a parameter, so "generatedAt" and the due count do not depend on when the test
  // runs.
  std::string home_text(std::int64_t now = kNow) {
    return built_order_text(read_link_home(sources_, DesktopInfo{"dk_a", "Desk", "1.0"}, now));
  }
  // The lambda keeps its own copy of the parsed value, so the source can be read repeatedly; a
  // later call replaces it.
  void roles(const char* json_text) {
    bj::value v = bj::parse(json_text);
    sources_.resident_roles = [v] { return Result<bj::value>(v); };
  }

  // Declared before sources_, whose database lambda reads it, so it is destroyed after them.
  nuvra::testing::TempDir dir_;
  HomeSources sources_;
};

// Unset functions first, then functions that fail: both must give the same document, with the
// empty arrays and the null brief written out rather than left out.
TEST_F(PhoneHomeTest, EmptySourcesAndFailingSources) {
  EXPECT_EQ(home_text(),
            R"({"desktop":{"id":"dk_a","name":"Desk","version":"1.0"},"cards":[],"assistants":[],)"
            R"("brief":null,"generatedAt":1767225600000})");
  sources_.resident_roles = [] { return Result<bj::value>(fail(std::string("down"))); };
  sources_.personal_overview = [] { return Result<bj::value>(fail(std::string("down"))); };
  EXPECT_EQ(home_text(),
            R"({"desktop":{"id":"dk_a","name":"Desk","version":"1.0"},"cards":[],"assistants":[],)"
            R"("brief":null,"generatedAt":1767225600000})");
}

// Each row feeds one role entry through read_home_assistant. State "running" becomes "working",
// "paused" becomes "idle", and the color "red" or a number becomes null. 2025-12-31T23:59:00Z is
// kNow less 60000, thus 1767225540000. In a group, members that are not strings are dropped and a
// host found among them moves to the front: b, a, c with host a gives a, b, c, while host d leaves
// the order alone.
TEST_F(PhoneHomeTest, AssistantEntries) {
  struct Case {
    const char* entry;
    const char* expected;  // empty: skipped
  } cases[] = {
      {R"({"kind":"assistant","title":"T"})", ""},
      {R"({"roleId":"a","kind":"assistant","title":"T","state":"running","color":"red",)"
       R"("lastOutcome":{"headline":"Done","at":"2025-12-31T23:59:00Z"}})",
       R"({"id":"a","name":"","status":"working","color":null,"threadId":"personal-agent:a:s1",)"
       R"("lastOutcome":"Done","lastOutcomeAt":1767225540000,"isPersonal":true})"},
      {R"({"roleId":"lost","kind":"resident","title":"T","state":"paused","color":"blue",)"
       R"("lastOutcome":{"headline":"x","at":"yesterday"}})",
       R"({"id":"lost","name":"T","status":"idle","color":"blue","threadId":"personal-agent:lost",)"
       R"("lastOutcome":"x","lastOutcomeAt":null,"isPersonal":false})"},
      {R"({"roleId":"r","displayName":"Rita","state":"needs_you","color":3,)"
       R"("lastOutcome":{"at":"1969-12-31T00:00:00Z"}})",
       R"({"id":"r","name":"Rita","status":"needs_you","color":null,"threadId":"personal-agent:r:s1",)"
       R"("lastOutcome":null,"lastOutcomeAt":null,"isPersonal":false})"},
      // A leap second is the next minute's first instant; a far year is a time.
      {R"({"roleId":"l","kind":"resident","lastOutcome":{"headline":"L","at":"2016-12-31T23:59:60Z"}})",
       R"({"id":"l","name":"","status":"idle","color":null,"threadId":"personal-agent:l:s1",)"
       R"("lastOutcome":"L","lastOutcomeAt":1483228800000,"isPersonal":false})"},
      {R"({"roleId":"f","kind":"resident","lastOutcome":{"headline":"F","at":"2300-01-01T00:00:00Z"}})",
       R"({"id":"f","name":"","status":"idle","color":null,"threadId":"personal-agent:f:s1",)"
       R"("lastOutcome":"F","lastOutcomeAt":10413792000000,"isPersonal":false})"},
      {R"({"roleId":"n","kind":"resident","state":"new_result"})",
       R"({"id":"n","name":"","status":"new_result","color":null,"threadId":"personal-agent:n:s1",)"
       R"("lastOutcome":null,"lastOutcomeAt":null,"isPersonal":false})"},
      {R"({"roleId":"g","kind":"group","title":"G","group":{"memberRoleIds":["b","a",1,"c"],"hostRoleId":"a"}})",
       R"({"id":"g","name":"G","status":"idle","color":null,"threadId":"personal-agent:g:s1",)"
       R"("lastOutcome":null,"lastOutcomeAt":null,"isPersonal":false,"team":{"memberIds":["a","b","c"]}})"},
      {R"({"roleId":"g","kind":"group","group":{"memberRoleIds":["b","a","c"],"hostRoleId":"d"}})",
       R"({"id":"g","name":"","status":"idle","color":null,"threadId":"personal-agent:g:s1",)"
       R"("lastOutcome":null,"lastOutcomeAt":null,"isPersonal":false,"team":{"memberIds":["b","a","c"]}})"},
  };
  for (const Case& c : cases) {
    auto assistant = read_home_assistant(sources_, bj::parse(c.entry), kNow);
    if (std::string_view(c.expected).empty()) {
      EXPECT_FALSE(assistant.has_value()) << c.entry;
    } else {
      // The assistant is dereferenced below, so a missing one has to end the test here.
      ASSERT_TRUE(assistant.has_value()) << c.entry;
      // Compared as text because two JSON objects are equal whatever the order of their keys.
      EXPECT_EQ(built_order_text(bj::value(*assistant)), c.expected) << c.entry;
    }
  }
}

// Covers the ledger part of a group: which ledger is chosen, how stages are named and counted, and
// what remains when it cannot be read.
TEST_F(PhoneHomeTest, GroupLedgerStagesAndDueRecords) {
  // L0 belongs to the same group but is archived, so it must not be chosen. The stage without a
  // key is left out, and "won", having no label, is shown by its key.
  sql(R"(INSERT INTO team_ledgers VALUES ('L1','g','Sales','{"stages":[{"key":"lead","label":"Lead"},)"
      R"({"label":"no key"},{"key":"won"}]}','active'), ('L0','g','Old','{"stages":[]}','archived'))");
  // Five records without a next action time add to the stage count but not to the due count.
  for (int i = 0; i < 5; ++i) {
    sql("INSERT INTO team_ledger_records VALUES ('r" + std::to_string(i) + "','L1','lead',NULL)");
  }
  // One minute past is due, one minute ahead is not; an unnamed stage is not shown.
  sql("INSERT INTO team_ledger_records VALUES ('x1','L1','lost','2025-12-31T23:59:00+00:00')");
  // Neither record is in a listed stage, yet x1 still counts as due, which makes the expected
  // "due" 1.
  sql("INSERT INTO team_ledger_records VALUES ('x2','L1','lost','2026-01-01T00:01:00+00:00')");
  roles(R"([{"roleId":"g","kind":"group","title":"G","group":{"memberRoleIds":[]}}])");
  EXPECT_EQ(home_text(),
            R"({"desktop":{"id":"dk_a","name":"Desk","version":"1.0"},"cards":[],"assistants":[)"
            R"({"id":"g","name":"G","status":"idle","color":null,"threadId":"personal-agent:g:s1",)"
            R"("lastOutcome":null,"lastOutcomeAt":null,"isPersonal":false,"team":{"memberIds":[],)"
            R"("ledger":{"name":"Sales","stages":[{"label":"Lead","count":5},{"label":"won","count":0}],)"
            R"("due":1}}}],"brief":null,"generatedAt":1767225600000})");

  // A definition that is not JSON, or has no stages array, drops only the ledger.
  for (const char* definition : {"not json", R"({"stages":{}})"}) {
    sql(std::string("UPDATE team_ledgers SET definition_json = '") + definition + "' WHERE id='L1'");
    // The closing braces in the searched text prove that no "ledger" key follows the members.
    EXPECT_NE(home_text().find(R"("team":{"memberIds":[]}})"), std::string::npos) << definition;
  }
  // Without the table the query itself fails, and the team must still be shown.
  sql("DROP TABLE team_ledgers");
  EXPECT_NE(home_text().find(R"("team":{"memberIds":[]}})"), std::string::npos);
}

// A first brief without an artifactId gives null even when a second one has it. A time that cannot
// be read becomes 0 here, not null as for an assistant's last outcome.
TEST_F(PhoneHomeTest, FirstBriefOnlyAndTheChangeToken) {
  struct Case {
    const char* overview;
    const char* brief;
  } cases[] = {
      {R"({"briefs":[{"artifactId":"b1","title":"Mon","coverage":"all","createdAt":"2026-01-01T00:00:01Z"}]})",
       R"({"id":"b1","title":"Mon","summary":"all","createdAt":1767225601000})"},
      {R"({"briefs":[{"artifactId":"b1","createdAt":"soon"}]})",
       R"({"id":"b1","title":"","summary":"","createdAt":0})"},
      {R"({"briefs":[{"title":"first"},{"artifactId":"b2"}]})", "null"},
      {R"({"briefs":[]})", "null"},
      {R"([{"artifactId":"b1"}])", "null"},
  };
  for (const Case& c : cases) {
    bj::value v = bj::parse(c.overview);
    sources_.personal_overview = [v] { return Result<bj::value>(v); };
    const std::string text = home_text();
    // The comma after the brief makes the search match the whole value up to the next key.
    EXPECT_NE(text.find(std::string(R"("brief":)") + c.brief + ","), std::string::npos)
        << c.overview << " -> " << text;
  }

  roles(R"([{"roleId":"a","kind":"assistant"}])");
  // The same sources read one second apart: the documents differ in "generatedAt" alone, so their
  // change tokens must be equal.
  const bj::value first = read_link_home(sources_, DesktopInfo{"dk_a", "Desk", "1.0"}, kNow);
  const bj::value later = read_link_home(sources_, DesktopInfo{"dk_a", "Desk", "1.0"}, kNow + 1000);
  EXPECT_NE(first, later);
  EXPECT_EQ(link_home_fingerprint(first), link_home_fingerprint(later));
  EXPECT_NE(link_home_fingerprint(first).find(R"("generatedAt":0})"), std::string::npos);
  // A changed state is a real change, so the token must differ although the time is the same as in
  // the first read.
  roles(R"([{"roleId":"a","kind":"assistant","state":"running"}])");
  EXPECT_NE(link_home_fingerprint(read_link_home(sources_, DesktopInfo{"dk_a", "Desk", "1.0"}, kNow)),
            link_home_fingerprint(first));
}

}  // namespace
}  // namespace nuvra::domain::nuvra_link
