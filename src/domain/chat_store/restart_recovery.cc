// Chat run restart recovery.
#include "domain/chat_store/restart_recovery.h"

#include <unistd.h>

#include <set>

#include "domain/chat_store/admitted_runs.h"
#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/workflow_capabilities/capability_runs.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace el = execution_ledger;
namespace caps = workflow_capabilities;
using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

// The members are the run state, a code and the text for the user. The code is stored on the run,
// forms part of the event id and is what repair_interrupted_replies searches for, so changing it
// would leave runs stored under the old code out of that repair.
const RecoveryReason kPageReloadReason{
    "error", "lean_run_orphaned_by_page_reload",
    "The Nuvra window reloaded while this run was in progress, so it stopped before finishing. "
    "Reply \"continue\" to pick up where it stopped; steps that already ran are checked rather "
    "than repeated."};
// Used for lean runs, both in the orphan sweep and when their process has exited.
const RecoveryReason kRestartReason{
    "error", "lean_run_orphaned_by_restart",
    "Nuvra restarted while this run was in progress, so it stopped before finishing. Reply "
    "\"continue\" to pick up where it stopped; steps that already ran are checked rather than "
    "repeated."};
// Used for runs of an exited process that are not lean; unlike the two texts above, it asks for
// the request to be sent again instead of offering to continue.
const RecoveryReason kOwnerExitedReason{
    "error", "chat_run_owner_exited",
    "Nuvra closed while this run was in progress, so it stopped before finishing. Send the "
    "request again to start a new turn."};
// With the state "cancelled", recover_lean_chat_run stores the code as the abort reason and does
// not store the message. The repair of interrupted replies does not look for this code.
const RecoveryReason kUserStopReason{"cancelled", "user_cancelled_without_page_loop", "Stopped."};

