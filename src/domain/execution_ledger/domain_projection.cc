// Registration and lifecycle projection of domain-owned execution runs.
#include "domain/execution_ledger/domain_projection.h"

#include <boost/json/value.hpp>

#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/ledger_sql.h"
#include "domain/execution_ledger/run_receipts.h"
#include "domain/execution_ledger/transitions.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
namespace {

using S = ExecutionRunState;

// Work-pack runs are checked against this owner kind and their worker id is derived from it, so it
// must equal the owner kind they were registered with.
constexpr std::string_view kWorkPackOwnerKind = "work_pack_instance_run";
constexpr std::string_view kChatOwnerKind = "chat_run";
constexpr std::string_view kClaimOwnerRequired =
    "domain execution must use the claim owner before running";

// Creation is several statements; a savepoint keeps a half-made run from being found by the
// re-read that follows a failed creation and handed out as registered.
Result<ExecutionRunRecord> create_atomically(storage::Connection& c, const NewExecutionRun& run) {
  // The savepoint nests inside the owner's open transaction, so a failed creation can be undone
  // without losing the domain writes already made there.
  NUVRA_TRY(c.exec("SAVEPOINT register_domain_execution"));
  auto created = create_execution_run(c, run);
  if (!created) {
    (void)c.exec("ROLLBACK TO register_domain_execution");
  }
  // ROLLBACK TO undoes the writes but leaves the savepoint on the stack, so the release runs on
  // both paths. A release error is reported only after a successful creation; otherwise the
  // creation's own error is the one returned.
  if (auto s = c.exec("RELEASE register_domain_execution"); !s && created) return fail(s.error());
  return created;
}

// Builds the request that both projection functions pass to transition_execution_run. Callers must
// hand in the same record they made their state checks on, because its version is sent as the
// expected one.
ExecutionTransitionRequest projection_move(const ExecutionRunRecord& run, S target,
                                           std::optional<std::string> worker,
                                           std::string event_type, std::string summary,
                                           boost::json::value payload,
                                           std::optional<Timestamp> at = std::nullopt) {
  ExecutionTransitionRequest t;
  t.run_id = run.id;
  t.event_type = std::move(event_type);
  t.worker_instance_id = std::move(worker);
  // The verdict is the name of the target state itself and stays unset for a non-terminal move.
  if (is_terminal(target)) t.terminal_verdict = std::string(execution_run_state_name(target));
  t.event_summary = std::move(summary);
  t.event_payload = std::move(payload);
  t.expected_state_version = run.state_version;
  t.target_state = target;
  t.at = at;
  return t;
}

}  // namespace

// The same kind and owner give the same id on every call, so a second creation for an owner aims
// at the same run. Values are hashed as passed, without trimming; registration passes the trimmed
// ones.
std::string domain_execution_run_id(ExecutionRunKind kind, std::string_view owner_kind,
                                    std::string_view owner_id) {
  std::string digest = sha256_hex_of_bytes(fmt::format("{}:{}", owner_kind, owner_id));
  return fmt::format("{}-execution-{}", execution_run_kind_name(kind), digest.substr(0, 24));
}

