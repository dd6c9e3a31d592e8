// Karaoke captions: words matched to their caption, their byte ranges, the cues of the
// timeline, ASS text, times and colours, the document, and its file and filter.
#include "commands/video_editor/caption_karaoke.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/atomic_file.h"

namespace nuvra::commands::video_editor {
namespace {

// Exercises the karaoke path from matching words to the finished filter, with inputs small enough
// to work out each expected offset, frame and colour by hand. The matching and cue tests take
// their animation from this helper, while the document test fills a caption itself to reach the
// drawing options directly. The parser of animation objects is covered as well, because its output
// is what the matching step receives. The last test leaves memory: it stores a document in the
// temporary folder and reads it back through the path inside the filter.
CaptionAnimation karaoke(std::vector<KaraokeWord> words) {
  CaptionAnimation a;
  a.kind = "karaoke";
  a.words = std::move(words);
  a.frames_per_grapheme = 0;
  return a;
}

TEST(KaraokeCaptions, WordsMatchTheirCaptionAndGetTheirRanges) {
  const auto both = karaoke({{"hello", 0, 10}, {"World", 10, 20}});
  // Outer spaces, the comma, the exclamation mark and the capitals must not matter, while the next
  // check leaves out a word and must be refused.
  EXPECT_TRUE(karaoke_words_for_caption(" Hello, world! ", both));
  EXPECT_FALSE(karaoke_words_for_caption("Hello, world!", karaoke({{"hello", 0, 10}})));
  EXPECT_FALSE(karaoke_words_for_caption("Hello", std::nullopt));
  // The comma and space at bytes 5 and 6 belong to neither word, and the final mark is left out
  // too.
  EXPECT_EQ(karaoke_word_ranges("Hello, world!", both.words),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {7, 12}}));
  // A word of punctuation only gets an empty range at the cursor.
  EXPECT_EQ(karaoke_word_ranges("a ! b", {{"a", 0, 1}, {"!", 1, 2}, {"b", 2, 3}}),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {4, 4}, {4, 5}}));
  EXPECT_EQ(alphanumeric_lowercase("Ünï-Cödé 42!"), "ünïcödé42");
  // Each of these characters takes three bytes, so two of them span six; a range counted in
  // characters would fail here.
  EXPECT_EQ(karaoke_word_ranges("你好世界", {{"你好", 0, 1}, {"世界", 1, 2}}),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 6}, {6, 12}}));
}

