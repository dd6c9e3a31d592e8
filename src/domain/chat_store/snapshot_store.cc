// The chat snapshot operations.
#include "domain/chat_store/snapshot_store.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "domain/chat_store/canonical_projection.h"
#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/execution_owner.h"
#include "domain/chat_store/history_repair.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_hydration.h"
#include "domain/chat_store/snapshot_document.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/threads.h"
#include "storage/rows.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace json = boost::json;
using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

// Null covers a document that is no object, a missing "sessions" and one that is no array; callers
// treat all three as having no sessions. The pointer reaches into the document and is valid only
// while that lives unchanged.
json::array* sessions_in(json::value& document) {
  auto* o = document.if_object();
  json::value* sessions = o ? o->if_contains("sessions") : nullptr;
  return sessions ? sessions->if_array() : nullptr;
}

// Only an explicit boolean false marks an index entry. A missing flag, true or a value of another
// type means the state is taken as a full one.
bool is_index_entry(const json::value& state) {
  const auto* o = state.if_object();
  const json::value* flag = o ? o->if_contains("historyDetail") : nullptr;
  return flag && flag->is_bool() && !flag->as_bool();
}

// One sent session state as the save stores it. The sent document is never copied: a state
// is either the sent one (borrowed) or the full state stored behind a sent index entry, and
// the cut to the storage boundary is applied while its text is written.
struct SavedSession {
  // Borrowed from the caller's input, which must outlive this object. It has to be set before
  // state() is called, because state() dereferences it whenever nothing was restored.
  const json::value* sent = nullptr;
  std::optional<json::value> restored;
  // Ids of this state's messages that were found in chat_messages. Empty means the state is
  // written without the cut.
  std::set<std::string, std::less<>> canonical;

  const json::value& state() const { return restored ? *restored : *sent; }
};

// Sent index entries come back as their stored full state under the sent header.
Result<std::vector<SavedSession>> restore_sent_details(Connection& c, std::string_view snapshot_id,
                                                       const json::array& sessions) {
  // Sized up front so that out[i] always belongs to sessions[i], including the states that are
  // passed through untouched.
  std::vector<SavedSession> out(sessions.size());
  bool any_entry = false;
  for (const json::value& state : sessions) any_entry = any_entry || is_index_entry(state);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const json::value& state = sessions[i];
    out[i].sent = &state;
    const json::string* id = session_state_id(state);
    if (!any_entry || !is_index_entry(state) || !id) continue;
    // at() throws on a missing key, so this relies on a non-null id from session_state_id implying
    // a "session" member.
    const json::value& header = state.as_object().at("session");
    NUVRA_TRY_LET(auto stored, load_chat_session_detail(c, snapshot_id, *id));
    if (!stored) continue;
    // The sent header wins over the stored one, so header changes made in the interface survive,
    // while messages and the other members come from the detail row.
    if (stored->is_object()) stored->as_object()["session"] = header;
    out[i].restored = std::move(*stored);
  }
  return out;
}

// The ids among `ids` that chat_messages holds, in one query.
Result<std::set<std::string, std::less<>>> canonical_message_ids(Connection& c,
                                                                 const json::array& ids) {
  std::set<std::string, std::less<>> found;
  if (ids.empty()) return found;
  // The ids travel as one JSON array in a single parameter, so the statement stays the same for
  // any number of messages and cannot hit SQLite's limit on bound variables. With ["m1","m2"] sent
  // and only m1 stored, the result is {"m1"}.
  NUVRA_TRY_LET(Statement s, c.prepare("SELECT message_id FROM chat_messages WHERE message_id IN "
                                       "(SELECT value FROM json_each(?1))"));
  NUVRA_TRY(s.bind_text(1, chat_store_json_text(ids)));
  while (true) {
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) break;
    found.emplace(s.column_text(0));
  }
  return found;
}

