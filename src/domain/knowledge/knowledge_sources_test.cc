// What a source request names: kinds and their aliases, references with and without a kind
// prefix, inline sources as documents, and notes read from the note store.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

// The expected values show the steps: outer blanks go, ASCII letters are lowered, and dots, dashes
// and spaces become underscores before aliases are looked up. "My Source" has no alias and comes
// back as "my_source". An ideographic space counts as blank and gives no kind, while "Ünï" stays
// as it is because non-ASCII letters are not lowered.
TEST(KnowledgeSourceKinds, AliasesAndOtherTexts) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" Web-Site ", "web_docs"},         {"Google.Docs", "google_drive"},
      {"Obsidian", "obsidian_vault"},     {"notes", "nuvra_note"},
      {"Slack", "channel_history"},       {"My Source", "my_source"},
      {"\u3000\t ", std::nullopt},        {"INLINE_SNAPSHOT", "inline"},
      {"docs-site", "web_docs"},          {"Local File", "local_folder"},
      {"workspace", "project_directory"}, {"Ünï", "Ünï"},
  };
  for (const auto& [in, kind] : cases) {
    EXPECT_EQ(normalize_knowledge_source_kind(in), kind) << in;
  }
}

// A prefix counts as a kind only when it is a known one. "foo:bar" and "C:\docs" therefore keep
// their full text as the locator and take the default kind, which is itself normalized ("web"
// becomes "web_docs"). With neither a prefix nor a default, "release notes" falls to google_drive.
TEST(KnowledgeSourceKinds, ReferencesWithAndWithoutAKindPrefix) {
  struct Case {
    std::string ref;
    std::optional<std::string> default_kind;
    std::string kind;
    std::string locator;
  };
  const std::vector<Case> cases = {
      {"vault: D:\\Notes", std::nullopt, "obsidian_vault", "D:\\Notes"},
      {" https://example.test/a ", "web", "web_docs", "https://example.test/a"},
      {"release notes", std::nullopt, "google_drive", "release notes"},
      {"foo:bar", "notion", "notion", "foo:bar"},
      {"C:\\docs", "local", "local_folder", "C:\\docs"},
      {"Note:abc", std::nullopt, "nuvra_note", "abc"},
      {"slack: #general", std::nullopt, "channel_history", "#general"},
  };
  for (const Case& c : cases) {
    const KnowledgeSourceRef parsed = parse_knowledge_source_ref(c.ref, c.default_kind);
    EXPECT_EQ(parsed.kind, c.kind) << c.ref;
    EXPECT_EQ(parsed.locator, c.locator) << c.ref;
  }
}

// sourceKind wins over source_kind by being present, not by being usable: the number 3 hides the
// valid "notion" beside it and gives no kind. A blank text or a value that is not an object gives
// none either.
TEST(KnowledgeSourceKinds, KindOfAMetadataObject) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"source_kind":"Vault"})", "obsidian_vault"},
      {R"({"sourceKind":"mail","source_kind":"notion"})", "gmail"},
      {R"({"sourceKind":3,"source_kind":"notion"})", std::nullopt},
      {R"({"sourceKind":"  "})", std::nullopt},
      {R"(["notion"])", std::nullopt},
  };
  for (const auto& [metadata, kind] : cases) {
    EXPECT_EQ(metadata_source_kind(bj::parse(metadata)), kind) << metadata;
  }
}

class KnowledgeSourcesTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Registration comes before the open because the tests insert into nuvra_notes straight away,
    // so the tables must exist by then.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    db_ = std::move(*db);
  }
  // The values are spliced in as raw SQL, in the order of the column list, so texts need their own
  // quotes. A failing ASSERT here leaves this helper, not the test that called it.
  void note(std::string_view values) {
    ASSERT_TRUE(db_.exec(
        fmt::format("INSERT INTO nuvra_notes (id, project_id, title, body, summary, source_kind, "
                    "source_refs_json, tags_json, created_at, updated_at, archived_at) VALUES ({})",
                    values)));
  }
  std::vector<LoadedKnowledgeSource> load(const KnowledgeSourceRequest& r,
                                          std::vector<std::string>& diagnostics) {
    return load_knowledge_sources(db_, r, diagnostics);
  }
  storage::Connection db_;
};

