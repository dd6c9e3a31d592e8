// The artifact manifest of a Work Pack run: what the run produced, which artifact is its
// deliverable, how artifacts group into delivery sections, what was held back for review and
// the frozen inputs the run started from. Outputs bound to an artifact contract become files in
// their node's workspace on the way.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_runs.h"
#include "domain/workflow/run_records.h"

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kWorkPackManifestSchema = "nuvra.workpack_artifact_manifest.v1";

// Never fails: missing or ill-typed members take their defaults, and a contract output that
// cannot be written gives no contract artifact.
boost::json::object build_work_pack_artifact_manifest(
    const domain::company::WorkPackInstance& instance,
    const domain::company::WorkPackInstanceRun& run,
    const domain::workflow::WorkflowRunDetail& workflow_run,
    const std::optional<std::string>& deliverable_id,
    const std::optional<boost::json::value>& review);

bool manifest_has_artifacts(const boost::json::value& manifest);

// For the two native business packs only ("nuvra-campaign-pack", "nuvra-brief-runner"): the
// reusable summary a promotion keeps, schema "nuvra.native_business_reusable.v1", with the
// intake and previous brief of the run's start and one entry per manifest artifact.
std::optional<boost::json::value> build_native_business_reusable_summary(
    const domain::company::WorkPackInstance& instance,
    const domain::company::WorkPackInstanceRun& run, const boost::json::value& manifest,
    std::string_view review_status);

// True unless "/metadata/deliveryChecks" is an object holding a value other than "passed".
bool passes_delivery_checks(const boost::json::value& artifact);

}  // namespace nuvra::commands::opc_templates