// Which messages of the state the canonical store holds; one lookup per session state.
Status find_canonical_messages(Connection& c, SavedSession& session) {
  // Looks at state(), so a restored detail must already be in place. A state without a messages
  // array keeps an empty canonical set and counts as success.
  const auto* o = session.state().if_object();
  const json::value* messages = o ? o->if_contains("messages") : nullptr;
  if (!messages || !messages->is_array()) return ok();
  json::array ids;
  for (const json::value& message : messages->as_array()) {
    // A message without a string id cannot be matched to a row, so it is not looked up and later
    // keeps its parts inline.
    if (const json::string* id = json_text_at(message, "/id"); id && message.is_object()) {
      ids.push_back(*id);
    }
  }
  auto found = canonical_message_ids(c, ids);
  if (!found) return fail("读取 chat_messages 失败: {}", found.error());
  session.canonical = std::move(*found);
  return ok();
}

// The state's stored text: without "historyDetail"; when some of its messages are canonical,
// those with "parts" [] and their "canonicalMessageRef", the traces emptied, the ledger and
// legacy evidence dropped and "storageBoundaryVersion" 1. Members in ascending byte order.
std::string saved_session_text(const SavedSession& session) {
  const json::value& state = session.state();
  std::string out;
  nuvra::json::Writer w(out);
  const json::object* o = state.if_object();
  if (!o) {
    w.value(state);
    return out;
  }
  // One canonical message is enough to cut the whole state: the member-level drops below then
  // apply, even if other messages are stored only here.
  const bool cut = !session.canonical.empty();
  // The views point into the state's own keys, so the state must not change until the text is
  // complete.
  std::vector<std::string_view> keys;
  for (const auto& kv : *o) {
    const std::string_view key = kv.key();
    if (key == "historyDetail") continue;
    if (cut && (key == "ledgerEvents" || key == "legacyMessageEvidenceFallback" ||
                key == "supportTraces" || key == "storageBoundaryVersion")) {
      continue;
    }
    keys.push_back(key);
  }
  // Both keys were skipped in the loop above and are added once here. That gives them fixed values
  // whether or not the state had them, and avoids writing a key twice.
  if (cut) {
    keys.push_back("supportTraces");
    keys.push_back("storageBoundaryVersion");
  }
  // Sorting makes the order of the top-level members independent of the order in which the
  // interface sent them.
  std::sort(keys.begin(), keys.end());
  w.begin_object();
  for (std::string_view key : keys) {
    w.key(key);
    if (cut && key == "supportTraces") {
      w.begin_array();
      w.end_array();
    } else if (cut && key == "storageBoundaryVersion") {
      w.int64(1);
    } else if (cut && key == "messages" && o->at(key).is_array()) {
      w.begin_array();
      for (const json::value& message : o->at(key).as_array()) {
        const json::string* id = json_text_at(message, "/id");
        // Messages that chat_messages does not hold are written whole, since emptying their parts
        // would lose them. If only m1 is canonical, m1 gets "parts" [] and a reference with
        // "messageId" m1, while m2 goes out unchanged.
        if (!message.is_object() || !id || !session.canonical.contains(std::string_view(*id))) {
          w.value(message);
          continue;
        }
        json::object reference;
        // Leaving parts out of the copy, rather than copying the message and clearing it, avoids
        // duplicating what may be its largest member.
        for (const auto& kv : message.as_object()) {
          if (kv.key() != "parts") reference.emplace(kv.key(), kv.value());
        }
        reference["parts"] = json::array();
        reference["canonicalMessageRef"] =
            json::object{{"messageId", *id}, {"source", "chat_messages"}};
        w.value(reference);
      }
      w.end_array();
    } else {
      w.value(o->at(key));
    }
  }
  w.end_object();
  return out;
}

