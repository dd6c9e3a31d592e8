/*
 * Decides whether a Work Pack instance can run, by gathering blockers and deriving a status from
 * them. The evidence comes from readiness JSON, from the nodes of the workflow draft and, for the
 * personal Gmail follow-up pack, from an installed delegation check given a database connection.
 * All of it goes into one list: blockers from readiness JSON are kept once per code, while node
 * blockers may repeat a code for different nodes. The status is worked out after the last of them,
 * so a blocker added later needs its own status update. The installed check is process-wide state
 * behind a mutex.
 */
#include "commands/opc_templates/work_pack_readiness.h"

#include "commands/opc_templates/executor_lanes.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_instances.h"
#include "commands/opc_templates/work_pack_node_checks.h"
#include "storage/app_database.h"
#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace wf = domain::workflow;

// Searched as substrings of a lowercased line, so entries must be lowercase; "needs_" is a prefix
// that also catches "needs_connection".
constexpr std::array<std::string_view, 6> kGapWords = {"blocked",      "failed",      "missing",
                                                       "disconnected", "unsupported", "needs_"};
// A string must equal one of these after trimming and lowercasing. The matched text then serves as
// the blocker's code.
constexpr std::array<std::string_view, 6> kReportedTexts = {
    "unsupported",      "inert_in_v1",       "provider_gap",
    "unsupported_node", "unresolved_review", "missing_connection"};
// Exact, case-sensitive member names that become blocker codes as they stand, so "providerGap" and
// "providerGaps" in one object give two blockers.
constexpr std::array<std::string_view, 8> kGapFlags = {
    "unsupportedNode",   "unsupportedNodes",   "providerGap",      "providerGaps",
    "missingConnection", "missingConnections", "unresolvedReview", "unsupported"};
// "needs_connection" counts as runnable here, yet check_node can still report a missing connection
// for the same node. The two answer different questions: whether the draft has something
// executable, and what a node still lacks.
constexpr std::array<std::string_view, 4> kRunnableStatuses = {
    "ready", "ready_read", "needs_connection", "ready_with_confirmation"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::ranges::find(set, text) != set.end();
}

bool has_code(const std::vector<WorkPackReadinessBlocker>& blockers, std::string_view code) {
  return std::ranges::any_of(blockers, [&](const auto& b) { return b.code == code; });
}

// The text comes back untrimmed, and an empty string counts as present, so a fallback applies only
// to a missing or non-text member.
std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Members in ascending byte order of their keys.
std::vector<const bj::key_value_pair*> sorted_members(const bj::object& o) {
  // The pointers refer into the object, so it must stay alive and unchanged while they are used.
  std::vector<const bj::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& member : o) out.push_back(&member);
  // Since the first blocker with a code wins, a fixed order keeps the result independent of how
  // the document's members were arranged.
  std::ranges::sort(out, {}, [](const bj::key_value_pair* m) { return m->key(); });
  return out;
}

// Numbers and null do not set a flag, and empty lists or objects do not either: {"providerGaps":
// []} reports nothing.
bool flag_is_set(const bj::value& v) {
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) return !is_blank(std::string_view(v.as_string()));
  if (v.is_array()) return !v.as_array().empty();
  if (v.is_object()) return !v.as_object().empty();
  return false;
}

bool non_empty_array(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_array() && !v->as_array().empty();
}

// Needs an explicit false for the executable subset plus a second sign of unsupported parts.
// {"canRunExecutableSubset": false, "unsupportedCount": 2} is true; with a count of 0 and no
// filled list it is false.
bool lacks_executable_subset(const bj::object& o) {
  const bj::value* can = o.if_contains("canRunExecutableSubset");
  if (can == nullptr || !can->is_bool() || can->as_bool()) return false;
  if (const bj::value* level = o.if_contains("level");
      level && level->is_string() && ascii_lowercase(level->as_string()) == "unsupported") {
    return true;
  }
  if (const bj::value* count = o.if_contains("unsupportedCount")) {
    // Boost.JSON keeps signed and unsigned integers as separate kinds, and the accessor for the
    // wrong kind throws, so each is tested before it is read. A count held as a double is ignored.
    if ((count->is_int64() && count->as_int64() > 0) ||
        (count->is_uint64() && count->as_uint64() > 0)) {
      return true;
    }
  }
  return non_empty_array(o, "unsupportedNodeIds") || non_empty_array(o, "unsupportedNodes") ||
         non_empty_array(o, "providerGaps");
}

