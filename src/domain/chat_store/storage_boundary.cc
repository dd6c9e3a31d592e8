// Chat message storage boundary.
#include "domain/chat_store/storage_boundary.h"

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/display_items.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_projection.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

using storage::Connection;
using storage::Statement;
using storage::StepResult;

namespace {

// Turns an incoming chat message into a row of bounded size and keeps its thread in step. The
// message is first placed in a thread and checked against the thread that already holds its id;
// then metadata, attachments and parts are reduced, with oversized parts moved to a file beside a
// short preview. What was cut is recorded in the metadata under nuvra.storageBoundary. Only then
// is the row upserted, read back and used to update the thread. The storing function opens no
// transaction of its own, and a failing step returns at once, so earlier writes are left to the
// caller.
boost::json::object& object_at(boost::json::value& v) {
  if (!v.is_object()) v = boost::json::object();
  return v.as_object();
}

// Indexing inserts a null for a missing key, which object_at then turns into an empty object. A
// value of another type under that key is replaced and lost.
boost::json::object& child_object(boost::json::object& parent, std::string_view key) {
  return object_at(parent[key]);
}

// The thread named by metadata /nuvra/threadId as a session key, when such a thread exists.
Result<std::string> resolve_chat_message_thread(Connection& c, const AppendChatMessageInput& in) {
  std::string requested(trim(in.thread_id));
  const auto* pointed = in.metadata_json.is_object() ? &in.metadata_json : nullptr;
  if (pointed == nullptr) return requested;
  boost::system::error_code ec;
  // A missing pointer, a value that is not a string and a blank string all fall back to the thread
  // id of the input.
  const boost::json::value* key = pointed->find_pointer("/nuvra/threadId", ec);
  if (key == nullptr || !key->is_string() || is_blank(key->as_string())) return requested;
  auto found = query_text(c,
                          "SELECT thread_id FROM chat_threads WHERE source_session_key = ?1 "
                          "LIMIT 1",
                          {trim(std::string_view(key->as_string()))});
  if (!found) return fail("读取 chat_threads 失败: {}", found.error());
  // A session key that matches no thread is not an error; the message then goes to the requested
  // thread.
  return *found ? **found : requested;
}

Status check_message_ownership(Connection& c, std::string_view message_id,
                               std::string_view thread_id) {
  auto current =
      query_text(c, "SELECT thread_id FROM chat_messages WHERE message_id = ?1", {message_id});
  if (!current) return fail("读取 Chat message 归属失败: {}", current.error());
  // A new message id has no owner yet, and storing again into the same thread needs no further
  // check.
  if (!*current || **current == thread_id) return ok();
  // An existing message may move only between threads with the same project and role. IS treats
  // two NULLs as equal, so two threads without a project still match, where = would refuse them.
  // If either thread is missing, EXISTS gives 0 and the move is refused.
  auto same = query_text(c,
                         "SELECT EXISTS(SELECT 1 FROM chat_threads AS source, chat_threads AS "
                         "target WHERE source.thread_id = ?1 AND target.thread_id = ?2 AND "
                         "source.project_id IS target.project_id AND source.role_id IS "
                         "target.role_id)",
                         {**current, thread_id});
  if (!same) return fail("校验 Chat message 归属失败: {}", same.error());
  if (!*same || **same != "1") return fail("Chat message 已属于其他会话: {}", message_id);
  return ok();
}

// Runs before the metadata is measured, so the removed attachments and event lists do not count
// towards its size limit. Attachments have a column of their own, filled from a separate input
// field.
void clean_metadata(boost::json::value& metadata) {
  auto* o = metadata.if_object();
  if (o == nullptr) return;
  o->erase("attachments");
  auto* nuvra = o->if_contains("nuvra");
  if (nuvra == nullptr || !nuvra->is_object()) return;
  boost::json::object& n = nuvra->as_object();
  n.erase("attachments");
  for (std::string_view key : {"projection", "nativeCli"}) {
    if (auto* sub = n.if_contains(key); sub && sub->is_object()) sub->as_object().erase("events");
  }
}

// Gives no value when there is nothing worth storing, which leaves the column NULL rather than
// holding "[]". Elements that are not objects, or have none of the kept keys, drop out.
std::optional<boost::json::value> summarize_attachments(
    const std::optional<boost::json::value>& attachments) {
  if (!attachments || !attachments->is_array()) return std::nullopt;
  boost::json::array summaries;
  for (const auto& a : attachments->as_array()) {
    if (auto s = attachment_storage_projection(a)) summaries.push_back(std::move(*s));
  }
  boost::json::value out = std::move(summaries);
  // Compaction may change the shape of the value, so the emptiness test below accepts null, array
  // and object alike.
  if (json_serialized_len(out) > kAttachmentSummaryBytes) out = compact_json_for_storage(out);
  if (out.is_null() || (out.is_array() && out.as_array().empty()) ||
      (out.is_object() && out.as_object().empty())) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<boost::json::object> attachment_storage_projection(const boost::json::value& attachment) {
  const auto* o = attachment.if_object();
  if (o == nullptr) return std::nullopt;
  boost::json::object out;
  // Only these descriptive keys are copied, so content embedded under another key does not reach
  // the row: {"id":"a","data":"..."} becomes {"id":"a"}, and an object with only "data" gives no
  // value.
  for (std::string_view key :
       {"id", "kind", "name", "size", "type", "mediaType", "path", "absolutePath", "uri"}) {
    if (const auto* v = o->if_contains(key)) out[key] = *v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

boost::json::value build_parts_preview(const boost::json::value& parts,
                                       std::string_view relative_path) {
  std::string text = text_of_parts(parts);
  // The limit counts characters, not bytes, and the note comes on top of it. A text of exactly
  // kPreviewChars is kept whole and gets no note.
  if (char_count(text) > kPreviewChars) {
    text = std::string(truncate_chars(text, kPreviewChars)) + "\n\n" + std::string(kStorageNote);
  }
  // Parts without readable text still need a visible text part, so the note stands in for it.
  if (is_blank(text)) text = std::string(kStorageNote);
  boost::json::object part;
  part["type"] = "text";
  part["text"] = text;
  // An empty path means that no file was written, and the preview then carries no reference.
  if (!trim(relative_path).empty()) {
    part["storageRef"] =
        boost::json::object{{"kind", "chat_message_parts"}, {"relativePath", relative_path}};
  }
  boost::json::array preview{std::move(part)};
  // Artifacts are taken from the original parts and follow the text part, so they stay displayable
  // after the full parts have left the row.
  if (parts.is_array()) {
    for (const boost::json::value& p : parts.as_array()) {
      if (auto item = artifact_display_item(p)) preview.emplace_back(std::move(*item));
    }
  }
  return preview;
}

void merge_storage_boundary_metadata(boost::json::value& metadata,
                                     const boost::json::object& entries) {
  boost::json::object& boundary =
      child_object(child_object(object_at(metadata), "nuvra"), "storageBoundary");
  // Only the given keys are replaced, so an entry for "parts" and a later one for "metadata" can
  // stand side by side.
  for (const auto& kv : entries) boundary[kv.key()] = kv.value();
}

Result<std::optional<ChatMessageRecord>> query_chat_messages_snapshot(Connection& c,
                                                                      std::string_view message_id) {
  // The lambda lets each step return its own error, and the check below puts one common message in
  // front. An unknown id is not an error but an empty optional.
  auto read = [&]() -> Result<std::optional<ChatMessageRecord>> {
    NUVRA_TRY_LET(Statement s,
                  c.prepare(fmt::format("SELECT {} FROM chat_messages WHERE message_id = ?1",
                                        message_rows().select_list())));
    NUVRA_TRY(s.bind_text(1, message_id));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ChatMessageRecord>();
    NUVRA_TRY_LET(ChatMessageRecord m, read_chat_message_row(s));
    return std::optional<ChatMessageRecord>(std::move(m));
  };
  auto message = read();
  if (!message) return fail("读取 chat_messages 失败: {}", message.error());
  return message;
}

Result<ChatMessageRecord> store_chat_message(Connection& c, const AppendChatMessageInput& input) {
  // One timestamp serves as the default for both dates and as the time in the boundary records, so
  // they agree within one call.
  const std::string now = now_rfc3339();
  NUVRA_TRY_LET(const std::string thread_id, resolve_chat_message_thread(c, input));
  const std::string message_id(trim(input.message_id));
  NUVRA_TRY(check_message_ownership(c, message_id, thread_id));
  const std::string created_at = trimmed_non_blank_owned(input.created_at).value_or(now);
  const std::string updated_at = trimmed_non_blank_owned(input.updated_at).value_or(now);

  boost::json::value metadata = input.metadata_json;
  clean_metadata(metadata);
  const std::optional<boost::json::value> attachments =
      summarize_attachments(input.attachments_json);

  boost::json::value parts = input.parts_json;
  const std::size_t parts_bytes = json_serialized_len(parts);
  // The limit is inclusive: parts of exactly kInlinePartsBytes stay in the row unchanged.
  if (parts_bytes > kInlinePartsBytes) {
    NUVRA_TRY_LET(auto folder, session_folder_for_thread(c, thread_id));
    boost::json::object record;
    // Without a session folder the message is still stored, but only as a preview. The record says
    // externalized false and gives the reason, so a reader can tell the shortened parts from
    // complete ones.
    if (!folder) {
      parts = build_parts_preview(input.parts_json, "");
      record = {{"externalized", false},
                {"reason", "projection_dir_unavailable"},
                {"originalBytes", static_cast<std::int64_t>(parts_bytes)},
                {"previewChars", static_cast<std::int64_t>(kPreviewChars)},
                {"externalizedAt", now}};
    } else {
      // The name is built from the message id alone, so storing the same message again targets the
      // same path in that folder.
      const std::string name = name_or_default(storage_slug(message_id), "message") + ".parts.json";
      const std::string relative = "messages/" + name;
      // The file is written before the row that refers to it. If the write fails, the function
      // returns and no row points to a file that was not written.
      NUVRA_TRY(write_projection_file(*folder / "messages" / name,
                                      json::write(input.parts_json, json::Style::kPretty)));
      parts = build_parts_preview(input.parts_json, relative);
      record = {{"externalized", true},
                {"relativePath", relative},
                {"originalBytes", static_cast<std::int64_t>(parts_bytes)},
                {"previewChars", static_cast<std::int64_t>(kPreviewChars)},
                {"externalizedAt", now}};
    }
    merge_storage_boundary_metadata(metadata, {{"parts", std::move(record)}});
  }
  // Measured after the parts record has been added, so that record counts towards the limit. The
  // size is taken before compaction, which makes originalBytes the uncompacted length.
  if (const std::size_t bytes = json_serialized_len(metadata); bytes > kMetadataBytes) {
    metadata = compact_json_for_storage(metadata);
    merge_storage_boundary_metadata(
        metadata,
        {{"metadata", boost::json::object{{"compacted", true},
                                          {"originalBytes", static_cast<std::int64_t>(bytes)},
                                          {"maxBytes", static_cast<std::int64_t>(kMetadataBytes)},
                                          {"compactedAt", now}}}});
  }
  const std::optional<std::string> run_id = trimmed_non_blank_owned(input.run_id);
  const std::string role(trim(input.role));
  // An assistant message stored after its run has ended takes over the run's final state. This
  // comes after the compaction, so the outcome cannot be compacted away. A missing or unfinished
  // run adds nothing.
  if (role == "assistant" && run_id) {
    NUVRA_TRY_LET(auto run, query_chat_runs_for_recovery(c, *run_id));
    if (run && is_terminal_chat_run_state(run->state)) {
      boost::json::object& nuvra = child_object(object_at(metadata), "nuvra");
      boost::json::object outcome{{"runId", run->run_id}, {"state", std::string(trim(run->state))}};
      if (run->finished_at && !is_blank(*run->finished_at))
        outcome["finishedAt"] = *run->finished_at;
      if (run->error_message && !is_blank(*run->error_message)) {
        outcome["errorMessage"] = *run->error_message;
      }
      nuvra["run"] = std::move(outcome);
      // Looked up only after "run" was inserted, because adding a key can move the object's
      // elements and leave an older pointer dangling. An absent trace is not created.
      if (auto* trace = nuvra.if_contains("supportTrace"); trace && trace->is_object()) {
        trace->as_object()["finalRunState"] = std::string(trim(run->state));
      }
    }
  }

  // On conflict the columns are overwritten except created_at, so a message stored again keeps its
  // first creation time. NULLs overwrite too: leaving out the run id or the attachments clears the
  // earlier value.
  auto upsert = [&]() -> Status {
    NUVRA_TRY_LET(
        Statement s,
        c.prepare("INSERT INTO chat_messages (message_id, thread_id, run_id, role, source, "
                  "source_message_id, status, schema_version, protocol_version, parts_json, "
                  "attachments_json, metadata_json, created_at, updated_at) VALUES (?1, ?2, ?3, "
                  "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT(message_id) DO "
                  "UPDATE SET thread_id = excluded.thread_id, run_id = excluded.run_id, role = "
                  "excluded.role, source = excluded.source, source_message_id = "
                  "excluded.source_message_id, status = excluded.status, schema_version = "
                  "excluded.schema_version, protocol_version = excluded.protocol_version, "
                  "parts_json = excluded.parts_json, attachments_json = excluded.attachments_json, "
                  "metadata_json = excluded.metadata_json, updated_at = excluded.updated_at"));
    NUVRA_TRY(s.bind_text(1, message_id));
    NUVRA_TRY(s.bind_text(2, thread_id));
    NUVRA_TRY(storage::bind_optional_text(s, 3, run_id));
    NUVRA_TRY(s.bind_text(4, role));
    NUVRA_TRY(s.bind_text(5, trim(input.source)));
    NUVRA_TRY(storage::bind_optional_text(s, 6, trimmed_non_blank_owned(input.source_message_id)));
    NUVRA_TRY(s.bind_text(7, trim(input.status)));
    NUVRA_TRY(s.bind_int64(8, input.message_schema_version));
    NUVRA_TRY(s.bind_int64(9, input.protocol_version));
    NUVRA_TRY(s.bind_text(10, chat_store_json_text(parts)));
    NUVRA_TRY(storage::bind_optional_text(
        s, 11,
        attachments ? std::optional<std::string>(chat_store_json_text(*attachments))
                    : std::nullopt));
    NUVRA_TRY(s.bind_text(12, chat_store_json_text(metadata)));
    NUVRA_TRY(s.bind_text(13, created_at));
    NUVRA_TRY(s.bind_text(14, updated_at));
    return s.run();
  };
  if (Status s = upsert(); !s) return fail("写入 chat_messages 失败: {}", s.error());
  // The row is read back because the stored created_at can differ from the one computed above when
  // the message already existed. The caller receives this stored record.
  NUVRA_TRY_LET(auto stored, query_chat_messages_snapshot(c, message_id));
  if (!stored) return fail("写入 chat_messages 后未找到记录");
  // Moves last_message_at only forward, so storing an old message again does not push the thread
  // back. datetime() brings both texts to UTC first, which keeps differing offsets from deciding
  // the comparison.
  if (Status s = run_with_texts(c,
                                "UPDATE chat_threads SET last_message_at = ?2 WHERE thread_id = "
                                "?1 AND (last_message_at IS NULL OR datetime(last_message_at) < "
                                "datetime(?2))",
                                {stored->thread_id, stored->created_at});
      !s) {
    return fail("更新 chat_threads last_message_at 失败: {}", s.error());
  }
  // Comes last so that the refresh runs with both the message and the thread's new last_message_at
  // in place. If it fails, the call fails although the row has been written.
  NUVRA_TRY(refresh_chat_thread_projection(c, stored->thread_id));
  return std::move(*stored);
}

}  // namespace nuvra::domain::chat_store
