/*
 * Turns loosely typed asset JSON into objects with a fixed set of keys, where missing or unusable
 * values become null or an empty list. The asset entry point builds one digest per asset, reading
 * the asset's own fields first and its metadata second for size and duration. Visual analysis goes
 * through the same frame and shot functions that the header offers to other callers. Nothing is
 * shared between calls, and the limits bound how much of each list gets through.
 */
#include "commands/capability_runtime/video_auto_edit/asset_digest.h"

#include <cmath>

#include <boost/json.hpp>

#include "commands/capability_runtime/video_auto_edit/asset_roles.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"
#include "utils/json_helpers.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

namespace bj = boost::json;

namespace {

// JSON has no form for NaN or infinity, so these become null like a missing number, and the key
// stays.
bj::value number_out(std::optional<double> n) {
  return n && std::isfinite(*n) ? bj::value(*n) : bj::value(nullptr);
}
bj::value text_out(std::optional<std::string> t) {
  return t ? bj::value(std::move(*t)) : bj::value(nullptr);
}
// The limit counts the strings that are kept, so blank or non-string items do not use it up.
bj::value list_out(const bj::value& v, std::string_view key, std::size_t limit) {
  const auto list = json_trimmed_string_list(v, key, limit);
  return bj::array(list.begin(), list.end());
}

// A frame that is not an object still gives the full set of keys, with nulls and empty lists, so
// positions in the output match the input.
bj::object frame_digest(const bj::value& frame) {
  return bj::object{{"index", number_out(json_object_number(frame, "index"))},
                    {"timeSeconds", number_out(json_object_number(frame, "timeSeconds"))},
                    {"score", number_out(json_object_number(frame, "score"))},
                    {"tags", list_out(frame, "tags", 8)},
                    {"warnings", list_out(frame, "warnings", 6)},
                    {"metrics", visual_metrics_summary(frame)}};
}

bj::object shot_digest(const bj::value& shot) {
  return bj::object{{"index", number_out(json_object_number(shot, "index"))},
                    {"startSeconds", number_out(json_object_number(shot, "startSeconds"))},
                    {"endSeconds", number_out(json_object_number(shot, "endSeconds"))},
                    {"score", number_out(json_object_number(shot, "score"))},
                    {"tags", list_out(shot, "tags", 8)},
                    {"warnings", list_out(shot, "warnings", 6)},
                    {"metrics", visual_metrics_summary(shot)}};
}

bj::value visual_digest(const bj::value& metadata) {
  // The second place is tried only when nothing is found at the first. A value of another type
  // found under "/ingest" gives null without a further look.
  const bj::value* analysis = json_at_pointer(metadata, "/ingest/visualAnalysis");
  if (!analysis) analysis = json_at_pointer(metadata, "/visualAnalysis");
  if (!analysis || !analysis->is_object()) return nullptr;
  const bj::object& o = analysis->get_object();
  const bj::value* frames = o.if_contains("frames");
  const bj::value* shots = o.if_contains("shots");
  return bj::object{
      {"status", text_out(json_object_trimmed_string(*analysis, "status"))},
      {"source", text_out(json_object_trimmed_string(*analysis, "source"))},
      {"frames", frames && frames->is_array() ? auto_edit_frame_digests(frames->get_array(), 12)
                                              : bj::array{}},
      {"shots", shots && shots->is_array() ? auto_edit_shot_digests(shots->get_array(), 24)
                                           : bj::array{}},
      {"diagnostics", list_out(*analysis, "diagnostics", 6)}};
}

bj::object asset_digest(const bj::value& asset, const bj::object& roles) {
  // Stays null unless the metadata is an object, so the later null checks are enough before it is
  // dereferenced.
  const bj::value* metadata = nullptr;
  if (const bj::object* o = asset.if_object()) {
    metadata = o->if_contains("metadata");
    if (metadata && !metadata->is_object()) metadata = nullptr;
  }
  // The asset's own number wins; metadata fills in only when the asset has none that can be read.
  auto with_metadata = [&](std::string_view key) {
    auto n = json_object_number(asset, key);
    if (!n && metadata) n = json_object_number(*metadata, key);
    return n;
  };
  const std::optional<std::string> id = json_object_trimmed_string(asset, "id");
  bj::value role = nullptr;
  if (id) {
    // Roles are looked up by the trimmed id, the form auto_edit_asset_roles uses for its keys.
    if (const bj::value* r = roles.if_contains(*id); r && r->is_string()) role = *r;
  }
  std::optional<std::string> name = json_object_trimmed_string(asset, "name");
  if (!name) name = json_object_trimmed_string(asset, "label");
  // Tried in order: the asset's "durationMs", the metadata's "durationMs", then the metadata's
  // "durationSeconds" times 1000, so 2.5 becomes 2500. "durationSeconds" on the asset itself is
  // not read.
  std::optional<double> duration = json_object_number(asset, "durationMs");
  if (!duration && metadata) {
    duration = json_object_number(*metadata, "durationMs");
    if (!duration) {
      if (auto seconds = json_object_number(*metadata, "durationSeconds")) duration = *seconds * 1000;
    }
  }
  bj::value status = nullptr;
  bj::array boundaries, tags;
  std::vector<TranscriptSegment> segments;
  if (metadata) {
    const bj::value* s = json_at_pointer(*metadata, "/ingest/transcript/status");
    if (!s) s = json_at_pointer(*metadata, "/transcript/status");
    if (s && s->is_string()) status = *s;
    segments = asset_transcript_segments(*metadata);
    // Unlike the status above, a value that is not an array is passed over and the next place
    // tried. The first array ends the search, even an empty one, and its items are copied
    // unchanged.
    for (std::string_view pointer : {"/ingest/shotBoundaries", "/shotBoundaries"}) {
      const bj::value* list = json_at_pointer(*metadata, pointer);
      if (!list || !list->is_array()) continue;
      for (std::size_t i = 0; i < list->get_array().size() && i < 40; ++i) {
        boundaries.push_back(list->get_array()[i]);
      }
      break;
    }
    for (std::string_view pointer : {"/ingest/sceneTags", "/sceneTags", "/tags"}) {
      const bj::value* list = json_at_pointer(*metadata, pointer);
      if (!list || !list->is_array()) continue;
      for (const bj::value& item : list->get_array()) {
        // Checked against the tags collected so far, so items without a label do not count towards
        // the 24.
        if (tags.size() >= 24) break;
        if (auto tag = item_label_text(item)) tags.emplace_back(*tag);
      }
      break;
    }
  }
  // The coverage is the end of the last segment in list order, not the largest end: ends of 900
  // and then 1800 give 1800. With no segments it is 0, not null.
  return bj::object{
      {"id", text_out(id)},
      {"kind", text_out(json_object_trimmed_string(asset, "kind"))},
      {"assetRole", role},
      {"name", text_out(name)},
      {"path", text_out(json_object_trimmed_string(asset, "path"))},
      {"url", text_out(json_object_trimmed_string(asset, "url"))},
      {"durationMs", number_out(duration)},
      {"width", number_out(with_metadata("width"))},
      {"height", number_out(with_metadata("height"))},
      {"fps", number_out(with_metadata("fps"))},
      {"transcriptStatus", status},
      {"transcriptSegmentCount", static_cast<std::uint64_t>(segments.size())},
      {"transcriptCoverageMs", segments.empty() ? 0.0 : segments.back().end_ms},
      {"shotBoundaries", std::move(boundaries)},
      {"sceneTags", std::move(tags)},
      {"visualAnalysis", metadata ? visual_digest(*metadata) : bj::value(nullptr)}};
}

}  // namespace

