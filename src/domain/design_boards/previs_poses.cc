// Saved previs poses: the probe scene check, the name and id rules, and the pose folder.
#include "domain/design_boards/previs_poses.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "domain/design_boards/previs_scene_check.h"
#include "domain/design_boards/scene_asset_files.h"
#include "domain/design_boards/store_paths.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Keeps each saved pose as one JSON file named after its id, and checks it by the same rules when
// it is written and when it is read. A pose is judged by placing it on an actor in a minimal scene
// and running the general scene check. Saving validates first, then writes a temporary file and
// renames it into place; listing, the first-file search and the limit check all go through
// `load_pose`, which skips files it cannot accept.
constexpr std::uintmax_t kPoseFileLimit = 65536;

// Everything apart from the pose is fixed and meant to pass, so a failed scene check points to the
// payload. If the scene rules change, this skeleton must follow, or every pose would be refused.
bj::value probe_scene(const bj::object& payload) {
  bj::object actor{{"id", "actor:pose"},
                   {"name", "pose"},
                   {"visible", true},
                   {"locked", false},
                   {"transform", bj::object{{"position", bj::array{0, 0, 0}},
                                            {"rotation", bj::array{0, 0, 0, 1}},
                                            {"scale", bj::array{1, 1, 1}}}},
                   {"modelId", "builtin:mannequin-male"},
                   {"profileVersion", 1},
                   {"modelDigest", "nuvra-mannequin-male-v1"}};
  // Members missing from the payload stay missing on the actor, so the scene check sees the
  // difference between absent and empty.
  for (const char* key : {"poseId", "boneOverrides", "handShapes"}) {
    if (const auto* v = payload.if_contains(key)) actor[key] = *v;
  }
  return bj::object{{"version", 3},
                    {"revision", 1},
                    {"aspectRatio", "16:9"},
                    {"actors", bj::array{std::move(actor)}},
                    {"props", bj::array()},
                    {"groups", bj::array()},
                    {"cameras", bj::array{bj::object{{"id", "camera:1"},
                                                     {"name", "camera"},
                                                     {"position", bj::array{0, 1.7, 5}},
                                                     {"target", bj::array{0, 0.9, 0}},
                                                     {"fov", 45}}}},
                    {"activeCameraId", "camera:1"},
                    {"timeline", bj::object{{"fps", 24},
                                            {"durationFrames", 24},
                                            {"tracks", bj::array()},
                                            {"cameraCuts", bj::array()}}}};
}

