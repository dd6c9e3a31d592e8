// Transition handles: ranges, segments with rebased keyframes and effect ranges, and the
// still-frame sequences decoded for handle segments with the real ffmpeg.
#include "commands/video_editor/render_transition_handles.h"

#include <fstream>

#include <gtest/gtest.h>

#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_test_media.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::video_editor {
namespace {

namespace fs = std::filesystem;

// Checks the cutting of clips at transition windows both as plain frame arithmetic on hand-made
// clips and end to end with files on disk. clip_at and transition build matching inputs, a clip
// with id c and a transition from a to c, so by default the clip is the incoming side.
// RangesAndSegments sorts and deduplicates the cut points itself, as prepare_transition_sources
// does before it cuts. The tests on disk compare frame contents, so a wrong source index shows up
// and not just a wrong count.
RenderGraphClip clip_at(std::uint64_t start, std::uint64_t duration, std::string id = "c") {
  RenderGraphClip c;
  c.clip_id = std::move(id);
  c.resource = "/media/c.mp4";
  c.start_frame = start;
  c.duration_frames = duration;
  c.source_in_frame = 0;
  // source_out_frame is inclusive, so duration must be at least 1 or the subtraction wraps.
  c.source_out_frame = duration - 1;
  return c;
}

RenderTransition transition(std::uint64_t cut, std::uint64_t frames, std::string from = "a",
                            std::string to = "c") {
  return RenderTransition{"t", "crossfade", "v", std::move(from), std::move(to), cut, frames};
}

TEST(TransitionHandles, RangesAndSegments) {
  struct Case {
    RenderGraphClip clip;
    RenderTransition t;
    std::pair<std::uint64_t, std::uint64_t> range;
    std::vector<std::pair<std::uint64_t, bool>> segments;  // (duration, in handle)
  };
  // Cut 90 over 30 frames is the window 75..105, covering the first 15 frames of a clip at 90 and
  // the last 15 of one ending at 90. Windows beyond either end of the clip give an empty range at
  // that end and leave one segment. A zero duration counts as one frame before the cut: 10..11 for
  // cut 11 touches a clip at 10, 9..10 for cut 10 does not.
  const Case cases[] = {
      {clip_at(90, 90), transition(90, 30), {0, 15}, {{15, true}, {75, false}}},
      {clip_at(0, 90, "a"), transition(90, 30), {75, 90}, {{75, false}, {15, true}}},
      {clip_at(0, 90, "a"), transition(300, 30), {90, 90}, {{90, false}}},
      {clip_at(200, 30), transition(90, 30), {0, 0}, {{30, false}}},
      {clip_at(10, 20), transition(11, 0), {0, 1}, {{1, true}, {19, false}}},
      {clip_at(10, 20), transition(10, 0), {0, 0}, {{20, false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> points{0, c.clip.duration_frames};
    const auto ranges = transition_handle_ranges(c.clip, {c.t}, points);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], c.range);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    const auto segments = clip_handle_segments(c.clip, points, ranges);
    ASSERT_EQ(segments.size(), c.segments.size()) << c.clip.start_frame;
    // The segments must follow one another without gap or overlap from the clip's start.
    std::uint64_t timeline = c.clip.start_frame;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].clip.duration_frames, c.segments[i].first);
      EXPECT_EQ(segments[i].in_handle, c.segments[i].second);
      EXPECT_EQ(segments[i].clip.start_frame, timeline);
      timeline += segments[i].clip.duration_frames;
    }
  }
  // A transition naming another clip has no range here.
  std::vector<std::uint64_t> points;
  EXPECT_TRUE(transition_handle_ranges(clip_at(0, 10, "z"), {transition(5, 4)}, points).empty());
  // points began empty, so this also shows that nothing is appended for a clip the transition does
  // not name.
  EXPECT_TRUE(points.empty());
}

