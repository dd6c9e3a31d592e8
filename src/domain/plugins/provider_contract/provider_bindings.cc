/*
 * Adds, replaces and revokes the provider bindings kept inside a plugin's lockfile record. An
 * upsert checks its input before it asks for the lockfile, then runs as a callback of
 * update_plugin_lockfile: it finds the record, checks the plugin, the connection instance and the
 * grant, builds the complete new binding, and compares it with the stored one of the same
 * identity. The lifecycle state decides what follows. A disabled plugin takes the binding as
 * ready; an enabled plugin must already hold that identity and is either left alone or frozen with
 * a snapshot of its record. Revocation finds a binding by its id instead.
 */
#include "domain/plugins/provider_contract/provider_bindings.h"

#include <algorithm>

#include <boost/json.hpp>

#include "domain/connectors/store/connection_store.h"
#include "domain/plugins/plugin_lockfile_record.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "utils/hash.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace cs = connectors::store;
using connectors::records::ConnectionGrant;

// Written into the record's review notes when a re-binding freezes the plugin; the freeze test
// compares this text word for word.
constexpr std::string_view kFrozenNote =
    "Provider catalog or tool policy changed and requires review.";

// Compares byte by byte, so "Read" does not match "read" and " mcp" does not match "mcp".
bool one_of(std::string_view text, std::initializer_list<std::string_view> values) {
  return std::find(values.begin(), values.end(), text) != values.end();
}

bool is_provider_kind(std::string_view kind) {
  return one_of(kind, {"nuvra_connection", "mcp", "embedded_host", "adapter_executor",
                       "deterministic_fixture"});
}

// True as soon as the two lists share one id. Either list being empty gives false, so callers that
// read an empty list as "no restriction" must test for that themselves before calling.
bool any_of_listed(const std::vector<std::string>& listed, const std::vector<std::string>& wanted) {
  for (const std::string& id : listed) {
    if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) return true;
  }
  return false;
}

// None becomes an explicit JSON null, so the member is present in the binding either way.
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// The order of the members is part of the contract: provider_binding_id hashes the serialized form
// of this object, and Boost.JSON writes members in insertion order. Reordering or renaming one
// would give every binding with a tool policy a new id.
bj::object policy_json(const PluginProviderToolPolicyInput& p) {
  // Stays null without routing, so the member "operationRouting" is written in both cases and the
  // hashed text has one fixed shape.
  bj::value routing = nullptr;
  if (p.operation_routing) {
    routing = bj::object{
        {"pollCapabilityId", p.operation_routing->poll_capability_id},
        {"cancelCapabilityId", optional_text(p.operation_routing->cancel_capability_id)}};
  }
  return bj::object{
      {"schemaDigest", p.schema_digest},     {"effect", p.effect},
      {"operationMode", p.operation_mode},   {"idempotency", p.idempotency},
      {"approvalPolicy", p.approval_policy}, {"operationRouting", std::move(routing)}};
}

// The input is a std::map, so tools come out sorted by name and the same policies serialize to the
// same text whatever order the caller added them in.
bj::object policies_json(const PluginProviderBindingUpsertInput& input) {
  bj::object out;
  for (const auto& [tool, policy] : input.tool_policies) out[tool] = policy_json(policy);
  return out;
}

// Null for an input without host execution; in the id's hashed text that shows up as the four
// characters "null".
bj::value host_execution_json(const std::optional<PluginProviderHostExecutionInput>& h) {
  if (!h) return nullptr;
  return bj::object{{"contractId", h->contract_id},
                    {"entrypoint", h->entrypoint},
                    {"entrypointDigest", h->entrypoint_digest},
                    {"sourceTreeDigest", h->source_tree_digest},
                    {"outputContract", h->output_contract}};
}

