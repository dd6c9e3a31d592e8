// Plugin runtime effect reconciliation.
#include "domain/plugins/runtime_effects.h"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/json.hpp>

#include "domain/mcp/server_commands.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/runtime_dependencies.h"
#include "runtime/nuvra_runtime/plugin_lockfile.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace nr = runtime::nuvra_runtime;

// Repairs a plugin's stored runtime state so that activation states, receipts, provider bindings
// and MCP servers agree with each other and with the plugin's lifecycle. A run takes the lockfile
// lock, reads the record, fixes activations and then bindings in place while appending to one list
// of effects, removes the MCP servers of capabilities left without a receipt, and saves. Digests
// taken before and after decide whether the record counts as repaired, and a repaired one is
// audited once the lock is released. A second path stops one capability together with its
// dependents, sharing the state reset and server removal.
constexpr std::string_view kLogTarget = "nuvra::plugins";
// Besides labelling effects, this value is compared later to pick the capabilities whose MCP
// servers are removed.
constexpr std::string_view kActivation = "runtime_activation";
constexpr std::string_view kBinding = "provider_binding";

// Adds the key when absent and replaces a value that is not an array. Adding a key can move the
// object's members, so references to other members taken earlier may dangle.
bj::array& array_member(bj::object& object, std::string_view key) {
  bj::value& v = object[key];
  if (!v.is_array()) v = bj::array();
  return v.get_array();
}

