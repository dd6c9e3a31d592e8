// Writing a source intelligence index beside its shards, and reading one back from the cache.
#include "commands/video_editor/cache/source_intelligence_store.h"

#include <algorithm>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "commands/video_editor/cache/ingest_cache.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/paths.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::video_editor::cache {
namespace {

namespace fs = std::filesystem;

// Writes an index in a fixed order of folders, segment shards, manifest and checkpoint, returning
// at the first error, so a checkpoint is written only after everything it vouches for. Blank ids
// from the request are reduced to none on the way into the manifest. Reading goes the other way:
// the cache root and the given path are both resolved, the location is checked, and only then is
// the index loaded with its shards.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

Result<VideoSourceIntelligenceIndexV1> write_source_intelligence_index(
    const SourceIntelligenceBuild& build, const std::vector<VideoSourceSegmentEvidence>& segments) {
  const fs::path folder = build.cache_dir / "source-intelligence";
  const fs::path segments_dir = folder / "segments";
  const fs::path checkpoints_dir = folder / "checkpoints";
  // Both folders are made before any file is written, along with missing parents such as cache_dir
  // itself. Folders that already exist are not an error, so a build can run again in the same
  // place.
  for (const fs::path& dir : {segments_dir, checkpoints_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("create {}: {}", dir.string(), ec.message());
  }
  VideoSourceIntelligenceIndexV1 index;
  index.schema_version = 1;
  index.status = "evidence_ready";
  // The id depends on the cache key alone, so rebuilding under the same key keeps it.
  index.index_id = "source-index-" + sha256_hex_of_bytes(build.cache_key).substr(0, 16);
  index.manifest_path = (folder / "manifest.v1.json").string();
  // With 1001 segments, start takes the values 0, 500 and 1000, giving 0000.json and 0001.json
  // with 500 segments each and 0002.json with one. An empty list writes no shard.
  for (std::size_t start = 0; start < segments.size(); start += kSourceSegmentsPerShard) {
    const auto first = segments.begin() + static_cast<std::ptrdiff_t>(start);
    // The bound keeps the last shard within the list: at start 1000 of 1001 it ends at 1001, not
    // 1500.
    const auto last = segments.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(start + kSourceSegmentsPerShard, segments.size()));
    const std::vector<VideoSourceSegmentEvidence> shard(first, last);
    const fs::path path =
        segments_dir / fmt::format("{:04}.json", start / kSourceSegmentsPerShard);
    NUVRA_TRY(storage::write_file_atomic(path, to_json_text(shard, json::Style::kPretty)));
    index.segment_shard_paths.push_back(path.string());
  }
  index.segment_count = segments.size();
  // Taken over the whole list, so the digest does not depend on how the segments are split into
  // shards.
  index.content_digest = domain::video_records::source_intelligence_content_digest(segments);
  index.asset_id = trimmed_or_none(build.asset_id);
  index.source_artifact_id = trimmed_or_none(build.source_artifact_id);
  index.source_run_id = trimmed_or_none(build.source_run_id);
  // Missing evidence is noted but does not fail the build, and the status stays "evidence_ready".
  // The notes follow the order of these checks.
  if (!build.has_shot_boundaries) {
    index.diagnostics.emplace_back(
        "source intelligence used transcript fallback because shot boundaries were unavailable");
  }
  if (!build.has_transcript_segments) {
    index.diagnostics.emplace_back("source intelligence has no transcript evidence");
  }
  if (!build.has_visual_shots) {
    index.diagnostics.emplace_back("source intelligence has no shot-level visual evidence");
  }
  if (segments.empty()) {
    index.diagnostics.emplace_back("source intelligence produced no valid source segments");
  }
  index.generated_at = now_rfc3339();
  // Written after the shards, so a failed shard write never leaves a new manifest that lists it.
  // The checkpoint below reuses the same generated_at, so both files carry one time.
  NUVRA_TRY(storage::write_file_atomic(index.manifest_path,
                                       to_json_text(index, json::Style::kPretty)));
  // A free value, so its keys are written in ascending order.
  const boost::json::value checkpoint = boost::json::object{
      {"completedAt", index.generated_at},
      {"contentDigest", index.content_digest},
      {"indexId", index.index_id},
      {"schemaVersion", 1},
      {"segmentCount", index.segment_count},
      {"status", "completed"},
  };
  NUVRA_TRY(storage::write_file_atomic(checkpoints_dir / "derive-segments.v1.json",
                                       json::write(checkpoint, json::Style::kPretty)));
  return index;
}

Result<LoadedSourceIntelligenceIndex> read_governed_source_intelligence_index(
    std::string_view manifest_path) {
  std::error_code ec;
  // Resolving requires the folder to exist, so a missing root ends here, before the manifest path
  // is looked at.
  const fs::path root = fs::canonical(video_ingest_derivatives_root(), ec);
  if (ec) return fail("source intelligence cache is unavailable: {}", ec.message());
  const fs::path manifest = fs::canonical(fs::path(std::string(manifest_path)), ec);
  if (ec) return fail("source intelligence manifest is unavailable: {}", ec.message());
  // Compared by components, so that a sibling folder sharing the root's name as a prefix
  // does not pass; links were already resolved by the canonical form.
  if (!path_is_under(root, manifest) || manifest == root) {
    return fail("source intelligence manifest must be inside the governed ingest cache");
  }
  // The resolved path is passed on, not the caller's text, so the location just checked is the one
  // that is loaded.
  return domain::video_records::load_source_intelligence_index(manifest);
}

}  // namespace nuvra::commands::video_editor::cache