// Looks up the owner first, creates a run if there is none, and for a desired state of running
// then claims and starts it. An owner that already has a run gets it back as it stands:
// desired_state is not applied to it, so the caller must look at the returned state.
Result<ExecutionRunRecord> register_domain_execution(storage::Connection& c,
                                                     const DomainExecutionRegistration& request) {
  // Stored values are trimmed with blanks absent; the same request must find what it stored.
  NUVRA_TRY_LET(auto owner_kind, require_non_empty_field("owner kind", request.owner_kind));
  NUVRA_TRY_LET(auto owner_id, require_non_empty_field("owner id", request.owner_id));
  // The fields are initialised by position, so this order must follow the declaration of
  // ExecutionScope.
  const ExecutionScope scope{clone_non_empty_string(request.scope.tenant_id),
                             clone_non_empty_string(request.scope.company_id),
                             clone_non_empty_string(request.scope.project_id),
                             clone_non_empty_string(request.scope.role_id),
                             clone_non_empty_string(request.scope.workflow_id)};
  const std::optional<std::string> parent = clone_non_empty_string(request.parent_run_id);

  NUVRA_TRY_LET(auto existing, load_execution_run_by_owner(c, owner_kind, owner_id));
  if (existing) {
    return check_parent_execution_link(c, std::move(*existing), request.kind, scope, parent);
  }

  NewExecutionRun run;
  run.id = domain_execution_run_id(request.kind, owner_kind, owner_id);
  run.kind = request.kind;
  run.owner_kind = owner_kind;
  run.owner_id = owner_id;
  if (parent) {
    // The root is copied from the parent, which already carries the top of its own chain, so one
    // load is enough at any depth. If A is a root and B its child, a child of B reads root A from
    // B. A run without a parent is its own root.
    NUVRA_TRY_LET(auto parent_run, load_execution_run(c, *parent));
    if (!parent_run) return fail("parent execution run does not exist: {}", *parent);
    run.root_run_id = parent_run->root_run_id;
  } else {
    run.root_run_id = run.id;
  }
  run.parent_run_id = parent;
  run.tenant_id = scope.tenant_id;
  run.company_id = scope.company_id;
  run.project_id = scope.project_id;
  run.role_id = scope.role_id;
  run.workflow_id = scope.workflow_id;
  run.execution_policy = boost::json::object{{"authority", "domain_projection"}};
  run.context = boost::json::object{{"ownerId", owner_id}};
  // Creation takes only created and queued; running is reached through the claim below.
  run.initial_state = request.desired_state == S::kRunning ? S::kQueued : request.desired_state;
  run.created_at = request.at;

  auto created = create_atomically(c, run);
  if (!created) {
    // Another writer may have registered the owner in between.
    NUVRA_TRY_LET(auto again, load_execution_run_by_owner(c, owner_kind, owner_id));
    // With no run found on the second look, the creation failure was not a race, and its original
    // error is returned.
    if (!again) return fail(created.error());
    return check_parent_execution_link(c, std::move(*again), request.kind, scope, parent);
  }
  if (request.desired_state != S::kRunning) return std::move(*created);

  // Refused before the claim so that nothing is claimed for a run the owner may not start.
  if (request.kind == ExecutionRunKind::kWorkflow) {
    // The queued run has already been inserted at this point; it goes away when the owner rolls
    // back its transaction on this error.
    return fail("Workflow active execution must be created through the Workflow claim owner");
  }
  // The worker id is derived from the owner rather than made up per call, so a later projection
  // for the same owner can work it out again and act as the lease holder.
  std::string worker = domain_projection_worker_id(owner_kind, owner_id);
  // The claim has to come before the projection, since both projection functions refuse running
  // from any state but claimed. Passing request.at starts the lease at the same instant as the
  // creation.
  NUVRA_TRY_LET(auto claimed, claim_domain_execution(c, owner_kind, owner_id, worker, request.at));
  // Work-pack runs need their own path because the general projection rejects that kind.
  if (request.kind == ExecutionRunKind::kWorkPack) {
    return project_work_pack_lifecycle_to_execution(c, claimed.id, owner_id, S::kRunning,
                                                    request.at);
  }
  return project_domain_lifecycle_to_execution(c, {.owner_kind = owner_kind,
                                                   .owner_id = owner_id,
                                                   .target_state = S::kRunning,
                                                   .event_type = "domain.lifecycle_claimed",
                                                   .worker_instance_id = worker,
                                                   .at = request.at});
}

// Finds the run by its owner, settles repeats and forbidden moves here, and leaves the remaining
// moves to transition_execution_run.
Result<ExecutionRunRecord> project_domain_lifecycle_to_execution(
    storage::Connection& c, const DomainLifecycleProjection& request) {
  auto loaded = load_execution_run_by_owner(c, request.owner_kind, request.owner_id);
  if (!loaded) return fail(loaded.error().with_prefix("read domain execution projection: "));
  if (!*loaded) {
    return fail("execution owner link is missing: {}:{}", request.owner_kind, request.owner_id);
  }
  ExecutionRunRecord run = std::move(**loaded);
  if (run.kind == ExecutionRunKind::kWorkflow || run.kind == ExecutionRunKind::kWorkPack) {
    return fail("domain projection cannot mutate Workflow or Work Pack authority");
  }
  const S current = run.state;
  const S target = request.target_state;
  // A finished run is never moved again. A failed run projected as failed is returned as it is,
  // while any other target is an error because ledger and domain disagree.
  if (is_terminal(current)) {
    if (target == current) return run;
    return fail("terminal execution state disagrees with domain state: {}:{}", request.owner_kind,
                request.owner_id);
  }
  // This comes before the claim checks so that projecting running onto a run already running is a
  // harmless repeat and not a refusal.
  if (target == current) return run;
  if (current == S::kReconcileRequired) {
    if (is_terminal(target)) {
      return fail("reconcile_required execution must use a typed reconciliation outcome");
    }
    if (target == S::kRunning) return fail(std::string(kClaimOwnerRequired));
  }
  if (target == S::kRunning && current != S::kClaimed)
    return fail(std::string(kClaimOwnerRequired));
  // A lease that ran out while the owner worked is made live again to record the end.
  if (is_terminal(target) && request.worker_instance_id) {
    // Without a worker id no lease is renewed, and the transition is tried with the lease as it
    // stands.
    NUVRA_TRY(renew_own_lapsed_execution_lease(c, run, *request.worker_instance_id));
  }
  return transition_execution_run(
      c, projection_move(
             run, target, request.worker_instance_id, request.event_type,
             "Domain lifecycle projected into execution ledger",
             boost::json::object{{"ownerKind", request.owner_kind}, {"ownerId", request.owner_id}},
             request.at));
}

