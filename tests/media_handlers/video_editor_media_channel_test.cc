// The video editor's preview sessions, soundtrack mixes and ingest commands as the web
// interface reaches them over the outside test channel, with the real ffmpeg: composition
// keyframes and transitions read by their records, silent, mixed and ducked soundtracks, the
// preview mix cache, and the ingest commands' refusals.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_test_media.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using commands::video_editor::testing::make_clip;
using commands::video_editor::testing::run_ffmpeg;

// Test fixture that passes NUVRA_DESKTOP_PROGRAM to the desktop channel fixture and adds builders
// for the JSON the commands take. Each builder starts from a request with the usual fields filled
// in and lays the caller's keys over it, so a test spells out only what it changes. ok() and
// refused() from the base then carry the request to the running program.
class VideoEditorMediaChannelTest : public testing::DesktopChannelTest {
 protected:
  VideoEditorMediaChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Builds a composition spec with one video layer. Keys in extra replace whole top-level values
  // rather than merging, so an extra "layers" would drop the default layer. The layer's path names
  // no real file, which session creation has to tolerate, since the accepted sessions below use it
  // too.
  static bj::object spec(bj::object extra) {
    bj::object s{{"projectId", "p"},
                 {"fps", 30},
                 {"width", 320},
                 {"height", 180},
                 {"layers", bj::array{bj::object{{"assetId", "asset-1"},
                                                 {"clipId", "clip-1"},
                                                 {"kind", "video"},
                                                 {"path", "/no/such/clip.mp4"},
                                                 {"sourceTimeSeconds", 0}}}}};
    for (auto& [k, v] : extra) s[k] = v;
    return s;
  }
  // Describes a clip that plays the first second of the file at path from the start of the
  // timeline. Extra keys override these defaults, for example {"durationSeconds", 0.0005} for a
  // clip too short to hear.
  static bj::object clip(std::string id, const fs::path& path, bj::object extra = {}) {
    bj::object c{{"clipId", id},
                 {"path", path.string()},
                 {"timelineStartSeconds", 0},
                 {"sourceStartSeconds", 0},
                 {"durationSeconds", 1}};
    for (auto& [k, v] : extra) c[k] = v;
    return c;
  }
  // Wraps the clips in the full argument object, with the outer "input" key already in place, so
  // the result goes to ok() or refused() as it is. Extra keys land inside the input, beside
  // "clips", and can override the one-second duration.
  static bj::object mix(bj::array clips, bj::object extra = {}) {
    bj::object m{{"projectId", "p"}, {"durationSeconds", 1.0}, {"clips", std::move(clips)}};
    for (auto& [k, v] : extra) m[k] = v;
    return bj::object{{"input", std::move(m)}};
  }
  // Copies the diagnostics out as plain strings so they can be compared with a whole expected list
  // or searched with find. The response must carry a "diagnostics" array of strings; at() throws
  // if the key is absent.
  static std::vector<std::string> diagnostics(const bj::value& out) {
    std::vector<std::string> d;
    for (const auto& v : out.at("diagnostics").as_array()) d.emplace_back(v.as_string());
    return d;
  }
};

