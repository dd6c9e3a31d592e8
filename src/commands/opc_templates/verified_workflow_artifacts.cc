/*
 * Filters the artifacts of a workflow run down to those whose content or origin can be confirmed.
 * The collector first gathers the contracts the definition's nodes can deliver, then walks the
 * node runs and hands each candidate to one of three checks: agent step, morning brief or
 * recomputed data transform. The checks reach the engine, the stores and the capabilities through
 * the function members of the services struct, so a caller can replace them. A check that answers
 * no and one that fails have the same effect: the artifact is left out and the walk goes on.
 */
#include "commands/opc_templates/verified_workflow_artifacts.h"

#include "commands/opc_templates/agent_step_artifact_check.h"

#include <optional>
#include <system_error>
#include <unordered_set>

#include <boost/json.hpp>

#include "commands/workflow/personal_brief_execution.h"
#include "domain/workflow/agent_step_store.h"
#include "domain/workflow/node_predicates.h"
#include "domain/workflow/node_workspace_files.h"
#include "domain/workflow/workflow_runner.h"
#include "domain/workflow_capabilities/local_transforms.h"
#include "domain/workflow_expressions/data_transform.h"
#include "storage/app_database.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wf = domain::workflow;
namespace caps = domain::workflow_capabilities;

constexpr std::string_view kBriefContract = "personal_morning_brief";
constexpr std::string_view kTransformContract = "nuvra.data_transform.v1";
constexpr std::string_view kTransformArtifactSchema = "nuvra.data_transform_artifact.v1";
constexpr std::string_view kTransformCapability = "data.transform";

// The first member of `keys` that holds a string.
std::optional<std::string> first_string(const bj::value& v,
                                        std::initializer_list<std::string_view> keys) {
  // A key holding something other than a string is skipped and the next key is tried; a blank
  // string still counts as found.
  const bj::object* o = v.if_object();
  if (!o) return std::nullopt;
  for (std::string_view k : keys) {
    const bj::value* m = o->if_contains(k);
    if (m && m->is_string()) return std::string(m->get_string());
  }
  return std::nullopt;
}

// Both the transform check and the collector take the path from here, so the file that was
// compared is the file that is reported. Changing the key order in one place alone would break
// that.
std::optional<std::string> artifact_path(const bj::value& artifact) {
  return first_string(artifact, {"localPath", "absolutePath", "path"});
}

bool text_at(const bj::value& v, std::string_view pointer, std::string_view want) {
  // The error code overload makes a missing member a plain mismatch instead of an exception. The
  // comparison is exact, without trimming.
  boost::system::error_code ec;
  const bj::value* m = v.find_pointer(pointer, ec);
  return m && m->is_string() && m->get_string() == want;
}

// The member under `key`, else under `fallback`, when either is there.
const bj::value* member_or(const bj::value& v, std::string_view key, std::string_view fallback) {
  const bj::object* o = v.if_object();
  if (!o) return nullptr;
  // Presence decides, not type: a null under `key` hides a good value under `fallback`.
  const bj::value* m = o->if_contains(key);
  return m ? m : o->if_contains(fallback);
}

bool has_upstream(const wf::WorkflowDefinition& d, std::string_view node_id) {
  for (const wf::WorkflowEdge& e : d.edges) {
    if (e.to_node_id == node_id) return true;
  }
  return false;
}

