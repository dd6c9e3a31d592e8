// The element steps other features run over their lists: which elements pass, what they turn
// into, and which end the pass.
#include "domain/shared_helpers/json_list_steps.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

// Checks the list steps on small JSON literals and on a temporary SQLite table, mixing well-formed
// elements with ones of the wrong type to show which are kept, defaulted or passed over. This
// helper parses the literals of the first cases; on bad JSON it records a failure with the text
// and returns null, so the test goes on.
bj::value list_step_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(bj::value());
}

// The elements are numbered by `n`, so the result shows which of several equal keys was kept.
TEST(JsonListStepsTest, ChatExportArtifactsKeepTheFirstOfEachKey) {
  const bj::value items = list_step_json(R"([
      {"manifestPath":"a/m.json","n":1},
      {"manifestPath":"a/m.json","n":2},
      {"artifactId":"a/m.json","n":3},
      {"artifactId":7,"n":4,"previewPath":"p.html"},
      {"previewPath":"p.html","n":5},
      {"n":6},
      "text",
      {"artifactId":"x","manifestPath":"a/m.json","n":8}])");
  // 2 repeats the manifest path of 1, and 3 has the same text as its artifact id. 4 has a number
  // as id and falls back to its preview path, which 5 repeats. 6 has no key and takes "unknown",
  // so the plain string after it is dropped. 8 stays because its id "x" comes before the repeated
  // path.
  EXPECT_EQ(
      json::write(bj::value_from(dedupe_chat_export_artifacts(items.as_array()))),
      R"([{"manifestPath":"a/m.json","n":1},{"artifactId":7,"n":4,"previewPath":"p.html"},{"n":6},{"artifactId":"x","manifestPath":"a/m.json","n":8}])");
}