// Sends specs that each break one keyframe or transition rule and compares the whole refusal text,
// then sends two transitions and two loosely filled keyframes that must be accepted, and lastly a
// spec with neither list.
TEST_F(VideoEditorMediaChannelTest, CompositionKeyframesAndTransitionsAreReadByTheirRecords) {
  start_desktop();
  // A fatal assertion inside start_desktop() returns only from that function, so the test has to
  // stop itself here; otherwise it would send commands to a program that did not start.
  if (HasFatalFailure()) return;
  const std::string head =
      "invalid args `input` for command `video_editor_create_preview_session`: ";
  // A transition with its required fields present. The refusal cases drop one field at a time from
  // a copy, so the reported field can only be the one removed.
  const bj::object transition{{"id", "t"},        {"kind", "fade"},    {"trackId", "v1"},
                              {"fromClipId", "a"}, {"toClipId", "b"},  {"cutFrame", 10},
                              {"durationFrames", 4}};
  auto without = [&](std::string_view key) {
    bj::object t = transition;
    t.erase(key);
    return t;
  };
  struct Case {
    bj::object extra;
    std::string reason;
  };
  // Covers a keyframe without a frame, a negative one, a fractional one and a list entry that is
  // not an object, then transitions short of one field. The reasons are matched word for word,
  // down to the printed value: -1 is an invalid value for u64, while 2.5 is an invalid type.
  const std::vector<Case> refusals = {
      {{{"keyframes", bj::array{bj::object{{"clipId", "a"}}}}}, "missing field `frame`"},
      {{{"keyframes", bj::array{bj::object{{"clipId", "a"}, {"frame", -1}}}}},
       "invalid value: integer `-1`, expected u64"},
      {{{"keyframes", bj::array{bj::object{{"clipId", "a"}, {"frame", 2.5}}}}},
       "invalid type: floating point `2.5`, expected u64"},
      {{{"keyframes", bj::array{"a"}}},
       "invalid type: string \"a\", expected struct VideoEditorCompositionKeyframe"},
      {{{"transitions", bj::array{without("id")}}}, "missing field `id`"},
      {{{"transitions", bj::array{without("trackId")}}}, "missing field `trackId`"},
      {{{"transitions", bj::array{without("durationFrames")}}}, "missing field `durationFrames`"},
  };
  for (const Case& c : refusals) {
    EXPECT_EQ(refused("video_editor_create_preview_session",
                      bj::object{{"input", bj::object{{"spec", spec(c.extra)}}}}),
              head + c.reason)
        << bj::serialize(c.extra);
  }
  // Unset properties, a null one and an unknown key are all accepted.
  bj::object supported = transition;
  supported["supportedByCompositionSpec"] = true;
  supported["params"] = bj::object{{"curve", "soft"}};
  // The two transitions differ in their flag, true in one and null in the other, and in kind. One
  // session has to report both an active filter graph and an unsupported transition, so an
  // unsupported transition must lead to a diagnostic and not to a refusal of the spec.
  bj::object unflagged = transition;
  unflagged["kind"] = "band-wipe";
  unflagged["supportedByCompositionSpec"] = nullptr;
  const bj::value session = ok(
      "video_editor_create_preview_session",
      bj::object{{"input",
                  bj::object{{"spec", spec({{"keyframes",
                                             bj::array{bj::object{{"clipId", "a"},
                                                                  {"frame", 0},
                                                                  {"x", nullptr},
                                                                  {"colour", "red"}},
                                                       bj::object{{"clipId", "a"},
                                                                  {"frame", 30},
                                                                  {"x", 2.5}}}},
                                            {"transitions", bj::array{supported, unflagged}}})}}}});
  ASSERT_TRUE(session.is_object());
  // Collects the codes so that each one can be looked up by itself; the order of the diagnostics
  // and any further codes do not matter to this test.
  std::vector<std::string> codes;
  for (const auto& d : session.at("diagnostics").as_array()) {
    codes.emplace_back(d.at("code").as_string());
  }
  EXPECT_NE(std::ranges::find(codes, "preview-keyframes-interpolation-active"), codes.end());
  EXPECT_NE(std::ranges::find(codes, "preview-transition-filter-graph-active"), codes.end());
  EXPECT_NE(std::ranges::find(codes, "preview-transition-unsupported"), codes.end());
  // Neither list is needed.
  EXPECT_TRUE(ok("video_editor_create_preview_session",
                 bj::object{{"input", bj::object{{"spec", spec({})}}}})
                  .at("sessionId")
                  .as_string()
                  .starts_with("video-preview-session-"));
}

