// The session commands over the code session store (writes pass the read-only guard first),
// and the ledger projection and output references, which are files of their own.
#include "commands/code_mode/code_sessions.h"

#include <system_error>

#include <boost/json.hpp>

#include "commands/code_mode/code_workspace.h"
#include "domain/company/default_workspace.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::code_mode {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using invoke::json_arg;

namespace store = domain::code_mode;

// The guard comes before the store call, so when it refuses, its error is returned and the session
// store is not reached.
Result<store::CodeSessionRecord> upsert_session(const UpsertCodeSessionInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("code_mode.upsert_session"));
  return store::upsert_code_session(input);
}
// One guard check covers the whole batch, which goes to the store in a single call.
Result<std::vector<store::CodeSessionEventRecord>> append_session_events(
    const AppendCodeSessionEventsInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("code_mode.append_session_events"));
  return store::append_code_session_events(input);
}
// A missing query becomes a default-constructed one, so the defaults of CodeSessionListQuery
// decide what is listed. Being a read, it takes no guard.
Result<std::vector<store::CodeSessionRecord>> list_sessions(
    const std::optional<CodeSessionListQuery>& query) {
  return store::list_code_sessions(query.value_or(CodeSessionListQuery{}));
}
Result<std::vector<store::CodeSessionEventRecord>> list_session_events(
    const CodeSessionEventListQuery& query) {
  return store::list_code_session_events(query);
}

// The helper returns an owned copy, so the result does not depend on the lifetime of the input.
// Callers take an empty result to mean that there is no project folder to use.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  return trimmed_non_blank_owned(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// The project's workspace folder named by its slug, as a managed project keeps it.
fs::path project_folder(std::string_view slug) {
  return domain::company::default_project_workspace_dir(slug);
}

// Makes the parent folders first, because the file write needs them; create_directories reports no
// error when they already exist. `what` serves the error texts alone.
Status write_text(const fs::path& path, std::string_view bytes, std::string_view what) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return fail("create {} dir failed({}): {}", what, path.parent_path().string(), ec.message());
  if (Status s = storage::write_file_atomic(path, bytes); !s) {
    return fail("write {} failed({}): {}", what, path.string(), s.error().text());
  }
  return ok();
}

// The extension is part of the stored name, so a read must give the same kind as the write:
// content stored as "command_stdout" sits in a ".txt" file, while an unlisted kind would look for
// ".log".
std::string output_ref_extension(std::string_view kind) {
  if (kind == "command_stdout" || kind == "command_stderr") return ".txt";
  if (kind == "reviewable_diff") return ".diff";
  return ".log";
}

// `internal` is set in each successful result; `project` stays empty when the slug is missing or
// blank.
struct OutputRefPaths {
  fs::path internal;
  std::optional<fs::path> project;
};

// Derives both locations from the request alone, so a write and a later read agree without a
// stored path. Session "s/1", id "out:2" and kind "reviewable_diff" with a slug give
// "s-1/outputs/out-2.diff" internally and "s-1/outputs/out-2.preview.diff" in the project.
Result<OutputRefPaths> output_ref_paths(const std::string& session_id,
                                        const std::optional<std::string>& project_slug,
                                        const CodeModeOutputRefContentRefInput& ref) {
  // Blank ids must be refused before code_file_name sees them, since it would turn them into the
  // fallback name and calls without an id would share one file.
  const std::string session(trim(session_id));
  if (session.empty()) return fail("code session id is required");
  const std::string id(trim(ref.id));
  if (id.empty()) return fail("code output ref id is required");
  const std::string session_name = code_file_name(session, "code-session");
  const std::string ref_name = code_file_name(id, "output-ref");
  const std::string extension = output_ref_extension(ref.kind);
  OutputRefPaths paths;
  paths.internal = storage_plane::data_dir() / "runtime" / "code-session-output-refs" / "sessions" /
                   session_name / "outputs" / (ref_name + extension);
  if (auto slug = non_blank(project_slug)) {
    paths.project = project_folder(*slug) / "CodeSessions" / session_name / "outputs" /
                    (ref_name + ".preview" + extension);
  }
  return paths;
}

Result<std::optional<std::string>> read_text_if_present(const fs::path& path) {
  return storage::read_file_if_exists(path);
}

}  // namespace

