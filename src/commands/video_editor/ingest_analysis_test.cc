// What an ingest works out from its facts: probe streams, filmstrip plans, subtitle and
// recogniser transcripts, shot windows, scene tags, frame measures, the visual analysis and
// the source segment evidence.
#include "commands/video_editor/ingest_analysis.h"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include <boost/json.hpp>

#include "testing/test_environment.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;

// Builds a filmstrip from frame times alone: indexes start at 0 and frame_count follows the list.
// The paths name files that are not meant to exist, which does no harm to tests of pure timing;
// the visual analysis test puts real paths over them.
vr::VideoEditorIngestFilmstrip strip(std::vector<double> times, double interval) {
  vr::VideoEditorIngestFilmstrip f;
  f.interval_seconds = interval;
  for (std::size_t i = 0; i < times.size(); ++i) {
    f.frames.push_back({static_cast<std::uint32_t>(i), times[i], "/nowhere/" + std::to_string(i) + ".jpg"});
  }
  f.frame_count = static_cast<std::uint32_t>(f.frames.size());
  return f;
}

// Covers both origins of a window: two or more frames give windows from frame to frame, and
// anything less falls back to equal slices of the duration.
TEST(IngestShotBoundaries, WindowsFollowTheFilmstripOrTheDuration) {
  struct Case {
    const char* name;
    std::optional<vr::VideoEditorIngestFilmstrip> filmstrip;
    std::optional<double> duration;
    std::vector<std::pair<double, double>> windows;
    std::string source;
  };
  // The expected counts fit one window per started 15 seconds: 100 / 15 rounds up to 7 windows of
  // about 14.29 s, and 20 s gives 2 windows of 10 s. An unknown duration yields three windows of
  // 15 s.
  const double w100 = 100.0 / 7;
  // Windows may overlap. With frames at 0 and 0.2 the first window would last 0.2 s, so it is
  // stretched to end at 0.5, past the start of the second. The second has no known end and closes
  // one interval later, at 0.2 + 1 = 1.2.
  const std::vector<Case> cases = {
      {"100 s without filmstrip", std::nullopt, 100.0,
       {{0, w100}, {w100, 2 * w100}, {2 * w100, 3 * w100}, {3 * w100, 4 * w100},
        {4 * w100, 5 * w100}, {5 * w100, 6 * w100}, {6 * w100, 100}},
       "duration-window"},
      {"unknown duration", std::nullopt, std::nullopt, {{0, 15}, {15, 30}, {30, 45}}, "duration-window"},
      {"0.4 s counts as 1 s", std::nullopt, 0.4, {{0, 1}}, "duration-window"},
      {"one frame is no strip", strip({0}, 1), 20.0, {{0, 10}, {10, 20}}, "duration-window"},
      {"frames with a known end", strip({0, 10, 20}, 10), 25.0, {{0, 10}, {10, 20}, {20, 25}},
       "filmstrip-interval"},
      {"short windows are held to half a second", strip({0, 0.2}, 1), std::nullopt,
       {{0, 0.5}, {0.2, 1.2}}, "filmstrip-interval"},
      {"last frame without duration ends one interval later", strip({0, 5}, 5), std::nullopt,
       {{0, 5}, {5, 10}}, "filmstrip-interval"},
  };
  for (const Case& c : cases) {
    const auto got = build_shot_boundaries(c.filmstrip, c.duration);
    // Fatal on purpose: the loop below indexes the expected windows by the positions of the
    // result.
    ASSERT_EQ(got.size(), c.windows.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Shot indexes count from 1, unlike the filmstrip frames, which count from 0.
      EXPECT_EQ(got[i].index, i + 1) << c.name;
      EXPECT_DOUBLE_EQ(got[i].start_seconds, c.windows[i].first) << c.name << " " << i;
      EXPECT_DOUBLE_EQ(got[i].end_seconds, c.windows[i].second) << c.name << " " << i;
      EXPECT_EQ(got[i].source, c.source) << c.name;
      // Confidence depends on the origin alone: 0.35 for windows between real frames, 0.2 for
      // windows cut from a duration that may itself be assumed.
      EXPECT_EQ(got[i].confidence, c.source == "filmstrip-interval" ? 0.35 : 0.2) << c.name;
    }
  }
}

