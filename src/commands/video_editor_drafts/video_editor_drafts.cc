// Draft files and their commands, and the runtime status command the editor asks first.
#include "commands/video_editor_drafts/video_editor_drafts.h"

#include <algorithm>
#include <system_error>

#include <boost/json.hpp>

#include "commands/video_editor_drafts/project_document_read.h"
#include "domain/video_runtime/runtime_health.h"
#include "invoke/handler_frame.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor_drafts {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kSuffix = ".json";

// Spelled out as ASCII ranges so that the answer does not depend on the locale. Dots, slashes and
// '%' are not kept, so an encoded id can neither leave the drafts folder nor be confused with an
// escape.
bool kept_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

// Returns -1 for anything that is not a hex digit. Small letters are accepted too, although the
// encoder writes capitals.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writing and removing both get their path here, so the same id always leads to the same file. An
// id that cannot be encoded is refused before any file is touched.
Result<fs::path> draft_path(std::string_view video_project_id) {
  auto stem = encode_draft_stem(video_project_id);
  if (!stem) return fail("video_editor_draft_id_invalid");
  return video_editor_drafts_dir() / (*stem + std::string(kSuffix));
}

}  // namespace

fs::path video_editor_drafts_dir() {
  return storage_plane::state_dir() / "video-editor" / "drafts";
}

// Percent-encodes each byte that is not kept: "a/b" becomes "a%2Fb" and a '%' becomes "%25", which
// keeps the name reversible. An empty id has no stem.
std::optional<std::string> encode_draft_stem(std::string_view id) {
  // The limit applies to the id before encoding; the stem can be up to three times as long.
  if (id.empty() || id.size() > kMaxVideoProjectIdBytes) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string stem;
  stem.reserve(id.size());
  for (char ch : id) {
    // Where char is signed, a byte above 0x7F would be negative and the shift below would give a
    // negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (kept_byte(c)) {
      stem.push_back(ch);
    } else {
      stem.push_back('%');
      stem.push_back(kHex[c >> 4]);
      stem.push_back(kHex[c & 0xF]);
    }
  }
  return stem;
}

// Reverses encode_draft_stem, but also takes names that it would not write, such as bytes left
// unescaped. A broken escape gives none.
std::optional<std::string> decode_draft_stem(std::string_view stem) {
  std::string id;
  id.reserve(stem.size());
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] != '%') {
      id.push_back(stem[i]);
      continue;
    }
    // An escape needs two more bytes: for "a%2" the '%' is at 1 and 1 + 2 reaches the size 3, so
    // it is refused, while "a%2F" has size 4 and passes.
    if (i + 2 >= stem.size()) return std::nullopt;
    const int hi = hex_value(stem[i + 1]);
    const int lo = hex_value(stem[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step then moves past the '%'.
    i += 2;
  }
  // Escapes can spell any byte, so "%FF" decodes to a byte that is not valid UTF-8 and the name is
  // dropped.
  if (!is_valid_utf8(id)) return std::nullopt;
  return id;
}

Result<std::vector<VideoEditorDraftEntry>> list_video_editor_drafts() {
  std::vector<VideoEditorDraftEntry> entries;
  const fs::path dir = video_editor_drafts_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The folder is created by the first write, so its absence means that there are no drafts yet
    // and is not an error.
    if (ec == std::errc::no_such_file_or_directory) return entries;
    return fail("video_editor_draft_list_failed: {}", ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("video_editor_draft_list_failed: {}", ec.message());
    const std::string name = it->path().filename().string();
    // The size test rules out a file named just ".json", which would leave an empty stem.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix) || !is_valid_utf8(name)) {
      continue;
    }
    auto id = decode_draft_stem(std::string_view(name).substr(0, name.size() - kSuffix.size()));
    if (!id) continue;
    // A draft is JSON text; a file that is not UTF-8 is no draft.
    auto text = storage::read_file_if_exists(it->path());
    // A file that cannot be read or has gone since it was listed is left out, so one bad file does
    // not hide the other drafts.
    if (!text || !*text || !is_valid_utf8(**text)) continue;
    entries.push_back({std::move(*id), std::move(**text)});
  }
  // Directory order is unspecified, so sorting by id gives the caller a stable list.
  std::ranges::sort(entries, {}, &VideoEditorDraftEntry::video_project_id);
  return entries;
}

