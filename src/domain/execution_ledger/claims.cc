// Claims and leases of execution runs.
#include "domain/execution_ledger/claims.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>

#include <boost/json/value.hpp>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_rows.h"
#include "domain/execution_ledger/ledger_sql.h"
#include "domain/execution_ledger/receipts.h"
#include "domain/execution_ledger/transitions.h"
#include "storage/rows.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
namespace {

// Gives a worker a time-limited hold on an execution run by keeping its row in execution_leases in
// step with the run's state, and records events for claims, reclaims and reconciliation. Workers
// go through claim_next_execution_run, which repeats claim_attempt, one transaction per candidate.
// Domain owners claim or reclaim the run linked to them on the caller's connection, with no
// transaction opened here. Claims compare state_version with the loaded value to notice a change
// in between. SQL compares times as text, so they are written through format_rfc3339.
std::string plus_seconds(Timestamp t, std::int64_t seconds) {
  return format_rfc3339(t + std::chrono::seconds(seconds));
}

// Optional only to fit the parameter of upsert_lease; it has a value every time, which is why it
// can be dereferenced unchecked further down.
std::optional<std::int64_t> current_pid() { return static_cast<std::int64_t>(::getpid()); }

// With replace, an existing lease of the run is taken over. Without it this is a plain insert, and
// since run_id is unique, a run that still has a lease row makes it fail.
Status upsert_lease(storage::Connection& c, std::string_view run_id, std::string_view worker,
                    std::optional<std::int64_t> pid, std::string_view now, std::string_view expires,
                    bool replace) {
  const auto& rows = execution_lease_write_rows();
  std::string text = rows.insert_sql(
      replace ? "ON CONFLICT(run_id) DO UPDATE SET worker_instance_id = "
                "excluded.worker_instance_id, pid = excluded.pid, acquired_at = "
                "excluded.acquired_at, heartbeat_at = excluded.heartbeat_at, expires_at = "
                "excluded.expires_at"
              : "");
  NUVRA_TRY_LET(auto st, c.prepare(text));
  // The current time goes in twice, because a new lease is acquired and has its first heartbeat at
  // the same moment.
  NUVRA_TRY(
      rows.bind(st, ExecutionLeaseWrite{std::string(run_id), std::string(worker), pid,
                                        std::string(now), std::string(now), std::string(expires)}));
  return st.run();
}

Status run_one(storage::Connection& c, std::string_view text, std::string_view run_id,
               std::string_view prefix) {
  // Prepare, bind and run sit in one lambda so that a failure in any of them gets the same prefix.
  // The other lambdas around SQL in this file serve the same purpose.
  auto run = [&]() -> Status {
    NUVRA_TRY_LET(auto st, c.prepare(text));
    NUVRA_TRY(st.bind_text(1, run_id));
    return st.run();
  };
  if (auto s = run(); !s) return fail(s.error().with_prefix(prefix));
  return ok();
}

// Moves a candidate to reconcile_required inside the claim's transaction.
Status classify_for_reconciliation(storage::Connection& c, const ExecutionRunRecord& run,
                                   std::string_view now, std::string_view code,
                                   std::string_view error_summary, std::string_view mark_prefix,
                                   std::string_view lease_prefix, std::string_view event_summary) {
  auto update = [&]() -> Result<std::int64_t> {
    // The update applies only if the version is still the loaded one and the state is one a claim
    // can start from. Parameters are bound by number, so their order in the text does not matter.
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_runs SET state = 'reconcile_required', "
                                     "state_version = state_version + 1, error_code = ?4, "
                                     "error_summary = ?5, updated_at = ?2 WHERE id = ?1 AND "
                                     "state_version = ?3 AND state IN ('queued', "
                                     "'waiting_retry', 'claimed', 'running')"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_text(2, now));
    NUVRA_TRY(st.bind_int64(3, run.state_version));
    NUVRA_TRY(st.bind_text(4, code));
    NUVRA_TRY(st.bind_text(5, error_summary));
    NUVRA_TRY(st.run());
    // SQLite reports the count of the latest write on this connection, so it has to be read before
    // another statement writes.
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail(changed.error().with_prefix(mark_prefix));
  // The caller returns on this error without committing, so the claim attempt does not go through.
  if (*changed != 1) return fail("execution state changed before reconciliation classification");
  // A run set aside for reconciliation has no worker, so its lease goes in the same transaction.
  NUVRA_TRY(run_one(c, "DELETE FROM execution_leases WHERE run_id = ?1", run.id, lease_prefix));
  // Passed on by address, so it has to outlive the append call.
  boost::json::value payload = boost::json::object{{"reasonCode", code}};
  return append_execution_event(c, {.run_id = run.id,
                                    .event_type = "run.reconcile_required",
                                    .state = ExecutionRunState::kReconcileRequired,
                                    .summary = std::string(event_summary),
                                    .payload = &payload,
                                    .occurred_at = now});
}

// Returns the id of the best candidate, or nothing if no run qualifies. It only reads; the caller
// must hold the transaction that keeps the answer true until the run is claimed.
Result<std::optional<std::string>> select_claimable_execution_run(
    storage::Connection& c, std::string_view now, std::optional<ExecutionRunKind> kind,
    std::optional<std::string_view> run_id) {
  auto run = [&]() -> Result<std::optional<std::string>> {
    // Eligible are queued runs, retries that are due, and claimed or running runs whose lease is
    // gone or over. At 10:00 a retry set for 09:59 qualifies and one for 10:01 does not; a lease
    // that expires at exactly 10:00 counts as over. The LEFT JOIN keeps runs without a lease row.
    // Queued runs come first, then retries, then abandoned ones, and within a group the earliest
    // time wins.
    NUVRA_TRY_LET(
        auto st,
        c.prepare("SELECT r.id FROM execution_runs r LEFT JOIN execution_leases l ON l.run_id = "
                  "r.id WHERE (?2 IS NULL OR r.kind = ?2) AND (?3 IS NULL OR r.id = ?3) AND "
                  "(r.state = 'queued' OR (r.state = 'waiting_retry' AND r.next_eligible_at IS "
                  "NOT NULL AND r.next_eligible_at <= ?1) OR (r.state IN ('claimed', 'running') "
                  "AND (l.run_id IS NULL OR l.expires_at <= ?1))) ORDER BY CASE r.state WHEN "
                  "'queued' THEN 0 WHEN 'waiting_retry' THEN 1 ELSE 2 END, "
                  "COALESCE(r.next_eligible_at, r.created_at) ASC, r.updated_at ASC LIMIT 1"));
    NUVRA_TRY(st.bind_text(1, now));
    // A filter that is not given is bound as NULL, which the query reads as no restriction.
    NUVRA_TRY(storage::bind_optional_text(
        st, 2,
        kind ? std::optional<std::string_view>(execution_run_kind_name(*kind)) : std::nullopt));
    NUVRA_TRY(storage::bind_optional_text(st, 3, run_id));
    NUVRA_TRY_LET(auto step, st.step());
    if (step != storage::StepResult::kRow) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
  };
  auto r = run();
  if (!r) return fail(r.error().with_prefix("select claimable execution run: "));
  return r;
}

// The two classified outcomes differ in what the claim loop does next: after kClassifiedRetry it
// looks for another candidate, after kClassifiedStop it ends with nothing claimed, even if other
// runs are eligible.
enum class AttemptOutcome { kClaimed, kNothing, kClassifiedRetry, kClassifiedStop };

// run is set only together with kClaimed.
struct Attempt {
  AttemptOutcome outcome = AttemptOutcome::kNothing;
  std::optional<ExecutionRunRecord> run;
};

// Handles one candidate from selection to commit. The candidate is claimed or moved to
// reconcile_required, and both endings are committed; every early error return leaves without a
// commit.
Result<Attempt> claim_attempt(storage::Connection& c, const std::string& worker,
                              const std::string& expires, std::optional<std::uint32_t> pid,
                              const std::string& now, std::optional<ExecutionRunKind> kind,
                              std::optional<std::string_view> run_id) {
  // An immediate transaction takes SQLite's write lock before the candidate is selected, so two
  // workers can't both select and claim the same run.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("start execution claim transaction: "));
  NUVRA_TRY_LET(auto candidate, select_claimable_execution_run(c, now, kind, run_id));
  if (!candidate) {
    if (auto s = tx->commit(); !s)
      return fail(s.error().with_prefix("commit empty execution claim: "));
    return Attempt{};
  }
  // The loaded version is the one that the guarded updates below compare against.
  NUVRA_TRY_LET(auto loaded, load_execution_run(c, *candidate));
  if (!loaded) return fail("execution run missing before claim: {}", *candidate);
  const ExecutionRunRecord& run = *loaded;

  // Checked before any step is touched: a run whose external effect succeeded but was not
  // projected must not be handed to a worker that could carry on with it.
  NUVRA_TRY_LET(auto incomplete,
                has_incomplete_effect_projection(c, run.id, execution_run_kind_name(run.kind)));
  if (incomplete) {
    NUVRA_TRY(classify_for_reconciliation(
        c, run, now, "external_effect_projection_incomplete",
        "External effect succeeded but its Workflow projection was not committed",
        "mark incomplete execution projection for reconciliation: ",
        "clear incomplete projection execution lease: ",
        "External effect projection requires review"));
    // The commit makes the new state last. Without it the next attempt would select the same run
    // again.
    if (auto s = tx->commit(); !s) {
      return fail(s.error().with_prefix("commit incomplete execution projection classification: "));
    }
    return Attempt{AttemptOutcome::kClassifiedRetry, std::nullopt};
  }
  // Steps are recovered before the receipts are checked, so that the check sees whatever the
  // recovery changed.
  NUVRA_TRY(recover_execution_steps(c, run.id, now));
  NUVRA_TRY_LET(auto unresolved, has_unresolved_execution_receipts(c, run.id));
  if (unresolved) {
    NUVRA_TRY(classify_for_reconciliation(
        c, run, now, "external_effect_outcome_unknown", "External effect outcome requires review",
        "mark execution run for reconciliation: ", "clear expired execution lease: ",
        "External effect outcome requires review"));
    if (auto s = tx->commit(); !s) {
      return fail(s.error().with_prefix("commit execution reconciliation classification: "));
    }
    return Attempt{AttemptOutcome::kClassifiedStop, std::nullopt};
  }
  // Reached only when neither reconciliation case applies, so steps are not released for a run
  // that is being set aside.
  NUVRA_TRY(release_reattachable_execution_steps(c, run.id, now));
  // Widens the pid for the lease row. If the request has none the lease stores none, and
  // reclaim_domain_execution can then judge that lease only by its expiry.
  std::optional<std::int64_t> pid64;
  if (pid) pid64 = *pid;
  // Replaces, because an abandoned run still has the lapsed lease row of its earlier worker.
  if (auto s = upsert_lease(c, run.id, worker, pid64, now, expires, true); !s) {
    return fail(s.error().with_prefix("write execution lease: "));
  }
  auto update = [&]() -> Result<std::int64_t> {
    // Guarded by the version alone. The step calls above must therefore leave the run's
    // state_version as it was loaded, or the claim fails. The retry time is cleared because it has
    // been used up.
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_runs SET state = 'claimed', "
                                     "state_version = state_version + 1, next_eligible_at = "
                                     "NULL, updated_at = ?2 WHERE id = ?1 AND state_version = "
                                     "?3"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_text(2, now));
    NUVRA_TRY(st.bind_int64(3, run.state_version));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail(changed.error().with_prefix("mark execution run claimed: "));
  if (*changed != 1) return fail("execution state changed before claim");
  boost::json::value payload = boost::json::object{{"workerInstanceId", worker}};
  NUVRA_TRY(append_execution_event(c, {.run_id = run.id,
                                       .event_type = "run.claimed",
                                       .state = ExecutionRunState::kClaimed,
                                       .summary = std::string("Execution run claimed"),
                                       .payload = &payload,
                                       .occurred_at = now}));
  // Loaded again so that the caller gets the claimed state and the raised version, which later
  // guarded updates need.
  NUVRA_TRY_LET(auto after, load_execution_run(c, run.id));
  if (!after) return fail("execution run missing after claim: {}", run.id);
  if (auto s = tx->commit(); !s) return fail(s.error().with_prefix("commit execution claim: "));
  return Attempt{AttemptOutcome::kClaimed, std::move(after)};
}

}  // namespace

