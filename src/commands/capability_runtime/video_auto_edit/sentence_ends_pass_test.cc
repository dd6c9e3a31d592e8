// The sentence ends pass: clauses around the shorts, their numbering and prompt lines, the
// answer written back as per-asset time lists, and the topic start labels.
#include "commands/capability_runtime/video_auto_edit/sentence_ends_pass.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "commands/capability_runtime/video_auto_edit/transcript_words.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

// One asset whose transcript is a timed word list: each (text, start, end).
bj::value asset(std::string id, const std::vector<std::tuple<std::string, double, double>>& words) {
  // The words go into one transcript segment that runs from 0 to the last word's end; an empty
  // list gives a segment of length 0.
  bj::array list;
  for (const auto& [text, start, end] : words) {
    list.emplace_back(bj::object{{"text", text}, {"startMs", start}, {"endMs", end}});
  }
  const double end = words.empty() ? 0 : std::get<2>(words.back());
  return bj::object{{"id", id},
                    {"metadata", {{"transcript", {{"segments", bj::array{bj::object{
                                                     {"startMs", 0}, {"endMs", end},
                                                     {"words", std::move(list)}}}}}}}}};
}

// A short with one segment on one asset, which opens one window in collect_sentence_end_excerpts.
bj::value short_on(std::string id, double start, double end) {
  return bj::object{{"segments", bj::array{bj::object{{"assetId", id}, {"startMs", start},
                                                      {"endMs", end}}}}};
}

// On the far side "later," starts at 100,000, inside the window, and is taken though it ends at
// 106,000, while "gone," starts past 105,000 and is dropped.
TEST(SentenceEndExcerpts, WindowsAroundTheShortsSelectClauses) {
  // Clauses of one word each, ended by commas: 30 s to 40 s, 40 s to 41 s, ... on asset A.
  std::vector<std::tuple<std::string, double, double>> words = {
      {"early,", 30000, 40000}, {"edge,", 39000, 40000}, {"here,", 40000, 41000},
      {"later,", 100000, 106000}, {"gone,", 106000, 107000}};
  const bj::value request = bj::object{{"assets", bj::array{asset("A", words)}}};
  auto excerpts = collect_sentence_end_excerpts({short_on("A", 60000, 90000)}, request);
  ASSERT_EQ(excerpts.size(), 1u);
  ASSERT_EQ(excerpts[0].size(), 2u);
  // The window is 40,000..105,000: a clause ending exactly at 40,000 is not taken.
  std::vector<std::string> texts;
  for (const auto& c : excerpts[0]) texts.push_back(c.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"here,", "later,"}));
  // The clause keeps its own times; the window does not clip them.
  EXPECT_EQ(excerpts[0][1].start, 100000);
}

// The shorts name b first, yet a comes out first, because the windows are kept in a map ordered by
// asset id. The words "w" carry no punctuation and follow each other without a pause, so the
// 40-word limit and the end of the list are what close the clauses.
TEST(SentenceEndExcerpts, AssetsInIdOrderAndFortyWordClauses) {
  std::vector<std::tuple<std::string, double, double>> plain;
  for (int i = 0; i < 85; ++i) plain.emplace_back("w", i * 100.0, i * 100.0 + 100);
  const bj::value request =
      bj::object{{"assets", bj::array{asset("b", {{"bee.", 0, 500}}), asset("a", plain)}}};
  auto excerpts =
      collect_sentence_end_excerpts({short_on("b", 0, 500), short_on("a", 0, 8500)}, request);
  ASSERT_EQ(excerpts.size(), 2u);
  EXPECT_EQ(excerpts[0][0].asset_id, "a");
  ASSERT_EQ(excerpts[0].size(), 3u);  // 40 + 40 + 5 words
  std::string forty = "w";
  for (int i = 1; i < 40; ++i) forty += " w";
  EXPECT_EQ(excerpts[0][0].text, forty);
  EXPECT_EQ(excerpts[1][0].text, "bee.");
  EXPECT_EQ(sentence_end_clause_count(excerpts), 4u);
}

// The comma makes each word a clause of its own, 450 in total, and the window -20,000..60,000
// covers them. The 401st clause closes the open excerpt and the later ones find it empty, so no
// second excerpt appears.
TEST(SentenceEndExcerpts, StopGrowingAfterFourHundredClauses) {
  std::vector<std::tuple<std::string, double, double>> words;
  for (int i = 0; i < 450; ++i) words.emplace_back("c,", i * 100.0, i * 100.0 + 100);
  const bj::value request = bj::object{{"assets", bj::array{asset("A", words)}}};
  auto excerpts = collect_sentence_end_excerpts({short_on("A", 0, 45000)}, request);
  EXPECT_EQ(sentence_end_clause_count(excerpts), 400u);
  EXPECT_EQ(excerpts.size(), 1u);
}

// Numbers run on over the gap line, which has none. 65,432 ms shows as 1:05 and -5 ms is lifted to
// 0:00; 44.4 and 29.5 seconds round to 44 and 30.
TEST(SentenceEndPrompt, NumberedLinesWithTimesAndGaps) {
  const std::vector<SentenceEndExcerpt> excerpts = {
      {{"A", "hello world，好", 65432, 66000}, {"A", "next", -5, 10}},
      {{"B", "third", 125000, 126000}}};
  const std::string prompt = build_sentence_end_prompt(excerpts, 29.5, 44.4);
  EXPECT_NE(prompt.find("这些短视频每条大约 44 秒，至少 30 秒。"), std::string::npos);
  EXPECT_TRUE(prompt.starts_with("下面是一段视频字幕里的几处原话"));
  EXPECT_TRUE(prompt.ends_with(
      "只输出 JSON：{\"sentenceEnds\":[编号, ...], \"topicStarts\":[编号, ...]}\n\n"
      "[1] (1:05) hello world，好\n[2] (0:00) next\n……\n[3] (2:05) third\n"));
}

