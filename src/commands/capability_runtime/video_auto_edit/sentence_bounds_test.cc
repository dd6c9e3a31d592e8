// Sentence bounds, timing operations and adjacent fill, from their edge-case tables.
#include "commands/capability_runtime/video_auto_edit/sentence_bounds.h"

#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "commands/capability_runtime/video_auto_edit/adjacent_fill.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a word that counts as timed. The defaults give it no boundary strength, so a test names
// only the strengths it needs.
TranscriptWord word(double start, double end, std::uint8_t strength = 0, bool connector = false) {
  return TranscriptWord{"w", start, end, true, connector, strength};
}

// The word ends at 1000. A pause of 200 ms leaves 150 after the 50 ms margin, 60 leaves 10, and 30
// leaves nothing. A pause of 2000 ms is capped at 300, as is the end of the last word. A NaN limit
// is ignored, since fmin returns its other argument.
TEST(PadCutEnd, MovesIntoThePause) {
  struct Case {
    double next_start;  // NaN: the word is the last one
    double limit;
    double expected;
  };
  const double nan = std::nan("");
  const std::vector<Case> cases = {{1200, kInf, 1150}, {1060, kInf, 1010}, {1030, kInf, 1000},
                                   {3000, kInf, 1300}, {nan, kInf, 1300},  {nan, 1100, 1100},
                                   {nan, nan, 1300}};
  for (const Case& c : cases) {
    std::vector<TranscriptWord> words = {word(500, 1000)};
    // NaN is not equal even to itself, so the marker for "no next word" has to be tested with
    // isnan.
    if (!std::isnan(c.next_start)) words.push_back(word(c.next_start, c.next_start + 100));
    EXPECT_EQ(pad_cut_end(words, 0, c.limit), c.expected) << c.next_start << " " << c.limit;
  }
}

TEST(ChooseCutEnd, StrengthsThenNearestWord) {
  // Ends 8500 (sentence), 9200 (clause), 9600 (segment); the pauses after them are long.
  const std::vector<TranscriptWord> words = {word(8000, 8500, 3), word(8600, 9200, 1),
                                             word(9300, 9600, 2), word(20000, 20100)};
  // The word at 20000 is left out of the candidates. It is there only to give the third word a
  // long pause after it.
  const std::vector<std::size_t> all = {0, 1, 2};
  // The next word starts 100 ms after 8500: the cut keeps 50 ms before it.
  EXPECT_EQ(choose_cut_end(words, all, 10000, 8000, 0, kInf), (CutEnd{8550, "sentence"}));
  // With the settle floor at 8600 the sentence end at 8500 fails both rules. The segment end at
  // 9600 lies within 1000 ms of the target, and 300 ms of padding gives 9900.
  EXPECT_EQ(choose_cut_end(words, all, 10000, 8600, 0, kInf), (CutEnd{9900, "segment"}));
  // Connectors are refused even by the nearest-word search, so with nothing else to choose the
  // target comes back as it was.
  const std::vector<TranscriptWord> connectors = {word(9000, 9500, 0, true), word(9600, 9900, 0, true)};
  EXPECT_EQ(choose_cut_end(connectors, {0, 1}, 10000, 0, 0, kInf), (CutEnd{10000, "unchanged"}));
  EXPECT_EQ(choose_cut_end(words, {}, 10000, 0, 0, kInf), (CutEnd{10000, "unchanged"}));
  // The word ending at 9900 wins, and the pause up to 10000 leaves 50 ms of padding, so the end
  // reaches the limit of 9950 exactly.
  const std::vector<TranscriptWord> plain = {word(9000, 9900), word(10000, 10100), word(20000, 20100)};
  EXPECT_EQ(choose_cut_end(plain, {0, 1}, 10000, 0, 0, 9950), (CutEnd{9950, "word"}));
  // 9900 and 10100 lie equally far from the target: the earlier candidate wins.
  const std::vector<TranscriptWord> even = {word(9000, 9900), word(9950, 10100), word(20000, 20100)};
  EXPECT_EQ(choose_cut_end(even, {0, 1}, 10000, 0, 0, kInf), (CutEnd{9900, "word"}));
  // The sentence end at 8500 is chosen although stronger closeness is on offer at 9600. Its
  // padding stops at 8550, well before the budget end.
  EXPECT_EQ(choose_trim_end(words, all, 9000), (CutEnd{8550, "sentence"}));
  EXPECT_EQ(choose_trim_end(connectors, {0, 1}, 9000), (CutEnd{9000, "unchanged"}));
}

