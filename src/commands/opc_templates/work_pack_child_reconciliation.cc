/*
 * Answers whether a Work Pack run still needs reconciling, where true means that it does. The
 * run's status picks the path: unfinished runs answer at once, and completed ones must prove
 * themselves. That proof goes from the run's review state to the linked workflow and Work Pack
 * records in the execution ledger, then to the receipt for the deliverable, and last to the
 * deliverable and its files. The first piece that is absent or does not fit answers true, while a
 * failed read is returned as an error and not as an answer.
 */
#include "commands/opc_templates/work_pack_child_reconciliation.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "commands/opc_templates/work_pack_reuse.h"
#include "commands/scheduled_tasks/inspection_evidence.h"
#include "domain/company/work_pack_instances.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/loop_contract/loop_contract.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/sqlite.h"
#include "utils/text.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace co = domain::company;
namespace el = domain::execution_ledger;
namespace wf = domain::workflow;

// A null pointer and a value that is not a string both count as no match, so callers can pass a
// lookup result without testing it.
bool text_is_one_of(const bj::value* v, std::initializer_list<std::string_view> words) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string_view text = v->get_string();
  return std::find(words.begin(), words.end(), text) != words.end();
}

// A regular file of some bytes, not reached through a link.
bool is_nonempty_regular_file(const std::string& path) {
  // symlink_status looks at the path itself, so a link to a good file is reported as a link and
  // rejected.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  const auto size = fs::file_size(path, ec);
  // On failure file_size returns the largest value of its type, which would pass the size test, so
  // the error code has to be checked too.
  return !ec && size > 0;
}

// Kind and id must match within the same reference; a kind from one and an id from another do not
// count.
bool has_source_ref(const co::Deliverable& d, std::string_view kind, std::string_view id) {
  return std::any_of(d.source_refs.begin(), d.source_refs.end(), [&](const auto& ref) {
    return ref.source_kind == kind && ref.source_id == id;
  });
}

// The artifact contracts of the run are all answered by files the run registered, the
// deliverable's own file among them.
Result<bool> artifact_contracts_hold(const co::WorkPackInstanceRun& run,
                                     const co::WorkPackInstance& instance,
                                     const co::Deliverable& deliverable) {
  // A failed load is not returned at this point: with it, or with no stored run, the contracts are
  // read from the instance's own pack. If there are any, the second load below does return the
  // failure.
  auto stored = wf::load_workflow_run(run.workflow_run_id);
  const bj::value definition = stored && *stored
                                   ? to_json_value((*stored)->detail.run.definition_snapshot)
                                   : instance.work_pack;
  const std::set<std::string> contracts = domain::loop_contract::parse_artifact_contracts(definition);
  if (contracts.empty()) return true;
  NUVRA_TRY_LET(std::optional<wf::StoredWorkflowRun> detail,
                wf::load_workflow_run(run.workflow_run_id));
  if (!detail) return false;
  std::set<std::string> nodes;
  for (const wf::WorkflowRunNode& node : detail->detail.node_runs) nodes.insert(node.node_id);
  for (const std::string& contract : contracts) {
    if (!nodes.contains(contract)) return true;
  }
  // Each output pairs the name that is compared with a contract and the path that is compared with
  // the deliverable's file.
  const std::vector<scheduled_tasks::RegisteredWorkflowOutput> outputs =
      scheduled_tasks::recompute_registered_workflow_io(detail->detail);
  for (const std::string& contract : contracts) {
    const bool answered = std::any_of(outputs.begin(), outputs.end(),
                                      [&](const auto& o) { return o.first == contract; });
    if (!answered) return false;
  }
  if (!deliverable.source_path) return false;
  std::error_code ec;
  // canonical resolves links and ".." and fails for a path that does not exist, so a deliverable
  // whose file is gone does not hold.
  const fs::path source = fs::canonical(*deliverable.source_path, ec);
  if (ec) return false;
  return std::any_of(outputs.begin(), outputs.end(),
                     [&](const auto& o) { return o.second == source; });
}

// A completed run whose receipt is in place: its deliverable and evidence.
Result<bool> deliverable_needs_reconciliation(storage::Connection& c,
                                              const co::WorkPackInstanceRun& run,
                                              std::string_view deliverable_id) {
  NUVRA_TRY_LET(co::WorkPackInstance instance, co::read_work_pack_instance(c, run.instance_id));
  NUVRA_TRY_LET(std::optional<co::Deliverable> deliverable,
                read_work_pack_deliverable(instance.tenant_id, deliverable_id));
  if (!deliverable) return true;
  NUVRA_TRY_LET(bool contracts, artifact_contracts_hold(run, instance, *deliverable));
  // The terms run from left to right, so source_path is known to be set before it is dereferenced.
  // The deliverable must also sit in the instance's present company, project and role, and refer
  // back to both the instance and the workflow run.
  const bool settled =
      deliverable->status == "completed" && deliverable->company_id == instance.company_id &&
      deliverable->project_id == instance.project_id && deliverable->role_id == instance.role_id &&
      deliverable->source_path && is_nonempty_regular_file(*deliverable->source_path) &&
      has_source_ref(*deliverable, "work_pack_instance", instance.id) &&
      has_source_ref(*deliverable, "workflow_run", run.workflow_run_id) && contracts;
  return !settled;
}

