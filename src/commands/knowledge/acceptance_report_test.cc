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
    ok("knowledge_base_update", input({{"id", "kb1"}, {"title", "Support"}}));
  }
};

TEST_F(KnowledgeReportTest, DefaultQueriesAndTheDocument) {
  base();
  const bj::value r = ok("knowledge_acceptance_report", input({{"knowledgeBaseId", " kb1 "}}));
  EXPECT_EQ(r.at("title"), "Support Index");  // the index's title
  EXPECT_EQ(r.at("sampleQueries"),
            bj::parse(R"(["Support","What can this knowledge base answer with citations?","p1"])"));
  EXPECT_EQ(r.at("knownLimitations").as_array().size(), 4u);
  EXPECT_TRUE(r.at("outputPath").is_null());
  EXPECT_FALSE(r.at("indexDurationMs").is_null());
  const std::string md(r.at("markdown").as_string());
  EXPECT_TRUE(md.starts_with("# Knowledge Beta Acceptance Report\n\n- Knowledge Base: Support\n"));
  EXPECT_TRUE(md.ends_with("rollout.\n"));
  EXPECT_NE(md.find("| Query | Hit | Status | Citations | Top citation | Score | Chunk |\n"
                    "| --- | --- | --- | ---: | --- | ---: | ---: |\n"),
            std::string::npos);
  EXPECT_NE(md.find("## Watch Status\n\n- Enabled: false\n- Status: stopped\n"), std::string::npos);
  EXPECT_EQ(storage::first_column_text("SELECT COUNT(*) FROM knowledge_test_runs"), "0");
}

TEST_F(KnowledgeReportTest, HitsFollowTheExpectations) {
  base();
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
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].at("query"), "refunds");
  EXPECT_EQ(c[0].at("hit"), true);
  EXPECT_EQ(c[1].at("hit"), false);  // source ids compare exactly
  EXPECT_EQ(c[2].at("hit"), true);   // a blank expectation counts as absent
  EXPECT_EQ(c[3].at("hit"), false);
  EXPECT_EQ(c[3].at("citationCount"), 0);
  EXPECT_TRUE(c[3].at("topTitle").is_null());
  EXPECT_TRUE(c[3].at("topScore").is_null());
  EXPECT_EQ(c[0].at("topSourceId"), "refunds");
  EXPECT_EQ(r.at("knownLimitations"), bj::parse(R"(["Only one."])"));
  // The table row of the first query.
  EXPECT_NE(std::string(r.at("markdown").as_string())
                .find("| refunds | yes | answered | 1 | Refund Policy |"),
            std::string::npos);
}

TEST_F(KnowledgeReportTest, TheFileAndTheGuard) {
  base();
  const fs::path out = temp_path() / "reports" / "deep" / "kb1.md";
  const bj::value r =
      ok("knowledge_acceptance_report",
         input({{"knowledgeBaseId", "kb1"}, {"outputPath", "  " + out.string() + " "}}));
  EXPECT_EQ(r.at("outputPath").as_string(), out.string());
  EXPECT_EQ(testing::read_file(out), r.at("markdown").as_string());
  // Replaced whole, with no temporary left beside it.
  ok("knowledge_acceptance_report", input({{"knowledgeBaseId", "kb1"},
                                           {"outputPath", out.string()},
                                           {"knownLimitations", bj::array{"x"}}}));
  EXPECT_TRUE(testing::read_file(out).ends_with("## Known Limitations\n\n- x\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  // A folder where the file should go: the write fails and the folder stays as it was.
  const fs::path taken = temp_path() / "reports" / "taken.md";
  fs::create_directories(taken / "inside");
  EXPECT_TRUE(refused("knowledge_acceptance_report",
                      input({{"knowledgeBaseId", "kb1"}, {"outputPath", taken.string()}}))
                  .starts_with("写入 Knowledge Acceptance Report 失败: "));
  EXPECT_TRUE(fs::is_directory(taken / "inside"));

  fs::create_directories(data_dir() / "state" / "operations");
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("knowledge_acceptance_report",
                    input({{"knowledgeBaseId", "kb1"}, {"outputPath", out.string()}})),
            "当前处于只读模式，已阻止写操作: knowledge.acceptance_report.write");
  ok("knowledge_acceptance_report", input({{"knowledgeBaseId", "kb1"}, {"outputPath", "  "}}));
}

TEST_F(KnowledgeReportTest, ABaseWithoutAnIndex) {
  ok("knowledge_base_create", input({{"id", "kb0"}, {"title", "Bare"}}));
  EXPECT_EQ(refused("knowledge_acceptance_report", input({{"knowledgeBaseId", "kb0"}})),
            "Knowledge Base 还没有索引");
  EXPECT_EQ(refused("knowledge_acceptance_report", input({{"knowledgeBaseId", "none"}})),
            "Knowledge Base 不存在");
}

}  // namespace
}  // namespace nuvra::commands::knowledge