TEST(TopicStarts, MarkTheWordBefore) {
  AssetSentenceBounds bounds;
  bounds.words = {word(0, 900), word(1000, 1900), word(2000, 2900), word(3000, 3900, 0)};
  bounds.words[2].connector = true;
  // The starts are given out of order on purpose. After sorting, 5000.4 is dropped as too close to
  // 5000, while 5001.2 stays because it is measured against 5000, the last one kept.
  set_topic_starts(bounds, {1025, 3000, 0, 2031, 5000.4, 5000, 5001.2});
  EXPECT_EQ(bounds.words[0].strength, 3) << "25 ms after a word's start";
  EXPECT_EQ(bounds.words[1].strength, 0) << "31 ms away marks nothing";
  EXPECT_EQ(bounds.words[2].strength, 0) << "a connector before a start is left";
  EXPECT_EQ(bounds.topic_starts, (std::vector<double>{0, 1025, 2031, 3000, 5000, 5001.2}));
}

TEST(SnapFillStart, OpensASentenceAboveTheFloor) {
  const std::vector<TranscriptWord> words = {word(0, 900, 3), word(1000, 2400, 3),
                                             word(2500, 3900, 0), word(3990, 4400),
                                             word(4500, 4800)};
  // The word at 4500 starts too late. The one at 3990 follows a word of strength 0, so the search
  // goes back to 2500, which follows a sentence end.
  EXPECT_EQ(snap_fill_start(words, 4000, 0), 2u);
  // With the floor at 3000 the word at 3990 is still allowed but opens nothing, and the next one
  // back, at 2500, ends the search.
  EXPECT_EQ(snap_fill_start(words, 4000, 3000), std::nullopt);
}

TEST(TopicRegions, MostMaterialWinsLaterOnTies) {
  SentenceBoundsMap bounds;
  bounds["a"].topic_starts = {0, 60000};
  bounds["b"].topic_starts = {50000};
  bounds["c"].topic_starts = {10, 20};
  // For "a" the region from 0 to 60000 holds 10000 ms and the one after it 20000. The span of "b"
  // lies before its only topic start, which gives the region that is open below.
  const std::vector<SegmentSpan> used = {{"a", 10000, 20000}, {"a", 70000, 90000},
                                         {"b", 1000, 2000},   {"c", 5, 10}, {"c", 20, 25}};
  const TopicRegionMap regions = topic_region_map(bounds, used);
  EXPECT_EQ(regions.at("a"), (std::pair{60000.0, kInf}));
  EXPECT_EQ(regions.at("b"), (std::pair{-kInf, 50000.0}));
  EXPECT_EQ(regions.at("c"), (std::pair{20.0, kInf})) << "5 ms each: the later one";
  EXPECT_EQ(first_span_of_asset(used, "c"), (SegmentSpan{"c", 5, 10}));
}

TEST(SegmentTotals, ReadNumbersAndSkipTheRest) {
  // The parts are 3000, then 500 from a missing start, 0 from a missing end, nothing for the bare
  // 7, and 10 from the two strings: 3510 in all.
  const bj::array segments = bj::parse(
      R"([{"startMs":1000,"endMs":4000},{"endMs":500},{"startMs":900},7,{"startMs":"10","endMs":" 20 "}])")
                                 .as_array();
  EXPECT_EQ(segments_total_ms(std::vector<bj::value>(segments.begin(), segments.end())), 3510);
  // Negative zero equals 0 in a comparison, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(segments_total_ms({})));
  EXPECT_EQ(read_segment_span(bj::parse(R"({"assetId":" a ","startMs":1,"endMs":"2"})")),
            (SegmentSpan{"a", 1, 2}));
  EXPECT_EQ(read_segment_span(bj::parse(R"({"assetId":"a","startMs":1})")), std::nullopt);
  // An end before its start is still read as a span; putting the two in order is not the reader's
  // task. A blank or numeric id, a word in place of a number and a bare array each give none.
  for (const auto& [in, out] : std::vector<std::pair<const char*, std::optional<SegmentSpan>>>{
           {R"({"assetId":"a","startMs":"1500.5","endMs":900})", SegmentSpan{"a", 1500.5, 900}},
           {R"({"assetId":"  ","startMs":1,"endMs":2})", std::nullopt},
           {R"({"assetId":3,"startMs":1,"endMs":2})", std::nullopt},
           {R"({"assetId":"a","startMs":"soon","endMs":2})", std::nullopt},
           {R"(["a",1,2])", std::nullopt},
       }) {
    EXPECT_EQ(read_segment_span(bj::parse(in)), out) << in;
  }
  // The range that runs backwards takes 400 off the sum, unlike in segments_total_ms, where it
  // would add 0. The range without an end adds nothing.
  EXPECT_EQ(sum_source_range_durations(
                10, {bj::parse(R"({"assetId":"a","startMs":1000,"endMs":4000})"),
                     bj::parse(R"({"assetId":"b","startMs":0})"),
                     bj::parse(R"({"assetId":"c","startMs":500,"endMs":100})")}),
            10 + 3000 - 400);
  // "a" has 2.5 seconds in its metadata, which become 2500. The 0 on "z" hides the 9 in its
  // metadata, and the blank id is skipped.
  const auto durations = asset_durations(bj::parse(
      R"({"assets":[{"id":"a","metadata":{"durationSeconds":2.5}},{"id":"b","durationMs":"7"},)"
      R"({"id":"z","durationMs":0,"metadata":{"durationMs":9}},{"id":" "}]})"));
  EXPECT_EQ(durations.size(), 2u) << "a duration of 0 is none";
  EXPECT_EQ(durations.at("a"), 2500);
  EXPECT_EQ(durations.at("b"), 7);
}

