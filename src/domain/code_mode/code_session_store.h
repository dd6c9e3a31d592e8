// Code sessions and their append-only event streams in app.db: the two tables, the session
// upsert, the all-or-nothing event append and the cursor-paged reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::code_mode {

using JsonField = std::optional<boost::json::value>;

// A full replacement and not a patch: apart from created_at, an optional left out is stored as its
// default and overwrites what an existing session had.
struct UpsertCodeSessionInput {
  std::string session_id;
  std::string project_id;
  std::optional<std::string> workspace_root;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_kind;
  // Absent means active; other words must be in the store's status list, outer blanks aside.
  std::optional<std::string> status;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  // Absent is stored as an empty object.
  JsonField metadata_json;
  JsonField redaction_json;
  // Used only when the row is first inserted, with the time of the call as its default. An
  // existing session keeps its creation time.
  std::optional<std::string> created_at;
};
// The strings are the JSON keys, so a member can be renamed without touching the JSON, while
// changing a string changes the format. A new member must be listed here to take part in it.
NUVRA_RECORD(UpsertCodeSessionInput, "UpsertCodeSessionInput", field("sessionId", &T::session_id),
             field("projectId", &T::project_id), field("workspaceRoot", &T::workspace_root),
             field("adapterId", &T::adapter_id), field("adapterKind", &T::adapter_kind),
             field("status", &T::status), field("title", &T::title), field("summary", &T::summary),
             field("metadataJson", &T::metadata_json), field("redactionJson", &T::redaction_json),
             field("createdAt", &T::created_at))

struct AppendCodeSessionEventInput {
  // Absent gives a generated id that starts with the session id.
  std::optional<std::string> event_id;
  // The caller's own time for the event, required to be non-blank; the record's created_at is the
  // time of storing.
  std::string occurred_at;
  // Free text that must not be blank; unlike source, it is not held to a fixed list.
  std::string event_type;
  std::string source;
  std::optional<std::string> adapter_id;
  // Not optional: left unset it is JSON null and is stored as that.
  boost::json::value body_json;
  // Absent is stored as an empty array.
  JsonField output_refs_json;
  JsonField redaction_json;
};
NUVRA_RECORD(AppendCodeSessionEventInput, "AppendCodeSessionEventInput",
             field("eventId", &T::event_id), field("occurredAt", &T::occurred_at),
             field("eventType", &T::event_type), field("source", &T::source),
             field("adapterId", &T::adapter_id), field("bodyJson", &T::body_json),
             field("outputRefsJson", &T::output_refs_json),
             field("redactionJson", &T::redaction_json))

struct AppendCodeSessionEventsInput {
  std::string session_id;
  // Must equal the project the session is stored under, or the batch is refused.
  std::string project_id;
  // Numbered in this order. An empty vector is accepted and still updates the session row.
  std::vector<AppendCodeSessionEventInput> events;
};
NUVRA_RECORD(AppendCodeSessionEventsInput, "AppendCodeSessionEventsInput",
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("events", &T::events))

