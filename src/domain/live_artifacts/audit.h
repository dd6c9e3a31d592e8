// The operations audit events of the live artifact store (versions saved and restored,
// capability bridge calls, connection reads during a refresh and blocked connection sources),
// and the two helpers of the capability bridge: the artifact context put into a capability's
// input and the shape summary recorded instead of its output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/live_artifacts/model.h"
#include "utils/error.h"

namespace nuvra::domain::live_artifacts {

struct LiveArtifactVersion;
struct LiveArtifactSourceRecord;

// What a connection read gives back, as far as the store relies on it.
struct ConnectionActionRunResult {
  std::string capability_id;
  std::string route_id;
  std::string connector_id;
  std::string connection_instance_id;
  std::string grant_id;
  std::string scope_kind;
  std::string scope_id;
  std::string scope_source;
  std::optional<std::string> resource_id;
  std::optional<std::string> resource_label;
  std::string label;
  std::string status;
  std::string message;
  boost::json::value output;
  boost::json::value details;
};

// Each writes one event and gives its id ("op-audit-" + 32 hex digits), or the writer's error.
Result<std::string> audit_live_artifact_version(const LiveArtifactRecord& artifact,
                                                const LiveArtifactVersion& version,
                                                std::string_view operation,
                                                std::string_view sentence,
                                                std::optional<boost::json::value> detail);
Result<std::string> audit_live_artifact_capability_bridge(
    const LiveArtifactRecord& artifact, std::string_view capability_id,
    const std::optional<std::string>& route_id, const std::optional<std::string>& connector_id,
    const std::optional<std::string>& status, const std::optional<std::string>& message,
    const std::optional<std::string>& error, std::string_view level);
Result<std::string> audit_connection_route_refresh(std::string_view source_id,
                                                   const ConnectionActionRunResult& run,
                                                   const boost::json::value& input,
                                                   std::string_view level,
                                                   const std::optional<std::string>& detail);
Result<std::string> audit_connection_route_refresh_blocked(const LiveArtifactSourceRecord& record);

void attach_live_artifact_capability_context(boost::json::value& input,
                                             const LiveArtifactRecord& artifact,
                                             std::string_view capability_id);
boost::json::value json_value_shape_summary(const boost::json::value& value);

}  // namespace nuvra::domain::live_artifacts