// Stored sessions the interface no longer sends, kept while their detail row exists and no
// deleted thread carries their id.
Result<std::vector<json::value>> preserved_sessions(Connection& c, std::string_view snapshot_id,
                                                    const std::vector<SavedSession>& sent) {
  // Sent ids are compared trimmed, as the stored ones are below, so " a" and "a" count as the same
  // session.
  std::set<std::string, std::less<>> sent_ids;
  for (const SavedSession& session : sent) {
    if (const json::string* id = session_state_id(session.state()); id && !trim(*id).empty()) {
      sent_ids.emplace(trim(*id));
    }
  }
  auto stored_text = query_text(
      c, "SELECT CAST(snapshot_json AS TEXT) FROM chat_v2_snapshots WHERE snapshot_id = ?1",
      {snapshot_id});
  if (!stored_text) return fail("读取已保存 chat_v2 snapshot 失败: {}", stored_text.error());
  std::vector<json::value> kept;
  // The first save under an id finds no row and therefore has nothing to preserve.
  if (!*stored_text) return kept;
  auto stored = nuvra::json::parse(**stored_text);
  // An unreadable stored index stops the save. Going on would overwrite it with an index that
  // lacks the sessions the interface did not send.
  if (!stored) return fail("解析已保存 chat_v2 snapshot 失败: {}", stored.error());
  json::array* sessions = sessions_in(*stored);
  if (!sessions) return kept;
  std::set<std::string, std::less<>> examined;
  for (json::value& state : *sessions) {
    const json::string* raw = session_state_id(state);
    if (!raw) continue;
    const std::string id(trim(*raw));
    // Skips blank ids, sessions the interface sent and repeats. With stored [a, b, b] and sent
    // [a], only the first b reaches the query.
    if (id.empty() || sent_ids.contains(id) || !examined.insert(id).second) continue;
    auto drop = [&]() -> Result<bool> {
      // Yields 1 to drop: either no detail row is left, or a deleted thread matches the id by
      // thread id or by source session key. The SELECT has no FROM of its own and so gives exactly
      // one row, which is why step_to_row fits.
      NUVRA_TRY_LET(Statement s,
                    c.prepare("SELECT NOT EXISTS(SELECT 1 FROM chat_v2_session_details WHERE "
                              "snapshot_id = ?1 AND session_id = ?2) OR EXISTS(SELECT 1 FROM "
                              "chat_threads WHERE (thread_id = ?2 OR source_session_key = ?2) AND "
                              "status = 'deleted')"));
      NUVRA_TRY(s.bind_text(1, snapshot_id));
      NUVRA_TRY(s.bind_text(2, id));
      NUVRA_TRY(storage::step_to_row(s));
      return s.column_int64(0) != 0;
    }();
    if (!drop) return fail("检查 chat_v2 session 去留失败: {}", drop.error());
    if (!*drop) kept.push_back(std::move(state));
  }
  return kept;
}

Status upsert_snapshot_row(Connection& c, std::string_view snapshot_id,
                           std::string_view active_session_id, std::int64_t next_id,
                           std::string_view index, std::string_view now) {
  // created_at is absent from the update list, so it keeps the time of the first save. A REPLACE
  // would delete the old row first and, with foreign keys enforced, take its detail rows along
  // through the cascade.
  NUVRA_TRY_LET(
      Statement s,
      c.prepare("INSERT INTO chat_v2_snapshots (snapshot_id, schema_version, active_session_id, "
                "next_id, snapshot_json, created_at, updated_at) VALUES (?1, 1, ?2, ?3, ?4, ?5, "
                "?5) ON CONFLICT(snapshot_id) DO UPDATE SET schema_version = "
                "excluded.schema_version, active_session_id = excluded.active_session_id, "
                "next_id = excluded.next_id, snapshot_json = excluded.snapshot_json, updated_at = "
                "excluded.updated_at"));
  NUVRA_TRY(s.bind_text(1, snapshot_id));
  NUVRA_TRY(s.bind_text(2, active_session_id));
  NUVRA_TRY(s.bind_int64(3, next_id));
  NUVRA_TRY(s.bind_text(4, index));
  NUVRA_TRY(s.bind_text(5, now));
  return s.run();
}

}  // namespace

