/*
 * Brings a Work Pack run, its instance and its Inbox entries in line with the state of the
 * underlying workflow run. The sync command takes the settlement lock, finds the run and its
 * stored workflow run, and passes both to the central sync, which the background pass also calls.
 * That sync works out a target status, turns a completion without evidence or output into a
 * failure, and then stores the run, the deliverable, the instance and the Inbox changes in that
 * order. Cancelling goes the same way, after the workflow run has been cancelled.
 */
#include "commands/opc_templates/work_pack_sync.h"

#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "commands/connectors/work_pack_guards.h"
#include "commands/opc_templates/command_helpers.h"
#include "commands/opc_templates/run_settlement.h"
#include "commands/opc_templates/work_pack_artifact_manifest.h"
#include "commands/opc_templates/work_pack_delivery.h"
#include "commands/opc_templates/work_pack_inbox_handoff.h"
#include "commands/opc_templates/work_pack_node_checks.h"
#include "commands/workflow/workflow_run_commands.h"
#include "domain/company/company_service.h"
#include "domain/company/work_pack_execution.h"
#include "domain/execution_ledger/claims.h"
#include "domain/inbox/inbox_store.h"
#include "domain/scheduled_tasks/work_pack_settlement.h"
#include "domain/workflow/workflow_run_service.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/state_layout.h"
#include "utils/blocking.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace company = domain::company;
namespace inbox = domain::inbox;
namespace wf = domain::workflow;

constexpr std::string_view kGateBlocked =
    "Work Pack affects an external service, but no verifiable external receipt was found.";
constexpr std::string_view kNoDelivery =
    "Work Pack completed without a nonempty Project Delivery artifact.";

// Turns a missing run into an error, so callers get a run or stop.
Result<company::WorkPackInstanceRun> reread_run(std::string_view id) {
  NUVRA_TRY_LET(std::optional<company::WorkPackInstanceRun> run, company::get_work_pack_run(id));
  if (!run) return fail("Work Pack instance run not found: {}", id);
  return std::move(*run);
}

// Reads the instance only to build an answer; nothing is written on this path.
Result<WorkPackRunResult> unchanged_result(const company::WorkPackInstanceRun& run) {
  NUVRA_TRY_LET(company::WorkPackInstance instance,
                company::get_work_pack_instance(run.instance_id));
  return make_work_pack_run_result(std::move(instance), run);
}

// Taken over from a worker that is gone; refused while it still holds the run.
Result<bool> lease_check(std::string_view run_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can get
  // between the reclaim's checks and its changes.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("Start Work Pack settlement lease check: "));
  auto reclaimed =
      domain::execution_ledger::reclaim_domain_execution(c, "work_pack_instance_run", run_id);
  if (!reclaimed) {
    // The match is on the exact error text. If that wording changes in the ledger, a run that is
    // merely still held would turn from a quiet "not now" into a failed sync.
    if (reclaimed.error().text() == "prior domain execution worker is still alive") return false;
    return fail(reclaimed.error());
  }
  if (auto s = tx->commit(); !s) {
    return fail(s.error().with_prefix("Commit Work Pack settlement lease check: "));
  }
  return true;
}

// Node errors win over the run's own error, in node_runs order, and blank ones are skipped. With
// node errors "" and "timeout" and a run error "failed", the result is "timeout".
std::optional<std::string> first_error(const wf::WorkflowRunDetail& workflow_run) {
  for (const wf::WorkflowRunNode& node : workflow_run.node_runs) {
    if (node.error && !is_blank(*node.error)) return *node.error;
  }
  if (workflow_run.run.error && !is_blank(*workflow_run.run.error)) return workflow_run.run.error;
  return std::nullopt;
}

