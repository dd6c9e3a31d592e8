// The final-cut integrity check: a pure function over the document, report and speech checks.
#include "domain/video_editor/project_delivery_evidence/final_cut_integrity.h"

#include <cmath>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;

namespace {

// The most beats a report may hold. Frames and speech checks are bound by it too, as their counts
// must equal the beat count.
constexpr std::size_t kBeatLimit = 32;

const bj::value* at(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// An integer (never a float) in the unsigned range.
std::optional<std::uint64_t> whole(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  // Parsed JSON may hold a non-negative integer as signed or unsigned, so both forms are accepted.
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return std::nullopt;
}

// Used for frame positions. A value above INT64_MAX has no signed form and counts as missing.
std::optional<std::int64_t> signed_whole(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;
}

// Zero is treated like a missing number, so callers can test once for both.
std::optional<std::uint64_t> positive(const bj::value* value) {
  auto number = whole(value);
  if (!number || *number == 0) return std::nullopt;
  return number;
}

bool text_is(const bj::value& value, std::string_view key, std::string_view expected) {
  const bj::value* found = at(value, key);
  return found != nullptr && found->is_string() && found->get_string() == expected;
}

bool is_hex64(const bj::value* value) {
  return value != nullptr && value->is_string() && check_content_hash(value->get_string());
}

// Checks the report as a whole first, then walks beats, frames and speech checks in step. The
// first mismatch ends it, and no detail about which one is passed on.
bool integrity_holds(const bj::value& document, const bj::value& report,
                     const bj::value& speech_checks) {
  const bj::value* timeline = at(document, "timeline");
  if (timeline == nullptr) return false;
  const auto duration = positive(at(*timeline, "durationFrames"));
  const auto fps = number_value(at(*timeline, "fps"));
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!duration || !fps || !(*fps >= 1.0 && *fps <= 120.0)) return false;

  // A missing or non-integer frame count is an empty optional, which never equals the duration.
  if (whole(at(report, "decodedFrames")) != duration || !positive(at(report, "audioStreams"))) {
    return false;
  }
  const bj::value* full_decode = at(report, "fullDecodePassed");
  if (full_decode == nullptr || !full_decode->is_bool() || !full_decode->get_bool()) return false;
  const auto report_fps = number_value(at(report, "fps"));
  const auto seconds = number_value(at(report, "durationSeconds"));
  if (!report_fps || std::fabs(*report_fps - *fps) > 0.001) return false;
  // The length may be off by half a frame. For 240 frames at 24 fps that is 10 seconds give or
  // take about 0.0208, so 10.02 passes and 10.03 does not.
  if (!seconds || !std::isfinite(*seconds) ||
      std::fabs(*seconds - static_cast<double>(*duration) / *fps) > 0.5 / *fps) {
    return false;
  }
  if (final_cut_dimensions_mismatch(document, report)) return false;
  const bj::value* beats = at(report, "beats");
  const bj::value* frames = at(report, "frames");
  if (beats == nullptr || !beats->is_array() || frames == nullptr || !frames->is_array() ||
      !speech_checks.is_array()) {
    return false;
  }
  const std::size_t count = beats->get_array().size();
  // The loop uses one index for all three arrays, so their sizes must agree before it starts.
  if (count < 1 || count > kBeatLimit || frames->get_array().size() != count ||
      speech_checks.get_array().size() != count) {
    return false;
  }
  std::set<std::string> seen;
  // The frame at which the next beat must start. With beats of 100 and 140 frames, the first
  // starts at 0 and moves this to 100; the second must start at 100 and moves it to 240.
  std::uint64_t position = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const bj::value& beat = beats->get_array()[i];
    const bj::value* beat_id = at(beat, "beatId");
    if (beat_id == nullptr || !beat_id->is_string() || beat_id->get_string().empty()) return false;
    const std::string id(beat_id->get_string());
    // A repeated beat id is refused, since frames and speech checks are matched by id.
    if (!seen.insert(id).second) return false;
    const auto length = positive(at(beat, "durationFrames"));
    // Requiring the exact start rules out gaps and overlaps between beats.
    if (!length || signed_whole(at(beat, "startFrame")) != static_cast<std::int64_t>(position)) {
      return false;
    }
    // Tested before adding, because an unsigned sum would wrap round and could still land on the
    // expected duration.
    if (position > UINT64_MAX - *length) return false;
    position += *length;

    const bj::value& frame = frames->get_array()[i];
    const bj::value* black = at(frame, "nearlyBlack");
    // The position has already moved past the beat, so position - 1 is its last frame: 99 for a
    // beat covering 0 to 99. That frame must be explicitly marked as not nearly black and show at
    // least one text region.
    if (!text_is(frame, "beatId", id) ||
        signed_whole(at(frame, "frame")) != static_cast<std::int64_t>(position - 1) ||
        black == nullptr || !black->is_bool() || black->get_bool() ||
        !positive(at(frame, "ocrRegionCount")) || !is_hex64(at(frame, "sha256"))) {
      return false;
    }

    const bj::value& check = speech_checks.get_array()[i];
    const auto rate = number_value(at(check, "scriptMatchRate"));
    // The match rate may run from 0.9 to 1.0, both included. The finite test is needed because NaN
    // would slip past the two comparisons.
    if (!text_is(check, "id", "postflight-asr:" + id) || !text_is(check, "status", "pass") ||
        !rate || !std::isfinite(*rate) || *rate < 0.9 || *rate > 1.0 ||
        !(text_is(check, "verificationMode", "exact") ||
          text_is(check, "verificationMode", "bounded_context_retry"))) {
      return false;
    }
  }
  // The beats must fill the timeline exactly; ending early or late fails.
  return position == *duration;
}

}  // namespace

// Returns true for a mismatch, which includes a missing timeline, a zero or missing expected size
// and a size the probe does not give.
bool final_cut_dimensions_mismatch(const bj::value& document, const bj::value& probe) {
  const bj::value* timeline = at(document, "timeline");
  for (std::string_view key : {"width", "height"}) {
    const bj::value* expected = timeline ? at(*timeline, key) : nullptr;
    const bj::value* given = at(probe, key);
    // 1920.0 is not 1920: the probe must answer the same kind of number.
    if (!positive(expected) || given == nullptr ||
        !same_json(*expected, *given, NumberMatch::kSameKind)) {
      return true;
    }
  }
  return false;
}

Status check_final_cut_integrity(const bj::value& document, const bj::value& integrity_report,
                                 const bj::value& speech_checks) {
  if (!integrity_holds(document, integrity_report, speech_checks)) {
    return fail(std::string("video_final_cut_integrity_invalid"));
  }
  return ok();
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
