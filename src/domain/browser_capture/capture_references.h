// Single captured pictures kept as image references of a project: the picture file under
// References/Images, one image_references row, and its row in the capture picture index.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/browser_capture/capture_uploads.h"
#include "domain/browser_capture/image_references.h"
#include "domain/image_materials/material_set_records.h"

namespace nuvra::domain::browser_capture {

using image_materials::ImageMaterialCaptureSource;
ImageCaptureResult<ImageMaterialCaptureSource> normalize_capture_source(
    ImageMaterialCaptureSource source);

// The project a picture goes to: a blank id is the local workspace's default project; any
// other id must name a live project.
ImageCaptureResult<std::string> resolve_capture_project(std::string_view project_id);

// A captured picture's file: a plain file (no folder, no link) of at most 20 MiB in PNG, JPEG
// or WebP whose dimensions read.
ImageCaptureResult<StoredUpload> load_capture_picture(const std::filesystem::path& picture);

// store_reference_image over a picture already read with load_capture_picture.
ImageCaptureResult<StoredReference> store_reference_image(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& root,
    const std::filesystem::path& picture, const StoredUpload* loaded, std::string_view note,
    const ImageMaterialCaptureSource& source, std::string_view now);

struct CapturedReference {
  std::string reference_id;
  bool already_saved = false;  // the picture was a reference of the project before
  bool replayed = false;
};
// One capture into the reference library, once per operation id: a repeat of the same picture
// in the same project answers the first save; with `take_over` an earlier capture row of the
// operation (a material picture being adopted) becomes the reference's.
ImageCaptureResult<CapturedReference> save_capture_to_reference_library(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& root,
    std::string_view operation_id, std::string_view note, const ImageMaterialCaptureSource& source,
    const std::filesystem::path& picture, bool take_over);
// The same on the project's own folder and a connection of its own.
ImageCaptureResult<CapturedReference> capture_reference_image(
    std::string_view project_id, std::string_view operation_id, std::string_view note,
    const ImageMaterialCaptureSource& source, const std::filesystem::path& picture);

// "网页收集" alone or followed by a whole number up to 2^32 - 1 (spaces and "+" allowed).
bool is_web_capture_set_title(std::string_view title);
// Projects whose live material sets still own browser captures.
Result<std::vector<std::string>> list_projects_with_material_captures(storage::Connection& db);
// Moves each of the project's web-capture sets that holds nothing but captured pictures into
// the reference library and removes the set; the number of sets removed.
Result<std::uint32_t> adopt_web_capture_material_sets(storage::Connection& db,
                                                      std::string_view project_id,
                                                      const std::filesystem::path& root);

}  // namespace nuvra::domain::browser_capture