// The first loop checks which tags appear and in what order; the block after it checks the
// confidence and the source that go with each tag.
TEST(IngestSceneTags, EachTagOnlyWhenItsConditionHolds) {
  vr::VideoEditorIngestStream audio{.index = 1, .codec_type = "audio"};
  vr::VideoEditorIngestStream video{.index = 0, .codec_type = "video"};
  // The codec type is compared with its case, so a stream of type "Audio" earns no has-audio tag.
  vr::VideoEditorIngestStream capital{.index = 2, .codec_type = "Audio"};
  vr::VideoEditorTranscript spoken;
  spoken.segments = {{.index = 1, .start_ms = 0, .end_ms = 900, .text = "hi"}};
  const vr::VideoEditorTranscript silent;
  struct Case {
    std::string path;
    std::vector<vr::VideoEditorIngestStream> streams;
    // Points at one of the two transcripts above, which therefore have to outlive the table.
    const vr::VideoEditorTranscript* transcript;
    std::size_t shots;
    std::vector<std::string> tags;
  };
  // Seven shots make a long-form source and six do not. The file name is searched without regard
  // to case and for a mere substring: "AI_Talk" matches, and so does "trailer", because it
  // contains "ai". The plain video tag is there even with no streams at all.
  const std::vector<Case> cases = {
      {"/m/AI_Talk.mp4", {video, audio}, &spoken, 7,
       {"video", "has-audio", "talking-head-candidate", "long-form-source", "ai-topic"}},
      {"/m/clip.mp4", {video, capital}, &silent, 6, {"video"}},
      // Only the file name counts, not its folder.
      {"/ai/clip.mp4", {video}, &silent, 1, {"video"}},
      {"https://example.test/trailer", {}, &spoken, 0, {"video", "talking-head-candidate", "ai-topic"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& tag : build_scene_tags(c.path, c.streams, *c.transcript, c.shots)) got.push_back(tag.tag);
    EXPECT_EQ(got, c.tags) << c.path;
  }
  // Meets all five conditions at once, so that the order of the tags and the evidence behind each
  // can be compared position by position.
  const auto all = build_scene_tags("/m/ai.mp4", {audio}, spoken, 9);
  const std::vector<std::pair<double, std::string>> expected = {
      {0.9, "container"}, {0.8, "ffprobe"}, {0.55, "subtitle-sidecar"},
      {0.45, "shot-boundary-count"}, {0.35, "filename"}};
  ASSERT_EQ(all.size(), expected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].confidence, expected[i].first);
    EXPECT_EQ(all[i].source, expected[i].second);
  }
}

