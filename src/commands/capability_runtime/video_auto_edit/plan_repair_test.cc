// The first repair of a model's shorts: defaults and clamps recorded as warning codes, segments
// taken from known candidates, shorts without segments rejected with a note.
#include "commands/capability_runtime/video_auto_edit/plan_repair.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "commands/capability_runtime/video_auto_edit/candidates.h"
#include "commands/capability_runtime/video_auto_edit/asset_roles.h"
#include "commands/capability_runtime/video_auto_edit/hook_evidence.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

// The default request: v1's 60,000 ms bound the clamping cases, and v1 is the id the defaults fall
// back to. v2 has no kind and no duration.
const bj::value kRequest =
    bj::parse(R"({"prompt":"cut","assets":[{"id":"v1","kind":"video","durationMs":60000},{"id":"v2"}]})");

// Runs the first pass alone on one short, so none of the later passes can change the result. The
// error is streamed when the check fails; the null value returned then makes a later `at` throw
// instead of reading garbage.
bj::value repaired_one(const std::string& short_text, const bj::value& request = kRequest) {
  auto out = rebuild_transcript_shorts({bj::parse(short_text)}, request);
  EXPECT_TRUE(out) << out.error();
  return out ? out->shorts.at(0) : bj::value();
}

// Throws when "validationWarnings" is missing or not an array, so comparing with an empty list
// also proves that a short without warnings still carries the array.
std::vector<std::string> warnings(const bj::value& s) {
  std::vector<std::string> out;
  for (const bj::value& w : s.at("validationWarnings").as_array()) out.emplace_back(w.as_string());
  return out;
}

// A missing end is the start plus 3,000 ms: 12.5 s gives 12,500 to 15,500. A start past the 60,000
// ms asset moves to 59,000, leaving one second before the clamped end. The 400 ms span from 1,000
// gets the 3,000 ms default, ending at 4,000. Numbers may come as strings and under "end_ms"; "-5"
// becomes 0 without a warning. A segment that is no object is treated like an empty one.
TEST(PlanRepair, SegmentTimesAreDefaultedAndClamped) {
  struct Case {
    const char* segment;
    double start, end;
    std::vector<std::string> warnings;
  } cases[] = {
      {R"({"startSeconds":12.5})", 12500, 15500, {}},
      {R"({"startMs":70000,"endMs":80000})", 59000, 60000,
       {"segment_1_start_clamped", "segment_1_end_clamped"}},
      {R"({"startMs":1000,"endMs":1400})", 1000, 4000, {"segment_1_duration_repaired"}},
      {R"({"startMs":"-5","end_ms":"2000"})", 0, 2000, {}},
      {R"("not an object")", 0, 3000, {}},
  };
  for (const Case& c : cases) {
    // Title, hook, reason and caption focus are filled in so that the warnings compared below can
    // come from the segment alone. No asset id is given either: a missing one is defaulted
    // silently.
    const bj::value s = repaired_one(
        std::string(R"({"title":"T","hook":"H","reason":"R","captionFocus":["f"],"segments":[)") +
        c.segment + "]}");
    const bj::value& segment = s.at("segments").at(0);
    // Read through `to_number` so the check holds whether the repair stored an integer or a
    // double.
    EXPECT_EQ(segment.at("startMs").to_number<double>(), c.start) << c.segment;
    EXPECT_EQ(segment.at("endMs").to_number<double>(), c.end) << c.segment;
    EXPECT_EQ(warnings(s), c.warnings) << c.segment;
    // The source ranges must agree with the repaired times, not with what the model sent, so a
    // change to one has to reach the other.
    EXPECT_EQ(s.at("sourceRanges").at(0).at("startMs"), segment.at("startMs"));
  }
}

