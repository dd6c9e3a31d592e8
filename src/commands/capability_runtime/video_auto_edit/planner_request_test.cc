// Clip counts read from prompts and the duration limits of one clip.
#include "commands/capability_runtime/video_auto_edit/planner_request.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

// Covers both patterns and the clamp. The near misses matter most: 120条 matches on its last two
// digits, 100 clips does not match at all, and 三十五个 parses as 35 before it is cut to 20.
TEST(RequestedOutputCount, Table) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"剪 3 条", 3},        {"三个", 3},          {"十二条", 12},
      {"二十条", 20},        {"三十五个", 20},     {"0条", 1},
      {"120条", 20},         {"make 5 short vertical clips", 5},
      {"100 clips", std::nullopt}, {"Make 7 Reels", 7}, {"just cut it", std::nullopt},
      {"两段", 2},           {"十三集", 13},
  };
  for (const auto& [prompt, expected] : cases) {
    EXPECT_EQ(requested_output_count(prompt), expected) << prompt;
  }
  // Called directly because requested_output_count would cut 99 down to 20 and hide the parsed
  // value.
  EXPECT_EQ(parse_chinese_count("九十九"), 99u);
  EXPECT_EQ(parse_chinese_count("十十十"), std::nullopt);
  EXPECT_EQ(parse_chinese_count("百"), std::nullopt);
}

// Each row gives a request with its expected maximum and minimum, so one row shows how a field
// affects both limits. A target of 10, for example, sets the maximum to 10,000 but leaves the
// minimum at its 8,000 floor.
TEST(DurationLimits, Table) {
  struct Case {
    std::string request;
    double max_ms, min_ms;
  };
  // The two rows with "60" differ only in where the string sits: under constraints it is ignored
  // and the default of 90,000 applies, while at the top level it is read as 60 seconds.
  const std::vector<Case> cases = {
      {"{}", 90000, 29250},
      {R"({"targetDurationSeconds":10})", 10000, 8000},
      {R"({"constraints":{"maxDurationSeconds":"60"}})", 90000, 29250},
      {R"({"maxDurationSeconds":"60"})", 60000, 29250},
      {R"({"constraints":{"maxDurationSeconds":1000,"minDurationSeconds":1}})", 240000, 4000},
      {R"({"minDurationSeconds":" 200 ","targetDurationSeconds":500})", 240000, 180000},
      {R"({"targetDurationSeconds":200})", 200000, 58500},
      {"[1]", 90000, 29250},
  };
  for (const Case& c : cases) {
    const bj::value request = bj::parse(c.request);
    EXPECT_EQ(auto_edit_max_duration_ms(request), c.max_ms) << c.request;
    EXPECT_EQ(auto_edit_min_duration_ms(request), c.min_ms) << c.request;
  }
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

// Uses an empty request so that the fixed text and the defaults can be checked in full.
TEST(PlannerPrompt, WithoutAssets) {
  const std::string text = build_auto_edit_planner_prompt(bj::parse("{}"), "剪 3 条");
  EXPECT_TRUE(text.starts_with("你是 Nuvra 的 video.auto_edit.plan 远端模型 planner。"));
  EXPECT_NE(text.find("\n- schemaVersion 必须等于 \"nuvra.video.assembly.plan.v0\"。\n"), std::string::npos);
  EXPECT_NE(text.find("\n- source.kind 必须是 \"capability\"，source.capabilityId 必须是 "
                      "\"video.auto_edit.plan\"。\n"),
            std::string::npos);
  EXPECT_NE(text.find("本次 requestedOutputCount=3。\n"), std::string::npos);
  EXPECT_NE(text.find("\n          { \"candidateId\": \"asset-id:42\", \"startMs\": 120000, "
                      "\"endMs\": 132000, \"text\": \"字幕重点\" }\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  const std::size_t summary = text.find("素材与意图摘要：\n");
  ASSERT_NE(summary, std::string::npos);
  // Counts the lines before the summary label: 7 in the head, 2 formatted, 8 rules, 1 count and 27
  // from the tail make 45. Adding or removing an instruction line changes this number.
  EXPECT_EQ(std::count(text.begin(), text.begin() + summary, '\n'), 45);
  const bj::value parsed = bj::parse(text.substr(summary + std::string("素材与意图摘要：\n").size()));
  // Object comparison ignores key order, but a double does not equal an integer, so the target has
  // to be written 45.0 here.
  EXPECT_EQ(parsed, bj::parse(R"({"assetRoles":{},"assets":[],"audience":null,"brandKit":null,
      "constraints":null,"omittedAssetCount":0,"prompt":"剪 3 条","requestedOutputCount":3,
      "sourceAssetCount":0,"sourceNotes":null,"stylePreset":null,"targetDurationSeconds":45.0,
      "targetPlatform":null,"title":null,"transcriptCandidateStats":{"candidateCount":0,
      "omittedCandidateCount":0,"retrieval":"local-density-context-topic-v1","totalTranscriptSegments":0},
      "transcriptCandidates":[]})"));
}

// Thirteen assets go one past the scan limit. The first is replaced by a video with four segments
// of identical text, which forces repeated topics.
TEST(PlannerPrompt, ScansTwelveAssetsAndDiversifies) {
  bj::array assets;
  for (int i = 0; i < 13; ++i) assets.push_back(bj::object{{"id", "i" + std::to_string(i)}, {"kind", "image"}});
  bj::array segments;
  for (int i = 0; i < 4; ++i) {
    segments.push_back(bj::object{{"text", "same words"}, {"startMs", i * 5000}, {"endMs", i * 5000 + 4000}});
  }
  assets[0] = bj::object{{"id", "v"}, {"kind", "video"},
                         {"metadata", bj::object{{"transcript", bj::object{{"segments", segments}}}}}};
  const bj::object summary = auto_edit_request_summary(
      bj::object{{"assets", assets}, {"constraints", bj::object{{"maxDurationSeconds", 30}}}}, "x");
  EXPECT_EQ(summary.at("assets").as_array().size(), 12u);
  EXPECT_EQ(summary.at("omittedAssetCount"), 1u);
  // The constraint is stored as the integer 30 but is read through a conversion to double, hence
  // 30.0.
  EXPECT_EQ(summary.at("targetDurationSeconds"), 30.0);
  const bj::array& candidates = summary.at("transcriptCandidates").as_array();
  // Four single segments share one topic; the window has its own: the window and the best
  // segment lead, the other three follow.
  ASSERT_EQ(candidates.size(), 5u);
  EXPECT_NE(candidates[0].at("topicKey"), candidates[1].at("topicKey"));
  EXPECT_EQ(candidates[2].at("topicKey"), candidates[3].at("topicKey"));
  EXPECT_EQ(summary.at("transcriptCandidateStats").at("totalTranscriptSegments"), 4u);
  // Five candidates from four segments would make the difference negative; the summary reports 0
  // instead.
  EXPECT_EQ(summary.at("transcriptCandidateStats").at("omittedCandidateCount"), 0u);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
