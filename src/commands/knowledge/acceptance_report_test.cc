// The acceptance report: default and given queries, hits, the document and its file.
#include "commands/knowledge/acceptance_report.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/knowledge/knowledge_command_test_fixture.h"
#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::knowledge {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Tests the acceptance report at two levels. The KnowledgeReportTest cases go through the command:
// base() ingests one source into kb1 and renames the base, then a case asks for the report and
// checks the JSON answer, its markdown and the file on disk. The KnowledgeReportParts cases call
// the helpers for durations, table cells, limitations, fallback markers and the document directly,
// on records built by hand. Steps within a command case share the stored state, so their order
// matters.
class KnowledgeReportTest : public KnowledgeCommandTest {
 protected:
  void base() {
    ok("knowledge_index_ingest",
       input({{"knowledgeBaseId", "kb1"},
              {"title", "Support Index"},
              {"scopeKind", "project"},
              {"scopeId", "p1"},
              {"sources", bj::array{bj::object{{"sourceId", "refunds"},
                                               {"title", "Refund Policy"},
                                               {"text", "Refunds take five days | fast."}}}}}));
    // This must follow the ingest, which creates kb1. Afterwards the index is still titled
    // "Support Index" while the base is "Support", so a check can tell which of the two titles a
    // field was taken from.
    ok("knowledge_base_update", input({{"id", "kb1"}, {"title", "Support"}}));
  }
};

TEST_F(KnowledgeReportTest, DefaultQueriesAndTheDocument) {
  base();
  // The padded id must still find kb1, so the command trims it.
  const bj::value r = ok("knowledge_acceptance_report", input({{"knowledgeBaseId", " kb1 "}}));
  EXPECT_EQ(r.at("title"), "Support Index");  // the index's title
  // With no queries given, three are made up: the base's title (not the index's), a fixed question
  // and the scope id "p1" from the ingest.
  EXPECT_EQ(r.at("sampleQueries"),
            bj::parse(R"(["Support","What can this knowledge base answer with citations?","p1"])"));
  EXPECT_EQ(r.at("knownLimitations").as_array().size(), 4u);
  EXPECT_TRUE(r.at("outputPath").is_null());
  EXPECT_FALSE(r.at("indexDurationMs").is_null());
  const std::string md(r.at("markdown").as_string());
  // The document names the base, "Support", although the answer's title field above is the
  // index's.
  EXPECT_TRUE(md.starts_with("# Knowledge Beta Acceptance Report\n\n- Knowledge Base: Support\n"));
  EXPECT_TRUE(md.ends_with("rollout.\n"));
  EXPECT_NE(md.find("| Query | Hit | Status | Citations | Top citation | Score | Chunk |\n"
                    "| --- | --- | --- | ---: | --- | ---: | ---: |\n"),
            std::string::npos);
  EXPECT_NE(md.find("## Watch Status\n\n- Enabled: false\n- Status: stopped\n"), std::string::npos);
  // Running the sample queries for a report must not record them as test runs.
  EXPECT_EQ(storage::first_column_text("SELECT COUNT(*) FROM knowledge_test_runs"), "0");
}

TEST_F(KnowledgeReportTest, HitsFollowTheExpectations) {
  base();
  // Five queries go in and four results come out, because the blank one is dropped. The others
  // each try one rule for what counts as a hit.
  const bj::value r = ok("knowledge_acceptance_report",
                         input({{"knowledgeBaseId", "kb1"},
                                {"queries", bj::parse(R"([
               {"query":"  refunds  ","expectedTitleContains":"REFUND policy"},
               {"query":"refunds","expectedSourceId":"REFUNDS"},
               {"query":"refunds","expectedTitleContains":"  "},
               {"query":"zzzz qqqq"},
               {"query":"   "}])")},
                                {"knownLimitations", bj::array{"  Only one. ", " "}}}));
  const bj::array& c = r.at("citations").as_array();
  // Stops the case here on a wrong count, since the lines below index up to c[3].
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].at("query"), "refunds");
  // Title expectations ignore case: "REFUND policy" matches the cited title "Refund Policy".
  EXPECT_EQ(c[0].at("hit"), true);
  EXPECT_EQ(c[1].at("hit"), false);  // source ids compare exactly
  EXPECT_EQ(c[2].at("hit"), true);   // a blank expectation counts as absent
  // With no expectation a query needs at least one citation to be a hit, and this one finds none.
  EXPECT_EQ(c[3].at("hit"), false);
  EXPECT_EQ(c[3].at("citationCount"), 0);
  EXPECT_TRUE(c[3].at("topTitle").is_null());
  EXPECT_TRUE(c[3].at("topScore").is_null());
  EXPECT_EQ(c[0].at("topSourceId"), "refunds");
  // Given limitations replace the defaults; they are trimmed and blank entries are dropped.
  EXPECT_EQ(r.at("knownLimitations"), bj::parse(R"(["Only one."])"));
  // The table row of the first query.
  EXPECT_NE(std::string(r.at("markdown").as_string())
                .find("| refunds | yes | answered | 1 | Refund Policy |"),
            std::string::npos);
}

