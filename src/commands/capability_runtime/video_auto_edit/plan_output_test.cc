// Assembly plans from the planner's answer: the document rules, a transcript short laid out on
// the time line with re-timed captions, the deliverable summaries and the three answer forms.
#include "commands/capability_runtime/video_auto_edit/plan_output.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

// Both extras are spliced into the JSON text as they stand, so each must begin with a comma:
// asset_extra lands inside the single asset "v1", extra after the assets array. An extra that
// repeats "prompt" replaces the default one, because the parser keeps the last of two equal keys.
bj::value request_with(std::string extra = "", std::string asset_extra = "") {
  return bj::parse(R"({"prompt":"make clips","assets":[{"id":"v1","kind":"video")" + asset_extra +
                   R"(}])" + extra + "}");
}

// Returns a reference into the plan, so the plan must outlive every use of the result. A missing
// id throws, which fails the test at once and leaves no null reference to read from.
const bj::value& step(const bj::value& plan, std::string_view id) {
  for (const bj::value& s : plan.at("steps").as_array()) {
    if (s.at("id").as_string() == id) return s;
  }
  throw std::runtime_error("no step " + std::string(id));
}

// Wraps a segments list in a short titled "Talk" and compiles it. On a refusal the message is
// logged and a null value returned, so a later step() call on it throws and ends the test.
bj::value compiled(const std::string& segments, const bj::value& request, std::size_t index = 0,
                   std::size_t total = 1, std::string extra = "") {
  auto plan = compile_transcript_short(
      bj::parse(R"({"title":"Talk","segments":)" + segments + extra + "}"), request, index, total);
  EXPECT_TRUE(plan) << plan.error();
  return plan ? *plan : bj::value();
}

// Starts from one valid plan and spoils one key per case, so the message can only come from the
// rule under test.
TEST(AssemblyPlanCheck, FirstBrokenRuleIsTheMessage) {
  const bj::object good = bj::parse(
      R"({"schemaVersion":" nuvra.video.assembly.plan.v0 ","id":"p","title":"t","goal":"g",)"
      R"("source":{"kind":"capability"},"steps":[{"id":"e","type":"set-export-intent"}]})").as_object();
  // The version string is padded with spaces here, so passing shows that it is compared after
  // trimming.
  EXPECT_TRUE(validate_assembly_plan(good));
  // Blank text counts as missing, for the title as for source.kind. For steps, an object, an empty
  // array and a list without the export step give three different messages.
  struct Case {
    const char* key;
    bj::value value;
    const char* message;
  } cases[] = {
      {"schemaVersion", "nuvra.video.assembly.plan.v1", "schemaVersion 必须是 nuvra.video.assembly.plan.v0"},
      {"title", "  ", "缺少 id/title/goal"},
      {"source", bj::object{{"kind", ""}}, "缺少 source.kind"},
      {"steps", bj::object{}, "缺少 steps 数组"},
      {"steps", bj::array{}, "steps 不能为空"},
      {"steps", bj::parse(R"([{"type":"add-title"}])"), "缺少 set-export-intent 步骤"},
  };
  for (const Case& c : cases) {
    bj::object plan = good;
    plan[c.key] = c.value;
    auto checked = validate_assembly_plan(plan);
    ASSERT_FALSE(checked) << c.key;
    EXPECT_EQ(checked.error(), c.message);
  }
  // A value that is no object at all fails on the first rule, with the same message as a wrong
  // version.
  EXPECT_EQ(validate_assembly_plan(bj::value("plan")).error(),
            "schemaVersion 必须是 nuvra.video.assembly.plan.v0");
}

// Covers the three states of the key: absent, already an array, and present with another type.
TEST(AssemblyPlanCheck, WarningsAppendOnlyToAnArray) {
  bj::value plan = bj::object{};
  push_validation_warning(plan, "a");
  push_validation_warning(plan, "b");
  EXPECT_EQ(plan.at("validationWarnings"), bj::parse(R"(["a","b"])"));
  bj::value odd = bj::parse(R"({"validationWarnings":null})");
  push_validation_warning(odd, "a");
  EXPECT_EQ(odd, bj::parse(R"({"validationWarnings":null})"));
}