// Chosen for const objects; it leaves the record untouched and reports a missing or wrongly typed
// list as null.
const bj::array* array_member(const bj::object& object, std::string_view key) {
  const bj::value* v = object.if_contains(key);
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

std::string text_of(const bj::value& item, std::string_view key) {
  if (!item.is_object()) return {};
  return std::string(text_member(item.get_object(), key).value_or(""));
}

// The member as stored, or null when it is absent.
bj::value member_or_null(const bj::value& item, std::string_view key) {
  if (!item.is_object()) return nullptr;
  const bj::value* v = item.get_object().if_contains(key);
  return v != nullptr ? *v : bj::value(nullptr);
}

// Each item is cut down to the given keys, with null for absent ones, so an absent member and a
// stored null hash alike. A missing list gives an empty array, so creating an empty list in the
// record does not alter the digest. Item order is kept and does count.
bj::array projection(const bj::object& record, std::string_view list,
                     std::initializer_list<std::string_view> keys) {
  bj::array out;
  if (const bj::array* items = array_member(record, list)) {
    for (const bj::value& item : *items) {
      bj::object projected;
      for (std::string_view key : keys) projected[key] = member_or_null(item, key);
      out.push_back(std::move(projected));
    }
  }
  return out;
}

// An item that is not an object has no state and so is not active, which lets callers use
// as_object() once this holds.
bool is_active(const bj::value& capability) {
  return text_of(capability, "activationState") == "active";
}

void add(std::vector<PluginRuntimeEffect>& actions, std::string_view kind, std::string target,
         std::string_view action, std::string_view reason) {
  actions.push_back(
      {std::string(kind), std::move(target), std::string(action), std::string(reason)});
}

// The first live grant of the binding's connector and grant id.
bool has_live_grant(const bj::object& record, const bj::value& binding) {
  const bj::array* grants = array_member(record, "resourceGrants");
  if (grants == nullptr) return false;
  const std::string connector = text_of(binding, "connectorId");
  const std::string grant_id = text_of(binding, "resourceGrantId");
  for (const bj::value& grant : *grants) {
    if (!grant.is_object()) continue;
    const bj::object& g = grant.get_object();
    // Live means granted is the boolean true and revokedAt is absent or null; a granted member of
    // another type does not count.
    const bj::value* granted = g.if_contains("granted");
    const bj::value* revoked = g.if_contains("revokedAt");
    if (text_of(grant, "connectorId") == connector &&
        text_of(grant, "resourceGrantId") == grant_id && granted != nullptr && granted->is_bool() &&
        granted->get_bool() && (revoked == nullptr || revoked->is_null())) {
      return true;
    }
  }
  return false;
}

// The tests run from strongest to weakest and a binding gets at most one effect. A ready binding
// of a disabled plugin whose grant is gone becomes "revoked", not "unavailable".
void reconcile_bindings(bj::object& record, bool enabled,
                        std::vector<PluginRuntimeEffect>& actions) {
  const std::string now = now_rfc3339();
  const std::string plugin_digest(text_member(record, "packageDigest").value_or(""));
  bj::array& bindings = array_member(record, "providerBindings");
  for (bj::value& item : bindings) {
    if (!item.is_object()) continue;
    bj::object& binding = item.as_object();
    const std::string availability = text_of(item, "availability");
    // Revoked is final: such a binding is left alone, so its revokedAt keeps the first time.
    if (availability == "revoked") continue;
    const std::string id = text_of(item, "bindingId");
    if (!has_live_grant(record, item)) {
      binding["availability"] = "revoked";
      binding["updatedAt"] = now;
      binding["revokedAt"] = now;
      add(actions, kBinding, id, "revoke", "resource_grant_not_live");
      continue;
    }
    // Only these two states are taken down. While the plugin is enabled, a binding in
    // "frozen_pending_review" stays as it is, whatever its package digest.
    if (!enabled && (availability == "frozen_pending_review" || availability == "ready")) {
      binding["availability"] = "unavailable";
      binding["updatedAt"] = now;
      add(actions, kBinding, id, "make_unavailable", "plugin_lifecycle_not_enabled");
      continue;
    }
    // Reached by a ready binding only when the plugin is enabled. It must have been made for the
    // package now installed.
    if (availability == "ready" && text_of(item, "packageDigest") != plugin_digest) {
      binding["availability"] = "unavailable";
      binding["updatedAt"] = now;
      add(actions, kBinding, id, "make_unavailable", "package_digest_mismatch");
    }
  }
}

void reconcile_activations(bj::object& record, std::vector<PluginRuntimeEffect>& actions) {
  // Both lists exist before references into the record are taken.
  array_member(record, "runtimeActivationRecords");
  bj::array& capabilities = array_member(record, "runtimeCapabilities");
  std::map<std::string, std::string> kinds;
  for (const bj::value& capability : capabilities) {
    // emplace keeps the first kind when an id is listed twice.
    kinds.emplace(text_of(capability, "capabilityId"), text_of(capability, "capabilityKind"));
  }
  std::set<std::string> seen;
  // Runs for disabled plugins too, so a bad receipt is reported with its own reason and only the
  // remaining ones get the lifecycle reason below. Afterwards seen holds the ids with a kept
  // receipt.
  bj::array receipts = validate_plugin_activation_receipts(
      array_member(record, "runtimeActivationRecords"), kinds, seen, actions);
  const bool enabled = plugin_lifecycle_enabled(text_member(record, "lifecycleState").value_or(""));
  if (enabled) {
    for (bj::value& capability : capabilities) {
      const std::string id = text_of(capability, "capabilityId");
      // An active state needs a receipt to back it. The opposite case, a receipt without an active
      // capability, is handled by the pruning further down.
      if (is_active(capability) && !seen.contains(id)) {
        capability_activation_state(capability.as_object());
        add(actions, kActivation, id, "deactivate", "activation_receipt_missing");
      }
    }
    // Stored before the dependency passes, because the block check reads receipts from the record;
    // a receipt just rejected could otherwise still vouch for a provider.
    record["runtimeActivationRecords"] = receipts;
    // Stopping a provider can block its dependents, so the check is repeated. Say mcp_server a
    // lost its receipt, b requires a and c requires b: the first pass stops b, the second stops c,
    // the third finds nothing.
    for (;;) {
      // The check reads the record as it stands after the last pass.
      std::vector<std::string> failing;
      for (const bj::value& capability : capabilities) {
        const std::string id = text_of(capability, "capabilityId");
        // The status is false when there is a reason to block. Ids are collected first and changed
        // afterwards, so one pass judges all capabilities against the same state.
        if (is_active(capability) && !runtime_dependency_block_reason(record, id)) {
          failing.push_back(id);
        }
      }
      if (failing.empty()) break;
      for (const std::string& id : failing) {
        for (bj::value& capability : capabilities) {
          if (text_of(capability, "capabilityId") == id) {
            capability_activation_state(capability.as_object());
            break;
          }
        }
        add(actions, kActivation, id, "deactivate", "runtime_dependency_unavailable");
      }
    }
    // Taken after the passes, so a capability stopped there also loses its receipt and yields two
    // effects, "deactivate" and then "remove_receipt".
    std::set<std::string> active;
    for (const bj::value& capability : capabilities) {
      if (is_active(capability)) active.insert(text_of(capability, "capabilityId"));
    }
    prune_inactive_activation_receipts(array_member(record, "runtimeActivationRecords"), active,
                                       actions);
  } else {
    for (bj::value& capability : capabilities) {
      if (!is_active(capability)) continue;
      capability_activation_state(capability.as_object());
      add(actions, kActivation, text_of(capability, "capabilityId"), "deactivate",
          "plugin_lifecycle_not_enabled");
    }
    // Receipts rejected by validation already have an effect, so walking only the kept ones
    // reports each receipt once.
    for (const bj::value& receipt : receipts) {
      add(actions, kActivation, text_of(receipt, "capabilityId"), "remove_receipt",
          "plugin_lifecycle_not_enabled");
    }
    record["runtimeActivationRecords"] = bj::array();
  }
}

}  // namespace

