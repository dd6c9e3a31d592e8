// The planning run over two fake text models: the route order, the token limits the bodies
// carry, the sentence ends pass on the route that answered, and the failures reported together.
#include "commands/capability_runtime/video_auto_edit/planning_run.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/capability_runtime/video_auto_edit/text_model_test_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/held_call.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/runtime.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

// A streamed chat completion (answers above 4,096 tokens come as a stream).
FakeModelReply streamed(std::string_view content) {
  // Assigning the content into a parsed skeleton leaves the escaping to the serializer. The
  // answers used here are JSON full of quotes, which would break a chunk glued together as text.
  const bj::value delta = bj::parse(R"({"choices":[{"index":0,"delta":{}}]})");
  bj::value chunk = delta;
  chunk.at("choices").at(0).at("delta").as_object()["content"] = content;
  // The order is that of a real stream: the text, then the finish reason, then the end marker.
  return FakeModelReply{.pieces = {FakeModelServer::sse(bj::serialize(chunk)),
                                   FakeModelServer::chat_finish("stop"),
                                   FakeModelServer::sse_done()}};
}

// The body is plain text so that a test can look for it word for word inside the route's error
// message.
FakeModelReply failing(int status, std::string body) {
  return FakeModelReply{.status = status, .content_type = "text/plain", .pieces = {std::move(body)}};
}

// One primary video with a timed transcript: "First point." 0-2 s, "Second point." 2-4 s.
bj::value request(std::string prompt) {
  // The prompt is spliced into the JSON unescaped, so a caller must pass text without quotes,
  // backslashes or line breaks; otherwise the parse throws.
  return bj::parse(R"({"prompt":")" + prompt + R"(","assets":[{"id":"v1","kind":"video",
    "metadata":{"transcript":{"segments":[
      {"startMs":0,"endMs":2000,"text":"First point.","words":[
        {"text":"First","startMs":0,"endMs":500},{"text":"point.","startMs":500,"endMs":2000}]},
      {"startMs":2000,"endMs":4000,"text":"Second point.","words":[
        {"text":"Second","startMs":2000,"endMs":2500},{"text":"point.","startMs":2500,"endMs":4000}]}]}}}]})");
}

// Each short covers exactly one of the transcript's two sentences and quotes it as hook evidence.
// At 2 seconds apiece, and with no free footage around them, they lead to the duration diagnostic
// expected below.
constexpr std::string_view kShorts =
    R"({"transcriptPlan":{"shorts":[{"title":"Opening","hook":"Opening point","hookEvidence":"First point.","segments":[{"assetId":"v1","startMs":0,"endMs":2000}]},)"
    R"({"title":"Closing","hook":"Another point","hookEvidence":"Second point.","segments":[{"assetId":"v1","startMs":2000,"endMs":4000}]}]}})";

class PlanningRunTest : public TwoTextModelsTest {
 protected:
  static bj::value body(const testing::RecordedModelRequest& r) { return bj::parse(r.body); }
  static std::string prompt_of(const testing::RecordedModelRequest& r) {
    return std::string(body(r).at("messages").at(0).at("content").as_string());
  }
};

// With 2,048 tokens per short plus 2,048, three shorts give 8,192 and one gives 4,096. Ten would
// give 22,528, which is held to the ceiling of 16,384. A prompt without a count gets the floor.
TEST(PlannerTokenLimit, FollowsTheAskedForCount) {
  struct Case {
    const char* prompt;
    std::uint32_t limit;
  } cases[] = {{"剪 3 条", 8192}, {"剪 1 条", 4096}, {"剪 10 条", 16384}, {"cut it", 4096}};
  for (const Case& c : cases) EXPECT_EQ(planner_output_token_limit(c.prompt), c.limit) << c.prompt;
}

