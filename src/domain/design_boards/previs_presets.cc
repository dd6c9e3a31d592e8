// Presets in their fixed check order; names are counted in Unicode scalar values.
#include "domain/design_boards/previs_presets.h"
#include "domain/design_boards/board_json_access.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <boost/json.hpp>

#include "domain/design_boards/board_store.h"
#include "domain/design_boards/previs_scene_check.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_members.h"
#include "utils/json_reader.h"
#include "utils/ordered_json.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

using json_access::at;
using json_access::is_text;

namespace {

// Turns a scene into a named preset file and back. Saving checks the name and the scene, collects
// the scene's asset references, takes the library lock, copies the assets in and writes the record
// last, so a preset file never appears before its assets. Reading goes through read_previs_preset,
// which derives the schema version and the dependencies again from the scene and compares them
// with the record; updating, preparing, listing and asset lookup all rest on it. An update holds
// the lock from its read to its write, while plain readers take no lock and depend on files being
// replaced whole.
bool version_is_three(const bj::value& scene) {
  const auto& v = at(scene, "version");
  return (v.is_int64() && v.as_int64() == 3) || (v.is_uint64() && v.as_uint64() == 3);
}

// Upper-case hex digits are refused, so one ID has one spelling and one file name. As only hex
// digits and dashes pass, an ID cannot bring a slash or a dot into a path built from it. The
// version and variant digits are not looked at.
bool is_canonical_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// An allow-list, not a list of required keys: an absent key passes, an extra one or a value that
// is not an object fails.
Status only_keys(const bj::value& v, std::initializer_list<std::string_view> keys) {
  const auto* o = v.if_object();
  if (o == nullptr) return fail("Unsupported previs preset fields");
  for (const auto& m : *o) {
    if (std::find(keys.begin(), keys.end(), m.key()) == keys.end()) {
      return fail("Unsupported previs preset fields");
    }
  }
  return ok();
}

// Each version other than 1 gets the larger limit. On reading this runs before the version itself
// is checked; validate_previs_preset then refuses one that does not fit the scene.
std::size_t limit_of(std::uint32_t schema_version) {
  return schema_version == 1 ? kPresetV1ByteLimit : kPresetByteLimit;
}

// The closing newline is part of the text that write_previs_preset measures, so it counts towards
// the byte limit.
std::string preset_text(const PrevisPreset& record) {
  return to_json_text(record, json::Style::kPretty) + "\n";
}

}  // namespace

// Scene versions 1 and 2 both give schema version 1, and with it the 64000-byte limit; a version 3
// scene gives 2.
std::uint32_t preset_schema_version(const bj::value& scene) {
  return version_is_three(scene) ? 2 : 1;
}

OrderedJson previs_preset_answer(const PrevisPreset& preset) {
  OrderedJson out = to_ordered_json(preset);
  // Only an empty list is left out of the file, and it is the last key.
  if (bj::object* o = out.if_object(); o && !o->contains("dependencies")) {
    o->emplace("dependencies", bj::array());
  }
  return out;
}

OrderedJson previs_preset_list_answer(const PrevisPresetList& list) {
  bj::array presets;
  for (const PrevisPreset& preset : list.presets) presets.push_back(previs_preset_answer(preset));
  return OrderedJson(
      bj::object{{"presets", std::move(presets)}, {"unreadableCount", list.unreadable_count}});
}

fs::path previs_preset_library_dir() {
  return storage_plane::work_root() / "Presets" / "ShotPrevis";
}

// The folder is made first because the lock file lives inside it. Callers keep the returned lock
// in a local variable until their write is done.
Result<storage::FileLock> lock_previs_preset_library(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return storage::wait_lock_file(folder / ".library.lock");
}

// Length is measured after trimming, in scalars and not bytes: 120 letters of two bytes each pass
// although they take 240 bytes.
Result<std::string> normalize_previs_preset_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  const std::size_t chars = char_count(trimmed);
  bool control = false;
  for (std::size_t i = 0; i < trimmed.size();) {
    // The call moves i past the scalar it returns, so the loop has no step of its own. Testing
    // scalars matters for the range 0x7F to 0x9F: U+00C5 is stored as C3 85, and a test on single
    // bytes would take its 85 for a control character.
    const char32_t c = next_utf8_scalar(trimmed, i);
    control = control || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
  if (chars < 1 || chars > 120 || control) return fail("Invalid previs preset name");
  return std::string(trimmed);
}

