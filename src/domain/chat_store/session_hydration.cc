// Session hydration and run reconnect.
#include "domain/chat_store/session_hydration.h"

#include <array>
#include <set>

#include <boost/json.hpp>

#include "domain/chat_store/canonical_projection.h"
#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/execution_owner.h"
#include "domain/chat_store/snapshot_document.h"
#include "domain/chat_store/snapshot_rows.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/threads.h"
#include "storage/rows.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

namespace json = boost::json;
using storage::Connection;
using storage::Statement;

// A run counts only when two records agree: the trimmed ledger state is "in_progress", and the
// lifecycle word in its transport metadata is one of the five in kLive. The lifecycle word is
// compared exactly, without trimming, so " paused" would not match while a state of " in_progress
// " does.
bool is_reconnectable_chat_run(const ChatRunRecord& run) {
  static constexpr std::array<std::string_view, 5> kLive = {
      "running_model", "running_tools", "waiting_for_permission", "waiting_for_input", "paused"};
  // The metadata test has to stay ahead of the lookup below, which dereferences the optional.
  if (trim(run.state) != "in_progress" || !run.transport_meta_json) return false;
  const json::string* lifecycle =
      json_text_at(*run.transport_meta_json, "/nuvra/queryEngine/lifecycleState");
  if (!lifecycle) return false;
  for (std::string_view word : kLive) {
    if (*lifecycle == word) return true;
  }
  return false;
}

// The preflight runs before the query is prepared, and its error ends the call, so no runs are
// listed for a thread whose owners could not be checked. Rows without an `e` row are filtered out.
// A run is ranked by its finish time, else by the start time in `e`, else by its own start time.
Result<std::vector<ChatRunRecord>> list_chat_runs_for_thread(Connection& c,
                                                             std::string_view thread_id,
                                                             std::uint32_t limit) {
  NUVRA_TRY(preflight_thread_execution_owners(c, thread_id));
  auto prepared = c.prepare(std::string(kRunSelect) +
                            "WHERE e.id IS NOT NULL AND r.thread_id = ?1 ORDER BY "
                            "datetime(COALESCE(e.finished_at, e.started_at, r.started_at)) DESC "
                            "LIMIT ?2");
  if (!prepared) return fail("准备 chat_runs 查询失败: {}", prepared.error());
  Status bound = prepared->bind_text(1, thread_id);
  // The second bind is tried only if the first succeeded, so the one check below reports whichever
  // failed first.
  if (bound) bound = prepared->bind_int64(2, std::max<std::uint32_t>(limit, 1));
  if (!bound) return fail("查询 chat_runs 失败: {}", bound.error());
  return storage::collect_rows(
      *prepared, [](Statement& s) { return read_chat_run_row(s); },
      "查询 chat_runs 失败: ", "读取 chat_runs 失败: ");
}

// The id is tried both as a session key and as a thread id, and a match by key wins. An unknown id
// gives an empty optional, which is a success; a failure in either lookup or in the listing is an
// error.
Result<std::optional<ChatRunRecord>> find_reconnectable_chat_run(Connection& c,
                                                                 std::string_view session_id) {
  NUVRA_TRY_LET(auto by_key, find_chat_thread_by_session_key(c, session_id));
  NUVRA_TRY_LET(auto by_id, query_chat_thread_snapshot(c, session_id));
  const std::optional<ChatThreadRecord>& thread = by_key ? by_key : by_id;
  if (!thread) return std::optional<ChatRunRecord>();
  NUVRA_TRY_LET(auto runs, list_chat_runs_for_thread(c, thread->thread_id, 100));
  std::optional<ChatRunRecord> found;
  // The list is newest first and a later match overwrites an earlier one, so the oldest match
  // stays. With r3 live, r2 finished and r1 live, `found` is first r3 and ends as r1. Stopping at
  // the first match would return r3 instead.
  for (ChatRunRecord& run : runs) {
    if (is_reconnectable_chat_run(run)) found = std::move(run);
  }
  return found;
}

namespace {

// The turn id from the transport metadata is returned as stored, blanks around it included. A
// missing or blank one falls back to the run id, so a caller has an id to match on even for runs
// without a recorded turn.
std::string turn_id_of(const ChatRunRecord& run) {
  if (run.transport_meta_json) {
    const json::string* turn = json_text_at(*run.transport_meta_json, "/nuvra/turnId");
    if (turn && !is_blank(*turn)) return std::string(*turn);
  }
  return run.run_id;
}

// The selected messages in turn, in the ids' order; one whose row is gone meanwhile ends the
// recovery's listing.
Result<std::vector<ChatMessageRecord>> load_listed_chat_messages(
    const std::vector<std::string>& ids, Connection& c) {
  std::vector<ChatMessageRecord> messages;
  messages.reserve(ids.size());
  for (const std::string& id : ids) {
    NUVRA_TRY_LET(auto message, query_chat_messages_snapshot(c, id));
    // One missing row fails the whole list instead of shortening it. attach_active_run_reconnect
    // then returns the session without a reconnect record, not with a partly restored turn.
    if (!message) return fail("恢复 Chat run 消息不存在: {}", id);
    messages.push_back(std::move(*message));
  }
  return messages;
}

Result<std::vector<ChatMessageRecord>> run_messages(Connection& c, const ChatRunRecord& run,
                                                    std::string_view turn_id) {
  // A message belongs to the run if its run_id is the run's id or the turn id, or if its metadata
  // names the turn. json_valid comes before json_extract because SQLite raises an error when
  // extracting from malformed JSON. datetime() drops fractions of a second, so a user message at
  // 10:00:00.900 and an answer at 10:00:00.100 tie, and the role rank then puts the question
  // first.
  NUVRA_TRY_LET(
      auto ids,
      query_text_column(
          c,
          "SELECT message_id FROM chat_messages WHERE thread_id = ?1 AND role IN ('user', "
          "'assistant') AND (run_id = ?2 OR run_id = ?3 OR (json_valid(metadata_json) AND "
          "json_extract(metadata_json, '$.nuvra.turnId') = ?3)) ORDER BY datetime(created_at) "
          "ASC, CASE role WHEN 'user' THEN 0 ELSE 1 END ASC, rowid ASC",
          {run.thread_id, run.run_id, turn_id},
          {"准备恢复 Chat run 消息查询失败: ", "查询恢复 Chat run 消息失败: ",
           "读取恢复 Chat run 消息失败: "}));
  return load_listed_chat_messages(ids, c);
}

}  // namespace

