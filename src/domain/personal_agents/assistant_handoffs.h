// Hand-offs between personal agents: one proposes work for another, the user confirms or
// declines, and a confirmed hand-off queues a job for the receiver. Stored as approval records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/approval_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::personal_agents {

struct AssistantHandoffProposeInput {
  std::optional<std::string> from_role_id;
  std::optional<std::string> to_role_id;
  std::string task;
  std::string why;
  std::optional<std::string> context;
  std::vector<std::string> links;
  friend bool operator==(const AssistantHandoffProposeInput&,
                         const AssistantHandoffProposeInput&) = default;
};
NUVRA_RECORD(AssistantHandoffProposeInput, "AssistantHandoffProposeInput",
             field("fromRoleId", &T::from_role_id).defaulted(),
             field("toRoleId", &T::to_role_id).defaulted(), field("task", &T::task),
             field("why", &T::why), field("context", &T::context).defaulted(),
             field("links", &T::links).defaulted(), deny_unknown_fields())

// Pending, unexpired hand-offs of the tenant, newest first.
Result<std::vector<company::ApprovalRecord>> list_pending_handoffs(storage::Connection& c,
                                                                   std::string_view tenant_id);
Result<boost::json::value> list_pending_handoff_views();
std::string build_handoff_prompt(const boost::json::value& handoff);

// Refused in read-only mode ("personal_agent.handoff_propose" / "personal_agent.handoff_decide").
Result<boost::json::value> propose_handoff(const AssistantHandoffProposeInput& input);
Result<boost::json::value> decide_handoff(std::string_view handoff_id, bool accept);

}  // namespace nuvra::domain::personal_agents
