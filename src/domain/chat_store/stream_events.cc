// Chat V2 stream event storage.
#include "domain/chat_store/stream_events.h"

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/helpers.h"
#include "domain/chat_store/json_compaction.h"
#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/threads.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {
namespace fs = std::filesystem;

using storage::Connection;
using storage::Statement;
using storage::StepResult;
using storage::Transaction;

namespace {

// Makes an id usable inside a generated event id: "::chat:1::" becomes "chat_1". It works on
// bytes, so a character of three UTF-8 bytes turns into three underscores. Text without an ASCII
// letter or digit gives an empty string.
std::string sanitize_id_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(keep ? c : '_');
  }
  // The outer underscores go before the cut to 64, so they do not use up the room for real
  // characters.
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  if (out.size() > 64) out.resize(64);
  return out;
}

// Picks the number after the session's highest one, but not below lower_bound: with a maximum of
// 7, a bound of 1 gives 8 and a bound of 20 gives 20, leaving a gap. An empty session starts at
// the bound. The result holds only while the caller's write transaction keeps other writers from
// taking the same number.
Result<std::int64_t> next_chat_v2_stream_sequence(Connection& c, std::string_view session_id,
                                                  std::int64_t lower_bound) {
  auto max = query_text(c,
                        "SELECT COALESCE(MAX(sequence), 0) FROM chat_v2_stream_events WHERE "
                        "session_id = ?1",
                        {session_id});
  if (!max) return fail("读取 chat_v2_stream_events sequence 失败: {}", max.error());
  return std::max<std::int64_t>(std::stoll(max->value_or("0")) + 1, lower_bound);
}

// Returns what goes into the row: the payload itself up to kStreamPayloadMaxBytes, otherwise a
// compacted copy with a record of what happened to the original. The full payload moves to a file
// if the chat has a folder.
Result<boost::json::value> prepare_stream_event_payload(Connection& c, std::string_view session_id,
                                                        std::string_view turn_id,
                                                        std::string_view message_id,
                                                        std::int64_t sequence,
                                                        const boost::json::value& payload,
                                                        std::string_view created_at) {
  const std::size_t original = json_serialized_len(payload);
  if (original <= kStreamPayloadMaxBytes) return payload;
  boost::json::value compacted = compact_json_for_storage(payload);
  // Measured before the record is merged in below, so compactedBytes does not include the record's
  // own size.
  const std::size_t compacted_bytes = json_serialized_len(compacted);
  std::optional<fs::path> folder;
  // A missing thread, a blank project or missing roots just leave the folder unset, and the event
  // is stored compacted. A database error in these lookups is different and ends the append.
  NUVRA_TRY_LET(auto thread, find_chat_thread_by_session_key(c, session_id));
  if (thread && thread->project_id && !is_blank(*thread->project_id)) {
    NUVRA_TRY_LET(auto roots, read_project_chat_roots(c, trim(*thread->project_id)));
    if (roots) folder = resolve_chat_folder(*roots, *thread);
  }
  boost::json::object envelope;
  envelope["compacted"] = true;
  envelope["externalized"] = folder.has_value();
  envelope["originalBytes"] = static_cast<std::int64_t>(original);
  envelope["compactedBytes"] = static_cast<std::int64_t>(compacted_bytes);
  envelope["maxBytes"] = static_cast<std::int64_t>(kStreamPayloadMaxBytes);
  envelope["externalizedAt"] = created_at;
  if (!folder) {
    envelope["reason"] = "projection_dir_unavailable";
  } else {
    // The message id is turned into a slug since it becomes part of a path. The sequence in the
    // file name keeps several large events of one message apart: slug "m1" and sequence 7 give
    // "events/m1.7.stream-event-payload.json".
    const std::string name = name_or_default(storage_slug(message_id), "message");
    const std::string relative =
        fmt::format("events/{}.{}.stream-event-payload.json", name, sequence);
    // The file is written before the row, and a failure here stops the append, so no row is stored
    // with a relativePath whose write failed.
    NUVRA_TRY(
        write_projection_file(*folder / relative, json::write(payload, json::Style::kPretty)));
    envelope["relativePath"] = relative;
    envelope["kind"] = "chat_v2_stream_event_payload";
    envelope["sessionId"] = session_id;
    envelope["turnId"] = turn_id;
    envelope["messageId"] = message_id;
    envelope["sequence"] = sequence;
  }
  merge_storage_boundary_metadata(compacted, {{"streamEventPayload", std::move(envelope)}});
  return compacted;
}