Result<fs::path> previs_preset_file_path(const fs::path& folder, std::string_view id) {
  if (!is_canonical_uuid(id)) return fail("Invalid previs preset ID");
  return folder / (std::string(id) + ".json");
}

// The general scene check comes first, then the rules for presets alone. Version 3 scenes only
// have their environment kind checked here; earlier versions go through the allow-lists below,
// level by level.
Status validate_preset_scene(const bj::value& scene) {
  NUVRA_TRY(validate_scene(scene));
  if (version_is_three(scene)) {
    if (is_text(at(at(scene, "environment"), "kind"), "spatial")) {
      return fail("Project spatial Scene cannot be saved as a portable previs preset");
    }
    return ok();
  }
  NUVRA_TRY(only_keys(
      scene, {"version", "revision", "aspectRatio", "subject", "blocks", "camera", "motion"}));
  NUVRA_TRY(only_keys(at(scene, "subject"), {"shape", "pose", "position", "yaw", "scale"}));
  NUVRA_TRY(only_keys(at(scene, "camera"), {"position", "target", "fov"}));
  const auto* blocks = at(scene, "blocks").if_array();
  if (blocks == nullptr) return fail("Invalid previs blocks");
  for (const auto& block : *blocks) NUVRA_TRY(only_keys(block, {"position", "size"}));
  const auto* motion = at(scene, "motion").if_array();
  if (motion == nullptr) return fail("Invalid previs motion");
  const auto& version = at(scene, "version");
  const bool v1 = (version.is_int64() && version.as_int64() == 1) ||
                  (version.is_uint64() && version.as_uint64() == 1);
  for (const auto& step : *motion) {
    const auto& kind = at(step, "kind");
    if (!step.is_object() || !kind.is_string()) return fail("Invalid previs motion");
    const std::string_view k = kind.as_string();
    // In a version 1 scene no step may carry a magnitude, whatever its kind: "orbit" with a
    // magnitude fails there but passes in version 2, where it reaches the last branch and may have
    // a direction too.
    if (v1 || k == "fixed" || k.starts_with("legacy-")) {
      NUVRA_TRY(only_keys(step, {"kind", "seconds"}));
    } else if (k == "push-in" || k == "pull-out") {
      NUVRA_TRY(only_keys(step, {"kind", "seconds", "magnitude"}));
    } else {
      NUVRA_TRY(only_keys(step, {"kind", "seconds", "magnitude", "direction"}));
    }
  }
  return ok();
}

// Without an expected ID the comparison with the file name is skipped; all other checks still run.
Status validate_previs_preset(const PrevisPreset& r, std::optional<std::string_view> expected_id) {
  if (expected_id && r.id != *expected_id) return fail("Invalid previs preset manifest");
  if (!is_canonical_uuid(r.id)) return fail("Invalid previs preset manifest");
  // The schema version must be the one the scene gives, so a version 2 scene filed under schema
  // version 2 is refused. Revisions start at 1, so 0 marks a bad record.
  if (r.schema_version != preset_schema_version(r.scene) || r.revision == 0) {
    return fail("Invalid previs preset manifest");
  }
  NUVRA_TRY_LET(std::string name, normalize_previs_preset_name(r.name));
  // A stored name must already be in its normalized form: "Wide " in a file is an error and is not
  // trimmed on reading.
  if (name != r.name) return fail("Invalid previs preset manifest");
  if (!parse_rfc3339(r.created_at) || !parse_rfc3339(r.updated_at)) {
    return fail("Invalid previs preset manifest");
  }
  NUVRA_TRY(validate_preset_scene(r.scene));
  NUVRA_TRY_LET(auto dependencies, collect_previs_asset_refs(r.scene));
  // The lists are compared as vectors, so the same references in another order fail as well.
  if (dependencies != r.dependencies) return fail("Invalid previs preset dependencies");
  return ok();
}

Status check_scene_reference_texts(const PrevisPreset& record, std::string_view text) {
  if (!json::names_a_key_twice(text)) return ok();
  const std::optional<std::string_view> scene = json::member_text(text, "scene");
  // The references collected here are dropped; only a failure to collect them matters.
  if (scene) NUVRA_TRY(collect_previs_asset_refs(record.scene, *scene));
  return ok();
}

