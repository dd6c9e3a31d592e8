// Auto-edit plans on head-less nuvra_desktop against two fake text models: a plan answered at
// once after the first model fails, a plan job that succeeds with the compiled plans, and a job
// whose model call is still held when the program is killed reads back interrupted, and one
// cancelled while it is held stays cancelled when the answer comes late; caption lines
// translated in chunks; a production plan refused then accepted; an RVML change, and a refused
// credential of an ordinary provider answered without a retry.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/time.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::FakeModelReply;
using testing::FakeModelServer;

const bj::value kFootageRequest =
    bj::parse(R"({"prompt":"剪 2 条 vertical shorts","assets":[{"id":"v1","kind":"video",
  "metadata":{"transcript":{"segments":[
    {"startMs":0,"endMs":2000,"text":"First point.","words":[
      {"text":"First","startMs":0,"endMs":500},{"text":"point.","startMs":500,"endMs":2000}]},
    {"startMs":2000,"endMs":4000,"text":"Second point.","words":[
      {"text":"Second","startMs":2000,"endMs":2500},{"text":"point.","startMs":2500,"endMs":4000}]}]}}}]})");

constexpr std::string_view kTwoShorts =
    R"({"transcriptPlan":{"shorts":[{"title":"Opening","hook":"Opening point","hookEvidence":"First point.","segments":[{"assetId":"v1","startMs":0,"endMs":2000}]},)"
    R"({"title":"Closing","hook":"Another point","hookEvidence":"Second point.","segments":[{"assetId":"v1","startMs":2000,"endMs":4000}]}]}})";

// Above 4,096 output tokens the chat answer comes as a stream.
FakeModelReply streamed_chat(std::string_view content) {
  bj::value chunk = bj::parse(R"({"choices":[{"index":0,"delta":{}}]})");
  chunk.at("choices").at(0).at("delta").as_object()["content"] = content;
  return FakeModelReply{.pieces = {FakeModelServer::sse(bj::serialize(chunk)),
                                   FakeModelServer::chat_finish("stop"),
                                   FakeModelServer::sse_done()}};
}

class AutoEditPlanChannelTest : public testing::DesktopChannelTest {
 protected:
  AutoEditPlanChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    testing::write_file(
        storage_plane::data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        FakeModelServer::two_provider_config(first_, second_));
    start_desktop();
  }
  bj::value settled(std::string_view id) {
    bj::value job;
    for (int i = 0; i < 1000; ++i) {
      job = ok("get_video_auto_edit_plan_job", bj::object{{"jobId", id}});
      const auto& status = job.at("status").as_string();
      if (status == "failed" || status == "succeeded" || status == "cancelled") break;
      std::this_thread::sleep_for(10ms);
    }
    return job;
  }
  FakeModelServer first_, second_;
};

TEST_F(AutoEditPlanChannelTest, APlanAnsweredByTheSecondModel) {
  first_.push(FakeModelReply{.status = 500, .content_type = "text/plain", .pieces = {"down"}});
  second_.push(streamed_chat(kTwoShorts));
  second_.push(streamed_chat(R"({"sentenceEnds":[1,2],"topicStarts":[]})"));
  const bj::value result =
      ok("plan_video_auto_edit", bj::object{{"input", bj::object{{"request", kFootageRequest}}}});
  EXPECT_EQ(result.at("schemaVersion"), 1);
  EXPECT_EQ(result.at("providerId"), "second");
  EXPECT_EQ(result.at("model"), "s-1");
  ASSERT_EQ(result.at("plans").as_array().size(), 2u);
  EXPECT_EQ(result.at("plan"), result.at("plans").at(0));
  const bj::value& plan = result.at("plan");
  EXPECT_EQ(plan.at("schemaVersion"), "nuvra.video.assembly.plan.v0");
  EXPECT_EQ(plan.at("title"), "Opening 1/2");
  EXPECT_EQ(plan.at("steps").at(0).at("transform"), (bj::object{{"fit", "cover"}}));
  EXPECT_EQ(result.at("deliverables").at(1).at("title"), "Closing 2/2");
  EXPECT_EQ(result.at("deliverables").at(0).at("durationSeconds"), 2.0);
  EXPECT_EQ(result.at("diagnostics").at(2),
            "Sentence-end pass marked 2 of 2 clause ends as finished thoughts and 0 topic starts.");
  // Two shorts asked for: 2,048 × 2 + 2,048 tokens for the planner, 12,288 for the pass.
  ASSERT_EQ(second_.requests().size(), 2u);
  EXPECT_EQ(bj::parse(second_.requests()[0].body).at("max_tokens"), 6144);
  EXPECT_EQ(bj::parse(second_.requests()[1].body).at("max_tokens"), 12288);
  EXPECT_EQ(first_.requests().size(), 1u);

  // Nothing stored, no job made.
  EXPECT_EQ(ok("list_video_auto_edit_plan_jobs", bj::object{}), bj::array());
  EXPECT_EQ(refused("plan_video_auto_edit",
                    bj::object{{"input", bj::object{{"request", bj::object{{"prompt", "x"}}}}}}),
            "AI 自动剪辑需要至少一个视频或图片素材");
}

