// The previs preset library: named copies of previs scenes with the model and background files
// they use, one JSON file per preset under "<work root>/Presets/ShotPrevis". Writers take the
// library's ".library.lock"; a preset file is only ever replaced by a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/design_boards/previs_asset_store.h"
#include "storage/file_lock.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

inline constexpr std::size_t kPresetV1ByteLimit = 64000;
inline constexpr std::size_t kPresetByteLimit = 1024 * 1024;

struct PrevisPreset {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string name;
  std::uint32_t revision = 1;
  std::string created_at;
  std::string updated_at;
  bool archived = false;
  boost::json::value scene;
  std::vector<PrevisAssetRef> dependencies;
};
NUVRA_RECORD(PrevisPreset, "PrevisPreset", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("name", &T::name), field("revision", &T::revision),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at),
             field("archived", &T::archived), field("scene", &T::scene),
             field("dependencies", &T::dependencies).defaulted().omit_if_empty(),
             deny_unknown_fields())

struct PrevisPresetList {
  std::vector<PrevisPreset> presets;
  std::uint64_t unreadable_count = 0;
};
NUVRA_RECORD(PrevisPresetList, "PrevisPresetList", field("presets", &T::presets),
             field("unreadableCount", &T::unreadable_count))

// A preset, and a listing of them, as the commands answer: the record with every key, the
// empty list of dependencies too, which the preset file and a package manifest leave out.
OrderedJson previs_preset_answer(const PrevisPreset& preset);
OrderedJson previs_preset_list_answer(const PrevisPresetList& list);

std::filesystem::path previs_preset_library_dir();
Result<storage::FileLock> lock_previs_preset_library(const std::filesystem::path& folder);
Result<std::string> normalize_previs_preset_name(std::string_view name);
Result<std::filesystem::path> previs_preset_file_path(const std::filesystem::path& folder,
                                                      std::string_view id);
Result<PrevisPreset> read_previs_preset(const std::filesystem::path& folder, std::string_view id);
Status validate_previs_preset(const PrevisPreset& record,
                              std::optional<std::string_view> expected_id);
Status validate_preset_scene(const boost::json::value& scene);
// The scene's asset references read again from `text`, the preset's own text, when that names a
// key twice: the preset's scene is a free value, which kept only the last value of such a key.
Status check_scene_reference_texts(const PrevisPreset& record, std::string_view text);
Status write_previs_preset(const std::filesystem::path& folder, const PrevisPreset& record);
// In list order, each reference checked, its file read below `source` and checked against its
// digest, then stored below `destination`; the first error ends the walk, assets stored before
// it stay.
Status transfer_previs_assets(const std::filesystem::path& source,
                              const std::filesystem::path& destination,
                              const std::vector<PrevisAssetRef>& refs);
std::uint32_t preset_schema_version(const boost::json::value& scene);

Result<PrevisPresetList> list_previs_presets();
Result<PrevisPreset> save_previs_preset(std::string_view name, boost::json::value scene,
                                        const std::optional<std::string>& project_id);
Result<PrevisPreset> update_previs_preset(std::string_view id, std::uint32_t expected_revision,
                                          std::string_view name, bool archived);
Result<boost::json::value> prepare_previs_preset(std::string_view project_id,
                                                 std::string_view preset_id);
Result<PrevisAssetPayload> resolve_previs_preset_asset(std::string_view preset_id,
                                                       const PrevisAssetRef& ref);

}  // namespace nuvra::domain::design_boards
