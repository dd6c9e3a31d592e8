// Effective encode options from their three layers, the encoder arguments, the summary, the
// prepared soundtrack in the metadata, the segment checks, the filter listing, and the
// encode's command line.
#include "commands/video_editor/render_encode_options.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_worker.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;

// Runs the encode option, segment check, filter and timeline command functions on hand-built
// inputs and compares the options, messages and arguments that come back. Most tests walk a table
// of cases in one loop, so a new rule usually needs a new row and no new code. Options start from
// metadata and a request, then become encoder arguments, which the command line test places among
// the inputs and maps of a small render graph. The default encoder and the filter listing come
// from the installed ffmpeg, so those expectations hold for a build without libopenh264.
TEST(RenderEncodeOptions, LayersMergeInOrderAndBadValuesChangeNothing) {
  // Metadata is JSON text parsed in the loop. The rows show crf clamped (80 gives 51, -3 gives 0),
  // 4500.6 rounded to 4501, and values that cannot be used leaving the earlier layer in place: a
  // rate written as text, -3 for audio, or 4294967296, one more than 32 unsigned bits hold.
  const struct {
    const char* name;
    const char* metadata;
    // nullopt means the request brings no options of its own. A request that sets one field
    // overrides that field alone: with audio turned off, crf 23 from the export preset and the
    // default bufsize of 16000 remain.
    std::optional<VideoEditorRenderEncodeOptions> request;
    // A function instead of a full expected record, so a row states just the fields its rule
    // touches.
    std::function<void(const VideoEditorRenderEncodeOptions&)> check;
  } cases[] = {
      {"export preset wins over render options", R"({"renderOptions":{"crf":20},"exportPreset":{"crf":23}})",
       std::nullopt, [](const auto& o) { EXPECT_EQ(o.crf, 23); }},
      {"request wins over both", R"({"renderOptions":{"crf":20},"exportPreset":{"crf":23}})",
       VideoEditorRenderEncodeOptions{.crf = 26}, [](const auto& o) { EXPECT_EQ(o.crf, 26); }},
      {"crf held to 0..51", R"({"renderOptions":{"crf":80},"exportPreset":{"audioBitrateKbps":-3}})",
       std::nullopt, [](const auto& o) { EXPECT_EQ(o.crf, 51); EXPECT_EQ(o.audio_bitrate_kbps, 160u); }},
      {"negative crf", R"({"renderOptions":{"crf":-3}})", std::nullopt,
       [](const auto& o) { EXPECT_EQ(o.crf, 0); }},
      {"zero video rate falls back to bitrateKbps", R"({"renderOptions":{"videoBitrateKbps":0,"bitrateKbps":6000}})",
       std::nullopt, [](const auto& o) { EXPECT_EQ(o.video_bitrate_kbps, 6000u); }},
      {"fraction rounds", R"({"renderOptions":{"videoBitrateKbps":4500.6}})", std::nullopt,
       [](const auto& o) { EXPECT_EQ(o.video_bitrate_kbps, 4501u); }},
      {"text is ignored", R"({"renderOptions":{"videoBitrateKbps":"4500","maxrateKbps":4294967296}})",
       std::nullopt, [](const auto& o) { EXPECT_EQ(o.video_bitrate_kbps, 8000u); EXPECT_EQ(o.maxrate_kbps, 12000u); }},
      {"encoder trimmed, blank ignored", R"({"renderOptions":{"encoder":"  libx265 ","encoderPreset":"   "}})",
       std::nullopt, [](const auto& o) { EXPECT_EQ(o.encoder, "libx265"); EXPECT_EQ(o.encoder_preset, "medium"); }},
      {"request with only audio off keeps the rest", R"({"exportPreset":{"crf":23}})",
       VideoEditorRenderEncodeOptions{.audio_enabled = false},
       [](const auto& o) { EXPECT_EQ(o.audio_enabled, false); EXPECT_EQ(o.crf, 23); EXPECT_EQ(o.bufsize_kbps, 16000u); }},
      {"not an object", R"({"renderOptions":[1,2]})", std::nullopt,
       [](const auto& o) { EXPECT_EQ(o.crf, 18); EXPECT_FALSE(o.audio_enabled); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoEditorStartRenderJobInput in;
    // This form of parse throws on malformed JSON, so a typo in a row shows up as a failed test
    // and not as empty metadata.
    in.metadata_json = bj::parse(c.metadata);
    in.render_options = c.request;
    c.check(resolve_render_encode_options(in));
  }
}

TEST(RenderEncodeOptions, SummaryAndEncoderArguments) {
  VideoEditorRenderEncodeOptions o = default_render_encode_options();
  // Set by hand because the default encoder depends on the ffmpeg build, and the summary below is
  // compared in full.
  o.encoder = "libopenh264";
  EXPECT_EQ(render_encode_options_summary(o),
            "Video encoder=libopenh264 videoBitrate=8000kbps audioBitrate=160kbps "
            "maxrate=12000kbps bufsize=16000kbps crf=18 preset=medium.");
  // A fraction stays in the summary, while the whole number 18 above prints without decimals.
  o.crf = 23.5;
  EXPECT_NE(render_encode_options_summary(o).find("crf=23.5 "), std::string::npos);
  // Options with nothing set still give a full line: numbers read 0, and the encoder and preset
  // read auto.
  EXPECT_EQ(render_encode_options_summary(VideoEditorRenderEncodeOptions{}),
            "Video encoder=auto videoBitrate=0kbps audioBitrate=0kbps maxrate=0kbps bufsize=0kbps "
            "crf=0 preset=auto.");
  // For libx264 a crf wins over the bitrate: 8000 with crf 18 gives "-crf 18.0" and no "-b:v",
  // while 5000 without crf gives "-b:v 5000k". "-an" appears when audio is explicitly off, not
  // when it is unset. The last row shows that empty options fall back to libopenh264 here,
  // whatever default_render_encoder returns.
  const struct {
    VideoEditorRenderEncodeOptions options;
    std::vector<std::string> args;
  } cases[] = {
      {{.audio_enabled = false, .video_bitrate_kbps = 8000, .maxrate_kbps = 12000, .encoder = "libopenh264"},
       {"-an", "-c:v", "libopenh264", "-b:v", "8000k", "-maxrate", "12000k", "-profile:v", "high"}},
      {{.video_bitrate_kbps = 8000, .crf = 18, .encoder = "libx264", .encoder_preset = "fast"},
       {"-c:v", "libx264", "-crf", "18.0", "-preset", "fast"}},
      {{.video_bitrate_kbps = 5000, .encoder = "libx264"}, {"-c:v", "libx264", "-b:v", "5000k"}},
      {{.bufsize_kbps = 10, .encoder = "h264_videotoolbox"},
       {"-c:v", "h264_videotoolbox", "-bufsize", "10k", "-profile:v", "high", "-constant_bit_rate",
        "1", "-allow_sw", "1"}},
      {{}, {"-c:v", "libopenh264", "-profile:v", "high"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    apply_video_encode_options(args, c.options);
    EXPECT_EQ(args, c.args);
  }
  // Debian's ffmpeg has no libopenh264.
  EXPECT_EQ(default_render_encoder(), "libx264");
}

TEST(RenderEncodeOptions, SoundtrackPathInTheMetadata) {
  EXPECT_FALSE(render_audio_mix_path_from_metadata(std::nullopt));
  // A blank path counts as absent, so the search goes on to renderAudioMixPath, whose value comes
  // back trimmed.
  EXPECT_EQ(render_audio_mix_path_from_metadata(
                bj::parse(R"({"audioMix":{"path":"   "},"renderAudioMixPath":" /a/mix.m4a "})")),
            "/a/mix.m4a");
  // Both paths are usable here, and nativeAudioMix is preferred over audioMix whatever their order
  // in the object.
  EXPECT_EQ(render_audio_mix_path_from_metadata(
                bj::parse(R"({"nativeAudioMix":{"path":"/n.m4a"},"audioMix":{"path":"/b.m4a"}})")),
            "/n.m4a");
  EXPECT_FALSE(render_audio_mix_path_from_metadata(bj::parse(R"({"audioMix":{"path":3}})")));
}

TEST(RenderVideoSegments, RemoteSamplesAndFrameCounts) {
  const struct {
    std::string resource;
    std::optional<std::string> type;
    bool prefer_full;
    // In and out are both inclusive: 100 to 149 is 50 source frames, which fits a duration of 50
    // and fails for 60. An out point before the in point (10 to 5) passes with a duration of 1.
    // The png has no frame range to match, so it may last 90 frames.
    std::uint64_t in, out, duration;
    // Strictness decides the analysis sample case, refused when true and accepted when false. The
    // remote source is refused even with false.
    bool strict;
    std::optional<std::string> error;
  } cases[] = {
      {"/v.mp4", std::nullopt, false, 100, 149, 50, true, std::nullopt},
      {"/v.mp4", std::nullopt, false, 100, 149, 60, true,
       "render-video-segment-duration-mismatch: c maps 50 source frames to 60 timeline frames "
       "without a playback transform. Rebuild the short from a valid source range before export."},
      {"/v.MOV", std::nullopt, false, 10, 5, 1, true, std::nullopt},
      {"/v.png", std::nullopt, false, 0, 0, 90, true, std::nullopt},
      {"/v.bin", "video", false, 0, 0, 90, true,
       "render-video-segment-duration-mismatch: c maps 1 source frames to 90 timeline frames "
       "without a playback transform. Rebuild the short from a valid source range before export."},
      {"  HTTPS://x.test/v.mp4 ", std::nullopt, false, 0, 0, 1, false,
       "render-source-materialization-required: c references remote source   HTTPS://x.test/v.mp4 ; "
       "download/cache it locally or replace it with a local video before export."},
      {"/c/sample-media/v.mp4", std::nullopt, true, 0, 0, 1, true,
       "render-source-materialization-required: c only has an analysis sample; download/cache "
       "it locally or replace it with a local video before export."},
      {"/c/sample-media/v.mp4", std::nullopt, true, 0, 0, 1, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    RenderGraph g;
    RenderGraphClip clip;
    clip.resource = c.resource;
    clip.clip_id = "c";
    clip.source_type = c.type;
    clip.prefer_full_cache = c.prefer_full;
    clip.source_in_frame = c.in;
    clip.source_out_frame = c.out;
    clip.duration_frames = c.duration;
    g.clips = {clip};
    Status s = check_render_video_segments(g, c.strict);
    // No expected error means the clip must pass. Otherwise the whole message is compared,
    // including the clip id "c" and the untrimmed resource text.
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), *c.error);
    } else {
      EXPECT_TRUE(s) << s.error().text();
    }
  }
}

TEST(FfmpegFilters, ListingAndMissingNames) {
  // The rows differ in their flag columns ("..." and "TSC") and in their pads, yet the name is
  // read from the second column each time.
  const auto set = parse_ffmpeg_filter_list(
      "Filters:\n  T.. = Timeline support\n ... overlay           VV->V      Overlay\n"
      " TSC drawtext  V->V  Draw\n ... abuffer |->A Buffer\nnot a row\n");
  EXPECT_TRUE(set.contains("overlay"));
  EXPECT_TRUE(set.contains("drawtext"));
  EXPECT_TRUE(set.contains("abuffer"));
  EXPECT_TRUE(set.contains("="));  // the legend's "T.. = ..." line reads as a row
  EXPECT_FALSE(set.contains("not"));
  // The real ffmpeg: what Debian's build offers, and the message for what it lacks.
  EXPECT_TRUE(ensure_ffmpeg_filters("ffmpeg", {"overlay", "xfade", "lut3d", "drawtext"}, "x"));
  // The message names just the filters that are lacking, in the order they were asked for; overlay
  // is present and stays out of it.
  EXPECT_EQ(ensure_ffmpeg_filters("ffmpeg", {"overlay", "nofilter1", "nofilter2"}, "timeline render graph")
                .error()
                .text(),
            "timeline render graph unsupported: missing ffmpeg filters nofilter1, nofilter2");
  // When the listing cannot be run, the failure is reported as such and not as missing filters.
  // Only the start of the text is compared, by looking for it at position 0.
  EXPECT_EQ(ensure_ffmpeg_filters("/nonexistent/ffmpeg", {"overlay"}, "x").error().text().rfind(
                "native preview ffmpeg unavailable: ", 0),
            0u);
}

TEST(TimelineEncodeCommand, InputsMapsAndEncoder) {
  RenderGraph g;
  // A rate below 1 counts as 1 when frames become seconds: 2 frames give d=2.000, source frame 3
  // gives "-ss 3" and 4 frames give "-t 4.000". The canvas source itself keeps r=0.5.
  g.fps = 0.5;
  g.width = 640;
  g.height = 360;
  g.canvas_background = "#102030";
  RenderGraphClip still;
  still.resource = "/s.png";
  // Zero frames would give an input with no length, so the still is expected with the floor of
  // 0.050 seconds.
  still.duration_frames = 0;
  RenderGraphClip video;
  video.resource = "/v.mp4";
  video.source_in_frame = 3;
  video.start_frame = 0;
  video.duration_frames = 4;
  video.track_index = 1;
  g.clips = {still, video};
  g.duration_frames = 2;
  VideoEditorRenderEncodeOptions o;
  o.audio_enabled = false;
  o.encoder = "libx264";
  const auto args = timeline_render_arguments(g, "/w/partial.mp4", o, std::nullopt);
  // Gives the position of the first match, or args.size() when there is none, so indexing past the
  // result needs the argument to be present.
  auto at = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) - args.begin(); };
  EXPECT_EQ(args[7], "color=c=#102030:s=640x360:r=0.5:d=2.000");
  // Highest track first: the video is input 1, the still input 2.
  EXPECT_EQ(args[8], "-ss");
  EXPECT_EQ(args[9], "3.000000000000");
  EXPECT_EQ(args[10], "-t");
  EXPECT_EQ(args[11], "4.000");
  EXPECT_EQ(args[13], "/v.mp4");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 14, args.begin() + 22),
            (std::vector<std::string>{"-loop", "1", "-framerate", "1.000000", "-t", "0.050", "-i", "/s.png"}));
  EXPECT_EQ(args[at("-map") + 1], "[vout]");
  // Two "-map" pairs follow each other, so the value of the second is three places after the first
  // "-map". The trailing "?" lets ffmpeg go on when the video has no audio stream.
  EXPECT_EQ(args[at("-map") + 3], "1:a:0?");
  EXPECT_LT(at("-an"), at("-c:v"));
  EXPECT_LT(at("-c:v"), at("-c:a"));
  EXPECT_EQ(args[at("-aspect") + 1], "640:360");
  EXPECT_EQ(args.back(), "/w/partial.mp4");
  // The soundtrack is added after the canvas (0), the video (1) and the still (2), so it is input
  // 3. Its map has no "?", which makes the stream required.
  const auto with_audio = timeline_render_arguments(g, "/w/p.mp4", o, std::string("/mix.m4a"));
  auto map = std::find(with_audio.begin(), with_audio.end(), std::string("3:a:0"));
  EXPECT_NE(map, with_audio.end());
  // Required filters follow what the graph uses.
  EXPECT_EQ(timeline_required_filters(g), std::vector<std::string>{"overlay"});
  // The order of the list is part of the expectation, since whole vectors are compared.
  g.text_layers.push_back({});
  g.transitions.push_back({"t", "wipe-left", "v", "a", "b", 1, 2});
  EXPECT_EQ(timeline_required_filters(g),
            (std::vector<std::string>{"overlay", "drawtext", "fade", "xfade", "split", "color"}));
}

