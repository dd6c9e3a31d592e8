#include "commands/quick_entry/capture_note.h"

#include <boost/json.hpp>

#include "domain/notes/notes_store.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::quick_entry {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxRequestIdBytes = 128;
constexpr std::size_t kMaxTextChars = 4000;
constexpr std::size_t kMaxTitleChars = 72;

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string quick_note_id(std::string_view client_request_id) {
  return "note-quick-" + sha256_hex_of_bytes(trim(client_request_id)).substr(0, 32);
}

std::string quick_note_title(std::string_view text) {
  std::string_view line;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view candidate = trim(text.substr(start, end - start));
    if (!candidate.empty()) {
      line = candidate;
      break;
    }
    start = end + 1;
  }
  std::string_view rest = line;
  std::size_t skip = 0;
  while (skip < rest.size() &&
         (rest[skip] == '#' || rest[skip] == '>' || is_blank_char(rest[skip]))) {
    ++skip;
  }
  rest.remove_prefix(skip);
  // Trimming above leaves Unicode blanks other than ASCII; they count as blank here too.
  rest = trim_start(rest);
  for (std::string_view marker : {"- [ ] ", "- [x] ", "- ", "* "}) {
    if (rest.starts_with(marker)) {
      rest.remove_prefix(marker.size());
      break;
    }
  }
  rest = trim(rest);
  std::string_view source = rest.empty() ? line : rest;
  if (char_count(source) > kMaxTitleChars) {
    return std::string(truncate_chars(source, kMaxTitleChars - 1)) + "...";
  }
  return std::string(source);
}

Result<QuickEntryCaptureNoteResult> capture_quick_note(const QuickEntryCaptureNoteInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("quick_entry.capture_note"));
  const std::string_view request_id = trim(input.client_request_id);
  if (request_id.empty() || request_id.size() > kMaxRequestIdBytes) {
    return fail("quick_entry_note_invalid_input");
  }
  const std::string text(trim(input.text));
  if (text.empty()) return fail("quick_entry_note_empty");
  if (char_count(text) > kMaxTextChars) return fail("quick_entry_note_too_long");

  domain::notes::NuvraNoteUpsertInput note;
  note.id = quick_note_id(request_id);
  note.title = quick_note_title(text);
  note.body = text + "\n";
  note.source_kind = "manual";
  note.metadata_json = bj::object{{"source", "quick_capture"}, {"nuvra", {{"autoTitle", true}}}};
  NUVRA_TRY_LET(domain::notes::NoteOnce once, domain::notes::write_note_once(note));
  return QuickEntryCaptureNoteResult{
      .note_id = once.note.id, .title = once.note.title, .replayed = !once.written};
}

}  // namespace nuvra::commands::quick_entry
