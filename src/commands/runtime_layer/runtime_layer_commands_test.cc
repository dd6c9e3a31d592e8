// runtime_layer_dispatch_chat_run through the command table against a real app.db: the record
// the call answers is the one stored in the run's transport metadata, and a run an active
// native owner holds keeps its metadata untouched.
#include "commands/runtime_layer/runtime_layer_commands.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/stdio_pool.h"
#include "testing/commands/command_harness.h"
#include "utils/json_reader.h"

namespace nuvra::commands::runtime_layer {
namespace {

namespace bj = boost::json;

// Each test stores a run with the inherited chat store helpers, dispatches it through the harness,
// then compares the answer with what the database holds. The plan and its routing live in the
// run's metadata, so a test chooses its stages by writing that JSON.
class RuntimeLayerCommandTest : public domain::chat_store::ChatStoreTest {
 protected:
  // The harness makes its states under the test's own data directory.
  void SetUp() override {
    ChatStoreTest::SetUp();
    harness_.emplace();
  }

  // Through the desktop's own table, window grants and handler frame.
  nuvra::testing::CommandOutcome call(std::string_view args) {
    return harness_->call("runtime_layer_dispatch_chat_run", std::string(args));
  }

  // Reads the column with SQL instead of through a command, so the check doesn't depend on the
  // code under test.
  bj::value stored_meta(std::string_view run) {
    std::string text =
        scalar(fmt::format("SELECT transport_meta_json FROM chat_runs WHERE run_id = '{}'", run));
    auto v = json::parse(text);
    // The fatal assertions of GoogleTest need a void function, so a parse failure is recorded here
    // and null is returned.
    EXPECT_TRUE(v) << text;
    return v.value_or(bj::value());
  }

  // Stores a run whose plan lists search, deck, note while its routing lists search, note, deck.
  // The results follow the routing order, so index 1 is the note and index 2 is the deck. Only the
  // deck requires approval.
  void start_with_plan(std::string run, std::string_view native_owner = "released") {
    thread("t1");
    // The text is a fmt pattern, so doubled braces stand for single ones in the JSON; {0} is the
    // run id and {1} the native owner's status.
    auto meta = json::parse(fmt::format(
        R"({{"runEnvelope":{{"binding":{{"roleId":"role-1"}},"run":{{"runId":"{0}"}}}},)"
        R"("nuvra":{{"queryEngine":{{"nativeOwner":{{"status":"{1}"}}}},)"
        R"("normalizedIntent":{{"plan":{{"steps":[{{"id":"search","input":{{"q":"x"}}}},{{"id":"deck"}},{{"id":"note"}}]}}}},)"
        R"("routingPreflight":{{"stages":[)"
        R"({{"stepId":"search","executorContract":"nuvra.capability.web_search"}},)"
        R"({{"stepId":"note","executorContract":"nuvra.note.writer"}},)"
        R"({{"stepId":"deck","executorContract":"nuvra.presentation.workflow.run","approval":{{"required":true}}}}]}}}}}})",
        run, native_owner));
    ASSERT_TRUE(meta);
    auto started = start(run, "t1", "in_progress", *meta);
    ASSERT_TRUE(started) << started.error().text();
  }