// The plan fits one frame per 5 s held between 8 and 180 frames, with an interval of at least one
// second.
TEST(IngestFilmstripPlan, FrameCountAndTimesFollowTheDuration) {
  struct Case {
    std::optional<double> duration;
    std::size_t frames;
    double interval;
  };
  // 100 s gives 100 / 5 = 20 frames. 10 s would give 2, is raised to 8, and spaces them 10 / 8 =
  // 1.25 s apart. 2000 s would give 400 and is cut to 180. An unknown duration plans 12 frames at
  // 5 s, and 0.2 s still plans 8 with the interval raised to 1.
  for (const Case& c : {Case{100.0, 20, 5}, Case{10.0, 8, 1.25}, Case{2000.0, 180, 2000.0 / 180},
                        Case{std::nullopt, 12, 5}, Case{0.2, 8, 1}}) {
    const FilmstripPlan plan = plan_filmstrip(c.duration);
    // The -1 only labels the case of unknown duration in a failure message; the plan itself
    // receives the empty optional.
    EXPECT_EQ(plan.times.size(), c.frames) << c.duration.value_or(-1);
    EXPECT_DOUBLE_EQ(plan.interval_seconds, c.interval) << c.duration.value_or(-1);
  }
  // 3 s over 8 frames would be 0.375 s apart, so the interval becomes 1 s and the later frames
  // would fall behind the end. Those times are held at 2.9, a tenth of a second before the end,
  // and the repeated times stay in the plan, so its length does not shrink.
  const FilmstripPlan short_clip = plan_filmstrip(3.0);
  const std::vector<double> times{0, 1, 2, 2.9, 2.9, 2.9, 2.9, 2.9};
  ASSERT_EQ(short_clip.times.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_DOUBLE_EQ(short_clip.times[i], times[i]);
}

// Feeds a probe document with good, partial and malformed streams. A bad field costs only that
// field, and the rest of the stream and of the document is still read.
TEST(IngestProbeFacts, StreamsAndFormatAreReadLeniently) {
  const bj::value doc = bj::parse(R"({
    "format": {"format_name": "mov,mp4", "duration": "2.500000", "size": "12345"},
    "streams": [
      {"index": 0, "codec_type": "video", "codec_name": "h264", "width": 320, "height": 240,
       "duration": "2.5", "avg_frame_rate": "30000/1001", "disposition": {"default": 1},
       "tags": {"language": "und", "title": "main"}},
      {"index": 1, "codec_type": "audio", "disposition": {"default": 0}, "width": -3},
      {"index": -1, "duration": 2.5, "disposition": {"default": "1"}},
      "not an object"
    ]})");
  const ProbedMediaFacts facts = probed_facts_from_json(doc);
  EXPECT_EQ(facts.format_name, "mov,mp4");
  // The container's duration and size arrive as strings and come out as numbers.
  EXPECT_EQ(facts.duration_seconds, 2.5);
  EXPECT_EQ(facts.size_bytes, 12345u);
  // The array element that is a plain string still takes a place, so positions in the result match
  // positions in the probe's array.
  ASSERT_EQ(facts.streams.size(), 4u);
  const auto& v = facts.streams[0];
  EXPECT_EQ(v.codec_name, "h264");
  EXPECT_EQ(v.width, 320u);
  EXPECT_EQ(v.duration_seconds, 2.5);
  EXPECT_EQ(v.avg_frame_rate, "30000/1001");
  EXPECT_EQ(v.default_track, true);
  EXPECT_EQ(v.language, "und");
  EXPECT_EQ(v.title, "main");
  EXPECT_EQ(facts.streams[1].default_track, false);
  // A negative width cannot be held in an unsigned field and is reported as absent, not as zero.
  EXPECT_EQ(facts.streams[1].width, std::nullopt);
  // Wrong kinds count as absent; a missing type is "unknown".
  const auto& odd = facts.streams[2];
  EXPECT_EQ(odd.index, 0u);
  EXPECT_EQ(odd.codec_type, "unknown");
  // The duration of this stream is a JSON number, while the reader accepts the string form that
  // the first stream uses.
  EXPECT_EQ(odd.duration_seconds, std::nullopt);
  // The string "1" is not taken as true, nor as false: the flag stays unset, which differs from
  // the explicit 0 of the audio stream.
  EXPECT_EQ(odd.default_track, std::nullopt);
  EXPECT_EQ(facts.streams[3], (vr::VideoEditorIngestStream{.index = 0, .codec_type = "unknown"}));
  // The order of preference is a usable requested rate, then the rate of a video stream, then 30.
  // The fraction "30000/1001" is divided out to about 29.97. A requested -1 and a stream rate of
  // "0/0" are both passed over, which keeps a zero divisor out of the frame arithmetic.
  EXPECT_EQ(ingest_frame_rate(std::nullopt, facts.streams), 30000.0 / 1001);
  EXPECT_EQ(ingest_frame_rate(24.0, facts.streams), 24.0);
  EXPECT_EQ(ingest_frame_rate(-1.0, {}), 30.0);
  EXPECT_EQ(ingest_frame_rate(std::nullopt, {{.codec_type = "video", .avg_frame_rate = "0/0"}}), 30.0);
}

