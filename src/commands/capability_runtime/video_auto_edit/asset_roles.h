// What the auto-edit planner and its passes read from a request and its ingested assets: the
// role of every asset, an asset's timed transcript segments, the visual analysis at a time and
// the visual metrics of a frame or shot.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace nuvra::commands::capability_runtime::video_auto_edit {

struct TranscriptSegment {
  std::string text;
  std::uint64_t index = 0;
  double start_ms = 0;
  double end_ms = 0;
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

struct VisualAnalysisSample {
  std::vector<std::string> tags;      // at most 8
  std::vector<std::string> warnings;  // at most 6
  double score = 0;                   // 0..1
  friend bool operator==(const VisualAnalysisSample&, const VisualAnalysisSample&) = default;
};

// Asset id to one of "primary_video", "broll_video", "image", "audio", "subtitle",
// "brand_asset"; at most one primary video.
boost::json::object auto_edit_asset_roles(const boost::json::value& request);
// Nothing for an element without text; `position` is its place in the array.
std::optional<TranscriptSegment> read_transcript_segment(const boost::json::value& element,
                                                         std::uint64_t position);
std::vector<TranscriptSegment> asset_transcript_segments(const boost::json::value& metadata);
VisualAnalysisSample visual_analysis_at(const boost::json::value& metadata, double time_seconds);
// The seven metrics of the element's "metrics" object, or null without one.
boost::json::value visual_metrics_summary(const boost::json::value& element);
// The first asset whose trimmed "id" is `id`, or null.
const boost::json::value* find_asset_by_id(std::span<const boost::json::value> assets,
                                           std::string_view id);
// A number field of the asset, else of its "metadata".
std::optional<double> asset_number_field(const boost::json::value& asset, std::string_view key);
std::vector<std::string> json_trimmed_string_list(const boost::json::value& value,
                                                  std::string_view key, std::size_t limit);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