  // Optional because the harness has to wait for the base set-up; a plain member would already be
  // built in the fixture's constructor.
  std::optional<nuvra::testing::CommandHarness> harness_;
};

// Dispatches the same run twice, first without and then with approval of the deck, to show that
// the second record replaces the first.
TEST_F(RuntimeLayerCommandTest, DispatchStoresItsRecordAndKeepsTheRestOfTheMetadata) {
  start_with_plan("run-1");
  // The spaces around the id are deliberate: the run is still found, and its record is stored
  // under "run-1".
  nuvra::testing::CommandOutcome blocked = call(R"({"input":{"runId":" run-1 "}})");
  ASSERT_TRUE(blocked.ok) << blocked.json;
  auto record = json::parse(blocked.json);
  ASSERT_TRUE(record);
  // The unapproved deck decides the status of the whole run, although the search before it was
  // executed.
  EXPECT_EQ(record->at("status"), "blocked_pending_approval");
  // The skipped stage is the note and the blocked one is the deck.
  EXPECT_EQ(record->at("skippedCount"), 1);
  EXPECT_EQ(record->at("blockedCount"), 1);
  // The search reaches the built-in search route, whose engine is not built: its failed result
  // is the stage's output, never a failed call.
  EXPECT_EQ(record->at("stages").at(0).at("status"), "executed");
  EXPECT_EQ(record->at_pointer("/stages/0/outputJson/status"), "failed");
  EXPECT_EQ(record->at_pointer("/stages/0/outputJson/connectorId"), "nuvra-search");
  EXPECT_EQ(record->at("stages").at(1).at("status"), "skipped");

  bj::value meta = stored_meta("run-1");
  // The answer is compared whole with the stored record, so a field present in just one of them
  // fails the test.
  EXPECT_EQ(meta.at("nuvra").at("runtimeLayerDispatch"), *record);
  // The role binding and the three plan steps sit beside the new record and must survive its
  // write.
  EXPECT_EQ(meta.at("runEnvelope").at("binding").at("roleId"), "role-1");
  EXPECT_EQ(meta.at("nuvra").at("normalizedIntent").at("plan").at("steps").as_array().size(), 3u);

  // Approval is given per call, by step id.
  nuvra::testing::CommandOutcome approved =
      call(R"({"input":{"runId":"run-1","approvedStageIds":["deck"]}})");
  ASSERT_TRUE(approved.ok) << approved.json;
  auto second = json::parse(approved.json);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("blockedCount"), 0);
  // This deck step has no input and so no slides. Once approved it runs and fails as a stage,
  // while the command itself still succeeds.
  EXPECT_EQ(second->at("stages").at(2).at("status"), "failed");
  EXPECT_EQ(stored_meta("run-1").at("nuvra").at("runtimeLayerDispatch"), *second);
}

// The presentation stage runs for real: without the office writer its exports fail, and the
// deck is published as a live artifact of the run's thread.
TEST_F(RuntimeLayerCommandTest, APresentationStagePublishesItsDeckAsALiveArtifact) {
  thread("t1");
  // Both steps use the presentation contract and neither needs approval, but only "deck" brings a
  // slide. One executed stage and one failed stage make the run "partial".
  auto meta = json::parse(
      R"({"runEnvelope":{"run":{"runId":"run-3","threadId":"t1"}},)"
      R"("nuvra":{"normalizedIntent":{"plan":{"steps":[{"id":"deck","input":{"slides":[{"title":"Q3"}]}},{"id":"bare"}]}},)"
      R"("routingPreflight":{"stages":[{"stepId":"deck","executorContract":"nuvra.presentation.workflow.run"},)"
      R"({"stepId":"bare","executorContract":"nuvra.presentation.workflow.run"}]}}})");
  ASSERT_TRUE(meta);
  ASSERT_TRUE(start("run-3", "t1", "in_progress", *meta));
  nuvra::testing::CommandOutcome a = call(R"({"input":{"runId":"run-3"}})");
  ASSERT_TRUE(a.ok) << a.json;
  auto record = json::parse(a.json);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("status"), "partial");
  EXPECT_EQ(record->at("stages").at(0).at("status"), "executed");
  // The artifact id contains the run id, here "run-3", which lets the test fetch the deck by a
  // known name.
  EXPECT_EQ(record->at("stages").at(0).at("outputJson").at("artifactId"),
            "chat-run-3-presentation-workflow");
  nuvra::testing::CommandOutcome got =
      harness_->call("live_artifact_get", R"({"artifactId":"chat-run-3-presentation-workflow"})");
  ASSERT_TRUE(got.ok) << got.json;
  auto artifact = json::parse(got.json);
  ASSERT_TRUE(artifact);
  // The session is the thread id from the run envelope.
  EXPECT_EQ(artifact->at("sessionId"), "t1");
  EXPECT_EQ(artifact->at("manifestSummaryJson").at("documentFormat"), "html_deck_v1");
  // The step without slides reports its reason in its own stage and doesn't undo the deck
  // published before it.
  EXPECT_EQ(record->at("stages").at(1).at("message"),
            "presentation_model_generation_unavailable: supply explicit slides; brief-only "
            "presentation generation is not connected to a model");
  EXPECT_EQ(stored_meta("run-3").at("nuvra").at("runtimeLayerDispatch"), *record);
}

