// The audit of external writes: one operations audit event per stage of a guarded write
// (blocked, attempted, completed, failed), the approval policy of the write, and the
// "writeGuard" and "approvalPolicy" notes the executor adds to a guarded result. Only the
// input's key names and text length are recorded, never its values.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/operations/audit_log.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

// Appends the event of one stage; its id, or the append's error text.
Result<std::string> record_connection_write_audit(const records::ResolvedConnectionRoute& route,
                                                  const boost::json::value& input,
                                                  const boost::json::value& write_intent,
                                                  std::string_view stage,
                                                  operations::OperationsAuditLevel level,
                                                  const std::optional<std::string>& error);

boost::json::object connection_write_approval_policy(const records::ResolvedConnectionRoute& route,
                                                     const boost::json::value& write_intent);

// The event's payload (without the clock), as it is appended.
boost::json::object connection_write_audit_payload(const records::ResolvedConnectionRoute& route,
                                                   const boost::json::value& input,
                                                   const boost::json::value& write_intent,
                                                   std::string_view stage,
                                                   const std::optional<std::string>& error);

void fold_write_guard_into_result(ConnectorActionResult& result,
                                  const std::optional<std::string>& attempt_audit_id,
                                  const std::optional<std::string>& completed_audit_id,
                                  const std::optional<std::string>& audit_error,
                                  const boost::json::value& write_intent);

}  // namespace nuvra::domain::connectors::service
