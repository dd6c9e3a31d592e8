// The workflow node types that create, update and refresh live artifacts: where a node's
// settings are read, the artifact id, the node's approval, and the three steps over the live
// artifact store. Each answers the node's one log line, one artifact and its output, or a code
// and a message.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/live_artifacts/model.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_records.h"
#include "utils/error.h"

namespace nuvra::commands::workflow {

struct NodeStepOutput {
  std::vector<std::string> logs;
  std::vector<boost::json::value> artifacts;
  boost::json::value output;
};
struct NodeStepError {
  std::string code;
  std::string message;
};
using NodeStepResult = std::expected<NodeStepOutput, NodeStepError>;

struct LiveArtifactNodeCall {
  const domain::workflow::WorkflowNode& node;
  const domain::workflow::WorkflowRun& run;
  const std::vector<domain::workflow::WorkflowApprovalRecord>& approvals;
  const boost::json::value& input;
  std::uint32_t attempt = 1;
};

inline constexpr std::string_view kLiveArtifactUriPrefix = "nuvra-live-artifact://";

enum class LiveArtifactNodeKind { kCreate, kUpdate, kRefresh };
// Create first, then refresh, then update; none for any other type.
std::optional<LiveArtifactNodeKind> live_artifact_node_kind(std::string_view node_type);

// The first of the four places holding any of the keys supplies the value (a present key stops
// the search whatever its value).
std::optional<boost::json::value> find_live_artifact_node_value(
    const domain::workflow::WorkflowNode& node, const boost::json::value& input,
    std::initializer_list<std::string_view> keys);
std::optional<std::string> find_live_artifact_node_string(
    const domain::workflow::WorkflowNode& node, const boost::json::value& input,
    std::initializer_list<std::string_view> keys);
std::optional<std::string> resolve_node_artifact_id(const domain::workflow::WorkflowNode& node,
                                                    const boost::json::value& input);
std::optional<boost::json::value> read_live_artifact_manifest_pointer(
    const domain::live_artifacts::LiveArtifactRecord& record, std::string_view pointer);
// The value at `pointer` of the artifact's manifest file; nothing when the record names no
// manifest, the file does not read or parse, or nothing is there.
std::optional<boost::json::value> live_artifact_manifest_pointer(
    const domain::live_artifacts::LiveArtifactRecord& record, std::string_view pointer);
std::optional<boost::json::value> project_node_approval(const LiveArtifactNodeCall& call);

// For nodes read from `nodes_text` (the text of a definition's "nodes"): a live-artifact node
// whose metadata keeps a source descriptor that names a key twice there is refused with the
// descriptor reader's text, as a refresh refuses such a descriptor read from its own text. The
// parsed metadata kept only the key's last value, and the definition is stored as parsed.
Status check_live_artifact_node_source_texts(
    const std::vector<domain::workflow::WorkflowNode>& nodes, std::string_view nodes_text);

NodeStepResult create_live_artifact_from_node(const LiveArtifactNodeCall& call);
NodeStepResult update_live_artifact_from_node(const LiveArtifactNodeCall& call);
NodeStepResult run_live_artifact_node(const LiveArtifactNodeCall& call);

}  // namespace nuvra::commands::workflow
