// The measuring rules of the reference breakdown on made inputs: scene lines, cut classes,
// shots, motion, colours, the probe answer and the frame geometry.
#include <gtest/gtest.h>

#include "commands/video_editor/reference_breakdown/reference_breakdown.h"
#include "commands/video_editor/reference_breakdown/reference_cuts.h"
#include "commands/video_editor/reference_breakdown/reference_shots.h"

namespace nuvra::commands::video_editor::reference_breakdown {
namespace {

using Frame = std::vector<std::uint8_t>;

// Each row guards one rule. With a time base of 1/25, stamps 25 and 40 become 1.0 s and 1.6 s,
// while 41 becomes 1.64 s and falls away for being only 0.04 s after the last kept time. The row
// ahead of a time base and the cut-off row give nothing. Stamp 90 would be 3.6 s under the old
// base, far enough from 1.6 s to be kept, so its absence shows that 1/0 does not leave 1/25 in
// force.
TEST(SceneCutLines, KeepsTimesAtLeastFourTenthsApartAfterAValidTimeBase) {
  const std::string text =
      "#format: frame checksums\n"
      "0,          0,          0,        1,    57600, aaaa\n"  // before any time base
      "#tb 0: 1/25\n"
      "0,         25,         25,        1,    57600, bbbb\n"
      "0,         40,         40,        1,    57600, cccc\n"
      "0,         41,         41,        1,    57600, dddd\n"
      "0,         xx\n"
      "#tb 0: 1/0\n"
      "0,         90,         90,        1,    57600, eeee\n";
  EXPECT_EQ(parse_scene_cut_lines(text), (std::vector<double>{1.0, 1.6}));
}

// The stamps lie 5 ticks of 1/10 s apart, so 0.5 s, and the spacing rule drops none of the 500.
// Only the limit can end the list: counting from 0, the 400th time is 399 * 0.5 = 199.5 s, which
// proves that the earliest candidates are the ones kept.
TEST(SceneCutLines, StopsAtFourHundredCandidates) {
  std::string text = "#tb 0: 1/10\n";
  for (int i = 0; i < 500; ++i) text += fmt::format("0, {0}, {0}, 1, 10, x\n", i * 5);
  const auto times = parse_scene_cut_lines(text);
  ASSERT_EQ(times.size(), kMaxSceneCandidates);
  EXPECT_DOUBLE_EQ(times.back(), 399 * 0.5);
}

TEST(ClassifyCut, TellsHardCutsDissolvesAndNoCut) {
  struct Case {
    std::vector<double> differences;
    std::optional<std::string> label;
  };
  // The dissolve row peaks at 9 among neighbours around 5, too little to stand out as a single
  // jump, yet several values in a row are raised. In the third row 5.9 towers over neighbours of 1
  // and is still refused, so a minimum size applies besides the comparison with the neighbours,
  // and 6 meets it.
  const std::vector<Case> cases = {
      {{1, 1, 40, 1, 1, 1, 1}, "hard"},
      {{5, 7, 9, 7, 5, 4, 3}, "dissolve"},
      {{1, 5.9, 1, 1}, std::nullopt},
      {{}, std::nullopt},
      {{6}, "hard"},  // alone: threshold 2.5
      {{0.1, 0.2, 6, 0.1}, "hard"},  // the median counts as at least 1
  };
  for (const auto& c : cases) EXPECT_EQ(classify_reference_cut(c.differences), c.label);
}

TEST(ReferenceShots, CutsAtTheEdgesMakeNoBoundaryAndFortyLongestStayInOrder) {
  // The cuts at 0 and at 6, the clip's end, would make shots without length, so only 2 and 3.5
  // divide the clip: 0 to 2, 2 to 3.5 and 3.5 to 6. A shot carries the label of the cut that opens
  // it, and the first one carries "start".
  auto shots = build_reference_shots({{0, "hard"}, {2, "hard"}, {3.5, "dissolve"}, {6, "hard"}}, 6);
  ASSERT_EQ(shots.size(), 3u);
  EXPECT_EQ(shots[0].cut_in, "start");
  EXPECT_EQ(shots[2].cut_in, "dissolve");
  EXPECT_DOUBLE_EQ(shots[2].to, 6);

  // 45 shots of 1 s, where the 5 shots starting at 10, 20, 30, 40 and 44 are half as long.
  std::vector<ReferenceCut> cuts;
  double t = 0;
  // Cut i closes the shot with zero-based index i - 1, so i == 11 halves shot 10. The 44 cuts end
  // at 40 * 1.0 + 4 * 0.5 = 42 s, and the last shot, index 44, gets its half second from the
  // duration passed below.
  for (int i = 1; i < 45; ++i) {
    t += (i == 11 || i == 21 || i == 31 || i == 41) ? 0.5 : 1.0;
    cuts.push_back({t, "hard"});
  }
  shots = build_reference_shots(cuts, t + 0.5);
  ASSERT_EQ(shots.size(), kMaxReferenceShots);
  // Choosing by length must not leave the shots sorted by length: the start times still have to
  // rise.
  for (std::size_t i = 1; i < shots.size(); ++i) EXPECT_LT(shots[i - 1].from, shots[i].from);
  // Any surviving half-second shot would fail here, so exactly the five short ones were dropped.
  for (const auto& s : shots) EXPECT_GT(s.to - s.from, 0.75);
}

// Frames whose consecutive pairs have exactly the given activities: every pixel moves.
MotionFrames frames_with_activities(const std::vector<int>& activities, double rate) {
  // N activities make N + 1 frames. As all pixels of a frame share one level, the mean absolute
  // difference of a pair equals the step itself. The sign alternates so that the level stays near
  // 100 and small steps never run out of the byte range, however long the list is.
  MotionFrames frames{64, 36, rate, {}};
  int level = 100;
  frames.frames.push_back(Frame(2304, static_cast<std::uint8_t>(level)));
  int sign = 1;
  for (int a : activities) {
    level += sign * a;
    sign = -sign;
    frames.frames.push_back(Frame(2304, static_cast<std::uint8_t>(level)));
  }
  return frames;
}

// Frames of 2 x 2 pixels; a number is a uniform frame, a list its four pixels.
MotionFrames small_frames(const std::vector<Frame>& pixels, double rate) {
  MotionFrames frames;
  frames.width = 2;
  frames.height = 2;
  frames.rate = rate;
  frames.frames = pixels;
  return frames;
}
std::vector<Frame> uniform(std::initializer_list<int> levels) {
  std::vector<Frame> out;
  for (int v : levels) out.push_back(Frame(4, static_cast<std::uint8_t>(v)));
  return out;
}

TEST(ShotColoursText, MeanColoursRoundAndAnEmptyCountIsNone) {
  const struct {
    std::uint64_t r, g, b, count;
    const char* text;
  } cases[] = {
      {0, 0, 0, 0, "none"},
      {255, 0, 510, 2, "#7f00ff"},
      {3, 5, 1, 2, "#010200"},
      {255 * 7, 16 * 7, 1 * 7, 7, "#ff1001"},
      {1000, 0, 0, 1, "#ff0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mean_colour_text(c.r, c.g, c.b, c.count), c.text) << c.text;
  }
}

TEST(MotionCuts, JumpsAboveTheLocalMedianAwayFromKnownCuts) {
  const struct {
    std::vector<Frame> frames;
    std::vector<double> cuts;
    std::vector<double> found;
  } cases[] = {
      {uniform({0, 0, 0, 0, 0, 100, 100, 100, 100, 100}), {}, {0.5}},
      {uniform({0, 0, 0, 0, 0, 100, 100, 100, 100, 100}), {0.75}, {}},   // 0.25 s from a cut
      {uniform({0, 0, 0, 0, 0, 100, 100, 100, 100, 100}), {0.85}, {0.5}},  // 0.35 s away
      {uniform({0, 0, 0, 0, 0, 5, 5, 5, 5, 5}), {}, {}},                    // below 6 levels
      // Against a restless neighbourhood (activity 4) a jump needs 16 levels.
      {uniform({0, 4, 0, 4, 14, 10, 14, 10}), {}, {}},
      {uniform({0, 4, 0, 4, 21, 17, 21, 17}), {}, {0.4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_motion_cut_candidates(small_frames(c.frames, 10), c.cuts, 0.3), c.found);
  }
}

TEST(MotionDissolves, RunsWhoseFramesBlendTheEnds) {
  const Frame patterned{0, 100, 0, 100};
  const struct {
    const char* name;
    std::vector<Frame> frames;
    std::vector<double> cuts;
    std::vector<double> found;
  } cases[] = {
      {"blend", uniform({0, 0, 0, 0, 0, 20, 40, 60, 80, 100, 100, 100}), {}, {0.65}},
      {"near a cut", uniform({0, 0, 0, 0, 0, 20, 40, 60, 80, 100, 100, 100}), {0.5}, {}},
      {"one pair", uniform({0, 0, 0, 100, 100, 100}), {}, {}},
      {"falls back", uniform({0, 0, 0, 20, 60, 40, 80, 100, 100}), {}, {}},
      {"small change", uniform({0, 0, 0, 3, 6, 9, 11, 11}), {}, {}},
      {"not a blend", {Frame(4, 0), Frame(4, 0), Frame(4, 25), patterned, Frame(4, 75),
                       Frame(4, 100), Frame(4, 100)}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_reference_dissolves(small_frames(c.frames, 10), c.cuts, 0.3), c.found)
        << c.name;
  }
  // Longer than 2 s at 10 frames a second: 25 pairs of 4 levels.
  std::vector<Frame> slow = uniform({0, 0});
  for (int k = 1; k <= 25; ++k) slow.push_back(Frame(4, static_cast<std::uint8_t>(4 * k)));
  slow.push_back(Frame(4, 100));
  EXPECT_TRUE(detect_reference_dissolves(small_frames(slow, 10), {}, 0.3).empty());
  // Frames 1 to 16 now climb from 0 to 60 in 15 pairs, with the middle at frame 8.5, or 0.85 s.
  // The last frame is then repeated so that the run ends in a quiet pair.
  slow.resize(2 + 15);  // 1.5 s
  slow.push_back(slow.back());
  EXPECT_EQ(detect_reference_dissolves(small_frames(slow, 10), {}, 0.3), std::vector<double>{0.85});
}

TEST(ShotMotion, OneBurstStartsAndSettles) {
  const auto frames = frames_with_activities({0, 0, 5, 6, 5, 0, 0, 0}, 15);
  // The active pairs are 2, 3 and 4. The start is 2 / 15 = 0.13 s, and the settle time is the end
  // of pair 4, 5 / 15 = 0.33 s. The intensity averages the active pairs only: (5 + 6 + 5) / 3 =
  // 5.33.
  const auto motion = measure_shot_motion(frames, 0, 8, 16.0 / 9);
  EXPECT_FALSE(motion.still);
  EXPECT_EQ(motion.pulses, 1u);
  EXPECT_EQ(motion.start, 0.13);
  EXPECT_EQ(motion.settle, 0.33);
  EXPECT_EQ(motion.travel, 0);  // no pixel changes by 19 levels
  EXPECT_EQ(motion.intensity, 5.33);
  EXPECT_FALSE(motion.ease);  // 3 activities are too few to fit
}

TEST(ShotMotion, BurstsSplitOnlyOnTwoQuietPairsAndActiveToTheEndHasNoSettle) {
  auto joined = measure_shot_motion(frames_with_activities({6, 6, 6, 0, 6, 6, 6}, 10), 0, 7, 1);
  EXPECT_EQ(joined.pulses, 1u);
  EXPECT_FALSE(joined.settle);  // active up to the last pair
  auto split =
      measure_shot_motion(frames_with_activities({6, 6, 6, 0, 0, 6, 6, 6, 0}, 10), 0, 9, 1);
  EXPECT_EQ(split.pulses, 2u);
  EXPECT_EQ(split.settle, 0.8);
  // Three ways to be still: no activity, an empty range, and a range reaching past the frames,
  // here 9 where only 4 frames exist.
  EXPECT_TRUE(measure_shot_motion(frames_with_activities({0, 0, 0, 0}, 10), 0, 4, 1).still);
  EXPECT_TRUE(measure_shot_motion(frames_with_activities({6, 6, 6}, 10), 2, 2, 1).still);
  EXPECT_TRUE(measure_shot_motion(frames_with_activities({6, 6, 6}, 10), 0, 9, 1).still);
}

TEST(ShotMotion, SegmentsNeedThreeValuesWhereSpansNeedOne) {
  EXPECT_TRUE(motion_segments({0, 5, 5, 0}, 0.8, 3).empty());
  EXPECT_EQ(motion_segments({0, 5, 5, 0}, 0.8, 1), (std::vector<MotionSegment>{{1, 2, 2}}));
  // One pixel of four flashes in frame 2, so pairs 1 and 2 each change by 200 / 4 = 50 on average.
  // The span runs from the start of pair 1 to the end of pair 2, 0.1 to 0.3 s.
  MotionFrames frames{4, 1, 10, {{0, 0, 0, 0}, {0, 0, 0, 0}, {200, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}};
  EXPECT_EQ(motion_spans_from_frames(frames),
            (std::vector<std::pair<double, double>>{{0.1, 0.3}}));
}

TEST(ShotMotion, RangesPadAfterCutsAndCollapseWhenTooShort) {
  const auto hard = shot_motion_range(2, 4, "hard", "dissolve", 15, 100);
  EXPECT_EQ(hard.first, 32u);  // ceil((2 + 0.1) * 15)
  EXPECT_EQ(hard.last, 52u);   // floor((4 - 0.5) * 15)
  const auto last = shot_motion_range(2, 10, "start", std::nullopt, 15, 100);
  // 10 s at 15 frames a second would be frame 150, so the range is held to the last of the 100
  // frames.
  EXPECT_EQ(last.last, 99u);
  // The 0.1 s kept clear after the hard cut uses up the whole shot: the start rounds up to 32,
  // past any frame before 2.1 s. Both ends then become 0, an empty range.
  const auto tiny = shot_motion_range(2, 2.1, "hard", "hard", 15, 100);
  EXPECT_EQ(tiny.first, 0u);
  EXPECT_EQ(tiny.last, 0u);
}

TEST(MotionEase, FitsTheCurveOfTheProfile) {
  EXPECT_EQ(fit_motion_ease({1, 1, 1, 1, 1, 1, 1, 1})->name, "linear");
  EXPECT_NEAR(fit_motion_ease({1, 1, 1, 1, 1, 1, 1, 1})->error, 0, 1e-12);
  // The curve is fitted to the running total of the activities. 1, 3, 5 and so on add up to 1, 4,
  // 9 up to 64, which is (k / 8) squared: slow first, then fast. The reversed list gives the
  // mirror image.
  EXPECT_EQ(fit_motion_ease({1, 3, 5, 7, 9, 11, 13, 15})->name, "ease-in");
  EXPECT_EQ(fit_motion_ease({15, 13, 11, 9, 7, 5, 3, 1})->name, "ease-out");
  EXPECT_FALSE(fit_motion_ease({1, 2, 3}));
  // Activities that add up to 0 leave no total to measure progress against, so there is no curve.
  EXPECT_FALSE(fit_motion_ease({0, 0, 0, 0, 0}));
}

std::string frame_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::string rgb;
  for (int i = 0; i < 48 * 27; ++i) rgb += {char(r), char(g), char(b)};
  return rgb;
}

void paint(std::string& rgb, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const auto at = static_cast<std::size_t>((y * 48 + x) * 3);
  rgb[at] = char(r);
  rgb[at + 1] = char(g);
  rgb[at + 2] = char(b);
}

TEST(ShotColours, HalvesGiveTwoEqualSwatches) {
  auto rgb = frame_of(0, 0, 0);
  for (int y = 0; y < 27; ++y)
    for (int x = 24; x < 48; ++x) paint(rgb, x, y, 255, 255, 255);
  // Each half holds 648 of the 1296 pixels, which gives both shares of 0.5.
  const auto colours = colours_of_frame(rgb);
  ASSERT_EQ(colours.palette.size(), 2u);
  EXPECT_EQ(colours.palette[0], (VideoReferenceSwatch{"#000000", 0.5}));
  EXPECT_EQ(colours.palette[1], (VideoReferenceSwatch{"#ffffff", 0.5}));
}

TEST(ShotColours, BackgroundNeedsHalfOfTheBorder) {
  auto rgb = frame_of(255, 0, 0);
  for (int x = 0; x < 48; ++x) {
    paint(rgb, x, 0, 0, 0, 255);
    paint(rgb, x, 26, 0, 0, 255);
  }
  for (int y = 0; y < 27; ++y) {
    paint(rgb, 0, y, 0, 0, 255);
    paint(rgb, 47, y, 0, 0, 255);
  }
  // The blue frame is only 146 of 1296 pixels, and red fills the rest, yet blue is the background
  // because only the border decides.
  EXPECT_EQ(colours_of_frame(rgb).background, "#0000ff");

  auto few = frame_of(255, 0, 0);
  for (int x = 0; x < 48; ++x) paint(few, x, 0, 0, 0, 255);
  for (int x = 0; x < 24; ++x) paint(few, x, 26, 0, 0, 255);  // 72 of 146 border pixels
  for (int y = 1; y < 26; ++y) {  // the rest of the border split so that no colour holds half
    paint(few, 0, y, 255, 255, 255);
    paint(few, 47, y, 0, 255, 0);
  }
  const auto colours = colours_of_frame(few);
  EXPECT_FALSE(colours.background);
  EXPECT_EQ(colours.palette[0].color, "#ff0000");
}

TEST(ShotColours, NearColoursMergeIntoTheCountWeightedMean) {
  auto rgb = frame_of(100, 100, 100);
  for (int x = 0; x < 48; ++x) paint(rgb, x, 13, 120, 100, 100);  // a distance of 20
  const auto colours = colours_of_frame(rgb);
  ASSERT_EQ(colours.palette.size(), 1u);
  EXPECT_EQ(colours.palette[0].share, 1);
  // The row holds 48 of 1296 pixels, so the merged red is 100 + 20 * 48 / 1296 = 100.74, much
  // closer to the large group than the plain middle of 110.
  EXPECT_EQ(colours.palette[0].color, colour_hex(100 + 20.0 * 48 / 1296, 100, 100));
  // Channels are held to 0 to 255 and rounded to the nearest: 15.5 becomes 16, written 10.
  EXPECT_EQ(colour_hex(-3, 255.6, 15.5), "#00ff10");
}

TEST(ReferenceProbe, ReadsRatesDurationAndSize) {
  struct Case {
    std::string json;
    std::string expected;  // frame rate text, or the error
  };
  // The first row falls back to the average rate because 0/0 is unusable. In the third both rates
  // are 1000, above the limit of 240, and a rate without a slash counts as a whole number of
  // frames a second. A negative width reads as 0 and is refused as a missing size.
  const std::vector<Case> cases = {
      {R"({"streams":[{"width":320,"height":180,"r_frame_rate":"0/0","avg_frame_rate":"25/1"}],"format":{"duration":"6.000000"}})",
       "25/1"},
      {R"({"streams":[{"width":320,"height":180,"r_frame_rate":"30000/1001"}],"format":{"duration":"1.5"}})",
       "30000/1001"},
      {R"({"streams":[{"width":320,"height":180,"r_frame_rate":"1000/1","avg_frame_rate":"1000"}],"format":{"duration":"1"}})",
       "the video's frame rate could not be read"},
      {R"({"streams":[],"format":{"duration":"1"}})", "the file has no video stream"},
      {R"({"format":{"duration":"1"}})", "the file has no video stream"},
      {R"({"streams":[{"width":320,"height":180,"r_frame_rate":"25"}],"format":{"duration":"0"}})",
       "the video's duration could not be read"},
      {R"({"streams":[{"width":-1,"height":180,"r_frame_rate":"25"}],"format":{"duration":"2"}})",
       "the video's size could not be read"},
  };
  for (const auto& c : cases) {
    auto probe = read_reference_probe(c.json);
    EXPECT_EQ(probe ? probe->frame_rate : probe.error().text(), c.expected) << c.json;
  }
  auto probe = read_reference_probe(cases[1].json);
  EXPECT_DOUBLE_EQ(probe->fps, 30000.0 / 1001);
  EXPECT_FALSE(read_reference_probe("{not json"));
}

TEST(FrameGeometry, StripHeightsSequenceSizesAndMotionRates) {
  // Both heights fit a frame 240 pixels wide with an even height: 135 becomes 136 and 426.7
  // becomes 426. A very flat picture still gets 2 rows.
  EXPECT_EQ(strip_frame_height(1920, 1080), 136u);
  EXPECT_EQ(strip_frame_height(1080, 1920), 426u);
  EXPECT_EQ(strip_frame_height(4000, 1), 2u);
  const std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, SequenceSize>> sizes = {
      {{1920, 1080}, {192, 108}}, {{1080, 1920}, {108, 192}},
      {{4000, 1000}, {432, 108}}, {{100, 100}, {108, 108}}};
  for (const auto& [in, out] : sizes) {
    const auto size = sequence_motion_size(in.first, in.second);
    EXPECT_EQ(size.width, out.width);
    EXPECT_EQ(size.height, out.height);
  }
  EXPECT_EQ(reference_motion_rate(30, 10), 10);
  EXPECT_EQ(reference_motion_rate(30, 60), 15);
  EXPECT_EQ(reference_motion_rate(3600, 30), 4);
  // The 100 bytes left after three whole frames are dropped rather than returned as a short frame.
  EXPECT_EQ(split_frames(std::string(2304 * 3 + 100, 'x'), 2304).size(), 3u);
}

TEST(ShotFrameTimes, StayInsideTheShotAndTheVideo) {
  ShotInputs shot;
  shot.fps = 25;
  shot.from = 1;
  shot.to = 1.2;
  shot.duration = 10;
  EXPECT_NEAR(shot_frame_time(shot, "first"), 1.05, 1e-9);  // min(0.05, max(0.12, 0.1))
  EXPECT_NEAR(shot_frame_time(shot, "middle"), 1.1, 1e-9);
  shot.from = 8;
  shot.to = 10;
  EXPECT_NEAR(shot_frame_time(shot, "last"), 9.88, 1e-9);
  shot.to = 10.5;  // past the end
  // One frame at 25 frames a second lasts 0.04 s, so the time asked for still has a frame to show.
  EXPECT_LE(shot_frame_time(shot, "last"), 10 - 0.04);
  EXPECT_EQ(shot_image_path(ShotInputs{.index = 3, .cache_dir = "/c"}, "first"), "/c/shot-03-first.jpg");
}

}  // namespace
}  // namespace nuvra::commands::video_editor::reference_breakdown
