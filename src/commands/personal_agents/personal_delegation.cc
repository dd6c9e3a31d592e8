/*
 * Sets up one daily mail brief for a project's owner and one role, then reports on it or pauses
 * it. Preparing checks role, method and connections and signs a draft. Confirming verifies that
 * draft, records an instance and a paused task in one transaction, assigns the instance to the
 * role, and switches the task on in a second transaction. Ids derive from a digest of tenant,
 * owner, role and goal, so a repeated confirmation finds the same rows. Both transactions
 * recompute what was stored and compare it, so a change in between stops the flow.
 */
#include "commands/personal_agents/personal_delegation.h"

#include <chrono>
#include <mutex>

#include <boost/json.hpp>

#include "commands/connectors/projection_reads.h"
#include "commands/opc_templates/work_pack_readiness.h"
#include "commands/opc_templates/work_pack_role_assignment.h"
#include "commands/workflow/personal_brief_route.h"
#include "domain/company/personal_agent_scope.h"
#include "domain/connectors/service/private_brief_context.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/scheduled_tasks/schedules.h"
#include "domain/scheduled_tasks/task_store.h"
#include "domain/workflow/definitions_store.h"
#include "domain/workflow/workflow_services.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::personal_agents {
namespace {

namespace bj = boost::json;
namespace company = domain::company;
namespace st = domain::scheduled_tasks;
namespace wf = domain::workflow;
namespace svc = domain::connectors::service;
namespace pa = domain::personal_agents;
using storage::Connection;

constexpr std::string_view kScopeUnavailable = "personal_delegation_scope_unavailable";
constexpr std::string_view kMethodUnavailable = "personal_delegation_method_unavailable";
constexpr std::string_view kConnectionUnavailable = "personal_delegation_connection_unavailable";
constexpr std::string_view kConnectionChanged = "personal_delegation_connection_changed";
constexpr std::string_view kPersistenceFailed = "personal_delegation_persistence_failed";
constexpr std::string_view kBindingChanged = "personal_delegation_prepared_binding_changed";
constexpr std::string_view kAssignmentChanged = "personal_delegation_assignment_changed";
constexpr std::string_view kActivationChanged = "personal_delegation_activation_changed";
constexpr std::string_view kTaskConflict = "prepared_work_pack_task_conflict";
// Spelled out again in the JSON path of set_activation; the two have to stay equal or a written
// marker would not be found.
constexpr std::string_view kActivationKey = "personalDelegationActivation";
// Part of the digest behind each instance id as well as of the task's prompt. Another value would
// give other ids, and delegations stored under the old ones would no longer be looked up.
constexpr std::string_view kGoal = "gmail_morning_brief";

// The included text has to be a string literal. It is parsed anew on each load of the method.
constexpr std::string_view kMethodDocument =
#include "commands/personal_agents/delegation_method.inc"
    ;

// Whole seconds, floor, from the installed clock.
std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(nuvra::now()).time_since_epoch().count();
}

// The connection resolution refreshes the stored connection projection on a connection of its
// own when it is stale; inside an immediate transaction that write would wait on this very
// transaction and fail. Refreshed first, the resolutions inside only read. A failure here is
// reported by the resolution itself.
void refresh_connection_projections() {
  (void)connectors::refresh_connection_projection_if_stale();
}

// Order counts: check_prepared_personal_delegation compares the stored list with this one element
// by element.
const std::vector<std::string>& delegated_capability_ids() {
  static const std::vector<std::string> ids{"message.read", "chat.generate"};
  return ids;
}
bj::array capability_ids() {
  bj::array out;
  for (const std::string& id : delegated_capability_ids()) out.emplace_back(id);
  return out;
}

// The project isn't part of the digest. The same owner and role under another project would reach
// the same instance id, and the insert then answers with a request conflict instead of adding a
// second delegation.
std::string request_key(const DelegationScope& scope, std::string_view role_id) {
  return pa::canonical_array_digest(bj::array{bj::string(scope.tenant_id),
                                              bj::string(scope.owner_user_id), bj::string(role_id),
                                              bj::string(kGoal)});
}

// Relies on the digest starting with "sha256:", whose 7 characters are cut off: "sha256:ab12"
// becomes "personal-delegation-ab12". Task and workflow ids put "schedule-" and "workflow-" in
// front of this one.
std::string instance_id_of(std::string_view key) {
  return "personal-delegation-" + std::string(key.substr(std::string_view("sha256:").size()));
}

std::string input_mode(const PersonalDelegationInput& input) {
  return input.thread_ids.empty() ? "inbox_triage" : "transient_selected_threads";
}

bj::value thread_array(const PersonalDelegationInput& input) {
  bj::array a;
  for (const std::string& id : input.thread_ids) a.emplace_back(bj::string(id));
  return a;
}

// Built from the draft and key alone, with no clock or random part, because it is rebuilt later
// and compared with the stored one for equality. Adding, dropping or renaming a member here makes
// instances stored earlier fail that comparison.
bj::value build_personal_delegation_snapshot(const PersonalDelegationDraft& d,
                                             std::string_view key) {
  bj::object source{{"accountEmail", d.input.account_email},
                    {"threadIds", thread_array(d.input)},
                    {"lookbackDays", 7},
                    {"maxMessages", 20},
                    {"inputMode", input_mode(d.input)}};
  bj::object brief{{"source", std::move(source)},
                   {"preference", d.input.preference},
                   {"preferenceVersion", "delegation:v1"},
                   {"connections", d.connections}};
  // Left out when unset, not written as null; the two would compare as different.
  if (d.input.locale) brief["locale"] = *d.input.locale;
  bj::object delegation{{"schemaVersion", 1},
                        {"requestKey", key},
                        {"requestDigest", d.request_digest},
                        {"methodDigest", d.method_digest},
                        {"input", to_json_value(d.input)}};
  return bj::object{{"personalDelegation", std::move(delegation)},
                    {"personalBrief", std::move(brief)}};
}