// The preview frame, seek, mix and audio edit inputs are read by their records before any body
// runs: the first missing field named, integer widths held, array forms of their lengths,
// nested records refusing the whole request, unknown keys skipped.
TEST_F(VideoEditorMediaChannelTest, PreviewAndAudioEditInputsAreReadByTheirRecords) {
  start_desktop();
  if (HasFatalFailure()) return;
  // One complete layer with a transition nested inside it, so that a pointer such as
  // /layers/0/transition/role reaches a field two records below the request.
  const bj::array layers{bj::object{{"assetId", "asset-1"},
                                    {"clipId", "clip-1"},
                                    {"kind", "video"},
                                    {"path", "/no/such/clip.mp4"},
                                    {"sourceTimeSeconds", 0},
                                    {"transition", bj::object{{"id", "t"},
                                                              {"kind", "fade"},
                                                              {"role", "incoming"},
                                                              {"frame", 0},
                                                              {"frames", 12}}}}};
  // The complete request that the frame cases start from. It carries the unknown key "ignored"
  // throughout, so a case that expects some other refusal also shows that the unknown key was
  // passed over.
  const bj::object frame{{"projectId", "p"}, {"playheadFrame", 0}, {"fps", 30},
                         {"width", 320},     {"height", 180},      {"layers", layers},
                         {"ignored", true}};
  // Returns a copy of base with one field changed, leaving base usable for the next case. The
  // pointer is split at its last slash: "/layers/0/transition/role" gives the parent
  // "/layers/0/transition" and the key "role", while "/width" has its only slash at position 0, so
  // the parent is the document itself. The parent must already exist and be an object, because the
  // error code is not looked at.
  const auto with = [](bj::object base, std::string_view pointer, bj::value v) {
    bj::value doc = base;
    const std::string path(pointer);
    const std::size_t cut = path.rfind('/');
    boost::system::error_code ec;
    bj::value* parent = cut == 0 ? &doc : doc.find_pointer(path.substr(0, cut), ec);
    const std::string key = path.substr(cut + 1);
    // A null value means "remove this key", which is how the missing-field cases are written. For
    // textLayers and output the null is stored instead, so /textLayers with nullptr sends a real
    // null and gets "invalid type: null, expected a sequence". A new case that has to send null
    // for another key must add that key here.
    if (v.is_null() && key != "textLayers" && key != "output") {
      parent->as_object().erase(key);
    } else {
      parent->as_object()[key] = std::move(v);
    }
    return doc;
  };
  // Two required fields are gone at once, yet the expected refusal names only projectId, which
  // pins down that the first missing field is the one reported.
  bj::object bare = frame;
  bare.erase("projectId");
  bare.erase("fps");
  bj::object no_layers = frame;
  no_layers.erase("layers");
  // A karaoke word that has "from" but no "to". The fault sits inside text layer, karaoke and word
  // list, and must still refuse the whole request.
  const bj::object karaoke_text{
      {"clipId", "caption-1"},
      {"text", "Hi there"},
      {"karaoke", bj::object{{"words", bj::array{bj::object{{"text", "Hi"}, {"from", 9}}}},
                             {"frame", 0}}}};
  // The input is a general JSON value and not an object, since some cases send the record in its
  // array form.
  struct Case {
    const char* command;
    bj::value input;
    std::string reason;  // after "invalid args `input` for command `...`: "
  };
  // The integer cases sit just past the limits: 4294967296 is one more than the largest u32
  // (4294967295), and 65536 one more than the largest u16 (65535). 12.0 and 48000.0 are refused
  // although they are whole numbers, because they arrive as floating point. In array form the
  // length is held too: seven elements where ten are expected, three where four are.
  const std::vector<Case> cases = {
      {"video_editor_render_preview_frame", bare, "missing field `projectId`"},
      {"video_editor_render_preview_frame", no_layers, "missing field `layers`"},
      {"video_editor_render_preview_frame", with(frame, "/textLayers", nullptr),
       "invalid type: null, expected a sequence"},
      {"video_editor_render_preview_frame", with(frame, "/playheadFrame", -1),
       "invalid value: integer `-1`, expected u64"},
      {"video_editor_render_preview_frame", with(frame, "/playheadFrame", 12.0),
       "invalid type: floating point `12.0`, expected u64"},
      {"video_editor_render_preview_frame", with(frame, "/width", 4294967296),
       "invalid value: integer `4294967296`, expected u32"},
      {"video_editor_render_preview_frame", with(frame, "/layers/0/transition/role", nullptr),
       "missing field `role`"},
      {"video_editor_render_preview_frame", with(frame, "/layers/0/transition/frames", 12.5),
       "invalid type: floating point `12.5`, expected u64"},
      {"video_editor_render_preview_frame",
       with(frame, "/textLayers", bj::array{karaoke_text}), "missing field `to`"},
      {"video_editor_render_preview_frame", with(frame, "/layers/0/assetId", nullptr),
       "missing field `assetId`"},
      {"video_editor_render_preview_frame", with(frame, "/layers/0/clipId", nullptr),
       "missing field `clipId`"},
      {"video_editor_render_preview_frame",
       with(frame, "/textLayers", bj::array{bj::object{{"text", "Hi"}}}),
       "missing field `clipId`"},
      {"video_editor_render_preview_frame",
       bj::array{nullptr, "p", nullptr, 0, 30, 320, 180},
       "invalid length 7, expected struct VideoEditorPreviewFrameRequest with 10 elements"},
      {"video_editor_seek_preview_session", bj::object{{"sessionId", "s"}},
       "missing field `playheadFrame`"},
      {"video_editor_mix_timeline_audio", bj::object{{"projectId", "p"}, {"durationSeconds", 1}},
       "missing field `clips`"},
      {"video_editor_mix_timeline_audio",
       bj::object{{"projectId", "p"}, {"durationSeconds", 1}, {"channels", 65536},
                  {"clips", bj::array()}},
       "invalid value: integer `65536`, expected u16"},
      {"video_editor_mix_preview_audio",
       bj::object{{"projectId", "p"}, {"durationSeconds", 1}, {"sampleRate", 48000.0},
                  {"clips", bj::array()}},
       "invalid type: floating point `48000.0`, expected u32"},
      {"video_editor_add_sfx",
       bj::object{{"nuvraProjectId", "p"}, {"videoProjectId", "v"}, {"expectedRevisionId", "r"},
                  {"sounds", bj::array()}},
       "missing field `expectedContentHash`"},
      {"video_editor_add_sfx", bj::object{{"nuvraProjectId", "p"}, {"expectedRevisionId", "r"}},
       "missing field `videoProjectId`"},
      {"video_editor_add_sfx",
       bj::object{{"nuvraProjectId", "p"}, {"videoProjectId", "v"}, {"expectedRevisionId", "r"},
                  {"expectedContentHash", "h"}, {"sounds", nullptr}},
       "invalid type: null, expected a sequence"},
      {"video_editor_pick_music",
       bj::object{{"nuvraProjectId", "p"}, {"videoProjectId", "v"}, {"expectedRevisionId", "r"},
                  {"expectedContentHash", "h"}, {"mood", "calm"}, {"durationSeconds", 30},
                  {"bpm", "120"}},
       "invalid type: string \"120\", expected f64"},
      {"video_editor_fit_speech", bj::array{"p", "v", "/s.wav"},
       "invalid length 3, expected struct FitSpeechInput with 4 elements"},
  };
  // The command name is put into the expected prefix for each case, so a refusal that names
  // another command fails as well.
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.command, bj::object{{"input", c.input}}),
              fmt::format("invalid args `input` for command `{}`: {}", c.command, c.reason))
        << c.command << " " << bj::serialize(c.input);
  }
  // Read in full, then refused by the body: a nested karaoke word and an empty output are fine.
  bj::value whole = with(frame, "/output", bj::object{});
  // The same kind of karaoke word as above, now with its "to". The "from" of -40 must be read
  // without complaint, so this field, unlike playheadFrame, may be negative.
  whole.as_object()["textLayers"] = bj::array{bj::object{
      {"clipId", "caption-1"},
      {"text", "Hi"},
      {"karaoke", bj::object{{"words", bj::array{bj::object{{"text", "Hi"}, {"from", -40},
                                                              {"to", 9}}}},
                             {"frame", 0}}}}};
  // Only the start of the message is checked. The request still has to be refused, but by anything
  // other than the input reader, whose refusals begin with "invalid args"; the body's wording is
  // left open here.
  EXPECT_FALSE(refused("video_editor_render_preview_frame", bj::object{{"input", whole}})
                   .starts_with("invalid args"));
}