// 1 to 128 ASCII letters, digits, dots, underscores or hyphens: "c.d_e-f" passes, "c d" and an id
// of 129 letters do not. The ranges are spelled out so that the result does not depend on a
// locale.
bool is_contract_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A relative path of plain segments: no leading "/", no "\", no empty, "." or ".." segment.
bool is_plain_entrypoint(std::string_view entrypoint) {
  // An empty text must be caught first, since front() on an empty view is undefined.
  if (entrypoint.empty() || entrypoint.front() == '/' ||
      entrypoint.find('\\') != std::string_view::npos) {
    return false;
  }
  // Walks the segments between slashes. "skills/run/SKILL.md" is read as [0,6), [7,10) and from 11
  // to the end, and passes at the last one. "skills/" leaves start at 7, equal to the length,
  // where substr still gives an empty view, so the trailing slash is refused as an empty segment.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = entrypoint.find('/', start);
    const std::string_view segment = entrypoint.substr(
        start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Runs before the end-of-text test below, so the last segment is held to the same rule as the
    // others.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Host execution and the kind "embedded_host" go together: the kind without it and it without the
// kind are both refused, with different codes. Past those tests the optional is known to hold a
// value, which makes the dereference below valid.
Status validate_host_execution(const PluginProviderBindingUpsertInput& input) {
  const bool embedded = input.provider_kind == "embedded_host";
  if (embedded && !input.host_execution) return fail("provider_host_execution_required");
  if (!embedded && input.host_execution) return fail("provider_host_execution_invalid");
  if (!embedded) return ok();
  const PluginProviderHostExecutionInput& h = *input.host_execution;
  // The contract id and entrypoint are judged without their surrounding blanks, so " c " passes.
  // The output contract is compared exactly, so neither blanks nor another case are accepted
  // there.
  if (!is_contract_id(trim(h.contract_id)) || !is_plain_entrypoint(trim(h.entrypoint)) ||
      is_blank(h.entrypoint_digest) || is_blank(h.source_tree_digest) ||
      h.output_contract != "nuvra_skill_v1") {
    return fail("provider_host_execution_invalid");
  }
  return ok();
}

// Ties a tool's policy to the digests of the same input. Every policy needs a digest entry for its
// tool, but a digest may stand without a policy, because only the policies are walked by the
// caller.
bool policy_is_valid(const PluginProviderBindingUpsertInput& input, const std::string& tool,
                     const PluginProviderToolPolicyInput& p) {
  if (is_blank(tool) || is_blank(p.schema_digest)) return false;
  auto digest = input.tool_schema_digests.find(tool);
  // The policy must repeat the digest exactly: "d" against "D" or " d" fails. This keeps a policy
  // from being pinned to another schema than the one listed for the tool.
  if (digest == input.tool_schema_digests.end() || digest->second != p.schema_digest) return false;
  if (!one_of(p.effect, {"read", "write", "publish", "destructive"}) ||
      !one_of(p.operation_mode, {"synchronous", "pollable"}) ||
      !one_of(p.idempotency, {"supported", "required", "none"}) ||
      !one_of(p.approval_policy, {"required", "conditional", "none"})) {
    return false;
  }
  // Routing belongs to pollable adapter tools alone. Other kinds may be pollable but must not
  // carry routing; an adapter tool must have none when synchronous and must have it when pollable.
  if (input.provider_kind != "adapter_executor") return !p.operation_routing.has_value();
  if (p.operation_mode == "synchronous") return !p.operation_routing.has_value();
  // The poll capability is required and not blank. The cancel capability may be absent, but when
  // present it must not be blank, so {"p", none} passes and {"p", ""} does not.
  return p.operation_routing && !is_blank(p.operation_routing->poll_capability_id) &&
         (!p.operation_routing->cancel_capability_id ||
          !is_blank(*p.operation_routing->cancel_capability_id));
}

// A text member of a stored metadata object, trimmed; missing, not a text or empty is none.
std::optional<std::string> metadata_text(const bj::object& metadata, std::string_view key) {
  const bj::value* v = metadata.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  std::string text(trim(std::string_view(v->get_string())));
  if (text.empty()) return std::nullopt;
  return text;
}

// Checks only what the installed record itself can answer, before the connection store is read.
// The order fixes which code a caller sees when several rules are broken: lifecycle, trust,
// review, capability, then the resource grant.
Status check_binding_plugin_preconditions(const bj::object& record,
                                          const PluginProviderBindingUpsertInput& input,
                                          bool rebinding) {
  const std::string_view state = text_member(record, "lifecycleState").value_or("");
  // Re-binding lifts this one check and no other: an enabled plugin still has to be unblocked and
  // approved. The state "frozen-during-update" is in neither accepted form, so a frozen plugin
  // takes no upsert.
  if (!rebinding && state != "installed-disabled" && state != "disabled") {
    return fail("plugin_lifecycle_must_be_disabled");
  }
  if (text_member(record, "trustLevel") == "blocked") return fail("plugin_trust_blocked");
  if (plugin_review_status(record) != "approved") return fail("plugin_review_required");
  const bj::object* capability = nullptr;
  // The first declared capability with the id decides; later duplicates are not looked at.
  for (const bj::value& c : list_member(record, "runtimeCapabilities")) {
    if (c.is_object() && text_member_or_empty(c, "capabilityId") == input.capability_id) {
      capability = &c.get_object();
      break;
    }
  }
  if (capability == nullptr) return fail("plugin_capability_not_declared");
  const bj::value* metadata = capability->if_contains("metadataJson");
  if (metadata != nullptr && metadata->is_object()) {
    const bj::object& m = metadata->get_object();
    const bj::value* native = m.if_contains("nativeContribution");
    // A native contribution must name its provider kind, grant and connector, and all three must
    // match. A missing or blank text reads as none, which differs from any input text, so leaving
    // one out is a mismatch and not a wildcard.
    if (native != nullptr && native->is_bool() && native->get_bool()) {
      if (metadata_text(m, "providerKind") != input.provider_kind) {
        return fail("plugin_capability_provider_mismatch");
      }
      if (metadata_text(m, "resourceGrantId") != input.resource_grant_id) {
        return fail("plugin_capability_grant_mismatch");
      }
      if (metadata_text(m, "connectorId") != input.connector_id) {
        return fail("plugin_capability_connector_mismatch");
      }
    }
    // Without the native flag the connector is optional: only a capability that names one
    // restricts the input to it.
    if (auto named = metadata_text(m, "connectorId"); named && *named != input.connector_id) {
      return fail("plugin_capability_connector_mismatch");
    }
  }
  // Kinds under a connection grant skip this, as their grant is looked up later in the connection
  // store. For the others the record's own granted resource grant is the authority.
  if (!provider_kind_requires_connection_grant(input.provider_kind) &&
      !has_granted_resource_grant(record, input.connector_id, input.resource_grant_id)) {
    return fail("resource_grant_required");
  }
  return ok();
}

// The six texts that make two bindings the same slot: a match is replaced, anything else is
// appended. The provider id is read from the nested catalog. Digests, policies and grant scope are
// left out on purpose of this comparison, since a change in them must be seen as a change of the
// same binding.
bool same_identity(const bj::value& binding, const PluginProviderBindingUpsertInput& input) {
  if (!binding.is_object()) return false;
  const bj::value* catalog = binding.get_object().if_contains("catalog");
  return text_member_or_empty(binding, "capabilityId") == input.capability_id &&
         text_member_or_empty(binding, "providerKind") == input.provider_kind &&
         catalog != nullptr && text_member_or_empty(*catalog, "providerId") == input.provider_id &&
         text_member_or_empty(binding, "connectorId") == input.connector_id &&
         text_member_or_empty(binding, "connectionInstanceId") == input.connection_instance_id &&
         text_member_or_empty(binding, "resourceGrantId") == input.resource_grant_id;
}

// Lets a missing member compare equal to a stored null. The null is static because the function
// returns a reference, which otherwise refers into the given object and lives only as long as it.
const bj::value& member_or_null(const bj::object& object, std::string_view key) {
  static const bj::value kNull = nullptr;
  const bj::value* v = object.if_contains(key);
  return v != nullptr ? *v : kNull;
}

// What a re-binding compares: the pins, not the id, availability or times.
bool provider_binding_changed(const bj::object& existing, const bj::object& next) {
  // The identity texts are not compared here, because the caller has already matched the two
  // bindings with same_identity. A grant that now has another resource, capability or scope counts
  // as a change even though its id is the same.
  for (std::string_view key :
       {"manifestDigest", "packageDigest", "hostExecution", "connectionGrantResourceId",
        "connectionGrantCapabilityId", "connectionGrantScopeKind", "connectionGrantScopeId"}) {
    if (member_or_null(existing, key) != member_or_null(next, key)) return true;
  }
  const bj::value& a = member_or_null(existing, "catalog");
  const bj::value& b = member_or_null(next, "catalog");
  // A binding without a readable catalog offers nothing to compare, so it counts as changed.
  if (!a.is_object() || !b.is_object()) return true;
  for (std::string_view key : {"providerId", "catalogDigest", "toolSchemaDigests"}) {
    if (member_or_null(a.get_object(), key) != member_or_null(b.get_object(), key)) return true;
  }
  // Policies go through tool_policy_maps_equal and not plain JSON equality, so a stored routing
  // object of two nulls equals no routing and does not cause a freeze.
  const bj::value& tools_a = member_or_null(a.get_object(), "tools");
  const bj::value& tools_b = member_or_null(b.get_object(), "tools");
  if (!tools_a.is_object() || !tools_b.is_object()) return tools_a != tools_b;
  return !tool_policy_maps_equal(tools_a.get_object(), tools_b.get_object());
}

// Yields none for a policy without a routing object, which is how absent routing and routing with
// null members come to compare as equal.
std::optional<std::string_view> routing_text(const bj::value& policy, std::string_view key) {
  const bj::value* routing = policy.is_object() ? policy.get_object().if_contains("operationRouting")
                                                : nullptr;
  if (routing == nullptr || !routing->is_object()) return std::nullopt;
  return text_member(routing->get_object(), key);
}

// The pointer refers into the lockfile's map, so changes made through it are changes to the
// lockfile being updated. The id is matched exactly, blanks included.
Result<bj::object*> stored_record(StrictPluginLockfile& lockfile, const std::string& plugin_id) {
  auto found = lockfile.plugins.find(plugin_id);
  if (found == lockfile.plugins.end()) return fail("plugin not installed: {}", plugin_id);
  return &found->second;
}

// Runs inside the lockfile update. The existing binding is searched first because whether it was
// found decides which lifecycle states the preconditions accept. Nothing but an absent binding
// list is filled in on the record until all checks have passed.
Result<bj::object> apply_provider_binding_upsert(StrictPluginLockfile& lockfile,
                                                 const PluginProviderBindingUpsertInput& input) {
  NUVRA_TRY_LET(bj::object * stored, stored_record(lockfile, input.plugin_id));
  bj::object& record = *stored;
  bj::value* bindings_value = record.if_contains("providerBindings");
  // A missing list, or a member of another type, is replaced by an empty array, so the search and
  // the append below can rely on one.
  if (bindings_value == nullptr || !bindings_value->is_array()) {
    record["providerBindings"] = bj::array();
    bindings_value = record.if_contains("providerBindings");
  }
  bj::array& bindings = bindings_value->get_array();
  auto existing = std::find_if(bindings.begin(), bindings.end(),
                               [&](const bj::value& b) { return same_identity(b, input); });
  const bool found = existing != bindings.end();
  const bool enabled = text_member(record, "lifecycleState") == "registered-enabled";
  // A re-binding needs both an enabled plugin and a binding of the same identity. A new identity
  // on an enabled plugin is therefore held to the disabled states and refused.
  const bool rebinding = enabled && found;
  NUVRA_TRY(check_binding_plugin_preconditions(record, input, rebinding));

  // Read here and again inside find_active_connection_grant. This first look gives the precise
  // codes for a missing, foreign or unconfigured instance, where the grant lookup would answer
  // "connection_grant_required".
  NUVRA_TRY_LET(std::optional<connectors::records::ConnectionInstance> instance,
                cs::get_app_connection_instance(input.connection_instance_id));
  if (!instance) return fail("connection_instance_not_found");
  if (instance->connector_id != input.connector_id) return fail("connection_connector_mismatch");
  if (instance->status != "configured") return fail("connection_instance_unavailable");

  std::vector<std::string> capability_ids{input.capability_id};
  // An MCP provider may be granted the general "tool.invoke" instead of the plugin's own
  // capability; either one satisfies the checks.
  if (input.provider_kind == "mcp") capability_ids.emplace_back("tool.invoke");
  // Stays empty for the embedded host and the fixture. The binding then gets a null grant resource
  // and capability and an empty scope kind and scope id.
  std::optional<ConnectionGrant> grant;
  if (provider_kind_requires_connection_grant(input.provider_kind)) {
    NUVRA_TRY_ASSIGN(
        grant, find_active_connection_grant(input.connection_instance_id, input.resource_grant_id,
                                            capability_ids, true));
  }
  // Both digests are required because they go into the binding and its id; without them a later
  // change of the plugin's package could not be noticed.
  const std::string manifest(trim(text_member(record, "manifestDigest").value_or("")));
  if (manifest.empty()) return fail("plugin_manifest_digest_required");
  const std::string package(trim(text_member(record, "packageDigest").value_or("")));
  if (package.empty()) return fail("plugin_package_digest_required");

  // One reading of the clock serves all times of this change, so a new binding's createdAt,
  // updatedAt and discoveredAt are equal.
  const std::string now = now_rfc3339();
  bj::object digests;
  for (const auto& [tool, digest] : input.tool_schema_digests) digests[tool] = digest;
  // Built in full, as ready and with fresh times, before it is known whether it will be stored,
  // because the comparison below needs the finished pins. On an unchanged re-binding it is
  // dropped.
  bj::object binding{
      {"schemaVersion", 1},
      {"bindingId", provider_binding_id(input, manifest, package, grant ? &*grant : nullptr)},
      {"providerKind", input.provider_kind},
      {"pluginId", text_member(record, "pluginId").value_or("")},
      {"pluginVersion", text_member(record, "version").value_or("")},
      {"manifestDigest", manifest},
      {"packageDigest", package},
      {"capabilityId", input.capability_id},
      {"connectorId", input.connector_id},
      {"connectionInstanceId", input.connection_instance_id},
      {"resourceGrantId", input.resource_grant_id},
      {"connectionGrantResourceId", grant ? optional_text(grant->resource_id) : nullptr},
      {"connectionGrantCapabilityId", grant ? optional_text(grant->capability_id) : nullptr},
      {"connectionGrantScopeKind", grant ? grant->scope_kind : std::string()},
      {"connectionGrantScopeId", grant ? grant->scope_id : std::string()},
      {"availability", "ready"},
      {"catalog", bj::object{{"schemaVersion", 1},
                             {"providerId", input.provider_id},
                             {"catalogDigest", input.catalog_digest},
                             {"toolSchemaDigests", std::move(digests)},
                             {"tools", policies_json(input)},
                             {"discoveredAt", now}}},
      {"hostExecution", host_execution_json(input.host_execution)},
      {"createdAt", now},
      {"updatedAt", now},
      {"revokedAt", nullptr}};

  const bool changed = found && provider_binding_changed(existing->get_object(), binding);
  // A plugin that is not enabled always takes the new binding, even with equal pins; this also
  // makes a revoked binding ready again. An enabled plugin with equal pins is skipped, so its
  // times and a revoked state stay as they are.
  if (!rebinding || changed) {
    const bool freeze = rebinding && changed;
    bj::value snapshot = nullptr;
    if (freeze) {
      // The copy must be taken before the binding is overwritten, so that it holds the old pins.
      // Clearing its own previousRecord keeps one earlier state only; otherwise each freeze would
      // nest the whole history one level deeper.
      bj::object before = record;
      before["previousRecord"] = nullptr;
      before["updateDeltaReview"] = nullptr;
      snapshot = std::move(before);
    }
    if (freeze) binding["availability"] = "frozen_pending_review";
    if (found) {
      // The first creation time survives a replacement. It has to be copied over before the
      // assignment below overwrites the old binding.
      binding["createdAt"] = member_or_null(existing->get_object(), "createdAt");
      *existing = std::move(binding);
    } else {
      bindings.emplace_back(std::move(binding));
    }
    // These writes come after the last use of the binding list: adding a member may make the JSON
    // object reallocate, and the reference to the list points into that object.
    if (freeze) {
      record["previousRecord"] = std::move(snapshot);
      record["lifecycleState"] = "frozen-during-update";
      record["review"] = bj::object{{"status", "pending"},
                                    {"reviewedAt", nullptr},
                                    {"reviewerId", nullptr},
                                    {"notes", kFrozenNote}};
    }
    // Skipped for an unchanged re-binding, so the record keeps its old time.
    record["updatedAt"] = now;
  }
  // The caller gets the record as the lockfile keeps it.
  NUVRA_TRY_ASSIGN(record, normalize_plugin_installed_record(record));
  return record;
}

// Needs no lifecycle, trust or connection check, so a binding can be revoked in any state of the
// plugin, and the plugin is not frozen by it. The entry stays in the list, marked.
Result<bj::object> apply_provider_binding_revoke(StrictPluginLockfile& lockfile,
                                                 const PluginProviderBindingRevokeInput& input) {
  NUVRA_TRY_LET(bj::object * stored, stored_record(lockfile, input.plugin_id));
  bj::object& record = *stored;
  bj::value* bindings = record.if_contains("providerBindings");
  bj::object* binding = nullptr;
  if (bindings != nullptr && bindings->is_array()) {
    for (bj::value& b : bindings->get_array()) {
      // The id covers the pins, so once an upsert has replaced a binding with other pins, its
      // earlier id ends in "provider_binding_not_found".
      if (b.is_object() && text_member_or_empty(b, "bindingId") == input.binding_id) {
        binding = &b.get_object();
        break;
      }
    }
  }
  if (binding == nullptr) return fail("provider_binding_not_found");
  // Repeating a revocation succeeds but writes no times, so revokedAt keeps the moment of the
  // first one.
  if (text_member(*binding, "availability") != "revoked") {
    const std::string now = now_rfc3339();
    (*binding)["availability"] = "revoked";
    (*binding)["updatedAt"] = now;
    (*binding)["revokedAt"] = now;
    record["updatedAt"] = now;
  }
  NUVRA_TRY_ASSIGN(record, normalize_plugin_installed_record(record));
  return record;
}

}  // namespace

// Only a JSON true counts as granted; a missing member, false, or a value of another type does
// not. The search goes on past an entry that is not granted, so a later granted duplicate is
// found.
bool has_granted_resource_grant(const bj::object& record, std::string_view connector_id,
                                std::string_view grant_id) {
  for (const bj::value& g : list_member(record, "resourceGrants")) {
    if (!g.is_object()) continue;
    const bj::value* granted = g.get_object().if_contains("granted");
    if (text_member_or_empty(g, "connectorId") == connector_id &&
        text_member_or_empty(g, "resourceGrantId") == grant_id && granted != nullptr &&
        granted->is_bool() && granted->get_bool()) {
      return true;
    }
  }
  return false;
}

// Keys of a JSON object are unique, so equal sizes plus every tool of the first map found in the
// second prove the same set of tools. The order of tools does not matter.
bool tool_policy_maps_equal(const bj::object& a, const bj::object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [tool, policy] : a) {
    const bj::value* other = b.if_contains(tool);
    // A policy that is not an object makes the maps unequal, even when both sides hold the same
    // value.
    if (other == nullptr || !policy.is_object() || !other->is_object()) return false;
    for (std::string_view key :
         {"schemaDigest", "effect", "operationMode", "idempotency", "approvalPolicy"}) {
      if (text_member(policy.get_object(), key) != text_member(other->get_object(), key)) {
        return false;
      }
    }
    for (std::string_view key : {"pollCapabilityId", "cancelCapabilityId"}) {
      if (routing_text(policy, key) != routing_text(*other, key)) return false;
    }
  }
  return true;
}

