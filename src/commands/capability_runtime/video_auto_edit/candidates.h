// Transcript candidate windows of one primary video (single segments and 12-45 s windows,
// scored by numbers, prompt words, markers, emphasis and visual quality), and the JSON
// projections the planner and compiler hand on: candidate, source range and caption entries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "commands/capability_runtime/video_auto_edit/asset_roles.h"
#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

struct TranscriptCandidate {
  std::string candidate_id;
  std::string asset_id;
  std::string text;
  std::optional<std::string> context_before;
  std::optional<std::string> context_after;
  std::string topic_key;
  std::vector<std::string> signals;
  std::vector<std::string> visual_tags;
  std::vector<std::string> visual_warnings;
  std::uint64_t index = 0;
  double start = 0;
  double end = 0;
  double score = 0;
  double visual_score = 0;
};

// One single-segment candidate; `segments` and `position` give its neighbours.
TranscriptCandidate segment_candidate(const std::vector<TranscriptSegment>& segments,
                                      std::size_t position, std::string_view asset_id,
                                      const boost::json::value& metadata, std::string_view prompt);
// Best first, at most 60.
std::vector<TranscriptCandidate> transcript_window_candidates(
    std::string_view asset_id, const boost::json::value& metadata,
    const std::vector<TranscriptSegment>& segments, std::string_view prompt);
// Score descending, then the longer, then the earlier (stable; NaN keeps its place).
void rank_transcript_candidates(std::vector<TranscriptCandidate>& candidates);

boost::json::array source_range_entries(std::span<const boost::json::value> segments);
void attach_segments(boost::json::value& entry, const boost::json::array& segments);
boost::json::array candidate_entries(const std::vector<TranscriptCandidate>& candidates);
boost::json::array caption_word_entries(const std::vector<TranscriptWord>& words,
                                        double source_start, double length, double position);
std::expected<std::vector<std::string>, std::string> caption_line_texts(
    const std::vector<boost::json::value>& lines);
bool has_export_intent_op(const std::vector<boost::json::value>& operations);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
