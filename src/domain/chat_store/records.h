// The chat store's typed records: the inputs the commands read and the rows they answer with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/record.h"

namespace nuvra::domain::chat_store {

// What a caller supplies to create or update a thread. It has no schema version and no creation or
// update time; those appear only in ChatThreadRecord.
struct UpsertChatThreadInput {
  std::string thread_id;
  std::string source_session_key;
  std::string source;
  std::string title;
  std::optional<std::string> label;
  // A plain bool cannot tell "not given" from false, unlike the optional members around it.
  bool pinned = false;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> runtime_family;
  std::optional<std::string> runtime_backend;
  // Free text as far as the type goes: no enum limits the values, so any check on them has to
  // happen elsewhere.
  std::string status;
  std::optional<std::string> last_message_at;
  // Optional around a JSON value keeps two cases apart: no metadata at all, and metadata that is
  // JSON null.
  std::optional<boost::json::value> metadata_json;
};
// Pairs each JSON name with its C++ member. The macro sees only what is listed, so a new struct
// member needs its own entry here, and renaming a C++ member leaves the JSON name as it was.
NUVRA_RECORD(UpsertChatThreadInput, "UpsertChatThreadInput", field("threadId", &T::thread_id),
             field("sourceSessionKey", &T::source_session_key), field("source", &T::source),
             field("title", &T::title), field("label", &T::label), field("pinned", &T::pinned),
             field("roleId", &T::role_id), field("projectId", &T::project_id),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend), field("status", &T::status),
             field("lastMessageAt", &T::last_message_at), field("metadataJson", &T::metadata_json))

struct ChatThreadRecord {
  // A record built in code starts at version 1 unless it is set otherwise. The input type has no
  // such member, so a caller cannot choose it there.
  std::int64_t schema_version = 1;
  std::string thread_id;
  std::string source_session_key;
  std::string source;
  std::string title;
  std::optional<std::string> label;
  bool pinned = false;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> runtime_family;
  std::optional<std::string> runtime_backend;
  std::string status;
  // Still optional in the row, so a thread without a last message time can be represented.
  std::optional<std::string> last_message_at;
  // Both times are plain strings, so the type cannot mark them as missing; one left unset is an
  // empty string.
  std::string created_at;
  std::string updated_at;
  // Not optional here, although it is in the input. If it is never assigned, it holds JSON null.
  boost::json::value metadata_json;
};
// The members shared with UpsertChatThreadInput use the same JSON names, and schemaVersion,
// createdAt and updatedAt are the additions. Keep the shared names in step when changing either
// list.
NUVRA_RECORD(ChatThreadRecord, "ChatThreadRecord", field("schemaVersion", &T::schema_version),
             field("threadId", &T::thread_id), field("sourceSessionKey", &T::source_session_key),
             field("source", &T::source), field("title", &T::title), field("label", &T::label),
             field("pinned", &T::pinned), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend), field("status", &T::status),
             field("lastMessageAt", &T::last_message_at), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("metadataJson", &T::metadata_json))

struct StartChatRunInput {
  // The run's id is part of the input, so whoever starts a run already holds the id needed to
  // finish it through FinishChatRunInput.
  std::string run_id;
  std::string thread_id;
  // Can be given here or in FinishChatRunInput, so a run may start before its assistant message is
  // known.
  std::optional<std::string> assistant_message_id;
  std::string source;
  std::string runtime_family;
  std::string runtime_backend;
  std::string state;
  // Optional here but a plain string in ChatRunRecord, so a row needs a start time from somewhere
  // even when the caller gives none.
  std::optional<std::string> started_at;
  // ChatRunRecord has no matching member, so a caller that reads the run back does not get this
  // value from the row.
  std::optional<boost::json::value> normalized_intent_json;
  std::optional<boost::json::value> transport_meta_json;
};
NUVRA_RECORD(StartChatRunInput, "StartChatRunInput", field("runId", &T::run_id),
             field("threadId", &T::thread_id),
             field("assistantMessageId", &T::assistant_message_id), field("source", &T::source),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend), field("state", &T::state),
             field("startedAt", &T::started_at),
             field("normalizedIntentJson", &T::normalized_intent_json),
             field("transportMetaJson", &T::transport_meta_json))