// Both the word and a gap word must occur in the same line. The word itself is not lowercased, so
// callers pass it in lowercase. "unsupported" is also a gap word, so one occurrence satisfies
// both.
bool gap_line(std::string_view line, std::string_view word) {
  const std::string lowered = ascii_lowercase(line);
  if (lowered.find(word) == std::string::npos) return false;
  return std::ranges::any_of(
      kGapWords, [&](std::string_view gap) { return lowered.find(gap) != std::string::npos; });
}

// Turns each leaf into a "path=value" line, so a key can supply the word and the value the gap.
// {"provider": {"status": "Missing"}} becomes ".provider.status=Missing" and matches "provider".
// Array elements share the path of their array.
bool mentions_gap(const bj::value& value, std::string_view word, const std::string& path) {
  switch (value.kind()) {
    case bj::kind::bool_:
      // A false flag denies the gap its key names, so {"providerMissing": false} must not match; a
      // true one is judged by its key path.
      return value.as_bool() && gap_line(path + "=true", word);
    case bj::kind::string:
      return gap_line(path + "=" + std::string(value.as_string()), word);
    case bj::kind::array:
      return std::ranges::any_of(value.as_array(),
                                 [&](const bj::value& v) { return mentions_gap(v, word, path); });
    case bj::kind::object:
      for (const bj::key_value_pair* m : sorted_members(value.as_object())) {
        if (mentions_gap(m->value(), word, path + "." + std::string(m->key()))) return true;
      }
      return false;
    default:
      return false;
  }
}

const bj::value* metadata_member(const wf::WorkflowNode& node, std::string_view key) {
  if (!node.metadata.is_object()) return nullptr;
  return node.metadata.as_object().if_contains(key);
}

bool has_metadata(const wf::WorkflowNode& node) { return !node.metadata.is_null(); }

// Any one sign is enough. A "runtimeRunEligible" of false does not rule the node out, because the
// status is still consulted.
bool node_is_runnable(const wf::WorkflowNode& node) {
  if (is_projected_browser_action(node)) return true;
  if (const bj::value* eligible = metadata_member(node, "runtimeRunEligible");
      eligible && eligible->is_bool() && eligible->as_bool()) {
    return true;
  }
  const bj::value* status = metadata_member(node, "runtimeReadinessStatus");
  return status != nullptr && status->is_string() &&
         one_of(kRunnableStatuses, std::string_view(status->as_string()));
}

// A single capability entry must match in every respect; partial matches from several entries do
// not add up. Without a capability list nothing can be confirmed, so the binding does not hold.
bool binding_holds(
    const wf::WorkflowNode& node, const bj::value& projection,
    const std::optional<std::vector<connectors::ConnectionWorkflowCapability>>& list) {
  if (!list || !projection.is_object()) return false;
  const bj::object& p = projection.as_object();
  std::array<std::string, 7> want;
  // Positions here are the indexes into want used in the comparison below, so the two must change
  // together. All seven texts are mandatory and are compared trimmed.
  constexpr std::array<std::string_view, 7> kKeys = {
      "sourceKind",         "connectorId",    "instanceId",  "grantId",
      "sourceCapabilityId", "grantScopeKind", "grantScopeId"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    std::optional<std::string> text = text_member(p, kKeys[i]);
    if (!text || is_blank(*text)) return false;
    want[i] = std::string(trim(*text));
  }
  // The resource is optional but compared strictly and untrimmed: a projection without one does
  // not match an entry that names a resource.
  const std::optional<std::string> resource = text_member(p, "resourceId");
  return std::ranges::any_of(*list, [&](const connectors::ConnectionWorkflowCapability& e) {
    // The entry must also be allowed and ready, and agree with the node itself. A node without a
    // capability, target or route id cannot match.
    return e.execution_allowed && e.runtime_status == "ready" && e.source_kind == want[0] &&
           e.connector_id == want[1] && e.instance_id == want[2] && e.grant_id == want[3] &&
           e.source_capability_id == want[4] && e.grant_scope_kind == want[5] &&
           e.grant_scope_id == want[6] && e.resource_id == resource && node.capability_id &&
           e.mapped_capability_id == *node.capability_id && node.target_id &&
           e.target_id == *node.target_id && node.route_id && e.workflow_route == *node.route_id;
  });
}