TEST(ShortCompiler, SegmentTimesBecomeFrames) {
  const bj::value request = request_with();
  // The expected values follow from 30 frames a second: 12000 ms is frame 360, and 2.5 s is frame
  // 75. A missing end means 3 s, so 90 frames. A length of 400 or 500 ms would give 12 or 15
  // frames and is raised to 30. A negative start becomes 0, and the end may be a numeric string.
  struct Case {
    const char* segment;
    std::int64_t source_in, duration;
  } cases[] = {
      {R"({"startMs":12000,"endMs":12400})", 360, 30},
      {R"({"startSeconds":2.5})", 75, 90},
      {R"({"startMs":-4,"endMs":"2000"})", 0, 60},
      {R"({"start_ms":1000,"end_ms":1500})", 30, 30},
  };
  for (const Case& c : cases) {
    const bj::value plan = compiled(std::string("[") + c.segment + "]", request);
    const bj::value& insert = step(plan, "select-segment-1");
    EXPECT_EQ(insert.at("sourceInFrame"), c.source_in) << c.segment;
    EXPECT_EQ(insert.at("durationFrames"), c.duration) << c.segment;
    // The segments name no asset, so they fall back to the only one in the request.
    EXPECT_EQ(insert.at("assetId"), "v1");
  }
}

// Lengths of 3000, 1500 and 2000 ms give 90, 45 and 60 frames. The starts are therefore 0, 90 and
// 135, and the whole plan is 195 frames long, whatever gaps lie between the source times.
TEST(ShortCompiler, SegmentsRunEndToEndWithTitleAndBrandLayer) {
  const bj::value plan = compiled(
      R"([{"startMs":0,"endMs":3000},{"startMs":5000,"endMs":6500},{"startMs":9000,"endMs":11000}])",
      request_with());
  EXPECT_EQ(step(plan, "select-segment-2").at("startFrame"), 90);
  EXPECT_EQ(step(plan, "select-segment-3").at("startFrame"), 135);
  EXPECT_EQ(step(plan, "opening-title").at("durationFrames"), 90);
  EXPECT_EQ(step(plan, "opening-title").at("text"), "Talk");
  EXPECT_EQ(step(plan, "brand-polish").at("brandPack").at("adjustmentLayer").at("durationFrames"), 195);
  const bj::value& captions = step(plan, "caption-track");
  EXPECT_EQ(captions.at("expectedOutput").at("minClipCount"), 3);
  // Captions follow the output time line: the source range 5000 to 6500 ms is placed right after
  // the first 3000 ms, so it runs from 3000 to 4500.
  EXPECT_EQ(captions.at("segments").at(1).at("startMs"), 3000);
  EXPECT_EQ(captions.at("segments").at(1).at("endMs"), 4500);
  // Steps in their fixed order, the export intent last.
  EXPECT_EQ(plan.at("steps").as_array().back().at("type"), "set-export-intent");
  // Only the two ends of the id are checked; the suffix "-1" belongs to index 0, so numbering
  // starts at one.
  EXPECT_TRUE(plan.at("id").as_string().starts_with("model-transcript-plan-"));
  EXPECT_TRUE(plan.at("id").as_string().ends_with("-1"));
  EXPECT_EQ(plan.at("source").at("notes"), "model transcript planner");

  // 500 ms is 15 frames, raised to the 30-frame minimum. The title shrinks from its usual 90
  // frames to fit, and the brand layer follows the plan's length.
  const bj::value tiny = compiled(R"([{"startMs":0,"endMs":500}])", request_with());
  EXPECT_EQ(step(tiny, "select-segment-1").at("durationFrames"), 30);
  EXPECT_EQ(step(tiny, "opening-title").at("durationFrames"), 30);
  EXPECT_EQ(step(tiny, "brand-polish").at("brandPack").at("adjustmentLayer").at("durationFrames"), 30);
}

// A title that already carries its "1/3" is not numbered twice, and a lone short keeps its title
// bare.
TEST(ShortCompiler, TitlesAreNumberedOnlyAmongSeveral) {
  struct Case {
    const char* title;
    std::size_t index, total;
    const char* expected;
  } cases[] = {{"Talk 1/3", 0, 3, "Talk 1/3"}, {"Talk", 1, 3, "Talk 2/3"}, {"Talk", 0, 1, "Talk"}};
  for (const Case& c : cases) {
    auto plan = compile_transcript_short(
        bj::parse(std::string(R"({"title":")") + c.title + R"(","segments":[{"startMs":0}]})"),
        request_with(), c.index, c.total);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->at("title"), c.expected);
  }
  // Without a title the compiler supplies a fixed one and does not refuse the short.
  auto untitled = compile_transcript_short(bj::parse(R"({"segments":[{"startMs":0}]})"),
                                           request_with(), 0, 1);
  EXPECT_EQ(untitled->at("title"), "AI 自动剪辑短视频");
}

