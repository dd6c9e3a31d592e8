// Plugin workflow projections, enable readiness and plugin state changes.
#include "domain/plugins/plugin_workflow.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/plugins/native_contribution.h"
#include "domain/plugins/plugin_audit.h"
#include "domain/plugins/plugin_install.h"
#include "domain/plugins/plugin_lockfile_record.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Reads the stored JSON records of installed plugins to work out what each offers workflows and
// whether it may be enabled, and edits those records under the lockfile's locks. Projections and
// the enable verdict work alike: each check adds a blocking reason, and an empty list means ready.
// The local echo projection and the reference enable both build on plugin_enable_readiness. State
// changes go through change_plugin, whose callback edits the record in place and refuses the
// change by returning a failure. The public functions that audit a change do so after it has been
// saved.
std::string text_of(const bj::object& o, std::string_view key) {
  return std::string(text_member(o, key).value_or(""));
}

// Null stands for a missing key and for a value of another type alike, so a malformed list is
// treated as an absent one. The pointer leads into `o` and must not outlive it or a change to that
// member.
const bj::array* array_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

const bj::object* object_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

// Only a JSON true counts. A missing key, a null or the text "true" reads as false.
bool flag_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// A declared permission is a text or an object naming it.
std::vector<std::string> permissions_of(const bj::object& plugin) {
  std::vector<std::string> out;
  if (const bj::array* list = array_of(plugin, "permissions")) {
    for (const bj::value& item : *list) {
      if (item.is_string()) {
        out.emplace_back(item.get_string());
      } else if (item.is_object()) {
        // The first key that yields a text wins, so {"id":"net","scope":"all"} gives "net". An
        // object with none of the three adds no permission.
        for (std::string_view key : {"permission", "id", "scope"}) {
          if (auto name = text_member(item.get_object(), key)) {
            out.emplace_back(*name);
            break;
          }
        }
      }
    }
  }
  return out;
}

// A missing review object reads as "pending", while a review object without a status gives the
// empty text. Neither equals "approved", so the checks for approval hold both back.
std::string review_status(const bj::object& plugin) {
  const bj::object* review = object_of(plugin, "review");
  return review != nullptr ? text_of(*review, "status") : "pending";
}