Result<bool> completed_needs_reconciliation(storage::Connection& c,
                                            const co::WorkPackInstanceRun& run) {
  // An unfinished review keeps a completed run open: {"status": "pending"} answers true here,
  // while any other status, or none, goes on to the next checks.
  if (run.review_json && run.review_json->is_object() &&
      text_is_one_of(run.review_json->as_object().if_contains("status"),
                     {"queued", "running", "pending"})) {
    return true;
  }
  if (run.artifact_manifest) {
    boost::system::error_code ec;
    // The manifest carries a review status of its own, tested for the same three words. With the
    // error code, find_pointer gives null for an absent path instead of throwing.
    if (text_is_one_of(run.artifact_manifest->find_pointer("/review/status", ec),
                       {"running", "pending", "queued"})) {
      return true;
    }
  }
  if (!run.deliverable_id || is_blank(*run.deliverable_id) || !run.artifact_manifest) return true;
  // The trimmed id is used for both the receipt and the deliverable lookup, so "  d1 " is searched
  // as "d1".
  const std::string deliverable_id(trim(*run.deliverable_id));
  NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> workflow,
                el::load_execution_run(c, run.workflow_run_id));
  if (!workflow || workflow->kind != el::ExecutionRunKind::kWorkflow ||
      !workflow->parent_run_id) {
    return true;
  }
  NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> parent,
                el::load_execution_run(c, *workflow->parent_run_id));
  if (!parent) return true;
  // The two records must fit together from both sides: the workflow belongs to this workflow run,
  // its parent to this Work Pack run, and they share one root. The parent must also have ended as
  // completed in both state and verdict.
  const bool linked = workflow->owner_kind == "workflow_run" &&
                      workflow->owner_id == run.workflow_run_id &&
                      parent->kind == el::ExecutionRunKind::kWorkPack &&
                      parent->owner_kind == "work_pack_instance_run" && parent->owner_id == run.id &&
                      parent->root_run_id == workflow->root_run_id &&
                      parent->state == el::ExecutionRunState::kCompleted &&
                      parent->terminal_verdict == "completed";
  if (!linked) return true;
  // The receipt is looked up under the parent run, not the workflow run, and for this very
  // deliverable.
  NUVRA_TRY_LET(bool receipt, el::has_succeeded_execution_receipt(
                                  c, parent->id, "project.deliverable.upsert", deliverable_id));
  if (!receipt) return true;
  return deliverable_needs_reconciliation(c, run, deliverable_id);
}

}  // namespace

Result<bool> inspect_work_pack_child_reconciliation(storage::Connection& c,
                                                    const co::WorkPackInstanceRun& run) {
  const std::string& status = run.status;
  // These runs are not over, so the answer is true without reading the ledger or any file.
  if (status == "queued" || status == "running" || status == "blocked" ||
      status == "waiting_approval") {
    return true;
  }
  if (status == "reconcile_required") {
    NUVRA_TRY_LET(std::optional<el::ExecutionRunRecord> workflow,
                  el::load_execution_run(c, run.workflow_run_id));
    if (!workflow || workflow->state != el::ExecutionRunState::kCancelled) return false;
    // The lambda gives the NUVRA_TRY macros something to return from, so that a failure in any
    // step ends up in recorded and gets its context added below.
    auto recorded = [&]() -> Result<bool> {
      NUVRA_TRY_LET(storage::Statement s,
                    c.prepare("SELECT EXISTS(SELECT 1 FROM execution_events WHERE run_id = ?1 AND "
                              "event_type = 'workflow.read_only_reconciliation_canceled')"));
      NUVRA_TRY(s.bind_text(1, run.workflow_run_id));
      NUVRA_TRY_LET(storage::StepResult step, s.step());
      // SELECT EXISTS gives a row holding 0 or 1 either way, so the column decides, not the
      // presence of a row.
      return step == storage::StepResult::kRow && s.column_int64(0) != 0;
    }();
    if (!recorded) return fail("inspect Work Pack child reconciliation: {}", recorded.error());
    return recorded;
  }
  // Any status not handled by now, such as "failed", falls through to false.
  if (status == "completed") return completed_needs_reconciliation(c, run);
  return false;
}

}  // namespace nuvra::commands::opc_templates
