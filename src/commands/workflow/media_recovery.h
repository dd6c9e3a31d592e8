// What is left of a media job's result and which recovery actions it allows: the recovery
// checkpoint the job keeps in its metadata, the checks of its result file and output copy,
// and the description the interface shows. Everything here reads; nothing is written.
// Failures of the checks are reason codes (one word each), never sentences.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/connectors/records/media_route_identity.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::workflow {

// The published result file, relative to the workspace root with "/" between components.
struct MediaFileProof {
  std::string relative_path;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  std::string mime_type;
  friend bool operator==(const MediaFileProof&, const MediaFileProof&) = default;
};
NUVRA_RECORD(MediaFileProof, "MediaFileProof", field("relativePath", &T::relative_path),
             field("sha256", &T::sha256), field("sizeBytes", &T::size_bytes),
             field("mimeType", &T::mime_type), deny_unknown_fields())

// The folder a job's result belongs to; root and outputDirectory are canonical.
struct WorkspaceIdentity {
  std::string root;
  std::string source;  // "run_binding", "explicit_cwd", "project" or "legacy_file"
  std::optional<std::string> project_id;
  std::optional<std::string> run_id;
  std::optional<std::string> output_directory;
  std::optional<std::string> output_file_name;
  friend bool operator==(const WorkspaceIdentity&, const WorkspaceIdentity&) = default;
};
NUVRA_RECORD(WorkspaceIdentity, "WorkspaceIdentity", field("root", &T::root),
             field("source", &T::source), field("projectId", &T::project_id),
             field("runId", &T::run_id), field("outputDirectory", &T::output_directory),
             field("outputFileName", &T::output_file_name), deny_unknown_fields())

// Stored in the job's metadata under "recoveryCheckpoint".
struct RecoveryCheckpoint {
  std::uint32_t schema_version = 1;
  WorkspaceIdentity workspace;
  std::optional<domain::connectors::records::RouteIdentity> route_identity;
  std::optional<MediaFileProof> file;
  std::optional<std::string> output_target;
  std::optional<std::string> failure_stage;
  std::optional<std::string> last_error_code;
  friend bool operator==(const RecoveryCheckpoint&, const RecoveryCheckpoint&) = default;
};
NUVRA_RECORD(RecoveryCheckpoint, "RecoveryCheckpoint", field("schemaVersion", &T::schema_version),
             field("workspace", &T::workspace), field("routeIdentity", &T::route_identity),
             field("file", &T::file), field("outputTarget", &T::output_target),
             field("failureStage", &T::failure_stage), field("lastErrorCode", &T::last_error_code),
             deny_unknown_fields())

// A reason code on failure.
template <class T>
using Recovery = std::expected<T, std::string>;

// ".nuvra/artifacts/media/<run or artifact>/<artifact>.<extension>", the layout completion
// writes; the extension comes from the media type.
std::string media_recovery_result_path(const domain::workflow_capabilities::MediaJobRecord& job,
                                       const std::string& extension);
// "png" for "image/png" and so on; empty for a type results are never stored as.
std::string media_recovery_extension(std::string_view mime_type);

// The signature the first bytes of a file of the type carry; the type is matched exactly.
bool content_matches_media_type(std::string_view head, std::string_view mime);
// The workspace still is the folder the checkpoint names, found the way it was found; its root.
Recovery<std::filesystem::path> verify_workspace_identity(const WorkspaceIdentity& workspace);

// The checkpoint in the job's metadata, checked against the job; none when there is none.
Recovery<std::optional<RecoveryCheckpoint>> load_recovery_checkpoint(
    const domain::workflow_capabilities::MediaJobRecord& job);
// The stored checkpoint, or for a job finished before checkpoints existed one made from its
// storage record once the file it names verifies under a known workspace.
Recovery<RecoveryCheckpoint> load_or_adopt_recovery_checkpoint(
    const domain::workflow_capabilities::MediaJobRecord& job);
// The workspace still is what the checkpoint says, and its file is the proven one; the
// file's path on success.
Recovery<std::filesystem::path> verify_media_recovery_local_file(const RecoveryCheckpoint& source);
// root joined with relative, through no link and no non-folder; root must be canonical.
// With `create`, missing folders on the way are made.
Recovery<std::filesystem::path> resolve_media_recovery_path(const std::filesystem::path& root,
                                                            std::string_view relative, bool create);
// The lower-case hex SHA-256 of a regular file (links not followed) of the expected size
// whose first bytes carry the type's signature.
Recovery<std::string> hash_media_recovery_file(const std::filesystem::path& path,
                                               std::uint64_t expected_size,
                                               std::string_view mime_type);

// folder/name when nothing is there (a dangling link counts), else "<stem>-<n><extension>" for
// the first free n in 2..999 (stem "media" for a name without one), else "<stem>-<uuid>" with
// the extension, unchecked. Probes only; the name is not reserved.
std::filesystem::path unique_output_path(const std::filesystem::path& folder,
                                         std::string_view name);

enum class MediaRecoveryAction { kQueryOriginal, kRestoreResult, kRepairProjection, kSyncOutput };
NUVRA_STRING_ENUM(MediaRecoveryAction, "MediaRecoveryAction",
                  value(MediaRecoveryAction::kQueryOriginal, "query_original"),
                  value(MediaRecoveryAction::kRestoreResult, "restore_result"),
                  value(MediaRecoveryAction::kRepairProjection, "repair_projection"),
                  value(MediaRecoveryAction::kSyncOutput, "sync_output"))

struct MediaRecoveryDescription {
  std::uint32_t schema_version = 1;
  std::string job_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> project_id;
  std::int64_t record_version = 0;
  std::optional<MediaRecoveryAction> primary_action;
  std::vector<MediaRecoveryAction> allowed_actions;
  std::vector<std::string> reason_codes;
  bool local_file_available = false;
  bool projection_registered = false;
  bool output_synced = false;
  bool original_query_available = false;
  bool regeneration_allowed = false;
};
NUVRA_RECORD(MediaRecoveryDescription, "MediaRecoveryDescription",
             field("schemaVersion", &T::schema_version), field("jobId", &T::job_id),
             field("artifactId", &T::artifact_id), field("projectId", &T::project_id),
             field("recordVersion", &T::record_version), field("primaryAction", &T::primary_action),
             field("allowedActions", &T::allowed_actions), field("reasonCodes", &T::reason_codes),
             field("localFileAvailable", &T::local_file_available),
             field("projectionRegistered", &T::projection_registered),
             field("outputSynced", &T::output_synced),
             field("originalQueryAvailable", &T::original_query_available),
             field("regenerationAllowed", &T::regeneration_allowed))

// Fails only when the job's live artifact cannot be read (its id refused or the database
// read failed); every other problem is a reason code or a false flag. Blocks.
Result<MediaRecoveryDescription> describe_media_job_recovery(
    const domain::workflow_capabilities::MediaJobRecord& job);

}  // namespace nuvra::commands::workflow
