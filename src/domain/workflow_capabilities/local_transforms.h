// The local capabilities that run without an outside service: the built-in pass-through
// transforms, the data transform (through the transform engine), the transform artifacts and
// the reviewed JavaScript transform in a sandboxed Node process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/workflow/workflow_services.h"
#include "domain/workflow_capabilities/capability_context.h"

namespace nuvra::domain::workflow_capabilities {

// The data transform engine lives with the expressions; the dispatcher reaches it through this.
class DataTransformEngine {
 public:
  virtual ~DataTransformEngine() = default;
  // The transform's output, or its failure text.
  virtual Result<boost::json::value> apply_data_transform(
      const boost::json::value& spec, const boost::json::value& input) const = 0;
};

// The engine of a process whose transform layer is not wired: every transform fails.
const DataTransformEngine& unwired_data_transform_engine();

bool is_local_passthrough_capability(std::string_view capability_id);

// {"capabilityId", "status": "succeeded", "result": ...} plus the input's other members.
Result<boost::json::value> local_passthrough_result(const workflow::WorkflowNode& node,
                                                    std::string_view capability_id,
                                                    const boost::json::value& input,
                                                    const DataTransformEngine& engine);

// Whether the node declares the artifact contract: an agent-step node through its contract id,
// a prepared personal brief for "personal_morning_brief", a data.transform node with a valid
// spec for "nuvra.data_transform.v1".
bool node_produces_artifact_contract(const workflow::WorkflowValidationServices& node_services,
                                     const workflow::WorkflowNode& node,
                                     std::string_view contract_id);

// The artifact record, or none when the node names no contract or the file cannot be written.
std::optional<boost::json::value> write_transform_artifact(const workflow::WorkflowNode& node,
                                                           std::string_view run_id,
                                                           const boost::json::value& output);

// "maxRuntimeMs" of a transform spec: 1..10000, 10000 when absent or not a non-negative integer.
std::uint32_t controlled_javascript_runtime_limit(const boost::json::value& spec);

// The Node program: the runtime payload's when present, else the one scripts/setup fetched,
// else "node" from the search path.
std::filesystem::path controlled_javascript_node();

struct LocalCapabilitySuccess {
  boost::json::value output;
  std::vector<boost::json::value> artifacts;
  std::string summary;
};

// The seven local capabilities, recorded on the context's capability run.
std::expected<LocalCapabilitySuccess, CapabilityStepError> run_controlled_javascript(
    const CapabilityCallContext& ctx, const DataTransformEngine& engine);

// The Node runner script and Luxon's text, embedded in the program.
std::string_view controlled_javascript_runner_script();
std::string_view luxon_library_text();

}  // namespace nuvra::domain::workflow_capabilities
