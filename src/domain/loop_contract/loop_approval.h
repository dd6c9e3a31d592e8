// The check of a pre-approved loop send: the binding a scheduled run carries against the
// approval record it names, the resolved connection route and the current time. The scheduled
// channel delivery asks it before sending, and the connection action executor again before
// dispatching, so a binding is never trusted on the caller's word.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/loop_contract/loop_contract.h"
#include "utils/time.h"

namespace nuvra::domain::loop_contract {

// What the check reads of an approval record.
struct ApprovalRecordView {
  std::string id;
  std::string status;
  std::optional<std::string> expires_at;
  boost::json::value payload = boost::json::object();
  std::string trigger_kind;
  std::optional<std::string> project_id;
  std::string scope_kind;
  std::string scope_id;
};

// The channel or Slack summary operation with its own idempotency key form.
bool is_valid_channel_approval_binding(const LoopExternalWriteApprovalBinding& binding);

bool grant_scope_matches_binding(const LoopExternalWriteApprovalBinding& binding,
                                 const connectors::records::ResolvedConnectionRoute& route);
bool approval_scope_matches_binding(const LoopExternalWriteApprovalBinding& binding,
                                    const ApprovalRecordView& approval);

// None when approved, else the first failing rule's code: "loop_approval_missing",
// "loop_approval_not_approved", "loop_approval_expired", "loop_approval_payload_mismatch",
// "loop_operation_mismatch", "loop_grant_mismatch", "loop_resource_mismatch" or
// "loop_capability_mismatch". Only "message.send" can be pre-approved.
std::optional<std::string> check_loop_approval(
    const std::optional<LoopExternalWriteApprovalBinding>& binding,
    const std::optional<ApprovalRecordView>& approval,
    const connectors::records::ResolvedConnectionRoute& route, Timestamp now);

}  // namespace nuvra::domain::loop_contract