// Mixes real media through ffmpeg in four steps: nothing audible, missing sources, narration over
// music, and music alone. Each step sends its own request to the same running program.
TEST_F(VideoEditorMediaChannelTest, TimelineSoundtracksSilentMixedAndDucked) {
  const fs::path media = temp_path() / "media";
  fs::create_directories(media);
  // The last argument decides whether the clip gets a sound track: voice.mp4 has one and mute.mp4
  // has none. The mixer therefore has to find out from the file itself that mute.mp4 is silent, as
  // its request entry looks like the others.
  ASSERT_TRUE(make_clip(media / "voice.mp4", "black", 1.0, 64, 36, true));
  ASSERT_TRUE(make_clip(media / "mute.mp4", "black", 1.0, 64, 36, false));
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=220:duration=1", "-c:a", "aac",
                          (media / "music.m4a").string()}));
  start_desktop();
  if (HasFatalFailure()) return;

  // Nothing audible: muted, too short, or without any sound.
  const bj::value silent =
      ok("video_editor_mix_timeline_audio",
         mix(bj::array{clip("a", media / "voice.mp4", {{"muted", true}}),
                       clip("b", media / "voice.mp4", {{"durationSeconds", 0.0005}}),
                       clip("c", media / "mute.mp4")},
             {{"durationSeconds", 0.01}}));
  EXPECT_EQ(silent.at("clipCount"), 0);
  EXPECT_EQ(diagnostics(silent),
            (std::vector<std::string>{"nothing on the timeline is audible; wrote a silent soundtrack"}));
  // No outputPath was given, so the program chose this path. The requested 0.01 s would be only
  // 480 frames at 48 kHz, or 1920 bytes of samples; the size expected below has 2400 frames of 4
  // bytes, 9600 bytes, which shows that the minimum length was applied.
  const fs::path wav(std::string(silent.at("path").as_string()));
  EXPECT_EQ(wav.extension(), ".wav");
  // At least 0.05 s of 48 kHz 16-bit stereo after the 44-byte header.
  EXPECT_EQ(fs::file_size(wav), 44u + 2400u * 4u);

  // Both missing files are named in one refusal, in the order of the request, and the readable
  // clip between them is left out of the list. The mix must not stop at the first missing source.
  EXPECT_EQ(refused("video_editor_mix_timeline_audio",
                    mix(bj::array{clip("a", media / "gone-1.wav"), clip("b", media / "voice.mp4"),
                                  clip("c", media / "gone-2.wav")})),
            fmt::format("video_render_audio_source_missing: {}, {}",
                        (media / "gone-1.wav").string(), (media / "gone-2.wav").string()));

  // Kept in one place because it is looked for in the ducked mix and must be absent from the
  // music-only one. The 12 dB follows from the mix value: with 0.75 compressed, a quarter of the
  // dry signal stays even at full compression, and 20*log10(0.25) is about -12.
  const std::string ducked_note =
      "music ducked under narration: sidechain threshold=0.02 ratio=8 attack=15ms release=300ms "
      "mix=0.75 (maximum attenuation 12dB)";
  // The test does not create the "out" directory, so the command has to make it before writing.
  // Being new, the directory can also be counted afterwards to see that the soundtrack is alone in
  // it.
  const fs::path chosen = temp_path() / "out" / "mix.m4a";
  const bj::value ducked = ok(
      "video_editor_mix_timeline_audio",
      mix(bj::array{clip("v", media / "voice.mp4", {{"audioRole", "narration"}}),
                    clip("m", media / "music.m4a", {{"audioRole", "music"}, {"volume", 0.5}}),
                    clip("s", media / "mute.mp4")},
          {{"outputPath", chosen.string()}}));
  EXPECT_EQ(ducked.at("path"), bj::value(chosen.string()));
  EXPECT_TRUE(fs::file_size(chosen) > 0);
  EXPECT_EQ(ducked.at("clipCount"), 2) << "the clip without sound is left out";
  // Both notes are searched for and not compared as a whole list, so further diagnostics may stand
  // beside them.
  std::vector<std::string> notes = diagnostics(ducked);
  EXPECT_NE(std::ranges::find(notes, ducked_note), notes.end());
  EXPECT_NE(std::ranges::find(notes, "native audio mix rendered with ffmpeg"), notes.end());
  // No temporary file is left beside the soundtrack.
  EXPECT_EQ(std::distance(fs::directory_iterator(chosen.parent_path()), fs::directory_iterator()),
            1);

  // Music without any narration has nothing to be ducked under, so the note must be missing. With
  // no outputPath the result goes to the mix directory under temp_dir(); the test works that
  // directory out in its own process, so both processes have to resolve the same storage root.
  const bj::value music_only =
      ok("video_editor_mix_timeline_audio",
         mix(bj::array{clip("m", media / "music.m4a", {{"audioRole", "music"}})}));
  notes = diagnostics(music_only);
  EXPECT_EQ(std::ranges::find(notes, ducked_note), notes.end());
  EXPECT_TRUE(fs::path(std::string(music_only.at("path").as_string()))
                  .string()
                  .starts_with((storage_plane::temp_dir() / "video-audio-mix").string()));
}

