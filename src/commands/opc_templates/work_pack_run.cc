/*
 * Starts a run of an assigned instance and links the records that belong to it: the run, its inbox
 * task, its execution and the workflow run. The checks come first, then a guarded section prepares
 * the task and the run, then the execution is ensured, and only then is the workflow enqueued
 * beneath it. A scheduled start derives its ids from its owner, so another attempt finds the
 * earlier run and either replays it or carries on with it; a manual start gets fresh ids. When
 * enqueuing fails, instance, task and run are each marked as far as possible before the error is
 * returned. Listing an instance's runs is a separate, read-only path.
 */
#include "commands/opc_templates/work_pack_run.h"

#include <algorithm>

#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_inbox_handoff.h"
#include "commands/opc_templates/work_pack_instances.h"
#include "commands/opc_templates/work_pack_readiness.h"
#include "commands/opc_templates/work_pack_run_guards.h"
#include "domain/company/company_service.h"
#include "domain/company/execution_policies.h"
#include "domain/company/work_pack_execution.h"
#include "domain/execution_ledger/domain_projection.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/owner_lifecycle.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/inbox/inbox_store.h"
#include "domain/workflow/run_records.h"
#include "domain/workflow/run_start.h"
#include "domain/workflow/workflow_run_service.h"
#include "domain/workflow/workflow_runner.h"
#include "domain/workflow/workflow_services.h"
#include "invoke/args.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage/read_snapshot.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;
namespace el = domain::execution_ledger;
namespace inbox = domain::inbox;
namespace wf = domain::workflow;

// Written when an execution is registered, handed on with the workflow's owner binding, and
// compared whenever the link is checked. Executions stored under another value would no longer
// pass that check.
constexpr std::string_view kOwnerKind = "work_pack_instance_run";
// The members a body may set for a single run. A key listed here is laid over the runtime snapshot
// and also makes the body count as the run's whole intake.
constexpr std::string_view kIntakeKeys[] = {"intake", "intakeReferences", "previousBrief",
                                            "browserActionRecipeOverrides"};

// One key is enough, and its value does not matter: a null under "intake" counts as well.
bool holds_intake_key(const bj::object& o) {
  return std::ranges::any_of(kIntakeKeys, [&](std::string_view k) { return o.contains(k); });
}