// Null when a level is missing or isn't an object, so callers need a single test. The pointer
// leads into the given snapshot and is good only while that lives.
const bj::value* snapshot_member(const bj::value& snapshot, std::string_view a,
                                 std::string_view b) {
  const bj::object* o = snapshot.if_object();
  const bj::value* first = o ? o->if_contains(a) : nullptr;
  const bj::object* inner = first ? first->if_object() : nullptr;
  return inner ? inner->if_contains(b) : nullptr;
}

// The marker of the task's backend configuration; none when absent or null.
const bj::value* activation_marker(const st::ScheduledTask& task) {
  const bj::object* o = task.backend_config_json.if_object();
  const bj::value* v = o ? o->if_contains(kActivationKey) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}
// True for "paused" as well as "confirmed". Whether the schedule runs is told by the task's
// status, not by this.
bool has_activation(const st::ScheduledTask& task) { return activation_marker(task) != nullptr; }

// Lets two configurations be compared without the activation marker, which changes during a
// delegation's life while the rest stays fixed. Works on a copy; a value that isn't an object
// comes back as it is.
bj::value strip_personal_delegation_activation(const bj::value& config) {
  if (!config.is_object()) return config;
  bj::object o = config.as_object();
  o.erase(kActivationKey);
  return o;
}

// json_set adds or replaces this one member and keeps the others. Both callers run it in the
// transaction that also changes the task's status, so marker and status are committed together.
Status set_activation(Connection& c, std::string_view task_id, std::string_view value) {
  auto stmt = c.prepare(
      fmt::format("UPDATE scheduled_tasks SET backend_config_json=json_set(backend_config_json,"
                  "'$.personalDelegationActivation','{}') WHERE id=?1",
                  value));
  if (!stmt || !stmt->bind_text(1, task_id) || !stmt->run()) return fail(kPersistenceFailed);
  return ok();
}

// The draft's fields a fresh preparation gives for this input.
struct Recomputed {
  DelegationScope scope;
  DelegationMethod method;
  bj::value connections;
  std::string actor;
};

// Takes nothing but the input from the caller and reads the rest from its present source, which
// makes the result a yardstick for a draft or a stored instance. The scope comes first, so a role
// that fails its check ends here before connections are resolved.
Result<Recomputed> recompute(Connection& c, const PersonalDelegationInput& input) {
  Recomputed r;
  NUVRA_TRY_LET(r.scope, resolve_personal_delegation_scope(c, input.project_id, input.role_id));
  NUVRA_TRY_LET(r.method, load_personal_delegation_method());
  NUVRA_TRY_LET(r.connections, resolve_personal_delegation_connections(c, input));
  r.actor = "user:" + r.scope.owner_user_id;
  return r;
}

// Compares grant, instance and resource of the resolved route with the ids the input named, so a
// route that resolved to something else is refused. The grant has to be scoped to this project or
// this role; another scope kind doesn't fit even when the ids match.
bool grant_fits(const domain::connectors::records::ResolvedConnectionRoute& route,
                const domain::connectors::records::PersonalDelegationConnection& ref,
                const PersonalDelegationInput& input, std::string_view capability) {
  const auto& g = route.grant;
  const bool scoped = (g.scope_kind == "project" && g.scope_id == input.project_id) ||
                      (g.scope_kind == "role" && g.scope_id == input.role_id);
  return scoped && g.instance_id == ref.instance_id && route.instance.id == ref.instance_id &&
         route.resource && route.resource->instance_id == ref.instance_id &&
         g.resource_id == ref.resource_id && route.resource->id == ref.resource_id &&
         g.id == ref.grant_id && g.status == "active" && g.capability_id == capability &&
         route.capability_id == capability;
}

// Reads route.resource without a test of its own, so grant_fits has to pass first.
bool gmail_fits(const domain::connectors::records::ResolvedConnectionRoute& route,
                const domain::connectors::records::PersonalDelegationConnection& ref,
                std::string_view account_email) {
  if (route.connector_id != "gmail" || ref.instance_id != "app:gmail" ||
      ref.resource_id != "app:gmail:mailbox:me" || route.resource->kind != "mailbox") {
    return false;
  }
  const bj::object* meta = route.instance.metadata_json.if_object();
  const bj::value* oauth = meta ? meta->if_contains("oauth") : nullptr;
  const bj::object* o = oauth ? oauth->if_object() : nullptr;
  const bj::value* email = o ? o->if_contains("accountEmail") : nullptr;
  const bj::value* state = o ? o->if_contains("lifecycleState") : nullptr;
  // The address is compared without regard to ASCII case, so capitals on either side don't matter.
  // A missing oauth block, a value that isn't a string or a state other than "connected" gives
  // false.
  return email && email->is_string() &&
         ascii_lowercase(std::string_view(email->as_string())) == ascii_lowercase(account_email) &&
         state && state->is_string() && state->as_string() == "connected";
}

}  // namespace

Status check_iana_timezone(std::string_view name) {
  NUVRA_TRY(st::parse_schedule_timezone(name));
  return ok();
}

Result<DelegationScope> resolve_personal_delegation_scope(Connection& c,
                                                          std::string_view project_id,
                                                          std::string_view role_id) {
  // A delegation is checked as work-pack membership, not an assignment.
  NUVRA_TRY(company::check_personal_agent_role_scope(c, project_id, role_id, pa::kWorkPack));
  // With several owners the earliest created one is taken, and the id settles equal times, so the
  // pick is repeatable. That matters because the owner goes into the instance id: another pick
  // would lead to another delegation.
  auto stmt = c.prepare(
      "SELECT p.tenant_id, p.company_id, u.id FROM projects p JOIN users u ON u.tenant_id = "
      "p.tenant_id WHERE p.id = ?1 AND u.role_kind = 'owner' ORDER BY u.created_at, u.id "
      "LIMIT 1");
  if (!stmt || !stmt->bind_text(1, project_id)) return fail(kScopeUnavailable);
  auto step = stmt->step();
  if (!step || *step != storage::StepResult::kRow) return fail(kScopeUnavailable);
  DelegationScope scope;
  scope.tenant_id = stmt->column_text(0);
  // A project without a company keeps company_id unset, and the queries below match it with IS,
  // because = is never true for NULL.
  if (!stmt->column_is_null(1)) scope.company_id = stmt->column_text(1);
  scope.owner_user_id = stmt->column_text(2);
  return scope;
}