// A plugin frozen during an update counts as enabled, so its activations and bindings are not
// taken down for lifecycle reasons.
bool plugin_lifecycle_enabled(std::string_view state) {
  return state == "registered-enabled" || state == "frozen-during-update";
}

// Covers only what decides runtime behaviour. The updatedAt members are left out, so writing a new
// timestamp does not make a record look repaired.
Result<std::string> plugin_runtime_effect_digest(const bj::object& record) {
  bj::object effect{
      {"pluginId", member_or_null(record, "pluginId")},
      {"version", member_or_null(record, "version")},
      {"packageDigest", member_or_null(record, "packageDigest")},
      {"lifecycleState", member_or_null(record, "lifecycleState")},
      {"capabilities",
       projection(record, "runtimeCapabilities",
                  {"capabilityId", "capabilityKind", "activationState", "metadataJson"})},
      {"activationReceipts", projection(record, "runtimeActivationRecords",
                                        {"capabilityId", "capabilityKind", "status"})},
      {"providerBindings", projection(record, "providerBindings",
                                      {"bindingId", "connectorId", "resourceGrantId",
                                       "packageDigest", "availability", "revokedAt"})},
  };
  std::string text;
  // Building the text can throw; the exception becomes an ordinary failure, so callers deal with
  // one error path.
  try {
    text = json::write(effect);
  } catch (const std::exception& e) {
    return fail("plugin runtime effect digest failed: {}", e.what());
  }
  return "sha256:" + sha256_hex_of_bytes(text);
}

// Puts a capability back to the state it has before activation, chosen by its kind; an unknown or
// absent kind becomes "ready". It does not touch receipts, so callers must remove those
// themselves.
void capability_activation_state(bj::object& capability) {
  const std::string kind(text_member(capability, "capabilityKind").value_or(""));
  if (kind == "lifecycle_hook" || kind == "mcp_server" || kind == "command") {
    capability["activationState"] = "needs_runtime_activation";
  } else if (kind == "app_dependency") {
    capability["activationState"] = "needs_connection_activation";
  } else {
    capability["activationState"] = "ready";
  }
  // Only this key goes. The rest of the metadata, including the serviceContract, stays, so the
  // dependency plan is the same after a reset.
  if (bj::value* metadata = capability.if_contains("metadataJson");
      metadata != nullptr && metadata->is_object()) {
    metadata->get_object().erase("nuvraActivation");
  }
}

// Splits receipts into those returned and those reported as removed, the first matching reason
// winning. The caller passes seen empty and gets back the ids that kept a receipt.
bj::array validate_plugin_activation_receipts(const bj::array& receipts,
                                              const std::map<std::string, std::string>& kinds,
                                              std::set<std::string>& seen,
                                              std::vector<PluginRuntimeEffect>& actions) {
  bj::array kept;
  for (const bj::value& receipt : receipts) {
    const std::string id = text_of(receipt, "capabilityId");
    const std::string status = text_of(receipt, "status");
    auto kind = kinds.find(id);
    std::string_view reason;
    if (kind == kinds.end()) {
      reason = "activation_receipt_orphaned";
    } else if (kind->second != text_of(receipt, "capabilityKind")) {
      reason = "activation_receipt_kind_mismatch";
    } else if (status == "revoked" || status == "failed") {
      // Tested before duplicates, so a dead receipt does not use up the id. For one capability
      // with statuses "failed", "active", "active", the first is not live, the second is kept and
      // the third is a duplicate.
      reason = "activation_receipt_not_live";
    } else if (seen.contains(id)) {
      reason = "activation_receipt_duplicate";
    }
    if (!reason.empty()) {
      add(actions, kActivation, id, "remove_receipt", reason);
      continue;
    }
    seen.insert(id);
    kept.push_back(receipt);
  }
  return kept;
}

void prune_inactive_activation_receipts(bj::array& receipts, const std::set<std::string>& active,
                                        std::vector<PluginRuntimeEffect>& actions) {
  bj::array kept;
  for (bj::value& receipt : receipts) {
    const std::string id = text_of(receipt, "capabilityId");
    if (active.contains(id)) {
      // Moving empties the source item, so the whole list has to be replaced by kept at the end.
      kept.push_back(std::move(receipt));
    } else {
      add(actions, kActivation, id, "remove_receipt", "activation_state_not_active");
    }
  }
  receipts = std::move(kept);
}

