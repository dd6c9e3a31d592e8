// A finished video project packed into one ZIP "assembly bundle" (manifest, project, optional
// delivery records, media and render files) that replaces its target whole, and the stored
// source-intelligence index (a manifest plus segment shards) read back and verified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::video_editor {

struct AssemblyBundleRequest {
  std::string path;
  std::optional<std::string> output_file;
  std::optional<std::string> preview_file;
  std::optional<std::string> render_xml_file;
  std::optional<std::string> render_events_file;
  boost::json::value manifest;
  boost::json::value project;
  std::optional<boost::json::value> delivery;
  std::optional<boost::json::value> subtitles;
  std::optional<boost::json::value> brand_kit;
};

struct AssemblyBundleResult {
  std::string path;
  std::vector<std::string> entries;
  std::uint64_t size_bytes = 0;
};

Result<AssemblyBundleResult> write_video_assembly_bundle(const AssemblyBundleRequest& request);

// Puts `staged` in place of `target`; an existing target is swapped out in one step and removed,
// so the name always holds a whole archive, the old or the new one.
Status commit_staged_file(const std::filesystem::path& staged, const std::filesystem::path& target);

struct SourceIntelligenceIndex {
  boost::json::value manifest;
  boost::json::array segments;  // all shards' segments in shard order
};
// The manifest's "schemaVersion" must be 1; its "segmentShardPaths" (relative ones beside the
// manifest) are read in order, their count must be "segmentCount" and the SHA-256 of their
// compact JSON "contentDigest".
Result<SourceIntelligenceIndex> read_source_intelligence_index(
    const std::filesystem::path& manifest_path);

}  // namespace nuvra::domain::video_editor