namespace {

constexpr std::string_view kLogTarget = "nuvra::storage::sqlite::chat_store::lean_restart_recovery";
constexpr std::string_view kCapabilityLogTarget =
    "nuvra::storage::sqlite::capability_runs::exited_owner_recovery";
constexpr std::string_view kCapabilityRunOwnerKind = "capability_run";
constexpr std::string_view kCapabilityOwnerExitedMessage =
    "Nuvra closed while this step was running, so it stopped before finishing.";

// One open run with what its lease says about the holder. The lease comes from a LEFT JOIN, so pid
// and expires_at can both be empty; callers read an empty expires_at as a lease that has yet to be
// inserted.
struct LeanCandidate {
  std::string run_id;
  std::optional<std::int64_t> pid;
  std::optional<std::string> expires_at;
  bool lacks_query_engine = false;
};

// Finds runs that are open in both the chat table and the ledger, where the ledger row must name
// this chat run as its owner. Without a run_id the bound NULL switches that filter off. With
// include_runtime_runs, runs from nuvra_runtime that have no queryEngine metadata are returned
// too, marked by lacks_query_engine so that callers can test them further.
Result<std::vector<LeanCandidate>> lean_candidates(Connection& c,
                                                   std::optional<std::string_view> run_id,
                                                   bool include_runtime_runs) {
  auto prepared = c.prepare(
      "SELECT r.run_id, l.pid, l.expires_at, json_type(r.transport_meta_json, "
      "'$.nuvra.queryEngine') IS NULL FROM chat_runs r JOIN execution_runs e ON e.id = "
      "r.execution_run_id AND e.kind = 'chat' AND e.owner_kind = 'chat_run' AND e.owner_id = "
      "r.run_id LEFT JOIN execution_leases l ON l.run_id = e.id WHERE r.state = 'in_progress' "
      "AND e.state IN ('claimed', 'running') AND (json_extract(r.transport_meta_json, "
      "'$.nuvra.queryEngine.conversationId') LIKE 'lean:%' OR (?2 AND r.source = "
      "'nuvra_runtime' AND json_type(r.transport_meta_json, '$.nuvra.queryEngine') IS NULL)) "
      "AND (?1 IS NULL OR r.run_id = ?1) ORDER BY r.rowid");
  if (!prepared) return fail("prepare lean restart recovery: {}", prepared.error());
  Statement& s = *prepared;
  if (run_id) {
    NUVRA_TRY(s.bind_text(1, *run_id));
  } else {
    NUVRA_TRY(s.bind_null(1));
  }
  NUVRA_TRY(s.bind_int64(2, include_runtime_runs ? 1 : 0));
  // The rows are copied out before returning, so callers can change the same tables without a read
  // still open on them.
  std::vector<LeanCandidate> out;
  while (true) {
    auto r = s.step();
    if (!r) return fail("query lean restart recovery: {}", r.error());
    if (*r != StepResult::kRow) break;
    LeanCandidate candidate;
    candidate.run_id = s.column_text(0);
    if (!s.column_is_null(1)) candidate.pid = s.column_int64(1);
    candidate.expires_at = storage::optional_text(s, 2);
    candidate.lacks_query_engine = s.column_int64(3) != 0;
    out.push_back(std::move(candidate));
  }
  return out;
}

// A missing expiry counts as expired, and so does one equal to now, because the comparison is
// strict.
bool lease_live(const LeanCandidate& candidate, std::string_view now) {
  if (!candidate.expires_at) return false;
  auto expiry = parse_rfc3339(*candidate.expires_at);
  auto current = parse_rfc3339(now);
  // If either time cannot be parsed, the texts are compared instead, which gives the time order
  // for timestamps written in the same form and zone.
  if (!expiry || !current) return *candidate.expires_at > now;
  return *expiry > *current;
}

// Adds the event that tells why the run was ended. Its id is made from the reason code and the run
// id, so with INSERT OR IGNORE a second event for the same pair is dropped where ids are unique.
Status append_reconciled_event(Connection& c, std::string_view run_id, const RecoveryReason& reason,
                               std::string_view state, std::string_view now) {
  boost::json::object payload{{"schemaVersion", 1}, {"reasonCode", reason.code}, {"state", state}};
  auto insert = [&]() -> Status {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("INSERT OR IGNORE INTO chat_run_events (id, run_id, sequence, "
                            "event_type, payload_json, occurred_at) VALUES (?1, ?2, (SELECT "
                            "COALESCE(MAX(sequence), 0) + 1 FROM chat_run_events WHERE run_id = "
                            "?2), 'run.reconciled', ?3, ?4)"));
    NUVRA_TRY(s.bind_text(1, fmt::format("chat-run-lean-orphan-{}-{}", reason.code, run_id)));
    NUVRA_TRY(s.bind_text(2, run_id));
    NUVRA_TRY(s.bind_text(3, chat_store_json_text(payload)));
    NUVRA_TRY(s.bind_text(4, now));
    return s.run();
  };
  if (Status s = insert(); !s) return fail("record lean restart recovery event: {}", s.error());
  return ok();
}

