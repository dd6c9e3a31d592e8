// Whether a Work Pack instance can be assigned or run, and if not why: blockers with a code, a
// message and what to do, gathered from the instance's readiness documents, the workflow draft's
// nodes and the connection projection. Nothing is stored here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/connectors/workflow_capability_projection.h"
#include "domain/company/work_pack_instances.h"
#include "domain/workflow/workflow_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::commands::opc_templates {

struct WorkPackReadinessBlocker {
  std::string code;
  std::string message;
  std::string severity = "error";
  std::optional<std::string> node_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> connection_instance_id;
  std::string resolution;
  friend bool operator==(const WorkPackReadinessBlocker&,
                         const WorkPackReadinessBlocker&) = default;
};
NUVRA_RECORD(WorkPackReadinessBlocker, "WorkPackReadinessBlocker", field("code", &T::code),
             field("nodeId", &T::node_id), field("providerId", &T::provider_id),
             field("connectionInstanceId", &T::connection_instance_id),
             field("message", &T::message), field("resolution", &T::resolution),
             field("severity", &T::severity))

struct WorkPackReadinessReport {
  std::int64_t schema_version = 1;
  std::string status;  // "ready", "blocked" or "waiting_approval"
  std::vector<WorkPackReadinessBlocker> blockers;
  std::optional<boost::json::value> readiness_projection;
  friend bool operator==(const WorkPackReadinessReport&, const WorkPackReadinessReport&) = default;
};
NUVRA_RECORD(WorkPackReadinessReport, "WorkPackReadinessReport",
             field("schemaVersion", &T::schema_version), field("status", &T::status),
             field("blockers", &T::blockers),
             field("readinessProjection", &T::readiness_projection).omit_if_none())

// What the user should do about a blocker of that code (exact match).
std::string readiness_blocker_resolution(std::string_view code);

// Appends a plain error blocker unless one of the same code is already listed.
void add_readiness_blocker(std::vector<WorkPackReadinessBlocker>& blockers, std::string_view code,
                           std::string_view message);

// Adds the blockers a readiness document reports: entries of "blockers" arrays, gap flags,
// a runtime without an executable subset, and the known gap texts anywhere inside it.
void collect_readiness_blockers(const boost::json::value& document,
                                std::vector<WorkPackReadinessBlocker>& blockers);

// True when some "<path>=<value>" line of the value, lower-cased, holds both the word and one
// of the gap words ("blocked", "failed", "missing", "disconnected", "unsupported", "needs_").
bool json_mentions_gap(const boost::json::value& value, std::string_view word);

// The prepared private brief of the personal Gmail follow-up pack, checked against the current
// assignment. The personal delegation store installs the real check; until it does every
// check fails, so the pack reads as blocked rather than as ready on a check never made.
using PreparedPersonalDelegationCheck =
    std::function<Status(storage::Connection&, const domain::company::WorkPackInstance&,
                         const std::optional<domain::workflow::WorkflowDefinitionDraft>&)>;
void install_prepared_personal_delegation_check(PreparedPersonalDelegationCheck check);
Status check_prepared_personal_delegation(
    storage::Connection& c, const domain::company::WorkPackInstance& instance,
    const std::optional<domain::workflow::WorkflowDefinitionDraft>& draft);
// The same on a connection of its own; the database's open error passes through.
Status check_prepared_personal_delegation_in_db(
    const domain::company::WorkPackInstance& instance,
    const std::optional<domain::workflow::WorkflowDefinitionDraft>& draft);

// Never fails. `capabilities` is the workflow capability projection (none when it could not be
// built); `readiness_projection` is copied into the report as it is.
WorkPackReadinessReport evaluate_work_pack_readiness(
    const domain::company::WorkPackInstance& instance,
    const std::optional<domain::workflow::WorkflowDefinitionDraft>& draft,
    const std::optional<boost::json::value>& extra_readiness,
    const std::optional<std::vector<connectors::ConnectionWorkflowCapability>>& capabilities,
    const std::optional<boost::json::value>& readiness_projection);

struct OpcWorkPackInstanceReadinessCheckInput {
  std::string instance_id;
  std::optional<domain::workflow::WorkflowDefinitionDraft> workflow_draft;
  std::optional<boost::json::value> readiness_json;
};
NUVRA_RECORD(OpcWorkPackInstanceReadinessCheckInput, "OpcWorkPackInstanceReadinessCheckInput",
             field("instanceId", &T::instance_id), field("workflowDraft", &T::workflow_draft),
             field("readinessJson", &T::readiness_json))

// The readiness of a stored instance against the given draft and facts, with the connection
// projection of the moment (checked without it when it cannot be built). Writes nothing.
Result<WorkPackReadinessReport> check_work_pack_instance_readiness(
    const OpcWorkPackInstanceReadinessCheckInput& input);

// The same check for an instance as a change would leave it, with the draft that change holds.
WorkPackReadinessReport check_changed_work_pack_readiness(
    const domain::company::WorkPackInstance& instance,
    const domain::workflow::WorkflowDefinitionDraft& draft);

}  // namespace nuvra::commands::opc_templates