// Unlike text_of, this keeps a missing text apart from an empty one. The manifest digest needs
// that, since backed_workflow_capability_projections drops projections that have none.
std::optional<std::string> optional_text(const bj::object& o, std::string_view key) {
  auto text = text_member(o, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Builds the projection from the plugin's connector list, not from its runtimeCapabilities.
// Without a "local-echo" connector offering "debug.echo" there is no projection at all; any later
// problem still gives one, marked unavailable with its reasons.
std::optional<PluginWorkflowCapabilityProjection> local_echo_projection(const bj::object& plugin) {
  std::vector<const bj::object*> connectors;
  if (const bj::array* list = array_of(plugin, "localConnectorProjections")) {
    for (const bj::value& item : *list) {
      if (item.is_object() && text_member(item.get_object(), "id") == "local-echo") {
        connectors.push_back(&item.get_object());
      }
    }
  }
  if (connectors.empty()) return std::nullopt;
  const bj::object& connector = *connectors.front();
  std::vector<const bj::object*> echoes;
  if (const bj::array* list = array_of(connector, "capabilities")) {
    for (const bj::value& item : *list) {
      if (item.is_object() && text_member(item.get_object(), "capabilityId") == "debug.echo") {
        echoes.push_back(&item.get_object());
      }
    }
  }
  if (echoes.empty()) return std::nullopt;
  const std::string status = text_of(connector, "readinessState");
  // A connector that passed its checks is ready once the plugin's enable verdict says it is
  // enabled with nothing missing: a grant revoked after enabling holds it back.
  const bool ready = (status == "ready" || status == "needs_user_grant") &&
                     plugin_enable_readiness(plugin).status == "registered_enabled";
  const std::string lifecycle = text_of(plugin, "lifecycleState");
  std::vector<std::string> reasons;
  if (lifecycle != "registered-enabled") reasons.emplace_back("plugin_not_registered_enabled");
  if (review_status(plugin) != "approved") reasons.emplace_back("plugin_review_not_approved");
  if (text_of(plugin, "trustLevel") == "blocked") reasons.emplace_back("plugin_trust_blocked");
  if (!text_member(plugin, "manifestDigest"))
    reasons.emplace_back("plugin_manifest_digest_missing");
  // The verdict behind `ready` also covers lifecycle and review, so reasons can overlap: an
  // approved but disabled plugin gets plugin_not_registered_enabled and this one.
  if (!ready) reasons.emplace_back("reference_connector_not_ready");
  // Matches were gathered in full for this test. Two "local-echo" connectors, or two "debug.echo"
  // entries in the first, leave open which one is meant, so the projection is blocked although the
  // first match supplies its values.
  if (connectors.size() != 1 || echoes.size() != 1) {
    reasons.emplace_back("reference_connector_binding_not_exact");
  }
  const bj::object* policy = object_of(connector, "approvalPolicy");
  PluginWorkflowCapabilityProjection p;
  p.plugin_id = text_of(plugin, "pluginId");
  p.projection_id = "plugin-workflow:" + p.plugin_id + ":debug.echo";
  p.plugin_display_name = text_of(plugin, "displayName");
  p.plugin_version = text_of(plugin, "version");
  p.manifest_digest = optional_text(plugin, "manifestDigest");
  p.lifecycle_state = lifecycle;
  p.source_capability_id = "debug.echo";
  p.source_capability_kind = "reference_connector";
  p.display_name = text_of(*echoes.front(), "displayName");
  p.mapped_capability_id = "debug.echo";
  p.target_id = "plugin:local-echo";
  p.workflow_route = "debug.echo";
  p.required_permissions = permissions_of(plugin);
  if (policy != nullptr) {
    p.risk_level = text_of(*policy, "riskLevel");
    p.approval_required = flag_of(*policy, "approvalRequired");
  }
  p.activation_state = ready ? "active" : "inactive";
  // A ready connector reports "ready" even when its stored state is still "needs_user_grant",
  // because the verdict would have listed any required grant that is missing.
  p.runtime_status = ready ? "ready" : status;
  // Availability and the two flags below follow from the reasons alone, so a new check only has to
  // add its reason before this point to switch off all three.
  p.availability = reasons.empty() ? "ready" : "unavailable";
  p.picker_visible = reasons.empty();
  p.execution_allowed = reasons.empty();
  p.blocking_reasons = std::move(reasons);
  return p;
}

// Runs `change` on the plugin's stored record under the lockfile locks; the saved record back.
Result<bj::object> change_plugin(std::string_view plugin_id,
                                 const std::function<Status(bj::object&)>& change) {
  return update_plugin_lockfile<bj::object>(
      [&](StrictPluginLockfile& lockfile) -> Result<bj::object> {
        auto found = lockfile.plugins.find(std::string(plugin_id));
        // A change never creates a record: an id that is not in the lockfile fails before `change`
        // is called.
        if (found == lockfile.plugins.end()) return fail("plugin not installed: {}", plugin_id);
        // A failing change leaves here and its error becomes the result of the whole update.
        // Callbacks rely on this to give up a change even after they have edited the record.
        NUVRA_TRY(change(found->second));
        // Answered as the lockfile keeps it.
        NUVRA_TRY_ASSIGN(found->second, normalize_plugin_installed_record(found->second));
        return found->second;
      });
}

}  // namespace

// Picks a route by the capability's kind, looks up its activation receipt in the plugin record and
// then gathers blocking reasons. No value is returned only when the input is not an object or its
// kind has no route; a blocked capability is still projected, so that its reasons can be shown.
std::optional<PluginWorkflowCapabilityProjection> project_plugin_runtime_capability(
    const bj::object& plugin, const bj::value& value) {
  // One row for each routed kind. The `deferred` text serves twice: as the blocking reason and as
  // the mark that makes the availability read "deferred".
  struct Route {
    std::string_view kind;
    std::string_view mapped;
    std::string_view route;
    std::string_view deferred;  // empty for an executable kind
  };
  static constexpr Route kRoutes[] = {
      {"command", "computer.command.run_controlled", "nuvra.workflow.plugin.command_shortcut", ""},
      {"gui_recipe", "computer.gui.operate", "nuvra.workflow.plugin.gui_recipe", ""},
      {"computer_use_recipe", "computer.gui.operate", "nuvra.workflow.plugin.gui_recipe", ""},
      {"mcp_server", "computer.mcp.operate", "nuvra.workflow.plugin.mcp_candidate",
       "mcp_workflow_projection_deferred_to_p2_2"},
      {"app_dependency", "connection.execute", "nuvra.workflow.plugin.app_candidate",
       "app_workflow_projection_deferred_to_p2_3"},
  };
  if (!value.is_object()) return std::nullopt;
  const bj::object& capability = value.get_object();
  const std::string kind = text_of(capability, "capabilityKind");
  const Route* route = nullptr;
  // The loop does not stop at a match, so a second row of the same kind would override the first.
  // Kinds in the table must stay unique.
  for (const Route& r : kRoutes) {
    if (r.kind == kind) route = &r;
  }
  if (route == nullptr) return std::nullopt;

  const std::string capability_id = text_of(capability, "capabilityId");
  const bj::object* receipt = nullptr;
  if (const bj::array* receipts = array_of(plugin, "runtimeActivationRecords")) {
    // The first receipt of this capability id decides and later ones are not looked at, so a
    // "running" receipt behind a "failed" one does not make the capability active.
    for (const bj::value& item : *receipts) {
      if (item.is_object() && text_of(item.get_object(), "capabilityId") == capability_id) {
        receipt = &item.get_object();
        break;
      }
    }
  }
  const std::string receipt_status = receipt != nullptr ? text_of(*receipt, "status") : "";
  // Two sources have to agree: the capability's own activationState and a receipt in one of three
  // states. An "active" capability without a receipt, or with a "failed" one, is not active here.
  const bool active =
      text_of(capability, "activationState") == "active" && receipt != nullptr &&
      (receipt_status == "registered" || receipt_status == "running" || receipt_status == "ready");
  const std::string lifecycle = text_of(plugin, "lifecycleState");
  std::vector<std::string> reasons;
  if (lifecycle != "registered-enabled") reasons.emplace_back("plugin_not_registered_enabled");
  if (review_status(plugin) != "approved") reasons.emplace_back("plugin_review_not_approved");
  if (text_of(plugin, "trustLevel") == "blocked") reasons.emplace_back("plugin_trust_blocked");
  if (!active) reasons.emplace_back("plugin_runtime_capability_not_active");
  // A deferred kind carries this reason whatever its state, so an MCP server cannot be executed
  // through its projection even when the plugin is enabled and approved and the server is running.
  if (!route->deferred.empty()) reasons.emplace_back(route->deferred);

  PluginWorkflowCapabilityProjection p;
  p.plugin_id = text_of(plugin, "pluginId");
  p.projection_id = "plugin-workflow:" + p.plugin_id + ":" + capability_id;
  p.plugin_display_name = text_of(plugin, "displayName");
  p.plugin_version = text_of(plugin, "version");
  p.manifest_digest = optional_text(plugin, "manifestDigest");
  p.source_capability_id = capability_id;
  p.source_capability_kind = kind;
  p.display_name = text_of(capability, "displayName");
  p.description = optional_text(capability, "description");
  p.mapped_capability_id = std::string(route->mapped);
  p.target_id = "plugin-runtime:" + p.plugin_id + ":" + capability_id;
  p.workflow_route = std::string(route->route);
  p.required_permissions = permissions_of(plugin);
  p.risk_level = text_of(capability, "riskLevel");
  // Looked up directly because flag_of reads a missing key as false, and here an explicit false is
  // what opens the way to skipping approval.
  const bj::value* grant_required = capability.if_contains("grantRequired");
  const bool no_grant =
      grant_required != nullptr && grant_required->is_bool() && !grant_required->get_bool();
  // Approval is waived only when no grant is required and the risk is low, in any letter case.
  // {"grantRequired":false,"riskLevel":"Low"} gives false; with "medium", or without
  // grantRequired, the result is true.
  p.approval_required = !(no_grant && ascii_lowercase(p.risk_level) == "low");
  p.lifecycle_state = lifecycle;
  p.activation_state = text_of(capability, "activationState");
  // Once a receipt exists its status is shown, even where it differs from the capability's own
  // state, which stands in only when there is no receipt.
  p.runtime_status = receipt != nullptr ? receipt_status : p.activation_state;
  // The kind chooses between the two blocked values: a deferred kind reads "deferred" even when
  // other reasons, such as a rejected review, apply too.
  p.availability = reasons.empty() ? "ready" : route->deferred.empty() ? "unavailable" : "deferred";
  p.picker_visible = reasons.empty();
  p.execution_allowed = reasons.empty();
  p.blocking_reasons = std::move(reasons);
  return p;
}

// Runtime capabilities come first, in their stored order and without those that have no route; the
// reference projection follows them.
std::vector<PluginWorkflowCapabilityProjection> project_plugin_workflow_capabilities(
    const bj::object& plugin) {
  std::vector<PluginWorkflowCapabilityProjection> out;
  if (const bj::array* capabilities = array_of(plugin, "runtimeCapabilities")) {
    for (const bj::value& capability : *capabilities) {
      if (auto projected = project_plugin_runtime_capability(plugin, capability)) {
        out.push_back(std::move(*projected));
      }
    }
  }
  // The hand-made projection is tied to this plugin id. Another plugin that declares a
  // "local-echo" connector does not get one.
  if (text_member(plugin, "pluginId") == kLocalEchoReferencePlugin) {
    if (auto reference = local_echo_projection(plugin)) out.push_back(std::move(*reference));
  }
  return out;
}

Result<std::vector<PluginWorkflowCapabilityProjection>>
list_plugin_workflow_capability_projections() {
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  std::vector<PluginWorkflowCapabilityProjection> out;
  for (const auto& [id, plugin] : lockfile.plugins) {
    auto projected = project_plugin_workflow_capabilities(plugin);
    std::move(projected.begin(), projected.end(), std::back_inserter(out));
  }
  // std::tie compares the plugin name first and the capability name only on a tie. Entries equal
  // in both keep the order of the loop above: lockfile order, then projection order within a
  // plugin.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.plugin_display_name, a.display_name) <
           std::tie(b.plugin_display_name, b.display_name);
  });
  return out;
}