// The first text is SRT and the second WebVTT; both go through the same parser, which is not told
// the format.
TEST(IngestSubtitles, CuesThatParseAndLastLongEnoughBecomeSegments) {
  // The text opens with a UTF-8 byte order mark and mixes CRLF with LF line ends, so the first cue
  // survives only if both are handled.
  const std::string srt =
      "\xEF\xBB\xBF"
      "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\nthere\r\n\r\n"
      "2\n00:00:03,000 --> 00:00:03,100\nToo short\n\n"
      "3\n00:00:04,000 --> 00:00:03,000\nBackwards\n\n"
      "4\n00:00:xx,000 --> 00:00:06,000\nBad time\n\n"
      "5\n00:00:06,000 --> 00:00:07,000\n   \n\n"
      "6\n00:00:07,000 --> 00:00:07,150\nJust long enough\n";
  const auto segments = parse_subtitle_segments(srt);
  // Of six cues two remain. The second lasts 100 ms and is too short, the third ends before it
  // starts, the fourth has an unreadable time and the fifth holds only blanks. The sixth lasts 150
  // ms and is kept.
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], (vr::VideoEditorTranscriptSegment{.index = 1, .start_ms = 1000,
                                                            .end_ms = 2500, .text = "Hello\nthere"}));
  // Segments are numbered anew after the dropping, so the cue marked 6 in the file becomes segment
  // 2.
  EXPECT_EQ(segments[1].index, 2u);
  EXPECT_EQ(segments[1].start_ms, 7000u);
  EXPECT_EQ(segments[1].text, "Just long enough");

  // WebVTT may leave out the hours, writes the fraction after a dot, and may put settings such as
  // "align:start" behind the end time. A cue may also have a name line, here "intro", or none.
  const std::string vtt =
      "WEBVTT\n\n00:01.250 --> 00:02.000 align:start\n- Cue one\n\n"
      "intro\n01:00:00.000 --> 01:00:01.500\nAn hour in\n";
  const auto cues = parse_subtitle_segments(vtt);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].start_ms, 1250u);
  EXPECT_EQ(cues[0].end_ms, 2000u);
  // The leading dash belongs to the spoken text and is kept.
  EXPECT_EQ(cues[0].text, "- Cue one");
  EXPECT_EQ(cues[1].start_ms, 3600000u);
  EXPECT_TRUE(parse_subtitle_segments("no cues here").empty());
}

// Runs one reply through the mixed spellings of its fields, then replies without usable segments,
// then the two refusals.
TEST(IngestRecogniserReply, SegmentsWordsAndFailures) {
  // The time of generation is passed in, so the result can be compared with a fixed string.
  const auto read = [](std::string_view text) {
    return transcript_from_recogniser_reply(bj::parse(text), "2026-01-02T03:04:05+00:00");
  };
  auto got = read(R"({"model_id": "sense-v1", "language": "en", "segments": [
      {"text": "  one ", "start": 0.75, "end_ms": 2000, "speaker": "S1",
       "words": [{"word": "one", "start": 0.75, "endMs": 1200}, {"text": " ", "startMs": 1200, "endMs": 1300}]},
      {"text": "dropped", "start_ms": 3000},
      {"text": "", "start": 4, "end": 5},
      {"text": "two", "startSeconds": -2, "end_seconds": 1.25,
       "words": [{"text": "a", "startMs": 500, "endMs": 600}, {"text": "b", "startMs": 400, "endMs": 700}]},
      {"text": "three", "start_ms": 5000, "endSeconds": 6, "speakerId": "S2",
       "words": [{"text": "x", "startMs": 5000}]}
    ]})");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, "succeeded");
  EXPECT_EQ(got->source, "local-audio-sidecar:sense-v1");
  EXPECT_EQ(got->language, "en");
  EXPECT_EQ(got->generated_at, "2026-01-02T03:04:05+00:00");
  // Five segments come in and three stay: the one without an end and the one with empty text are
  // dropped, and the rest are numbered 1 to 3 without gaps.
  ASSERT_EQ(got->segments.size(), 3u);
  const auto& first = got->segments[0];
  EXPECT_EQ(first.index, 1u);
  EXPECT_EQ(first.start_ms, 750u);
  EXPECT_EQ(first.end_ms, 2000u);
  EXPECT_EQ(first.text, "one");
  EXPECT_EQ(first.speaker_id, "S1");
  ASSERT_TRUE(first.words);
  // The blank second word is left out, yet the list survives; only a word with a missing time or a
  // wrong order costs the segment its whole list.
  EXPECT_EQ(*first.words, (std::vector<vr::VideoEditorTranscriptWord>{{"one", 750, 1200}}));
  // Negative seconds count as 0; out-of-order words drop the list.
  EXPECT_EQ(got->segments[1].start_ms, 0u);
  // Times in seconds are turned into milliseconds: 1.25 becomes 1250.
  EXPECT_EQ(got->segments[1].end_ms, 1250u);
  EXPECT_FALSE(got->segments[1].words);
  // A word without an end drops the list too.
  EXPECT_EQ(got->segments[2].index, 3u);
  EXPECT_EQ(got->segments[2].speaker_id, "S2");
  EXPECT_FALSE(got->segments[2].words);

  struct Whole {
    const char* reply;
    std::uint64_t end_ms;
  };
  // Without a usable segment the full text becomes one segment that lasts the given duration. A
  // duration of 0 is raised to 1 ms, so the segment is not empty; 1.5 is no whole number of
  // milliseconds and also ends at 1. The third reply does have a segment, but without times, so it
  // counts as none.
  for (const Whole& c : {Whole{R"({"text": " whole ", "duration_ms": 4200})", 4200},
                         Whole{R"({"text": "whole", "durationMs": 0})", 1},
                         Whole{R"({"text": "whole", "duration_ms": 1.5, "segments": [{"text": "x"}]})", 1}}) {
    auto one = read(c.reply);
    ASSERT_TRUE(one) << c.reply;
    ASSERT_EQ(one->segments.size(), 1u) << c.reply;
    EXPECT_EQ(one->segments[0].text, "whole");
    EXPECT_EQ(one->segments[0].end_ms, c.end_ms) << c.reply;
    // None of these replies names a model, so the source carries the default name.
    EXPECT_EQ(one->source, "local-audio-sidecar:local-audio-runtime");
  }
  EXPECT_EQ(read(R"({"text": "  ", "segments": []})").error().text(),
            "sidecar returned no transcript text or segments");
  // The stub marker fails the whole reply although its segment has valid text and times, so
  // placeholder text does not pass for a transcript.
  EXPECT_EQ(read(R"({"segments": [{"text": "[stub transcript] hello", "start": 0, "end": 1}]})")
                .error()
                .text(),
            "sidecar returned stub transcript; real ASR model is not active");
}

