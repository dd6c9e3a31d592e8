// The desktop chat turn mailbox.
#include "domain/chat_store/turn_mailbox.h"

#include <boost/json.hpp>

#include "domain/chat_store/canonical_projection.h"
#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/records.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/snapshot_document.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/turn_bootstrap.h"
#include "domain/execution_ledger/execution_runs.h"
#include "storage/rows.h"
#include "utils/json_list_steps.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace json = boost::json;
namespace el = execution_ledger;
using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

// A chat run whose execution run is queued and whose meta marks it as a composer turn still
// waiting for the desktop runtime; joined with the user message that carries it.
constexpr std::string_view kQueuedTurn =
    "FROM chat_runs r JOIN execution_runs e ON e.id = r.execution_run_id AND e.kind = 'chat' AND "
    "e.owner_kind = 'chat_run' AND e.owner_id = r.run_id JOIN chat_messages u ON u.thread_id = "
    "r.thread_id AND u.role = 'user' AND u.source_message_id = "
    "json_extract(r.transport_meta_json, '$.nuvra.mobileIntentId') WHERE e.state = 'queued' AND "
    "json_extract(r.transport_meta_json, '$.nuvra.turnMailboxOrigin') = 'desktop_composer' AND "
    "json_extract(r.transport_meta_json, '$.nuvra.handoff') = 'pendingDesktopRuntime' ";

// Gives an empty string when the metadata has no text at that path, so a caller can't tell a
// missing id from an empty one.
std::string intent_of(const json::value& meta) {
  const json::string* id = json_text_at(meta, "/nuvra/mobileIntentId");
  return id ? std::string(*id) : std::string();
}

// Falls back to an empty object both for NULL and for text that does not parse, so one row's
// metadata can't fail a whole listing here.
json::value parse_meta(const std::optional<std::string>& text) {
  if (!text) return json::object();
  auto parsed = nuvra::json::parse(*text);
  return parsed ? std::move(*parsed) : json::value(json::object());
}

// Repeats on the in-memory metadata what the claim's UPDATE writes with json_set. The claim reads
// its row before that UPDATE, so without this the returned turn would still say
// "pendingDesktopRuntime". Keep the four members in step with the SQL.
void set_guide_members(json::value& meta, std::string_view guided_at,
                       std::string_view current_run_id) {
  // Replaces anything that is not an object, here and for "nuvra" below, because as_object()
  // throws on another kind. Members already in an object, such as queuedSendOptions, are kept.
  if (!meta.is_object()) meta = json::object();
  json::value& nuvra = meta.as_object()["nuvra"];
  if (!nuvra.is_object()) nuvra = json::object();
  json::object& n = nuvra.as_object();
  n["handoff"] = "claimedDesktopRuntime";
  n["claimedAt"] = guided_at;
  n["guideRequestedAt"] = guided_at;
  n["guidedFromRunId"] = current_run_id;
}

}  // namespace

// Returns the trimmed copy, which callers store and compare in place of the raw input: " run-1 "
// becomes "run-1", and "   " with the label "run id" fails.
Result<std::string> require_turn_text(std::string_view text, std::string_view label) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return fail("desktop Chat turn requires {}", label);
  return std::string(trimmed);
}

std::optional<std::string> optional_trimmed_text(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text);
}

std::string turn_text_of_parts(const json::value& parts) {
  std::string out;
  // Anything but an array gives an empty string. Parts without text are skipped, so the texts "ab"
  // and "cd" with an image part between them give "abcd".
  if (const auto* a = parts.if_array()) {
    for (const json::value& part : *a) {
      if (auto text = content_part_text(part)) out += *text;
    }
  }
  return out;
}

