// Chat session listing.
#include "domain/chat_store/session_listing.h"

#include <algorithm>
#include <string>

#include <fmt/core.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/execution_owner.h"
#include "domain/chat_store/history_repair.h"
#include "domain/chat_store/threads.h"
#include "storage/row_table.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace bj = boost::json;
using storage::Statement;

namespace {

// Attachments past this count keep their preview and text: of 13, the one at index 12 is left as
// stored.
constexpr std::size_t kStrippedAttachments = 12;

// What the view never renders: bulky previews and the projection lists.
void strip_for_view(ChatMessageRecord& message) {
  if (message.attachments_json && message.attachments_json->is_array()) {
    bj::array& attachments = message.attachments_json->as_array();
    // Both bounds are needed, as a message may have fewer attachments than the limit. Entries that
    // are not objects are passed over but still use up a place.
    for (std::size_t i = 0; i < attachments.size() && i < kStrippedAttachments; ++i) {
      if (bj::object* a = attachments[i].if_object()) {
        a->erase("preview");
        a->erase("textContent");
      }
    }
  }
  bj::object* metadata = message.metadata_json.if_object();
  if (metadata == nullptr) return;
  metadata->erase("attachments");
  // The key is tested before at(), which throws when it is missing.
  bj::object* nuvra = metadata->contains("nuvra") ? metadata->at("nuvra").if_object() : nullptr;
  if (nuvra == nullptr) return;
  nuvra->erase("attachments");
  // Just the "events" member goes; the rest of each part stays, so a part holding nothing else
  // remains as an empty object.
  for (const char* owner : {"projection", "nativeCli"}) {
    if (bj::value* part = nuvra->if_contains(owner); part != nullptr && part->is_object()) {
      part->as_object().erase("events");
    }
  }
}

}  // namespace

// datetime() brings timestamps with different offsets to UTC before they are compared; as plain
// text, 08:00+09:00 would sort after 00:00Z although it is an hour earlier. Pinned threads come
// first and count towards the limit.
Result<std::vector<ChatThreadRecord>> query_chat_threads(storage::Connection& c,
                                                         std::uint32_t limit) {
  auto prepared = c.prepare(fmt::format(
      "SELECT {} FROM chat_threads WHERE status NOT IN ('archived', 'deleted') ORDER BY pinned "
      "DESC, datetime(COALESCE(last_message_at, updated_at)) DESC LIMIT ?1",
      thread_rows().select_list()));
  if (!prepared) return fail("准备 chat_threads 查询失败: {}", prepared.error());
  NUVRA_TRY(prepared->bind_int64(1, std::max<std::uint32_t>(limit, 1)));
  return storage::collect_rows(
      *prepared, [](const Statement& s) { return read_chat_thread_row(s); },
      "查询 chat_threads 失败: ", "读取 chat_threads 失败: ");
}

// The steps build on each other: the repair runs before the thread is looked up, and the owner
// preflight before the query joins the execution runs whose state decides the status shown. An
// error in any of them ends the call. An unknown key skips the preflight and ends as an empty
// list, not as a failure.
Result<std::vector<ChatMessageRecord>> list_chat_messages_by_session_key(
    storage::Connection& c, std::string_view session_key, std::uint32_t limit) {
  NUVRA_TRY(repair_chat_history_once(c));
  NUVRA_TRY_LET(auto thread, find_chat_thread_by_session_key(c, session_key));
  if (thread) NUVRA_TRY(preflight_thread_execution_owners(c, thread->thread_id));

  // The status column follows the run's exact execution owner where there is one. A key names
  // at most one thread (the column is unique), so the thread is compared with "=": the rows then
  // come in the index's order instead of through a sort of every message of the thread.
  std::string columns = message_rows().select_list("m");
  const std::string_view status = "m.status";
  // The select list must contain "m.status": without it find() gives npos and replace() throws. A
  // "streaming" row whose execution run failed or expired is returned as "error". With no matching
  // execution run, or one in a state not named here, ELSE keeps the stored status. The alias keeps
  // the column's name for the read by name below.
  columns.replace(columns.find(status), status.size(),
                  "CASE e.state WHEN 'completed' THEN 'complete' WHEN 'blocked' THEN 'blocked' "
                  "WHEN 'cancelled' THEN 'cancelled' WHEN 'failed' THEN 'error' WHEN 'expired' "
                  "THEN 'error' ELSE m.status END AS status");
  // The owner conditions belong to the join, not to WHERE, where they would drop messages that
  // have no run. For an unknown key or an archived thread the subquery yields NULL, which equals
  // nothing, so no rows come back.
  auto prepared = c.prepare(fmt::format(
      "SELECT {} FROM chat_messages m LEFT JOIN chat_runs r ON r.run_id = m.run_id LEFT JOIN "
      "execution_runs e ON e.id = r.execution_run_id AND e.kind = 'chat' AND e.owner_kind = "
      "'chat_run' AND e.owner_id = r.run_id WHERE m.thread_id = (SELECT thread_id FROM "
      "chat_threads WHERE source_session_key = ?1 AND status <> 'archived') ORDER BY "
      "m.created_at DESC, m.rowid DESC LIMIT ?2",
      columns));
  if (!prepared) return fail("准备 chat_messages 查询失败: {}", prepared.error());
  NUVRA_TRY(prepared->bind_text(1, session_key));
  NUVRA_TRY(prepared->bind_int64(2, std::max<std::uint32_t>(limit, 1)));
  // Read newest first, placed oldest first: each record moves once into its place, where a
  // reversal in place would move it three times.
  std::vector<ChatMessageRecord> newest_first;
  // The reservation is capped, so a limit of 100000 reserves 512 places and the vector grows from
  // there if that many rows exist.
  newest_first.reserve(std::clamp<std::uint32_t>(limit, 1, 512));
  while (true) {
    auto step = prepared->step();
    if (!step) return fail("查询 chat_messages 失败: {}", step.error());
    if (*step != storage::StepResult::kRow) break;
    // The record is filled in place. The reference must not be kept past this round, because the
    // next emplace_back may move the elements.
    ChatMessageRecord& row = newest_first.emplace_back();
    if (Status read = message_rows().read_named_into(*prepared, row); !read) {
      return fail("读取 chat_messages 失败: {}", read.error());
    }
    strip_for_view(row);
  }
  std::vector<ChatMessageRecord> messages;
  messages.reserve(newest_first.size());
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    messages.push_back(std::move(*it));
  }
  return messages;
}