// The short has an unknown asset, a caption focus with a blank and a number, and one segment
// naming an unknown asset. The second segment names none and gets no warning, which separates a
// missing id from a wrong one.
TEST(PlanRepair, MissingFieldsGetDefaultsInOrder) {
  const bj::value s = repaired_one(
      R"({"assetId":"ghost","captionFocus":["  ",3],"segments":[{"assetId":"nope"},{}]})");
  // The default title carries the short's number, counted from 1. Hook, caption focus and segment
  // text end up with the same string, so a short without any text still has something to show.
  EXPECT_EQ(s.at("title"), "AI 短视频 1");
  EXPECT_EQ(s.at("hook"), "AI 短视频 1");
  EXPECT_EQ(s.at("assetId"), "v1");
  EXPECT_EQ(s.at("captionFocus"), bj::parse(R"(["AI 短视频 1"])"));
  EXPECT_TRUE(s.at("hookEvidence").is_null());
  EXPECT_EQ(s.at("segments").at(0).at("text"), "AI 短视频 1");
  // The order is part of the expectation: text fields first, then the short's asset, the segments,
  // and the caption focus last. Moving a check inside the first pass changes this list.
  EXPECT_EQ(warnings(s), (std::vector<std::string>{
                             "missing_title_repaired", "missing_hook_repaired",
                             "missing_reason_repaired", "invalid_asset_repaired",
                             "segment_1_asset_repaired", "caption_focus_repaired"}));
  // Every other member of the model's short is dropped.
  EXPECT_EQ(s.as_object().size(), 9u);
}

// Exactly 48 characters pass untouched; with 49 the first 48 stay and an ellipsis is added, so a
// trimmed title is 49 characters long.
TEST(PlanRepair, TitlesAreCutAtFortyEightCharacters) {
  const std::string kept(48, 't');
  EXPECT_EQ(repaired_one(R"({"title":")" + kept + R"(","segments":[{}]})").at("title"), bj::value(kept));
  const bj::value cut = repaired_one(R"({"title":")" + kept + R"(u","segments":[{}]})");
  EXPECT_EQ(cut.at("title"), bj::value(kept + "…"));
  // The trim is recorded third, after the codes for the hook and reason this short leaves out.
  EXPECT_EQ(warnings(cut)[2], "title_trimmed");
}

// An empty segments array and a segments member of another type are both rejected, but with
// different notes. The notes count by position in the model's list, so B and C are 2 and 3
// although D ends up second in the result.
TEST(PlanRepair, RejectedShortsAreNotedAndLaterOnesRenumbered) {
  auto out = rebuild_transcript_shorts(
      {bj::parse(R"({"title":"A","segments":[{}]})"), bj::parse(R"({"title":"B","segments":[]})"),
       bj::parse(R"({"title":"C","segments":{}})"), bj::parse(R"({"title":"D","segments":[{}]})")},
      kRequest);
  ASSERT_TRUE(out);
  // Fatal on a mismatch, because the next line indexes the vector without a bounds check.
  ASSERT_EQ(out->shorts.size(), 2u);
  EXPECT_EQ(out->shorts[1].at("title"), "D");
  EXPECT_EQ(out->notes, (std::vector<std::string>{"short 2 rejected: segments 不能为空",
                                                  "short 3 rejected: 缺少 segments 数组"}));
  // When no short survives, the call fails as a whole, and the rejection notes are carried in the
  // error text since there is no result to hold them.
  auto none = repair_transcript_plan_shorts({bj::parse(R"({"segments":[]})")}, kRequest);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "transcriptPlan.shorts 全部未通过验证: short 1 rejected: segments 不能为空");
  // The empty short would be rejected too, yet the error is about the request: the assets are
  // checked before the shorts. An asset without an id does not count as usable, and below,
  // "assets" that is no array is reported as missing.
  EXPECT_EQ(repair_transcript_plan_shorts({bj::object{}}, bj::parse(R"({"assets":[{"kind":"video"}]})"))
                .error(),
            "原始请求缺少可用素材 id");
  EXPECT_EQ(repair_transcript_plan_shorts({bj::object{}}, bj::parse(R"({"assets":{}})")).error(),
            "原始请求缺少 assets");
}