Result<std::vector<PluginWorkflowCapabilityProjection>> backed_workflow_capability_projections(
    const std::vector<NativeContributionRecord>& contributions,
    std::vector<PluginWorkflowCapabilityProjection> projections) {
  std::erase_if(projections, [&](const PluginWorkflowCapabilityProjection& p) {
    // Has to come before the search, which dereferences the digest.
    if (!p.manifest_digest) return true;
    return std::none_of(contributions.begin(), contributions.end(), [&](const auto& c) {
      return c.plugin_id == p.plugin_id && c.plugin_version == p.plugin_version &&
             c.manifest_digest == *p.manifest_digest &&
             std::find(c.provided_capabilities.begin(), c.provided_capabilities.end(),
                       p.source_capability_id) != c.provided_capabilities.end();
    });
  });
  // Brings equal ids next to each other, which the duplicate scan below needs because it compares
  // neighbours only.
  std::stable_sort(projections.begin(), projections.end(),
                   [](const auto& a, const auto& b) { return a.projection_id < b.projection_id; });
  // Starts at 1 so that `i - 1` is valid; a list of zero or one entry passes without a comparison.
  // Unbacked projections are already gone, so a duplicate among them does not fail the list.
  for (std::size_t i = 1; i < projections.size(); ++i) {
    if (projections[i].projection_id == projections[i - 1].projection_id) {
      return fail("duplicate workflow capability projection identity");
    }
  }
  return projections;
}