TEST_F(AutoEditPlanChannelTest, APlanJobSucceedsWithTheCompiledPlans) {
  first_.push(streamed_chat(kTwoShorts));
  first_.push(streamed_chat("not numbers"));
  const bj::value started = ok("start_video_auto_edit_plan_job",
                               bj::object{{"input", bj::object{{"request", kFootageRequest}}}});
  const bj::value ended = settled(started.at("jobId").as_string());
  ASSERT_EQ(ended.at("status"), "succeeded") << ended;
  EXPECT_EQ(ended.at("progressPercent"), 100.0);
  EXPECT_EQ(ended.at("result").at("providerId"), "first");
  EXPECT_EQ(ended.at("result").at("plans").as_array().size(), 2u);
  EXPECT_EQ(ended.at("diagnostics"), ended.at("result").at("diagnostics"));
  EXPECT_EQ(ended.at("diagnostics").at(2),
            "Sentence-end pass skipped: the answer was not a list of clause numbers.");
  EXPECT_TRUE(second_.requests().empty());
}

TEST_F(AutoEditPlanChannelTest, AKillWhileTheModelIsHeldLeavesTheJobInterrupted) {
  first_.push(FakeModelReply{.pieces = {}, .hold = true});
  const bj::value started = ok("start_video_auto_edit_plan_job",
                               bj::object{{"input", bj::object{{"request", kFootageRequest}}}});
  const std::string id(started.at("jobId").as_string());
  ASSERT_TRUE(first_.wait_for_requests(1, 10s));
  const bj::value asking = ok("get_video_auto_edit_plan_job", bj::object{{"jobId", id}});
  EXPECT_EQ(asking.at("status"), "running");
  EXPECT_EQ(asking.at("stage"), "remote-model-planner");
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  start_desktop();
  const bj::value recovered = ok("get_video_auto_edit_plan_job", bj::object{{"jobId", id}});
  EXPECT_EQ(recovered.at("status"), "failed");
  EXPECT_EQ(recovered.at("stage"), "interrupted");
  EXPECT_EQ(recovered.at("errorCode"), "planner.interrupted");
  EXPECT_EQ(recovered.at("retryable"), true);
  // The history page written before the kill reads the job as it is now, compact.
  const bj::value page =
      ok("list_video_auto_edit_plan_jobs", bj::object{{"page", bj::object{{"limit", 5}}}});
  ASSERT_EQ(page.as_array().size(), 1u);
  EXPECT_EQ(page.at(0).at("status"), "failed");
  EXPECT_EQ(page.at(0).at("stage"), "interrupted");
  EXPECT_EQ(page.at(0).at("request"), (bj::object{{"prompt", "剪 2 条 vertical shorts"}}));

  // The retry runs on the models again and succeeds.
  first_.push(streamed_chat(kTwoShorts));
  first_.push(streamed_chat(R"({"sentenceEnds":[2]})"));
  const bj::value retried = ok("retry_video_auto_edit_plan_job", bj::object{{"jobId", id}});
  const bj::value ended = settled(retried.at("jobId").as_string());
  EXPECT_EQ(ended.at("status"), "succeeded") << ended;
  EXPECT_EQ(ended.at("attempt"), 2);
}