// Brings the scope of a run's ledger row in line with its thread, which may have moved to another
// scope while the run was orphaned. It opens no transaction, so callers must hold one that covers
// the checks, the update and the event. A run without a ledger row id has nothing to align and
// succeeds.
Status realign_exited_run_scope(Connection& c, std::string_view run_id, std::string_view now) {
  std::string thread_id;
  std::optional<std::string> execution_run_id;
  {
    auto read = [&]() -> Status {
      NUVRA_TRY_LET(Statement s, c.prepare("SELECT thread_id, execution_run_id FROM chat_runs "
                                           "WHERE run_id = ?1"));
      NUVRA_TRY(s.bind_text(1, run_id));
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r != StepResult::kRow) return fail("no row");
      thread_id = s.column_text(0);
      execution_run_id = storage::optional_text(s, 1);
      return ok();
    };
    if (Status s = read(); !s) return fail("read exited run scope: {}", s.error());
  }
  if (!execution_run_id) return ok();
  NUVRA_TRY_LET(el::ExecutionScope scope, read_chat_execution_scope(c, thread_id));
  NUVRA_TRY_LET(auto run, el::load_execution_run(c, *execution_run_id));
  if (!run) return fail("Chat execution ledger run 不存在: {}", *execution_run_id);
  // Equal scopes end the call without a version step or an event. This makes a repeated call
  // harmless, which recover_exited_chat_runs relies on when it aligns a run once by itself and
  // again while ending it.
  if (run->tenant_id == scope.tenant_id && run->company_id == scope.company_id &&
      run->project_id == scope.project_id && run->role_id == scope.role_id) {
    return ok();
  }
  // Just a chat run's own root row may move. One that hangs under a parent or belongs to a
  // workflow shares its scope with other rows, and changing it alone would split them.
  if (run->owner_kind != kChatRunOwnerKind || run->owner_id != run_id ||
      run->root_run_id != run->id || run->parent_run_id || run->workflow_id) {
    return fail("exited run scope cannot be realigned: {}", run_id);
  }
  // Children are looked for through both the parent and the root link, so deeper descendants count
  // as well. Any hit refuses the move, because the children would keep the old scope.
  auto children = query_text(c,
                             "SELECT COUNT(*) FROM execution_runs WHERE id != ?1 AND "
                             "(parent_run_id = ?1 OR root_run_id = ?1)",
                             {run->id});
  if (!children) return fail("read exited run children: {}", children.error());
  if (*children && **children != "0") {
    return fail("exited run with child runs keeps its scope: {}", run_id);
  }
  // Keeps an absent scope member absent, where an empty string would be a different value.
  auto opt = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  if (Status s = run_with_texts(c,
                                "UPDATE execution_runs SET tenant_id = ?2, company_id = ?3, "
                                "project_id = ?4, role_id = ?5, state_version = state_version + "
                                "1, updated_at = ?6 WHERE id = ?1",
                                {run->id, opt(scope.tenant_id), opt(scope.company_id),
                                 opt(scope.project_id), opt(scope.role_id), now});
      !s) {
    return fail("realign exited run scope: {}", s.error());
  }
  // Writes one scope as JSON with null for absent members, so that the previous and current sides
  // have the same keys.
  auto side =
      [](const std::optional<std::string>& tenant, const std::optional<std::string>& company,
         const std::optional<std::string>& project, const std::optional<std::string>& role) {
        auto v = [](const std::optional<std::string>& t) {
          return t ? boost::json::value(*t) : boost::json::value(nullptr);
        };
        return boost::json::object{{"tenantId", v(tenant)},
                                   {"companyId", v(company)},
                                   {"projectId", v(project)},
                                   {"roleId", v(role)}};
      };
  boost::json::value payload = boost::json::object{
      {"reasonCode", "thread_scope_changed_while_orphaned"},
      {"previous", side(run->tenant_id, run->company_id, run->project_id, run->role_id)},
      {"current", side(scope.tenant_id, scope.company_id, scope.project_id, scope.role_id)}};
  return el::append_execution_event(
      c,
      {.run_id = run->id,
       .event_type = "run.scope_realigned",
       .state = run->state,
       .summary = std::string("Execution scope follows its conversation after its process exited"),
       .payload = &payload,
       .occurred_at = now});
}

// Capability runs a chat run's dead worker left running; failures are logged, never returned.
void recover_exited_capability_runs(Connection& c) {
  std::vector<std::string> ids;
  auto query = [&]() -> Status {
    auto prepared = c.prepare(
        "SELECT cr.id, l.pid FROM capability_runs cr JOIN chat_runs r ON r.run_id = "
        "cr.source_id JOIN execution_runs e ON e.owner_kind = 'capability_run' AND e.owner_id = "
        "cr.id JOIN execution_leases l ON l.run_id = e.id WHERE cr.source_kind = 'chat_run' AND "
        "cr.status = 'running' AND r.state != 'in_progress' AND e.state IN ('claimed', "
        "'running') AND l.pid IS NOT NULL AND l.pid != ?1 ORDER BY cr.rowid");
    if (!prepared) return fail("prepare capability exited owner recovery: {}", prepared.error());
    // Leases under this process's own pid are left out of the query; the others are kept just when
    // their process is no longer alive.
    if (Status s = prepared->bind_int64(1, ::getpid()); !s) {
      return fail("query capability exited owner recovery: {}", s.error());
    }
    while (true) {
      auto r = prepared->step();
      if (!r) return fail("read capability exited owner recovery: {}", r.error());
      if (*r != StepResult::kRow) break;
      if (el::is_process_alive(prepared->column_int64(1))) continue;
      ids.push_back(prepared->column_text(0));
    }
    return ok();
  };
  if (Status s = query(); !s) {
    log::log(log::Level::kWarn, kLogTarget, "[Chat] capability exited owner recovery failed: {}",
             s.error().text());
    return;
  }
  for (const std::string& id : ids) {
    auto recover = [&]() -> Status {
      auto tx = Transaction::immediate(c);
      if (!tx) return fail("begin capability exited owner recovery: {}", tx.error());
      // Reclaiming and finishing share the transaction: if finishing fails, the commit is not
      // reached and the run is not left reclaimed but unfinished.
      NUVRA_TRY(el::reclaim_domain_execution(c, kCapabilityRunOwnerKind, id));
      NUVRA_TRY(caps::finish_capability_run(
          c,
          {.run_id = id,
           .status = "failed",
           .error_message = std::string(kCapabilityOwnerExitedMessage),
           .event_message = std::string("Stopped: the process running it exited"),
           .metadata_patch = boost::json::object{{"reasonCode", "capability_run_owner_exited"}}}));
      if (Status s = tx->commit(); !s) {
        return fail("commit capability exited owner recovery: {}", s.error());
      }
      return ok();
    };
    if (Status s = recover(); !s) {
      log::log(log::Level::kWarn, kCapabilityLogTarget,
               "[Capability] exited owner recovery skipped {}: {}", id, s.error().text());
      continue;
    }
    // Follows the commit, so resources are cleaned up just for a run whose end is stored.
    cleanup_execution_resources(id, "capability", "failed");
  }
}

}  // namespace

