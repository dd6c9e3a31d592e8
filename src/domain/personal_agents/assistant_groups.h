// Assistant groups: a "group" personal agent standing for the group chat of two to six of the
// user's assistants in one project, one of them the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/company/personal_agent_inputs.h"
#include "utils/error.h"

namespace nuvra::domain::personal_agents {

// "teal", "blue", "violet", "pink", "orange", "green", "red", "slate", "berry", "ocean",
// "butter", exactly.
bool is_assistant_color(std::string_view color);

// A trimmed name of 1 to 40 characters; 2 to 6 trimmed, distinct, non-blank members; the
// trimmed host among them. "assistant_group_invalid_input" otherwise.
Status validate_group_shape(std::string_view name, const std::vector<std::string>& member_ids,
                            std::string_view host_id);

// "memberRoleIds", "hostRoleId", "ledgerId", "lanes", "mailboxInstanceId" of the stored group.
boost::json::value build_group_summary(const boost::json::value& config);

// Refused in read-only mode ("personal_agent.group_create"); answers the opened group.
Result<boost::json::value> create_assistant_group(const company::AssistantGroupCreateInput& input);

}  // namespace nuvra::domain::personal_agents