TEST_F(AutoEditPlanChannelTest, ACancelWhileTheModelIsHeldWinsOverItsLateAnswer) {
  FakeModelReply held = streamed_chat(kTwoShorts);
  held.wait_for_release_after = 1;
  first_.push(held);
  first_.push(streamed_chat(R"({"sentenceEnds":[2]})"));
  const bj::value started = ok("start_video_auto_edit_plan_job",
                               bj::object{{"input", bj::object{{"request", kFootageRequest}}}});
  const std::string id(started.at("jobId").as_string());
  ASSERT_TRUE(first_.wait_for_requests(1, 10s));
  const bj::value cancelled = ok("cancel_video_auto_edit_plan_job", bj::object{{"jobId", id}});
  EXPECT_EQ(cancelled.at("status"), "cancelled");
  EXPECT_EQ(cancelled.at("stage"), "cancelled");
  // The last line is its own time stamp, not before the finish, and says who cancelled.
  const std::string finished(cancelled.at("finishedAt").as_string());
  const std::string last(cancelled.at("log").as_array().back().as_string());
  ASSERT_TRUE(last.ends_with(" cancelled by user")) << last;
  const std::string stamp = last.substr(0, last.size() - std::string(" cancelled by user").size());
  const auto at = parse_rfc3339(stamp);
  const auto end = parse_rfc3339(finished);
  ASSERT_TRUE(at && end) << last;
  EXPECT_GE(*at, *end) << last;
  // The model now answers a usable plan: the job stays cancelled, with no result.
  first_.release();
  bj::value after;
  for (int i = 0; i < 60; ++i) {
    after = ok("get_video_auto_edit_plan_job", bj::object{{"jobId", id}});
    ASSERT_EQ(after.at("status"), "cancelled") << after;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after.at("stage"), "cancelled");
  EXPECT_TRUE(!after.as_object().contains("result") || after.at("result").is_null()) << after;
  // Only a failed job is retried; a cancelled one is refused and stays as it is.
  EXPECT_EQ(refused("retry_video_auto_edit_plan_job", bj::object{{"jobId", id}}),
            "Video auto edit plan job is not retryable from status cancelled.");
  EXPECT_EQ(ok("get_video_auto_edit_plan_job", bj::object{{"jobId", id}}), after);
}

// The speaker at a frame's time comes from the first list that names one: an analysis list
// that does not cover the time, or covers it without a speaker, leaves it to the transcript,
// and the face of that speaker is framed as the speaking one.
TEST_F(AutoEditPlanChannelTest, TheTranscriptNamesTheSpeakerWhenTheAnalysisDoesNot) {
  bj::value request = kFootageRequest;
  bj::object& metadata = request.at("assets").at(0).at("metadata").as_object();
  metadata["transcript"].at("segments").at(0).as_object()["speakerId"] = "s2";
  metadata["audioAnalysis"] = bj::parse(
      R"({"speakerSegments":[{"startMs":3000,"endMs":4000,"speakerId":"s9"}],
          "diarization":[{"startMs":0,"endMs":2000,"speaker":" "}]})");
  metadata["visualAnalysis"] = bj::parse(
      R"({"frames":[{"timeSeconds":1,"faces":[{"cx":960,"cy":400,"w":400,"h":400,"speakerId":"s2"}]}]})");
  first_.push(streamed_chat(kTwoShorts));
  first_.push(streamed_chat(R"({"sentenceEnds":[1,2]})"));
  const bj::value result =
      ok("plan_video_auto_edit", bj::object{{"input", bj::object{{"request", request}}}});
  const bj::value& diagnostics =
      result.at("plans").at(0).at_pointer("/steps/0/effects/0/params/graph/diagnostics");
  EXPECT_NE(std::find(diagnostics.as_array().begin(), diagnostics.as_array().end(),
                      bj::value("speaker_focus_v1_speaker_track_match; 1 cue match(es)")),
            diagnostics.as_array().end())
      << diagnostics;
}

