// Transcript candidate windows and the JSON projections, from their edge cases.
#include "commands/capability_runtime/video_auto_edit/candidates.h"

#include <cmath>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

// Builds segments that follow each other without gaps, so a run of n spans n times the length.
// Index equals position here, which makes the expected window ids easy to read. Each text ends in
// a digit and so earns the number signal.
std::vector<TranscriptSegment> even(std::size_t count, double length_ms) {
  std::vector<TranscriptSegment> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"words " + std::to_string(i), i, i * length_ms, (i + 1) * length_ms});
  }
  return out;
}

// Window ids join two indexes with '-', as in "a:0-7", while a single segment has "a:0". This
// works only with asset ids that have no '-' themselves. Sorting makes the result independent of
// rank.
std::vector<std::string> window_ids(const std::vector<TranscriptCandidate>& candidates) {
  std::vector<std::string> ids;
  for (const auto& c : candidates) {
    if (c.candidate_id.find('-') != std::string::npos) ids.push_back(c.candidate_id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(TranscriptCandidates, Windows) {
  // Two segments are fewer than the three needed before windows are tried.
  EXPECT_TRUE(
      window_ids(transcript_window_candidates("a", bj::object{}, even(2, 5000), "")).empty());
  // 5 s segments: the window from 0 reaches 40 s at segment 7; the next starts at segment 3.
  const auto five = transcript_window_candidates("a", bj::object{}, even(12, 5000), "");
  EXPECT_EQ(window_ids(five), (std::vector<std::string>{"a:0-7", "a:3-10", "a:6-11", "a:9-11"}));
  // Twelve single segments plus the four windows.
  EXPECT_EQ(five.size(), 16u);
  // The nine-segment limit stops these windows at 9 s, short of the 12 s minimum.
  EXPECT_TRUE(
      window_ids(transcript_window_candidates("a", bj::object{}, even(10, 1000), "")).empty());
  // 12 s and 45 s survive; 11.9 s does not.
  EXPECT_EQ(window_ids(transcript_window_candidates("a", bj::object{}, even(3, 4000), "")),
            (std::vector<std::string>{"a:0-2"}));
  // Three times 3966.67 ms is about 11.9 s, just under the minimum.
  EXPECT_TRUE(
      window_ids(transcript_window_candidates("a", bj::object{}, even(3, 3966.67), "")).empty());
  // Two segments reach only 30 s, so the third is added and the span is exactly 45 s, the longest
  // allowed.
  EXPECT_EQ(window_ids(transcript_window_candidates("a", bj::object{}, even(3, 15000), "")),
            (std::vector<std::string>{"a:0-2"}));
  EXPECT_TRUE(
      window_ids(transcript_window_candidates("a", bj::object{}, even(3, 15033.34), "")).empty())
      << "45.1 s is too long";
}

// A window without text signals scores its length, the window bonus, the long-fit bonus and its
// visual sample, and carries the sample's tags and warnings.
TEST(TranscriptCandidates, WindowScoreAndVisualSample) {
  // Indexes start at 4 to differ from the positions, so the id "clip:4-6" shows that ids are built
  // from the index. The 21 s span also passes the 20 s mark for the long-fit bonus.
  const std::vector<TranscriptSegment> segments = {
      {"aa", 4, 0, 7000}, {"bb", 5, 7000, 14000}, {"cc", 6, 14000, 21000}};
  // The soft focus warning lowers the sample from 0.75 to 0.5, which is the value expected in the
  // signal and the score below.
  const bj::value metadata =
      bj::parse(R"({"visualAnalysis":{"frames":[{"timeSeconds":0,"score":0.75,"tags":["face"],)"
                R"("warnings":["soft focus"]}]}})");
  const auto all = transcript_window_candidates("clip", metadata, segments, "");
  const auto window = std::find_if(all.begin(), all.end(),
                                   [](const auto& c) { return c.candidate_id == "clip:4-6"; });
  ASSERT_NE(window, all.end());
  EXPECT_EQ(window->signals, (std::vector<std::string>{"density", "window", "continuous-context",
                                                       "short-duration-window-fit", "visual:0.5",
                                                       "visual-warning"}));
  // The joined text has 8 characters, so the base is 8/24. Adding 8 for a window, 4 for 20 s or
  // more and 2.5 for the visual, less 1.25 for the warning, gives about 13.58.
  EXPECT_DOUBLE_EQ(window->score, 8.0 / 24 + 8 + 4 + 5 * 0.5 - 1.25);
  EXPECT_EQ(window->text, "aa bb cc");
  EXPECT_EQ(window->index, 4u);
  EXPECT_EQ(window->start, 0);
  EXPECT_EQ(window->end, 21000);
  EXPECT_EQ(window->visual_score, 0.5);
  EXPECT_EQ(window->visual_tags, std::vector<std::string>{"face"});
  EXPECT_EQ(window->visual_warnings, std::vector<std::string>{"soft focus"});
  EXPECT_EQ(all.front().candidate_id, "clip:4-6") << "the window outranks its single segments";
}

TEST(TranscriptCandidates, Signals) {
  std::vector<TranscriptSegment> segments = {{"we talk about FOCUS", 0, 0, 6000},
                                             {"Growth matters!", 1, 6000, 12000},
                                             {"then 3 more", 2, 12000, 20000}};
  const auto all = transcript_window_candidates("a", bj::object{}, segments,
                                                "剪三条，关于成本。Focus on growth");
  const auto window =
      std::find_if(all.begin(), all.end(), [](const auto& c) { return c.candidate_id == "a:0-2"; });
  ASSERT_NE(window, all.end());
  // The prompt signal keeps the prompt's spelling, "Focus", although the text says "FOCUS".
  // "growth" counts twice, once as a prompt term and once as a marker. The Chinese terms and "on"
  // do not occur in the text and leave no signal.
  EXPECT_EQ(window->signals,
            (std::vector<std::string>{"number", "prompt:Focus", "prompt:growth", "marker:growth",
                                      "emphasis", "window", "continuous-context",
                                      "short-duration-window-fit"}));
  EXPECT_EQ(window->context_before, "we talk about FOCUS")
      << "the first window repeats its own start";
  EXPECT_EQ(window->context_after, std::nullopt);
  // The key is lowercase without spaces and ends after 18 characters, in the middle of "growth".
  EXPECT_EQ(window->topic_key, "wetalkaboutfocusgr");
}

TEST(TranscriptCandidates, RankAndCap) {
  std::vector<TranscriptCandidate> list(75);
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].candidate_id = std::to_string(i);
    // The first three tie on score, so length and start decide: 1 lasts 50, 0 and 2 last 10 each,
    // and 2 starts at 98 against 100 for 0.
    list[i].score = i < 3 ? 9 : 1;
    list[i].start = static_cast<double>(100 - i);
    list[i].end = list[i].start + (i == 1 ? 50 : 10);
  }
  rank_transcript_candidates(list);
  EXPECT_EQ(list[0].candidate_id, "1") << "the longer one first";
  EXPECT_EQ(list[1].candidate_id, "2") << "then the earlier start";
  EXPECT_EQ(list[2].candidate_id, "0");
}

TEST(TranscriptCandidates, UnorderedScoresKeepTheirPlace) {
  std::vector<TranscriptCandidate> list(2);
  // This one lasts 10 ms against 9000 ms for the other, so a comparison that went on to duration
  // would swap them.
  list[0].candidate_id = "nan";
  list[0].score = std::nan("");
  list[0].start = 500;
  list[0].end = 510;
  list[1].candidate_id = "long";
  list[1].score = 1;
  list[1].start = 0;
  list[1].end = 9000;
  rank_transcript_candidates(list);
  EXPECT_EQ(list[0].candidate_id, "nan") << "a longer candidate does not jump an unordered score";
}

TEST(TranscriptCandidates, AtMostSixtyOfTheBestAreKept) {
  // 75 one-second segments: 75 single candidates and no window (each reach stays under 12 s).
  std::vector<TranscriptSegment> segments = even(75, 1000);
  // Segment 70 lies past the first 60 in transcript order, so it survives only because ranking
  // comes before the cut.
  segments[70].text = "the 3 important results!";
  const auto all = transcript_window_candidates("a", bj::object{}, segments, "");
  ASSERT_EQ(all.size(), 60u);
  EXPECT_EQ(all.front().candidate_id, "a:70");
  EXPECT_TRUE(window_ids(all).empty());
}

TEST(JsonProjections, Entries) {
  // Covers a numeric string for a time, text to be trimmed, an element that is no object and a
  // text one character over the limit.
  const std::vector<bj::value> segments = {
      bj::parse(R"({"assetId":" a ","startMs":"1500","text":"  hello  "})"), bj::value(1),
      bj::parse(R"({"text":")" + std::string(121, 'x') + R"("})")};
  const bj::array ranges = source_range_entries(segments);
  EXPECT_EQ(json::write(ranges[0]),
            R"({"assetId":"a","endMs":0.0,"startMs":1500.0,"text":"hello"})");
  EXPECT_EQ(json::write(ranges[1]), R"({"assetId":null,"endMs":0.0,"startMs":0.0,"text":""})");
  // The ellipsis comes on top of the 120 characters kept.
  EXPECT_EQ(ranges[2].at("text").as_string(), std::string(120, 'x') + "…");
  TranscriptCandidate c;
  c.candidate_id = "a:1";
  // 0.45 rounds up to 0.5 and 0.44 down to 0.4, while the end before the start must give a
  // duration of 0.
  c.score = 0.45;
  c.visual_score = 0.44;
  c.start = 10;
  c.end = 5;
  const bj::value entry = candidate_entries({c}).at(0);
  EXPECT_EQ(entry.at("score"), 0.5);
  EXPECT_EQ(entry.at("visualScore"), 0.4);
  EXPECT_EQ(entry.at("durationMs"), 0.0);
  // The cut covers 1000 to 3000 in the source. "w" begins before it and is clipped to its start;
  // "x" runs past it, so its end stops at 10000 + 2000.
  EXPECT_EQ(
      json::write(caption_word_entries(
          {{"w", 800, 1500, true, false, 0}, {"x", 2900, 3500, true, false, 0}}, 1000, 2000,
          10000)),
      R"([{"endMs":10500.0,"startMs":10000.0,"text":"w"},{"endMs":12000.0,"startMs":11900.0,"text":"x"}])");
  // Both lengths are treated as 0, which puts the start and end of the word at the position, 100.
  for (double length : {-5.0, std::nan("")}) {
    EXPECT_EQ(json::write(caption_word_entries({{"w", 800, 1500, true, false, 0}}, 1000, length, 100)),
              R"([{"endMs":100.0,"startMs":100.0,"text":"w"}])")
        << length;
  }
  EXPECT_EQ(*caption_line_texts({bj::value("a"), bj::parse(R"({"text":" b "})")}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(caption_line_texts({bj::parse(R"({"label":"x"})")}).error(), "line without text");
  EXPECT_EQ(caption_line_texts({bj::value(3)}).error(), "line is not text");
  // Non-object operations are passed over and the type is trimmed before comparing; the next check
  // shows that a longer type with the same beginning does not match.
  EXPECT_TRUE(has_export_intent_op({bj::value(1), bj::parse(R"({"type":" set-export-intent "})")}));
  EXPECT_FALSE(has_export_intent_op({bj::parse(R"({"type":"set-export-intent-v2"})")}));
  bj::value short_entry = bj::object{};
  attach_segments(short_entry, bj::array{segments[0]});
  EXPECT_EQ(short_entry.at("sourceRanges").as_array().size(), 1u);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