// Contracts that some node both names in its metadata and is able to produce. The set does not
// remember which node declared a contract, so verify_artifact repeats the conditions for the node
// that reported the artifact.
std::unordered_set<std::string> declared_contracts(const wf::WorkflowDefinition& d,
                                                   const wf::WorkflowValidationServices& services) {
  std::unordered_set<std::string> out;
  for (const wf::WorkflowNode& node : d.nodes) {
    // The single id and the list are both read; an id given in both ends up once in the set.
    std::vector<std::string> ids;
    if (const bj::value* one = member_or(node.metadata, "artifactContractId",
                                         "artifact_contract_id");
        one && one->is_string()) {
      std::string id(trim(one->get_string()));
      if (!id.empty()) ids.push_back(std::move(id));
    }
    if (const bj::value* many = member_or(node.metadata, "artifactContractIds",
                                          "artifact_contract_ids");
        many && many->is_array()) {
      for (const bj::value& v : many->get_array()) {
        if (!v.is_string()) continue;
        std::string id(trim(v.get_string()));
        if (!id.empty()) ids.push_back(std::move(id));
      }
    }
    const bool agent_step = wf::node_requires_agent_step(services, node);
    for (std::string& id : ids) {
      if (!caps::node_produces_artifact_contract(services, node, id)) continue;
      // Nodes other than agent steps count only without an incoming edge, matching the refusal in
      // verify_artifact.
      if (agent_step || !has_upstream(d, node.id)) out.insert(std::move(id));
    }
  }
  return out;
}

// The data transform artifact, recomputed from the run's own input and compared with its file.
Result<bool> verify_transform_artifact(const wf::WorkflowRunDetail& detail,
                                       const wf::WorkflowNode& node, const bj::value& artifact,
                                       const VerifiedArtifactServices& services) {
  // Cheap checks of the artifact's own labels come before the input is rendered or a file is read.
  // The node id must match, so an artifact made by another node is refused here.
  if (!artifact.is_object() || !text_at(artifact, "/schemaVersion", kTransformArtifactSchema) ||
      !text_at(artifact, "/metadata/capabilityId", kTransformCapability) ||
      !text_at(artifact, "/provenance/nodeId", node.id)) {
    return false;
  }
  const std::optional<std::string> path = artifact_path(artifact);
  if (!path) return false;
  // The first run of this node supplies the recorded input; later runs of the same node are not
  // consulted.
  const wf::WorkflowRunNode* first = nullptr;
  for (const wf::WorkflowRunNode& n : detail.node_runs) {
    if (n.node_id == node.id) {
      first = &n;
      break;
    }
  }
  if (!first) return false;
  auto input = services.recompute_node_input(node, detail);
  if (!input) return fail("recompute registered Workflow input: {}", input.error().text());
  // The recorded input must equal what the run renders now. Without this, a changed record could
  // go unnoticed, because the recomputation below uses the fresh input.
  if (*input != first->input_resolved) return false;
  // The reader is given the run and node ids along with the path, so it can tie the file to this
  // node's place in the run.
  auto text = services.read_canonical_workflow_artifact(detail.run.id, node.id, *path);
  if (!text) return fail(text.error());
  auto stored = json::parse(*text);
  if (!stored) return fail("parse registered Workflow artifact: {}", stored.error().text());
  auto output = services.run_local_capability(node, kTransformCapability, *input);
  if (!output) return fail("recompute registered Workflow artifact: {}", output.error().text());
  // Parsed values are compared, not bytes, so white space and member order in the file make no
  // difference. False means the content differs; an error means the comparison could not be made.
  return *output == *stored;
}

Result<bool> verify_artifact(const wf::WorkflowRunDetail& detail, const wf::WorkflowNode& node,
                             const bj::value& artifact, const std::string& contract,
                             const VerifiedArtifactServices& services) {
  const wf::WorkflowDefinition& d = detail.run.definition_snapshot;
  // The contract may be declared by a different node. If an agent node declares "c.v1" and a brief
  // node reports it, the collector lets it through and this line stops it.
  if (!caps::node_produces_artifact_contract(*services.node_services, node, contract)) {
    return false;
  }
  // Must come before the upstream test: agent steps may have upstream nodes, since their proof
  // does not rest on recomputing the input.
  if (wf::node_requires_agent_step(*services.node_services, node)) {
    return services.verify_agent_step_artifact(detail.run.id, node.id, artifact, contract);
  }
  if (has_upstream(d, node.id)) return false;
  if (contract == kBriefContract) {
    return services.verify_personal_brief_artifact(detail, node.id, artifact);
  }
  return verify_transform_artifact(detail, node, artifact, services);
}