Result<DelegationMethod> load_personal_delegation_method() {
  boost::system::error_code ec;
  bj::value package = bj::parse(kMethodDocument, ec);
  if (ec || !package.is_object()) return fail(kMethodUnavailable);
  const bj::object& o = package.as_object();
  const bj::value* version = o.if_contains("version");
  const bj::value* packs = o.if_contains("workPacks");
  if (!version || !packs || !packs->is_array() || packs->as_array().empty()) {
    return fail(kMethodUnavailable);
  }
  // Only the first work pack is used; its id is checked so that a reordered document is refused
  // instead of supplying another pack.
  const bj::value& first = packs->as_array().front();
  const bj::value* id = first.is_object() ? first.as_object().if_contains("id") : nullptr;
  if (!id || !id->is_string() || id->as_string() != kDelegationWorkPackId) {
    return fail(kMethodUnavailable);
  }
  DelegationMethod method;
  method.work_pack = first;
  // Covers the document's version and the first pack, so a change to either makes existing drafts
  // and instances stop matching, while later packs have no effect.
  method.digest = pa::canonical_array_digest(bj::array{*version, first});
  return method;
}

Result<wf::WorkflowDefinitionDraft> build_personal_delegation_workflow(
    std::string_view instance_id) {
  NUVRA_TRY_LET(DelegationMethod method, load_personal_delegation_method());
  const bj::value* flows = method.work_pack.as_object().if_contains("flows");
  if (!flows || !flows->is_array() || flows->as_array().empty() ||
      !flows->as_array().front().is_object()) {
    return fail(kMethodUnavailable);
  }
  const bj::value* draft = flows->as_array().front().as_object().if_contains("workflowDraft");
  if (!draft) return fail(kMethodUnavailable);
  auto parsed = from_json_value<wf::WorkflowDefinitionDraft>(*draft);
  if (!parsed) return fail(kMethodUnavailable);
  // Replaces whatever id the method document carries. The fixed prefix is how
  // is_prepared_personal_delegation_workflow gets from a workflow back to its instance.
  parsed->id = "workflow-" + std::string(instance_id);
  return parsed;
}

// Asks the workflow services' hooks for each route and returns the findings as JSON, keyed gmail
// and model. That JSON is stored in the snapshot and compared later, so two calls agree only while
// the grants, their update times and the model fingerprint stay the same.
Result<bj::value> resolve_personal_delegation_connections(Connection&,
                                                          const PersonalDelegationInput& input) {
  const svc::PrivateBriefContextHooks& hooks = workflow::program_brief_services().context;
  struct Requirement {
    std::string_view key;
    std::string_view capability;
    const domain::connectors::records::PersonalDelegationConnection& ref;
  };
  const Requirement requirements[] = {{"gmail", "message.read", input.gmail},
                                      {"model", "chat.generate", input.model}};
  bj::object out;
  for (const Requirement& r : requirements) {
    if (!hooks.resolve_route) return fail(kConnectionUnavailable);
    svc::PrivateBriefConnectionPin asked{r.ref.instance_id, r.ref.resource_id, r.ref.grant_id, "",
                                         std::nullopt};
    auto route = hooks.resolve_route(r.capability, input.role_id, input.project_id, asked);
    if (!route) return fail(kConnectionUnavailable);
    // Tested before grant_fits, which would also refuse a route without a resource, but with the
    // less telling code for a changed connection.
    if (!route->grant.resource_id || !route->resource) {
      return fail("personal_delegation_resource_required");
    }
    if (!grant_fits(*route, r.ref, input, r.capability)) return fail(kConnectionChanged);
    if (r.key == "gmail" && !gmail_fits(*route, r.ref, input.account_email)) {
      return fail(kConnectionChanged);
    }
    if (r.key == "model" &&
        (route->connector_id != "ai-providers" || route->resource->kind != "model")) {
      return fail(kConnectionChanged);
    }
    // Besides the three ids the entry holds the grant's update time, so a grant with a newer time
    // no longer compares equal even under the same ids.
    bj::object entry{{"instanceId", r.ref.instance_id},
                     {"resourceId", r.ref.resource_id},
                     {"grantId", r.ref.grant_id},
                     {"grantUpdatedAt", route->grant.updated_at}};
    // Only the model entry carries a fingerprint. It is compared along with the ids, so a change
    // in it alone is enough to make a draft stale.
    if (r.key == "model") {
      if (!hooks.model_fingerprint) return fail(kConnectionUnavailable);
      NUVRA_TRY_LET(std::string fingerprint, hooks.model_fingerprint(*route));
      entry["modelDestinationFingerprint"] = fingerprint;
    }
    out[r.key] = std::move(entry);
  }
  return bj::value(std::move(out));
}

// Normalizes first, since the digest and the later comparisons rest on the normalized form. The
// function writes no instance or task: the result lives in the signed draft, which comes back
// through confirm_personal_delegation.
Result<PersonalDelegationDraft> prepare_personal_delegation(PersonalDelegationInput input) {
  NUVRA_TRY(pa::normalize_personal_delegation_input(input));
  NUVRA_TRY(check_iana_timezone(input.timezone));
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(Recomputed r, recompute(c, input));
  // The owner is read again after the connections: the draft's actor is who owns the project
  // once everything it was checked against is known.
  NUVRA_TRY_LET(DelegationScope owner,
                resolve_personal_delegation_scope(c, input.project_id, input.role_id));
  PersonalDelegationDraft d;
  d.input = std::move(input);
  d.actor_ref = "user:" + owner.owner_user_id;
  d.method_digest = r.method.digest;
  d.connections = std::move(r.connections);
  d.prepared_at = now_seconds();
  d.expires_at = d.prepared_at + pa::kDelegationDraftLifetimeSeconds;
  // Order matters from here: the digest is a field of the draft, so it has to be set before
  // signing, and the token comes last.
  d.request_digest = pa::personal_delegation_request_digest(d);
  NUVRA_TRY_LET(d.confirmation_token, pa::sign_personal_delegation_draft(d));
  return d;
}