// Uses the error_code overloads, so a missing or unreadable path gives false instead of throwing.
// Directories and zero-byte files are refused too.
bool nonempty_regular_file(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

// Prefers the artifact named by primaryArtifactId and otherwise takes the last one that has a
// path. With primary "b" and the list a:/x, b without a path, c:/y, the first loop stops at b
// empty-handed and the backward search returns /y.
std::optional<std::string> delivery_source(const bj::object& manifest) {
  std::optional<std::string> path;
  const bj::value* artifacts = manifest.if_contains("artifacts");
  const bj::value* primary = manifest.if_contains("primaryArtifactId");
  if (primary && primary->is_string() && artifacts && artifacts->is_array()) {
    for (const bj::value& a : artifacts->as_array()) {
      const bj::value* id = a.is_object() ? a.as_object().if_contains("artifactId") : nullptr;
      if (id && id->is_string() && id->as_string() == primary->as_string()) {
        path = first_non_blank_text(a, {"absolutePath", "uri", "path"});
        break;
      }
    }
  }
  if (!path && artifacts && artifacts->is_array()) {
    const bj::array& list = artifacts->as_array();
    for (auto it = list.rbegin(); it != list.rend() && !path; ++it) {
      path = first_non_blank_text(*it, {"absolutePath", "uri", "path"});
    }
  }
  // Only the chosen path is tested. If its file is missing or empty, the answer is none, even when
  // another artifact has a usable file.
  if (path && nonempty_regular_file(*path)) return path;
  return std::nullopt;
}

// A run failed by the sync's own checks gets no deliverable, so the manifest must not go on naming
// one.
void fail_manifest(bj::object& manifest, const bj::object& review) {
  manifest["deliveryId"] = nullptr;
  manifest["review"] = review;
}

// The views point at string literals, which live as long as the program. The suffix is appended to
// the instance title; the label only names the step in a warning.
struct Handoff {
  std::string_view kind, status, suffix, body, priority, label;
};

// Statuses without an entry, such as "failed" or "cancelled", create no new Inbox item; they only
// update a task the run already has.
std::optional<Handoff> handoff_for(std::string_view target) {
  if (target == "blocked") {
    return Handoff{
        "task",        "blocked",
        " is blocked", "Work Pack run is blocked and needs action before it can continue.",
        "high",        "blocked Inbox handoff"};
  }
  if (target == "waiting_approval") {
    return Handoff{"review",
                   "waiting_approval",
                   " needs approval",
                   "Work Pack run is waiting for approval in its workflow trace.",
                   "high",
                   "approval Inbox handoff"};
  }
  if (target == "completed") {
    return Handoff{"result",
                   "done",
                   " completed",
                   "Work Pack run completed and delivered artifacts are ready in Preview / "
                   "Project Delivery.",
                   "medium",
                   "completed Inbox handoff"};
  }
  return std::nullopt;
}

}  // namespace

bj::object external_effect_gate(bool required, bool verified) {
  // A pack that needs no external effect counts as verified: (false, false) gives "verified",
  // while (true, false) gives "missing_external_evidence".
  verified = verified || !required;
  return bj::object{
      {"required", required},
      {"verified", verified},
      {"status", verified ? "verified" : "missing_external_evidence"},
      {"reasonCode", verified ? "external_effect_verified" : "external_effect_receipt_missing"},
      {"summary", verified ? "External action evidence is verified or not required."
                           : "This Work Pack affects an external service, but no verifiable "
                             "external receipt was found."},
      {"redaction", bj::object{{"rawExternalPayloadIncluded", false}, {"secretIncluded", false}}}};
}

