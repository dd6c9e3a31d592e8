// Runtime usage projection, lifecycle event dispatch and the executors' lookups.
#include "domain/plugins/runtime_usage.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/domain_packs.h"
#include "domain/plugins/local_json_actions.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/runtime_adapters.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/record_reread.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// An absent member reads as an empty string, so callers that must tell absent from empty use
// optional_text instead.
std::string text(const bj::object& o, std::string_view key) {
  return std::string(text_member(o, key).value_or(""));
}
// Copies the text out of the JSON object, so the result does not depend on the object's lifetime;
// an empty string that is present stays a value and does not become nullopt.
std::optional<std::string> optional_text(const bj::object& o, std::string_view key) {
  auto t = text_member(o, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// Lives as long as the program, because metadata_of hands out a reference to it when a capability
// has no metadataJson.
const bj::value kNull;
const bj::value& metadata_of(const bj::object& capability) {
  const bj::value* m = capability.if_contains("metadataJson");
  return m != nullptr ? *m : kNull;
}
// The fallback applies when metadataJson is not an object or lacks the key. A key that is present
// wins whatever its type, so {"args": null} with an array fallback gives null, not an empty array.
bj::value metadata(const bj::object& capability, std::string_view key, bj::value fallback) {
  const bj::value& m = metadata_of(capability);
  if (!m.is_object()) return fallback;
  const bj::value* v = m.get_object().if_contains(key);
  return v != nullptr ? *v : fallback;
}
// A number, bool, null or missing key comes back as nullopt, which lets callers chain value_or for
// a default such as "unknown".
std::optional<std::string> metadata_string(const bj::object& capability, std::string_view key) {
  bj::value v = metadata(capability, key, nullptr);
  return v.is_string() ? std::optional<std::string>(std::string(v.get_string())) : std::nullopt;
}

// Reduces the authorization result to yes or no and drops the reason for a refusal, since the
// projection and the dispatcher just skip what is refused.
bool allows(const bj::object& record, const bj::object& capability, PluginRuntimeOperation op) {
  return authorize_plugin_runtime_operation(record, capability, op).has_value();
}

// Yields JSON null for a missing path, an unopenable file, an oversized file or text that does not
// parse, so one bad manifest does not fail the whole projection.
bj::value read_manifest(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes;
  // One byte more than the limit is requested so that an oversized file shows itself: a file of
  // exactly the limit leaves the buffer at the limit, while a longer one fills the extra byte and
  // is rejected below. No more than that is ever read into memory.
  bytes.resize(kDomainPackManifestLimit + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends the read early, so the buffer is cut to the bytes that
  // arrived; otherwise the parser would see trailing zero bytes.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kDomainPackManifestLimit) return nullptr;
  auto parsed = json::parse(bytes);
  return parsed ? *parsed : bj::value(nullptr);
}

// Entries that are not strings are dropped without an error, so the result can be shorter than the
// JSON list; order and duplicates are kept.
std::vector<std::string> texts(const bj::object& o, std::string_view key) {
  std::vector<std::string> out;
  for (const bj::value& v : list_member(o, key)) {
    if (v.is_string()) out.emplace_back(v.get_string());
  }
  return out;
}

}  // namespace

// One record that is neither revoked nor failed is enough, wherever it stands in the list. With
// records "revoked" and then "active" for the same capability the answer is true; with no record
// for it the answer is false.
bool has_live_activation(const bj::object& record, std::string_view capability_id) {
  for (const bj::value& a : list_member(record, "runtimeActivationRecords")) {
    if (text_member_or_empty(a, "capabilityId") != capability_id) continue;
    const std::string status = text_member_or_empty(a, "status");
    // This is a list of dead states, not of live ones: a status this code does not know, or an
    // empty one, counts as live.
    if (status != "revoked" && status != "failed") return true;
  }
  return false;
}

// Two targets are ready as they stand; any other string, including an empty or unknown one, is
// reported as registered.
std::string_view runtime_target_status(std::string_view target) {
  return target == "nuvra_agent_profile" || target == "nuvra_command_shortcut" ? "ready"
                                                                               : "registered";
}

// Accepts any JSON value: a non-object, a missing key and a non-string member all give an empty
// string. Surrounding whitespace is trimmed from what is found.
std::string json_get_string_or_empty(const bj::value& value, std::string_view key) {
  if (!value.is_object()) return {};
  const bj::value* v = value.get_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(trim(v->get_string()));
}

// The emptiness test runs after trimming, so a member holding just spaces is treated as absent.
std::optional<std::string> json_get_nonempty_string(const bj::value& value, std::string_view key) {
  std::string s = json_get_string_or_empty(value, key);
  if (s.empty()) return std::nullopt;
  return s;
}

// Entries that are not objects are passed over, and the first one with the id "local-echo" is
// returned as a copy, so the caller may keep it after the record is gone.
Result<bj::object> find_local_echo_projection(const bj::object& record) {
  for (const bj::value& c : list_member(record, "localConnectorProjections")) {
    if (c.is_object() && text_member(c.get_object(), "id") == "local-echo") return c.get_object();
  }
  return fail("local echo connector projection is missing");
}

// The capability id must match, while the connector and action ids narrow the search only when the
// request carries them. The matching action itself is not returned, just its connector and
// capability.
Result<std::pair<bj::object, bj::object>> find_local_json_action(
    const bj::object& record, const LocalJsonActionRequest& request) {
  std::optional<std::pair<bj::object, bj::object>> found;
  for_each_local_json_action(record, [&](const bj::object& connector, const bj::object& capability,
                                         const bj::object& action) {
    // The callback has no way to stop the walk, so once something is found the remaining calls
    // return at once. This makes the first declared match win when several fit.
    if (found) return;
    if (request.connector_id && text_member(connector, "id") != *request.connector_id) return;
    if (text_member(capability, "capabilityId") != request.capability_id) return;
    if (request.action_id && text_member(action, "id") != *request.action_id) return;
    // Both objects are copied, because the callback receives references that the result must not
    // depend on.
    found = std::pair{connector, capability};
  });
  if (found) return std::move(*found);
  return fail("no P3a local JSON action declaration found for capability {}",
              request.capability_id);
}

// Copies the pack's fields from the lockfile record and then reads its manifest from disk, so
// projecting a pack costs a file read. Missing members turn into empty or zero values instead of
// errors.
PluginDomainPackUsage project_domain_pack_usage(const bj::object& record, const bj::object& pack) {
  PluginDomainPackUsage u;
  u.plugin_id = text(record, "pluginId");
  u.plugin_display_name = text(record, "displayName");
  u.pack_id = text(pack, "packId");
  u.title = text(pack, "title");
  u.domain = text(pack, "domain");
  u.version = text(pack, "version");
  u.manifest_path = optional_text(pack, "sourcePath");
  u.status = text(pack, "lifecycleStatus");
  u.tool_count = whole_number_member(pack, "toolCount").value_or(0);
  u.artifact_types = texts(pack, "artifactTypes");
  u.workflow_entries = texts(pack, "workflowEntries");
  u.preview_surfaces = texts(pack, "previewSurfaces");
  const bj::value* eligible = pack.if_contains("workPackEligible");
  // Eligibility needs a real JSON true; a missing member or a string such as "true" counts as
  // false.
  u.work_pack_eligible = eligible != nullptr && eligible->is_bool() && eligible->get_bool();
  u.diagnostics = texts(pack, "diagnostics");
  // Must come after manifest_path is set above, since that is the path being opened.
  u.manifest_json = read_manifest(u.manifest_path);
  return u;
}

// Walks the installed plugins once and sorts their parts into lists by kind. A plugin id that
// matches nothing gives an empty projection with a count of zero, not an error.
Result<PluginRuntimeUsageProjection> build_runtime_usage_projection(
    const std::optional<std::string>& plugin_id) {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  PluginRuntimeUsageProjection p;
  for (const auto& [id, record] : lockfile.plugins) {
    // The filter compares the pluginId stored inside the record, not the key of the map.
    if (plugin_id && text_member(record, "pluginId") != *plugin_id) continue;
    // Counted before any gate is checked, so a plugin with nothing active still adds to
    // plugin_count.
    ++p.plugin_count;
    const std::string pid = text(record, "pluginId");
    const std::string pname = text(record, "displayName");
    const bj::value* gate = record.if_contains("lifecycleGate");
    // A record without a lifecycleGate gets an empty status, which fails the prefix test below and
    // keeps its domain packs out.
    const std::string gate_status = gate != nullptr ? text_member_or_empty(*gate, "status") : "";
    // Domain packs depend on the state of the whole plugin, whereas capabilities are judged one by
    // one further down. A gate status of "enabled_x" passes, but a bare "enabled" does not.
    if (text_member(record, "lifecycleState") == "registered-enabled" && gate_status.size() > 7 &&
        gate_status.starts_with("enabled_")) {
      for (const bj::value& pack : list_member(record, "domainPacks")) {
        if (pack.is_object())
          p.domain_packs.push_back(project_domain_pack_usage(record, pack.get_object()));
      }
    }
    for (const bj::value& value : list_member(record, "runtimeCapabilities")) {
      if (!value.is_object()) continue;
      const bj::object& c = value.get_object();
      const std::string kind = text(c, "capabilityKind");
      const std::string cid = text(c, "capabilityId");
      const std::string target = text(c, "runtimeTarget");
      // These kinds are judged by their own activationState and do not need an activation record.
      if (kind == "asset" || kind == "skill" || kind == "agent" || kind == "documentation") {
        const std::string state = text(c, "activationState");
        if ((state == "ready" || state == "active") &&
            allows(record, c, PluginRuntimeOperation::kProjectContext)) {
          // The values in this and the other braced entries are matched to the members by
          // position, so a new or moved member in the struct means changing the list here too.
          p.contexts.push_back({pid, pname, cid, kind, text(c, "displayName"),
                                optional_text(c, "description"), optional_text(c, "sourcePath"),
                                target, "ready", metadata_of(c)});
        }
        // Leaves the iteration even when the entry was refused, so these kinds never reach the
        // activation record check meant for the others.
        continue;
      }
      // The remaining kinds need both a live activation record and authorization to activate.
      // Failing either one leaves the capability out without a note.
      if (!has_live_activation(record, cid) ||
          !allows(record, c, PluginRuntimeOperation::kActivate)) {
        continue;
      }
      // A kind that none of these branches names adds nothing to the projection.
      if (kind == "command") {
        p.command_shortcuts.push_back(
            {pid, pname, cid, text(c, "sourceId"), text(c, "displayName"),
             optional_text(c, "description"), optional_text(c, "sourcePath"),
             metadata_string(c, "sourceFormat").value_or("unknown"), "ready", false,
             bj::object{{"runtimeTarget", target},
                        {"hasTemplateIncludes", metadata(c, "hasTemplateIncludes", false)}}});
      } else if (kind == "mcp_server") {
        std::vector<std::string> env_keys = json_string_array_sorted(metadata_of(c), "envKeys");
        // Worked out before env_keys is moved into the entry. An empty key list gives
        // "registered", and a single key such as "API_TOKEN" is enough for "needs_config"; whether
        // a value has been set for it is not looked up here.
        const std::string status = env_keys.empty() ? "registered" : "needs_config";
        p.mcp_servers.push_back(
            {pid, pname, cid, text(c, "sourceId"),
             metadata_string(c, "transportKind").value_or("unknown"),
             optional_text(c, "sourcePath"), status, std::move(env_keys), true,
             bj::object{
                 {"runtimeTarget", target},
                 {"hasCommand", metadata(c, "hasCommand", false)},
                 {"hasUrl", metadata(c, "hasUrl", false)},
                 {"command", metadata(c, "command", nullptr)},
                 {"args", metadata(c, "args", bj::array())},
                 {"url", metadata(c, "url", nullptr)},
                 {"adapterContract", "nuvra.mcp.supervisor.v1"},
                 {"supervisor", bj::object{{"status", "registered"},
                                           {"operations", bj::array{"start", "test", "health"}},
                                           {"startMode", "manual"}}},
                 {"envValuesReturned", false}}});
      } else if (kind == "app_dependency") {
        const std::string app_key = text(c, "sourceId");
        // A bool in the metadata decides alone, even when it is false: required false with
        // grantRequired true gives false. grantRequired is consulted when the metadata holds no
        // bool, and if that is no bool either, the answer is false.
        bj::value required = metadata(c, "required", nullptr);
        const bj::value* grant = c.if_contains("grantRequired");
        const bool needed = required.is_bool()
                                ? required.get_bool()
                                : grant != nullptr && grant->is_bool() && grant->get_bool();
        // The connector id appears twice in different forms. The typed member holds it only if it
        // is a string, while the grant candidate carries the raw metadata value or null. For
        // plugin "p1", capability "c1" and app key "mail", the candidate id is
        // "plugin:p1:c1:mail".
        p.app_grants.push_back(
            {pid, pname, cid, app_key, metadata_string(c, "connectorId"), needed,
             "needs_connection",
             bj::object{{"runtimeTarget", target},
                        {"adapterContract", "nuvra.app_connection.grant.v1"},
                        {"grantCandidate",
                         bj::object{{"candidateId", "plugin:" + pid + ":" + cid + ":" + app_key},
                                    {"surface", "app_connections"},
                                    {"status", "needs_connection"},
                                    {"autoGrantedOAuth", false},
                                    {"connectorId", metadata(c, "connectorId", nullptr)}}},
                        {"grantFlow", bj::object{{"surface", "app_connections"},
                                                 {"status", "needs_connection"}}},
                        {"autoGrantedOAuth", false}}});
      } else if (kind == "lifecycle_hook") {
        // The policy and lifecycleBus blocks are constants written for each hook and are not read
        // from the record; the risk level, matcher and script summary do come from the capability.
        p.lifecycle_hooks.push_back(
            {pid, pname, cid, text(c, "sourceId"), metadata_string(c, "matcher"), "registered",
             false, text(c, "riskLevel"),
             bj::object{{"runtimeTarget", target},
                        {"adapterContract", "nuvra.lifecycle.bus.v1"},
                        {"lifecycleBus", bj::object{{"status", "registered"},
                                                    {"supportedEvents",
                                                     bj::array{"SessionStart", "UserPromptSubmit",
                                                               "RunComplete"}}}},
                        {"policy", bj::object{{"approvalRequired", true},
                                              {"sandboxRequired", true},
                                              {"timeoutRequired", true},
                                              {"auditRequired", true},
                                              {"scriptExecuted", false}}},
                        {"scriptSummary", metadata(c, "scriptSummary", nullptr)},
                        {"scriptExecuted", false}}});
      }
    }
  }
  // Builds a comparator from a key function. The keys are tuples of references made by std::tie,
  // so comparing copies no strings, and the key function must name members of the element, not
  // temporaries.
  const auto by = [](auto key) {
    return [key](const auto& a, const auto& b) { return key(a) < key(b); };
  };
  // Stable sorting keeps entries with equal keys in the order they were collected, so the same
  // lockfile gives the same output order.
  std::stable_sort(p.contexts.begin(), p.contexts.end(), by([](const auto& e) {
                     return std::tie(e.plugin_id, e.capability_kind, e.display_name);
                   }));
  std::stable_sort(p.command_shortcuts.begin(), p.command_shortcuts.end(),
                   by([](const auto& e) { return std::tie(e.plugin_id, e.command_id); }));
  std::stable_sort(p.mcp_servers.begin(), p.mcp_servers.end(),
                   by([](const auto& e) { return std::tie(e.plugin_id, e.server_id); }));
  std::stable_sort(p.app_grants.begin(), p.app_grants.end(),
                   by([](const auto& e) { return std::tie(e.plugin_id, e.app_key); }));
  std::stable_sort(p.lifecycle_hooks.begin(), p.lifecycle_hooks.end(),
                   by([](const auto& e) { return std::tie(e.plugin_id, e.event); }));
  std::stable_sort(p.domain_packs.begin(), p.domain_packs.end(),
                   by([](const auto& e) { return std::tie(e.plugin_id, e.pack_id); }));
  // Taken once all lists are complete, so a later step that adds or removes entries has to go
  // before these lines.
  p.context_count = p.contexts.size();
  p.command_shortcut_count = p.command_shortcuts.size();
  p.mcp_server_count = p.mcp_servers.size();
  p.app_grant_count = p.app_grants.size();
  p.lifecycle_hook_count = p.lifecycle_hooks.size();
  p.domain_pack_count = p.domain_packs.size();
  p.notes = {
      "Nuvra Runtime usage projections are derived from Nuvra-owned plugin activation records.",
      "Plugin Domain Pack manifests are metadata-only until a Nuvra executor bridge binds their "
      "tools.",
      "Secrets, raw Codex hook script bodies, and raw connector payloads are not returned."};
  return p;
}

// Finds the hooks that listen to the event, writes an audit entry for each match and reports them
// as handled. An event that no hook listens to succeeds with zero handlers.
Result<PluginRuntimeLifecycleDispatchResult> dispatch_runtime_lifecycle_event(
    std::string_view event, const std::optional<bj::value>& payload) {
  const std::string name(trim(event));
  // Checked after trimming and before the lockfile is loaded, so a blank event fails without
  // touching the store.
  if (name.empty()) return fail("lifecycle event is required");
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  PluginRuntimeLifecycleDispatchResult result;
  result.event = name;
  // An explicit JSON null counts as no payload. Just this flag is passed on to the audit call; the
  // payload's content is not.
  const bool payload_given = payload.has_value() && !payload->is_null();
  for (const auto& [id, record] : lockfile.plugins) {
    for (const bj::value& value : list_member(record, "runtimeCapabilities")) {
      if (!value.is_object()) continue;
      const bj::object& c = value.get_object();
      if (text_member(c, "capabilityKind") != "lifecycle_hook") continue;
      const std::string cid = text(c, "capabilityId");
      if (!has_live_activation(record, cid) ||
          !allows(record, c, PluginRuntimeOperation::kDispatchLifecycleEvent)) {
        continue;
      }
      const std::string source = text(c, "sourceId");
      // A source may carry a suffix after a colon. "SessionStart:resume" answers to the event
      // "SessionStart" and to its own full name, but a source "SessionStart" does not answer to
      // "SessionStart:resume". Without a colon, find returns npos and substr yields the whole
      // source.
      if (source != name && source.substr(0, source.find(':')) != name) continue;
      // The audit comes before the handler is recorded, because the handler entry carries the
      // audit id.
      NUVRA_TRY_LET(std::string audit_id,
                    audit_plugin_lifecycle_hook(text(record, "pluginId"), c, name, payload_given));
      result.handlers.push_back({text(record, "pluginId"), cid, source,
                                 metadata_string(c, "matcher"), "handled", false, audit_id});
    }
  }
  result.handler_count = result.handlers.size();
  // Equal to the handler count because every recorded handler has exactly one audit id.
  result.audit_event_count = result.handlers.size();
  return result;
}

namespace {

// Whether the action of an event could run again now: a policy that allows no retry says so
// whatever the plugin's state; otherwise the plugin must still be installed, still declare the
// action and pass the same preflight a new run passes.
PluginActionRetryPreflight retry_preflight_of(const std::map<std::string, bj::object>& installed,
                                              const bj::object& payload,
                                              const PluginActionRetryPolicy& policy) {
  // The policy's own next action is passed on here, while the later exits use fixed advice.
  if (!policy.retryable) return {false, "not-retryable", {}, policy.next_action};
  const std::string plugin_id = text(payload, "pluginId");
  const auto record = installed.find(plugin_id);
  if (record == installed.end()) {
    return {false,
            "blocked",
            {{"plugin_not_installed", "Plugin must be installed before this action can be retried.",
              "blocking", std::nullopt, std::nullopt}},
            "Install and review the plugin before retrying."};
  }
  // The original run is identified by three ids, and all of them must match a current declaration.
  const std::string connector_id = text(payload, "connectorId");
  const std::string capability_id = text(payload, "capabilityId");
  const std::string action_id = text(payload, "actionId");
  std::optional<PluginLocalActionCatalogEntry> preflight;
  for_each_local_json_action(
      record->second,
      [&](const bj::object& connector, const bj::object& capability, const bj::object& action) {
        // The first matching declaration is the one preflighted; after that the walk has nothing
        // left to do.
        if (preflight || text(connector, "id") != connector_id ||
            text(capability, "capabilityId") != capability_id || text(action, "id") != action_id) {
          return;
        }
        preflight = preflight_local_action(record->second, connector, capability, action);
      });
  // Still empty means the plugin is installed but no longer declares this action, which is
  // reported apart from an action that exists and is blocked.
  if (!preflight) {
    return {false,
            "blocked",
            {{"action_not_declared",
              "The original plugin action is no longer declared by the installed plugin.",
              "blocking", connector_id, std::nullopt}},
            "Review the plugin update or choose a current declared action."};
  }
  // Whatever reasons the preflight collected are handed over in the ready case too, so a reader
  // must go by the first member and not by an empty reason list.
  if (preflight->executable_now) {
    return {true, "ready", std::move(preflight->blocking_reasons),
            "Manual retry may be offered by UI, but execution must still use the normal local "
            "JSON action guard."};
  }
  return {false, "blocked", std::move(preflight->blocking_reasons),
          "Resolve blocking reasons before retrying."};
}

}  // namespace

// Turns one audit event into an evidence object, or nullopt when the event is of another kind or
// has no payload. Facts about the run come from the event, while the retry preflight is worked out
// against the plugins installed now, so the same event can give a different preflight after a
// plugin changes.
std::optional<bj::object> build_action_evidence_item(
    const std::map<std::string, bj::object>& installed,
    const operations::OperationsAuditEvent& event) {
  if (event.action != "plugin.local_json_action.completed" &&
      event.action != "plugin.runtime_capability.completed") {
    return std::nullopt;
  }
  if (!event.payload_json) return std::nullopt;
  // Stands in for a payload or policy that is not an object, so the lookups below need no null
  // checks. It is static because references to it are kept. Such an event still yields an item,
  // mostly with empty members.
  static const bj::object kEmpty;
  const bj::value& payload_value = *event.payload_json;
  const bj::object& payload = payload_value.is_object() ? payload_value.get_object() : kEmpty;
  const bj::value* policy_value = payload.if_contains("policySnapshot");
  const bj::object& policy =
      policy_value != nullptr && policy_value->is_object() ? policy_value->get_object() : kEmpty;
  // Null stands for a member that is missing or empty.
  const auto filled = [](const bj::object& o, std::string_view key) -> bj::value {
    auto t = text_member(o, key);
    return t && !t->empty() ? bj::value(bj::string(*t)) : bj::value(nullptr);
  };

  const std::string status = text(payload, "status");
  const bj::value blocked_reason = filled(payload, "blockedReason");
  std::optional<std::string> failure_category = optional_text(payload, "failureCategory");
  // A category recorded in the event wins, even an empty one; it is derived from the status,
  // payload and blocked reason only when the member is absent.
  if (!failure_category) {
    failure_category = classify_local_action_failure(
        status, payload_value,
        blocked_reason.is_string() ? std::optional<std::string>(blocked_reason.get_string())
                                   : std::nullopt);
  }
  std::optional<PluginActionRetryPolicy> retry_policy;
  if (const bj::value* given = payload.if_contains("retryPolicy")) {
    // Read from the log line's text when that names a key twice in it.
    const std::optional<std::string_view> given_text =
        json::member_text_at(event.payload_text, {"retryPolicy"});
    // A recorded policy that cannot be read is ignored, which leaves retry_policy empty for the
    // fallback below.
    if (auto read = from_json_value_or_doubled_text<PluginActionRetryPolicy>(*given, given_text)) {
      retry_policy = *read;
    }
  }
  // Guarantees a policy from here on, which the dereferences further down rely on. It needs
  // failure_category, so it has to follow the classification above.
  if (!retry_policy) retry_policy = local_action_retry_policy(failure_category);
  std::string output_summary = text(payload, "outputSummary");
  if (output_summary.empty()) output_summary = event.summary;

  bj::object item;
  item["schemaVersion"] = 1;
  item["eventKind"] = event.action;
  item["occurredAt"] = event.occurred_at;
  // Missing members of this group come out as empty strings, while those of the next group come
  // out as null, so a consumer has to test the two differently.
  for (const char* key :
       {"requestId", "pluginId", "pluginVersion", "connectorId", "capabilityId", "actionId"}) {
    item[key] = text(payload, key);
  }
  for (const char* key : {"routeId", "grantId", "manifestDigest", "packageDigest"}) {
    item[key] = filled(payload, key);
  }
  item["status"] = status;
  item["inputSummary"] = text(payload, "inputSummary");
  item["outputSummary"] = output_summary;
  item["blockedReason"] = blocked_reason;
  item["failureCategory"] =
      failure_category ? bj::value(bj::string(*failure_category)) : bj::value(nullptr);
  item["retryPolicy"] = to_json_value(*retry_policy);
  item["retryPreflight"] = to_json_value(retry_preflight_of(installed, payload, *retry_policy));
  const bj::value* approval = policy.if_contains("approvalRequired");
  // Approval and trust data are read from the policy snapshot in the event, not from the installed
  // plugin. Anything other than a JSON true is reported as not required.
  item["approvalRequired"] = approval != nullptr && approval->is_bool() && approval->get_bool();
  item["approvalRiskLevel"] = text(policy, "riskLevel");
  item["trustLevel"] = text(policy, "trustLevel");
  // A fixed statement for the reader of the item; no redaction is carried out at this point.
  item["redaction"] =
      "summary-only; no raw plugin IO, secrets, connector payloads, or localhost response body";
  return item;
}

Result<PluginActionExecutionEvidenceList> list_action_execution_evidence(
    std::optional<std::uint64_t> limit) {
  // A missing limit means 50, zero becomes 1 and 1000 becomes 200. The explicit template argument
  // gives the three values one type, which std::clamp requires.
  const std::uint64_t wanted = std::clamp<std::uint64_t>(limit.value_or(50), 1, 200);
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  const std::vector<operations::OperationsAuditEvent> log = operations::read_operations_audit_log();
  PluginActionExecutionEvidenceList list;
  // Goes from the end of the log backwards, so the entries logged last come first. Events that
  // give no item do not use up the limit: with a limit of 2 the walk passes over unrelated events
  // until two items are found or the log ends.
  for (auto it = log.rbegin(); it != log.rend() && list.events.size() < wanted; ++it) {
    if (auto item = build_action_evidence_item(lockfile.plugins, *it)) {
      list.events.emplace_back(std::move(*item));
    }
  }
  // The number of items returned, not of all matching events in the log, so a count equal to the
  // limit may mean there are more.
  list.evidence_count = list.events.size();
  list.notes = {"Evidence is derived from operations audit events.",
                "Only redacted input/output summaries are included; raw plugin IO, secrets, "
                "connector payloads, and localhost response bodies are excluded."};
  return list;
}

}  // namespace nuvra::domain::plugins