TEST(ShortCompiler, VerticalOutputAndCaptionSizes) {
  // The prompt and the platform are matched without regard to case, the platform also after
  // trimming. Caption size grows with the picture, from 51 at 1080 lines to 102 at 2160, but the
  // 320 by 200 asset still gets 51.
  struct Case {
    std::string extra, asset;
    bool vertical;
    std::int64_t font;
  } cases[] = {
      {R"(,"prompt":"cut a VERTICAL one")", "", true, 51},
      {R"(,"targetPlatform":"  TikTok ")", "", true, 51},
      {"", R"(,"width":1920,"height":1080)", false, 51},
      {"", R"(,"metadata":{"width":3840,"height":2160})", false, 102},
      {"", R"(,"width":320,"height":200)", false, 51},
  };
  for (const Case& c : cases) {
    const bj::value plan = compiled(R"([{"startMs":0}])", request_with(c.extra, c.asset));
    const bj::value& intent = step(plan, "mp4-export-intent").at("intent");
    // A null width marks output that is not forced into the vertical frame; the insert's transform
    // is checked the same way, since both have to switch together.
    EXPECT_EQ(intent.at("width").is_null(), !c.vertical) << c.extra << c.asset;
    EXPECT_EQ(step(plan, "select-segment-1").at("transform").is_null(), !c.vertical);
    EXPECT_EQ(step(plan, "caption-track").at("style").at("fontSize"), c.font) << c.extra << c.asset;
  }
}

// The bitrate may be a numeric string at the top of the request or a number under "constraints";
// with neither, 8000 is used.
TEST(ShortCompiler, BitrateFromRequestOrDefault) {
  EXPECT_EQ(step(compiled(R"([{"startMs":0}])", request_with(R"(,"bitrateKbps":"12000")")),
                 "mp4-export-intent").at("intent").at("bitrateKbps"), 12000);
  EXPECT_EQ(step(compiled(R"([{"startMs":0}])", request_with(R"(,"constraints":{"bitrateKbps":6000})")),
                 "mp4-export-intent").at("intent").at("bitrateKbps"), 6000);
  EXPECT_EQ(step(compiled(R"([{"startMs":0}])", request_with()), "mp4-export-intent")
                .at("intent").at("bitrateKbps"), 8000);
}

TEST(ShortCompiler, CaptionWordsAreRetimedAndJoinedByScript) {
  // Timed words of one segment; the third runs 30 ms past the cut, the fourth 60 ms.
  const std::string metadata =
      R"(,"metadata":{"transcript":{"segments":[{"startMs":1000,"endMs":3100,"text":"x","words":[)"
      R"({"text":"hello","startMs":1000,"endMs":1500},{"text":"world","startMs":1500,"endMs":2000},)"
      R"({"text":"你好","startMs":2000,"endMs":2030},{"text":"世界","startMs":2040,"endMs":2060},)"
      R"({"text":"late","startMs":2100,"endMs":3100}]}]}})";
  const bj::value request = request_with("", metadata);
  const bj::value plan = compiled(R"([{"startMs":1000,"endMs":2000,"text":"given"}])", request);
  const bj::value& item = step(plan, "caption-track").at("segments").at(0);
  // 你好 ends 30 ms past the cut and stays, clamped to the segment's length; 世界 ends 60 ms past.
  EXPECT_EQ(item.at("text"), "hello world 你好");
  ASSERT_EQ(item.at("words").as_array().size(), 3u);
  // Word times are made relative to the cut: 1500 to 2000 ms in the source, less the segment start
  // of 1000, gives 500 to 1000.
  EXPECT_EQ(item.at("words").at(1), bj::parse(R"({"text":"world","startMs":500,"endMs":1000})"));
  EXPECT_EQ(item.at("words").at(2), bj::parse(R"({"text":"你好","startMs":1000,"endMs":1000})"));
  // The mark is absent here because the words carry real times from the transcript.
  EXPECT_FALSE(item.as_object().contains("wordsEstimated"));

  // The second short sits later on no time line of its own: word times follow its caption.
  const bj::value wider = compiled(R"([{"startMs":0,"endMs":1000},{"startMs":1000,"endMs":2100}])", request);
  const bj::value& both = step(wider, "caption-track").at("segments").at(1);
  // This range ends at 2100 ms, so 世界 now fits, and it joins 你好 without a space. The word "late"
  // starts at the cut and ends 1000 ms past it, so it is left out.
  EXPECT_EQ(both.at("text"), "hello world 你好世界");
  // "hello" starts at source time 1000, which is offset 0 in this segment; the segment itself
  // begins at 1000 on the output time line.
  EXPECT_EQ(both.at("words").at(0).at("startMs"), 1000);

  // Untimed transcript words are spread over the segment and marked estimated.
  const bj::value spread = request_with(
      "", R"(,"metadata":{"transcript":{"segments":[{"startMs":0,"endMs":2000,"text":"one two"}]}})");
  const bj::value spread_plan = compiled(R"([{"startMs":0,"endMs":2000}])", spread);
  const bj::value& estimated = step(spread_plan, "caption-track").at("segments").at(0);
  EXPECT_EQ(estimated.at("text"), "one two");
  EXPECT_EQ(estimated.at("wordsEstimated"), true);

  // No transcript: the segment's own text and no words.
  const bj::value plain_plan = compiled(R"([{"startMs":0,"text":"said"}])", request_with());
  const bj::value& plain = step(plain_plan, "caption-track").at("segments").at(0);
  // With no transcript to take words from, the "words" key is left out altogether, not written as
  // an empty array.
  EXPECT_EQ(plain.at("text"), "said");
  EXPECT_FALSE(plain.as_object().contains("words"));
}

