// The saved previs poses: one JSON file per pose under "<work root>/Presets/ShotPrevisPoses",
// each checked by placing it on a one-actor probe scene.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::design_boards {

// A pose file holding a key the record does not have does not read.
struct PrevisSavedPose {
  std::uint32_t schema_version = 1;
  std::string id;
  std::string name;
  std::string created_at;
  boost::json::value pose;
};
NUVRA_RECORD(PrevisSavedPose, "PrevisSavedPose", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("name", &T::name), field("createdAt", &T::created_at),
             field("pose", &T::pose), deny_unknown_fields())

inline constexpr std::size_t kSavedPoseLimit = 500;

// The payload object unchanged, or "Invalid previs pose".
Result<boost::json::value> validate_previs_pose(const boost::json::value& value);
// Trimmed, 1 to 60 UTF-16 code units, no control character.
Result<std::string> validate_pose_name(std::string_view name);
Result<std::filesystem::path> previs_saved_pose_path(const std::filesystem::path& folder,
                                                     std::string_view id);
std::filesystem::path previs_saved_poses_dir();

Result<std::vector<PrevisSavedPose>> list_previs_saved_poses();
// The first "*.json" file of `folder`, in listing order, that reads as a saved pose in its
// place; files that do not read are passed over. None when none reads or the folder cannot
// be listed.
std::optional<PrevisSavedPose> find_first_previs_pose_file(const std::filesystem::path& folder);
Result<PrevisSavedPose> save_previs_saved_pose(std::string_view name,
                                               const boost::json::value& pose);
Result<bool> delete_previs_saved_pose(std::string_view id);

}  // namespace nuvra::domain::design_boards
