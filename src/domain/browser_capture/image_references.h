// A project's flat library of reference pictures: one image_references row and one file under
// References/Images per distinct picture content, listed and searched, marked used, deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/image_materials/material_set_records.h"
#include "utils/record.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::browser_capture {

struct ImageCaptureError {
  enum class Kind {
    kInvalid,
    kImageUnsupported,
    kImageTooLarge,
    kSourceBlocked,
    kProjectInvalid,
    kMaterialSetInvalid,
    kOperationConflict,
    kStorage,
  };
  Kind kind = Kind::kStorage;
  std::string message;
};
template <typename T>
using ImageCaptureResult = std::expected<T, ImageCaptureError>;

// The code the window is answered with: "bad_request", "image_unsupported", ...,
// "capture_storage_failed" (the message is not part of it).
std::string_view image_capture_error_code(const ImageCaptureError& error);

struct ImageReference {
  std::string id;
  std::string project_id;
  std::string path;  // empty from the store; the file's path once resolved
  bool available = false;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_size = 0;
  std::string note;
  std::string source_kind;
  std::optional<std::string> source_url;
  std::optional<std::string> source_title;
  std::optional<std::string> image_url;
  std::optional<std::string> source_host;
  std::vector<std::string> tags;
  std::string captured_at;
  std::string created_at;
  std::optional<std::string> first_used_at;
  std::string relative_path;  // kept in memory only
};
NUVRA_RECORD(ImageReference, "ImageReference", field("id", &T::id),
             field("projectId", &T::project_id), field("path", &T::path),
             field("available", &T::available), field("mimeType", &T::mime_type),
             field("width", &T::width), field("height", &T::height),
             field("byteSize", &T::byte_size), field("note", &T::note),
             field("sourceKind", &T::source_kind), field("sourceUrl", &T::source_url),
             field("sourceTitle", &T::source_title), field("imageUrl", &T::image_url),
             field("sourceHost", &T::source_host), field("tags", &T::tags),
             field("capturedAt", &T::captured_at), field("createdAt", &T::created_at),
             field("firstUsedAt", &T::first_used_at),
             field("relativePath", &T::relative_path).skip());

struct ImageReferencePage {
  std::vector<ImageReference> items;
  std::uint32_t total = 0;
};
NUVRA_RECORD(ImageReferencePage, "ImageReferencePage", field("items", &T::items),
             field("total", &T::total));

// Trimmed; "Visual reference" (the capture's placeholder) is no note; more than 2,000
// characters is "note is too long".
ImageCaptureResult<std::string> normalize_reference_note(std::string_view note);

// <root>/References/Images, made when missing; either level being a link or not a folder is
// "reference folder is not a plain directory".
Result<std::filesystem::path> ensure_reference_folder(const std::filesystem::path& root);

// The file of a stored "References/Images/<name>" path; none for anything else (another
// folder, a further separator, "..").
std::optional<std::filesystem::path> resolve_reference_file(const std::filesystem::path& root,
                                                            std::string_view relative_path);

// The existing tags as they are, then each new one not yet present while fewer than 20.
std::vector<std::string> merge_reference_tags(std::vector<std::string> existing,
                                              const std::vector<std::string>& added);

struct StoredReference {
  std::string reference_id;
  std::string sha256;
  std::optional<std::string> source_host;
  bool reused = false;
  std::optional<std::filesystem::path> created_file;  // the caller removes it when it fails later
};
// Inside the caller's open transaction: one row per content of a live project; the same
// content again only gains the new tags (and its file back when it went missing).
ImageCaptureResult<StoredReference> store_reference_image(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& root,
    const std::filesystem::path& picture, std::string_view note,
    const image_materials::ImageMaterialCaptureSource& source, std::string_view now);

// Live projects only; newest first, then by id; the limit kept within 1..200.
ImageCaptureResult<ImageReferencePage> list_image_references(
    storage::Connection& db, std::optional<std::string_view> project_id,
    std::optional<std::string_view> query, std::uint32_t limit, std::uint32_t offset);
ImageCaptureResult<std::optional<ImageReference>> get_image_reference(storage::Connection& db,
                                                                      std::string_view id);
// Fills `path` and `available`: the file is there, no folder or link, and inside the root.
void resolve_reference_availability(ImageReference& reference, const std::filesystem::path& root);
// The row first, then its file; an unknown id or a file already gone is no error.
ImageCaptureResult<void> delete_image_reference(storage::Connection& db,
                                                const std::filesystem::path& root,
                                                std::string_view id);
// Sets the first use once; an unknown id changes nothing.
ImageCaptureResult<void> mark_image_reference_used(storage::Connection& db, std::string_view id,
                                                   std::string_view now);

}  // namespace nuvra::domain::browser_capture
