// Soft delete, restore and purge of chat sessions.
#include "domain/chat_store/session_deletion.h"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/chat_store/chat_rows.h"
#include "domain/context_memory/memory_store.h"
#include "domain/chat_store/snapshot_store.h"
#include "storage/rows.h"
#include "storage_plane/state_layout.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

namespace bj = boost::json;

// 259200 seconds are 3 x 24 x 3600, the 72 hours of the restore window. A session deleted on 1
// March at 10:00 can be purged from 4 March at 10:00.
constexpr auto kPurgeGrace = std::chrono::seconds(259200);

// Normalises the id for soft delete, restore and purge, so " s1 " and "s1" reach the same rows and
// a blank id is refused before any SQL runs. read_deleted_chat_session does not call this and
// matches the id exactly as given.
Result<std::string> session_id_of(std::string_view id) {
  const std::string_view trimmed = trim(id);
  if (trimmed.empty()) return fail("Chat Session id cannot be empty");
  return std::string(trimmed);
}

// Reads by position: both SELECTs that feed it must list thread_id, title, deleted_at and
// purge_after in this order.
DeletedChatSession deleted_row(const Statement& s) {
  return DeletedChatSession{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)};
}

// Every "artifactId" and "deliverableId" text at any depth.
void collect_refs(const bj::value& v, std::set<std::string>& artifacts,
                  std::set<std::string>& deliverables) {
  // Array elements have no key of their own, so they are only searched further.
  if (v.is_array()) {
    for (const auto& e : v.as_array()) collect_refs(e, artifacts, deliverables);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [key, value] : v.as_object()) {
    // Only non-blank strings count as references. They are stored trimmed, and the sets drop
    // repeats and keep the result sorted.
    if ((key == "artifactId" || key == "deliverableId") && value.is_string() &&
        !is_blank(value.as_string())) {
      (key == "artifactId" ? artifacts : deliverables).emplace(trim(value.as_string()));
    }
    // The search goes on below every value, even one under a matching key, so an object stored as
    // "artifactId" is still looked through.
    collect_refs(value, artifacts, deliverables);
  }
}

// Runs a DELETE that takes the id as its single parameter ?1. `label` is put directly before the
// database error, so it must bring its own ": " at the end.
Status delete_where(Connection& c, std::string_view sql, std::string_view id,
                    std::string_view label) {
  if (Status s = run_with_texts(c, sql, {id}); !s) return fail("{}{}", label, s.error().text());
  return ok();
}

}  // namespace

