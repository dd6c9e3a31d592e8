// Runtime adapters, activation planning and capability execution of plugin capabilities.
#include "domain/plugins/runtime_adapters.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/local_json_actions.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/runtime_dependencies.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// A member that yields no text comes back as an empty string, so callers cannot tell an absent
// field from an empty one. Every comparison below that expects a certain word therefore fails when
// the field is absent.
std::string text(const bj::object& o, std::string_view key) {
  return std::string(text_member(o, key).value_or(""));
}

// Used where the output has to show absence: a capability without a sourcePath is described with
// null, not with an empty path.
bj::value text_or_null(const bj::object& o, std::string_view key) {
  auto t = text_member(o, key);
  return t ? bj::value(*t) : bj::value(nullptr);
}

// A value of the capability's metadata as it stands, or the fallback.
bj::value metadata(const bj::object& capability, std::string_view key, bj::value fallback) {
  // Metadata that is absent or not an object counts as having no keys, so metadataJson "x" gives
  // the fallback for every key. A key that is present wins whatever its type, even when it holds
  // null or a string where the fallback is an array.
  const bj::value* m = capability.if_contains("metadataJson");
  if (m == nullptr || !m->is_object()) return fallback;
  const bj::value* v = m->get_object().if_contains(key);
  return v != nullptr ? *v : fallback;
}

// A fixed description shared by the activation detail and the execution output, so both report the
// same operations and start mode. Building it starts nothing.
bj::object supervisor() {
  return {{"status", "registered"},
          {"operations", bj::array{"start", "test", "health"}},
          {"startMode", "manual"}};
}
bj::object lifecycle_bus() {
  return {{"status", "registered"},
          {"supportedEvents", bj::array{"SessionStart", "UserPromptSubmit", "RunComplete"}}};
}
// Constants, not read from the plugin record: no metadata can loosen these requirements or claim
// that a script ran.
bj::object lifecycle_policy() {
  return {{"approvalRequired", true},
          {"sandboxRequired", true},
          {"timeoutRequired", true},
          {"auditRequired", true},
          {"scriptExecuted", false}};
}
bj::object grant_flow() {
  return {
      {"surface", "app_connections"}, {"status", "needs_connection"}, {"autoGrantedOAuth", false}};
}
// The callers build the id, each in its own form, while the rest of the candidate is the same for
// both. The connector stays a JSON value so that an undeclared one is written as null.
bj::object grant_candidate(std::string id, const bj::value& connector) {
  return {{"candidateId", std::move(id)},
          {"surface", "app_connections"},
          {"status", "needs_connection"},
          {"autoGrantedOAuth", false},
          {"connectorId", connector}};
}

// A record without a review, or with one that has no status, gives an empty string. That is not
// "approved", so such a plugin is refused like one whose review is pending.
std::string review_status_of(const bj::object& record) {
  const bj::value* review = record.if_contains("review");
  return review != nullptr ? text_member_or_empty(*review, "status") : "";
}

}  // namespace

std::string describe_json_value_shape(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      // Counts characters through char_count rather than taking the size in bytes: "héllo" gives
      // 5, although it takes 6 bytes in UTF-8.
      return "string len=" + std::to_string(char_count(value.get_string()));
    case bj::kind::array:
      return "array len=" + std::to_string(value.get_array().size());
    case bj::kind::object: {
      std::vector<std::string> keys;
      for (const auto& m : value.get_object()) keys.emplace_back(m.key());
      // Iterating the object follows its own storage order, so the keys are sorted to make equal
      // sets of keys give equal text: {"b":1,"a":2} and {"a":2,"b":1} both become "object
      // keys=a,b".
      std::sort(keys.begin(), keys.end());
      std::string out = "object keys=";
      for (std::size_t i = 0; i < keys.size(); ++i) out += (i > 0 ? "," : "") + keys[i];
      return out;
    }
  }
  // Every kind returns inside the switch; this line only gives the function a value for a kind
  // outside the enumeration.
  return "null";
}

