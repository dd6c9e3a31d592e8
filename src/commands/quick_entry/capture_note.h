// A line typed into the quick-entry surface made into a titled note, once per client request
// id: a retry finds the note the first request wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::quick_entry {

struct QuickEntryCaptureNoteInput {
  std::string text;
  std::string client_request_id;
};
NUVRA_RECORD(QuickEntryCaptureNoteInput, "QuickEntryCaptureNoteInput", field("text", &T::text),
             field("clientRequestId", &T::client_request_id), deny_unknown_fields())

// "note-quick-" and 32 hex digits of the SHA-256 of the trimmed id.
std::string quick_note_id(std::string_view client_request_id);
// The first line with text, without heading or quote marks and one list marker; 72 characters
// at most ("..." after 71).
std::string quick_note_title(std::string_view text);

struct QuickEntryCaptureNoteResult {
  std::string note_id;
  std::string title;
  bool replayed = false;
};
NUVRA_RECORD(QuickEntryCaptureNoteResult, "QuickEntryCaptureNoteResult",
             field("noteId", &T::note_id), field("title", &T::title),
             field("replayed", &T::replayed))

// The read and the write share one write lock, so of two concurrent first requests only one
// writes and the other answers "replayed": true.
Result<QuickEntryCaptureNoteResult> capture_quick_note(const QuickEntryCaptureNoteInput& input);

}  // namespace nuvra::commands::quick_entry