// Takes the vector by value so that the match can be moved out; callers needing their entries must
// pass copies.
std::optional<bj::object> find_live_entry_by_id(std::vector<bj::object> entries,
                                                std::string_view id) {
  for (bj::object& entry : entries) {
    // An entry without a lifecycleState counts as live.
    if (text_member(entry, "pluginId") == id && text_member(entry, "lifecycleState") != "uninstalled") {
      return std::move(entry);
    }
  }
  return std::nullopt;
}

// Takes no lock itself: the caller must hold the lockfile lock from the read to the save, or a
// concurrent change could be overwritten.
Result<PluginRuntimeEffectReconcileOutcome> reconcile_plugin_runtime_effect_state(
    const PluginRuntimeEffectReconcileInput& input, const fs::path& path) {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, read_strict_plugin_lockfile(path));
  // An uninstalled record left in the lockfile is not an installed plugin.
  std::vector<bj::object> entries;
  entries.reserve(lockfile.plugins.size());
  for (const auto& [id, entry] : lockfile.plugins) entries.push_back(entry);
  // Stays at end unless a live entry carries this pluginId, so an uninstalled record gives the
  // same error as a missing one. The second lookup goes by map key, to edit the stored record and
  // not the copy.
  auto found = lockfile.plugins.end();
  if (find_live_entry_by_id(std::move(entries), input.plugin_id)) {
    found = lockfile.plugins.find(input.plugin_id);
  }
  if (found == lockfile.plugins.end()) return fail("plugin not installed: {}", input.plugin_id);
  bj::object& record = found->second;
  PluginRuntimeEffectReconcileOutcome outcome;
  PluginRuntimeEffectReconcileResult& result = outcome.result;
  result.plugin_id = input.plugin_id;
  // Must be taken before reconciling, which edits the record in place.
  NUVRA_TRY_ASSIGN(result.before_digest, plugin_runtime_effect_digest(record));

  std::vector<PluginRuntimeEffect>& actions = result.actions;
  reconcile_activations(record, actions);
  reconcile_bindings(record,
                     plugin_lifecycle_enabled(text_member(record, "lifecycleState").value_or("")),
                     actions);

  std::set<std::string> kept;
  // as_const picks the overload that only reads.
  if (const bj::array* receipts = array_member(std::as_const(record), "runtimeActivationRecords")) {
    for (const bj::value& receipt : *receipts) kept.insert(text_of(receipt, "capabilityId"));
  }
  // A capability can have an effect and still hold a receipt: when a duplicate is removed, the
  // first one remains, and its MCP servers must stay.
  std::set<std::string> unowned;  // byte order
  for (const PluginRuntimeEffect& effect : actions) {
    if (effect.effect_kind == kActivation && !kept.contains(effect.target_id)) {
      unowned.insert(effect.target_id);
    }
  }
  for (const std::string& capability : unowned) {
    // Comes before the save, so a failure returns with the lockfile file unchanged and the next
    // run finds the same work to do.
    NUVRA_TRY(mcp::remove_plugin_mcp_servers(input.plugin_id, capability));
  }

  NUVRA_TRY_ASSIGN(result.after_digest, plugin_runtime_effect_digest(record));
  if (result.after_digest != result.before_digest) {
    record["updatedAt"] = now_rfc3339();
    result.status = "repaired";
    result.changed = true;
    // A copy, because the audit is written after the lockfile object is gone.
    outcome.repaired = record;
  } else {
    result.status = "converged";
  }
  // The whole lockfile is checked, not just this record, and an invalid result is not written. The
  // save also runs when nothing changed.
  NUVRA_TRY(validate_strict_plugin_lockfile(lockfile));
  NUVRA_TRY(save_strict_plugin_lockfile(path, lockfile));
  return outcome;
}

Result<PluginRuntimeEffectReconcileResult> reconcile_plugin_runtime_effects(
    const PluginRuntimeEffectReconcileInput& input) {
  // The lock covers the read, the repair and the save, but not the audit below.
  NUVRA_TRY_LET(
      PluginRuntimeEffectReconcileOutcome outcome,
      nr::with_plugin_lockfile_lock<PluginRuntimeEffectReconcileOutcome>([&](const fs::path& path) {
        return reconcile_plugin_runtime_effect_state(input, path);
      }));
  // Written after both locks are released; a failure here fails the command although the
  // lockfile is saved.
  if (outcome.repaired) {
    NUVRA_TRY(audit_plugin_lifecycle(*outcome.repaired, "plugin.runtime_effects.reconciled"));
  }
  return std::move(outcome.result);
}