// Collects every finding instead of stopping at the first, so a caller sees all that stands in the
// way. Severity is only recorded: a "warning" blocks as much as an "error" does, because the
// status depends on whether the list is empty.
PluginEnableReadiness plugin_enable_readiness(const bj::object& plugin) {
  PluginEnableReadiness verdict;
  verdict.plugin_id = text_of(plugin, "pluginId");
  auto& reasons = verdict.blocking_reasons;
  const auto add = [&](std::string code, std::string message, std::string severity,
                       std::optional<std::string> connector = std::nullopt,
                       std::optional<std::string> grant = std::nullopt) {
    reasons.push_back({std::move(code), std::move(message), std::move(severity),
                       std::move(connector), std::move(grant)});
  };
  const auto flag = [](const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    return v != nullptr && v->is_bool() && v->get_bool();
  };
  const std::string review = review_status(plugin);
  // At most one review reason is added. A record without a review object reads as "pending" and so
  // gets needs_review.
  if (review == "rejected") {
    add("review_rejected", "Plugin review was rejected.", "error");
  } else if (review != "approved") {
    add("needs_review", "Plugin must be reviewed before it can be enabled.", "warning");
  }
  for (const bj::value& p : list_member(plugin, "permissions")) {
    // A permission declared as plain text has no risk level to check and is passed over.
    if (!p.is_object()) continue;
    if (text_of(p.get_object(), "riskLevel") == "high" &&
        !flag(p.get_object(), "approvalRequired")) {
      add("high_risk_permission_without_approval",
          fmt::format("High-risk permission '{}' must require approval.",
                      text_of(p.get_object(), "id")),
          "error");
    }
  }
  const bj::value* gate = plugin.if_contains("lifecycleGate");
  // The gate status is taken as the record holds it, not worked out here. A missing gate or any
  // status other than the two below adds no reason.
  const std::string gate_status = gate != nullptr ? text_member_or_empty(*gate, "status") : "";
  if (gate_status == "quality_blocked") {
    add("plugin_quality_blocked",
        "Plugin quality gate is blocked; unsupported or incomplete Domain Pack metadata was found.",
        "error");
  } else if (gate_status == "audit_failed") {
    add("plugin_audit_failed",
        "Plugin audit failed; fix the plugin manifest or Domain Pack contract before enabling.",
        "error");
  }
  for (const bj::value& c : list_member(plugin, "localConnectorProjections")) {
    if (!c.is_object()) continue;
    const bj::object& connector = c.get_object();
    const std::string id = text_of(connector, "id");
    const std::string readiness = text_of(connector, "readinessState");
    if (readiness == "health_check_failed") {
      add("health_failed", fmt::format("Health check failed for {}.", id), "warning", id);
    }
    if (readiness == "blocked_non_localhost") {
      add("non_localhost_blocked", fmt::format("{} is not limited to localhost.", id), "error", id);
    }
    for (const bj::value& g : list_member(connector, "resourceGrants")) {
      // Only grants marked as required can block; an optional one may stay ungranted.
      if (!g.is_object() || !flag(g.get_object(), "required")) continue;
      const std::string grant = text_of(g.get_object(), "id");
      bool granted = false;
      for (const bj::value& held : list_member(plugin, "resourceGrants")) {
        // A held grant counts when both ids match and "granted" is true. A revoked grant stays in
        // the list with "granted" false, so finding the entry is not enough. One granted match
        // suffices, whatever other entries say.
        granted |= held.is_object() && text_of(held.get_object(), "connectorId") == id &&
                   text_of(held.get_object(), "resourceGrantId") == grant &&
                   flag(held.get_object(), "granted");
      }
      if (!granted) {
        add("missing_resource_grant", fmt::format("Resource grant '{}' is required.", grant),
            "warning", id, grant);
      }
    }
    if (const bj::value* policy = connector.if_contains("approvalPolicy");
        policy != nullptr && policy->is_object()) {
      const bj::object& p = policy->get_object();
      // Any one of the four flags makes the connector risky; a policy that sets none of them needs
      // no approval.
      const bool risky = flag(p, "writeOperations") || flag(p, "dataOutbound") ||
                         flag(p, "fileAccess") || flag(p, "desktopControl");
      if (risky && !flag(p, "approvalRequired")) {
        add("missing_approval_policy",
            fmt::format("{} declares risky operations without approval.", id), "error", id);
      }
    }
  }
  // can_enable stays false for a plugin that is already enabled, so a caller that accepts both
  // cases must look at the status as well. With no reasons a disabled plugin gives true and
  // "ready_to_enable", an enabled one false and "registered_enabled"; with one missing grant both
  // give false and "blocked".
  if (text_of(plugin, "lifecycleState") == "registered-enabled") {
    verdict.status = reasons.empty() ? "registered_enabled" : "blocked";
  } else {
    verdict.can_enable = reasons.empty();
    verdict.status = verdict.can_enable ? "ready_to_enable" : "blocked";
  }
  return verdict;
}