// These names end up in the refusal text of a blocked plugin, as in "plugin acme cannot perform
// ProjectContext", so changing one changes messages that the tests compare word for word.
std::string_view runtime_operation_name(PluginRuntimeOperation operation) {
  switch (operation) {
    case PluginRuntimeOperation::kProjectContext:
      return "ProjectContext";
    case PluginRuntimeOperation::kActivate:
      return "Activate";
    case PluginRuntimeOperation::kExecute:
      return "Execute";
    case PluginRuntimeOperation::kDispatchLifecycleEvent:
      return "DispatchLifecycleEvent";
    case PluginRuntimeOperation::kStartNewRun:
      return "StartNewRun";
  }
  return "";
}

// The checks run from the broadest to the narrowest: blocked plugin, context projection, enabled
// state, review, grant. The first one that fails decides the message, so a disabled plugin that
// also lacks a grant is reported as not enabled. Moving a check changes both who gets through and
// which reason is given.
Status authorize_plugin_runtime_operation(const bj::object& record, const bj::object& capability,
                                          PluginRuntimeOperation operation) {
  const std::string id = text(record, "pluginId");
  const std::string state = text(record, "lifecycleState");
  // This stands before the projection exit, so a blocked plugin cannot even have its documentation
  // projected. A blocked trust level is enough by itself, even when the lifecycle state is still
  // registered-enabled.
  if (state == "blocked" || state == "blocked-by-marketplace" || state == "uninstalled" ||
      text(record, "trustLevel") == "blocked") {
    return fail("plugin_runtime_trust_blocked: plugin {} cannot perform {}", id,
                runtime_operation_name(operation));
  }
  // Projection ends here, before state, review and grants are looked at. That is why a disabled
  // plugin can still show its ready documentation.
  if (operation == PluginRuntimeOperation::kProjectContext) return ok();
  if (state != "registered-enabled") {
    return fail("plugin_runtime_not_enabled: plugin {} is {}; registered-enabled is required", id,
                lifecycle_state_type_name(state));
  }
  const std::string review = review_status_of(record);
  if (review != "approved") {
    return fail("plugin_runtime_review_required: plugin {} review status is {}", id, review);
  }
  // Activation never asks for a grant, so a capability that needs one can be activated before the
  // grant exists. The remaining operations ask only when grantRequired is the boolean true; an
  // absent member or a value of another type counts as not required.
  const bj::value* required = capability.if_contains("grantRequired");
  if (operation == PluginRuntimeOperation::kActivate || required == nullptr ||
      !required->is_bool() || !required->get_bool()) {
    return ok();
  }
  // The connector a grant is recorded under is compared without the blanks around its name.
  std::string key = text(capability, "sourceId");
  // A connectorId in the metadata replaces the sourceId as the key, but only if it is a string
  // with more than blanks in it. With sourceId "gh" and connectorId "github" the grant has to be
  // recorded under "github"; without the connectorId it would have to be "gh".
  if (bj::value named = metadata(capability, "connectorId", nullptr); named.is_string()) {
    if (const std::string_view connector = trim(named.get_string()); !connector.empty()) {
      // The key takes its own copy because the view points into named, which ends with this if
      // statement while the key is used in the loop below.
      key = std::string(connector);
    }
  }
  // One matching grant whose granted member is the boolean true is enough. A matching grant with
  // granted false is passed over rather than ending the search, so a later entry for the same
  // connector can still allow the operation.
  for (const bj::value& g : list_member(record, "resourceGrants")) {
    const bj::value* granted = g.is_object() ? g.get_object().if_contains("granted") : nullptr;
    if (text_member_or_empty(g, "connectorId") == key && granted != nullptr && granted->is_bool() &&
        granted->get_bool()) {
      return ok();
    }
  }
  return fail("plugin_runtime_grant_required: plugin {} capability {} has no active grant", id,
              text(capability, "capabilityId"));
}

