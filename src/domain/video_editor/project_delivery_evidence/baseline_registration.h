// Baselines: earlier renders delivered as company deliverables and registered, so later renders
// are compared against them. The check that a registration still agrees with its deliverable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/deliverables.h"
#include "domain/company/records.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

// What a checked baseline gives its callers.
struct BaselineRegistrationRecord {
  std::string deliverable_ref;
  std::string render_ref;
  boost::json::value revision;
  std::string output_digest;
};

// Exactly one source reference of `kind`, and it names `id`.
bool names_source_once(const std::vector<company::DeliverableSourceRef>& refs,
                       std::string_view kind, std::string_view id);

// The revision a video delivery's metadata records for a render of `render_status`; else
// "video_project_delivery_metadata_invalid".
Result<boost::json::value> video_delivery_render_evidence(const boost::json::value& metadata,
                                                          std::string_view render_status);

Result<BaselineRegistrationRecord> check_baseline_deliverable_registration(
    const company::Project& project, std::string_view video_project_id,
    std::string_view revision_id, std::string_view render_job_id,
    const BaselineRegistration& registration,
    const std::vector<company::Deliverable>& deliverables);

// Gate, registration file (absent: "video_project_baseline_registration_missing"), its
// deliverable from the company store, then the check above.
Result<BaselineRegistrationRecord> find_baseline_registration(const company::Project& project,
                                                              std::string_view video_project_id,
                                                              std::string_view revision_id,
                                                              std::string_view render_job_id);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
