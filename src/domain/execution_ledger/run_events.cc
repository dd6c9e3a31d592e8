// Cancel requests: the request event, the immediate cancel of idle runs and the polls.
#include "domain/execution_ledger/run_events.h"

#include <boost/json/value.hpp>

#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/ledger_sql.h"
#include "domain/execution_ledger/receipts.h"
#include "utils/time.h"

namespace nuvra::domain::execution_ledger {
namespace {

// Turns a cancel request into an event in the run's log and, for an idle run without evidence of
// an unrepeatable effect, ends the run in the same transaction. The request path loads the run,
// appends the event unless one is already there, then decides on the immediate cancel and commits.
// The polls ask the same EXISTS query as that path, so the event is the only link between a
// requester and the code that drives a busy run. The query answers 1 or 0, however many matching
// events there are.
constexpr std::string_view kCancelRequestedQuery =
    "SELECT EXISTS(SELECT 1 FROM execution_events WHERE run_id = ?1 AND event_type = "
    "'run.cancel_requested')";

// Claimed, running and reconcile-required runs are live but not idle, so a request leaves their
// state alone. Terminal states need no mention, because the caller returns before it asks.
bool is_idle(ExecutionRunState s) {
  using S = ExecutionRunState;
  return s == S::kCreated || s == S::kQueued || s == S::kWaitingApproval || s == S::kWaitingRetry ||
         s == S::kPaused;
}

// Needs the caller's open transaction: the state change, the event and the lease removal are three
// separate statements, and an early return from any of them relies on that transaction being
// dropped uncommitted.
Status cancel_idle_run(storage::Connection& c, const ExecutionRunRecord& run,
                       const std::string& now) {
  // Wrapped in a lambda so that a failure to prepare, bind or run gets the same prefix below. The
  // version in the WHERE clause guards the change: a run loaded at version 1 is updated only while
  // its row still says 1, and leaves at 2.
  auto update = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(auto st,
                  c.prepare("UPDATE execution_runs SET state = 'cancelled', state_version = "
                            "state_version + 1, terminal_verdict = 'cancelled', error_summary = "
                            "'Run cancelled by user', updated_at = ?3, finished_at = ?3 WHERE "
                            "id = ?1 AND state_version = ?2"));
    NUVRA_TRY(st.bind_text(1, run.id));
    NUVRA_TRY(st.bind_int64(2, run.state_version));
    NUVRA_TRY(st.bind_text(3, now));
    NUVRA_TRY(st.run());
    return c.changes();
  };
  auto changed = update();
  if (!changed) return fail(changed.error().with_prefix("cancel idle execution run: "));
  // The write lock keeps the version current; a miss would mean the lock did not hold.
  if (*changed != 1) return fail("execution state changed before cancel");
  static const boost::json::value kEmpty = boost::json::object();
  NUVRA_TRY(append_execution_event(c, {.run_id = run.id,
                                       .event_type = "run.cancelled",
                                       .state = ExecutionRunState::kCancelled,
                                       .summary = std::string("Run cancelled before dispatch"),
                                       .payload = &kEmpty,
                                       .occurred_at = now}));
  auto clear = [&]() -> Status {
    NUVRA_TRY_LET(auto st, c.prepare("DELETE FROM execution_leases WHERE run_id = ?1"));
    NUVRA_TRY(st.bind_text(1, run.id));
    return st.run();
  };
  if (auto s = clear(); !s)
    return fail(s.error().with_prefix("clear execution lease after cancel: "));
  return ok();
}

}  // namespace

Result<bool> request_execution_cancel(storage::Connection& c, std::string_view run_id) {
  // The write lock is taken before the run is read, so two requesters cannot both find no request
  // and append it twice, and the state the decision rests on cannot change before the commit.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("start execution cancel request transaction: "));
  NUVRA_TRY_LET(auto loaded, load_execution_run(c, run_id));
  // Nothing was written, so dropping the transaction is all the clean-up there is.
  if (!loaded || is_terminal(loaded->state)) return false;
  const ExecutionRunRecord& run = *loaded;
  const std::string now = now_rfc3339();
  auto requested = sql::query_int(c, kCancelRequestedQuery, run.id);
  if (!requested) return fail(requested.error().with_prefix("inspect execution cancel request: "));
  // An earlier request is kept as it is, but the code below still runs: a run that was busy at the
  // first request and is idle now can be cancelled by a repeat.
  if (*requested == 0) {
    static const boost::json::value kEmpty = boost::json::object();
    NUVRA_TRY(append_execution_event(c, {.run_id = run.id,
                                         .event_type = "run.cancel_requested",
                                         .state = run.state,
                                         .summary = std::string("Cancellation requested"),
                                         .payload = &kEmpty,
                                         .occurred_at = now}));
  }
  NUVRA_TRY_LET(auto evidence, has_non_retry_safe_effect_evidence(c, run.id));
  // A run a worker holds, or one whose outside effect may already have happened, is left to the
  // code that drives it; the request waits in its log.
  if (!evidence && is_idle(run.state)) NUVRA_TRY(cancel_idle_run(c, run, now));
  if (auto s = tx->commit(); !s)
    return fail(s.error().with_prefix("commit execution cancel request: "));
  return true;
}

Result<bool> is_execution_cancel_requested(storage::Connection& c, std::string_view run_id) {
  auto requested = sql::query_int(c, kCancelRequestedQuery, run_id);
  if (!requested) return fail(requested.error().with_prefix("read execution cancel request: "));
  return *requested == 1;
}

Result<bool> is_browser_task_run_cancel_requested(storage::Connection& c, std::string_view run_id) {
  auto requested = sql::query_int(c, kCancelRequestedQuery, run_id);
  if (!requested) return fail("browser_task_run_unavailable");
  return *requested == 1;
}

}  // namespace nuvra::domain::execution_ledger
