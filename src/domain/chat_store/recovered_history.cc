// Writing recovered gateway replies into the chat store.
#include "domain/chat_store/recovered_history.h"

#include <cstdlib>

#include <boost/json/object.hpp>

#include "domain/chat_store/history_repair.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_listing.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/threads.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace bj = boost::json;

namespace {

constexpr std::string_view kGatewaySource = "openclaw_gateway";
// Compared with > in find_placeholder, so a user message exactly 10,000 ms away still matches and
// one 10,001 ms away does not.
constexpr std::int64_t kUserMatchWindowMs = 10'000;

// Returns the member as an object, creating it when absent and replacing any value of another
// type. The reference points into parent, so it must not be used once parent gains another member,
// which can move its storage.
bj::object& object_member(bj::object& parent, std::string_view key) {
  bj::value& v = parent[key];
  if (!v.is_object()) v = bj::object();
  return v.as_object();
}

// A user message is waiting for its answer, or an assistant answer is still unfinished.
bool history_awaits_reply(const std::vector<ChatMessageRecord>& history) {
  // Besides meaning that nothing is waiting, this keeps back() from being called on an empty
  // vector.
  if (history.empty()) return false;
  const ChatMessageRecord& last = history.back();
  return last.role == "user" || (last.role == "assistant" && last.status != "complete");
}

// Makes an import repeatable: both ways of storing a reply record the entry's id as
// source_message_id, and a later import that finds the id in the same thread skips the entry. The
// id must be trimmed the same way on both sides, which the caller does once per entry.
Result<bool> thread_has_source_message(storage::Connection& c, std::string_view thread_id,
                                       std::string_view source_message_id) {
  auto prepared = c.prepare(
      "SELECT 1 FROM chat_messages WHERE thread_id = ?1 AND source_message_id = ?2 LIMIT 1");
  if (!prepared) return fail("检查 chat_messages source_message_id 失败: {}", prepared.error());
  NUVRA_TRY(prepared->bind_text(1, thread_id));
  NUVRA_TRY(prepared->bind_text(2, source_message_id));
  auto row = prepared->step();
  if (!row) return fail("检查 chat_messages source_message_id 失败: {}", row.error());
  return *row == storage::StepResult::kRow;
}


// The in-progress assistant message that waits for this reply: after the user message nearest
// (within 10 s) to the reply's parent user time, before the next user message.
ChatMessageRecord* find_placeholder(std::vector<ChatMessageRecord>& history, std::int64_t parent_ms,
                                    std::int64_t entry_ms) {
  // Holds an index rather than a time, so an empty optional means that no user message lay inside
  // the window.
  std::optional<std::size_t> user;
  std::int64_t best = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (history[i].role != "user") continue;
    const auto at = parse_rfc3339_millis(history[i].created_at);
    // A user message whose time cannot be parsed can't be measured against the parent time, so it
    // is never the match.
    if (!at) continue;
    const std::int64_t diff = std::llabs(*at - parent_ms);
    if (diff > kUserMatchWindowMs) continue;
    // The strict < keeps the earlier of two equally near messages. With a parent time of 100,000
    // ms and user messages at 95,000 and 103,000, the differences are 5,000 and 3,000, so the
    // second one wins.
    if (!user || diff < best) {
      user = i;
      best = diff;
    }
  }
  if (!user) return nullptr;
  // Stopping at the next user message keeps a reply from landing in the answer to a later
  // question.
  for (std::size_t i = *user + 1; i < history.size() && history[i].role != "user"; ++i) {
    ChatMessageRecord& m = history[i];
    if (m.role != "assistant" || m.status != "in_progress") continue;
    const auto at = parse_rfc3339_millis(m.created_at);
    // A placeholder created after the reply can't have been waiting for it and is passed over. One
    // with an unreadable time is accepted, since its place after the matched user message already
    // ties it to the question.
    if (!at || *at <= entry_ms) return &m;
  }
  return nullptr;
}

