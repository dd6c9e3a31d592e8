// Opening a personal agent for its chat: the project refreshed, the role's workspace files
// written once, and everything the chat header and settings show; and a fresh conversation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/company/records.h"
#include "utils/error.h"

namespace nuvra::domain::personal_agents {

// Refused in read-only mode ("personal_agent.open"). No id opens the personal assistant,
// creating it with its own project the first time.
Result<boost::json::value> open_personal_agent(const std::optional<std::string>& role_id);

// A new "personal-agent:{role}:c:{32 hex}" becomes the current session; answers the opened
// agent. Refused in read-only mode ("personal_agent.new_conversation").
Result<boost::json::value> start_personal_agent_conversation(
    const std::optional<std::string>& role_id);

struct RoleWorkspaceFiles {
  std::vector<std::string> created;
  std::vector<std::string> existing;
};
// The instructions, heartbeat, tools and memory files of the role in the project's workspace;
// a file that exists is never rewritten.
Result<RoleWorkspaceFiles> ensure_role_workspace_files(std::string_view project_id,
                                                       const company::CompanyRole& role);

std::string render_role_tools_md(const company::CompanyRole& role, std::string_view company_name,
                                 std::string_view project_name);
std::string render_role_memory_md(const company::CompanyRole& role, std::string_view company_name,
                                  std::string_view project_name);

}  // namespace nuvra::domain::personal_agents
