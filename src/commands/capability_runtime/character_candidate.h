// A media job's video prepared as a character candidate: exactly one video stream, 1 to 60
// frames per second, at most a minute long, the first asset annotated with its frame rate,
// duration and size; refused when the job changed while its file was probed.
#pragma once

#include <functional>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/shared_helpers/video_media.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime {

// The candidate document of a job, built by the video editor's candidate step; its "assets"
// list begins with the clip, whose file location is its "uri".
using CharacterCandidateBuilder =
    std::function<Result<boost::json::value>(const domain::workflow_capabilities::MediaJobRecord&)>;

// Adds "fps" (3 decimals), "durationMs", "width" and "height" to the first asset, or fails with
// the format's code. Pure.
Status annotate_character_candidate(boost::json::value& candidate,
                                    const domain::shared_helpers::ProbedMedia& probe);

// The whole body after the project is loaded: the job read, the document built, the clip
// probed and checked, the job read again. Errors are the "character_candidate_*" codes.
Result<boost::json::value> prepare_character_candidate(std::string_view job_id,
                                                       const CharacterCandidateBuilder& build);

// The whole body: the project loaded by id, then the above with the candidate materials of the
// artifact being imported from the job.
Result<boost::json::value> prepare_character_candidate(std::string_view project_id,
                                                       std::string_view job_id,
                                                       std::string_view artifact_id);

// video_editor_prepare_character_candidate.
Status register_character_candidate_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::capability_runtime
