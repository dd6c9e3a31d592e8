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

// Runs the test query, evaluation and dataset update commands against bases ingested for each
// test, and checks both their JSON replies and what they leave in the database. The ingested
// sources are two short texts, so which query cites which source is known in advance. Counting
// rows in the test run table separates the commands that record from those that do not. Some tests
// build on their own earlier steps: a count includes the runs before it, and an evaluation uses
// the dataset stored just above it.
class KnowledgeTestQueryTest : public KnowledgeCommandTest {
 protected:
  // The source ids double as expected values in the evaluation cases. Both texts contain "days",
  // while "refunds" and "shipping" each occur in one only. Metadata is sent only when a test
  // supplies some.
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
  // The count comes back as text, so it is compared with "1", not 1.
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
  // The base's own state moves along with the recorded run, which is how a test query differs from
  // a search.
  EXPECT_EQ(got.at("base").at("lifecycleStatus"), "tested");
  EXPECT_EQ(got.at("base").at("lastTestStatus"), "answered");
  // The query names no index, so the run took the base's own index id.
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
  // The same query with the flag set adds the second run, and that one has no base id.
  kept.at("input").as_object()["persistTestRun"] = true;
  ok("knowledge_test_query", kept);
  EXPECT_EQ(count_runs(), "2");
  EXPECT_EQ(storage::first_column_text(
                "SELECT COUNT(*) FROM knowledge_test_runs WHERE knowledge_base_id IS NULL"),
            "1");
  // An unknown base is refused outright, while the blank query below still gets a reply, with
  // status "failed" and a diagnostic.
  EXPECT_EQ(refused("knowledge_test_query", input({{"query", "q"}, {"knowledgeBaseId", "nope"}})),
            "Knowledge Base nope 不存在");
  const bj::value blank = ok("knowledge_test_query", input({{"query", "  "}}));
  EXPECT_EQ(blank.at("status"), "failed");
  EXPECT_EQ(blank.at("diagnostics"),
            bj::parse(R"(["knowledge.test_query requires a non-empty query."])"));
}

TEST_F(KnowledgeTestQueryTest, EvaluationCasesPassAndFail) {
  // The stored case is there to be ignored: the request brings four cases and the total is 4, not
  // 5.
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
  // The first and third cases have no id and are numbered by position. The second has an empty id,
  // which is kept, so the next number is 3 and not 2.
  EXPECT_EQ(cases[0].at("id"), "case-1");
  EXPECT_EQ(cases[0].at("status"), "passed");
  EXPECT_EQ(cases[1].at("id"), "");
  EXPECT_EQ(cases[1].at("status"), "failed");  // letter case matters
  EXPECT_EQ(cases[2].at("id"), "case-3");
  EXPECT_EQ(cases[2].at("status"), "passed");  // any citation passes a case without expectations
  // The two spaces in the first sentence surround the empty id of the second case.
  EXPECT_EQ(run.at("diagnostics"),
            bj::parse(R"(["Knowledge eval case  failed.","Knowledge eval case zzz failed."])"));
  EXPECT_EQ(count_runs(), "0");  // an evaluation records nothing

  // An empty list falls back to the stored cases, just as leaving the member out does.
  const bj::value stored =
      ok("knowledge_eval_run", input({{"knowledgeBaseId", "kb1"}, {"cases", bj::array()}}));
  EXPECT_EQ(stored.at("cases").as_array()[0].at("id"), "stored");
  // The second case has no query, so the whole list fails to read and the valid first case is lost
  // with it.
  base("kb2", {{"evalCases", bj::parse(R"([{"query":"refunds"},{"id":"no query"}])")}});
  EXPECT_EQ(refused("knowledge_eval_run", input({{"knowledgeBaseId", "kb2"}})),
            "No Knowledge eval cases configured.");
  EXPECT_EQ(refused("knowledge_eval_run", input({{"knowledgeBaseId", "none"}})),
            "Knowledge Base 不存在");
}

