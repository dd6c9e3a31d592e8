// The gates in front of an external write: the loop approval binding of a pre-approved
// scheduled send, the write intent the caller must give, and the approval it must carry. The
// gates only read the input and the route; the executor writes the audit events.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

// A loop binding that passed its check.
struct LoopApprovalVerdict {
  std::string approval_record_id;
};

// None when the input carries no "/writeIntent/loopApprovalV1"; else the binding checked
// against the approval record it names (app.db), the route and the current time: the passed
// binding, or the first failing rule's code as the error text.
Result<std::optional<LoopApprovalVerdict>> check_loop_approval_binding(
    const records::ResolvedConnectionRoute& route, const boost::json::value& input);

// The normalised write intent: {"confirmed", "riskAccepted", "reason", "source",
// "confirmationId", "approval": {"status", "approvalId"}}, or the refusal text.
Result<boost::json::object> read_write_intent(const boost::json::value& input);

// A source of at least 16 characters that begins with "app-connections-" and ends with
// "-smoke".
bool is_app_connections_smoke_source(std::string_view source);

// No gate (null) for a capability that changes nothing outside; the approval evidence (the
// normalised write intent with "approvalGate") for an allowed write; the refusal text.
Result<boost::json::value> require_external_write_approval(
    const records::ResolvedConnectionRoute& route, const boost::json::value& input,
    const std::optional<LoopApprovalVerdict>& loop);

// The gate record audited with a "blocked" event.
boost::json::object build_blocked_approval_gate(const records::ResolvedConnectionRoute& route,
                                                const boost::json::object& write_intent,
                                                std::string_view refusal);

}  // namespace nuvra::domain::connectors::service