std::string joined_blocking_codes(const PluginEnableReadiness& readiness) {
  std::string joined;
  for (const PluginBlockingReason& r : readiness.blocking_reasons) {
    // The separator is chosen while `joined` still lacks the new code, so it falls between codes
    // only: needs_review and health_failed give "needs_review, health_failed", and no reasons give
    // the empty text.
    joined += (joined.empty() ? "" : ", ") + r.code;
  }
  return joined;
}

namespace {

// The grant of that connector and grant id set (added when missing): a grant clears
// "revokedAt", a revoke keeps the last "grantedAt".
void set_resource_grant(bj::object& record, std::string_view connector_id,
                        std::string_view resource_grant_id, bool granted, const std::string& now) {
  // operator[] inserts a null when the key is missing, so the next line turns a missing, null or
  // mistyped list into an empty array alike.
  bj::value& list = record["resourceGrants"];
  if (!list.is_array()) list = bj::array();
  bj::object* grant = nullptr;
  for (bj::value& item : list.get_array()) {
    if (item.is_object() && text_member(item.get_object(), "connectorId") == connector_id &&
        text_member(item.get_object(), "resourceGrantId") == resource_grant_id) {
      grant = &item.get_object();
      break;
    }
  }
  if (grant == nullptr) {
    // Written with all five keys, so an entry has the same shape whether a grant or a revoke
    // created it. Revoking a grant never held leaves "granted" false, "grantedAt" null and
    // "revokedAt" set.
    list.get_array().push_back(bj::object{{"connectorId", connector_id},
                                          {"resourceGrantId", resource_grant_id},
                                          {"granted", false},
                                          {"grantedAt", nullptr},
                                          {"revokedAt", nullptr}});
    // Taken after the push because it must point at the stored element, not at the temporary, and
    // growing the array may move its elements.
    grant = &list.get_array().back().get_object();
  }
  (*grant)["granted"] = granted;
  if (granted) {
    (*grant)["grantedAt"] = now;
    (*grant)["revokedAt"] = nullptr;
  } else {
    (*grant)["revokedAt"] = now;
  }
}

// Sets the state that the review alone would give, overwriting "registered-enabled" too. A caller
// that wants to keep a plugin enabled must read the old state first.
void reset_lifecycle_from_review(bj::object& record) {
  const std::string review = plugin_review_status(record);
  record["lifecycleState"] =
      review == "approved" || review == "rejected" ? "installed-disabled" : "needs-review";
}

}  // namespace