// Text that is not JSON is no error; the caller then treats it as plain text. Valid JSON need not
// be an object either, which is why each user of the result tests for one.
std::optional<bj::value> parse_body(std::string_view trimmed) {
  auto parsed = json::parse(trimmed);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Lays the body's intake keys over a copy of the instance's snapshot; other members of the body
// stay out. With {"intake": 1, "x": 2} on the instance and {"intake": 5, "y": 3} in the body, the
// result is {"intake": 5, "x": 2}.
bj::object run_runtime_snapshot(const company::WorkPackInstance& instance,
                                const std::optional<bj::value>& parsed) {
  bj::object snapshot =
      instance.runtime_snapshot.is_object() ? instance.runtime_snapshot.as_object() : bj::object();
  if (parsed && parsed->is_object()) {
    for (std::string_view key : kIntakeKeys) {
      if (const bj::value* v = parsed->as_object().if_contains(key)) snapshot[key] = *v;
    }
  }
  return snapshot;
}

// With no intake key in it, a body of {"topic": "a"} gives way to an intake kept by the instance
// and is used only when there is none. Plain text without a kept intake gives null.
bj::value intake_value(const std::optional<bj::value>& parsed, const bj::object& snapshot) {
  const bool body_object = parsed && parsed->is_object();
  // A body that names an intake key is the whole intake of this run; any other body only
  // stands in when the instance keeps no intake of its own.
  if (body_object && holds_intake_key(parsed->as_object())) return *parsed;
  // Can only be the instance's own intake, because a body that brings one has already returned
  // above.
  if (const bj::value* intake = snapshot.if_contains("intake")) return *intake;
  if (body_object) return *parsed;
  return nullptr;
}

// Keeps the member in the workflow input as null when there is no value, instead of leaving it
// out.
bj::value optional_text(const std::optional<std::string>& s) {
  return s ? bj::value(*s) : bj::value(nullptr);
}

// The revision a start names as its source, when the store knows it.
Result<std::optional<std::string>> checked_source_revision(
    const company::WorkPackInstance& instance) {
  // A missing, blank or unknown revision does not stop the run, which then goes on without a
  // source. Only a failed look-up does.
  if (!instance.runtime_snapshot.is_object()) return std::nullopt;
  const bj::value* v = instance.runtime_snapshot.as_object().if_contains("sourceReusableRevisionId");
  if (v == nullptr || !v->is_string() || is_blank(v->as_string())) return std::nullopt;
  // The trimmed id is the one looked up and the one returned.
  const std::string id(trim(v->as_string()));
  auto found = company::reusable_work_pack_revision_exists(id);
  if (!found) return fail(found.error());
  if (!*found) {
    NUVRA_LOG_WARN(kWorkPackRunGuardsLog,
                   "[WorkPack] run ignores unknown reusable revision source for {}", instance.id);
    return std::nullopt;
  }
  return id;
}

// Opens a connection of its own, so what it reads is not part of a snapshot the caller may hold.
Result<std::optional<el::ExecutionRunRecord>> load_execution(std::string_view id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return el::load_execution_run(c, id);
}

// Created and queued are one state to a Work Pack run that has not been claimed yet.
bool same_owner_state(el::ExecutionRunState stored, el::ExecutionRunState wanted) {
  // Both sides are folded before the comparison, so the order of created and queued does not
  // matter, while any other difference in state remains one.
  auto fold = [](el::ExecutionRunState s) {
    return s == el::ExecutionRunState::kCreated ? el::ExecutionRunState::kQueued : s;
  };
  return fold(stored) == fold(wanted);
}

// Registers the execution inside one transaction and returns it only after the commit. The scope,
// owner and parent set here are the fields the link check compares, so the two have to change
// together.
Result<el::ExecutionRunRecord> start_execution_owner_link(
    const company::WorkPackInstance& instance, const company::WorkPackInstanceRun& run,
    const std::optional<std::string>& parent, el::ExecutionRunState state) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("start execution owner link transaction: "));
  el::DomainExecutionRegistration registration;
  registration.kind = el::ExecutionRunKind::kWorkPack;
  registration.owner_kind = std::string(kOwnerKind);
  registration.owner_id = run.id;
  registration.scope = {instance.tenant_id, instance.company_id, instance.project_id,
                        instance.role_id, instance.workflow_id};
  // The scheduled execution for a scheduled start, none for a manual one.
  registration.parent_run_id = parent;
  registration.desired_state = state;
  NUVRA_TRY_LET(el::ExecutionRunRecord record, el::register_domain_execution(c, registration));
  if (auto s = tx->commit(); !s) return fail(s.error().with_prefix("commit execution owner link: "));
  return record;
}

// Any single difference gives the same error. The workflow id is compared too, so an execution
// registered for another workflow than the instance now has is refused.
Status check_run_execution(const el::ExecutionRunRecord& e,
                           const company::WorkPackInstance& instance,
                           const company::WorkPackInstanceRun& run,
                           const std::optional<std::string>& owner, el::ExecutionRunState state) {
  // Without an owner, execution "e1" must be its own root and have no parent. Under a scheduled
  // owner "s1" both root and parent must be "s1", which works because the owner is required to be
  // a root itself.
  const bool linked =
      e.kind == el::ExecutionRunKind::kWorkPack && e.owner_kind == kOwnerKind &&
      e.owner_id == run.id && e.tenant_id == std::optional<std::string>(instance.tenant_id) &&
      e.company_id == instance.company_id && e.project_id == instance.project_id &&
      e.role_id == instance.role_id && e.workflow_id == instance.workflow_id &&
      e.root_run_id == (owner ? *owner : e.id) && e.parent_run_id == owner &&
      same_owner_state(e.state, state);
  if (!linked) return fail("Work Pack execution relationship is invalid");
  return ok();
}

