// External writes are done only when the outside side confirms them: the completion evidence a
// connector attaches to its result, the effect summary of a confirmed write, and the two
// decisions asked of every connection action result (did it complete, is the write proven).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow_capabilities/capability_context.h"

namespace nuvra::domain::workflow_capabilities {

struct ActionCompletionEvidence {
  std::int64_t schema_version = 0;
  std::string action_id;
  std::string route_kind;
  std::string route_ref;
  std::string invocation_ref;
  std::optional<std::string> connector_id, instance_id, resource_id, grant_id;
  std::string completion_state;
  std::string verification_method;
  std::string verification_status;
  std::vector<std::string> evidence_refs;
  std::optional<std::string> checked_at;
  std::vector<std::string> remote_refs;
  std::string summary;
  boost::json::value raw;  // the evidence as the connector wrote it
};

// What the connection action runner returns for one action.
struct ConnectionActionOutcome {
  std::string action_id;
  std::optional<std::string> connector_id, connection_instance_id, resource_id, grant_id;
  boost::json::value result;
};

bool is_valid_completion_evidence(const ActionCompletionEvidence& evidence);
// The record as written (no validity check); none when a field has the wrong shape.
std::optional<ActionCompletionEvidence> read_completion_evidence(const boost::json::value& raw);
// The "nuvraCompletionEvidence" of a provider result when it reads and is valid.
std::optional<ActionCompletionEvidence> completion_evidence_of_result(
    const boost::json::value& result);
std::optional<boost::json::value> external_effect_summary(const ConnectionActionOutcome& outcome);

bool is_write_status_complete(std::string_view status, std::string_view action_id,
                              bool external_write);
// The evidence (or none for a read without it), or the completion error.
std::expected<std::optional<ActionCompletionEvidence>, CapabilityStepError> check_action_completion(
    const boost::json::value& result, bool external_write);

// Whether running the capability writes, sends or acts outside: ids ending ".write" and a
// fixed list of acting ones; exact, case-sensitive, untrimmed.
bool is_effectful_capability(std::string_view capability_id);

// {"actionId", "writeOperation": true} for "delivery.publish" and for an app connection's
// effectful write; null otherwise.
boost::json::value external_action_descriptor(const workflow::WorkflowNode& node);

// The external reference proving a succeeded node's outside effect: an HTTP write's confirmed
// receipt, a confirmed connection action, or a channel operation's audit reference. None when
// the proof is missing or does not match the node.
std::optional<std::string> step_completion_evidence(const workflow::WorkflowNode& node,
                                                    const boost::json::value& output);

}  // namespace nuvra::domain::workflow_capabilities
