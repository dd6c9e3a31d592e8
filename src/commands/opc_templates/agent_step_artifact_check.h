// Whether an agent-step artifact document is really the output of a node's latest completed
// assistant step, before the files it points to count as that node's registered output.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::opc_templates {

inline constexpr std::string_view kAgentStepArtifactSchema = "nuvra.agent_step_artifact.v1";

// False at the first check that fails: the schema, the contract, the provenance's node and run,
// the chat run of the node's latest completed step, a non-empty regular file at localPath, and
// for the result artifact (id "<node id>:<contract id>", as the step writes it, or
// "<run id>:<contract id>") a file holding exactly the step's result text. An error only when the
// database or the step row cannot be read, or the result artifact's file cannot be read as UTF-8.
Result<bool> verify_agent_step_artifact(std::string_view workflow_run_id,
                                        std::string_view node_id,
                                        const boost::json::value& document,
                                        std::string_view artifact_contract_id);

}  // namespace nuvra::commands::opc_templates