TEST(TransitionHandles, SegmentsRebaseKeyframesAndEffectRanges) {
  RenderGraphClip c = clip_at(0, 90);
  c.source_in_frame = 100;
  c.composition = ClipComposition{};
  RenderKeyframe k0, k60;
  k0.frame = 0;
  k0.x = 0;
  k60.frame = 60;
  k60.x = 0.6;
  c.composition->keyframes = {k0, k60};
  ClipEffectRange r;
  r.start_frame = 20;
  r.duration_frames = 30;
  c.composition->effect_ranges = {r};
  const auto segs = clip_handle_segments(c, {0, 30, 90}, {{30, 90}});
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_FALSE(segs[0].in_handle);
  EXPECT_TRUE(segs[1].in_handle);
  // Segment 30..90 starts at source frame 100 + 30 = 130 and, being 60 frames long, ends on 189.
  EXPECT_EQ(segs[1].clip.source_in_frame, 130u);
  EXPECT_EQ(segs[1].clip.source_out_frame, 189u);
  auto frames = [](const HandleSegment& s) {
    std::vector<std::uint64_t> f;
    for (const auto& k : s.clip.composition->keyframes) f.push_back(k.frame);
    return f;
  };
  // Frame 29 has no key of its own; it comes from sampling the clip there. In the second segment
  // key 60 moves to 30, between sampled keys at 0 and 59.
  EXPECT_EQ(frames(segs[0]), (std::vector<std::uint64_t>{0, 29}));
  EXPECT_EQ(frames(segs[1]), (std::vector<std::uint64_t>{0, 30, 59}));
  EXPECT_NEAR(*segs[1].clip.composition->keyframes[0].x, 0.3, 1e-9);
  EXPECT_DOUBLE_EQ(*segs[1].clip.composition->keyframes[1].x, 0.6);
  // The effect 20..50 is split at 30 into 10 frames starting at 20 and 20 frames starting at 0.
  ASSERT_EQ(segs[0].clip.composition->effect_ranges.size(), 1u);
  EXPECT_EQ(segs[0].clip.composition->effect_ranges[0].start_frame, 20u);
  EXPECT_EQ(segs[0].clip.composition->effect_ranges[0].duration_frames, 10u);
  EXPECT_EQ(segs[1].clip.composition->effect_ranges[0].start_frame, 0u);
  EXPECT_EQ(segs[1].clip.composition->effect_ranges[0].duration_frames, 20u);
  // A one-frame segment samples its first and last key on the same frame, and one of them has to
  // go.
  const auto one = clip_handle_segments(c, {40, 41}, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(frames(one[0]), (std::vector<std::uint64_t>{0}));
}

TEST(TransitionHandles, SequenceFramePaths) {
  EXPECT_EQ(*sequence_frame_path("/f/%06d.png", 7), "/f/000007.png");
  EXPECT_EQ(*sequence_frame_path("%06d", 1234567), "1234567");
  // A wrong width, two placeholders and no placeholder are each refused.
  for (const char* bad : {"/f/%05d.png", "/f/%06d-%06d.png", "/f/x.png"}) {
    EXPECT_EQ(sequence_frame_path(bad, 1).error().text(), "render-code-component-metadata-invalid")
        << bad;
  }
}

// Each test starts with the render jobs cleared and with a media directory for generated clips.
class TransitionSourcesTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clear_render_jobs_for_testing();
    fs::create_directories(temp_path() / "media");
  }
  std::string digest(const fs::path& p) { return *sha256_hex_of_file(p.string()); }
};