TEST(PlanRepair, AKnownCandidateGivesAssetAndTimesButNotTheText) {
  const bj::value request = bj::parse(R"({"prompt":"cut","assets":[{"id":"v1","kind":"video"},
    {"id":"v2","kind":"video","metadata":{"transcript":{"segments":[
      {"startMs":4000,"endMs":9000,"text":"The 3 best tips for 2027 and beyond, really."}]}}}]})");
  const auto& metadata = request.at("assets").at(1).at("metadata");
  // Built from the same asset id, metadata and prompt as the request holds, so the candidate id is
  // one the repair can recognise when it looks through that request.
  const auto candidates =
      transcript_window_candidates("v2", metadata, asset_transcript_segments(metadata), "cut");
  // Calling `front` on an empty vector is undefined, so the test has to stop here if no window was
  // found.
  ASSERT_FALSE(candidates.empty());
  const TranscriptCandidate& c = candidates.front();
  // The first segment contradicts the candidate on asset, start and end and has its own text; the
  // second gives nothing but the id. The id is pasted into raw JSON, so it must hold no character
  // that needs escaping.
  const bj::value s = repaired_one(R"({"title":"T","segments":[{"candidateId":")" +
                                       c.candidate_id +
                                       R"(","assetId":"v1","startMs":1,"endMs":99999,"text":"own"},)"
                                       R"({"candidateId":")" + c.candidate_id + R"("}]})",
                                   request);
  const bj::value& first = s.at("segments").at(0);
  EXPECT_EQ(first.at("assetId"), bj::value(c.asset_id));
  EXPECT_EQ(first.at("startMs").to_number<double>(), c.start);
  EXPECT_EQ(first.at("endMs").to_number<double>(), c.end);
  // The model's wording wins over the candidate's; the candidate's text is a fallback, as the
  // second segment shows below.
  EXPECT_EQ(first.at("text"), "own");
  EXPECT_EQ(first.at("candidateId"), bj::value(c.candidate_id));
  EXPECT_EQ(s.at("segments").at(1).at("text"), bj::value(c.text));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

// One asset "A" whose transcript is a timed word a second for `seconds`, each ending a
// sentence, with the given topic starts, and the minimum and maximum a short may last.
bj::value footage(int seconds, std::string topics, std::string limits) {
  bj::array words;
  for (int i = 0; i < seconds; ++i) {
    // Word i runs from i*1000 to i*1000+900, which leaves a 100 ms pause. A cut 50 ms before the
    // next word therefore ends in 950: an end at 20,000 becomes 19,950 in the tests below.
    words.emplace_back(bj::object{{"text", "w" + std::to_string(i) + "."}, {"startMs", i * 1000},
                                  {"endMs", i * 1000 + 900}});
  }
  // Both arguments are raw JSON: `topics` is an array of milliseconds, and `limits` is one or more
  // members without braces. `limits` must not be empty, since a comma stands before it.
  bj::value request = bj::parse(R"({"prompt":"cut","assets":[{"id":"A","kind":"video"}],)"
                                R"("topicStarts":{"A":)" + topics + "}," + limits + "}");
  request.at("assets").at(0).as_object()["metadata"] = bj::object{
      {"transcript", {{"segments", bj::array{bj::object{{"startMs", 0},
                                                        {"endMs", seconds * 1000},
                                                        {"words", std::move(words)}}}}}}};
  return request;
}

bj::value on_a(std::vector<std::pair<int, int>> spans) {
  bj::array segments;
  for (auto [s, e] : spans) {
    segments.emplace_back(bj::object{{"assetId", "A"}, {"startMs", s}, {"endMs", e}, {"text", "t"}});
  }
  // Titles differ, so no pair reads as one topic.
  static int made = 0;
  // The counter runs on across every test in the process, so a title depends on which tests ran
  // before. Tests using this helper must not expect a particular title.
  return bj::object{{"title", "T" + std::to_string(made++)}, {"hook", "H"}, {"reason", "R"},
                    {"captionFocus", bj::array{"f"}}, {"segments", std::move(segments)}};
}

std::vector<std::pair<double, double>> times(const bj::value& s) {
  std::vector<std::pair<double, double>> out;
  for (const bj::value& seg : s.at("segments").as_array()) {
    out.emplace_back(seg.at("startMs").to_number<double>(), seg.at("endMs").to_number<double>());
  }
  return out;
}

using Spans = std::vector<std::pair<double, double>>;

// With a topic change at 30,000, the first topic holds 10 + 2 + 0.5 = 12.5 s of the short and the
// second 5 + 5.5 = 10.5 s, so the first wins although two of the three segments lie mostly in the
// other.
TEST(PlanRepairPasses, AShortStaysInTheTopicThatHoldsMostOfIt) {
  const bj::value request = footage(60, "[30000]", R"("minDurationSeconds":4)");
  auto out = repair_transcript_plan_shorts({on_a({{10000, 20000}, {28000, 35000}, {29500, 35000}})},
                                           request);
  ASSERT_TRUE(out) << out.error();
  // The second is clipped at the topic change; less than a second of the third lies inside.
  // Ends then land 50 ms before the next word, the sentence pass's cut.
  EXPECT_EQ(times(out->shorts[0]), (Spans{{10000, 19950}, {28000, 29950}}));
  // The ranges have to be rebuilt after the dropped segment, or they would still list three.
  EXPECT_EQ(out->shorts[0].at("sourceRanges").as_array().size(), 2u);
  EXPECT_EQ(out->notes, std::vector<std::string>{"short_1_kept_to_one_topic"});
}