// Prepares everything from reads, writes the index and details in a second transaction, then reads
// the row back. A blank snapshot id becomes "default"; a blank active session, a nextId below 1 or
// a document that is no object is refused.
Result<ChatV2SnapshotRecord> save_chat_v2_snapshot(Connection& c,
                                                   const SaveChatV2SnapshotInput& input) {
  const std::string snapshot_id = trimmed_non_blank_owned(input.snapshot_id).value_or("default");
  const std::string active(trim(input.active_session_id));
  if (active.empty()) return fail("chat_v2 snapshot activeSessionId cannot be empty");
  if (input.next_id < 1) return fail("chat_v2 snapshot nextId must be positive");
  // Must come before the reads below for two reasons. It opens its own BEGIN IMMEDIATE, which
  // SQLite refuses inside an open transaction. And preserved_sessions drops sessions without a
  // detail row, so sessions of a document still stored whole need their rows first.
  NUVRA_TRY(migrate_legacy_chat_v2_snapshots(c));
  const json::object* document = input.snapshot_json.if_object();
  if (!document) return fail("chat_v2 snapshotJson must be an object");
  static const json::array kNoSessions;
  // A missing or non-array "sessions" counts as an empty list, so such a save does not wipe the
  // index: stored sessions can still be carried over. The reference avoids a copy and keeps the
  // borrowed pointers aimed at the input.
  const json::value* sent_sessions = document->if_contains("sessions");
  const json::array& sessions =
      sent_sessions && sent_sessions->is_array() ? sent_sessions->as_array() : kNoSessions;

  // The preparing reads share one read transaction: one lock for them all, and one view.
  std::vector<SavedSession> saved;
  // Declared outside the block because it must outlive the read transaction, which ends before the
  // write transaction begins.
  std::string index;
  {
    auto reads = Transaction::begin(c);
    if (!reads) return fail("开始保存 chat_v2 snapshot 失败: {}", reads.error());
    NUVRA_TRY_ASSIGN(saved, restore_sent_details(c, snapshot_id, sessions));
    // Runs after the restore because the lookup goes through state(): an index entry's messages
    // come from its stored detail.
    for (SavedSession& session : saved) NUVRA_TRY(find_canonical_messages(c, session));
    NUVRA_TRY_LET(auto kept, preserved_sessions(c, snapshot_id, saved));
    // The cut leaves every index entry as it was: entries keep no parts, traces or ledger.
    json::array entries;
    // Sent sessions come first in their sent order, then the preserved ones. With sent [b, a] and
    // stored [a, c], the index lists b, a, c, provided c is still kept. States that yield no index
    // entry are left out.
    for (const SavedSession& session : saved) {
      if (auto entry = chat_v2_session_index_entry(session.state())) {
        entries.push_back(std::move(*entry));
      }
    }
    for (const json::value& state : kept) {
      if (auto entry = chat_v2_session_index_entry(state)) entries.push_back(std::move(*entry));
    }
    index = chat_store_json_text(json::object{{"schemaVersion", 1},
                                              {"activeSessionId", active},
                                              {"nextId", input.next_id},
                                              {"sessions", std::move(entries)}});
    (void)reads->commit();
  }
  // One timestamp for the snapshot row and all its details, so a single save leaves the same
  // updated_at everywhere.
  const std::string now = now_rfc3339();

  auto tx = Transaction::begin(c);
  if (!tx) return fail("开始保存 chat_v2 snapshot 失败: {}", tx.error());
  // The snapshot row goes in before the details because they reference it by foreign key. Sharing
  // one transaction makes the new index and its details visible together.
  if (Status s = upsert_snapshot_row(c, snapshot_id, active, input.next_id, index, now); !s) {
    return fail("写入 chat_v2_snapshots 失败: {}", s.error());
  }
  for (const SavedSession& session : saved) {
    const json::string* id = session_state_id(session.state());
    // The detail writer refuses a blank session id, so such a state is skipped here instead of
    // failing the whole save.
    if (!id || is_blank(*id)) continue;
    NUVRA_TRY(write_chat_v2_session_detail(c, snapshot_id, *id, saved_session_text(session), now));
  }
  if (Status s = tx->commit(); !s) return fail("提交 chat_v2 snapshot 失败: {}", s.error());

  // Reading back gives the caller the normalised document and the true created_at, which on a
  // repeated save is older than the timestamp used above.
  NUVRA_TRY_LET(auto stored, read_chat_v2_snapshot_row(c, snapshot_id));
  if (!stored) return fail("写入 chat_v2_snapshots 后未找到记录");
  return std::move(*stored);
}

Result<std::optional<ChatV2SnapshotRecord>> load_chat_v2_snapshot(Connection& c) {
  NUVRA_TRY_LET(auto record, read_latest_chat_v2_snapshot_row(c));
  if (!record) return record;
  if (json::array* sessions = sessions_in(record->snapshot_json)) {
    for (json::value& state : *sessions) {
      const json::string* id = session_state_id(state);
      if (!id) continue;
      auto full = load_chat_session_detail(c, record->snapshot_id, *id);
      // A failed read or a missing detail leaves the index entry in place, so one bad row does not
      // block the whole load. The id points into the state being replaced and must not be used
      // after this assignment.
      if (full && *full) state = std::move(**full);
    }
  }
  return record;
}

