// Node gates and the per-node procedure of the step dispatcher.
#include "domain/workflow/step_dispatcher.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "domain/execution_ledger/ledger_service.h"
#include "domain/execution_ledger/run_receipts.h"
#include "domain/workflow/agent_step_cycle.h"
#include "domain/workflow/execution_scope.h"
#include "domain/workflow/node_predicates.h"
#include "domain/workflow/reference_rules.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/value_schema_check.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_projections.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage_plane/state_layout.h"
#include "utils/json_writer.h"
#include "utils/listing_text.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

namespace el = execution_ledger;

// Drives a workflow run in repeated passes over its nodes until it settles, fails, is canceled or
// pauses. A pending node passes its upstream gate, input resolution and the schema, policy and
// approval checks before it is attempted. Step, checkpoint and receipts are recorded under a key
// for that attempt before the executor is called, so a later worker can see what was handed over.
// The run detail is changed in place and saved under the ledger context's state version, which
// moves on with each save.
constexpr std::string_view kReceiptSummary = "Workflow step dispatch lifecycle";
constexpr std::string_view kApprovalInputChanged =
    "approval_input_changed: resolved action no longer matches the reviewed input";

// These two codes end the run: attempts() neither retries them nor lets a continue-on-error
// setting carry the run past them.
bool is_validation_gate_code(std::string_view code) {
  return code == "agent_step_validation_blocked" || code == "agent_step_validation_missing";
}

std::string join_messages(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += "; ";
    out += m;
  }
  return out;
}

// Returns a pointer into detail.node_runs, which is valid as long as that vector isn't resized, or
// null when the id has no node run.
const WorkflowRunNode* node_run_of(const WorkflowRunDetail& detail, std::string_view id) {
  for (const auto& n : detail.node_runs) {
    if (n.node_id == id) return &n;
  }
  return nullptr;
}