// This first load only supplies the ids; each plugin is read again under the lock by its own run.
Result<std::vector<PluginRuntimeEffectReconcileResult>> reconcile_all_plugin_runtime_effects() {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  std::vector<PluginRuntimeEffectReconcileResult> results;
  for (const auto& [id, record] : lockfile.plugins) {
    // A record left behind as uninstalled is no installed plugin, so it does not stop the pass.
    if (text_member(record, "lifecycleState") == "uninstalled") continue;
    // The first failure ends the pass. Plugins handled before it are already saved, and their
    // results are not returned.
    NUVRA_TRY_LET(PluginRuntimeEffectReconcileResult result,
                  reconcile_plugin_runtime_effects({id}));
    results.push_back(std::move(result));
  }
  return results;
}

// Returns nothing, so a failure is logged and does not stop the startup.
void run_startup_plugin_runtime_effect_reconciliation() {
  Status writable = storage::guard_read_only_write("plugin.runtime_effects.reconcile");
  // A refused write is turned into a failed result, so read-only mode ends in the same warning as
  // other failures.
  Result<std::vector<PluginRuntimeEffectReconcileResult>> results =
      writable ? reconcile_all_plugin_runtime_effects()
               : Result<std::vector<PluginRuntimeEffectReconcileResult>>(fail(writable.error()));
  if (!results) {
    NUVRA_LOG_WARN(kLogTarget, "[Plugins] startup runtime effect reconciliation failed: {}",
                   results.error().text());
    return;
  }
  // Counts plugins, not single effects; nothing is logged when all had converged.
  const auto changed =
      std::count_if(results->begin(), results->end(), [](const auto& r) { return r.changed; });
  if (changed != 0) {
    NUVRA_LOG_INFO(kLogTarget, "[Plugins] reconciled {} plugin runtime effect set(s) on startup",
                   changed);
  }
}

// Stops at the first failure, leaving the ids after it unhandled.
Status remove_capability_mcp_servers(std::string_view plugin_id,
                                     const std::vector<std::string>& capability_ids) {
  for (const std::string& id : capability_ids) {
    NUVRA_TRY(mcp::remove_plugin_mcp_servers(plugin_id, id));
  }
  return ok();
}

// Reads and saves the lockfile at path without locking, so the caller must already hold the lock.
// It returns the record as saved.
Result<bj::object> deactivate_plugin_runtime_capability_locked(std::string_view plugin_id,
                                                               std::string_view capability_id,
                                                               const fs::path& path) {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, read_strict_plugin_lockfile(path));
  auto found = lockfile.plugins.find(std::string(plugin_id));
  if (found == lockfile.plugins.end()) return fail("plugin not installed: {}", plugin_id);
  bj::object& record = found->second;
  if (text_member(record, "lifecycleState") == "uninstalled") {
    return fail("plugin is uninstalled: {}", plugin_id);
  }
  bj::array& capabilities = array_member(record, "runtimeCapabilities");
  // Needed because the dependents query returns the given id even when no capability has it, and
  // the call would then seem to succeed.
  if (std::none_of(capabilities.begin(), capabilities.end(), [&](const bj::value& c) {
        return c.is_object() && text_of(c, "capabilityId") == capability_id;
      })) {
    return fail("runtime capability not found: {}", capability_id);
  }
  // What depends on the capability cannot keep running without it.
  const std::vector<std::string> stopped = dependent_capabilities(record, capability_id);
  // If b requires a service from a and c stands alone, stopping a resets a and b and drops their
  // receipts, while c keeps both state and receipt.
  const std::set<std::string> set(stopped.begin(), stopped.end());
  for (bj::value& c : capabilities) {
    if (c.is_object() && set.contains(text_of(c, "capabilityId"))) {
      capability_activation_state(c.as_object());
    }
  }
  // May add the key and so move the record's members; the capabilities reference must not be used
  // after this.
  bj::array& receipts = array_member(record, "runtimeActivationRecords");
  bj::array kept;
  for (const bj::value& receipt : receipts) {
    if (!set.contains(text_of(receipt, "capabilityId"))) kept.push_back(receipt);
  }
  receipts = std::move(kept);
  record["updatedAt"] = now_rfc3339();
  // Before the save: a failed removal leaves the lockfile as it was.
  NUVRA_TRY(remove_capability_mcp_servers(plugin_id, stopped));
  // Copied after the last edit, so the returned record includes the new updatedAt.
  bj::object updated = record;
  NUVRA_TRY(validate_strict_plugin_lockfile(lockfile));
  NUVRA_TRY(save_strict_plugin_lockfile(path, lockfile));
  return updated;
}

}  // namespace nuvra::domain::plugins
