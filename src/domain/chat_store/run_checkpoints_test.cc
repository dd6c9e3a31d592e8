// Run reports: the latency metrics schema with its limits and reductions, and the
// query-engine checkpoint merge that never reopens a finished lifecycle or a native owner's run.
#include "domain/chat_store/run_checkpoints.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/chat_store_test_fixture.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

// Checks the metrics rules as pure functions on JSON text, and the two write paths against a
// database that holds a single run. The metrics tests build their documents from a common head and
// compare either the error text or the reduced members. The database tests send a series of
// checkpoints through a fixture helper and compare the stored queryEngine object as text, so each
// step there depends on the ones before it.
boost::json::value parse(std::string_view text) { return json::parse(text).value(); }

// Folds both outcomes into one string for the case table. A reduced document starts with a brace
// and none of the error texts do, which is how the table tells them apart. Input that doesn't
// parse gets its own text, so a typo in a case can't pass as a rule.
std::string reduce(std::string_view metrics) {
  auto v = json::parse(metrics);
  if (!v) return "bad test json";
  auto r = reduce_chat_latency_metrics(*v);
  return r ? json::write(*r) : r.error().text();
}

// An object left open after its second member; with() appends the rest and the closing brace.
constexpr std::string_view kHead = R"({"schemaVersion":1,"kind":"chat_runtime_latency",)";

std::string with(std::string_view rest) { return std::string(kHead) + std::string(rest) + "}"; }

TEST(ChatLatencyMetrics, RulesAndTheirTexts) {
  struct Case {
    std::string metrics;
    std::string error;  // empty: accepted
  };
  // Each case breaks one rule, apart from the accepted one with 86400000, which sits exactly on
  // the limit. The next case is one millisecond over it and must fail.
  const Case cases[] = {
      {"[]", "Chat latency metrics must be an object"},
      {R"({"schemaVersion":2,"kind":"chat_runtime_latency","phasesMs":{}})",
       "Unsupported chat latency metrics schema"},
      {with(R"("phasesMs":[])"), "Chat latency metrics require phasesMs"},
      {with(R"("phasesMs":{"promptAssembledAfterSend":86400000})"), ""},
      {with(R"("phasesMs":{"promptAssembledAfterSend":86400001})"),
       "Invalid chat latency metric: promptAssembledAfterSend"},
      {with(R"("phasesMs":{"firstModelDeltaAfterSend":-1})"),
       "Invalid chat latency metric: firstModelDeltaAfterSend"},
      {with(R"("phasesMs":{"firstModelDeltaAfterSend":1.5})"),
       "Invalid chat latency metric: firstModelDeltaAfterSend"},
      {with(R"("phasesMs":{"contextReadyAfterSend":"3"})"),
       "Invalid chat latency metric: contextReadyAfterSend"},
      {with(R"("phasesMs":{"skillProjectionCache":"warm"})"),
       "Invalid chat latency metric: skillProjectionCache"},
      {with(R"("phasesMs":{"providerHttpClientReuse":true})"),
       "Invalid chat latency metric: providerHttpClientReuse"},
      {with(R"("phasesMs":{},"streamWriteBehind":3)"),
       "Chat stream write-behind metrics must be an object"},
      {with(R"("phasesMs":{},"streamWriteBehind":{"schemaVersion":2})"),
       "Unsupported chat stream write-behind metrics schema"},
      {with(R"("phasesMs":{},"semanticStreamWriteBehind":{"schemaVersion":1})"),
       "Invalid chat stream write-behind metric: enqueueCount"},
  };
  for (const Case& c : cases) {
    const std::string got = reduce(c.metrics);
    if (c.error.empty()) {
      EXPECT_TRUE(got.starts_with("{")) << c.metrics << " -> " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.metrics;
    }
  }
}

