// The write audit events and the write guard notes.
#include "domain/connectors/service/write_audit.h"

#include <algorithm>
#include <chrono>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/connectors/service/write_approval.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;

// Describes guarded writes for the audit log and for the action result, without deciding whether
// they are allowed. Recording an event builds a payload from the route, the input and the write
// intent, gives it an id and a time, and appends it. The approval policy is built by one function
// for both the payload and the result, so the two agree when given the same route and intent. The
// gate is taken from the intent when it has one; otherwise a minimal gate that claims no approval
// stands in.
bj::value approval_gate_of(const bj::value& write_intent) {
  if (write_intent.is_object()) {
    if (const bj::value* gate = write_intent.get_object().if_contains("approvalGate")) {
      return *gate;
    }
  }
  return bj::object{{"enforced", true}, {"required", true}};
}

// Uses the same source test as the approval gate, so both label a given source alike. An intent
// that is null or not an object counts as no bypass.
bool smoke_bypass(const bj::value& write_intent) {
  if (!write_intent.is_object()) return false;
  const bj::value* source = write_intent.get_object().if_contains("source");
  return source != nullptr && source->is_string() &&
         is_app_connections_smoke_source(source->get_string());
}

bj::object input_summary(const bj::value& input) {
  // These starting values are also the summary of an input that is not an object: no keys, a null
  // length and no write intent.
  bj::array keys;
  bj::value text_length = nullptr;
  bool has_write_intent = false;
  if (input.is_object()) {
    const bj::object& o = input.get_object();
    std::vector<std::string> names;
    for (const auto& member : o) names.emplace_back(member.key());
    // Sorting makes the summary independent of the order in which the caller wrote the keys.
    std::sort(names.begin(), names.end());
    for (auto& n : names) keys.emplace_back(n);
    // An empty text records 0, whereas a missing or non-string text leaves the length null.
    if (const bj::value* text = o.if_contains("text"); text != nullptr && text->is_string()) {
      text_length = static_cast<std::uint64_t>(char_count(text->get_string()));
    }
    // Presence of either spelling is enough, even with a null value; the content is not examined.
    has_write_intent = o.contains("writeIntent") || o.contains("write_intent");
  }
  return bj::object{
      {"keys", std::move(keys)}, {"textLength", text_length}, {"hasWriteIntent", has_write_intent}};
}

}  // namespace

// The capability id, the smoke flag and the gate vary between writes; the remaining fields are
// constants of this policy version.
bj::object connection_write_approval_policy(const records::ResolvedConnectionRoute& route,
                                            const bj::value& write_intent) {
  return bj::object{
      {"id", "connection-write-approval-policy-v1"},
      {"approvalRequired", true},
      {"writeIntentRequired", true},
      {"auditRequired", true},
      {"approvalGateEnforced", true},
      {"capabilityId", route.capability_id},
      {"currentEnforcement", "approval-gate-before-external-write"},
      {"smokeBypass", smoke_bypass(write_intent)},
      {"approvalGate", approval_gate_of(write_intent)},
  };
}

bj::object connection_write_audit_payload(const records::ResolvedConnectionRoute& route,
                                          const bj::value& input, const bj::value& write_intent,
                                          std::string_view stage,
                                          const std::optional<std::string>& error) {
  // A route without a resource writes an explicit null, so the payload has the same top-level keys
  // for every route.
  bj::value resource = nullptr;
  if (route.resource) {
    resource = bj::object{{"id", route.resource->id},
                          {"kind", route.resource->kind},
                          {"displayName", route.resource->display_name}};
  }
  // The intent is embedded whole, and its gate is repeated inside "approvalPolicy". The input
  // itself is reduced to its summary.
  return bj::object{
      {"kind", "connection_capability_write"},
      {"stage", stage},
      {"connectorId", route.connector_id},
      {"capabilityId", route.capability_id},
      {"routeId", route.route_id},
      {"instanceId", route.instance.id},
      {"resource", std::move(resource)},
      {"grant", bj::object{{"id", route.grant.id},
                           {"scopeKind", route.grant.scope_kind},
                           {"scopeId", route.grant.scope_id},
                           {"capabilityId", text_or_null(route.grant.capability_id)}}},
      {"scopeMatch", bj::object{{"scopeKind", route.scope_match.scope_kind},
                                {"scopeId", route.scope_match.scope_id},
                                {"source", route.scope_match.source}}},
      {"writeIntent", write_intent},
      {"approvalPolicy", connection_write_approval_policy(route, write_intent)},
      {"inputSummary", input_summary(input)},
      {"error", text_or_null(error)},
  };
}

Result<std::string> record_connection_write_audit(const records::ResolvedConnectionRoute& route,
                                                  const bj::value& input,
                                                  const bj::value& write_intent,
                                                  std::string_view stage,
                                                  operations::OperationsAuditLevel level,
                                                  const std::optional<std::string>& error) {
  // The clock is read once, so the number in the event id and the recorded time describe the same
  // instant.
  const Timestamp at = now();
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  operations::OperationsAuditEvent event;
  // The stage is part of the id, so two different stages recorded at the same instant still get
  // different ids.
  event.id = "connection-write-" + std::string(stage) + "-" + std::to_string(nanos);
  event.source = operations::OperationsAuditSource::kOperations;
  event.level = level;
  event.action = "connection.capability.execute.write";
  event.summary = std::string(stage) + " " + route.connector_id + "/" + route.capability_id +
                  " via " + route.route_id;
  event.detail = error;
  event.payload_json = connection_write_audit_payload(route, input, write_intent, stage, error);
  event.occurred_at = format_rfc3339(at);
  if (route.resource) event.related_resource_id = route.resource->id;
  // The id is returned only after the append has succeeded, so a caller that holds one knows the
  // event was accepted.
  NUVRA_TRY(operations::append_operations_audit_event(event));
  return event.id;
}

void fold_write_guard_into_result(ConnectorActionResult& result,
                                  const std::optional<std::string>& attempt_audit_id,
                                  const std::optional<std::string>& completed_audit_id,
                                  const std::optional<std::string>& audit_error,
                                  const bj::value& write_intent) {
  // An existing object is moved out and keeps its other keys. A detail of any other type, such as
  // null or a string, is replaced by a new object.
  bj::object detail =
      result.detail_json.is_object() ? std::move(result.detail_json.get_object()) : bj::object();
  // Assignment replaces an earlier note under the same key. Missing ids are written as null, so an
  // attempt without a completed event stays visible in the result.
  detail["writeGuard"] = bj::object{{"required", true},
                                    {"approvalGate", approval_gate_of(write_intent)},
                                    {"attemptAuditEventId", text_or_null(attempt_audit_id)},
                                    {"completedAuditEventId", text_or_null(completed_audit_id)},
                                    {"auditError", text_or_null(audit_error)}};
  detail["approvalPolicy"] = connection_write_approval_policy(result.route, write_intent);
  result.detail_json = std::move(detail);
}

}  // namespace nuvra::domain::connectors::service