// A hook is held to the transcript by its shared words only when both are written in the same
// script, judged by their letters alone; its evidence must be found in the transcript.
TEST_F(AutoEditPlanChannelTest, AHookIsJudgedByTheScriptOfItsLetters) {
  struct Case {
    std::string hook;
    std::string source;  // "hookSource" of the first deliverable
    std::string reason;  // "rejectedHookReason", empty: null
  };
  const std::vector<Case> cases = {
      // Chinese letters among much punctuation against an English transcript: numbers only.
      {"重点 —— 看这里 ！！！ ？？？", "model", ""},
      {"Nothing said here", "transcript", "unrelated"},
      {"First point twice over 3 times", "transcript", "unsupported_number"},
  };
  for (const Case& c : cases) {
    bj::value answer = bj::parse(kTwoShorts);
    answer.at_pointer("/transcriptPlan/shorts/0").as_object()["hook"] = c.hook;
    first_.push(streamed_chat(bj::serialize(answer)));
    first_.push(streamed_chat(R"({"sentenceEnds":[1,2]})"));
    const bj::value result =
        ok("plan_video_auto_edit", bj::object{{"input", bj::object{{"request", kFootageRequest}}}});
    const bj::value& first = result.at("deliverables").at(0);
    EXPECT_EQ(first.at("hookSource"), bj::value(bj::string(c.source))) << c.hook;
    EXPECT_EQ(first.at("rejectedHookReason"),
              c.reason.empty() ? bj::value() : bj::value(bj::string(c.reason)))
        << c.hook;
    if (c.reason.empty()) {
      EXPECT_EQ(first.at("hook"), bj::value(bj::string(c.hook)));
    }
  }
}

// 81 caption lines go out in two chunks; the answer keeps one line per line.
TEST_F(AutoEditPlanChannelTest, CaptionLinesAreTranslatedInChunks) {
  bj::array lines, first_answer;
  for (int i = 0; i < 81; ++i) lines.emplace_back("line " + std::to_string(i));
  for (int i = 0; i < 80; ++i) first_answer.emplace_back("Zeile " + std::to_string(i));
  first_.push(FakeModelServer::chat_text(bj::serialize(bj::object{{"lines", first_answer}})));
  first_.push(FakeModelServer::chat_text(R"({"lines":["Zeile 80"]})"));
  const bj::value result =
      ok("translate_video_caption_lines",
         bj::object{{"input", bj::object{{"lines", lines}, {"targetLanguage", "DE"}}}});
  EXPECT_EQ(result.at("providerId"), "first");
  EXPECT_EQ(result.at("model"), "f-1");
  ASSERT_EQ(result.at("lines").as_array().size(), 81u);
  EXPECT_EQ(result.at("lines").at(80), "Zeile 80");
  ASSERT_EQ(first_.requests().size(), 2u);
  EXPECT_TRUE(second_.requests().empty());
  // The array form of the argument reads the same.
  EXPECT_EQ(
      ok("translate_video_caption_lines", bj::object{{"input", bj::array{bj::array{}, "en"}}}),
      bj::parse(R"({"lines":[],"providerId":"","model":""})"));
  EXPECT_EQ(
      refused("translate_video_caption_lines",
              bj::object{{"input", bj::object{{"lines", bj::array{}}, {"targetLanguage", "xx"}}}}),
      "unsupported subtitle language: xx");
}