// Sends one request twice to see a fresh mix and then a cached one, and after that a changed
// request that must miss the cache.
TEST_F(VideoEditorMediaChannelTest, PreviewSoundtracksComeFromTheMixCache) {
  const fs::path media = temp_path() / "media";
  fs::create_directories(media);
  ASSERT_TRUE(make_clip(media / "voice.mp4", "black", 1.0, 64, 36, true));
  start_desktop();
  if (HasFatalFailure()) return;
  // Preview mixes do not write to a path chosen by the caller. The request names this one, and the
  // test then checks that it was not created and that the result lies in the mix directory.
  const fs::path ignored = temp_path() / "never" / "mix.m4a";
  // The request is constant and sent unchanged both times, since the second call must match the
  // first to be served from the cache. Its muted second clip makes the two counts differ: the
  // fresh mix reports 1, the audible clip, and the cached answer 2.
  const bj::value request =
      mix(bj::array{clip("v", media / "voice.mp4"), clip("w", media / "voice.mp4", {{"muted", true}})},
          {{"outputPath", ignored.string()}});
  const bj::value first = ok("video_editor_mix_preview_audio", request);
  const std::string path(first.at("path").as_string());
  EXPECT_TRUE(path.starts_with((storage_plane::temp_dir() / "video-audio-mix").string())) << path;
  EXPECT_FALSE(fs::exists(ignored));
  EXPECT_EQ(first.at("clipCount"), 1);
  const bj::value again = ok("video_editor_mix_preview_audio", request);
  EXPECT_EQ(again.at("path"), bj::value(path));
  EXPECT_EQ(diagnostics(again),
            (std::vector<std::string>{"preview soundtrack reused from the mix cache"}));
  EXPECT_EQ(again.at("clipCount"), 2) << "the request's clips, as nothing was mixed";
  EXPECT_EQ(again.at("durationSeconds"), 1.0);
  // Raising the volume has to lead to another file and a new mix; returning the cached path here
  // would play the old loudness. The mix note is expected as the first diagnostic, not merely
  // somewhere in the list.
  const bj::value louder = ok(
      "video_editor_mix_preview_audio",
      mix(bj::array{clip("v", media / "voice.mp4", {{"volume", 2.0}}),
                    clip("w", media / "voice.mp4", {{"muted", true}})}));
  EXPECT_NE(louder.at("path"), bj::value(path));
  EXPECT_EQ(diagnostics(louder).front(), "native audio mix rendered with ffmpeg");
}

