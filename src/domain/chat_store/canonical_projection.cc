// Projection of the canonical chat store onto interface session states.
#include "domain/chat_store/canonical_projection.h"

#include <array>
#include <filesystem>
#include <unordered_map>

#include <boost/json.hpp>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/snapshot_document.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/threads.h"
#include "storage/atomic_file.h"
#include "storage/rows.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::chat_store {

namespace fs = std::filesystem;
namespace json = boost::json;
using storage::Connection;
using storage::Statement;

// Turns stored chat threads and messages into the JSON session states an interface shows. One path
// takes an existing state, refreshes its messages from the store and inserts the ones it lacks;
// the other builds a whole state from a thread. Both list messages through the same ordered query
// and convert rows with the same helper, which may load parts from a file in the session folder.
// Store lookups that fail while projecting are not reported: the affected data is left as it was
// or left out.
Result<std::vector<ChatMessageRecord>> list_canonical_chat_messages(Connection& c,
                                                                    std::string_view thread_id) {
  // Valid metadata is cut down to the path of externally stored parts, or to '{}' without one;
  // text that is not valid JSON passes through unchanged. SQLite's datetime() drops fractions of a
  // second, so rows of the same second tie: a user message at 10:00:00.9 still sorts before an
  // assistant one at 10:00:00.2. Within one role, rowid settles the tie.
  auto prepared = c.prepare(
      "SELECT message_id, thread_id, run_id, role, source, source_message_id, status, "
      "protocol_version, schema_version, parts_json, NULL AS attachments_json, CASE WHEN "
      "json_valid(metadata_json) THEN CASE WHEN json_extract(metadata_json, "
      "'$.nuvra.storageBoundary.parts.relativePath') IS NULL THEN '{}' ELSE "
      "json_object('nuvra', json_object('storageBoundary', json_object('parts', "
      "json_object('relativePath', json_extract(metadata_json, "
      "'$.nuvra.storageBoundary.parts.relativePath'))))) END ELSE metadata_json END AS "
      "metadata_json, created_at, updated_at FROM chat_messages WHERE thread_id = ?1 AND role IN "
      "('user', 'assistant') ORDER BY datetime(created_at) ASC, CASE role WHEN 'user' THEN 0 "
      "ELSE 1 END ASC, rowid ASC");
  if (!prepared) return fail("准备 canonical Chat 消息查询失败: {}", prepared.error());
  if (Status s = prepared->bind_text(1, thread_id); !s) {
    return fail("查询 canonical Chat 消息失败: {}", s.error());
  }
  return storage::collect_rows(
      *prepared, [](Statement& s) { return read_chat_message_row(s); },
      "查询 canonical Chat 消息失败: ", "读取 canonical Chat 消息失败: ");
}

// Folds stored statuses into the smaller set shown. The role matters only for running states:
// "in_progress" reads as "streaming" for an assistant but "pending" for other roles, and
// "streaming" on a non-assistant message reads as "complete". Unknown or empty statuses also end
// up as "complete".
std::string canonical_message_display_status(std::string_view status_text,
                                             std::string_view role_text) {
  const std::string_view status = trim(status_text);
  const bool assistant = trim(role_text) == "assistant";
  if (status == "error" || status == "failed" || status == "blocked") return "failed";
  if (status == "queued" || status == "pending") return "pending";
  if (status == "cancelled") return "cancelled";
  if (status == "interrupted") return "interrupted";
  if (status == "streaming") return assistant ? "streaming" : "complete";
  if (status == "in_progress") return assistant ? "streaming" : "pending";
  return "complete";
}

std::string normalize_chat_source_id(std::string_view source) {
  static constexpr std::array<std::string_view, 8> kKnown = {
      "pi_local",     "codex_local",   "claude_local",   "gemini_local",
      "hermes_local", "nuvra_runtime", "opencode_local", "openclaw_gateway"};
  const std::string_view id = trim(source);
  for (std::string_view known : kKnown) {
    if (id == known) return std::string(id);
  }
  // Unknown and blank sources fall back to this id, so callers get one of the listed values
  // whatever was stored.
  return "openclaw_gateway";
}