// Decides whether a stored instance is still what a fresh preparation would give. It starts from
// the input kept in the snapshot, recomputes owner, method and connections, builds the whole
// snapshot again and compares. Both confirmation transactions use it, as do the installed hooks; a
// workflow is compared only when given.
Status check_prepared_personal_delegation(Connection& c, const company::WorkPackInstance& instance,
                                          const std::optional<wf::WorkflowDefinitionDraft>& wf) {
  const bj::value* stored =
      snapshot_member(instance.runtime_snapshot, "personalDelegation", "input");
  auto input = from_json_value<PersonalDelegationInput>(stored ? *stored : bj::value());
  if (!input) return fail(kBindingChanged);
  NUVRA_TRY(pa::normalize_personal_delegation_input(*input));
  NUVRA_TRY(check_iana_timezone(input->timezone));
  NUVRA_TRY_LET(Recomputed r, recompute(c, *input));
  const std::string key = request_key(r.scope, input->role_id);
  PersonalDelegationDraft d;
  d.input = *input;
  d.actor_ref = r.actor;
  d.method_digest = r.method.digest;
  d.connections = r.connections;
  // The draft's times and token are left unset here. The comparison below can only succeed if the
  // digest comes out the same without them, so it mustn't come to depend on them.
  d.request_digest = pa::personal_delegation_request_digest(d);
  // Everything has to agree together. The snapshot holds the connections, so a replaced grant or
  // another method digest fails here even if the row itself wasn't touched.
  const bool same =
      instance.id == instance_id_of(key) && instance.tenant_id == r.scope.tenant_id &&
      instance.company_id == r.scope.company_id && instance.created_by == r.scope.owner_user_id &&
      instance.project_id == input->project_id && instance.role_id == input->role_id &&
      instance.work_pack == r.method.work_pack && instance.work_pack_id == kDelegationWorkPackId &&
      !instance.archived_at && instance.status != "archived" &&
      instance.runtime_snapshot == build_personal_delegation_snapshot(d, key) &&
      instance.selected_capability_ids == delegated_capability_ids();
  if (!same) return fail(kBindingChanged);
  if (wf) {
    bj::value given = to_json_value(*wf);
    // A workflow in use differs from the method's draft in its status, so active is put back to
    // draft before comparing. Any other difference fails.
    if (given.is_object() && given.as_object().if_contains("status") &&
        given.as_object()["status"] == "active") {
      given.as_object()["status"] = "draft";
    }
    NUVRA_TRY_LET(wf::WorkflowDefinitionDraft own, build_personal_delegation_workflow(instance.id));
    if (given != to_json_value(own)) return fail(kBindingChanged);
  }
  return ok();
}

// Checks scope, owner, work pack and schema version but resolves no connection, so a delegation
// whose mailbox or model grant has changed can still be read and paused.
Result<company::WorkPackInstance> load_personal_delegation_instance(Connection& c,
                                                                    std::string_view id) {
  NUVRA_TRY_LET(company::WorkPackInstance instance, company::get_work_pack_instance_in_tx(c, id));
  if (!instance.project_id || !instance.role_id) return fail(kScopeUnavailable);
  NUVRA_TRY_LET(DelegationScope scope,
                resolve_personal_delegation_scope(c, *instance.project_id, *instance.role_id));
  const bj::value* version =
      snapshot_member(instance.runtime_snapshot, "personalDelegation", "schemaVersion");
  if (instance.created_by != scope.owner_user_id ||
      instance.work_pack_id != kDelegationWorkPackId || !version ||
      !((version->is_int64() && version->as_int64() == 1) ||
        (version->is_uint64() && version->as_uint64() == 1))) {
    return fail(kScopeUnavailable);
  }
  return instance;
}

// Confirms that the assignment step left what activation relies on: the instance marked assigned,
// an active assignment joined to an active binding of the same workflow, and a stored workflow
// equal to the method's own.
Status check_personal_delegation_assignment(Connection& c,
                                            const company::WorkPackInstance& instance) {
  const std::string workflow_id = "workflow-" + instance.id;
  if (instance.workflow_id != workflow_id || instance.status != "assigned") {
    return fail(kAssignmentChanged);
  }
  // The binding id is read out of this text by json_extract. Without a review the text is null,
  // the extracted id is NULL, nothing equals it and the check fails.
  const std::string review =
      instance.review_json ? json::write(*instance.review_json) : std::string("null");
  // Company and project use IS because they may be NULL on both sides. The assignment id and the
  // role use =, so an instance that lacks either matches nothing and is refused.
  auto stmt = c.prepare(
      "SELECT EXISTS(SELECT 1 FROM agent_assignments a JOIN workflow_bindings b "
      "ON b.tenant_id = a.tenant_id AND b.company_id IS a.company_id AND b.project_id IS "
      "a.project_id AND b.company_role_id = a.company_role_id AND b.workflow_id = a.target_ref "
      "WHERE a.id = ?1 AND a.tenant_id = ?2 AND a.company_id IS ?3 AND a.project_id IS ?4 AND "
      "a.company_role_id = ?5 AND a.target_ref = ?6 AND a.assignment_kind = 'workflow' AND "
      "a.status = 'active' AND a.archived_at IS NULL AND b.id = json_extract(?7, "
      "'$.workflowBindingId') AND b.status = 'active' AND b.archived_at IS NULL)");
  if (!stmt) return fail(kAssignmentChanged);
  const auto bind_opt = [&](int i, const std::optional<std::string>& v) {
    return v ? stmt->bind_text(i, *v) : stmt->bind_null(i);
  };
  if (!bind_opt(1, instance.agent_assignment_id) || !stmt->bind_text(2, instance.tenant_id) ||
      !bind_opt(3, instance.company_id) || !bind_opt(4, instance.project_id) ||
      !bind_opt(5, instance.role_id) || !stmt->bind_text(6, workflow_id) ||
      !stmt->bind_text(7, review)) {
    return fail(kAssignmentChanged);
  }
  auto step = stmt->step();
  if (!step || *step != storage::StepResult::kRow || stmt->column_int64(0) != 1) {
    return fail(kAssignmentChanged);
  }
  NUVRA_TRY_LET(std::optional<wf::WorkflowDefinition> stored,
                wf::find_workflow_definition(workflow_id));
  if (!stored) return fail(kAssignmentChanged);
  auto own = build_personal_delegation_workflow(instance.id);
  if (!own) return fail(kAssignmentChanged);
  own->status = "active";
  bj::value stored_json = to_json_value(*stored);
  if (stored_json.is_object()) {
    // These three belong to the stored definition and not to the method's draft; left in, they
    // would make the comparison fail for an unchanged workflow.
    for (std::string_view k : {"version", "createdAt", "updatedAt"}) {
      stored_json.as_object().erase(k);
    }
  }
  if (stored_json != to_json_value(*own)) return fail(kAssignmentChanged);
  return ok();
}