// Separates three outcomes: a list of words, an empty list, and no list at all.
TEST(IngestRecogniserReply, TranscriptWordsOfAValue) {
  using Words = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>;
  // Seconds are rounded to the nearest millisecond, so 1.2345 becomes 1235. A startMs of 1.5 is
  // not whole, so the reader moves on to start and gets 250. A word that is blank or ends before
  // it starts (50 to 45) is skipped, while one that starts before its predecessor (400 after 500)
  // or lacks a start voids the list. Times too large for 64 bits stop at the largest value.
  const struct {
    std::string value;
    std::optional<Words> words;
  } cases[] = {
      {R"({"words":[{"text":" hi ","start":1.2345,"end":1.5}]})", Words{{"hi", 1235, 1500}}},
      {R"({"words":[{"word":"a","start":-2,"endMs":5}]})", Words{{"a", 0, 5}}},
      {R"({"words":[{"text":"a","startMs":1.5,"start":0.25,"end_ms":400}]})",
       Words{{"a", 250, 400}}},
      {R"({"words":[{"text":"a","start_ms":10,"endMs":20},{"text":"","startMs":30,"endMs":40},)"
       R"({"text":"b","startMs":50,"endMs":45},{"text":"c","startMs":60,"endMs":70}]})",
       Words{{"a", 10, 20}, {"c", 60, 70}}},
      {R"({"words":[{"text":"a","startMs":0,"endMs":1},{"text":"b","startMs":500,"endMs":600},)"
       R"({"text":"c","startMs":400,"endMs":700}]})",
       std::nullopt},
      {R"({"words":[{"text":"a","startMs":0,"endMs":1},{"text":"b","endMs":5}]})", std::nullopt},
      {R"({"words":[{"text":"a","start":1e300,"end":1e301}]})",
       Words{{"a", 18446744073709551615ULL, 18446744073709551615ULL}}},
      {R"({"words":[]})", Words{}},
      {R"({"words":{"text":"a"}})", std::nullopt},
      {R"({"text":"no words"})", std::nullopt},
      {R"([{"text":"a","startMs":0,"endMs":1}])", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = transcript_words_from_json(bj::parse(c.value));
    // Compares presence before content, because an empty "words" array has to stay distinct from a
    // missing or malformed one.
    ASSERT_EQ(read.has_value(), c.words.has_value()) << c.value;
    if (!read) continue;
    Words got;
    for (const auto& w : *read) got.emplace_back(w.text, w.start_ms, w.end_ms);
    EXPECT_EQ(got, *c.words) << c.value;
  }
}

TEST(IngestSpeechRuntime, OnlyTheTranscribeRouteValuesAllowTheRoute) {
  // The values are matched exactly and with their case, so "Auto" is refused. The prefixes
  // "instance:" and "target:" accept a name after the colon, whereas "instances:x" fails because
  // the colon does not follow at once.
  const std::pair<const char*, bool> cases[] = {
      {"auto", true},           {"deepgram", true},          {"connection.audio.transcribe", true},
      {"instance:abc", true},   {"target:my-conn", true},    {"local_audio_runtime", true},
      {"Auto", false},          {"whisper", false},          {"local-audio-sidecar", false},
      {"none", false},          {"instances:x", false},      {"", false},
  };
  for (const auto& [value, allowed] : cases) {
    EXPECT_EQ(speech_runtime_allows_transcribe_route(value), allowed) << value;
  }
}

// Fills w * h pixels with one colour, three bytes to a pixel and row after row, which is the
// layout that the split image below relies on.
image_codec::RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                            std::uint8_t b) {
  image_codec::RgbImage image{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

TEST(IngestFrameMeasure, MeasuresOfKnownImages) {
  const auto black = measure_frame(solid(16, 16, 0, 0, 0), nullptr);
  ASSERT_TRUE(black);
  // Without an earlier grid there is nothing to measure motion against, so that value is absent
  // and not zero.
  EXPECT_EQ(black->metrics, (vr::VideoEditorFrameMetrics{0, 0, 0, 0, 1, 0, std::nullopt}));
  EXPECT_EQ(black->grid.size(), 64u);
  const auto dot = measure_frame(solid(1, 1, 255, 255, 255), nullptr);
  ASSERT_TRUE(dot);
  // A single pixel has no neighbours, so the edge measures have to answer 0 and not divide by a
  // count of zero.
  EXPECT_EQ(dot->metrics.edge_density, 0);
  EXPECT_EQ(dot->metrics.sharpness, 0);
  EXPECT_EQ(dot->metrics.brightness, 1);
  // Left half black, right half white: every row has one edge pair of difference 1.
  image_codec::RgbImage split = solid(4, 2, 0, 0, 0);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 2; x < 4; ++x) {
      // Three bytes to a pixel and four pixels to a row: pixel x = 2 of row 1 starts at byte (1 *
      // 4 + 2) * 3 = 18.
      for (int c = 0; c < 3; ++c) split.pixels[(y * 4 + x) * 3 + c] = 255;
    }
  }
  // A 4 by 2 image has 3 side-by-side pairs in each of 2 rows and 4 pairs between the rows, 10 in
  // all. The grid passed in comes from a 16 by 16 image, so grids can be compared across image
  // sizes.
  const auto halves = measure_frame(split, &black->grid);
  ASSERT_TRUE(halves);
  // 2 of the 10 neighbour pairs differ by 1.
  EXPECT_EQ(halves->metrics.edge_density, 0.2);
  EXPECT_EQ(halves->metrics.sharpness, 1);
  EXPECT_EQ(halves->metrics.contrast, 0.5);
  EXPECT_EQ(halves->metrics.black_ratio, 0.5);
  // Half of the picture went from black to white against the black grid, hence 0.5.
  EXPECT_EQ(halves->metrics.motion_delta, 0.5);
  // An image without pixels yields no measure at all.
  EXPECT_FALSE(measure_frame(image_codec::RgbImage{}, nullptr));
}

