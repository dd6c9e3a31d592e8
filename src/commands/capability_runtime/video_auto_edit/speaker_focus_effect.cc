/*
 * Turns the face data stored with an asset into a framing graph that says how to crop one clip, s
 * to e in source milliseconds, to 9:16. For the shots that touch the clip, stored frames are read
 * into cues and their faces scored, which gives a crop keyframe on one face or a wide keyframe.
 * One FramingState passes through these decisions in turn, so a frame's result depends on the
 * frames before it. The keyframes of a shot are then smoothed and stretched to its ends, and the
 * counters in the state become diagnostics.
 */
#include "commands/capability_runtime/video_auto_edit/speaker_focus_effect.h"

#include <algorithm>
#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/capability_runtime/video_auto_edit/asset_roles.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

// The order of the pointers is their priority: the first one that holds a string wins, and other
// kinds are passed over. The text is returned untrimmed, unlike in text_of.
std::optional<std::string> string_at(const bj::value& value,
                                     std::initializer_list<std::string_view> pointers) {
  for (std::string_view pointer : pointers) {
    if (const bj::value* v = json_at_pointer(value, pointer); v && v->is_string()) {
      return std::string(v->get_string());
    }
  }
  return std::nullopt;
}

std::optional<double> number_of(const bj::value& value,
                                std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto n = json_object_number(value, key)) return n;
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const bj::value& value,
                                   std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (auto t = json_object_trimmed_string(value, key)) return t;
  }
  return std::nullopt;
}

// A missing key, a value that is no array and a non-object all give an empty list; items that are
// not strings are dropped.
std::vector<std::string> string_list(const bj::value& value, std::string_view key) {
  std::vector<std::string> out;
  const bj::object* o = value.if_object();
  const bj::value* list = o ? o->if_contains(key) : nullptr;
  if (!list || !list->is_array()) return out;
  for (const bj::value& item : list->get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

// True when at least one item equals one of the given words exactly, case included.
bool holds(const std::vector<std::string>& list, std::initializer_list<std::string_view> any) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    return std::find(any.begin(), any.end(), item) != any.end();
  });
}