const WorkflowNode* node_of(const WorkflowDefinition& definition, std::string_view id) {
  for (const auto& n : definition.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Keeps drive_node() from adding a second request for a node that is already waiting. The decision
// is compared without regard to case.
bool has_pending_approval(const WorkflowRunDetail& detail, std::string_view node_id) {
  for (auto it = detail.approvals.rbegin(); it != detail.approvals.rend(); ++it) {
    if (it->node_id == node_id && equals_ignoring_ascii_case(it->decision, "pending")) return true;
  }
  return false;
}

// Has three answers: true, false, or nothing when the metadata isn't an object or the flag is
// absent or not a boolean. The caller blocks on an explicit false, so a missing flag doesn't hold
// a node back.
std::optional<bool> node_runtime_run_eligible(const WorkflowNode& node) {
  if (!node.metadata.is_object()) return std::nullopt;
  const auto* v = node.metadata.get_object().if_contains("runtimeRunEligible");
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

// Picks the text shown to the approver: the reason inside writeIntent, then inside write_intent,
// then at the top level, and last a general sentence. Blank reasons count as missing, so
// {"writeIntent":{"reason":" "},"reason":" Send it "} gives "Send it".
std::string approval_comment(const WorkflowNode& node, const boost::json::value& input) {
  auto text_at = [](const boost::json::value* v) -> std::optional<std::string> {
    if (v == nullptr || !v->is_string() || is_blank(v->get_string())) return std::nullopt;
    return std::string(trim(v->get_string()));
  };
  if (input.is_object()) {
    const auto& o = input.get_object();
    for (std::string_view key : {"writeIntent", "write_intent"}) {
      if (const auto* intent = o.if_contains(key); intent && intent->is_object()) {
        if (auto t = text_at(intent->get_object().if_contains("reason"))) return *t;
      }
    }
    if (auto t = text_at(o.if_contains("reason"))) return *t;
  }
  return fmt::format("Workflow node {} requires approval before execution.", node.id);
}

// Lives for one dispatch call and holds references to the caller's detail and ledger context, so
// both must outlive it. Changes to the detail become durable through store().
class Dispatcher {
 public:
  Dispatcher(WorkflowRunDetail& detail, ExecutionLedgerContext& ledger,
             const WorkflowValidationServices& node_services,
             const WorkflowRuntimeServices& runtime,
             const WorkflowMemoryAdmission* memory_admission)
      : detail_(detail),
        ledger_(ledger),
        node_services_(node_services),
        runtime_(runtime),
        memory_admission_(memory_admission) {}

  // Repeats passes because a node may be listed before the nodes it depends on: it waits in the
  // first pass and can run in the second. A success status means the dispatch itself worked, not
  // that the run succeeded; that is read from detail_.run.status.
  Status run() {
    for (;;) {
      bool progress = false;
      // A pass starts only for a run nobody has asked to stop, even one with no node to run.
      NUVRA_TRY_LET(auto canceled, el::is_execution_cancel_requested(detail_.run.id));
      if (canceled) {
        mark_workflow_run_canceled(detail_);
        return ok();
      }
      for (std::size_t i = 0; i < detail_.node_runs.size(); ++i) {
        const std::string status = detail_.node_runs[i].status;
        if (status != "pending" && status != "running") continue;
        const WorkflowNode* node =
            node_of(detail_.run.definition_snapshot, detail_.node_runs[i].node_id);
        // A node run whose id isn't in the definition snapshot can't be driven. It makes no
        // progress either, so a pending one ends the run as blocked once the other nodes have
        // stopped moving.
        if (node == nullptr) continue;
        NUVRA_TRY_LET(auto cancel, el::is_execution_cancel_requested(detail_.run.id));
        if (cancel) {
          mark_workflow_run_canceled(detail_);
          return ok();
        }
        NUVRA_TRY_LET(auto step, drive_node(i, *node));
        if (step == Step::kStop) return ok();
        if (step == Step::kProgress) progress = true;
      }
      // Stays true for a run without node runs, which therefore settles at once.
      bool all_terminal = true;
      for (const auto& n : detail_.node_runs) {
        all_terminal = all_terminal && is_terminal_workflow_node_status(n.status);
      }
      if (all_terminal) {
        settle_workflow_run_status(detail_);
        return ok();
      }
      // A whole pass changed nothing while nodes are still open, so another pass would find the
      // same state. Two nodes that depend on each other end here, as both wait for ever.
      if (!progress) {
        detail_.run.status = "failed";
        detail_.run.error = "workflow blocked: unresolved dependencies";
        detail_.run.finished_at = now_rfc3339();
        return ok();
      }
    }
  }

 private:
  // kWait means the node's upstream isn't finished, kProgress that the node reached a result and
  // the pass may go on, and kStop that the run has ended or paused and run() must return.
  enum class Step { kWait, kProgress, kStop };

  // Saves the detail under this worker's id and the last known state version, then keeps the
  // version the save returns for the next one. If the save fails, the old version stays and the
  // error goes up to the caller.
  Status store() {
    NUVRA_TRY_LET(auto version,
                  update_leased_workflow_execution(detail_, ledger_.state_version,
                                                   ledger_.worker_instance_id, &ledger_.saved));
    ledger_.state_version = version;
    return ok();
  }

  // A cancel asked for while the node ran ends the run canceled, not failed: the failure may be
  // the cancel itself (an agent step stopped for it), and the cancel was already answered.
  Status fail_run(std::string error) {
    // Both branches save, so callers don't call store() again. They mark the node before coming
    // here, which puts the node's failure and the run's end into the same save.
    NUVRA_TRY_LET(auto canceled, el::is_execution_cancel_requested(detail_.run.id));
    if (canceled) {
      mark_workflow_run_canceled(detail_);
      return store();
    }
    detail_.run.status = "failed";
    detail_.run.error = std::move(error);
    detail_.run.finished_at = now_rfc3339();
    return store();
  }

  bool is_agent_step(const WorkflowNode& node) const {
    return node_requires_agent_step(node_services_, node);
  }

  // An agent step behind a validation gate stops the run whatever the settings say.
  bool continues(const WorkflowNode& node) const {
    if (is_agent_step(node) && node.metadata.is_object()) {
      const auto* gate = node.metadata.get_object().if_contains("validationGate");
      if (gate != nullptr && gate->is_bool() && gate->get_bool()) return false;
    }
    return node_continues_on_error(detail_.run.definition_snapshot, node);
  }

  // A node refused before any attempt: failed with `message`; the run goes on or fails.
  Result<Step> refuse_node(WorkflowRunNode& run_node, const WorkflowNode& node,
                           std::string_view message, std::string run_error) {
    // The node keeps the detailed message while the run gets the shorter one. A refusal uses up no
    // attempt number and writes no receipt, because attempts() is not reached.
    mark_workflow_node_failed(run_node, message);
    if (continues(node)) {
      NUVRA_TRY(store());
      return Step::kProgress;
    }
    NUVRA_TRY(fail_run(std::move(run_error)));
    return Step::kStop;
  }

  // The order of the checks matters. Input is resolved after the gate, once the upstream nodes are
  // finished, and approval is asked for last, so that a reviewer isn't shown input that the schema
  // or policy check would refuse anyway.
  Result<Step> drive_node(std::size_t index, const WorkflowNode& node) {
    WorkflowRunNode& run_node = detail_.node_runs[index];
    // A node left running by a worker that died: the claim has already settled or paused every
    // attempt whose effect may have happened, so what remains never reached its executor.
    if (run_node.status == "running") run_node.status = "pending";

    GateResult gate = upstream_dependency_gate(runtime_, detail_, node);
    if (gate.decision == GateDecision::kWait) return Step::kWait;
    if (gate.decision == GateDecision::kSkip) {
      mark_workflow_node_skipped(run_node, gate.reason.empty() ? "condition skipped" : gate.reason);
      NUVRA_TRY(store());
      return Step::kProgress;
    }
    // A gate that can't be evaluated fails the run whatever the continue-on-error settings say,
    // since it is unknown whether the node should run at all.
    if (gate.decision == GateDecision::kError) {
      mark_workflow_node_failed(run_node, gate.reason);
      NUVRA_TRY(fail_run(fmt::format("node {} gate evaluation failed", node.id)));
      return Step::kStop;
    }
    // Compares an optional with false, so an empty optional is not equal and lets the node
    // through.
    if (node_runtime_run_eligible(node) == false) {
      mark_workflow_node_skipped(run_node, fmt::format("execution readiness blocked: {}",
                                                       node_runtime_block_reason(node)));
      NUVRA_TRY(store());
      return Step::kProgress;
    }

    auto input = runtime_.resolve_node_input(detail_, node);
    if (!input) {
      return refuse_node(run_node, node,
                         fmt::format("input resolution failed: {}", input.error().text()),
                         fmt::format("node {} input resolution failed", node.id));
    }

    const bool needs_approval =
        node_is_high_risk(node) || runtime_.capability_node_requires_approval(node);
    const bool approved = find_approved_entry(detail_, node.id) != nullptr;
    // An approval holds for the input the reviewer saw, which was saved when the node paused. If
    // upstream data has changed since, say an amount from 10 to 20, the node must not run on the
    // old approval, and the run fails even under continue-on-error.
    if (needs_approval && approved && !run_node.input_resolved.is_null() &&
        run_node.input_resolved != *input) {
      mark_workflow_node_failed(run_node, kApprovalInputChanged);
      NUVRA_TRY(fail_run(std::string(kApprovalInputChanged)));
      return Step::kStop;
    }
    // Set before the approval pause below, whose save then keeps this value for the comparison
    // above when the node comes back.
    run_node.input_resolved = *input;

    std::vector<std::string> schema_messages;
    check_value_against_schema(*input, node.expected_input_schema, "$.nodeInput", schema_messages);
    if (!schema_messages.empty()) {
      return refuse_node(
          run_node, node,
          fmt::format("input schema validation failed: {}", join_messages(schema_messages)),
          fmt::format("node {} input schema validation failed", node.id));
    }
    if (auto refusal = check_node_policy(node)) {
      return refuse_node(run_node, node, fmt::format("policy blocked: {}", *refusal),
                         fmt::format("node {} policy blocked", node.id));
    }

    if (needs_approval && !approved) {
      if (!has_pending_approval(detail_, node.id)) {
        detail_.approvals.push_back(
            {detail_.run.id, node.id, "pending", approval_comment(node, *input), "system",
             now_rfc3339(), node.config.approval_role_id, node.config.approval_role_title});
      }
      // run() drives pending and running nodes, so this node rests until its status is set back.
      // The log line is added once, however often the node returns to this point.
      run_node.status = "waiting_approval";
      if (std::find(run_node.logs.begin(), run_node.logs.end(), "waiting approval") ==
          run_node.logs.end()) {
        run_node.logs.push_back("waiting approval");
      }
      detail_.run.status = "waiting_approval";
      detail_.run.error = fmt::format("node {} requires approval", node.id);
      detail_.run.finished_at.reset();
      NUVRA_TRY(store());
      return Step::kStop;
    }
    return attempts(index, node, std::move(*input));
  }

  // The receipt payload: whether a repeat is harmless, the outside write it stands for, and
  // for an assistant hand-off that a restarted worker picks the step up again.
  boost::json::object effect_payload(const WorkflowNode& node, bool retry_safe,
                                     bool agent_step) const {
    boost::json::object payload{{"retrySafeRead", retry_safe},
                                {"externalAction", external_action_descriptor(node)}};
    // The key is present for agent steps alone; other payloads leave it out instead of storing
    // false.
    if (agent_step) payload["reattachableHandoff"] = true;
    return payload;
  }

  boost::json::value external_action_descriptor(const WorkflowNode& node) const {
    // The namespace is spelled out because this member has the same name and would otherwise hide
    // the free function.
    return workflow::external_action_descriptor(
        node, node_services_.node_capability_id(node),
        [this](std::string_view id) { return runtime_.is_effectful_capability(id); });
  }

  // The attempt's step and checkpoint, written with its first receipts in one transaction.
  Result<el::AttemptPreparation> prepare_attempt(const WorkflowNode& node,
                                                 const WorkflowRunNode& run_node,
                                                 const boost::json::value& input,
                                                 const std::string& key, std::string_view phase) {
    el::AttemptPreparation preparation;
    el::ExecutionStepWrite& step = preparation.step;
    step.run_id = detail_.run.id;
    step.step_key = node.id;
    step.kind = node.type;
    step.status = "running";
    step.worker_instance_id = ledger_.worker_instance_id;
    step.idempotency_key = key;
    // An input beyond a ledger column goes to the node's projection file, as the run's own save
    // would put it.
    NUVRA_TRY_ASSIGN(step.input, bounded_workflow_projection_value(
                                     "workflow node input", input,
                                     [&]() -> Result<std::filesystem::path> {
                                       // Opened inside the callback, so no database connection is
                                       // made unless a folder is asked for.
                                       NUVRA_TRY_LET(auto c, storage::open_app_database());
                                       WorkflowRunProjectionDir dirs(c, detail_.run);
                                       return dirs.node_dir(node.id);
                                     },
                                     "input"));
    {
      // The same output document the store writes, so the node's log survives a crash here.
      boost::json::array logs;
      for (const auto& line : run_node.logs) logs.emplace_back(line);
      step.output = boost::json::object{
          {"output", nullptr}, {"artifacts", boost::json::array()}, {"logs", std::move(logs)}};
    }
    step.started_at = run_node.started_at;
    step.attempt = run_node.attempt;
    el::ExecutionCheckpointWrite& checkpoint = preparation.checkpoint;
    checkpoint.run_id = detail_.run.id;
    checkpoint.worker_instance_id = ledger_.worker_instance_id;
    // The checkpoint names the step, the attempt and its receipt key, which ties the saved phase
    // to the exact receipt that tells how far the attempt got.
    checkpoint.checkpoint = boost::json::object{{"phase", phase},
                                                {"stepKey", node.id},
                                                {"attempt", run_node.attempt},
                                                {"receiptIdempotencyKey", key}};
    checkpoint.expected_state_version = ledger_.state_version;
    checkpoint.lifecycle_state = el::ExecutionRunState::kRunning;
    return preparation;
  }

  // Any receipt under the attempt's key, whatever its status, means the step was handed over.
  Result<bool> agent_step_attempt_reattaches(const WorkflowNode& node, std::uint32_t attempt) {
    // Attempt numbers start at 1, so zero means the node was never started or has been reset, and
    // there is no receipt to look for.
    if (attempt == 0) return false;
    auto found = [&]() -> Result<bool> {
      NUVRA_TRY_LET(auto c, storage::open_app_database());
      NUVRA_TRY_LET(auto receipt,
                    el::find_execution_receipt(c, detail_.run.id,
                                               node_attempt_key(detail_.run.id, node.id, attempt)));
      return receipt.has_value();
    }();
    if (!found) return fail(found.error().with_prefix("inspect reattachable execution receipt: "));
    return found;
  }

  // The "{node}-result" text file beside the run; a node whose file cannot be written simply
  // goes without it.
  void write_result_artifact(WorkflowRunNode& run_node, const WorkflowNode& node,
                             const boost::json::value& input) {
    const std::string id = fmt::format("artifact_{}_{}", detail_.run.id, node.id);
    namespace fs = std::filesystem;
    // Ids come from stored definitions and runs; a separator or dot segment would leave the
    // artifacts folder.
    auto plain = [](std::string_view part) {
      return !part.empty() && part != "." && part != ".." &&
             part.find_first_of("/\\") == std::string_view::npos &&
             part.find('\0') == std::string_view::npos;
    };
    // An id such as "..", "a/b" or an empty one gives no file and no artifact entry; the node
    // still succeeds.
    if (!plain(detail_.run.id) || !plain(node.id)) return;
    const fs::path folder = storage_plane::workflow_artifacts_dir() / detail_.run.id / node.id;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return;
    const fs::path file = folder / (id + ".txt");
    const std::string text = fmt::format("run={}, node={}, status=success, input={}",
                                         detail_.run.id, node.id, json::write(input));
    // A derived copy of what the run record holds: written plainly, without the cost of a
    // synced replace for every node.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Checked after close(), so that a failed final flush is noticed too and the run doesn't list
    // a file that wasn't fully written.
    if (!out) return;
    run_node.artifacts.push_back(boost::json::object{{"id", id},
                                                     {"name", fmt::format("{}-result", node.id)},
                                                     {"kind", "text"},
                                                     {"localPath", file.string()}});
  }

  // Each round is one attempt under its own key, except that the first may resume an assistant
  // step already handed over. A round returns on success, on a pause or on an unknown outcome,
  // goes straight to the next round after a bad output that may be retried, and otherwise breaks
  // out with the node failed.
  Result<Step> attempts(std::size_t index, const WorkflowNode& node, boost::json::value input) {
    WorkflowRunNode& run_node = detail_.node_runs[index];
    const bool agent_step = is_agent_step(node);
    const bool retry_safe = node_is_retryable_local_capability(node_services_, node);
    // A policy that allows zero attempts still gets one, and a node without a policy gets exactly
    // one.
    const std::uint32_t limit =
        node.config.retry ? std::max<std::uint32_t>(1, node.config.retry->max_attempts) : 1;
    bool reattach = false;
    if (agent_step)
      NUVRA_TRY_ASSIGN(reattach, agent_step_attempt_reattaches(node, run_node.attempt));

    std::optional<NodeFailure> last_error;
    bool validation_gate = false;
    // Builds the receipt for every stage of an attempt. Stages share the key and differ in status,
    // so prepared, dispatched and the final word describe the same attempt.
    auto receipt_write = [&](const std::string& key, std::string_view status,
                             std::optional<std::string> external_ref = std::nullopt) {
      el::ExecutionReceiptWrite w;
      w.run_id = detail_.run.id;
      w.idempotency_key = key;
      w.effect_kind = dispatch_receipt_effect_kind(node);
      w.status = std::string(status);
      w.worker_instance_id = ledger_.worker_instance_id;
      w.step_key = node.id;
      w.external_ref = std::move(external_ref);
      w.summary = std::string(kReceiptSummary);
      w.payload = effect_payload(node, retry_safe, agent_step);
      return w;
    };
    auto receipt = [&](const std::string& key, std::string_view status,
                       std::optional<std::string> external_ref = std::nullopt) -> Status {
      NUVRA_TRY(el::upsert_execution_receipt(receipt_write(key, status, std::move(external_ref))));
      return ok();
    };

    for (std::uint32_t round = 0; round < limit; ++round) {
      NUVRA_TRY_LET(auto cancel, el::is_execution_cancel_requested(detail_.run.id));
      if (cancel) {
        mark_workflow_run_canceled(detail_);
        return Step::kStop;
      }
      run_node.status = "running";
      run_node.finished_at.reset();
      // Clears the flag as it is read, so a later round in this call counts as a new attempt with
      // its own key.
      const bool reattached = std::exchange(reattach, false);
      if (reattached) {
        run_node.logs.push_back("reattached to the assistant step after a worker restart");
      } else {
        // Holds at the maximum, because wrapping to zero would make a started node look like one
        // that never ran.
        if (run_node.attempt < std::numeric_limits<std::uint32_t>::max()) ++run_node.attempt;
        run_node.started_at = now_rfc3339();
        run_node.logs.push_back(
            run_node.attempt == 1
                ? std::string("node started")
                : fmt::format("node retry started (attempt {})", run_node.attempt));
      }
      const std::uint32_t attempt = run_node.attempt;
      const std::string key = node_attempt_key(detail_.run.id, node.id, attempt);
      NUVRA_TRY_LET(auto preparation, prepare_attempt(node, run_node, input, key,
                                                      reattached ? "step.dispatch_reattached"
                                                                 : "step.dispatch_prepared"));
      // Both receipts are recorded before the executor is called, so a crash during the call
      // leaves proof that the attempt may have had an effect. A reattached attempt has its receipt
      // already, and adding "prepared" again would hide how far it got.
      if (!reattached) {
        preparation.receipts.push_back(receipt_write(key, "prepared"));
        preparation.receipts.push_back(receipt_write(key, "dispatched"));
      }
      NUVRA_TRY(el::record_attempt_preparation(preparation));

      // Holds the detail, node and input by reference, so none of them may be moved from until the
      // executor has returned.
      const NodeAttempt request{detail_, node,    input,
                                key,     attempt, workflow_node_route(node, agent_step)};
      NodeOutcome outcome =
          agent_step ? run_agent_step_cycle(
                           runtime_, request,
                           [&] { return el::is_execution_cancel_requested(detail_.run.id); },
                           !InlineWorkerPass::active())
                     : runtime_.execute_node(request);
      // Tested before any closing receipt is written: the step is still at work, so its receipt
      // must not be turned into a success or a failure.
      if (outcome.failure && outcome.failure->code == kAgentStepPending) {
        // The step works on; the run waits for the next tick, which reattaches to this attempt
        // (its receipt exists) instead of starting another.
        run_node.status = "pending";
        run_node.logs.push_back("assistant step queued; the run continues on a later tick");
        detail_.run.status = "waiting_retry";
        detail_.run.public_status = "paused";
        // The two keys below need an object. Other keys of an existing context are kept.
        if (!detail_.run.context.is_object()) detail_.run.context = boost::json::object();
        auto& context = detail_.run.context.get_object();
        context["nextEligibleAt"] = format_rfc3339(now() + kAgentStepPollInterval);
        context["retryStepKey"] = node.id;
        NUVRA_TRY(store());
        return Step::kStop;
      }
      // An outcome that carries both an output and a failure is treated as failed.
      if (outcome.output && !outcome.failure) {
        // Written before the output is checked, because the executor has already done its work. A
        // rejected output must not make the effect look as if it had not happened.
        NUVRA_TRY(receipt(key, "succeeded", runtime_.step_completion_evidence(node, outcome)));
        std::vector<std::string> schema_messages;
        check_value_against_schema(*outcome.output, node.produced_output_schema, "$.nodeOutput",
                                   schema_messages);
        if (!schema_messages.empty()) {
          const std::string text =
              fmt::format("output schema validation failed: {}", join_messages(schema_messages));
          run_node.logs.push_back(text);
          // Unlike an executor failure, a bad output is retried at once in this call, without a
          // delay or a pause of the run. With a limit of 3, round 2 is the last, so the loop can't
          // run out here without marking the node.
          if (round + 1 < limit &&
              node_retry_allowed(node_services_, node, "validation_error", attempt)) {
            continue;
          }
          mark_workflow_node_failed(run_node, text);
          last_error.reset();
          break;
        }
        run_node.status = "success";
        run_node.output = std::move(*outcome.output);
        run_node.error.reset();
        run_node.finished_at = now_rfc3339();
        run_node.logs.push_back("node succeeded");
        for (auto& line : outcome.logs) run_node.logs.push_back(std::move(line));
        for (auto& artifact : outcome.artifacts) run_node.artifacts.push_back(std::move(artifact));
        // Must come before the save, so that the artifact entry is stored together with the
        // success.
        write_result_artifact(run_node, node, input);
        NUVRA_TRY(store());
        return Step::kProgress;
      }

      // An executor that returns nothing at all counts as a failure with its own code, so the node
      // can't stay running.
      NodeFailure failure = outcome.failure.value_or(
          NodeFailure{"executor_no_result", "the executor returned neither output nor error"});
      // Repeating a retry-safe step does no harm, and an agent step has its own receipt to return
      // to, so neither is held for review. For other nodes a code of "http_error" with the message
      // "request Timed Out" leaves open whether the write took place.
      const bool unknown =
          !retry_safe && !agent_step && action_outcome_is_unknown(failure.code, failure.message);
      NUVRA_TRY(receipt(key, unknown ? "unknown" : "failed"));
      // Decided before any retry is considered, since repeating a write whose outcome is unknown
      // could carry it out twice.
      if (unknown) {
        mark_workflow_node_reconcile_required(detail_, index, node.id, failure.code,
                                              failure.message, attempt);
        NUVRA_TRY(store());
        return Step::kStop;
      }
      bool retry = false;
      if (is_validation_gate_code(failure.code)) {
        validation_gate = true;
      } else {
        retry = node_retry_allowed(node_services_, node, failure.code, attempt);
      }
      run_node.logs.push_back(
          fmt::format("attempt {} failed with {}: {}", attempt, failure.code, failure.message));
      if (!retry) {
        mark_workflow_node_failed(run_node, failure.message);
        last_error = std::move(failure);
        break;
      }
      // A retry is granted only when the node has a policy, so config.retry is set here. An
      // exponential policy with a base of 1000 ms waits 2000 ms after attempt 2.
      const std::uint64_t delay = node_retry_delay_ms(*node.config.retry, attempt);
      // The worker doesn't sleep through the delay: the node goes back to pending and the run
      // pauses until nextEligibleAt. The round counter starts afresh on the next dispatch, so it
      // is the stored attempt number that limits the retries overall.
      run_node.status = "pending";
      run_node.finished_at.reset();
      run_node.logs.push_back(fmt::format("retry scheduled in {}ms using {} strategy", delay,
                                          node.config.retry->strategy));
      detail_.run.status = "waiting_retry";
      detail_.run.public_status = "paused";
      detail_.run.finished_at.reset();
      if (!detail_.run.context.is_object()) detail_.run.context = boost::json::object();
      auto& context = detail_.run.context.get_object();
      context["nextEligibleAt"] = format_rfc3339(now() + std::chrono::milliseconds(delay));
      context["retryStepKey"] = node.id;
      NUVRA_TRY(store());
      return Step::kStop;
    }
    if (last_error && !run_node.error) mark_workflow_node_failed(run_node, last_error->message);
    // Only failed nodes get this far, as the other outcomes have returned above. A validation gate
    // failure ends the run even where the settings would let it go on.
    if (!validation_gate && continues(node)) {
      NUVRA_TRY(store());
      return Step::kProgress;
    }
    NUVRA_TRY(fail_run(fmt::format("node {} failed", node.id)));
    return Step::kStop;
  }

  WorkflowRunDetail& detail_;
  ExecutionLedgerContext& ledger_;
  const WorkflowValidationServices& node_services_;
  const WorkflowRuntimeServices& runtime_;
  const WorkflowMemoryAdmission* memory_admission_;
};

}  // namespace

// Collects the status of each inbound edge that counts and then applies the node's join policy. An
// error comes before waiting, and waiting before a skip; an empty result lets the node run, as it
// does for a node with no inbound edge.
GateResult upstream_dependency_gate(const WorkflowRuntimeServices& runtime,
                                    const WorkflowRunDetail& detail, const WorkflowNode& node) {
  bool any_inbound = false;
  bool wait = false;
  std::vector<std::string> counted;
  for (const auto& edge : detail.run.definition_snapshot.edges) {
    if (edge.to_node_id != node.id) continue;
    any_inbound = true;
    const WorkflowRunNode* up = node_run_of(detail, edge.from_node_id);
    if (up == nullptr) {
      return {GateDecision::kError, fmt::format("上游节点不存在: {}", edge.from_node_id)};
    }
    if (!is_terminal_workflow_node_status(up->status)) {
      // Goes on with the remaining edges instead of returning, so that a missing upstream node or
      // a condition that can't be evaluated is still reported at once.
      wait = true;
      continue;
    }
    // A branch that wasn't taken counts neither for nor against the join. If one of two inbound
    // nodes was skipped this way and the other succeeded, the join sees one success out of one.
    if (node_skipped_by_false_conditions(*up)) continue;
    if (edge.condition) {
      auto holds = runtime.evaluate_workflow_condition(*edge.condition, detail);
      if (!holds) return {GateDecision::kError, holds.error().text()};
      if (!*holds) continue;
    }
    counted.push_back(up->status);
  }
  if (!any_inbound) return {};
  if (wait) return {GateDecision::kWait, {}};
  // This exact text is what node_skipped_by_false_conditions() looks for, so the skip passes on
  // down an untaken branch, node by node.
  if (counted.empty()) return {GateDecision::kSkip, "all inbound conditions evaluated to false"};
  std::size_t successes = 0;
  for (const auto& s : counted) successes += node_status_success_or_skipped(s) ? 1 : 0;
  switch (node.config.join_policy.value_or(WorkflowJoinPolicy::kAllSuccess)) {
    case WorkflowJoinPolicy::kAllSuccess:
      if (successes == counted.size()) return {};
      return {GateDecision::kSkip, "upstream dependency failed"};
    case WorkflowJoinPolicy::kAllDone:
      return {};
    case WorkflowJoinPolicy::kAnySuccess:
      if (successes > 0) return {};
      return {GateDecision::kSkip, "no upstream dependency reached success"};
    case WorkflowJoinPolicy::kMinNSuccess: {
      // A missing or unusable minimum counts as 1, while an explicit 0 lets the node run whatever
      // its upstream did. With a minimum of 2 and one success among three, the node is skipped
      // with "requires at least 2 successful upstream nodes, got 1".
      auto min = node_min_success(node);
      const std::uint64_t needed = min.non_negative_integer ? min.value : 1;
      if (successes >= needed) return {};
      return {GateDecision::kSkip, fmt::format("requires at least {} successful upstream nodes, "
                                               "got {}",
                                               needed, successes)};
    }
  }
  return {};
}

// The risk level must be exactly "high" in lower case; an unset level does not match.
bool node_is_high_risk(const WorkflowNode& node) {
  return node.policy.requires_approval ||
         node.policy.risk_level == std::optional<std::string>("high");
}

// A stop node with stopError set to true ends the run on failure whatever the settings say. For
// other nodes either the workflow's setting or the node's own is enough to go on.
bool node_continues_on_error(const WorkflowDefinition& definition, const WorkflowNode& node) {
  if (node.metadata.is_object()) {
    const auto& m = node.metadata.get_object();
    const auto* kind = m.if_contains("controlKind");
    const auto* stop_error = m.if_contains("stopError");
    if (kind && kind->is_string() && kind->get_string() == "stop" && stop_error &&
        stop_error->is_bool() && stop_error->get_bool()) {
      return false;
    }
  }
  return definition.settings.continue_on_error || node.config.continue_on_error;
}

// Blocks until the run ends or pauses. An error status reports a failed ledger, database or save
// call; failed nodes are reported in the detail instead.
Status dispatch_workflow_step(WorkflowRunDetail& detail, ExecutionLedgerContext& ledger,
                              const WorkflowValidationServices& node_services,
                              const WorkflowRuntimeServices& runtime,
                              const WorkflowMemoryAdmission* memory_admission) {
  return Dispatcher(detail, ledger, node_services, runtime, memory_admission).run();
}

}  // namespace nuvra::domain::workflow