// The fixture supplies the temporary folder in which the test writes real frame files.
class IngestVisualAnalysisTest : public nuvra::testing::TestEnvironment {};

TEST_F(IngestVisualAnalysisTest, FramesAndShotsAreScoredByTheirRules) {
  // Frame 0 exists but does not decode; frame 1 is missing; frame 2 is black.
  const auto folder = temp_path() / "strip";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "000.jpg") << "not a picture";
  const auto black = image_codec::encode_jpeg_rgb(solid(8, 8, 0, 0, 0), 90);
  ASSERT_TRUE(black);
  // Binary mode keeps the JPEG bytes unchanged on platforms that translate line ends.
  std::ofstream(folder / "002.jpg", std::ios::binary) << *black;
  vr::VideoEditorIngestFilmstrip filmstrip = strip({0, 10, 20}, 10);
  filmstrip.frames[0].path = (folder / "000.jpg").string();
  filmstrip.frames[1].path = (folder / "001.jpg").string();
  filmstrip.frames[2].path = (folder / "002.jpg").string();
  const std::vector<vr::VideoEditorIngestStream> streams = {
      {.index = 0, .codec_type = "video", .width = 100, .height = 100}, {.index = 1, .codec_type = "audio"}};
  vr::VideoEditorTranscript transcript;
  // The caption runs from 9 to 11 s, so it covers the frame at 10 but not those at 0 and 20, and
  // it overlaps the first shot only.
  transcript.segments = {{.index = 1, .start_ms = 9000, .end_ms = 11000, .text = "x"}};
  // The second shot starts after the last frame and lasts 50 s, which brings out both the choice
  // of the nearest frame and the long-shot warning.
  const std::vector<vr::VideoEditorShotBoundary> shots = {
      {1, 0, 10, 0.35, "filmstrip-interval"}, {2, 30, 80, 0.2, "duration-window"}};
  const auto analysis = analyse_visuals(filmstrip, streams, transcript, shots, "t0");
  EXPECT_EQ(analysis.status, "succeeded");
  EXPECT_EQ(analysis.source, "frame-analyzer-v1");
  // A run that succeeds still reports the face detection it skipped, so a diagnostic alone does
  // not mean a degraded result.
  EXPECT_EQ(analysis.diagnostics, std::vector<std::string>{
      "frame analyzer face detection skipped: platform face detector is not available yet"});
  ASSERT_EQ(analysis.frames.size(), 3u);
  const auto& undecodable = analysis.frames[0];
  EXPECT_EQ(undecodable.tags, (std::vector<std::string>{"filmstrip-frame", "has-audio", "no-face-detected",
                                                        "opening-candidate", "square", "thumbnail-available"}));
  EXPECT_EQ(undecodable.warnings, std::vector<std::string>{"frame-analysis-unavailable"});
  // Compared exactly, down to the last digit of the double; adding the same terms in another order
  // may change that digit and fail the test.
  EXPECT_EQ(undecodable.score, 0.6400000000000001);
  const auto& missing = analysis.frames[1];
  EXPECT_EQ(missing.warnings, std::vector<std::string>{"thumbnail-missing"});
  EXPECT_DOUBLE_EQ(missing.score, 0.45 + 0.05 + 0.12 + 0.06);  // index 1, inside the caption
  const auto& dark = analysis.frames[2];
  ASSERT_TRUE(dark.metrics);
  EXPECT_EQ(dark.warnings, (std::vector<std::string>{"black-frame", "low-contrast-frame", "soft-frame"}));
  EXPECT_FALSE(dark.metrics->motion_delta);  // the first frame that measured
  // The measured black frame loses 0.37 and ends near 0.13, below both the undecodable frame at
  // 0.64 and the missing one at 0.68.
  EXPECT_NEAR(dark.score, -0.37 + 0.45 + 0.05, 1e-12);

  ASSERT_EQ(analysis.shots.size(), 2u);
  const auto& first = analysis.shots[0];
  // Frames at 0 and 10 lie in [0, 10]; the higher score wins.
  EXPECT_EQ(first.source_frame_index, 1u);
  // Shot tags begin with the origin of the window, whereas the frame tags above come in
  // alphabetical order.
  EXPECT_EQ(first.tags, (std::vector<std::string>{"filmstrip-interval", "square", "caption-aligned",
                                                  "short-form-fit"}));
  EXPECT_DOUBLE_EQ(first.score, 0.35 * 0.35 + 0.35 + 0.12 + 0.08);
  // The shot takes over the warnings of the frame chosen for it.
  EXPECT_EQ(first.warnings, std::vector<std::string>{"thumbnail-missing"});
  const auto& last = analysis.shots[1];
  // No frame inside: the one nearest the start.
  EXPECT_EQ(last.source_frame_index, 2u);
  // The frame's own warnings come first, and the one about the length of the window is added after
  // them.
  EXPECT_EQ(last.warnings, (std::vector<std::string>{"black-frame", "low-contrast-frame", "soft-frame",
                                                     "long-shot-window"}));
  EXPECT_EQ(last.metrics, dark.metrics);

  // Without a filmstrip the shots are still analysed from their windows, but with no source frame
  // and no metrics.
  const auto without = analyse_visuals(std::nullopt, streams, transcript, shots, "t0");
  EXPECT_EQ(without.status, "degraded");
  EXPECT_TRUE(without.frames.empty());
  EXPECT_EQ(without.diagnostics, std::vector<std::string>{
      "visual analysis degraded: filmstrip frames unavailable; using shot windows only."});
  EXPECT_FALSE(without.shots[0].source_frame_index);
  EXPECT_FALSE(without.shots[0].metrics);
  // A filmstrip that is present but empty is degraded too, yet without the diagnostic that a
  // missing filmstrip gets.
  const auto empty = analyse_visuals(strip({}, 1), streams, transcript, shots, "t0");
  EXPECT_EQ(empty.status, "degraded");
  EXPECT_TRUE(empty.diagnostics.empty());
}