// Ends one orphaned run within a single transaction: check the native owner, align the scope if
// asked, take over the ledger claim, store the final state, rebuild the reply and record the
// event. An error in one of these steps, other than the rebuild, returns before the commit.
// Callers decide beforehand that the holder is gone; this method does not check the lease or the
// pid. Pass insert_missing_lease just for a run that has no lease row.
Status recover_lean_chat_run(Connection& c, std::string_view run_id, bool insert_missing_lease,
                             bool realign, std::string_view now, const RecoveryReason& reason) {
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("begin lean restart recovery: {}", tx.error());
  NUVRA_TRY(ensure_no_active_native_owner(c, run_id));
  if (realign) NUVRA_TRY(realign_exited_run_scope(c, run_id, now));
  // The same worker id goes into the inserted lease and into the call that stores the final state,
  // so the two must continue to agree.
  const std::string owner = el::domain_projection_worker_id(kChatRunOwnerKind, run_id);
  // The new lease has no pid, and its acquired, heartbeat and expiry times are all now, so it is
  // already expired when the reclaim below runs.
  if (insert_missing_lease) {
    if (Status s = run_with_texts(c,
                                  "INSERT INTO execution_leases (run_id, worker_instance_id, pid, "
                                  "acquired_at, heartbeat_at, expires_at) SELECT "
                                  "execution_run_id, ?2, NULL, ?3, ?3, ?3 FROM chat_runs WHERE "
                                  "run_id = ?1",
                                  {run_id, owner, now});
        !s) {
      return fail("record missing lean run lease: {}", s.error());
    }
  }
  NUVRA_TRY(el::reclaim_domain_execution(c, kChatRunOwnerKind, run_id));
  FinishChatRunInput finish;
  finish.run_id = std::string(run_id);
  finish.state = std::string(reason.state);
  finish.finished_at = std::string(now);
  // A cancelled run gets an abort reason and no error fields; with any other state the code and
  // message are stored as an error.
  if (reason.state == "cancelled") {
    finish.abort_reason = std::string(reason.code);
  } else {
    finish.error_code = std::string(reason.code);
    finish.error_message = std::string(reason.message);
  }
  NUVRA_TRY_LET(ChatRunRecord run, apply_chat_run_terminal_state(c, finish, owner));
  // A reply that can't be rebuilt is logged and does not stop the run from ending; otherwise the
  // run would stay open because of a display matter.
  if (auto rebuilt = rebuild_interrupted_reply(c, run_id); !rebuilt) {
    log::log(log::Level::kWarn, kLogTarget, "[Chat] interrupted reply rebuild skipped {}: {}",
             run_id, rebuilt.error().text());
  }
  // Uses the state returned for the stored run, not the one asked for, so the event agrees with
  // the record.
  NUVRA_TRY(append_reconciled_event(c, run_id, reason, run.state, now));
  if (Status s = tx->commit(); !s) return fail("commit lean restart recovery: {}", s.error());
  cleanup_execution_resources(run_id, "chat", run.state);
  return ok();
}

