// Sentence bounds of the auto-edit plan compiler: each asset's graded transcript words and
// topic starts, and the searches over them for cut ends, fill starts and topic regions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "commands/capability_runtime/video_auto_edit/transcript_timing.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {

struct AssetSentenceBounds {
  std::vector<TranscriptWord> words;
  std::vector<double> topic_starts;  // ascending, neighbours at least 1 ms apart
};
using SentenceBoundsMap = std::map<std::string, AssetSentenceBounds, std::less<>>;

struct SegmentSpan {
  std::string asset_id;
  double start = 0;
  double end = 0;
  friend bool operator==(const SegmentSpan&, const SegmentSpan&) = default;
};

// The region (lo, hi) of an asset's topic that holds most of its chosen material.
using TopicRegionMap = std::map<std::string, std::pair<double, double>, std::less<>>;

// What a found cut end stands on: "sentence", "segment", "clause", "word" or "unchanged".
struct CutEnd {
  double end = 0;
  std::string label;
  friend bool operator==(const CutEnd&, const CutEnd&) = default;
};

// Asset id to its duration in ms; only durations above 0 unless `any_known`.
std::map<std::string, double, std::less<>> asset_durations(const boost::json::value& request,
                                                           bool any_known = false);
// An object's trimmed, non-empty "assetId" with "startMs" and "endMs" read as numbers (a JSON
// number or a decimal string), in any order; none when one is missing. Also named
// read_asset_time_range.
std::optional<SegmentSpan> read_segment_span(const boost::json::value& segment);
void set_topic_starts(AssetSentenceBounds& bounds, std::vector<double> topic_starts);
double segments_total_ms(const std::vector<boost::json::value>& segments);
double spans_total_ms(const std::vector<std::optional<SegmentSpan>>& spans);
double pad_cut_end(const std::vector<TranscriptWord>& words, std::size_t index, double limit);
CutEnd choose_cut_end(const std::vector<TranscriptWord>& words,
                      const std::vector<std::size_t>& candidates, double target,
                      double settle_floor, double fallback_floor, double limit);
CutEnd choose_trim_end(const std::vector<TranscriptWord>& words,
                       const std::vector<std::size_t>& candidates, double budget_end);
std::optional<std::size_t> snap_fill_start(const std::vector<TranscriptWord>& words,
                                           double candidate, double floor);
double region_coverage(const std::vector<SegmentSpan>& used_spans, std::string_view asset,
                       double lo, double hi);
TopicRegionMap topic_region_map(const SentenceBoundsMap& bounds,
                                const std::vector<SegmentSpan>& used_spans);
std::optional<SegmentSpan> first_span_of_asset(const std::vector<SegmentSpan>& spans,
                                               std::string_view asset);

}  // namespace nuvra::commands::capability_runtime::video_auto_edit
