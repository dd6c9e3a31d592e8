// Plugin installs from validation reports.
#include "domain/plugins/plugin_install.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/company/plugin_package_archive.h"
#include "domain/plugins/domain_packs.h"
#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_admission_records.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_lockfile_record.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/plugin_workflow.h"
#include "domain/plugins/runtime_effects.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// A member without text becomes nullopt rather than an empty string. Two records that both lack a
// digest therefore compare equal, while a digest on one side alone counts as a change.
std::optional<std::string> optional_text(const bj::object& o, std::string_view key) {
  auto text = text_member(o, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Null covers a value that is no object, an absent member and a member of another kind, so callers
// need one check. The pointer leads into v and lasts no longer than it does.
const bj::object* object_at(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const bj::value* m = v.get_object().if_contains(key);
  return m != nullptr && m->is_object() ? &m->get_object() : nullptr;
}

// The id alone makes the key. A permission that keeps its id but gains an allowed domain shows up
// through declared_domains instead.
std::set<std::string> permission_keys(const bj::object& r) {
  std::set<std::string> out;
  for (const bj::value& p : list_member(r, "permissions"))
    out.insert(text_member_or_empty(p, "id"));
  return out;
}

// Three sources feed one set: overlays, connector capabilities and runtime capabilities. The first
// two add the plain id, so a capability that moves from an overlay to a connector is not new.
std::set<std::string> declared_capability_keys(const bj::object& r) {
  std::set<std::string> out;
  for (const bj::value& c : list_member(r, "capabilityOverlays"))
    out.insert(text_member_or_empty(c, "capabilityId"));
  for (const bj::value& connector : list_member(r, "localConnectorProjections")) {
    if (!connector.is_object()) continue;
    for (const bj::value& c : list_member(connector.get_object(), "capabilities")) {
      out.insert(text_member_or_empty(c, "capabilityId"));
    }
  }
  for (const bj::value& c : list_member(r, "runtimeCapabilities")) {
    const std::string source = text_member_or_empty(c, "sourceId");
    // A runtime capability is keyed by id, kind, target and source together, so "a:tool:t1:s" and
    // "a:tool:t2:s" differ and a move to another target counts as new surface.
    out.insert(text_member_or_empty(c, "capabilityId") + ":" +
               text_member_or_empty(c, "capabilityKind") + ":" +
               text_member_or_empty(c, "runtimeTarget") + ":" + source);
    if (const bj::object* metadata = object_at(c, "metadataJson")) {
      for (const bj::value& id : list_member(*metadata, "capabilityIds")) {
        // The prefix and the source keep these ids apart from the plain ones: id "x" listed by
        // source "s" becomes "declared:s:x" and is not hidden by an overlay that already provides
        // "x".
        if (id.is_string()) out.insert("declared:" + source + ":" + std::string(id.get_string()));
      }
    }
  }
  return out;
}

std::set<std::string> connector_keys(const bj::object& r) {
  std::set<std::string> out;
  for (const bj::value& c : list_member(r, "localConnectorProjections"))
    out.insert(text_member_or_empty(c, "id"));
  return out;
}

std::set<std::string> route_keys(const bj::object& r) {
  std::set<std::string> out;
  for (const bj::value& route : list_member(r, "routes")) {
    // The backend joins the key when the route names one. "r1:cap" turning into "r1:cap:b2", or b2
    // into b3, is then a new route although the route id stays the same.
    std::string key =
        text_member_or_empty(route, "id") + ":" + text_member_or_empty(route, "capabilityId");
    if (route.is_object()) {
      if (auto backend = text_member(route.get_object(), "backendId"))
        key += ":" + std::string(*backend);
    }
    out.insert(std::move(key));
  }
  return out;
}

// Grant ids are scoped by their connector, so "g" under connectors "c1" and "c2" gives two keys,
// "c1:g" and "c2:g".
std::set<std::string> declared_resource_grant_keys(const bj::object& r) {
  std::set<std::string> out;
  for (const bj::value& connector : list_member(r, "localConnectorProjections")) {
    if (!connector.is_object()) continue;
    for (const bj::value& grant : list_member(connector.get_object(), "resourceGrants")) {
      out.insert(text_member_or_empty(connector, "id") + ":" + text_member_or_empty(grant, "id"));
    }
  }
  return out;
}

// Domains named by permissions and hosts that connectors point at share one set in lower case. An
// allowed domain " Api.Host " and a connector whose base URL has the host "api.host" yield a
// single entry, so moving from one form to the other adds nothing.
std::set<std::string> declared_domains(const bj::object& r) {
  std::set<std::string> out;
  for (const bj::value& p : list_member(r, "permissions")) {
    if (!p.is_object()) continue;
    for (const bj::value& d : list_member(p.get_object(), "allowedDomains")) {
      if (!d.is_string()) continue;
      const std::string_view trimmed = trim(std::string_view(d.get_string()));
      if (!trimmed.empty()) out.insert(lowercase_unicode(trimmed));
    }
  }
  for (const bj::value& connector : list_member(r, "localConnectorProjections")) {
    // An absolute URI is needed here; an empty or relative base URL fails to parse and adds
    // nothing. The host is taken without its port.
    auto url = boost::urls::parse_uri(text_member_or_empty(connector, "baseUrl"));
    if (url && url->has_authority() && !url->host().empty()) {
      out.insert(ascii_lowercase(url->host()));
    }
  }
  return out;
}

// The map key says which action it is, and the value adds how it behaves. Comparing keys finds
// added and removed actions; comparing values under the same key finds changed ones. Raising a
// timeout from 5000 to 9000 keeps "c:cap:a" but alters its value.
std::map<std::string, std::string> local_action_signatures(const bj::object& r) {
  std::map<std::string, std::string> out;
  for (const bj::value& connector : list_member(r, "localConnectorProjections")) {
    if (!connector.is_object()) continue;
    for (const bj::value& capability : list_member(connector.get_object(), "capabilities")) {
      const bj::object* action = object_at(capability, "action");
      if (action == nullptr) continue;
      const bj::value action_value(*action);
      const std::string key = text_member_or_empty(connector, "id") + ":" +
                              text_member_or_empty(capability, "capabilityId") + ":" +
                              text_member_or_empty(action_value, "id");
      const bj::value* timeout = action->if_contains("timeoutMs");
      const bj::value* idempotency = action->if_contains("idempotencyRequired");
      // A missing timeout gets a word of its own, so adding an explicit number to an action that
      // had none counts as a change.
      std::string timeout_text = "default";
      // Boost.JSON holds a parsed integer as int64 when it fits and as uint64 above that, so both
      // kinds are read. A value held as neither keeps "default".
      if (timeout != nullptr && timeout->is_uint64())
        timeout_text = std::to_string(timeout->get_uint64());
      if (timeout != nullptr && timeout->is_int64())
        timeout_text = std::to_string(timeout->get_int64());
      // An absent flag reads as false, so writing out "idempotencyRequired": false in a new
      // version does not change the signature.
      const bool idempotent =
          idempotency != nullptr && idempotency->is_bool() && idempotency->get_bool();
      // When two actions of one record share a key, the later one replaces the earlier.
      out[key] = key + "|method=" + text_member_or_empty(action_value, "method") +
                 "|path=" + text_member_or_empty(action_value, "path") +
                 "|effect=" + text_member_or_empty(action_value, "effectType") +
                 "|timeout=" + timeout_text + "|idempotency=" + (idempotent ? "true" : "false");
    }
  }
  return out;
}

// One runtime capability whose metadata holds the boolean true is enough; a text such as "true"
// does not count. The update comparison uses this to decide whether a new digest alone calls for
// review.
bool has_native_contribution(const bj::object& r) {
  for (const bj::value& c : list_member(r, "runtimeCapabilities")) {
    const bj::object* metadata = object_at(c, "metadataJson");
    if (metadata == nullptr) continue;
    const bj::value* flag = metadata->if_contains("nativeContribution");
    if (flag != nullptr && flag->is_bool() && flag->get_bool()) return true;
  }
  return false;
}

// Gives the keys in next that earlier lacks, in sorted order because the set is sorted. From {a,
// b} to {b, c} the result is ["c"]; the loss of "a" is not reported.
bj::array added(const std::set<std::string>& earlier, const std::set<std::string>& next) {
  bj::array out;
  for (const std::string& key : next) {
    if (!earlier.contains(key)) out.emplace_back(key);
  }
  return out;
}

// Grants declared by the new connectors, each keeping an earlier decision of the same
// connector and grant id.
bj::array merge_resource_grants(const bj::array& connectors, const bj::array& earlier) {
  // The new connectors drive the walk, so a stored grant they no longer declare drops out. If
  // "c1/g1" was stored as granted and the update declares g1 and g2, g1 keeps its entry and g2
  // starts ungranted.
  bj::array out;
  for (const bj::value& connector : connectors) {
    if (!connector.is_object()) continue;
    const std::string connector_id = text_member_or_empty(connector, "id");
    for (const bj::value& grant : list_member(connector.get_object(), "resourceGrants")) {
      const std::string grant_id = text_member_or_empty(grant, "id");
      const bj::value* kept = nullptr;
      for (const bj::value& e : earlier) {
        if (text_member_or_empty(e, "connectorId") == connector_id &&
            text_member_or_empty(e, "resourceGrantId") == grant_id) {
          kept = &e;
          break;
        }
      }
      if (kept != nullptr) {
        // The stored entry is copied whole, so members beside the granted flag survive the update
        // too.
        out.push_back(*kept);
      } else {
        out.push_back(bj::object{
            {"connectorId", connector_id}, {"resourceGrantId", grant_id}, {"granted", false}});
      }
    }
  }
  return out;
}

// Copies the items, since the report keeps its own lists for the install result that is returned
// later.
bj::array json_list(const std::vector<bj::value>& items) {
  return bj::array(items.begin(), items.end());
}

// How an update takes over from the stored record: a native package's grants follow its new
// connectors; an imported one keeps the stored grants and trust level.
struct UpdateRules {
  // Consulted when a record with the same plugin id is already stored; a first install or import
  // takes its grants and trust level from the new record.
  bool imported = false;
  // Goes into the pending review when an update needs one. It is a view, so its text must outlive
  // the call; both wrappers below pass literals.
  std::string_view review_note;
  // Written with the record; without it, evidence of an earlier hub install no longer holds.
  const PluginHubReleaseEvidence* hub_evidence = nullptr;
};

// The record in the lockfile, an update compared with the stored one.
Result<bj::object> store_plugin_record(bj::object next, const UpdateRules& rules) {
  const std::string plugin_id(text_member(next, "pluginId").value_or(""));
  // Comparison, merging and writing all happen inside this callback, on one lockfile. The stored
  // record compared against is thus the one that gets replaced.
  return update_plugin_lockfile<bj::object>(
      [&](StrictPluginLockfile& lockfile) -> Result<bj::object> {
        auto stored = lockfile.plugins.find(plugin_id);
        bool frozen = false;
        if (stored != lockfile.plugins.end()) {
          const bj::object& earlier = stored->second;
          bj::object delta = compute_update_delta_review(earlier, next);
          // The comparison sets this member on every path, so at and as_bool find a boolean here.
          const bool review = delta.at("requiresReview").as_bool();
          if (auto installed = text_member(earlier, "installedAt"))
            next["installedAt"] = *installed;
          // With new surface the old record is set aside and the review goes back to pending.
          // Otherwise the earlier review is copied, and an approved plugin needs no second
          // approval for a harmless update.
          if (review) {
            bj::object previous = earlier;
            // One earlier record, not a chain of them.
            previous.erase("previousRecord");
            // The old comparison described the step before this one; the new delta takes its place
            // on the new record.
            previous.erase("updateDeltaReview");
            next["previousRecord"] = std::move(previous);
            next["review"] = admission_record_object(
                PluginReviewState{"pending", std::nullopt, std::nullopt, std::string(rules.review_note)});
          } else if (const bj::value* kept = earlier.if_contains("review")) {
            next["review"] = *kept;
          }
          if (rules.imported) {
            next["resourceGrants"] = bj::array(list_member(earlier, "resourceGrants"));
            if (const bj::value* trust = earlier.if_contains("trustLevel")) {
              next["trustLevel"] = *trust;
            }
          } else {
            // Replaces the list from build_installed_record, in which every grant is ungranted,
            // with one that carries over the decisions on grants still declared.
            next["resourceGrants"] =
                merge_resource_grants(list_member(next, "localConnectorProjections"),
                                      list_member(earlier, "resourceGrants"));
          }
          // Bindings follow the plugin id through imports and native updates alike, so uninstall
          // still finds the ones that have not been revoked.
          next["providerBindings"] = bj::array(list_member(earlier, "providerBindings"));
          next["updateDeltaReview"] = std::move(delta);
          // Both conditions are needed: an update that needs review, over a plugin that was
          // enabled. A disabled plugin with the same update simply goes to needs-review.
          frozen = review && text_member(earlier, "lifecycleState") == "registered-enabled";
        }
        // The state is rebuilt from the review and not copied. An enabled plugin updated without
        // new surface therefore lands on installed-disabled and has to be enabled again.
        lifecycle_state_from_review(next);
        // Has to follow the call above, which would overwrite it, and precede the gate, which
        // reads the state. Until a review decision or a disable changes it, uninstall refuses this
        // state.
        if (frozen) next["lifecycleState"] = "frozen-during-update";
        // The fresh record carries the install's one time.
        const std::string now(text_member(next, "updatedAt").value_or(""));
        evaluate_plugin_lifecycle_gate(next, now);
        // The caller gets the record as the lockfile keeps it.
        NUVRA_TRY_ASSIGN(next, normalize_plugin_installed_record(next));
        // Both lockfile entries are touched after normalisation has succeeded, so a record that
        // fails it leaves the earlier record and its evidence in place.
        lockfile.plugins[plugin_id] = next;
        if (rules.hub_evidence != nullptr) {
          lockfile.hub_release_evidence[plugin_id] = *rules.hub_evidence;
        } else {
          lockfile.hub_release_evidence.erase(plugin_id);
        }
        return next;
      });
}

// Native packages come through here. A null evidence pointer means the install did not come from
// the hub, and evidence stored for the plugin id is then removed.
Result<bj::object> store_installed_plugin_record(bj::object next,
                                                const PluginHubReleaseEvidence* hub_evidence) {
  return store_plugin_record(
      std::move(next),
      {false,
       "Plugin update introduced permission, connector, route, domain, digest, or signature "
       "changes.",
       hub_evidence});
}

// Leaves the evidence at its null default, so importing over a plugin once installed from the hub
// drops the hub evidence.
Result<bj::object> store_imported_plugin_record(bj::object next) {
  return store_plugin_record(
      std::move(next), {true, "Foreign plugin update introduced new compatibility surface area."});
}

// The stored record of the plugin, or "plugin not installed: {id}".
Result<bj::object*> installed_record(StrictPluginLockfile& lockfile, std::string_view plugin_id) {
  // The pointer leads into the lockfile's own map: edits through it change the record to be saved,
  // and erasing the entry ends its use.
  auto found = lockfile.plugins.find(std::string(plugin_id));
  if (found == lockfile.plugins.end()) return fail("plugin not installed: {}", plugin_id);
  return &found->second;
}

// Every capability back to its kind's activation state, and no activation records.
void reset_runtime_activations(bj::object& record) {
  if (bj::value* capabilities = record.if_contains("runtimeCapabilities");
      capabilities != nullptr && capabilities->is_array()) {
    for (bj::value& c : capabilities->get_array()) {
      if (c.is_object()) capability_activation_state(c.get_object());
    }
  }
  record["runtimeActivationRecords"] = bj::array();
}

// The review decision applied to the locked lockfile: the decided record, and a copy of the
// update delta it marked reviewed.
Result<bj::object> apply_plugin_review_to_lockfile(
    StrictPluginLockfile& lockfile, const PluginReviewDecision& decision,
    const std::optional<PluginExpectedDigests>& expected, bool digests_required,
    std::optional<bj::object>& reviewed_delta) {
  auto found = lockfile.plugins.find(decision.plugin_id);
  if (found == lockfile.plugins.end()) {
    return fail("plugin not installed: {}", decision.plugin_id);
  }
  // A reference into the lockfile, so the writes below edit the stored record in place. The
  // refusals come before the first write.
  bj::object& r = found->second;
  const bj::value* projection = r.if_contains("compatibilityProjection");
  // When digests are demanded, a record without a compatibility projection is refused before
  // digests are compared. A native record holds null here if its report carried no projection.
  if (digests_required && (projection == nullptr || projection->is_null())) {
    return fail("plugin_review_identity_required");
  }
  // One differing digest is enough to refuse. This keeps a decision made on one package from being
  // applied to another that an update has since put under the same plugin id.
  if (expected && (text_member(r, "manifestDigest") != expected->manifest_digest ||
                   text_member(r, "packageDigest") != expected->package_digest)) {
    return fail("plugin_review_identity_mismatch");
  }
  // One time serves the review, the record and its gate, so the three agree.
  const std::string now = now_rfc3339();
  r["review"] = admission_record_object(PluginReviewState{
      decision.approved ? "approved" : "rejected", now, decision.reviewer_id, decision.notes});
  // Rejection returns the record to the level a fresh install starts with, also when it had been
  // approved before.
  r["trustLevel"] = decision.approved ? "nuvra-reviewed" : "community-unreviewed";
  // Rejection puts the runtime parts back the way reset_runtime_activations does. Approval leaves
  // them as they are; turning the plugin on is a separate step in enable_installed_plugin.
  if (!decision.approved) {
    if (bj::value* capabilities = r.if_contains("runtimeCapabilities");
        capabilities != nullptr && capabilities->is_array()) {
      for (bj::value& c : capabilities->get_array()) {
        if (c.is_object()) capability_activation_state(c.get_object());
      }
    }
    r["runtimeActivationRecords"] = bj::array();
  }
  // A delta is marked reviewed while it still asks for review. Approving the same update again
  // finds requiresReview false, leaves reviewed_delta empty and so causes no second update audit.
  if (bj::value* delta = r.if_contains("updateDeltaReview");
      decision.approved && delta != nullptr && delta->is_object()) {
    bj::object& d = delta->get_object();
    const bj::value* requires_review = d.if_contains("requiresReview");
    if (requires_review != nullptr && requires_review->is_bool() && requires_review->get_bool()) {
      d["status"] = "reviewed";
      d["requiresReview"] = false;
      // Taken after the two writes above, because inserting a member into a Boost.JSON object can
      // invalidate references to others. A missing entry arrives as null and is made an array
      // before get_array, which does not check the kind.
      bj::value& notes = d["notes"];
      if (!notes.is_array()) notes = bj::array();
      notes.get_array().emplace_back("Update permission delta was reviewed by the user.");
      reviewed_delta = d;
    }
  }
  r["updatedAt"] = now;
  // The new review must already be in place, as the state comes from it. Either decision gives
  // installed-disabled, which also ends needs-review and frozen-during-update; the gate then reads
  // both results.
  lifecycle_state_from_review(r);
  evaluate_plugin_lifecycle_gate(r, now);
  // Answered as the lockfile keeps it.
  NUVRA_TRY_ASSIGN(r, normalize_plugin_installed_record(r));
  return r;
}

// The plugin taken out of the locked lockfile, checks in their order; the record as it leaves.
Result<bj::object> uninstall_plugin_from_lockfile(StrictPluginLockfile& lockfile,
                                                  std::string_view plugin_id,
                                                  std::string_view expected_version) {
  NUVRA_TRY_LET(bj::object * stored, installed_record(lockfile, plugin_id));
  // The entry is erased below while the caller and the audit still need the final record, so the
  // work is done on a copy. The stored pointer must not be used after the erase.
  bj::object copy = *stored;
  const std::string version(text_member(copy, "version").value_or(""));
  // Ties the request to the version the caller saw: one made for 1.2 does not remove a 1.3
  // installed in the meantime.
  if (version != expected_version) {
    return fail("plugin version mismatch: expected {}, installed {}", expected_version, version);
  }
  const std::string state(text_member(copy, "lifecycleState").value_or(""));
  // disable_installed_plugin accepts the frozen state and turns it into disabled, which passes
  // this check and the next.
  if (state == "frozen-during-update") {
    return fail(
        "frozen plugin cannot be uninstalled while an existing run binding is "
        "preserved");
  }
  if (state == "registered-enabled") {
    return fail("enabled plugin must be disabled before uninstall");
  }
  // One binding that is not revoked stops the removal, and a missing availability counts as not
  // revoked. Disabling turns a ready binding into unavailable, which is not enough here.
  for (const bj::value& b : list_member(copy, "providerBindings")) {
    if (text_member_or_empty(b, "availability") != "revoked") {
      return fail("provider_binding_revoke_required");
    }
  }
  // The uninstalled state exists on the returned copy, for the answer and the audit; the lockfile
  // itself loses the entry.
  copy["lifecycleState"] = "uninstalled";
  reset_runtime_activations(copy);
  copy["providerBindings"] = bj::array();
  const std::string now = now_rfc3339();
  copy["updatedAt"] = now;
  evaluate_plugin_lifecycle_gate(copy, now);
  lockfile.plugins.erase(std::string(plugin_id));
  lockfile.hub_release_evidence.erase(std::string(plugin_id));
  return copy;
}

}  // namespace

// Compares the earlier record e with the next record n and changes neither. For permissions,
// capabilities, connectors, routes, grants and domains just additions count; actions also count
// when changed or removed. An update that merely drops a route therefore needs no review, while
// one that drops a local action does.
bj::object compute_update_delta_review(const bj::object& e, const bj::object& n) {
  bj::object out;
  const auto digests_equal = [&](std::string_view key) {
    return optional_text(e, key) == optional_text(n, key);
  };
  bj::array permissions = added(permission_keys(e), permission_keys(n));
  bj::array capabilities = added(declared_capability_keys(e), declared_capability_keys(n));
  bj::array connectors = added(connector_keys(e), connector_keys(n));
  bj::array routes = added(route_keys(e), route_keys(n));
  bj::array grants = added(declared_resource_grant_keys(e), declared_resource_grant_keys(n));
  bj::array domains = added(declared_domains(e), declared_domains(n));
  const auto earlier_actions = local_action_signatures(e);
  const auto next_actions = local_action_signatures(n);
  bj::array added_actions, changed_actions, removed_actions;
  // If "c:x:a" goes from GET to POST and "c:x:b" appears, a is listed as changed and b as added.
  // An action given a new id appears twice, once as added and once as removed.
  for (const auto& [key, signature] : next_actions) {
    auto found = earlier_actions.find(key);
    if (found == earlier_actions.end()) {
      added_actions.emplace_back(key);
    } else if (found->second != signature) {
      changed_actions.emplace_back(key);
    }
  }
  for (const auto& [key, signature] : earlier_actions) {
    if (!next_actions.contains(key)) removed_actions.emplace_back(key);
  }
  // A status present on one side and absent on the other differs too, so gaining or losing it
  // counts as a signature change.
  const bool signature_changed =
      text_member(e, "signatureStatus") != text_member(n, "signatureStatus");
  const bool digest_changed = !(digests_equal("manifestDigest") && digests_equal("packageDigest"));
  // A changed signature status is a risk in both branches. A changed digest adds risk when either
  // record has a native contribution: new native code needs review even if it declares nothing
  // new, while a new digest on a purely declarative plugin does not by itself.
  const bool new_risk =
      digest_changed ? has_native_contribution(e) || has_native_contribution(n) || signature_changed
                     : signature_changed;
  const bool actions_changed =
      !added_actions.empty() || !changed_actions.empty() || !removed_actions.empty();
  const bool requires_review = new_risk || !permissions.empty() || !capabilities.empty() ||
                               !connectors.empty() || !routes.empty() || !grants.empty() ||
                               !domains.empty() || actions_changed;
  bj::array notes;
  std::string status;
  if (requires_review) {
    status = "requires-review";
    notes.emplace_back(
        "Update introduced new plugin surface area or signature changes; previous review does "
        "not carry forward.");
    if (actions_changed) {
      notes.emplace_back(
          "Local JSON action surface changed; method, path, effect, timeout, and idempotency "
          "require explicit review.");
    }
  } else if (digest_changed || text_member(e, "version") != text_member(n, "version")) {
    // Reached by a new digest or version without new surface. Going from 1.0 to 1.1 with equal
    // digests gives this status and no note, as the note speaks of digests.
    status = "changed-no-new-risk";
    if (digest_changed) {
      notes.emplace_back(
          "Package or manifest digest changed, but no new declared permissions, routes, "
          "connectors, grants, domains, or capabilities were detected.");
    }
  } else {
    // Needs equal digests, version and signature status, no additions and the same actions.
    status = "unchanged";
  }
  out["status"] = status;
  out["previousVersion"] = text_or_null(optional_text(e, "version"));
  // A missing next version becomes an empty text, whereas a missing previous version becomes null.
  out["nextVersion"] = text_member(n, "version").value_or("");
  out["previousManifestDigest"] = text_or_null(optional_text(e, "manifestDigest"));
  out["nextManifestDigest"] = text_or_null(optional_text(n, "manifestDigest"));
  out["previousPackageDigest"] = text_or_null(optional_text(e, "packageDigest"));
  out["nextPackageDigest"] = text_or_null(optional_text(n, "packageDigest"));
  out["addedPermissions"] = std::move(permissions);
  out["addedCapabilities"] = std::move(capabilities);
  out["addedConnectors"] = std::move(connectors);
  out["addedRoutes"] = std::move(routes);
  out["addedResourceGrants"] = std::move(grants);
  out["addedDomains"] = std::move(domains);
  out["addedActions"] = std::move(added_actions);
  out["changedActions"] = std::move(changed_actions);
  out["removedActions"] = std::move(removed_actions);
  out["signatureChanged"] = signature_changed;
  out["digestChanged"] = digest_changed;
  out["requiresReview"] = requires_review;
  out["notes"] = std::move(notes);
  return out;
}

// A default gate that gives the member its shape while a record is being built.
// store_plugin_record evaluates the real one before the record is saved.
bj::object initial_plugin_lifecycle_gate() {
  return admission_record_object(PluginLifecycleGateRecord{});
}

// Call this after lifecycleState and review have been set, because the gate status is derived from
// them. It rebuilds domainPacks and lifecycleGate from the pack manifests on each call, and reads
// the old gate just for its enabling time.
void evaluate_plugin_lifecycle_gate(bj::object& record, std::string_view now,
                                    std::optional<std::string> enabled_at) {
  bj::array packs;
  for (const auto& path : collect_domain_pack_paths(record)) {
    packs.push_back(validate_domain_pack_reading(read_domain_pack_manifest(path), record));
  }
  const auto any = [&](std::string_view key, std::string_view value) {
    // at and as_string throw when a member is missing or is not text, so a pack reading has to
    // carry both statuses as strings. With no packs the answer is false, and the gate then depends
    // on state and review alone.
    return std::any_of(packs.begin(), packs.end(),
                       [&](const bj::value& p) { return p.at(key).as_string() == value; });
  };
  const bool audit_failed = any("auditStatus", "failed");
  const bool blocked = any("qualityStatus", "blocked");
  const bool degraded = any("qualityStatus", "degraded");
  const std::string usable = degraded ? "degraded" : "ready";
  std::string status;
  std::string audit = "passed";
  std::string quality = usable;
  // The order sets the precedence: failed audit, blocked quality, enabled state, review. An
  // enabled plugin with one blocked and one degraded pack reads quality_blocked; a failed audit
  // beside a degraded pack reads audit_failed with quality degraded.
  if (audit_failed) {
    status = "audit_failed";
    audit = "failed";
    quality = blocked ? "blocked" : usable;
  } else if (blocked) {
    status = "quality_blocked";
    quality = "blocked";
  } else if (text_member(record, "lifecycleState") == "registered-enabled") {
    // Degraded quality does not stop an enabled plugin; it only changes the status it reports.
    status = degraded ? "enabled_degraded" : "enabled_ready";
  } else if (plugin_review_status(record) == "approved") {
    status = "installed_disabled";
  } else {
    // Takes in a rejected review as well as a pending one, since neither equals approved.
    status = "review_required";
  }
  PluginLifecycleGateRecord gate{status, audit, quality, std::nullopt, std::string(now), {}};
  // The last enabling time survives re-evaluation, so a disabled plugin still shows when it was
  // enabled. A time passed by the caller, as enable_installed_plugin does, replaces it.
  if (const bj::value* previous = record.if_contains("lifecycleGate");
      previous != nullptr && previous->is_object()) {
    if (const bj::value* at = previous->get_object().if_contains("enabledAt");
        at != nullptr && at->is_string()) {
      gate.enabled_at = std::string(at->get_string());
    }
  }
  if (enabled_at) gate.enabled_at = *enabled_at;
  std::vector<std::string>& notes = gate.notes;
  notes.push_back("Plugin lifecycle gate status is " + status +
                  "; plugin remains a distribution vehicle and cannot bypass Nuvra executors.");
  for (bj::value& pack : packs) {
    bj::object& p = pack.as_object();
    std::string artifacts;
    // Joined without spaces: the types "doc" and "sheet" become "doc,sheet", and an empty list
    // leaves the text empty.
    for (const bj::value& t : p.at("artifactTypes").as_array()) {
      if (!artifacts.empty()) artifacts += ",";
      artifacts += t.as_string();
    }
    notes.emplace_back(fmt::format("Domain Pack {} audit={} quality={} tools={} artifacts={}.",
                                   std::string_view(p.at("packId").as_string()),
                                   std::string_view(p.at("auditStatus").as_string()),
                                   std::string_view(p.at("qualityStatus").as_string()),
                                   p.at("toolCount").to_number<std::uint64_t>(), artifacts));
    // Each pack receives the status of the whole plugin, not its own. One blocked pack marks its
    // ready neighbours quality_blocked as well, while their own audit and quality members stay as
    // read.
    p["lifecycleStatus"] = status;
  }
  if (packs.empty()) notes.emplace_back("No Domain Pack manifests were found under domain-packs/.");
  // Moved at the end because the note loop and the empty check above still read packs. The gate
  // member is replaced whole, which is why the old enabling time was taken out first.
  record["domainPacks"] = std::move(packs);
  record["lifecycleGate"] = admission_record_object(gate);
}

// Overwrites whatever state was there, so a caller wanting another one sets it afterwards, as
// store_plugin_record does for frozen updates. A rejected plugin also becomes installed-disabled;
// the state alone does not tell approval from rejection.
void lifecycle_state_from_review(bj::object& record) {
  const std::string status = plugin_review_status(record);
  record["lifecycleState"] =
      status == "approved" || status == "rejected" ? "installed-disabled" : "needs-review";
}

// Needs report.plugin and report.candidate_lock_record to be set, which install_validated_plugin
// checks first. Identity comes from the manifest, while source, digests and signature status come
// from the candidate record. The result is not stored yet and knows nothing of an earlier install.
Result<bj::object> build_installed_record(const PluginValidationReport& report,
                                          std::string_view now) {
  const bj::value& manifest = *report.plugin;
  const bj::value& candidate = *report.candidate_lock_record;
  const bj::object* publisher = object_at(manifest, "publisher");
  // A member that is absent or not text becomes null, so the four members read this way exist in
  // the record either way.
  const auto candidate_text = [&](std::string_view key) -> bj::value {
    const bj::value* v = candidate.get_object().if_contains(key);
    return v != nullptr && v->is_string() ? *v : bj::value(nullptr);
  };
  bj::object r;
  r["schemaVersion"] = 1;
  r["pluginId"] = text_member_or_empty(manifest, "id");
  r["displayName"] = text_member_or_empty(manifest, "displayName");
  r["version"] = text_member_or_empty(manifest, "version");
  r["publisherId"] = publisher != nullptr ? text_member_or_empty(bj::value(*publisher), "id") : "";
  r["publisherDisplayName"] =
      publisher != nullptr ? text_member_or_empty(bj::value(*publisher), "displayName") : "";
  r["source"] = candidate_text("source");
  r["manifestDigest"] = candidate_text("manifestDigest");
  r["packageDigest"] = candidate_text("packageDigest");
  r["signatureStatus"] = candidate_text("signatureStatus");
  r["lifecycleState"] = "needs-review";
  r["trustLevel"] = "community-unreviewed";
  // Both times start equal. On an update store_plugin_record puts the first install time back, and
  // it takes updatedAt as the time of the gate.
  r["installedAt"] = now;
  r["updatedAt"] = now;
  r["permissions"] = json_list(report.permissions);
  r["capabilityOverlays"] = json_list(report.capability_overlays);
  r["routes"] = json_list(report.routes);
  r["localConnectorProjections"] = json_list(report.local_connector_projections);
  const bj::value* points =
      manifest.is_object() ? manifest.get_object().if_contains("contributionPoints") : nullptr;
  // A manifest without contribution points passes an empty array. A failure here ends the install
  // before the lockfile has been touched.
  NUVRA_TRY_LET(bj::array capabilities,
                derive_native_capabilities(
                    points != nullptr && points->is_array() ? points->get_array() : bj::array(),
                    report.local_connector_projections));
  r["runtimeCapabilities"] = std::move(capabilities);
  r["runtimeActivationRecords"] = bj::array();
  r["compatibilityProjection"] =
      report.compatibility_projection ? *report.compatibility_projection : bj::value(nullptr);
  // Reads the connectors back from the record, so they must have been set above. With no earlier
  // grants to match, every declared grant starts as not granted.
  r["resourceGrants"] =
      merge_resource_grants(list_member(r, "localConnectorProjections"), bj::array());
  r["providerBindings"] = bj::array();
  r["domainPacks"] = bj::array();
  r["lifecycleGate"] = initial_plugin_lifecycle_gate();
  r["review"] = admission_record_object(PluginReviewState{});
  lifecycle_state_from_review(r);
  return r;
}

OrderedJson plugin_install_result_json(const PluginInstallResult& result) {
  return OrderedJson(
      bj::object{{"record", result.record},
                 {"validationReport", plugin_validation_report_json(result.validation_report)}});
}

// The steps are refusal, building, storing, auditing. The report is moved out at the very end
// because building the record still reads it.
Result<PluginInstallResult> install_validated_plugin(
    PluginValidationReport report, const std::optional<PluginHubReleaseEvidence>& hub_evidence) {
  // Just the status "invalid" is refused here; a report with another status goes on to the checks
  // below.
  if (report.status == "invalid") {
    return fail("plugin install refused because validation report is invalid");
  }
  if (!report.plugin) return fail("plugin install requires manifest.json");
  if (!report.candidate_lock_record) return fail("plugin install requires a candidate lock record");
  const std::string now = now_rfc3339();
  NUVRA_TRY_LET(bj::object fresh, build_installed_record(report, now));
  NUVRA_TRY_LET(bj::object record,
                store_installed_plugin_record(std::move(fresh),
                                              hub_evidence ? &*hub_evidence : nullptr));
  // The audits use the record as stored, with its evaluated gate. A failing audit is returned as
  // the result although the record has been written by then.
  for (std::string_view action :
       {"plugin.installed", "plugin.audit.completed", "plugin.quality.completed"}) {
    NUVRA_TRY(audit_plugin_lifecycle_gate(record, action));
  }
  return PluginInstallResult{std::move(record), std::move(report)};
}

// Passes no hub evidence, so reinstalling a hub plugin from a plain source drops the evidence kept
// for it.
Result<PluginInstallResult> install_plugin_from_source(std::string_view source,
                                                       std::string_view source_kind) {
  NUVRA_TRY_LET(PluginValidationReport report, validate_plugin_package(source, source_kind));
  return install_validated_plugin(std::move(report));
}

namespace {

// The prefix has 7 characters and a SHA-256 digest 64 hex digits, so the length must be 71.
// Upper-case digits are refused, which leaves one spelling per digest for the text comparisons.
bool has_digest_form(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (digest.size() != kPrefix.size() + 64 || !digest.starts_with(kPrefix)) return false;
  return std::all_of(digest.begin() + kPrefix.size(), digest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Tolerates null at each step, so lookups can be chained without checks: a null value, a value
// that is no object, a missing member and a wrong kind all give null.
const bj::array* array_member(const bj::value* value, std::string_view key) {
  const bj::object* o = value ? value->if_object() : nullptr;
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v ? v->if_array() : nullptr;
}

std::string text_of(const bj::value* value, std::string_view key) {
  const bj::object* o = value ? value->if_object() : nullptr;
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Drops empty text, which is how text_of reports a missing member. Otherwise an item without an id
// would demand a blank entry that claim_list_matches refuses.
void insert_text(std::set<std::string>& out, std::string text) {
  if (!text.empty()) out.insert(std::move(text));
}

// The capabilities a local connector projection provides, and the effects of their actions.
void connector_items(const bj::value& connector, std::set<std::string>* capabilities,
                     std::set<std::string>* effects) {
  const bj::array* listed = array_member(&connector, "capabilities");
  if (listed == nullptr) return;
  for (const bj::value& capability : *listed) {
    // A null set skips that half of the collection, so a caller can ask for capabilities or
    // effects alone.
    if (capabilities) insert_text(*capabilities, text_of(&capability, "capabilityId"));
    const bj::object* o = capability.if_object();
    const bj::value* action = o ? o->if_contains("action") : nullptr;
    if (effects && action) insert_text(*effects, text_of(action, "effectType"));
  }
}

// No blank entry, none twice, and exactly the members of the set.
bool claim_list_matches(const std::vector<std::string>& claimed,
                        const std::set<std::string>& expected) {
  // Order is free but repetition is not. For {a, b} the claim [b, a] passes, while [a], [a, a, b]
  // and [a, b, c] fail; an empty claim matches an empty set.
  std::set<std::string> seen;
  for (const std::string& entry : claimed) {
    if (entry.empty() || !seen.insert(entry).second) return false;
  }
  return seen == expected;
}

}  // namespace

// Compares what the hub release says about a plugin with what validation found in the package.
// Each difference gives the same error code, so the answer does not tell which part failed.
Status check_hub_install_claim(const PluginValidationReport& report,
                               const PluginHubInstallExpectation& claim,
                               std::string_view package_digest, std::string_view manifest_digest) {
  auto mismatch = [] { return fail("plugin_hub_install_claim_mismatch"); };
  if (!report.plugin || !report.plugin->is_object() || !report.candidate_lock_record ||
      !report.candidate_lock_record->is_object()) {
    return mismatch();
  }
  if (is_blank(claim.release_id)) return mismatch();
  // Checks the form of the digests and not their value; install_plugin_digest_bound has compared
  // them with the candidate record before it calls this.
  if (!has_digest_form(package_digest) || !has_digest_form(manifest_digest)) return mismatch();
  const bj::value* plugin = &*report.plugin;
  const bj::value* lock = &*report.candidate_lock_record;
  // The manifest names its publisher as an object with an id, or as the id itself.
  std::string publisher = text_of(plugin, "publisher");
  if (publisher.empty()) {
    const bj::object* o = plugin->if_object();
    const bj::value* p = o ? o->if_contains("publisher") : nullptr;
    publisher = text_of(p, "id");
  }
  // Id, version and publisher must each agree in two places, the manifest and the candidate
  // record. A missing member reads as empty text, so it cannot match a claim that names something.
  if (claim.plugin_id != text_of(plugin, "id") || claim.plugin_id != text_of(lock, "pluginId") ||
      claim.version != text_of(plugin, "version") || claim.version != text_of(lock, "version") ||
      claim.publisher_id != publisher || claim.publisher_id != text_of(lock, "publisherId")) {
    return mismatch();
  }
  // Sets remove repeats between the sources. An overlay for "a" and a connector providing "a" and
  // "b" give {a, b}, and the claim must list both once.
  std::set<std::string> capabilities, connectors, permissions, effects;
  for (const bj::value& overlay : report.capability_overlays) {
    insert_text(capabilities, text_of(&overlay, "capabilityId"));
  }
  // The manifest may list a capability as plain text or as an object with a capabilityId; both
  // forms end up in the same set.
  if (const bj::array* declared = array_member(plugin, "capabilities")) {
    for (const bj::value& c : *declared) {
      insert_text(capabilities, c.is_string() ? std::string(c.get_string())
                                              : text_of(&c, "capabilityId"));
    }
  }
  for (const bj::value& connector : report.local_connector_projections) {
    insert_text(connectors, text_of(&connector, "id"));
    connector_items(connector, &capabilities, &effects);
  }
  for (const bj::value& permission : report.permissions) {
    insert_text(permissions, text_of(&permission, "id"));
    // Effects come from two places: the effect types of connector actions and the kinds of the
    // permissions. A permission "p1" of kind "network" adds "p1" to the permissions and "network"
    // to the effects.
    insert_text(effects, text_of(&permission, "kind"));
  }
  if (!claim_list_matches(claim.capability_ids, capabilities) ||
      !claim_list_matches(claim.connector_ids, connectors) ||
      !claim_list_matches(claim.permission_summary, permissions) ||
      !claim_list_matches(claim.effect_summary, effects)) {
    return mismatch();
  }
  return ok();
}

// No archive or record is stored before the digests agree and, for a hub install, the claim, size
// and archive have passed too. Without a hub expectation the digest comparison leads straight to
// the ordinary install.
Result<PluginInstallResult> install_plugin_digest_bound(const PluginDigestBoundInstall& input) {
  NUVRA_TRY_LET(PluginValidatedSource validated,
                validate_plugin_package_source(input.source, input.source_kind,
                                               input.expected_size_bytes));
  PluginValidationReport& report = validated.report;
  if (!report.candidate_lock_record || !report.candidate_lock_record->is_object()) {
    return fail("plugin install requires a candidate lock record");
  }
  const bj::object& lock = report.candidate_lock_record->get_object();
  if (text_member(lock, "manifestDigest") != input.expected_manifest_digest ||
      text_member(lock, "packageDigest") != input.expected_package_digest) {
    return fail("plugin_install_digest_mismatch");
  }
  if (input.hub_expectation) {
    // install_validated_plugin refuses this as well, but by then the hub path would already have
    // put the archive in the store.
    if (report.status == "invalid") {
      return fail("plugin install refused because validation report is invalid");
    }
    const PluginHubInstallExpectation& claim = *input.hub_expectation;
    NUVRA_TRY(check_hub_install_claim(report, claim, input.expected_package_digest,
                                      input.expected_manifest_digest));
    // The expected size is optional for other installs but required for a hub release, as are the
    // zip bytes, because both are needed for the archive comparison below.
    if (!input.expected_size_bytes) return fail("plugin_hub_install_expected_size_required");
    if (!validated.zip_payload) return fail("plugin_hub_install_archive_required");
    // The archive itself must be the one the release names: its size, and the package digest
    // its members give (the envelope inside cannot carry a digest of the file holding it).
    const std::string& archive = *validated.zip_payload;
    if (archive.size() != *input.expected_size_bytes) {
      return fail("plugin_hub_install_claim_mismatch");
    }
    Result<std::string> archive_digest = plugin_archive_package_digest(archive);
    // A failure to compute the digest is answered as a mismatch too, so the caller sees one code
    // for both cases.
    if (!archive_digest || *archive_digest != input.expected_package_digest) {
      return fail("plugin_hub_install_claim_mismatch");
    }
    // The release's archive is kept in the content-addressed store beside the lockfile before
    // the record that names it is written.
    NUVRA_TRY(domain::company::store_plugin_package_archive_locked(archive));
    const std::string release_id(trim(claim.release_id));
    // Set before the install because build_installed_record copies the source into the stored
    // record. A release id " r7 " gives "hub:r7", and the evidence below uses the same trimmed id.
    report.candidate_lock_record->get_object()["source"] = "hub:" + release_id;
    const PluginHubReleaseEvidence evidence{release_id,
                                            claim.plugin_id,
                                            claim.version,
                                            claim.publisher_id,
                                            input.expected_package_digest,
                                            input.expected_manifest_digest};
    return install_validated_plugin(std::move(report), evidence);
  }
  return install_validated_plugin(std::move(report));
}

// Applies the decision through the lockfile update and audits it afterwards from the returned
// record. Approving an update that was waiting gives two audits, the review and the approved
// update; a rejection or a first approval gives one.
Result<bj::object> apply_plugin_review_decision(
    const PluginReviewDecision& decision, const std::optional<PluginExpectedDigests>& expected,
    bool digests_required) {
  // Filled by the callback through a reference, because the update itself returns just the record
  // and the audit needs the delta after it.
  std::optional<bj::object> reviewed_delta;
  NUVRA_TRY_LET(
      bj::object record,
      update_plugin_lockfile<bj::object>([&](StrictPluginLockfile& lockfile) -> Result<bj::object> {
        return apply_plugin_review_to_lockfile(lockfile, decision, expected, digests_required,
                                               reviewed_delta);
      }));
  NUVRA_TRY(audit_plugin_review(record, decision.approved));
  if (reviewed_delta) NUVRA_TRY(audit_plugin_update_approved(decision.plugin_id, *reviewed_delta));
  return record;
}

// The import counterpart of install_validated_plugin. It needs a compatibility projection instead
// of a manifest and a candidate record, and stores under the rules that keep earlier grants and
// trust. The report is moved last, as the projection is still read from it.
Result<PluginInstallResult> import_validated_plugin(const PluginImportOrigin& origin,
                                                    std::string_view plugin_key,
                                                    std::string_view source,
                                                    PluginValidationReport report) {
  if (report.status == "invalid") {
    return fail("{}; plugin import refused because validation report is invalid",
                origin.dialect_label);
  }
  if (!report.compatibility_projection) {
    return fail("{} plugin import requires a compatibility projection", origin.dialect_label);
  }
  const std::string now = now_rfc3339();
  NUVRA_TRY_LET(bj::object fresh,
                project_imported_plugin_record(origin, plugin_key, source,
                                               *report.compatibility_projection, now));
  NUVRA_TRY_LET(bj::object record, store_imported_plugin_record(std::move(fresh)));
  NUVRA_TRY(audit_plugin_lifecycle_gate(record, "plugin.imported"));
  return PluginInstallResult{std::move(record), std::move(report)};
}

// Called when a plugin is disabled. Ready and frozen bindings become unavailable; others, revoked
// ones included, keep their availability and their time, so disabling does not undo a revocation.
void mark_provider_bindings_unavailable(bj::object& record, std::string_view now) {
  bj::value* bindings = record.if_contains("providerBindings");
  if (bindings == nullptr || !bindings->is_array()) return;
  for (bj::value& b : bindings->get_array()) {
    if (!b.is_object()) continue;
    const std::string availability = text_member_or_empty(b, "availability");
    if (availability == "frozen_pending_review" || availability == "ready") {
      b.get_object()["availability"] = "unavailable";
      b.get_object()["updatedAt"] = now;
    }
  }
}

// Accepts a connector and grant pair in three ways, tried in order: declared by the connector
// itself, tied to it by a runtime capability, or offered by the plugin host. The first match ends
// the search and the record is not changed.
Status check_resource_grant_declared(const bj::object& record, std::string_view connector_id,
                                     std::string_view resource_grant_id) {
  for (const bj::value& connector : list_member(record, "localConnectorProjections")) {
    if (!connector.is_object() || text_member_or_empty(connector, "id") != connector_id) continue;
    for (const bj::value& grant : list_member(connector.get_object(), "resourceGrants")) {
      if (text_member_or_empty(grant, "id") == resource_grant_id) return ok();
    }
  }
  const bj::array& capabilities = list_member(record, "runtimeCapabilities");
  // Here the grant id is the source of a capability whose metadata names the connector. Source
  // "s1" with connectorId "c1" allows the pair c1/s1 but not c2/s1.
  for (const bj::value& c : capabilities) {
    if (text_member_or_empty(c, "sourceId") != resource_grant_id) continue;
    const bj::value* metadata =
        c.is_object() ? c.get_object().if_contains("metadataJson") : nullptr;
    if (metadata != nullptr && metadata->is_object()) {
      const bj::value* named = metadata->get_object().if_contains("connectorId");
      if (named != nullptr && named->is_string() && named->get_string() == connector_id) {
        return ok();
      }
    }
  }
  // The host connector has no such metadata tie, so a matching source id is enough, but the plugin
  // must be approved and its trust level not blocked.
  if (connector_id == "nuvra-plugin-host" && plugin_review_status(record) == "approved" &&
      text_member(record, "trustLevel") != "blocked") {
    for (const bj::value& c : capabilities) {
      if (text_member_or_empty(c, "sourceId") == resource_grant_id) return ok();
    }
  }
  return fail("resource grant is not declared by plugin: {}/{}", connector_id, resource_grant_id);
}

// Revokes bindings of the fixture and embedded host kinds for one connector and grant; other kinds
// are left alone. A binding already revoked is skipped, which preserves its first revokedAt.
void revoke_fixture_provider_bindings(bj::object& record, std::string_view connector_id,
                                      std::string_view resource_grant_id, std::string_view now) {
  bj::value* bindings = record.if_contains("providerBindings");
  if (bindings == nullptr || !bindings->is_array()) return;
  for (bj::value& b : bindings->get_array()) {
    if (!b.is_object()) continue;
    const std::string kind = text_member_or_empty(b, "providerKind");
    if ((kind == "deterministic_fixture" || kind == "embedded_host") &&
        text_member_or_empty(b, "connectorId") == connector_id &&
        text_member_or_empty(b, "resourceGrantId") == resource_grant_id &&
        text_member_or_empty(b, "availability") != "revoked") {
      b.get_object()["availability"] = "revoked";
      b.get_object()["updatedAt"] = now;
      b.get_object()["revokedAt"] = now;
    }
  }
}

// Moves the records out of a lockfile loaded for this call, so changes to the result do not reach
// the stored ones.
Result<std::vector<bj::object>> load_plugin_lockfile_records() {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  std::vector<bj::object> out;
  out.reserve(lockfile.plugins.size());
  for (auto& [id, record] : lockfile.plugins) out.push_back(std::move(record));
  return out;
}

Result<bj::object> enable_installed_plugin(std::string_view plugin_id) {
  NUVRA_TRY_LET(
      bj::object record,
      update_plugin_lockfile<bj::object>([&](StrictPluginLockfile& lockfile) -> Result<bj::object> {
        NUVRA_TRY_LET(bj::object * stored, installed_record(lockfile, plugin_id));
        bj::object& r = *stored;
        // One unsupported capability refuses the whole plugin, ahead of the trust and state
        // checks, so its error is the one the caller sees when several apply.
        for (const bj::value& c : list_member(r, "runtimeCapabilities")) {
          if (text_member_or_empty(c, "activationState") == "blocked_unsupported_executable" ||
              text_member_or_empty(c, "runtimeTarget") == "unsupported") {
            return fail("unsupported_native_executable_contribution");
          }
        }
        const std::string state(text_member(r, "lifecycleState").value_or(""));
        if (text_member(r, "trustLevel") == "blocked" || state == "blocked" ||
            state == "blocked-by-marketplace" || state == "uninstalled") {
          return fail("plugin trust blocks enable: {}", plugin_id);
        }
        // Just these two states lead to enabled. A plugin waiting for review, frozen by an update
        // or already enabled is refused, and so is a record without a state, which reads as empty
        // text.
        if (state != "installed-disabled" && state != "disabled") {
          return fail("plugin cannot be enabled from lifecycle state {}",
                      lifecycle_state_type_name(state));
        }
        PluginEnableReadiness readiness = plugin_enable_readiness(r);
        if (!readiness.can_enable) {
          // Every reason blocks, warnings too; the refusal is audited, nothing is saved.
          const std::string codes = joined_blocking_codes(readiness);
          NUVRA_TRY(audit_plugin_blocked(r, codes));
          return fail("plugin is not ready to enable: {}", codes);
        }
        const std::string now = now_rfc3339();
        // Set before the gate is evaluated, because the gate reports an enabled status from this
        // very member. The second time passed to the gate becomes its enabledAt.
        r["lifecycleState"] = "registered-enabled";
        r["updatedAt"] = now;
        evaluate_plugin_lifecycle_gate(r, now, now);
        // Answered as the lockfile keeps it.
        NUVRA_TRY_ASSIGN(r, normalize_plugin_installed_record(r));
        return r;
      }));
  NUVRA_TRY(audit_plugin_lifecycle(record, "plugin.enabled"));
  return record;
}

Result<bj::object> disable_installed_plugin(std::string_view plugin_id) {
  NUVRA_TRY_LET(
      bj::object record,
      update_plugin_lockfile<bj::object>([&](StrictPluginLockfile& lockfile) -> Result<bj::object> {
        NUVRA_TRY_LET(bj::object * stored, installed_record(lockfile, plugin_id));
        bj::object& r = *stored;
        const std::string state(text_member(r, "lifecycleState").value_or(""));
        // A plugin already disabled is accepted, so a repeated call succeeds and renews the times.
        // Accepting the frozen state gives a plugin caught by an update a way to reach uninstall.
        if (state != "registered-enabled" && state != "frozen-during-update" &&
            state != "disabled") {
          return fail("plugin cannot be disabled from lifecycle state {}",
                      lifecycle_state_type_name(state));
        }
        // One time for the change: the bindings, the record and its gate.
        const std::string now = now_rfc3339();
        reset_runtime_activations(r);
        mark_provider_bindings_unavailable(r, now);
        r["lifecycleState"] = "disabled";
        r["updatedAt"] = now;
        // Runs with the new state in place, so the gate no longer reports an enabled status: it
        // gives installed_disabled for an approved review and review_required otherwise, unless a
        // pack failed its audit or is blocked.
        evaluate_plugin_lifecycle_gate(r, now);
        // Answered as the lockfile keeps it.
        NUVRA_TRY_ASSIGN(r, normalize_plugin_installed_record(r));
        return r;
      }));
  NUVRA_TRY(audit_plugin_lifecycle(record, "plugin.disabled"));
  return record;
}

// Confirmation is checked before the lockfile is opened. The audit works from the returned copy,
// since the plugin has left the lockfile by then.
Result<bj::object> uninstall_installed_plugin(std::string_view plugin_id,
                                              std::string_view expected_version, bool confirmed) {
  if (!confirmed) return fail("plugin uninstall requires explicit confirmation");
  NUVRA_TRY_LET(
      bj::object removed,
      update_plugin_lockfile<bj::object>([&](StrictPluginLockfile& lockfile) -> Result<bj::object> {
        return uninstall_plugin_from_lockfile(lockfile, plugin_id, expected_version);
      }));
  NUVRA_TRY(audit_plugin_lifecycle(removed, "plugin.uninstalled"));
  return removed;
}

}  // namespace nuvra::domain::plugins
