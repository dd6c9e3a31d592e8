// Saved versions of a live artifact: byte copies of its main files in "versions/<id>" with
// "version.json", one `live_artifact_versions` row each, and bringing one back through a
// committed refresh with a protection version of the state before.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

struct LiveArtifactVersion {
  std::string version_id;
  std::string artifact_id;
  std::string workspace_id;
  std::optional<std::string> created_by_run_id;
  std::optional<std::string> label;
  std::string version_path;
  boost::json::value metadata_json;
  std::string created_at;
};
NUVRA_RECORD(LiveArtifactVersion, "LiveArtifactVersion", field("versionId", &T::version_id),
             field("artifactId", &T::artifact_id), field("workspaceId", &T::workspace_id),
             field("createdByRunId", &T::created_by_run_id), field("label", &T::label),
             field("versionPath", &T::version_path), field("metadataJson", &T::metadata_json),
             field("createdAt", &T::created_at))

struct LiveArtifactRestoreResult {
  LiveArtifactRecord artifact;
  LiveArtifactVersion restored_version;
  std::optional<LiveArtifactVersion> saved_current_version;
  std::string refresh_id;
  std::string trail_path;
  std::string restored_at;
};
NUVRA_RECORD(LiveArtifactRestoreResult, "LiveArtifactRestoreResult",
             field("artifact", &T::artifact), field("restoredVersion", &T::restored_version),
             field("savedCurrentVersion", &T::saved_current_version),
             field("refreshId", &T::refresh_id), field("trailPath", &T::trail_path),
             field("restoredAt", &T::restored_at))

// "version-<epoch ms>-<32 hex digits>".
std::string new_live_artifact_version_id(Timestamp at);

// Takes the artifact's mutation lock around write_live_artifact_version.
Result<std::optional<LiveArtifactVersion>> create_live_artifact_version(
    const LiveArtifactCreateVersionInput& input);
// The unlocked body, for callers that hold the lock. None when the artifact does not exist.
Result<std::optional<LiveArtifactVersion>> write_live_artifact_version(
    const LiveArtifactCreateVersionInput& input);
Result<std::optional<LiveArtifactVersion>> load_live_artifact_version(std::string_view artifact_id,
                                                                      std::string_view version_id);
// Newest first; the artifact's existence is not checked.
Result<std::vector<LiveArtifactVersion>> list_live_artifact_versions(std::string_view artifact_id);

// None when the artifact or the version does not exist.
Result<std::optional<LiveArtifactRestoreResult>> restore_live_artifact_version(
    const LiveArtifactRestoreVersionInput& input);

}  // namespace nuvra::domain::live_artifacts