Result<bj::object> update_plugin_resource_grant(std::string_view plugin_id,
                                                std::string_view connector_id,
                                                std::string_view resource_grant_id, bool granted) {
  // Sets the grant and the update time only. The declaration check, the provider bindings, the
  // lifecycle state and the gate belong to apply_resource_grant_change.
  return change_plugin(plugin_id, [&](bj::object& record) -> Status {
    const std::string now = now_rfc3339();
    set_resource_grant(record, connector_id, resource_grant_id, granted, now);
    record["updatedAt"] = now;
    return ok();
  });
}

Result<bj::object> apply_resource_grant_change(const PluginResourceGrantInput& input) {
  return change_plugin(input.plugin_id, [&](bj::object& record) -> Status {
    // Comes before any edit, so an undeclared grant is refused with the record untouched.
    NUVRA_TRY(check_resource_grant_declared(record, input.connector_id, input.resource_grant_id));
    const std::string now = now_rfc3339();
    set_resource_grant(record, input.connector_id, input.resource_grant_id, input.granted, now);
    // Bindings are revoked together with the grant; granting it again does not bring them back at
    // this point.
    if (!input.granted) {
      revoke_fixture_provider_bindings(record, input.connector_id, input.resource_grant_id, now);
    }
    record["updatedAt"] = now;
    // A grant change asks for the plugin to be enabled again, unless it already is.
    const bool was_enabled = text_member(record, "lifecycleState") == "registered-enabled";
    // Overwrites the lifecycle state, which is why `was_enabled` is read above it. An approved,
    // enabled plugin passes through "installed-disabled" here and is set back on the next line.
    reset_lifecycle_from_review(record);
    if (was_enabled) record["lifecycleState"] = "registered-enabled";
    // Evaluated last so that it works on the new grant and the final lifecycle state.
    evaluate_plugin_lifecycle_gate(record, now);
    return ok();
  });
}

