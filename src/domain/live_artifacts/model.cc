// Vocabularies, identifiers, row mapping and the atomic file operations of artifact folders.
#include "domain/live_artifacts/model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

#include <boost/json.hpp>

#include "storage/atomic_file.h"
#include "storage/row_table.h"
#include "storage/sqlite.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::live_artifacts {
namespace {

namespace fs = std::filesystem;

// Holds the accepted words for artifact fields and the shared helpers for identifiers, database
// rows and files in artifact folders. Text from callers passes through the parsers, which return a
// trimmed, accepted value or an error that quotes the input. The row functions share one column
// table, so selecting, inserting, binding and reading agree with each other. File reads build up
// in layers, from bytes to checked UTF-8 to parsed JSON, and a failure in a lower layer is passed
// up unchanged.
constexpr std::array<std::string_view, 7> kKinds = {
    "live_dashboard",        "live_document",    "live_table",          "live_media_board",
    "live_workflow_console", "interactive_tool", "live_agent_workspace"};
// The stated array size must match the number of words. A spare slot would hold an empty
// string_view, and parse_in would then accept blank text as a valid value.
constexpr std::array<std::string_view, 5> kStatuses = {"creating", "ready", "failed", "stale",
                                                       "archived"};
constexpr std::array<std::string_view, 6> kRefreshStatuses = {"idle",   "running",   "succeeded",
                                                              "failed", "cancelled", "blocked"};
constexpr std::array<std::string_view, 8> kSourceTypes = {
    "local_file",    "connection_route",       "capability_run", "workflow_run",
    "project_state", "media_asset_collection", "manual_input",   "scheduled_refresh"};
constexpr std::array<std::string_view, 10> kDocumentFormats = {
    "html_template_v1", "html_deck_v1",       "interactive_html_v1",
    "react_sandbox_v1", "nuvra_tool_ui_v1",   "workflow_console_v1",
    "markdown",         "office_document_v1", "office_workbook_v1",
    "calendar_file"};

// Trims first, then compares exactly and with case: " ready " gives "ready", but "Ready" is
// refused. The message is put directly before the text, so it must end with its own space.
template <std::size_t N>
Result<std::string> parse_in(std::string_view text, const std::array<std::string_view, N>& list,
                             std::string_view message) {
  std::string_view t = trim(text);
  if (std::find(list.begin(), list.end(), t) != list.end()) return std::string(t);
  return fail("{}{}", message, t);
}

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The table is built on first use and kept for the whole run; C++ makes this initialisation of a
// local static thread-safe. A new record member that is to be stored needs an entry here.
const storage::RowTable<LiveArtifactRecord>& rows() {
  static const storage::RowTable<LiveArtifactRecord> table(
      "live_artifacts",
      {
          storage::column<&LiveArtifactRecord::artifact_id>("artifact_id"),
          storage::column<&LiveArtifactRecord::schema_version>("schema_version"),
          storage::column<&LiveArtifactRecord::workspace_id>("workspace_id"),
          storage::column<&LiveArtifactRecord::project_id>("project_id"),
          storage::column<&LiveArtifactRecord::session_id>("session_id"),
          storage::column<&LiveArtifactRecord::run_id>("run_id"),
          storage::column<&LiveArtifactRecord::turn_id>("turn_id"),
          storage::column<&LiveArtifactRecord::kind>("kind"),
          storage::column<&LiveArtifactRecord::title>("title"),
          storage::column<&LiveArtifactRecord::status>("status"),
          storage::column<&LiveArtifactRecord::refresh_status>("refresh_status"),
          storage::column<&LiveArtifactRecord::preview_path>("preview_path"),
          storage::column<&LiveArtifactRecord::manifest_path>("manifest_path"),
          storage::column<&LiveArtifactRecord::manifest_summary_json>("manifest_summary_json"),
          storage::column<&LiveArtifactRecord::origin_device_id>("origin_device_id"),
          storage::column<&LiveArtifactRecord::origin_device_label>("origin_device_label"),
          storage::column<&LiveArtifactRecord::created_at>("created_at"),
          storage::column<&LiveArtifactRecord::updated_at>("updated_at"),
          storage::column<&LiveArtifactRecord::last_refreshed_at>("last_refreshed_at"),
          storage::column<&LiveArtifactRecord::archived_at>("archived_at"),
      });
  return table;
}

}  // namespace