Result<std::optional<DeletedChatSession>> read_deleted_chat_session(Connection& c,
                                                                    std::string_view session_id) {
  // The lambda gathers the prepare, bind and step failures in one place, so that a single prefix
  // is added to whichever occurs.
  auto read = [&]() -> Result<std::optional<DeletedChatSession>> {
    NUVRA_TRY_LET(Statement s, c.prepare("SELECT thread_id, title, deleted_at, purge_after FROM "
                                         "chat_threads WHERE thread_id = ?1 AND status = "
                                         "'deleted'"));
    NUVRA_TRY(s.bind_text(1, session_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    // No row is a normal result, not an error: the session is unknown or is not in the deleted
    // state.
    if (r != StepResult::kRow) return std::optional<DeletedChatSession>();
    return std::optional<DeletedChatSession>(deleted_row(s));
  };
  auto row = read();
  if (!row) return fail("read deleted Chat Session failed: {}", row.error());
  return row;
}

// Repeating the call is harmless. The UPDATE skips a session that is already deleted, so its first
// dates stand and the window is not extended, and the read that follows returns those stored
// dates.
Result<DeletedChatSession> mark_chat_session_deleted(Connection& c, std::string_view session_id) {
  NUVRA_TRY_LET(std::string id, session_id_of(session_id));
  // One clock reading serves both dates, which keeps them exactly the grace period apart.
  const Timestamp t = now();
  const std::string at = format_rfc3339(t);
  const std::string purge_after = format_rfc3339(t + kPurgeGrace);
  if (Status s = run_with_texts(c,
                                "UPDATE chat_threads SET status = 'deleted', deleted_at = ?2, "
                                "purge_after = ?3, updated_at = ?2 WHERE thread_id = ?1 AND "
                                "status <> 'deleted'",
                                {id, at, purge_after});
      !s) {
    return fail("soft delete Chat Session failed: {}", s.error());
  }
  // Only selects the error text below. A session deleted earlier changes no row but is still found
  // by the read, so zero changes alone is not a failure.
  const bool changed = c.changes() > 0;
  NUVRA_TRY_LET(auto deleted, read_deleted_chat_session(c, id));
  if (deleted) return std::move(*deleted);
  if (changed) return fail("soft-deleted Chat Session could not be reloaded: {}", id);
  return fail("Chat Session not found or already purged: {}", id);
}

Result<std::vector<DeletedChatSession>> query_deleted_chat_sessions(Connection& c,
                                                                    std::uint32_t limit) {
  // julianday orders by instant rather than by spelling: 10:00 at +02:00 is earlier than 09:00 at
  // +00:00, although its text sorts later. The text then settles ties within julianday's
  // precision. Rows lacking either date are left out.
  auto prepared = c.prepare(
      "SELECT thread_id, title, deleted_at, purge_after FROM chat_threads WHERE status = "
      "'deleted' AND deleted_at IS NOT NULL AND purge_after IS NOT NULL ORDER BY "
      "julianday(deleted_at) DESC, deleted_at DESC LIMIT ?1");
  if (!prepared) return fail("prepare deleted Chat Session list failed: {}", prepared.error());
  // A limit of 0 is raised to 1 and 500 is lowered to 200, so the caller's number is adjusted
  // without an error.
  if (Status s = prepared->bind_int64(1, std::clamp<std::uint32_t>(limit, 1, 200)); !s) {
    return fail("query deleted Chat Sessions failed: {}", s.error());
  }
  std::vector<DeletedChatSession> out;
  while (true) {
    auto r = prepared->step();
    if (!r) return fail("read deleted Chat Sessions failed: {}", r.error());
    if (*r != StepResult::kRow) break;
    out.push_back(deleted_row(*prepared));
  }
  return out;
}

Result<std::optional<RestoredChatSession>> reactivate_chat_session(Connection& c,
                                                                   std::string_view session_id) {
  NUVRA_TRY_LET(std::string id, session_id_of(session_id));
  const std::string at = now_rfc3339();
  // The window check sits in the UPDATE itself, so no separate read can go stale before the write.
  // The dates are compared as text, which relies on both having the same layout and offset. At the
  // exact purge date the restore is refused, matching the `<=` in
  // purge_expired_deleted_chat_sessions: a session is either restorable or due, not both.
  if (Status s = run_with_texts(c,
                                "UPDATE chat_threads SET status = 'active', deleted_at = NULL, "
                                "purge_after = NULL, updated_at = ?2 WHERE thread_id = ?1 AND "
                                "status = 'deleted' AND purge_after > ?2",
                                {id, at});
      !s) {
    return fail("restore deleted Chat Session failed: {}", s.error());
  }
  // An unknown session, an active one and one whose window has closed all give the same empty
  // result.
  if (c.changes() == 0) return std::optional<RestoredChatSession>();
  RestoredChatSession restored{id, std::nullopt};
  NUVRA_TRY_LET(auto snapshot, load_chat_v2_session(c, id));
  // The saved state is optional. With no snapshot, or one without a non-empty "sessions" array,
  // the restore still succeeds and `session` stays empty.
  if (snapshot && snapshot->snapshot_json.is_object()) {
    const bj::value* sessions = snapshot->snapshot_json.as_object().if_contains("sessions");
    if (sessions && sessions->is_array() && !sessions->as_array().empty()) {
      restored.session = sessions->as_array().front();
    }
  }
  return std::optional<RestoredChatSession>(std::move(restored));
}

// Works in three stages: note the references held in the messages, forget the session's memory
// records, then delete the rows in one transaction. Each stage returns on its first failure. The
// session need not have been soft-deleted, and the purge date is not checked here; choosing which
// sessions are due is up to the caller.
Result<ChatSessionPurgeReport> purge_chat_session(Connection& c,
                                                  const std::filesystem::path& memory_records,
                                                  std::string_view session_id) {
  NUVRA_TRY_LET(std::string id, session_id_of(session_id));
  ChatSessionPurgeReport report;
  report.session_id = id;
  auto exists =
      query_text(c, "SELECT EXISTS(SELECT 1 FROM chat_threads WHERE thread_id = ?1)", {id});
  if (!exists) return fail("check Chat Session purge target failed: {}", exists.error());
  // SQLite gives EXISTS as 0 or 1, read here as text. An unknown id is a success with `purged`
  // still false, and its memory records are not touched.
  if (!*exists || **exists != "1") return report;

  {
    // Has to happen before the messages go, as they are the source of these ids. The artifacts and
    // deliverables themselves are only listed.
    std::set<std::string> artifacts;
    std::set<std::string> deliverables;
    auto prepared =
        c.prepare("SELECT parts_json, metadata_json FROM chat_messages WHERE thread_id = ?1");
    if (!prepared) return fail("prepare Chat delivery refs failed: {}", prepared.error());
    if (Status s = prepared->bind_text(1, id); !s) {
      return fail("query Chat delivery refs failed: {}", s.error());
    }
    while (true) {
      auto r = prepared->step();
      if (!r) return fail("read Chat delivery refs failed: {}", r.error());
      if (*r != StepResult::kRow) break;
      for (int column : {0, 1}) {
        if (prepared->column_is_null(column)) continue;
        // Text that is not valid JSON is passed over, so one damaged message cannot block the
        // purge; its other column is still read.
        if (auto v = json::parse(prepared->column_text(column))) {
          collect_refs(*v, artifacts, deliverables);
        }
      }
    }
    report.preserved_artifact_refs.assign(artifacts.begin(), artifacts.end());
    report.preserved_deliverable_refs.assign(deliverables.begin(), deliverables.end());
  }

  // The memory records live in a file outside the database, so a rollback does not bring them
  // back. Doing this first means that an unreadable store stops the purge while all rows are still
  // in place.
  NUVRA_TRY_ASSIGN(report.deleted_session_memory_count,
                   context_memory::forget_chat_session_memory(
                       context_memory::unscoped_context_memory_store(memory_records), id));

  // An immediate transaction takes the write lock at the start, so no other connection can change
  // the runs between reading them and deleting them. The early returns below leave without a
  // commit, which rolls everything back.
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("start Chat Session purge failed: {}", tx.error());
  // The pairs are kept in memory because they are needed again after chat_runs has been emptied.
  // The inner block also closes the SELECT before any delete begins.
  std::vector<std::pair<std::string, std::optional<std::string>>> runs;
  {
    auto prepared =
        c.prepare("SELECT run_id, execution_run_id FROM chat_runs WHERE thread_id = ?1");
    if (!prepared) return fail("prepare Chat Run purge failed: {}", prepared.error());
    if (Status s = prepared->bind_text(1, id); !s) {
      return fail("query Chat Runs for purge failed: {}", s.error());
    }
    while (true) {
      auto r = prepared->step();
      if (!r) return fail("read Chat Runs for purge failed: {}", r.error());
      if (*r != StepResult::kRow) break;
      runs.emplace_back(prepared->column_text(0), storage::optional_text(*prepared, 1));
    }
  }
  // Checks every linked execution run before the main deletes. The link must agree from both
  // sides: the chat run names the execution run, and that row names this chat run as its owner.
  for (const auto& [run_id, execution_run_id] : runs) {
    NUVRA_TRY(delete_where(c, "DELETE FROM run_workspace_bindings WHERE run_id = ?1", run_id,
                           "delete Chat run workspace binding failed: "));
    if (!execution_run_id) continue;
    auto owned = query_text(c,
                            "SELECT EXISTS(SELECT 1 FROM execution_runs WHERE id = ?1 AND kind = "
                            "'chat' AND owner_kind = 'chat_run' AND owner_id = ?2)",
                            {*execution_run_id, run_id});
    if (!owned) return fail("validate Chat execution owner before purge: {}", owned.error());
    // A mismatch ends the whole purge instead of skipping the run, since the execution row may
    // belong to something else.
    if (!*owned || **owned != "1") {
      return fail("Chat execution owner link is incompatible during purge: {}", run_id);
    }
  }
  // A table name cannot be bound as a parameter, so it is formatted into the SQL. The names come
  // only from this fixed list; the session id is still bound.
  for (std::string_view table :
       {"chat_v2_business_links", "chat_v2_stream_events", "chat_v2_loop_ledger_entries",
        "chat_v2_context_facts", "chat_v2_context_compilations"}) {
    const std::string label = fmt::format("delete {} for Chat Session failed: ", table);
    // Business links come with their own store; a database without the table has none.
    auto present = storage::table_exists(c, table);
    if (!present) return fail("{}{}", label, present.error().text());
    if (!*present) continue;
    NUVRA_TRY(
        delete_where(c, fmt::format("DELETE FROM {} WHERE session_id = ?1", table), id, label));
  }
  NUVRA_TRY(delete_where(c, "DELETE FROM chat_v2_session_ledgers WHERE session_id = ?1", id,
                         "delete Chat Session ledger failed: "));
  NUVRA_TRY(delete_where(c, "DELETE FROM chat_runs WHERE thread_id = ?1", id,
                         "delete Chat Runs failed: "));
  // chat_runs no longer holds the execution ids at this point, so the loop works from the saved
  // pairs.
  for (const auto& [run_id, execution_run_id] : runs) {
    if (!execution_run_id) continue;
    if (Status s = run_with_texts(c,
                                  "DELETE FROM execution_runs WHERE id = ?1 AND kind = 'chat' AND "
                                  "owner_kind = 'chat_run' AND owner_id = ?2",
                                  {*execution_run_id, run_id});
        !s) {
      return fail("delete Chat execution ledger failed: {}", s.error());
    }
    // The earlier check saw this row under the same conditions, so any count but one means that it
    // changed within the transaction, and the purge is abandoned.
    if (c.changes() != 1) {
      return fail("Chat execution ledger was not deleted exactly once: {}", *execution_run_id);
    }
  }
  NUVRA_TRY(delete_where(c, "DELETE FROM chat_messages WHERE thread_id = ?1", id,
                         "delete Chat messages failed: "));
  NUVRA_TRY(delete_where(c, "DELETE FROM chat_v2_session_details WHERE session_id = ?1", id,
                         "delete Chat Session detail failed: "));
  // A snapshot keeps its sessions inside one JSON document, so this session is cut out of it
  // rather than deleted as a row.
  NUVRA_TRY(remove_sessions_from_chat_v2_snapshots(c, {id}));
  NUVRA_TRY(delete_where(c, "DELETE FROM chat_threads WHERE thread_id = ?1", id,
                         "delete Chat Session failed: "));
  if (Status s = tx->commit(); !s) return fail("commit Chat Session purge failed: {}", s.error());
  // Set only once the commit has succeeded, so a report with `purged` true means the rows are
  // really gone.
  report.purged = true;
  return report;
}

Result<std::vector<ChatSessionPurgeReport>> purge_expired_deleted_chat_sessions(
    Connection& c, const std::filesystem::path& memory_records) {
  // The ids are collected first and the SELECT is closed, because each purge opens its own
  // transaction and deletes from the table being read here.
  std::vector<std::string> due;
  {
    // The comparison includes the purge date itself, and a NULL purge_after does not match.
    auto prepared = c.prepare(
        "SELECT thread_id FROM chat_threads WHERE status = 'deleted' AND purge_after <= ?1");
    if (!prepared) return fail("prepare expired Chat Session purge failed: {}", prepared.error());
    if (Status s = prepared->bind_text(1, now_rfc3339()); !s) {
      return fail("query expired Chat Sessions failed: {}", s.error());
    }
    while (true) {
      auto r = prepared->step();
      if (!r) return fail("read expired Chat Sessions failed: {}", r.error());
      if (*r != StepResult::kRow) break;
      due.push_back(prepared->column_text(0));
    }
  }
  std::vector<ChatSessionPurgeReport> reports;
  // One transaction per session, so a failure does not undo the purges completed before it.
  for (const std::string& id : due) {
    NUVRA_TRY_LET(ChatSessionPurgeReport report, purge_chat_session(c, memory_records, id));
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace nuvra::domain::chat_store