// Builds a blocker tied to its node and, unlike add_readiness_blocker, does not look for an
// earlier one with the same code, so each affected node can be shown.
WorkPackReadinessBlocker node_blocker(const wf::WorkflowNode& node, std::string code,
                                      std::string message,
                                      std::optional<std::string> connection_instance_id,
                                      std::optional<std::string> resolution = std::nullopt) {
  WorkPackReadinessBlocker b;
  // Has to come before the move of code below, because the default resolution is looked up from
  // it.
  b.resolution = resolution.value_or(readiness_blocker_resolution(code));
  b.code = std::move(code);
  b.message = std::move(message);
  b.node_id = node.id;
  b.provider_id = node.provider_id;
  b.connection_instance_id = std::move(connection_instance_id);
  return b;
}

// The checks are independent, so one node can collect several blockers. They append directly to
// the shared list.
void check_node(const wf::WorkflowNode& node,
                const std::optional<std::vector<connectors::ConnectionWorkflowCapability>>& list,
                std::vector<WorkPackReadinessBlocker>& out) {
  const std::string quoted = fmt::format("Workflow node '{}'", node.name);
  // Being inert is not enough by itself; the node's metadata must also declare an external effect,
  // or nothing required would be lost.
  if (const bj::value* inert = metadata_member(node, "inertInFormalWorkflow");
      inert && inert->is_bool() && inert->as_bool() && declares_external_effect(node.metadata)) {
    out.push_back(node_blocker(
        node, "unresolved_review",
        quoted + " needs an executable route for its required external write", node.binding_id,
        "Bind the write to a supported App Connection before running."));
  }
  if (const bj::value* projection = metadata_member(node, "connectionWorkflowProjection")) {
    if (!binding_holds(node, *projection, list)) {
      // Reports the instance that the projection names, not the node's binding id. It stays empty
      // when the projection is not an object or names none.
      std::optional<std::string> instance;
      if (projection->is_object()) instance = text_member(projection->as_object(), "instanceId");
      out.push_back(node_blocker(
          node, "connection_binding_unavailable",
          quoted + " no longer has the exact App Connection instance, resource, and grant "
                   "required to run",
          instance,
          "Reopen Connection binding and select an active concrete instance, resource, and "
          "grant."));
    }
  }
  // Either sign suffices: a mention anywhere in the metadata, or a node type that is exactly
  // "unsupported" once trimmed and lowercased.
  if ((has_metadata(node) && json_mentions_gap(node.metadata, "unsupported")) ||
      ascii_lowercase(trim(node.type)) == "unsupported") {
    out.push_back(node_blocker(node, "unsupported_node",
                               quoted + " is not supported by the selected runtime",
                               node.binding_id));
  }
  // The metadata mention counts only for a node that names a provider. With one set,
  // {"providerAuth": "disconnected"} is enough.
  if (node.provider_id && !is_blank(*node.provider_id) && has_metadata(node) &&
      json_mentions_gap(node.metadata, "provider")) {
    out.push_back(node_blocker(node, "provider_auth_disconnected",
                               quoted + " requires a connected provider", node.binding_id));
  }
  // A bound node skips this test, as does a projected browser action. The early return loses
  // nothing, since the one check after it needs metadata too.
  if (!node.binding_id && !is_projected_browser_action(node)) {
    if (!has_metadata(node)) return;
    if (json_mentions_gap(node.metadata, "connection")) {
      out.push_back(node_blocker(node, "missing_connection",
                                 quoted + " requires an App Connection grant", std::nullopt));
    }
  }
  // The searched text itself contains "failed", so one mention is enough. On an unbound node that
  // is no projected browser action, the same text also matches "connection" above and gives two
  // blockers.
  if (has_metadata(node) && json_mentions_gap(node.metadata, "connection_test_failed")) {
    out.push_back(node_blocker(node, "connection_test_failed",
                               quoted + " has a failed connection test", node.binding_id));
  }
}

