/*
 * Reads the auto-edit request and asset metadata for the planner: which role each asset plays, its
 * transcript segments, and what the visual analysis says about one moment. The functions keep no
 * state and treat missing or wrongly typed input as absent, giving an empty or null result. Where
 * metadata may hold a value in several places, these are tried in a fixed order. The string list
 * reader serves both the sample taken at a moment and the digests built elsewhere.
 */
#include "commands/capability_runtime/video_auto_edit/asset_roles.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

// The id arrives trimmed, while list entries are compared exactly as they stand.
bool list_holds(const bj::value& request, std::string_view list, std::string_view id) {
  const bj::object* o = request.if_object();
  const bj::value* ids = o ? o->if_contains(list) : nullptr;
  if (!ids || !ids->is_array()) return false;
  return std::any_of(ids->get_array().begin(), ids->get_array().end(), [&](const bj::value& item) {
    return item.is_string() && item.get_string() == id;
  });
}

// Plain substring search with case respected, so the caller lowercases the text first.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

// A role comes from the explicit map, else from the first list naming the id, else from the kind.
// It is then checked against the kind and against the single primary place. Two videos with
// nothing requested become "primary_video" and "broll_video".
bj::object auto_edit_asset_roles(const bj::value& request) {
  bj::object roles;
  const bj::object* o = request.if_object();
  const bj::value* assets = o ? o->if_contains("assets") : nullptr;
  if (!assets || !assets->is_array()) return roles;
  const bj::value* explicit_roles = o->if_contains("assetRoles");
  // The order decides between lists: an id in both the primary and the broll list is proposed as
  // primary.
  static constexpr std::pair<std::string_view, std::string_view> kLists[] = {
      {"primaryAssetIds", "primary_video"}, {"brollAssetIds", "broll_video"},
      {"imageAssetIds", "image"},           {"audioAssetIds", "audio"},
      {"subtitleAssetIds", "subtitle"},     {"brandAssetIds", "brand_asset"}};
  bool primary_taken = false;
  for (const bj::value& asset : assets->get_array()) {
    const std::optional<std::string> id = json_object_trimmed_string(asset, "id");
    // The result is keyed by id, so an asset without one gets no role.
    if (!id) continue;
    const std::string kind = json_object_trimmed_string(asset, "kind").value_or("other");
    // Reads primary_taken at the moment of the call, so its answer for a video changes once a
    // primary exists.
    auto kind_default = [&]() -> std::string {
      if (kind == "video") return primary_taken ? "broll_video" : "primary_video";
      if (kind == "audio" || kind == "subtitle") return kind;
      return "image";
    };
    std::optional<std::string> proposed;
    if (explicit_roles && explicit_roles->is_object()) {
      const bj::value* r = explicit_roles->get_object().if_contains(*id);
      if (r && r->is_string()) proposed = std::string(r->get_string());
    }
    for (const auto& [list, role] : kLists) {
      if (proposed) break;
      if (list_holds(request, list, *id)) proposed = std::string(role);
    }
    std::string role = proposed.value_or(kind_default());
    // A role that does not match the kind is replaced by the default: "primary_video" asked for an
    // audio asset becomes "audio". A kind outside the four named here fits no role and ends as
    // "image".
    const bool fits = ((role == "primary_video" || role == "broll_video") && kind == "video") ||
                      (role == "audio" && kind == "audio") ||
                      ((role == "image" || role == "brand_asset") && kind == "image") ||
                      (role == "subtitle" && kind == "subtitle");
    if (!fits) role = kind_default();
    if (role == "primary_video") {
      // The first asset in request order to reach this point as primary keeps the role; later ones
      // become "broll_video", even when asked for explicitly.
      if (primary_taken) role = "broll_video";
      primary_taken = true;
    }
    roles[*id] = role;
  }
  return roles;
}

std::optional<TranscriptSegment> read_transcript_segment(const bj::value& element,
                                                         std::uint64_t position) {
  std::optional<std::string> text = json_object_trimmed_string(element, "text");
  if (!text) text = json_object_trimmed_string(element, "content");
  if (!text) text = json_object_trimmed_string(element, "caption");
  if (!text) return std::nullopt;
  // The position is the index unless the element carries a non-negative integer of its own.
  TranscriptSegment segment{std::move(*text), position, 0, 0};
  if (const bj::value* index = element.get_object().if_contains("index")) {
    // Boost.JSON parses integers as signed and uses the unsigned kind only for those too large for
    // that, so both kinds are checked.
    if (index->is_uint64()) segment.index = index->get_uint64();
    if (index->is_int64() && index->get_int64() >= 0) {
      segment.index = static_cast<std::uint64_t>(index->get_int64());
    }
  }
  // The camel-case key is tried first, then the snake-case one; with neither the time is 0.
  auto first = [&](std::string_view a, std::string_view b) {
    auto n = json_object_number(element, a);
    return n ? *n : json_object_number(element, b).value_or(0);
  };
  segment.start_ms = first("startMs", "start_ms");
  segment.end_ms = first("endMs", "end_ms");
  return segment;
}

// The first place holding an array is used alone, even if it yields no segments; the lists are not
// merged.
std::vector<TranscriptSegment> asset_transcript_segments(const bj::value& metadata) {
  std::vector<TranscriptSegment> segments;
  for (std::string_view pointer :
       {"/ingest/transcript/segments", "/transcript/segments", "/transcriptSegments", "/captions"}) {
    const bj::value* list = json_at_pointer(metadata, pointer);
    if (!list || !list->is_array()) continue;
    std::uint64_t position = 0;
    for (const bj::value& element : list->get_array()) {
      if (auto segment = read_transcript_segment(element, position)) {
        segments.push_back(std::move(*segment));
      }
      // Advances for skipped elements too, so an index matches the place in the source list: a
      // blank first element leaves the second with index 1.
      ++position;
    }
    break;
  }
  return segments;
}

