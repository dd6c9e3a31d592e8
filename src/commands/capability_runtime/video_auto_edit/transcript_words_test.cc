// Transcript words read from item metadata: where the segments are found, word timings against
// text spread over the span, connective words, and the punctuation and pause evidence.
#include "commands/capability_runtime/video_auto_edit/transcript_words.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

std::vector<TranscriptWord> read(std::string_view metadata, std::vector<double> known = {}) {
  return read_transcript_segments(bj::parse(metadata), known);
}

std::string texts(const std::vector<TranscriptWord>& words) {
  std::string out;
  for (const TranscriptWord& w : words) out += (out.empty() ? "" : "|") + w.text;
  return out;
}

TEST(TranscriptSegments, FirstArrayAmongTheFourPlacesWins) {
  struct Case {
    std::string_view metadata;
    std::string_view words;
  };
  const Case cases[] = {
      {R"({"transcript":{"segments":[{"text":"alpha","startMs":0,"endMs":100}]},
           "captions":[{"text":"beta","startMs":0,"endMs":100}]})",
       "alpha"},
      {R"({"ingest":{"transcript":{"segments":{}}},
           "transcript":{"segments":[{"text":"gamma","startMs":0,"endMs":100}]}})",
       "gamma"},
      {R"({"transcriptSegments":"no","captions":[{"text":"delta","startMs":0,"endMs":100}]})",
       "delta"},
      {R"({"ingest":{"transcript":{"segments":[{"text":"eps"}]}},"captions":[{"text":"x"}]})",
       "eps"},
      {R"({"note":"nothing"})", ""},
      {R"({"captions":[5,"text",{"text":"   "}]})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(read(c.metadata)), c.words) << c.metadata;
}

TEST(TranscriptSegments, WordTimingsAgainstTextSpread) {
  struct Case {
    std::string_view segment;
    std::vector<TranscriptWord> words;
  };
  const Case cases[] = {
      // No word list: the text over 0 to 1000 ms by letter count, untimed.
      {R"({"text":"hey there","startMs":0,"endMs":1000})",
       {{"hey", 0, 375, false}, {"there", 375, 1000, false}}},
      // A valid word list wins over the text.
      {R"({"text":"ignored text","startMs":0,"endMs":1000,
           "words":[{"text":"real","startMs":10,"endMs":90}]})",
       {{"real", 10, 90, true}}},
      // A reversed word is skipped; the valid one stays.
      {R"({"text":"x","words":[{"text":"bad","startMs":50,"endMs":40},
                                  {"text":"ok","startMs":"60","endMs":70}]})",
       {{"ok", 60, 70, true}}},
      // The only word reversed or incomplete: the text takes over.
      {R"({"text":"fallback","startMs":0,"endMs":80,
           "words":[{"text":"bad","startMs":50,"endMs":40},{"text":"  ","startMs":0,"endMs":9},
                    {"text":"half","startMs":0}]})",
       {{"fallback", 0, 80, false}}},
      // A word holding two tokens shares its span by letters.
      {R"({"words":[{"text":"ab  cdef","startMs":100,"endMs":400}]})",
       {{"ab", 100, 200, true}, {"cdef", 200, 400, true}}},
      // A start as a string; an end below the start is raised to it.
      {R"({"text":"late","startMs":" 1500 ","endMs":1000})", {{"late", 1500, 1500, false}}},
      // A negative start with no end is the span 0 to 0.
      {R"({"text":"early","startMs":-20})", {{"early", 0, 0, false}}},
      // Whole milliseconds, rounded down.
      {R"({"text":"a b c","startMs":0.9,"endMs":100.7})",
       {{"a", 0, 33, false}, {"b", 33, 66, false}, {"c", 66, 100, false}}},
      // Ideographs and Hangul syllables are words by themselves; marks stay with the word before.
      {R"({"text":"你好。한국","startMs":0,"endMs":400})",
       {{"你", 0, 100, false}, {"好。", 100, 200, false}, {"한", 200, 300, false},
        {"국", 300, 400, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    const auto words = read(std::string(R"({"captions":[)") + std::string(c.segment) + "]}");
    ASSERT_EQ(words.size(), c.words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text);
      EXPECT_EQ(words[i].start, c.words[i].start);
      EXPECT_EQ(words[i].end, c.words[i].end);
      EXPECT_EQ(words[i].timed, c.words[i].timed);
    }
  }
}