// Also serves as a test: the planner calls it to see whether an active capability has an adapter
// at all, and takes a failure as "not ready" instead of passing the error on.
Result<std::string> runtime_adapter_kind_for(const bj::object& capability) {
  const std::string kind = text(capability, "capabilityKind");
  const std::string id = text(capability, "capabilityId");
  if (kind == "agent") return std::string("nuvra_agent_profile");
  if (kind == "command") return std::string("nuvra_command_shortcut");
  if (kind == "app_dependency") return std::string("nuvra_app_connection_grant");
  if (kind == "lifecycle_hook") return std::string("nuvra_lifecycle_hook");
  if (kind == "mcp_server") {
    // A server that is only listed in the catalog gets a message of its own, since its kind does
    // have an adapter but this entry cannot use it.
    if (text(capability, "activationState") == "catalog_only") {
      return fail("runtime capability {} does not support runtime activation", id);
    }
    return std::string("nuvra_mcp_supervisor");
  }
  // Documentation, assets and skills end up here; when they are ready they are projected and need
  // no adapter.
  return fail("runtime capability {} does not require activation", id);
}

std::string_view runtime_adapter_effect_state(std::string_view kind) {
  // An app connection is the exception among the adapters: describing the grant does not connect
  // the app, so even a successful execution reports that a connection is still needed.
  if (kind == "nuvra_app_connection_grant") return "needs-connection";
  if (kind == "nuvra_agent_profile" || kind == "nuvra_command_shortcut" ||
      kind == "nuvra_mcp_supervisor" || kind == "nuvra_lifecycle_hook") {
    return "registered";
  }
  return "projection-ready";
}

// These are labels for the result's detail and cause nothing themselves. An agent profile has no
// label of its own and takes the general one at the end.
std::string_view runtime_adapter_side_effect(std::string_view kind) {
  if (kind == "nuvra_command_shortcut") return "nuvra_command_shortcut_registered";
  if (kind == "nuvra_mcp_supervisor") return "nuvra_mcp_supervisor_registered";
  if (kind == "nuvra_app_connection_grant") return "nuvra_app_connection_grant_recorded";
  if (kind == "nuvra_lifecycle_hook") return "nuvra_lifecycle_event_handled";
  return "nuvra_runtime_adapter";
}

// Builds the detail from the capability alone, without the plugin record, so the ids in it carry
// no plugin id. A kind with no branch of its own, such as an agent profile, gets just an active
// status.
bj::object build_runtime_activation_detail(const bj::object& c, std::string_view kind) {
  const std::string source = text(c, "sourceId");
  const std::string capability_id = text(c, "capabilityId");
  if (kind == "nuvra_command_shortcut") {
    // The source comes before the capability in this id: source "go" and capability "cmd" give
    // "plugin:go:cmd".
    return {{"shortcutId", "plugin:" + source + ":" + capability_id},
            {"label", text(c, "displayName")},
            {"sourcePath", text_or_null(c, "sourcePath")},
            {"status", "registered"},
            {"rawCommandExecuted", false}};
  }
  if (kind == "nuvra_app_connection_grant") {
    const bj::value connector = metadata(c, "connectorId", nullptr);
    // The connector appears both in the detail and inside the candidate, from a single lookup so
    // the two cannot differ. For capability "app" and source "gh" the candidate id is
    // "plugin:app:gh:app_connections".
    return {
        {"appKey", source},
        {"connectorId", connector},
        {"required", metadata(c, "required", false)},
        {"adapterContract", "nuvra.app_connection.grant.v1"},
        {"status", "needs_connection"},
        {"grantCandidate",
         grant_candidate("plugin:" + capability_id + ":" + source + ":app_connections", connector)},
        {"grantFlow", grant_flow()}};
  }
  if (kind == "nuvra_mcp_supervisor") {
    // The transport, command, arguments, directory and address are copied from the metadata
    // without a type check or a start of the server. The secrets part reads only the envKeys entry
    // and states that no values are returned. The working directory and the secrets appear here
    // but not in the execution output.
    return {{"serverId", source},
            {"sourcePath", text_or_null(c, "sourcePath")},
            {"transportKind", metadata(c, "transportKind", "unknown")},
            {"command", metadata(c, "command", nullptr)},
            {"args", metadata(c, "args", bj::array())},
            {"cwd", metadata(c, "cwd", ".")},
            {"url", metadata(c, "url", nullptr)},
            {"adapterContract", "nuvra.mcp.supervisor.v1"},
            {"status", "registered_for_nuvra_supervisor"},
            {"supervisor", supervisor()},
            {"secrets", bj::object{{"envKeys", metadata(c, "envKeys", bj::array())},
                                   {"envValuesReturned", false}}},
            {"rawServerStartedByCodex", false}};
  }
  if (kind == "nuvra_lifecycle_hook") {
    return {{"event", source},
            {"matcher", metadata(c, "matcher", nullptr)},
            {"adapterContract", "nuvra.lifecycle.bus.v1"},
            {"status", "handled_by_nuvra_lifecycle_adapter"},
            {"lifecycleBus", lifecycle_bus()},
            {"policy", lifecycle_policy()},
            {"scriptExecuted", false}};
  }
  return {{"status", "active"}};
}