// The pointer refers into the caller's assets and lasts only as long as they do. With duplicate
// ids the first asset is returned.
const bj::value* find_asset_by_id(std::span<const bj::value> assets, std::string_view id) {
  for (const bj::value& asset : assets) {
    if (json_object_trimmed_str(asset, "id") == id) return &asset;
  }
  return nullptr;
}

std::optional<double> asset_number_field(const bj::value& asset, std::string_view key) {
  if (auto v = json_object_number(asset, key)) return v;
  const bj::object* o = asset.if_object();
  const bj::value* metadata = o ? o->if_contains("metadata") : nullptr;
  return metadata ? json_object_number(*metadata, key) : std::nullopt;
}

std::vector<std::string> json_trimmed_string_list(const bj::value& value, std::string_view key,
                                                  std::size_t limit) {
  std::vector<std::string> out;
  const bj::object* o = value.if_object();
  const bj::value* list = o ? o->if_contains(key) : nullptr;
  if (!list || !list->is_array()) return out;
  for (const bj::value& item : list->get_array()) {
    // Counts kept strings only; duplicates are kept.
    if (out.size() >= limit) break;
    if (item.is_string() && !is_blank(item.get_string())) out.emplace_back(trim(item.get_string()));
  }
  return out;
}

// Combines the first shot that contains t, in seconds, with the frame nearest to it. The better
// score of the two is lowered by the worst warning: scores of 0.6 and 0.8 with a "low light"
// warning give 0.8 - 0.25 = 0.55.
VisualAnalysisSample visual_analysis_at(const bj::value& metadata, double t) {
  const bj::value* analysis = json_at_pointer(metadata, "/ingest/visualAnalysis");
  if (!analysis) analysis = json_at_pointer(metadata, "/visualAnalysis");
  if (!analysis || !analysis->is_object()) return {};
  constexpr double kMax = std::numeric_limits<double>::max();
  const bj::value* shot = nullptr;
  if (const bj::value* shots = analysis->get_object().if_contains("shots");
      shots && shots->is_array()) {
    for (const bj::value& s : shots->get_array()) {
      // A missing start or end leaves that side open, so a shot with no times matches any finite
      // t. Both ends are inclusive, and on a shared boundary the earlier listed shot wins.
      const double start = json_object_number(s, "startSeconds").value_or(std::numeric_limits<double>::lowest());
      const double end = json_object_number(s, "endSeconds").value_or(kMax);
      if (start <= t && t <= end) {
        shot = &s;
        break;
      }
    }
  }
  const bj::value* frame = nullptr;
  double nearest = 0;
  if (const bj::value* frames = analysis->get_object().if_contains("frames");
      frames && frames->is_array()) {
    for (const bj::value& f : frames->get_array()) {
      auto time = json_object_number(f, "timeSeconds");
      // A frame without a time counts as farthest away, so it serves only when no timed frame is
      // nearer. On a tie the earlier listed frame stays: frames at 2 and 4 with t = 3 give the one
      // at 2.
      const double d = time ? std::abs(*time - t) : kMax;
      if (!frame || d < nearest) {
        frame = &f;
        nearest = d;
      }
    }
  }
  VisualAnalysisSample sample;
  auto append_unique = [](std::vector<std::string>& to, std::vector<std::string> from) {
    for (std::string& item : from) {
      if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(std::move(item));
    }
  };
  // The shot goes first, so its tags and warnings come before the frame's and survive the final
  // cut.
  for (const bj::value* source : {shot, frame}) {
    if (!source) continue;
    append_unique(sample.tags, json_trimmed_string_list(*source, "tags", 8));
    append_unique(sample.warnings, json_trimmed_string_list(*source, "warnings", 6));
  }
  const double shot_score = shot ? json_object_number(*shot, "score").value_or(0) : 0;
  const double frame_score = frame ? json_object_number(*frame, "score").value_or(0) : 0;
  const double base = std::isnan(frame_score) ? shot_score : std::max(shot_score, frame_score);
  // The largest penalty applies, not the sum: "no face" together with "black" costs 0.45, not
  // 0.70.
  double penalty = 0;
  for (const std::string& warning : sample.warnings) {
    const std::string lower = lowercase_unicode(warning);
    if (contains_any(lower, {"no-face", "no face", "no-person", "no person", "face-unavailable",
                             "person-unavailable", "empty-scene"})) {
      penalty = std::max(penalty, 0.45);
    } else if (contains_any(lower, {"missing", "black", "low", "soft", "overexposed", "long-shot"})) {
      penalty = std::max(penalty, 0.25);
    }
  }
  // Clamping keeps a weak score with a heavy penalty, such as 0.2 - 0.45, at 0.
  sample.score = std::clamp(base - penalty, 0.0, 1.0);
  if (sample.tags.size() > 8) sample.tags.resize(8);
  // Cut only after scoring, so a warning dropped from the result has still lowered the score.
  if (sample.warnings.size() > 6) sample.warnings.resize(6);
  return sample;
}

// Without a metrics object the result is null; with one, all seven keys are present and unusable
// values are null.
bj::value visual_metrics_summary(const bj::value& element) {
  const bj::object* o = element.if_object();
  const bj::value* metrics = o ? o->if_contains("metrics") : nullptr;
  if (!metrics || !metrics->is_object()) return nullptr;
  bj::object summary;
  for (const char* key : {"brightness", "contrast", "sharpness", "colorfulness", "blackRatio",
                          "edgeDensity", "motionDelta"}) {
    auto n = json_object_number(*metrics, key);
    summary[key] = n && std::isfinite(*n) ? bj::value(*n) : bj::value(nullptr);
  }
  return summary;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
