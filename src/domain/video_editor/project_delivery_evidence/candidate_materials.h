// An accepted generated character video becomes project material: the video, the accepted
// derivative the review points to and every local input of the generation request are copied
// into the product project's workspace under content-addressed names and verified.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

// "Artifacts/character-candidates/<job>/<hex>.<ext>"; ext is the source's when it is at most 10
// ASCII letters and digits, else "bin".
std::string candidate_relative_path(std::string_view media_job_id, std::string_view hex,
                                    const std::filesystem::path& source);

// One source copied and verified: {"kind", "source", "uri", "projectRelativePath", "hash"}.
Result<boost::json::value> project_character_candidate_file(
    const project_store::ProjectWorkspace& workspace, std::string_view media_job_id,
    const std::filesystem::path& source, std::string_view kind);

// {"job", "assets", "acceptedDerivative"} for a job whose character review accepted it.
Result<boost::json::value> collect_character_candidate_materials(
    const project_store::ProjectWorkspace& workspace,
    const workflow_capabilities::MediaJobRecord& job, std::string_view artifact_id);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
