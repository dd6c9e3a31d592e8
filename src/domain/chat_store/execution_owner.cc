// Chat run execution owner check, projected run read and head-less event admission.
#include "domain/chat_store/execution_owner.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/lookups.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/execution_ledger/claims.h"
#include "domain/execution_ledger/execution_runs.h"
#include "domain/execution_ledger/owner_lifecycle.h"
#include "domain/execution_ledger/run_receipts.h"
#include "storage/read_snapshot.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace el = execution_ledger;
using storage::Connection;
using storage::Statement;
using storage::StepResult;

namespace {

// A run's row and its ledger run are read in one snapshot: a transition commits both together,
// and read apart a run could be taken from before it beside its ledger run from after it.
constexpr std::string_view kRunSnapshotFailed = "读取 Chat execution owner 投影失败: ";

// Checks that a chat run and its execution ledger run agree, reads a run with the ledger's state,
// and decides whether a headless event is admitted. verify_chat_run_execution_owner is the base:
// the preflight applies it to a thread's runs, read_chat_run calls it before projecting the row,
// and admission reaches it through read_chat_run. These three readers hold a read snapshot until
// they return, so related rows are seen at one point in time.
const boost::json::object* object_at(const boost::json::value& v,
                                     std::initializer_list<std::string_view> keys) {
  const boost::json::value* at = &v;
  for (std::string_view key : keys) {
    const auto* o = at->if_object();
    if (o == nullptr) return nullptr;
    at = o->if_contains(key);
    if (at == nullptr) return nullptr;
  }
  return at->if_object();
}

}  // namespace

// Turns a ledger state into the word kept in chat_runs.state, so that the two can be compared.
std::string_view chat_state_of(el::ExecutionRunState state) {
  // Every lifecycle state has a chat word.
  return *el::execution_state_label(el::ExecutionRunKind::kChat, state);
}

// Gives false only when no run row exists; a broken link, a foreign owner or differing states are
// errors. True therefore means that row and ledger agree.
Result<bool> verify_chat_run_execution_owner(Connection& c, std::string_view run_id) {
  const std::string id(trim(run_id));
  // The snapshot works by its lifetime and must last until the function returns, or a transition
  // could commit between the reads below. Callers that hold their own take another here.
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));
  std::optional<std::string> execution_run_id;
  std::string state;
  std::string thread_id;
  {
    auto read = [&]() -> Result<bool> {
      NUVRA_TRY_LET(Statement s, c.prepare("SELECT execution_run_id, state, thread_id FROM "
                                           "chat_runs WHERE run_id = ?1"));
      NUVRA_TRY(s.bind_text(1, id));
      NUVRA_TRY_LET(StepResult r, s.step());
      if (r != StepResult::kRow) return false;
      execution_run_id = storage::optional_text(s, 0);
      state = s.column_text(1);
      thread_id = s.column_text(2);
      return true;
    };
    auto found = read();
    if (!found) return fail("读取 Chat execution owner 投影失败: {}", found.error());
    if (!*found) return false;
  }
  NUVRA_TRY_LET(el::ExecutionScope scope, read_chat_execution_scope(c, thread_id));
  // A null link and a blank one are treated alike.
  const std::string link = execution_run_id ? std::string(trim(*execution_run_id)) : "";
  if (link.empty()) return fail("Chat run 缺少 execution ledger link: {}", id);
  NUVRA_TRY_LET(auto run, el::load_execution_run(c, link));
  if (!run) return fail("Chat execution ledger run 不存在: {}", link);
  // The link must hold in both directions, so a ledger run that belongs to another chat run, or to
  // another kind of owner, is refused.
  if (run->owner_kind != kChatRunOwnerKind || run->owner_id != id) {
    return fail("Chat execution ledger owner 不匹配: {} (owner_kind={}, owner_id={})", id,
                run->owner_kind, run->owner_id);
  }
  const std::string chat_state(trim(state));
  NUVRA_TRY(classify_execution_owner("chat", chat_state));
  NUVRA_TRY_LET(
      el::ExecutionRunRecord checked,
      el::check_parent_execution_link(c, *run, el::ExecutionRunKind::kChat, scope, std::nullopt));
  // Chat words are compared, not ledger states, because several states share a word: in the CASE
  // of read_chat_run both claimed and paused give in_progress.
  if (chat_state_of(checked.state) != chat_state) {
    return fail("Chat domain/ledger lifecycle 不一致: {} (domain={}, ledger={})", id, chat_state,
                el::execution_run_state_name(checked.state));
  }
  return true;
}