TEST(IngestSourceSegments, ShotWindowsCarryTheirEvidenceOrTheTranscriptStandsIn) {
  const std::vector<vr::VideoEditorTranscriptSegment> transcript = {
      {.index = 1, .start_ms = 500, .end_ms = 1500, .text = "a", .speaker_id = "S"},
      {.index = 2, .start_ms = 2000, .end_ms = 2600, .text = "b"}};
  const std::vector<vr::VideoEditorShotBoundary> shots = {{1, 0, 1, 0.35, "filmstrip-interval"},
                                                          {2, 1, 3, 0.35, "filmstrip-interval"}};
  // Only shot 2 has a visual analysis, and it sits at position 0. Evidence has to be joined by
  // shot index: joined by position, its tags would land on the first segment.
  std::vector<vr::VideoEditorShotVisualAnalysis> visuals(1);
  visuals[0].index = 2;
  visuals[0].tags = {"filmstrip-interval", "landscape"};
  const std::vector<vr::VideoEditorSceneTag> tags = {{"video", 0.9, "container"}};
  // The input holds pointers to the vectors above, so they have to stay alive until the last
  // derivation.
  SourceEvidenceInput in{.cache_key = "k", .asset_id = "asset-1", .transcript = &transcript,
                         .shots = &shots, .visual_shots = &visuals, .scene_tags = &tags,
                         .frame_rate = 25};
  const auto segments = derive_source_segments(in);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].segment_id, "segment-0001");
  EXPECT_EQ(segments[0].source_in_frame, 0u);
  // Frames are seconds times the rate: 1 s at 25 is 25. The next segment starts on that same
  // number.
  EXPECT_EQ(segments[0].source_out_frame, 25u);
  EXPECT_EQ(segments[0].shot_boundary_index, 1u);
  // Transcript segment "a" runs from 0.5 to 1.5 s and crosses the cut at 1 s, so it is evidence
  // for both source segments.
  ASSERT_EQ(segments[0].transcript.size(), 1u);
  EXPECT_EQ(segments[0].transcript[0].speaker_id, "S");
  EXPECT_TRUE(segments[0].visual_tags.empty());
  EXPECT_EQ(segments[1].source_in_frame, 25u);
  EXPECT_EQ(segments[1].source_out_frame, 75u);
  EXPECT_EQ(segments[1].transcript.size(), 2u);  // 0.5–1.5 and 2.0–2.6 both overlap 1–3
  EXPECT_EQ(segments[1].visual_tags, visuals[0].tags);
  EXPECT_EQ(segments[1].scene_tags, std::vector<std::string>{"video"});
  EXPECT_EQ(segments[1].provenance_refs, (std::vector<std::string>{"ingest-cache:k", "asset:asset-1"}));

  const std::vector<vr::VideoEditorShotBoundary> none;
  // Only the shots change; an empty list, not a null pointer, is what makes the transcript stand
  // in.
  in.shots = &none;
  const auto fallback = derive_source_segments(in);
  // The fallback makes one source segment per transcript segment, taking its times over: 2000 ms
  // becomes 2.0 s, and the end at 2.6 s becomes frame 2.6 * 25 = 65.
  ASSERT_EQ(fallback.size(), 2u);
  EXPECT_EQ(fallback[1].start_seconds, 2.0);
  EXPECT_EQ(fallback[1].source_out_frame, 65u);
  // No shot window lies behind such a segment, so its shot index stays unset.
  EXPECT_FALSE(fallback[1].shot_boundary_index);
}

}  // namespace
}  // namespace nuvra::commands::video_editor
