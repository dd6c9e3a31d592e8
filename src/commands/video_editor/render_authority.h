// Proof of what a revision-bound render produced: the worker measures its output again and
// writes one verification audit event holding the render authority record; delivery evidence
// later rebuilds that record, compares it with the event and measures the file once more.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/company_audit.h"
#include "domain/company/records.h"
#include "domain/video_records/render_job.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

using domain::video_records::VideoEditorRenderJobOutputValidation;
using domain::video_records::VideoEditorRenderJobRecord;
using domain::video_records::VideoEditorStartRenderJobInput;

inline constexpr std::string_view kRenderVerifiedEvent = "video.render.output.verified";
inline constexpr std::string_view kRenderWorkerActor = "nuvra.video.render.worker";

boost::json::value render_validation_json(const VideoEditorRenderJobOutputValidation& validation);
// The members two measurements of one file share (no time, digest or notes).
boost::json::value validation_summary_json(const VideoEditorRenderJobOutputValidation& validation);
// For any of "revisionId", "contentHash", "sequence": present on one side only, or unequal.
bool revision_fields_differ(const boost::json::value& a, const boost::json::value& b);

// The output validation of a request: a locked request, a named audio mix or a sounding clip
// requires an audio stream. A lock error is returned as it is.
Result<VideoEditorRenderJobOutputValidation> validate_request_output(
    const std::string& path, const VideoEditorStartRenderJobInput& request);
// The file digest, the validation, and the digest again; "video_render_output_changed_or_invalid"
// when it did not pass or changed meanwhile.
Result<std::pair<std::string, VideoEditorRenderJobOutputValidation>> measure_render_output(
    const domain::company::Project& project, const std::string& path,
    const VideoEditorStartRenderJobInput& request);

Status check_job_matches_request(const domain::company::Project& project,
                                 const VideoEditorRenderJobRecord& job,
                                 const VideoEditorStartRenderJobInput& request);
Result<boost::json::value> build_render_authority_record(
    const domain::company::Project& project, const VideoEditorRenderJobRecord& job,
    const VideoEditorStartRenderJobInput& request,
    const VideoEditorRenderJobOutputValidation& validation, const std::string& output_digest);
Result<std::vector<domain::company::AuditEvent>> list_render_verification_events(
    const domain::company::Project& project, std::string_view job_id);

// The worker's side, while the job still runs; an unlocked request succeeds at once.
Status verify_render_authority(std::string_view job_id,
                               const VideoEditorStartRenderJobInput& request,
                               const VideoEditorRenderJobOutputValidation& validation);
// The delivery evidence side: the file at `output_path` with `output_sha256` is the verified
// render of `current_revision` of the video project.
Status check_render_authority(const domain::company::Project& project,
                              std::string_view video_project_id,
                              const boost::json::value& current_revision, std::string_view job_id,
                              const std::string& output_path, std::string_view output_sha256);

}  // namespace nuvra::commands::video_editor
