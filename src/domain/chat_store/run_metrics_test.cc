// Latency metrics: the schema's rules and what is kept; the checkpoint merge: a finished
// lifecycle stays finished, the pending tool call rules, and runs a native owner holds.
#include "domain/chat_store/run_metrics.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_store/chat_store_test_fixture.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bjson = boost::json;

// Builds a valid envelope around the two JSON fragments. `phases` has to be a complete value,
// while `rest` is pasted straight after it and so must begin with its own comma, as in
// `,"other":1`. The doubled braces are literal ones for the formatter.
bjson::value metrics_doc(std::string_view phases, std::string_view rest = "") {
  auto v = nuvra::json::parse(fmt::format(
      R"({{"schemaVersion":1,"kind":"chat_runtime_latency","phasesMs":{}{}}})", phases, rest));
  // EXPECT rather than ASSERT, because ASSERT_* can only be used in a function returning void. A
  // fragment that does not parse marks the test failed and yields a null value.
  EXPECT_TRUE(v) << phases << rest;
  return v.value_or(bjson::value());
}

// The reducer's error texts are compared in full, so rewording one breaks this table. Each phase
// error names the offending key. 86400001 is refused here while the next test accepts 86400000,
// which fixes the upper bound as inclusive. Negative numbers, fractions and numbers held as
// strings are errors too, not values to be rounded or converted.
TEST(ChatLatencyMetrics, RulesAndTheirTexts) {
  struct Case {
    bjson::value metrics;
    std::string_view error;
  } cases[] = {
      {bjson::array(), "Chat latency metrics must be an object"},
      {nuvra::json::parse(R"({"schemaVersion":2,"kind":"chat_runtime_latency","phasesMs":{}})")
           .value(),
       "Unsupported chat latency metrics schema"},
      {nuvra::json::parse(R"({"schemaVersion":1,"kind":"chat_runtime_latency"})").value(),
       "Chat latency metrics require phasesMs"},
      {metrics_doc(R"({"contextReadyAfterSend":86400001})"),
       "Invalid chat latency metric: contextReadyAfterSend"},
      {metrics_doc(R"({"ambientSearchDuration":-1})"),
       "Invalid chat latency metric: ambientSearchDuration"},
      {metrics_doc(R"({"firstTextPaintedAfterSend":1.5})"),
       "Invalid chat latency metric: firstTextPaintedAfterSend"},
      {metrics_doc(R"({"promptAssemblyDuration":"3"})"),
       "Invalid chat latency metric: promptAssemblyDuration"},
      {metrics_doc(R"({"skillProjectionCache":"warm"})"),
       "Invalid chat latency metric: skillProjectionCache"},
      {metrics_doc("{}", R"(,"streamWriteBehind":[])"),
       "Chat stream write-behind metrics must be an object"},
      {metrics_doc("{}", R"(,"semanticStreamWriteBehind":{"schemaVersion":3})"),
       "Unsupported chat stream write-behind metrics schema"},
      {metrics_doc(
           "{}",
           R"(,"streamWriteBehind":{"schemaVersion":1,"enqueueCount":1,"rejectedPostTerminalEnqueueCount":0,"flushStartedCount":1,"flushCompletedCount":1,"lastBatchSize":1,"maxBatchSize":1000001,"oldestQueuedAgeMs":0})"),
       "Invalid chat stream write-behind metric: maxBatchSize"},
      {metrics_doc(
           "{}",
           R"(,"streamWriteBehind":{"schemaVersion":1,"enqueueCount":1,"rejectedPostTerminalEnqueueCount":0,"flushStartedCount":1,"flushCompletedCount":1,"lastBatchSize":1,"maxBatchSize":1,"flushFailedCount":1000001,"oldestQueuedAgeMs":0})"),
       "Invalid chat stream write-behind metric: flushFailedCount"},
  };
  // An unexpectedly accepted document ends the test at the ASSERT, since there would be no error
  // to read. The document is printed, as the cases carry no names.
  for (const Case& c : cases) {
    auto r = reduce_chat_latency_metrics(c.metrics);
    ASSERT_FALSE(r) << nuvra::json::write(c.metrics);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// Covers what the reducer does with input it does not refuse: unknown keys vanish, and missing
// known ones are filled in. Bad values are judged differently by place. A string in phasesMs is an
// error, but in preparationStepsMs it is only dropped.
TEST(ChatLatencyMetrics, ReducesToTheKnownKeys) {
  auto r = reduce_chat_latency_metrics(metrics_doc(
      R"({"contextReadyAfterSend":86400000,"unknownPhase":3,"providerHttpClientReuse":"new"})",
      R"(,"preparationStepsMs":{"skills":12,"nostep":5,"memory":"x"},"other":1,"streamWriteBehind":{"schemaVersion":1,"enqueueCount":4,"rejectedPostTerminalEnqueueCount":0,"flushStartedCount":2,"flushCompletedCount":2,"lastBatchSize":2,"maxBatchSize":2,"oldestQueuedAgeMs":7,"lastFlushResult":5})"));
  ASSERT_TRUE(r) << r.error().text();
  const bjson::object& o = r->as_object();
  EXPECT_FALSE(o.contains("other"));
  // Of the three steps, "nostep" is dropped for its name and "memory" for its text value, which
  // leaves only skills.
  EXPECT_EQ(nuvra::json::write(o.at("preparationStepsMs")), R"({"skills":12})");
  const bjson::object& phases = o.at("phasesMs").as_object();
  // The input gave two known phases, yet 35 come back, so a reader can rely on the key being
  // there. An absent one, such as skillProjectionCache below, is held as null.
  EXPECT_EQ(phases.size(), 35u);
  // as_uint64 accepts only a value of the unsigned kind and does not convert a signed one, so the
  // reducer has to store its numbers as unsigned.
  EXPECT_EQ(phases.at("contextReadyAfterSend").as_uint64(), 86400000u);
  EXPECT_TRUE(phases.at("skillProjectionCache").is_null());
  EXPECT_EQ(phases.at("providerHttpClientReuse").as_string(), "new");
  const bjson::object& wb = o.at("streamWriteBehind").as_object();
  // The optional write-behind fields get defaults: a missing failure count reads as 0, and the
  // number 5 given as lastFlushResult becomes "not_started" instead of an error.
  EXPECT_EQ(wb.at("flushFailedCount").as_uint64(), 0u);
  EXPECT_EQ(wb.at("lastFlushResult").as_string(), "not_started");
  EXPECT_EQ(wb.at("lastFailureCategory").as_string(), "none");
  EXPECT_TRUE(wb.at("terminalCommittedAfterFirstEnqueueMs").is_null());
}

class CheckpointTest : public ChatStoreTest {
 protected:
  // The run id is padded on purpose, so each checkpoint also shows that the id is trimmed.
  // `pending` is JSON text: nullopt leaves the input field unset, whereas "false" sets it to a
  // JSON value that is not an object. The tests rely on that difference.
  Result<ChatRunRecord> checkpoint(std::string lifecycle, std::optional<std::string> conversation,
                                   std::optional<std::string_view> pending = std::nullopt,
                                   std::optional<bool> started = std::nullopt) {
    UpdateChatRunQueryEngineCheckpointInput in;
    in.run_id = " r1 ";
    in.lifecycle_state = lifecycle;
    in.conversation_id = conversation;
    if (pending) in.pending_tool_call = nuvra::json::parse(*pending).value();
    in.pending_tool_dispatch_started = started;
    return update_chat_run_query_engine_checkpoint(c_, in);
  }
  // json_extract returns an object as compact JSON text, so the comparisons with this result also
  // pin the order of the keys.
  std::string engine() {
    return scalar(
        "SELECT json_extract(transport_meta_json, '$.nuvra.queryEngine') FROM chat_runs "
        "WHERE run_id = 'r1'");
  }
};

// Walks one run through running, completed, a late running checkpoint and failed. Each step builds
// on the state the step before it stored, so the order matters.
TEST_F(CheckpointTest, AFinishedLifecycleIsNeverMovedBack) {
  thread("t1");
  // "keep" and "nuvra.other" sit beside the part that a checkpoint rewrites. They are there to
  // show that the merge leaves its neighbours alone.
  ASSERT_TRUE(start("r1", "t1", "in_progress",
                    nuvra::json::parse(R"({"keep":1,"nuvra":{"other":2}})").value()));
  auto r = checkpoint(" running_tools ", " lean:abc ", R"({"id":"call-1"})", true);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(
      engine(),
      R"({"conversationId":"lean:abc","lifecycleState":"running_tools","pendingToolCall":{"id":"call-1"},"pendingToolDispatchStarted":true})");
  // Three values joined as text: keep is 1, nuvra.other is 2, and SQLite extracts JSON true as 1,
  // giving "121".
  EXPECT_EQ(scalar("SELECT json_extract(transport_meta_json, '$.keep') || json_extract("
                   "transport_meta_json, '$.nuvra.other') || json_extract(transport_meta_json, "
                   "'$.nuvra.queryEngine.pendingToolDispatchStarted') FROM chat_runs"),
            "121");
  ASSERT_TRUE(checkpoint("completed", std::nullopt));
  // A checkpoint arriving after completion still succeeds, but only part of it is taken. The
  // lifecycle stays completed and call-2 does not replace call-1, while the new conversation id is
  // stored.
  auto late = checkpoint("running_model", "lean:new", R"({"id":"call-2"})");
  ASSERT_TRUE(late);
  EXPECT_EQ(scalar("SELECT json_extract(transport_meta_json, '$.nuvra.queryEngine.lifecycleState') "
                   "|| json_extract(transport_meta_json, '$.nuvra.queryEngine.pendingToolCall.id') "
                   "|| json_extract(transport_meta_json, '$.nuvra.queryEngine.conversationId') "
                   "FROM chat_runs"),
            "completedcall-1lean:new");
  // A terminal word replaces a terminal one; a non-object pending call removes it and its flag.
  ASSERT_TRUE(checkpoint("failed", "  ", "false"));
  // The blank conversation id did not clear the stored one, so lean:new remains.
  EXPECT_EQ(engine(), R"({"conversationId":"lean:new","lifecycleState":"failed"})");
}

// A caller gets the same error for a run that does not exist and for one whose nativeOwner is
// active. The id in the text is the trimmed one.
TEST_F(CheckpointTest, UnknownAndNativelyOwnedRunsLookAlike) {
  auto missing = checkpoint("running_model", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "chat_runs 不存在: r1");
  thread("t1");
  ASSERT_TRUE(
      start("r1", "t1", "in_progress",
            nuvra::json::parse(R"({"nuvra":{"queryEngine":{"nativeOwner":{"status":"active"}}}})")
                .value()));
  // Taken before the refused call, so that the comparison below proves the owner's state was not
  // touched.
  const std::string before = engine();
  auto owned = checkpoint("running_model", "x");
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().text(), "chat_runs 不存在: r1");
  EXPECT_EQ(engine(), before);

  UpdateChatRunMetricsInput metrics{"nope", metrics_doc("{}")};
  auto m = update_chat_run_metrics(c_, metrics);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "chat_runs 不存在: nope");
  // The same natively owned run accepts metrics, so ownership blocks the checkpoint but not this
  // update. The padded id is trimmed here as well.
  metrics.run_id = " r1 ";
  auto stored = update_chat_run_metrics(c_, metrics);
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_TRUE(stored->metrics_json);
  EXPECT_EQ(stored->metrics_json->at("kind").as_string(), "chat_runtime_latency");
}

}  // namespace
}  // namespace nuvra::domain::chat_store
