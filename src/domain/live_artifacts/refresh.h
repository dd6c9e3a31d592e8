// The refresh protocol of one artifact: begin takes "refresh.lock.json" (valid 900 s) and a
// staging folder, commit snapshots the new content into "refresh-trail/<id>" with one rename
// and then rewrites the live files, the history and the row; cancel ends an open refresh.
// The revision refresh rewrites the content in place, optionally guarded by the template's
// digest and keeping a version first.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

inline constexpr std::chrono::seconds kRefreshLockLifetime{900};

struct LiveArtifactRefreshLock {
  std::string artifact_id;
  std::string refresh_id;
  std::string lock_path;
  std::string staging_path;
  std::string acquired_at;
  std::string expires_at;
};
NUVRA_RECORD(LiveArtifactRefreshLock, "LiveArtifactRefreshLock",
             field("artifactId", &T::artifact_id), field("refreshId", &T::refresh_id),
             field("lockPath", &T::lock_path), field("stagingPath", &T::staging_path),
             field("acquiredAt", &T::acquired_at), field("expiresAt", &T::expires_at))

struct LiveArtifactRefreshCancelResult {
  LiveArtifactRecord artifact;
  std::optional<std::string> refresh_id;
  std::string cancelled_at;
  bool staging_removed = false;
};
NUVRA_RECORD(LiveArtifactRefreshCancelResult, "LiveArtifactRefreshCancelResult",
             field("artifact", &T::artifact), field("refreshId", &T::refresh_id),
             field("cancelledAt", &T::cancelled_at), field("stagingRemoved", &T::staging_removed))

struct LiveArtifactRefreshCommitResult {
  LiveArtifactRecord artifact;
  std::string refresh_id;
  std::string trail_path;
  std::string committed_at;
};
NUVRA_RECORD(LiveArtifactRefreshCommitResult, "LiveArtifactRefreshCommitResult",
             field("artifact", &T::artifact), field("refreshId", &T::refresh_id),
             field("trailPath", &T::trail_path), field("committedAt", &T::committed_at))

// "refresh-" followed by the nanoseconds since the epoch.
std::string new_live_artifact_refresh_id(Timestamp at);

// Begin; none when no row has the id.
Result<std::optional<LiveArtifactRefreshLock>> prepare_live_artifact_refresh_dirs(
    std::string_view artifact_id);
Result<std::optional<LiveArtifactRefreshCancelResult>> cancel_live_artifact_refresh(
    const LiveArtifactCancelRefreshInput& input);
Result<std::optional<LiveArtifactRefreshCommitResult>> commit_live_artifact_refresh(
    const LiveArtifactCommitRefreshInput& input);
Result<std::optional<LiveArtifactRecord>> refresh_live_artifact_revision(
    const LiveArtifactUpdateInput& input);

// Removes a corrupt or expired lock; a valid one stays.
Status prune_stale_live_artifact_refresh_lock(const std::filesystem::path& folder);
Status verify_live_artifact_refresh_lock(const std::filesystem::path& folder,
                                         std::string_view artifact_id, std::string_view refresh_id);
Status release_live_artifact_refresh_lock(const std::filesystem::path& folder);
Status update_live_artifact_refresh_status(std::string_view artifact_id, std::string_view status,
                                           std::string_view updated_at);

// Sets the keys both content writers own; the manifest must be an object.
Status apply_live_artifact_manifest_update(boost::json::value& manifest, std::string_view title,
                                           std::string_view status, std::string_view refresh_status,
                                           std::string_view document_format,
                                           const boost::json::value& sources,
                                           const boost::json::value& actions,
                                           const boost::json::value& provenance,
                                           const boost::json::value& metadata, std::string_view at);
// Rewrites "refreshes.jsonl" whole with one more compact line.
Status append_live_artifact_refresh_record(const std::filesystem::path& history,
                                           const boost::json::value& record);
// {"recentRefreshes": the newest 20 lines that parse, newest first, "refreshState": ...}.
Result<boost::json::value> read_live_artifact_refresh_summary(const std::filesystem::path& folder);

}  // namespace nuvra::domain::live_artifacts