Result<bj::object> grant_plugin_resource(const PluginResourceGrantInput& input) {
  NUVRA_TRY_LET(bj::object record, apply_resource_grant_change(input));
  // Reached only when the change succeeded, so a refused grant writes no event here. An audit
  // error is answered in place of the record but does not take the saved grant back.
  NUVRA_TRY(audit_plugin_resource_grant(record, input.connector_id, input.resource_grant_id,
                                        input.granted));
  return record;
}

Result<bj::object> restore_frozen_plugin_record(std::string_view plugin_id, bj::object* replaced) {
  return change_plugin(plugin_id, [&](bj::object& record) -> Status {
    // Tested inside the locked change, so the state cannot move between this test and the restore.
    if (text_of(record, "lifecycleState") != "frozen-during-update") {
      return fail("plugin is not frozen during update");
    }
    const bj::object* previous = object_of(record, "previousRecord");
    if (previous == nullptr)
      return fail("frozen plugin has no previous reviewed record to recover");
    // Has to be a copy: `previous` points into `record`, which is moved from and overwritten
    // below.
    bj::object restored = *previous;
    // The restored record is stored under the same id whatever it says, and ends the update.
    restored["pluginId"] = std::string(plugin_id);
    // Ends the chain: a further recovery finds no previousRecord object and fails instead of
    // restoring twice.
    restored["previousRecord"] = nullptr;
    restored["updateDeltaReview"] = nullptr;
    restored["updatedAt"] = now_rfc3339();
    // Must run before the assignment below, which would destroy the replaced record. The caller
    // gets it whole, as it was while frozen.
    if (replaced != nullptr) *replaced = std::move(record);
    record = std::move(restored);
    return ok();
  });
}