// Any fault gives `nullopt` without a reason, so one bad file costs only its own entry in a
// listing.
std::optional<PrevisSavedPose> load_pose(const fs::path& folder, const fs::path& path) {
  std::error_code ec;
  if (fs::file_size(path, ec) > kPoseFileLimit || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Checked again on the bytes actually read, since the file can grow after its size was taken.
  // Exactly 65536 bytes still pass.
  if (text.str().size() > kPoseFileLimit) return std::nullopt;
  auto record = from_json_text<PrevisSavedPose>(text.str());
  if (!record || record->schema_version != 1) return std::nullopt;
  // The id inside must lead back to this very file: `pose-a.json` holding the id `pose-b` is
  // skipped. A listed id can therefore be used to delete the file it came from.
  auto expected = previs_saved_pose_path(folder, record->id);
  if (!expected || *expected != path) return std::nullopt;
  if (!validate_pose_name(record->name) || !validate_previs_pose(record->pose)) {
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace

// `poseId` and `boneOverrides` are required and `handShapes` is optional. On success the value
// comes back unchanged.
Result<bj::value> validate_previs_pose(const bj::value& value) {
  const bj::object* o = value.if_object();
  if (o == nullptr || !o->contains("poseId") || !o->contains("boneOverrides")) {
    return fail("Invalid previs pose");
  }
  // `probe_scene` copies only the three known members, so any other would escape the scene check
  // and has to be refused here.
  for (const auto& m : *o) {
    if (m.key() != "poseId" && m.key() != "boneOverrides" && m.key() != "handShapes") {
      return fail("Invalid previs pose");
    }
  }
  if (!validate_scene(probe_scene(*o))) return fail("Invalid previs pose");
  return value;
}

// Returns the trimmed name. The length is counted in UTF-16 units, so a character outside the
// basic plane counts as two and 30 of them fill the limit of 60. Control characters inside the
// name, such as a tab, are refused.
Result<std::string> validate_pose_name(std::string_view name) {
  const std::string_view t = trim(name);
  const auto units = utf8_to_utf16(t);
  bool control = false;
  for (std::size_t i = 0; i < t.size() && !control;) {
    const char32_t c = next_utf8_scalar(t, i);
    control = c < 32 || (c >= 127 && c <= 159);
  }
  if (!units || units->empty() || units->size() > 60 || control) {
    return fail("\u59ff\u52bf\u540d\u79f0\u987b\u4e3a 1\u201360 \u4e2a\u5b57");
  }
  return std::string(t);
}

// Allows up to 59 letters, digits or hyphens after `pose-`. Separators and dots are excluded, so
// an id cannot lead out of the folder.
Result<fs::path> previs_saved_pose_path(const fs::path& folder, std::string_view id) {
  if (id.size() < 5 || id.size() > 64 || !id.starts_with("pose-")) {
    return fail("Invalid previs pose");
  }
  for (char c : id.substr(5)) {
    // The cast matters because `isalnum` is undefined for negative values, which a plain char can
    // hold.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
      return fail("Invalid previs pose");
  }
  return folder / (std::string(id) + ".json");
}

fs::path previs_saved_poses_dir() {
  return storage_plane::work_root() / "Presets" / "ShotPrevisPoses";
}

Result<std::vector<PrevisSavedPose>> list_previs_saved_poses() {
  const fs::path folder = previs_saved_poses_dir();
  std::vector<PrevisSavedPose> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing folder means that nothing was saved yet and gives an empty list; other errors are
  // reported.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return fail(ec.message());
  for (const auto& entry : it) {
    if (entry.path().extension() != ".json") continue;
    if (auto pose = load_pose(folder, entry.path())) out.push_back(std::move(*pose));
  }
  // Newest first, with the id breaking ties so that the result does not depend on directory order.
  // Sorting before the cut below means that the oldest entries are dropped.
  std::sort(out.begin(), out.end(), [](const PrevisSavedPose& a, const PrevisSavedPose& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id < b.id;
  });
  if (out.size() > kSavedPoseLimit) out.resize(kSavedPoseLimit);
  return out;
}

// Stops at the first acceptable file in directory order, which is unspecified, so it need not be
// the newest. A missing folder also gives `nullopt`.
std::optional<PrevisSavedPose> find_first_previs_pose_file(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it->path().extension() != ".json") continue;
    if (auto pose = load_pose(folder, it->path())) return pose;
  }
  return std::nullopt;
}

// Name and pose are validated before the folder is created, so refused input leaves nothing on
// disk.
Result<PrevisSavedPose> save_previs_saved_pose(std::string_view name, const bj::value& pose) {
  NUVRA_TRY(storage::guard_read_only_write("previs_pose.save"));
  PrevisSavedPose record;
  record.id = "pose-" + new_uuid_v4();
  NUVRA_TRY_LET(record.name, validate_pose_name(name));
  record.created_at = now_rfc3339();
  NUVRA_TRY_LET(record.pose, validate_previs_pose(pose));
  const fs::path folder = previs_saved_poses_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  NUVRA_TRY_LET(auto listed, list_previs_saved_poses());
  // The list is already cut to the limit, so a full store shows up as equality. Files that
  // `load_pose` skips do not count.
  if (listed.size() >= kSavedPoseLimit) {
    return fail(
        "\u6211\u7684\u59ff\u52bf\u6700\u591a\u4fdd\u5b58 500 "
        "\u4e2a\uff1b\u5148\u5220\u6389\u4e00\u4e9b");
  }
  NUVRA_TRY_LET(std::string suffix, random_name_suffix());
  // Lies in the target folder, so the rename stays within one file system.
  const fs::path temporary = folder / (".tmp" + suffix);
  NUVRA_TRY_LET(fs::path target, previs_saved_pose_path(folder, record.id));
  // Flushed before the rename, so a crash never publishes a short pose file.
  if (auto written = write_new_scene_file(temporary, to_json_text(record, json::Style::kPretty));
      !written) {
    // Cleanup uses its own error code, so a failed removal cannot replace the cause that is
    // reported.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(written.error());
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    const std::string cause = ec.message();
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail("failed to persist temporary file: " + cause);
  }
  return record;
}

Result<bool> delete_previs_saved_pose(std::string_view id) {
  NUVRA_TRY(storage::guard_read_only_write("previs_pose.delete"));
  NUVRA_TRY_LET(fs::path path, previs_saved_pose_path(previs_saved_poses_dir(), id));
  std::error_code ec;
  // Yields false without an error when the file does not exist, so deleting twice is not a
  // failure.
  const bool removed = fs::remove(path, ec);
  if (ec) return fail(ec.message());
  return removed;
}

}  // namespace nuvra::domain::design_boards