// Prefers the parts file named in the metadata and falls back to the row's own parts_json whenever
// a step fails: no path, no session folder, an unreadable file or invalid JSON. The caller gets a
// value in each case and cannot tell which source it came from.
json::value message_parts_for_interface(Connection& c, const ChatMessageRecord& message) {
  const json::string* relative =
      json_text_at(message.metadata_json, "/nuvra/storageBoundary/parts/relativePath");
  if (!relative || relative->empty()) return message.parts_json;
  const fs::path rel{std::string_view(*relative)};
  // Only a path inside the session folder: no root, no step upwards.
  if (rel.is_absolute() || rel.has_root_name()) return message.parts_json;
  // Compares whole path components, so "a/../b" is turned down while a file called "a..b" passes.
  for (const fs::path& part : rel) {
    if (part == "..") return message.parts_json;
  }
  auto folder = session_folder_for_thread(c, message.thread_id);
  if (!folder || !*folder) return message.parts_json;
  auto bytes = storage::read_file_if_exists(**folder / rel);
  if (!bytes || !*bytes) return message.parts_json;
  auto parsed = nuvra::json::parse(**bytes);
  return parsed ? std::move(*parsed) : message.parts_json;
}

// The session id comes from the caller because the interface knows the conversation by that id,
// not by the row's thread_id.
json::object canonical_message_to_interface_message(Connection& c, const ChatMessageRecord& message,
                                                    std::string_view session_id,
                                                    std::string_view source_id, bool null_turn) {
  json::object out{{"id", message.message_id},
                   {"sessionId", session_id},
                   {"role", message.role},
                   {"sourceId", source_id},
                   {"status", canonical_message_display_status(message.status, message.role)},
                   {"parts", message_parts_for_interface(c, message)},
                   {"createdAt", message.created_at},
                   {"updatedAt", message.updated_at}};
  if (message.run_id) {
    out["turnId"] = *message.run_id;
  } else if (null_turn) {
    // With null_turn a message without a run carries an explicit null turnId; otherwise the key is
    // left out altogether.
    out["turnId"] = nullptr;
  }
  return out;
}

// Tries the id as a session key first and then as a thread id, so a key match wins if both exist.
// A failed lookup counts as no match and moves on to the next step.
std::optional<ChatThreadRecord> find_session_chat_thread(Connection& c,
                                                         std::string_view session_id) {
  if (auto by_key = find_chat_thread_by_session_key(c, session_id); by_key && *by_key) {
    return std::move(**by_key);
  }
  if (auto by_id = query_chat_thread_snapshot(c, session_id); by_id && *by_id) {
    return std::move(**by_id);
  }
  return std::nullopt;
}

