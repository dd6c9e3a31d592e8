// A ready media job shown as a live artifact: a "live_media_board" of its one generated asset,
// created once per job and artifact id, under the job's recovery lease when one is held. The
// job row itself is never changed here.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::domain::live_artifacts {
struct LiveArtifactCreateInput;
struct LiveArtifactRecord;
}  // namespace nuvra::domain::live_artifacts

namespace nuvra::commands::capability_runtime {

struct MediaLiveProjectionInput {
  std::string artifact_id;
  std::string kind;
  std::string capability_id;
  std::string title;
  std::optional<std::string> run_id, role_id, project_id, provider_id, binding_id,
      execution_target_id, route_id;
  std::string created_at;
  boost::json::value preview;
  boost::json::value metadata;
  std::optional<boost::json::value> storage;
  // The job the board is made for: its creation waits for the job's recovery lease.
  std::optional<std::string> media_job_id;
};

// The board's only asset: its file, preview and size as the job's preview and storage give them.
boost::json::object media_live_board_item(const MediaLiveProjectionInput& input);
// The create input of the board of `input`.
domain::live_artifacts::LiveArtifactCreateInput media_live_board_create_input(
    const MediaLiveProjectionInput& input);

// Makes sure the board of the job's artifact id exists and belongs to the job: a board of
// another project or run is "media_recovery_artifact_owner_mismatch"; one already there is
// only checked (and, with a lease, the lease confirmed).
Status project_media_live_board(
    const MediaLiveProjectionInput& input,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease);

// The job must still own the artifact: its artifact, project and run ids equal the board's.
Status create_media_live_board_guarded(
    const domain::live_artifacts::LiveArtifactCreateInput& board,
    const domain::workflow_capabilities::MediaJobRecoveryLease& lease);
Status confirm_media_live_board_owner(
    const domain::live_artifacts::LiveArtifactRecord& found,
    const domain::workflow_capabilities::MediaJobRecoveryLease& lease);

// What the board of a ready job is made from; the title is the preview's text, else one by
// the job's kind.
MediaLiveProjectionInput ready_media_job_projection_input(
    const domain::workflow_capabilities::MediaJobRecord& job);
// Nothing for a job that is not ready; the board of a ready one.
Status project_ready_media_job(
    const domain::workflow_capabilities::MediaJobRecord& job,
    const std::optional<domain::workflow_capabilities::MediaJobRecoveryLease>& lease);

}  // namespace nuvra::commands::capability_runtime
