// Closing a canceled run's dispatched steps and the read-only reconciliation.
#include "domain/workflow/canceled_run_cleanup.h"

#include <fmt/format.h>

#include "domain/execution_ledger/ledger_service.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/execution_ledger/run_receipts.h"
#include "domain/workflow/node_predicates.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_runner.h"
#include "storage/app_database.h"
#include "storage/rows.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;

// Returns the first node with this id, or null. The pointer leads into the definition's own node
// list, so it is valid only while that definition lives unchanged.
const WorkflowNode* node_of(const WorkflowDefinition& definition, std::string_view id) {
  for (const auto& n : definition.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// A connection read whose source is a model answer or a web search: nothing outside changed.
bool is_read_only_connection_effect(const boost::json::object& o) {
  // A key that is missing or has the wrong type makes the answer false, so an unclear projection
  // counts as a possible outside change. In particular, writeOperation must be present and false;
  // leaving it out is not enough.
  const auto* kind = o.if_contains("sourceKind");
  const auto* write = o.if_contains("writeOperation");
  const auto* source = o.if_contains("sourceCapabilityId");
  return kind && kind->is_string() && kind->get_string() == "app_connection" && write &&
         write->is_bool() && !write->get_bool() && source && source->is_string() &&
         (source->get_string() == "chat.generate" || source->get_string() == "web.search");
}

}  // namespace

// The node is borrowed from the definition, which must outlive the result.
Result<const WorkflowNode*> require_receipt_node(const WorkflowDefinition& definition,
                                                 std::string_view step_node_id) {
  const WorkflowNode* node = node_of(definition, step_node_id);
  if (node == nullptr) return fail("Workflow receipt has no matching node");
  return node;
}

Result<const boost::json::object*> require_connection_projection(const WorkflowNode& node) {
  // Metadata that is not an object is handled like a missing key, so both end in the same refusal
  // below. The returned object is borrowed from the node.
  const boost::json::value* projection =
      node.metadata.is_object() ? node.metadata.get_object().if_contains("connectionWorkflowProjection")
                                : nullptr;
  if (projection == nullptr || !projection->is_object()) {
    return fail("Workflow receipt is not a verified read-only connection");
  }
  return &projection->get_object();
}

// Goes through the node runs one at a time and stops at the first error. Receipts closed before
// that stay closed, and a repeated call passes over them because their status is no longer
// "dispatched".
Status cancel_dispatched_node_runs(const WorkflowValidationServices& node_services,
                                   const WorkflowRuntimeServices& runtime,
                                   std::string_view worker_instance_id,
                                   const WorkflowRunDetail& detail) {
  for (const auto& run_node : detail.node_runs) {
    const WorkflowNode* node = node_of(detail.run.definition_snapshot, run_node.node_id);
    // These are skipped before a key is built. The key contains the attempt number, so a node run
    // at attempt 3 leads to the receipt of attempt 3 and not to those of attempts 1 and 2.
    if (node == nullptr || run_node.attempt == 0) continue;
    if (!node_requires_agent_step(node_services, *node)) continue;
    const std::string key = node_attempt_key(detail.run.id, node->id, run_node.attempt);
    std::optional<el::ExecutionReceiptRecord> receipt;
    {
      // The inner block drops this connection before the agent step is cancelled and the receipt
      // is written; the write below is not given a connection.
      NUVRA_TRY_LET(auto c, storage::open_app_database());
      NUVRA_TRY_ASSIGN(receipt, el::find_execution_receipt(c, detail.run.id, key));
    }
    if (!receipt || receipt->status != "dispatched") continue;
    // The agent step is cancelled before its receipt is closed. If cancelling fails, the receipt
    // stays "dispatched" and a later call can find it again. Without agent step services the
    // receipt is still closed.
    if (const WorkflowAgentStepServices* steps = runtime.agent_steps()) {
      NUVRA_TRY(steps->cancel_agent_step_of_canceled_run(key));
    }
    el::ExecutionReceiptWrite w;
    w.run_id = detail.run.id;
    w.idempotency_key = key;
    // The outcome continues the stored receipt, so it carries the binding that receipt has.
    w.effect_kind = receipt->effect_kind;
    // The status and the worker are set anew; the step key, summary and payload are carried over
    // from the stored receipt.
    w.status = "failed";
    w.worker_instance_id = std::string(worker_instance_id);
    w.step_key = receipt->step_key;
    w.summary = receipt->summary;
    w.payload = receipt->payload;
    NUVRA_TRY(el::upsert_execution_receipt(w));
  }
  return ok();
}

// Settles the run only if each of its receipts belongs to a read-only connection node and at least
// one succeeded. The caller's detail supplies the canceled status, the node steps and the error
// text, while the state and the definition used for the checks are loaded from the store.
Status reconcile_canceled_read_only_run(const WorkflowRunDetail& detail) {
  if (detail.run.status != "canceled") {
    return fail("read-only reconciliation requires a canceled Workflow projection");
  }
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  // Immediate, so the write lock is held before the state is read and no other writer can change
  // it between the check and the updates.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("start read-only Workflow reconciliation: "));
  NUVRA_TRY_LET(auto stored, load_workflow_execution_run(c, detail.run.id));
  if (!stored) return fail("workflow run does not exist: {}", detail.run.id);
  if (stored->state != el::ExecutionRunState::kReconcileRequired) {
    return fail("Workflow run does not require reconciliation");
  }
  // Stays empty until a succeeded receipt is seen, which separates a run with nothing to settle
  // from one that can be settled.
  std::optional<std::string> chosen_effect;
  {
    NUVRA_TRY_LET(auto st, c.prepare("SELECT step_key, status, effect_kind FROM "
                                     "execution_receipts WHERE run_id = ?1"));
    NUVRA_TRY(st.bind_text(1, detail.run.id));
    // Receipts are checked whatever their status: a failed one on a writing node also blocks the
    // settlement. The enclosing block ends the statement before the updates begin.
    for (;;) {
      NUVRA_TRY_LET(auto step, st.step());
      if (step != storage::StepResult::kRow) break;
      // The receipt's step key is looked up as a node id in the stored definition.
      NUVRA_TRY_LET(const WorkflowNode* node,
                    require_receipt_node(stored->detail.run.definition_snapshot, st.column_text(0)));
      NUVRA_TRY_LET(const boost::json::object* projection, require_connection_projection(*node));
      if (!is_read_only_connection_effect(*projection)) {
        return fail("Workflow has an effect that requires manual reconciliation");
      }
      if (st.column_text(1) == "succeeded") chosen_effect = st.column_text(2);
    }
  }
  // A run with no receipts passes the loop untouched and is refused here, as is one whose receipts
  // all lack success.
  if (!chosen_effect) return fail("Workflow has no successful read-only receipt to reconcile");
  NUVRA_TRY(el::apply_typed_reconciliation_outcome(
      c, "workflow_run", detail.run.id, el::ExecutionRunState::kCancelled, *chosen_effect,
      "workflow.read_only_reconciliation_canceled"));
  NUVRA_TRY(write_workflow_node_steps(c, detail));
  {
    // The lambda collects failures from prepare, bind and run so that they share one prefix. It
    // runs after the outcome is applied, so the cleared error code and the run's own error text
    // are what remain.
    auto saved = [&]() -> Status {
      NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_runs SET error_code = NULL, "
                                       "error_summary = ?2 WHERE id = ?1"));
      NUVRA_TRY(st.bind_text(1, detail.run.id));
      NUVRA_TRY(storage::bind_optional_text(st, 2, detail.run.error));
      return st.run();
    }();
    if (!saved) return fail(saved.error().with_prefix("save reconciled Workflow outcome: "));
  }
  if (auto committed = tx->commit(); !committed) {
    return fail(committed.error().with_prefix("commit read-only Workflow reconciliation: "));
  }
  // Released only after the commit; each earlier return leaves the resource held, since the run is
  // then still unsettled.
  release_execution_resource(detail.run.id);
  return ok();
}

}  // namespace nuvra::domain::workflow