// Both confirmation transactions build this, and the second compares it with the task stored by
// the first, so equal inputs have to give an equal task.
Result<st::ScheduledTaskCreateInput> build_personal_delegation_task(
    const company::WorkPackInstance& instance, const PersonalDelegationDraft& draft) {
  PersonalDelegationInput input = draft.input;
  NUVRA_TRY(pa::normalize_personal_delegation_input(input));
  NUVRA_TRY(check_iana_timezone(input.timezone));
  st::ScheduledTaskCreateInput spec;
  spec.title = std::string(kDelegationTitle);
  spec.prompt = json::write(bj::object{{"goal", kGoal},
                                       {"accountEmail", input.account_email},
                                       {"threadIds", thread_array(input)},
                                       {"inputMode", input_mode(input)},
                                       {"preference", input.preference}});
  spec.schedule_type = "cron";
  // Expects the time as HH:MM and turns it into minute and hour fields: "07:30" becomes "30 07 * *
  // *", once a day in the input's time zone.
  spec.schedule_value =
      input.daily_time.substr(3, 2) + " " + input.daily_time.substr(0, 2) + " * * *";
  spec.timezone = input.timezone;
  spec.backend = "nuvra_local";
  // Starts without the activation marker, which is how a new task is recognised as not yet
  // confirmed.
  spec.backend_config_json = bj::object{};
  spec.target_kind = "work_pack_instance";
  spec.target_ref = instance.id;
  spec.project_id = instance.project_id;
  spec.company_id = instance.company_id;
  spec.execution_payload_json = bj::object{{"roleId", input.role_id}};
  return spec;
}

// Inserts the task or accepts the one already there; the returned flag is true for the latter. An
// existing task is accepted only if it still matches the spec, and it isn't overwritten: a
// difference is a conflict.
Result<std::pair<st::ScheduledTask, bool>> ensure_prepared_work_pack_task(
    Connection& c, std::string_view task_id, const st::ScheduledTaskCreateInput& spec) {
  // Between the lookup and the insert no one else may add the same id, so both have to sit in the
  // caller's transaction.
  if (!c.in_transaction()) return fail("prepared_work_pack_task_transaction_required");
  if (task_id.empty() || trim(task_id) != task_id) {
    return fail("prepared_work_pack_task_invalid_identity");
  }
  NUVRA_TRY_LET(std::string kind,
                st::normalize_scheduled_task_target_kind(spec.target_kind.value_or("chat")));
  NUVRA_TRY_LET(std::string backend,
                st::normalize_scheduled_task_backend(spec.backend.value_or("nuvra_local")));
  if (kind != "work_pack_instance" || backend != "nuvra_local") {
    return fail("prepared_work_pack_task_invalid_identity");
  }
  if (spec.timezone) NUVRA_TRY(check_iana_timezone(*spec.timezone));
  // Counting separates a task that doesn't exist from a lookup that failed; a failed lookup must
  // not lead to an insert.
  auto probe = c.prepare("SELECT COUNT(*) FROM scheduled_tasks WHERE id=?1");
  if (!probe || !probe->bind_text(1, task_id)) return fail("prepared_work_pack_task_lookup_failed");
  auto step = probe->step();
  if (!step || *step != storage::StepResult::kRow) {
    return fail("prepared_work_pack_task_lookup_failed");
  }
  if (probe->column_int64(0) == 0) {
    // Created paused, so the schedule can't fire before the role is assigned and activation has
    // turned it on.
    NUVRA_TRY_LET(st::ScheduledTask task, st::insert_scheduled_task(c, spec, task_id, "paused"));
    return std::pair{std::move(task), false};
  }
  auto found = st::find_scheduled_task_by_id(c, task_id);
  if (!found) return fail("prepared_work_pack_task_lookup_failed");
  const st::ScheduledTask& t = *found;
  const bj::value empty = bj::object{};
  // Text fields are compared with the trimmed spec, so outer blanks there don't count as a change.
  // The activation marker is left out on both sides, and either status will do, so an activated or
  // paused task still passes as the same one.
  const bool same =
      !t.archived_at && (t.status == "active" || t.status == "paused") &&
      t.title == trim(spec.title) && t.description == spec.description &&
      t.prompt == trim(spec.prompt) && t.schedule_type == trim(spec.schedule_type) &&
      t.schedule_value == trim(spec.schedule_value) && t.timezone == spec.timezone &&
      t.backend == "nuvra_local" && t.target_kind == "work_pack_instance" &&
      t.target_ref == spec.target_ref && t.project_id == spec.project_id &&
      t.company_id == spec.company_id &&
      t.execution_payload_json == spec.execution_payload_json.value_or(empty) &&
      strip_personal_delegation_activation(t.backend_config_json) ==
          strip_personal_delegation_activation(spec.backend_config_json.value_or(empty));
  if (!same) return fail(kTaskConflict);
  return std::pair{*found, true};
}