TEST(TimelineRender, ExtraFiltersFollowTransitionsAndKaraokeCaptions) {
  RenderTimelineTextLayer plain;
  plain.layer.text = "a b";
  RenderTimelineTextLayer karaoke = plain;
  karaoke.layer.animation = CaptionAnimation{};
  karaoke.layer.animation->kind = "karaoke";
  karaoke.layer.animation->words = {{"a", 0, 20}, {"b", 25, 40}};
  karaoke.layer.animation->frames_per_grapheme = 0;
  const RenderTransition known{"t", "wipe-left", "v", "a", "b", 1, 2};
  // A transition kind that is not known adds no filter, and does not stop a known one beside it
  // from adding its own.
  const RenderTransition unknown{"u", "spin-3d", "v", "a", "b", 1, 2};
  // Two known transitions still list xfade, split and color once. A plain caption adds nothing,
  // while a karaoke caption adds ass after the transition filters.
  const struct {
    std::vector<RenderTransition> transitions;
    std::vector<RenderTimelineTextLayer> texts;
    std::vector<std::string> out;
  } cases[] = {
      {{}, {}, {}},
      {{unknown}, {plain}, {}},
      {{unknown, known, known}, {}, {"xfade", "split", "color"}},
      {{}, {plain, karaoke}, {"ass"}},
      {{known}, {karaoke}, {"xfade", "split", "color", "ass"}},
  };
  for (const auto& c : cases) {
    RenderGraph g;
    g.transitions = c.transitions;
    g.text_layers = c.texts;
    EXPECT_EQ(required_render_filters(g), c.out);
  }
}

TEST(TimelineAudio, ConcatLinesAndTiling) {
  // Inside single quotes a quote has to be closed, escaped and opened again, so it's becomes
  // it'\''s, and a backslash is doubled.
  EXPECT_EQ(concat_list_line("/a/it's\\x.mp4"), "file '/a/it'\\''s\\\\x.mp4'\n");
  RenderGraphClip a;
  a.audio_required = true;
  a.start_frame = 1;
  a.duration_frames = 10;
  // A single sounding clip that starts at frame 1 tiles nothing: no file and no ffmpeg run.
  auto none = compile_timeline_audio("video-render-x", {a}, 30, "/nonexistent/ffmpeg");
  ASSERT_TRUE(none);
  // The first check is on the call's success, this one on the optional inside it: no soundtrack is
  // a valid answer, not an error.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*compile_timeline_audio("video-render-x", {}, 30, "/nonexistent/ffmpeg"));
}

}  // namespace
}  // namespace nuvra::commands::video_editor