// Stops at the first run that fails; a thread without runs passes.
Status preflight_thread_execution_owners(Connection& c, std::string_view thread_id) {
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));
  NUVRA_TRY_LET(
      std::vector<std::string> runs,
      query_text_column(c, "SELECT run_id FROM chat_runs WHERE thread_id = ?1 ORDER BY rowid",
                        {trim(thread_id)},
                        {"准备 Chat execution owner preflight 失败: ",
                         "查询 Chat execution owner preflight 失败: ",
                         "读取 Chat execution owner preflight 失败: "}));
  for (const std::string& run : runs) {
    NUVRA_TRY_LET(bool present, verify_chat_run_execution_owner(c, run));
    // The list and the checks read under one snapshot, so a listed run that is not found is a
    // contradiction and becomes an error.
    if (!present) return fail("Chat run 在 execution owner preflight 中消失: {}", run);
  }
  return ok();
}

// Verification comes first, so a mismatched run is an error and not a projected row; an unknown id
// gives an empty optional.
Result<std::optional<ChatRunRecord>> read_chat_run(Connection& c, std::string_view run_id) {
  NUVRA_TRY_LET(storage::ReadSnapshot snapshot, storage::ReadSnapshot::take(c, kRunSnapshotFailed));
  NUVRA_TRY_LET(bool present, verify_chat_run_execution_owner(c, run_id));
  if (!present) return std::optional<ChatRunRecord>();
  auto read = [&]() -> Result<std::optional<ChatRunRecord>> {
    // State comes from the ledger row: failed and expired both read as error, and a state not
    // listed reads as cancelled. Start time and error fields fall back to chat_runs when the
    // ledger has null; finished_at has no fallback.
    NUVRA_TRY_LET(Statement s,
                  c.prepare("SELECT r.run_id, r.thread_id, r.assistant_message_id, r.source, "
                            "r.runtime_family, r.runtime_backend, r.origin, r.environment, CASE "
                            "WHEN e.state IN ('created', 'queued') THEN 'queued' WHEN e.state IN "
                            "('claimed', 'running', 'waiting_approval', 'waiting_retry', "
                            "'paused', 'reconcile_required') THEN 'in_progress' WHEN e.state = "
                            "'completed' THEN 'complete' WHEN e.state = 'blocked' THEN "
                            "'blocked' WHEN e.state IN ('failed', 'expired') THEN 'error' ELSE "
                            "'cancelled' END AS state, COALESCE(e.started_at, r.started_at) AS "
                            "started_at, e.finished_at, r.abort_reason, COALESCE(e.error_code, "
                            "r.error_code) AS error_code, COALESCE(e.error_summary, "
                            "r.error_message) AS error_message, r.metrics_json, "
                            "r.transport_meta_json FROM chat_runs r JOIN "
                            "execution_runs e ON e.id = r.execution_run_id AND e.kind = 'chat' "
                            "AND e.owner_kind = 'chat_run' AND e.owner_id = r.run_id WHERE "
                            "r.run_id = ?1"));
    // Trimmed as in the verification, so both look up the same row.
    NUVRA_TRY(s.bind_text(1, trim(run_id)));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ChatRunRecord>();
    NUVRA_TRY_LET(auto run, read_chat_run_row(s));
    return std::optional<ChatRunRecord>(std::move(run));
  };
  auto run = read();
  if (!run) return fail("读取 chat_runs 失败: {}", run.error());
  return run;
}

// Returns the lease as stored, expired or not; judging it is left to the caller. The run id is
// matched untrimmed.
Result<std::optional<ChatRunLease>> read_chat_run_lease(Connection& c, std::string_view run_id) {
  NUVRA_TRY_LET(Statement s,
                c.prepare("SELECT l.worker_instance_id, l.pid, l.expires_at FROM chat_runs r "
                          "JOIN execution_leases l ON l.run_id = r.execution_run_id WHERE "
                          "r.run_id = ?1"));
  NUVRA_TRY(s.bind_text(1, run_id));
  NUVRA_TRY_LET(StepResult r, s.step());
  if (r != StepResult::kRow) return std::optional<ChatRunLease>();
  ChatRunLease lease;
  lease.worker_instance_id = s.column_text(0);
  if (!s.column_is_null(1)) {
    const std::int64_t pid = s.column_int64(1);
    // A process id is unsigned 32-bit; anything else is a damaged row, not a holder.
    if (pid < 0 || pid > static_cast<std::int64_t>(UINT32_MAX)) {
      return fail("execution_leases.pid out of range: {}", pid);
    }
    lease.pid = pid;
  }
  lease.expires_at = s.column_text(2);
  return std::optional<ChatRunLease>(std::move(lease));
}