Result<bool> has_authoritative_external_effect_receipt(std::string_view workflow_run_id) {
  // The lambda collects the early returns of the try macros, so each database error gets the same
  // prefix below.
  auto checked = [&]() -> Result<bool> {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    // A receipt counts when its step succeeded, it has a nonblank external reference and it is not
    // marked as a retry-safe read. A reference starting with "connector_action_invocation:" (28
    // characters) must also lead to a matching invocation, whose id starts at character 29:
    // "connector_action_invocation:abc" looks up "abc". That invocation must have succeeded for
    // the same run, action and node, been called by a workflow, and be recorded as a write.
    NUVRA_TRY_LET(
        storage::Statement st,
        c.prepare(
            "SELECT EXISTS (SELECT 1 FROM execution_receipts r WHERE r.run_id = ?1 AND "
            "r.step_key IS NOT NULL AND r.status = 'succeeded' AND r.external_ref IS NOT NULL "
            "AND TRIM(r.external_ref) != '' AND COALESCE(json_extract(r.payload_json, "
            "'$.retrySafeRead'), 0) != 1 AND (substr(r.external_ref, 1, 28) != "
            "'connector_action_invocation:' OR EXISTS (SELECT 1 FROM connector_action_invocations "
            "i WHERE i.id = substr(r.external_ref, 29) AND i.run_id = r.run_id AND i.status = "
            "'succeeded' AND i.caller_kind = 'workflow' AND i.action_id = "
            "json_extract(r.payload_json, '$.externalAction.actionId') AND "
            "COALESCE(json_extract(r.payload_json, '$.externalAction.writeOperation'), 0) = 1 AND "
            "json_extract(i.bounded_result_json, '$.detailJson.actionRunner.nodeId') = "
            "r.step_key)))"));
    NUVRA_TRY(st.bind_text(1, workflow_run_id));
    // SELECT EXISTS yields exactly one row, so the column can be read without testing for an empty
    // result.
    NUVRA_TRY(st.step());
    return st.column_int64(0) != 0;
  }();
  if (!checked)
    return fail(checked.error().with_prefix("inspect authoritative external effect receipt: "));
  return checked;
}