double clamp01(std::optional<double> v) { return std::clamp(v.value_or(0), 0.0, 1.0); }
std::int64_t rounded(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// The centre is optional because 0 is a real position, whereas a width or height of 0 stands for
// not known.
struct Face {
  std::optional<double> cx, cy;
  double w = 0, h = 0;
  std::optional<std::string> track_id, speaker_id;
  std::optional<double> confidence, mouth, speaking;
};

Face read_face(const bj::value& f) {
  Face face;
  face.cx = number_of(f, {"cx", "centerX"});
  face.cy = number_of(f, {"cy", "centerY"});
  face.w = number_of(f, {"w", "width"}).value_or(0);
  // A face with only a width is taken as square.
  face.h = number_of(f, {"h", "height"}).value_or(face.w);
  face.track_id = text_of(f, {"trackId", "faceTrackId", "id"});
  face.speaker_id = text_of(f, {"speakerId", "voiceId"});
  face.confidence = number_of(f, {"confidence"});
  face.mouth = number_of(f, {"mouthMotionScore", "mouthOpenScore", "lipMotionScore"});
  face.speaking = number_of(f, {"speakingScore", "activeSpeakerScore"});
  return face;
}

// Rewards the face nearest to the last focus. At width 1920 the reach is 576: 144 px away gives
// 0.7 * 0.75 = 0.525, exactly 576 gives 0, and beyond that a flat -0.08 applies. Without an
// earlier focus the term is 0.
double continuity_term(const Face& face, double width, const FramingState& state) {
  if (!state.has_previous_focus || !face.cx) return 0;
  const double d = std::abs(*face.cx - state.previous_focus_x);
  const double t = std::max(0.3 * width, 160.0);
  return d > t ? -0.08 : 0.7 * (1 - d / t);
}

// Favours faces in the upper part of the picture. At height 1080 a centre down to 702 earns 0.14,
// one between there and 777.6 costs 0.1, and one from 777.6 on costs 0.55.
double vertical_term(const Face& face, double height) {
  if (!face.cy) return 0;
  if (*face.cy <= 0.65 * height) return 0.14;
  if (*face.cy < 0.72 * height) return -0.1;
  return -0.55;
}

// A keyframe without cropX or focusX; settle_keyframes takes its mode as the end of a run of crop
// moves.
bj::object wide_safe(std::int64_t time_ms, double confidence, double face_count,
                     std::string_view easing) {
  return bj::object{{"timeMs", time_ms},        {"mode", "wide_safe"},
                    {"backgroundMode", "blur"}, {"blurRadius", 32},
                    {"foregroundMode", "fit"},  {"confidence", confidence},
                    {"faceCount", rounded(face_count)}, {"speakerHint", "unknown"},
                    {"easing", easing}};
}

FrameCues cues_of(const bj::value& frame, const bj::value& asset, double audio_time_ms) {
  FrameCues cues;
  const bj::object* o = frame.if_object();
  const bj::value* faces = o ? o->if_contains("faces") : nullptr;
  // faceBoxes is read only when faces is missing or no array; an empty faces array still counts as
  // the answer.
  if (!faces || !faces->is_array()) faces = o ? o->if_contains("faceBoxes") : nullptr;
  if (faces && faces->is_array()) cues.faces.assign(faces->get_array().begin(), faces->get_array().end());
  // A stored faceCount wins over the length of the list, so the two can differ.
  cues.face_count = json_object_number(frame, "faceCount").value_or(static_cast<double>(cues.faces.size()));
  cues.speaker_hint = string_at(frame, {"/speakerCue/hint"});
  // activeSpeakerCue is asked before speakerCue, for the track id here as well as for the speaker
  // id and the confidence below.
  cues.active_track_id = string_at(
      frame, {"/activeSpeakerCue/faceTrackId", "/activeSpeakerCue/trackId",
              "/activeSpeakerCue/activeFaceTrackId", "/speakerCue/faceTrackId",
              "/speakerCue/trackId", "/speakerCue/activeFaceTrackId"});
  cues.active_speaker_id =
      string_at(frame, {"/activeSpeakerCue/speakerId", "/activeSpeakerCue/activeSpeakerId",
                        "/speakerCue/speakerId", "/speakerCue/activeSpeakerId"});
  // The audio is consulted only when the frame itself names no speaker. audio_time_ms is source
  // time, not time within the clip.
  if (!cues.active_speaker_id) cues.active_speaker_id = audio_speaker_at(asset, audio_time_ms);
  for (std::string_view pointer : {"/activeSpeakerCue/confidence", "/speakerCue/confidence"}) {
    if (const bj::value* v = json_at_pointer(frame, pointer); v && v->is_number()) {
      cues.cue_confidence = v->to_number<double>();
      break;
    }
  }
  cues.tags = string_list(frame, "tags");
  cues.warnings = string_list(frame, "warnings");
  return cues;
}

std::optional<double> seconds_ms(const bj::value& v, std::string_view key) {
  auto s = json_object_number(v, key);
  return s ? std::optional<double>(*s * 1000) : std::nullopt;
}

bool multi_face_tag(const bj::value& v) {
  return holds(string_list(v, "tags"), {"two-shot", "multi-face", "multi-face-shot"});
}
bool single_speaker_tag(const bj::value& v) {
  return holds(string_list(v, "tags"), {"single-speaker-face", "single-speaker-shot"});
}

// Smoothed crop moves, time order, and hold/settle copies at the segment's two ends.
void settle_keyframes(std::vector<bj::object>& keyframes, double dead_zone, std::int64_t start_ms,
                      std::int64_t end_ms) {
  bool in_run = false;
  // The settled crop position of the current run. A keyframe that is not a speaker_focus crop ends
  // the run, so the next crop starts at its own x instead of gliding over from before the wide
  // view.
  double p = 0;
  for (bj::object& k : keyframes) {
    const bj::value* crop = k.if_contains("cropX");
    if (k.at("mode") != "speaker_focus" || !crop || !crop->is_number()) {
      in_run = false;
      continue;
    }
    const double x = crop->to_number<double>();
    if (!in_run) {
      p = x;
      in_run = true;
      continue;
    }
    // Moves smaller than the dead zone are ignored, larger ones go 38 percent of the way. With a
    // dead zone of 34.56 and p at 600, x = 620 leaves p alone, while x = 700 moves it to 638.
    if (std::abs(x - p) >= dead_zone) p = std::round(p + (x - p) * 0.38);
    // The focus shifts by as much as the crop did, so it keeps its place inside the crop: x 700
    // settled to 638 turns a focus of 1000 into 938. cropX must still hold its old value in x at
    // this point.
    if (const bj::value* focus = k.if_contains("focusX"); focus && focus->is_number()) {
      k["focusX"] = rounded(p - x + focus->to_number<double>());
    }
    k["cropX"] = rounded(p);
    k["easing"] = "smooth";
  }
  // Stable, so keyframes with equal times stay in the order they were added. The end copies below
  // need the earliest keyframe in front and the latest at the back.
  std::stable_sort(keyframes.begin(), keyframes.end(), [](const bj::object& a, const bj::object& b) {
    return a.at("timeMs").to_number<std::int64_t>() < b.at("timeMs").to_number<std::int64_t>();
  });
  if (keyframes.empty()) return;
  // Copies at both ends make the path span the segment: keyframes at 400 and 1200 in a segment
  // 0..2000 become 0, 400, 1200 and 2000. The opening copy holds still, having nothing to move
  // from.
  if (keyframes.front().at("timeMs").to_number<std::int64_t>() > start_ms) {
    bj::object first = keyframes.front();
    first["timeMs"] = start_ms;
    first["easing"] = "hold";
    keyframes.insert(keyframes.begin(), std::move(first));
  }
  if (keyframes.back().at("timeMs").to_number<std::int64_t>() < end_ms) {
    bj::object last = keyframes.back();
    last["timeMs"] = end_ms;
    last["easing"] = "smooth";
    keyframes.push_back(std::move(last));
  }
}

}  // namespace

