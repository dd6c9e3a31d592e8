// What a terminal connection action is known to have done: the completion signal an executor
// may leave in its result, and the completion evidence every terminal result gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::service {

struct ConnectionCompletionSignalV1 {
  std::uint32_t schema_version = 1;
  std::string method;
  std::string status;
  std::vector<std::string> evidence_refs;
  std::vector<std::string> remote_refs;
  std::string summary;
  std::optional<std::string> checked_at;
};
NUVRA_RECORD(ConnectionCompletionSignalV1, "ConnectionCompletionSignalV1",
             field("schemaVersion", &T::schema_version).required(),
             field("method", &T::method).required(), field("status", &T::status).required(),
             field("evidenceRefs", &T::evidence_refs).required(),
             field("remoteRefs", &T::remote_refs).required(),
             field("summary", &T::summary).required(), field("checkedAt", &T::checked_at),
             deny_unknown_fields())

struct ActionCompletionTargetV1 {
  std::optional<std::string> connector_id;
  std::optional<std::string> instance_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> grant_id;
};
NUVRA_RECORD(ActionCompletionTargetV1, "ActionCompletionTargetV1",
             field("connectorId", &T::connector_id), field("instanceId", &T::instance_id),
             field("resourceId", &T::resource_id), field("grantId", &T::grant_id),
             deny_unknown_fields())

struct ActionCompletionVerificationV1 {
  std::string method;
  std::string status;
  std::vector<std::string> evidence_refs;
  std::optional<std::string> checked_at;
};
NUVRA_RECORD(ActionCompletionVerificationV1, "ActionCompletionVerificationV1",
             field("method", &T::method).required(), field("status", &T::status).required(),
             field("evidenceRefs", &T::evidence_refs).required(),
             field("checkedAt", &T::checked_at), deny_unknown_fields())

struct ActionCompletionEvidenceV1 {
  std::uint32_t schema_version = 1;
  std::string action_id;
  std::string route_kind;
  std::string route_ref;
  std::string invocation_ref;
  ActionCompletionTargetV1 target;
  std::string completion_state;
  ActionCompletionVerificationV1 verification;
  std::vector<std::string> remote_refs;
  std::string summary;
};
NUVRA_RECORD(ActionCompletionEvidenceV1, "ActionCompletionEvidenceV1",
             field("schemaVersion", &T::schema_version).required(),
             field("actionId", &T::action_id).required(),
             field("routeKind", &T::route_kind).required(),
             field("routeRef", &T::route_ref).required(),
             field("invocationRef", &T::invocation_ref).required(),
             field("target", &T::target).required(),
             field("completionState", &T::completion_state).required(),
             field("verification", &T::verification).required(),
             field("remoteRefs", &T::remote_refs).required(),
             field("summary", &T::summary).required(), deny_unknown_fields())

// The accepted signal under detailJson "nuvraCompletionSignal", or none when absent, unreadable
// or breaking a rule.
std::optional<ConnectionCompletionSignalV1> read_completion_signal(
    const ConnectorActionResult& result);

// The runner's own signal for a dispatch whose outside effect is unknown.
boost::json::value unknown_outcome_signal_json();

ActionCompletionEvidenceV1 build_action_completion_evidence(const ConnectorActionResult& result,
                                                            std::string_view invocation_id);
bool is_valid_completion_evidence(const ActionCompletionEvidenceV1& evidence);
// The record when it reads and satisfies every rule; none otherwise.
std::optional<ActionCompletionEvidenceV1> read_completion_evidence(const boost::json::value& value);

}  // namespace nuvra::domain::connectors::service