TEST_F(KnowledgeTestQueryTest, TheEvaluationDatasetIsReplacedAndThenRun) {
  base("kb1", {{"evalCases", bj::parse(R"([{"id":"old","query":"old"}])")},
               {"watch", bj::parse(R"({"enabled":false})")}});
  // Taken before the update, to be compared member by member with the record it returns.
  const bj::value before = ok("knowledge_base_get", bj::object{{"id", "kb1"}}).at("base");
  // Spaces are placed in three spots on purpose: those around the base id and the query go, while
  // those in the expected source id stay.
  const bj::value updated = ok("knowledge_eval_dataset_update",
                               input({{"knowledgeBaseId", " kb1 "}, {"cases", bj::parse(R"([
               {"id":"c1","query":"  refunds  ","expectedSourceId":" refunds "},
               {"id":"blank","query":"   "},
               {"query":"shipping","expectedAnswerContains":"two"}])")}}));
  std::vector<std::string> keys;
  for (const auto& kv : updated.as_object()) keys.emplace_back(kv.key());
  // Pins the order of the record's members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion",   "id",
                                            "title",           "summary",
                                            "lifecycleStatus", "readinessStatus",
                                            "indexId",         "backend",
                                            "scopeKind",       "scopeId",
                                            "sourceCount",     "chunkCount",
                                            "bindingCount",    "lastTestStatus",
                                            "lastTestRunId",   "lastRefreshedAt",
                                            "lastPublishedAt", "lastError",
                                            "metadataJson",    "createdAt",
                                            "updatedAt",       "archivedAt",
                                            "revokedAt"}));
  const bj::value& metadata = updated.at("metadataJson");
  // The case with the blank query is gone, the old stored case has been replaced, and values that
  // were not given appear as null.
  EXPECT_EQ(metadata.at("evalCases"),
            bj::parse(R"([{"id":"c1","query":"refunds","expectedSourceId":" refunds ",)"
                      R"("expectedAnswerContains":null},{"id":null,"query":"shipping",)"
                      R"("expectedSourceId":null,"expectedAnswerContains":"two"}])"));
  EXPECT_TRUE(metadata.at("evalDatasetUpdatedAt").is_string());
  // A member the update does not own comes through unchanged.
  EXPECT_EQ(metadata.at("watch"), bj::parse(R"({"enabled":false})"));
  // Only the metadata changes.
  for (const char* key : {"lifecycleStatus", "readinessStatus", "indexId", "sourceCount",
                          "chunkCount", "lastRefreshedAt", "createdAt"}) {
    EXPECT_EQ(updated.at(key), before.at(key)) << key;
  }
  // The returned record equals a fresh read, so the reply shows what was really stored.
  EXPECT_EQ(ok("knowledge_base_get", bj::object{{"id", "kb1"}}).at("base"), updated);

  // The stored cases are the ones an evaluation without cases runs.
  const bj::value run = ok("knowledge_eval_run", input({{"knowledgeBaseId", "kb1"}}));
  // Asserted, not just expected, because the next lines index into the cases.
  ASSERT_EQ(run.at("total"), 2);
  EXPECT_EQ(run.at("cases").as_array()[0].at("id"), "c1");
  EXPECT_EQ(run.at("cases").as_array()[0].at("query"), "refunds");

  // Blank queries only: an empty dataset, the time still stamped.
  const bj::value emptied =
      ok("knowledge_eval_dataset_update",
         input({{"knowledgeBaseId", "kb1"}, {"cases", bj::parse(R"([{"query":" "}])")}}));
  // The two cases stored before are cleared, not kept, when no usable case is sent.
  EXPECT_EQ(emptied.at("metadataJson").at("evalCases"), bj::array());
  EXPECT_TRUE(emptied.at("metadataJson").at("evalDatasetUpdatedAt").is_string());
  // With no cases in the request, an empty stored list is refused just like a missing one.
  EXPECT_EQ(refused("knowledge_eval_run", input({{"knowledgeBaseId", "kb1"}})),
            "No Knowledge eval cases configured.");

  // Metadata that is not an object gives way to one.
  ok("knowledge_base_create", input({{"id", "kb-odd"}, {"title", "Odd"}, {"metadataJson", 5}}));
  const bj::value odd =
      ok("knowledge_eval_dataset_update",
         input({{"knowledgeBaseId", "kb-odd"}, {"cases", bj::parse(R"([{"query":"q"}])")}}));
  EXPECT_EQ(odd.at("metadataJson").at("evalCases").as_array().size(), 1u);
}

}  // namespace
}  // namespace nuvra::commands::knowledge