struct FinishChatRunInput {
  // The only link to the run being finished. Thread, source and runtime are not repeated here, so
  // they cannot be changed through this input.
  std::string run_id;
  std::optional<std::string> assistant_message_id;
  std::string state;
  std::optional<std::string> finished_at;
  // The reason and the two error members are independent optionals. Nothing in the type ties them
  // to `state`, so a state and an error code that disagree can be expressed.
  std::optional<std::string> abort_reason;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  // Accepted only at the finish; StartChatRunInput has no metrics.
  std::optional<boost::json::value> metrics_json;
  // Start and finish can both carry this, but ChatRunRecord has room for just one value, so code
  // that applies a finish has to decide what an absent value does to the earlier one.
  std::optional<boost::json::value> transport_meta_json;
};
NUVRA_RECORD(FinishChatRunInput, "FinishChatRunInput", field("runId", &T::run_id),
             field("assistantMessageId", &T::assistant_message_id), field("state", &T::state),
             field("finishedAt", &T::finished_at), field("abortReason", &T::abort_reason),
             field("errorCode", &T::error_code), field("errorMessage", &T::error_message),
             field("metricsJson", &T::metrics_json),
             field("transportMetaJson", &T::transport_meta_json))

struct ChatRunRecord {
  // Brings together what the start and finish inputs carry, apart from the normalized intent, so a
  // single row can describe a run at any stage.
  std::int64_t schema_version = 1;
  std::string run_id;
  std::string thread_id;
  std::optional<std::string> assistant_message_id;
  std::string source;
  std::string runtime_family;
  std::string runtime_backend;
  // Neither origin nor environment is a member of the start or finish input, so their values have
  // to come from another source.
  std::string origin;
  std::string environment;
  std::string state;
  std::string started_at;
  // Empty is a valid value, which lets the row describe a run that has not finished; started_at
  // above has no such option.
  std::optional<std::string> finished_at;
  std::optional<std::string> abort_reason;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<boost::json::value> metrics_json;
  std::optional<boost::json::value> transport_meta_json;
};
// Covers every member of the struct, including the optional ones that stay empty until a run
// finishes.
NUVRA_RECORD(ChatRunRecord, "ChatRunRecord", field("schemaVersion", &T::schema_version),
             field("runId", &T::run_id), field("threadId", &T::thread_id),
             field("assistantMessageId", &T::assistant_message_id), field("source", &T::source),
             field("runtimeFamily", &T::runtime_family),
             field("runtimeBackend", &T::runtime_backend), field("origin", &T::origin),
             field("environment", &T::environment), field("state", &T::state),
             field("startedAt", &T::started_at), field("finishedAt", &T::finished_at),
             field("abortReason", &T::abort_reason), field("errorCode", &T::error_code),
             field("errorMessage", &T::error_message), field("metricsJson", &T::metrics_json),
             field("transportMetaJson", &T::transport_meta_json))