// Checks all input before opening the transaction, then writes the user message, the placeholder
// answer and the queued run, and last counts the queue position. The first check that fails
// decides the error text. The three writes belong together: the queue query joins the run to the
// user message, and the run names the placeholder.
Result<EnqueueDesktopChatTurnResult> enqueue_desktop_chat_turn(
    Connection& c, const EnqueueDesktopChatTurnInput& input) {
  NUVRA_TRY_LET(const std::string intent_id, require_turn_text(input.intent_id, "intent id"));
  NUVRA_TRY_LET(const std::string thread_id, require_turn_text(input.thread_id, "thread id"));
  NUVRA_TRY_LET(const std::string user_id,
                require_turn_text(input.user_message_id, "user message id"));
  NUVRA_TRY_LET(const std::string assistant_id,
                require_turn_text(input.assistant_message_id, "assistant message id"));
  NUVRA_TRY_LET(const std::string run_id, require_turn_text(input.run_id, "run id"));
  NUVRA_TRY_LET(const std::string text, require_turn_text(input.text, "message text"));
  NUVRA_TRY_LET(const std::string source, require_turn_text(input.source, "source"));
  NUVRA_TRY_LET(const std::string family,
                require_turn_text(input.runtime_family, "runtime family"));
  NUVRA_TRY_LET(const std::string backend,
                require_turn_text(input.runtime_backend, "runtime backend"));
  // Send options are kept in the run's metadata as they are given; only their outer kind is
  // checked.
  if (!input.send_options_json.is_object()) {
    return fail("desktop Chat turn send options must be an object");
  }
  if (!input.attachments_json.is_array()) {
    return fail("desktop Chat turn attachments must be an array");
  }
  // A blank time is turned into none first, so it counts as not given. This one value then stamps
  // both messages and the run, and places the run in the queue.
  const std::string created_at = timestamp_or_now(optional_trimmed_text(input.created_at));

  // BEGIN IMMEDIATE takes SQLite's write lock at once, so no other connection can write between
  // the thread check and the commit.
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始排队 desktop Chat turn 失败: {}", tx.error());
  auto exists =
      query_text(c, "SELECT EXISTS(SELECT 1 FROM chat_threads WHERE thread_id = ?1)", {thread_id});
  if (!exists) return fail("检查 desktop Chat 会话失败: {}", exists.error());
  // EXISTS yields a row in either case, holding 1 or 0, so the thread is judged by the text "1"
  // and not by whether a row came back.
  if (!*exists || **exists != "1") return fail("desktop Chat 会话不存在: {}", thread_id);

  // Shared by both messages. Each call of turn_message copies it before adding its own member, so
  // "queueState" stays out of the placeholder and "run" out of the user message.
  const json::object mailbox{{"threadId", thread_id},
                             {"turnMailboxId", intent_id},
                             {"turnMailboxOrigin", "desktop_composer"}};
  // Both messages of a turn: version 1, the turn's time, the mailbox members under "nuvra".
  auto turn_message = [&](std::string id, std::string role, std::string status, json::value parts,
                          std::string_view key, json::value value) {
    AppendChatMessageInput m;
    m.message_id = std::move(id);
    m.thread_id = thread_id;
    m.role = std::move(role);
    m.source = source;
    m.status = std::move(status);
    m.message_schema_version = 1;
    m.protocol_version = 1;
    m.parts_json = std::move(parts);
    json::object nuvra = mailbox;
    nuvra[key] = std::move(value);
    m.metadata_json = json::object{{"nuvra", std::move(nuvra)}};
    m.created_at = created_at;
    m.updated_at = created_at;
    return m;
  };
  // The stored text is the trimmed one, as the single text part.
  AppendChatMessageInput user = turn_message(
      user_id, "user", "final", json::array{json::object{{"type", "text"}, {"text", text}}},
      "queueState", "queued");
  // The link between message and run: the queue queries match source_message_id with
  // mobileIntentId in the run's metadata. If the two differed, the turn would be in neither the
  // listing nor reach of a withdrawal.
  user.source_message_id = intent_id;
  user.attachments_json = input.attachments_json;
  NUVRA_TRY(store_chat_message(c, user));
  // Starts with no parts and "in_progress". It carries the run id from the outset, while the user
  // message gets its run_id only when the turn is claimed.
  AppendChatMessageInput placeholder =
      turn_message(assistant_id, "assistant", "in_progress", json::array(), "run",
                   json::object{{"runId", run_id}, {"state", "queued"}});
  placeholder.run_id = run_id;
  NUVRA_TRY(store_chat_message(c, placeholder));

  StartChatRunInput run;
  run.run_id = run_id;
  run.thread_id = thread_id;
  run.assistant_message_id = assistant_id;
  run.source = source;
  run.runtime_family = family;
  run.runtime_backend = backend;
  // The claim's UPDATE changes only a run whose state is "queued", and the position below counts
  // the same state.
  run.state = "queued";
  run.started_at = created_at;
  // turnMailboxOrigin and handoff are the very values the queue queries filter on, so changing
  // either text here takes the turn out of the queue. mobileIntentId and turnMailboxId hold the
  // same intent id, but only mobileIntentId is used in the joins.
  run.transport_meta_json =
      json::object{{"nuvra", json::object{{"mobileIntentId", intent_id},
                                          {"turnMailboxId", intent_id},
                                          {"turnMailboxOrigin", "desktop_composer"},
                                          {"handoff", "pendingDesktopRuntime"},
                                          {"queuedSendOptions", input.send_options_json}}}};
  NUVRA_TRY(record_chat_run_admission(c, run));

  // Counts the thread's queued runs up to this turn's time, itself included: with runs waiting
  // from 10:00:00 and 10:00:05, a turn of 10:00:09 gets 3. datetime() brings times to UTC and
  // drops fractions, so runs of the same second count as well. Unlike the listing, this looks at
  // the run state alone and not at the mailbox members.
  auto position = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("SELECT COUNT(*) FROM chat_runs WHERE thread_id = ?1 AND state = "
                            "'queued' AND datetime(started_at) <= datetime(?2)"));
    NUVRA_TRY(s.bind_text(1, thread_id));
    NUVRA_TRY(s.bind_text(2, created_at));
    NUVRA_TRY(storage::step_to_row(s));
    return s.column_int64(0);
  }();
  if (!position) return fail("读取 desktop Chat 排队位置失败: {}", position.error());
  if (Status s = tx->commit(); !s) return fail("提交 desktop Chat turn 排队失败: {}", s.error());
  return EnqueueDesktopChatTurnResult{intent_id, thread_id, user_id,   assistant_id,
                                      run_id,    "queued",  *position, created_at};
}

