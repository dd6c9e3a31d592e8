// The capability bridge: one connector capability run on behalf of a live artifact, through
// the pinned connection action runner, with the artifact's context in its input, an operations
// audit line and an event in the artifact's provenance.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/model.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

struct LiveArtifactCapabilityBridgeInput {
  std::string artifact_id;
  std::string capability_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::vector<std::string>> resource_refs;
  JsonField input_json;
};
NUVRA_RECORD(LiveArtifactCapabilityBridgeInput, "LiveArtifactCapabilityBridgeInput",
             field("artifactId", &T::artifact_id), field("capabilityId", &T::capability_id),
             field("roleId", &T::role_id), field("projectId", &T::project_id),
             field("scopeKind", &T::scope_kind), field("scopeId", &T::scope_id),
             field("resourceRefs", &T::resource_refs), field("inputJson", &T::input_json))

struct LiveArtifactCapabilityBridgeResult {
  std::string artifact_id;
  std::string capability_id;
  std::string status;
  std::string message;
  boost::json::value output_json;
  boost::json::value detail_json;
  std::optional<std::string> audit_id;
  std::optional<LiveArtifactRecord> artifact;
};
NUVRA_RECORD(LiveArtifactCapabilityBridgeResult, "LiveArtifactCapabilityBridgeResult",
             field("artifactId", &T::artifact_id), field("capabilityId", &T::capability_id),
             field("status", &T::status), field("message", &T::message),
             field("outputJson", &T::output_json), field("detailJson", &T::detail_json),
             field("auditId", &T::audit_id), field("artifact", &T::artifact))

using CapabilityActionRunner = std::function<Result<connectors::service::ConnectorActionResult>(
    connectors::service::ExecuteConnectionCapabilityInput)>;

// None when the artifact does not exist (nothing runs then). Once the action has run, a failed
// audit line or provenance event is logged, not returned: the effect happened, and an error
// would invite the caller to run it again.
Result<std::optional<LiveArtifactCapabilityBridgeResult>> invoke_live_artifact_capability(
    const CapabilityActionRunner& run_action, const LiveArtifactCapabilityBridgeInput& input);

}  // namespace nuvra::domain::live_artifacts