Result<std::optional<ChatV2SnapshotRecord>> load_chat_v2_session(Connection& c,
                                                                 std::string_view session_id_text) {
  const std::string session_id(trim(session_id_text));
  if (session_id.empty()) return fail("chat_v2 session detail sessionId cannot be empty");
  NUVRA_TRY(migrate_legacy_chat_v2_snapshots(c));
  // Reads the header columns only, so a session found in its detail row is loaded without reading
  // or parsing the index document.
  auto latest = [&]() -> Result<std::optional<ChatV2SnapshotRecord>> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("SELECT schema_version, snapshot_id, active_session_id, next_id, "
                            "created_at, updated_at FROM chat_v2_snapshots ORDER BY updated_at "
                            "DESC LIMIT 1"));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ChatV2SnapshotRecord>();
    ChatV2SnapshotRecord row;
    row.schema_version = s.column_int64(0);
    row.snapshot_id = s.column_text(1);
    row.active_session_id = s.column_text(2);
    row.next_id = s.column_int64(3);
    row.created_at = s.column_text(4);
    row.updated_at = s.column_text(5);
    return std::optional<ChatV2SnapshotRecord>(std::move(row));
  }();
  if (!latest) return fail("读取 chat_v2_snapshots 失败: {}", latest.error());
  // Without a snapshot row the answer is nothing, even if a chat thread with this id exists,
  // because the returned record is built on that row's header.
  if (!*latest) return latest;
  ChatV2SnapshotRecord record = std::move(**latest);

  std::optional<json::value> state;
  // First of the sources tried in turn: detail row, index entry, thread by session key, thread by
  // id. A failed read counts as not found and moves on to the next.
  if (auto detail = load_chat_session_detail(c, record.snapshot_id, session_id);
      detail && *detail) {
    state = std::move(**detail);
  }
  if (!state) {
    if (auto row = read_chat_v2_snapshot_row(c, record.snapshot_id); row && *row) {
      if (json::array* sessions = sessions_in((*row)->snapshot_json)) {
        for (json::value& s : *sessions) {
          const auto* o = s.if_object();
          const json::value* header = o ? o->if_contains("session") : nullptr;
          if (!header || !header->is_object()) continue;
          const json::value* id = header->as_object().if_contains("id");
          // The stored id must equal the trimmed request exactly; the stored side is not trimmed
          // here.
          if (id && id->is_string() && id->as_string() == session_id) {
            state = std::move(s);
            break;
          }
        }
      }
    }
  }
  if (!state) {
    if (auto by_key = find_chat_thread_by_session_key(c, session_id); by_key && *by_key) {
      state = session_state_from_chat_thread(c, **by_key);
      // A thread found by session key settles the search: if it gives no state, the lookup by
      // thread id is not tried. That lookup runs only when the key matched nothing or its query
      // failed.
      if (!state) return std::optional<ChatV2SnapshotRecord>();
    } else if (auto by_id = query_chat_thread_snapshot(c, session_id); by_id && *by_id) {
      state = session_state_from_chat_thread(c, **by_id);
    }
  }
  if (!state) return std::optional<ChatV2SnapshotRecord>();

  json::value projected;
  // A run that can be reconnected is attached to the state; otherwise, also when this lookup
  // fails, the state gets the canonical projection.
  if (auto run = find_reconnectable_chat_run(c, session_id); run && *run) {
    projected = attach_active_run_reconnect(c, *state, **run);
  } else {
    projected = project_canonical_chat_session(c, *state);
  }
  // Only the returned record names the requested session as active; the stored row keeps its own
  // active session.
  record.active_session_id = session_id;
  record.snapshot_json = json::object{{"activeSessionId", session_id},
                                      {"nextId", record.next_id},
                                      {"schemaVersion", 1},
                                      {"sessions", json::array{std::move(projected)}}};
  return std::optional<ChatV2SnapshotRecord>(std::move(record));
}