// Hands the head of a thread's queue to the desktop runtime after the current run has ended. The
// order is fixed: check the current run, check the head, read the turn while it is still queued,
// then claim the execution, update run and message, and commit. As reading comes before every
// write, a turn whose parts can't be loaded is refused with nothing changed.
Result<ClaimedChatTurn> claim_desktop_chat_turn_for_guide(
    Connection& c, const ClaimDesktopChatTurnForGuideInput& input) {
  NUVRA_TRY_LET(const std::string thread_id, require_turn_text(input.thread_id, "thread id"));
  NUVRA_TRY_LET(const std::string current_id,
                require_turn_text(input.current_run_id, "current run id"));
  NUVRA_TRY_LET(const std::string queued_id,
                require_turn_text(input.queued_run_id, "queued run id"));

  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始引导 desktop Chat turn 失败: {}", tx.error());
  // Asks for run and thread together, so a run of another thread is reported as not existing.
  auto current = query_text(
      c,
      "SELECT e.state FROM chat_runs r JOIN execution_runs e ON e.id = r.execution_run_id AND "
      "e.kind = 'chat' AND e.owner_kind = 'chat_run' AND e.owner_id = r.run_id WHERE r.run_id = "
      "?1 AND r.thread_id = ?2",
      {current_id, thread_id});
  // Two different outcomes: the outer check is a failed query, the inner one a query that found no
  // row.
  if (!current) return fail("检查当前 Chat run 终态失败: {}", current.error());
  if (!*current) return fail("当前 Chat run 不存在: {}", current_id);
  const std::string& state = **current;
  // These five states count as ended. Any other one, such as "queued" or "in_progress", refuses
  // the claim and is named in the error.
  if (state != "completed" && state != "failed" && state != "blocked" && state != "cancelled" &&
      state != "expired") {
    return fail("当前 Chat run 尚未终结，不能引导排队消息: {}", state);
  }
  // The oldest waiting turn by start time. datetime() compares whole seconds, so rowid decides
  // between turns of the same second, in the same order the listing uses.
  auto head = query_text(c,
                         "SELECT r.run_id FROM chat_runs r JOIN execution_runs e ON e.id = "
                         "r.execution_run_id AND e.kind = 'chat' AND e.owner_kind = 'chat_run' "
                         "AND e.owner_id = r.run_id WHERE r.thread_id = ?1 AND e.state = 'queued' "
                         "AND json_extract(r.transport_meta_json, '$.nuvra.turnMailboxOrigin') = "
                         "'desktop_composer' AND json_extract(r.transport_meta_json, "
                         "'$.nuvra.handoff') = 'pendingDesktopRuntime' ORDER BY "
                         "datetime(r.started_at) ASC, r.rowid ASC LIMIT 1",
                         {thread_id});
  if (!head) return fail("读取 desktop Chat 队首失败: {}", head.error());
  if (!*head) return fail("desktop Chat 没有等待中的消息: {}", thread_id);
  // The caller names the turn it expects, and a stale view of the queue is refused: if run A waits
  // before run B, a claim of B fails with "expected A, received B".
  if (**head != queued_id) {
    return fail("只能引导 desktop Chat 队首消息: expected {}, received {}", **head, queued_id);
  }
  // Taken once and reused for the run's metadata, the message's updated_at and the returned
  // claimed_at, so they agree exactly.
  const std::string guided_at = now_rfc3339();

  // Must run before claim_chat_run_execution and the UPDATE, because its WHERE still asks for a
  // queued execution and a pending handoff. The column aliases are the names the bootstrap reader
  // looks up.
  auto read_turn = [&]() -> Result<ClaimedChatTurn> {
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("SELECT r.run_id, r.thread_id, r.assistant_message_id, r.source, "
                  "r.runtime_family, r.runtime_backend, r.transport_meta_json, "
                  "t.source_session_key, t.role_id, t.project_id, u.message_id AS user_message_id, "
                  "u.parts_json, u.metadata_json AS user_message_metadata_json FROM chat_runs r "
                  "JOIN execution_runs e ON e.id = r.execution_run_id AND e.kind = 'chat' AND "
                  "e.owner_kind = 'chat_run' AND e.owner_id = r.run_id JOIN chat_threads t ON "
                  "t.thread_id = r.thread_id JOIN "
                  "chat_messages u ON u.thread_id = r.thread_id AND u.role = 'user' AND "
                  "u.source_message_id = json_extract(r.transport_meta_json, "
                  "'$.nuvra.mobileIntentId') WHERE r.run_id = ?1 AND r.thread_id = ?2 AND "
                  "e.state = 'queued' AND json_extract(r.transport_meta_json, '$.nuvra.handoff') "
                  "= 'pendingDesktopRuntime' LIMIT 1"));
    NUVRA_TRY(s.bind_text(1, queued_id));
    NUVRA_TRY(s.bind_text(2, thread_id));
    NUVRA_TRY(storage::step_to_row(s));
    // One time of the claim, in the result as in the run's metadata.
    NUVRA_TRY_LET(DesktopChatTurnBootstrap row,
                  read_desktop_chat_turn_bootstrap_row(s, c, guided_at));
    ClaimedChatTurn turn;
    turn.run_id = std::move(row.run_id);
    turn.thread_id = std::move(row.thread_id);
    turn.assistant_message_id = std::move(row.assistant_message_id);
    turn.source = std::move(row.source);
    turn.runtime_family = std::move(row.runtime_family);
    turn.runtime_backend = std::move(row.runtime_backend);
    turn.transport_meta_json = std::move(row.transport_meta_json);
    turn.source_session_key = std::move(row.source_session_key);
    turn.role_id = std::move(row.role_id);
    turn.project_id = std::move(row.project_id);
    turn.user_message_id = std::move(row.user_message_id);
    // Built from the parts the bootstrap row settled on, so a message kept in an external file
    // gives its text from there and not from the inline column.
    turn.text = turn_text_of_parts(row.parts);
    turn.intent_id = std::move(row.mobile_intent_id);
    turn.claimed_at = std::move(row.claimed_at);
    return turn;
  };
  auto turn = read_turn();
  if (!turn) return fail("读取待引导 desktop Chat turn 失败: {}", turn.error());

  // Claims the execution run first; the UPDATE that follows moves the chat run itself out of
  // "queued".
  NUVRA_TRY(claim_chat_run_execution(c, queued_id));
  auto claimed = [&]() -> Result<std::int64_t> {
    // The state is tested again in the WHERE, so the change count tells whether this call moved
    // the run. COALESCE is needed because json_set on NULL gives NULL, which would lose the new
    // members.
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("UPDATE chat_runs SET state = 'in_progress', transport_meta_json = "
                  "json_set(COALESCE(transport_meta_json, '{}'), '$.nuvra.handoff', "
                  "'claimedDesktopRuntime', '$.nuvra.claimedAt', ?2, '$.nuvra.guideRequestedAt', "
                  "?2, '$.nuvra.guidedFromRunId', ?3) WHERE run_id = ?1 AND state = 'queued'"));
    NUVRA_TRY(s.bind_text(1, queued_id));
    NUVRA_TRY(s.bind_text(2, guided_at));
    NUVRA_TRY(s.bind_text(3, current_id));
    NUVRA_TRY(s.run());
    return c.changes();
  }();
  if (!claimed) return fail("领取待引导 desktop Chat turn 失败: {}", claimed.error());
  // Zero changed rows means the chat run was no longer "queued"; the function then leaves before
  // the commit.
  if (*claimed != 1) return fail("desktop Chat 队首已被其他执行器领取: {}", queued_id);
  NUVRA_TRY(project_chat_run_state(c, queued_id, "in_progress", "run.guided"));
  // Binds the user message to the run. COALESCE keeps a run_id already there, and the WHERE admits
  // only an unbound message or one bound to this same run.
  auto bound = [&]() -> Result<std::int64_t> {
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("UPDATE chat_messages SET run_id = COALESCE(run_id, ?2), metadata_json = "
                  "json_set(COALESCE(metadata_json, '{}'), '$.nuvra.queueState', 'claimed'), "
                  "updated_at = ?3 WHERE message_id = ?1 AND (run_id IS NULL OR run_id = ?2)"));
    NUVRA_TRY(s.bind_text(1, turn->user_message_id));
    NUVRA_TRY(s.bind_text(2, queued_id));
    NUVRA_TRY(s.bind_text(3, guided_at));
    NUVRA_TRY(s.run());
    return c.changes();
  }();
  if (!bound) return fail("更新引导消息状态失败: {}", bound.error());
  // A message bound to another run matches no row, so the count is 0 and the claim ends as a
  // conflict instead of taking the message over.
  if (*bound != 1) return fail("引导消息绑定冲突: {}", turn->user_message_id);
  set_guide_members(turn->transport_meta_json, guided_at, current_id);
  if (Status s = tx->commit(); !s) return fail("提交 desktop Chat 引导失败: {}", s.error());
  return std::move(*turn);
}