// The second source is blank and dropped, yet the third is still called inline-3: numbering
// follows the place in the request, not in the result.
TEST_F(KnowledgeSourcesTest, InlineSourcesKeepTheirPositionsAndTheirOwnMetadata) {
  KnowledgeSourceRequest r;
  r.source_kind = "notion";
  r.sources = {
      {.text = " first "},
      {.text = " \n\t "},
      {.source_id = " ",
       .title = " ",
       .text = "third",
       .metadata_json = bj::parse(R"({"source_kind":"Vault"})")},
      {.source_id = "own",
       .source_kind = "mail",
       .title = " T ",
       .text = "fourth",
       .uri = "u",
       .metadata_json = bj::value("held")},
  };
  std::vector<std::string> diagnostics;
  auto docs = load(r, diagnostics);
  EXPECT_EQ(diagnostics, std::vector<std::string>{"Inline source 2 has no text and was skipped."});
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].id, "inline-1");
  EXPECT_EQ(docs[0].title, "Inline source 1");
  EXPECT_EQ(docs[0].text, "first");
  EXPECT_EQ(docs[0].source_kind, "notion");
  EXPECT_EQ(bj::serialize(docs[0].metadata), "{}");
  // sourceIndex counts from zero although the id and title count from one, so inline-1 carries
  // index 0.
  EXPECT_EQ(bj::serialize(docs[0].provenance), R"({"sourceIndex":0,"sourceKind":"notion"})");
  EXPECT_EQ(docs[1].id, "inline-3");
  EXPECT_EQ(docs[1].title, "Inline source 3");
  // The source names no kind of its own, so "Vault" in its metadata beats the request's "notion".
  // The fourth source does name one, and "mail" gives gmail.
  EXPECT_EQ(docs[1].source_kind, "obsidian_vault");
  // Metadata that was supplied doubles as the provenance, even when it is a plain string as in the
  // last document.
  EXPECT_EQ(docs[1].provenance, docs[1].metadata);
  EXPECT_EQ(docs[2].id, "own");
  EXPECT_EQ(docs[2].title, "T");
  EXPECT_EQ(docs[2].source_kind, "gmail");
  EXPECT_EQ(docs[2].uri, "u");
  EXPECT_EQ(docs[2].metadata, bj::value("held"));
  EXPECT_EQ(docs[2].provenance, bj::value("held"));
}

TEST_F(KnowledgeSourcesTest, NotesByReference) {
  // The body is blank, so the summary has to stand in as the indexed text.
  note(
      "'abc', 'p1', 'Plan', '  ', ' the summary ', 'quick_entry', '[\"r1\"]', '[\"t\"]', 't', "
      "'t', NULL");
  note("'gone', NULL, 'Old', 'body', '', 'manual', '[]', '[]', 't', 't', 't'");
  note("'empty', NULL, 'Empty', ' ', '', 'manual', '[]', '[]', 't', 't', NULL");
  KnowledgeSourceRequest r;
  // The first two references reach the same note, because a lower-case "note:" left in the locator
  // is stripped too. "Note:abc" keeps its capital prefix and is looked up as an id. Each failure
  // adds a diagnostic and the load goes on.
  r.source_resource_refs = {"note: abc", "nuvra_note:note:abc", "note:",  "note:Note:abc",
                            "note:gone", "note:empty",          "note:zz"};
  std::vector<std::string> diagnostics;
  auto docs = load(r, diagnostics);
  EXPECT_EQ(diagnostics,
            (std::vector<std::string>{
                "Unable to load nuvra_note source : Nuvra Note id is required.",
                "Unable to load nuvra_note source Note:abc: Nuvra Note Note:abc was not found.",
                "Unable to load nuvra_note source gone: Nuvra Note gone is archived.",
                "Unable to load nuvra_note source empty: Nuvra Note empty has no indexable body.",
                "Unable to load nuvra_note source zz: Nuvra Note zz was not found."}));
  ASSERT_EQ(docs.size(), 2u);
  const LoadedKnowledgeSource& d = docs[0];
  EXPECT_EQ(d.id, fmt::format("nuvra_note-{}", fnv1a64("abc")));
  // Two references to one note give two documents with the same id; nothing is merged at this
  // stage.
  EXPECT_EQ(docs[1].id, d.id);
  EXPECT_EQ(d.text, "the summary");
  EXPECT_EQ(d.title, "Plan");
  EXPECT_EQ(d.uri, "nuvra://notes/abc");
  EXPECT_EQ(d.connector_id, std::optional<std::string>("nuvra_notes"));
  EXPECT_EQ(d.resource_id, "abc");
  EXPECT_EQ(bj::serialize(d.metadata),
            R"({"noteId":"abc","noteSourceKind":"quick_entry","projectId":"p1",)"
            R"("sourceKind":"nuvra_note","sourceRefs":["r1"],"tags":["t"]})");
  // Unlike the metadata, the provenance leaves out the tags and source references and states what
  // was withheld.
  EXPECT_EQ(bj::serialize(d.provenance),
            R"({"noteId":"abc","noteSourceKind":"quick_entry","projectId":"p1",)"
            R"("redaction":{"rawNoteBodyIncludedInIndex":true,)"
            R"("rawNoteBodyIncludedInProvenance":false,"sourceRefsRawContentIncluded":false},)"
            R"("sourceKind":"nuvra_note"})");
}

}  // namespace
}  // namespace nuvra::domain::knowledge