Result<bool> set_chat_v2_active_session(Connection& c, std::string_view session_id_text) {
  const std::string session_id(trim(session_id_text));
  if (session_id.empty()) return fail("chat_v2 activeSessionId cannot be empty");
  auto changed = [&]() -> Result<bool> {
    // Moves updated_at along with the active session, so the row picked as latest stays the
    // latest. The subquery matches nothing on an empty table, in which case the result below is
    // false rather than an error. Whether the session exists is not checked.
    NUVRA_TRY_LET(Statement s,
                  c.prepare("UPDATE chat_v2_snapshots SET active_session_id = ?1, updated_at = "
                            "?2 WHERE snapshot_id = (SELECT snapshot_id FROM chat_v2_snapshots "
                            "ORDER BY updated_at DESC LIMIT 1)"));
    NUVRA_TRY(s.bind_text(1, session_id));
    NUVRA_TRY(s.bind_text(2, now_rfc3339()));
    NUVRA_TRY(s.run());
    return c.changes() > 0;
  }();
  if (!changed) return fail("更新 chat_v2 activeSessionId 失败: {}", changed.error());
  return changed;
}

Status clear_chat_v2_snapshots(Connection& c) {
  // Details go first, so the result does not depend on the foreign key cascade being enforced. No
  // transaction is opened here; a caller that needs both deletes or neither has to provide one.
  if (Status s = c.exec("DELETE FROM chat_v2_session_details"); !s) {
    return fail("清理 chat_v2_session_details 失败: {}", s.error());
  }
  if (Status s = c.exec("DELETE FROM chat_v2_snapshots"); !s) {
    return fail("清理 chat_v2_snapshots 失败: {}", s.error());
  }
  return ok();
}

namespace {

// The inner joins demand a chat run, its owning execution run and a lease that has not run out.
// expires_at is compared with an RFC 3339 text, which follows time order only while both use the
// same form. Rowid breaks ties between equal times, newest first.
constexpr std::string_view kLiveRunQuery =
    "SELECT chat_runs.run_id FROM chat_runs JOIN execution_runs ON execution_runs.id = "
    "chat_runs.execution_run_id AND execution_runs.kind = 'chat' AND execution_runs.owner_kind = "
    "'chat_run' AND execution_runs.owner_id = chat_runs.run_id JOIN execution_leases ON "
    "execution_leases.run_id = execution_runs.id AND execution_leases.expires_at > ?1 WHERE "
    "chat_runs.state = 'in_progress' AND execution_runs.state IN ('running', "
    "'waiting_approval', 'paused') AND json_extract(chat_runs.transport_meta_json, "
    "'$.nuvra.queryEngine.lifecycleState') IN ('running_model', 'running_tools', "
    "'waiting_for_permission', 'waiting_for_input', 'paused') ORDER BY "
    "datetime(COALESCE(execution_runs.updated_at, execution_runs.started_at)) DESC, "
    "chat_runs.rowid DESC LIMIT ?2";

// Selected with the thread row table's own list.
constexpr std::string_view kRecentThreadWhere =
    "FROM chat_threads WHERE status NOT IN ('archived', 'deleted') AND thread_id "
    "NOT LIKE 'desktop-dogfood-%' AND source_session_key NOT LIKE 'desktop-dogfood-%' AND source "
    "NOT LIKE '%dogfood%' AND EXISTS (SELECT 1 FROM chat_messages WHERE chat_messages.thread_id "
    "= chat_threads.thread_id AND chat_messages.role IN ('user', 'assistant')) ORDER BY "
    "datetime(COALESCE(last_message_at, updated_at)) DESC LIMIT 1000";

// The dropped texts of the degrading steps are the queries' own; nothing reaches the caller.
Result<std::vector<std::string>> live_run_ids(Connection& c) {
  auto prepared = c.prepare(kLiveRunQuery);
  if (!prepared) return fail("准备可恢复 Chat owner preflight 失败: {}", prepared.error());
  Status bound = prepared->bind_text(1, now_rfc3339());
  // The second bind runs only if the first succeeded, so the check below reports the first error
  // of either.
  if (bound) bound = prepared->bind_int64(2, static_cast<std::int64_t>(kAdmissionRunLimit));
  if (!bound) return fail("查询可恢复 Chat owner preflight 失败: {}", bound.error());
  return storage::collect_rows(
      *prepared, [](Statement& s) -> Result<std::string> { return s.column_text(0); },
      "查询可恢复 Chat owner preflight 失败: ", "读取可恢复 Chat owner preflight 失败: ");
}

Result<std::vector<ChatThreadRecord>> recent_threads(Connection& c) {
  // The column list comes from thread_rows() because read_chat_thread_row reads the result; a
  // hand-written list could drift from it.
  auto prepared =
      c.prepare(fmt::format("SELECT {} {}", thread_rows().select_list(), kRecentThreadWhere));
  if (!prepared) return fail("准备 canonical Chat 会话恢复查询失败: {}", prepared.error());
  return storage::collect_rows(
      *prepared, [](Statement& s) { return read_chat_thread_row(s); },
      "查询 canonical Chat 会话恢复记录失败: ", "读取 canonical Chat 会话恢复记录失败: ");
}

}  // namespace