Result<PersonalDelegationStatus> project_personal_delegation_status(
    const company::WorkPackInstance& instance, const st::ScheduledTask& task, bool reused) {
  // A task redirected to another instance, project or company is refused, so its state isn't
  // reported as this delegation's. pause_personal_delegation makes its first call for this check
  // alone.
  if (task.target_kind != "work_pack_instance" || task.target_ref != instance.id ||
      task.project_id != instance.project_id || task.company_id != instance.company_id) {
    return fail("personal_delegation_schedule_changed");
  }
  PersonalDelegationStatus s;
  s.instance_id = instance.id;
  s.project_id = instance.project_id;
  s.role_id = instance.role_id;
  s.scheduled_task_id = task.id;
  // Without a marker the task reads as "preparing" whatever its own status. Enabled needs both: a
  // marker with an active task gives true, a marker with a paused task gives false.
  const bool marked = has_activation(task);
  s.enabled = marked && task.status == "active";
  s.status = marked ? task.status : "preparing";
  if (const bj::value* input =
          snapshot_member(instance.runtime_snapshot, "personalDelegation", "input")) {
    if (auto parsed = from_json_value<PersonalDelegationInput>(*input)) s.input = *parsed;
  }
  s.reused = reused;
  s.next_run_at = task.next_run_at;
  return s;
}

namespace {

// What the first transaction committed, handed on to the assignment step. reused tells whether the
// instance row existed before this confirmation.
struct Recorded {
  company::WorkPackInstance instance;
  st::ScheduledTask task;
  bool reused = false;
};

// Allowed are a marker of "confirmed" or "paused" with either task status, or no marker with a
// paused task. An active task without a marker is refused, since activation writes the marker
// before it starts the task.
Status check_activation_state(const st::ScheduledTask& task) {
  if (const bj::value* marker = activation_marker(task)) {
    if (*marker != "confirmed" && *marker != "paused") return fail(kActivationChanged);
  } else if (task.status != "paused") {
    return fail(kActivationChanged);
  }
  return ok();
}

// Writes the instance if its id is new and in either case reads the row back to compare. The
// result is true when the row was there before. Selected capabilities aren't compared here; the
// full check that follows in record_personal_delegation covers them.
Result<bool> insert_personal_delegation_instance(Connection& c, std::string_view id,
                                                 const DelegationScope& scope,
                                                 const PersonalDelegationInput& input,
                                                 const bj::value& work_pack,
                                                 const bj::value& snapshot) {
  const std::string now = now_rfc3339();
  const std::string pack = json::write(work_pack);
  const std::string snap = json::write(snapshot);
  // The row starts as 'blocked', while check_personal_delegation_assignment later wants
  // 'assigned'. A conflict on the id is passed over silently, so changes() and the comparison
  // below have to tell what happened.
  auto ins = c.prepare(
      "INSERT INTO work_pack_instances (id, schema_version, tenant_id, company_id, project_id, "
      "role_id, work_pack_id, title, status, work_pack_json, selected_capability_ids_json, "
      "runtime_snapshot_json, created_by, updated_by, created_at, updated_at) VALUES (?1, 1, ?2, "
      "?3, ?4, ?5, ?6, ?7, 'blocked', ?8, ?9, ?10, ?11, ?11, ?12, ?12) ON CONFLICT(id) DO "
      "NOTHING");
  if (!ins) return fail(kPersistenceFailed);
  const bool bound =
      ins->bind_text(1, id) && ins->bind_text(2, scope.tenant_id) &&
      (scope.company_id ? ins->bind_text(3, *scope.company_id) : ins->bind_null(3)) &&
      ins->bind_text(4, input.project_id) && ins->bind_text(5, input.role_id) &&
      ins->bind_text(6, kDelegationWorkPackId) && ins->bind_text(7, kDelegationTitle) &&
      ins->bind_text(8, pack) && ins->bind_text(9, json::write(bj::value(capability_ids()))) &&
      ins->bind_text(10, snap) && ins->bind_text(11, scope.owner_user_id) &&
      ins->bind_text(12, now);
  if (!bound || !ins->run()) return fail(kPersistenceFailed);
  // Has to be read before another write on this connection, which would replace the count.
  const bool inserted = c.changes() > 0;
  // The JSON columns are compared as text, so equality rests on json::write giving the same text
  // for the same value.
  auto q = c.prepare(
      "SELECT tenant_id = ?2 AND company_id IS ?3 AND project_id = ?4 AND role_id = ?5 AND "
      "work_pack_id = ?6 AND work_pack_json = ?7 AND runtime_snapshot_json = ?8 AND "
      "created_by = ?9, status, archived_at IS NOT NULL FROM work_pack_instances WHERE id = ?1");
  if (!q) return fail(kPersistenceFailed);
  const bool qb = q->bind_text(1, id) && q->bind_text(2, scope.tenant_id) &&
                  (scope.company_id ? q->bind_text(3, *scope.company_id) : q->bind_null(3)) &&
                  q->bind_text(4, input.project_id) && q->bind_text(5, input.role_id) &&
                  q->bind_text(6, kDelegationWorkPackId) && q->bind_text(7, pack) &&
                  q->bind_text(8, snap) && q->bind_text(9, scope.owner_user_id);
  if (!qb) return fail(kPersistenceFailed);
  auto step = q->step();
  if (!step || *step != storage::StepResult::kRow) return fail(kPersistenceFailed);
  // The same id with other content, such as another preference or daily time, is a different
  // request and isn't merged into the stored one.
  if (q->column_int64(0) != 1) return fail("personal_delegation_request_conflict");
  if (q->column_int64(2) != 0 || q->column_text(1) == "archived") {
    return fail(pa::kDelegationReprepare);
  }
  return !inserted;
}

bool valid_request_id(std::string_view id) {
  // Between 1 and 128 characters, ASCII letters, digits, '_', '-' and ':' only; "req:1" passes,
  // "req 1" doesn't.
  if (id.empty() || id.size() > 128) return false;
  for (char ch : id) {
    const bool alnum =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && ch != '_' && ch != '-' && ch != ':') return false;
  }
  return true;
}

