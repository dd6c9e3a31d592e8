// The code session records the page sends and reads (sessions, their events and the two list
// queries), the session ledger projection and output references: the records field by field,
// and the bodies of the ledger and output-reference files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/code_mode/code_mode_values.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

using JsonField = std::optional<boost::json::value>;

struct UpsertCodeSessionInput {
  std::string session_id;
  std::string project_id;
  std::optional<std::string> workspace_root;
  std::optional<std::string> adapter_id;
  std::optional<std::string> adapter_kind;
  std::optional<std::string> status;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  JsonField metadata_json;
  JsonField redaction_json;
  std::optional<std::string> created_at;
};
NUVRA_RECORD(UpsertCodeSessionInput, "UpsertCodeSessionInput", field("sessionId", &T::session_id),
             field("projectId", &T::project_id), field("workspaceRoot", &T::workspace_root),
             field("adapterId", &T::adapter_id), field("adapterKind", &T::adapter_kind),
             field("status", &T::status), field("title", &T::title), field("summary", &T::summary),
             field("metadataJson", &T::metadata_json), field("redactionJson", &T::redaction_json),
             field("createdAt", &T::created_at))

struct AppendCodeSessionEventInput {
  std::optional<std::string> event_id;
  std::string occurred_at;
  std::string event_type;
  std::string source;
  std::optional<std::string> adapter_id;
  boost::json::value body_json;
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
  std::string project_id;
  std::vector<AppendCodeSessionEventInput> events;
};
NUVRA_RECORD(AppendCodeSessionEventsInput, "AppendCodeSessionEventsInput",
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("events", &T::events))

struct CodeSessionListQuery {
  std::optional<std::string> project_id;
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(CodeSessionListQuery, "CodeSessionListQuery", field("projectId", &T::project_id),
             field("status", &T::status), field("limit", &T::limit))

struct CodeSessionEventListQuery {
  std::string session_id;
  std::optional<std::string> after_cursor;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(CodeSessionEventListQuery, "CodeSessionEventListQuery",
             field("sessionId", &T::session_id), field("afterCursor", &T::after_cursor),
             field("limit", &T::limit))

struct CodeModeWriteSessionJsonlProjectionInput {
  std::string session_id;
  std::string project_id;
  std::optional<std::string> project_slug;
  std::optional<std::string> title;
  std::vector<boost::json::value> lines;
};
NUVRA_RECORD(CodeModeWriteSessionJsonlProjectionInput, "CodeModeWriteSessionJsonlProjectionInput",
             field("sessionId", &T::session_id), field("projectId", &T::project_id),
             field("projectSlug", &T::project_slug).defaulted(),
             field("title", &T::title).defaulted(), field("lines", &T::lines).defaulted())

// Only "id" and "kind" are used; the other fields are read and checked all the same.
struct CodeModeOutputRefContentRefInput {
  std::string id;
  std::string kind;
  std::optional<Usize> byte_length;
  std::optional<Usize> line_count;
  std::optional<std::string> preview;
  std::optional<std::string> storage;
  JsonField redaction;
};
NUVRA_RECORD(CodeModeOutputRefContentRefInput, "CodeModeOutputRefContentRefInput",
             field("id", &T::id), field("kind", &T::kind),
             field("byteLength", &T::byte_length).defaulted(),
             field("lineCount", &T::line_count).defaulted(),
             field("preview", &T::preview).defaulted(), field("storage", &T::storage).defaulted(),
             field("redaction", &T::redaction).defaulted())

struct CodeModeWriteOutputRefContentInput {
  std::string session_id;
  std::optional<std::string> project_slug;
  CodeModeOutputRefContentRefInput output_ref;
  std::string content;
};
NUVRA_RECORD(CodeModeWriteOutputRefContentInput, "CodeModeWriteOutputRefContentInput",
             field("sessionId", &T::session_id), field("projectSlug", &T::project_slug).defaulted(),
             field("outputRef", &T::output_ref), field("content", &T::content))

struct CodeModeReadOutputRefContentInput {
  std::string session_id;
  std::optional<std::string> project_slug;
  CodeModeOutputRefContentRefInput output_ref;
};
NUVRA_RECORD(CodeModeReadOutputRefContentInput, "CodeModeReadOutputRefContentInput",
             field("sessionId", &T::session_id), field("projectSlug", &T::project_slug).defaulted(),
             field("outputRef", &T::output_ref))

struct CodeSessionJsonlProjection {
  std::string ledger_path;
  std::optional<std::string> project_ledger_path;
  std::optional<std::string> manifest_path;
  std::uint64_t line_count = 0;
};
NUVRA_RECORD(CodeSessionJsonlProjection, "CodeSessionJsonlProjection",
             field("ledgerPath", &T::ledger_path),
             field("projectLedgerPath", &T::project_ledger_path),
             field("manifestPath", &T::manifest_path), field("lineCount", &T::line_count))

struct CodeModeOutputRefContent {
  std::string output_ref_id;
  std::string internal_path;
  std::optional<std::string> project_visible_path;
  std::uint64_t byte_length = 0;
  std::uint64_t line_count = 0;
  std::optional<std::string> content;
};
NUVRA_RECORD(CodeModeOutputRefContent, "CodeModeOutputRefContent",
             field("outputRefId", &T::output_ref_id), field("internalPath", &T::internal_path),
             field("projectVisiblePath", &T::project_visible_path),
             field("byteLength", &T::byte_length), field("lineCount", &T::line_count),
             field("content", &T::content))

// An id as a file name: ASCII letters, digits, "-" and "_" kept, anything else "-", without
// "-" at either end; `fallback` when nothing is left.
std::string code_file_name(std::string_view id, std::string_view fallback);

Result<CodeSessionJsonlProjection> code_mode_write_session_jsonl_projection(
    const CodeModeWriteSessionJsonlProjectionInput& input);
Result<CodeModeOutputRefContent> code_mode_write_output_ref_content(
    const CodeModeWriteOutputRefContentInput& input);
Result<CodeModeOutputRefContent> code_mode_read_output_ref_content(
    const CodeModeReadOutputRefContentInput& input);

Status register_code_session_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
