// The capability bridge of live artifacts.
#include "domain/live_artifacts/capability_bridge.h"

#include <boost/json.hpp>

#include "domain/live_artifacts/audit.h"
#include "domain/live_artifacts/store.h"
#include "domain/live_artifacts/workspace_state.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace svc = connectors::service;

// Runs one connector capability for a live artifact and records what happened. The request is
// checked and the artifact loaded before anything runs; then the artifact's context is added to
// the input and the supplied runner is called. Either outcome goes first to the operations audit
// log and then to the artifact's provenance, in that order because the provenance event carries
// the audit id. A failed run returns the runner's own error, while a completed one returns its
// outcome even if recording it failed.
constexpr std::string_view kBridgeLogTarget = "nuvra::live_artifacts::capability_bridge";

}  // namespace

Result<std::optional<LiveArtifactCapabilityBridgeResult>> invoke_live_artifact_capability(
    const CapabilityActionRunner& run_action, const LiveArtifactCapabilityBridgeInput& input) {
  using Answer = std::optional<LiveArtifactCapabilityBridgeResult>;
  NUVRA_TRY_LET(std::string artifact_id,
                validate_artifact_identifier(input.artifact_id, "artifactId"));
  const std::string capability_id(trim(input.capability_id));
  if (capability_id.empty()) return fail("capabilityId cannot be empty");
  NUVRA_TRY_LET(std::optional<LiveArtifactRecord> artifact, load_live_artifact_record(artifact_id));
  // An unknown artifact is a success with an empty answer, which callers must tell apart from an
  // error.
  if (!artifact) return Answer();
  if (artifact->status == "archived")
    return fail("Archived Live Artifact cannot invoke capabilities");

  // Works on a copy, so the caller's input stays unchanged; absent input starts as an empty
  // object.
  bj::value prepared = input.input_json.value_or(bj::object());
  attach_live_artifact_capability_context(prepared, *artifact, capability_id);
  svc::ExecuteConnectionCapabilityInput request;
  request.capability_id = capability_id;
  request.role_id = input.role_id;
  // A project named by the caller wins over the artifact's own.
  request.project_id = input.project_id ? input.project_id : artifact->project_id;
  request.scope_kind = input.scope_kind;
  request.scope_id = input.scope_id;
  request.resource_refs = input.resource_refs;
  request.input_json = std::move(prepared);
  // Calling an empty std::function would throw. Making it an ordinary error lets the failure
  // branch below audit and record it like a failed run.
  Result<svc::ConnectorActionResult> run =
      run_action ? run_action(std::move(request))
                 : Result<svc::ConnectorActionResult>(fail("connection action runner missing"));

  if (!run) {
    const std::string error = run.error().text();
    auto audit =
        audit_live_artifact_capability_bridge(*artifact, capability_id, std::nullopt, std::nullopt,
                                              std::string("failed"), std::nullopt, error, "error");
    // The event id is null when the audit write failed, but the event is still attempted.
    bj::object event{{"eventId", audit ? bj::value(*audit) : bj::value(nullptr)},
                     {"type", "capability.invoke"},
                     {"artifactId", artifact->artifact_id},
                     {"capabilityId", capability_id},
                     {"status", "failed"},
                     {"error", error},
                     {"occurredAt", now_rfc3339()}};
    (void)record_live_artifact_bridge_event(*artifact, event);
    return std::unexpected(run.error());
  }

  // These references point into `run`, so it must stay alive and unmoved until the result is
  // filled.
  const svc::ConnectorActionResult& outcome = *run;
  const std::string& connector_id = outcome.route.connector_id;
  const std::string& route_id = outcome.route.route_id;
  std::optional<std::string> audit_id;
  if (auto audit = audit_live_artifact_capability_bridge(
          *artifact, capability_id, route_id, connector_id, outcome.status, outcome.message,
          outcome.message, "info")) {
    audit_id = std::move(*audit);
  } else {
    log::log(log::Level::kWarn, kBridgeLogTarget,
             "capability {} ran for live artifact {} but its audit line failed: {}", capability_id,
             artifact->artifact_id, audit.error().text());
  }
  // Must be built before `audit_id` is moved into the result. The output enters as its shape only;
  // the full output goes to the caller alone.
  bj::object event{{"eventId", text_or_null(audit_id)},
                   {"type", "capability.invoke"},
                   {"artifactId", artifact->artifact_id},
                   {"capabilityId", capability_id},
                   {"connectorId", connector_id},
                   {"routeId", route_id},
                   {"status", outcome.status},
                   {"message", outcome.message},
                   {"outputSummary", json_value_shape_summary(outcome.output_json)},
                   {"occurredAt", now_rfc3339()}};
  std::optional<LiveArtifactRecord> recorded;
  if (auto r = record_live_artifact_bridge_event(*artifact, event)) {
    recorded = std::move(*r);
  } else {
    // "artifact_mutation_busy" among others: the revision is not committed, the action stands.
    log::log(log::Level::kWarn, kBridgeLogTarget,
             "capability {} ran for live artifact {} but its provenance event failed: {}",
             capability_id, artifact->artifact_id, r.error().text());
  }
  LiveArtifactCapabilityBridgeResult result;
  result.artifact_id = artifact->artifact_id;
  result.capability_id = capability_id;
  result.status = outcome.status;
  result.message = outcome.message;
  result.output_json = outcome.output_json;
  result.detail_json = outcome.detail_json;
  result.audit_id = std::move(audit_id);
  // Prefers the record returned by the provenance update and falls back to the one loaded before
  // the run. Moving `artifact` has to come last, since its id is read above.
  result.artifact = recorded ? std::move(recorded) : std::move(artifact);
  return Answer(std::move(result));
}

}  // namespace nuvra::domain::live_artifacts
