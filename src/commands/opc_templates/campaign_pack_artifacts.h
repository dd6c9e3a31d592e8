// The native business artifacts of the "nuvra-campaign-pack" Work Pack: the campaign brief,
// offer matrix, audience map, channel plan, creative variants and launch checklist, and with a
// metrics input the metrics sheet, review report and next-round plan; each from the model's
// structured answer when it holds one and from the intake otherwise.
#pragma once

#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/workflow/run_records.h"

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kCampaignPackWorkPackId = "nuvra-campaign-pack";

// Six entries, or nine when the intake's metrics input is not blank; every document and entry
// names the snapshot's previous brief when it is an object. Never fails.
std::vector<boost::json::object> build_campaign_pack_artifacts(
    const domain::company::WorkPackInstance& instance,
    const domain::workflow::WorkflowRunDetail& detail);

}  // namespace nuvra::commands::opc_templates