// The worker id is static, so each call in this process returns the same id with a new expiry;
// renewals depend on that, as they match on the worker id. The ledger id in it separates two
// processes that happen to get the same pid.
ExecutionClaimRequest worker_lease_identity() {
  static const std::string worker =
      fmt::format("workflow-worker-{}-{}", ::getpid(), new_ledger_id(""));
  return ExecutionClaimRequest{worker, plus_seconds(now(), kWorkerLeaseSeconds),
                               static_cast<std::uint32_t>(::getpid())};
}

// Validates the request once, then tries candidates until one is claimed, none is left or one is
// stopped for review. An empty result is normal and not an error.
Result<std::optional<ExecutionRunRecord>> claim_next_execution_run(
    storage::Connection& c, const ExecutionClaimRequest& request, std::string_view now_text,
    std::optional<ExecutionRunKind> kind, std::optional<std::string_view> run_id) {
  NUVRA_TRY_LET(auto worker,
                require_non_empty_field("worker instance id", request.worker_instance_id));
  NUVRA_TRY_LET(auto expiry_text,
                require_non_empty_field("lease expiry", request.lease_expires_at));
  auto parsed_now = parse_rfc3339(trim(now_text));
  if (!parsed_now) return fail("invalid execution claim time: {}", parsed_now.error());
  auto parsed_expiry = parse_rfc3339(expiry_text);
  if (!parsed_expiry) return fail("invalid execution lease expiry: {}", parsed_expiry.error());
  // Equal times are refused too: the candidate query treats expires_at <= now as over, so such a
  // lease would have lapsed at birth.
  if (*parsed_expiry <= *parsed_now) {
    return fail("execution lease expiry must be later than claim time");
  }
  // Written anew from the parsed values so that input in another notation still compares correctly
  // as text with the stored times.
  const std::string now = format_rfc3339(*parsed_now);
  const std::string expires = format_rfc3339(*parsed_expiry);
  // Each pass is its own transaction, and all of them use the same claim time.
  while (true) {
    NUVRA_TRY_LET(auto attempt, claim_attempt(c, worker, expires, request.pid, now, kind, run_id));
    switch (attempt.outcome) {
      case AttemptOutcome::kClaimed:
        return std::move(attempt.run);
      case AttemptOutcome::kClassifiedRetry:
        // This ends, because the run just classified is in reconcile_required, which the candidate
        // query does not select.
        continue;
      default:
        return std::optional<ExecutionRunRecord>();
    }
  }
}

