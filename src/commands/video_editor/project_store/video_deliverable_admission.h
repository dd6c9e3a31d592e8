// Video deliverables are admitted with their delivery evidence: the render the details name is
// checked against the video project, the idempotency key follows the render, and the
// evidence review decides the quality report, the package and the deliverable's status.
#pragma once

#include "domain/company/deliverables.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::project_store {

// The input unchanged unless it is a video project delivery; else the adjusted input or the
// first refusal ("video_project_delivery_metadata_invalid" and the evidence codes).
Result<domain::company::OpcCreateDeliverableCommandInput> admit_video_deliverable(
    domain::company::OpcCreateDeliverableCommandInput input);

}  // namespace nuvra::commands::video_editor::project_store
