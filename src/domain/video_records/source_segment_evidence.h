// The segments of an ingested source video as the source intelligence keeps them in its shard
// files: span, shot boundary, the transcript lines covered, labels and provenance references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::video_records {

struct VideoSourceSegmentTranscriptEvidence {
  std::uint32_t index = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker_id;
  friend bool operator==(const VideoSourceSegmentTranscriptEvidence&,
                         const VideoSourceSegmentTranscriptEvidence&) = default;
};
NUVRA_RECORD(VideoSourceSegmentTranscriptEvidence, "VideoSourceSegmentTranscriptEvidence",
             field("index", &T::index), field("startMs", &T::start_ms),
             field("endMs", &T::end_ms), field("text", &T::text),
             field("speakerId", &T::speaker_id).omit_if_none(), optional_tail())

struct VideoSourceSegmentEvidence {
  std::string segment_id;
  std::uint32_t source_in_frame = 0;
  std::uint32_t source_out_frame = 0;
  double start_seconds = 0;
  double end_seconds = 0;
  std::optional<std::uint32_t> shot_boundary_index;
  std::optional<double> shot_boundary_confidence;
  std::vector<VideoSourceSegmentTranscriptEvidence> transcript;
  std::vector<std::string> visual_tags;
  std::vector<std::string> scene_tags;
  // "ingest-cache:…", "asset:…", "artifact:…", "capability-run:…"
  std::vector<std::string> provenance_refs;
  friend bool operator==(const VideoSourceSegmentEvidence&,
                         const VideoSourceSegmentEvidence&) = default;
};
NUVRA_RECORD(VideoSourceSegmentEvidence, "VideoSourceSegmentEvidence",
             field("segmentId", &T::segment_id), field("sourceInFrame", &T::source_in_frame),
             field("sourceOutFrame", &T::source_out_frame),
             field("startSeconds", &T::start_seconds), field("endSeconds", &T::end_seconds),
             field("shotBoundaryIndex", &T::shot_boundary_index),
             field("shotBoundaryConfidence", &T::shot_boundary_confidence),
             field("transcript", &T::transcript).defaulted().omit_if_empty(),
             field("visualTags", &T::visual_tags).defaulted().omit_if_empty(),
             field("sceneTags", &T::scene_tags).defaulted().omit_if_empty(),
             field("provenanceRefs", &T::provenance_refs).defaulted().omit_if_empty())

// One shard file: a JSON array of segment records, whitespace around it only; the first bad
// record fails the whole shard.
Result<std::vector<VideoSourceSegmentEvidence>> read_source_segment_shard(std::string_view bytes);
std::string write_source_segment_shard(const std::vector<VideoSourceSegmentEvidence>& segments);

}  // namespace nuvra::domain::video_records