// Claims the one run linked to the given owner instead of searching for work. It opens no
// transaction, so whether lease, state and event are stored together depends on the transaction
// the caller holds.
Result<ExecutionRunRecord> claim_domain_execution(storage::Connection& c,
                                                  std::string_view owner_kind,
                                                  std::string_view owner_id,
                                                  std::string_view worker_instance_id,
                                                  std::optional<Timestamp> at) {
  NUVRA_TRY_LET(auto loaded, load_execution_run_by_owner(c, owner_kind, owner_id));
  if (!loaded) return fail("execution owner link is missing: {}:{}", owner_kind, owner_id);
  const ExecutionRunRecord& run = *loaded;
  using S = ExecutionRunState;
  // Runs waiting for approval or paused can be claimed here though the worker query passes them
  // over. Claimed and running ones are refused; taking those over is the task of
  // reclaim_domain_execution.
  if (run.state != S::kQueued && run.state != S::kWaitingApproval &&
      run.state != S::kWaitingRetry && run.state != S::kPaused) {
    return fail("domain execution is not claimable: {} ({})", run.id,
                execution_run_state_name(run.state));
  }
  // Refuses where claim_attempt would classify: evidence of an effect that can't safely be
  // repeated is an error here and the run keeps its state.
  NUVRA_TRY_LET(auto evidence, has_non_retry_safe_effect_evidence(c, run.id));
  if (evidence) return fail("external effect evidence requires reconciliation before claim");
  NUVRA_TRY(check_execution_transition(run.kind, run.state, S::kClaimed));
  NUVRA_TRY_LET(auto worker, require_non_empty_field("domain projection worker instance id",
                                                     worker_instance_id));
  // A caller may pass its own time, which then serves as the claim time, the base of the lease
  // expiry and the time of the event.
  Timestamp t = at.value_or(now());
  std::string now_text = format_rfc3339(t);
  // Inserts without replacing, so a lease row left over for this run makes the claim fail instead
  // of being taken over.
  if (auto s = upsert_lease(c, run.id, worker, current_pid(), now_text,
                            plus_seconds(t, kDomainLeaseSeconds), false);
      !s) {
    return fail(s.error().with_prefix("claim domain projection execution lease: "));
  }
  auto update = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_runs SET state = 'claimed', "
                                     "state_version = state_version + 1, next_eligible_at = "
                                     "NULL, updated_at = ?3 WHERE id = ?1 AND state_version = "
                                     "?2"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_int64(2, run.state_version));
    NUVRA_TRY(st.bind_text(3, now_text));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail(changed.error().with_prefix("claim domain projection execution: "));
  // The lease has already been written at this point, so the caller must not commit after this
  // error.
  if (*changed != 1) return fail("execution state changed before domain claim");
  boost::json::value payload = boost::json::object{{"workerInstanceId", worker}};
  NUVRA_TRY(
      append_execution_event(c, {.run_id = run.id,
                                 .event_type = "run.claimed",
                                 .state = S::kClaimed,
                                 .summary = std::string("Execution run claimed by domain owner"),
                                 .payload = &payload,
                                 .occurred_at = now_text}));
  NUVRA_TRY_LET(auto after, load_execution_run(c, run.id));
  if (!after) return fail("execution run missing after domain claim: {}", run.id);
  return std::move(*after);
}