struct CodeSessionListQuery {
  // An absent filter matches every session; when both are set, a session must meet both.
  std::optional<std::string> project_id;
  std::optional<std::string> status;
  // Absent means 24, and given values are held between 1 and 100.
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(CodeSessionListQuery, "CodeSessionListQuery", field("projectId", &T::project_id),
             field("status", &T::status), field("limit", &T::limit))

struct CodeSessionEventListQuery {
  std::string session_id;
  // The cursor of the last event already received, which is left out of the result. Absent,
  // unreadable or negative text reads from the start.
  std::optional<std::string> after_cursor;
  // Absent means 100, and given values are held between 1 and 500.
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(CodeSessionEventListQuery, "CodeSessionEventListQuery",
             field("sessionId", &T::session_id), field("afterCursor", &T::after_cursor),
             field("limit", &T::limit))

// The stored records are a read-only projection for the page: "truthKind" and "readOnly"
// say so in every record.
struct CodeSessionRecord {
  std::int64_t schema_version = 1;
  // No column backs this or read_only; the row mappers leave both at these defaults.
  std::string truth_kind = "legacy_projection";
  bool read_only = true;
  std::string id;
  std::string project_id;
  std::string workspace_root;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_kind;
  std::string status;
  std::string title;
  std::string summary;
  // Decimal text of the sequence the last append ended at, "0" before the first one. Upserts leave
  // it alone.
  std::string cursor;
  std::int64_t event_count = 0;
  boost::json::value metadata_json;
  boost::json::value redaction_json;
  std::string created_at;
  std::string updated_at;
  // Time of the latest upsert with a status other than active; it stays when the session becomes
  // active again.
  std::optional<std::string> completed_at;
};
// A test compares the start of the JSON text, so the first three fields must stay in front and in
// this order.
NUVRA_RECORD(CodeSessionRecord, "CodeSessionRecord", field("schemaVersion", &T::schema_version),
             field("truthKind", &T::truth_kind), field("readOnly", &T::read_only),
             field("id", &T::id), field("projectId", &T::project_id),
             field("workspaceRoot", &T::workspace_root), field("adapterId", &T::adapter_id),
             field("adapterKind", &T::adapter_kind), field("status", &T::status),
             field("title", &T::title), field("summary", &T::summary), field("cursor", &T::cursor),
             field("eventCount", &T::event_count), field("metadataJson", &T::metadata_json),
             field("redactionJson", &T::redaction_json), field("createdAt", &T::created_at),
             field("updatedAt", &T::updated_at), field("completedAt", &T::completed_at))

struct CodeSessionEventRecord {
  std::int64_t schema_version = 1;
  std::string truth_kind = "legacy_projection";
  bool read_only = true;
  std::string id;
  std::string session_id;
  std::string project_id;
  // Starts at 1 and rises by one for each event of a session; reads are ordered by it and not by
  // occurred_at.
  std::int64_t sequence = 0;
  std::string cursor;
  std::string occurred_at;
  std::string event_type;
  std::string source;
  std::optional<std::string> adapter_id;
  boost::json::value body_json;
  boost::json::value output_refs_json;
  boost::json::value redaction_json;
  std::string created_at;
};
NUVRA_RECORD(CodeSessionEventRecord, "CodeSessionEventRecord",
             field("schemaVersion", &T::schema_version), field("truthKind", &T::truth_kind),
             field("readOnly", &T::read_only), field("id", &T::id),
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("sequence", &T::sequence), field("cursor", &T::cursor),
             field("occurredAt", &T::occurred_at), field("eventType", &T::event_type),
             field("source", &T::source), field("adapterId", &T::adapter_id),
             field("bodyJson", &T::body_json), field("outputRefsJson", &T::output_refs_json),
             field("redactionJson", &T::redaction_json), field("createdAt", &T::created_at))

// Adds "0059_code_sessions_v1" to the app.db migration list.
Status register_code_session_migrations();

// {"rawPromptIncluded": false, "rawAdapterPayloadIncluded": false, "artifactBytesIncluded":
// false, "secretsIncluded": false}: what an event says of itself when it brings no redaction.
boost::json::value default_code_session_redaction();

// Returns the trimmed word, or an error that quotes it.
Result<std::string> parse_code_session_status(std::string_view text);
Result<std::string> require_code_session_text(std::string_view text, std::string_view label);
Result<std::string> code_session_json_text(const boost::json::value& value);

// Both mappers read the row the statement stands on and do not step it themselves.
Result<CodeSessionRecord> map_code_session_row(const storage::Statement& statement);
Result<CodeSessionEventRecord> read_code_session_event_row(const storage::Statement& statement);

Result<CodeSessionRecord> upsert_code_session(const UpsertCodeSessionInput& input);
// All or nothing under BEGIN IMMEDIATE: sequences continue densely from the stored maximum.
Result<std::vector<CodeSessionEventRecord>> append_code_session_events(
    const AppendCodeSessionEventsInput& input);
// An unknown id is no error: the Result then holds an empty optional.
Result<std::optional<CodeSessionRecord>> get_code_session(std::string_view session_id);
// Most recently updated sessions come first.
Result<std::vector<CodeSessionRecord>> list_code_sessions(const CodeSessionListQuery& query);
Result<std::vector<CodeSessionEventRecord>> list_code_session_events(
    const CodeSessionEventListQuery& query);

}  // namespace nuvra::domain::code_mode
