// The "personalAgent" object of a company role's config_json: recognising a personal agent and
// reading its settings. Readers never fail: a missing or ill-typed key reads as its default.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace nuvra::domain::personal_agents {

// The object when config_json holds one under "personalAgent", else null.
const boost::json::object* personal_agent_object(const boost::json::value& config);
// "personal_assistant", "resident" or "group" exactly; empty for anything else.
std::string personal_agent_purpose(const boost::json::value& config);
// "full_access" only for that exact text; everything else asks.
std::string personal_agent_approval_mode(const boost::json::value& config);
// "host" or "vm", else null.
boost::json::value personal_agent_command_target(const boost::json::value& config);
// The boolean when the key holds one, else true.
bool memory_review_enabled(const boost::json::value& config);
bool practice_review_enabled(const boost::json::value& config);
bool practice_review_projects_enabled(const boost::json::value& config);
// "paused" holds an object.
bool is_personal_agent_paused(const boost::json::value& config);
// The "color" of "appearance" as stored, null when missing.
boost::json::value personal_agent_color(const boost::json::value& config);
// A string member of the object, or empty.
std::string personal_agent_text(const boost::json::value& config, std::string_view key);

}  // namespace nuvra::domain::personal_agents