// Works on a copy in two passes: first it refreshes messages already in the state, then it adds
// stored ones that are missing. A state without a session id or a messages array comes back
// unchanged, and messages are never removed.
json::value project_canonical_chat_session(Connection& c, const json::value& state) {
  json::value copy = state;
  const json::string* id = session_state_id(copy);
  if (!id) return copy;
  const std::string session_id(*id);
  const json::string* source = json_text_at(copy, "/session/sourceId");
  // Inserted messages take the source recorded in the state itself, not the thread's.
  const std::string source_id = source ? std::string(*source) : std::string("nuvra_runtime");

  std::vector<ChatMessageRecord> canonical;
  // Tells a successful but empty listing from a missing thread or failed query; the insertion pass
  // runs only after a successful listing.
  bool listed = false;
  if (auto thread = find_session_chat_thread(c, session_id)) {
    if (auto list = list_canonical_chat_messages(c, thread->thread_id)) {
      canonical = std::move(*list);
      listed = true;
    }
  }
  // Maps each message id to its index in the canonical order. It serves as the lookup in the first
  // pass and as the sort position in the second.
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < canonical.size(); ++i) position.emplace(canonical[i].message_id, i);

  auto* o = copy.if_object();
  json::value* messages_value = o ? o->if_contains("messages") : nullptr;
  if (!messages_value || !messages_value->is_array()) return copy;
  json::array& messages = messages_value->as_array();

  for (json::value& element : messages) {
    auto* m = element.if_object();
    const json::value* mid = m ? m->if_contains("id") : nullptr;
    if (!mid || !mid->is_string()) continue;
    const std::string message_id(mid->as_string());
    std::optional<ChatMessageRecord> record;
    if (auto it = position.find(message_id); it != position.end()) {
      // Ids outside the listing are looked up one by one, which also covers a missing thread and
      // messages whose role the listing filters out.
      record = canonical[it->second];
    } else if (auto read = query_chat_messages_snapshot(c, message_id); read && *read) {
      record = std::move(**read);
    }
    // Messages the store does not know keep their fields as the state had them.
    if (!record) continue;
    (*m)["parts"] = message_parts_for_interface(c, *record);
    (*m)["status"] = canonical_message_display_status(record->status, record->role);
    (*m)["createdAt"] = record->created_at;
    (*m)["updatedAt"] = record->updated_at;
    // An existing turnId is kept, even a null one, because only the key's presence is tested.
    if (!m->contains("turnId") && record->run_id) (*m)["turnId"] = *record->run_id;
  }
  if (!listed) return copy;

  // Collected after the refresh so that stored messages already in the state are not inserted
  // twice.
  std::unordered_map<std::string, bool> shown;
  for (const json::value& element : messages) {
    if (const json::string* mid = json_text_at(element, "/id")) shown[std::string(*mid)] = true;
  }
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    if (shown.contains(canonical[i].message_id)) continue;
    json::object inserted =
        canonical_message_to_interface_message(c, canonical[i], session_id, source_id, false);
    // The end is the default place. The iterator is found anew for each message because an insert
    // can invalidate earlier ones.
    auto at = messages.end();
    for (auto it = messages.begin(); it != messages.end(); ++it) {
      const json::string* mid = json_text_at(*it, "/id");
      if (!mid) continue;
      auto p = position.find(std::string(*mid));
      // Picks the first shown message that comes later in canonical order. With a, b, c stored and
      // a, c shown, b has index 1: a at 0 is passed over, c at 2 matches, and b lands between
      // them. Messages without a canonical position are skipped as anchors.
      if (p != position.end() && p->second > i) {
        at = it;
        break;
      }
    }
    messages.insert(at, json::value(std::move(inserted)));
    shown[canonical[i].message_id] = true;
  }
  return copy;
}

// Gives nothing for a thread with a blank session key, a failed listing or no user or assistant
// messages, so a returned state has at least one message.
std::optional<json::value> session_state_from_chat_thread(Connection& c,
                                                          const ChatThreadRecord& thread) {
  const std::string key(trim(thread.source_session_key));
  if (key.empty()) return std::nullopt;
  auto list = list_canonical_chat_messages(c, thread.thread_id);
  if (!list || list->empty()) return std::nullopt;
  const std::string source_id = normalize_chat_source_id(thread.source);
  json::array messages;
  for (const ChatMessageRecord& m : *list) {
    messages.push_back(canonical_message_to_interface_message(c, m, key, source_id, true));
  }
  // Starts from the empty state so that both forms share the same session fields, then replaces
  // its messages array.
  json::value state = empty_session_state_of_thread(thread);
  state.as_object()["messages"] = std::move(messages);
  return state;
}

// Needs no connection, as every field comes from the thread record or is fixed. updatedAt prefers
// the time of the last message and uses the thread's own update time when there is none.
json::value empty_session_state_of_thread(const ChatThreadRecord& thread) {
  json::object session{{"id", trim(thread.source_session_key)},
                       {"sourceId", normalize_chat_source_id(thread.source)},
                       {"sourceLocked", true},
                       {"title", thread.title},
                       {"titleSource", "auto"},
                       {"titleRefined", false},
                       {"pinned", thread.pinned},
                       {"createdAt", thread.created_at},
                       {"updatedAt", thread.last_message_at.value_or(thread.updated_at)}};
  return json::object{{"session", std::move(session)},
                      {"messages", json::array()},
                      {"supportTraces", json::array()},
                      {"selectedContextRefs", json::array()}};
}

}  // namespace nuvra::domain::chat_store