// With more events than the limit, the earliest are returned, not the latest. An unknown run gives
// an empty list.
Result<std::vector<ChatRunEventRecord>> list_chat_run_events_for_run(storage::Connection& c,
                                                                     std::string_view run_id,
                                                                     std::uint32_t limit) {
  auto prepared =
      c.prepare(fmt::format("SELECT {} FROM chat_run_events WHERE run_id = ?1 ORDER BY sequence "
                            "ASC LIMIT ?2",
                            run_event_rows().select_list()));
  if (!prepared) return fail("准备 chat_run_events 查询失败: {}", prepared.error());
  NUVRA_TRY(prepared->bind_text(1, trim(run_id)));
  NUVRA_TRY(prepared->bind_int64(2, std::max<std::uint32_t>(limit, 1)));
  return storage::collect_rows(
      *prepared, [](const Statement& s) { return run_event_rows().read(s); },
      "查询 chat_run_events 失败: ", "读取 chat_run_events 失败: ");
}

// The metadata is taken by value, changed in place and returned. The members set under "nuvra" are
// replaced whole, so nothing from an older "source" or "recovery" survives, while neighbours such
// as "turnId" stay.
bj::value recovered_message_metadata(bj::value metadata, const ChatThreadRecord& thread,
                                     std::string_view session_key,
                                     std::string_view source_message_id,
                                     const RecoveredEntryOrigin& origin) {
  if (!metadata.is_object()) metadata = bj::object();
  bj::object& root = metadata.as_object();
  // Absent, or anything but an object: an empty object (existing members are kept).
  auto member_object = [&root](std::string_view key) -> bj::object& {
    // Indexing creates a missing member as null, which the next test turns into an object; a
    // string or number found there is replaced too.
    bj::value& v = root[key];
    if (!v.is_object()) v = bj::object();
    return v.as_object();
  };
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
  };
  bj::object& nuvra = member_object("nuvra");
  // The thread id written here is the session key, not the thread record's own id.
  nuvra["threadId"] = session_key;
  nuvra["source"] = bj::object{
      {"sourceId", "openclaw_gateway"},
      {"runtimeFamily", thread.runtime_family.value_or("gateway")},
      {"runtimeBackend", thread.runtime_backend.value_or("openclaw_gateway")},
      {"sourceSessionKey", session_key},
      {"sourceMessageId", source_message_id},
  };
  nuvra["diagnostics"] = bj::object{{"schemaVersion", 1}, {"protocolVersion", 1}};
  nuvra["recovery"] = bj::object{
      {"recoveredFrom", "openclaw_jsonl"},
      {"sourceMessageId", source_message_id},
      {"sessionFile", optional_text(origin.session_file)},
      {"parentUserCreatedAt", optional_text(origin.parent_user_created_at)},
      {"recoveredAt", now_rfc3339()},
  };
  // This comes last because adding "openclaw" may move the root's storage, after which the `nuvra`
  // reference could no longer be used. Just "usage" is replaced in an existing object, and a
  // missing usage is stored as null.
  member_object("openclaw")["usage"] = origin.usage.value_or(nullptr);
  return metadata;
}

}  // namespace nuvra::domain::chat_store