// Ends open runs whose holder is gone, for one run or for all when run_id is empty, and returns
// the ids that were ended. A run that fails to settle is logged and missing from the list. The
// time is read once, so all candidates are judged against the same moment.
Result<std::vector<std::string>> settle_lean_chat_runs(Connection& c,
                                                       std::optional<std::string_view> run_id,
                                                       std::optional<std::string_view> owner_token,
                                                       const RecoveryReason& reason) {
  const std::string now = now_rfc3339();
  NUVRA_TRY_LET(auto candidates, lean_candidates(c, run_id, true));
  const std::int64_t self = ::getpid();
  std::vector<std::string> ended;
  for (const LeanCandidate& candidate : candidates) {
    // A runtime run without queryEngine metadata can't be told to be lean by its conversation id,
    // so it is ended just when it was admitted.
    if (candidate.lacks_query_engine && !is_chat_run_admitted(candidate.run_id)) continue;
    // A lease held by this very process counts as gone here, since the process outlives its pages
    // and the pid says nothing about them. The live owner check below then decides. For example,
    // an unexpired lease with our pid passes this test, but is still skipped while a live owner
    // holds the run.
    const bool holder_gone = !lease_live(candidate, now) || !candidate.pid ||
                             *candidate.pid == self || !el::is_process_alive(*candidate.pid);
    if (!holder_gone) continue;
    if (is_chat_run_held_by_live_owner(candidate.run_id, owner_token)) continue;
    // An empty expires_at stands for a missing lease and asks for one to be inserted. The scope is
    // not realigned on this path.
    if (Status s =
            recover_lean_chat_run(c, candidate.run_id, !candidate.expires_at, false, now, reason);
        !s) {
      log::log(log::Level::kWarn, kLogTarget, "[Chat] lean orphan recovery ({}) skipped {}: {}",
               reason.code, candidate.run_id, s.error().text());
      continue;
    }
    ended.push_back(candidate.run_id);
  }
  return ended;
}

// Unlike settle_lean_chat_runs, this spares an unexpired lease held by the current process, and
// takes no runs that lack queryEngine metadata. It then passes on to recover_exited_chat_runs and
// returns the ids from both passes.
Result<std::vector<std::string>> recover_orphaned_lean_chat_runs(Connection& c) {
  const std::string now = now_rfc3339();
  NUVRA_TRY_LET(auto candidates, lean_candidates(c, std::nullopt, false));
  const std::int64_t self = ::getpid();
  std::vector<std::string> ended;
  for (const LeanCandidate& candidate : candidates) {
    if (candidate.lacks_query_engine && !is_chat_run_admitted(candidate.run_id)) continue;
    // A run is left alone when three things hold: the lease is unexpired, it names a pid, and that
    // pid is ours or alive. An expired lease is enough to end the run even if its process still
    // lives.
    if (lease_live(candidate, now) && candidate.pid &&
        (*candidate.pid == self || el::is_process_alive(*candidate.pid))) {
      continue;
    }
    if (Status s = recover_lean_chat_run(c, candidate.run_id, !candidate.expires_at, false, now,
                                         kRestartReason);
        !s) {
      log::log(log::Level::kWarn, kLogTarget, "[Chat] lean orphan recovery ({}) skipped {}: {}",
               kRestartReason.code, candidate.run_id, s.error().text());
      continue;
    }
    ended.push_back(candidate.run_id);
  }
  // Runs ended above are no longer "in_progress", so they can't be listed twice. A lean run that
  // failed above and whose process is dead may be tried again here, this time with its scope
  // realigned.
  NUVRA_TRY_LET(auto exited, recover_exited_chat_runs(c));
  ended.insert(ended.end(), exited.begin(), exited.end());
  return ended;
}

