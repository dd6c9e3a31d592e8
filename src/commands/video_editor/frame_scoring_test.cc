// Frame and shot scoring: the classifier's thresholds, the speaker position, the faces a frame
// and a shot carry, the motion chain across frames that fail, and the faces of sampled frames.
#include "commands/video_editor/frame_scoring.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/test_environment.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::commands::video_editor {
namespace {

using Texts = std::vector<std::string>;
using Cue = vr::VideoEditorFrameFaceCue;

// Checks the scoring with hand-made inputs whose expected sums are mostly written out term by
// term. Small builders make faces, metrics and finished frame analyses, and tables of cases are
// run through the function under test. The filmstrip tests work on files in the test's temporary
// directory: a path that was never written pins the base score at 0.45, so that only the term
// under test moves, while real pictures are used where pixels matter. The shot tests skip the
// pixel pass and build their frames directly.
Cue face(double w, double h, double cx, std::string track = {}) {
  Cue c;
  c.w = w;
  c.h = h;
  c.cx = cx;
  c.confidence = 0.9;
  if (!track.empty()) c.track_id = track;
  c.source = "test-detector";
  return c;
}

// The initialiser is positional, so the order must follow the struct's fields. The sixth value is
// not an argument; it is derived from the sharpness.
vr::VideoEditorFrameMetrics metrics(double brightness, double contrast, double sharpness,
                                    double colorfulness, double black_ratio,
                                    std::optional<double> motion) {
  return {brightness, contrast, sharpness, colorfulness, black_ratio, sharpness / 6, motion};
}

TEST(FrameClassifier, ThresholdsAreStrictAndTermsAddUp) {
  struct Case {
    const char* name;
    vr::VideoEditorFrameMetrics m;
    double term;
    Texts tags, warnings;
  };
  // A contrast of 0.1 and a sharpness of 0.1 fall between the lower and upper limits and add
  // nothing, so cases with both show the other terms alone. The worst frame sums to -0.15 - 0.1 -
  // 0.12 = -0.37.
  const Case cases[] = {
      {"worst frame", metrics(0.02, 0.01, 0.01, 0, 0.9, std::nullopt),
       -0.14999999999999997 + -0.1 + -0.12, {}, {"black-frame", "low-contrast-frame", "soft-frame"}},
      {"black by ratio alone", metrics(0.5, 0.1, 0.1, 0, 0.73, std::nullopt), -0.14999999999999997,
       {}, {"black-frame"}},
      {"exactly 0.06 and 0.72 is not black", metrics(0.06, 0.1, 0.1, 0, 0.72, std::nullopt), 0.06,
       {}, {"low-light-frame"}},
      {"exactly 0.16 is not low light", metrics(0.16, 0.1, 0.1, 0, 0, std::nullopt), 0.28,
       {"usable-brightness"}, {}},
      {"overexposed", metrics(0.95, 0.1, 0.1, 0, 0, std::nullopt), 0.08000000000000002, {},
       {"overexposed-frame"}},
      {"bright with contrast is usable", metrics(0.95, 0.2, 0.1, 0, 0, std::nullopt), 0.28 + 0.08,
       {"usable-brightness", "high-contrast"}, {}},
      {"sharp, colourful and changing", metrics(0.5, 0.1, 0.19, 0.29, 0, 0.19), 0.28 + 0.08 + 0.04 + 0.04,
       {"usable-brightness", "sharp-frame", "color-rich", "visual-change"}, {}},
      {"stable adds no score", metrics(0.5, 0.1, 0.1, 0.28, 0, 0.014), 0.28,
       {"usable-brightness", "stable-frame"}, {}},
      {"contrast 0.07, sharpness 0.08 and motion 0.015 add nothing", metrics(0.5, 0.07, 0.08, 0, 0, 0.015), 0.28,
       {"usable-brightness"}, {}},
      {"contrast, sharpness and motion exactly 0.18", metrics(0.5, 0.18, 0.18, 0, 0, 0.18), 0.28, {"usable-brightness"}, {}},
  };
  for (const Case& c : cases) {
    // The tag already present proves that the classifier appends and does not clear the caller's
    // list.
    Texts tags{"before"}, warnings;
    const double term = classify_frame_metrics(c.m, tags, warnings);
    EXPECT_NEAR(term, c.term, 1e-12) << c.name;
    Texts expected{"before"};
    expected.insert(expected.end(), c.tags.begin(), c.tags.end());
    EXPECT_EQ(tags, expected) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
  Texts tags, warnings;
  // Compared exactly, not within a tolerance: the long literals in the classifier and the order of
  // its additions decide the last bits of this sum.
  EXPECT_EQ(classify_frame_metrics(metrics(0.02, 0.01, 0.01, 0, 0.9, std::nullopt), tags, warnings) +
                0.45,
            0.08000000000000002);
}

// Only the faces' sizes and centres and the frame width decide the position; at a width of 1000
// the center reaches from 420 to 580, both included.
TEST(FrameSpeakerCue, PositionOfTheLargestFace) {
  struct Case {
    const char* name;
    std::vector<Cue> faces;
    FrameWidthHint hint;
    std::optional<std::string> hint_word;
    std::uint32_t face_index;
  };
  // The areas 2500, 40000 and 3600 make face 1 the largest, and its centre of 100 lies left of
  // 420. With an unknown width the given 1000 is ignored: 900 is doubled to 1800, whose center
  // band runs from 756 to 1044. A width of 0 is raised to 1, so a centre of 0.9 exceeds 0.58.
  const Case cases[] = {
      {"no faces", {}, {true, 1000}, std::nullopt, 0},
      {"left of 0.42", {face(100, 100, 419)}, {true, 1000}, "left", 0},
      {"exactly 0.42 is center", {face(100, 100, 420)}, {true, 1000}, "center", 0},
      {"exactly 0.58 is center", {face(100, 100, 580)}, {true, 1000}, "center", 0},
      {"right of 0.58", {face(100, 100, 581)}, {true, 1000}, "right", 0},
      {"the largest face decides", {face(50, 50, 900), face(200, 200, 100), face(60, 60, 500)},
       {true, 1000}, "left", 1},
      {"the later of equal faces", {face(100, 100, 100), face(100, 100, 900)}, {true, 1000},
       "right", 1},
      {"unknown width is twice the centre", {face(100, 100, 900)}, {false, 1000}, "center", 0},
      {"a zero width counts as 1", {face(10, 10, 0.9)}, {true, 0}, "right", 0},
  };
  for (const Case& c : cases) {
    const auto cue = build_speaker_cue(c.faces, c.hint);
    ASSERT_EQ(cue.has_value(), c.hint_word.has_value()) << c.name;
    if (!cue) continue;
    EXPECT_EQ(cue->hint, *c.hint_word) << c.name;
    EXPECT_EQ(cue->source, "vision-face-position-v1") << c.name;
    EXPECT_EQ(cue->face_index, c.face_index) << c.name;
  }
  const auto tracked = build_speaker_cue({face(10, 10, 1), face(300, 300, 5, "trk-2")}, {true, 10});
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->face_track_id, "trk-2");
  EXPECT_EQ(tracked->confidence, 0.9);
}

class FrameScoringTest : public nuvra::testing::TestEnvironment {
 protected:
  // Three equal bytes per pixel give an even grey: level 0 is black and 255 is white, and with no
  // variation contrast and sharpness stay near 0.
  std::string write_jpeg(const std::string& name, std::uint8_t level) {
    image_codec::RgbImage image{8, 8, {}};
    image.pixels.assign(8 * 8 * 3, level);
    return write_jpeg(name, image);
  }
  std::string write_jpeg(const std::string& name, const image_codec::RgbImage& image) {
    const auto bytes = image_codec::encode_jpeg_rgb(image, 90);
    EXPECT_TRUE(bytes);
    const auto path = (temp_path() / name).string();
    // The temporary stream closes at the end of this statement, which flushes the bytes before the
    // caller gets the path and reads the file.
    std::ofstream(path, std::ios::binary) << *bytes;
    return path;
  }
  std::string missing(const std::string& name) { return (temp_path() / name).string(); }
};

TEST_F(FrameScoringTest, FacesOfTheMapTagAndScoreTheirFrame) {
  struct Case {
    const char* name;
    std::vector<Cue> faces;
    double score;
    Texts tags, warnings;
    std::optional<std::string> speaker;
  };
  // In the case of two small faces 90 x 100 beats 50 x 50, and its centre of 700 is right of 580.
  // In the last case two faces of 100 x 100 tie; the later one, at 500, wins and gives center.
  const Case cases[] = {
      {"no entry", {}, 0.45, {"no-face-detected"}, {}, std::nullopt},
      {"one large face on the left", {face(120, 100, 200)}, 0.45 + 0.12,
       {"face-detected", "single-speaker-face", "speaker-left"}, {}, "left"},
      {"two small faces, the larger on the right", {face(50, 50, 100), face(90, 100, 700)},
       0.45 + 0.04, {"face-detected", "two-shot", "speaker-right"}, {"small-face-cue"}, "right"},
      {"three faces", {face(100, 100, 100), face(20, 20, 800), face(100, 100, 500)}, 0.45 + 0.12,
       {"face-detected", "multi-face", "speaker-center"}, {}, "center"},
  };
  for (const Case& c : cases) {
    FrameFaceMap map;
    if (!c.faces.empty()) map[7] = c.faces;
    map[8] = {face(500, 500, 10)};  // another frame's faces are not this frame's
    std::vector<double> grid;
    std::vector<vr::VideoEditorFrameAnalysis> out;
    analyze_filmstrip_frames({{7, 3.5, missing("gone.jpg")}}, "landscape", grid, map, {true, 1000},
                             false, {}, out);
    ASSERT_EQ(out.size(), 1u) << c.name;
    const auto& frame = out[0];
    Texts tags{"filmstrip-frame", "landscape"};
    tags.insert(tags.end(), c.tags.begin(), c.tags.end());
    EXPECT_EQ(frame.tags, tags) << c.name;
    Texts warnings{"thumbnail-missing"};
    warnings.insert(warnings.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(frame.warnings, warnings) << c.name;
    EXPECT_DOUBLE_EQ(frame.score, c.score) << c.name;
    EXPECT_EQ(frame.faces, c.faces) << c.name;
    EXPECT_EQ(frame.face_count, c.faces.empty() ? std::nullopt
                                                : std::optional<std::uint32_t>(c.faces.size()))
        << c.name;
    EXPECT_EQ(frame.speaker_cue ? std::optional(frame.speaker_cue->hint) : std::nullopt, c.speaker)
        << c.name;
    EXPECT_FALSE(frame.active_speaker_cue) << c.name;
    EXPECT_FALSE(frame.metrics) << c.name;
    EXPECT_EQ(frame.path, missing("gone.jpg")) << c.name;
    EXPECT_TRUE(grid.empty()) << c.name;
  }
}

// Two failing frames sit between the black and the white picture: one has no file, the other has a
// file that holds plain text.
TEST_F(FrameScoringTest, MotionChainsOverFramesThatFailAndAcrossCalls) {
  std::ofstream(temp_path() / "broken.jpg") << "not a picture";
  // Indexes start at 2 to stay clear of the opening bonus, which goes to 0 and 1.
  const std::vector<vr::VideoEditorIngestFilmstripFrame> frames = {
      {2, 0, write_jpeg("black.jpg", 0)},
      {3, 1, missing("none.jpg")},
      {4, 2, (temp_path() / "broken.jpg").string()},
      {5, 3, write_jpeg("white.jpg", 255)},
  };
  std::vector<double> grid;
  std::vector<vr::VideoEditorFrameAnalysis> out;
  analyze_filmstrip_frames(frames, "square", grid, {}, {}, false, {}, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FALSE(out[0].metrics->motion_delta);
  EXPECT_EQ(out[1].warnings, Texts{"thumbnail-missing"});
  EXPECT_DOUBLE_EQ(out[1].score, 0.45);
  EXPECT_EQ(out[2].tags, (Texts{"filmstrip-frame", "square", "thumbnail-available", "no-face-detected"}));
  EXPECT_EQ(out[2].warnings, Texts{"frame-analysis-unavailable"});
  EXPECT_DOUBLE_EQ(out[2].score, 0.53);
  // The white frame is measured against the black one, the last that was analysed.
  ASSERT_TRUE(out[3].metrics);
  EXPECT_NEAR(*out[3].metrics->motion_delta, 1, 0.01);
  EXPECT_EQ(out[3].tags, (Texts{"filmstrip-frame", "square", "visual-change", "pixel-analyzed",
                                "no-face-detected"}));
  EXPECT_EQ(out[3].warnings, (Texts{"overexposed-frame", "low-contrast-frame", "soft-frame"}));
  // 0.45 for the base, 0.08 for overexposure, -0.1 for contrast, -0.12 for sharpness and 0.04 for
  // the change make 0.35.
  EXPECT_NEAR(out[3].score, 0.35, 1e-12);
  // The slot carries on into the next call: the same picture again is stable.
  std::vector<vr::VideoEditorFrameAnalysis> more;
  analyze_filmstrip_frames({{6, 4, frames[3].path}}, "square", grid, {}, {}, false, {}, more);
  ASSERT_TRUE(more.at(0).metrics);
  EXPECT_EQ(more[0].metrics->motion_delta, 0);
  // Position 2 follows the two fixed tags, because the overexposed white frame earns no brightness
  // tag.
  EXPECT_EQ(more[0].tags[2], "stable-frame");
}

TEST_F(FrameScoringTest, AudioCaptionsAndOpeningFrames) {
  const CaptionRanges captions = {{1, 2}, {2, 3}};
  struct Case {
    std::uint32_t index;
    double time;
    double score;
    Texts extra;
  };
  // Time 2 belongs to both captions but earns 0.12 only once; 3 is still inside the second one,
  // 3.01 is not. Only indexes 0 and 1 get the opening term.
  const Case cases[] = {
      {0, 0.5, 0.45 + 0.05 + 0.06, {"has-audio", "opening-candidate"}},
      {1, 2, 0.45 + 0.05 + 0.12 + 0.06, {"has-audio", "caption-aligned", "opening-candidate"}},
      {2, 3, 0.45 + 0.05 + 0.12, {"has-audio", "caption-aligned"}},
      {9, 3.01, 0.45 + 0.05, {"has-audio"}},
  };
  for (const Case& c : cases) {
    std::vector<double> grid;
    std::vector<vr::VideoEditorFrameAnalysis> out;
    analyze_filmstrip_frames({{c.index, c.time, missing("x.jpg")}}, "portrait", grid, {}, {}, true,
                             captions, out);
    Texts tags{"filmstrip-frame", "portrait", "no-face-detected"};
    tags.insert(tags.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(out.at(0).tags, tags) << c.index;
    EXPECT_DOUBLE_EQ(out[0].score, c.score) << c.index;
  }
  // Red and green blocks: usable, contrasty, sharp and colourful; with everything else the
  // score is held to 1.
  image_codec::RgbImage blocks{64, 64, {}};
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      // Blocks of 8 x 8 pixels alternate like a chessboard: block (0, 0) is red, (1, 0) and (0, 1)
      // are green.
      const bool red = ((x / 8) + (y / 8)) % 2 == 0;
      blocks.pixels.insert(blocks.pixels.end(),
                           {std::uint8_t(red ? 255 : 0), std::uint8_t(red ? 0 : 255), 0});
    }
  }
  FrameFaceMap map{{0, {face(200, 200, 10)}}};
  std::vector<double> grid;
  std::vector<vr::VideoEditorFrameAnalysis> out;
  analyze_filmstrip_frames({{0, 1.5, write_jpeg("blocks.jpg", blocks)}}, "portrait", grid, map,
                           {true, 100}, true, captions, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tags,
            (Texts{"filmstrip-frame", "portrait", "usable-brightness", "high-contrast", "sharp-frame",
                   "color-rich", "pixel-analyzed", "face-detected", "single-speaker-face",
                   "speaker-left", "has-audio", "caption-aligned", "opening-candidate"}));
  // The picture gives 0.45 + 0.28 + 0.08 + 0.08 + 0.04 = 0.93, and audio, caption and opening add
  // 0.23, so the sum passes 1 even before the face term.
  EXPECT_EQ(out[0].score, 1.0);
  EXPECT_EQ(out[0].face_count, 1u);
}

// The warning names the frame's index, so a shot's warnings show which frame it took. Frames with
// faces also get an active speaker cue by hand, to check that the shot pass carries it over.
vr::VideoEditorFrameAnalysis analysed(std::uint32_t index, double time, double score,
                                      Texts tags = {}, std::vector<Cue> faces = {}) {
  vr::VideoEditorFrameAnalysis f;
  f.index = index;
  f.time_seconds = time;
  f.score = score;
  f.tags = std::move(tags);
  f.warnings = {"w" + std::to_string(index)};
  f.faces = std::move(faces);
  if (!f.faces.empty()) {
    f.face_count = static_cast<std::uint32_t>(f.faces.size());
    f.speaker_cue = build_speaker_cue(f.faces, {true, 1000});
    f.active_speaker_cue = vr::VideoEditorActiveSpeakerCue{"spk", "trk", 0.7, {"mouth"}};
  }
  return f;
}

TEST(ShotScoring, RepresentativeFrameAndShotTerms) {
  auto moving = analysed(4, 40, 0.5, {"stable-frame"});
  moving.metrics = metrics(0.5, 0.1, 0.1, 0, 0, 0.2);
  // Replaces the tag given above; of these three only visual-change may reach the shot.
  moving.tags = {"filmstrip-frame", "visual-change", "pixel-analyzed"};
  auto changing_face = analysed(5, 200, 0.1, {"visual-change"}, {face(200, 200, 900)});
  changing_face.metrics = metrics(0.5, 0.1, 0.1, 0, 0, 0.3);
  // Each index equals the frame's position here, so the checks below can use the expected source
  // index to look the frame up.
  const std::vector<vr::VideoEditorFrameAnalysis> frames = {
      analysed(0, 0, 0.9, {"face-detected", "no-face-detected"}),
      analysed(1, 5, 0.75, {"face-detected", "two-shot", "speaker-left"},
               {face(200, 200, 100), face(100, 100, 700)}),
      analysed(2, 10, 0.6, {"multi-face", "face-detected"},
               {face(10, 10, 100), face(10, 10, 500), face(10, 10, 900)}),
      analysed(3, 20, 0.8, {"single-speaker-face", "stable-frame"}, {face(200, 200, 500)}),
      moving,
      changing_face,
  };
  struct Case {
    const char* name;
    vr::VideoEditorShotBoundary shot;
    std::optional<std::uint32_t> source;
    double score;
    Texts tags;
    Texts warnings;
  };
  // The first case lists two-shot twice: once copied from the frame, once from the face count.
  // Window 100 to 145 has no frame inside; frame 4 at 40 is 60 from the start, frame 5 at 200 is
  // 100 away. Window 8.5 to 9.5 takes frame 2 at 10, 1.5 from the start, over frame 1 at 5, 3.5
  // away. The last case sums to 0.7 + 0.12 + 0.08 + 0.05 + 0.08 = 1.03 and is cut to 1.
  const Case cases[] = {
      // 0.75 with faces outweighs 0.9 without; the caption [4, 6] overlaps; 6 s fits.
      {"faces win the window", {1, 0, 6, 0.4, "filmstrip-interval"}, 1,
       0.4 * 0.35 + 0.35 + 0.12 + 0.08 + 0.08,
       {"filmstrip-interval", "wide", "caption-aligned", "short-form-fit", "face-detected",
        "two-shot", "face-cued", "two-shot", "speaker-left"},
       {"w1"}},
      // Frames 2 (0.6 + 0.16) and 3 (0.8 + 0.16) lie inside; a caption ending at the start does not
      // count.
      {"three faces and an end on a caption's start", {2, 10, 20, 0, "duration-window"}, 3,
       0.35 + 0.08 + 0.08,
       {"duration-window", "wide", "short-form-fit", "single-speaker-face", "stable-frame",
        "face-cued", "single-speaker-shot", "speaker-center"},
       {"w3"}},
      {"shot change and a long window", {3, 35, 80.5, 1, "duration-window"}, 4, 0.7 + 0.05,
       {"duration-window", "wide", "visual-change", "shot-change-cue"}, {"w4", "long-shot-window"}},
      {"exactly 45 s is not long; nothing inside takes the nearest to the start",
       {4, 100, 145, 0, "duration-window"}, 4, 0.35 + 0.05,
       {"duration-window", "wide", "visual-change", "shot-change-cue"}, {"w4"}},
      {"nearest even after the window's end", {5, 8.5, 9.5, 0, "duration-window"}, 2, 0.35 + 0.08,
       {"duration-window", "wide", "multi-face", "face-detected", "face-cued", "multi-face-shot",
        "speaker-right"},
       {"w2"}},
      {"exactly 2 s fits", {6, 38, 40, 0, "duration-window"}, 4,
       0.35 + 0.08 + 0.05,
       {"duration-window", "wide", "short-form-fit", "visual-change", "shot-change-cue"}, {"w4"}},
      {"held to 1", {7, 199, 201, 1, "b"}, 5, 1.0,
       {"b", "wide", "caption-aligned", "short-form-fit", "visual-change", "shot-change-cue",
        "face-cued", "single-speaker-shot", "speaker-right"},
       {"w5"}},
  };
  // The second caption starts at 20, where the second window ends, so it must not count; the first
  // and third overlap the first and last windows.
  const CaptionRanges captions = {{4, 6}, {20, 22}, {200, 201}};
  for (const Case& c : cases) {
    std::vector<vr::VideoEditorShotVisualAnalysis> out;
    analyze_shot_windows({c.shot}, frames, "wide", captions, out);
    ASSERT_EQ(out.size(), 1u) << c.name;
    const auto& shot = out[0];
    EXPECT_EQ(shot.index, c.shot.index) << c.name;
    EXPECT_EQ(shot.start_seconds, c.shot.start_seconds) << c.name;
    EXPECT_EQ(shot.end_seconds, c.shot.end_seconds) << c.name;
    EXPECT_EQ(shot.source_frame_index, c.source) << c.name;
    EXPECT_NEAR(shot.score, c.score, 1e-12) << c.name;
    EXPECT_EQ(shot.tags, c.tags) << c.name;
    EXPECT_EQ(shot.warnings, c.warnings) << c.name;
    const auto& frame = frames[*c.source];
    EXPECT_EQ(shot.faces, frame.faces) << c.name;
    EXPECT_EQ(shot.face_count, frame.face_count) << c.name;
    EXPECT_EQ(shot.speaker_cue, frame.speaker_cue) << c.name;
    EXPECT_EQ(shot.active_speaker_cue, frame.active_speaker_cue) << c.name;
    EXPECT_EQ(shot.metrics, frame.metrics) << c.name;
  }
}

TEST(ShotScoring, WithoutFramesOnlyTheWindowCounts) {
  std::vector<vr::VideoEditorShotVisualAnalysis> out;
  // The first window lasts exactly 18 s, still short-form, and overlaps the caption: 0.175 + 0.35
  // + 0.12 + 0.08 = 0.725. The second lasts 52 s, past the limit of 45. The third ends before it
  // starts.
  analyze_shot_windows({{1, 0, 18, 0.5, "a"}, {2, 18, 70, 1, "b"}, {3, 5, 3, 0, "c"}}, {}, "tall",
                       {{17, 19}}, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_DOUBLE_EQ(out[0].score, 0.5 * 0.35 + 0.35 + 0.12 + 0.08);
  EXPECT_EQ(out[0].tags, (Texts{"a", "tall", "caption-aligned", "short-form-fit"}));
  EXPECT_TRUE(out[0].warnings.empty());
  EXPECT_DOUBLE_EQ(out[1].score, 0.7 + 0.12);
  EXPECT_EQ(out[1].tags, (Texts{"b", "tall", "caption-aligned"}));
  EXPECT_EQ(out[1].warnings, Texts{"long-shot-window"});
  EXPECT_DOUBLE_EQ(out[2].score, 0.35);  // a reversed window lasts 0 s
  EXPECT_EQ(out[2].tags, (Texts{"c", "tall"}));
  // Evidence fields stay unset instead of holding zeros, so a shot without a frame can be told
  // apart.
  for (const auto& shot : out) {
    EXPECT_FALSE(shot.source_frame_index);
    EXPECT_FALSE(shot.metrics);
    EXPECT_FALSE(shot.face_count);
    EXPECT_FALSE(shot.speaker_cue);
    EXPECT_FALSE(shot.active_speaker_cue);
    EXPECT_TRUE(shot.faces.empty());
  }
}

TEST(SampleFrameFacesTest, EachFrameTakesItsFacesOutOfTheMap) {
  FrameFaceMap map{{1, {face(10, 10, 1)}}, {3, {face(30, 30, 3), face(31, 31, 3)}}, {9, {face(9, 9, 9)}}};
  // The entry with time -1 stands for earlier results, which the function must leave in front.
  std::vector<SampleFrameFaces> out{{{}, -1}};
  // Output follows the frames, not the map's order. The first frame 3 takes both faces and the
  // second finds the entry gone; frame 2 never had one.
  collect_sample_frame_faces({{3, 1.5, "a"}, {2, 1.0, "b"}, {3, 2.5, "c"}, {1, 0.5, "d"}}, map, out);
  const std::vector<SampleFrameFaces> expected = {
      {{}, -1},
      {{face(30, 30, 3), face(31, 31, 3)}, 1.5},
      {{}, 1.0},
      {{}, 2.5},
      {{face(10, 10, 1)}, 0.5},
  };
  EXPECT_EQ(out, expected);
  EXPECT_EQ(map, (FrameFaceMap{{9, {face(9, 9, 9)}}}));
}

}  // namespace
}  // namespace nuvra::commands::video_editor
