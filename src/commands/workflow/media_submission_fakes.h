// Test support for stand-ins of the media pipeline: the job row and the pending artifact
// record a submission answers with.
#pragma once

#include <string>
#include <utility>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/media_jobs.h"

namespace nuvra::commands::workflow::media_fakes {

// Job "job-<n>" (pending) and artifact "artifact-<n>" pointing at it.
inline std::pair<domain::workflow_capabilities::MediaJobRecord,
                 domain::workflow_capabilities::MediaArtifactRecord>
pending_media_submission(const domain::workflow_capabilities::MediaGenerationRequest& request,
                         int n) {
  domain::workflow_capabilities::MediaJobRecord job;
  job.id = "job-" + std::to_string(n);
  job.capability_id = request.capability_id;
  job.kind = "image";
  job.status = "pending";
  job.display_state = "running";
  job.prompt = request.prompt;
  job.run_id = request.run_id;
  job.project_id = request.project_id;
  job.artifact_id = "artifact-" + std::to_string(n);
  domain::workflow_capabilities::MediaArtifactRecord a;
  a.id = *job.artifact_id;
  a.kind = "image";
  a.capability_id = request.capability_id;
  a.status = "pending";
  a.display_state = "running";
  a.preview.mode = "image";
  a.preview.media_type = "image/png";
  a.preview.title = request.prompt;
  a.provenance.run_id = request.run_id;
  a.provenance.project_id = request.project_id;
  a.provenance.capability_id = request.capability_id;
  a.created_at = "t";
  a.metadata = boost::json::object{{"mediaJobId", job.id}};
  return {std::move(job), std::move(a)};
}

}  // namespace nuvra::commands::workflow::media_fakes