TEST_F(KnowledgeReportTest, TheFileAndTheGuard) {
  base();
  // Nothing here creates reports/deep, so the command has to make the missing parent folders
  // itself.
  const fs::path out = temp_path() / "reports" / "deep" / "kb1.md";
  const bj::value r =
      ok("knowledge_acceptance_report",
         input({{"knowledgeBaseId", "kb1"}, {"outputPath", "  " + out.string() + " "}}));
  EXPECT_EQ(r.at("outputPath").as_string(), out.string());
  // The file holds exactly the markdown of the answer.
  EXPECT_EQ(testing::read_file(out), r.at("markdown").as_string());
  // Replaced whole, with no temporary left beside it.
  ok("knowledge_acceptance_report", input({{"knowledgeBaseId", "kb1"},
                                           {"outputPath", out.string()},
                                           {"knownLimitations", bj::array{"x"}}}));
  EXPECT_TRUE(testing::read_file(out).ends_with("## Known Limitations\n\n- x\n"));
  // Counts the entries of the folder: one means that only kb1.md is there after two writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  // A folder where the file should go: the write fails and the folder stays as it was.
  const fs::path taken = temp_path() / "reports" / "taken.md";
  // The inner folder makes it visible afterwards whether `taken` was removed or replaced by the
  // failed write.
  fs::create_directories(taken / "inside");
  EXPECT_TRUE(refused("knowledge_acceptance_report",
                      input({{"knowledgeBaseId", "kb1"}, {"outputPath", taken.string()}}))
                  .starts_with("写入 Knowledge Acceptance Report 失败: "));
  EXPECT_TRUE(fs::is_directory(taken / "inside"));

  // From here on the data folder says read-only, so steps that expect a successful write have to
  // come before this point.
  fs::create_directories(data_dir() / "state" / "operations");
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("knowledge_acceptance_report",
                    input({{"knowledgeBaseId", "kb1"}, {"outputPath", out.string()}})),
            "当前处于只读模式，已阻止写操作: knowledge.acceptance_report.write");
  // A blank path means that no file is asked for, so the read-only guard does not apply and the
  // report is still answered.
  ok("knowledge_acceptance_report", input({{"knowledgeBaseId", "kb1"}, {"outputPath", "  "}}));
}

TEST_F(KnowledgeReportTest, ABaseWithoutAnIndex) {
  ok("knowledge_base_create", input({{"id", "kb0"}, {"title", "Bare"}}));
  // The base exists but has no index, which is told apart from the unknown base id below.
  EXPECT_EQ(refused("knowledge_acceptance_report", input({{"knowledgeBaseId", "kb0"}})),
            "Knowledge Base 还没有索引");
  EXPECT_EQ(refused("knowledge_acceptance_report", input({{"knowledgeBaseId", "none"}})),
            "Knowledge Base 不存在");
}