// For example, " ab/é_1. " is trimmed, mapped to "ab--_1-" and cut to "ab--_1", while "../.."
// becomes "-----" and so gives the fallback. A name made from the id holds no dot or separator, so
// joined to a folder it stays a single component below it.
std::string code_file_name(std::string_view id, std::string_view fallback) {
  id = trim(id);
  std::string out;
  // Each character read takes at least one byte and yields exactly one, so the input length is
  // enough room.
  out.reserve(id.size());
  // One "-" for each character that is not kept, however many bytes it takes.
  for (std::size_t at = 0; at < id.size();) {
    // This call moves `at` past the character it reads, which is why the loop header has no step.
    const char32_t c = next_utf8_scalar(id, at);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  // Dashes that the id itself had at its ends go too: "-a-" gives "a".
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::string(fallback);
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Rewrites the files from input.lines on each call and appends nothing, so the caller passes all
// the lines the ledger should hold. A failure part way returns the error and leaves the files
// already written in place.
Result<CodeSessionJsonlProjection> code_mode_write_session_jsonl_projection(
    const CodeModeWriteSessionJsonlProjectionInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("code_mode.write_session_jsonl_projection"));
  const std::string session(trim(input.session_id));
  if (session.empty()) return fail("code session id is required");
  // Required even without a slug, although the id is used in the manifest alone; the project
  // folder is found by the slug.
  const std::string project(trim(input.project_id));
  if (project.empty()) return fail("code project id is required");
  const std::string name = code_file_name(session, "code-session");
  std::string text;
  for (const auto& line : input.lines) {
    // JSON escapes line breaks inside strings, so a value written in the default style stays on
    // one line and the file has as many lines as line_count reports. No values give an empty file
    // and a count of 0.
    text += json::write(line);
    text += '\n';
  }
  CodeSessionJsonlProjection projection;
  const fs::path ledger = storage_plane::data_dir() / "runtime" / "code-session-ledgers" /
                          "sessions" / (name + ".jsonl");
  NUVRA_TRY(write_text(ledger, text, "code session ledger"));
  projection.ledger_path = ledger.string();
  projection.line_count = input.lines.size();
  // Without a usable slug the internal ledger is the whole result, and the project ledger and
  // manifest paths stay empty.
  if (auto slug = non_blank(input.project_slug)) {
    const fs::path folder = project_folder(*slug) / "CodeSessions" / name;
    NUVRA_TRY(write_text(folder / "session.jsonl", text, "code session ledger"));
    // "ledger" is a bare file name because the manifest lies in the same folder as the ledger it
    // describes.
    bj::object manifest{{"schemaVersion", 1},
                        {"kind", "code_session_jsonl_projection"},
                        {"sessionId", session},
                        {"projectId", project},
                        {"projectSlug", *slug},
                        {"title", input.title ? *input.title : std::string("Code session")},
                        {"ledger", "session.jsonl"},
                        {"lineCount", input.lines.size()},
                        {"redaction", bj::object{{"rawAdapterPayloadIncluded", false},
                                                 {"artifactBytesIncluded", false},
                                                 {"secretsIncluded", false}}}};
    const std::string manifest_text =
        json::write(bj::value(std::move(manifest)), json::Style::kPretty);
    // Written after the ledger, so a manifest from this call never names a ledger that failed to
    // be written.
    NUVRA_TRY(write_text(folder / "session.nuvra.json", manifest_text, "code session manifest"));
    projection.project_ledger_path = (folder / "session.jsonl").string();
    projection.manifest_path = (folder / "session.nuvra.json").string();
  }
  return projection;
}

// Stores the same content internally and, with a slug, in the project folder. The result carries
// paths and sizes but leaves `content` unset, as the caller already has it.
Result<CodeOutputRefContent> code_mode_write_output_ref_content(
    const CodeModeWriteOutputRefContentInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("code_mode.write_output_ref_content"));
  NUVRA_TRY_LET(OutputRefPaths paths,
                output_ref_paths(input.session_id, input.project_slug, input.output_ref));
  NUVRA_TRY(write_text(paths.internal, input.content, "code mode output ref"));
  if (paths.project)
    NUVRA_TRY(write_text(*paths.project, input.content, "code mode project output ref"));
  CodeOutputRefContent out;
  // The id goes back as it was given; the trimmed and mapped form is used for the file names
  // alone.
  out.output_ref_id = input.output_ref.id;
  out.internal_path = paths.internal.string();
  if (paths.project) out.project_visible_path = paths.project->string();
  // Both sizes are measured on the content itself, not taken from the numbers in the incoming
  // reference.
  out.byte_length = input.content.size();
  out.line_count = count_text_lines(input.content);
  return out;
}