// Each branch wraps its description in a single member named after what it describes, such as
// "shortcut" or "mcpServer". For a shortcut this matters to the audit event, whose shape summary
// of the output then reveals only that one key.
bj::object build_runtime_adapter_output(const bj::object& record, const bj::object& c,
                                        std::string_view kind) {
  const std::string plugin_id = text(record, "pluginId");
  const std::string capability_id = text(c, "capabilityId");
  const std::string source = text(c, "sourceId");
  if (kind == "nuvra_command_shortcut") {
    return {{"shortcut", bj::object{{"pluginId", plugin_id},
                                    {"pluginDisplayName", text(record, "displayName")},
                                    {"capabilityId", capability_id},
                                    {"commandId", source},
                                    {"label", text(c, "displayName")},
                                    {"sourceId", source},
                                    {"sourcePath", text_or_null(c, "sourcePath")},
                                    {"status", "registered"}}}};
  }
  if (kind == "nuvra_app_connection_grant") {
    const bj::value connector = metadata(c, "connectorId", nullptr);
    // Unlike the activation detail, the candidate id here includes the plugin: plugin "acme",
    // capability "app" and source "gh" give "plugin:acme:app:gh". The two ids for the same
    // capability therefore differ and cannot be matched as text.
    return {{"appConnectionGrant",
             bj::object{{"pluginId", plugin_id},
                        {"capabilityId", capability_id},
                        {"appKey", source},
                        {"connectorId", connector},
                        {"status", "needs_connection"},
                        {"adapterContract", "nuvra.app_connection.grant.v1"},
                        {"grantCandidate",
                         grant_candidate("plugin:" + plugin_id + ":" + capability_id + ":" + source,
                                         connector)},
                        {"grantFlow", grant_flow()}}}};
  }
  if (kind == "nuvra_mcp_supervisor") {
    return {{"mcpServer", bj::object{{"pluginId", plugin_id},
                                     {"capabilityId", capability_id},
                                     {"serverId", source},
                                     {"sourcePath", text_or_null(c, "sourcePath")},
                                     {"transportKind", metadata(c, "transportKind", "unknown")},
                                     {"command", metadata(c, "command", nullptr)},
                                     {"args", metadata(c, "args", bj::array())},
                                     {"url", metadata(c, "url", nullptr)},
                                     {"status", "registered_for_nuvra_supervisor"},
                                     {"adapterContract", "nuvra.mcp.supervisor.v1"},
                                     {"supervisor", supervisor()}}}};
  }
  if (kind == "nuvra_lifecycle_hook") {
    return {{"lifecycleHook", bj::object{{"pluginId", plugin_id},
                                         {"capabilityId", capability_id},
                                         {"event", source},
                                         {"status", "handled_by_nuvra_lifecycle_adapter"},
                                         {"adapterContract", "nuvra.lifecycle.bus.v1"},
                                         {"lifecycleBus", lifecycle_bus()},
                                         {"policy", lifecycle_policy()},
                                         {"scriptExecuted", false}}}};
  }
  return {{"adapter",
           bj::object{
               {"pluginId", plugin_id}, {"capabilityId", capability_id}, {"status", "succeeded"}}}};
}

