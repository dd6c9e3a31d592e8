/*
 * Builds read-only candidates for the legacy folders under the data directory.
 * list_workspace_migration_candidates passes each location to new_migration_report_candidate,
 * which starts from a record that reads "missing" and fills in what measure_path finds.
 * measure_path follows a link at the location itself and hands folders to scan_folder_size, which
 * counts links without entering them. File system errors met while measuring turn into skipped
 * entries or absent values, so one bad location does not stop the report.
 */
#include "domain/operations/migration_report.h"

#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "storage_plane/data_dir.h"
#include "utils/time.h"

namespace nuvra::domain::operations {
namespace {

namespace fs = std::filesystem;

// Compares against the room left below the maximum, since a + b would already have wrapped. With a
// two below the maximum and b = 3, a exceeds max - 3 and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

FolderSizeScan scan_folder_size(const fs::path& folder) {
  FolderSizeScan scan;
  std::vector<fs::path> pending{folder};
  std::size_t seen = 0;
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(current, ec);
    // A folder that cannot be opened, the root included, adds nothing and leaves truncated false;
    // folders still pending are scanned.
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      // seen runs across the whole tree, not per folder, and is tested before the entry is read.
      if (seen + 1 >= kFolderScanEntryLimit) {
        scan.truncated = true;
        return scan;
      }
      // An entry that cannot be read is skipped and leaves the count as it was.
      struct stat info {};
      // lstat describes the link itself, so a link to a folder is not S_ISDIR and cannot lead the
      // scan into a loop.
      if (::lstat(it->path().c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        // A folder adds no bytes of its own but still uses up one place in the limit.
        pending.push_back(it->path());
      } else {
        scan.total = saturating_add(scan.total, static_cast<std::uint64_t>(info.st_size));
      }
      ++seen;
    }
  }
  return scan;
}

std::optional<std::string> path_modified_at_text(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const Timestamp at{std::chrono::seconds(info.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(info.st_mtim.tv_nsec)};
  return format_rfc3339(at);
}

PathFootprint measure_path(const fs::path& path) {
  PathFootprint out;
  struct stat info {};
  // stat follows links, so a dangling link counts as not existing.
  if (::stat(path.c_str(), &info) != 0) return out;
  out.exists = true;
  if (S_ISDIR(info.st_mode)) {
    const FolderSizeScan scan = scan_folder_size(path);
    out.size_bytes = scan.total;
    out.size_scan_truncated = scan.truncated;
  } else {
    out.size_bytes = static_cast<std::uint64_t>(info.st_size);
  }
  // This is a second stat: if the path vanishes in between, exists stays true and the time is
  // absent.
  out.last_modified_at = path_modified_at_text(path);
  return out;
}

WorkspaceMigrationCandidate new_migration_report_candidate(std::string_view kind,
                                                           const fs::path& path,
                                                           std::string_view proposed_owner,
                                                           std::string_view proposed_source) {
  // Fields not named here keep their defaults (exists false, size and time absent), so the early
  // return below yields a complete record.
  WorkspaceMigrationCandidate out{
      .legacy_kind = std::string(kind),
      .old_path = path.string(),
      .risk = "missing",
      .proposed_owner = std::string(proposed_owner),
      .proposed_source = std::string(proposed_source),
      .recommended_next_owner =
          kind == "legacy_openclaw_config" ? "compatibility" : "run_workspace_binding",
      .reason =
          "Read-only migration report candidate; no copy, move, migration, or deletion is "
          "performed.",
      .redaction = "internal_no_export"};
  const PathFootprint footprint = measure_path(path);
  if (!footprint.exists) return out;
  out.exists = true;
  out.risk = "review";
  out.size_bytes = footprint.size_bytes;
  out.size_scan_truncated = footprint.size_scan_truncated;
  out.last_modified_at = footprint.last_modified_at;
  return out;
}

std::vector<WorkspaceMigrationCandidate> list_workspace_migration_candidates() {
  const fs::path data = storage_plane::data_dir();
  return {
      new_migration_report_candidate("legacy_workspace", data / "workspace", "Runtime Layer",
                                     "RunWorkspaceBinding or Project workspace"),
      new_migration_report_candidate("legacy_workspaces", data / "workspaces", "Runtime Layer",
                                     "RunWorkspaceBinding or Live Artifact workspace"),
      new_migration_report_candidate("legacy_openclaw_config", data / "openclaw-config",
                                     "Compatibility", "compatibility adapter config"),
  };
}

}  // namespace nuvra::domain::operations