// With a topic opening at 10,000, a start 3,200 ms into it moves back to the opening. One 400 ms
// in is close enough to stay, and one 10,001 ms in is too far away to be pulled back.
TEST(PlanRepairPasses, AShortStartsAtItsTopicsOpeningWithinLimits) {
  struct Case {
    int start;
    double expected;
  } cases[] = {{13200, 10000}, {10400, 10400}, {20001, 20001}};
  for (const Case& c : cases) {
    const bj::value request = footage(60, "[10000,40000]", R"("minDurationSeconds":4)");
    auto out = repair_transcript_plan_shorts({on_a({{c.start, 30000}})}, request);
    ASSERT_TRUE(out);
    EXPECT_EQ(times(out->shorts[0]).at(0).first, c.expected) << c.start;
    // A moved start leaves one note and an untouched one leaves none, so the note count doubles as
    // a check that nothing else was repaired.
    EXPECT_EQ(out->notes.size(), c.expected != c.start ? 1u : 0u) << c.start;
  }
}

TEST(PlanRepairPasses, FootageIsUsedOnceAndOverlapsAreFlagged) {
  const bj::value request = footage(60, "[]", R"("minDurationSeconds":4)");
  auto out = repair_transcript_plan_shorts(
      {on_a({{0, 10000}}), on_a({{5000, 15000}, {40000, 50000}}), on_a({{7000, 17000}})}, request);
  ASSERT_TRUE(out);
  // The first segment shares 5,000 to 10,000 with short 1 and is dropped whole, not clipped to its
  // unused half. That is possible because a second segment remains.
  EXPECT_EQ(times(out->shorts[1]), (Spans{{40000, 49950}}));
  // Only reused footage: the short keeps its first segment, and shares 30 % with short 1.
  EXPECT_EQ(times(out->shorts[2]), (Spans{{7000, 16950}}));
  // Short 3 gets the repair code even though it keeps its footage. It shares 7,000 to 10,000 with
  // short 1, 3 s of 10. It is not paired with short 2, whose overlapping segment is gone by then,
  // so the pair check has to follow the removal.
  EXPECT_EQ(out->notes, (std::vector<std::string>{"short_2_overlap_with_previous_repaired",
                                                  "short_3_overlap_with_previous_repaired",
                                                  "short_1_3_overlap_over_20_percent"}));
  // No transcript text here, so the hooks stay unverified.
  EXPECT_EQ(warnings(out->shorts[0]), (std::vector<std::string>{"short_1_3_overlap_over_20_percent",
                                                                "hook_evidence_unavailable"}));
}

// The 4 s short takes in the words w14 to w17 to approach its 8 s minimum. The sentence cut then
// leaves 7,950 ms, 50 ms under, and this raises no note.
TEST(PlanRepairPasses, ShortShortsGrowOrAreReportedUnresolved) {
  const bj::value grows = footage(60, "[]", R"("minDurationSeconds":8)");
  auto out = repair_transcript_plan_shorts({on_a({{10000, 14000}})}, grows);
  ASSERT_TRUE(out);
  EXPECT_EQ(times(out->shorts[0]), (Spans{{10000, 17950}}));
  // Successful lengthening is recorded on the short alone; the notes stay empty.
  EXPECT_EQ(warnings(out->shorts[0]).at(0), "extended_with_adjacent_speech");
  EXPECT_TRUE(out->notes.empty());

  bj::value boxed = footage(5, "[]", R"("minDurationSeconds":8)");
  // The segment already covers the asset from end to end, so there is nothing to grow into. The
  // short is kept at 5 s and reported, not rejected.
  boxed.at("assets").at(0).as_object()["durationMs"] = 5000;
  auto stuck = repair_transcript_plan_shorts({on_a({{0, 5000}})}, boxed);
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->notes,
            std::vector<std::string>{"short_1_duration_under_min_after_overlap_unresolved"});
}

