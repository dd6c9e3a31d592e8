// Accepted silent candidate evidence: one document proving that a rendered output is the
// silent, frame-exact render of the accepted character video of the current revision, written
// beside the revision; and the readback of a completed silent delivery that rebuilds it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::string_view kSilentCandidateProfile = "accepted_silent_candidate_v1";

// What the evidence needs of the render jobs, installed by the video editor's wiring. Until
// then the snapshot finds no job and the authority refuses.
struct SilentCandidateRenderServices {
  std::function<Result<boost::json::value>(std::string_view render_job_id)> render_job_snapshot;
  std::function<Status(const company::Project&, std::string_view video_project_id,
                       const boost::json::value& revision, std::string_view render_job_id,
                       const std::string& output_path, std::string_view output_digest)>
      verify_render_authority;
};
void install_silent_candidate_render_services(SilentCandidateRenderServices services);

// Writes nothing.
Result<boost::json::value> build_accepted_silent_candidate_evidence(
    const company::Project& project, std::string_view video_project_id,
    const boost::json::value& document, std::string_view render_job_id,
    const std::optional<std::string>& output_path);

// Builds, writes "accepted-candidate/<job>.json" and gives the four evidence references.
Result<std::vector<std::string>> produce_accepted_silent_candidate_evidence(
    const company::Project& project, std::string_view video_project_id,
    const boost::json::value& document, std::string_view render_job_id,
    const std::optional<std::string>& output_path);

// {"path", "readback"} for a completed silent delivery, written to the project's "deliveries".
Result<boost::json::value> read_silent_delivery(const company::Project& project,
                                                std::string_view deliverable_id);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
