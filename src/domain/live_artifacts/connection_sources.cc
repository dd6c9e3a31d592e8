// The resolution pass; one source's problem never ends it, only the list, the context, the
// combined data and the provenance document can.
#include "domain/live_artifacts/connection_sources.h"

#include <atomic>

#include <boost/json.hpp>

#include "domain/live_artifacts/payload.h"
#include "domain/workflow_capabilities/completion_contracts.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "utils/installed_hooks.h"
#include "utils/json_helpers.h"
#include "utils/ordered_json.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace bj = boost::json;

// Matches by the resource's own id, or by its source_ref being the id or ending in "/" plus the
// id. A ref of "repo/42" matches "42", while "repo/142" does not, because the slash is part of the
// compared tail.
bool hard_matches(const ResolvedConnectionRoute& route, const std::string& resource_id) {
  if (!route.resource) return false;
  if (route.resource->id == resource_id) return true;
  if (!route.resource->source_ref) return false;
  const std::string& ref = *route.resource->source_ref;
  const std::string suffix = "/" + resource_id;
  // The size test must come before compare: sizes are unsigned, so for a ref "7" and the suffix
  // "/42" the subtraction 1 - 3 would wrap and compare would throw std::out_of_range.
  return ref == resource_id ||
         (ref.size() >= suffix.size() &&
          ref.compare(ref.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Refusals come back as source errors inside the outcome, not as a failed Result, so the caller
// can turn them into records and go on. Permission and capability are settled before a service is
// called, instance and resource before the read runs.
SourceOutcome resolve_connection_route(const LiveArtifactSourceDescriptor& d) {
  if (!d.refresh_permission || *d.refresh_permission != "read_auto") {
    return source_error_for_descriptor(
        d, "refresh_permission_denied",
        "connection_route refresh requires refreshPermission=read_auto");
  }
  // Absent and blank ids both become empty here. The trimmed copy is the one checked, routed and
  // executed below, so the three steps agree on the capability.
  const std::string capability(d.capability_id ? trim(*d.capability_id) : std::string_view());
  if (capability.empty()) {
    return source_error_for_descriptor(d, "capability_missing",
                                       "connection_route source requires capabilityId");
  }
  if (workflow_capabilities::is_effectful_capability(capability)) {
    return source_error_for_descriptor(
        d, "write_capability_blocked",
        "Live Artifact auto refresh only allows read-only connection capabilities");
  }
  const ConnectionSourceServices* installed = connection_source_services();
  if (installed == nullptr) {
    return source_error_for_descriptor(d, "source_execution_failed",
                                       "connection sources are not installed in this program");
  }
  const ConnectionSourceServices& services = *installed;
  std::optional<std::vector<std::string>> resources;
  if (d.resource_id) resources = std::vector<std::string>{*d.resource_id};
  // Filled by position: the four optional strings after the capability share a type, so a swapped
  // pair would still compile and ask for the wrong role, project or scope.
  auto route = services.execute_connection_action_request(ConnectionRouteRequest{
      capability, d.role_id, d.project_id, d.scope_kind, d.scope_id, resources});
  if (!route) {
    return source_error_for_descriptor(
        d, "permission_denied", "connection route could not be resolved: " + route.error().text());
  }
  // The route request has no field for an instance, so the wanted one can only be compared after
  // resolution. An absent id accepts the instance the route chose.
  if (d.connection_instance_id && *d.connection_instance_id != route->instance.id) {
    return source_error_for_descriptor(
        d, "connection_instance_mismatch",
        "resolved route did not match the requested connection instance");
  }
  if (d.resource_id && !hard_matches(*route, *d.resource_id)) {
    return source_error_for_descriptor(d, "resource_mismatch",
                                       "resolved route did not hard-match the requested resource");
  }
  // One value, an empty object when the descriptor gives none, is validated, run and audited, so
  // the audit is given the same input as the read.
  const bj::value input = d.input_json ? *d.input_json : bj::value(bj::object());
  if (Status valid = validate_live_artifact_payload(input, "connectionRouteInputJson"); !valid) {
    return source_error_for_descriptor(d, "source_input_invalid", valid.error().text());
  }
  ExecuteConnectionCapabilityInput request;
  request.capability_id = capability;
  request.role_id = d.role_id;
  request.project_id = d.project_id;
  request.scope_kind = d.scope_kind;
  request.scope_id = d.scope_id;
  request.resource_refs = resources;
  request.target_instance_id = d.connection_instance_id;
  request.invocation_context = live_artifact_action_context();
  // The dereference relies on invocation_context having been set just above; the context in the
  // request and the separate argument hold the same values.
  auto run = services.run_connection_action_with_board_context(request, input,
                                                               *request.invocation_context);
  if (!run) {
    return source_error_for_descriptor(d, "source_execution_failed",
                                       "connection read execution failed: " + run.error().text());
  }
  if (Status valid = validate_live_artifact_payload(run->output, "connectionRouteSourceData");
      !valid) {
    return source_error_for_descriptor(d, "source_data_invalid", valid.error().text());
  }
  // The run's resource id feeds the key when there is one, else its route id. The key has to exist
  // before the audit call, which takes it.
  const std::string source_id =
      live_artifact_source_key(d, run->resource_id ? *run->resource_id : run->route_id);
  // An audit that yields no value does not fail the source: auditId becomes null and the record is
  // still resolved.
  auto audit = audit_connection_route_refresh(source_id, *run, input, "info", std::nullopt);
  LiveArtifactSourceRecord record;
  record.source_type = d.type;
  record.source_id = source_id;
  // The descriptor's label wins. The resource label counts only together with a resource id; a run
  // with a resource label but no id falls through to the run's own label.
  if (d.label) {
    record.label = *d.label;
  } else if (run->resource_id && run->resource_label) {
    record.label = *run->resource_label;
  } else {
    record.label = run->label;
  }
  record.status = "resolved";
  record.data_json = to_ordered_json(run->output);
  record.provenance_json = bj::object{
      {"sourceType", d.type},
      {"sourceId", source_id},
      {"refreshPermission", text_or_null(d.refresh_permission)},
      {"capabilityId", run->capability_id},
      {"connectorId", run->connector_id},
      {"connectionInstanceId", run->connection_instance_id},
      {"resourceId", text_or_null(run->resource_id)},
      {"routeId", run->route_id},
      {"grantId", run->grant_id},
      {"scope",
       bj::object{{"kind", run->scope_kind}, {"id", run->scope_id}, {"source", run->scope_source}}},
      {"status", run->status},
      {"message", run->message},
      {"auditId", audit ? bj::value(*audit) : bj::value(nullptr)},
      {"details", summarize_source_provenance(run->details)}};
  record.output_mapping = d.output_mapping;
  return record;
}

}  // namespace

ConnectionActionContext live_artifact_action_context() {
  ConnectionActionContext context;
  context.caller = connectors::service::ConnectionActionCaller::kLiveArtifact;
  context.attempt = 0;
  return context;
}

namespace {
// Null until something is installed. Atomic, so that a reader on another thread sees either the
// old or the new pointer, and with the new one the writes made before it was stored.
std::atomic<const ConnectionSourceServices*> installed_sources{nullptr};
}  // namespace

// Null is accepted and removes the installed services; only a real installation is noted as a
// hook.
void install_connection_source_services(const ConnectionSourceServices* services) {
  if (services) note_hook_installed("connection_source_services");
  installed_sources.store(services);
}

const ConnectionSourceServices* connection_source_services() {
  // The override is asked first, so it hides the installed services for as long as its slot is
  // filled.
  if (const ConnectionSourceServices* o =
          platform::override_slot<ConnectionSourceServices>().load())
    return o;
  return installed_sources.load();
}

LiveArtifactSourceRecord failed_live_artifact_source(const LiveArtifactSourceError& error) {
  static constexpr std::string_view kBlocking[] = {
      "adapter_not_ready",        "permission_denied",         "resource_mismatch",
      "write_capability_blocked", "refresh_permission_denied", "connection_instance_mismatch"};
  bool blocked = false;
  // Compares whole codes, so a new refusal code counts as "failed" until it is listed. As it
  // stands permission_denied gives "blocked", while capability_missing and source_input_invalid
  // give "failed".
  for (std::string_view code : kBlocking) blocked = blocked || error.code == code;
  LiveArtifactSourceRecord record;
  record.source_type = error.source_type;
  record.source_id = error.source_id;
  record.label = error.label;
  record.status = blocked ? "blocked" : "failed";
  record.error_code = error.code;
  record.error_message = error.message;
  record.data_json = bj::object();
  record.provenance_json = bj::object{{"sourceType", error.source_type},
                                      {"sourceId", error.source_id},
                                      {"errorCode", error.code},
                                      {"message", error.message}};
  return record;
}

// Turns each descriptor into one record, in list order. A source that errors still gets its record
// in resolved_sources, besides an entry in errors, so callers must go by the status and not by the
// list's name.
Result<ResolvedLiveArtifactSources> refresh_live_artifact_connection_source(
    const LiveArtifactResolveSourcesInput& input) {
  NUVRA_TRY_LET(auto descriptors,
                parse_live_artifact_source_descriptors(input.sources_json, input.sources_text));
  bj::array written;
  for (const auto& d : descriptors) written.push_back(to_json_value(d));
  const bj::value context = input.context_json ? *input.context_json : bj::value(bj::object());
  NUVRA_TRY(validate_live_artifact_payload(context, "sourceContextJson"));

  ResolvedLiveArtifactSources out;
  out.data_json = bj::object();
  bj::array refs;
  bj::array summaries;
  for (const LiveArtifactSourceDescriptor& d : descriptors) {
    SourceOutcome outcome;
    if (trim(d.type) == "connection_route") {
      outcome = resolve_connection_route(d);
    } else {
      NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
      outcome = resolve_live_artifact_source(c, d, context);
    }
    LiveArtifactSourceRecord record =
        std::holds_alternative<LiveArtifactSourceRecord>(outcome)
            ? std::get<LiveArtifactSourceRecord>(std::move(outcome))
            : failed_live_artifact_source(std::get<LiveArtifactSourceError>(outcome));
    // References and summaries copy from the record, so they must be built before it is moved into
    // resolved_sources at the end of the loop.
    refs.emplace_back(bj::object{{"sourceKind", record.source_type},
                                 {"sourceId", record.source_id},
                                 {"label", text_or_null(record.label)}});
    summaries.emplace_back(bj::object{{"sourceType", record.source_type},
                                      {"sourceId", record.source_id},
                                      {"label", text_or_null(record.label)},
                                      {"status", record.status},
                                      {"errorCode", text_or_null(record.error_code)},
                                      {"summary", record.provenance_json}});
    if (record.status == "resolved") {
      NUVRA_TRY(merge_resolved_source_data(out.data_json, record));
    } else {
      // Failed connection routes are audited here; the result is discarded, so an audit that fails
      // does not stop the pass.
      if (record.source_type == "connection_route") {
        (void)audit_connection_route_refresh_blocked(record);
      }
      out.errors.push_back(SourceErrorObject{record.source_type, record.source_id,
                                             record.error_code, record.error_message});
    }
    out.resolved_sources.push_back(std::move(record));
  }
  // Connection outputs were validated one by one; the merged document is a new value and is
  // validated as a whole.
  NUVRA_TRY(validate_live_artifact_payload(out.data_json, "resolvedSourceDataJson"));
  out.provenance_json = bj::object{{"sourceRefs", std::move(refs)},
                                   {"sources", std::move(summaries)},
                                   {"resolvedAt", live_artifact_timestamp(now())}};
  NUVRA_TRY(validate_live_artifact_payload(out.provenance_json, "resolvedSourceProvenanceJson"));
  out.sources_json = std::move(written);
  return out;
}

}  // namespace nuvra::domain::live_artifacts