// Turns the waiting message into the finished reply and ends its run in one transaction, so that a
// complete message is not committed beside a run still open. The metadata is built from the
// placeholder's own, which keeps members that the recovery does not set.
Status fill_placeholder(storage::Connection& c, const ChatMessageRecord& placeholder,
                        const ChatThreadRecord& thread, std::string_view key, std::string_view id,
                        const std::string& text, const RecoveredTranscriptEntry& entry) {
  const bj::value metadata =
      recovered_message_metadata(placeholder.metadata_json, thread, key, id, entry);
  auto tx = c.begin();
  if (!tx) return fail("开始 recovered Chat 原子更新失败: {}", tx.error());
  const bj::value parts = bj::array{bj::object{{"type", "text"}, {"text", text}}};
  {
    auto update = c.prepare(
        "UPDATE chat_messages SET source = ?2, source_message_id = ?3, status = 'complete', "
        "parts_json = ?4, metadata_json = ?5, updated_at = ?6 WHERE message_id = ?1");
    if (!update) return fail("更新 recovered chat_message 失败: {}", update.error());
    NUVRA_TRY(update->bind_text(1, placeholder.message_id));
    NUVRA_TRY(update->bind_text(2, kGatewaySource));
    NUVRA_TRY(update->bind_text(3, id));
    NUVRA_TRY(update->bind_text(4, json::write(parts)));
    NUVRA_TRY(update->bind_text(5, json::write(metadata)));
    NUVRA_TRY(update->bind_text(6, entry.created_at));
    if (Status s = update->run(); !s)
      return fail("更新 recovered chat_message 失败: {}", s.error());
  }
  // A placeholder without a run id has no run to end, and the message update alone is committed.
  if (placeholder.run_id) {
    auto update = c.prepare(
        "UPDATE chat_runs SET state = 'complete', finished_at = COALESCE(finished_at, ?2), "
        "assistant_message_id = COALESCE(assistant_message_id, ?3) WHERE run_id = ?1");
    if (!update) return fail("更新 recovered chat_run 失败: {}", update.error());
    NUVRA_TRY(update->bind_text(1, *placeholder.run_id));
    NUVRA_TRY(update->bind_text(2, entry.created_at));
    NUVRA_TRY(update->bind_text(3, placeholder.message_id));
    if (Status s = update->run(); !s) return fail("更新 recovered chat_run 失败: {}", s.error());
    // The projection is made just when the update hit a row; a run id that names no run is passed
    // over without an error.
    if (c.changes() == 1) {
      NUVRA_TRY(project_chat_run_state(c, *placeholder.run_id, "complete", "run.recovered"));
    }
  }
  if (Status s = tx->commit(); !s) return fail("提交 recovered Chat 原子更新失败: {}", s.error());
  // Comes after the commit, so a failure here is returned although the message and run are already
  // stored.
  return touch_chat_thread_last_message(c, thread.thread_id, entry.created_at);
}

}  // namespace

Status touch_chat_thread_last_message(storage::Connection& c, std::string_view thread_id,
                                      std::string_view at) {
  // The inner lambda gathers prepare, bind and run failures so that they all leave with the same
  // error prefix.
  auto touched = [&]() -> Status {
    NUVRA_TRY_LET(auto prepared,
                  c.prepare("UPDATE chat_threads SET last_message_at = ?2, updated_at = ?2 WHERE "
                            "thread_id = ?1"));
    NUVRA_TRY(prepared.bind_text(1, trim(thread_id)));
    NUVRA_TRY(prepared.bind_text(2, trim(at)));
    return prepared.run();
  }();
  if (!touched) return fail("更新 chat_threads last_message_at 失败: {}", touched.error());
  return ok();
}

std::string strip_reply_tag(std::string_view text) {
  std::string_view t = trim(text);
  // 20 is the length of the tag. A text made up of the tag alone becomes empty, and
  // apply_recovered_chat_history then skips the entry.
  if (t.starts_with("[[reply_to_current]]")) t = trim(t.substr(20));
  return std::string(t);
}