Result<WorkPackRunResult> sync_work_pack_run(std::string_view tenant_id, std::string_view user_id,
                                             const company::WorkPackInstanceRun& given,
                                             const wf::WorkflowRunDetail& workflow_run) {
  // The caller's copy may be old, and the settlement pass fills in only the id and updated_at, so
  // the rest must come from the store.
  NUVRA_TRY_LET(company::WorkPackInstanceRun run, reread_run(given.id));
  std::string target = map_workflow_status_to_run_status(workflow_run.run.status);
  const bool ended =
      run.status == "failed" || run.status == "completed" || run.status == "cancelled";
  // An ended run that changed since the caller read it was settled by someone else, and that
  // outcome stands. With an unchanged updated_at, an ended run goes through the sync again.
  if (run.updated_at != given.updated_at && ended) return unchanged_result(run);
  // The lease matters only when the run is about to leave "running". If its worker is still alive,
  // the run is returned as it is and a later sync can settle it.
  if (run.status == "running" && target != "running") {
    NUVRA_TRY_LET(bool ours, lease_check(run.id));
    if (!ours) return unchanged_result(run);
  }
  NUVRA_TRY_LET(company::WorkPackInstance instance,
                company::get_work_pack_instance(run.instance_id));
  // The workflow run in hand is the stored one: its snapshot is read from it, not loaded again.
  instance.work_pack = connectors::work_pack_run_snapshot(instance.work_pack, workflow_run.run);
  // The manifest is built before the deliverable exists, so a completing run "r1" gets the
  // provisional id "work-pack-deliverable:r1". The recorded id replaces it further down.
  const std::optional<std::string> preliminary =
      target == "completed" ? std::optional<std::string>("work-pack-deliverable:" + run.id)
                            : run.deliverable_id;
  bj::object review = build_run_review(run.review_json, target);
  bj::object manifest = build_work_pack_artifact_manifest(instance, run, workflow_run, preliminary,
                                                          bj::value(review));

  const bool required = declares_external_effect(instance.work_pack);
  bool verified = !required;
  if (required) {
    auto receipt = has_authoritative_external_effect_receipt(run.workflow_run_id);
    // A failed lookup counts as no receipt, so a database error here makes a completing run fail
    // the gate instead of passing it.
    verified = receipt && *receipt;
  }
  const bj::object gate = external_effect_gate(required, verified);
  // Only a completion can be blocked. Runs in other states still carry the gate in their manifest,
  // for information.
  const bool blocked = target == "completed" && required && !verified;
  manifest["externalEffectGate"] = gate;

  std::optional<std::string> error_summary;
  // Queued, running and completed targets carry no error. For the others, a fresh workflow error
  // replaces the summary already on the run, which is kept when there is none.
  if (target != "queued" && target != "running" && target != "completed") {
    error_summary = first_error(workflow_run);
    if (!error_summary) error_summary = run.error_summary;
  }
  // This must come before the delivery check. With the target already "failed", that check is
  // skipped and cannot overwrite the gate's reason with "delivery_source_missing".
  if (blocked) {
    target = "failed";
    error_summary = std::string(kGateBlocked);
    review = bj::object{{"status", "failed"},
                        {"reasonCode", "external_effect_receipt_missing"},
                        {"externalEffectGate", gate}};
    fail_manifest(manifest, review);
  }
  const std::optional<std::string> source = delivery_source(manifest);
  if (target == "completed" && !source) {
    target = "failed";
    error_summary = std::string(kNoDelivery);
    review = bj::object{{"status", "failed"}, {"reasonCode", "delivery_source_missing"}};
    fail_manifest(manifest, review);
  }
  bj::value manifest_value = std::move(manifest);
  std::optional<std::string> delivery_path = source;
  // An instance without a project skips the workspace copy, and delivery_path stays at the source
  // artifact.
  if (target == "completed" && instance.project_id) {
    NUVRA_TRY_LET(company::Project project, company::get_active_project(*instance.project_id));
    if (!project.workspace_root || is_blank(*project.workspace_root)) {
      // Returns before either settlement is written, so the run is not shown as completed when its
      // delivery has nowhere to go.
      return fail("Work Pack project workspace is missing");
    }
    NUVRA_TRY_LET(std::optional<std::string> primary,
                  write_work_pack_project_delivery(*project.workspace_root, run, manifest_value));
    if (primary) delivery_path = primary;
  }

  company::WorkPackRunSettlement first;
  first.run_id = run.id;
  // Completion takes two steps. A "running" run is first stored as "running" with its manifest,
  // and becomes "completed" only once the deliverable is recorded, so an error in between leaves
  // no completed run without one. A run that is already "completed" keeps that status and does not
  // step back.
  first.status = target == "completed" && run.status != "completed" ? "running" : target;
  first.inbox_task_id = run.inbox_task_id;
  first.deliverable_id = run.deliverable_id;
  first.error_summary = error_summary;
  first.artifact_manifest = manifest_value;
  first.review = bj::value(review);
  NUVRA_TRY_LET(company::WorkPackInstanceRun settled, company::settle_work_pack_run(first));
  if (target == "completed") {
    NUVRA_TRY_LET(std::string deliverable,
                  record_work_pack_deliverable(tenant_id, user_id, instance, settled,
                                               manifest_value, delivery_path));
    // Swaps the provisional id for the recorded one before the manifest is stored again, here and
    // on the instance.
    manifest_value.as_object()["deliveryId"] = deliverable;
    company::WorkPackRunSettlement second;
    second.run_id = run.id;
    second.status = "completed";
    second.deliverable_id = deliverable;
    second.artifact_manifest = manifest_value;
    NUVRA_TRY_ASSIGN(settled, company::settle_work_pack_run(second));
  }

  company::WorkPackInstanceStateUpdate state;
  state.instance_id = instance.id;
  // Uses the target after the checks above, so a workflow that completed without a delivery gives
  // the instance the state for "failed".
  state.status = map_run_status_to_instance_status(target);
  state.artifact_manifest = manifest_value;
  state.review = bj::value(review);
  state.acting_user_id = std::string(user_id);
  NUVRA_TRY_LET(company::WorkPackInstance updated, company::update_work_pack_instance_state(state));

  // Inbox changes come last and only warn on failure: the run and instance are already stored, and
  // a problem in the Inbox must not make the sync report an error.
  if (settled.inbox_task_id) {
    inbox::InboxTaskUpdate task;
    task.task_id = *settled.inbox_task_id;
    task.acting_user = std::string(user_id);
    task.status = map_run_status_to_inbox_status(target);
    task.body = inbox_failure_detail(target, error_summary);
    task.workflow_run_id = settled.workflow_run_id;
    warn_if_failed("sync Inbox task status", inbox::update_inbox_task(task));
  }
  // Separate from the task update above: a blocked, waiting or completed run gets a handoff even
  // when it has no Inbox task of its own.
  if (std::optional<Handoff> h = handoff_for(target)) {
    WorkPackInboxHandoff handoff;
    handoff.workflow_run_id = settled.workflow_run_id;
    handoff.kind = std::string(h->kind);
    handoff.status = std::string(h->status);
    handoff.title = updated.title + std::string(h->suffix);
    handoff.body = std::string(h->body);
    handoff.priority = std::string(h->priority);
    warn_if_failed(h->label, create_work_pack_inbox_handoff(tenant_id, user_id, updated, handoff));
  }

  WorkPackRunResult r = make_work_pack_run_result(std::move(updated), std::move(settled));
  r.artifact_manifest = std::move(manifest_value);
  return r;
}