// One failed test is enough. In a 1920x1080 picture these are a width under 172.8, an area under
// 37,324.8, a confidence under 0.62 or a centre below 777.6. A measure that is missing skips its
// test, so a face without confidence is not marked down for it.
bool is_low_quality_face(const bj::value& face, double width, double height,
                         const std::vector<std::string>& warnings) {
  const double w = number_of(face, {"w", "width"}).value_or(0);
  const double h = number_of(face, {"h", "height"}).value_or(w);
  if (w > 0 && w < 0.09 * width) return true;
  if (w > 0 && h > 0 && w * h < 0.018 * width * height) return true;
  if (auto c = json_object_number(face, "confidence"); c && *c < 0.62) return true;
  if (auto cy = number_of(face, {"cy", "centerY"}); cy && *cy > 0.72 * height) return true;
  // An unknown width reads as 0 and passes this comparison, so one of these warnings alone then
  // marks the face as low quality.
  return w < 0.14 * width &&
         holds(warnings, {"mouth-landmark-unavailable", "low-face-confidence", "small-face-cue"});
}

// Looks through the lists in the order given, audio analysis before transcript, and returns the
// first speaker named by a segment that covers the time.
std::optional<std::string> audio_speaker_at(const bj::value& asset, double time_ms) {
  for (std::string_view pointer :
       {"/metadata/ingest/audioAnalysis/speakerSegments",
        "/metadata/ingest/audioAnalysis/diarizationSegments",
        "/metadata/ingest/audioAnalysis/diarization", "/metadata/audioAnalysis/speakerSegments",
        "/metadata/audioAnalysis/diarizationSegments", "/metadata/audioAnalysis/diarization",
        "/metadata/ingest/transcript/segments", "/metadata/transcript/segments"}) {
    const bj::value* segments = json_at_pointer(asset, pointer);
    if (!segments || !segments->is_array()) continue;
    for (const bj::value& segment : segments->get_array()) {
      // Millisecond keys go before seconds, which are converted; a segment that lacks either end
      // is skipped.
      auto start = number_of(segment, {"startMs", "start_ms"});
      if (!start) start = seconds_ms(segment, "startSeconds");
      auto end = number_of(segment, {"endMs", "end_ms"});
      if (!end) end = seconds_ms(segment, "endSeconds");
      // Both ends are inclusive, so at a time shared by two segments the one listed first is asked
      // first, and the second only if the first names no speaker.
      if (!start || !end || time_ms < *start || time_ms > *end) continue;
      if (auto speaker = text_of(segment, {"speakerId", "speaker", "voiceId"})) return speaker;
    }
    // A list that does not cover the time, or covers it without naming a speaker, leaves the
    // question to the next one: the transcript may still say who spoke.
  }
  return std::nullopt;
}

