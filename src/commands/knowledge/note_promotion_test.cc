// Notes promoted into a draft base: found again for the same notes and project, indexed by
// reference, with no note body in the record.
#include "commands/knowledge/note_promotion.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/knowledge/knowledge_command_test_fixture.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::knowledge {
namespace {

namespace bj = boost::json;

// Checks promotion at two levels: through the command, against notes seeded in the app database,
// and through the draft search alone, on records built in memory. The fixture inserts six notes
// before each of its tests, differing in summary, body and archive state, and the tests promote
// chosen subsets of them. Later promotions in a test depend on the bases that earlier ones left,
// which is how reuse is observed.
class NotePromotionTest : public KnowledgeCommandTest {
 protected:
  void SetUp() override {
    KnowledgeCommandTest::SetUp();
    // The gaps in the data are deliberate: A has no summary, C has no body, and X is archived and
    // so must never be promoted.
    note("A", "Alpha", "Alpha body about refunds.", "");
    note("B", "Beta", "Beta body about shipping.", "S1");
    note("C", "Gamma", "", "S2");
    note("D", "Delta", "Delta body.", "S3");
    note("E", "Eps", "Eps body.", "S4");
    note("X", "Archived", "gone", "", true);
  }
  // The values are pasted into the SQL text unescaped, so they must not contain a single quote.
  void note(std::string id, std::string title, std::string body, std::string summary,
            bool archived = false) {
    auto c = storage::open_app_database();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec(fmt::format(
        "INSERT INTO nuvra_notes (id, title, body, summary, source_kind, source_refs_json, "
        "created_at, updated_at, archived_at) VALUES ('{}', '{}', '{}', '{}', 'manual', "
        "'[\"ref\"]', 't', 't', {})",
        id, title, body, summary, archived ? "'t'" : "NULL")));
  }
  bj::value promote(bj::object in) {
    return ok("nuvra_note_promote_to_knowledge_draft", input(std::move(in)));
  }
  // This overload hides the inherited two-argument one, hence the qualified call.
  std::string refused(bj::object in) {
    return KnowledgeCommandTest::refused("nuvra_note_promote_to_knowledge_draft",
                                         input(std::move(in)));
  }
};

TEST_F(NotePromotionTest, ASecondPromotionFindsTheDraftAgain) {
  // The id " A " is padded here and plain in the second promotion; both must store "A" for the
  // lists to match.
  const bj::value first =
      promote({{"title", "Notes"}, {"projectId", "p1"}, {"noteIds", bj::array{" A ", "B"}}});
  EXPECT_EQ(first.at("existing"), false);
  EXPECT_EQ(first.at("noteCount"), 2);
  const bj::value& base = first.at("knowledgeBase");
  // The base is already "indexed" when the second promotion looks for it, so the search cannot
  // insist on the draft status.
  EXPECT_EQ(base.at("lifecycleStatus"), "indexed");
  EXPECT_EQ(base.at("scopeKind"), "project");
  EXPECT_EQ(base.at("sourceCount"), 2);
  EXPECT_EQ(first.at("metadataJson").at("noteIds"), bj::parse(R"(["A","B"])"));
  EXPECT_EQ(base.at("metadataJson").at("source"), "nuvra_notes");
  // The whole reply is serialised, so a body hidden in any nested member would be found.
  const std::string text = bj::serialize(first);
  EXPECT_EQ(text.find("Alpha body"), std::string::npos);  // no body in the record

  const bj::value second =
      promote({{"title", "Notes"}, {"projectId", "p1"}, {"noteIds", bj::array{"A", "B"}}});
  EXPECT_EQ(second.at("existing"), true);
  EXPECT_EQ(second.at("knowledgeBase").at("id"), base.at("id"));
  // The same notes in another order form a different list and get a new base.
  const bj::value reordered =
      promote({{"title", "Notes"}, {"projectId", "p1"}, {"noteIds", bj::array{"B", "A"}}});
  EXPECT_EQ(reordered.at("existing"), false);
  // Leaving out the project changes the scope from "p1" to none, so the first base does not match
  // either.
  const bj::value no_project = promote({{"title", "Notes"}, {"noteIds", bj::array{"A", "B"}}});
  EXPECT_EQ(no_project.at("existing"), false);
  EXPECT_TRUE(no_project.at("knowledgeBase").at("scopeKind").is_null());
  // An empty project id is kept as a project scope and is not treated as missing.
  const bj::value empty_project =
      promote({{"title", "Notes"}, {"projectId", ""}, {"noteIds", bj::array{"A"}}});
  EXPECT_EQ(empty_project.at("knowledgeBase").at("scopeKind"), "project");
  EXPECT_EQ(empty_project.at("knowledgeBase").at("scopeId"), "");

  // The notes answer from the index.
  auto found =
      json::parse(call("knowledge_search",
                       bj::serialize(bj::object{
                           {"input", bj::object{{"query", "refunds"},
                                                {"knowledgeBaseIds", bj::array{base.at("id")}}}}}))
                      .json);
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->at("hits").as_array().empty()) << bj::serialize(*found);
  EXPECT_EQ(found->at("hits").as_array()[0].at("title"), "Alpha");
}

