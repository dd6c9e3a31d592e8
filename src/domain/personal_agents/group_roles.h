// Recognising a team (the personal agent of purpose "group" behind a role id) and forwarding
// a turn's task from one team to another.
#pragma once

#include <string_view>

#include "domain/company/records.h"
#include "domain/personal_agents/job_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::personal_agents {

// The role when it loads as a personal agent whose purpose is "group"; every other outcome,
// whatever its cause, is "assistant_group_unavailable".
Result<company::CompanyRole> resolve_group_role(std::string_view role_id);

// "turnId" is the sending team's chat run in which the forward was decided.
struct AssistantGroupForwardInput {
  std::string from_group_id;
  std::string to_group_id;
  std::string turn_id;
  std::string message;
  friend bool operator==(const AssistantGroupForwardInput&,
                         const AssistantGroupForwardInput&) = default;
};
NUVRA_RECORD(AssistantGroupForwardInput, "AssistantGroupForwardInput",
             field("fromGroupId", &T::from_group_id), field("toGroupId", &T::to_group_id),
             field("turnId", &T::turn_id), field("message", &T::message),
             deny_unknown_fields())

// Queues the message as a job of the receiving team under "group-forward:" + turn id, so a
// repeat answers the first job; a turn that a forward started is never forwarded on.
Result<PersonalAgentJob> forward_to_assistant_group(const AssistantGroupForwardInput& input);

}  // namespace nuvra::domain::personal_agents