bool provider_kind_requires_connection_grant(std::string_view kind) {
  return kind == "mcp" || kind == "nuvra_connection" || kind == "adapter_executor";
}

// Stops at the first broken rule. A blank grant id is reported before the kind is looked at, so it
// gives "connection_grant_required" for an embedded host too.
Status validate_provider_binding_input(const PluginProviderBindingUpsertInput& input) {
  if (is_blank(input.plugin_id)) return fail("plugin_id_required");
  if (is_blank(input.capability_id)) return fail("plugin_capability_id_required");
  if (is_blank(input.provider_id)) return fail("provider_id_required");
  if (is_blank(input.connector_id)) return fail("connector_id_required");
  if (is_blank(input.connection_instance_id)) return fail("connection_instance_id_required");
  if (is_blank(input.resource_grant_id)) return fail("connection_grant_required");
  if (!is_provider_kind(input.provider_kind)) return fail("provider_kind_invalid");
  if (is_blank(input.catalog_digest)) return fail("provider_catalog_digest_required");
  if (input.tool_schema_digests.empty()) return fail("provider_tool_schema_digest_required");
  for (const auto& [tool, digest] : input.tool_schema_digests) {
    if (is_blank(tool) || is_blank(digest)) return fail("provider_tool_schema_digest_required");
  }
  if (input.tool_policies.empty()) return fail("provider_tool_policy_invalid");
  for (const auto& [tool, policy] : input.tool_policies) {
    if (!policy_is_valid(input, tool, policy)) return fail("provider_tool_policy_invalid");
  }
  return validate_host_execution(input);
}

