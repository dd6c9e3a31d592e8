// Captures with pictures saved into notes: each picture becomes an attachment file of the note
// and the Markdown links point at it; the note itself goes through the note capture store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite/nuvra_note_capture/note_capture_store.h"
#include "utils/error.h"

namespace nuvra::domain::browser_capture {

using storage::nuvra_note_capture::NoteCaptureRequest;
using storage::nuvra_note_capture::NoteCaptureResult;
using storage::nuvra_note_capture::NuvraNoteCaptureReceipt;

struct CaptureNotePicture {
  std::uint32_t index = 0;
  std::string upload_reference;
  std::filesystem::path path;  // the upload's image.bin
};

// `note.text` holds the Markdown as captured.
struct MarkdownNoteCapture {
  NoteCaptureRequest note;
  std::vector<CaptureNotePicture> pictures;
};
NoteCaptureResult<NuvraNoteCaptureReceipt> save_markdown_capture(
    const MarkdownNoteCapture& request);

struct ImageNoteCapture {
  NoteCaptureRequest note;  // its text is replaced by the picture's Markdown line
  std::string upload_reference;
  std::filesystem::path path;
  std::string file_name;
};
NoteCaptureResult<NuvraNoteCaptureReceipt> save_image_capture(const ImageNoteCapture& request);

std::string sanitize_attachment_file_name(std::string_view name);
std::string note_attachment_slug(std::string_view note_id);
// <project workspace>/Notes/Attachments/<slug>.
Result<std::filesystem::path> note_attachment_folder(std::string_view project_id,
                                                     std::string_view slug);

}  // namespace nuvra::domain::browser_capture
