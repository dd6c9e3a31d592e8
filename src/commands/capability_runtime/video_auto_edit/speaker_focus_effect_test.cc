// Speaker focus framing from its edge-case list: geometry, the crop of one face, smoothing,
// the wide-safe cases, the non-person bridge, the fallback segment and the padding copies.
#include "commands/capability_runtime/video_auto_edit/speaker_focus_effect.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;

// Builds an asset with the fixed id "v" that `effect` looks up. `frames` and `shots` are spliced
// in as raw JSON, so each must be a complete array text, or `bj::parse` throws.
bj::value video(std::string frames, std::string shots, int width = 1920, int height = 1080) {
  return bj::parse(R"({"id":"v","kind":"video","width":)" + std::to_string(width) +
                   R"(,"height":)" + std::to_string(height) +
                   R"(,"metadata":{"ingest":{"visualAnalysis":{"frames":)" + frames +
                   R"(,"shots":)" + shots + "}}}}");
}

// Dereferences the optional unchecked, so the asset must carry the id "v"; cases that expect no
// effect call `build_speaker_focus_effect` directly. The 30 is the source in-frame, which comes
// back in the effect id.
bj::value effect(const bj::value& asset, double s, double e) {
  return *build_speaker_focus_effect({asset}, "v", s, e, 30, 90, true);
}

// Returns a reference into its argument, so a temporary effect may be read only within the same
// full expression.
const bj::value& graph(const bj::value& effect) { return effect.at("params").at("graph"); }

TEST(SpeakerFocus, CropOfOneFace) {
  FramingState state;
  FrameCues cues;
  cues.faces = {bj::parse(R"({"cx":960,"cy":400,"w":200,"h":240})")};
  cues.face_count = 1;
  cues.speaker_hint = "center";
  const auto k = frame_framing_decision(cues, 0, {}, false, state);
  // Exact centring would give 960 - 608 / 2 = 656; the expected crop lies 36 px left of that.
  // Boost.JSON never treats an integer and a double as equal, so this also requires cropX to be
  // stored as an integer.
  EXPECT_EQ(k->at("cropX"), 620);
  EXPECT_EQ(k->at("cropWidth"), 608);
  EXPECT_EQ(k->at("speakerHint"), "center");
  EXPECT_EQ(k->at("confidence"), 0.82);
  // A crop centred here would start at 100 - 304 = -204, so the result has to stop at the left
  // edge of the frame.
  cues.faces = {bj::parse(R"({"cx":100,"cy":400,"w":200,"h":240})")};
  cues.speaker_hint = "left";
  EXPECT_EQ(frame_framing_decision(cues, 0, {}, false, state)->at("cropX"), 0);
  // The crop is as wide as the frame and max_crop_x is 0, which leaves 0 as the only valid cropX
  // wherever the face is.
  FrameGeometry portrait{1080, 1920, 1080, 0};
  cues.faces = {bj::parse(R"({"cx":700,"cy":400,"w":300,"h":300})")};
  EXPECT_EQ(frame_framing_decision(cues, 0, portrait, false, state)->at("cropX"), 0);
}

// The expected confidences differ (0.72, 0.62, 0.68), so each check also tells which wide-safe
// rule fired. All calls share one state.
TEST(SpeakerFocus, WideSafeCases) {
  FramingState state;
  FrameCues two;
  // 150 px is below 0.3 x 608 but not a low-quality face in a 1600 px frame.
  two.faces = {bj::parse(R"({"cx":500,"cy":400,"w":150,"h":250})"),
               bj::parse(R"({"cx":1100,"cy":400,"w":150,"h":250})")};
  two.face_count = 2;
  EXPECT_EQ(frame_framing_decision(two, 5, {1600, 1080, 608, 992}, false, state)->at("confidence"),
            0.72);
  FrameCues tiny;
  tiny.faces = {bj::parse(R"({"cx":960,"cy":400,"w":100,"h":100})")};
  tiny.face_count = 1;
  EXPECT_EQ(frame_framing_decision(tiny, 5, {}, false, state)->at("confidence"), 0.62);
  // The state has already been through the two-face call, so a count of exactly 1 shows that only
  // the tiny face was counted as a low-quality fallback.
  EXPECT_EQ(state.low_quality_fallbacks, 1u);
  FrameCues stage;
  stage.faces = {bj::parse(R"({"cx":960,"cy":400,"w":300,"h":300})")};
  stage.face_count = 1;
  stage.warnings = {"long-shot-window"};
  stage.tags = {"speaker-center"};
  EXPECT_EQ(frame_framing_decision(stage, 5, {}, false, state)->at("confidence"), 0.68);
  // Same cues and time as the line above; only the long-form flag changes, so the flag alone
  // decides the mode.
  EXPECT_EQ(frame_framing_decision(stage, 5, {}, true, state)->at("mode"), "speaker_focus")
      << "a single-speaker long-form source is not demoted";
  EXPECT_EQ(frame_framing_decision(FrameCues{}, 5, {}, false, state), std::nullopt);
}

