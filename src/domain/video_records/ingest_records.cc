// Reading a stored source intelligence index back with its shards, and the digest that binds
// the shards to the index.
#include "domain/video_records/ingest_records.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/core.h>

#include "utils/hash.h"

namespace nuvra::domain::video_records {
namespace {

// Loads a source intelligence manifest, gathers the segments of its shards into one vector and
// returns them only if the schema version, the segment count and the digest agree. Read and parse
// failures become messages that name the file. The digest is taken over the gathered segments
// written again as a single shard, so it depends on their order but not on how they were split
// into files.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // Cleared so that an older error is not reported for this open; if it stays 0, ENOENT stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno != 0 ? errno : ENOENT;
    return fail(fmt::format("read {}: {}", path.string(), std::strerror(code)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("read {}: {}", path.string(), std::strerror(EIO)));
  return text;
}

template <class T>
Result<T> parse_file(const std::filesystem::path& path) {
  NUVRA_TRY_LET(auto text, read_whole_file(path));
  auto parsed = from_json_text<T>(text);
  if (!parsed) return fail(fmt::format("parse {}: {}", path.string(), parsed.error().text()));
  return std::move(*parsed);
}

}  // namespace

std::string source_intelligence_content_digest(
    const std::vector<VideoSourceSegmentEvidence>& segments) {
  return sha256_hex_of_bytes(write_source_segment_shard(segments));
}

Result<LoadedSourceIntelligenceIndex> load_source_intelligence_index(
    const std::filesystem::path& manifest_path) {
  LoadedSourceIntelligenceIndex out;
  NUVRA_TRY_ASSIGN(out.index, parse_file<VideoSourceIntelligenceIndexV1>(manifest_path));
  // Checked before the shard loop, so another version is refused without reading any shard.
  if (out.index.schema_version != 1) {
    return fail(
        fmt::format("unsupported video source intelligence schema {}", out.index.schema_version));
  }
  // Paths are opened as stored, not resolved against the manifest's folder.
  for (const std::string& shard : out.index.segment_shard_paths) {
    NUVRA_TRY_LET(auto bytes, read_whole_file(shard));
    auto segments = read_source_segment_shard(bytes);
    if (!segments) return fail(fmt::format("parse {}: {}", shard, segments.error().text()));
    // Appending keeps shard order and the order inside each shard, which the digest check relies
    // on.
    for (auto& segment : *segments) out.segments.push_back(std::move(segment));
  }
  if (out.segments.size() != out.index.segment_count) {
    return fail("video source intelligence segment count does not match manifest");
  }
  if (source_intelligence_content_digest(out.segments) != out.index.content_digest) {
    return fail("video source intelligence digest does not match manifest");
  }
  return out;
}

}  // namespace nuvra::domain::video_records