// Takes over a live run whose earlier holder is gone. It needs the old lease as evidence: without
// one, or with an expiry that can't be read, it refuses instead of assuming that the run is free.
Result<ExecutionRunRecord> reclaim_domain_execution(storage::Connection& c,
                                                    std::string_view owner_kind,
                                                    std::string_view owner_id) {
  NUVRA_TRY_LET(auto loaded, load_execution_run_by_owner(c, owner_kind, owner_id));
  if (!loaded) return fail("execution owner link is missing: {}:{}", owner_kind, owner_id);
  const ExecutionRunRecord& run = *loaded;
  if (!is_live(run.state)) {
    return fail("domain execution is not recoverable: {} ({})", run.id,
                execution_run_state_name(run.state));
  }
  std::string worker = domain_projection_worker_id(owner_kind, owner_id);
  Timestamp t = now();
  std::string now_text = format_rfc3339(t);
  auto lease = load_execution_lease(c, run.id);
  if (!lease) return fail(lease.error().with_prefix("read prior domain execution lease: "));
  if (!*lease) return fail("prior domain execution lease is unavailable");
  auto expiry = parse_rfc3339((*lease)->expires_at);
  if (!expiry) return fail("invalid prior domain execution lease expiry: {}", expiry.error());
  const std::optional<std::int64_t>& prior_pid = (*lease)->pid;
  // The lease is over once its time is reached, or earlier if its recorded process is dead. With
  // an expiry of 10:05 and the time at 10:00, a dead pid allows the takeover and a living one does
  // not. Without a pid only the expiry counts.
  bool over = t >= *expiry || (prior_pid && !is_process_alive(*prior_pid));
  if (!over) {
    // The lease is still valid and already carries this owner's worker id, so the run is returned
    // as loaded, with no new lease, version or event.
    if ((*lease)->worker_instance_id == worker) return run;
    if (!prior_pid) return fail("prior domain execution process identity is unavailable");
    return fail("prior domain execution worker is still alive");
  }
  if (auto s = upsert_lease(c, run.id, worker, current_pid(), now_text,
                            plus_seconds(t, kDomainLeaseSeconds), true);
      !s) {
    return fail(s.error().with_prefix("reclaim domain execution lease: "));
  }
  // The state stays as it is. Raising the version makes a guarded update fail if it still holds
  // the version from before the takeover.
  auto touch = [&]() -> Status {
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_runs SET state_version = state_version "
                                     "+ 1, updated_at = ?2 WHERE id = ?1"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_text(2, now_text));
    return st.run();
  };
  if (auto s = touch(); !s) return fail(s.error().with_prefix("record domain execution reclaim: "));
  boost::json::value payload =
      boost::json::object{{"workerInstanceId", worker}, {"reasonCode", "prior_process_exited"}};
  // Records the unchanged state, since a reclaim moves the hold on the run and not its progress.
  NUVRA_TRY(append_execution_event(
      c, {.run_id = run.id,
          .event_type = "run.reclaimed",
          .state = run.state,
          .summary = std::string("Execution run reclaimed after local worker exit"),
          .payload = &payload,
          .occurred_at = now_text}));
  NUVRA_TRY_LET(auto after, load_execution_run(c, run.id));
  if (!after) return fail("execution run missing after domain reclaim: {}", run.id);
  return std::move(*after);
}