// Four times the face's share of the picture, capped at 0.32, which is reached at 8 percent. A
// 240x240 face in 1920x1080 scores about 0.11. The lower bound of 1 keeps a zero-sized picture
// from dividing by zero.
double face_area_score(const bj::value& face, double width, double height) {
  const Face f = read_face(face);
  return std::min(4 * std::max(f.w, 0.0) * std::max(f.h, 0.0) / std::max(width * height, 1.0), 0.32);
}

// Scores without any speaker cue. frame_framing_decision uses it to choose again once the pick
// that followed the cues has been rejected for quality.
double plain_face_score(const bj::value& face, double width, double height,
                        const FramingState& state) {
  const Face f = read_face(face);
  return face_area_score(face, width, height) + continuity_term(f, width, state) +
         vertical_term(f, height) + 0.18 * clamp01(f.confidence) + 0.12 * clamp01(f.mouth);
}

double speaker_face_score(const bj::value& face, double width, double height,
                          const FrameCues& cues, const FramingState& state) {
  const Face f = read_face(face);
  double hint = 0;
  if (cues.speaker_hint && f.cx) {
    const double cx = *f.cx;
    // The bands split the width at 42 and 58 percent, 806.4 and 1113.6 for 1920. A hint other than
    // these three words leaves the term at 0.
    if (*cues.speaker_hint == "left") hint = cx < 0.42 * width ? 0.34 : -0.1;
    if (*cues.speaker_hint == "right") hint = cx > 0.58 * width ? 0.34 : -0.1;
    if (*cues.speaker_hint == "center") {
      hint = cx >= 0.42 * width && cx <= 0.58 * width ? 0.22 : -0.06;
    }
  }
  // The check on the cue's id is needed because two empty optionals compare equal: without it a
  // face with no track id would match a frame that names none.
  const bool track_match = cues.active_track_id && f.track_id == cues.active_track_id;
  const bool speaker_match = cues.active_speaker_id && f.speaker_id == cues.active_speaker_id;
  // Both ids matching adds 1.82, neither matching costs 0.28. An id the cue does not give adds
  // nothing either way.
  double identity = 0;
  if (cues.active_track_id) identity += track_match ? 1.1 : -0.18;
  if (cues.active_speaker_id) identity += speaker_match ? 0.72 : -0.1;
  // The cue's confidence counts only for a face the cue actually points to.
  const double cue = track_match || speaker_match ? 0.16 * clamp01(cues.cue_confidence) : 0;
  return face_area_score(face, width, height) + hint + identity + 0.3 * clamp01(f.mouth) +
         0.34 * clamp01(f.speaking) + cue + continuity_term(f, width, state) +
         vertical_term(f, height) + 0.12 * clamp01(f.confidence);
}