TEST(SentenceEndPrompt, WordsJoinWithASpaceOnlyBetweenLatinWords) {
  const bj::value request = bj::object{
      {"assets", bj::array{asset("A", {{"hello", 0, 100}, {"world", 100, 200}, {"，", 200, 210},
                                       {"好", 210, 300}})}}};
  auto excerpts = collect_sentence_end_excerpts({short_on("A", 0, 300)}, request);
  ASSERT_EQ(excerpts.size(), 1u);
  // Concatenated because the full-width comma may end a clause; the test is about spacing and
  // holds wherever the split falls.
  std::string all;
  for (const auto& c : excerpts[0]) all += c.text;
  EXPECT_EQ(all, "hello world，好");
}

// Clauses 1 to 3 belong to A, 4 and 5 to B. In the first list 1, 3 and 3 are accepted, giving 900,
// 2,900 and 2,900; 0, -1 and 99 are out of range, "2" is a string and 2.0 a double. Topic start 4
// is B's first clause and takes its start, 50,000.
TEST(SentenceEndAnswer, AcceptsWholeClauseNumbersOnly) {
  SentenceEndExcerpt a, b;
  for (int i = 0; i < 3; ++i) a.push_back({"A", "x", i * 1000.0, i * 1000.0 + 900});
  for (int i = 0; i < 2; ++i) b.push_back({"B", "y", 50000 + i * 1000.0, 50900 + i * 1000.0});
  // The old entry for Z must be gone afterwards, since the lists are replaced.
  const bj::value request = bj::parse(R"({"prompt":"p","sentenceEnds":{"Z":[1]}})");
  auto applied = apply_sentence_end_answer(
      request, {a, b},
      R"(Sure. {"sentenceEnds":[1,3,3,99,0,"2",2.0,-1],"topicStarts":[4]} done)");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->second, 3u);
  EXPECT_EQ(applied->first.at("sentenceEnds"), bj::parse(R"({"A":[900,2900,2900]})"));
  EXPECT_EQ(applied->first.at("topicStarts"), bj::parse(R"({"B":[50000]})"));
  EXPECT_EQ(applied->first.at("prompt"), "p");
  EXPECT_EQ(request.at("sentenceEnds"), bj::parse(R"({"Z":[1]})"));  // the caller's is untouched

  // In turn: no sentenceEnds, an array at the top, no JSON object, and a sentenceEnds that is not
  // an array.
  for (const char* answer : {R"({"topicStarts":[1]})", "[1,2]", "no json", R"({"sentenceEnds":{}})"}) {
    EXPECT_FALSE(apply_sentence_end_answer(request, {a}, answer)) << answer;
  }
  // A good answer still fails when the request is not an object that could take the lists.
  EXPECT_FALSE(apply_sentence_end_answer(bj::array{}, {a}, R"({"sentenceEnds":[1]})"));
}

// Ties the written lists to sentence_bounds_map: an end at 100 lifts the word that ends there from
// strength 0 to 3, and a topic start at 200 does the same for the word ending at 200. Nonzero
// strength is where collect_sentence_end_excerpts closes a clause, so a second pass splits at
// these marks.
TEST(SentenceEndAnswer, MarkedEndsBecomeAnchorsOfTheNextWordBuild) {
  const bj::value plain = bj::object{{"assets", bj::array{asset("A", {{"one", 0, 100},
                                                                      {"two", 100, 200},
                                                                      {"three", 200, 300}})}}};
  ASSERT_EQ(sentence_bounds_map(plain).at("A").words[0].strength, 0);
  bj::value marked = plain;
  marked.as_object()["sentenceEnds"] = bj::parse(R"({"A":[100]})");
  marked.as_object()["topicStarts"] = bj::parse(R"({"A":[200]})");
  const auto bounds = sentence_bounds_map(marked).at("A");
  EXPECT_EQ(bounds.words[0].strength, 3);
  EXPECT_EQ(bounds.words[1].strength, 3);  // the word before a topic start
  EXPECT_EQ(bounds.topic_starts, std::vector<double>{200});
}

// " C " lands on the key C, so its word replaces "old", and the asset with an empty id gets no
// entry; A and C remain.
TEST(SentenceBoundsMap, OnlyAssetsWithWordsEnter) {
  // A later asset of the same id without a transcript leaves the earlier words in place; one
  // with words replaces them.
  const bj::value request = bj::object{
      {"assets", bj::array{asset("A", {{"first", 0, 100}}),
                           bj::parse(R"({"id":"A","metadata":{"note":"no transcript"}})"),
                           bj::parse(R"({"id":"B","metadata":"not an object"})"),
                           asset("C", {{"old", 0, 100}}), asset(" C ", {{"new", 0, 100}}),
                           asset("", {{"nameless", 0, 100}})}}};
  const auto map = sentence_bounds_map(request);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("A").words.at(0).text, "first");
  EXPECT_EQ(map.at("C").words.at(0).text, "new");
  EXPECT_TRUE(sentence_bounds_map(bj::parse(R"({"assets":{}})")).empty());
}

// Times of both assets are merged before sorting, so b's 5,000 comes ahead of a's 125,000; the
// string is skipped.
TEST(TopicStartLabels, AllAssetsSortedAsMinutesAndSeconds) {
  EXPECT_EQ(topic_start_labels(bj::parse(R"({"topicStarts":{"a":[125000],"b":[5000,"x"]}})")),
            (std::vector<std::string>{"0:05", "2:05"}));
  // A bare list without asset ids yields no labels.
  EXPECT_TRUE(topic_start_labels(bj::parse(R"({"topicStarts":[1]})")).empty());
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