// Works through the answers that need no thumbnails first (audio, an unreadable source, a viewport
// off the clip, a bad integer), then renders a strip, reads it back from the cache and asks for a
// narrower view.
TEST_F(VideoEditorMediaChannelTest, FilmstripTilesOfTheVisiblePartOfAClip) {
  const fs::path media = temp_path() / "media";
  fs::create_directories(media);
  ASSERT_TRUE(make_clip(media / "red.mp4", "red", 3.0, 320, 180, false));
  start_desktop();
  if (HasFatalFailure()) return;
  // Describes a clip of 90 frames at 30 fps, three seconds, placed at timeline frame 100, so it
  // covers frames 100 to 189. The viewport from 0 to 1000 reaches past both ends, and the tile has
  // to be cut down to the clip.
  auto tile = [&](bj::object extra) {
    bj::object t{{"projectId", "p"},          {"assetId", "a"},
                 {"path", (media / "red.mp4").string()}, {"kind", "video"},
                 {"fps", 30},                 {"clipStartFrame", 100},
                 {"clipDurationFrames", 90},  {"sourceInFrame", 0},
                 {"visibleFrameStart", 0},    {"visibleFrameEnd", 1000},
                 {"thumbnailWidth", 64}};
    for (auto& [k, v] : extra) t[k] = v;
    return bj::object{{"input", std::move(t)}};
  };
  // An audio tile succeeds with an empty filmstrip and a diagnostic instead of being refused, so
  // the caller can fall back on its own waveform.
  const bj::value audio = ok("video_editor_render_media_tile", tile({{"kind", "audio"}}));
  EXPECT_EQ(audio.at("kind"), "audio");
  EXPECT_TRUE(audio.at("filmstripPaths").as_array().empty());
  EXPECT_EQ(diagnostics(audio),
            (std::vector<std::string>{"native waveform tile decode is not available yet; using "
                                      "ingest waveform or web fallback."}));
  EXPECT_EQ(refused("video_editor_render_media_tile",
                    tile({{"path", (media / "gone.mp4").string()}})),
            "media tile source is not readable: " + (media / "gone.mp4").string());
  // One viewport lies before the clip and one after it. The second begins at 190, which is 100 +
  // 90, the first frame past the clip, so the end of the clip counts as exclusive.
  for (auto [start, end] : {std::pair{0, 99}, std::pair{190, 300}}) {
    EXPECT_EQ(refused("video_editor_render_media_tile",
                      tile({{"visibleFrameStart", start}, {"visibleFrameEnd", end}})),
              "native media tile viewport is outside the clip.")
        << start << ".." << end;
  }
  EXPECT_EQ(refused("video_editor_render_media_tile", tile({{"clipStartFrame", -1}})),
            "invalid args `input` for command `video_editor_render_media_tile`: invalid value: "
            "integer `-1`, expected u64");

  // Three seconds of clip are visible: three thumbnails, then the same from the cache.
  const bj::value first = ok("video_editor_render_media_tile", tile({}));
  EXPECT_EQ(first.at("cacheHit"), false);
  EXPECT_EQ(first.at("cacheKey").as_string().size(), 24u);
  ASSERT_EQ(first.at("filmstripPaths").as_array().size(), 3u) << first;
  for (const auto& url : first.at("filmstripDataUrls").as_array()) {
    EXPECT_TRUE(url.as_string().starts_with("data:image/jpeg;base64,/9j/"));
  }
  // The source is 320x180, so a thumbnail 64 wide is 36 high and (32, 18) is its centre. The
  // tolerance of 60 leaves room for the colour shift of video and JPEG encoding.
  const std::string thumb(first.at("filmstripPaths").at(0).as_string());
  EXPECT_TRUE(commands::video_editor::testing::near_colour(
      commands::video_editor::testing::pixel_at(thumb, 0, 32, 18), {255, 0, 0}, 60));
  // The identical request must be answered from the cache with the same files, which makes the
  // paths stable between calls.
  const bj::value again = ok("video_editor_render_media_tile", tile({}));
  EXPECT_EQ(again.at("cacheHit"), true);
  EXPECT_EQ(again.at("filmstripPaths"), first.at("filmstripPaths"));
  // Half a second in view: one thumbnail, under another key.
  const bj::value narrow = ok("video_editor_render_media_tile",
                              tile({{"visibleFrameStart", 150}, {"visibleFrameEnd", 164}}));
  EXPECT_NE(narrow.at("cacheKey"), first.at("cacheKey"));
  EXPECT_EQ(narrow.at("filmstripPaths").as_array().size(), 1u);
}

