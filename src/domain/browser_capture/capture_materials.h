// Captured pictures added to a project's image material sets: the target set is the one named,
// or the one that last took a capture while it has room, or a new one; each operation id adds
// one picture once and is answered from its receipt afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/browser_capture/capture_references.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::browser_capture {

struct ImageCaptureRequest {
  std::string operation_id;
  std::string upload_id;
  std::filesystem::path picture;  // the stored upload's file
  std::string purpose;
  std::string default_set_title;
  ImageMaterialCaptureSource source;
  std::optional<std::string> set_id;
};

struct MaterialCaptureResult {
  std::string operation_id;
  std::string set_id;
  std::string set_title;
  std::string reference_id;  // empty when the set writer named none
  bool replayed = false;
};

ImageCaptureResult<MaterialCaptureResult> capture_image_into_material_set(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    const ImageCaptureRequest& request);

// A title no live set of the project uses: the wanted title less a trailing " <number>", then
// that base alone or followed by " 2", " 3", ...
ImageCaptureResult<std::string> choose_capture_set_title(storage::Connection& db,
                                                         std::string_view project_id,
                                                         std::string_view wanted);

}  // namespace nuvra::domain::browser_capture
