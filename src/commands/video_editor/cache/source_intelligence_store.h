// The source intelligence index of one ingest: written into the folder "source-intelligence"
// of the ingest's cache directory (segment shards, "manifest.v1.json", then the completion
// checkpoint), and read back with its segments only from inside the ingest cache.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/video_records/ingest_records.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::cache {

using domain::video_records::LoadedSourceIntelligenceIndex;
using domain::video_records::VideoSourceIntelligenceIndexV1;
using domain::video_records::VideoSourceSegmentEvidence;

inline constexpr std::size_t kSourceSegmentsPerShard = 500;

// What the index needs of its ingest besides the segments.
struct SourceIntelligenceBuild {
  std::filesystem::path cache_dir;
  std::string cache_key;
  // The request's values as given; trimmed, and none when blank.
  std::optional<std::string> asset_id;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_run_id;
  bool has_shot_boundaries = false;
  bool has_transcript_segments = false;
  bool has_visual_shots = false;
};

// Writes the shards, the manifest and the checkpoint, each through a temporary file renamed
// over its target; the first failure ends the build with its error.
Result<VideoSourceIntelligenceIndexV1> write_source_intelligence_index(
    const SourceIntelligenceBuild& build, const std::vector<VideoSourceSegmentEvidence>& segments);

// The canonical manifest path must lie below the canonical ingest cache root; the index is
// then read and verified with its shards.
Result<LoadedSourceIntelligenceIndex> read_governed_source_intelligence_index(
    std::string_view manifest_path);

}  // namespace nuvra::commands::video_editor::cache
