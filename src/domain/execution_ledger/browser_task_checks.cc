// Browser task owner checks over a read-only app.db connection.
#include "domain/execution_ledger/browser_task_checks.h"

#include <boost/json.hpp>

#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::execution_ledger {
namespace {

namespace bj = boost::json;

// Decides whether the run named in a browser task's lease may still be worked for. The lease is
// first reduced to a run id and an optional session id; the run is then looked up among chat runs
// and, only if no chat run has that id, among execution runs. The checks go from identity to state
// to cancel requests, and the first that fails supplies the error code. The terminal check is a
// separate, more lenient question with its own state lists.
constexpr std::string_view kUnavailable = "browser_task_run_unavailable";

// Exact, case-sensitive match; the array length is deduced from the list, so a list can grow
// without a count to update.
template <std::size_t N>
bool one_of(std::string_view s, const std::string_view (&list)[N]) {
  for (std::string_view x : list) {
    if (s == x) return true;
  }
  return false;
}

// The first column of the first row, absent when there is no row or it is NULL.
Result<std::optional<std::string>> first_text(storage::Connection& c, std::string_view sql,
                                              std::string_view arg) {
  NUVRA_TRY_LET(auto s, c.prepare(sql));
  NUVRA_TRY(s.bind_text(1, arg));
  NUVRA_TRY_LET(auto step, s.step());
  // No row and a NULL column look the same to the caller, which then treats the run as not found
  // in that table.
  if (step != storage::StepResult::kRow || s.column_is_null(0)) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(s.column_text(0));
}

// Meant for SELECT EXISTS queries, which yield one row holding 0 or 1. Database errors are passed
// on as they are, and the callers here replace them with kUnavailable.
Result<bool> exists(storage::Connection& c, std::string_view sql, std::string_view arg) {
  NUVRA_TRY_LET(auto s, c.prepare(sql));
  NUVRA_TRY(s.bind_text(1, arg));
  NUVRA_TRY_LET(auto step, s.step());
  return step == storage::StepResult::kRow && s.column_int64(0) != 0;
}

// A single run.cancel_requested event is enough, whatever was recorded after it.
Status execution_cancel(storage::Connection& c, std::string_view run_id) {
  auto cancelled = exists(c,
                          "SELECT EXISTS(SELECT 1 FROM execution_events WHERE run_id=?1 AND "
                          "event_type='run.cancel_requested')",
                          run_id);
  if (!cancelled) return fail(std::string(kUnavailable));
  if (*cancelled) return fail("browser_task_cancel_requested");
  return ok();
}

Result<storage::Connection> open_read_only() {
  auto c = storage::Connection::open(storage_plane::app_db_path(), true);
  if (!c) return fail(std::string(kUnavailable));
  return c;
}

}  // namespace

Result<BrowserTaskOwnerIdentity> browser_task_owner_run_identity(const bj::value& lease) {
  BrowserTaskOwnerIdentity id;
  const auto* o = lease.if_object();
  bool found = false;
  if (o) {
    // The order is the priority. A key that is missing, not text or blank is passed over, so an
    // empty runId with workflowRunId "cap-owner" yields cap-owner.
    for (std::string_view key : {"runId", "flowRunId", "workflowRunId"}) {
      const bj::value* v = o->if_contains(key);
      if (!v || !v->is_string() || is_blank(v->get_string())) continue;
      std::string_view t = trim(v->get_string());
      // Measured after trimming. An overlong id fails at once and does not fall through to the
      // next key.
      if (t.size() > 256) return fail("browser_task_identity_invalid");
      id.run_id = std::string(t);
      found = true;
      break;
    }
    // The session is optional here; whether its absence matters is decided when it is compared
    // with the chat run's thread.
    if (const bj::value* s = o->if_contains("sessionId"); s && s->is_string()) {
      id.session_id = trimmed_non_blank_owned(std::string_view(s->get_string()));
    }
  }
  // A lease that is not a JSON object ends up here too.
  if (!found) return fail("browser_task_run_required: canonical run identity is required");
  return id;
}