TEST(TranscriptSegments, ConnectiveWordsAfterNormalising) {
  struct Case {
    std::string_view word;
    bool connective;
  };
  const Case cases[] = {{"And", true}, {"so,", true}, {"但是", true}, {"don't", false},
                        {"dont", false}, {"...", false}, {"I'", false}, {"그래서!", true}};
  for (const Case& c : cases) EXPECT_EQ(is_function_word(c.word), c.connective) << c.word;
}

// n timed words of 100 ms with 10 ms gaps; `marked` of them end with ".".
std::string timed_words(std::size_t n, std::size_t marked, double gap_after_first) {
  bj::array words;
  double t = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string text = i < marked ? "w" + std::to_string(i) + "." : "w" + std::to_string(i);
    words.emplace_back(bj::object{{"text", text}, {"startMs", t}, {"endMs", t + 100}});
    t += 100 + (i == marked ? gap_after_first : 10);
  }
  return bj::serialize(bj::object{{"captions", bj::array{bj::object{{"words", words}}}}});
}

TEST(TranscriptSegments, PunctuationCountChoosesTheEvidence) {
  // The word right after the marked ones is followed by a 550 ms gap: a pause only without
  // punctuation, where the threshold is 500 ms rather than 600.
  struct Case {
    std::size_t n, marked;
    std::uint8_t after_gap;
  };
  const Case cases[] = {
      {100, 2, 0},  // punctuated: 550 < 600, no pause, not a segment end
      {100, 1, 3},  // not punctuated: a pause is a sentence end
      {240, 2, 3},  // 240 words need 3 marks
      {240, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.marked));
    const auto words = read(timed_words(c.n, c.marked, 550));
    ASSERT_EQ(words.size(), c.n);
    EXPECT_EQ(words[c.marked].strength, c.after_gap);
    EXPECT_EQ(words[0].strength, c.marked > 0 ? 3 : 0);
  }
}

TEST(TranscriptSegments, LongWordThresholdFromTheUpperMedian) {
  struct Case {
    std::string_view words;
    std::uint8_t first;  // boundary after the first (long) word
  };
  // Durations 590, 100, 200: 2.5 × 200 is below the floor, and 600 keeps 590 short.
  // Durations 400 and 1000: 2500 ms, so the 1000 ms word is no pause either.
  // With durations 100, 100, 100, 650: 650 ≥ 600 is a pause, a sentence end unpunctuated.
  const Case cases[] = {
      {R"([{"text":"x","startMs":0,"endMs":590},{"text":"k","startMs":600,"endMs":700},
           {"text":"b","startMs":710,"endMs":910}])",
       0},
      {R"([{"text":"x","startMs":0,"endMs":1000},{"text":"k","startMs":1010,"endMs":1410}])", 0},
      {R"([{"text":"x","startMs":0,"endMs":650},{"text":"k","startMs":660,"endMs":760},
           {"text":"b","startMs":770,"endMs":870},{"text":"c","startMs":880,"endMs":980}])",
       3},
  };
  for (const Case& c : cases) {
    const auto words = read(std::string(R"({"captions":[{"words":)") + std::string(c.words) + "}]}");
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0].strength, c.first) << c.words;
    // The last word's gap is endless: a pause, so a sentence end without punctuation.
    EXPECT_EQ(words.back().strength, 3) << c.words;
  }
}

TEST(TranscriptSegments, ConnectiveWordAndKnownEnds) {
  const std::string_view metadata =
      R"({"captions":[{"words":[{"text":"and","startMs":0,"endMs":100},
                                 {"text":"then.","startMs":2000,"endMs":2100},
                                 {"text":"word","startMs":2110,"endMs":2200},
                                 {"text":"more","startMs":2210,"endMs":2300}]}]})";
  const auto plain = read(metadata);
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain[0].strength, 0);  // connective before a long pause
  EXPECT_EQ(plain[1].strength, 3);  // a connective that ends with a mark
  EXPECT_EQ(plain[2].strength, 0);
  const auto known = read(metadata, {2225, 90});
  EXPECT_EQ(known[0].strength, 0);  // a known end never ends a connective word
  EXPECT_EQ(known[2].strength, 3);  // within 30 ms of 2225
}

TEST(TranscriptSegments, InterleavedSegmentsMergeByStart) {
  const auto words = read(R"({"captions":[
      {"words":[{"text":"one","startMs":0,"endMs":10},{"text":"three","startMs":200,"endMs":210}]},
      {"words":[{"text":"two","startMs":100,"endMs":110},{"text":"four","startMs":300,"endMs":310}]}]})");
  EXPECT_EQ(texts(words), "one|two|three|four");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
