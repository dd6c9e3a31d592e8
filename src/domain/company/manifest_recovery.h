// The recovery files of a project's manifest: the folder they live in, the last manifest known
// to be valid, the marker of a recovery in progress, the quarantined damaged copy and the result
// of the latest recovery. Failures are the short codes "io", "ambiguous", "conflict",
// "unsafe_path" and "too_large"; no step repairs or deletes a file when it fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

inline constexpr std::string_view kLastValidManifestFile = "last-valid.json";
inline constexpr std::string_view kUnfinishedRecoveryFile = "unfinished-recovery.json";
inline constexpr std::string_view kLatestRecoveryFile = "latest.json";
inline constexpr std::uint64_t kRecentRecoveryWindowMs = 86400000;

// One manifest publication or inspection: the project's bound folder, the default place of
// its workspace, the root of the recovery folders, the manifest the folder should hold, and
// the two facts the caller knows (another project claims the folder; the system is read-only).
struct ManifestContext {
  std::filesystem::path workspace;
  std::filesystem::path managed_dir;
  std::filesystem::path recovery_root;
  boost::json::value manifest;
  bool duplicate_owners = false;
  bool read_only = false;
};

// The journal "unfinished-recovery.json": written before a damaged manifest is replaced and
// removed once the repair is complete.
struct UnfinishedRecovery {
  std::string id;
  std::string project_id;
  std::string manifest_path;
  std::uint64_t recovered_at = 0;
  std::string original_sha256;
  std::string projection_sha256;
  friend bool operator==(const UnfinishedRecovery&, const UnfinishedRecovery&) = default;
};
NUVRA_RECORD(UnfinishedRecovery, "UnfinishedRecovery", field("id", &T::id),
             field("project_id", &T::project_id), field("manifest_path", &T::manifest_path),
             field("recovered_at", &T::recovered_at), field("original_sha256", &T::original_sha256),
             field("projection_sha256", &T::projection_sha256))

// The health of one workspace manifest; also "latest.json" and the repair's own record.
struct ProjectManifestHealthEntry {
  std::string project_id;
  std::string project_name;
  std::string manifest_path;
  std::string reason;
  bool can_repair = false;
  std::optional<std::string> backup_path;
  std::optional<std::uint64_t> recovered_at;
  friend bool operator==(const ProjectManifestHealthEntry&,
                         const ProjectManifestHealthEntry&) = default;
};
NUVRA_RECORD(ProjectManifestHealthEntry, "Health", field("projectId", &T::project_id),
             field("projectName", &T::project_name), field("manifestPath", &T::manifest_path),
             field("reason", &T::reason), field("canRepair", &T::can_repair),
             field("backupPath", &T::backup_path), field("recoveredAt", &T::recovered_at))

// None when the path is missing or a plain folder; "unsafe_path" for a file, a link or anything
// else; "io" when it cannot be examined.
std::optional<std::string> check_path_not_reparse(const std::filesystem::path& path);
// Opens the file and flushes it to disk.
Status fsync_file(const std::filesystem::path& path);
// Readers see the old bytes or the new ones, never a torn file: a flushed temporary file beside
// the target, moved onto it (then the folder flushed). Without `replace_existing` an existing
// target fails the move and stays as it was. Errors are the system message.
Status replace_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                           bool replace_existing);
// <directory>/<lower-case hex SHA-256 of the key's bytes>: one stable 64-character name per key.
std::filesystem::path hashed_child_path(const std::filesystem::path& directory,
                                        std::string_view key);
// Writes a file once: creates it (through a temporary file, never replacing) when missing,
// only flushes it when it holds exactly `bytes`, and answers "conflict" when it holds others.
Status publish_file_if_unchanged(const std::filesystem::path& path, std::string_view bytes);

// <recovery root>/<sha-256 hex of the manifest's "projectId">, both checked as plain folders
// (a missing one passes). "ambiguous" when the id is not a non-empty text.
Result<std::filesystem::path> project_recovery_dir(const ManifestContext& project);

// Whether a stored manifest belongs to the same project: equal identity keys, equal tenant when
// the candidate names one, and the same workspace folder by canonical path when it names one.
bool manifest_identity_matches(const ManifestContext& project, const boost::json::value& candidate);

Result<std::optional<UnfinishedRecovery>> read_unfinished_recovery(const ManifestContext& project);

// Keeps `bytes` as "last-valid.json" (atomically). The same bytes again write nothing; with
// `sync_only` they are flushed to disk once more.
Status store_last_valid_manifest(const ManifestContext& project, std::string_view bytes,
                                 bool sync_only);

// Records the start of a recovery: a new marker with the digests of both texts, written once.
Result<UnfinishedRecovery> begin_manifest_recovery(const ManifestContext& project,
                                                   std::string_view damaged_text,
                                                   std::string_view replacement_text);

// Puts the damaged bytes (when given) into "<recovery id>.corrupt" once, or checks the copy a
// previous attempt left; either must match the marker's digest. Gives the copy's path.
Result<std::filesystem::path> finish_manifest_recovery(
    const ManifestContext& project, const UnfinishedRecovery& marker,
    const std::optional<std::string>& damaged_bytes);

// The latest recovery's record when it is "recovered", of this manifest and project, at most
// 24 hours old and not from the future; else none.
std::optional<ProjectManifestHealthEntry> read_recent_recovery_result(
    const ManifestContext& project, std::uint64_t now_ms);

// Ends a repair: its record ("recovered", the quarantine copy, the journal's time) written
// once beside the quarantine copy and as "latest.json", then the journal removed.
Result<ProjectManifestHealthEntry> record_project_manifest_recovery(
    const ManifestContext& project, const UnfinishedRecovery& journal,
    const std::filesystem::path& quarantine);

// The last valid copy when it parses and belongs to this project; else none.
Result<std::optional<boost::json::value>> read_last_valid_manifest(const ManifestContext& project);

}  // namespace nuvra::domain::company