TEST(ChatLatencyMetrics, PreparationStepsKeepKnownNamesWithADayOrLess) {
  // Covers each reason for dropping a step: over a day, negative, fractional and unknown name.
  // Zero is a valid duration and stays.
  const auto kept = keep_known_preparation_steps(
      boost::json::parse(R"({"memory":12,"skills":86400001,"model_route":-1,"mcp_tools":1.5,
                             "project_root":0,"elsewhere":5})")
          .as_object());
  using Kept = std::vector<std::pair<std::string_view, std::uint64_t>>;
  // memory comes before project_root by byte order, although project_root stands earlier in the
  // list of known steps.
  EXPECT_EQ(kept, (Kept{{"memory", 12}, {"project_root", 0}}));
  EXPECT_EQ(keep_known_preparation_steps(boost::json::parse(R"({"memory":86400000})").as_object()),
            (Kept{{"memory", 86400000}}));
}

TEST(ChatLatencyMetrics, ReductionKeepsOnlyKnownKeys) {
  // The write-behind block gives just the members that must be present, so the checks below can
  // see the defaults for the rest. Unknown members are placed at the top level, among the phases
  // and among the steps.
  auto reduced = reduce_chat_latency_metrics(parse(
      with(R"("phasesMs":{"promptAssembledAfterSend":5,"bogus":1,"skillProjectionCache":"hit"},)"
           R"("preparationStepsMs":{"skills":12,"not_a_step":5,"memory":"x"},)"
           R"("streamWriteBehind":{"schemaVersion":1,"enqueueCount":3,)"
           R"("rejectedPostTerminalEnqueueCount":0,"flushStartedCount":1,"flushCompletedCount":1,)"
           R"("lastBatchSize":3,"maxBatchSize":3,"oldestQueuedAgeMs":7},"extra":true)")));
  ASSERT_TRUE(reduced) << reduced.error().text();
  const auto& o = reduced->as_object();
  EXPECT_FALSE(o.contains("extra"));
  const auto& phases = o.at("phasesMs").as_object();
  // 33 numeric phases and two markers, whatever the input held.
  EXPECT_EQ(phases.size(), 35u);
  EXPECT_FALSE(phases.contains("bogus"));
  EXPECT_EQ(phases.at("promptAssembledAfterSend"), 5);
  EXPECT_TRUE(phases.at("firstTextPaintedAfterSend").is_null());
  EXPECT_EQ(phases.at("skillProjectionCache"), "hit");
  EXPECT_TRUE(phases.at("providerHttpClientReuse").is_null());
  // not_a_step is unknown and memory holds a string; both vanish without failing the document.
  EXPECT_EQ(json::write(o.at("preparationStepsMs")), R"({"skills":12})");
  const auto& behind = o.at("streamWriteBehind").as_object();
  EXPECT_EQ(behind.at("flushFailedCount"), 0);
  EXPECT_EQ(behind.at("lastFlushResult"), "not_started");
  EXPECT_EQ(behind.at("lastFailureCategory"), "none");
  EXPECT_TRUE(behind.at("terminalCommittedAfterFirstEnqueueMs").is_null());
}

// Starts each test with one run, r1, in thread s1. checkpoint() sends a merge to that run, and
// engine() reads back what is stored.
class RunCheckpointTest : public ChatStoreTest {
 protected:
  void SetUp() override {
    ChatStoreTest::SetUp();
    thread("s1", project_id_);
    ASSERT_TRUE(start("r1", "s1"));
  }
  Result<ChatRunRecord> checkpoint(std::string lifecycle, std::optional<std::string> pending = {},
                                   std::optional<std::string> conversation = {},
                                   std::optional<bool> started = {}) {
    UpdateChatRunQueryEngineCheckpointInput in;
    // The padding makes each checkpoint in these tests depend on the run id being trimmed.
    in.run_id = " r1 ";
    in.lifecycle_state = lifecycle;
    in.conversation_id = conversation;
    // The pending call is given as JSON text, so a test can pass "false" to ask for its removal.
    // Leaving it out means no change.
    if (pending) in.pending_tool_call = parse(*pending);
    in.pending_tool_dispatch_started = started;
    return update_chat_run_query_engine_checkpoint(c_, in);
  }
  std::string engine() {
    // Needs no WHERE clause because the fixture starts a single run.
    return scalar("SELECT json_extract(transport_meta_json, '$.nuvra.queryEngine') FROM chat_runs");
  }
};