// A production plan the first model gets wrong and the second right; the request check first.
TEST_F(AutoEditPlanChannelTest, AProductionPlanRefusedThenAccepted) {
  EXPECT_EQ(
      refused("plan_video_production", bj::object{{"input", bj::object{{"mode", "short_video"}}}}),
      "Video Production AI planner 需要 brief、source ref 或素材引用。");
  const std::string concept_text =
      R"({"id":"c1","title":"Calm kettle","hook":"Boil in silence","keepsFromReference":[],"changesFromReference":["new shots"]})";
  first_.push(FakeModelServer::chat_text(
      R"({"schemaVersion":"nuvra.video.production_plan.v1","mode":"short_video","concepts":[]})"));
  second_.push(FakeModelServer::chat_text(
      R"(Plan: {"schemaVersion":"nuvra.video.production_plan.v1","mode":"short_video","selectedConceptId":"c1","concepts":[)" +
      concept_text + "]}"));
  const bj::value result = ok(
      "plan_video_production",
      bj::object{{"input", bj::object{{"mode", " short_video "}, {"brief", "a quiet kettle ad"}}}});
  EXPECT_EQ(result.at("schemaVersion"), 1);
  EXPECT_EQ(result.at("providerId"), "second");
  EXPECT_EQ(result.at("plan").at("concepts").at(0).at("title"), "Calm kettle");
  EXPECT_TRUE(result.at("plan").at("planningInputDigest").as_string().starts_with("sha256:"));
  EXPECT_EQ(result.at("diagnostics").at(1),
            "Mode short_video planned with 0 fact ref(s), 0 source ref(s), and 0 asset ref(s).");
  const std::string prompt(
      bj::parse(second_.requests()[0].body).at("messages").at(0).at("content").as_string());
  EXPECT_NE(prompt.find("\"brief\": \"a quiet kettle ad\""), std::string::npos);
  // The output example lists a plan's members in the order a plan is answered.
  const std::size_t example = prompt.find("输出示例：\n");
  ASSERT_NE(example, std::string::npos);
  EXPECT_EQ(
      prompt.substr(example, prompt.find("\"targetPlatform\"", example) - example),
      "输出示例：\n{\n  \"schemaVersion\": \"nuvra.video.production_plan.v1\",\n"
      "  \"mode\": \"short_video\",\n  \"selectedConceptId\": \"concept-1\",\n"
      "  \"concepts\": [\n    {\n      \"id\": \"concept-1\",\n"
      "      \"title\": \"方案标题\",\n      \"hook\": \"开场钩子和执行方向\",\n"
      "      \"keepsFromReference\": [\n        \"需要保留的约束或素材事实\"\n      ],\n"
      "      \"changesFromReference\": [\n        \"需要改写或生成的部分\"\n      ],\n      ");
  EXPECT_LT(prompt.find("\"risks\"", example), prompt.find("\"capabilityMenuRef\"", example));
  EXPECT_LT(prompt.find("\"capabilityMenuRef\"", example),
            prompt.find("\"decisionLogRef\"", example));
}

// The planning digest reads whole numbers as integers, saturating at the ends of the signed and
// unsigned ranges: each pair of strategy contexts below digests alike.
TEST_F(AutoEditPlanChannelTest, ThePlanningDigestReadsWholeNumbersAsIntegers) {
  const std::string answer =
      R"({"schemaVersion":"nuvra.video.production_plan.v1","mode":"short_video","concepts":[)"
      R"({"id":"c1","title":"T","hook":"H","keepsFromReference":[],"changesFromReference":[]}]})";
  auto digest = [&](bj::value n) {
    first_.push(FakeModelServer::chat_text(answer));
    bj::object context{
        {"strategyId", "short_video"}, {"requiredBeatRoles", bj::array{"x"}}, {"n", n}};
    const bj::value result =
        ok("plan_video_production",
           bj::object{{"input", bj::object{{"mode", "short_video"},
                                           {"brief", "kettle"},
                                           {"strategyContext", std::move(context)}}}});
    return std::string(result.at("plan").at("planningInputDigest").as_string());
  };
  const std::vector<std::pair<bj::value, bj::value>> same = {
      {bj::value(45.0), bj::value(45)},
      {bj::value(9223372036854775808.0), bj::value(INT64_MAX)},
      {bj::value(18446744073709551616.0), bj::value(UINT64_MAX)},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(digest(a), digest(b)) << a << " vs " << b;
  EXPECT_NE(digest(bj::value(45.5)), digest(bj::value(45)));
}

// A product-ad concept whose one proof point cites `evidence`.
std::string product_concept(const std::string& id, const std::string& evidence) {
  return R"({"id":")" + id +
         R"(","title":"T","hook":"H","keepsFromReference":[],"changesFromReference":["c"],
    "scenarioStrategy":{"strategyId":"product_ad","reviewRequirements":[],
      "outputIntent":{"platform":"douyin","aspectRatio":"9:16","durationSeconds":5,
        "width":1080,"height":1920,"fps":30,"bitrateKbps":8000},
      "beats":[{"id":"b1","role":"claim","purpose":"p","targetDurationSeconds":2,"assetRequirements":[]},
               {"id":"b2","role":"proof","purpose":"p","targetDurationSeconds":3,"assetRequirements":[]}]},
    "contentPlan":{"audience":{"primary":"cooks","viewingContext":"feed","desiredResponse":"buy"},
      "singleTakeaway":"fast","promise":"p","cta":"buy","constraints":[],"openQuestions":[],
      "proofPoints":[{"id":"proof-1","claim":"boils fast","evidenceRefs":)" +
         evidence +
         R"(,"status":"grounded"}],
      "beats":[{"beatId":"b1","purpose":"p","narrationIntent":"n","visualIntent":"v","proofPointIds":[],"targetDurationSeconds":2},
               {"beatId":"b2","purpose":"p","narrationIntent":"n","visualIntent":"v","proofPointIds":["proof-1"],"targetDurationSeconds":3}]}})";
}