Result<WorkPackRunResult> sync_work_pack_run_entry(
    const OpcWorkPackInstanceSyncRunCommandInput& input) {
  NUVRA_TRY_LET(company::LocalTenantContext context, company::resolve_local_tenant_context());
  company::WorkPackInstanceRun run;
  // When both ids are given, run_id decides and workflow_run_id is ignored.
  if (input.run_id) {
    NUVRA_TRY_ASSIGN(run, reread_run(*input.run_id));
  } else if (input.workflow_run_id) {
    NUVRA_TRY_ASSIGN(run, company::get_work_pack_run_by_workflow_run(*input.workflow_run_id));
  } else {
    return fail("runId or workflowRunId is required");
  }
  if (input.client_review) {
    company::WorkPackRunSettlement review;
    review.run_id = run.id;
    // The client's text is wrapped and marked as asserted by the client, so it cannot be mistaken
    // for a review the sync worked out itself.
    review.review = bj::object{{"assertedBy", "client"}, {"clientReview", *input.client_review}};
    // Replacing run also picks up its new updated_at. With the older value, the sync would take
    // this write for someone else's and return an ended run unchanged.
    NUVRA_TRY_ASSIGN(run, company::settle_work_pack_run(review));
  }
  NUVRA_TRY_LET(std::optional<wf::StoredWorkflowRun> stored,
                wf::load_workflow_run(run.workflow_run_id));
  // A failed run with no stored workflow run has nothing to sync from, so it is answered here. In
  // any other status, the missing workflow run is an error.
  if (run.status == "failed" && !stored) {
    NUVRA_TRY_LET(company::WorkPackInstance instance,
                  company::get_work_pack_instance(run.instance_id));
    // Only a blocked instance whose run failed with this retry marker goes back to "assigned",
    // ready for another start. The run itself stays "failed".
    if (instance.status == "blocked" && run.error_summary &&
        run.error_summary->find("work_scope_admission_unavailable:retry_online") !=
            std::string::npos) {
      company::WorkPackInstanceStateUpdate retry;
      retry.instance_id = instance.id;
      retry.status = "assigned";
      retry.review = bj::object{{"status", "retry_available"}, {"lastError", *run.error_summary}};
      retry.acting_user_id = context.owner_user_id;
      NUVRA_TRY_ASSIGN(instance, company::update_work_pack_instance_state(retry));
    }
    return make_work_pack_run_result(std::move(instance), std::move(run));
  }
  if (!stored) return fail("workflow run 不存在: {}", run.workflow_run_id);
  return sync_work_pack_run(context.tenant_id, context.owner_user_id, run, stored->detail);
}

