// Native preview frames: the filter graph's shape for layers, transitions and text, the request
// checks, and real ffmpeg frames read back pixel by pixel, cached, and moved by a session seek.
#include "commands/video_editor/preview_frame.h"

#include <gtest/gtest.h>

#include "commands/video_editor/preview_sessions.h"
#include "commands/video_editor/render_test_media.h"
#include "domain/company/company_service.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::video_editor {
namespace {

namespace fs = std::filesystem;

// Leaves the placement fields unset, so a test states only the ones it is about.
// source_start_seconds stays unset too, which keeps such a layer off clip-origin sampling until a
// test sets it.
VideoEditorPreviewFrameLayer layer(std::string kind, std::string path, double time = 0) {
  VideoEditorPreviewFrameLayer l;
  l.kind = std::move(kind);
  l.path = std::move(path);
  l.source_time_seconds = time;
  return l;
}

// Fills the record by position: the frame reached within the transition comes before its length in
// frames, so 3, 10 means frame 3 of 10. Swapping the two would still compile, as both are plain
// integers.
VideoEditorPreviewLayerTransition transition(std::string id, std::string kind, std::string role,
                                             std::uint64_t frame, std::uint64_t frames) {
  return {std::move(id), std::move(kind), std::move(role), frame, frames};
}

class PreviewFrameTest : public nuvra::testing::TestEnvironment {
 protected:
  // PNG frames are cached in the governed cache under the project's tenant.
  void SetUp() override {
    TestEnvironment::SetUp();
    // The migrations are registered before the project is resolved, and both checks are fatal:
    // without a project id, request() would have no tenant to cache frames under.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
  }
  // Sessions outlive the call that creates them, so they are dropped here to keep one test's
  // sessions out of the next.
  void TearDown() override { clear_preview_sessions_for_testing(); }
  // The 320 x 180 canvas has the size of the test clips, so a video layer covers it exactly and
  // any pixel of the frame can be checked against the clip's colour.
  VideoEditorPreviewFrameRequest request(std::vector<VideoEditorPreviewFrameLayer> layers) {
    VideoEditorPreviewFrameRequest r;
    r.project_id = project_;
    r.fps = 30;
    r.width = 320;
    r.height = 180;
    r.layers = std::move(layers);
    return r;
  }
  std::string project_;
};

TEST_F(PreviewFrameTest, OnePictureIsLaidOnTheBaseAndNeedsOnlySetpts) {
  auto pic = layer("image", "a.png");
  pic.x = 3;  // drawn like 2
  const std::string g = build_native_preview_filter_graph({pic}, {}, 320, 180, 30, std::nullopt);
  EXPECT_TRUE(g.starts_with("[0:v]format=rgba[base0];[1:v]setpts=PTS-STARTPTS,")) << g;
  // The layer is first centred by (W-w)/2, then moved by half of x as a share of the canvas width:
  // 3 counts as 2 and gives W*1.000000, while the unset y gives H*0.000000.
  EXPECT_NE(g.find("[base0][scaled0]overlay=x=(W-w)/2+W*1.000000:y=(H-h)/2+H*0.000000:"
                   "eof_action=repeat:format=auto[cmp0];"),
            std::string::npos)
      << g;
  EXPECT_TRUE(g.ends_with("[cmp0]format=yuv420p[vout]"));
  EXPECT_EQ(native_preview_required_filters({pic}, {}), std::vector<std::string>{"setpts"});
  pic.rotation = 10;
  VideoEditorPreviewTextLayer text;
  text.text = "hi";
  // The lists are compared whole, so their order counts too. A plain picture reports setpts alone
  // although its graph also uses overlay; rotation and text bring in the longer list.
  EXPECT_EQ(native_preview_required_filters({pic}, {text}),
            (std::vector<std::string>{"setpts", "overlay", "drawtext", "rotate"}));
}

// The group t1 holds the first and the last layer, with two ungrouped layers between them. Those
// two are composited on the main canvas first, and the faded group is laid over them at the place
// of its last member, so it ends up on top.
TEST_F(PreviewFrameTest, TransitionGroupsCrossFadeTheirSidesAtTheGroupsLastMember) {
  auto from = layer("video", "a.mp4");
  from.transition = transition("t1", "wipe-left", "from", 3, 10);
  auto plain = layer("image", "b.png");
  auto unknown = layer("image", "c.png");
  unknown.transition = transition("t2", "crossfade", "to", 0, 10);  // no xfade mode: plain layer
  auto to = layer("video", "d.mp4");
  to.transition = transition("t1", "wipe-left", "to", 3, 10);
  const std::string g =
      build_native_preview_filter_graph({from, plain, unknown, to}, {}, 320, 180, 30, std::nullopt);
  // In ptc0s0 and ptc0s1 the first number is the group and the second the side: 0 for "from", 1
  // for "to". Each side is drawn on a canvas of its own, while layers 1 and 2 chain along the main
  // one, from base0 to cmp1 to cmp2.
  EXPECT_NE(g.find("[ptc0s0][scaled0]overlay="), std::string::npos) << g;
  EXPECT_NE(g.find("[base0][scaled1]overlay="), std::string::npos) << g;
  EXPECT_NE(g.find("[cmp1][scaled2]overlay="), std::string::npos) << g;
  EXPECT_NE(g.find("[ptc0s1][scaled3]overlay="), std::string::npos) << g;
  // The side is cut down to its one paused picture, with timestamps restarted from zero, before it
  // enters the fade.
  EXPECT_NE(g.find("[ptc0s0l0]trim=start_frame=0:end_frame=1,setpts=PTS-STARTPTS[pts0s0];"),
            std::string::npos);
  // Ten frames at 30 fps give the duration 0.333333333333. Of the whole fade only frame 3 is kept,
  // the position stated in the transition, and its timestamp is then reset. The added shift is 0
  // because no sampling is passed.
  EXPECT_NE(g.find("xfade=transition=wipeleft:duration=0.333333333333:offset=0,trim=start_frame=3:"
                   "end_frame=4,setpts=PTS-STARTPTS+round(0/(30.000000*TB))[ptm0];"),
            std::string::npos)
      << g;
  // The group lands on cmp2, the canvas left by the layers in between, and the result takes the
  // number of the last member, 3.
  EXPECT_NE(g.find("[cmp2][ptm0]overlay=x=0:y=0:eof_action=pass:format=auto[cmp3];"),
            std::string::npos);

  // A group with only a "from" side fades against an empty canvas.
  const std::string lone =
      build_native_preview_filter_graph({from}, {}, 320, 180, 30, std::nullopt);
  // Alpha 0.0 makes the absent side transparent, so the "from" side fades to nothing rather than
  // to black. The canvas lasts a single frame: 1 / 30 = 0.033333333333 s.
  EXPECT_NE(
      lone.find(
          "color=c=black@0.0:s=320x180:r=30.000000000000:d=0.033333333333,format=rgba[ptc0s1];"),
      std::string::npos)
      << lone;
}

TEST_F(PreviewFrameTest, KaraokeWordsThatSpellTheTextAreDrawnFromAnAssFile) {
  VideoEditorPreviewTextLayer text;
  text.text = "hello world";
  // At 700 the playhead is inside the range of "world", 500 to 1000.
  text.karaoke =
      VideoEditorPreviewKaraoke{{{"hello", 0, 500}, {"world", 500, 1000}}, "#ffff00", 700};
  std::string g = build_native_preview_filter_graph({layer("image", "a.png")}, {text}, 320, 180, 30,
                                                    std::nullopt);
  // The words joined spell the text, so the layer is drawn by an ass step and must not be drawn a
  // second time by drawtext, whose label would be txt0.
  EXPECT_NE(g.find("[cmp0]ass="), std::string::npos) << g;
  EXPECT_EQ(g.find("txt0"), std::string::npos);
  EXPECT_TRUE(g.ends_with("[karaoke]format=yuv420p[vout]"));
  // The words now read "hello there" and no longer match the text, so the same layer has to return
  // to drawtext and show its own text.
  text.karaoke->words[1].text = "there";
  g = build_native_preview_filter_graph({layer("image", "a.png")}, {text}, 320, 180, 30,
                                        std::nullopt);
  EXPECT_NE(g.find("[cmp0]drawtext="), std::string::npos);
  EXPECT_TRUE(g.ends_with("[txt0]format=yuv420p[vout]"));
}

TEST_F(PreviewFrameTest, RequestChecks) {
  struct Case {
    std::function<void(VideoEditorPreviewFrameRequest&)> change;
    std::string error;
  } cases[] = {
      {[](auto& r) { r.layers.clear(); }, "No visual layers are available for native preview."},
      {[](auto& r) {
         // An origin of 2.0 after a source time of 1.5 would ask for frame (1.5 - 2.0) * 30 = -15.
         r.layers[0].source_start_seconds = 2.0;
         r.layers[0].source_time_seconds = 1.5;
       },
       "Invalid native preview source origin."},
      {[](auto& r) { r.layers[0].path = "/nowhere/x.mp4"; },
       "No readable visual layer paths are available for native preview."},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh request whose only file does not exist. That the first two
    // cases still report their own errors shows that those checks run before the paths are looked
    // at.
    auto r = request({layer("video", "/nowhere/v.mp4", 1.5)});
    c.change(r);
    auto got = render_native_preview_frame(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST_F(PreviewFrameTest, RealFfmpegDrawsAPngFrameThenAnswersFromTheCache) {
  const fs::path clip = temp_path() / "clip.mp4";
  const fs::path pic = temp_path() / "pic.png";
  ASSERT_TRUE(testing::make_clip(clip, "blue", 2.0, 320, 180, false));
  ASSERT_TRUE(testing::make_picture(pic, "red", 80, 45));
  auto pic_layer = layer("image", pic.string());
  pic_layer.fit = "fill";
  pic_layer.scale = 0.25;
  pic_layer.x = 0.5;  // a quarter of the frame to the right
  // The last layer names a file that does not exist. The frame must still be drawn from the other
  // two, with one diagnostic for the missing one, and layer_count still counts all three.
  auto r = request({layer("video", clip.string(), 1.0), pic_layer,
                    layer("image", (temp_path() / "gone.png").string())});
  r.background_color = "#00ff00";
  r.playhead_frame = 45;
  r.width = 100;  // held to 160
  auto frame = render_native_preview_frame(r);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_FALSE(frame->cache_hit);
  EXPECT_EQ(frame->frame_ms, 1500u);
  EXPECT_EQ(frame->layer_count, 3u);
  ASSERT_EQ(frame->diagnostics.size(), 1u);
  EXPECT_TRUE(frame->diagnostics[0].starts_with("preview layer missing: "));
  ASSERT_TRUE(frame->frame_data_url);
  EXPECT_TRUE(frame->frame_data_url->starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_TRUE(frame->frame_path.ends_with(".png"));
  // On the 160 x 180 frame the picture is 160 * 0.25 = 40 wide and centred at 80 + 40 = 120. So x
  // = 120 hits red and x = 20 still shows the blue video. The tolerance of 40 allows for the
  // colour shift of the yuv420p conversion.
  EXPECT_TRUE(
      testing::near_colour(testing::pixel_at(frame->frame_path, 0, 20, 90), {0, 0, 255}, 40));
  EXPECT_TRUE(
      testing::near_colour(testing::pixel_at(frame->frame_path, 0, 120, 90), {255, 0, 0}, 40));

  // On a cache hit the diagnostics hold the cache note alone; the note on the missing layer is not
  // repeated.
  auto again = render_native_preview_frame(r);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->cache_hit);
  EXPECT_EQ(again->diagnostics, std::vector<std::string>{"native preview cache hit"});
  // Nothing but the revision changes, so the miss shows that it takes part in the digest.
  r.timeline_revision = "r2";
  EXPECT_FALSE(render_native_preview_frame(r)->cache_hit);

  r.output = VideoEditorPreviewFrameOutput{"jpeg", false};
  auto jpeg = render_native_preview_frame(r);
  ASSERT_TRUE(jpeg) << jpeg.error().text();
  EXPECT_TRUE(jpeg->frame_path.ends_with(".jpg"));
  EXPECT_FALSE(jpeg->frame_data_url);
}

TEST_F(PreviewFrameTest, ClipOriginSamplingPicksTheExactFrame) {
  // Red for the first second, then blue: the frame at 1.2 s of a clip starting at 0.5 s.
  const fs::path clip = temp_path() / "two.mp4";
  // At 30 fps, source frames 0 to 29 are red and 30 to 59 blue. With -g 60 the clip can go without
  // a keyframe at the change, so the frame wanted has to be reached by decoding up to it.
  ASSERT_TRUE(testing::run_ffmpeg({"-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=red:s=320x180:r=30:d=1",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=blue:s=320x180:r=30:d=1",
                                   "-filter_complex",
                                   "[0:v][1:v]concat=n=2:v=1[v]",
                                   "-map",
                                   "[v]",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-g",
                                   "60",
                                   clip.string()}));
  auto video = layer("video", clip.string(), 1.2);
  // The frame is counted from the clip's start: (1.2 - 0.5) * 30 = 21. The start itself is source
  // frame 15, so the picture is source frame 36, which is blue; counting 21 from the start of the
  // file would give red.
  video.source_start_seconds = 0.5;
  auto r = request({video});
  auto frame = render_native_preview_frame(r);
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_FALSE(frame->diagnostics.empty());
  EXPECT_EQ(frame->diagnostics[0], "clip-origin sampling: frame 21 at 30fps");
  EXPECT_TRUE(
      testing::near_colour(testing::pixel_at(frame->frame_path, 0, 160, 90), {0, 0, 255}, 40));
}

TEST_F(PreviewFrameTest, SessionsAreCreatedWithTheirDiagnosticsAndSeekMovesVideoLayers) {
  const fs::path clip = temp_path() / "clip.mp4";
  ASSERT_TRUE(testing::make_clip(clip, "white", 2.0, 320, 180, false));
  VideoEditorPreviewSessionCreateInput input;
  input.spec.project_id = project_;
  input.spec.fps = 30;
  input.spec.width = 320;
  input.spec.height = 180;
  // The spec has its size and rate but no layers yet, which is enough for creation to be refused.
  EXPECT_EQ(create_preview_session(input).error().text(),
            "No visual layers are available for native preview session.");
  input.spec.layers = {layer("video", clip.string(), 0.5)};
  input.spec.keyframes = {VideoEditorCompositionKeyframe{.clip_id = "c", .frame = 1}};
  // One kind is given twice and out of alphabetical order; the message must name each unsupported
  // kind once, sorted. Such kinds do not stop the session from being created.
  for (const char* kind : {"zoom-blur", "band-wipe", "zoom-blur"}) {
    VideoEditorCompositionTransition t;
    t.kind = kind;
    input.spec.transitions.push_back(t);
  }
  auto session = create_preview_session(input);
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_TRUE(session->session_id.starts_with("video-preview-session-"));
  EXPECT_TRUE(session->capabilities.overlay && session->capabilities.amix);
  ASSERT_EQ(session->diagnostics.size(), 2u);
  EXPECT_EQ(session->diagnostics[0].code, "preview-keyframes-interpolation-active");
  EXPECT_EQ(session->diagnostics[1].message,
            "Unsupported transition kind(s): band-wipe, zoom-blur.");

  // Frame 30 at 30 fps is one second in, so the layer's source time goes from 0.5 to 1.5 s, still
  // inside the two-second clip.
  auto frame = seek_preview_session(session->session_id, 30);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->frame_ms, 1000u);
  EXPECT_FALSE(frame->cache_hit);
  // A session's frames are JPEG and come inline.
  EXPECT_TRUE(frame->frame_path.ends_with(".jpg"));
  ASSERT_TRUE(frame->frame_data_url);
  EXPECT_TRUE(frame->frame_data_url->starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_TRUE(testing::near_colour(testing::pixel_at(frame->frame_path, 0, 160, 90),
                                   {255, 255, 255}, 40));
  // Back to the start: the layer's source time moves back too, and the same frame is cached.
  auto back = seek_preview_session(session->session_id, 0);
  ASSERT_TRUE(back);
  // The cache answers only if going back and forth restores exactly the same source time. A seek
  // that added up rounding or kept an earlier offset would give another digest and draw the frame
  // again.
  auto forward = seek_preview_session(session->session_id, 30);
  ASSERT_TRUE(forward);
  EXPECT_TRUE(forward->cache_hit);
  EXPECT_EQ(forward->frame_path, frame->frame_path);
  EXPECT_EQ(seek_preview_session("video-preview-session-x", 1).error().text(),
            "Native preview session video-preview-session-x was not found.");
}

// The words carry their ranges as "from" and "to", on the scale of the required "frame".
TEST(PreviewKaraokeRecord, WordsRangesAndFrame) {
  // The second string is the error expected, empty where the record is accepted. A word may also
  // come as an array read by position, as in ["hi",-2,4], and the colour may be null or left out,
  // but the ranges must be whole numbers.
  nuvra::testing::expect_record_cases<VideoEditorPreviewKaraoke>({
      {R"({"words":[{"text":"hi","from":0,"to":12}],"frame":5})", ""},
      {R"({"words":[],"highlightColor":"#ff0","frame":-3})", ""},
      {R"({"words":[["hi",-2,4]],"highlightColor":null,"frame":0})", ""},
      {R"({"words":[{"text":"hi","startMs":0,"endMs":12}],"frame":5})", "missing field `from`"},
      {R"({"words":[{"text":"hi","from":0}],"frame":5})", "missing field `to`"},
      {R"({"words":[{"text":"hi","from":0,"to":1}]})", "missing field `frame`"},
      {R"({"frame":1})", "missing field `words`"},
      {R"({"words":[{"text":"hi","from":0.5,"to":1}],"frame":1})",
       "invalid type: floating point `0.5`, expected i64"},
  });
  VideoEditorPreviewKaraoke karaoke{{{"a", 1, 2}}, std::nullopt, 9};
  // Writing has one form whatever was read: words go out as objects, and an unset colour is
  // written as null rather than dropped.
  EXPECT_EQ(to_json_text(karaoke),
            R"({"words":[{"text":"a","from":1,"to":2}],"highlightColor":null,"frame":9})");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