// Merges the stored sessions, live runs and recent threads into one list, in that order, with
// earlier sources winning over later ones. The merged document exists only in the returned record
// and is not written back.
Result<std::optional<ChatV2SnapshotRecord>> load_chat_v2_snapshot_for_admission(Connection& c) {
  // Repair comes first and outside the read transaction below, so the list is built from repaired
  // rows.
  NUVRA_TRY(repair_chat_history_once(c));
  NUVRA_TRY_LET(auto latest, read_latest_chat_v2_snapshot_row(c));
  if (!latest) return latest;
  ChatV2SnapshotRecord record = std::move(*latest);
  // Every later step only reads: one read transaction takes the lock once for them all.
  auto reads = Transaction::begin(c);
  if (!reads) return fail("读取 chat_v2_snapshots 失败: {}", reads.error());

  json::array list;
  std::set<std::string, std::less<>> known;
  if (json::array* stored = sessions_in(record.snapshot_json)) {
    for (const json::value& state : *stored) {
      auto kept =
          hydrate_or_stub_session_state(c, state, record.active_session_id, record.snapshot_id);
      // A state dropped here does not enter the known ids, so the later passes may still bring the
      // session back from its thread.
      if (!kept) continue;
      if (const json::string* id = session_state_id(state)) known.emplace(*id);
      list.push_back(std::move(*kept));
    }
  }
  // Checks both names of a thread, since a listed session may carry either the thread id or the
  // source session key.
  auto is_new = [&](const ChatThreadRecord& t) {
    return !known.contains(t.thread_id) && !known.contains(t.source_session_key);
  };

  // If this query fails, only this pass is skipped; the stored sessions and recent threads are
  // still returned.
  if (auto runs = live_run_ids(c)) {
    for (const std::string& run_id : *runs) {
      auto run = read_chat_run(c, run_id);
      // The query is a prefilter only. Each run is read again and must pass the shared reconnect
      // test before it is used.
      if (!run || !*run || !is_reconnectable_chat_run(**run)) continue;
      auto thread = query_chat_thread_snapshot(c, (*run)->thread_id);
      if (!thread || !*thread || !is_new(**thread) || is_blank((*thread)->source_session_key)) {
        continue;
      }
      // Starts from an empty state, so the thread's messages are not loaded for the list here.
      // Adding its id to the known ones keeps the recent-thread pass from listing the session
      // again.
      json::value state =
          attach_active_run_reconnect(c, empty_session_state_of_thread(**thread), **run);
      const json::string* id = session_state_id(state);
      if (!id) continue;
      known.emplace(*id);
      list.push_back(std::move(state));
    }
  }

  if (auto threads = recent_threads(c)) {
    for (const ChatThreadRecord& thread : *threads) {
      if (!is_new(thread)) continue;
      auto state = session_state_from_chat_thread(c, thread);
      if (!state) continue;
      auto kept =
          hydrate_or_stub_session_state(c, *state, record.active_session_id, record.snapshot_id);
      if (!kept) continue;
      // Recorded after each addition, so two threads with the same session key give one entry: the
      // one with the latest activity, as the query returns it first.
      known.emplace(thread.source_session_key);
      list.push_back(std::move(*kept));
    }
  }

  (void)reads->commit();
  record.snapshot_json = json::object{{"activeSessionId", record.active_session_id},
                                      {"nextId", record.next_id},
                                      {"schemaVersion", 1},
                                      {"sessions", std::move(list)}};
  return std::optional<ChatV2SnapshotRecord>(std::move(record));
}

