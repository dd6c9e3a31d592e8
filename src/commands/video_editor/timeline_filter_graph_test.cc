// The timeline filter graph text: the worked four-clip wipe layout, chains, fits, opacity,
// keyframe cuts and expressions, text layers, fades; and the LUT tables blended and cached.
#include "commands/video_editor/timeline_filter_graph.h"

#include <fstream>

#include <gtest/gtest.h>

#include "storage/atomic_file.h"
#include "testing/test_environment.h"

namespace nuvra::commands::video_editor {
namespace {

// Calls with the same id give pieces of one clip: clip_id and resource match while the frame
// ranges differ.
RenderGraphClip clip(std::string id, std::uint64_t start, std::uint64_t duration,
                     std::uint64_t track = 0) {
  RenderGraphClip c;
  // Built before the next line moves id away; swapped, the path would read a moved-from string.
  c.resource = "/m/" + id + ".mp4";
  c.clip_id = std::move(id);
  c.start_frame = start;
  c.duration_frames = duration;
  // The last source frame is inclusive, so 75 frames end at 74. A duration of 0 would wrap round
  // to the largest unsigned value.
  c.source_out_frame = duration - 1;
  c.track_index = track;
  return c;
}

TEST(TimelineFilterGraph, TheWorkedWipeLayout) {
  RenderGraph g;
  g.fps = 30;
  g.clips = {clip("a", 0, 75), clip("a", 75, 15), clip("b", 90, 15), clip("b", 105, 75)};
  // The 30 frames are centred on frame 90, so the transition covers 75 up to but not including
  // 105. The clips above are cut at 75, 90 and 105, which puts each piece wholly inside or wholly
  // outside that window.
  g.transitions = {RenderTransition{"t1", "wipe-left", "main", "a", "b", 90, 30}};
  // Time is rounded to a whole frame number before it is compared, so a floating-point timestamp
  // cannot fall on the wrong side of a clip edge.
  const std::string R = "round(t*30.000000000000)";
  const std::string P = "x=(W-w)/2+W*0.000000:y=(H-h)/2+H*0.000000";
  // Each layer is first reset to time zero and then moved to its start frame: 75 frames at 30 fps
  // shift it by 2.5 seconds.
  auto C = [](int s) {
    return "setpts=PTS-STARTPTS,format=rgba,scale=1080:1920,format=rgba,setpts=PTS+round(" +
           std::to_string(s) + "/(30.000000*TB))";
  };
  // The private canvas is transparent, lasts the one second of the transition and starts at frame
  // 75, so pieces keep their timeline timestamps when laid on it.
  auto K = [](const std::string& l) {
    return "color=c=black@0.0:s=1080x1920:r=30.000000000000:d=1.000000000000,format=rgba,"
           "setpts=PTS+round(75/(30.000000*TB))[" + l + "];";
  };
  // Both pieces inside the window are split. One copy goes onto a private canvas, the other to the
  // main composite with a condition that cannot hold there: frames 75 to 89 are neither below 75
  // nor from 105 on. The pieces are thus seen only through the xfade. Both canvases are reset to
  // zero because the xfade starts at offset 0, and its result is shifted back to frame 75 before
  // being overlaid. The last layer then builds on cmpx0, not cmp2.
  const std::string want =
      "[0:v]format=rgba[base0];"
      "[1:v]" + C(0) + "[layer0];[base0][layer0]overlay=" + P +
      ":eof_action=repeat:format=auto:enable='gte(" + R + ",0)*lt(" + R + ",75)'[cmp0];"
      "[2:v]" + C(75) + "[layer1];[layer1]split=2[layer1s0][layer1s1];" + K("xc0r0") +
      "[xc0r0][layer1s1]overlay=" + P + ":eof_action=pass:format=auto:enable='gte(" + R +
      ",75)*lt(" + R + ",90)'[xc0r0l1];[cmp0][layer1s0]overlay=" + P +
      ":eof_action=repeat:format=auto:enable='gte(" + R + ",75)*lt(" + R + ",90)*(lt(" + R +
      ",75)+gte(" + R + ",105))'[cmp1];"
      "[3:v]" + C(90) + "[layer2];[layer2]split=2[layer2s0][layer2s1];" + K("xc0r1") +
      "[xc0r1][layer2s1]overlay=" + P + ":eof_action=pass:format=auto:enable='gte(" + R +
      ",90)*lt(" + R + ",105)'[xc0r1l2];[cmp1][layer2s0]overlay=" + P +
      ":eof_action=repeat:format=auto:enable='gte(" + R + ",90)*lt(" + R + ",105)*(lt(" + R +
      ",75)+gte(" + R + ",105))'[cmp2];"
      "[xc0r0l1]setpts=PTS-STARTPTS[xs0r0];[xc0r1l2]setpts=PTS-STARTPTS[xs0r1];"
      "[xs0r0][xs0r1]xfade=transition=wipeleft:duration=1.000000000000:offset=0,"
      "setpts=PTS+round(75/(30.000000*TB))[xm0];[cmp2][xm0]overlay=x=0:y=0:eof_action=pass:"
      "format=auto:enable='gte(" + R + ",75)*lt(" + R + ",105)'[cmpx0];"
      "[4:v]" + C(105) + "[layer3];[cmpx0][layer3]overlay=" + P +
      ":eof_action=repeat:format=auto:enable='gte(" + R + ",105)*lt(" + R + ",180)'[cmp3];"
      "[cmp3]format=yuv420p[vout]";
  // The whole string is compared, so a changed label, digit count or filter order fails here.
  EXPECT_EQ(build_timeline_filter_graph(g), want);
}

TEST(TimelineFilterGraph, EmptyGraphAndSlowFrameRates) {
  RenderGraph g;
  EXPECT_EQ(build_timeline_filter_graph(g), "[0:v]format=rgba[base0];[base0]format=yuv420p[vout]");
  // A rate below 1 is raised to 1, which is why the expression found below multiplies by 1 and not
  // by 0.5.
  g.fps = 0.5;
  g.clips = {clip("a", 0, 2)};
  EXPECT_NE(build_timeline_filter_graph(g).find("round(t*1.000000000000)"), std::string::npos);
}

TEST(TimelineFilterGraph, CompositionChainsAndPositions) {
  // Some numbers behind the rows: x is halved into canvas widths, so 3 held at 2 gives 1.0; a
  // scale of 20 on 1080x1920 would far exceed 4096, so both sides stop there; 90 degrees is
  // 1.57079633 radians. Opacity 0.9995 and rotation 0.0005 are close enough to neutral to add no
  // filter.
  const struct {
    const char* name;
    std::function<void(ClipComposition&)> set;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"x of 3 is held at 2", [](ClipComposition& c) { c.x = 3; }, {"x=(W-w)/2+W*1.000000"}, {}},
      {"opacity just below 1", [](ClipComposition& c) { c.opacity = 0.9995; }, {}, {"colorchannelmixer"}},
      {"half opacity", [](ClipComposition& c) { c.opacity = 0.5; }, {"colorchannelmixer=aa=0.500"}, {}},
      {"unknown fit", [](ClipComposition& c) { c.fit = "stretch"; }, {"scale=1080:1920,"}, {"pad="}},
      {"scale of 20", [](ClipComposition& c) { c.scale = 20; },
       {"scale=w=4096:h=4096:force_original_aspect_ratio=decrease,format=rgba,pad=w='max(iw,1080)'"}, {}},
      {"cover", [](ClipComposition& c) { c.fit = "cover"; },
       {"scale=w=1080:h=1920:force_original_aspect_ratio=increase,crop=1080:1920"}, {}},
      {"rotation", [](ClipComposition& c) { c.rotation = 90; },
       {"rotate=1.57079633:c=none:ow=rotw(iw):oh=roth(ih)"}, {}},
      {"tiny rotation", [](ClipComposition& c) { c.rotation = 0.0005; }, {}, {"rotate="}},
      {"crop", [](ClipComposition& c) { c.crop_left = 0.1; c.crop_top = 0.2; },
       {"crop=w=iw*0.900000:h=ih*0.800000:x=iw*0.100000:y=ih*0.200000"}, {}},
      {"colour", [](ClipComposition& c) { c.color_adjustment = ClipColorAdjustment{40, 200, 150, 10}; },
       {"colorlevels=rimin=0.250:rimax=0.750:gimin=0.250:gimax=0.750:bimin=0.250:bimax=0.750:"
        "romin=0.100:romax=1.000", "hue=h=10.000:s=1.500"}, {}},
      {"neutral colour", [](ClipComposition& c) { c.color_adjustment = ClipColorAdjustment{}; },
       {"colorlevels=rimin=0.000:rimax=1.000"}, {"hue="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderGraph g;
    g.clips = {clip("a", 0, 30)};
    // The setter dereferences the optional, so a composition has to exist before it runs.
    g.clips[0].composition = ClipComposition{};
    c.set(*g.clips[0].composition);
    const std::string text = build_timeline_filter_graph(g);
    for (const auto& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const auto& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

// A moving crop is cut into pieces with fixed values, while a moving x stays one layer with a time
// expression.
TEST(TimelineFilterGraph, KeyframesCutOrBecomeExpressions) {
  RenderGraph g;
  g.clips = {clip("a", 0, 90)};
  RenderKeyframe k0, k1;
  k0.frame = 0;
  k1.frame = 30;
  k0.crop_left = 0;
  k1.crop_left = 0.5;
  g.clips[0].composition = ClipComposition{};
  g.clips[0].composition->keyframes = {k0, k1};
  const auto layers = timeline_visual_layers(g);
  // Asserted, not expected, because the loop and the checks after it index up to layer 5.
  ASSERT_EQ(layers.size(), 6u);
  const std::uint64_t starts[] = {0, 6, 12, 18, 24, 30};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(layers[i].start_frame, starts[i]);
    EXPECT_EQ(layers[i].source_in_frame, starts[i]);
    EXPECT_TRUE(layers[i].composition->keyframes.empty());
  }
  // Cuts fall every 6 frames up to the last keyframe at 30; the remaining 60 of the 90 frames form
  // one piece.
  EXPECT_EQ(layers[5].duration_frames, 60u);
  // A piece takes the value at its first frame: 6 of 30 frames towards 0.5 is 0.1.
  EXPECT_NEAR(*layers[1].composition->crop_left, 0.1, 1e-9);

  // Moving only x: one layer, x an expression of the time since the layer start.
  k0 = RenderKeyframe{};
  // Fresh keyframes drop crop_left as well; left in, it would still force the cuts.
  k1 = RenderKeyframe{};
  k1.frame = 30;
  k0.x = 0;
  k1.x = 1;
  // A start other than zero shows that the expression counts from the layer start: 60 frames at 30
  // fps give the t-2.000000 checked below.
  g.clips[0].start_frame = 60;
  g.clips[0].composition->keyframes = {k0, k1};
  ASSERT_EQ(timeline_visual_layers(g).size(), 1u);
  const auto [x, y] = layer_overlay_position(g.clips[0], 30);
  // rfind with position 0 tests for a prefix. The opening quote matters, since the commas inside
  // clip() would otherwise end the filter in ffmpeg's syntax.
  EXPECT_EQ(x.rfind("'(W-w)/2+W*0.5*clip(0.000000+", 0), 0u) << x;
  EXPECT_NE(x.find("clip((t-2.000000)-0.000000,0,0.062500)"), std::string::npos) << x;
  // A property without keyframe values keeps its plain constant form, without quotes.
  EXPECT_EQ(y, "(H-h)/2+H*0.000000");
  // Equal values add nothing.
  k1.x = 0;
  EXPECT_FALSE(keyframe_value_expression({k0, k1}, &RenderKeyframe::x, 30, "t"));
}

TEST(TimelineFilterGraph, TextLayersInTrackOrderWithTheirTimes) {
  RenderGraph g;
  RenderTimelineTextLayer late, early;
  late.layer.text = "late";
  late.track_index = 1;
  late.start_frame = 0;
  late.duration_frames = 30;
  early.layer.text = "a:b";
  early.track_index = 0;
  early.start_frame = 30;
  early.duration_frames = 30;
  // Given in the reverse of track order, so the test fails if layers are drawn as listed. Later
  // drawtext filters paint over earlier ones.
  g.text_layers = {late, early};
  const std::string text = build_timeline_filter_graph(g);
  // The colon has to be escaped because it separates drawtext options.
  const auto first = text.find("text='a\\:b'");
  const auto second = text.find("text='late'");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // Both edges lie half a frame early: frames 30 and 60 are 1 and 2 seconds, less 0.016667. The
  // comparison then never sits exactly on a frame's timestamp.
  EXPECT_NE(text.find("enable='gte(t,0.983333)*lt(t,1.983333)'[txt0]"), std::string::npos) << text;
  EXPECT_NE(text.find("[txt1]format=yuv420p[vout]"), std::string::npos);
  // The typewriter shows one more cluster a step; the last one stays to the layer's end.
  RenderTimelineTextLayer type = early;
  type.layer.text = "ab";
  // The 2 delays the first cluster and the 5 is the step: "a" shows from frame 32 to 37, which
  // less half a frame is 1.050000 to 1.216667.
  type.layer.animation = CaptionAnimation{"typewriter", {}, std::nullopt, 2, 5};
  const auto steps = text_layer_drawtext_filters(type, 30);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[0].find("text='a'"), std::string::npos);
  EXPECT_NE(steps[0].find("enable='gte(t,1.050000)*lt(t,1.216667)'"), std::string::npos) << steps[0];
  EXPECT_NE(steps[1].find("text='ab'"), std::string::npos);
  EXPECT_NE(steps[1].find("lt(t,1.983333)'"), std::string::npos) << steps[1];
}

// The window is frames 45 to 75. The outgoing fade starts at 45, or 1.5 seconds into its clip; the
// incoming clip starts at 60, after the window opens, so its fade starts at 0. A dip takes half
// the length on each side, so the first clip is gone exactly at the cut. wipe-left has an xfade
// mode and gets no fades.
TEST(TimelineFilterGraph, FadesOfTransitionsWithoutAnXfadeMode) {
  const RenderGraphClip from = clip("a", 0, 60);
  const RenderGraphClip to = clip("b", 60, 60);
  const struct {
    const char* kind;
    std::vector<std::string> from_fades, to_fades;
  } cases[] = {
      {"crossfade", {"fade=t=out:st=1.500000:d=1.000000:alpha=1"}, {"fade=t=in:st=0.000000:d=1.000000:alpha=1"}},
      {"dip-to-black", {"fade=t=out:st=1.500000:d=0.500000:alpha=1"}, {"fade=t=in:st=0.000000:d=0.500000:alpha=1"}},
      {"wipe-left", {}, {}},
  };
  for (const auto& c : cases) {
    const std::vector<RenderTransition> t{{"t", c.kind, "v", "a", "b", 60, 30}};
    EXPECT_EQ(transition_fade_filters(from, t, 30), c.from_fades) << c.kind;
    EXPECT_EQ(transition_fade_filters(to, t, 30), c.to_fades) << c.kind;
  }
  // A transition whose id is blank is ignored, even though its kind would fade.
  const std::vector<RenderTransition> blank{{" ", "crossfade", "v", "a", "b", 60, 30}};
  EXPECT_TRUE(transition_fade_filters(from, blank, 30).empty());
  EXPECT_EQ(xfade_mode_for_transition_kind("iris-circle"), "circleopen");
  EXPECT_FALSE(xfade_mode_for_transition_kind("soft-mix"));
}

// The fixture supplies the temporary folder and the data directory that the cache is written
// under.
class LutCacheTest : public nuvra::testing::TestEnvironment {};

TEST_F(LutCacheTest, BlendedTablesAreWrittenOnceAndBadTablesLeaveTheFilterOut) {
  const auto write = [&](const std::string& name, const std::string& text) {
    const auto p = temp_path() / name;
    // The stream is a temporary, so the file is flushed and closed before its path is returned.
    std::ofstream(p) << text;
    return p.string();
  };
  // The size keyword is accepted in lower case and with a plus sign, and size 2 needs 2*2*2 = 8
  // rows.
  const std::string ones =
      write("ones.cube", "TITLE \"t\"\n# comment\nDOMAIN_MIN 0 0 0\nlut_3d_size +2\n"
                         "1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n");
  EXPECT_EQ(*blended_lut_path({ones, 100}), ones);
  // An intensity this near 100 counts as full, so the source path comes back and no copy is made.
  EXPECT_EQ(*blended_lut_path({ones, 99.9995}), ones);
  auto half = blended_lut_path({ones, 50});
  ASSERT_TRUE(half) << half.error().text();
  const std::string blended = storage::read_file_if_exists(*half)->value_or("");
  // Each row is mixed with the identity colour at its position, red changing fastest. At half
  // intensity row one is 0 and 1 giving 0.5; row two has identity 1 0 0, so red stays 1. Lines
  // that are not rows are carried over as they stand.
  EXPECT_EQ(blended.rfind("TITLE \"t\"\n# comment\nDOMAIN_MIN 0 0 0\nlut_3d_size +2\n"
                          "0.50000000 0.50000000 0.50000000\n1.00000000 0.50000000 0.50000000\n", 0),
            0u) << blended;
  EXPECT_NE(blended.find("\n1.00000000 1.00000000 1.00000000\n"), std::string::npos);
  EXPECT_EQ(half->parent_path(), data_dir() / "video_runtime/lut-cache");
  // Intensities agreeing to four decimals of the fraction share one file.
  EXPECT_EQ(*blended_lut_path({ones, 33.333}), *blended_lut_path({ones, 33.334}));
  // A size of -8 or 8.0 is not read as a size at all, so that table reports a missing one and not
  // a range error.
  const struct {
    std::string text;
    std::string error;
  } bad[] = {
      {"1 1 1\n", "cube LUT is missing LUT_3D_SIZE"},
      {"LUT_3D_SIZE -8\nLUT_3D_SIZE 8.0\n", "cube LUT is missing LUT_3D_SIZE"},
      {"LUT_3D_SIZE 65\n", "cube LUT size must be between 2 and 64"},
      {"LUT_3D_SIZE 2\n0 0 0\n", "cube LUT expected 8 rows, got 1"},
  };
  for (const auto& b : bad) {
    const std::string path = write("bad.cube", b.text);
    auto r = blended_lut_path({path, 50});
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.error);
    // The same failure gives no filter here instead of an error.
    EXPECT_FALSE(lut_filter({path, 50}));
  }
  // The path is unescaped twice, by the filter graph and by the option parser. The colon and
  // backslash are escaped within the quotes; the apostrophe has to close them, add its own escapes
  // and reopen them.
  EXPECT_EQ(*lut_filter({"/x/C:\\it's.cube", 100}),
            "lut3d=file='/x/C\\:\\\\it'\\\\\\''s.cube':interp=tetrahedral");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