// First settles how the capability would run, then asks whether it may. The mode chosen first
// decides which operation is authorized, so the same record can allow a projection and refuse an
// adapter. A refusal is not an error here: it is written into the entry as the blocked reason.
PluginRuntimeCapabilityActivationPlanEntry plan_runtime_capability_activation(
    const bj::object& record, const bj::object& c) {
  PluginRuntimeCapabilityActivationPlanEntry e;
  e.capability_id = text(c, "capabilityId");
  e.capability_kind = text(c, "capabilityKind");
  e.display_name = text(c, "displayName");
  e.source_id = text(c, "sourceId");
  if (auto path = text_member(c, "sourcePath")) e.source_path = std::string(*path);
  e.runtime_target = text(c, "runtimeTarget");
  e.activation_state = text(c, "activationState");
  const bj::value* grant = c.if_contains("grantRequired");
  // Reads grantRequired exactly as the authorization does, with anything but the boolean true
  // meaning no, so the plan and the check cannot disagree about the same capability.
  e.grant_required = grant != nullptr && grant->is_bool() && grant->get_bool();
  e.risk_level = text(c, "riskLevel");
  const std::string& kind = e.capability_kind;
  // Both the kind and the state count. A skill marked "active" instead of "ready" is not a
  // projection, and having no adapter either, it falls through to the activation branch below.
  const bool projection_only = (kind == "documentation" || kind == "asset" || kind == "skill") &&
                               e.activation_state == "ready";
  bool ready = true;
  PluginRuntimeOperation operation = PluginRuntimeOperation::kExecute;
  if (e.activation_state == "active" && runtime_adapter_kind_for(c)) {
    e.activation_status = "active";
    e.execution_mode = "nuvra_runtime_adapter";
  } else if (projection_only) {
    e.activation_status = "active";
    e.execution_mode = "projection";
    operation = PluginRuntimeOperation::kProjectContext;
  } else {
    // An app dependency is waiting for a connection whatever its grantRequired says, and so is any
    // other kind that needs a grant. The remaining capabilities wait for plain activation.
    e.activation_status = e.grant_required || kind == "app_dependency"
                              ? "needs_connection_activation"
                              : "needs_runtime_activation";
    e.execution_mode = "activation_required";
    ready = false;
    // A capability that is not ready is checked for activation, not execution. A grant that is
    // still absent is then not given as its blocked reason; the reason is that activation has to
    // come first.
    operation = PluginRuntimeOperation::kActivate;
  }
  Status authorized = authorize_plugin_runtime_operation(record, c, operation);
  Status dependencies = runtime_dependency_block_reason(record, e.capability_id);
  // When several things stand in the way only one reason is kept: authorization first, then
  // dependencies, then the need for activation.
  if (!authorized) {
    e.blocked_reason = authorized.error().text();
  } else if (!dependencies) {
    e.blocked_reason = dependencies.error().text();
  } else if (!ready) {
    e.blocked_reason =
        fmt::format("runtime capability {} requires Nuvra Runtime activation before execution",
                    e.capability_id);
  }
  // The three conditions are the same ones tested in the chain above, so a blocked reason is set
  // exactly when the capability cannot execute. A change to one has to be made in the other as
  // well.
  e.can_execute = ready && authorized && dependencies;
  return e;
}

