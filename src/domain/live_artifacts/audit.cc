// Building and appending the store's operations audit events.
#include "domain/live_artifacts/audit.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "domain/live_artifacts/sources.h"
#include "domain/live_artifacts/versions.h"
#include "domain/operations/audit_log.h"
#include "domain/workflow_capabilities/completion_contracts.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;
namespace ops = domain::operations;

// Builds audit events for live artifact operations and appends them to the operations log, and
// prepares the JSON that goes with a capability call. Each audit function assembles its own
// payload and summary, then goes through one shared append step that adds the id, source and time
// and gives the id back once the event is written. The two JSON helpers write nothing: one adds
// the artifact's context to a capability's input in place, the other reduces a value to its shape
// so that its contents need not be recorded.
std::string new_audit_id() {
  std::string uuid = new_uuid_v4();
  std::string simple;
  simple.reserve(32);
  for (char c : uuid) {
    // Dropping the four hyphens of the 36-character UUID text leaves the 32 digits reserved above.
    if (c != '-') simple.push_back(c);
  }
  return "op-audit-" + simple;
}

// An unknown level is not refused; it is recorded as info.
ops::OperationsAuditLevel level_of(std::string_view level) {
  if (level == "warning") return ops::OperationsAuditLevel::kWarning;
  if (level == "error") return ops::OperationsAuditLevel::kError;
  return ops::OperationsAuditLevel::kInfo;
}

// The one place where events are completed and written. `related` ends up as the event's related
// resource id, and `detail` is its readable text, separate from the structured payload.
Result<std::string> append(std::string_view level, std::string action, std::string summary,
                           std::optional<std::string> detail, bj::object payload,
                           std::optional<std::string> related) {
  ops::OperationsAuditEvent event;
  event.id = new_audit_id();
  event.source = ops::OperationsAuditSource::kOperations;
  event.level = level_of(level);
  event.action = std::move(action);
  event.summary = std::move(summary);
  event.detail = std::move(detail);
  event.payload_json = bj::value(std::move(payload));
  event.occurred_at = live_artifact_timestamp(now());
  event.related_resource_id = std::move(related);
  // A failed write returns here with the writer's error, so a caller that receives an id knows the
  // append reported success.
  NUVRA_TRY(ops::append_operations_audit_event(event));
  return event.id;
}

}  // namespace

// The operation becomes the last part of the action name, so "restore" gives
// "live_artifact.version.restore". The `detail` argument goes into the payload only; the event's
// own detail text is the version's label, which may be absent.
Result<std::string> audit_live_artifact_version(const LiveArtifactRecord& artifact,
                                                const LiveArtifactVersion& version,
                                                std::string_view operation,
                                                std::string_view sentence,
                                                std::optional<bj::value> detail) {
  bj::object payload{{"kind", "live_artifact_version"},
                     {"operation", operation},
                     {"artifactId", artifact.artifact_id},
                     {"workspaceId", artifact.workspace_id},
                     {"projectId", text_or_null(artifact.project_id)},
                     {"versionId", version.version_id},
                     {"versionLabel", text_or_null(version.label)},
                     {"createdByRunId", text_or_null(version.created_by_run_id)},
                     {"detail", detail ? *detail : bj::value(nullptr)}};
  return append("info", fmt::format("live_artifact.version.{}", operation),
                fmt::format("{}: {} -> {}", sentence, artifact.artifact_id, version.version_id),
                version.label, std::move(payload), artifact.artifact_id);
}

// The route, connector, status and texts are optional because a run that failed may have none of
// them; absent ones are written as null, so the payload keeps the same keys.
Result<std::string> audit_live_artifact_capability_bridge(
    const LiveArtifactRecord& artifact, std::string_view capability_id,
    const std::optional<std::string>& route_id, const std::optional<std::string>& connector_id,
    const std::optional<std::string>& status, const std::optional<std::string>& message,
    const std::optional<std::string>& error, std::string_view level) {
  bj::object payload{{"kind", "live_artifact_capability_bridge"},
                     {"artifactId", artifact.artifact_id},
                     {"workspaceId", artifact.workspace_id},
                     {"projectId", text_or_null(artifact.project_id)},
                     {"capabilityId", capability_id},
                     {"connectorId", text_or_null(connector_id)},
                     {"routeId", text_or_null(route_id)},
                     {"status", text_or_null(status)},
                     {"error", text_or_null(error)}};
  // The event's detail prefers the error and falls back to the message. The message appears
  // nowhere in the payload, so it is not recorded when an error is given.
  return append(level, "live_artifact.capability_bridge.invoke",
                fmt::format("Live Artifact {} invoked {}", artifact.artifact_id, capability_id),
                error ? error : message, std::move(payload), artifact.artifact_id);
}