std::optional<std::string> item_label_text(const bj::value& item) {
  if (item.is_string()) {
    if (is_blank(item.get_string())) return std::nullopt;
    return std::string(trim(item.get_string()));
  }
  if (!item.is_object()) return std::nullopt;
  // A blank or non-text label counts as absent, so {"label":3,"tag":"T"} gives "T".
  if (auto label = json_object_trimmed_string(item, "label")) return label;
  return json_object_trimmed_string(item, "tag");
}

// Takes assets from the front of the list. An element that is not an object still yields a digest,
// so entry i of the result describes asset i.
bj::array auto_edit_asset_digests(const bj::array& assets, std::size_t limit,
                                  const bj::object& roles) {
  bj::array out;
  for (std::size_t i = 0; i < assets.size() && i < limit; ++i) out.push_back(asset_digest(assets[i], roles));
  return out;
}

// Keeps the first frames in input order; scores play no part in the choice. visual_digest asks for
// at most 12.
bj::array auto_edit_frame_digests(const bj::array& frames, std::size_t limit) {
  bj::array out;
  for (std::size_t i = 0; i < frames.size() && i < limit; ++i) out.push_back(frame_digest(frames[i]));
  return out;
}

// Works like the frame version but keeps the shots' start and end times; visual_digest asks for at
// most 24.
bj::array auto_edit_shot_digests(const bj::array& shots, std::size_t limit) {
  bj::array out;
  for (std::size_t i = 0; i < shots.size() && i < limit; ++i) out.push_back(shot_digest(shots[i]));
  return out;
}

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