// Checks and writes one event on the caller's transaction.
Result<ChatV2StreamEventRecord> append_in_transaction(Connection& c,
                                                      const AppendChatV2StreamEventInput& in) {
  // The trimmed copies serve both the checks and the stored row, so an id made of spaces is
  // refused as empty.
  const std::string session_id(trim(in.session_id));
  const std::string turn_id(trim(in.turn_id));
  const std::string message_id(trim(in.message_id));
  const std::string event_type(trim(in.event_type));
  if (session_id.empty()) return fail("chat_v2 stream event sessionId cannot be empty");
  if (turn_id.empty()) return fail("chat_v2 stream event turnId cannot be empty");
  if (message_id.empty()) return fail("chat_v2 stream event messageId cannot be empty");
  if (event_type.empty()) return fail("chat_v2 stream event type cannot be empty");
  // A payload may name its own turn, which must then agree with the row's. A payload that is no
  // object, or whose turnId is missing, blank or not a string, makes no claim and passes.
  if (const auto* o = in.payload_json.if_object()) {
    const auto* payload_turn = o->if_contains("turnId");
    const std::string_view claimed =
        payload_turn && payload_turn->is_string() ? trim(payload_turn->as_string()) : "";
    if (!claimed.empty() && claimed != turn_id) {
      auto non_blank = [&](std::string_view key) {
        const auto* v = o->if_contains(key);
        return v && v->is_string() && !is_blank(v->as_string());
      };
      const auto* cross = o->if_contains("crossTurnProjection");
      // A differing turn is allowed just for a declared projection. All three members are needed:
      // the flag must be the boolean true, not the text "true", and both turn ids must be
      // non-blank strings. Their values are not compared with the row's turn.
      const bool projected = cross && cross->is_bool() && cross->as_bool() &&
                             non_blank("projectedFromTurnId") && non_blank("projectedToTurnId");
      if (!projected) {
        return fail(
            "chat_v2 stream event turnId mismatch: row turn_id '{}' does not match payload "
            "turnId '{}'",
            turn_id, claimed);
      }
    }
  }
  if (in.sequence && *in.sequence < 1)
    return fail("chat_v2 stream event sequence must be positive");
  // Checked even when an explicit sequence makes the minimum irrelevant.
  if (in.min_sequence && *in.min_sequence < 1) {
    return fail("chat_v2 stream event minSequence must be positive");
  }
  std::int64_t sequence = 0;
  if (in.sequence) {
    // An explicit number is taken as it is. If the session already has an event there, the upsert
    // below overwrites that event.
    sequence = *in.sequence;
  } else {
    NUVRA_TRY_ASSIGN(sequence,
                     next_chat_v2_stream_sequence(c, session_id, in.min_sequence.value_or(1)));
  }
  std::string occurred_at(in.occurred_at ? trim(*in.occurred_at) : std::string_view());
  // A blank time counts as missing and becomes the current time. Other text is stored as given,
  // without being parsed.
  if (occurred_at.empty()) occurred_at = now_rfc3339();
  std::string id(in.id ? trim(*in.id) : std::string_view());
  if (id.empty()) {
    // For session "agent:main", turn "t/1" and sequence 3 this gives
    // "chatv2_stream_agent_main_t_1_3".
    id = fmt::format("chatv2_stream_{}_{}_{}", sanitize_id_part(session_id),
                     sanitize_id_part(turn_id), sequence);
  }
  const std::string created_at = now_rfc3339();
  // Has to come after the sequence is settled, since an externalized payload carries that number
  // in its file name and its record.
  NUVRA_TRY_LET(boost::json::value payload,
                prepare_stream_event_payload(c, session_id, turn_id, message_id, sequence,
                                             in.payload_json, created_at));
  // Wrapped in a lambda so that a failure to prepare, bind or run gets the same message below. On
  // a conflict the row takes over the new event's id and content but keeps its first created_at.
  auto upsert = [&]() -> Status {
    NUVRA_TRY_LET(Statement s,
                  c.prepare("INSERT INTO chat_v2_stream_events (id, schema_version, session_id, "
                            "turn_id, message_id, event_type, sequence, offset, chunk_index, "
                            "payload_json, occurred_at, created_at) VALUES (?1, 1, ?2, ?3, ?4, "
                            "?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(session_id, sequence) DO "
                            "UPDATE SET id = excluded.id, turn_id = excluded.turn_id, message_id "
                            "= excluded.message_id, event_type = excluded.event_type, offset = "
                            "excluded.offset, chunk_index = excluded.chunk_index, payload_json = "
                            "excluded.payload_json, occurred_at = excluded.occurred_at"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY(s.bind_text(2, session_id));
    NUVRA_TRY(s.bind_text(3, turn_id));
    NUVRA_TRY(s.bind_text(4, message_id));
    NUVRA_TRY(s.bind_text(5, event_type));
    NUVRA_TRY(s.bind_int64(6, sequence));
    // An absent offset is stored as NULL, which keeps it distinct from a real offset of 0. The
    // chunk index follows the same rule.
    NUVRA_TRY(in.offset ? s.bind_int64(7, *in.offset) : s.bind_null(7));
    NUVRA_TRY(in.chunk_index ? s.bind_int64(8, *in.chunk_index) : s.bind_null(8));
    NUVRA_TRY(s.bind_text(9, chat_store_json_text(payload)));
    NUVRA_TRY(s.bind_text(10, occurred_at));
    NUVRA_TRY(s.bind_text(11, created_at));
    return s.run();
  };
  if (Status s = upsert(); !s) return fail("写入 chat_v2_stream_events 失败: {}", s.error());
  // The result is read from the table and not built from the input: after an overwrite it thus
  // shows the created_at of the first insert, not the one computed above.
  NUVRA_TRY_LET(auto stored, read_chat_v2_stream_event(c, session_id, sequence));
  return require_stream_event_read_back(std::move(stored));
}

}  // namespace

// The lambda gathers the failures of prepare, bind, step and row decoding under one message. A
// missing row is not a failure and gives an empty optional.
Result<std::optional<ChatV2StreamEventRecord>> read_chat_v2_stream_event(
    Connection& c, std::string_view session_id, std::int64_t sequence) {
  auto read = [&]() -> Result<std::optional<ChatV2StreamEventRecord>> {
    NUVRA_TRY_LET(Statement s, c.prepare(fmt::format("SELECT {} FROM chat_v2_stream_events WHERE "
                                                     "session_id = ?1 AND sequence = ?2",
                                                     stream_event_rows().select_list())));
    NUVRA_TRY(s.bind_text(1, session_id));
    NUVRA_TRY(s.bind_int64(2, sequence));
    NUVRA_TRY_LET(StepResult r, s.step());
    if (r != StepResult::kRow) return std::optional<ChatV2StreamEventRecord>();
    NUVRA_TRY_LET(ChatV2StreamEventRecord e, read_chat_v2_stream_event_row(s));
    return std::optional<ChatV2StreamEventRecord>(std::move(e));
  };
  auto event = read();
  if (!event) return fail("读取 chat_v2_stream_events 失败: {}", event.error());
  return event;
}

Result<ChatV2StreamEventRecord> append_chat_v2_stream_event(
    Connection& c, const AppendChatV2StreamEventInput& input) {
  // An immediate transaction takes SQLite's write lock at the start, so the highest sequence read
  // inside stays the highest until the insert.
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开启 chat_v2 stream event 事务失败: {}", tx.error());
  NUVRA_TRY_LET(ChatV2StreamEventRecord record, append_in_transaction(c, input));
  if (Status s = tx->commit(); !s) return fail("提交 chat_v2 stream event 事务失败: {}", s.error());
  return record;
}

Result<std::vector<ChatV2StreamEventRecord>> append_chat_v2_stream_events(
    Connection& c, const std::vector<AppendChatV2StreamEventInput>& inputs) {
  std::vector<ChatV2StreamEventRecord> out;
  // Nothing to store means no transaction, and so no wait for the write lock.
  if (inputs.empty()) return out;
  auto tx = Transaction::immediate(c);
  if (!tx) return fail("开启 chat_v2 stream event 批量事务失败: {}", tx.error());
  out.reserve(inputs.size());
  // One transaction covers the whole batch, and the first failing event returns before the commit.
  // Later events see the rows of earlier ones: three without a sequence in an empty session, with
  // no minimum set, get 1, 2 and 3. The records come back in input order.
  for (const auto& input : inputs) {
    NUVRA_TRY_LET(ChatV2StreamEventRecord record, append_in_transaction(c, input));
    out.push_back(std::move(record));
  }
  // If the commit fails, the collected records are dropped and the caller gets just the error,
  // since those rows were not made permanent.
  if (Status s = tx->commit(); !s) {
    return fail("提交 chat_v2 stream event 批量事务失败: {}", s.error());
  }
  return out;
}

}  // namespace nuvra::domain::chat_store
