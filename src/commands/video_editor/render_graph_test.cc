// The render XML read into a render graph: canvas defaults and number rules, producers,
// hidden tracks, the sole audio track, start frames, framing, compositions and LUTs, payload
// properties that do not read, code component references; keyframe sampling and escaping.
#include "commands/video_editor/render_graph.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/test_environment.h"

namespace nuvra::commands::video_editor {
namespace {

// Wraps the pieces of one case into a whole document. Producers and playlists go in `body`, ahead
// of the tractor; canvas and payload properties and the `<track>` elements go in `tractor`, inside
// the project element. An argument left empty adds nothing, so a case holds only what it checks.
std::string doc(const std::string& profile, const std::string& body,
                const std::string& tractor = "") {
  return "<mlt>" + profile + body + "<tractor id=\"nuvra_video_project\">" + tractor +
         "</tractor></mlt>";
}

// A profile number that does not read never fails the build; each of these cases still gives a
// graph, with a default in place of the bad number.
TEST(RenderGraphCanvas, ProfileNumbersTakeTheirDefaultsWhenTheyDoNotRead) {
  // Rates under 1 come out as 1, and a denominator of 0.5 counts as 1, so 24 / 0.5 gives 24 rather
  // than 48. A leading plus reads, while a minus or a leading space gives the default. 4294967296
  // is one more than 32 bits hold and falls back to 1080; 4294967295 just fits and is kept.
  const struct {
    std::string profile;
    double fallback;
    double fps;
    std::uint32_t width, height;
  } cases[] = {
      {"", 25, 25, 1080, 1920},
      {"", 0.5, 1, 1080, 1920},
      {"<profile frame_rate_num=\"30000\" frame_rate_den=\"1001\"/>", 25, 30000.0 / 1001, 1080, 1920},
      {"<profile frame_rate_num=\"24\" frame_rate_den=\"0.5\"/>", 25, 24, 1080, 1920},
      {"<profile frame_rate_num=\"0.5\" frame_rate_den=\"1\"/>", 25, 1, 1080, 1920},
      {"<profile frame_rate_num=\"abc\" width=\"+720\" height=\"1280\"/>", 25, 25, 720, 1280},
      {"<profile width=\"-720\" height=\"\"/>", 30, 30, 1080, 1920},
      {"<profile width=\"4294967296\" height=\"4294967295\"/>", 30, 30, 1080, 4294967295u},
      {"<profile width=\" 720\"/>", 30, 30, 1080, 1920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto g = build_render_graph_from_mlt(doc(c.profile, ""), c.fallback);
    ASSERT_TRUE(g) << g.error().text();
    // Compared with a tolerance because 30000 / 1001 has no exact double; the sizes are whole
    // numbers and must match exactly.
    EXPECT_NEAR(g->fps, c.fps, 1e-9);
    EXPECT_EQ(g->width, c.width);
    EXPECT_EQ(g->height, c.height);
  }
}

// Unlike the profile numbers, a wrong background fails the whole build. Only an absent or blank
// one takes the default; surrounding spaces are trimmed and the case of the digits is kept.
TEST(RenderGraphCanvas, BackgroundMustBeSixHexDigits) {
  const struct {
    std::string property;
    // Absent where the build must fail.
    std::optional<std::string> background;
  } cases[] = {
      {"", "#000000"},
      {"<property name=\"nuvra_canvas_background\">#aBcD0f</property>", "#aBcD0f"},
      {"<property name=\"nuvra_canvas_background\">   </property>", "#000000"},
      {"<property name=\"nuvra_canvas_background\"> #112233 </property>", "#112233"},
      {"<property name=\"nuvra_canvas_background\">#12345</property>", std::nullopt},
      {"<property name=\"nuvra_canvas_background\">123456</property>", std::nullopt},
      {"<property name=\"nuvra_canvas_background\">#12345g</property>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    auto g = build_render_graph_from_mlt(doc("", "", c.property), 30);
    if (c.background) {
      ASSERT_TRUE(g) << g.error().text();
      EXPECT_EQ(g->canvas_background, *c.background);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().text(), "render-background-invalid: expected a six-digit hex color");
    }
  }
  // `rfind` with position 0 can match only at the very start, so this is a prefix test; the words
  // after the prefix are left open.
  EXPECT_EQ(build_render_graph_from_mlt("<mlt><profile", 30).error().text().rfind(
                "parse render XML failed: ", 0),
            0u);
  // A document type declaration is refused even though this document is otherwise well formed.
  EXPECT_FALSE(build_render_graph_from_mlt("<!DOCTYPE mlt><mlt/>", 30));
}

TEST(RenderGraphClips, EntriesProducersAndTracks) {
  // Producer p is declared twice with different properties, and q has a blank resource. Of the
  // playlists, t0 and t1 are plain, "hidden" is hidden by its track, "aud" is the one audio track,
  // and "other" has a kind that is neither picture nor sound.
  const std::string body =
      "<producer id=\"p\"><property name=\"resource\">/a.mp4</property>"
      "<property name=\"resource\">/second.mp4</property>"
      "<property name=\"nuvra_audio_required\">true</property></producer>"
      "<producer id=\"p\"><property name=\"resource\">/b.mp4</property>"
      "<property name=\"nuvra_render_source_policy\">prefer-full-cache</property></producer>"
      "<producer id=\"q\"><property name=\"resource\">  </property></producer>"
      "<producer id=\"s\"><property name=\"resource\">/s.mp4</property>"
      "<property name=\"nuvra_audio_required\">true</property></producer>"
      "<playlist id=\"t0\">"
      "<entry producer=\"p\" in=\"0\" out=\"49\" nuvra_clip_id=\"a\"/>"
      "<entry producer=\"q\" in=\"0\" out=\"9\"/>"
      "<entry producer=\"p\" in=\"10\" out=\"5\" nuvra_clip_id=\"\"/>"
      "</playlist>"
      "<playlist id=\"t1\"><entry producer=\"p\" in=\"0\" out=\"79\" nuvra_track_index=\"1\"/>"
      "<entry producer=\"p\" in=\"0\" out=\"9\" nuvra_start_frame=\"+5\"/></playlist>"
      "<playlist id=\"hidden\"><entry producer=\"s\" in=\"0\" out=\"9\"/>"
      "<entry producer=\"p\" in=\"0\" out=\"9\"/></playlist>"
      "<playlist id=\"aud\"><property name=\"nuvra_track_kind\">audio</property>"
      "<entry producer=\"s\"/></playlist>"
      "<playlist id=\"other\"><property name=\"nuvra_track_kind\">subtitle</property>"
      "<entry producer=\"p\"/></playlist>";
  const std::string tracks = "<track producer=\"hidden\" hide=\"video\"/>";
  auto g = build_render_graph_from_mlt(doc("", body, tracks), 30);
  ASSERT_TRUE(g) << g.error().text();
  // Two clips from t0, whose q entry is dropped for its blank resource, and two from t1. The
  // hidden, audio and subtitle playlists add none.
  ASSERT_EQ(g->clips.size(), 4u);
  // The later producer of one id replaces the earlier one.
  EXPECT_EQ(g->clips[0].resource, "/b.mp4");
  EXPECT_TRUE(g->clips[0].prefer_full_cache);
  // The flag stood only on the earlier p: a repeated producer is replaced whole, its properties
  // are not merged.
  EXPECT_FALSE(g->clips[0].audio_required);
  // `out` is inclusive: 49 - 0 + 1 = 50.
  EXPECT_EQ(g->clips[0].duration_frames, 50u);
  // in 10, out 5: one frame, right after the first clip; an empty clip id stays present.
  EXPECT_EQ(g->clips[1].duration_frames, 1u);
  // The dropped q entry between the two clips takes up no time, or this would be 60.
  EXPECT_EQ(g->clips[1].start_frame, 50u);
  EXPECT_EQ(g->clips[1].clip_id, "");
  // The default start is the end of the latest-ending clip so far, across playlists.
  EXPECT_EQ(g->clips[2].start_frame, 51u);
  EXPECT_EQ(g->clips[2].track_index, 1u);
  // A start frame given on the entry wins over the running end, even when the clip then overlaps
  // earlier ones.
  EXPECT_EQ(g->clips[3].start_frame, 5u);
  // The hidden playlist gives nothing: the sole audio track carries the sound.
  EXPECT_EQ(g->single_audio_track_resource, "/s.mp4");
}

// With two audio tracks there is no single resource to carry the sound, so a hidden clip that
// needs its audio has to stay in the graph or its sound would be lost.
TEST(RenderGraphClips, HiddenSoundingClipsStayWithoutASoleAudioTrack) {
  const std::string body =
      "<producer id=\"s\"><property name=\"resource\">/s.mp4</property>"
      "<property name=\"nuvra_audio_required\">true</property></producer>"
      "<producer id=\"m\"><property name=\"resource\">/m.mp4</property></producer>"
      "<playlist id=\"hidden\"><entry producer=\"s\" in=\"0\" out=\"9\"/>"
      "<entry producer=\"m\" in=\"0\" out=\"9\"/></playlist>"
      "<playlist id=\"a1\"><property name=\"nuvra_track_kind\">audio</property>"
      "<entry producer=\"m\"/></playlist>"
      "<playlist id=\"a2\"><property name=\"nuvra_track_kind\">audio</property>"
      "<entry producer=\"m\"/></playlist>";
  auto g = build_render_graph_from_mlt(doc("", body, "<track producer=\"hidden\" hide=\"video\"/>"), 30);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->single_audio_track_resource);
  // /m.mp4 in the same hidden playlist does not ask for audio and is dropped, and the entries of
  // the audio playlists do not become clips.
  ASSERT_EQ(g->clips.size(), 1u);
  EXPECT_EQ(g->clips[0].resource, "/s.mp4");
}

// The producer does not require audio, so hiding the playlist leaves no clip at all and the clip
// count alone tells whether it was hidden.
TEST(RenderGraphClips, AHideValueThatNamesVideoHidesThePlaylist) {
  const std::string body =
      "<producer id=\"p\"><property name=\"resource\">/p.mp4</property></producer>"
      "<playlist id=\"v\"><entry producer=\"p\" in=\"0\" out=\"9\"/></playlist>";
  // "video" counts anywhere in the value, after a space or before a comma, but only in lower case.
  const struct {
    const char* hide;
    std::size_t clips;
  } cases[] = {{"video", 0}, {"audio video", 0}, {"video,audio", 0}, {"", 1}, {"audio", 1}, {"Video", 1}};
  for (const auto& c : cases) {
    auto g = build_render_graph_from_mlt(
        doc("", body, fmt::format("<track producer=\"v\" hide=\"{}\"/>", c.hide)), 30);
    ASSERT_TRUE(g) << c.hide;
    EXPECT_EQ(g->clips.size(), c.clips) << c.hide;
  }
}

// The fixture supplies the temporary directory, needed because a LUT is kept or dropped by whether
// its cube file is there.
class RenderGraphFiles : public nuvra::testing::TestEnvironment {};

TEST_F(RenderGraphFiles, CompositionsFramingAndLuts) {
  // One cube path that exists; /missing.cube in the payload is the one that does not.
  const std::string cube = (temp_path() / "look.cube").string();
  // The unnamed stream closes at the end of this statement, so the file is on disk before the
  // graph is built. A size line without table rows is enough for this step.
  std::ofstream(cube) << "LUT_3D_SIZE 2\n";
  // Clip c has 89 - 30 + 1 = 60 frames from frame 100, so it ends at 160; clip d gives no start
  // and follows there.
  const std::string body =
      "<producer id=\"p\"><property name=\"resource\">/a.mp4</property>"
      "<property name=\"nuvra_asset_ref\">asset-1</property></producer>"
      "<playlist id=\"v\"><entry producer=\"p\" in=\"30\" out=\"89\" nuvra_clip_id=\"c\" "
      "nuvra_start_frame=\"100\"/><entry producer=\"p\" in=\"0\" out=\"9\" nuvra_clip_id=\"d\"/></playlist>";
  // Good and bad payloads are mixed on purpose. The first framing property is not an array and is
  // passed over for the second one of that name; within that, the first reference to asset-1 is
  // used, not the later one with an empty graph. Bad list elements are dropped singly and leave
  // their neighbours in place.
  const std::string payloads =
      "<property name=\"nuvra_framing_graph_refs\">{\"not\":\"an array\"}</property>"
      "<property name=\"nuvra_framing_graph_refs\">[{\"assetRef\":\"asset-1\",\"graph\":"
      "{\"sourceWidth\":1920,\"sourceHeight\":0,\"segments\":[{\"startMs\":5000,\"endMs\":9000,"
      "\"keyframes\":[{\"timeMs\":5000,\"cropX\":1,\"cropY\":2,\"cropWidth\":3,\"cropHeight\":4}]}]}},"
      "{\"assetRef\":\"asset-1\",\"graph\":{}}]</property>"
      "<property name=\"nuvra_composition_graph_refs\">[{\"clipId\":\"c\",\"startFrame\":90,"
      "\"transform\":{\"x\":0.25,\"fit\":\"cover\",\"crop\":{\"left\":0.1}},"
      "\"keyframes\":[{\"frame\":0,\"scale\":1},{\"frame\":20,\"scale\":2}],"
      "\"effects\":[{\"kind\":\"nuvra-color-adjustment\",\"params\":{\"brightness\":500,\"hue\":-400}},"
      "{\"kind\":\"nuvra-lut\",\"params\":{\"cubeResourcePath\":\"" + cube + "\",\"intensity\":150}}],"
      "\"effectRanges\":[{\"startFrame\":5,\"durationFrames\":10,\"effects\":[{\"kind\":\"nuvra-lut\","
      "\"params\":{\"cubeResourcePath\":\"/missing.cube\"}}]},{\"startFrame\":5}]},"
      "{\"clipId\":\"d\",\"effects\":[{\"kind\":\"nuvra-lut\",\"params\":{\"cubeResourcePath\":\"" + cube +
      "\",\"intensity\":-5}}]}]</property>"
      "<property name=\"nuvra_transition_graph_refs\">[{\"id\":\"t\",\"kind\":\"crossfade\",\"trackId\":\"v\","
      "\"fromClipId\":\"c\",\"toClipId\":\"d\",\"durationFrames\":0},{\"id\":\"bad\"}]</property>"
      "<property name=\"nuvra_timeline_text_layer_refs\">[{\"text\":\"  \"},{\"text\":\"Hi\","
      "\"style\":{\"templateId\":\"chapter-title\",\"backgroundColor\":\"#000\"}}]</property>";
  auto g = build_render_graph_from_mlt(doc("", body, payloads), 30);
  ASSERT_TRUE(g) << g.error().text();
  ASSERT_EQ(g->clips.size(), 2u);
  const RenderGraphClip& c = g->clips[0];
  // t = 30 / 30 s = 1000 ms: no segment covers it, so the first one is used.
  ASSERT_TRUE(c.framing);
  EXPECT_EQ(c.framing->crop_x, 1);
  EXPECT_EQ(c.framing->crop_height, 4);
  EXPECT_EQ(c.framing->source_width, 1920);
  // A source height of 0 is treated as not given, so no later step can divide by it.
  EXPECT_FALSE(c.framing->source_height);
  ASSERT_TRUE(c.composition);
  // Sampled 10 frames into the keyframes (clip start 100, reference start 90).
  EXPECT_NEAR(*c.composition->scale, 1.5, 1e-9);
  // The keyframes set only the scale, so the other values of the static transform show through.
  EXPECT_EQ(c.composition->x, 0.25);
  EXPECT_EQ(c.composition->crop_left, 0.1);
  EXPECT_EQ(c.composition->fit, "cover");
  ASSERT_TRUE(c.composition->color_adjustment);
  // Out-of-range values are pulled to the nearest limit instead of being dropped: 500 becomes 100
  // here and a hue of -400 becomes -180. The contrast was not sent and keeps its neutral 100.
  EXPECT_EQ(c.composition->color_adjustment->brightness, 100);
  EXPECT_EQ(c.composition->color_adjustment->hue, -180);
  EXPECT_EQ(c.composition->color_adjustment->contrast, 100);
  ASSERT_TRUE(c.composition->lut);
  EXPECT_EQ(c.composition->lut->intensity, 100);
  // The second range has no duration and is dropped. The first one stays although its only effect,
  // a LUT with a missing cube file, could not be used.
  ASSERT_EQ(c.composition->effect_ranges.size(), 1u);
  EXPECT_FALSE(c.composition->effect_ranges[0].lut);
  // The lower limit of the intensity, -5 to 0; the LUT itself stays present.
  EXPECT_EQ(g->clips[1].composition->lut->intensity, 0);
  // The element holding nothing but an id is dropped.
  ASSERT_EQ(g->transitions.size(), 1u);
  // A duration of 0 is raised to one frame.
  EXPECT_EQ(g->transitions[0].duration_frames, 1u);
  // The layer whose text is only spaces is dropped.
  ASSERT_EQ(g->text_layers.size(), 1u);
  // The colour of the chapter-title template wins over the "#000" in the layer's own style.
  EXPECT_EQ(g->text_layers[0].layer.background_color, "#E85B55");
  EXPECT_EQ(g->text_layers[0].duration_frames, 1u);
  // The document states no length of its own, so the end of the last item decides.
  const auto [seconds, frames] = render_duration(*g);
  // The second clip starts where the first ends (frame 160) and lasts 10 frames.
  EXPECT_EQ(frames, 170);
  EXPECT_NEAR(seconds, 170.0 / 30, 1e-9);
}

// Code component references are strict where framing references are lenient: text that is not a
// JSON array, or one bad element, fails the build instead of being skipped. Empty text and an
// empty array both mean that there are none.
TEST(RenderGraphClips, CodeComponentReferences) {
  const struct {
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"{}", "render-code-component-graph-invalid"},
      {"[oops", "render-code-component-graph-invalid"},
      {"[{\"componentId\":\"x\"}]", "render-code-component-metadata-invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = build_render_graph_from_mlt(
        doc("", "", "<property name=\"nuvra_code_component_refs\">" + c.text + "</property>"), 30);
    if (!c.error) {
      ASSERT_TRUE(g) << g.error().text();
      EXPECT_TRUE(g->clips.empty());
    } else {
      ASSERT_FALSE(g);
      // Only the beginning of the message is fixed, so details may follow the code.
      EXPECT_EQ(g.error().text().rfind(*c.error, 0), 0u) << g.error().text();
    }
  }
}

// The extension decides, in either case of letters, and it needs its dot: "/a/png" is no image.
// The sequence type overrides it, since a numbered .png pattern stands for many frames.
TEST(RenderGraphClips, Classifications) {
  RenderGraphClip clip;
  const struct {
    const char* resource;
    const char* type;
    bool still;
  } cases[] = {{"/a/b.PNG", "", true},     {"/a/b.jpeg", "", true}, {"/a/b.tiff", "", true},
               {"/a/b.mp4", "", false},    {"/a/png", "", false},   {"/a/f%06d.png", "code-component-sequence", false}};
  for (const auto& c : cases) {
    clip.resource = c.resource;
    // One clip object serves all rows, so the type is set each time; an empty string in the table
    // means an absent type, not an empty one.
    clip.source_type = *c.type ? std::optional<std::string>(c.type) : std::nullopt;
    EXPECT_EQ(is_still_image_source(clip), c.still) << c.resource;
  }
}

TEST(KeyframeSampling, ValuesEasingAndFit) {
  // Without keyframes there is no sample, rather than one with empty values.
  EXPECT_FALSE(sample_keyframes({}, 3));
  RenderKeyframe a, b;
  a.frame = 10;
  a.x = 0;
  a.fit = "contain";
  a.easing = "ease-in-out";
  b.frame = 30;
  b.x = 1;
  b.y = 5;
  b.fit = "cover";
  // Passed in reverse order; without the sorting, frame 30 would come before frame 10 and the
  // pairs would be wrong.
  const std::vector<RenderKeyframe> keys{b, a};  // sorted by the sampler
  // Outside the keyframes the nearest one is held. Frame 20 is (20 - 10) / (30 - 10) = 0.5 of the
  // way, a point the symmetric curve leaves at 0.5. The fit cannot be blended: it is the later
  // keyframe's as soon as the frame is past the earlier one.
  const struct {
    std::uint64_t frame;
    double x;
    std::string fit;
  } cases[] = {{0, 0, "contain"}, {10, 0, "contain"}, {20, 0.5, "cover"}, {30, 1, "cover"}, {99, 1, "cover"}};
  for (const auto& c : cases) {
    auto s = sample_keyframes(keys, c.frame);
    ASSERT_TRUE(s);
    EXPECT_NEAR(*s->x, c.x, 1e-6) << c.frame;
    EXPECT_EQ(s->fit, c.fit) << c.frame;
    // Only the later keyframe has y: it shows once that keyframe is the one after the frame.
    EXPECT_EQ(s->y, c.frame > 10 ? std::optional<double>(5) : std::nullopt) << c.frame;
    // The frame asked for, not that of a keyframe: 99 stays 99 although the values are those of
    // frame 30.
    EXPECT_EQ(s->frame, c.frame);
    EXPECT_FALSE(s->easing);
  }
  // A single keyframe holds at every distance.
  auto single = sample_keyframes({a}, 500);
  EXPECT_EQ(single->x, 0);
  EXPECT_EQ(single->frame, 500u);
  // Linear for unknown and capitalised names; the three curves are symmetric where they should be.
  EXPECT_DOUBLE_EQ(eased_progress("Ease-In", 0.3), 0.3);
  // Progress is limited to 1 at the top, so a value past the end does not overshoot.
  EXPECT_DOUBLE_EQ(eased_progress(std::nullopt, 2), 1);
  // Easing in lags behind the straight line early on, and easing out runs ahead of it.
  EXPECT_LT(eased_progress("ease-in", 0.3), 0.3);
  EXPECT_GT(eased_progress("ease-out", 0.3), 0.3);
  EXPECT_NEAR(eased_progress("ease-in-out", 0.5), 0.5, 1e-9);
  // Point symmetry about the middle: the progress at x and at 1 - x add up to 1.
  EXPECT_NEAR(eased_progress("ease-in-out", 0.2) + eased_progress("ease-in-out", 0.8), 1, 1e-9);
}

TEST(FilterValueEscaping, BackslashColonAndApostrophe) {
  // Without the C++ escapes, C:\a becomes C\:\\a.
  EXPECT_EQ(escape_filter_value("C:\\a"), "C\\:\\\\a");
  // Inside quotes an apostrophe closes the quote, comes escaped, and a new quote opens.
  EXPECT_EQ(escape_filter_value("it's"), "it'\\\\\\''s");
  // Text with none of the special characters passes unchanged, and no surrounding quotes are
  // added: the caller writes those.
  EXPECT_EQ(escape_filter_value("plain"), "plain");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