Result<bj::object> recover_frozen_plugin_update(std::string_view plugin_id,
                                                std::string_view action) {
  // The replaced record comes from inside the locked change, so the audit names what went.
  bj::object current;
  NUVRA_TRY_LET(bj::object restored, restore_frozen_plugin_record(plugin_id, &current));
  // `action` is only handed to the audit; what gets restored is the same for each value.
  NUVRA_TRY(audit_plugin_frozen_update(current, restored, action));
  return restored;
}

Result<PluginReferenceEnableResult> enable_reference_plugin_record(std::string_view plugin_id) {
  // Lives outside the callback, which fills in the contribution and the readiness; the record is
  // added once the change has been saved.
  PluginReferenceEnableResult result;
  NUVRA_TRY_LET(
      bj::object record, change_plugin(plugin_id, [&](bj::object& stored) -> Status {
        const bool dev_api = plugin_id == kLocalDevApiReferencePlugin;
        // Any id but the dev API one is checked as the local echo plugin. enable_reference_plugin
        // lets only those two ids through.
        NUVRA_TRY(dev_api ? validate_local_dev_api_reference_plugin(stored)
                          : validate_local_echo_reference_plugin(stored));
        PluginEnableReadiness readiness = plugin_enable_readiness(stored);
        // The status is tested too because can_enable is false for an enabled plugin. Enabling
        // twice therefore succeeds, while an enabled plugin that has since lost a required grant
        // reads "blocked" and is refused.
        if (!readiness.can_enable && readiness.status != "registered_enabled") {
          const std::string codes = joined_blocking_codes(readiness);
          // Written from inside the change, since the failure on the next line ends it and callers
          // audit only a successful enable. If this audit fails, its error is answered instead of
          // the codes.
          NUVRA_TRY(audit_plugin_blocked(stored, codes));
          return fail("reference plugin is not ready to enable: {}", codes);
        }
        // Enabling a plugin again skips this block, so it sets no new update time and does not
        // evaluate the gate again.
        if (text_of(stored, "lifecycleState") != "registered-enabled") {
          const std::string now = now_rfc3339();
          stored["lifecycleState"] = "registered-enabled";
          stored["updatedAt"] = now;
          evaluate_plugin_lifecycle_gate(stored, now, now);
        }
        // What the plugin provides once enabled; without it nothing is saved.
        if (dev_api) {
          // Collected after the edits above, so the contribution is built from the record in its
          // enabled state.
          std::vector<NativeContributionRecord> actions =
              collect_local_action_contributions(stored);
          if (actions.empty()) {
            return fail("local-dev-api reference plugin has no ready P3a local JSON action");
          }
          // The empty case has returned above, so front() is valid. When there are several
          // actions, only the first is answered.
          result.contribution = std::move(actions.front());
        } else {
          NUVRA_TRY_ASSIGN(result.contribution, build_local_echo_capability(stored));
        }
        // Worked out again because `readiness` describes the record before the change:
        // "ready_to_enable" there becomes "registered_enabled" here when nothing blocks.
        result.readiness = plugin_enable_readiness(stored);
        return ok();
      }));
  result.record = std::move(record);
  return result;
}

Result<PluginReferenceEnableResult> enable_reference_plugin(std::string_view plugin_id) {
  // Refuses other ids before the lockfile is touched.
  if (plugin_id != kLocalEchoReferencePlugin && plugin_id != kLocalDevApiReferencePlugin) {
    return fail("reference enable is limited to {} or {}", kLocalEchoReferencePlugin,
                kLocalDevApiReferencePlugin);
  }
  NUVRA_TRY_LET(PluginReferenceEnableResult result, enable_reference_plugin_record(plugin_id));
  // The record was filled from a JSON object, so as_object() holds. This event is also written
  // when the plugin was enabled already.
  NUVRA_TRY(audit_plugin_lifecycle(result.record.as_object(), "plugin.enabled"));
  return result;
}

bj::object plugin_effect_state_default() { return bj::object{{"status", "pending"}}; }

}  // namespace nuvra::domain::plugins
