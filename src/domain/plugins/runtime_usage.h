// What the enabled plugins contribute at run time, as read-only views over their activation
// records (context documents, command shortcuts, MCP servers, app grants, lifecycle hooks,
// Domain Packs; never a secret or a raw payload), the dispatch of a lifecycle event to the hooks
// that handle it (audited, never run), and the lookups the action executors share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/plugins/local_json_actions.h"
#include "domain/plugins/plugin_blocking_reason.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {
struct OperationsAuditEvent;
}

namespace nuvra::domain::plugins {

// An activation record of the capability that is neither "revoked" nor "failed".
bool has_live_activation(const boost::json::object& record, std::string_view capability_id);
// "ready" for the agent profile and command shortcut targets, "registered" for any other.
std::string_view runtime_target_status(std::string_view runtime_target);
// The key's string trimmed; empty (or none) when there is no such string.
std::string json_get_string_or_empty(const boost::json::value& value, std::string_view key);
// Unlike the reader above, this one lets a caller tell a missing value from real text: a string of
// three blanks gives none here, where the other gives an empty string.
std::optional<std::string> json_get_nonempty_string(const boost::json::value& value,
                                                    std::string_view key);

// Fails when the record holds no such projection instead of returning an empty object, so a caller
// must check the result before it reads the connector.
Result<boost::json::object> find_local_echo_projection(const boost::json::object& record);
// What to look for among a record's local connectors. Only the capability id is required; the two
// optional ids narrow the search. When connectors "a" and "b" both declare capability "c" but only
// "b" gives it an action, asking for "c" alone finds "b", while asking for "c" on "a" is an error.
struct LocalJsonActionRequest {
  std::string capability_id;
  // None accepts a match from whichever connector declares the action.
  std::optional<std::string> connector_id;
  std::optional<std::string> action_id;
};
// The connector and its capability that declare the action.
Result<std::pair<boost::json::object, boost::json::object>> find_local_json_action(
    const boost::json::object& record, const LocalJsonActionRequest& request);

// Selects the plugins to project. None covers the whole lockfile, and an id that is not installed
// gives an empty projection rather than an error.
struct PluginRuntimeUsageProjectionInput {
  std::optional<std::string> plugin_id;
};
// Pairs each member with its camelCase JSON key by hand, so a member added to the struct needs a
// field here too. Changing a key changes what readers of the JSON see, even when the C++ name
// stays the same.
NUVRA_RECORD(PluginRuntimeUsageProjectionInput, "PluginRuntimeUsageProjectionInput",
             field("pluginId", &T::plugin_id))

struct PluginRuntimeContextUsage {
  std::string plugin_id, plugin_display_name, capability_id, capability_kind, display_name;
  std::optional<std::string> description, source_path;
  std::string runtime_target, status;
  // A default boost::json::value is null, so this is null, not an empty object, until it is filled
  // in.
  boost::json::value metadata_json;
};
NUVRA_RECORD(PluginRuntimeContextUsage, "PluginRuntimeContextUsage",
             field("pluginId", &T::plugin_id), field("pluginDisplayName", &T::plugin_display_name),
             field("capabilityId", &T::capability_id), field("capabilityKind", &T::capability_kind),
             field("displayName", &T::display_name), field("description", &T::description),
             field("sourcePath", &T::source_path), field("runtimeTarget", &T::runtime_target),
             field("status", &T::status), field("metadataJson", &T::metadata_json))

struct PluginRuntimeCommandShortcutUsage {
  std::string plugin_id, plugin_display_name, capability_id, command_id, label;
  std::optional<std::string> description, source_path;
  // The source format comes from the capability's metadata: "sourceFormat":"markdown" is shown
  // here as "markdown".
  std::string source_format, status;
  // Starts false, because listing a shortcut runs nothing.
  bool raw_command_executed = false;
  boost::json::value detail_json;
};
NUVRA_RECORD(PluginRuntimeCommandShortcutUsage, "PluginRuntimeCommandShortcutUsage",
             field("pluginId", &T::plugin_id), field("pluginDisplayName", &T::plugin_display_name),
             field("capabilityId", &T::capability_id), field("commandId", &T::command_id),
             field("label", &T::label), field("description", &T::description),
             field("sourcePath", &T::source_path), field("sourceFormat", &T::source_format),
             field("status", &T::status), field("rawCommandExecuted", &T::raw_command_executed),
             field("detailJson", &T::detail_json))

struct PluginRuntimeMcpServerUsage {
  std::string plugin_id, plugin_display_name, capability_id, server_id, transport_kind;
  std::optional<std::string> source_path;
  // Not a copy of the activation status: an active server that names env keys can be listed here
  // as "needs_config".
  std::string status;
  // Names only, sorted and without duplicates, so declared keys TOKEN, API_KEY, TOKEN become
  // API_KEY, TOKEN. Values must not be put here, since the list is serialized as it stands.
  std::vector<std::string> env_keys;
  bool redacted = true;
  boost::json::value detail_json;
};
NUVRA_RECORD(PluginRuntimeMcpServerUsage, "PluginRuntimeMcpServerUsage",
             field("pluginId", &T::plugin_id), field("pluginDisplayName", &T::plugin_display_name),
             field("capabilityId", &T::capability_id), field("serverId", &T::server_id),
             field("transportKind", &T::transport_kind), field("sourcePath", &T::source_path),
             field("status", &T::status), field("envKeys", &T::env_keys),
             field("redacted", &T::redacted), field("detailJson", &T::detail_json))

struct PluginRuntimeAppGrantUsage {
  std::string plugin_id, plugin_display_name, capability_id, app_key;
  std::optional<std::string> connector_id;
  // Starts false, so a grant is optional unless the declaration says otherwise.
  bool required = false;
  std::string status;
  boost::json::value detail_json;
};
NUVRA_RECORD(PluginRuntimeAppGrantUsage, "PluginRuntimeAppGrantUsage",
             field("pluginId", &T::plugin_id), field("pluginDisplayName", &T::plugin_display_name),
             field("capabilityId", &T::capability_id), field("appKey", &T::app_key),
             field("connectorId", &T::connector_id), field("required", &T::required),
             field("status", &T::status), field("detailJson", &T::detail_json))

struct PluginRuntimeLifecycleHookUsage {
  // The event is the hook's source id without its index: "SessionStart:0" is shown as
  // "SessionStart". Several hooks of one plugin can therefore share an event, and the capability
  // id is what tells them apart.
  std::string plugin_id, plugin_display_name, capability_id, event;
  // Taken from the hook's metadata; none when the hook declares no matcher, which differs from a
  // declared "*".
  std::optional<std::string> matcher;
  std::string status;
  // Stays false in a listing, which describes hooks without running their scripts.
  bool script_executed = false;
  std::string risk_level;
  boost::json::value detail_json;
};
NUVRA_RECORD(PluginRuntimeLifecycleHookUsage, "PluginRuntimeLifecycleHookUsage",
             field("pluginId", &T::plugin_id), field("pluginDisplayName", &T::plugin_display_name),
             field("capabilityId", &T::capability_id), field("event", &T::event),
             field("matcher", &T::matcher), field("status", &T::status),
             field("scriptExecuted", &T::script_executed), field("riskLevel", &T::risk_level),
             field("detailJson", &T::detail_json))

struct PluginDomainPackUsage {
  std::string plugin_id, plugin_display_name, pack_id, title, domain, version;
  std::optional<std::string> manifest_path;
  std::string status;
  // Can be filled from the installed pack record, so a pack whose manifest cannot be read still
  // shows its recorded count, for example 2.
  std::uint64_t tool_count = 0;
  std::vector<std::string> artifact_types, workflow_entries, preview_surfaces;
  bool work_pack_eligible = false;
  std::vector<std::string> diagnostics;
  // Null when the manifest file cannot be read. The pack is still listed in that case, so readers
  // must test for null before they look inside.
  boost::json::value manifest_json;
};
NUVRA_RECORD(PluginDomainPackUsage, "PluginDomainPackUsage", field("pluginId", &T::plugin_id),
             field("pluginDisplayName", &T::plugin_display_name), field("packId", &T::pack_id),
             field("title", &T::title), field("domain", &T::domain), field("version", &T::version),
             field("manifestPath", &T::manifest_path), field("status", &T::status),
             field("toolCount", &T::tool_count), field("artifactTypes", &T::artifact_types),
             field("workflowEntries", &T::workflow_entries),
             field("previewSurfaces", &T::preview_surfaces),
             field("workPackEligible", &T::work_pack_eligible),
             field("diagnostics", &T::diagnostics), field("manifestJson", &T::manifest_json))

struct PluginRuntimeUsageProjection {
  std::uint32_t schema_version = 1;
  // Totals kept beside the lists below, not computed from them. Code that adds to or filters a
  // list must set the matching count as well, or the serialized form contradicts itself.
  std::uint64_t plugin_count = 0, context_count = 0, command_shortcut_count = 0,
                mcp_server_count = 0, app_grant_count = 0, lifecycle_hook_count = 0,
                domain_pack_count = 0;
  std::vector<PluginRuntimeContextUsage> contexts;
  std::vector<PluginRuntimeCommandShortcutUsage> command_shortcuts;
  std::vector<PluginRuntimeMcpServerUsage> mcp_servers;
  std::vector<PluginRuntimeAppGrantUsage> app_grants;
  std::vector<PluginRuntimeLifecycleHookUsage> lifecycle_hooks;
  std::vector<PluginDomainPackUsage> domain_packs;
  // Explanatory text about the projection as a whole. It is present even when no plugin matched,
  // so a filled list here does not mean that something was found.
  std::vector<std::string> notes;
};
NUVRA_RECORD(PluginRuntimeUsageProjection, "PluginRuntimeUsageProjection",
             field("schemaVersion", &T::schema_version), field("pluginCount", &T::plugin_count),
             field("contextCount", &T::context_count),
             field("commandShortcutCount", &T::command_shortcut_count),
             field("mcpServerCount", &T::mcp_server_count),
             field("appGrantCount", &T::app_grant_count),
             field("lifecycleHookCount", &T::lifecycle_hook_count),
             field("domainPackCount", &T::domain_pack_count), field("contexts", &T::contexts),
             field("commandShortcuts", &T::command_shortcuts), field("mcpServers", &T::mcp_servers),
             field("appGrants", &T::app_grants), field("lifecycleHooks", &T::lifecycle_hooks),
             field("domainPacks", &T::domain_packs), field("notes", &T::notes))

// One Domain Pack of an installed record as the projection shows it, its manifest read again.
PluginDomainPackUsage project_domain_pack_usage(const boost::json::object& record,
                                                const boost::json::object& pack);
// Each kind of contribution passes its own gate. A disabled plugin keeps its context documents but
// loses its command shortcuts and Domain Packs, and a quality-blocked lifecycle gate hides the
// packs. An unknown plugin id succeeds with zero counts and empty lists.
Result<PluginRuntimeUsageProjection> build_runtime_usage_projection(
    const std::optional<std::string>& plugin_id);

struct PluginRuntimeLifecycleDispatchInput {
  // Surrounding blanks are trimmed before matching, so " SessionStart " works like "SessionStart";
  // a name of only blanks is refused with an error.
  std::string event;
  // Passed along only so the audit can note that a payload was provided; its content stays out of
  // the audit event.
  std::optional<boost::json::value> payload_json;
};
NUVRA_RECORD(PluginRuntimeLifecycleDispatchInput, "PluginRuntimeLifecycleDispatchInput",
             field("event", &T::event), field("payloadJson", &T::payload_json), optional_tail())

struct PluginRuntimeLifecycleHandler {
  std::string plugin_id, capability_id, event;
  std::optional<std::string> matcher;
  // Means that the hook matched and was audited, not that its script ran; script_executed below
  // carries that fact separately.
  std::string status = "handled";
  bool script_executed = false;
  // The id of the audit event written for this handler, which lets a caller go from the dispatch
  // result to the log entry.
  std::string audit_event_id;
};
NUVRA_RECORD(PluginRuntimeLifecycleHandler, "PluginRuntimeLifecycleHandler",
             field("pluginId", &T::plugin_id), field("capabilityId", &T::capability_id),
             field("event", &T::event), field("matcher", &T::matcher), field("status", &T::status),
             field("scriptExecuted", &T::script_executed),
             field("auditEventId", &T::audit_event_id))

struct PluginRuntimeLifecycleDispatchResult {
  std::uint32_t schema_version = 1;
  std::string event;
  // Counts the hooks that matched. Each of them is audited on its own, so two matching hooks give
  // two handlers and two audit events.
  std::uint64_t handler_count = 0;
  std::uint64_t audit_event_count = 0;
  std::vector<PluginRuntimeLifecycleHandler> handlers;
};
NUVRA_RECORD(PluginRuntimeLifecycleDispatchResult, "PluginRuntimeLifecycleDispatchResult",
             field("schemaVersion", &T::schema_version), field("event", &T::event),
             field("handlerCount", &T::handler_count),
             field("auditEventCount", &T::audit_event_count), field("handlers", &T::handlers))

// Every live, authorized hook whose source id is the event or begins with it and ":".
Result<PluginRuntimeLifecycleDispatchResult> dispatch_runtime_lifecycle_event(
    std::string_view event, const std::optional<boost::json::value>& payload);

// Whether a finished action could be run again: "ready", "blocked" or "not-retryable".
struct PluginActionRetryPreflight {
  // Starts false, so a preflight that was never filled in does not offer a retry.
  bool can_retry = false;
  std::string status;
  // Says why a retry is held back, so that a caller can show the causes and not just the status.
  std::vector<PluginBlockingReason> blocking_reasons;
  std::string next_action;
};
NUVRA_RECORD(PluginActionRetryPreflight, "PluginActionRetryPreflight",
             field("canRetry", &T::can_retry), field("status", &T::status),
             field("blockingReasons", &T::blocking_reasons), field("nextAction", &T::next_action))

// One redacted evidence item of a completed local JSON action or runtime capability event that
// carries a payload: its summaries, the failure category and retry policy it recorded (derived
// from its status when it recorded none), whether it could be retried now against the installed
// plugins, and the policy it ran under; none for other events.
std::optional<boost::json::object> build_action_evidence_item(
    const std::map<std::string, boost::json::object>& installed,
    const operations::OperationsAuditEvent& event);

struct PluginActionExecutionEvidenceList {
  std::uint32_t schema_version = 1;
  std::string lifecycle_state = "read-only";
  // Counts the evidence items returned, not the audit events read: a log of two completed
  // capability events and one install event gives 2.
  std::uint64_t evidence_count = 0;
  bool redacted = true;
  // Each event's keys in the order the evidence item gives them.
  std::vector<OrderedJson> events;
  std::vector<std::string> notes;
};
NUVRA_RECORD(PluginActionExecutionEvidenceList, "PluginActionExecutionEvidenceList",
             field("schemaVersion", &T::schema_version),
             field("lifecycleState", &T::lifecycle_state),
             field("evidenceCount", &T::evidence_count), field("redacted", &T::redacted),
             field("events", &T::events), field("notes", &T::notes))

// Newest first; 50 without a limit, at least 1, at most 200.
Result<PluginActionExecutionEvidenceList> list_action_execution_evidence(
    std::optional<std::uint64_t> limit);

}  // namespace nuvra::domain::plugins