// Takes back a turn that is still waiting: cancels its run, unlinks and deletes both messages, and
// returns the text. The run row itself is kept as cancelled. All of it happens under one write
// lock, so a claim from another connection comes either wholly before or wholly after.
Result<WithdrawDesktopChatTurnResult> withdraw_desktop_chat_turn(
    Connection& c, const WithdrawDesktopChatTurnInput& input) {
  NUVRA_TRY_LET(const std::string thread_id, require_turn_text(input.thread_id, "thread id"));
  NUVRA_TRY_LET(const std::string run_id, require_turn_text(input.run_id, "run id"));
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始撤回 desktop Chat 排队消息失败: {}", tx.error());

  struct Found {
    std::optional<std::string> assistant_id;
    std::string user_id;
    json::value parts;
  };
  // Uses the same condition as the listing, narrowed to one run of one thread. The message ids and
  // parts are read up front, since the rows are deleted before the result is built.
  auto found = [&]() -> Result<std::optional<Found>> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare(fmt::format("SELECT r.assistant_message_id, u.message_id, "
                                        "u.parts_json {}AND r.run_id = ?1 AND r.thread_id = ?2 "
                                        "LIMIT 1",
                                        kQueuedTurn)));
    NUVRA_TRY(s.bind_text(1, run_id));
    NUVRA_TRY(s.bind_text(2, thread_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    // No row is a normal answer, not an error: the run is unknown, in another thread, already
    // claimed or already withdrawn.
    if (r != StepResult::kRow) return std::optional<Found>();
    Found f{storage::optional_text(s, 0), s.column_text(1), json::value()};
    // Parts that don't parse stop the withdrawal here, before anything is deleted. The listing is
    // milder and shows such a turn with empty text.
    NUVRA_TRY_ASSIGN(f.parts, nuvra::json::parse(s.column_text(2)));
    return std::optional<Found>(std::move(f));
  }();
  if (!found) return fail("读取 desktop Chat 排队消息失败: {}", found.error());
  // Leaves without a commit, as nothing has been written up to here.
  if (!*found) return WithdrawDesktopChatTurnResult{false, run_id, std::nullopt, std::nullopt};

  FinishChatRunInput finish;
  finish.run_id = run_id;
  finish.state = "cancelled";
  finish.abort_reason = "withdrawn_from_queue";
  NUVRA_TRY(apply_chat_run_terminal_state(
      c, finish, el::domain_projection_worker_id(kChatRunOwnerKind, run_id)));
  // Clears the run's link to the placeholder before that message is deleted, so the cancelled run
  // is not left naming a message that is gone.
  if (Status s = run_with_texts(
          c, "UPDATE chat_runs SET assistant_message_id = NULL WHERE run_id = ?1", {run_id});
      !s) {
    return fail("解除 desktop Chat 排队占位消息失败: {}", s.error());
  }
  std::vector<std::string> doomed{(*found)->user_id};
  // The placeholder id may be NULL; then only the user message is deleted.
  if ((*found)->assistant_id) doomed.push_back(*(*found)->assistant_id);
  for (const std::string& message_id : doomed) {
    if (Status s =
            run_with_texts(c, "DELETE FROM chat_messages WHERE message_id = ?1 AND thread_id = ?2",
                           {message_id, thread_id});
        !s) {
      return fail("删除 desktop Chat 排队消息失败: {}", s.error());
    }
  }
  // Comes after the deletions, so the thread's projection is refreshed from the messages that
  // remain.
  NUVRA_TRY(refresh_chat_thread_projection(c, thread_id));
  if (Status s = tx->commit(); !s) return fail("提交 desktop Chat 排队消息撤回失败: {}", s.error());
  return WithdrawDesktopChatTurnResult{true, run_id, (*found)->user_id,
                                       turn_text_of_parts((*found)->parts)};
}