// Answers a scheduled start whose workflow run is already stored. It enqueues nothing and changes
// neither task nor instance state, but the chain of executions has to hold before the run is
// returned.
Result<WorkPackRunResult> replay_started_run(const company::WorkPackInstance& instance,
                                             const company::WorkPackInstanceRun& run,
                                             const std::optional<std::string>& owner) {
  NUVRA_TRY_LET(el::ExecutionRunRecord execution,
                ensure_work_pack_run_execution(instance, run, owner));
  // The workflow's execution is looked up by the workflow run's own id, so both go by the same id.
  NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> workflow, load_execution(run.workflow_run_id));
  if (!workflow) return fail("Work Pack Workflow execution missing");
  // The workflow must sit directly below the run's execution and share its root: with owner "s1"
  // and execution "e1", its parent is "e1" and its root "s1".
  if (workflow->kind != el::ExecutionRunKind::kWorkflow ||
      workflow->root_run_id != execution.root_run_id ||
      workflow->parent_run_id != std::optional<std::string>(execution.id)) {
    return fail("Work Pack Workflow execution relationship is invalid");
  }
  return make_work_pack_run_result(instance, run);
}

Result<wf::WorkflowRunRef> enqueue_run(const company::WorkPackInstance& instance,
                                       const std::string& workflow_run_id, const bj::value& input,
                                       const el::ExecutionRunRecord& execution) {
  // An installed engine brings its own node services; without one the current validation services
  // are used, so enqueuing does not depend on an engine being there.
  const wf::WorkflowEngine* engine = wf::installed_workflow_engine();
  const wf::WorkflowValidationServices& services =
      engine ? engine->node_services : wf::current_validation_services();
  wf::WorkflowRunScope scope{instance.company_id, instance.project_id, instance.role_id,
                             "work_pack_instance"};
  // The workflow id is dereferenced untested; the caller has already refused an instance without
  // one. The binding names both the run, as the execution's owner id, and the execution.
  return wf::enqueue_owned_workflow_run(
      services, *instance.workflow_id, workflow_run_id, input, scope,
      wf::WorkflowOwnerBinding{std::string(kOwnerKind), execution.owner_id, execution.id});
}

// Recording the workspace must not undo a start that has already happened, so a failure is logged
// and not returned. A run without a project gets no binding.
void record_run_workspace_binding(const company::WorkPackInstanceRun& run,
                                  const std::optional<std::string>& project_id) {
  if (!project_id || is_blank(*project_id)) return;
  const std::string project(trim(*project_id));
  // Gathers the errors of opening and writing in one status, so that a single warning covers both.
  auto bound = [&]() -> Status {
    el::RunWorkspaceBindingRequest request;
    request.run_id = run.id;
    request.project_id = project;
    request.path = el::default_run_workspace_path(project, run.id);
    request.workspace_kind = el::RunWorkspaceKind::kRunWorktree;
    request.storage_mode = el::RunWorkspaceStorageMode::kNuvraManaged;
    request.cleanup_policy = el::RunWorkspaceCleanupPolicy::kReviewBeforeDelete;
    request.redaction = el::RunWorkspaceRedaction::kMetadataOnly;
    request.created_by = "opc_work_pack_instance_run";
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY(el::ensure_run_workspace_binding(c, request, std::nullopt));
    return ok();
  }();
  if (!bound) {
    NUVRA_LOG_WARN("nuvra::commands::opc_templates",
                   "[RunWorkspaceBinding] failed to record Work Pack run {}: {}", run.id,
                   bound.error().text());
  }
}

}  // namespace