TEST_F(RunCheckpointTest, MergeKeepsAFinishedLifecycleAndDropsADispatchWithoutACall) {
  // The call, the flag and the conversation are all stored, with the conversation id trimmed to
  // lean:1. The stored text lists its keys alphabetically, though the merge sets lifecycleState
  // first.
  ASSERT_TRUE(checkpoint("running_tools", R"({"callId":"c1"})", " lean:1 ", true));
  EXPECT_EQ(engine(), R"({"conversationId":"lean:1","lifecycleState":"running_tools",)"
                      R"("pendingToolCall":{"callId":"c1"},"pendingToolDispatchStarted":true})");
  // Finishing without naming a call leaves the stored call and flag alone, as the next comparison
  // shows.
  ASSERT_TRUE(checkpoint("completed"));
  // A late running checkpoint keeps "completed" and the call, but takes the conversation.
  ASSERT_TRUE(checkpoint("running_model", "false", "conv-2"));
  EXPECT_EQ(engine(), R"({"conversationId":"conv-2","lifecycleState":"completed",)"
                      R"("pendingToolCall":{"callId":"c1"},"pendingToolDispatchStarted":true})");
  // failed may replace completed, since both are finished states. That lets "false" remove the
  // call, the flag goes with it, and the blank conversation id keeps conv-2.
  ASSERT_TRUE(checkpoint("failed", "false", "  "));
  EXPECT_EQ(engine(), R"({"conversationId":"conv-2","lifecycleState":"failed"})");
}

TEST_F(RunCheckpointTest, NativeOwnersRunAnswersAsUnknown) {
  // Overwrites the metadata directly, so the run has an active native owner before the checkpoint
  // arrives.
  ASSERT_TRUE(run_with_texts(c_,
                             "UPDATE chat_runs SET transport_meta_json = "
                             "'{\"nuvra\":{\"queryEngine\":{\"nativeOwner\":{\"status\":"
                             "\"active\"}}}}'",
                             {}));
  auto refused = checkpoint("running_model");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "chat_runs 不存在: r1");
  // The refused checkpoint must leave the stored object exactly as it was.
  EXPECT_EQ(engine(), R"({"nativeOwner":{"status":"active"}})");
  UpdateChatRunQueryEngineCheckpointInput unknown;
  // An unknown run already fails at the read, before any merge, with the same text that the owner
  // rule gives.
  unknown.run_id = "nope";
  unknown.lifecycle_state = "running_model";
  EXPECT_EQ(update_chat_run_query_engine_checkpoint(c_, unknown).error().text(),
            "chat_runs 不存在: nope");
}

TEST_F(RunCheckpointTest, MetricsAreStoredReduced) {
  UpdateChatRunMetricsInput in;
  in.run_id = "r1";
  in.metrics_json = parse(with(R"("phasesMs":{"contextReadyAfterSend":9},"x":1)"));
  auto run = update_chat_run_metrics(c_, in);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_FALSE(run->metrics_json->as_object().contains("x"));
  in.run_id = "gone";
  EXPECT_EQ(update_chat_run_metrics(c_, in).error().text(), "chat_runs 不存在: gone");
  // The run id is still gone, yet the document's error is the one returned: the metrics are
  // checked before the run is looked for.
  in.metrics_json = parse("1");
  EXPECT_EQ(update_chat_run_metrics(c_, in).error().text(),
            "Chat latency metrics must be an object");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
