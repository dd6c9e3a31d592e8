// The note capture store: captured text (or Markdown with pictures) saved as a new note of a
// project or appended to one, with one receipt per operation id so that a repeated request
// answers the same receipt instead of writing a second note.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::storage::nuvra_note_capture {

struct NoteCaptureError {
  enum class Kind {
    kInvalid,
    kTextTooLarge,
    kImageUnsupported,
    kImageTooLarge,
    kSourceBlocked,
    kProjectInvalid,
    kNoteArchived,
    kNoteProjectMismatch,
    kOperationConflict,
    kStorage,
  };
  Kind kind = Kind::kStorage;
  std::string message;  // the fixed text of kInvalid, the cause of kStorage
};

template <typename T>
using NoteCaptureResult = std::expected<T, NoteCaptureError>;

struct NoteCaptureTarget {
  bool append = false;
  std::string title;    // mode "new"
  std::string note_id;  // mode "append"
};

struct NoteCaptureSource {
  std::string kind;  // "web" or "clipboard"
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::string captured_at;
};

struct NoteCaptureRequest {
  NoteCaptureTarget target;
  std::string operation_id;
  std::string project_id;
  std::string text;
  NoteCaptureSource source;
  std::vector<std::string> tags;
  std::optional<std::string> content_identity;
};

struct NuvraNoteCaptureReceipt {
  std::string operation_id;
  std::string note_id;
  std::string note_title;
  std::string project_id;
  std::string project_name;
  bool replayed = false;
};

std::string serialize_note_capture_receipt(const NuvraNoteCaptureReceipt& receipt);

// 1 to 100 bytes of ASCII letters, digits, "-" and "_".
bool is_capture_operation_id(std::string_view id);

// The request after its rules (trimmed ids, checked text and time, normalised source, tags).
NoteCaptureResult<NoteCaptureRequest> normalize_note_capture_request(NoteCaptureRequest request);
// Lowercase SHA-256 hex over the normalised request in its fixed member order.
std::string note_capture_request_digest(const NoteCaptureRequest& normalized);

NoteCaptureResult<NuvraNoteCaptureReceipt> save_note_capture(const NoteCaptureRequest& request);
// The stored receipt (replayed), none for a new operation id, or the conflict; writes nothing.
NoteCaptureResult<std::optional<NuvraNoteCaptureReceipt>> find_note_capture_receipt(
    const NoteCaptureRequest& request);
// The id of the note a save will write, after the project (and note) checks.
NoteCaptureResult<std::string> resolve_note_capture_target(const NoteCaptureRequest& request);
// One picture row of the capture index; an operation id already there stays as it is.
NoteCaptureResult<void> record_note_capture_image(const NuvraNoteCaptureReceipt& receipt,
                                                  std::string_view reference_id,
                                                  std::string_view image_sha256,
                                                  const std::optional<std::string>& source_host);

// Breaks every in-app note attachment address with a zero-width space after "nuvra".
std::string neutralize_note_addresses(std::string_view text);

}  // namespace nuvra::storage::nuvra_note_capture
