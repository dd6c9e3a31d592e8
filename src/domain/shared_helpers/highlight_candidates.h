// The highlight candidate the video auto-edit planner makes of each transcript segment: the
// reasons it may be a good highlight as tags, and a score summed from them. Built ahead of the
// planner; its visual analysis comes in through `VisualSampleLookup`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::shared_helpers {

struct TranscriptSegment {
  std::string text;
  std::uint32_t index = 0;
  double start_ms = 0;
  double end_ms = 0;
};

struct VisualSample {
  double score = 0;
  bool warning = false;
  boost::json::value details;  // carried unchanged
};
using VisualSampleLookup = std::function<VisualSample(double seconds)>;

struct HighlightCandidate {
  std::string id;
  std::vector<std::string> tags;
  std::string source_id;
  std::string text;
  std::optional<std::string> previous_context;
  std::optional<std::string> next_context;
  std::string title;
  VisualSample visual;
  std::uint32_t segment_index = 0;
  double start_ms = 0;
  double end_ms = 0;
  double score = 0;
  double visual_score = 0;
};

// At most 18 characters of the trimmed text.
std::string short_candidate_title(std::string_view text);

// The candidate of `segments[position]`.
HighlightCandidate score_highlight_candidate(std::string_view source_id,
                                             const std::vector<TranscriptSegment>& segments,
                                             std::size_t position, std::string_view brief,
                                             const VisualSampleLookup& visual_sample_at);

}  // namespace nuvra::domain::shared_helpers