// Local statics are built on first use, so an installer running during static initialization does
// not meet an unbuilt mutex.
std::mutex& delegation_mutex() {
  static std::mutex m;
  return m;
}
// Read and replaced only with delegation_mutex held; the reference itself gives no protection.
PreparedPersonalDelegationCheck& delegation_check() {
  static PreparedPersonalDelegationCheck check;
  return check;
}

// The starter preview's entry takes precedence over the top-level one even when its value is null,
// because only presence is tested. The pointer refers into the given definition.
const bj::value* definition_readiness(const bj::value& work_pack) {
  if (!work_pack.is_object()) return nullptr;
  if (const bj::value* preview = work_pack.as_object().if_contains("starterPreview");
      preview && preview->is_object()) {
    if (const bj::value* r = preview->as_object().if_contains("executionReadiness")) return r;
  }
  return work_pack.as_object().if_contains("executionReadiness");
}

}  // namespace

// Matches codes exactly. Codes can come straight from a readiness document, so an unknown one gets
// the general advice at the end.
std::string readiness_blocker_resolution(std::string_view code) {
  if (code == "provider_gap" || code == "provider_auth_disconnected") {
    return "Connect the required provider before assigning or running this Work Pack.";
  }
  if (code == "unsupported_node" || code == "unsupported_subset" ||
      code == "unsupported_workflow") {
    return "Replace unsupported nodes or import a template with an executable subset.";
  }
  if (code == "waiting_approval" || code == "unresolved_review") {
    return "Resolve the pending review or approval before running.";
  }
  if (code == "connection_test_failed") {
    return "Retest or repair the App Connection before running.";
  }
  if (code == "missing_connection" || code == "missing_app_connection_grant") {
    return "Grant the required App Connection resource to the selected role or project.";
  }
  return "Resolve this blocker and retry readiness check.";
}

// The first blocker with a code stays; a later one is dropped along with its message. Order of
// collection therefore decides which wording is shown.
void add_readiness_blocker(std::vector<WorkPackReadinessBlocker>& blockers, std::string_view code,
                           std::string_view message) {
  if (has_code(blockers, code)) return;
  WorkPackReadinessBlocker b;
  b.code = std::string(code);
  b.message = std::string(message);
  b.resolution = readiness_blocker_resolution(code);
  blockers.push_back(std::move(b));
}