bool matches_headless_turn_id(std::string_view event_type, std::string_view payload_turn_id,
                              std::string_view run_turn_id) {
  return match_headless_event_id(event_type, payload_turn_id, run_turn_id);
}

// The checks go from the run's identity to the event's shape to the lease, and their refusals
// carry fixed codes; an error from read_chat_run passes through as it is. An event without a run
// is not subject to them.
Status admit_headless_canonical_event(Connection& c, const HeadlessCanonicalEvent& event) {
  if (!event.run_id) return ok();
  // Success here admits the event at once. A failure, whatever its cause, only sends the event on
  // to the checks below, which then decide.
  if (ensure_no_active_native_owner(c, *event.run_id)) return ok();
  NUVRA_TRY_LET(auto run, read_chat_run(c, *event.run_id));
  if (!run) return fail("headless_run_missing");
  if (!run->transport_meta_json) return fail("headless_lease_lost");
  const boost::json::value& meta = *run->transport_meta_json;
  boost::system::error_code ec;
  const boost::json::value* turn = meta.find_pointer("/nuvra/turnId", ec);
  if (turn == nullptr || !turn->is_string()) return fail("headless_invalid_identity");
  const std::string_view run_turn = turn->as_string();

  // The conditional makes a temporary that this reference keeps alive; body and the views from
  // member_text point into it.
  const boost::json::value& payload = event.payload ? *event.payload : boost::json::value();
  const auto* body = payload.if_object();
  // A missing or non-text member gives an empty view, which cannot match the type and stage
  // required below.
  auto member_text = [&](std::string_view key) -> std::string_view {
    if (body == nullptr) return {};
    const auto* v = body->if_contains(key);
    return v && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
  };
  // The event and its payload must name the same type, and the event's turn must be the run's own.
  // Presence is tested before turn_id is dereferenced, and the payload is serialised for the size
  // limit last, after the cheaper tests.
  const bool allowed =
      event.session_id == run->thread_id && run->state == "in_progress" && event.turn_id &&
      *event.turn_id == run_turn && event.source == "nuvra_runtime" &&
      (event.type == "model.attempt.finished" || event.type == "model.input.recorded") &&
      body != nullptr && member_text("type") == event.type &&
      member_text("stage") == "provider_http" &&
      matches_headless_turn_id(event.type, member_text("turnId"), run_turn) &&
      json::write(payload).size() <= kHeadlessPayloadLimit;
  if (!allowed) return fail("headless_canonical_rejected");

  const boost::json::object* owner = object_at(meta, {"nuvra", "queryEngine", "nativeOwner"});
  const auto* supervisor = owner ? owner->if_contains("supervisorId") : nullptr;
  // This also catches an absent owner object, so owner is not null from here on.
  if (supervisor == nullptr || !supervisor->is_string()) return fail("headless_lease_lost");
  // The closing colon matters: supervisor s1 gives headless:s1:, which a lease held under s10 does
  // not start with.
  const std::string prefix = fmt::format("headless:{}:", std::string_view(supervisor->as_string()));
  auto lease = read_chat_run_lease(c, *event.run_id);
  if (!lease) return fail("headless_storage_failed");
  if (!*lease) return fail("headless_canonical_rejected");
  const ChatRunLease& held = **lease;
  const auto* broker = owner->if_contains("brokerPid");
  std::optional<std::int64_t> broker_pid;
  // A JSON integer may be held signed or unsigned, so both forms are read; a negative number, one
  // above INT64_MAX or a non-integer leaves the pid unset, and the event is rejected.
  if (broker && broker->is_int64() && broker->as_int64() >= 0) broker_pid = broker->as_int64();
  if (broker && broker->is_uint64() && broker->as_uint64() <= INT64_MAX) {
    broker_pid = static_cast<std::int64_t>(broker->as_uint64());
  }
  const auto expiry = parse_rfc3339(held.expires_at);
  // The worker must carry the supervisor's prefix, and the lease pid must be the broker's and
  // belong to a live process. An unreadable expiry rejects, and so does one equal to the present
  // moment. The test of broker_pid must stay ahead of its dereference.
  if (!held.worker_instance_id.starts_with(prefix) || !broker_pid || held.pid != broker_pid ||
      !el::is_process_alive(*broker_pid) || !expiry || *expiry <= nuvra::now()) {
    return fail("headless_canonical_rejected");
  }
  return ok();
}

}  // namespace nuvra::domain::chat_store