// The first model has a single reply queued and the second has two, because the route that answers
// the planner prompt also has to serve the sentence ends pass.
TEST_F(PlanningRunTest, TheSecondRouteAnswersAfterTheFirstFails) {
  first_.push(failing(500, "down"));
  second_.push(streamed(std::string(kShorts)));
  // The prose before the object and clause 7, which does not exist, are both deliberate. The
  // diagnostic below still counts 2 of 2 clause ends, so the surplus number is ignored.
  second_.push(streamed(R"(Marked: {"sentenceEnds":[1,2,7],"topicStarts":[2]})"));
  auto result = run_auto_edit_plan(request("剪 3 条 vertical"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider_id, "second");
  EXPECT_EQ(result->model, "s-1");
  // The prompt asks for three shorts but the answer holds two. The result follows the answer,
  // while the prompt's count shows only in the token limit.
  EXPECT_EQ(result->plans->size(), 2u);
  EXPECT_EQ(result->deliverables->size(), 2u);
  EXPECT_EQ(result->plan.at("title"), "Opening 1/2");
  EXPECT_EQ(result->diagnostics,
            (std::vector<std::string>{
                "Remote model planner produced a valid video.auto_edit.plan plan.",
                "Model request summarized 1 asset(s); per-asset transcript cap is 60 candidates.",
                "Sentence-end pass marked 2 of 2 clause ends as finished thoughts and 1 topic "
                "starts (at 0:02).",
                // Short 1 cannot grow: the asset starts before it and short 2 follows it.
                "short_1_duration_under_min_after_overlap_unresolved",
                "Transcript planner compiled 2 short(s) into VideoAssemblyPlan output."}));

  // One request to the failed route shows that it is neither retried nor used for the pass.
  ASSERT_EQ(first_.requests().size(), 1u);
  ASSERT_EQ(second_.requests().size(), 2u);
  EXPECT_EQ(prompt_of(first_.requests()[0]), prompt_of(second_.requests()[0]));
  // Three asked-for shorts give 3 x 2,048 + 2,048 = 8,192 for the planner call. The pass uses its
  // own fixed limit, whatever the prompt asks for.
  EXPECT_EQ(body(second_.requests()[0]).at("max_tokens"), 8192);
  EXPECT_EQ(body(second_.requests()[1]).at("max_tokens"), 12288);
  const std::string pass = prompt_of(second_.requests()[1]);
  // Clauses are numbered from 1 and carry their start time. The numbers in the pass's answer refer
  // to this list, so its numbering and order matter.
  EXPECT_TRUE(pass.ends_with("\n\n[1] (0:00) First point.\n[2] (0:02) Second point.\n")) << pass;
  // The failed route's error is not part of the result.
  for (const std::string& d : result->diagnostics) EXPECT_EQ(d.find("down"), std::string::npos);
}

// An answer that already holds an assembly plan has no transcript shorts to mark. Only one reply
// is queued, and the request count proves that no second call was made.
TEST_F(PlanningRunTest, AWholePlanSkipsThePassAndCompilesUnchanged) {
  first_.push(FakeModelServer::chat_text(
      R"({"plan":{"schemaVersion":"nuvra.video.assembly.plan.v0","id":"p","title":"t","goal":"g",)"
      R"("source":{"kind":"capability"},"steps":[{"id":"e","type":"set-export-intent"}]}})"));
  auto result = run_auto_edit_plan(request("cut it"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider_id, "first");
  EXPECT_EQ(result->plan.at("id"), "p");
  // The list of plans stays unset rather than empty when the answer was a single whole plan.
  EXPECT_FALSE(result->plans);
  EXPECT_EQ(result->diagnostics.size(), 2u);
  EXPECT_EQ(first_.requests().size(), 1u);
  EXPECT_EQ(body(first_.requests()[0]).at("max_tokens"), 4096);
  EXPECT_TRUE(second_.requests().empty());
}

// A pass that fails costs only its own benefit: the run still succeeds with both shorts, and the
// reason is left among the diagnostics.
TEST_F(PlanningRunTest, AFailedOrUnreadablePassLeavesItsNote) {
  struct Case {
    FakeModelReply pass;
    std::string note;
  } cases[] = {
      {streamed(R"({"topicStarts":[1]})"),
       "Sentence-end pass skipped: the answer was not a list of clause numbers."},
      {failing(503, std::string(300, 'x')), ""},
  };
  // Each case uses up both replies it queues on the first model, so nothing is left over to shift
  // the replies of the next case.
  for (Case& c : cases) {
    first_.push(FakeModelServer::chat_text(std::string(kShorts)));
    first_.push(std::move(c.pass));
    auto result = run_auto_edit_plan(request("cut it"));
    ASSERT_TRUE(result) << result.error();
    // The count is checked before indexing; the pass's note is the third entry, after the two
    // planner lines.
    ASSERT_EQ(result->diagnostics.size(), 5u);
    if (!c.note.empty()) {
      EXPECT_EQ(result->diagnostics[2], c.note);
    } else {
      // The call's error, cut to 160 characters and marked as cut.
      const std::string lead = "Sentence-end pass skipped: Chat Completions 润色失败: HTTP 503 - xxx";
      const std::string& note = result->diagnostics[2];
      EXPECT_TRUE(note.starts_with(lead)) << note;
      EXPECT_TRUE(note.ends_with("x…")) << note;
      // The 300-character body makes the error overflow. The limit is 160 characters plus one for
      // the ellipsis, counted in characters because the message mixes Chinese and ASCII text.
      EXPECT_EQ(char_count(note), char_count("Sentence-end pass skipped: ") + 161);
    }
    EXPECT_EQ(result->plans->size(), 2u);
  }
}

// The first model replies successfully but with prose, the second with an HTTP error. Both count
// as route failures, so the unusable answer also moves the run on to the next route.
TEST_F(PlanningRunTest, EveryRouteFailingIsReportedInOrder) {
  first_.push(FakeModelServer::chat_text("I would cut the intro."));
  second_.push(failing(429, "slow down"));
  auto result = run_auto_edit_plan(request("cut it"));
  ASSERT_FALSE(result);
  // Only the two ends of the message are compared, since the JSON parser's own wording sits
  // between them.
  EXPECT_TRUE(result.error().starts_with(
      "AI 自动剪辑远端模型 planner 失败：first/f-1 响应不是可用的剪辑方案: 响应不是有效 JSON: "))
      << result.error();
  EXPECT_TRUE(result.error().ends_with(
      " | body=I would cut the intro.；second/s-1: Chat Completions 润色失败: HTTP 429 - slow down"))
      << result.error();
}

// The planner's call, or its sentence-end pass, cut off by the program's stop or given up on by
// the caller: the run fails without asking another route, and a plan whose pass was cut off
// is never handed back as if the pass had been skipped.
TEST_F(PlanningRunTest, AStopOrACancelEndsTheCallAndNoPlanIsMade) {
  runtime::Runtime::shared().start();
  // A held reply with no pieces never completes by itself, so a call that returns must have been
  // ended by the stop or the cancel.
  FakeModelReply held{.pieces = {}, .hold = true};
  // Atomic because the flag may be set on another thread than the one that polls it through the
  // cancel callback.
  std::atomic<bool> given_up = false;
  struct Case {
    const char* name;
    bool during_pass;  // else during the planner's own call
    bool stop;         // else the caller gives up
  };
  const std::vector<Case> cases = {{"the stop, planner", false, true},
                                   {"the stop, pass", true, true},
                                   {"a cancel, planner", false, false},
                                   {"a cancel, pass", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh servers for each case keep the request counts separate. The configuration file is
    // rewritten to point at them, which takes effect because routes are loaded afresh for each
    // run.
    std::optional<FakeModelServer> first(std::in_place);
    FakeModelServer second;
    testing::write_file(data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
                        FakeModelServer::two_provider_config(*first, second, "k"));
    given_up = false;
    if (c.during_pass) first->push(FakeModelServer::chat_text(std::string(kShorts)));
    first->push(held);
    std::optional<PlanText<VideoAutoEditModelPlanResult>> result;
    // In the pass cases the first request is answered and the second is held; in the planner cases
    // the first is already the held one.
    const std::size_t asked = c.during_pass ? 2 : 1;
    const bool ended = testing::call_ends_while_held(
        first, asked,
        [&] { result = run_auto_edit_plan(request("cut it"), [&] { return given_up.load(); }); },
        [&] {
          if (c.stop) {
            runtime::Runtime::shared().stop();
          } else {
            given_up = true;
          }
        });
    // The runtime is started again before any assertion can leave the test, so that a failure does
    // not leave it stopped for what runs next.
    runtime::Runtime::shared().start();
    if (!ended) FAIL() << "the model call went on";
    // The outer optional tells whether the call returned at all, the inner result whether it
    // produced a plan.
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().starts_with("AI 自动剪辑远端模型 planner 失败：first/f-1: "))
        << result->error();
    EXPECT_EQ(first->requests().size(), asked);
    EXPECT_TRUE(second.requests().empty());
  }
}

// A prompt of blanks counts as empty, and the asset list is checked separately. Neither refusal
// may cost a model request.
TEST_F(PlanningRunTest, RefusalsBeforeAnyModelIsAsked) {
  struct Case {
    bj::value request;
    const char* message;
  } cases[] = {
      {bj::parse(R"({"prompt":"   ","assets":[{"id":"v","kind":"video"}]})"), "AI 自动剪辑提示词不能为空"},
      {bj::parse(R"({"prompt":"cut","assets":[]})"), "AI 自动剪辑需要至少一个视频或图片素材"},
  };
  for (const Case& c : cases) {
    auto result = run_auto_edit_plan(c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  EXPECT_TRUE(first_.requests().empty());
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