// Returns false, not an error, when the worker no longer holds a valid lease: it lapsed, was
// removed or went to another worker. The caller must then stop regarding the run as its own.
Result<bool> renew_execution_lease(storage::Connection& c, std::string_view run_id,
                                   std::string_view worker_instance_id,
                                   std::string_view expires_at) {
  Timestamp t = now();
  std::string now_text = format_rfc3339(t);
  auto expiry = parse_rfc3339(expires_at);
  if (!expiry) return fail("invalid execution lease expiry: {}", expiry.error().text());
  if (*expiry <= t) return fail("execution lease expiry must be later than renewal time");
  auto renew = [&]() -> Result<std::int64_t> {
    // A lapsed lease is not revived, because from that moment another worker may claim the run.
    // With an expiry of 10:00, a renewal at 09:59 works and one at 10:00 changes nothing.
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_leases\n"
                                     "SET heartbeat_at = ?3, expires_at = ?4\n"
                                     "WHERE run_id = ?1 AND worker_instance_id = ?2 AND "
                                     "expires_at > ?3"));
    NUVRA_TRY(st.bind_text(1, run_id));
    NUVRA_TRY(st.bind_text(2, worker_instance_id));
    NUVRA_TRY(st.bind_text(3, now_text));
    // The given expiry is formatted anew, so that later text comparisons see the same notation as
    // for other leases.
    NUVRA_TRY(st.bind_text(4, format_rfc3339(*expiry)));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = renew();
  if (!changed) return fail(changed.error().with_prefix("renew execution lease: "));
  return *changed == 1;
}