// Builds the slug in one pass and cuts the outer dashes at the end. For example, "Msg__42!" first
// becomes "msg-42-" and then "msg-42".
std::string recovered_message_slug(std::string_view id) {
  std::string out;
  bool dash = false;
  for (char ch : trim(id)) {
    // std::isalnum is undefined for negative char values, hence the cast. The test against 0x80
    // keeps out bytes of multi-byte characters that some locales count as letters.
    const unsigned char u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) && u < 0x80) {
      out.push_back(static_cast<char>(std::tolower(u)));
      // Clearing the flag lets the next separator write a dash again; while it is set, further
      // separators are swallowed.
      dash = false;
    } else if (!dash) {
      out.push_back('-');
      dash = true;
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "message";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

// Milliseconds since the clock's epoch, with finer digits cut off. Unreadable text gives nullopt,
// which callers treat as an unknown time and not as a failure.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// Takes the metadata by value, edits that copy and returns it. Threads, source, diagnostics and
// recovery under "nuvra" are replaced as wholes, while other members there and at the root
// survive. Metadata that is not an object is dropped for an empty one.
bj::value recovered_message_metadata(bj::value metadata, const ChatThreadRecord& thread,
                                     std::string_view session_key,
                                     std::string_view source_message_id,
                                     const RecoveredTranscriptEntry& entry) {
  if (!metadata.is_object()) metadata = bj::object();
  bj::object& root = metadata.as_object();
  bj::object& nuvra = object_member(root, "nuvra");
  nuvra["threadId"] = session_key;
  nuvra["source"] =
      bj::object{{"sourceId", kGatewaySource},
                 {"runtimeFamily", thread.runtime_family.value_or("gateway")},
                 {"runtimeBackend", thread.runtime_backend.value_or(std::string(kGatewaySource))},
                 {"sourceSessionKey", session_key},
                 {"sourceMessageId", source_message_id}};
  nuvra["diagnostics"] = bj::object{{"schemaVersion", 1}, {"protocolVersion", 1}};
  // The two optional members start as null and are overwritten below when the entry has them, so
  // the keys are present in either case.
  bj::object recovery{{"recoveredFrom", "openclaw_jsonl"},
                      {"sourceMessageId", source_message_id},
                      {"sessionFile", nullptr},
                      {"parentUserCreatedAt", nullptr},
                      {"recoveredAt", format_rfc3339(now())}};
  if (entry.session_file) recovery["sessionFile"] = *entry.session_file;
  if (entry.parent_user_created_at) recovery["parentUserCreatedAt"] = *entry.parent_user_created_at;
  nuvra["recovery"] = std::move(recovery);
  // Looked up last on purpose: adding "openclaw" to root can move its members, after which the
  // nuvra reference above could no longer be used. An entry without usage is stored as null.
  object_member(root, "openclaw")["usage"] = entry.usage.value_or(nullptr);
  return metadata;
}

Result<RecoveredChatHistoryResult> apply_recovered_chat_history(
    storage::Connection& c, std::string_view source_session_key,
    const std::vector<RecoveredTranscriptEntry>& entries) {
  const std::string key(trim(source_session_key));
  if (key.empty()) return fail("chat source_session_key 不能为空");
  // Runs before the history is read, so the decisions below rest on the repaired rows.
  NUVRA_TRY(repair_chat_history(c));
  RecoveredChatHistoryResult result;
  result.source_session_key = key;
  NUVRA_TRY_LET(auto thread, find_chat_thread_by_session_key(c, key));
  // Counts the whole input as skipped and leaves recovered_count at 0. An unknown thread is
  // therefore a normal result and not an error.
  auto skip_all = [&] {
    result.skipped_count = static_cast<std::uint32_t>(entries.size());
    return result;
  };
  if (!thread) return skip_all();
  NUVRA_TRY_LET(std::vector<ChatMessageRecord> history,
                list_chat_messages_by_session_key(c, key, 400));
  if (!history_awaits_reply(history)) return skip_all();
  // Taken once before the loop, so replies appended by this import don't raise the limit for the
  // entries after them.
  const std::optional<std::int64_t> last_ms = parse_rfc3339_millis(history.back().created_at);

  for (const RecoveredTranscriptEntry& entry : entries) {
    const std::string id(trim(entry.id));
    const std::string text = strip_reply_tag(entry.text);
    if (id.empty() || text.empty()) {
      ++result.skipped_count;
      continue;
    }
    NUVRA_TRY_LET(bool held, thread_has_source_message(c, thread->thread_id, id));
    if (held) {
      ++result.skipped_count;
      continue;
    }
    const auto entry_ms = parse_rfc3339_millis(entry.created_at);
    ChatMessageRecord* placeholder = nullptr;
    // Matching needs both times. An entry that lacks either one can still be stored as a new
    // message below.
    if (entry.parent_user_created_at && entry_ms) {
      if (auto parent_ms = parse_rfc3339_millis(*entry.parent_user_created_at)) {
        // The pointer refers into history, so the vector must not grow or shrink inside this loop;
        // appended replies are not added to it.
        placeholder = find_placeholder(history, *parent_ms, *entry_ms);
      }
    }
    if (placeholder != nullptr) {
      NUVRA_TRY(fill_placeholder(c, *placeholder, *thread, key, id, text, entry));
      // Filled now: a later reply of the same import does not overwrite it.
      placeholder->status = "complete";
      result.recovered_message_ids.push_back(placeholder->message_id);
      continue;
    }
    // A reply no newer than the last known message is taken as already covered. If the last
    // message is at 5,000 ms, replies at 4,000 and 5,000 are skipped and one at 5,001 is stored.
    // When either time is unreadable, the check is passed over.
    if (entry_ms && last_ms && *last_ms >= *entry_ms) {
      ++result.skipped_count;
      continue;
    }
    AppendChatMessageInput message;
    message.message_id = "recovered-openclaw-" + recovered_message_slug(id);
    message.thread_id = thread->thread_id;
    message.role = "assistant";
    message.source = kGatewaySource;
    message.source_message_id = id;
    message.status = "complete";
    message.message_schema_version = 1;
    message.protocol_version = 1;
    message.parts_json = bj::array{bj::object{{"type", "text"}, {"text", text}}};
    // A new message has no metadata of its own, so it starts from the thread's, unlike a filled
    // placeholder.
    message.metadata_json =
        recovered_message_metadata(thread->metadata_json, *thread, key, id, entry);
    message.created_at = entry.created_at;
    message.updated_at = entry.created_at;
    NUVRA_TRY(store_chat_message(c, message));
    NUVRA_TRY(touch_chat_thread_last_message(c, thread->thread_id, entry.created_at));
    result.recovered_message_ids.push_back(message.message_id);
  }
  // Filled placeholders and new messages both add their id to the list, so its length is the
  // recovered count.
  result.recovered_count = static_cast<std::uint32_t>(result.recovered_message_ids.size());
  return result;
}

}  // namespace nuvra::domain::chat_store