TEST(PlanRepairPasses, LongShortsAreTrimmedWithinTheMaximum) {
  // No transcript words: a cut lands on the budget itself.
  const bj::value request = bj::parse(
      R"({"prompt":"cut","assets":[{"id":"A","kind":"video"}],"minDurationSeconds":4,"maxDurationSeconds":20})");
  // The first two segments use 19 s of the 20 s maximum, so the third keeps its first second,
  // 40,000 to 41,000.
  auto cut = repair_transcript_plan_shorts(
      {on_a({{0, 12000}, {20000, 27000}, {40000, 46000}})}, request);
  ASSERT_TRUE(cut);
  EXPECT_EQ(times(cut->shorts[0]), (Spans{{0, 12000}, {20000, 27000}, {40000, 41000}}));
  EXPECT_EQ(cut->notes, std::vector<std::string>{"short_1_duration_over_max_trimmed"});
  // Here the first two use 19.5 s. The half second left is too little for a segment, so the third
  // is dropped instead of cut.
  auto dropped = repair_transcript_plan_shorts(
      {on_a({{0, 12000}, {20000, 27500}, {40000, 46000}})}, request);
  EXPECT_EQ(times(dropped->shorts[0]), (Spans{{0, 12000}, {20000, 27500}}));

  // With words the cut stands on the last boundary before the budget and says which: in this
  // transcript every word ends a sentence.
  bj::value spoken = footage(60, "[]", R"("minDurationSeconds":4,"maxDurationSeconds":20)");
  auto at_word = repair_transcript_plan_shorts({on_a({{0, 30000}})}, spoken);
  ASSERT_TRUE(at_word);
  EXPECT_EQ(at_word->notes, (std::vector<std::string>{"short_1_max_duration_trimmed_at_sentence",
                                                      "short_1_duration_over_max_trimmed"}));
  // The last word to end within the budget is w19, at 19,900. The two bounds accept a cut at that
  // word's end or in the pause after it.
  EXPECT_LE(times(at_word->shorts[0]).at(0).second, 20000);
  EXPECT_GE(times(at_word->shorts[0]).at(0).second, 19000);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

// One asset whose transcript says `said` from 0 to 10 s.
bj::value saying(std::string said) {
  bj::value request = bj::parse(R"({"prompt":"cut","minDurationSeconds":4,
    "assets":[{"id":"A","kind":"video","metadata":{"transcript":{"segments":[{"startMs":0,"endMs":10000}]}}},
              {"id":"B","kind":"video"}]})");
  // The text is set as a value after parsing, so `said` may hold quotes or backslashes without
  // breaking the JSON. The segment has no word timings, and asset B has no transcript at all.
  request.at("assets").at(0).at("metadata").at("transcript").at("segments").at(0).as_object()["text"] =
      said;
  return request;
}

bj::value hooked(std::string title, std::string hook, std::optional<std::string> evidence,
                 std::string asset = "A") {
  bj::object s{{"title", title}, {"hook", hook}, {"reason", "r"},
               {"captionFocus", bj::array{"f"}},
               {"segments", bj::array{bj::object{{"assetId", asset}, {"startMs", 0}, {"endMs", 8000}}}}};
  // Without a value the member is left out entirely, which differs from sending an empty string.
  // The 8 s segment lies inside what `saying` covers and is above its 4 s minimum, so the length
  // passes have nothing to do.
  if (evidence) s["hookEvidence"] = *evidence;
  return s;
}