// Reads the effect state, the adapter kind and the output from the result, so the caller has to
// fill these in first. Input and output go into the event as shapes, not as values.
Status record_command_shortcut_registration(const bj::object& record, const bj::object& c,
                                            const PluginRuntimeCapabilityExecutionInput& request,
                                            const PluginRuntimeCapabilityExecutionResult& result) {
  // A new id on every call: registering the same shortcut twice leaves two events with different
  // request ids, and nothing is merged.
  const std::string request_id = "plugrun-" + new_uuid_v4();
  const std::string plugin_id = text(record, "pluginId");
  const std::string capability_id = text(c, "capabilityId");
  bj::object payload;
  payload["schemaVersion"] = 1;
  payload["requestId"] = request_id;
  payload["pluginId"] = plugin_id;
  payload["pluginVersion"] = text(record, "version");
  payload["connectorId"] = "";
  payload["capabilityId"] = capability_id;
  payload["actionId"] = text(c, "sourceId");
  payload["routeId"] = nullptr;
  payload["grantId"] = nullptr;
  payload["manifestDigest"] = text_or_null(record, "manifestDigest");
  payload["packageDigest"] = text_or_null(record, "packageDigest");
  // Both members take the effect state, so the event says "registered" even though the result's
  // own status is "succeeded".
  payload["status"] = result.effect_state;
  payload["effectState"] = result.effect_state;
  // An input object with the key "a" is recorded as "object keys=a". No input and an input of JSON
  // null both read "null" and cannot be told apart in the event.
  payload["inputSummary"] =
      request.input_json ? describe_json_value_shape(*request.input_json) : "null";
  payload["outputSummary"] =
      result.adapter_kind + "; " + describe_json_value_shape(result.output_json);
  payload["blockedReason"] = nullptr;
  payload["failureCategory"] = nullptr;
  // Passing no value selects the policy for a run that did not fail; its reason reads "Action
  // succeeded."
  payload["retryPolicy"] = plugin_action_retry_policy_json(local_action_retry_policy(std::nullopt));
  // Copies the trust level, state and risk as they are at this moment, so the event keeps them
  // when the lockfile record changes later.
  payload["policySnapshot"] = bj::object{{"trustLevel", text(record, "trustLevel")},
                                         {"lifecycleState", text(record, "lifecycleState")},
                                         {"riskLevel", text(c, "riskLevel")},
                                         {"approvalRequired", true}};
  payload["adapterKind"] = result.adapter_kind;
  payload["rawCommandExecuted"] = false;
  payload["redaction"] =
      "summary-only; command markdown/template body and raw input are not stored";
  operations::OperationsAuditEvent event;
  event.id = "audit-" + new_uuid_v4();
  event.action = "plugin.runtime_capability.registered";
  event.summary = "Nuvra command shortcut registered: " + text(c, "displayName");
  event.detail = plugin_id + " / " + capability_id + " / " + request_id;
  event.related_resource_id = plugin_id;
  // The payload is moved away here, so every member has to be set before this line.
  event.payload_json = bj::value(std::move(payload));
  event.occurred_at = now_rfc3339();
  return operations::append_operations_audit_event(event);
}