// Checks the exact wording of refusals that come from different stages: a missing argument key, an
// input of the wrong type, and the commands' own checks on jobs, sources and manifest paths.
TEST_F(VideoEditorMediaChannelTest, IngestCommandsRefuseInTheirOwnWords) {
  start_desktop();
  if (HasFatalFailure()) return;
  // Holds the whole argument object and not just an input, because some of these commands take a
  // bare key such as jobId or manifestPath.
  struct Case {
    std::string_view command;
    bj::value args;
    std::string error;
  };
  // The manifest really exists and holds valid JSON, so its refusal can only be about where it
  // lies, not about a missing or unreadable file.
  const std::string outside = (temp_path() / "manifest.v1.json").string();
  testing::write_file(outside, "{}");
  // The two local media cases show the order of checks: an empty input is read without error and
  // then refused by the command for lack of a source, while "yes" for force is stopped at reading,
  // before the absent source is noticed.
  const std::vector<Case> cases = {
      {"video_editor_get_ingest_job", bj::object{{"jobId", "video-ingest-x"}},
       "Video editor ingest job not found: video-ingest-x"},
      {"video_editor_cancel_ingest_job", bj::object{{"jobId", "video-ingest-x"}},
       "Video editor ingest job not found: video-ingest-x"},
      {"video_editor_get_ingest_job", bj::object{},
       "invalid args `jobId` for command `video_editor_get_ingest_job`: command "
       "video_editor_get_ingest_job missing required key jobId"},
      {"video_editor_ingest_local_media", bj::object{{"input", bj::object{}}},
       "Source path or sourceUrl is required."},
      {"video_editor_ingest_local_media", bj::object{{"input", bj::object{{"force", "yes"}}}},
       "invalid args `input` for command `video_editor_ingest_local_media`: invalid type: string "
       "\"yes\", expected a boolean"},
      {"video_editor_read_source_intelligence_index", bj::object{{"manifestPath", outside}},
       "source intelligence manifest must be inside the governed ingest cache"},
  };
  // The governed cache exists once an ingest wrote there.
  fs::create_directories(storage_plane::temp_dir() / "video-ingest" / "derivatives");
  // The commands run only now, after the cache directory has been created, so the manifest case is
  // judged against an existing cache.
  for (const Case& c : cases) {
    EXPECT_EQ(refused(c.command, c.args), c.error) << c.command << " " << bj::serialize(c.args);
  }
}

}  // namespace
}  // namespace nuvra
