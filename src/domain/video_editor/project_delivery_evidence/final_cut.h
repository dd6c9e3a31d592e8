// Final cuts: the render of a video project that became a baseline deliverable, checked end to
// end against its speech and integrity evidence, the company approval that names it and the
// baseline registration it came from.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "domain/video_editor/project_delivery_evidence/baseline_registration.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::string_view kFinalCutProfile = "final_cut_integrity_v1";

// The seven-member binding an approval's payload must carry under "finalCut".
boost::json::value final_cut_binding(const company::Project& project,
                                     const boost::json::value& document,
                                     std::string_view render_job_id, std::string_view output_digest);

// Nothing, the store's text when the record cannot be read, else
// "video_final_cut_approval_binding_invalid".
Status check_final_cut_approval(const company::Project& project, const boost::json::value& document,
                                std::string_view render_job_id, std::string_view output_digest,
                                std::string_view approval_id);

// What a baseline deliverable's assembly bundle carries.
struct BaselineBundle {
  BaselineRegistration registration;
  boost::json::value project_document;
};
boost::json::value to_json_value(const BaselineBundle& bundle);

// The bundle of the one matching deliverable, read through the registration platform.
Result<BaselineBundle> read_video_project_baseline_bundle(
    const company::Project& project, std::string_view deliverable_id,
    const std::vector<company::Deliverable>& deliverables);

struct BaselineBinding {
  BaselineRegistrationRecord record;
  std::filesystem::path output_path;
  boost::json::value project_document;
};

Result<BaselineBinding> bind_final_cut_baseline_deliverable(const company::Project& project,
                                                            std::string_view video_project_id,
                                                            std::string_view render_job_id,
                                                            std::string_view deliverable_id);

Result<boost::json::value> read_final_cut_producer_evidence(
    const company::Project& project, const std::filesystem::path& revision_dir,
    std::string_view render_job_id, std::string_view video_project_id,
    const boost::json::value& document, std::string_view output_digest,
    std::string_view kind_folder, std::string_view schema);

// Baseline render, baseline deliverable, speech evidence, integrity evidence and
// "approval-record:<id>".
Result<std::vector<std::string>> produce_final_cut_evidence(
    const company::Project& project, std::string_view video_project_id,
    const boost::json::value& document, std::string_view render_job_id,
    const std::optional<std::string>& output_path);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
