// A picture handed over as a data URL (pasted, dropped, a canvas export), checked and staged as
// an image file of its own below the chat attachments; the answer names the file and its size
// and dimensions, never the picture's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat_attachments {

inline constexpr std::size_t kMaxStagedImageBytes = 33'554'432;
inline constexpr std::uint64_t kMaxStagedImagePixels = 36'000'000;

struct ImageStageDataUrlAttachmentInput {
  std::string data_url;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::string> source;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> turn_id;
};
NUVRA_RECORD(ImageStageDataUrlAttachmentInput, "ImageStageDataUrlAttachmentInput",
             field("dataUrl", &T::data_url), field("name", &T::name),
             field("mimeType", &T::mime_type), field("source", &T::source),
             field("sessionId", &T::session_id), field("runId", &T::run_id),
             field("turnId", &T::turn_id))

// What a staged picture's answer leaves out.
struct ImageRedactionReport {
  bool raw_image_bytes_included = false;
  bool exif_included = false;
  bool full_processing_log_included = false;
  std::string public_result = "artifact_refs_and_detection_summary_only";
};
NUVRA_RECORD(ImageRedactionReport, "ImageRedactionReport",
             field("rawImageBytesIncluded", &T::raw_image_bytes_included),
             field("exifIncluded", &T::exif_included),
             field("fullProcessingLogIncluded", &T::full_processing_log_included),
             field("publicResult", &T::public_result))

struct ImageStageDataUrlAttachmentResult {
  std::string status;
  std::string path;
  std::string file_url;
  std::string mime_type;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> evidence_refs;
  ImageRedactionReport redaction_report;
};
NUVRA_RECORD(ImageStageDataUrlAttachmentResult, "ImageStageDataUrlAttachmentResult",
             field("status", &T::status), field("path", &T::path), field("fileUrl", &T::file_url),
             field("mimeType", &T::mime_type), field("bytes", &T::bytes), field("width", &T::width),
             field("height", &T::height), field("evidenceRefs", &T::evidence_refs),
             field("redactionReport", &T::redaction_report))

// "jpg", "webp", "png", else "img".
std::string_view image_extension_for_mime(std::string_view mime);
// Trimmed; none when empty or holding a slash or backslash; else only ASCII letters, digits,
// "_" and "-" kept, at most 80 of them, none when nothing is kept.
std::optional<std::string> staging_path_segment(const std::optional<std::string>& text);
// The stem of the name's last path component up to its last ".", every character but ASCII
// letters, digits and "_" as "-", "-" trimmed, at most 80 characters; the staging id when
// nothing is left.
std::string staged_image_file_name(const std::optional<std::string>& name,
                                   std::string_view staging_id, std::string_view extension);
ImageRedactionReport image_redaction_report();

// The read-only guard first; "unsupported_image_format: ..." for anything that is no PNG, JPEG
// or WebP within the limits, "image_stage_failed: ..." when the file cannot be written. The
// file is written under a temporary name and renamed in, and a failed staging leaves no folder.
Result<ImageStageDataUrlAttachmentResult> stage_data_url_image_attachment(
    const ImageStageDataUrlAttachmentInput& input);

Status register_image_staging_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat_attachments