Result<std::string> parse_live_artifact_kind(std::string_view text) {
  return parse_in(text, kKinds, "Unsupported live artifact kind: ");
}
Result<std::string> parse_live_artifact_status(std::string_view text) {
  return parse_in(text, kStatuses, "Unsupported live artifact status: ");
}
Result<std::string> parse_live_artifact_refresh_status(std::string_view text) {
  return parse_in(text, kRefreshStatuses, "Unsupported live artifact refresh status: ");
}
Result<std::string> parse_live_artifact_source_type(std::string_view text) {
  return parse_in(text, kSourceTypes, "Unsupported live artifact source type: ");
}
// Unlike the other vocabularies, absent or blank text is not an error here but selects
// html_template_v1. Any other unknown word still fails.
Result<std::string> parse_live_artifact_document_format(std::optional<std::string_view> text) {
  if (!text || is_blank(*text)) return std::string("html_template_v1");
  return parse_in(*text, kDocumentFormats, "Unsupported live artifact document format: ");
}

// Makes an id usable as a single folder name and returns it trimmed, so callers must go on with
// the returned value and not their input. " a " gives "a", while "a/b" fails.
Result<std::string> validate_artifact_identifier(std::string_view value, std::string_view field) {
  std::string_view t = trim(value);
  if (t.empty()) return fail("{} cannot be empty", field);
  // Measured after trimming: 128 bytes pass and 129 fail.
  if (t.size() > 128) return fail("{} is too long", field);
  // Both names pass the character test below but mean the folder itself or its parent, so they
  // need a check of their own. "..." remains an ordinary name.
  const bool dots_only = t == "." || t == "..";
  // Spelled-out ASCII ranges keep the result independent of the locale, and the bytes of non-ASCII
  // letters are refused.
  const bool bad = std::any_of(t.begin(), t.end(), [](char c) {
    return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_');
  });
  if (bad || dots_only) return fail("{} contains unsupported path characters", field);
  return std::string(t);
}

std::string live_artifact_timestamp(Timestamp t) { return format_rfc3339(t); }

std::string_view live_artifact_select_list() {
  // Static because the function returns a view; a view of a local string would dangle once the
  // function returned.
  static const std::string list = rows().select_list();
  return list;
}

Result<LiveArtifactRecord> map_live_artifact_row(const storage::Statement& statement) {
  return rows().read_named(statement);
}

std::string live_artifact_insert_sql(std::string_view tail) { return rows().insert_sql(tail); }

Status bind_live_artifact_row(storage::Statement& statement, const LiveArtifactRecord& record) {
  return rows().bind(statement, record);
}

Status write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, and then there is no folder to create. Folders made here
  // stay behind if the write itself fails.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("create parent dir {} failed: {}", parent.string(), ec.message());
  }
  return storage::write_file_atomic(path, bytes);
}

std::string live_artifact_json_text(const boost::json::value& value) { return json::write(value); }

std::string live_artifact_pretty_json(const boost::json::value& value) {
  return json::write(value, json::Style::kPretty);
}

Status write_live_artifact_json(const fs::path& path, const boost::json::value& value) {
  std::string text = live_artifact_pretty_json(value);
  // The writer's text has no final line break, so files written here end with one while
  // live_artifact_pretty_json alone does not.
  text.push_back('\n');
  return write_file_atomically(path, text);
}