TEST(KaraokeCaptions, AnimationObjects) {
  // A case without a kind is one the parser must refuse: a word lacking its end, karaoke without
  // words, an unknown kind, or a value that is no object. The typewriter cases expect 0 frames per
  // grapheme to be raised to 1 and a negative start to become 0.
  const struct {
    const char* json;
    std::optional<std::string> kind;
    std::uint64_t per;
  } cases[] = {
      {R"({"kind":"karaoke","words":[{"text":"a","from":0,"to":3}],"highlightColor":"#ff0"})", "karaoke", 0},
      {R"({"kind":"karaoke","words":[{"text":"a","from":0}]})", std::nullopt, 0},
      {R"({"kind":"karaoke"})", std::nullopt, 0},
      {R"({"kind":"typewriter","framesPerGrapheme":0,"startFrame":-2})", "typewriter", 1},
      {R"({"kind":"typewriter","framesPerGrapheme":4})", "typewriter", 4},
      {R"({"kind":"bounce"})", std::nullopt, 0},
      {R"([1])", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const boost::json::value v = boost::json::parse(c.json);
    auto a = parse_caption_animation(&v);
    ASSERT_EQ(a.has_value(), c.kind.has_value()) << c.json;
    if (!a) continue;
    EXPECT_EQ(a->kind, *c.kind);
    EXPECT_EQ(a->frames_per_grapheme, c.per) << c.json;
    EXPECT_EQ(a->start_frame, 0u);
  }
}

TEST(KaraokeCaptions, CuesHoldTheWordUntilTheNextOne) {
  RenderTimelineTextLayer layer;
  layer.layer.text = "a b";
  // The pause from 20 to 25 is the point of the test: the first word should stay lit through it,
  // giving a cue from 100 to 125 once the layer's start is added.
  layer.layer.animation = karaoke({{"a", 0, 20}, {"b", 25, 40}});
  layer.start_frame = 100;
  layer.duration_frames = 60;
  auto item = karaoke_caption_item(layer);
  ASSERT_TRUE(item);
  const auto cues = karaoke_caption_cues(*item, layer);
  ASSERT_EQ(cues.size(), 3u);
  const struct {
    std::uint64_t start, end;
    bool highlight;
    std::uint64_t index;
  } want[] = {{100, 125, true, 0}, {125, 140, true, 1}, {140, 160, false, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cues[i].start_frame, want[i].start) << i;
    EXPECT_EQ(cues[i].end_frame, want[i].end) << i;
    EXPECT_EQ(cues[i].highlight, want[i].highlight) << i;
    // Without a highlight the index has no meaning, so it is compared only for lit cues.
    if (want[i].highlight) {
      EXPECT_EQ(cues[i].highlight_index, want[i].index) << i;
    }
  }
}

TEST(KaraokeCaptions, AssTextTimesAndColours) {
  // A Windows line ending and a lone line feed must each give a single \N.
  EXPECT_EQ(escape_ass_text("{a}\\b\r\nc\nd"), "｛a｝＼b\\Nc\\Nd");
  EXPECT_EQ(ass_timestamp(0, 25), "0:00:00.00");
  EXPECT_EQ(ass_timestamp(1, 25), "0:00:00.04");
  EXPECT_EQ(ass_timestamp(900000, 25), "10:00:00.00");
  // The rate 0.5 is raised to 1, so three frames last three seconds and not six.
  EXPECT_EQ(ass_timestamp(3, 0.5), "0:00:03.00");
  EXPECT_EQ(ass_colour("#ff8800", "FFFFFF"), "&H000088FF&");
  EXPECT_EQ(ass_colour("##ff8800", "FFFFFF"), "&H000088FF&");
  // Four digits are no valid colour, so the fallback FFD400 is used and comes out with its bytes
  // reversed.
  EXPECT_EQ(ass_colour("ff88", "FFD400"), "&H0000D4FF&");
  EXPECT_EQ(ass_colour(std::nullopt, "000000"), "&H00000000&");
}

TEST(KaraokeCaptions, DocumentEventsAndTheirFile) {
  KaraokeCaption k;
  k.text = "Hi {you}";
  k.words = {{"Hi", 0, 5}, {"you", 5, 10}};
  k.opacity = 0.5;
  k.background_color = "#102030";
  k.highlight_color = "00ff00";
  // At 30 fps frame 5 is 0.1667 s, which is why both events meet at 0.16. Word 1 is "you", without
  // the braces around it.
  const std::vector<KaraokeCue> cues{{&k, 0, 5, true, 1}, {&k, 5, 30, false, 0}};
  const std::string doc = build_karaoke_ass_document(1280, 720, 30, cues);
  EXPECT_NE(doc.find("PlayResX: 1280\nPlayResY: 720\n"), std::string::npos);
  EXPECT_NE(doc.find(",5,77,77,0,1\n"), std::string::npos) << doc;
  // The expected numbers follow from the defaults and half opacity: 0.78 * 720 is 561.6, 48 * 0.3
  // rounds to 14, the text alpha is 128 (80) and the box alpha 147 (93). The braces stay outside
  // the coloured word.
  EXPECT_NE(doc.find("Dialogue: 0,0:00:00.00,0:00:00.16,Box,,0,0,0,,{\\an5\\pos(640.0,561.6)"
                     "\\fs48.0\\bord14\\shad0\\b1\\1c&H00FFFFFF&\\4c&H00302010&\\alpha&H80&"
                     "\\3a&HFF&\\4a&H93&}Hi ｛{\\1c&H0000FF00&}you{\\1c&H00FFFFFF&}｝\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("Dialogue: 0,0:00:00.16,0:00:01.00,Box,,0,0,0,,"), std::string::npos);
  auto filter = write_karaoke_ass_filter(doc);
  ASSERT_TRUE(filter) << filter.error().text();
  EXPECT_EQ(filter->rfind("ass=filename='", 0), 0u);
  const std::size_t from = filter->find('\'') + 1;
  // Takes what lies between the first pair of quotes, which is the stored file's path.
  const std::string path = filter->substr(from, filter->find('\'', from) - from);
  EXPECT_EQ(storage::read_file_if_exists(path)->value_or(""), doc);
  // A second call must find the file by its digest and answer the same filter.
  EXPECT_EQ(*write_karaoke_ass_filter(doc), *filter);
}

}  // namespace
}  // namespace nuvra::commands::video_editor
