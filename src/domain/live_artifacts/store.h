// The live artifact index and folders: the `live_artifacts`, `live_artifact_refresh_runs`,
// `live_artifact_versions` and `artifact_display_names` tables, where an artifact's folder
// lies, its manifest, create, load, list, pin and archive, and the artifact mutation lock
// that every change of one artifact takes first (a non-waiting exclusive file lock shared by
// every program on the data directory).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/project_workspace.h"
#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "storage/file_lock.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::live_artifacts {

// Adds the store's app.db steps to the process-wide list.
Status register_live_artifact_migrations();

// "state/artifact-mutations/<id>.lock"; "artifact_mutation_busy" when another holder has it
// (in this process or another), "artifact_mutation_lock_unavailable" when it cannot be opened.
Result<storage::FileLock> lock_artifact_mutations(std::string_view artifact_id);

// The named project's (or the default project's) workspace entry, its live root
// ("Artifacts/.nuvra/live") and one artifact's folder in it (the id appended unchanged).
Result<company::ProjectWorkspaceEntry> live_artifact_project_root(
    std::optional<std::string_view> project_id);
Result<std::filesystem::path> live_artifacts_root(std::optional<std::string_view> project_id);
Result<std::filesystem::path> live_artifact_folder(std::optional<std::string_view> project_id,
                                                   std::string_view artifact_id);

// Everything create writes, planned before the lock is taken.
struct LiveArtifactCreatePlan {
  LiveArtifactRecord record;
  std::filesystem::path folder;
  std::string template_text;
  std::string preview_text;
  boost::json::value data;
  boost::json::value provenance;
  boost::json::value manifest;
};

// The media job an artifact is created for, with the recovery lease its caller holds. Without an
// owner the creation still waits for nobody else to hold a live lease on the job.
struct MediaJobGuard {
  std::string media_job_id;
  std::optional<std::string> recovery_owner;
};

Result<LiveArtifactCreatePlan> prepare_live_artifact_create(const LiveArtifactCreateInput& input);
Result<LiveArtifactRecord> create_live_artifact(const LiveArtifactCreateInput& input,
                                                const std::optional<MediaJobGuard>& guard = {});
// The files and row of a planned artifact inside one transaction under the media job's lease
// ("media_job_operation_busy_or_stale" when another owner holds it, or the guard's is stale);
// the caller holds the artifact's mutation lock and has found no artifact with its id.
Result<LiveArtifactRecord> create_live_artifact_in_media_job_transaction(
    const MediaJobGuard& media_job, const LiveArtifactCreatePlan& plan);
Result<std::optional<LiveArtifactRecord>> load_live_artifact_record(std::string_view artifact_id);
Result<std::vector<LiveArtifactRecord>> list_live_artifacts(const LiveArtifactListQuery& query);
Result<std::optional<LiveArtifactRecord>> pin_live_artifact_project(
    const LiveArtifactPinProjectInput& input);
Result<std::optional<LiveArtifactRecord>> archive_live_artifact(std::string_view artifact_id);
Status move_live_artifact_folder(const std::filesystem::path& current,
                                 const std::filesystem::path& target);

// The folder's files in their order (manifest, template, data, provenance, preview, the
// standalone preview, refresh state, then a requested static site); the first failure ends it.
Status write_live_artifact_files(const LiveArtifactCreatePlan& plan);
// Inserts the complete row unless its id has one; whether it was inserted.
Result<bool> insert_reconciled_live_artifact(storage::Connection& connection,
                                             const LiveArtifactRecord& record);

// The manifest's "/document/format" when it is text.
std::optional<std::string> manifest_document_format(const boost::json::value& manifest);

// Replaces titles by their display titles (apply_artifact_display_titles).
Status apply_live_artifact_display_titles(std::vector<LiveArtifactRecord>& records);

}  // namespace nuvra::domain::live_artifacts