// The counterpart to renew_execution_lease: it extends only a lease that has already lapsed, and
// only if worker id and pid show that this very process still holds it. A caller that outlived its
// lease can then record the end of the run.
Status renew_own_lapsed_execution_lease(storage::Connection& c, const ExecutionRunRecord& run,
                                        std::string_view worker_instance_id) {
  if (!is_live(run.state)) return ok();
  Timestamp t = now();
  std::string now_text = format_rfc3339(t);
  auto renew = [&]() -> Result<std::int64_t> {
    // No match means that the lease is still valid, is gone or belongs to someone else. The pid
    // keeps another process with the same worker id from matching.
    NUVRA_TRY_LET(auto st, c.prepare("UPDATE execution_leases SET heartbeat_at = ?4, "
                                     "expires_at = ?5 WHERE run_id = ?1 AND "
                                     "worker_instance_id = ?2 AND pid = ?3 AND expires_at <= "
                                     "?4"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_text(2, worker_instance_id));
    NUVRA_TRY(st.bind_int64(3, *current_pid()));
    NUVRA_TRY(st.bind_text(4, now_text));
    NUVRA_TRY(st.bind_text(5, plus_seconds(t, kDomainLeaseSeconds)));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = renew();
  if (!changed) return fail(changed.error().with_prefix("renew own lapsed execution lease: "));
  // Success here does not prove that the lease is held; the caller is not told which case applied.
  // An event is written only for an actual renewal.
  if (*changed != 1) return ok();
  boost::json::value payload = boost::json::object{
      {"workerInstanceId", worker_instance_id}, {"reasonCode", "own_lease_lapsed_before_terminal"}};
  return append_execution_event(
      c, {.run_id = run.id,
          .event_type = "run.lease_renewed",
          .state = run.state,
          .summary = std::string("Own lapsed lease renewed to record the terminal state"),
          .payload = &payload,
          .occurred_at = now_text});
}

// Gives the time of the latest claim or reconciliation event, or nothing if there has been none.
// Reclaims and lease renewals are not counted.
Result<std::optional<std::string>> last_claim_activity_at(storage::Connection& c) {
  NUVRA_TRY_LET(auto st, c.prepare("SELECT MAX(occurred_at) FROM execution_events WHERE "
                                   "event_type IN ('run.claimed', 'run.reconcile_required')"));
  // The step result needs no row check: MAX without GROUP BY yields exactly one row, holding NULL
  // when no event matches.
  NUVRA_TRY(st.step());
  return storage::optional_text(st, 0);
}

// Answers for this machine only, and a pid may since have passed to an unrelated process, which
// then counts as alive.
bool is_process_alive(std::int64_t pid) {
  // Zero and negative values must not reach kill, where they address process groups instead of one
  // process.
  if (pid <= 0 || pid > std::numeric_limits<std::uint32_t>::max()) return false;
  // Keeps the cast below from wrapping a large value into a different, possibly negative pid.
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
  // exists but belongs to another user, so it counts as alive.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has exited even though its id is still taken.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // If the file can't be read, for instance on a system without /proc, the answer from kill
  // stands.
  if (std::getline(stat, line)) {
    // The command name in parentheses may itself contain a closing one, so the last is searched.
    // In "42 (a) b) Z 1" it is at index 8, and the state letter follows two places on, at index
    // 10.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
      return false;
    }
  }
  return true;
}

}  // namespace nuvra::domain::execution_ledger
