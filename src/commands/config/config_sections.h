// Repairs of the gateway section, the agent workspace, the gateway's extra skill folders and
// the model provider definitions of the configuration document. Each reports a change.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::commands::config {

// Backslashes become slashes and trailing slashes go; compared exactly afterwards.
std::string normalize_path_text(std::string_view path);

bool repair_gateway_section(boost::json::value& document);
bool rename_gemini_api_type(boost::json::value& document);
bool clean_model_provider_fields(boost::json::value& document);
bool repair_agent_workspace(boost::json::value& document);
bool prune_legacy_skill_dirs(boost::json::value& document);

}  // namespace nuvra::commands::config