// In order: evidence as short as "ok" counts as missing; a quote absent from the transcript is not
// found; full-width letters, case and commas are ignored, so the third is accepted; a real quote
// does not help a hook about something else; and a 3 nobody said fails a hook that otherwise
// matches.
TEST(HookCheck, VerdictsAndReplacements) {
  const std::string said = "Sales grew a lot this year. We hired many new people to keep up!";
  struct Case {
    bj::value short_value;
    const char* source;
    const char* reason;  // empty: the hook stays
  } cases[] = {
      {hooked("Sales", "Sales grew a lot", "ok"), "transcript", "evidence_missing"},
      {hooked("Sales", "Sales grew a lot", "we never said this at all"), "transcript",
       "evidence_not_found"},
      {hooked("Sales", "Sales grew a lot", "ＳＡＬＥＳ grew, a LOT"), "model", ""},
      {hooked("Sales", "Pizza ovens matter", "Sales grew a lot"), "transcript", "unrelated"},
      {hooked("Sales", "Sales grew 3 times a lot", "Sales grew a lot"), "transcript",
       "unsupported_number"},
  };
  for (Case& c : cases) {
    auto out = repair_transcript_plan_shorts({c.short_value}, saying(said));
    ASSERT_TRUE(out);
    const bj::value& s = out->shorts[0];
    EXPECT_EQ(s.at("hookSource"), c.source) << c.short_value;
    if (*c.reason) {
      EXPECT_EQ(s.at("rejectedHookReason"), c.reason) << c.short_value;
      EXPECT_EQ(s.at("rejectedHook"), c.short_value.at("hook"));
      EXPECT_NE(s.at("hook"), c.short_value.at("hook"));
      // The replacement evidence must be a literal piece of the transcript. This search compares
      // bytes, so a normalised form would not pass.
      EXPECT_NE(said.find(std::string(s.at("hookEvidence").as_string())), std::string::npos);
      // The verdict is appended to the note after a colon, so the whole string is not a fixed
      // code.
      EXPECT_EQ(out->notes.back(), std::string("short_1_hook_unsupported_replaced:") + c.reason);
    } else {
      EXPECT_EQ(s.at("hook"), c.short_value.at("hook"));
      EXPECT_TRUE(out->notes.empty());
    }
  }
}

// The hook passes its check and can stand in for the title, whose 5 appears nowhere in the
// transcript. The old title is kept in "rejectedTitle" so the change can be traced.
TEST(HookCheck, TitlesWithNumbersNobodySaidTakeTheHook) {
  auto out = repair_transcript_plan_shorts(
      {hooked("5 tips for growing sales", "Sales grew a lot", "Sales grew a lot")},
      saying("Sales grew a lot this year, really a lot."));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->shorts[0].at("rejectedTitle"), "5 tips for growing sales");
  EXPECT_EQ(out->shorts[0].at("title"), "Sales grew a lot");
  EXPECT_EQ(out->notes, std::vector<std::string>{"short_1_title_unsupported_number_replaced"});
}