Status verify_browser_task_owner_run(const bj::value& lease, bool existence_only) {
  NUVRA_TRY_LET(BrowserTaskOwnerIdentity id, browser_task_owner_run_identity(lease));
  NUVRA_TRY_LET(storage::Connection c, open_read_only());
  // COALESCE turns missing metadata into an empty object, which parses and then simply has no
  // lifecycle state.
  auto chat = c.prepare(
      "SELECT thread_id, state, COALESCE(transport_meta_json, '{}'), execution_run_id FROM "
      "chat_runs WHERE run_id=?1");
  if (!chat || !chat->bind_text(1, id.run_id)) return fail(std::string(kUnavailable));
  auto step = chat->step();
  if (!step) return fail(std::string(kUnavailable));
  // Once a chat run has this id, this branch gives the final answer and the search by owner in
  // execution_runs below is not reached.
  if (*step == storage::StepResult::kRow) {
    const std::optional<std::string> thread =
        chat->column_is_null(0) ? std::nullopt : std::optional<std::string>(chat->column_text(0));
    const std::string state = chat->column_text(1);
    const std::string meta = chat->column_text(2);
    const std::optional<std::string> execution =
        chat->column_is_null(3) ? std::nullopt : std::optional<std::string>(chat->column_text(3));
    // Compares two optionals: both absent is a match, one absent is a mismatch. It comes before
    // the existence_only return, so that mode still checks the session.
    if (thread != id.session_id) return fail("browser_task_session_mismatch");
    if (existence_only) return ok();
    static constexpr std::string_view kActive[] = {"queued", "pending", "running", "in_progress"};
    if (!one_of(state, kActive)) return fail("browser_task_run_terminal");
    auto parsed = json::parse(meta);
    if (!parsed) return fail(std::string(kUnavailable));
    const bj::value* at = &*parsed;
    // Steps down one object level per key. A missing key or a value that is not an object turns
    // the pointer to null, and it stays null for the remaining keys.
    for (std::string_view key : {"nuvra", "queryEngine", "lifecycleState"}) {
      const auto* o = at ? at->if_object() : nullptr;
      at = o ? o->if_contains(key) : nullptr;
    }
    static constexpr std::string_view kLive[] = {"running_model", "running_tools", "preparing",
                                                 "created"};
    // No lifecycle state is acceptable, but one that is present must be text from the list:
    // "paused" is refused although the chat run's own state may be "running".
    if (at && (!at->is_string() || !one_of(std::string_view(at->get_string()), kLive))) {
      return fail("browser_task_run_cancelling_or_paused");
    }
    // Chat run events are matched under two spellings of the cancel request, execution events
    // under one.
    auto cancelled = exists(c,
                            "SELECT EXISTS(SELECT 1 FROM chat_run_events WHERE run_id=?1 AND "
                            "event_type IN ('run.cancel.requested','run.cancel_requested'))",
                            id.run_id);
    if (!cancelled) return fail(std::string(kUnavailable));
    if (*cancelled) return fail("browser_task_cancel_requested");
    // A chat run may be linked to an execution run, and a cancel request recorded there stops the
    // task as well.
    if (execution) NUVRA_TRY(execution_cancel(c, *execution));
    return ok();
  }
  // The lease may hold the run's own id or its owner's id. The kind filter keeps execution runs of
  // other kinds, such as chat, from being matched.
  auto run = c.prepare(
      "SELECT id, state FROM execution_runs WHERE (id=?1 OR owner_id=?1) AND kind IN "
      "('workflow','capability') LIMIT 1");
  if (!run || !run->bind_text(1, id.run_id)) return fail(std::string(kUnavailable));
  auto found = run->step();
  if (!found) return fail(std::string(kUnavailable));
  if (*found != storage::StepResult::kRow) return fail("browser_task_run_terminal_or_missing");
  if (existence_only) return ok();
  // Events are stored under the run's own id, which can differ from the leased one: a lease naming
  // wf-owner may lead to run x-run.
  const std::string run_id = run->column_text(0);
  static constexpr std::string_view kLiveStates[] = {"queued", "created", "claimed", "running"};
  if (!one_of(std::string_view(run->column_text(1)), kLiveStates)) {
    return fail("browser_task_run_terminal_or_missing");
  }
  return execution_cancel(c, run_id);
}

bool is_browser_task_run_terminal(std::string_view owner_run_id) {
  auto c = storage::Connection::open(storage_plane::app_db_path(), true);
  if (!c) return false;
  auto chat = first_text(*c, "SELECT state FROM chat_runs WHERE run_id=?1", owner_run_id);
  // A chat run with a state settles the answer. If the query failed or found nothing, the
  // execution runs are tried.
  if (chat && *chat) {
    static constexpr std::string_view kEnded[] = {"error", "blocked", "complete", "cancelled"};
    return one_of(std::string_view(**chat), kEnded);
  }
  // No filter on kind here, unlike the lookup in verify_browser_task_owner_run.
  auto run = first_text(*c, "SELECT state FROM execution_runs WHERE id=?1 OR owner_id=?1 LIMIT 1",
                        owner_run_id);
  if (!run || !*run) return false;
  // Execution runs use other words than chat runs, "completed" and "failed" where those have
  // "complete" and "error", so the two lists can't be shared. A paused run is in neither the live
  // list above nor this one: it takes no work but has not ended.
  static constexpr std::string_view kEnded[] = {"completed", "blocked", "failed", "cancelled",
                                                "expired"};
  return one_of(std::string_view(**run), kEnded);
}

}  // namespace nuvra::domain::execution_ledger
