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
inline constexpr std::string_view kRecoveryFinishedKind = "project_manifest_recovery_finished";
inline constexpr std::uint64_t kRecentRecoveryWindowMs = 86400000;

// What the recovery steps need to know of a project.
struct ManifestRecoveryProject {
  std::filesystem::path workspace;
  std::filesystem::path recovery_root;
  boost::json::value manifest;
};

// The marker "unfinished-recovery.json": written before the damaged manifest is replaced.
struct ManifestRecoveryMarker {
  std::string recovery_id;
  std::string project_id;
  std::string manifest_path;
  std::uint64_t started_at_ms = 0;
  std::string damaged_sha256;
  std::string replacement_sha256;
  friend bool operator==(const ManifestRecoveryMarker&, const ManifestRecoveryMarker&) = default;
};
NUVRA_RECORD(ManifestRecoveryMarker, "ManifestRecoveryMarker", field("recoveryId", &T::recovery_id),
             field("projectId", &T::project_id), field("manifestPath", &T::manifest_path),
             field("startedAtMs", &T::started_at_ms), field("damagedSha256", &T::damaged_sha256),
             field("replacementSha256", &T::replacement_sha256))

// "latest.json": the outcome of the latest recovery.
struct ManifestRecoveryResult {
  std::string kind;
  std::string recovery_id;
  std::string project_id;
  std::string manifest_path;
  std::uint64_t finished_at_ms = 0;
  std::string status;
  std::optional<std::string> quarantine_path;
  friend bool operator==(const ManifestRecoveryResult&, const ManifestRecoveryResult&) = default;
};
NUVRA_RECORD(ManifestRecoveryResult, "ManifestRecoveryResult", field("kind", &T::kind),
             field("recoveryId", &T::recovery_id), field("projectId", &T::project_id),
             field("manifestPath", &T::manifest_path), field("finishedAtMs", &T::finished_at_ms),
             field("status", &T::status), field("quarantinePath", &T::quarantine_path))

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
Result<std::filesystem::path> project_recovery_dir(const ManifestRecoveryProject& project);

// Whether a stored manifest belongs to the same project: equal identity keys, equal tenant when
// the candidate names one, and the same workspace folder by canonical path when it names one.
bool manifest_identity_matches(const ManifestRecoveryProject& project,
                               const boost::json::value& candidate);

Result<std::optional<ManifestRecoveryMarker>> read_unfinished_recovery(
    const ManifestRecoveryProject& project);

// Keeps `bytes` as "last-valid.json" (atomically). The same bytes again write nothing; with
// `sync_only` they are flushed to disk once more.
Status store_last_valid_manifest(const ManifestRecoveryProject& project, std::string_view bytes,
                                 bool sync_only);

// Records the start of a recovery: a new marker with the digests of both texts, written once.
Result<ManifestRecoveryMarker> begin_manifest_recovery(const ManifestRecoveryProject& project,
                                                       std::string_view damaged_text,
                                                       std::string_view replacement_text);

// Puts the damaged bytes (when given) into "<recovery id>.corrupt" once, or checks the copy a
// previous attempt left; either must match the marker's digest. Gives the copy's path.
Result<std::filesystem::path> finish_manifest_recovery(
    const ManifestRecoveryProject& project, const ManifestRecoveryMarker& marker,
    const std::optional<std::string>& damaged_bytes);

// The latest result when it is a finished recovery of this manifest, "recovered", at most 24
// hours old and not from the future; else none.
std::optional<ManifestRecoveryResult> read_recent_recovery_result(
    const ManifestRecoveryProject& project, std::uint64_t now_ms);

// The last valid copy when it parses and belongs to this project; else none.
Result<std::optional<boost::json::value>> read_last_valid_manifest(
    const ManifestRecoveryProject& project);

}  // namespace nuvra::domain::company