// Repeats four of the run's fields at the top level for the caller. They are copied before the run
// is moved in; after the move they would be read from an emptied value.
WorkPackRunResult make_work_pack_run_result(company::WorkPackInstance instance,
                                            company::WorkPackInstanceRun run) {
  WorkPackRunResult r;
  r.workflow_run_id = run.workflow_run_id;
  r.inbox_task_id = run.inbox_task_id;
  r.deliverable_id = run.deliverable_id;
  r.artifact_manifest = run.artifact_manifest;
  r.instance = std::move(instance);
  r.run = std::move(run);
  return r;
}

// An array is read by position: ["i1", "Title", "Body", "high"] becomes id, title, body and
// priority. With a shorter array the later members are absent, and reading the record decides
// whether that is allowed.
Result<OpcWorkPackInstanceRunCommandInput> read_work_pack_run_input(const bj::value& v) {
  if (!v.is_array()) return from_json_value<OpcWorkPackInstanceRunCommandInput>(v);
  const bj::array& a = v.as_array();
  static constexpr std::string_view kKeys[] = {"id", "title", "body", "priority"};
  // Also keeps the index in the loop below within the four keys.
  if (a.size() > 4) return fail("Work Pack run input takes at most four values");
  bj::object o;
  for (std::size_t i = 0; i < a.size(); ++i) o[kKeys[i]] = a[i];
  return from_json_value<OpcWorkPackInstanceRunCommandInput>(o);
}

// A scheduled start hashes "instance:owner" and keeps 24 hex digits, which both ids share. The
// same instance and owner thus always lead to the same pair, and that is how a further attempt
// finds its run. Without an owner the two ids are made independently and are new on each call.
std::pair<std::string, std::string> derive_work_pack_run_identity(
    std::string_view instance_id, const std::optional<std::string>& scheduled_owner) {
  if (scheduled_owner) {
    const std::string h =
        sha256_hex_of_bytes(std::string(instance_id) + ":" + *scheduled_owner).substr(0, 24);
    return {"work-pack-run-scheduled-" + h, "run_scheduled_" + h};
  }
  return {"work-pack-run-" + new_uuid_v4(), wf::new_workflow_run_id()};
}

// Gives the first active run in list order, or null. The pointer leads into the caller's vector
// and holds only while that is left unchanged.
const company::WorkPackInstanceRun* find_active_work_pack_run(
    const std::vector<company::WorkPackInstanceRun>& runs) {
  for (const company::WorkPackInstanceRun& run : runs) {
    if (std::ranges::find(kWorkPackActiveRunStatuses, run.status) !=
        std::end(kWorkPackActiveRunStatuses)) {
      return &run;
    }
  }
  return nullptr;
}

// Sets the fixed members first and then spreads the body and the intake over the top level, so
// nodes can read their values directly. Where a name occurs more than once, the value written last
// stays.
bj::value build_work_pack_workflow_input(const company::WorkPackInstance& instance,
                                         std::string_view body,
                                         const std::optional<std::string>& source_revision_id) {
  const std::string trimmed(trim(body));
  const std::optional<bj::value> parsed = parse_body(trimmed);
  const bj::object snapshot = run_runtime_snapshot(instance, parsed);
  bj::object input;
  input["task"] = trimmed;
  // A body that parses is passed on as JSON, any other as its trimmed text; "task" holds the text
  // in both cases.
  input["taskInput"] = parsed ? *parsed : bj::value(trimmed);
  input["intake"] = intake_value(parsed, snapshot);
  const bj::value* provenance = instance.runtime_snapshot.is_object()
                                    ? instance.runtime_snapshot.as_object().if_contains(
                                          "builderProvenance")
                                    : nullptr;
  input["builderProvenance"] = provenance ? *provenance : bj::value(nullptr);
  input["runtimeSnapshot"] = snapshot;
  // The import report is removed from a copy, so the instance keeps its own.
  bj::value pack = instance.work_pack;
  if (pack.is_object()) pack.as_object().erase("importReport");
  input["workPackSnapshot"] = std::move(pack);
  bj::array capabilities;
  for (const std::string& id : instance.selected_capability_ids) capabilities.emplace_back(id);
  input["selectedCapabilityIds"] = std::move(capabilities);
  input["sourceReusableRevisionId"] = optional_text(source_revision_id);
  input["browserProvider"] = "nuvra-chrome-extension";
  input["source"] = "work_pack_instance";
  input["workPackInstanceId"] = instance.id;
  input["companyId"] = optional_text(instance.company_id);
  input["projectId"] = optional_text(instance.project_id);
  input["roleId"] = optional_text(instance.role_id);
  input["assignmentId"] = optional_text(instance.agent_assignment_id);

  // Replaces members of the same name, which makes the order of the two calls below matter.
  auto flatten = [&](const bj::object& from) {
    for (const auto& member : from) input[member.key()] = member.value();
  };
  if (parsed && parsed->is_object()) {
    const bj::value* nested = parsed->as_object().if_contains("intake");
    // An object under "intake" is spread in place of the body around it; otherwise the body itself
    // is.
    flatten(nested && nested->is_object() ? nested->as_object() : parsed->as_object());
  }
  if (const bj::value* own = input.if_contains("intake"); own && own->is_object()) {
    // Copied because spreading writes into the very object the intake lives in, and may replace
    // the intake itself. With a body of {"intake": {"topic": "a"}} the intake is first that whole
    // body; spreading it puts {"topic": "a"} in its place, beside the top-level "topic" set by the
    // step before.
    const bj::object copy = own->as_object();
    flatten(copy);
  }
  return input;
}