Result<PrevisPreset> read_previs_preset(const fs::path& folder, std::string_view id) {
  NUVRA_TRY_LET(fs::path path, previs_preset_file_path(folder, id));
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused below as not a regular file, as is
  // a directory. The size is tested before any content is loaded.
  if (::lstat(path.c_str(), &st) != 0) return fail("Previs preset unavailable");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kPresetByteLimit) {
    return fail("Invalid previs preset file");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return fail("Cannot read previs preset");
  // The file may have grown since lstat, so the bytes actually read are measured again.
  if (bytes.size() > kPresetByteLimit) return fail("Invalid previs preset file");
  auto record = from_json_text<PrevisPreset>(bytes);
  if (!record) return fail("Invalid previs preset manifest");
  // The version is known only after parsing, hence this second limit: 64001 bytes pass the general
  // limit of 1048576 but fail here for schema version 1.
  if (bytes.size() > limit_of(record->schema_version)) return fail("Invalid previs preset file");
  NUVRA_TRY(validate_previs_preset(*record, id));
  NUVRA_TRY(check_scene_reference_texts(*record, bytes));
  return std::move(*record);
}

// Size and ID are checked before anything is written. Both callers hold the library lock here.
Status write_previs_preset(const fs::path& folder, const PrevisPreset& record) {
  const std::string text = preset_text(record);
  if (text.size() > limit_of(record.schema_version)) return fail("Invalid previs preset file");
  NUVRA_TRY_LET(fs::path target, previs_preset_file_path(folder, record.id));
  // The temporary file sits in the target's own folder, so the rename stays within one directory.
  // Its name does not end in ".json", so a leftover one is passed over by the listing.
  const fs::path temporary = folder / (".tmp" + new_uuid_v4());
  storage::AtomicWriteStep step{};
  auto written = storage::write_file_atomic_stepwise(temporary, target, text, step);
  // Only a failure in the commit step gets the prefix; errors from earlier steps are returned as
  // they are.
  if (!written && step == storage::AtomicWriteStep::kCommit) {
    return fail("failed to persist temporary file: " + written.error().text());
  }
  return written;
}

Status transfer_previs_assets(const fs::path& source, const fs::path& destination,
                              const std::vector<PrevisAssetRef>& refs) {
  for (const auto& ref : refs) {
    NUVRA_TRY(verify_scene_asset_digest(ref));
    NUVRA_TRY_LET(fs::path path, resolve_previs_asset_path(source, ref, false));
    NUVRA_TRY_LET(LoadedPrevisAsset loaded, load_previs_asset_bytes(path, ref.kind));
    // The bytes hashed are the same bytes stored below, so a source file that changes after
    // loading cannot put other content under this digest.
    if (sha256_hex_of_bytes(loaded.bytes) != ref.digest)
      return fail("Previs asset digest mismatch");
    NUVRA_TRY(store_previs_asset_file(destination, ref, loaded.bytes));
  }
  return ok();
}

Result<PrevisPresetList> list_previs_presets() {
  const fs::path folder = previs_preset_library_dir();
  PrevisPresetList out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A library that does not exist yet is an empty list, and the folder is not created.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    const std::string stem = p.stem().string();
    // A stem that is not UTF-8 is counted as unreadable without being opened.
    auto record = is_valid_utf8(stem) ? read_previs_preset(folder, stem)
                                      : Result<PrevisPreset>(fail("not text"));
    if (!record) {
      ++out.unreadable_count;
      continue;
    }
    out.presets.push_back(std::move(*record));
  }
  // A directory iterator that fails to advance becomes the end iterator, so the loop stops and the
  // error is caught here.
  if (ec) return fail(ec.message());
  // Newest first; equal times fall back to the ID, so the result does not depend on directory
  // order.
  std::stable_sort(out.presets.begin(), out.presets.end(), [](const auto& a, const auto& b) {
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id < b.id;
  });
  return out;
}