// Validation comes first so that malformed input never takes the lockfile. The checks that depend
// on stored state run inside the callback, on the same lockfile the change is made to.
Result<bj::object> upsert_plugin_provider_binding(const PluginProviderBindingUpsertInput& input) {
  NUVRA_TRY(validate_provider_binding_input(input));
  return update_plugin_lockfile<bj::object>([&](StrictPluginLockfile& lockfile) {
    return apply_provider_binding_upsert(lockfile, input);
  });
}

Result<bj::object> revoke_plugin_provider_binding(const PluginProviderBindingRevokeInput& input) {
  return update_plugin_lockfile<bj::object>([&](StrictPluginLockfile& lockfile) {
    return apply_provider_binding_revoke(lockfile, input);
  });
}

Status require_binding_connection_instance(const bj::object& binding) {
  // A binding without an instance id looks up the empty text, and a missing connector id is
  // compared as empty.
  NUVRA_TRY_LET(
      std::optional<connectors::records::ConnectionInstance> instance,
      cs::get_app_connection_instance(text_member(binding, "connectionInstanceId").value_or("")));
  if (!instance || instance->connector_id != text_member(binding, "connectorId").value_or("")) {
    return fail("connection_required");
  }
  if (instance->status != "configured") return fail("connection_instance_unavailable");
  return ok();
}

