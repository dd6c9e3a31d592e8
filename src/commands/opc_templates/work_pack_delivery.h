// A completed Work Pack run's Project Delivery (its contract artifacts copied into the project
// folder with an index) and its deliverable record, one per instance and workflow run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_runs.h"
#include "utils/error.h"

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kProjectDeliveryIndex = "delivery.nuvra.json";

// <workspace root>/Deliverables/work-pack/<run id>. Every file and the index go in through a
// temporary file and a rename, so a cut write never leaves half a delivery behind; a repeat
// rewrites the same files. Delivered artifacts gain `projectPath` in the manifest. The primary
// artifact's delivered path, if it was delivered.
Result<std::optional<std::string>> write_work_pack_project_delivery(
    const std::string& workspace_root, const domain::company::WorkPackInstanceRun& run,
    boost::json::value& manifest);

// The deliverable of the run: "work-pack-deliverable:" + run id unless the run names one; the
// same row again for the same instance and workflow run.
Result<std::string> record_work_pack_deliverable(std::string_view tenant_id,
                                                 std::string_view user_id,
                                                 const domain::company::WorkPackInstance& instance,
                                                 const domain::company::WorkPackInstanceRun& run,
                                                 const boost::json::value& manifest,
                                                 const std::optional<std::string>& delivery_path);

}  // namespace nuvra::commands::opc_templates