// The plan is the same as in the first test; only the native owner's status differs, so that alone
// causes the refusal.
TEST_F(RuntimeLayerCommandTest, ARunHeldByAnActiveNativeOwnerIsNotWritten) {
  start_with_plan("run-2", "active");
  const bj::value before = stored_meta("run-2");
  nuvra::testing::CommandOutcome a = call(R"({"input":{"runId":"run-2"}})");
  EXPECT_FALSE(a.ok);
  // The answer is the one an unknown run gets, as the "ghost" case in CallErrors shows. Errors
  // arrive as JSON strings, hence the inner quotes.
  EXPECT_EQ(a.json, "\"chat_runs 不存在: run-2\"");
  EXPECT_EQ(stored_meta("run-2"), before);
}

// MCP stages of a chat plan reach the registered server: a tool call and a resource read answer
// with the server's own results, a stage naming an unknown server fails as a stage result.
TEST_F(RuntimeLayerCommandTest, McpStagesReachTheRegisteredServer) {
  domain::mcp::McpServer server;
  server.id = "scripted";
  server.name = "Scripted";
  server.command = NUVRA_TOOLS_NODE;
  server.args = {NUVRA_MCP_FAKE_SERVER};
  server.added_at = "2026-01-01T00:00:00+00:00";
  domain::mcp::McpRegistry registry;
  registry.servers = {server};
  // The server has to be in the registry before the dispatch, since the plan names it only by its
  // id "scripted".
  ASSERT_TRUE(domain::mcp::save_mcp_registry(registry));
  thread("t1");
  auto meta = json::parse(
      R"({"runEnvelope":{"run":{"runId":"run-4","threadId":"t1"}},)"
      R"("nuvra":{"normalizedIntent":{"plan":{"steps":[)"
      R"({"id":"call","target":{"serverId":"scripted","toolName":"echo"},"input":{"arguments":{"text":"from the plan"}}},)"
      R"({"id":"read","target":{"serverId":"scripted"},"input":{"resourceUri":"mem://a"}},)"
      R"({"id":"ghost","target":{"serverId":"nobody","toolName":"echo"}}]}},)"
      R"("routingPreflight":{"stages":[{"stepId":"call","executorContract":"nuvra.mcp.tool.call"},)"
      R"({"stepId":"read","executorContract":"nuvra.mcp.resource.read"},)"
      R"({"stepId":"ghost","executorContract":"nuvra.mcp.tool.call"}]}}})");
  ASSERT_TRUE(meta);
  ASSERT_TRUE(start("run-4", "t1", "in_progress", *meta));
  nuvra::testing::CommandOutcome a = call(R"({"input":{"runId":"run-4"}})");
  // Closed before the first assertion on the answer, because a failed ASSERT leaves the test at
  // once and would skip this.
  domain::mcp::close_all_pooled_mcp_sessions();
  ASSERT_TRUE(a.ok) << a.json;
  auto record = json::parse(a.json);
  ASSERT_TRUE(record);
  const bj::value& stages = record->at("stages");
  EXPECT_EQ(stages.at(0).at("status"), "executed") << a.json;
  EXPECT_NE(a.json.find("from the plan"), std::string::npos) << a.json;
  EXPECT_EQ(stages.at(1).at("status"), "executed") << a.json;
  // The answer is JSON text, so a line break inside a result appears as a backslash and an n,
  // which is what this literal spells.
  EXPECT_NE(a.json.find("a\\nb"), std::string::npos) << a.json;
  // The unknown server comes last and fails alone; the two stages before it keep their results.
  EXPECT_EQ(stages.at(2).at("status"), "failed");
  EXPECT_EQ(stages.at(2).at("message"), "MCP server not found: nobody");
}

TEST_F(RuntimeLayerCommandTest, CallErrors) {
  thread("t1");
  // Started without metadata, so this run exists but has no plan to dispatch.
  ASSERT_TRUE(start("bare", "t1"));
  struct Case {
    const char* payload;
    const char* answer;
  } cases[] = {
      {R"({"input":{"runId":"  "}})", "\"runId cannot be empty\""},
      {R"({"input":{"runId":"ghost"}})", "\"chat_runs 不存在: ghost\""},
      {R"({"input":{"runId":"bare"}})", "\"chat run 缺少 nuvra runtime layer metadata\""},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the printed payload tells which one
  // failed.
  for (const Case& c : cases) {
    nuvra::testing::CommandOutcome a = call(c.payload);
    EXPECT_FALSE(a.ok) << c.payload;
    EXPECT_EQ(a.json, c.answer) << c.payload;
  }
}

}  // namespace
}  // namespace nuvra::commands::runtime_layer