// Ends open runs, lean or not, whose lease names another process that is dead. The expiry time
// plays no part: a dead holder can't renew, so there is no need to wait. Runs whose native owner
// is marked active are left out.
Result<std::vector<std::string>> recover_exited_chat_runs(Connection& c) {
  struct Candidate {
    std::string run_id;
    bool lean = false;
  };
  std::vector<Candidate> candidates;
  {
    // The inner join on leases means that each candidate has a lease row, which is why no missing
    // lease is inserted further down.
    auto prepared = c.prepare(
        "SELECT r.run_id, l.pid, CASE WHEN json_extract(r.transport_meta_json, "
        "'$.nuvra.queryEngine.conversationId') LIKE 'lean:%' THEN 1 ELSE 0 END FROM chat_runs r "
        "JOIN execution_runs e ON e.id = r.execution_run_id AND e.kind = 'chat' AND e.owner_kind "
        "= 'chat_run' AND e.owner_id = r.run_id JOIN execution_leases l ON l.run_id = e.id "
        "WHERE r.state = 'in_progress' AND e.state IN ('claimed', 'running') AND l.pid IS NOT "
        "NULL AND l.pid != ?1 AND COALESCE(json_extract(r.transport_meta_json, "
        "'$.nuvra.queryEngine.nativeOwner.status'), '') != 'active' ORDER BY r.rowid");
    if (!prepared) return fail("prepare exited owner recovery: {}", prepared.error());
    NUVRA_TRY(prepared->bind_int64(1, ::getpid()));
    while (true) {
      auto r = prepared->step();
      if (!r) return fail("query exited owner recovery: {}", r.error());
      if (*r != StepResult::kRow) break;
      if (el::is_process_alive(prepared->column_int64(1))) continue;
      candidates.push_back({prepared->column_text(0), prepared->column_int64(2) != 0});
    }
  }
  const std::string now = now_rfc3339();
  for (const Candidate& candidate : candidates) {
    // Aligns the scope in its own transaction, so the correction stays even when ending the run
    // fails later. A failure is logged and the run is still tried in the second loop, where
    // recover_lean_chat_run repeats the alignment.
    auto realign = [&]() -> Status {
      auto tx = Transaction::immediate(c);
      if (!tx) return fail("begin exited run scope realign: {}", tx.error());
      NUVRA_TRY(realign_exited_run_scope(c, candidate.run_id, now));
      if (Status s = tx->commit(); !s)
        return fail("commit exited run scope realign: {}", s.error());
      return ok();
    };
    if (Status s = realign(); !s) {
      log::log(log::Level::kWarn, kLogTarget, "[Chat] exited owner scope realign skipped {}: {}",
               candidate.run_id, s.error().text());
    }
  }
  std::vector<std::string> ended;
  for (const Candidate& candidate : candidates) {
    // A lean run gets the text that offers to continue; the others are asked to send the request
    // again.
    const RecoveryReason& reason = candidate.lean ? kRestartReason : kOwnerExitedReason;
    if (Status s = recover_lean_chat_run(c, candidate.run_id, false, true, now, reason); !s) {
      log::log(log::Level::kWarn, kLogTarget, "[Chat] exited owner recovery skipped {}: {}",
               candidate.run_id, s.error().text());
      continue;
    }
    ended.push_back(candidate.run_id);
  }
  // Has to come last: its query passes over capability runs whose chat run is still in progress,
  // and the loop above is what ends those chat runs.
  recover_exited_capability_runs(c);
  return ended;
}

namespace {

// The running Presentation capability runs that `run_id`'s tool call `call_id` started.
Result<std::vector<std::string>> pending_presentation_children(Connection& c,
                                                               std::string_view run_id,
                                                               std::string_view call_id) {
  // The chat run must match both as the source and as the parent named in the metadata, and the
  // tool call id must match too. Metadata without these members compares as NULL and gives no row.
  auto prepared = c.prepare(
      "SELECT id FROM capability_runs WHERE capability_id = 'artifact.presentation' AND "
      "source_kind = 'chat_run' AND source_id = ?1 AND status = 'running' AND "
      "json_extract(metadata_json, '$.parentChatRunId') = ?1 AND "
      "json_extract(metadata_json, '$.toolCallId') = ?2");
  if (!prepared) return fail("query pending Presentation child: {}", prepared.error());
  Statement& s = *prepared;
  if (auto b = s.bind_text(1, run_id); !b)
    return fail("query pending Presentation child: {}", b.error());
  if (auto b = s.bind_text(2, call_id); !b)
    return fail("query pending Presentation child: {}", b.error());
  std::vector<std::string> ids;
  for (;;) {
    auto step = s.step();
    if (!step) return fail("read pending Presentation child: {}", step.error());
    if (*step != StepResult::kRow) break;
    // SQLite columns can hold values of other types, and reading one as text would convert it; an
    // id that isn't text is refused instead.
    if (s.column_type(0) != storage::ColumnType::kText)
      return fail("decode pending Presentation child: id is not text");
    ids.push_back(s.column_text(0));
  }
  return ids;
}

}  // namespace