// Returns the run's execution, making it when the run has none yet. New or found, it passes the
// same link check before it is handed out.
Result<el::ExecutionRunRecord> ensure_work_pack_run_execution(
    const company::WorkPackInstance& instance, const company::WorkPackInstanceRun& run,
    const std::optional<std::string>& owner) {
  if (owner) {
    NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> scheduled, load_execution(*owner));
    if (!scheduled) return fail("Scheduled owner execution missing: {}", *owner);
    // The owner has to be a scheduled task at the top of its tree. The link check relies on this
    // when it expects the owner's id as both root and parent.
    if (scheduled->kind != el::ExecutionRunKind::kScheduledTask ||
        scheduled->owner_kind != "scheduled_task_run" || scheduled->root_run_id != scheduled->id ||
        scheduled->parent_run_id) {
      return fail("Scheduled owner execution relationship is invalid");
    }
  }
  // Follows the caller's copy of the run, which is enough to register a new execution; for an
  // existing one it is replaced further down.
  NUVRA_TRY_LET(el::ExecutionRunState state, el::classify_execution_owner("work_pack", run.status));
  // A run without a link gets its execution here, in the state its status stands for.
  if (!run.execution_run_id) {
    NUVRA_TRY_LET(el::ExecutionRunRecord created,
                  start_execution_owner_link(instance, run, owner, state));
    NUVRA_TRY(check_run_execution(created, instance, run, owner, state));
    return created;
  }
  // The run's lifecycle is compared as it stands beside its execution, both read in one
  // snapshot: the caller's copy may be from before a transition the worker has committed since.
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c));
  NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> linked,
                el::load_execution_run(c, *run.execution_run_id));
  if (!linked) return fail("Work Pack execution parent is missing");
  NUVRA_TRY_LET(storage::Statement row,
                c.prepare("SELECT status FROM work_pack_instance_runs WHERE id = ?1"));
  NUVRA_TRY(row.bind_text(1, run.id));
  NUVRA_TRY_LET(storage::StepResult step, row.step());
  // A run that names an execution but has no row of its own is treated as a broken link.
  if (step != storage::StepResult::kRow) return fail("Work Pack execution relationship is invalid");
  // Replaces the state from the caller's copy. If that copy still says queued while the worker has
  // moved both row and execution on, the old state would make a sound link look wrong.
  NUVRA_TRY_ASSIGN(state, el::classify_execution_owner("work_pack", row.column_text(0)));
  NUVRA_TRY(check_run_execution(*linked, instance, run, owner, state));
  return std::move(*linked);
}

