// Project-state and media-collection sources read from the file system: the scan root, the
// declared paths, the depth-first listing with its ignored folders, links never followed and
// containment in the root, the fixed budgets, the inventory that becomes the source's data;
// and the redaction walk that share packages apply before JSON leaves the machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/live_artifacts/sources.h"

namespace nuvra::domain::live_artifacts {

inline constexpr std::uint64_t kScanMaxFiles = 5000;
inline constexpr std::uint64_t kScanMaxBytes = 5242880;
inline constexpr std::uint64_t kScanChecksumMaxBytes = 10485760;

struct LiveArtifactSourceEntry {
  std::optional<std::uint64_t> bytes;
  std::string id;
  std::string path;
  std::string relative_path;
  std::optional<std::string> mime_type;
  std::optional<std::string> modified_at;
  std::optional<std::string> reason;
  std::string status;
  std::string kind;
};

struct LiveArtifactSourceScan {
  std::string source_id;
  std::string source_type;
  std::string scanned_at;
  std::vector<LiveArtifactSourceEntry> entries;
  std::string root_path;
  bool truncated = false;
  std::uint64_t total_bytes = 0;
  std::uint64_t counts_total = 0;
  std::uint64_t counts_missing = 0;
  std::uint64_t counts_skipped = 0;
  std::uint64_t counts_blocked = 0;
};

SourceOutcome resolve_live_artifact_scanned_source(const LiveArtifactSourceDescriptor& descriptor,
                                                   const boost::json::value& source_context,
                                                   std::string_view default_label);
std::optional<std::string> live_artifact_source_scan_root(
    const LiveArtifactSourceDescriptor& descriptor);
bool is_within_source_root(const std::filesystem::path& path, const std::filesystem::path& root);

// The collected entries (unchanged, not folders) and the passed-over ones, as JSON.
boost::json::array live_artifact_source_item_values(
    const std::vector<LiveArtifactSourceEntry>& entries);
boost::json::array live_artifact_source_skipped_values(
    const std::vector<LiveArtifactSourceEntry>& entries);

// Replaces local absolute paths by "[redacted-path]" and members named like secrets, bodies,
// headers or paths by "[redacted]", appending each replaced path to `redacted`.
void redact_live_artifact_export_value(boost::json::value& value, const std::string& path,
                                       std::vector<std::string>& redacted);

}  // namespace nuvra::domain::live_artifacts