// First half of a confirmation, in one transaction: check the draft, write or find the instance,
// check it again as stored, write or find the task. A return before the commit leaves neither
// write in place, so no instance is recorded without its task.
Result<Recorded> record_personal_delegation(const PersonalDelegationDraft& draft,
                                            std::string_view request_id) {
  NUVRA_TRY(storage::guard_read_only_write("personal_delegation.confirm"));
  // The token is verified before the draft's fields are used, because the draft has been in the
  // caller's hands since it was signed.
  NUVRA_TRY(pa::verify_personal_delegation_token(draft));
  if (!valid_request_id(request_id)) return fail("personal_delegation_request_id_required");
  refresh_connection_projections();
  auto opened = storage::open_app_database();
  if (!opened) return fail(kPersistenceFailed);
  Connection& c = *opened;
  // The write lock is taken at the start, so another writer can't change the rows between the
  // checks and the insert.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(kPersistenceFailed);
  NUVRA_TRY_LET(Recomputed first, recompute(c, draft.input));
  NUVRA_TRY(check_iana_timezone(draft.input.timezone));
  NUVRA_TRY(pa::check_personal_delegation_draft(draft, now_seconds(), first.actor,
                                                first.method.digest, first.connections));
  const std::string key = request_key(first.scope, draft.input.role_id);
  const std::string id = instance_id_of(key);
  NUVRA_TRY_LET(bool reused, insert_personal_delegation_instance(
                                 c, id, first.scope, draft.input, first.method.work_pack,
                                 build_personal_delegation_snapshot(draft, key)));
  NUVRA_TRY(resolve_personal_delegation_scope(c, draft.input.project_id, draft.input.role_id));
  // Resolved a second time because routes come from hooks and not from this transaction's
  // connection, so they may have moved since the first look. A difference asks for a new
  // preparation.
  NUVRA_TRY_LET(bj::value again, resolve_personal_delegation_connections(c, draft.input));
  if (again != first.connections) return fail(pa::kDelegationReprepare);
  NUVRA_TRY_LET(company::WorkPackInstance instance, company::get_work_pack_instance_in_tx(c, id));
  // Judges the row as read back, not the values just written, and so also covers a reused row.
  NUVRA_TRY(check_prepared_personal_delegation(c, instance, std::nullopt));
  NUVRA_TRY_LET(st::ScheduledTaskCreateInput spec, build_personal_delegation_task(instance, draft));
  NUVRA_TRY_LET(auto task, ensure_prepared_work_pack_task(c, "schedule-" + id, spec));
  NUVRA_TRY(check_activation_state(task.first));
  if (!tx->commit()) return fail(kPersistenceFailed);
  return Recorded{std::move(instance), std::move(task.first), reused};
}

// Second half of a confirmation. The assignment ran between the two transactions, so the first
// one's findings aren't relied on: instance, draft, connections and task are checked again under a
// new lock before the schedule is switched on.
Result<PersonalDelegationStatus> activate_personal_delegation(const PersonalDelegationDraft& draft,
                                                              std::string_view instance_id,
                                                              bool reused) {
  refresh_connection_projections();
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(kPersistenceFailed);
  NUVRA_TRY_LET(company::WorkPackInstance instance,
                load_personal_delegation_instance(c, instance_id));
  NUVRA_TRY(check_prepared_personal_delegation(c, instance, std::nullopt));
  const std::string actor = "user:" + instance.created_by;
  NUVRA_TRY_LET(DelegationMethod method, load_personal_delegation_method());
  NUVRA_TRY_LET(bj::value connections, resolve_personal_delegation_connections(c, draft.input));
  NUVRA_TRY(
      pa::check_personal_delegation_draft(draft, now_seconds(), actor, method.digest, connections));
  const std::string task_id = "schedule-" + std::string(instance_id);
  NUVRA_TRY_LET(st::ScheduledTaskCreateInput spec, build_personal_delegation_task(instance, draft));
  NUVRA_TRY_LET(auto task, ensure_prepared_work_pack_task(c, task_id, spec));
  NUVRA_TRY(check_activation_state(task.first));
  // Confirmed or paused before: the status as it stands, nothing written.
  if (has_activation(task.first))
    return project_personal_delegation_status(instance, task.first, true);
  NUVRA_TRY(check_personal_delegation_assignment(c, instance));
  // Marker and status change in this one transaction; a failure at either leaves the task paused
  // and unmarked, ready for another confirmation.
  NUVRA_TRY(set_activation(c, task_id, "confirmed"));
  NUVRA_TRY(st::set_scheduled_task_status(c, task_id, true));
  // Read again because the task in hand predates both writes and would still report "preparing".
  NUVRA_TRY_LET(st::ScheduledTask updated, st::get_scheduled_task(c, task_id));
  NUVRA_TRY_LET(PersonalDelegationStatus status,
                project_personal_delegation_status(instance, updated, reused));
  if (!tx->commit()) return fail(kPersistenceFailed);
  return status;
}

// One lock for the whole process, created on first use. Other processes are kept apart only by the
// database transactions.
std::mutex& confirmation_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

Result<PersonalDelegationStatus> confirm_personal_delegation(PersonalDelegationDraft draft,
                                                             std::string request_id) {
  // Held across recording, assignment and activation, since the middle step lies outside both
  // transactions and two confirmations could otherwise interleave there.
  std::lock_guard hold(confirmation_lock());
  NUVRA_TRY_LET(Recorded recorded, record_personal_delegation(draft, request_id));
  // A repeat of a finished confirmation ends here without assigning again. A paused delegation
  // also stays paused: confirming doesn't resume it.
  if (has_activation(recorded.task)) {
    return project_personal_delegation_status(recorded.instance, recorded.task, true);
  }
  NUVRA_TRY_LET(wf::WorkflowDefinitionDraft workflow,
                build_personal_delegation_workflow(recorded.instance.id));
  opc_templates::OpcWorkPackInstanceAssignToRoleCommandInput assign;
  assign.instance_id = recorded.instance.id;
  assign.role_id = draft.input.role_id;
  assign.project_id = draft.input.project_id;
  assign.workflow_draft = std::move(workflow);
  assign.selected_capability_ids = delegated_capability_ids();
  assign.runtime_snapshot = recorded.instance.runtime_snapshot;
  // A failure leaves the recorded instance and its paused task in place. The task still has no
  // marker, so a later confirmation with a valid draft finds both by id and tries the assignment
  // again.
  NUVRA_TRY(opc_templates::assign_work_pack_instance_to_role(assign));
  return activate_personal_delegation(draft, recorded.instance.id, recorded.reused);
}

