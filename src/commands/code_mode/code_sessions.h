// The session ledger projection and output references of code mode: the records field by
// field, and the bodies of the ledger and output-reference files. The session records
// themselves live with the code session store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/code_mode/code_mode_values.h"
#include "domain/code_mode/code_session_store.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

using domain::code_mode::AppendCodeSessionEventInput;
using domain::code_mode::AppendCodeSessionEventsInput;
using domain::code_mode::CodeSessionEventListQuery;
using domain::code_mode::CodeSessionListQuery;
using domain::code_mode::JsonField;
using domain::code_mode::UpsertCodeSessionInput;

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
  std::optional<std::uint64_t> byte_length;
  std::optional<std::uint64_t> line_count;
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

// A session with its events from the first on (at most 500).
struct CodeSessionTimeline {
  domain::code_mode::CodeSessionRecord session;
  std::vector<domain::code_mode::CodeSessionEventRecord> events;
};
NUVRA_RECORD(CodeSessionTimeline, "CodeSessionTimeline", field("session", &T::session),
             field("events", &T::events))

// Nothing when no session has the id; a blank id is refused.
Result<std::optional<CodeSessionTimeline>> get_code_session_timeline(std::string_view session_id);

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

struct CodeOutputRefContent {
  std::string output_ref_id;
  std::string internal_path;
  std::optional<std::string> project_visible_path;
  std::uint64_t byte_length = 0;
  std::uint64_t line_count = 0;
  std::optional<std::string> content;
};
NUVRA_RECORD(CodeOutputRefContent, "CodeOutputRefContent", field("outputRefId", &T::output_ref_id),
             field("internalPath", &T::internal_path),
             field("projectVisiblePath", &T::project_visible_path),
             field("byteLength", &T::byte_length), field("lineCount", &T::line_count),
             field("content", &T::content))

// An id as a file name: trimmed, ASCII letters, digits, "-" and "_" kept, every other
// character one "-", without "-" at either end; `fallback` when nothing is left.
std::string code_file_name(std::string_view id, std::string_view fallback);

Result<CodeSessionJsonlProjection> code_mode_write_session_jsonl_projection(
    const CodeModeWriteSessionJsonlProjectionInput& input);
Result<CodeOutputRefContent> code_mode_write_output_ref_content(
    const CodeModeWriteOutputRefContentInput& input);
Result<CodeOutputRefContent> code_mode_read_output_ref_content(
    const CodeModeReadOutputRefContentInput& input);

Status register_code_session_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