// Gives nothing when no face has a horizontal centre, otherwise a wide_safe or a speaker_focus
// keyframe. The wide results forget the tracked face but leave the previous focus in place, so the
// continuity term still works after a wide stretch.
std::optional<bj::value> frame_framing_decision(const FrameCues& cues, std::int64_t time_ms,
                                                const FrameGeometry& g, bool single_long_form,
                                                FramingState& state) {
  std::vector<const bj::value*> candidates;
  for (const bj::value& face : cues.faces) {
    // This filter is what allows *face.cx to be read further down without a check.
    if (number_of(face, {"cx", "centerX"})) candidates.push_back(&face);
  }
  if (candidates.empty()) return std::nullopt;
  // Needs a non-empty list: the first face is the starting best and the others are compared with
  // it.
  auto best_of = [&](const std::vector<const bj::value*>& faces, auto score) {
    std::vector<const bj::value*> rest(faces.begin() + 1, faces.end());
    return best_by_score<const bj::value*>(faces.front(), rest,
                                           [&](const bj::value* const& f) { return score(*f); });
  };
  const bj::value* chosen =
      candidates.size() == 1 ? candidates.front() : best_of(candidates, [&](const bj::value& f) {
        return speaker_face_score(f, g.width, g.height, cues, state);
      });
  if (is_low_quality_face(*chosen, g.width, g.height, cues.warnings)) {
    const Face f = read_face(*chosen);
    // A low-quality face is kept in two cases: the cue names its speaker with a confidence of at
    // least 0.7, or it is the face already tracked and the frame does not name another track.
    const bool trusted_cue = cues.active_speaker_id && f.speaker_id == cues.active_speaker_id &&
                             cues.cue_confidence && *cues.cue_confidence >= 0.7;
    const bool tracked = state.tracked_face_id && f.track_id == state.tracked_face_id &&
                         (!cues.active_track_id || cues.active_track_id == state.tracked_face_id);
    if (!trusted_cue && !tracked) {
      std::vector<const bj::value*> good;
      for (const bj::value* face : candidates) {
        if (!is_low_quality_face(*face, g.width, g.height, cues.warnings)) good.push_back(face);
      }
      // With no better face in the picture the frame goes wide, and the track is dropped so that
      // the next frame cannot keep a weak face on the strength of it.
      if (good.empty()) {
        ++state.low_quality_fallbacks;
        state.tracked_face_id.reset();
        return bj::value(wide_safe(time_ms, 0.62, cues.face_count, "smooth"));
      }
      chosen = best_of(good, [&](const bj::value& face) {
        return plain_face_score(face, g.width, g.height, state);
      });
      ++state.stage_redetections;
    }
  }
  const Face face = read_face(*chosen);
  // With two or more faces, a small one is not worth a close crop: for a crop 608 wide the limit
  // is 182.4. An unknown width of 0 falls under it too.
  if (cues.face_count >= 2 && face.w < 0.3 * g.crop_width) {
    state.tracked_face_id.reset();
    return bj::value(wide_safe(time_ms, 0.72, cues.face_count, "smooth"));
  }
  const double cx = *face.cx;
  // A small, centred single face in a long shot also goes wide: for width 1920, at most 422.4 wide
  // with its centre in 806.4..1113.6. single_long_form turns this rule off.
  if (!single_long_form && cues.face_count <= 1 && g.width > g.height &&
      holds(cues.warnings, {"long-shot-window"}) && face.w > 0 && face.w <= 0.22 * g.width &&
      cx >= 0.42 * g.width && cx <= 0.58 * g.width &&
      holds(cues.tags, {"single-speaker-face", "speaker-center"})) {
    state.tracked_face_id.reset();
    return bj::value(wide_safe(time_ms, 0.68, cues.face_count, "smooth"));
  }
  std::string hint;
  if (cues.speaker_hint &&
      (*cues.speaker_hint == "left" || *cues.speaker_hint == "right" || *cues.speaker_hint == "center")) {
    hint = *cues.speaker_hint;
  } else {
    hint = cx < 0.42 * g.width ? "left" : cx > 0.58 * g.width ? "right" : "center";
  }
  // The share of the crop width that lies left of the face centre. With a crop of 608, a face at
  // 960 and the hint center, x is 960 - 340.48 = 619.52.
  const double anchor = hint == "left" ? 0.58 : hint == "right" ? 0.44 : 0.56;
  const double c = g.crop_width;
  double x = cx - anchor * c;
  if (face.w > 0) {
    // Keeps the face and a margin inside the crop. For a face 240 wide at 960 and a crop of 608
    // the margin is 48, so x may lie in 520..792 and 619.52 stays. When face and margins exceed
    // the crop, low passes high and only the left side is kept in view.
    const double margin = std::min({0.1 * c, 48.0, 0.25 * face.w});
    const double low = cx + face.w / 2 + margin - c;
    const double high = cx - face.w / 2 - margin;
    x = high >= low ? std::min(high, std::max(low, x)) : std::min(x, high);
  }
  // Clamped last, so the crop stays within the picture even where that costs the margin.
  const std::int64_t crop_x = rounded(std::min(g.max_crop_x, std::max(0.0, x)));
  const std::int64_t focus_x = rounded(cx);
  const std::int64_t focus_y = rounded(face.cy ? *face.cy : 0.5 * g.height);
  if ((cues.active_track_id && face.track_id == cues.active_track_id) ||
      (cues.active_speaker_id && face.speaker_id == cues.active_speaker_id)) {
    ++state.cue_matches;
  }
  // Must be compared before previous_focus_x is overwritten below.
  if (state.has_previous_focus &&
      std::abs(static_cast<double>(focus_x) - state.previous_focus_x) <= 220) {
    ++state.continuity_hits;
  }
  state.has_previous_focus = true;
  state.previous_focus_x = static_cast<double>(focus_x);
  // Becomes empty when the face has no track id, which ends the tracking exception for the next
  // frame.
  state.tracked_face_id = face.track_id;
  return bj::value(bj::object{{"timeMs", time_ms},
                              {"mode", "speaker_focus"},
                              {"focusX", focus_x},
                              {"focusY", focus_y},
                              {"cropX", crop_x},
                              {"cropY", 0},
                              {"cropWidth", rounded(c)},
                              {"cropHeight", rounded(g.height)},
                              {"confidence", 0.82},
                              {"faceCount", rounded(cues.face_count)},
                              {"speakerHint", hint},
                              {"easing", "smooth"}});
}