// Records a connection read with the route, grant and scope it ran under. The input is passed
// through the provenance summary first and is not put into the payload as it came. The related
// resource is the one the run reported, so it may be absent.
Result<std::string> audit_connection_route_refresh(std::string_view source_id,
                                                   const ConnectionActionRunResult& run,
                                                   const bj::value& input, std::string_view level,
                                                   const std::optional<std::string>& detail) {
  bj::object payload{{"sourceType", "connection_route"},
                     {"sourceId", source_id},
                     {"capabilityId", run.capability_id},
                     {"connectorId", run.connector_id},
                     {"instanceId", run.connection_instance_id},
                     {"resourceId", text_or_null(run.resource_id)},
                     {"routeId", run.route_id},
                     {"grantId", run.grant_id},
                     {"scopeKind", run.scope_kind},
                     {"scopeId", run.scope_id},
                     {"status", run.status},
                     {"inputSummary", summarize_source_provenance(input)}};
  return append(level, "live_artifact.refresh.connection_route",
                fmt::format("Live Artifact refreshed {} through {}/{}", source_id, run.connector_id,
                            run.capability_id),
                detail, std::move(payload), run.resource_id);
}

// Shares its action name with the completed read above, so the two are told apart by their summary
// and payload. The level is fixed to warning here, whereas the completed read takes it from the
// caller. The related id is the source, since no run exists to name a resource.
Result<std::string> audit_connection_route_refresh_blocked(const LiveArtifactSourceRecord& record) {
  bj::object payload{{"sourceType", record.source_type},
                     {"sourceId", record.source_id},
                     {"status", record.status},
                     {"errorCode", text_or_null(record.error_code)},
                     {"provenance", record.provenance_json}};
  return append("warning", "live_artifact.refresh.connection_route",
                fmt::format("Live Artifact connection refresh blocked for {}", record.source_id),
                record.error_message, std::move(payload), record.source_id);
}

void attach_live_artifact_capability_context(bj::value& input, const LiveArtifactRecord& artifact,
                                             std::string_view capability_id) {
  // The context needs an object to live in, so other input is discarded: an array or the number 5
  // becomes {} before the context is added.
  if (!input.is_object()) input = bj::object();
  auto& o = input.get_object();
  // Assignment replaces a "liveArtifactContext" sent by the caller, so the capability sees the
  // stored artifact's identity and not the caller's claim.
  o["liveArtifactContext"] = bj::object{{"artifactId", artifact.artifact_id},
                                        {"workspaceId", artifact.workspace_id},
                                        {"projectId", text_or_null(artifact.project_id)},
                                        {"kind", artifact.kind},
                                        {"title", artifact.title},
                                        {"capabilityId", capability_id},
                                        {"source", "live-artifact-capability-bridge"}};
  if (!workflow_capabilities::is_effectful_capability(capability_id)) return;
  // Looked up only after the context was inserted, because an insertion may move the object's
  // members and leave earlier pointers dangling.
  bj::value* intent = o.if_contains("writeIntent");
  // The snake case name is tried only when the other is absent; a "writeIntent" that is null still
  // hides it.
  if (!intent) intent = o.if_contains("write_intent");
  // A source already given is kept, and an intent that is not an object is left as it is. No
  // intent is created when the caller sent none.
  if (intent && intent->is_object() && !intent->get_object().contains("source")) {
    intent->get_object()["source"] = "live-artifact-capability-bridge";
  }
}

// Describes a value by kind and size. Strings give a length, arrays an item count, and objects
// their key names, which do appear in the summary while the values under them do not.
bj::value json_value_shape_summary(const bj::value& value) {
  if (const auto* s = value.if_string()) {
    std::uint64_t chars = 0;
    for (char c : *s) {
      // Counts UTF-8 characters and not bytes by skipping continuation bytes, whose top bits are
      // 10. For "né" the bytes are 6E C3 A9; A9 masked with C0 is 80 and is skipped, so the length
      // is 2.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    }
    return bj::object{{"kind", "string"}, {"length", chars}};
  }
  if (const auto* a = value.if_array()) {
    return bj::object{
        {"kind", "array"}, {"items", a->size()}, {"byteLength", json::write(value).size()}};
  }
  if (value.is_object()) {
    bj::array keys;
    for (const auto& k : sorted_object_keys(value)) keys.emplace_back(k);
    return bj::object{
        {"kind", "object"}, {"keys", std::move(keys)}, {"byteLength", json::write(value).size()}};
  }
  // Null, booleans and numbers all end here and are not told apart.
  return bj::object{{"kind", "scalar"}};
}

}  // namespace nuvra::domain::live_artifacts