TEST(SpeakerFocus, SmoothingAndPadding) {
  // Faces whose crops are 620 then 640 (inside the dead zone), then 700.
  const bj::value asset = video(
      R"([{"timeSeconds":1.2,"faces":[{"cx":960,"cy":400,"w":200,"h":240}],"speakerCue":{"hint":"center"}},
          {"timeSeconds":2,"faces":[{"cx":980,"cy":400,"w":200,"h":240}],"speakerCue":{"hint":"center"}},
          {"timeSeconds":3,"faces":[{"cx":1040,"cy":400,"w":200,"h":240}],"speakerCue":{"hint":"center"}}])",
      R"([{"startSeconds":0,"endSeconds":5}])");
  const bj::value e = effect(asset, 0, 5000);
  const bj::array& keys = graph(e).at("segments").at(0).at("keyframes").as_array();
  // Three analysed frames plus two padding copies, one at the clip start (0 ms) and one at its end
  // (5000 ms), because the frames cover only 1200 to 3000 ms.
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0].at("timeMs"), 0);
  EXPECT_EQ(keys[0].at("easing"), "hold");
  EXPECT_EQ(keys[1].at("cropX"), 620);
  EXPECT_EQ(keys[2].at("cropX"), 620) << "inside the dead zone";
  // The focus moves with the crop: holding 620 instead of 640 shifts it by -20, from 980 to 960.
  EXPECT_EQ(keys[2].at("focusX"), 960);
  // 700 against the kept 620: round(620 + 80 * 0.38) = 650, focus shifted by -50.
  EXPECT_EQ(keys[3].at("cropX"), 650);
  // Blending starts from the crop that was kept, not from the raw one of the previous frame;
  // starting from 640 would give round(640 + 60 * 0.38) = 663. The focus is 1040 - 50.
  EXPECT_EQ(keys[3].at("focusX"), 990);
  EXPECT_EQ(keys[4].at("timeMs"), 5000);
  EXPECT_EQ(keys[4].at("easing"), "smooth");
  EXPECT_EQ(e.at("params").at("renderFallback"), "speaker_focus");
  EXPECT_EQ(e.at("id"), "nuvra-effect:speaker-focus:v:30");
  EXPECT_EQ(graph(e).at("sourceAspectRatio"), "1920:1080");
  // Three frames give two continuity hits, one for each step from a frame to the next.
  EXPECT_EQ(graph(e).at("diagnostics"),
            bj::parse(R"J(["speaker_focus_v1_continuous_path; 1 shot segment(s)",
                           "speaker_focus_v1_track_continuity; 2 continuity hit(s)"])J"));
}

TEST(SpeakerFocus, BridgeAndFallback) {
  // No frames are given, so the segment rests on the shot's own faceCount and tags. The tag is in
  // mixed case on purpose: it must still be recognised.
  const bj::value broll = video("[]", R"([{"startSeconds":0,"endSeconds":4,"faceCount":0,"tags":["B-Roll"]}])");
  const bj::value e = effect(broll, 1000, 3000);
  const bj::value& segment = graph(e).at("segments").at(0);
  EXPECT_EQ(segment.at("mode"), "wide_safe");
  EXPECT_EQ(segment.at("keyframes").at(0).at("confidence"), 0.48);
  EXPECT_EQ(segment.at("keyframes").at(0).at("easing"), "hold");
  EXPECT_EQ(graph(e).at("diagnostics").at(0), "speaker_focus_v1_non_person_shot; using wide_safe bridge");

  const bj::value empty = video("[]", "[]");
  const bj::value fallback = effect(empty, 2000, 6000);
  // Segment times are relative to the clip: the source range 2000 to 6000 becomes 0 to 4000. The
  // whole array is compared, so an extra keyframe or member fails too.
  EXPECT_EQ(graph(fallback).at("segments"),
            bj::parse(R"([{"startMs":0,"endMs":4000,"mode":"wide_safe","keyframes":[
                {"timeMs":0,"mode":"wide_safe","confidence":0.45,"faceCount":0,"easing":"hold"}]}])"));
  EXPECT_EQ(graph(fallback).at("diagnostics"),
            bj::parse(R"(["speaker_focus_v1_no_face_cues; using wide_safe fallback"])"));
  // With no cues at all, a portrait source falls back to center_crop where the landscape one above
  // gets wide_safe.
  EXPECT_EQ(graph(effect(video("[]", "[]", 1080, 1920), 0, 10)).at("segments").at(0).at("mode"),
            "center_crop");
  // The first call has a matching id but is disabled, the second is enabled but has an unknown id,
  // so each reason for returning none is tested alone.
  EXPECT_FALSE(build_speaker_focus_effect({empty}, "v", 0, 1, 0, 1, false));
  EXPECT_FALSE(build_speaker_focus_effect({empty}, "other", 0, 1, 0, 1, true));
}