TEST_F(NotePromotionTest, SummariesDuplicatesAndRefusals) {
  // B appears twice and is counted twice, giving 6. The summary skips A, which has none, and stops
  // after three, before S4 and the repeated S1.
  const bj::value r =
      promote({{"title", "All"}, {"noteIds", bj::array{"A", "B", "C", "D", "E", "B"}}});
  EXPECT_EQ(r.at("knowledgeBase").at("summary"), "S1\nS2\nS3");
  EXPECT_EQ(r.at("noteCount"), 6);
  EXPECT_EQ(r.at("metadataJson").at("noteIds").as_array().size(), 6u);
  // One id of each unusable kind: blank, unknown and archived. Together they leave no note.
  EXPECT_EQ(refused({{"title", "x"}, {"noteIds", bj::array{"  ", "nope", "X"}}}),
            "At least one active Nuvra Note is required.");
  EXPECT_EQ(refused({{"title", "  "}, {"noteIds", bj::array{"A"}}}),
            "Knowledge Index title is required");
  // Switching to read-only comes last, because promotions after it are refused. The error names
  // the promotion itself, the first of the guards it passes.
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused({{"title", "x"}, {"noteIds", bj::array{"A"}}}),
            "当前处于只读模式，已阻止写操作: nuvra_note.promote_to_knowledge");
}

// Drafts among bases in list order: the note set compared as parsed JSON, the scope exactly,
// archived and revoked ones passed over.
TEST(NoteKnowledgeDraft, TheFirstLiveDraftOfTheSameNotesInTheSameScope) {
  auto base = [](std::string id, std::string metadata, std::optional<std::string> scope,
                 std::string status = "draft") {
    domain::knowledge::KnowledgeBaseRecord b;
    b.id = std::move(id);
    b.metadata_json = bj::parse(metadata);
    b.scope_id = std::move(scope);
    b.lifecycle_status = std::move(status);
    return b;
  };
  // The revoked and archived bases stand ahead of "live" with the same notes and scope, so they
  // would win if they were not passed over. The "unscoped" base has the status "Archived" with a
  // capital, which does not equal "archived" and so still counts as live.
  const std::vector<domain::knowledge::KnowledgeBaseRecord> bases = {
      base("revoked", R"({"source":"nuvra_notes","noteIds":["a","b"]})", "p1", "revoked"),
      base("archived", R"({"source":"nuvra_notes","noteIds":["a","b"]})", "p1", "archived"),
      base("other-source", R"({"source":"Nuvra_notes","noteIds":["a","b"]})", "p1"),
      base("text", R"("nuvra_notes")", "p1"),
      base("live", R"({"noteIds":["a","b"],"source":"nuvra_notes"})", "p1"),
      base("second", R"({"source":"nuvra_notes","noteIds":["a","b"]})", "p1"),
      base("unscoped", R"({"source":"nuvra_notes","noteIds":["a","b"]})", std::nullopt, "Archived"),
      base("no-ids", R"({"source":"nuvra_notes"})", "p1"),
      base("numbers", R"({"source":"nuvra_notes","noteIds":[1,{"x":[true,null],"y":2}]})", "p2"),
  };
  struct Case {
    const char* note_ids;
    std::optional<std::string> scope;
    std::optional<std::string> found;
  };
  // Member order inside an object does not matter, but 1.0 does not equal 1, because Boost.JSON
  // keeps doubles and integers apart.
  const std::vector<Case> cases = {
      {R"(["a","b"])", "p1", "live"},
      {R"(["b","a"])", "p1", std::nullopt},
      {R"(["a","b"])", "p9", std::nullopt},
      {R"(["a","b"])", std::nullopt, "unscoped"},
      {"null", "p1", "no-ids"},
      {"null", std::nullopt, std::nullopt},
      {R"([1,{"y":2,"x":[true,null]}])", "p2", "numbers"},
      {R"([1.0,{"y":2,"x":[true,null]}])", "p2", std::nullopt},
      {R"([1,{"y":2,"x":[false,null]}])", "p2", std::nullopt},
  };
  for (const Case& c : cases) {
    // The list is copied for each call, so moving a record out in one case leaves the next with a
    // full list.
    auto draft = find_note_knowledge_draft(bases, bj::parse(c.note_ids), c.scope);
    EXPECT_EQ(draft ? std::optional<std::string>(draft->id) : std::nullopt, c.found)
        << c.note_ids << " " << c.scope.value_or("-");
  }
  EXPECT_FALSE(find_note_knowledge_draft({}, bj::parse(R"(["a"])"), "p1"));
}

}  // namespace
}  // namespace nuvra::commands::knowledge
