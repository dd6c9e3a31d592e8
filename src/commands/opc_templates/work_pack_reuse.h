// Promoting a completed, delivered Work Pack run to a reusable revision of its pack, after the
// user's explicit approved reuse review; a later instance names the revision as its source.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/deliverables.h"
#include "domain/company/work_pack_instances.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::opc_templates {

struct OpcWorkPackPromoteReusableCommandInput {
  std::string run_id;
  std::optional<boost::json::value> review_json;
  std::optional<std::string> review_status;
};
NUVRA_RECORD(OpcWorkPackPromoteReusableCommandInput, "OpcWorkPackPromoteReusableCommandInput",
             field("runId", &T::run_id), field("reviewJson", &T::review_json),
             field("reviewStatus", &T::review_status))

// The run's approved revision when it has one already; else a new one, its approval record
// written first.
// The tenant's live work-pack deliverable of that id with its source references, or none;
// "Failed to query Work Pack deliverable: " and the cause.
Result<std::optional<domain::company::Deliverable>> read_work_pack_deliverable(
    std::string_view tenant_id, std::string_view id);

Result<domain::company::WorkPackReusableRevision> promote_work_pack_reusable(
    const OpcWorkPackPromoteReusableCommandInput& input);

Status register_work_pack_reuse_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::opc_templates