// Takes over the ledger claim of a run that is still open, so that reconciliation can go on with
// it; unlike recover_lean_chat_run, it does not end the run. The state check, both reclaims and
// the commit belong to one transaction, so the chat run is not handed over without its pending
// child.
Status reclaim_chat_run_for_reconciliation(Connection& c, std::string_view run_id) {
  const std::string id(trim(run_id));
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始 Chat reconciliation 接管事务失败: {}", tx.error());
  NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, id));
  if (!run) return fail("Chat run 不存在: {}", id);
  // A run that has already ended must not be claimed anew, so any other state is an error that
  // names it.
  if (run->state != "in_progress") {
    return fail("Chat run 不允许 reconciliation 接管: {} ({})", id, run->state);
  }
  NUVRA_TRY(el::reclaim_domain_execution(c, kChatRunOwnerKind, id));
  // A Presentation the run's pending tool call started runs as its own capability run, whose
  // holder died with the run: it moves over too, but only when exactly one answers the call.
  std::optional<std::string> call_id;
  if (run->transport_meta_json) {
    boost::system::error_code ec;
    const boost::json::value* pending =
        run->transport_meta_json->find_pointer("/nuvra/queryEngine/pendingToolCall", ec);
    // A missing path gives a null pointer instead of an exception. Without an object there, or
    // without a text callId in it, there is no child to look for and just the chat run moves.
    if (pending && pending->is_object()) {
      if (const auto* v = pending->as_object().if_contains("callId"); v && v->is_string())
        call_id = std::string(v->as_string());
    }
  }
  if (call_id) {
    NUVRA_TRY_LET(std::vector<std::string> children,
                  pending_presentation_children(c, id, *call_id));
    // Two or more matches fail before the commit, which leaves the chat run's claim unmoved as
    // well. No match is fine: the call may have started no such child, or it has finished.
    if (children.size() > 1) return fail("pending Presentation child identity is ambiguous");
    if (children.size() == 1)
      NUVRA_TRY(el::reclaim_domain_execution(c, "capability_run", children.front()));
  }
  if (Status s = tx->commit(); !s) return fail("提交 Chat reconciliation 接管失败: {}", s.error());
  return ok();
}

