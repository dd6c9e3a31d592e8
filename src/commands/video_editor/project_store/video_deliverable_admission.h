// Video deliverables are admitted with their delivery evidence: the render the details name is
// checked against the video project, the idempotency key follows the render, and the
// evidence review decides the quality report, the package and the deliverable's status.
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "domain/company/deliverables.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::project_store {

// True when revisionId, sequence and contentHash are the same JSON values in both; false
// without an evidence revision.
bool same_revision_identity(const std::optional<boost::json::value>& evidence_revision,
                            const boost::json::value& current_revision);

// The input unchanged unless it is a video project delivery; else the adjusted input or the
// first refusal ("video_project_delivery_metadata_invalid" and the evidence codes).
Result<domain::company::OpcCreateDeliverableCommandInput> admit_video_deliverable(
    domain::company::OpcCreateDeliverableCommandInput input);

}  // namespace nuvra::commands::video_editor::project_store