// Every refusal made here has the same code, so a caller can't tell a missing instance from a
// revoked or foreign grant. An empty capability list skips the capability checks.
Result<ConnectionGrant> find_active_connection_grant(std::string_view connection_instance_id,
                                                     std::string_view grant_id,
                                                     const std::vector<std::string>& capability_ids,
                                                     bool full) {
  NUVRA_TRY_LET(std::optional<connectors::records::ConnectionInstance> instance,
                cs::get_app_connection_instance(connection_instance_id));
  if (!instance || instance->status != "configured") return fail("connection_grant_required");
  if (!capability_ids.empty() && !any_of_listed(instance->capability_ids, capability_ids)) {
    return fail("connection_grant_required");
  }
  cs::ConnectionGrantListQuery query;
  // Asking by instance and status does part of the check: a grant of another instance or a revoked
  // one is not in the answer, so comparing the id is enough.
  query.instance_id = std::string(connection_instance_id);
  query.status = "active";
  NUVRA_TRY_LET(std::vector<ConnectionGrant> grants, cs::list_connection_grants(query));
  auto found = std::find_if(grants.begin(), grants.end(),
                            [&](const ConnectionGrant& g) { return g.id == grant_id; });
  if (found == grants.end()) return fail("connection_grant_required");
  // Without `full` the grant's own capability and resource are not compared; the caller gets the
  // grant on the strength of the instance and status alone.
  if (!full) return *found;
  // A grant that names no capability fits any of the requested ones.
  if (!capability_ids.empty() && found->capability_id &&
      std::find(capability_ids.begin(), capability_ids.end(), *found->capability_id) ==
          capability_ids.end()) {
    return fail("connection_grant_required");
  }
  NUVRA_TRY(
      require_connection_resource(connection_instance_id, found->resource_id, capability_ids));
  return *found;
}