Result<PersonalDelegationStatus> read_personal_delegation_status(std::string_view instance_id) {
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  NUVRA_TRY_LET(company::WorkPackInstance instance,
                load_personal_delegation_instance(c, instance_id));
  NUVRA_TRY_LET(st::ScheduledTask task, st::get_scheduled_task(c, "schedule-" + instance.id));
  return project_personal_delegation_status(instance, task, true);
}

Result<std::optional<PersonalDelegationStatus>> find_personal_delegation(
    Connection& c, std::string_view project_id, std::string_view role_id) {
  NUVRA_TRY_LET(DelegationScope scope, resolve_personal_delegation_scope(c, project_id, role_id));
  const std::string id = instance_id_of(request_key(scope, role_id));
  {
    // Tells an absent delegation, which gives an empty optional, from a failed read. Past this
    // point a missing task or a refused instance is an error.
    auto s = c.prepare("SELECT id FROM work_pack_instances WHERE id=?1");
    if (!s || !s->bind_text(1, id)) return fail(kPersistenceFailed);
    auto step = s->step();
    if (!step) return fail(kPersistenceFailed);
    if (*step != storage::StepResult::kRow) return std::optional<PersonalDelegationStatus>();
  }
  NUVRA_TRY_LET(company::WorkPackInstance instance, load_personal_delegation_instance(c, id));
  NUVRA_TRY_LET(st::ScheduledTask task, st::get_scheduled_task(c, "schedule-" + instance.id));
  NUVRA_TRY_LET(PersonalDelegationStatus status,
                project_personal_delegation_status(instance, task, true));
  return std::optional<PersonalDelegationStatus>(std::move(status));
}

// Needs no draft and resolves no connection, so a schedule can be stopped after its connection has
// changed.
Result<PersonalDelegationStatus> pause_personal_delegation(std::string_view instance_id) {
  NUVRA_TRY(storage::guard_read_only_write("personal_delegation.pause"));
  NUVRA_TRY_LET(Connection c, storage::open_app_database());
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(kPersistenceFailed);
  NUVRA_TRY_LET(company::WorkPackInstance instance,
                load_personal_delegation_instance(c, instance_id));
  const std::string task_id = "schedule-" + instance.id;
  NUVRA_TRY_LET(st::ScheduledTask task, st::get_scheduled_task(c, task_id));
  NUVRA_TRY(project_personal_delegation_status(instance, task, true));
  // Writes the marker too, not just the status: it makes a later confirmation return the paused
  // state instead of switching the task on again.
  NUVRA_TRY(set_activation(c, task_id, "paused"));
  NUVRA_TRY_LET(st::ScheduledTask paused, st::set_scheduled_task_status(c, task_id, false));
  NUVRA_TRY_LET(PersonalDelegationStatus status,
                project_personal_delegation_status(instance, paused, true));
  if (!tx->commit()) return fail(kPersistenceFailed);
  return status;
}

// Answers for a stored workflow whether it belongs to an intact delegation. Each failure, from a
// foreign id to a database that won't open, gives false, so callers see one kind of no.
bool is_prepared_personal_delegation_workflow(const wf::WorkflowDefinition& definition) {
  constexpr std::string_view kPrefix = "workflow-personal-delegation-";
  const std::string_view id = definition.id;
  if (id.size() <= kPrefix.size() || !id.starts_with(kPrefix)) return false;
  // Cuts only "workflow-", 9 characters: "workflow-personal-delegation-ab12" gives the instance id
  // "personal-delegation-ab12".
  const std::string instance_id(id.substr(std::string_view("workflow-").size()));
  auto draft = from_json_value<wf::WorkflowDefinitionDraft>(to_json_value(definition));
  if (!draft) return false;
  auto c = storage::open_app_database();
  if (!c) return false;
  auto instance = company::read_work_pack_instance(*c, instance_id);
  return instance && check_prepared_personal_delegation(*c, *instance, *draft).has_value();
}

void install_personal_delegation_checks() {
  // Hands the checks to the template and workflow code as function pointers, so it has to run
  // before those parts need the answer.
  opc_templates::install_prepared_personal_delegation_check(&check_prepared_personal_delegation);
  wf::install_prepared_delegation_workflow_check(&is_prepared_personal_delegation_workflow);
}

Status register_personal_delegation_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  // The quoted argument names are part of the command's interface and have to match what callers
  // send. The first failed registration ends the function, leaving later commands unregistered.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_delegation_prepare", "personal_delegation_prepare",
      [](PersonalDelegationInput input) { return prepare_personal_delegation(std::move(input)); },
      json_arg<PersonalDelegationInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_delegation_confirm", "personal_delegation_confirm",
      [](PersonalDelegationDraft draft, std::string request_id) {
        return confirm_personal_delegation(std::move(draft), std::move(request_id));
      },
      json_arg<PersonalDelegationDraft>("draft"), json_arg<std::string>("requestId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_delegation_status", "personal_delegation_status",
      [](std::string id) { return read_personal_delegation_status(id); },
      json_arg<std::string>("instanceId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "personal_delegation_pause", "personal_delegation_pause",
      [](std::string id) { return pause_personal_delegation(id); },
      json_arg<std::string>("instanceId")));
  return ok();
}

}  // namespace nuvra::commands::personal_agents
