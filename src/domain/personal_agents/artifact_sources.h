// Where the interface looks for each personal agent's artifacts: its project and its most
// recently active chat sessions. Reads only.
#pragma once

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::personal_agents {

// One {"roleId", "projectId", "sessionIds"} per personal agent with a project; at most eight
// sessions each, newest first, the default session alone when it has none.
Result<boost::json::value> assistant_artifact_sources();

}  // namespace nuvra::domain::personal_agents