Result<PluginRuntimeCapabilityExecutionResult> execute_plugin_capability_action(
    const PluginRuntimeCapabilityExecutionInput& request) {
  // The record and the capability used below are references into this local lockfile, so it has to
  // live until the function returns. What goes into the result is copied.
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  auto found = lockfile.plugins.find(request.plugin_id);
  if (found == lockfile.plugins.end()) return fail("plugin not installed: {}", request.plugin_id);
  const bj::object& record = found->second;
  const bj::object* capability = nullptr;
  for (const bj::value& c : list_member(record, "runtimeCapabilities")) {
    // The first entry with the id wins, and later duplicates cannot be reached. An entry without a
    // text id matches no request, not even one with an empty id.
    if (c.is_object() && text_member(c.get_object(), "capabilityId") == request.capability_id) {
      capability = &c.get_object();
      break;
    }
  }
  if (capability == nullptr) return fail("runtime capability not found: {}", request.capability_id);
  const bj::object& c = *capability;
  const PluginRuntimeCapabilityActivationPlanEntry plan =
      plan_runtime_capability_activation(record, c);
  if (!plan.can_execute) {
    // The plan sets a reason whenever it refuses, so this text normally comes from there: the
    // authorization message, the dependency message or the activation message. The fallback only
    // covers a plan without one.
    return fail(plan.blocked_reason.value_or(
        fmt::format("runtime capability {} requires Nuvra Runtime activation before execution",
                    request.capability_id)));
  }
  PluginRuntimeCapabilityExecutionResult result;
  result.plugin_id = text(record, "pluginId");
  result.capability_id = plan.capability_id;
  result.capability_kind = plan.capability_kind;
  // JSON null counts as no input, while an empty object counts as one. The content has no
  // influence on what is executed.
  const bool input_given = request.input_json.has_value() && !request.input_json->is_null();
  if (plan.execution_mode == "projection") {
    NUVRA_TRY(
        authorize_plugin_runtime_operation(record, c, PluginRuntimeOperation::kProjectContext));
    // A projection hands over the metadata whole and in whatever type it has, whereas the adapters
    // pick single keys out of it.
    const bj::value* meta = c.if_contains("metadataJson");
    result.output_json = bj::object{
        {"projection", bj::object{{"pluginId", result.plugin_id},
                                  {"pluginDisplayName", text(record, "displayName")},
                                  {"capabilityId", plan.capability_id},
                                  {"capabilityKind", plan.capability_kind},
                                  {"displayName", plan.display_name},
                                  {"description", text_or_null(c, "description")},
                                  {"sourceId", plan.source_id},
                                  {"sourcePath", text_or_null(c, "sourcePath")},
                                  {"runtimeTarget", plan.runtime_target},
                                  {"metadata", meta != nullptr ? *meta : bj::value(nullptr)}}}};
    result.detail_json = bj::object{{"adapter", "nuvra_runtime_projection"},
                                    {"inputAccepted", input_given},
                                    {"sideEffect", "none"}};
    result.adapter_kind = "projection";
    result.effect_state = "projection-ready";
    // Returning here keeps projections away from the adapter code and from the audit log.
    return result;
  }
  NUVRA_TRY(authorize_plugin_runtime_operation(record, c, PluginRuntimeOperation::kExecute));
  // The plan already required this lookup to succeed for an active capability; it is repeated
  // because the plan entry does not carry the adapter kind.
  NUVRA_TRY_LET(std::string kind, runtime_adapter_kind_for(c));
  result.output_json = build_runtime_adapter_output(record, c, kind);
  result.effect_state = std::string(runtime_adapter_effect_state(kind));
  result.detail_json = bj::object{{"adapter", kind},
                                  {"inputAccepted", input_given},
                                  {"sideEffect", runtime_adapter_side_effect(kind)},
                                  {"scriptExecuted", false}};
  result.adapter_kind = kind;
  // This comes last because the event is built from the finished result. If the event cannot be
  // appended the whole execution fails, so a shortcut is never reported as registered without its
  // trace.
  if (kind == "nuvra_command_shortcut") {
    NUVRA_TRY(record_command_shortcut_registration(record, c, request, result));
  }
  return result;
}

Result<PluginRuntimeActivationPlanProjection> runtime_capability_activation_plan(
    std::string_view plugin_id) {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  auto found = lockfile.plugins.find(std::string(plugin_id));
  if (found == lockfile.plugins.end()) return fail("plugin not installed: {}", plugin_id);
  const bj::object& record = found->second;
  // Worked out once for the whole plugin, as order and digest concern all its capabilities
  // together. The entries below ask about their own dependencies separately.
  const PluginRuntimeDependencyPlan plan = plan_runtime_dependencies(record);
  PluginRuntimeActivationPlanProjection out;
  out.plugin_id = text(record, "pluginId");
  out.plugin_display_name = text(record, "displayName");
  out.lifecycle_state = text(record, "lifecycleState");
  for (const bj::value& c : list_member(record, "runtimeCapabilities")) {
    // Entries that are not objects are skipped, so adapter_count can be smaller than the length of
    // the list in the record.
    if (!c.is_object()) continue;
    out.adapters.push_back(plan_runtime_capability_activation(record, c.get_object()));
    if (out.adapters.back().can_execute) ++out.executable_count;
  }
  out.adapter_count = out.adapters.size();
  out.activation_plan_digest = plan.activation_plan_digest;
  // The order comes from the dependency plan, while the adapters stay in the order of the record.
  // With "b" listed before "a" but depending on it, the order is a, b and the adapters are b, a;
  // match the two by capability id, not by position.
  out.activation_order = plan.activation_order;
  out.dependency_status = plan.status;
  out.dependency_diagnostics = plan.diagnostics;
  out.notes = {
      "Nuvra Runtime adapters are derived from Nuvra-owned plugin capability records.",
      "Runtime activation order is derived from reviewed plugin-scoped service contracts."};
  return out;
}

}  // namespace nuvra::domain::plugins