TEST(TranscriptTiming, SpreadAndGrade) {
  // The weights 1 and 3 of 4 share 400 ms, so the words get 100 and 300 ms and meet at 1100.
  EXPECT_EQ(distribute_span_over_words({"a", "bcd"}, {1, 3}, 4, 1000, 1400),
            (std::vector<SpreadWord>{{"a", 1000, 1100}, {"bcd", 1100, 1400}}));
  // Marks without a letter or digit still weigh 1, but next to letters and digits a mark adds
  // nothing.
  EXPECT_EQ(word_weight("!?"), 1u);
  EXPECT_EQ(word_weight("ab1，"), 3u);
  struct Case {
    std::string text;
    bool timed, connector, segment_last;
    double duration, gap;  // NaN gap: the last word
    GradingParameters parameters;
    std::uint8_t strength;
  };
  // The two sets differ only in their third value. With it set, a 650 ms pause after a segment's
  // last word gives 2 where it otherwise gives 3.
  const GradingParameters plain{600, 600, false, {}};
  const GradingParameters punctuated{600, 600, true, {}};
  const double last = std::nan("");
  // Closing punctuation wins over the connector flag, even behind a quote mark, but a listed time
  // does not: "and" stays at 0 with 1100 in the list. A listed time raises a word when it is 20 ms
  // from the word's end and leaves it alone at 31 ms.
  const std::vector<Case> cases = {
      {"done.\u201D", false, true, false, 100, 0, plain, 3},
      {"and", true, true, false, 100, 2000, {600, 600, false, {1100}}, 0},
      {"好，", false, false, false, 100, 0, plain, 1},
      {"好，", false, false, false, 100, 0, {600, 600, false, {1120}}, 3},
      {"好，", false, false, false, 100, 0, {600, 600, false, {1131}}, 1},
      {"word", true, false, true, 100, 450, plain, 2},
      {"word", true, false, true, 100, 650, plain, 3},
      {"word", true, false, true, 100, 650, punctuated, 2},
      {"word", true, false, false, 100, last, punctuated, 1},
      {"word", false, false, false, 100, last, plain, 0},
      {"", true, false, false, 700, 0, plain, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.gap));
    // Each word ends at 1100, so the duration moves only its start and the gap sets where the next
    // word begins. Words are graded one at a time, so the rows cannot affect each other.
    GradedWord graded{TranscriptWord{c.text, 1100 - c.duration, 1100, c.timed, c.connector, 0},
                      c.segment_last, std::isnan(c.gap) ? std::nullopt : std::optional(1100 + c.gap)};
    EXPECT_EQ(grade_word_boundaries({graded}, c.parameters)[0].strength, c.strength);
  }
  const std::function<double(const int&)> score = [](const int& i) {
    return std::vector<double>{0.1, 0.4, 0.9, 0.9}[i];
  };
  // Items 2 and 3 both score 0.9 and the later one is returned. With no others to compare, the
  // first argument comes back.
  EXPECT_EQ(best_by_score(1, {2, 3}, score), 3);
  EXPECT_EQ(best_by_score(0, {}, score), 0);
}

// Fills a plan for the one known asset "A" and returns it as text, so changes to other keys would
// show as well. The reserved list begins with an empty entry, as for a segment without a readable
// span, and a named reservation is 100 ms long.
std::string filled(const std::string& segments, double wanted, const std::string& reserved_asset,
                   double reserved_start, const SentenceBoundsMap& bounds, bool* closed,
                   double duration = 30000) {
  bj::array plan = bj::parse(segments).as_array();
  std::vector<std::optional<SegmentSpan>> reserved = {std::nullopt};
  if (!reserved_asset.empty()) reserved.push_back(SegmentSpan{reserved_asset, reserved_start, reserved_start + 100});
  *closed = fill_adjacent_material(plan, wanted, reserved, {{"A", duration}}, bounds);
  return json::write(plan);
}