Status require_connection_resource(std::string_view connection_instance_id,
                                   const std::optional<std::string>& resource_id,
                                   const std::vector<std::string>& capability_ids) {
  if (!resource_id) return ok();
  cs::ConnectionResourceListQuery query;
  query.instance_id = std::string(connection_instance_id);
  query.status = "configured";
  NUVRA_TRY_LET(std::vector<connectors::records::ResourceHandle> resources,
                cs::list_connection_resources(query));
  for (const auto& r : resources) {
    // A matching resource that lists only other capabilities does not end the search; the loop
    // runs on and falls through to the refusal.
    if (r.id != *resource_id) continue;
    if (capability_ids.empty() || r.capability_ids.empty() ||
        any_of_listed(r.capability_ids, capability_ids)) {
      return ok();
    }
  }
  return fail("connection_grant_required");
}

// Joins fifteen texts with newlines and hashes them. Their order and number are fixed: absent
// grant values stay as empty lines instead of being dropped. Times and availability are not
// included, so the same input on the same plugin and grant gives the same id at any time.
std::string provider_binding_id(const PluginProviderBindingUpsertInput& input,
                                std::string_view manifest_digest, std::string_view package_digest,
                                const ConnectionGrant* grant) {
  // The kind is tested as well as the pointer, so a grant passed for an embedded host or fixture
  // does not alter the id.
  const bool pinned =
      grant != nullptr && provider_kind_requires_connection_grant(input.provider_kind);
  const auto grant_text = [&](const std::optional<std::string>& v) {
    return pinned && v ? *v : std::string();
  };
  const std::vector<std::string> parts{std::string(trim(manifest_digest)),
                                       std::string(trim(package_digest)),
                                       input.capability_id,
                                       input.provider_kind,
                                       input.provider_id,
                                       input.connector_id,
                                       input.connection_instance_id,
                                       input.resource_grant_id,
                                       grant_text(pinned ? grant->resource_id : std::nullopt),
                                       grant_text(pinned ? grant->capability_id : std::nullopt),
                                       pinned ? grant->scope_kind : std::string(),
                                       pinned ? grant->scope_id : std::string(),
                                       input.catalog_digest,
                                       bj::serialize(policies_json(input)),
                                       bj::serialize(host_execution_json(input.host_execution))};
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += parts[i];
  }
  return "provider-binding-" + sha256_hex_of_bytes(joined);
}

}  // namespace nuvra::domain::plugins