struct AppendChatMessageInput {
  std::string message_id;
  std::string thread_id;
  // A message must name its thread but need not belong to a run.
  std::optional<std::string> run_id;
  std::string role;
  std::string source;
  std::optional<std::string> source_message_id;
  std::string status;
  // Both versions come with the input and start at 0. They are separate from the schema_version of
  // ChatMessageRecord, which starts at 1.
  std::int64_t message_schema_version = 0;
  std::int64_t protocol_version = 0;
  // If never assigned, this is JSON null and not an empty array.
  boost::json::value parts_json;
  std::optional<boost::json::value> attachments_json;
  // Not optional, in contrast to the metadata of UpsertChatThreadInput, so leaving it unset means
  // JSON null.
  boost::json::value metadata_json;
  // Both times may be left out here, yet ChatMessageRecord holds them as plain strings.
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};
NUVRA_RECORD(AppendChatMessageInput, "AppendChatMessageInput", field("messageId", &T::message_id),
             field("threadId", &T::thread_id), field("runId", &T::run_id), field("role", &T::role),
             field("source", &T::source), field("sourceMessageId", &T::source_message_id),
             field("status", &T::status), field("messageSchemaVersion", &T::message_schema_version),
             field("protocolVersion", &T::protocol_version), field("partsJson", &T::parts_json),
             field("attachmentsJson", &T::attachments_json),
             field("metadataJson", &T::metadata_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

struct ChatMessageRecord {
  std::int64_t schema_version = 1;
  std::string message_id;
  std::string thread_id;
  std::optional<std::string> run_id;
  std::string role;
  std::string source;
  std::optional<std::string> source_message_id;
  std::string status;
  // These two versions stand in the opposite order from AppendChatMessageInput. Both are 64-bit
  // integers, so filling the record by position in the input's order would swap them without a
  // compile error; assign them by name.
  std::int64_t protocol_version = 0;
  std::int64_t message_schema_version = 0;
  boost::json::value parts_json;
  std::optional<boost::json::value> attachments_json;
  boost::json::value metadata_json;
  std::string created_at;
  std::string updated_at;
};
// Entries pair name and member explicitly, so the different order of the two versions does not
// affect which JSON name goes with which member.
NUVRA_RECORD(ChatMessageRecord, "ChatMessageRecord", field("schemaVersion", &T::schema_version),
             field("messageId", &T::message_id), field("threadId", &T::thread_id),
             field("runId", &T::run_id), field("role", &T::role), field("source", &T::source),
             field("sourceMessageId", &T::source_message_id), field("status", &T::status),
             field("protocolVersion", &T::protocol_version),
             field("messageSchemaVersion", &T::message_schema_version),
             field("partsJson", &T::parts_json), field("attachmentsJson", &T::attachments_json),
             field("metadataJson", &T::metadata_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

struct AppendChatV2StreamEventInput {
  // The caller may leave the id out, but ChatV2StreamEventRecord has a plain string for it.
  std::optional<std::string> id;
  std::string session_id;
  std::string turn_id;
  std::string message_id;
  std::string event_type;
  // Optional here, while the record has a plain number. min_sequence exists only in this input and
  // is not part of the row that comes back.
  std::optional<std::int64_t> sequence;
  std::optional<std::int64_t> min_sequence;
  // Offset and chunk index stay optional in the record as well, so an event without them is still
  // complete.
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> chunk_index;
  boost::json::value payload_json;
  std::optional<std::string> occurred_at;
};
NUVRA_RECORD(AppendChatV2StreamEventInput, "AppendChatV2StreamEventInput", field("id", &T::id),
             field("sessionId", &T::session_id), field("turnId", &T::turn_id),
             field("messageId", &T::message_id), field("eventType", &T::event_type),
             field("sequence", &T::sequence), field("minSequence", &T::min_sequence),
             field("offset", &T::offset), field("chunkIndex", &T::chunk_index),
             field("payloadJson", &T::payload_json), field("occurredAt", &T::occurred_at))

struct ChatV2StreamEventRecord {
  // Session, turn and message ids are all plain strings here, so a stream event is tied to all
  // three, unlike a ledger event, whose turn is optional.
  std::int64_t schema_version = 1;
  std::string id;
  std::string session_id;
  std::string turn_id;
  std::string message_id;
  std::string event_type;
  // Starts at 0, so the type alone cannot tell an unset sequence from a real 0.
  std::int64_t sequence = 0;
  std::optional<std::int64_t> offset;
  std::optional<std::int64_t> chunk_index;
  boost::json::value payload_json;
  // occurred_at can be supplied by the input, while created_at cannot, so the two times may
  // differ.
  std::string occurred_at;
  std::string created_at;
};
NUVRA_RECORD(ChatV2StreamEventRecord, "ChatV2StreamEventRecord",
             field("schemaVersion", &T::schema_version), field("id", &T::id),
             field("sessionId", &T::session_id), field("turnId", &T::turn_id),
             field("messageId", &T::message_id), field("eventType", &T::event_type),
             field("sequence", &T::sequence), field("offset", &T::offset),
             field("chunkIndex", &T::chunk_index), field("payloadJson", &T::payload_json),
             field("occurredAt", &T::occurred_at), field("createdAt", &T::created_at))

struct AppendChatV2LedgerEventInput {
  // Has no sequence and no ledger path; both appear only in ChatV2LedgerEventRecord, so the caller
  // cannot pick them.
  std::string session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> run_id;
  std::string source_id;
  std::optional<std::string> runtime_backend;
  std::string event_type;
  boost::json::value payload_json;
  std::optional<std::string> occurred_at;
  // Title, preview, cwd, status, artifact references and project id have no place in
  // ChatV2LedgerEventRecord but do appear in ChatV2SessionLedgerRecord, so they describe the
  // session and not the single event.
  std::optional<std::string> title;
  std::optional<std::string> preview;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<boost::json::value> artifact_refs_json;
  std::optional<std::string> project_id;
  // Neither ledger record has a member for this, so it cannot be read back from them.
  std::optional<std::string> project_workspace_root;
};
NUVRA_RECORD(AppendChatV2LedgerEventInput, "AppendChatV2LedgerEventInput",
             field("sessionId", &T::session_id), field("turnId", &T::turn_id),
             field("runId", &T::run_id), field("sourceId", &T::source_id),
             field("runtimeBackend", &T::runtime_backend), field("eventType", &T::event_type),
             field("payloadJson", &T::payload_json), field("occurredAt", &T::occurred_at),
             field("title", &T::title), field("preview", &T::preview), field("cwd", &T::cwd),
             field("status", &T::status), field("artifactRefsJson", &T::artifact_refs_json),
             field("projectId", &T::project_id),
             field("projectWorkspaceRoot", &T::project_workspace_root))

struct ChatV2LedgerEventRecord {
  // The event as answered: the identifying members and payload of the input, plus a sequence and
  // the ledger path.
  std::int64_t schema_version = 1;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> run_id;
  std::string source_id;
  std::optional<std::string> runtime_backend;
  std::int64_t sequence = 0;
  std::string event_type;
  boost::json::value payload_json;
  std::string occurred_at;
  std::string ledger_path;
};
NUVRA_RECORD(ChatV2LedgerEventRecord, "ChatV2LedgerEventRecord",
             field("schemaVersion", &T::schema_version), field("sessionId", &T::session_id),
             field("turnId", &T::turn_id), field("runId", &T::run_id),
             field("sourceId", &T::source_id), field("runtimeBackend", &T::runtime_backend),
             field("sequence", &T::sequence), field("eventType", &T::event_type),
             field("payloadJson", &T::payload_json), field("occurredAt", &T::occurred_at),
             field("ledgerPath", &T::ledger_path))

struct ChatV2SessionLedgerRecord {
  // Describes a whole session's ledger, so it holds no turn, run or payload.
  std::int64_t schema_version = 1;
  std::string session_id;
  std::string source_id;
  std::optional<std::string> project_id;
  std::optional<std::string> runtime_backend;
  std::string ledger_path;
  std::string status;
  // The count and the last sequence are separate numbers, and nothing in the type keeps them
  // equal.
  std::int64_t event_count = 0;
  std::int64_t last_sequence = 0;
  std::optional<std::string> title;
  std::optional<std::string> preview;
  std::optional<std::string> cwd;
  // Optional in the event input but a plain JSON value here, so with no references assigned it is
  // JSON null.
  boost::json::value artifact_refs_json;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(ChatV2SessionLedgerRecord, "ChatV2SessionLedgerRecord",
             field("schemaVersion", &T::schema_version), field("sessionId", &T::session_id),
             field("sourceId", &T::source_id), field("projectId", &T::project_id),
             field("runtimeBackend", &T::runtime_backend), field("ledgerPath", &T::ledger_path),
             field("status", &T::status), field("eventCount", &T::event_count),
             field("lastSequence", &T::last_sequence), field("title", &T::title),
             field("preview", &T::preview), field("cwd", &T::cwd),
             field("artifactRefsJson", &T::artifact_refs_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at))

}  // namespace nuvra::domain::chat_store
