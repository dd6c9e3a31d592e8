// Which of the artifacts a finished workflow run reports can be trusted as evidence: those of a
// contract the definition declares, checked against the run itself rather than against what the
// run says about them (an agent step through its recorded chat run, the morning brief through
// its live document, a data transform recomputed from the run's own input).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_services.h"
#include "utils/error.h"

namespace nuvra::commands::opc_templates {

struct VerifiedArtifactServices {
  const domain::workflow::WorkflowValidationServices* node_services = nullptr;
  // The node's input as the run's own input renders it now.
  std::function<Result<boost::json::value>(const domain::workflow::WorkflowNode&,
                                           const domain::workflow::WorkflowRunDetail&)>
      recompute_node_input;
  // The capability run again, locally, on that input.
  std::function<Result<boost::json::value>(const domain::workflow::WorkflowNode&,
                                           std::string_view capability_id,
                                           const boost::json::value& input)>
      run_local_capability;
  std::function<Result<bool>(const domain::workflow::WorkflowRunDetail&, std::string_view node_id,
                             const boost::json::value& artifact)>
      verify_personal_brief_artifact;
  std::function<Result<bool>(std::string_view run_id, std::string_view node_id,
                             const boost::json::value& artifact, std::string_view contract_id)>
      verify_agent_step_artifact;
  std::function<std::expected<std::string, std::string>(
      std::string_view run_id, std::string_view node_id, std::string_view path)>
      read_canonical_workflow_artifact;
};

// This program's: the installed workflow engine's input rendering and validation services, the
// data transform engine, the brief's live document check and the agent-step store.
VerifiedArtifactServices program_verified_artifact_services();

// (contract id, canonical file path) of each verified artifact, in node-run and artifact order;
// an artifact that cannot be checked is left out, never reported.
std::vector<std::pair<std::string, std::filesystem::path>> collect_verified_workflow_artifacts(
    const domain::workflow::WorkflowRunDetail& detail,
    const VerifiedArtifactServices& services = program_verified_artifact_services());

}  // namespace nuvra::commands::opc_templates