// Visits the whole document, so a reported text counts wherever it stands: {"state": "
// Provider_Gap "} adds the code "provider_gap". Within an object, listed blockers come first, then
// flags, the subset test and the members, so a listed entry keeps its own message when a later
// source yields the same code.
void collect_readiness_blockers(const bj::value& document,
                                std::vector<WorkPackReadinessBlocker>& blockers) {
  if (document.is_string()) {
    const std::string text = ascii_lowercase(trim(std::string_view(document.as_string())));
    if (one_of(kReportedTexts, text)) {
      add_readiness_blocker(blockers, text, "Work Pack readiness reported " + text);
    }
    return;
  }
  if (document.is_array()) {
    for (const bj::value& v : document.as_array()) collect_readiness_blockers(v, blockers);
    return;
  }
  if (!document.is_object()) return;
  const bj::object& o = document.as_object();
  if (const bj::value* listed = o.if_contains("blockers");
      listed && listed->is_array() && !listed->as_array().empty()) {
    // An element that is not an object is read as an empty one and so becomes a general blocker.
    // [3, 4] yields just one, as both get the code "readiness_blocker".
    static const bj::object kNone;
    for (const bj::value& element : listed->as_array()) {
      const bj::object& e = element.is_object() ? element.as_object() : kNone;
      WorkPackReadinessBlocker b;
      b.code = text_member(e, "code").value_or("readiness_blocker");
      // Also applies to entries without a code, which share the default one: only the first of
      // them is kept.
      if (has_code(blockers, b.code)) continue;
      b.message = text_member(e, "message")
                      .or_else([&] { return text_member(e, "label"); })
                      .value_or("Work Pack readiness blocker");
      b.severity = text_member(e, "severity").value_or("error");
      b.node_id = text_member(e, "nodeId");
      b.provider_id = text_member(e, "providerId");
      b.connection_instance_id = text_member(e, "connectionInstanceId");
      b.resolution = text_member(e, "resolution").value_or(readiness_blocker_resolution(b.code));
      blockers.push_back(std::move(b));
    }
  }
  for (std::string_view key : kGapFlags) {
    if (const bj::value* v = o.if_contains(key); v && flag_is_set(*v)) {
      add_readiness_blocker(blockers, key, fmt::format("Work Pack has unresolved {}", key));
    }
  }
  if (lacks_executable_subset(o)) {
    add_readiness_blocker(blockers, "unsupported_subset",
                          "Work Pack has no executable subset for the selected runtime");
  }
  // This goes through "blockers" again as well. Codes already held are not repeated, but an entry
  // can still add a new one, for example through a member whose text is "unsupported".
  for (const bj::key_value_pair* m : sorted_members(o)) {
    collect_readiness_blockers(m->value(), blockers);
  }
}

bool json_mentions_gap(const bj::value& value, std::string_view word) {
  return mentions_gap(value, word, "");
}

// An empty function removes the installed check and is not noted as a hook. Whether it is empty
// must be read before the move, after which the parameter can no longer tell.
void install_prepared_personal_delegation_check(PreparedPersonalDelegationCheck check) {
  const bool installed = static_cast<bool>(check);
  std::lock_guard lock(delegation_mutex());
  delegation_check() = std::move(check);
  if (installed) note_hook_installed("prepared_personal_delegation_check");
}

Status check_prepared_personal_delegation(storage::Connection& c,
                                          const domain::company::WorkPackInstance& instance,
                                          const std::optional<wf::WorkflowDefinitionDraft>& draft) {
  PreparedPersonalDelegationCheck check;
  {
    // Copies the check under the lock and calls it outside, so a slow check does not hold up an
    // installer and one that installs another does not deadlock.
    std::lock_guard lock(delegation_mutex());
    check = delegation_check();
  }
  // With nothing installed the answer is a refusal, so the personal pack is not treated as
  // prepared by default.
  if (!check) return fail("personal_delegation_prepared_unavailable");
  return check(c, instance, draft);
}

Status check_prepared_personal_delegation_in_db(
    const domain::company::WorkPackInstance& instance,
    const std::optional<wf::WorkflowDefinitionDraft>& draft) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return check_prepared_personal_delegation(c, instance, draft);
}