Result<std::vector<DesktopChatTurnMailboxEntry>> list_desktop_chat_mailbox(
    Connection& c, std::optional<std::string_view> thread_filter, std::uint32_t limit) {
  const std::optional<std::string> thread_id = trimmed_non_blank_owned(thread_filter);
  // Keeps the limit within 1 to 200: 0 becomes 1 and 500 becomes 200.
  const std::int64_t bounded = std::clamp<std::uint32_t>(limit, 1, kMailboxMaxLimit);
  // The inner query numbers turns per thread, the outer one sorts across threads and cuts. With
  // thread A at 10:00 and 10:02 and thread B at 10:01, the order is A 1, B 1, A 2, and a limit of
  // 2 returns A 1 and B 1. Filtering by thread leaves the numbers unchanged, because each thread
  // is its own partition.
  auto prepared = c.prepare(fmt::format(
      "SELECT * FROM (SELECT r.transport_meta_json, r.thread_id, u.message_id AS "
      "user_message_id, r.assistant_message_id, r.run_id, u.parts_json, r.source, "
      "r.started_at, ROW_NUMBER() OVER (PARTITION BY r.thread_id ORDER BY datetime(r.started_at) "
      "ASC, r.rowid ASC) AS queue_position, datetime(r.started_at) AS queue_time, r.rowid AS "
      "queue_rowid {}AND (?1 IS NULL OR r.thread_id = ?1)) ORDER BY queue_time ASC, queue_rowid "
      "ASC LIMIT ?2",
      kQueuedTurn));
  if (!prepared) return fail("准备 desktop Chat mailbox 查询失败: {}", prepared.error());
  // A missing or blank filter is bound as NULL, which turns the "?1 IS NULL" branch on and lists
  // all threads.
  Status bound = storage::bind_optional_text(*prepared, 1, thread_id);
  // Binds the limit only if the first bind worked, so the check below reports whichever failed
  // first.
  if (bound) bound = prepared->bind_int64(2, bounded);
  if (!bound) return fail("查询 desktop Chat mailbox 失败: {}", bound.error());
  return storage::collect_rows(
      *prepared,
      [](Statement& s) -> Result<DesktopChatTurnMailboxEntry> {
        storage::RowReader row(s);
        DesktopChatTurnMailboxEntry e;
        NUVRA_TRY_LET(auto meta, row.optional_text("transport_meta_json"));
        e.intent_id = intent_of(parse_meta(meta));
        NUVRA_TRY_ASSIGN(e.thread_id, row.text("thread_id"));
        NUVRA_TRY_ASSIGN(e.user_message_id, row.text("user_message_id"));
        NUVRA_TRY_ASSIGN(e.assistant_message_id, row.optional_text("assistant_message_id"));
        NUVRA_TRY_ASSIGN(e.run_id, row.text("run_id"));
        NUVRA_TRY_LET(std::string parts, row.text("parts_json"));
        auto parsed = nuvra::json::parse(parts);
        // One unreadable message gives an empty text instead of failing the whole list, so its
        // turn can still be seen and its run id used.
        e.text = parsed ? turn_text_of_parts(*parsed) : std::string();
        NUVRA_TRY_ASSIGN(e.source, row.text("source"));
        NUVRA_TRY_ASSIGN(e.queue_position, row.int64("queue_position"));
        NUVRA_TRY_ASSIGN(e.created_at, row.text("started_at"));
        return e;
      },
      "查询 desktop Chat mailbox 失败: ", "读取 desktop Chat mailbox 失败: ");
}

}  // namespace nuvra::domain::chat_store