// The evidence references of a product-ad plan's proof points: trimmed, and one without a kind
// or a ref refuses the whole plan.
TEST_F(AutoEditPlanChannelTest, ProofEvidenceReferencesAreTrimmedOrRefuseThePlan) {
  const auto plan = [](const std::string& evidence) {
    return R"({"schemaVersion":"nuvra.video.production_plan.v1","mode":"product_ad","concepts":[)" +
           product_concept("c1", evidence) + "," + product_concept("c2", "[]") + "]}";
  };
  const bj::value input =
      bj::object{{"input", bj::object{{"mode", "product_ad"},
                                      {"brief", "kettle"},
                                      {"assetRefs", bj::array{bj::object{{"id", "a1"}}}}}}};
  struct Case {
    std::string evidence;
    std::string refusal;  // empty: planned
  };
  const std::vector<Case> cases = {
      {R"([{"kind":"asset","ref":"a1"},{"kind":"asset","ref":"  "}])",
       "evidenceRefs 必须包含非空 kind 和 ref"},
      {R"([{"ref":"a1"}])", "evidenceRefs 必须包含非空 kind 和 ref"},
      {R"([{"kind":"asset","ref":7}])", "evidenceRefs 必须包含非空 kind 和 ref"},
      {R"([{"kind":" asset ","ref":" a1 ","label":" Hero shot "}])", ""},
  };
  for (const Case& c : cases) {
    first_.push(FakeModelServer::chat_text(plan(c.evidence)));
    second_.push(FakeModelServer::chat_text(plan(c.evidence)));
    if (!c.refusal.empty()) {
      const std::string error = refused("plan_video_production", input);
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.evidence << ": " << error;
      continue;
    }
    const bj::value result = ok("plan_video_production", input);
    const bj::value& proof =
        result.at("plan").at("concepts").at(0).at_pointer("/contentPlan/proofPoints/0");
    EXPECT_EQ(proof.at("evidenceRefs"),
              bj::parse(R"([{"kind":"asset","ref":"a1","label":"Hero shot"}])"));
    EXPECT_EQ(proof.at("status"), "grounded");
  }
}

// An RVML change answered as one exact replacement.
TEST_F(AutoEditPlanChannelTest, AnRvmlChangeIsAuthored) {
  const std::string doc = R"(<rvml projectId="p"><visuals></visuals></rvml>)";
  first_.push(FakeModelServer::chat_text(
      R"({"replacements":[{"before":"<visuals></visuals>","after":"<visuals><visual kind=\"text\"/></visuals>"}]})"));
  const bj::value out =
      ok("author_video_rvml",
         bj::object{{"input", bj::object{{"instruction", "add a title"}, {"baselineRvml", doc}}}});
  EXPECT_EQ(out.at("schemaVersion"), 1);
  EXPECT_EQ(out.at("providerId"), "first");
  EXPECT_EQ(out.at("rvml"), R"(<rvml projectId="p"><visuals><visual kind="text"/></visuals></rvml>)"
                            "\n");
  EXPECT_EQ(out.at("componentFiles"), bj::array());
  EXPECT_TRUE(out.at("evidenceRef").as_string().starts_with("video-rvml-authoring:sha256:"));
  EXPECT_EQ(refused("author_video_rvml",
                    bj::object{{"input", bj::object{{"instruction", " "}, {"baselineRvml", doc}}}}),
            "RVML authoring instruction must contain 1 to 8000 characters");
}