Result<std::string> read_live_artifact_bytes(const fs::path& path) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes)
    return fail("read live artifact file {} failed: {}", path.string(), bytes.error().text());
  // The storage call reports a missing file as an empty optional. It becomes an ordinary error
  // with the system's "no such file" text, so callers have one kind of failure to handle.
  if (!*bytes)
    return fail("read live artifact file {} failed: {}", path.string(), errno_text(ENOENT));
  // The first star opens the Result and the second the optional; the move hands the bytes over
  // without copying them.
  return std::move(**bytes);
}

// stat follows symbolic links, so a dangling link gives false, as does a path whose parent folder
// may not be searched. A directory gives true: this does not test for a regular file.
bool path_inspectable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_live_artifact_text_file(const fs::path& path) {
  NUVRA_TRY_LET(std::string text, read_live_artifact_bytes(path));
  // Checked before the text is handed on, so that callers, the JSON reader among them, do not
  // receive broken byte sequences.
  if (!is_valid_utf8(text)) {
    return fail("read live artifact file {} failed: stream did not contain valid UTF-8",
                path.string());
  }
  return text;
}

Result<boost::json::value> read_live_artifact_json_file(const fs::path& path) {
  NUVRA_TRY_LET(std::string text, read_live_artifact_text_file(path));
  auto parsed = json::parse(text);
  if (!parsed) return fail("parse live artifact file {} failed: {}", path.string(), parsed.error());
  return std::move(*parsed);
}

// The folder is derived from the manifest path, not stored: "/w/a/manifest.json" gives "/w/a". A
// bare "manifest.json" has no parent and is refused, as an empty path would point at the working
// directory.
Result<fs::path> live_artifact_dir(const LiveArtifactRecord& record) {
  if (!record.manifest_path) return fail("live artifact manifest path is missing");
  fs::path parent = fs::path(*record.manifest_path).parent_path();
  if (parent.empty()) return fail("live artifact manifest path is invalid");
  return parent;
}

// Derives the folder just as live_artifact_dir does; only the error for an empty parent is worded
// differently, so a change to one rule belongs in both.
Result<fs::path> live_artifact_folder_of_manifest(const LiveArtifactRecord& record) {
  if (!record.manifest_path) return fail("live artifact manifest path is missing");
  fs::path parent = fs::path(*record.manifest_path).parent_path();
  if (parent.empty()) return fail("live artifact manifest has no parent directory");
  return parent;
}

// Adds up file lengths through all levels: 10 bytes here and 5 in a subfolder give 15. A
// directory's own size is not added, and one entry that cannot be read fails the whole scan
// instead of giving a total that is too low.
Result<std::uint64_t> directory_size_bytes(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return fail("scan directory size {} failed: {}", path.string(), ec.message());
  std::uint64_t total = 0;
  // Compares with the room that is left, because total + n could wrap around. With 3 left below
  // the maximum, adding 5 gives the maximum.
  auto add = [&total](std::uint64_t n) {
    total = n > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + n;
  };
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("scan directory entry {} failed: {}", path.string(), ec.message());
    struct stat st {};
    // lstat does not follow links, so a link counts with its own small size, and a link to a
    // parent folder cannot send the recursion round in circles.
    if (::lstat(it->path().c_str(), &st) != 0) {
      return fail("scan directory entry {} failed: {}", it->path().string(), errno_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      NUVRA_TRY_LET(std::uint64_t inner, directory_size_bytes(it->path()));
      add(inner);
    } else {
      add(static_cast<std::uint64_t>(st.st_size));
    }
  }
  // An iterator that fails to advance becomes the end iterator, which leaves the loop as if the
  // listing were complete. This check keeps a partial total from being returned.
  if (ec) return fail("scan directory entry {} failed: {}", path.string(), ec.message());
  return total;
}

// Any value that is not an object gives an empty list. Sorting makes the result independent of the
// order in which the keys were inserted.
std::vector<std::string> sorted_object_keys(const boost::json::value& value) {
  std::vector<std::string> keys;
  if (const auto* o = value.if_object()) {
    for (const auto& kv : *o) keys.emplace_back(kv.key());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace nuvra::domain::live_artifacts
