// Test queries and their records, and evaluation runs over given and stored cases.
#include "commands/knowledge/test_query_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/knowledge/knowledge_command_test_fixture.h"
#include "storage/app_db_test_fixture.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::knowledge {
namespace {

namespace bj = boost::json;

class KnowledgeTestQueryTest : public KnowledgeCommandTest {
 protected:
  void base(std::string id, bj::object metadata = {}) {
    bj::object in{
        {"knowledgeBaseId", id},
        {"sources",
         bj::array{
             bj::object{{"sourceId", "refunds"}, {"text", "Refunds take five business days."}},
             bj::object{{"sourceId", "shipping"}, {"text", "Shipping takes two days."}}}}};
    if (!metadata.empty()) in["metadataJson"] = std::move(metadata);
    ok("knowledge_index_ingest", input(std::move(in)));
  }
  std::string count_runs() {
    return storage::first_column_text("SELECT COUNT(*) FROM knowledge_test_runs");
  }
};

TEST_F(KnowledgeTestQueryTest, ATestQueryIsRecordedOnItsBase) {
  base("kb1");
  const bj::value answer =
      ok("knowledge_test_query", input({{"query", "refunds"}, {"knowledgeBaseId", "kb1"}}));
  EXPECT_EQ(answer.at("status"), "answered");
  EXPECT_EQ(answer.at("capabilityId"), "knowledge.test_query");
  EXPECT_TRUE(answer.at("answer").is_null());  // search mode keeps no answer text
  EXPECT_EQ(answer.at("citations").as_array()[0].at("sourceId"), "refunds");
  const bj::value got = ok("knowledge_base_get", bj::object{{"id", "kb1"}});
  EXPECT_EQ(got.at("base").at("lifecycleStatus"), "tested");
  EXPECT_EQ(got.at("base").at("lastTestStatus"), "answered");
  EXPECT_EQ(got.at("latestTestRun").at("indexId"), "kb1");
  EXPECT_EQ(got.at("latestTestRun").at("citationCount"), answer.at("citations").as_array().size());

  // Ad-hoc sources without a base are answered and kept only when asked.
  const bj::value adhoc =
      input({{"query", "shipping"},
             {"knowledgeBaseId", "  "},
             {"sources", bj::array{bj::object{{"text", "Shipping is free."}}}}});
  EXPECT_EQ(ok("knowledge_test_query", adhoc).at("status"), "answered");
  EXPECT_EQ(count_runs(), "1");
  bj::value kept = adhoc;
  kept.at("input").as_object()["persistTestRun"] = true;
  ok("knowledge_test_query", kept);
  EXPECT_EQ(count_runs(), "2");
  EXPECT_EQ(storage::first_column_text(
                "SELECT COUNT(*) FROM knowledge_test_runs WHERE knowledge_base_id IS NULL"),
            "1");
  EXPECT_EQ(refused("knowledge_test_query", input({{"query", "q"}, {"knowledgeBaseId", "nope"}})),
            "Knowledge Base nope 不存在");
  const bj::value blank = ok("knowledge_test_query", input({{"query", "  "}}));
  EXPECT_EQ(blank.at("status"), "failed");
  EXPECT_EQ(blank.at("diagnostics"),
            bj::parse(R"(["knowledge.test_query requires a non-empty query."])"));
}

TEST_F(KnowledgeTestQueryTest, EvaluationCasesPassAndFail) {
  base("kb1", {{"evalCases", bj::parse(R"([{"id":"stored","query":"refunds"}])")}});
  const bj::value run =
      ok("knowledge_eval_run", input({{"knowledgeBaseId", " kb1 "}, {"cases", bj::parse(R"([
               {"query":"refunds","expectedSourceId":"refunds"},
               {"id":"","query":"shipping","expectedSourceId":"SHIPPING"},
               {"query":"days"},
               {"id":"zzz","query":"zzzz qqqq"}])")}}));
  EXPECT_EQ(run.at("knowledgeBaseId"), "kb1");
  EXPECT_EQ(run.at("total"), 4);
  EXPECT_EQ(run.at("passed"), 2);
  EXPECT_EQ(run.at("failed"), 2);
  const bj::array& cases = run.at("cases").as_array();
  EXPECT_EQ(cases[0].at("id"), "case-1");
  EXPECT_EQ(cases[0].at("status"), "passed");
  EXPECT_EQ(cases[1].at("id"), "");
  EXPECT_EQ(cases[1].at("status"), "failed");  // letter case matters
  EXPECT_EQ(cases[2].at("id"), "case-3");
  EXPECT_EQ(cases[2].at("status"), "passed");  // any citation passes a case without expectations
  EXPECT_EQ(run.at("diagnostics"),
            bj::parse(R"(["Knowledge eval case  failed.","Knowledge eval case zzz failed."])"));
  EXPECT_EQ(count_runs(), "0");  // an evaluation records nothing

  const bj::value stored =
      ok("knowledge_eval_run", input({{"knowledgeBaseId", "kb1"}, {"cases", bj::array()}}));
  EXPECT_EQ(stored.at("cases").as_array()[0].at("id"), "stored");
  base("kb2", {{"evalCases", bj::parse(R"([{"query":"refunds"},{"id":"no query"}])")}});
  EXPECT_EQ(refused("knowledge_eval_run", input({{"knowledgeBaseId", "kb2"}})),
            "No Knowledge eval cases configured.");
  EXPECT_EQ(refused("knowledge_eval_run", input({{"knowledgeBaseId", "none"}})),
            "Knowledge Base 不存在");
}

}  // namespace
}  // namespace nuvra::commands::knowledge