// Everything up to the guarded section only verifies or answers from what is stored, apart from
// noting a readiness block. From there on the order is fixed: the run needs its task, the
// execution needs the run, and the workflow needs the execution.
Result<WorkPackRunResult> run_work_pack_instance(const OpcWorkPackInstanceRunCommandInput& input,
                                                 const std::optional<std::string>& owner) {
  NUVRA_TRY(storage::guard_read_only_write("opc.work_pack.instance.run"));
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());
  const std::string& user = context.owner_user_id;
  NUVRA_TRY_LET(company::WorkPackInstance instance, company::get_work_pack_instance(input.id));
  NUVRA_TRY(check_personal_work_pack_scope(instance.work_pack_id, instance.company_id,
                                           instance.project_id, instance.role_id));
  // Both ids are tested here because they are dereferenced without another test from this point
  // on.
  if (!instance.workflow_id) return fail("Work Pack instance is not assigned to a workflow");
  if (!instance.agent_assignment_id) {
    return fail("Work Pack instance is not assigned to a role workflow");
  }
  {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(company::AgentAssignment assignment,
                  company::get_agent_assignment(c, *instance.agent_assignment_id));
    // The role's assignment has to be live, of the workflow kind, and aimed at the same workflow
    // as the instance; otherwise the run would start something the role is not assigned to.
    if (assignment.status != "active" || assignment.assignment_kind != "workflow") {
      return fail("Work Pack assignment is not an active workflow assignment");
    }
    if (assignment.target_ref != *instance.workflow_id) {
      return fail("Work Pack assignment workflow does not match the instance workflow");
    }
  }
  NUVRA_TRY(check_assigned_definition_unchanged(instance));
  // No overrides are given, so readiness is judged from the instance as stored.
  const WorkPackReadinessReport readiness = evaluate_work_pack_readiness(
      instance, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (readiness.status != "ready") {
    record_work_pack_readiness_block(context.tenant_id, user, instance, readiness);
    return fail("Work Pack is not ready to run: {}", readiness.status);
  }

  const auto [run_id, workflow_run_id] = derive_work_pack_run_identity(instance.id, owner);
  // Only a scheduled start can expect to find something here, since a manual one has just made a
  // new id.
  NUVRA_TRY_LET(std::optional<company::WorkPackInstanceRun> existing,
                company::get_work_pack_run(run_id));
  if (existing) {
    // The ids are derived, so a stored run under this id has to belong to the same instance and
    // workflow run; anything else is refused, not taken over.
    if (existing->instance_id != instance.id || existing->workflow_run_id != workflow_run_id) {
      return fail("Work Pack domain run identity is invalid");
    }
    NUVRA_TRY_LET(auto stored, wf::load_workflow_run(workflow_run_id));
    // With the workflow run stored, the earlier attempt got through and is replayed. With only the
    // run's row there, the start goes on below and completes it.
    if (stored) return replay_started_run(instance, *existing, owner);
  }

  company::WorkPackInstanceRun run;
  inbox::InboxTask task;
  // A blank title counts as none: an instance titled "Weekly report" then gives "Run Weekly
  // report".
  const std::string title =
      input.title && !is_blank(*input.title) ? *input.title : "Run " + instance.title;
  const std::string priority = input.priority.value_or("medium");
  {
    // Held until the run has been started in the store, so that the test for another active run
    // and the start belong together. Starting after the guard is gone would let two calls pass the
    // same test.
    NUVRA_TRY_LET(WorkPackRunStartGuard guard, begin_work_pack_run_start(instance.id));
    {
      NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
      NUVRA_TRY_LET(std::vector<company::WorkPackInstanceRun> runs,
                    company::list_work_pack_runs_for_instance(c, instance.id));
      // A scheduled start that an earlier attempt left queued carries on with that run; only
      // another run stands in its way.
      if (existing) std::erase_if(runs, [&](const auto& r) { return r.id == existing->id; });
      if (const company::WorkPackInstanceRun* active = find_active_work_pack_run(runs)) {
        // The id in the message is the workflow run's, not the one this function derives for the
        // run itself.
        return fail(
            "Work Pack already has an active run ({}); finish or cancel it before starting "
            "another.",
            active->workflow_run_id);
      }
    }
    // A start that is carried on keeps the task it already has, so a further attempt does not put
    // a second one in the inbox.
    if (!existing || !existing->inbox_task_id) {
      inbox::InboxTaskCreate create;
      create.tenant_id = context.tenant_id;
      create.company_id = instance.company_id;
      create.title = title;
      create.body = input.body;
      create.kind = "task";
      create.priority = priority;
      create.source = "work_pack_instance";
      create.source_session_key = instance.id;
      // Bound to the run's id: run "work-pack-run-1" gives "tracking:work-pack-run-1".
      create.source_message_id = "tracking:" + run_id;
      create.acting_user = user;
      NUVRA_TRY_ASSIGN(task, inbox::create_inbox_task(create));
    } else {
      NUVRA_TRY_ASSIGN(task, inbox::get_inbox_task(*existing->inbox_task_id));
    }
    // Applies to a new task and a reused one alike. It sets the assignee, the project and the
    // status, which the creation above leaves out, and brings a reused task up to this call's
    // title and body.
    inbox::InboxTaskUpdate update;
    update.task_id = task.id;
    update.acting_user = user;
    update.title = title;
    update.body = input.body;
    update.kind = "task";
    update.status = "in_progress";
    update.priority = priority;
    update.assignee_role_id = instance.role_id;
    update.project_id = instance.project_id;
    NUVRA_TRY_ASSIGN(task, inbox::update_inbox_task(update));

    company::WorkPackRunStart start;
    start.run_id = run_id;
    start.instance_id = instance.id;
    start.workflow_run_id = workflow_run_id;
    start.status = "queued";
    start.inbox_task_id = task.id;
    // The start itself is asked to refuse a second active run too, in addition to the test on the
    // list above.
    start.refuse_other_active_run = true;
    NUVRA_TRY_LET(company::WorkPackExecutionStart started,
                  company::start_work_pack_execution(start, instance.tenant_id,
                                                     instance.company_id, instance.project_id,
                                                     owner));
    // Taken from the start's answer, so the steps below see the run as it was stored.
    run = std::move(started.run);
  }

  // Must come before the enqueue, which passes the execution's id on as the workflow's owner.
  NUVRA_TRY_LET(el::ExecutionRunRecord execution,
                ensure_work_pack_run_execution(instance, run, owner));
  NUVRA_TRY_LET(std::optional<std::string> revision, checked_source_revision(instance));
  const bj::value workflow_input = build_work_pack_workflow_input(instance, input.body, revision);

  // Begins as a success with the derived id, so a workflow run that is already stored goes
  // straight on to the linking steps.
  Result<std::string> enqueued = workflow_run_id;
  // Asked again right before enqueuing, as this is what keeps the same workflow run from being
  // enqueued twice.
  NUVRA_TRY_LET(auto already, wf::load_workflow_run(workflow_run_id));
  if (!already) {
    auto ref = enqueue_run(instance, workflow_run_id, workflow_input, execution);
    enqueued = ref ? Result<std::string>(ref->run_id) : Result<std::string>(fail(ref.error()));
  }
  if (!enqueued) {
    // One text serves the instance, the task, the run and the returned error.
    const std::string error = enqueued.error().text();
    // The three updates that follow are independent of each other: a failing one is logged, the
    // others are still tried, and the caller gets the reason the start failed.
    company::WorkPackInstanceStateUpdate blocked;
    blocked.instance_id = instance.id;
    blocked.status = "blocked";
    blocked.review = bj::object{{"status", "blocked"}, {"error", error}};
    blocked.acting_user_id = user;
    warn_if_failed("mark instance blocked after start failure",
                   company::update_work_pack_instance_state(blocked));
    inbox::InboxTaskUpdate task_blocked;
    task_blocked.task_id = task.id;
    task_blocked.acting_user = user;
    task_blocked.body = error;
    task_blocked.kind = "task";
    task_blocked.status = "blocked";
    task_blocked.priority = priority;
    task_blocked.assignee_role_id = instance.role_id;
    task_blocked.project_id = instance.project_id;
    warn_if_failed("block Inbox task after start failure",
                   inbox::update_inbox_task(task_blocked));
    // Closes the run as failed and keeps the reason in its summary, beside the task it belongs to.
    company::WorkPackRunSettlement failed;
    failed.run_id = run.id;
    failed.status = "failed";
    failed.inbox_task_id = task.id;
    failed.error_summary = error;
    warn_if_failed("mark run failed after start failure", company::settle_work_pack_run(failed));
    return fail(error);
  }

  // A second update of the task, because the workflow run is confirmed only after enqueuing.
  // Title, body and priority are not set again.
  inbox::InboxTaskUpdate progressing;
  progressing.task_id = task.id;
  progressing.acting_user = user;
  progressing.status = "in_progress";
  progressing.workflow_run_id = *enqueued;
  NUVRA_TRY(inbox::update_inbox_task(progressing));
  // Sets no status and only ties the task to the run, so that this step does not itself claim a
  // new state for it.
  company::WorkPackRunSettlement linked;
  linked.run_id = run.id;
  linked.inbox_task_id = task.id;
  NUVRA_TRY_LET(company::WorkPackInstanceRun settled, company::settle_work_pack_run(linked));
  record_run_workspace_binding(settled, instance.project_id);

  // The instance counts as running as soon as its workflow is enqueued, while its review says
  // "queued" for the workflow run itself.
  company::WorkPackInstanceStateUpdate running;
  running.instance_id = instance.id;
  running.status = "running";
  running.review = bj::object{{"status", "queued"}, {"workflowRunId", *enqueued},
                              {"inboxTaskId", task.id}};
  running.acting_user_id = user;
  NUVRA_TRY_LET(company::WorkPackInstance updated,
                company::update_work_pack_instance_state(running));
  // Returns the instance and the run as their last updates left them, not the copies loaded
  // earlier.
  return make_work_pack_run_result(std::move(updated), std::move(settled));
}

