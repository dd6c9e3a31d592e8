// Scene representation import.
#include "domain/design_boards/scene_representation_import.h"

#include <filesystem>

#include "domain/company/writable_project.h"
#include "domain/design_boards/previs_asset_store.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra::domain::design_boards {
namespace fs = std::filesystem;

// Storing the file is the last step, after the record has been validated, so a refused import
// never reaches the store.
Result<SceneRepresentationV1> import_scene_representation(
    const ImportSceneRepresentationInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("scene_asset.import"));
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  // Called only for its failure; the directory it yields is not kept.
  NUVRA_TRY(company::project_workspace_dir(c, input.project_id));
  if (input.kind != "panorama" && input.kind != "image") {
    return fail("Unsupported scene representation");
  }
  // Tests presence, not value, so a scale of 0 is refused as well.
  if (input.coordinate_frame || input.meters_per_unit) {
    return fail("Image cannot declare model coordinates or scale");
  }
  std::error_code ec;
  // Needs an existing path and resolves symbolic links; the error code overload reports a failure
  // here instead of throwing.
  const fs::path source = fs::canonical(fs::path(input.source_path), ec);
  if (ec || input.source_path.empty()) return fail("Scene source unavailable");
  NUVRA_TRY_LET(LoadedPrevisAsset loaded, load_previs_asset_bytes(source, "background"));
  const std::string digest = sha256_hex_of_bytes(loaded.bytes);
  SceneRepresentationV1 record;
  record.kind = input.kind;
  record.id = input.id;
  record.label = input.label;
  // The name comes from the hash of the loaded bytes, so equal content leads to the same path
  // whatever the source file was called.
  record.resource =
      PrevisAssetRef{digest, std::string(kPrevisAssetFolder) + digest + ".png", "background"};
  // Width and height are read from the bytes that will be stored, not taken from the caller.
  const auto size = image_codec::read_image_size(image_codec::byte_span(loaded.bytes),
                                                 image_codec::ImageFormat::kPng);
  if (!size) return fail("Scene PNG unavailable");
  record.width = size->width;
  record.height = size->height;
  // A flat image leaves the projection unset.
  if (input.kind == "panorama") record.projection = "equirectangular";
  NUVRA_TRY(validate_scene_representation(record));
  NUVRA_TRY_LET(fs::path root, company::check_writable_project(c, input.project_id));
  NUVRA_TRY(store_previs_asset_file(root, record.resource, loaded.bytes));
  return record;
}

}  // namespace nuvra::domain::design_boards