Result<WorkPackRunResult> sync_work_pack_run_guarded(
    const OpcWorkPackInstanceSyncRunCommandInput& input) {
  // Checked before the lock file is opened, so a refused write does not touch it.
  NUVRA_TRY(storage::guard_read_only_write("opc.work_pack.instance.sync_run"));
  // The variable is never read, but it must stay in scope: it holds the lock until the sync has
  // returned.
  NUVRA_TRY_LET(platform::LockedFile lock,
                domain::scheduled_tasks::open_settlement_lock_file(storage_plane::app_db_path()));
  return sync_work_pack_run_entry(input);
}

namespace {

using Resolver = std::shared_ptr<invoke::Resolver>;

void cancel_then_sync(Resolver resolver, connectors::WorkPackRun active) {
  // The sync is started from the cancel's callback, so it loads the workflow run as the cancel
  // left it. Only an error stops the chain; a cancel that answers false still goes on to the sync,
  // because the test is on the Result and not on the value inside.
  run_blocking(
      "workflow.cancel",
      [workflow_run_id = active.workflow_run_id] {
        return workflow::workflow_run_cancel(workflow_run_id);
      },
      [resolver, run_id = active.id](Result<bool> cancelled) {
        if (!cancelled) {
          resolver->reject(cancelled.error().text());
          return;
        }
        OpcWorkPackInstanceSyncRunCommandInput sync;
        sync.run_id = run_id;
        run_blocking(
            "work_pack_sync_run", [sync] { return sync_work_pack_run_guarded(sync); },
            [resolver](Result<WorkPackRunResult> result) {
              invoke::answer(*resolver, std::move(result));
            });
      });
}

void cancel_run_handler(invoke::Invocation&& invocation) {
  auto input = invoke::json_arg<OpcWorkPackInstanceCancelRunCommandInput>("input").read(invocation);
  if (!input) {
    invocation.resolver.reject(input.error().text());
    return;
  }
  // The guarded sync makes a similar check, but by then the workflow would already be cancelled,
  // so it has to be made here too.
  if (Status guard = storage::guard_read_only_write("opc.work_pack.instance.cancel_run"); !guard) {
    invocation.resolver.reject(guard.error().text());
    return;
  }
  // Shared because the callbacks outlive this handler and pass the resolver along. Each path
  // through them answers it once.
  auto resolver = std::make_shared<invoke::Resolver>(std::move(invocation.resolver));
  run_blocking(
      "opc_work_pack_instance_cancel_lookup",
      [instance_id = input->instance_id] {
        return connectors::find_active_work_pack_run(instance_id);
      },
      [resolver](Result<std::optional<connectors::WorkPackRun>> found) {
        // The outer test is for a failed lookup, the inner one for a lookup that worked but found
        // no active run.
        if (!found) {
          resolver->reject(found.error().text());
        } else if (!*found) {
          resolver->reject("This Work Pack has no running work to cancel.");
        } else {
          cancel_then_sync(resolver, std::move(**found));
        }
      });
}

}  // namespace

// Cancel is registered as async because its handler chains several background jobs and answers
// from the last one. Sync is a single blocking call, so the helper can wrap it whole.
Status register_work_pack_sync_command(invoke::CommandTable& table) {
  NUVRA_TRY(table.add("opc_work_pack_instance_cancel_run", invoke::CommandMode::kAsync,
                      cancel_run_handler));
  return invoke::add_blocking_command(
      table, "opc_work_pack_instance_sync_run", "work_pack_sync_run", sync_work_pack_run_guarded,
      invoke::json_arg<OpcWorkPackInstanceSyncRunCommandInput>("input"));
}

}  // namespace nuvra::commands::opc_templates