TEST_F(TransitionSourcesTest, HandleSegmentsBecomeFrameSequencesWithRepeatedEdges) {
  // A 10-frame source under a clip at timeline 15; the cut at 20 over 20 frames has the window
  // 10..30, so frames 0..15 of the clip are its handle, five more than the source holds.
  const fs::path src = temp_path() / "media" / "short.mp4";
  // 10.0 / 30 seconds at 30 fps gives the 10 source frames.
  ASSERT_TRUE(testing::make_clip(src, "red", 10.0 / 30, 64, 48, false));
  RenderGraph graph;
  graph.fps = 30;
  RenderGraphClip in = clip_at(15, 30, "c");
  in.resource = src.string();
  in.source_in_frame = 0;
  graph.clips = {in};
  graph.transitions = {transition(20, 20, "a", "c")};
  // With a track of its own the graph needs no compile_timeline_audio; preparation tests this path
  // for presence and does not open it.
  graph.single_audio_track_resource = "/sound.m4a";
  auto prepared = prepare_transition_sources("video-render-handles", graph, "ffmpeg");
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_TRUE(prepared->cut);
  EXPECT_FALSE(prepared->timeline_audio);  // the graph brings its own sound
  ASSERT_EQ(prepared->clips.size(), 2u);
  const RenderGraphClip& handle = prepared->clips[0];
  EXPECT_EQ(handle.source_type, "code-component-sequence");
  EXPECT_EQ(handle.frame_count, 15u);
  EXPECT_EQ(handle.start_frame, 15u);
  const std::string pattern = handle.resource;
  ASSERT_NE(pattern.find("motion-handles-0-"), std::string::npos);
  std::vector<std::string> digests;
  for (std::uint64_t k = 0; k < 15; ++k) {
    const fs::path f = *sequence_frame_path(pattern, k);
    ASSERT_TRUE(fs::exists(f)) << f;
    digests.push_back(digest(f));
  }
  EXPECT_FALSE(fs::exists(*sequence_frame_path(pattern, 15)));
  // Frames past the source's 10 frames repeat its last one.
  for (std::uint64_t k = 10; k < 15; ++k) EXPECT_EQ(digests[k], digests[9]) << k;
  const RenderGraphClip& rest = prepared->clips[1];
  EXPECT_EQ(rest.resource, src.string());
  // Clip offset 15 added to source_in_frame 0; the part outside the handle still reads the
  // original file by position.
  EXPECT_EQ(rest.source_in_frame, 15u);

  // A code component sequence of 10 verified frames, a 15-frame handle from source frame 5.
  const fs::path seq = temp_path() / "seq";
  fs::create_directories(seq);
  // Each file holds its own index as text, so the copies show which source frame they came from.
  for (int i = 0; i < 10; ++i) std::ofstream(seq / fmt::format("{:06}.png", i)) << "frame" << i;
  RenderGraphClip comp = clip_at(0, 15, "c");
  comp.resource = (seq / "%06d.png").string();
  comp.source_type = "code-component-sequence";
  comp.frame_count = 10;
  comp.source_in_frame = 5;
  RenderGraph g2;
  g2.clips = {comp};
  g2.transitions = {transition(8, 16, "a", "c")};  // window 0..16 covers the whole clip
  g2.single_audio_track_resource = "/sound.m4a";
  auto copied = prepare_transition_sources("video-render-handles", g2, "ffmpeg");
  ASSERT_TRUE(copied) << copied.error().text();
  ASSERT_EQ(copied->clips.size(), 1u);
  for (std::uint64_t k = 0; k < 15; ++k) {
    std::ifstream f(*sequence_frame_path(copied->clips[0].resource, k));
    std::string text;
    f >> text;
    // k from 0 to 4 reads frames 5 to 9; from there on the clamp repeats 9.
    EXPECT_EQ(text, "frame" + std::to_string(std::min<std::uint64_t>(5 + k, 9))) << k;
  }
  // Without a frame count there is no last frame to clamp to, so preparation has to fail.
  comp.frame_count.reset();
  g2.clips = {comp};
  EXPECT_EQ(prepare_transition_sources("video-render-handles", g2, "ffmpeg").error().text(),
            "Transition sequence has no verified frame count");

  // A still image named by a transition is not cut.
  RenderGraph g3;
  RenderGraphClip still = clip_at(0, 30, "c");
  still.resource = "/media/still.png";
  g3.clips = {still};
  g3.transitions = {transition(15, 10, "a", "c")};
  auto untouched = prepare_transition_sources("video-render-handles", g3, "ffmpeg");
  ASSERT_TRUE(untouched);
  // cut stays false although the window 10..20 lies inside the clip, because still images skip the
  // cutting.
  EXPECT_FALSE(untouched->cut);
  EXPECT_EQ(untouched->clips.size(), 1u);
}

}  // namespace
}  // namespace nuvra::commands::video_editor