// Each transcript segment goes to the planner scored as every highlight candidate is: a
// segment of a usable length is tagged so, one with no reason at all is tagged by its density,
// a word of the prompt is named in lower case, and the first one's context before it is its own
// text.
TEST_F(AutoEditPlanChannelTest, TheSingleSegmentCandidatesCarryTheHighlightTags) {
  bj::value request = bj::parse(R"({"prompt":"剪 2 条 Vertical shorts","assets":[{"id":"v1",
    "kind":"video","metadata":{"transcript":{"segments":[
      {"startMs":0,"endMs":12000,"text":"关键是增长 30%!"},
      {"startMs":12000,"endMs":14000,"text":" ok "},
      {"startMs":14000,"endMs":15000,"text":"Vertical cuts"}]}}}]})");
  first_.push(streamed_chat(kTwoShorts));
  first_.push(streamed_chat(R"({"sentenceEnds":[1,2]})"));
  std::string error;
  (void)answered("plan_video_auto_edit", bj::object{{"input", bj::object{{"request", request}}}},
                 error);
  ASSERT_FALSE(first_.requests().empty()) << error;
  // The request summary is the last JSON object of the planner's prompt, on lines of its own.
  std::string prompt;
  const bj::value body = bj::parse(first_.requests()[0].body);
  for (const bj::value& m : body.at("messages").as_array()) {
    const bj::value& content = m.at("content");
    if (content.is_string() && content.as_string().find("transcriptCandidates") != bj::string::npos)
      prompt = std::string(content.as_string());
  }
  const std::size_t start = prompt.rfind("\n{\n");
  ASSERT_NE(start, std::string::npos) << prompt;
  bj::parser reader;
  reader.write_some(std::string_view(prompt).substr(start + 1));
  const bj::value summary = reader.release();
  struct Case {
    std::string id;
    bj::value signals;
    bj::value context_before;
  };
  const std::vector<Case> cases = {
      {"v1:0", bj::parse(R"(["number","marker:关键","marker:增长","duration-fit","emphasis"])"),
       "关键是增长 30%!"},
      {"v1:1", bj::parse(R"(["density"])"), "关键是增长 30%!"},
      {"v1:2", bj::parse(R"(["prompt:vertical"])"), "ok"},
  };
  for (const Case& c : cases) {
    const bj::value* found = nullptr;
    for (const bj::value& entry : summary.at("transcriptCandidates").as_array())
      if (entry.at("candidateId") == bj::value(bj::string(c.id))) found = &entry;
    ASSERT_NE(found, nullptr) << c.id << summary;
    EXPECT_EQ(found->at("signals"), c.signals) << c.id;
    EXPECT_EQ(found->at("contextBefore"), c.context_before) << c.id;
  }
}

// A refused credential of a provider other than the managed gateway is answered as it is,
// after one call and without a second attempt.
TEST_F(AutoEditPlanChannelTest, ARefusedCredentialOfAnotherProviderIsNotRetried) {
  const std::string doc = R"(<rvml projectId="p"><visuals></visuals></rvml>)";
  first_.push(
      FakeModelReply{.status = 401, .content_type = "text/plain", .pieces = {"invalid token"}});
  const std::string error =
      refused("author_video_rvml", bj::object{{"input", bj::object{{"instruction", "add a title"},
                                                                   {"baselineRvml", doc},
                                                                   {"providerId", "first"}}}});
  EXPECT_NE(error.find("401"), std::string::npos) << error;
  EXPECT_EQ(error.find("credential refresh"), std::string::npos) << error;
  EXPECT_EQ(first_.requests().size(), 1u);
  EXPECT_TRUE(second_.requests().empty());
}

}  // namespace
}  // namespace nuvra
