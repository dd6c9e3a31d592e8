// What the user's other projects know about a question a personal agent is asked: the
// projects the user may use, ranked by the context memory entries the question finds in them.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::personal_agents {

inline constexpr std::size_t kRecallQueryMaxChars = 512;
inline constexpr std::size_t kRecallProjectCap = 1000;
inline constexpr std::size_t kRecallShown = 4;

// {"projects": the first four ranked candidates, "candidateCount", "omittedCount"}.
Result<boost::json::value> recall_personal_agent_projects(std::string_view project_id,
                                                          std::string_view role_id,
                                                          std::string_view query);

}  // namespace nuvra::commands::personal_agents