// Joins the capability layer's engine interface to the expression module's free function; it holds
// no state.
class ExpressionTransforms final : public caps::DataTransformEngine {
 public:
  Result<bj::value> apply_data_transform(const bj::value& spec,
                                         const bj::value& input) const override {
    return domain::workflow_expressions::apply_data_transform(spec, input);
  }
};

}  // namespace

VerifiedArtifactServices program_verified_artifact_services() {
  // Static because the lambda below refers to it without a capture and is called after this
  // function has returned.
  static const ExpressionTransforms transforms;
  VerifiedArtifactServices s;
  s.node_services = &wf::current_validation_services();
  s.recompute_node_input = [](const wf::WorkflowNode& node,
                              const wf::WorkflowRunDetail& detail) -> Result<bj::value> {
    // Looked up on each call, so the services may be built before an engine is installed.
    const wf::WorkflowEngine* engine = wf::installed_workflow_engine();
    if (!engine) return fail("workflow_engine_unavailable: no workflow engine in this process");
    return engine->runtime.resolve_node_input(detail, node);
  };
  s.run_local_capability = [](const wf::WorkflowNode& node, std::string_view capability,
                              const bj::value& input) {
    return caps::local_passthrough_result(node, capability, input, transforms);
  };
  s.verify_personal_brief_artifact = [](const wf::WorkflowRunDetail& detail,
                                        std::string_view node_id, const bj::value& artifact) {
    return commands::workflow::verify_personal_brief_artifact(detail.run, node_id, artifact);
  };
  s.verify_agent_step_artifact = &verify_agent_step_artifact;
  s.read_canonical_workflow_artifact = &wf::read_canonical_workflow_artifact;
  return s;
}

std::vector<std::pair<std::string, fs::path>> collect_verified_workflow_artifacts(
    const wf::WorkflowRunDetail& detail, const VerifiedArtifactServices& services) {
  std::vector<std::pair<std::string, fs::path>> out;
  const wf::WorkflowDefinition& d = detail.run.definition_snapshot;
  // Without a definition snapshot there is nothing to check against, so the result is empty rather
  // than an error.
  if (d.nodes.empty() || !services.node_services) return out;
  const std::unordered_set<std::string> declared = declared_contracts(d, *services.node_services);
  for (const wf::WorkflowRunNode& run_node : detail.node_runs) {
    // May stay null when the definition lacks the node; the guard below tests it before it is
    // dereferenced.
    const wf::WorkflowNode* node = nullptr;
    for (const wf::WorkflowNode& n : d.nodes) {
      if (n.id == run_node.node_id) {
        node = &n;
        break;
      }
    }
    for (const bj::value& artifact : run_node.artifacts) {
      // "contractId" is read only if "artifactContractId" holds no string. A blank
      // "artifactContractId" therefore drops the artifact.
      const std::optional<std::string> named =
          first_string(artifact, {"artifactContractId", "contractId"});
      const std::string contract = named ? std::string(trim(*named)) : std::string();
      if (contract.empty() || !declared.contains(contract) || !node) continue;
      auto verified = verify_artifact(detail, *node, artifact, contract, services);
      if (!verified || !*verified) continue;
      const std::optional<std::string> path = artifact_path(artifact);
      if (!path) continue;
      std::error_code ec;
      // Resolves links and relative parts, and fails if the file is missing, so callers get an
      // absolute path to something that exists.
      fs::path canonical = fs::canonical(fs::path(*path), ec);
      // The error code is tested again because is_regular_file writes to it too. Directories are
      // dropped here.
      if (ec || !fs::is_regular_file(canonical, ec) || ec) continue;
      out.emplace_back(contract, std::move(canonical));
    }
  }
  return out;
}

}  // namespace nuvra::commands::opc_templates