// A non-negative duration in the summary wins, even when the start time is unreadable. Otherwise
// the two times are subtracted: from .0001 s to .002 s is 1.9 ms, cut to 1. Cutting each time to
// milliseconds first would give 2 instead. An end before the start gives 0, and a missing end or
// an unreadable time gives no value.
TEST(KnowledgeReportParts, IndexDurations) {
  struct Case {
    const char* summary;
    std::string started;
    std::optional<std::string> finished;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {R"({"indexDurationMs":0})", "x", std::nullopt, 0},
      {R"({"indexDurationMs":-4})", "2026-01-01T00:00:00.0001Z", "2026-01-01T00:00:00.002Z", 1},
      {"{}", "2026-01-01T00:00:00.0001Z", "2026-01-01T00:00:00.002Z", 1},
      {"null", "2026-01-01T00:00:01Z", "2026-01-01T00:00:00Z", 0},
      {"{}", "2026-01-01T00:00:00Z", std::nullopt, std::nullopt},
      {"{}", "yesterday", "2026-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    domain::knowledge::KnowledgeRefreshRunRecord run;
    run.summary_json = bj::parse(c.summary);
    run.started_at = c.started;
    run.finished_at = c.finished;
    EXPECT_EQ(knowledge_index_duration_ms(run), c.ms) << c.summary << " " << c.started;
  }
}

TEST(KnowledgeReportParts, CellsLimitationsAndFallbackMarkers) {
  // The cell is trimmed, the pipe gets a backslash and the line break becomes a space, as a raw
  // pipe or line break would end the cell or the table row.
  EXPECT_EQ(escape_markdown_cell(" a|b\nc "), "a\\|b c");
  // A list with nothing but blanks counts as no list and brings back the four defaults.
  EXPECT_EQ(acceptance_known_limitations(std::vector<std::string>{" ", ""}).size(), 4u);
  EXPECT_EQ(acceptance_known_limitations(std::nullopt).front(),
            "Background watch runs while Nuvra is open; it is restored on app startup but is not "
            "a system daemon.");
  // Markers match anywhere in the text and in any case, but literally: "nuvra-local" with a hyphen
  // is not the marker "nuvra local".
  for (auto [text, fallback] :
       std::vector<std::pair<std::string, bool>>{{"Used NUVRA LOCAL vectors", true},
                                                 {"Scope widened", true},
                                                 {"No Citation found", true},
                                                 {"all good", false},
                                                 {"nuvra-local", false}}) {
    EXPECT_EQ(is_fallback_diagnostic(text), fallback) << text;
  }
}

TEST(KnowledgeReportParts, TheDocument) {
  domain::knowledge::KnowledgeBaseRecord base;
  base.id = "kb1";
  base.title = "Support";
  domain::knowledge::KnowledgeIndexRecord index;
  index.id = "kb-index-1";
  index.source_count = 2;
  index.chunk_count = 3;
  KnowledgeAcceptanceReport r;
  r.generated_at = "T";
  // The same query text is used in the bullet list, where it stays raw, and in the table, where it
  // must be escaped.
  r.sample_queries = {"a|b\nc", "d"};
  KnowledgeAcceptanceQueryResult first;
  first.query = "a|b\nc";
  first.status = "answered";
  first.hit = true;
  first.citation_count = 1;
  first.top_title = "Re|funds";
  first.top_score = 0.5;
  // Chunk 0 is a real position and must print as 0; the second result leaves its chunk unset and
  // prints a dash.
  first.top_chunk_index = 0;
  first.diagnostics = {"Used NUVRA LOCAL vectors", "own note"};
  KnowledgeAcceptanceQueryResult second;
  second.query = "d";
  second.status = "no_match";
  // Repeats the first result's fallback message. The expected document lists it once and without a
  // query, while "own note" carries its query in brackets.
  second.diagnostics = {"Used NUVRA LOCAL vectors"};
  r.citations = {first, second};
  r.watch_status.status = "failed";
  r.watch_status.error_message = "boom";
  r.known_limitations = {"x"};
  const std::set<std::string> fallback{"Used NUVRA LOCAL vectors"};
  // Compares the whole document, so a change of a heading, a blank line or the order of sections
  // shows up here. Unset values print as a dash, while false and a count of 0 print as themselves.
  EXPECT_EQ(knowledge_test_report(base, index, std::nullopt, r, fallback),
            "# Knowledge Beta Acceptance Report\n\n"
            "- Knowledge Base: Support\n- Knowledge Base ID: kb1\n- Index ID: kb-index-1\n"
            "- Generated at: T\n\n"
            "## Index Summary\n\n- Source count: 2\n- Chunk count: 3\n- Last refreshed: -\n"
            "- Index duration: -\n\n"
            "## Sample Queries\n\n- a|b\nc\n- d\n\n"
            "## Citation Hits\n\n"
            "| Query | Hit | Status | Citations | Top citation | Score | Chunk |\n"
            "| --- | --- | --- | ---: | --- | ---: | ---: |\n"
            "| a\\|b c | yes | answered | 1 | Re\\|funds | 0.500 | 0 |\n"
            "| d | no | no_match | 0 | - | - | - |\n\n"
            "## Watch Status\n\n- Enabled: false\n- Status: failed\n- Watched paths: 0\n"
            "- Last event: -\n- Last refresh run: -\n- Error: boom\n\n"
            "## Fallback And Diagnostics\n\n- Used NUVRA LOCAL vectors\n- [a|b\nc] own note\n\n"
            "## Known Limitations\n\n- x\n");
}

}  // namespace
}  // namespace nuvra::commands::knowledge