// The inputs are judged in a fixed order, which settles whose message survives for a shared code.
// The readiness projection has no say in the status; it is only passed on in the report.
WorkPackReadinessReport evaluate_work_pack_readiness(
    const domain::company::WorkPackInstance& instance,
    const std::optional<wf::WorkflowDefinitionDraft>& draft,
    const std::optional<bj::value>& extra_readiness,
    const std::optional<std::vector<connectors::ConnectionWorkflowCapability>>& capabilities,
    const std::optional<bj::value>& readiness_projection) {
  WorkPackReadinessReport report;
  std::vector<WorkPackReadinessBlocker>& blockers = report.blockers;

  bool brief_prepared = false;
  // The stored pack id is compared as it is. Any failure of the check, including one to open the
  // database, ends in the same blocker, and its own error text is not kept.
  if (instance.work_pack_id == kPersonalGmailFollowupWorkPackId) {
    brief_prepared = check_prepared_personal_delegation_in_db(instance, draft).has_value();
    if (!brief_prepared) {
      add_readiness_blocker(blockers, "personal_brief_binding_required",
                            "Confirm a private brief with the current account, model and scoped "
                            "grants.");
    }
  }
  // A confirmed private brief answers for what the definition says about itself.
  if (const bj::value* readiness = definition_readiness(instance.work_pack);
      readiness && !brief_prepared) {
    collect_readiness_blockers(*readiness, blockers);
  }
  // Unlike the definition's own readiness, the snapshot and the extra document are read even when
  // a private brief is confirmed.
  if (instance.runtime_snapshot.is_object()) {
    if (const bj::value* r = instance.runtime_snapshot.as_object().if_contains("readiness")) {
      collect_readiness_blockers(*r, blockers);
    }
  }
  if (extra_readiness) collect_readiness_blockers(*extra_readiness, blockers);

  // A missing draft adds no blocker here, whereas a draft without nodes does. The page's check
  // handles the missing one itself.
  if (draft) {
    if (draft->nodes.empty()) {
      add_readiness_blocker(blockers, "unsupported_workflow",
                            "Workflow draft has no executable nodes");
    } else {
      // Drafts whose nodes carry neither runtime key are not judged on being runnable, since
      // silence is not a refusal.
      const bool declares_runtime = std::ranges::any_of(draft->nodes, [](const auto& node) {
        return metadata_member(node, "runtimeReadinessStatus") != nullptr ||
               metadata_member(node, "runtimeRunEligible") != nullptr;
      });
      // One runnable node is enough: with statuses "ready" and "blocked" on two nodes, no subset
      // blocker is added, though check_node may still report the second.
      if (declares_runtime && std::ranges::none_of(draft->nodes, node_is_runnable)) {
        add_readiness_blocker(blockers, "unsupported_subset",
                              "Workflow draft has no executable subset for the selected runtime");
      }
      for (const wf::WorkflowNode& node : draft->nodes) check_node(node, capabilities, blockers);
    }
  }

  // Codes are searched for a substring, so "waiting_approval" and "unresolved_review" both count.
  // One such code outweighs the rest: together with "missing_connection" the status is still
  // "waiting_approval".
  const bool awaits_review = std::ranges::any_of(blockers, [](const auto& b) {
    return b.code.find("approval") != std::string::npos ||
           b.code.find("review") != std::string::npos;
  });
  report.status = awaits_review ? "waiting_approval" : blockers.empty() ? "ready" : "blocked";
  report.readiness_projection = readiness_projection;
  return report;
}

// Passes no extra readiness document, so the changed draft is judged on the instance and its
// nodes, while the page's check forwards what its caller supplied.
WorkPackReadinessReport check_changed_work_pack_readiness(
    const domain::company::WorkPackInstance& instance, const wf::WorkflowDefinitionDraft& draft) {
  return work_pack_runtime_readiness(instance, draft, std::nullopt);
}

Result<WorkPackReadinessReport> check_work_pack_instance_readiness(
    const OpcWorkPackInstanceReadinessCheckInput& input) {
  NUVRA_TRY_LET(domain::company::WorkPackInstance instance,
                domain::company::get_work_pack_instance(input.instance_id));
  WorkPackReadinessReport report =
      work_pack_runtime_readiness(instance, input.workflow_draft, input.readiness_json);
  // Asked from the page, a check without a draft has nothing that could run.
  if (!input.workflow_draft) {
    add_readiness_blocker(report.blockers, "unsupported_workflow",
                          "Workflow draft has no executable nodes");
    // The status was settled before this blocker was added, so "ready" has to be corrected by
    // hand. "waiting_approval" stays, because a pending review still takes precedence.
    if (report.status == "ready") report.status = "blocked";
  }
  return report;
}

}  // namespace nuvra::commands::opc_templates
