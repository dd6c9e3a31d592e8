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
ImageCaptureResult<CapturedReference> capture_reference_image(
    std::string_view project_id, std::string_view operation_id, std::string_view note,
    const ImageMaterialCaptureSource& source, const std::filesystem::path& picture);

}  // namespace nuvra::domain::browser_capture