// Asset B has nothing to compare with, so the 3 in the title is left alone, unlike the 5 above.
// Lack of a transcript is a warning on the short, not a note and not a reason to replace text.
TEST(HookCheck, NoTranscriptLeavesTheHookUnverified) {
  auto out = repair_transcript_plan_shorts({hooked("3 wins", "Big news", std::nullopt, "B")},
                                           saying("whatever"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->shorts[0].at("hookSource"), "unverified");
  EXPECT_EQ(out->shorts[0].at("title"), "3 wins");
  EXPECT_EQ(warnings(out->shorts[0]), std::vector<std::string>{"hook_evidence_unavailable"});
  EXPECT_TRUE(out->notes.empty());
}

TEST(HookCheck, ShortsNamingTheSameTopicAreFlaggedPairwise) {
  const std::string title = "The secret of good bread, part ";
  std::vector<bj::value> shorts;
  for (int i = 0; i < 3; ++i) {
    bj::value s = hooked(title + std::to_string(i), "h", std::nullopt, "B");
    // The spans are 8 s long with 2 s between them, so no footage is shared and the notes can come
    // from the titles alone.
    s.at("segments").at(0).as_object()["startMs"] = i * 10000;
    s.at("segments").at(0).as_object()["endMs"] = i * 10000 + 8000;
    shorts.push_back(std::move(s));
  }
  auto out = repair_transcript_plan_shorts(shorts, saying("x"));
  ASSERT_TRUE(out);
  // The third title is as close to the first as to the second, yet it is reported once, against
  // the second.
  EXPECT_EQ(out->notes, (std::vector<std::string>{"short_2_duplicates_topic_with_short_1",
                                                  "short_3_duplicates_topic_with_short_2"}));
  // The code for a pair goes on both of its shorts, so the middle one carries two. The hook code
  // stands before them because the topic comparison runs after the hook check.
  EXPECT_EQ(warnings(out->shorts[1]),
            (std::vector<std::string>{"hook_evidence_unavailable",
                                      "short_2_duplicates_topic_with_short_1",
                                      "short_3_duplicates_topic_with_short_2"}));
}

TEST(HookText, MatchFormsAndCandidateLines) {
  // Full-width letters and digits fold to ASCII, case is lowered, and spaces and punctuation of
  // both widths vanish, so differently typed quotes compare equal.
  EXPECT_EQ(normalize_for_match("ＡＢＣ，Hello World！１２"), "abchelloworld12");
  // Lines that are too short are dropped: "Short one" goes, while nine Chinese characters with
  // their mark stay. The Chinese full stop ends a line without a space after it.
  EXPECT_EQ(hook_candidate_lines("Short one. This line has words! 这是一个很长的句子。好的。\nok"),
            (std::vector<std::string>{"This line has words!", "这是一个很长的句子。"}));
  // A full stop before a space separates and is dropped; the other marks stay with their line.
  EXPECT_EQ(hook_candidate_lines("Sales grew fast. We hired people! More came v1.2 later"),
            (std::vector<std::string>{"Sales grew fast", "We hired people!",
                                      "More came v1.2 later"}));
  // The 14-character line is chosen over the 16-character one although it comes second, so the
  // choice is not simply the first line.
  EXPECT_EQ(best_hook_line({"alpha beta gamma", "alpha beta gam"}), "alpha beta gam");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

// Words of asset "A": each (text, start, end); one transcript segment holds them all.
bj::value spoken(const std::vector<std::tuple<std::string, int, int>>& words, std::string limits) {
  bj::array list;
  for (const auto& [text, start, end] : words) {
    list.emplace_back(bj::object{{"text", text}, {"startMs", start}, {"endMs", end}});
  }
  // `limits` is pasted in as JSON members without braces, as in `footage`. The transcript segment
  // set below runs to 100,000 ms, past the last word of these tests.
  bj::value request = bj::parse(R"({"prompt":"cut","assets":[{"id":"A","kind":"video"}],)" + limits + "}");
  request.at("assets").at(0).as_object()["metadata"] = bj::object{
      {"transcript", {{"segments", bj::array{bj::object{{"startMs", 0}, {"endMs", 100000},
                                                        {"words", std::move(list)}}}}}}};
  return request;
}

// Short words a second apart with 100 ms between them, so nothing but punctuation ends a thought.
std::vector<std::tuple<std::string, int, int>> steady(int from, int to, int period_every = 0) {
  std::vector<std::tuple<std::string, int, int>> out;
  for (int i = from; i < to; ++i) {
    // Testing for zero first also keeps the remainder from dividing by zero. With 5, the words w4,
    // w9, w14 and so on get the full stop.
    const bool period = period_every > 0 && (i + 1) % period_every == 0;
    // Starts are 500 ms apart and each word lasts 400 ms: w12 runs from 6,000 to 6,400. The times
    // expected below are worked out from this.
    out.emplace_back("w" + std::to_string(i) + (period ? "." : ""), i * 500, i * 500 + 400);
  }
  return out;
}

// A gap of 800 ms is closed and one of 1,001 ms is kept, so the limit lies between them. Merging
// joins the two texts with a space.
TEST(SentenceSnapping, TouchingSegmentsMergeAndGapsStayApart) {
  const bj::value request = spoken(steady(0, 100), R"("minDurationSeconds":4,"maxDurationSeconds":200)");
  auto merged = repair_transcript_plan_shorts({on_a({{1000, 6000}, {6800, 12000}})}, request);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->shorts[0].at("segments").as_array().size(), 1u);
  EXPECT_EQ(merged->shorts[0].at("segments").at(0).at("text"), "t t");
  auto apart = repair_transcript_plan_shorts({on_a({{1000, 6000}, {7001, 12000}})}, request);
  EXPECT_EQ(apart->shorts[0].at("segments").as_array().size(), 2u);
}

TEST(SentenceSnapping, StartsMoveToTheirSentenceAndEndsToTheNextBoundary) {
  // Sentences end after every fifth word (w4., w9., ...): word k runs k*500 .. k*500+400.
  const bj::value request = spoken(steady(0, 100, 5), R"("minDurationSeconds":4,"maxDurationSeconds":200)");
  // Start inside the sentence w10..w14 (w12 at 6,000), end 600 ms before w19.'s end (9,900).
  auto out = repair_transcript_plan_shorts({on_a({{6000, 9300}})}, request);
  ASSERT_TRUE(out);
  // `times` returns a temporary, so the pair is copied here; a plain reference into it would
  // dangle.
  const auto t = times(out->shorts[0]).at(0);
  EXPECT_EQ(t.first, 4900);    // 150 ms before w10, never before w9.'s end (4,900)
  EXPECT_EQ(t.second, 9950);   // w19.'s end and the pause to 50 ms before w20
  EXPECT_EQ(out->shorts[0].at("boundary"), "sentence");

  // A long silence at the head: the start comes to 400 ms before the first word.
  const bj::value quiet = spoken({{"a", 5000, 5400}, {"b", 5500, 5900}, {"c.", 6000, 6400},
                                  {"d", 6500, 6900}},
                                 R"("minDurationSeconds":1,"maxDurationSeconds":200)");
  // The start lies 3 s before any speech, so here it moves later, not earlier: 5,000 - 400 =
  // 4,600.
  auto late = repair_transcript_plan_shorts({on_a({{2000, 6400}})}, quiet);
  EXPECT_EQ(times(late->shorts[0]).at(0).first, 4600);
}

TEST(SentenceSnapping, StartsLookBackAtMostFourSeconds) {
  // No punctuation: only the first word opens anything, so a start moves only when that word
  // lies within 4 s before it.
  const bj::value request = spoken(steady(0, 100), R"("minDurationSeconds":4,"maxDurationSeconds":200)");
  // From 6,100 the first word at 0 is 6,100 ms back, out of reach, and the start stays even though
  // it falls inside w12. From 3,100 it is within reach, and the lead before the word cannot go
  // below 0.
  struct Case {
    double start, expected;
  } cases[] = {{6100, 6100}, {3100, 0}};
  for (const Case& c : cases) {
    auto out = repair_transcript_plan_shorts({on_a({{c.start, c.start + 6000}})}, request);
    ASSERT_TRUE(out);
    EXPECT_EQ(times(out->shorts[0]).at(0).first, c.expected) << c.start;
  }
}

TEST(SentenceSnapping, ASegmentThatWouldFallUnderASecondKeepsItsTimes) {
  const bj::value request = spoken(steady(0, 100), R"("minDurationSeconds":4,"maxDurationSeconds":200)");
  // The first segment alone meets the 4 s minimum, so the lengthening pass has no reason to touch
  // the 650 ms one.
  auto out = repair_transcript_plan_shorts({on_a({{0, 5000}, {20050, 20700}})}, request);
  ASSERT_TRUE(out);
  // The nearest word end after 20,700 is 20,900, a cut at 20,950: under a second from 20,050.
  EXPECT_EQ(times(out->shorts[0]).at(1), (std::pair<double, double>{20050, 20700}));
}

TEST(SentenceSnapping, OnlyWordBoundariesGiveTheWeakestCode) {
  const bj::value request = spoken(steady(0, 100), R"("minDurationSeconds":4,"maxDurationSeconds":200)");
  auto out = repair_transcript_plan_shorts({on_a({{0, 5200}})}, request);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->shorts[0].at("boundary"), "word");
  EXPECT_EQ(out->notes, std::vector<std::string>{"short_1_end_not_on_sentence"});
  // The end at 5,200 falls inside w10. That word's end is 200 ms away and w9's, at 4,900, is 300
  // ms away, so the cut goes forward and lands halfway into the pause before w11.
  EXPECT_EQ(times(out->shorts[0]).at(0).second, 5450);  // w10 ends at 5,400, closest to 5,200
}

TEST(SentenceSnapping, NoWordsLeaveSegmentsAlone) {
  const bj::value request = bj::parse(
      R"({"prompt":"cut","assets":[{"id":"A","kind":"video"}],"minDurationSeconds":4})");
  // The same spans merge in the first test of this group. Without words, even the 800 ms gap stays
  // and no "boundary" is written, so readers of a short must allow for that member being absent.
  auto out = repair_transcript_plan_shorts({on_a({{1000, 6000}, {6800, 12000}})}, request);
  ASSERT_TRUE(out);
  EXPECT_EQ(times(out->shorts[0]), (Spans{{1000, 6000}, {6800, 12000}}));
  EXPECT_FALSE(out->shorts[0].as_object().contains("boundary"));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