// The request's assets and the short's segments each have two refusals, one for a wrong shape and
// one for nothing usable; an id of blanks counts as no id.
TEST(ShortCompiler, RefusalsInOrder) {
  struct Case {
    const char* request;
    const char* short_value;
    const char* message;
  } cases[] = {
      {R"({"assets":{}})", R"({"segments":[{}]})", "原始请求缺少 assets"},
      {R"({"assets":[{"id":"  "}]})", R"({"segments":[{}]})", "原始请求缺少可用素材 id"},
      {R"({"assets":[{"id":"a"}]})", R"({"segments":{}})", "transcriptPlan.short 缺少 segments 数组"},
      {R"({"assets":[{"id":"a"}]})", R"({"segments":[]})", "transcriptPlan.short.segments 不能为空"},
  };
  for (const Case& c : cases) {
    auto plan = compile_transcript_short(bj::parse(c.short_value), bj::parse(c.request), 0, 1);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.message);
  }
  // An unknown segment asset falls back to the short's, an unknown short asset to the first.
  auto plan = compile_transcript_short(
      bj::parse(R"({"assetId":"b","segments":[{"assetId":"zz","startMs":0}]})"),
      bj::parse(R"({"assets":[{"id":"a"},{"id":"b"}]})"), 0, 1);
  // "zz" is unknown, so the short's own "b" is used; the request's first asset "a" would only come
  // next.
  EXPECT_EQ(step(*plan, "select-segment-1").at("assetId"), "b");
}

// The running time is the latest end found among inserts and captions: the first insert ends at
// frame 95, about 3.17 s, and the last caption at 3200 ms, so 3.2 wins.
TEST(DeliverableSummaries, RunningTimeFramingAndCopies) {
  const bj::value plan = bj::parse(R"({"id":"p1","title":"T","steps":[
    {"type":"insert-asset","startFrame":"0","durationFrames":95,
     "effects":[{"kind":" nuvra-speaker-focus "}]},
    {"type":"insert-asset","startFrame":"x","durationFrames":10,
     "effects":[{"kind":"nuvra-speaker-focus","params":{"graph":{"g":1}}}]},
    {"type":"add-caption-segments","segments":[{"endMs":1000},{"endMs":3200}]}]})");
  const bj::value raw = bj::parse(R"({"hook":"   ","captionFocus":"words","reason":" why "})");
  const bj::array out = auto_edit_deliverable_summaries({plan, plan, plan}, {raw, bj::object{}},
                                                        bj::parse(R"({"targetPlatform":"douyin"})"));
  // Three plans against two raw shorts yield two summaries, since pairing stops at the shorter
  // list.
  ASSERT_EQ(out.size(), 2u);
  const bj::value& first = out[0];
  EXPECT_EQ(first.at("durationSeconds"), 3.2);
  EXPECT_EQ(first.at("id"), "p1");
  EXPECT_EQ(first.at("planId"), "p1");
  // A hook of blanks becomes null, while the reason is trimmed and captionFocus is copied as it
  // stands, even when it is a string.
  EXPECT_TRUE(first.at("hook").is_null());
  EXPECT_EQ(first.at("reason"), "why");
  EXPECT_EQ(first.at("captionFocus"), "words");
  // The first speaker-focus effect has no graph, so the graph comes from the second.
  EXPECT_EQ(first.at("framingGraph"), bj::parse(R"({"g":1})"));
  EXPECT_EQ(first.at("targetPlatform"), "douyin");
  EXPECT_EQ(first.at("exportPreset"), "MP4 1080p H264/AAC");
  // An empty raw short still gives arrays for these two keys, so a reader needs no missing-key
  // case.
  EXPECT_EQ(out[1].at("captionFocus"), bj::array());
  EXPECT_EQ(out[1].at("sourceRanges"), bj::array());
  EXPECT_EQ(plan_duration_seconds(bj::object{}), 0.0);
}