Result<PrevisPreset> save_previs_preset(std::string_view name, bj::value scene,
                                        const std::optional<std::string>& project_id) {
  NUVRA_TRY(storage::guard_read_only_write("previs_preset.save"));
  std::optional<fs::path> project_root;
  if (project_id) NUVRA_TRY_ASSIGN(project_root, resolve_design_board_project_root(*project_id));
  NUVRA_TRY_LET(std::string normalized, normalize_previs_preset_name(name));
  NUVRA_TRY(validate_preset_scene(scene));
  NUVRA_TRY_LET(auto dependencies, collect_previs_asset_refs(scene));
  // Without a project there is no folder to copy assets from, so only a scene with no references
  // can be saved this way.
  if (!project_root && !dependencies.empty()) return fail("Previs preset source project required");
  // The stored scene starts its own count: a scene handed in at revision 7 is kept as 1.
  if (auto* o = scene.if_object()) (*o)["revision"] = 1;
  const fs::path folder = previs_preset_library_dir();
  NUVRA_TRY_LET(storage::FileLock lock, lock_previs_preset_library(folder));
  // If a copy fails no record is written, though assets already copied stay in the library.
  if (project_root) NUVRA_TRY(transfer_previs_assets(*project_root, folder, dependencies));
  PrevisPreset record;
  // Must run before the scene is moved into the record further down.
  record.schema_version = preset_schema_version(scene);
  record.id = new_uuid_v4();
  record.name = std::move(normalized);
  record.revision = 1;
  record.created_at = format_rfc3339(now());
  record.updated_at = record.created_at;
  record.archived = false;
  record.scene = std::move(scene);
  record.dependencies = std::move(dependencies);
  NUVRA_TRY(write_previs_preset(folder, record));
  return record;
}

Result<PrevisPreset> update_previs_preset(std::string_view id, std::uint32_t expected_revision,
                                          std::string_view name, bool archived) {
  NUVRA_TRY(storage::guard_read_only_write("previs_preset.update"));
  NUVRA_TRY_LET(std::string normalized, normalize_previs_preset_name(name));
  const fs::path folder = previs_preset_library_dir();
  // The path is dropped; the call refuses a bad ID before the lock creates the folder.
  NUVRA_TRY(previs_preset_file_path(folder, id));
  NUVRA_TRY_LET(storage::FileLock lock, lock_previs_preset_library(folder));
  NUVRA_TRY_LET(PrevisPreset record, read_previs_preset(folder, id));
  // Of two callers that both expect revision 1, the first to get the lock writes 2 and the second
  // reads 2 and fails here. Reading before taking the lock would let both succeed and lose one
  // change.
  if (record.revision != expected_revision) {
    return fail("Previs preset changed; refresh the library and retry");
  }
  // One more step would wrap to 0, which validate_previs_preset refuses, leaving the preset
  // unreadable.
  if (record.revision == UINT32_MAX) return fail("Previs preset revision limit");
  ++record.revision;
  record.name = std::move(normalized);
  record.archived = archived;
  record.updated_at = format_rfc3339(now());
  NUVRA_TRY(write_previs_preset(folder, record));
  return record;
}

// Needs write access because it copies the preset's assets into the project. The scene is returned
// only once every copy has succeeded.
Result<bj::value> prepare_previs_preset(std::string_view project_id, std::string_view preset_id) {
  NUVRA_TRY(storage::guard_read_only_write("previs_preset.prepare"));
  NUVRA_TRY_LET(fs::path root, resolve_design_board_project_root(project_id));
  const fs::path folder = previs_preset_library_dir();
  NUVRA_TRY_LET(PrevisPreset record, read_previs_preset(folder, preset_id));
  if (record.archived) return fail("Previs preset is archived");
  NUVRA_TRY(transfer_previs_assets(folder, root, record.dependencies));
  return std::move(record.scene);
}

Result<PrevisAssetPayload> resolve_previs_preset_asset(std::string_view preset_id,
                                                       const PrevisAssetRef& ref) {
  const fs::path folder = previs_preset_library_dir();
  NUVRA_TRY_LET(PrevisPreset record, read_previs_preset(folder, preset_id));
  // Only a reference listed by this preset is served, even if the library holds the asset for
  // another one.
  if (std::find(record.dependencies.begin(), record.dependencies.end(), ref) ==
      record.dependencies.end()) {
    return fail("Previs preset asset not listed");
  }
  return read_previs_asset_payload(folder, ref);
}

}  // namespace nuvra::domain::design_boards
