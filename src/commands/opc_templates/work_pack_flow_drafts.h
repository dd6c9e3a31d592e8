// What a Work Pack's flows say about its data-transform steps, without their data: the summary
// a reusable revision keeps of them.
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_runs.h"

namespace nuvra::commands::opc_templates {

// {"redaction":"summary_only","schemaVersion":"nuvra.data_transform_reusable_summary.v1",
// "sourceInstanceId","sourceRunId","transformCount","transforms","workPackId","workflowRunId"}:
// one entry per data-transform node of every flow, its texts redacted, never its values, field
// list or field map. None when the document has no such node.
std::optional<boost::json::value> data_transform_reusable_summary(
    const domain::company::WorkPackInstance& instance,
    const domain::company::WorkPackInstanceRun& run, const boost::json::value& work_pack);

}  // namespace nuvra::commands::opc_templates