TEST(PlannerAnswer, TheThreeFormsAndTheirRefusals) {
  const bj::value request = request_with();
  const std::string plan =
      R"({"schemaVersion":"nuvra.video.assembly.plan.v0","id":"p","title":"t","goal":"g",)"
      R"("source":{"kind":"capability"},"steps":[{"id":"e","type":"set-export-intent"}]})";
  // A bare plan in a fenced block with prose around it.
  auto bare = compile_auto_edit_model_output("Sure:\n```json\n" + plan + "\n```", &request);
  ASSERT_TRUE(bare) << bare.error();
  // Both lists stay unset for a single plan, which a caller can tell apart from a list that is
  // empty.
  EXPECT_FALSE(bare->plans);
  EXPECT_FALSE(bare->deliverables);
  EXPECT_TRUE(bare->diagnostics.empty());

  auto batch = compile_auto_edit_model_output(R"({"plans":[)" + plan + "," + plan + "]}", &request);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->plans->size(), 2u);
  EXPECT_EQ(batch->diagnostics,
            std::vector<std::string>{"Model planner returned batch VideoAssemblyPlan output."});

  // The shorts stand at the top level here, without the "transcriptPlan" wrapper that the refusal
  // cases use; both spellings are read.
  auto shorts = compile_auto_edit_model_output(
      R"({"shorts":[{"title":"A","hook":"h","segments":[{"startMs":0}]},{"title":"B","segments":[{"startMs":0}]}]})",
      &request);
  ASSERT_TRUE(shorts) << shorts.error();
  EXPECT_EQ(shorts->plans->size(), 2u);
  EXPECT_EQ(shorts->deliverables->size(), 2u);
  // The single plan field holds the first of the compiled plans, numbered because there are two.
  EXPECT_EQ(shorts->plan.at("title"), "A 1/2");
  EXPECT_EQ(shorts->deliverables->at(0).at("hook"), "h");
  // Only the last entry is compared, because other diagnostics may come before the compile
  // summary.
  EXPECT_EQ(shorts->diagnostics.back(),
            "Transcript planner compiled 2 short(s) into VideoAssemblyPlan output.");

  // An empty list and a wrong type are told apart. Shorts need the request to be compiled, so a
  // null request is refused. In a batch, one bad plan refuses the whole answer even though the
  // plan before it is valid.
  struct Case {
    std::string answer;
    bool with_request;
    const char* message;
  } cases[] = {
      {R"({"transcriptPlan":{"shorts":[]}})", true, "transcriptPlan.shorts 不能为空"},
      {R"({"transcriptPlan":{"shorts":{}}})", true, "transcriptPlan 缺少 shorts 数组"},
      {R"({"transcriptPlan":{"shorts":[{}]}})", false,
       "transcriptPlan 响应需要原始素材请求用于编译 VideoAssemblyPlan"},
      {R"({"plans":[)" + plan + R"(,{"schemaVersion":"nuvra.video.assembly.plan.v0","id":"p",)"
           R"("title":"t","goal":"g","source":{"kind":"k"},"steps":[{"type":"add-title"}]}]})",
       true, "缺少 set-export-intent 步骤"},
      {R"({"plans":[]})", true, "plans 不能为空"},
  };
  for (const Case& c : cases) {
    auto out = compile_auto_edit_model_output(c.answer, c.with_request ? &request : nullptr);
    ASSERT_FALSE(out) << c.answer;
    EXPECT_EQ(out.error(), c.message);
  }
  // The parser's own wording sits between the checked prefix and suffix and is left open; the
  // answer text is quoted trimmed.
  auto prose = compile_auto_edit_model_output("  no plan here ", &request);
  ASSERT_FALSE(prose);
  EXPECT_TRUE(prose.error().starts_with("响应不是有效 JSON: "));
  EXPECT_TRUE(prose.error().ends_with(" | body=no plan here"));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