Status write_video_editor_draft(std::string_view video_project_id, std::string_view draft) {
  // The size is checked before parsing, so an oversized draft is never parsed.
  if (draft.size() > kMaxDraftBytes) return fail("video_editor_draft_too_large");
  auto parsed = json::parse(draft);
  if (!parsed) return fail("video_editor_draft_invalid");
  const bj::object* object = parsed->if_object();
  // JSON that is not an object leaves this null and is reported as a project mismatch; only text
  // that does not parse is reported as invalid.
  const bj::value* project = object ? object->if_contains("projectId") : nullptr;
  if (project == nullptr || !project->is_string() || project->get_string() != video_project_id) {
    return fail("video_editor_draft_project_mismatch");
  }
  // The id's own limits are checked here, after the content. An empty id with an equally empty
  // "projectId" passes the comparison above and is refused at this point.
  NUVRA_TRY_LET(fs::path target, draft_path(video_project_id));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("video_editor_draft_write_failed: {}", ec.message());
  // The text is stored exactly as received; the parsed form serves only for the checks.
  if (Status written = storage::write_file_atomic(target, draft); !written) {
    return fail("video_editor_draft_write_failed: {}", written.error().text());
  }
  return ok();
}

// Removing a draft that does not exist succeeds, so the call can be repeated.
Status remove_video_editor_draft(std::string_view video_project_id) {
  NUVRA_TRY_LET(fs::path target, draft_path(video_project_id));
  std::error_code ec;
  fs::remove(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail("video_editor_draft_remove_failed: {}", ec.message());
  }
  return ok();
}

namespace {

// Registration stops at the first command that fails. The commands that change files call the
// read-only guard themselves, since the functions behind them do not, so a new writing command
// needs its own call.
Status register_video_editor_draft_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  NUVRA_TRY(add_blocking_command(table, "video_editor_get_runtime_status",
                                 "video_editor_get_runtime_status",
                                 [] { return domain::video_runtime::collect_video_runtime_health(); }));
  // Code components need no proxy: the manifest is not even opened.
  NUVRA_TRY(add_blocking_command(
      table, "video_editor_prepare_code_component_proxy",
      "video_editor_prepare_code_component_proxy",
      [](const std::string&) { return bj::value(nullptr); },
      json_arg<std::string>("manifestPath")));
  NUVRA_TRY(add_blocking_command(
      table, "video_editor_read_project_document", "video_project_read_with_previews",
      [](const std::string& project_id, const std::string& video_project_id) {
        return read_video_project_document_with_previews(project_id, video_project_id);
      },
      json_arg<std::string>("projectId"), json_arg<std::string>("videoProjectId")));
  NUVRA_TRY(add_blocking_command(table, "video_editor_list_drafts", "video_editor_list_drafts",
                                 [] { return list_video_editor_drafts(); }));
  NUVRA_TRY(add_blocking_command(
      table, "video_editor_write_draft", "video_editor_write_draft",
      [](std::string id, std::string draft) -> Status {
        // The guard runs before the draft is examined, so its refusal takes precedence over errors
        // in the draft.
        NUVRA_TRY(storage::guard_read_only_write("video.editor.draft.write"));
        return write_video_editor_draft(id, draft);
      },
      json_arg<std::string>("videoProjectId"), json_arg<std::string>("draft")));
  NUVRA_TRY(add_blocking_command(
      table, "video_editor_remove_draft", "video_editor_remove_draft",
      [](std::string id) -> Status {
        NUVRA_TRY(storage::guard_read_only_write("video.editor.draft.remove"));
        return remove_video_editor_draft(id);
      },
      json_arg<std::string>("videoProjectId")));
  return ok();
}

}  // namespace

// Only describes the family; no command is registered until register_commands is called with a
// table.
invoke::CommandFamily video_editor_draft_command_family() {
  return invoke::CommandFamily{
      .name = "video_editor_drafts",
      .register_commands = register_video_editor_draft_commands,
      .states = {},
  };
}

}  // namespace nuvra::commands::video_editor_drafts