// Rebuilds the paths from the same inputs as the write, so session id, reference id, kind and slug
// must match those used then.
Result<CodeOutputRefContent> code_mode_read_output_ref_content(
    const CodeModeReadOutputRefContentInput& input) {
  NUVRA_TRY_LET(OutputRefPaths paths,
                output_ref_paths(input.session_id, input.project_slug, input.output_ref));
  fs::path from = paths.internal;
  std::error_code ec;
  // The project copy is a fallback for a missing internal file. A failed existence check counts as
  // missing, because exists then returns false.
  if (!fs::exists(paths.internal, ec) && paths.project) from = *paths.project;
  auto text = read_text_if_present(from);
  if (!text)
    return fail("read code mode output ref failed({}): {}", from.string(), text.error().text());
  // The outer result tells a read error and the inner optional an absent file; both end as errors
  // here, so success always carries content.
  if (!*text) {
    return fail("read code mode output ref failed({}): No such file or directory", from.string());
  }
  CodeOutputRefContent out;
  out.output_ref_id = input.output_ref.id;
  // This names the internal location even when the text came from the project copy.
  out.internal_path = paths.internal.string();
  if (paths.project) out.project_visible_path = paths.project->string();
  // The sizes must be taken before the text is moved into the result below.
  out.byte_length = (*text)->size();
  out.line_count = count_text_lines(**text);
  out.content = std::move(**text);
  return out;
}

// An unknown session is a success with an empty optional, so callers can tell it from a failed
// lookup.
Result<std::optional<CodeSessionTimeline>> get_code_session_timeline(std::string_view session_id) {
  NUVRA_TRY_LET(auto session, store::get_code_session(trim(session_id)));
  if (!session) return std::optional<CodeSessionTimeline>();
  store::CodeSessionEventListQuery query;
  // Uses the id of the stored record rather than the argument, which may carry spaces around it.
  query.session_id = session->id;
  query.limit = 500;
  NUVRA_TRY_LET(auto events, store::list_code_session_events(query));
  return std::optional<CodeSessionTimeline>(
      CodeSessionTimeline{std::move(*session), std::move(events)});
}

// Stops at the first registration that fails and returns its error. The string given to json_arg
// is the key under which the argument arrives.
Status register_code_session_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(table, "code_mode_upsert_session", upsert_session,
                                     json_arg<UpsertCodeSessionInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "code_mode_append_session_events",
                                     append_session_events,
                                     json_arg<AppendCodeSessionEventsInput>("input")));
  // The lambda owns the decoded string while the function, which takes a view, runs.
  NUVRA_TRY(invoke::add_sync_command(
      table, "code_mode_get_session_timeline",
      [](std::string session_id) { return get_code_session_timeline(session_id); },
      json_arg<std::string>("sessionId")));
  NUVRA_TRY(invoke::add_sync_command(table, "code_mode_list_sessions", list_sessions,
                                     json_arg<std::optional<CodeSessionListQuery>>("query")));
  NUVRA_TRY(invoke::add_sync_command(table, "code_mode_list_session_events", list_session_events,
                                     json_arg<CodeSessionEventListQuery>("query")));
  NUVRA_TRY(invoke::add_sync_command(table, "code_mode_write_session_jsonl_projection",
                                     code_mode_write_session_jsonl_projection,
                                     json_arg<CodeModeWriteSessionJsonlProjectionInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "code_mode_write_output_ref_content",
                                     code_mode_write_output_ref_content,
                                     json_arg<CodeModeWriteOutputRefContentInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(table, "code_mode_read_output_ref_content",
                                     code_mode_read_output_ref_content,
                                     json_arg<CodeModeReadOutputRefContentInput>("input")));
  return ok();
}

}  // namespace nuvra::commands::code_mode