// Until the checks have passed, each early return hands back the plain projection, so a caller
// sees either a complete reconnect record with its messages or neither. A failed message query is
// treated the same way and is not reported.
json::value attach_active_run_reconnect(Connection& c, const json::value& state,
                                        const ChatRunRecord& run) {
  json::value projected = project_canonical_chat_session(c, state);
  const json::string* sid = session_state_id(projected);
  const json::string* src = json_text_at(projected, "/session/sourceId");
  if (!sid || !src) return projected;
  // Both ids are copied because the pointers lead into `projected`, which is changed further down.
  const std::string session_id(*sid);
  const std::string source_id(*src);
  const std::string turn_id = turn_id_of(run);

  auto messages = run_messages(c, run, turn_id);
  if (!messages || messages->empty() || !run.assistant_message_id) return projected;
  // The run's assistant message must be among the loaded ones and really have the assistant role;
  // otherwise the record would point at a message the session does not hold.
  bool has_assistant = false;
  for (const ChatMessageRecord& m : *messages) {
    if (m.message_id == *run.assistant_message_id && trim(m.role) == "assistant") {
      has_assistant = true;
    }
  }
  if (!has_assistant || !projected.is_object()) return projected;
  json::object& o = projected.as_object();
  if (!o.contains("messages")) o["messages"] = json::array();
  if (!o["messages"].is_array()) return projected;
  // This reference is good only until `o` gains another key, since an insertion may move the
  // object's storage. The loops that use it therefore finish before "activeRunReconnect" is added.
  json::array& list = o["messages"].as_array();
  std::set<std::string> present;
  for (const json::value& m : list) {
    if (const json::string* id = json_text_at(m, "/id")) present.emplace(*id);
  }
  for (const ChatMessageRecord& m : *messages) {
    // An id already in the session keeps its projected form and is not added twice. With u1 listed
    // and u1 and a1 loaded, only a1 is appended, and only a1 receives the turn id here.
    if (!present.insert(m.message_id).second) continue;
    json::object message =
        canonical_message_to_interface_message(c, m, session_id, source_id, false);
    message["turnId"] = turn_id;
    list.push_back(std::move(message));
  }
  // Assigning by key replaces a record already in the state. The evidence references are built
  // from the ids above: session s1, turn t1 and message a1 give "chat-run:s1:t1" and
  // "assistant-message:a1".
  o["activeRunReconnect"] =
      json::object{{"schemaVersion", 1},
                   {"sessionId", session_id},
                   {"turnId", turn_id},
                   {"runId", run.run_id},
                   {"sourceId", source_id},
                   {"assistantMessageId", *run.assistant_message_id},
                   {"status", "resume_available"},
                   {"reasonCode", "active_run_interrupted"},
                   {"summary", kReconnectSummary},
                   {"evidenceRefs", json::array{"chat-run:" + session_id + ":" + turn_id,
                                                "assistant-message:" + *run.assistant_message_id}},
                   {"updatedAt", run.started_at}};
  return projected;
}

std::optional<json::value> hydrate_or_stub_session_state(Connection& c, const json::value& state,
                                                         std::string_view active_session_id,
                                                         std::string_view snapshot_id) {
  const auto* o = state.if_object();
  const json::value* session = o ? o->if_contains("session") : nullptr;
  if (!session || !session->is_object()) return std::nullopt;
  const json::string* id = session_state_id(state);
  if (!id) return std::nullopt;
  const std::string session_id(*id);
  std::optional<ChatRunRecord> run;
  // A failed lookup counts as no run, so the session can still be shown, in full if it is active
  // and as an index entry if not.
  if (auto found = find_reconnectable_chat_run(c, session_id)) run = std::move(*found);
  if (run || session_id == active_session_id) {
    // The given state is the fallback when the stored detail cannot be loaded or does not exist.
    json::value full = state;
    if (auto detail = load_chat_session_detail(c, snapshot_id, session_id); detail && *detail) {
      full = std::move(**detail);
    }
    // The run is handled first, so an active session with a resumable run also gets its reconnect
    // record. The state is passed unprojected because attach_active_run_reconnect does the
    // projection itself.
    if (run) return attach_active_run_reconnect(c, full, *run);
    return project_canonical_chat_session(c, full);
  }
  return chat_v2_session_index_entry(state);
}

}  // namespace nuvra::domain::chat_store