// No limit gives 20; a given one is brought into 1 to 100, so 0 becomes 1 and 500 becomes 100.
std::size_t effective_run_list_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 20;
  return std::clamp<std::uint32_t>(*limit, 1, 100);
}

Result<std::vector<company::WorkPackInstanceRun>> list_work_pack_instance_run_page(
    const OpcWorkPackInstanceRunListCommandInput& input) {
  // Read only for its error: an instance that cannot be loaded fails the call instead of looking
  // like one without runs.
  NUVRA_TRY(company::get_work_pack_instance(input.instance_id));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return company::list_work_pack_runs_for_instance(c, input.instance_id,
                                                   effective_run_list_limit(input.limit));
}

Status register_work_pack_run_command(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "opc_work_pack_instance_run_list", "opc_work_pack_instance_run_list",
      list_work_pack_instance_run_page,
      invoke::json_arg<OpcWorkPackInstanceRunListCommandInput>("input")));
  // Takes the raw JSON value and not a decoded record, because the input may also come as an
  // array, which only read_work_pack_run_input turns into a record.
  return invoke::add_blocking_command(
      table, "opc_work_pack_instance_run", "opc_work_pack_instance_run",
      [](const bj::value& input) -> Result<WorkPackRunResult> {
        Result<OpcWorkPackInstanceRunCommandInput> read = read_work_pack_run_input(input);
        // An ill-typed input is an argument error, named as the frame names one.
        if (!read) {
          return fail(
              invoke::invalid_args("input", "opc_work_pack_instance_run", read.error().text()));
        }
        // Passes no owner, so a start through this command takes the manual path.
        return run_work_pack_instance(*read);
      },
      invoke::record_value_arg<OpcWorkPackInstanceRunCommandInput>("input"));
}

}  // namespace nuvra::commands::opc_templates