TEST(SpeakerFocus, DiagnosticsNameTheRulesThatFired) {
  // This frame has no speaker cue and no track id, so the cases that use it expect no cue-match
  // line; being a single frame, it gives no continuity line either.
  const std::string one_face = R"([{"timeSeconds":1,"faces":[{"cx":960,"cy":400,"w":300,"h":300}]}])";
  const std::string single_shot = R"([{"startSeconds":0,"endSeconds":5,"tags":["single-speaker-shot"]}])";
  const std::string path = "speaker_focus_v1_continuous_path; 1 shot segment(s)";
  // The two-shot case puts its tag on a shot at 100 s, outside the 0 to 5 s clip: long form is
  // judged over the whole asset, while the segment count stays at 1. A duration of 179999 ms is
  // just too short, and cases with 0 keep long form out of play.
  struct Case {
    const char* name;
    std::string frames, shots;
    double duration_ms;
    std::vector<std::string> diagnostics;
  } cases[] = {
      {"long single-speaker source", one_face, single_shot, 200000,
       {"single_speaker_long_form_source; skipping wide_safe demote", path}},
      {"a multi-face tag anywhere rules long form out", one_face,
       R"([{"startSeconds":0,"endSeconds":5,"tags":["single-speaker-shot"]},
           {"startSeconds":100,"endSeconds":105,"tags":["two-shot"]}])",
       200000, {path}},
      {"too short for long form", one_face, single_shot, 179999, {path}},
      {"a low-quality active face gives way to a good one",
       R"([{"timeSeconds":1,"activeSpeakerCue":{"faceTrackId":"a"},"faces":[
            {"cx":500,"cy":400,"w":150,"h":300,"trackId":"a"},
            {"cx":1300,"cy":400,"w":300,"h":300,"trackId":"b"}]}])",
       single_shot, 0,
       {path, "speaker_focus_v1_stage_speaker_redetected; ignored low-quality active cue"}},
      {"no good face at all", R"([{"timeSeconds":1,"faces":[{"cx":960,"cy":400,"w":100,"h":100}]}])",
       single_shot, 0, {path, "speaker_focus_v1_low_quality_active_speaker; using wide_safe"}},
      {"the cue names the framed face",
       R"([{"timeSeconds":1,"activeSpeakerCue":{"trackId":"a"},"faces":[{"cx":960,"cy":400,"w":300,"h":300,"trackId":"a"}]}])",
       single_shot, 0, {path, "speaker_focus_v1_speaker_track_match; 1 cue match(es)"}},
  };
  for (const Case& c : cases) {
    bj::value asset = video(c.frames, c.shots);
    // The duration sits at the top level of the asset, and `video` does not set it. It is
    // independent of the clip, which is 0 to 5000 ms in every case.
    asset.as_object()["durationMs"] = c.duration_ms;
    const bj::value e = effect(asset, 0, 5000);
    std::vector<std::string> got;
    for (const bj::value& d : graph(e).at("diagnostics").as_array()) got.emplace_back(d.as_string());
    // Compares the full list, so a missing, additional or reordered diagnostic fails, and the case
    // name shows which row it was.
    EXPECT_EQ(got, c.diagnostics) << c.name;
  }
}

TEST(SpeakerFocus, QualityAndAudioSpeaker) {
  // The first three faces are rejected on different evidence: a narrow, low-confidence box, a 250
  // px face centred at 800 of 1080, and a 250 px face with a warning. The last one shows that
  // missing cx, cy and confidence do not by themselves make a face low quality.
  EXPECT_TRUE(is_low_quality_face(bj::parse(R"({"w":150,"h":300,"confidence":0.5})"), 1920, 1080, {}));
  EXPECT_TRUE(is_low_quality_face(bj::parse(R"({"w":250,"h":250,"cy":800})"), 1920, 1080, {}));
  EXPECT_TRUE(is_low_quality_face(bj::parse(R"({"w":250,"h":250})"), 1920, 1080, {"small-face-cue"}));
  EXPECT_FALSE(is_low_quality_face(bj::parse(R"({"w":300,"h":300})"), 1920, 1080, {}));
  // The two segments use different spellings, seconds with `speaker` and milliseconds with
  // `voiceId`; both must be read, and the speaker name comes back trimmed.
  const bj::value asset = bj::parse(
      R"({"metadata":{"audioAnalysis":{"diarization":[{"startSeconds":1,"endSeconds":2,"speaker":" s1 "},
          {"startMs":2500,"endMs":4000,"voiceId":"s2"}]}}})");
  EXPECT_EQ(audio_speaker_at(asset, 1500), "s1");
  EXPECT_EQ(audio_speaker_at(asset, 3000), "s2");
  // 2200 ms falls in the gap between the segments (2000 to 2500), and the nearest speaker is not
  // borrowed.
  EXPECT_EQ(audio_speaker_at(asset, 2200), std::nullopt);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
