// Plugin audit events.
#include "domain/plugins/plugin_audit.h"

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {

namespace bj = boost::json;

// The four flags are constants and no payload is looked at here, so code that attaches them must
// itself keep such material out.
bj::object plugin_redaction_flags() {
  return bj::object{{"rawAdapterPayloadIncluded", false},
                    {"rawConnectorPayloadIncluded", false},
                    {"credentialValuesIncluded", false},
                    {"secretsIncluded", false}};
}

namespace {

// Builds, appends and answers the id of one plugin event.
Result<std::string> append_plugin_event(std::string_view action, std::string summary, bool failed,
                                        bj::object fields, std::optional<std::string> detail,
                                        std::string_view id_prefix) {
  operations::OperationsAuditEvent event;
  // The prefix only marks the id; the fresh UUID after it is what keeps two events apart.
  event.id = std::string(id_prefix) + new_uuid_v4();
  event.source = operations::OperationsAuditSource::kOperations;
  // `failed` describes the outcome being reported, not the append itself, and it does nothing
  // except choose between warning and info.
  event.level =
      failed ? operations::OperationsAuditLevel::kWarning : operations::OperationsAuditLevel::kInfo;
  event.action = std::string(action);
  event.summary = std::move(summary);
  event.detail = std::move(detail);
  // Every plugin event is about one plugin; readers find it by that id.
  if (const bj::value* id = fields.if_contains("pluginId"); id != nullptr && id->is_string()) {
    // This copy has to be made before `fields` is moved into the payload below, since `id` points
    // into that object. Without a string pluginId the event is stored with no related resource set
    // here.
    event.related_resource_id = std::string(id->get_string());
  }
  event.payload_json = bj::value(std::move(fields));
  event.occurred_at = now_rfc3339();
  // An append error returns to the caller from here, so an id is handed out only for an event
  // whose append succeeded.
  NUVRA_TRY(operations::append_operations_audit_event(event));
  return std::move(event.id);
}

}  // namespace

// Passes everything on to append_plugin_event and drops the id, for callers that need only success
// or the error. Calls that leave out `id_prefix` take the default from the declaration.
Status append_plugin_audit_event(std::string_view action, std::string summary, bool failed,
                                 bj::object fields, std::optional<std::string> detail,
                                 std::string_view id_prefix) {
  NUVRA_TRY(append_plugin_event(action, std::move(summary), failed, std::move(fields),
                                std::move(detail), id_prefix));
  return ok();
}

namespace {

// These texts are stored with the event under `redaction` and filter nothing. What they say holds
// only because each function picks its fields one by one, so check the matching text whenever a
// field is added to an event.
constexpr std::string_view kGateRedaction =
    "summary-only; no raw plugin manifest, raw Domain Pack manifest, plugin IO, secrets, "
    "connector payloads, or artifact bytes";
constexpr std::string_view kLifecycleRedaction =
    "summary-only; no raw plugin content, plugin IO, secrets, connector payloads, or artifact "
    "bytes";
constexpr std::string_view kChangeRedaction =
    "summary-only; no plugin input, secrets, connector payloads, or plugin IO";
constexpr std::string_view kHookRedaction =
    "summary-only; no raw hook script body, secrets, connector payloads, or adapter private "
    "payload";

// Absent text becomes an empty string, so a record lacking a version still gets its event, with a
// gap in the summary where the version would be.
std::string text_of(const bj::object& record, std::string_view key) {
  return std::string(text_member(record, key).value_or(""));
}

// Unlike text_of, this keeps absent apart from empty: a record with no manifestDigest gives null
// in the payload rather than "".
bj::value text_or_null(const bj::object& record, std::string_view key) {
  auto t = text_member(record, key);
  return t ? bj::value(*t) : bj::value(nullptr);
}

bj::object gate_states(const bj::object& record) {
  // All three keys start as empty strings so that a record without a gate still has them.
  // audit_plugin_lifecycle_gate relies on this when it calls at() and as_string() without
  // checking. The gate's times and notes are not copied.
  bj::object gate{{"status", ""}, {"auditStatus", ""}, {"qualityStatus", ""}};
  if (const bj::value* stored = record.if_contains("lifecycleGate"); stored != nullptr) {
    for (const char* key : {"status", "auditStatus", "qualityStatus"}) {
      gate[key] = text_member_or_empty(*stored, key);
    }
  }
  return gate;
}

// Declared ahead because audit_plugin_lifecycle_gate calls it before its definition, which sits in
// a later unnamed namespace block of the same file and so is the same function.
bj::array domain_pack_summaries(const bj::object& record);

}  // namespace

// Reports a lifecycle change at info level under the action the caller names. The payload keeps
// the state as stored, while the summary and detail use the name from lifecycle_state_type_name,
// so the two can differ.
Status audit_plugin_lifecycle(const bj::object& record, std::string_view action) {
  const std::string id = text_of(record, "pluginId");
  const std::string version = text_of(record, "version");
  const std::string state = text_of(record, "lifecycleState");
  const std::string state_name = lifecycle_state_type_name(state);
  // Only the number of activation records goes into the event, not their contents. It stays 0 when
  // the member is missing or is not an array.
  std::size_t activations = 0;
  if (const bj::value* receipts = record.if_contains("runtimeActivationRecords");
      receipts != nullptr && receipts->is_array()) {
    activations = receipts->get_array().size();
  }
  bj::object fields{{"pluginId", id},
                    {"version", version},
                    {"lifecycleState", state},
                    {"activationCount", activations},
                    {"redaction", kLifecycleRedaction}};
  // `id`, `version` and `state_name` are strings of their own, so moving `fields` in the same call
  // cannot disturb the texts, whatever order the arguments are evaluated in.
  return append_plugin_audit_event(
      action, "Plugin lifecycle changed: " + id + " " + version + " is " + state_name + ".", false,
      std::move(fields), id + " / version=" + version + " / lifecycle=" + state_name);
}

Status audit_plugin_lifecycle_gate(const bj::object& record, std::string_view action) {
  const std::string id = text_of(record, "pluginId");
  const std::string version = text_of(record, "version");
  bj::object gate = gate_states(record);
  // The status is copied out, and the detail below is built, before `gate` is moved into `fields`;
  // reading the gate after that move would find its contents gone.
  const std::string status(gate.at("status").as_string());
  // For plugin p at 1.0.0 with the default gate this gives "p / version=1.0.0 /
  // gate=installed_disabled / audit=pending / quality=pending".
  const std::string detail = id + " / version=" + version + " / gate=" + status +
                             " / audit=" + std::string(gate.at("auditStatus").as_string()) +
                             " / quality=" + std::string(gate.at("qualityStatus").as_string());
  bj::object fields{{"pluginId", id},
                    {"version", version},
                    {"publisherId", text_of(record, "publisherId")},
                    {"manifestDigest", text_or_null(record, "manifestDigest")},
                    {"packageDigest", text_or_null(record, "packageDigest")},
                    {"lifecycleState", text_of(record, "lifecycleState")},
                    {"lifecycleGate", std::move(gate)},
                    {"domainPacks", domain_pack_summaries(record)},
                    {"redaction", kGateRedaction}};
  // Only these two exact statuses raise the event to a warning. Any other, such as
  // installed_disabled or the empty status of a record without a gate, is logged as info.
  const bool held_back = status == "quality_blocked" || status == "audit_failed";
  return append_plugin_audit_event(
      action, "Plugin lifecycle gate " + status + ": " + id + " " + version + ".", held_back,
      std::move(fields), detail);
}

// The one flag sets the action, the verb in the summary and the level, a rejection being a
// warning. The record's lifecycleState is written as nextLifecycleState, so the record passed in
// needs to hold the state that follows the decision already.
Status audit_plugin_review(const bj::object& record, bool approved) {
  const std::string id = text_of(record, "pluginId");
  const std::string version = text_of(record, "version");
  const std::string state = text_of(record, "lifecycleState");
  bj::object fields{{"pluginId", id},
                    {"version", version},
                    {"manifestDigest", text_or_null(record, "manifestDigest")},
                    {"packageDigest", text_or_null(record, "packageDigest")},
                    {"approved", approved},
                    {"nextLifecycleState", state},
                    {"redaction",
                     "summary-only; no reviewer notes, plugin input, secrets, connector "
                     "payloads, or plugin IO"}};
  return append_plugin_audit_event(
      approved ? "plugin.review.approve" : "plugin.review.reject",
      "Plugin review " + std::string(approved ? "approved" : "rejected") + ": " + id + " " +
          version + ".",
      !approved, std::move(fields),
      id + " / version=" + version + " / lifecycle=" + lifecycle_state_type_name(state));
}

// Takes its data from the update review's stored object, whose keys are those of
// PluginUpdateDeltaReview. Its status, notes and three change flags are not carried into the
// event. The plugin id comes separately because the review has none.
Status audit_plugin_update_approved(std::string_view plugin_id, const bj::object& delta) {
  // Used for the readable texts only. With no previousVersion and a nextVersion of 1.0.1 the
  // summary for plugin p reads "Plugin update approved: p unknown -> 1.0.1.", while the payload
  // has null for the same key.
  const auto or_unknown = [&](std::string_view key) {
    auto t = text_member(delta, key);
    return t ? std::string(*t) : std::string("unknown");
  };
  bj::object fields{{"pluginId", plugin_id}};
  for (const char* key : {"previousVersion", "nextVersion", "previousManifestDigest",
                          "nextManifestDigest", "previousPackageDigest", "nextPackageDigest"}) {
    auto t = text_member(delta, key);
    fields[key] = t ? bj::value(*t) : bj::value(nullptr);
  }
  // Each of these keys is written even when its list has nothing to show, so a reader finds an
  // empty array and not a gap.
  for (const char* key : {"addedPermissions", "addedCapabilities", "addedConnectors", "addedRoutes",
                          "addedResourceGrants", "addedDomains", "addedActions", "changedActions",
                          "removedActions"}) {
    bj::array texts;
    for (const bj::value& item : list_member(delta, key)) {
      // Items that are not strings are dropped without an error, so a written list can be shorter
      // than the stored one.
      if (item.is_string()) texts.push_back(item);
    }
    fields[key] = std::move(texts);
  }
  fields["redaction"] = kChangeRedaction;
  const std::string id(plugin_id);
  return append_plugin_audit_event("plugin.update.approve",
                                   "Plugin update approved: " + id + " " +
                                       or_unknown("previousVersion") + " -> " +
                                       or_unknown("nextVersion") + ".",
                                   false, std::move(fields),
                                   id + " / previous=" + or_unknown("previousManifestDigest") +
                                       " / next=" + or_unknown("nextManifestDigest"));
}

namespace {

// A Domain Pack record without its schema version, its manifest summary under a shorter key.
bj::array domain_pack_summaries(const bj::object& record) {
  bj::array out;
  const bj::value* packs = record.if_contains("domainPacks");
  // A record with no packs, or with something other than an array there, gives an empty array, so
  // the event is still written.
  if (packs == nullptr || !packs->is_array()) return out;
  for (const bj::value& pack : packs->get_array()) {
    // Entries that are not objects are skipped, so positions in the result need not match those in
    // the record.
    if (!pack.is_object()) continue;
    bj::object summary;
    // The keys are a fixed selection: a new pack member stays out of the audit log until it is
    // named here. A missing one is written as null, so each summary has the same eighteen keys,
    // counting manifestSummary. Values are copied whole and of whatever type, nested lists
    // included.
    for (const char* key : {"packId", "title", "domain", "version", "publisher", "sourcePath",
                            "manifestDigest", "trustBoundary", "auditStatus", "qualityStatus",
                            "lifecycleStatus", "toolCount", "artifactTypes", "workflowEntries",
                            "previewSurfaces", "workPackEligible", "diagnostics"}) {
      const bj::value* v = pack.get_object().if_contains(key);
      summary[key] = v != nullptr ? *v : bj::value(nullptr);
    }
    // The stored value is copied as it stands under the new name; if it is JSON text inside a
    // string, it stays a string.
    const bj::value* manifest = pack.get_object().if_contains("manifestSummaryJson");
    summary["manifestSummary"] = manifest != nullptr ? *manifest : bj::value(nullptr);
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace

// Always logged as a warning. The reason goes into the payload and the detail but not the summary,
// which names only the plugin. The gate states are included so that the event shows where
// admission stood when the enable was blocked.
Status audit_plugin_blocked(const bj::object& record, std::string_view reason) {
  const std::string id(text_member(record, "pluginId").value_or(""));
  const std::string version(text_member(record, "version").value_or(""));
  bj::object fields{{"pluginId", id},
                    {"version", version},
                    {"blockedReason", reason},
                    {"lifecycleGate", gate_states(record)},
                    {"domainPacks", domain_pack_summaries(record)},
                    {"redaction", kGateRedaction}};
  return append_plugin_audit_event(
      "plugin.blocked", "Plugin enable blocked: " + id + ".", true, std::move(fields),
      id + " / version=" + version + " / blocked=" + std::string(reason));
}

// A grant and a revocation both go out at info level and differ in action, verb and the `granted`
// value. Revoking grant g on connector c of plugin p gives the detail "p / connector=c / grant=g /
// granted=false".
Status audit_plugin_resource_grant(const bj::object& record, std::string_view connector_id,
                                   std::string_view resource_grant_id, bool granted) {
  const std::string id = text_of(record, "pluginId");
  const std::string connector(connector_id);
  const std::string grant(resource_grant_id);
  bj::object fields{{"pluginId", id},
                    {"connectorId", connector},
                    {"resourceGrantId", grant},
                    {"granted", granted},
                    {"nextLifecycleState", text_of(record, "lifecycleState")},
                    {"redaction", kChangeRedaction}};
  return append_plugin_audit_event(
      granted ? "plugin.resource_grant.grant" : "plugin.resource_grant.revoke",
      "Plugin resource grant " + std::string(granted ? "granted" : "revoked") + ": " + id + " " +
          connector + "/" + grant + ".",
      false, std::move(fields),
      id + " / connector=" + connector + " / grant=" + grant +
          " / granted=" + (granted ? "true" : "false"));
}

// The suffix completes the action name, so "approve" would collide with the action
// audit_plugin_update_approved uses. The level is a warning whatever the suffix. The plugin id is
// read from `current` alone; `restored` adds just its version and manifest digest, so both records
// must belong to the same plugin.
Status audit_plugin_frozen_update(const bj::object& current, const bj::object& restored,
                                  std::string_view suffix) {
  const std::string id = text_of(current, "pluginId");
  const std::string current_version = text_of(current, "version");
  const std::string restored_version = text_of(restored, "version");
  bj::object fields{{"pluginId", id},
                    {"action", suffix},
                    {"currentVersion", current_version},
                    {"recoveredVersion", restored_version},
                    {"currentManifestDigest", text_or_null(current, "manifestDigest")},
                    {"recoveredManifestDigest", text_or_null(restored, "manifestDigest")},
                    {"redaction", kChangeRedaction}};
  const std::string action(suffix);
  return append_plugin_audit_event(
      "plugin.update." + action,
      "Plugin frozen update " + action + ": " + id + " " + current_version + " -> " +
          restored_version + ".",
      true, std::move(fields),
      id + " / current=" + current_version + " / recovered=" + restored_version);
}

// Calls append_plugin_event directly because its caller gets the event's id back, here "audit-"
// followed by a UUID. Only whether a payload was provided is passed in, so the payload itself
// cannot end up in the event.
Result<std::string> audit_plugin_lifecycle_hook(std::string_view plugin_id,
                                                const bj::object& capability,
                                                std::string_view event, bool payload_provided) {
  const std::string id(plugin_id);
  const std::string capability_id = text_of(capability, "capabilityId");
  // Stays JSON null unless metadataJson is an object with a matcher. The matcher is copied as it
  // is, because `capability` is only borrowed and its type is not checked.
  bj::value matcher = nullptr;
  if (const bj::value* descriptor = capability.if_contains("metadataJson");
      descriptor != nullptr && descriptor->is_object()) {
    if (const bj::value* m = descriptor->get_object().if_contains("matcher")) matcher = *m;
  }
  // The policy flags and scriptExecuted are constants, not read from the capability, and nothing
  // is run here. The detail text below repeats scriptExecuted=false, so the two places must change
  // together.
  bj::object fields{{"pluginId", id},
                    {"capabilityId", capability_id},
                    {"event", event},
                    {"hookEvent", text_of(capability, "sourceId")},
                    {"matcher", std::move(matcher)},
                    {"policy", bj::object{{"approvalRequired", true},
                                          {"sandboxRequired", true},
                                          {"timeoutRequired", true},
                                          {"auditRequired", true}}},
                    {"payloadProvided", payload_provided},
                    {"scriptExecuted", false},
                    {"redaction", kHookRedaction}};
  const std::string name(event);
  return append_plugin_event(
      "plugin.lifecycle_hook.handled", "Plugin lifecycle hook handled: " + id + " " + name + ".",
      false, std::move(fields),
      id + " / capability=" + capability_id + " / event=" + name + " / scriptExecuted=false",
      "audit-");
}

}  // namespace nuvra::domain::plugins