// The run is looked up by its own id, not by owner, so the kind and both owner fields are compared
// before anything is changed.
Result<ExecutionRunRecord> project_work_pack_lifecycle_to_execution(
    storage::Connection& c, std::string_view execution_run_id, std::string_view work_pack_run_id,
    ExecutionRunState target, std::optional<Timestamp> at) {
  NUVRA_TRY_LET(auto loaded, load_execution_run(c, execution_run_id));
  if (!loaded) return fail("Work Pack execution run missing: {}", execution_run_id);
  const ExecutionRunRecord& run = *loaded;
  if (run.kind != ExecutionRunKind::kWorkPack || run.owner_kind != kWorkPackOwnerKind ||
      run.owner_id != work_pack_run_id) {
    return fail("Work Pack execution ownership is invalid");
  }
  const S current = run.state;
  // An equal target is a repeat whether or not the run has ended; a different target is an error
  // only for an ended run.
  if (is_terminal(current) || target == current) {
    if (target == current) return std::move(*loaded);
    return fail("terminal Work Pack execution state disagrees with domain state");
  }
  if (current == S::kReconcileRequired && is_terminal(target)) {
    return fail("reconcile_required Work Pack execution requires a typed outcome");
  }
  if (target == S::kRunning && current != S::kClaimed) {
    return fail("Work Pack execution must use the claim owner before running");
  }
  return transition_execution_run(
      c, projection_move(
             run, target, domain_projection_worker_id(kWorkPackOwnerKind, work_pack_run_id),
             "work_pack.lifecycle_projected", "Work Pack lifecycle projected into execution ledger",
             boost::json::object{{"workPackRunId", work_pack_run_id}}, at));
}

// Writes the failure with its own UPDATE so that the state, verdict and error marks change in one
// statement, then appends the event and clears the lease. All of it relies on the owner's
// transaction to stand or fall together.
Result<ExecutionRunRecord> reconcile_stale_chat_execution(storage::Connection& c,
                                                          std::string_view chat_run_id) {
  NUVRA_TRY_LET(auto loaded, load_execution_run_by_owner(c, kChatOwnerKind, chat_run_id));
  if (!loaded) return fail("execution owner link is missing: {}:{}", kChatOwnerKind, chat_run_id);
  const ExecutionRunRecord& run = *loaded;
  if (is_terminal(run.state)) {
    // Both marks must match for a repeat. A run that failed for another reason keeps its evidence
    // and yields an error.
    if (run.state == S::kFailed && run.error_code == kStaleChatErrorCode &&
        run.error_summary == kStaleChatErrorSummary) {
      return std::move(*loaded);
    }
    return fail("terminal execution failure evidence disagrees with domain");
  }
  // Its effects may already have happened; only a typed outcome may end it.
  if (run.state == S::kReconcileRequired) {
    return fail("reconcile_required execution must use a typed reconciliation outcome");
  }
  NUVRA_TRY(check_execution_transition(run.kind, run.state, S::kFailed));
  // One instant is used for the row's update and finish times and for the event, so they agree
  // exactly.
  const std::string now = now_rfc3339();
  if (run.state == S::kRunning) {
    std::string worker = domain_projection_worker_id(kChatOwnerKind, chat_run_id);
    // Renewal must precede the check below, which would otherwise meet this worker's own lapsed
    // lease. Runs in other states skip both steps.
    NUVRA_TRY(renew_own_lapsed_execution_lease(c, run, worker));
    NUVRA_TRY(verify_live_execution_lease(c, run, worker));
  }
  // The lambda gathers the prepare, bind and run failures so that they all get the same prefix
  // below.
  auto update = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(auto st,
                  c.prepare("UPDATE execution_runs SET state = 'failed', state_version = "
                            "state_version + 1, terminal_verdict = 'failed', error_code = ?3, "
                            "error_summary = ?4, updated_at = ?5, finished_at = ?5 WHERE id = "
                            "?1 AND state_version = ?2"));
    NUVRA_TRY(st.bind_text(1, run.id));
    // The version guards against a change since the load: a run read at version 7 is updated to 8
    // only while it still holds 7, otherwise no row matches.
    NUVRA_TRY(st.bind_int64(2, run.state_version));
    NUVRA_TRY(st.bind_text(3, kStaleChatErrorCode));
    NUVRA_TRY(st.bind_text(4, kStaleChatErrorSummary));
    NUVRA_TRY(st.bind_text(5, now));
    NUVRA_TRY(st.run());
    // The count belongs to the most recent write on the connection, so it is read before any other
    // statement runs.
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail(changed.error().with_prefix("project domain execution failure: "));
  if (*changed != 1) return fail("execution state changed before domain failure projection");
  // The event takes this by pointer, so it must outlive the append call.
  boost::json::value payload =
      boost::json::object{{"ownerKind", kChatOwnerKind}, {"ownerId", chat_run_id}};
  NUVRA_TRY(append_execution_event(
      c, {.run_id = run.id,
          .event_type = "chat_run.stale_reconciled",
          .state = S::kFailed,
          .summary = std::string("Domain failure projected into execution ledger"),
          .payload = &payload,
          .occurred_at = now}));
  NUVRA_TRY(clear_inactive_execution_lease(c, run.id, S::kFailed));
  // The record loaded at the start still holds the old state and version, so the run is read again
  // for the caller.
  NUVRA_TRY_LET(auto after, load_execution_run(c, run.id));
  if (!after) return fail("execution run missing after failure projection");
  return std::move(*after);
}

}  // namespace nuvra::domain::execution_ledger