// Builds the parts of an empty assistant message from the stored stream events. It returns true
// just when it wrote something; a missing message, one that already has parts, or a stream without
// usable events gives false. It opens no transaction of its own, so its update joins the caller's
// when there is one. The message's status is not changed.
Result<bool> rebuild_interrupted_reply(Connection& c, std::string_view run_id) {
  std::string message_id;
  std::string parts_text;
  std::string metadata_text;
  {
    auto read = [&]() -> Result<bool> {
      // The message is found through the run's assistant_message_id or through its own run_id; if
      // several match, the newest is taken.
      NUVRA_TRY_LET(Statement s,
                    c.prepare("SELECT m.message_id, m.parts_json, m.metadata_json FROM "
                              "chat_messages m WHERE m.role = 'assistant' AND (m.message_id = "
                              "(SELECT assistant_message_id FROM chat_runs WHERE run_id = ?1) OR "
                              "m.run_id = ?1) ORDER BY m.created_at DESC LIMIT 1"));
      NUVRA_TRY(s.bind_text(1, run_id));
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r != StepResult::kRow) return false;
      message_id = s.column_text(0);
      parts_text = s.column_text(1);
      metadata_text = s.column_text(2);
      return true;
    };
    auto found = read();
    if (!found) return fail("read interrupted reply: {}", found.error());
    if (!*found) return false;
  }
  // A non-empty array is a real reply and must not be overwritten. Parts that are unreadable, not
  // an array or an empty array count as no reply.
  if (auto parts = json::parse(parts_text);
      parts && parts->is_array() && !parts->as_array().empty()) {
    return false;
  }
  std::string text;
  boost::json::array artifacts;
  std::set<std::string> artifact_ids;
  {
    // Events are matched by turn or by message id, and the sequence order matters because the
    // deltas are simply joined: "Hel" followed by "lo" gives "Hello".
    auto prepared = c.prepare(
        "SELECT event_type, payload_json FROM chat_v2_stream_events WHERE (turn_id = ?1 OR "
        "message_id = ?2) AND event_type IN ('message_delta', 'artifact.created') ORDER BY "
        "sequence ASC");
    if (!prepared) return fail("prepare interrupted reply events: {}", prepared.error());
    if (Status s = prepared->bind_text(1, run_id); !s) {
      return fail("query interrupted reply events: {}", s.error());
    }
    if (Status s = prepared->bind_text(2, message_id); !s) {
      return fail("query interrupted reply events: {}", s.error());
    }
    while (true) {
      auto r = prepared->step();
      if (!r) return fail("read interrupted reply event: {}", r.error());
      if (*r != StepResult::kRow) break;
      auto payload = json::parse(prepared->column_text(1));
      // One unreadable payload costs just its own piece, not the whole reply.
      if (!payload || !payload->is_object()) continue;
      const auto& o = payload->as_object();
      if (prepared->column_text(0) == "message_delta") {
        if (const auto* delta = o.if_contains("delta"); delta && delta->is_string()) {
          text += std::string_view(delta->as_string());
        }
        continue;
      }
      const auto* artifact = o.if_contains("artifact");
      if (artifact == nullptr || !artifact->is_object()) continue;
      if (const auto* id = o.if_contains("artifactId");
          id && id->is_string() && !id->as_string().empty()) {
        // The first event for an artifact id wins and repeats are dropped. Events without an id
        // can't be compared and are all kept.
        if (!artifact_ids.insert(std::string(id->as_string())).second) continue;
      }
      artifacts.push_back(boost::json::object{
          {"type", "artifact"}, {"artifact", *artifact}, {"status", "created"}});
    }
  }
  boost::json::array parts;
  // The text becomes a single part placed before the artifacts, even where an artifact event came
  // between two deltas.
  if (!text.empty()) parts.push_back(boost::json::object{{"type", "text"}, {"text", text}});
  for (auto& a : artifacts) parts.push_back(std::move(a));
  if (parts.empty()) return false;
  // SQLite's json_set fails on malformed JSON, so metadata that doesn't parse is replaced by an
  // empty object. Readable metadata keeps its other members and gains the reason code.
  if (!json::parse(metadata_text)) metadata_text = "{}";
  if (Status s = run_with_texts(c,
                                "UPDATE chat_messages SET parts_json = ?2, metadata_json = "
                                "json_set(?3, '$.nuvra.reconciliation.reasonCode', "
                                "'interrupted_reply_rebuilt_from_stream') WHERE message_id = ?1",
                                {message_id, chat_store_json_text(parts), metadata_text});
      !s) {
    return fail("write interrupted reply: {}", s.error());
  }
  return true;
}

// Goes back over runs that were ended earlier with one of three recovery codes and whose message
// is still empty. A rebuilt message has parts and so drops out of the next pass, while a run with
// no usable events is looked at again.
Status repair_interrupted_replies(Connection& c) {
  std::vector<std::string> runs;
  {
    auto prepared = c.prepare(
        "SELECT r.run_id FROM chat_runs r JOIN chat_messages m ON m.message_id = "
        "r.assistant_message_id WHERE r.state IN ('error', 'cancelled') AND "
        "COALESCE(r.error_code, r.abort_reason) IN (?1, ?2, ?3) AND (m.parts_json IS NULL OR "
        "m.parts_json = '[]')");
    if (!prepared) return fail("prepare interrupted reply repair: {}", prepared.error());
    NUVRA_TRY(prepared->bind_text(1, kRestartReason.code));
    NUVRA_TRY(prepared->bind_text(2, kPageReloadReason.code));
    NUVRA_TRY(prepared->bind_text(3, kOwnerExitedReason.code));
    while (true) {
      auto r = prepared->step();
      if (!r) return fail("query interrupted reply repair: {}", r.error());
      if (*r != StepResult::kRow) break;
      runs.push_back(prepared->column_text(0));
    }
  }
  // Starts after the query's block has closed, so no read on chat_messages is open while the rows
  // are updated. A failed rebuild is logged and the remaining runs are still tried.
  for (const std::string& run_id : runs) {
    if (auto rebuilt = rebuild_interrupted_reply(c, run_id); !rebuilt) {
      log::log(log::Level::kWarn, kLogTarget, "[Chat] interrupted reply repair skipped {}: {}",
               run_id, rebuilt.error().text());
    }
  }
  return ok();
}

}  // namespace nuvra::domain::chat_store
