// The read-only report of legacy storage locations in the data directory that are due to move
// to a newer owner: one candidate a location, with what the file system says about it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::operations {

struct WorkspaceMigrationCandidate {
  std::uint32_t schema_version = 1;
  std::string legacy_kind;
  std::string old_path;
  bool exists = false;
  std::optional<std::uint64_t> size_bytes;
  bool size_scan_truncated = false;
  std::optional<std::string> last_modified_at;
  std::string risk;
  std::string proposed_owner;
  std::string proposed_source;
  std::string recommended_next_owner;
  std::string reason;
  std::string redaction;
};
NUVRA_RECORD(WorkspaceMigrationCandidate, "WorkspaceMigrationCandidate",
             field("schemaVersion", &T::schema_version), field("legacyKind", &T::legacy_kind),
             field("oldPath", &T::old_path), field("exists", &T::exists),
             field("sizeBytes", &T::size_bytes),
             field("sizeScanTruncated", &T::size_scan_truncated),
             field("lastModifiedAt", &T::last_modified_at), field("risk", &T::risk),
             field("proposedOwner", &T::proposed_owner),
             field("proposedSource", &T::proposed_source),
             field("recommendedNextOwner", &T::recommended_next_owner), field("reason", &T::reason),
             field("redaction", &T::redaction))

struct FolderSizeScan {
  std::uint64_t total = 0;
  bool truncated = false;
};
// Depth first; links are counted by their listed size, never followed; unreadable entries are
// skipped. Stops at the 5,000th entry (4,999 counted) and says so.
inline constexpr std::size_t kFolderScanEntryLimit = 5000;
FolderSizeScan scan_folder_size(const std::filesystem::path& folder);

// The modification time (links followed) as RFC 3339 UTC text; none when unreadable.
std::optional<std::string> path_modified_at_text(const std::filesystem::path& path);

// What the file system says of one location: a folder's tree measured by scan_folder_size
// (links to folders count as folders here), another file by its length.
struct PathFootprint {
  bool exists = false;
  std::optional<std::uint64_t> size_bytes;
  bool size_scan_truncated = false;
  std::optional<std::string> last_modified_at;
};
PathFootprint measure_path(const std::filesystem::path& path);

// Never fails: a location that cannot be read is reported "missing".
WorkspaceMigrationCandidate new_migration_report_candidate(std::string_view kind,
                                                           const std::filesystem::path& path,
                                                           std::string_view proposed_owner,
                                                           std::string_view proposed_source);

// The legacy locations under the data directory, in their fixed order. Nothing is moved.
std::vector<WorkspaceMigrationCandidate> list_workspace_migration_candidates();

}  // namespace nuvra::domain::operations