TEST(AdjacentFill, Table) {
  SentenceBoundsMap none;
  SentenceBoundsMap spoken;
  // In the snapping case the end reaches 30000 and 5000 ms are still wanted, so the candidate
  // start is 5000. The word at 4000 is the nearest one back that follows a sentence end, and the
  // start moves there.
  spoken["A"].words = {word(1000, 2000, 3), word(4000, 4900, 0), word(5500, 6000, 0)};
  SentenceBoundsMap topics;
  // These starts confine the span from 62000 to 88000 to its region of 30000 ms, so a wanted 40000
  // cannot be reached and the fill is not closed.
  topics["A"].topic_starts = {60000, 90000};
  struct Case {
    std::string name, segments;
    double wanted;
    std::string reserved_asset;
    double reserved_start;
    const SentenceBoundsMap* bounds;
    double duration;
    std::string expected;
    bool closed;
  };
  // Times written back by the fill are doubles, hence 25000.0, while a segment that is not filled
  // keeps its integers. Blocked neighbours reach 3000 and 2000 ms, short of the wanted 6000. A
  // shortfall of 0.4 ms still counts as closed and one of 0.6 does not.
  const std::vector<Case> cases = {
      {"already long enough: untouched", R"([{"assetId":"A","startMs":10.5,"endMs":20000.25}])", 100,
       "", 0, &none, 30000, R"([{"assetId":"A","endMs":20000.25,"startMs":10.5}])", true},
      {"the end grows", R"([{"assetId":"A","startMs":10000,"endMs":20000,"k":1}])", 15000, "", 0,
       &none, 30000, R"([{"assetId":"A","endMs":25000.0,"k":1,"startMs":10000.0}])", true},
      {"then the start, to the candidate", R"([{"assetId":"A","startMs":10000,"endMs":20000}])", 25000,
       "", 0, &none, 30000, R"([{"assetId":"A","endMs":30000.0,"startMs":5000.0}])", true},
      {"then the start, snapped to a word opening a sentence",
       R"([{"assetId":"A","startMs":10000,"endMs":20000}])", 25000, "", 0, &spoken, 30000,
       R"([{"assetId":"A","endMs":30000.0,"startMs":4000.0}])", true},
      {"neighbours block each other", R"([{"assetId":"A","startMs":0,"endMs":1000},{"assetId":"A","startMs":3000,"endMs":4000}])",
       6000, "", 0, &none, 5000,
       R"([{"assetId":"A","endMs":3000.0,"startMs":0.0},{"assetId":"A","endMs":5000.0,"startMs":3000.0}])", false},
      {"a reserved span blocks the end; the start moves instead",
       R"([{"assetId":"A","startMs":1000,"endMs":2000}])", 1500, "A", 2000, &none, 30000,
       R"([{"assetId":"A","endMs":2000.0,"startMs":500.0}])", true},
      {"the topic region bounds both ways", R"([{"assetId":"A","startMs":62000,"endMs":88000}])",
       40000, "", 0, &topics, 200000, R"([{"assetId":"A","endMs":90000.0,"startMs":60000.0}])", false},
      {"no assetId: counted, not filled", R"([{"startMs":0,"endMs":1000},{"assetId":"A","startMs":0,"endMs":1000}])",
       2000.4, "", 0, &none, 30000,
       R"([{"endMs":1000,"startMs":0},{"assetId":"A","endMs":1000.0,"startMs":0.0}])", true},
      {"0.6 ms short is not closed", R"([{"assetId":"A","startMs":0,"endMs":1000}])", 1000.6, "", 0,
       &none, 1000, R"([{"assetId":"A","endMs":1000.0,"startMs":0.0}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    // This call sets closed, so it has to come before the check of closed below.
    EXPECT_EQ(filled(c.segments, c.wanted, c.reserved_asset, c.reserved_start, *c.bounds, &closed,
                     c.duration),
              c.expected);
    EXPECT_EQ(closed, c.closed);
  }
}

TEST(SegmentIndexOrder, AssetIdThenStart) {
  // The two spans of "a" that start at 2 differ only in their end, which must not influence the
  // order. Asking in both directions shows that neither comes first, as a sort requires of equal
  // elements.
  const std::vector<std::optional<SegmentSpan>> spans = {
      SegmentSpan{"b", 0, 1}, SegmentSpan{"a", 9, 10}, SegmentSpan{"a", 2, 3},
      SegmentSpan{"B", 5, 6}, SegmentSpan{"a", 2, 8},
  };
  const struct {
    std::size_t i, j;
    bool before;
  } cases[] = {
      {1, 0, true},   // the asset id decides before the start
      {0, 1, false},
      {2, 1, true},   // same asset: the earlier start
      {3, 0, true},   // "B" sorts before "b" in byte order
      {2, 4, false},  // equal keys: neither comes first
      {4, 2, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segment_index_order(spans, c.i, c.j), c.before) << c.i << " vs " << c.j;
  }
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
