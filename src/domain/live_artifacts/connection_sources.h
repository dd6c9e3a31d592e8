// The source-resolution pass over a whole descriptor list: every type but connection routes
// through the synchronous resolver, connection routes through the permission gate, the
// read-only capability check, route resolution, the instance and resource match and one
// audited read; the combined data and the provenance document.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/live_artifacts/audit.h"
#include "domain/live_artifacts/inputs.h"
#include "domain/live_artifacts/sources.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::live_artifacts {

struct ConnectionRouteRequest {
  std::string capability_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::vector<std::string>> resource_ids;
};

using connectors::records::ResolvedConnectionRoute;
using connectors::service::ConnectionActionContext;
using connectors::service::ExecuteConnectionCapabilityInput;

// The context of a refresh read: the caller "live_artifact", attempt 0, no other ids.
ConnectionActionContext live_artifact_action_context();

// Route resolution and the connection action runner. Neither the connection store nor the
// pinned runner is part of this build: the stand-ins refuse by name, so a connection source
// ends blocked ("permission_denied") at its route, and with a route but no runner
// "source_execution_failed". Tests and the connection subsystems install real ones.
class ConnectionSourceServices {
 public:
  virtual ~ConnectionSourceServices() = default;
  virtual Result<ResolvedConnectionRoute> execute_connection_action_request(
      const ConnectionRouteRequest& request) const;
  virtual Result<ConnectionActionRunResult> run_connection_action_with_board_context(
      const ExecuteConnectionCapabilityInput& request, const boost::json::value& input,
      const ConnectionActionContext& context) const;
};

// The installed services (a platform::ScopedOverride<ConnectionSourceServices> replaces them).
const ConnectionSourceServices& connection_source_services();
// The program's own services, installed once by the command layer; they must outlive every use.
void install_connection_source_services(const ConnectionSourceServices* services);

struct SourceErrorObject {
  std::string source_type;
  std::string source_id;
  std::optional<std::string> code;
  std::optional<std::string> message;
};
NUVRA_RECORD(SourceErrorObject, "SourceErrorObject", field("code", &T::code),
             field("message", &T::message), field("sourceId", &T::source_id),
             field("sourceType", &T::source_type))

struct ResolvedLiveArtifactSources {
  std::vector<LiveArtifactSourceRecord> resolved_sources;
  std::vector<SourceErrorObject> errors;
  boost::json::value data_json;
  boost::json::value provenance_json;
  boost::json::value sources_json;
};
// Answered in the order of the command's result: data, provenance and descriptors first.
NUVRA_RECORD(ResolvedLiveArtifactSources, "ResolvedLiveArtifactSources",
             field("dataJson", &T::data_json), field("provenanceJson", &T::provenance_json),
             field("sourcesJson", &T::sources_json), field("resolvedSources", &T::resolved_sources),
             field("errors", &T::errors))

// "blocked" for the refusal codes, "failed" for every other code.
LiveArtifactSourceRecord failed_live_artifact_source(const LiveArtifactSourceError& error);

Result<ResolvedLiveArtifactSources> refresh_live_artifact_connection_source(
    const LiveArtifactResolveSourcesInput& input);

}  // namespace nuvra::domain::live_artifacts