Result<std::int64_t> remove_chat_v2_snapshot_sessions(Connection& c,
                                                      const std::vector<std::string>& ids_in) {
  // Trimming into a set removes blanks and repeats: [" a", "a", ""] becomes {"a"}. If nothing is
  // left, the function returns 0 without opening a transaction.
  std::set<std::string, std::less<>> ids;
  for (const std::string& id : ids_in) {
    if (!is_blank(id)) ids.emplace(trim(id));
  }
  if (ids.empty()) return 0;
  // Taking the write lock at the start keeps other writers out between reading the index documents
  // and writing them back, so their changes cannot be overwritten.
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开始移除 chat_v2 session 失败: {}", tx.error());
  std::int64_t removed = 0;
  for (const std::string& id : ids) {
    auto deleted = [&]() -> Result<std::int64_t> {
      NUVRA_TRY_LET(Statement s, c.prepare("DELETE FROM chat_v2_session_details WHERE "
                                           "snapshot_id = 'default' AND session_id = ?1"));
      NUVRA_TRY(s.bind_text(1, id));
      NUVRA_TRY(s.run());
      return c.changes();
    }();
    if (!deleted) return fail("移除 chat_v2 session detail 失败: {}", deleted.error());
    // Counts deleted detail rows, not index entries. A session that is only in an index is still
    // removed from it below, but adds 0 here.
    removed += *deleted;
  }
  NUVRA_TRY(remove_sessions_from_chat_v2_snapshots(c, ids));
  if (Status s = tx->commit(); !s) return fail("提交 chat_v2 session 移除失败: {}", s.error());
  return removed;
}

// Rebuilds the list in its old order. The state's id is trimmed before the lookup, so the ids
// passed in must be trimmed already. States without a string id are kept.
void remove_snapshot_sessions(json::array& sessions,
                              const std::set<std::string, std::less<>>& ids) {
  json::array kept;
  for (json::value& state : sessions) {
    const json::string* id = session_state_id(state);
    if (id && ids.contains(trim(std::string_view(*id)))) continue;
    kept.push_back(std::move(state));
  }
  sessions = std::move(kept);
}

Status remove_sessions_from_chat_v2_snapshots(Connection& c,
                                              const std::set<std::string, std::less<>>& ids) {
  auto prepared =
      c.prepare("SELECT snapshot_id, CAST(snapshot_json AS TEXT) FROM chat_v2_snapshots");
  if (!prepared) return fail("准备读取 chat_v2 snapshot 失败: {}", prepared.error());
  NUVRA_TRY_LET(auto rows, storage::collect_rows(
                               *prepared,
                               [](Statement& s) -> Result<std::pair<std::string, std::string>> {
                                 return std::pair(s.column_text(0), s.column_text(1));
                               },
                               "读取 chat_v2 snapshot 失败: ", "解析 chat_v2 snapshot 失败: "));
  // All rows are in memory by now. Replacing the statement releases the SELECT, so the updates
  // below do not run beside an open read of the same table.
  prepared = Statement();
  for (auto& [snapshot_id, text] : rows) {
    auto document = nuvra::json::parse(text);
    // One unreadable document ends the pass after earlier rows may have been updated, so callers
    // need a surrounding transaction to undo those.
    if (!document) return fail("解析 chat_v2 snapshot 失败: {}", document.error());
    json::array* sessions = sessions_in(*document);
    if (!sessions) continue;
    const std::size_t before = sessions->size();
    remove_snapshot_sessions(*sessions, ids);
    // An unchanged count means no session matched, and the row is not rewritten.
    if (sessions->size() == before) continue;
    // updated_at stays as it was, so removing sessions does not change which snapshot counts as
    // the latest.
    if (Status s = run_with_texts(c,
                                  "UPDATE chat_v2_snapshots SET snapshot_json = ?2 WHERE "
                                  "snapshot_id = ?1",
                                  {snapshot_id, chat_store_json_text(*document)});
        !s) {
      return fail("写入 chat_v2 snapshot 失败: {}", s.error());
    }
  }
  return ok();
}

}  // namespace nuvra::domain::chat_store