// Returns nothing only when disabled or when the asset is not found; otherwise the graph has at
// least one segment. s and e are source milliseconds, while times in the graph count from s.
std::optional<bj::value> build_speaker_focus_effect(const std::vector<bj::value>& assets,
                                                    std::string_view asset_id, double s, double e,
                                                    std::int64_t source_in_frame,
                                                    std::int64_t duration_frames, bool enabled) {
  if (!enabled) return std::nullopt;
  const bj::value* asset = find_asset_by_id(assets, asset_id);
  if (!asset) return std::nullopt;
  auto asset_number = [&](std::string_view key) { return asset_number_field(*asset, key); };
  auto analysis = [&](std::string_view name) {
    std::vector<bj::value> out;
    // The ingest copy goes first. An array there settles the matter even if it is empty.
    for (std::string_view root : {"/metadata/ingest/visualAnalysis/", "/metadata/visualAnalysis/"}) {
      const bj::value* list = json_at_pointer(*asset, std::string(root) + std::string(name));
      if (list && list->is_array()) {
        out.assign(list->get_array().begin(), list->get_array().end());
        break;
      }
    }
    return out;
  };
  FrameGeometry g;
  g.width = asset_number("width").value_or(1920);
  g.height = asset_number("height").value_or(1080);
  // The widest 9:16 column at full height: 1080 gives 608 and, for a width of 1920, a max_crop_x
  // of 1312. A 1080x1920 source gives 1080 and 0, so its crop cannot move.
  g.crop_width = std::max(1.0, std::round(9 * g.height / 16));
  g.max_crop_x = std::max(0.0, g.width - g.crop_width);
  const double dead_zone = std::max(18.0, 0.018 * g.width);
  const std::vector<bj::value> frames = analysis("frames");
  const std::vector<bj::value> shots = analysis("shots");

  std::vector<bj::value> in_range;
  for (const bj::value& shot : shots) {
    const double start = seconds_ms(shot, "startSeconds").value_or(0);
    const double end = seconds_ms(shot, "endSeconds").value_or(start);
    // Touching counts as overlap. A shot without an end is treated as a single point at its start.
    if (start <= e && s <= end) in_range.push_back(shot);
  }
  if (in_range.empty()) {
    in_range.push_back(bj::object{{"startSeconds", s / 1000},
                                  {"endSeconds", e / 1000},
                                  {"faces", bj::array{}},
                                  {"warnings", bj::array{}}});
  }

  std::vector<std::string> diagnostics;
  bool single_long_form = false;
  // Looks at landscape videos of three minutes or more that have shots. The tags of the whole
  // asset count, not just those in the clip, and a single multi-face tag rules the source out.
  if (json_object_trimmed_string(*asset, "kind") == "video" && g.width >= 1280 && g.width > g.height &&
      asset_number("durationMs").value_or(0) >= 180000 && !shots.empty()) {
    bool multi = false, single = false;
    for (const auto* list : {&shots, &frames}) {
      for (const bj::value& item : *list) {
        multi = multi || multi_face_tag(item);
        single = single || single_speaker_tag(item);
      }
    }
    single_long_form = !multi && single;
    if (single_long_form) {
      diagnostics.push_back("single_speaker_long_form_source; skipping wide_safe demote");
    }
  }

  // Declared outside the loop so that focus, tracked face and counters carry over from one shot to
  // the next.
  FramingState state;
  bj::array segments;
  for (const bj::value& shot : in_range) {
    // Missing times fall back to the clip's bounds here, so such a shot covers the clip.
    const double shot_start = seconds_ms(shot, "startSeconds").value_or(s);
    const double shot_end = seconds_ms(shot, "endSeconds").value_or(e);
    const double lo = std::max(s, shot_start);
    const double hi = std::min(e, shot_end);
    // Clip time: with s = 10,000 and e = 20,000, a shot 8,000..14,000 becomes 0..4,000. The end is
    // at least 1 ms after the start unless the clip's length cuts it off.
    const std::int64_t start_ms = rounded(std::max(shot_start - s, 0.0));
    const std::int64_t end_ms = rounded(std::min(std::max(shot_end - s, static_cast<double>(start_ms) + 1),
                                                 std::max(e - s, 0.0)));
    std::vector<bj::object> keyframes;
    auto decide = [&](const bj::value& source, double audio_time, std::int64_t at_ms) {
      if (auto k = frame_framing_decision(cues_of(source, *asset, audio_time), at_ms, g,
                                          single_long_form, state)) {
        keyframes.push_back(std::move(k->as_object()));
      }
    };
    for (const bj::value& frame : frames) {
      auto t = seconds_ms(frame, "timeSeconds");
      // Both bounds are inclusive, so a frame exactly on a cut is used for both shots.
      if (t && lo <= *t && *t <= hi) decide(frame, *t, rounded(std::max(*t - s, 0.0)));
    }
    // Second try: the stored frame nearest the middle of the visible part, searched over the whole
    // shot, including what lies outside the clip. A frame from before the clip is placed at 0, and
    // on a tie the one listed first stays.
    if (keyframes.empty()) {
      const double from = seconds_ms(shot, "startSeconds").value_or(0);
      const double to = seconds_ms(shot, "endSeconds").value_or(from);
      const bj::value* nearest = nullptr;
      double nearest_distance = 0, nearest_time = 0;
      for (const bj::value& frame : frames) {
        auto t = seconds_ms(frame, "timeSeconds");
        if (!t || *t < from || *t > to) continue;
        const double d = std::abs(*t - (lo + hi) / 2);
        if (!nearest || d < nearest_distance) {
          nearest = &frame;
          nearest_distance = d;
          nearest_time = *t;
        }
      }
      if (nearest) decide(*nearest, nearest_time, rounded(std::max(nearest_time - s, 0.0)));
    }
    // Last try: the shot record itself is read like a frame, with its own faces and cues, and the
    // middle of the shot is the time for the audio lookup.
    if (keyframes.empty()) decide(shot, (shot_start + shot_end) / 2, start_ms);
    const auto face_count = json_object_number(shot, "faceCount");
    // A shot with no usable face and no positive faceCount goes wide only if its tags or warnings
    // say so. The markers are matched as parts of the lowercased text, so "Slide-Deck" counts as
    // slide.
    if (keyframes.empty() && !(face_count.value_or(0) > 0)) {
      std::string markers;
      for (const auto& list : {string_list(shot, "tags"), string_list(shot, "warnings")}) {
        for (const std::string& item : list) {
          if (!markers.empty()) markers += ' ';
          markers += lowercase_unicode(item);
        }
      }
      bool non_person = false;
      for (std::string_view marker : {"no-face", "no face", "no-person", "no person", "face-unavailable",
                                      "person-unavailable", "empty-scene", "b-roll", "b roll", "slide",
                                      "screen"}) {
        non_person = non_person || markers.find(marker) != std::string::npos;
      }
      if (non_person) {
        keyframes.push_back(wide_safe(start_ms, 0.48, face_count.value_or(0), "hold"));
        diagnostics.push_back("speaker_focus_v1_non_person_shot; using wide_safe bridge");
      }
    }
    // A shot that yields nothing adds no segment. The check also protects front() below.
    if (keyframes.empty()) continue;
    settle_keyframes(keyframes, dead_zone, start_ms, end_ms);
    std::string mode(keyframes.front().at("mode").as_string());
    // One crop keyframe is enough to make the segment speaker_focus, even if it opens wide.
    for (const bj::object& k : keyframes) {
      if (k.at("mode") == "speaker_focus") mode = "speaker_focus";
    }
    bj::array list(keyframes.begin(), keyframes.end());
    segments.push_back(bj::object{
        {"startMs", start_ms}, {"endMs", end_ms}, {"mode", mode}, {"keyframes", std::move(list)}});
  }

  if (!segments.empty()) {
    diagnostics.push_back(
        fmt::format("speaker_focus_v1_continuous_path; {} shot segment(s)", segments.size()));
  } else {
    // One still segment over the whole clip. It guarantees that segments.front() exists when the
    // fallback is chosen below.
    diagnostics.push_back("speaker_focus_v1_no_face_cues; using wide_safe fallback");
    const std::string mode = g.width > g.height ? "wide_safe" : "center_crop";
    segments.push_back(bj::object{
        {"startMs", 0},
        {"endMs", rounded(std::max(e - s, 0.0))},
        {"mode", mode},
        {"keyframes", bj::array{bj::object{{"timeMs", 0},
                                           {"mode", mode},
                                           {"confidence", 0.45},
                                           {"faceCount", 0},
                                           {"easing", "hold"}}}}});
  }
  // The counters cover the whole clip, so each of these notes appears at most once.
  if (state.continuity_hits > 0) {
    diagnostics.push_back(fmt::format("speaker_focus_v1_track_continuity; {} continuity hit(s)",
                                      state.continuity_hits));
  }
  if (state.cue_matches > 0) {
    diagnostics.push_back(
        fmt::format("speaker_focus_v1_speaker_track_match; {} cue match(es)", state.cue_matches));
  }
  if (state.low_quality_fallbacks > 0) {
    diagnostics.push_back("speaker_focus_v1_low_quality_active_speaker; using wide_safe");
  }
  if (state.stage_redetections > 0) {
    diagnostics.push_back("speaker_focus_v1_stage_speaker_redetected; ignored low-quality active cue");
  }
  // speaker_focus if at least one segment has it, otherwise the mode of the first segment. This
  // must come before segments is moved into the graph.
  std::string fallback;
  for (const bj::value& segment : segments) {
    if (segment.at("mode") == "speaker_focus") fallback = "speaker_focus";
  }
  if (fallback.empty()) fallback = std::string(segments.front().at("mode").as_string());
  bj::array notes(diagnostics.begin(), diagnostics.end());
  bj::object graph{{"version", "nuvra.video.framing_graph.v1"},
                   {"strategy", "speaker_focus_v1"},
                   {"targetAspectRatio", "9:16"},
                   {"sourceAspectRatio", fmt::format("{}:{}", rounded(g.width), rounded(g.height))},
                   {"sourceWidth", rounded(g.width)},
                   {"sourceHeight", rounded(g.height)},
                   {"segments", std::move(segments)},
                   {"diagnostics", std::move(notes)}};
  // The id is made of the asset and the source frame only, so two clips of one asset that start on
  // the same frame share it whatever their durations.
  return bj::value(bj::object{
      {"id", fmt::format("nuvra-effect:speaker-focus:{}:{}", asset_id, source_in_frame)},
      {"kind", "nuvra-speaker-focus"},
      {"params", bj::object{{"graph", std::move(graph)},
                            {"sourceInFrame", source_in_frame},
                            {"durationFrames", duration_frames},
                            {"targetAspectRatio", "9:16"},
                            {"renderFallback", fallback}}}});
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