TEST(JsonListStepsTest, NoteSummaries) {
  auto note = note_summary_projection(list_step_json(
      R"({"kind":"web","id":"n1","title":"T","summary":null,"body":"secret","url":"u","extra":1})"));
  ASSERT_TRUE(note);
  // The body and the extra member are gone and the null summary is kept. The expected text has its
  // members in name order, not in the order the projection inserts them.
  EXPECT_EQ(
      json::write(*note),
      R"({"id":"n1","kind":"web","rawContentIncluded":false,"summary":null,"title":"T","url":"u"})");
  // An object with none of the keys still gives a projection, while a plain string gives none.
  EXPECT_EQ(json::write(*note_summary_projection(bj::object())), R"({"rawContentIncluded":false})");
  EXPECT_FALSE(note_summary_projection(bj::value("n1")));
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers

namespace nuvra::domain::shared_helpers {
namespace {

TEST(JsonListStepsTest, RowsWithJsonValue) {
  // Declared before the connection, so it is destroyed after it.
  nuvra::testing::TempDir dir;
  auto db = storage::Connection::open(dir.path() / "rows.db");
  ASSERT_TRUE(db) << db.error().text();
  // `name` and `config` have no declared type, so SQLite stores the 7 as an integer; a TEXT column
  // would turn it into text and the row would no longer be skipped.
  ASSERT_TRUE(
      db->exec("CREATE TABLE t (n INTEGER, name, config);"
               "INSERT INTO t VALUES (1, 'a', '{\"x\":1}'), (2, 'b', 'not json'), (3, NULL, '[]'),"
               "(4, 'd', NULL), (5, 7, '{}'), (6, 'f', '[1,2]')"));
  auto statement = db->prepare("SELECT name, config FROM t ORDER BY n");
  ASSERT_TRUE(statement);
  const auto rows = rows_with_json_value(*statement);
  // Rows 3 and 5 are passed over because their names are NULL and a number. Rows 2 and 4 stay with
  // a null value, for text that does not parse and for a NULL config.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].first, "a");
  EXPECT_EQ(rows[0].second, json::parse(R"({"x":1})").value());
  EXPECT_EQ(rows[1].first, "b");
  EXPECT_TRUE(rows[1].second.is_null());
  EXPECT_EQ(rows[2].first, "d");
  EXPECT_TRUE(rows[2].second.is_null());
  EXPECT_EQ(rows[3].first, "f");
  EXPECT_EQ(rows[3].second, json::parse("[1,2]").value());
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers

namespace nuvra::domain::shared_helpers {
namespace {

TEST(DisplayProjections, MailLinesSheetsLabelsAndKeyShapes) {
  // An empty subject is kept, while a missing one or a number becomes "Email". The padded snippet
  // shows that nothing is trimmed.
  const std::pair<const char*, const char*> mails[] = {
      {R"({"subject":"Hi","from":"a@x","snippet":"s"})", "## Hi\nFrom: a@x\ns"},
      {R"({"from":"a@x"})", "## Email\nFrom: a@x\n"},
      {R"({"subject":"","snippet":"  padded "})", "## \nFrom: \n  padded "},
      {R"({"subject":7})", "## Email\nFrom: \n"},
      {R"("text")", "## Email\nFrom: \n"},
  };
  for (const auto& [message, line] : mails) {
    EXPECT_EQ(mail_summary_line(boost::json::parse(message)), line) << message;
  }
  struct Sheet {
    const char* sheet;
    SheetPreviewSummary summary;
  };
  // The first sheet has a row of five cells but counts 0 columns, because its empty `columns`
  // array decides. In the second, "x" counts as a row but has no width, so 4 rows give 7 columns.
  const Sheet sheets[] = {
      {R"({"name":"S","columns":[],"rows":[[1,2,3,4,5]]})", {"S", 1, 0}},
      {R"({"rows":[[1,2,3],[1,2,3,4,5,6,7],"x",[1,2,3,4,5]]})", {"", 4, 7}},
      {R"({"name":"O","rows":{"a":1}})", {"O", 0, 0}},
      {R"({"columns":["a","b"]})", {"", 0, 2}},
      {"[1]", {"", 0, 0}},
  };
  for (const Sheet& c : sheets) {
    EXPECT_EQ(sheet_preview_summary(boost::json::parse(c.sheet)), c.summary) << c.sheet;
  }
  // The label keeps its spaces, and a number as label gives the empty string.
  EXPECT_EQ(item_label(boost::json::parse(R"({"label":" L "})")), " L ");
  EXPECT_EQ(item_label(boost::json::parse(R"({"label":3})")), "");
  const boost::json::value payload = boost::json::parse(
      R"({"project_root":null,"b":true,"n":1.5,"i":-2,"s":"","a":[],"o":{}})");
  const std::pair<const char*, const char*> shapes[] = {
      {"project_root", "project_root=null"}, {"b", "b=bool"},   {"n", "n=number"},
      {"i", "i=number"},                     {"s", "s=string"}, {"a", "a=array"},
      {"o", "o=object"},                     {"x", "x=missing"},
  };
  for (const auto& [key, shape] : shapes) EXPECT_EQ(json_key_shape(payload, key), shape);
  // An array has no members, so the key counts as missing.
  EXPECT_EQ(json_key_shape(boost::json::parse("[]"), "project_root"), "project_root=missing");
}

TEST(DisplayProjections, ResidentRoleEntries) {
  // Ten characters over the limit of 120, to show the cut.
  const std::string long_headline(130, 'h');
  auto entry = resident_role_entry(boost::json::parse(
      R"({"roleId":" r1 ","displayName":"   ","title":"Analyst","kind":7,"lastOutcome":{"headline":")" +
      long_headline + R"("}})"));
  ASSERT_TRUE(entry);
  // The role id is trimmed, the blank display name gives way to the title, and the number as kind
  // becomes the default.
  EXPECT_EQ(*entry, (ResidentRoleEntry{"r1", "Analyst", "resident", "teal", "idle", "",
                                       std::string(120, 'h')}));
  auto full = resident_role_entry(boost::json::parse(
      R"({"roleId":"r2","displayName":"Mia","title":"T","kind":"team","color":"blue",)"
      R"("state":"working","lastActivityAt":"t1","lastOutcome":{"headline":"  "}})"));
  ASSERT_TRUE(full);
  // A blank headline leaves the field without a value instead of an empty string.
  EXPECT_EQ(*full, (ResidentRoleEntry{"r2", "Mia", "team", "blue", "working", "t1", std::nullopt}));
  // In turn: no role id, a blank title with no display name, a blank role id, and an element that
  // is no object.
  for (const char* skipped : {R"({"displayName":"Mia"})", R"({"roleId":"r","title":" "})",
                              R"({"roleId":" ","title":"T"})", R"("r")"}) {
    EXPECT_FALSE(resident_role_entry(boost::json::parse(skipped))) << skipped;
  }
}

}  // namespace
}  // namespace nuvra::domain::shared_helpers
