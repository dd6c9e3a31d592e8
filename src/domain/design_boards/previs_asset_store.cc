// Previs asset files: reference checks, folder-by-folder resolution, verified reads and the
// write through a flushed temporary file that never leaves a partial file under an asset name.
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/store_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include <boost/json.hpp>

#include "domain/design_boards/board_store.h"
#include "domain/design_boards/previs_preset_packages.h"
#include "platform/file_handle.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/json_members.h"
#include "utils/logging.h"
#include "utils/record_reread.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "nuvra::storage::sqlite::design_boards::previs_assets";

// SHA-256 is 32 bytes, so 64 hex digits. Upper case is refused so that one content has one
// spelling, and with it one file name.
bool is_lower_hex_digest(std::string_view d) {
  return d.size() == 64 && std::all_of(d.begin(), d.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string errno_text(int err) { return std::strerror(err); }

// A valid stored file of this digest.
bool holds_asset(const fs::path& target, const PrevisAssetRef& ref) {
  // False covers a missing file, a link, one that is too large or unreadable, one that fails
  // inspection and one with another hash. The caller has to tell these apart itself where it
  // matters.
  auto loaded = load_previs_asset_bytes(target, ref.kind);
  return loaded && sha256_hex_of_bytes(loaded->bytes) == ref.digest;
}

// Reads one reference out of a scene. A value that does not form a reference gives the caller's
// message, while one that does but has a wrong digest, path or kind gives the message of the shape
// check.
Result<PrevisAssetRef> read_ref(const bj::value& v, std::optional<std::string_view> text,
                                std::string_view message) {
  auto ref = from_json_value_or_doubled_text<PrevisAssetRef>(v, text);
  if (!ref) return fail(std::string(message));
  NUVRA_TRY(verify_scene_asset_digest(*ref));
  return std::move(*ref);
}

}  // namespace

Result<std::string> previs_asset_extension(std::string_view kind) {
  if (kind == "model") return std::string("glb");
  if (kind == "background") return std::string("png");
  return fail("Unsupported previs asset kind");
}

// The path has to equal the fixed folder, the digest and the kind's extension: a "model" with
// digest D is accepted as "Design/Previs/Assets/D.glb" and nothing else. No other folder or ".."
// can therefore appear in it, which the joining of root and relative path below relies on.
Status verify_scene_asset_digest(const PrevisAssetRef& ref) {
  NUVRA_TRY_LET(std::string extension, previs_asset_extension(ref.kind));
  if (!is_lower_hex_digest(ref.digest) ||
      ref.relative_path != std::string(kPrevisAssetFolder) + ref.digest + "." + extension) {
    return fail("Invalid previs asset reference");
  }
  return ok();
}

Result<fs::path> resolve_design_board_project_root(std::string_view project_id) {
  NUVRA_TRY_LET(std::string checked, check_design_board_project(project_id));
  NUVRA_TRY_LET(DesignBoardProject project, resolve_design_board_project(checked));
  return project.workspace_root;
}

// Turns a reference into a path whose folder is proven to lie inside the root once links are
// resolved. With create the folders are made on the way; without it nothing on disk changes and a
// missing folder is an error. The last component is not examined, so callers have to handle a
// target that is absent, a link or a directory.
Result<fs::path> resolve_previs_asset_path(const fs::path& root, const PrevisAssetRef& ref,
                                           bool create) {
  NUVRA_TRY(verify_scene_asset_digest(ref));
  const fs::path target = root / ref.relative_path;
  const fs::path parent = target.parent_path();
  if (parent.empty()) return fail("Invalid previs asset path");
  std::error_code ec;
  if (create) {
    // The root has to exist before it can be made canonical on the next step.
    fs::create_directories(root, ec);
    if (ec) return fail(ec.message());
  }
  // Both sides of the comparison are canonical, so a root that is itself reached through a link
  // still matches its own folders.
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("Previs asset root unavailable");
  if (create) {
    // Each folder is made and checked on its own, so a link planted on the way is caught
    // before anything is created behind it.
    fs::path current = root;
    for (const auto& part : fs::path(ref.relative_path).parent_path()) {
      current /= part;
      fs::create_directory(current, ec);
      // A folder that is already there is fine, including one another writer made a moment ago.
      // The checks after it decide whether it may be used.
      if (ec && ec != std::errc::file_exists) return fail(ec.message());
      const fs::path resolved = fs::canonical(current, ec);
      if (ec) return fail("Previs asset directory unavailable");
      if (!path_inside(canonical_root, resolved)) return fail("Previs asset symlink escape");
    }
  }
  // For a read this is the one containment check. After a create it repeats the check on the
  // finished folder.
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return fail("Previs asset directory unavailable");
  if (!path_inside(canonical_root, canonical_parent)) return fail("Previs asset symlink escape");
  return target;
}

// Reads and inspects a file but does not compare its hash, which is left to the callers. Any kind
// other than "model" is inspected as a PNG, so the kind should have passed the reference check
// before.
Result<LoadedPrevisAsset> load_previs_asset_bytes(const fs::path& path, std::string_view kind) {
  struct stat st {};
  // lstat looks at the entry itself, so a link fails the regular-file test. The size test here
  // refuses a large file before any of it is read.
  if (::lstat(path.c_str(), &st) != 0) return fail("Previs asset unavailable");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kPrevisAssetByteLimit) {
    return fail("Previs asset exceeds 20 MiB or is not a file");
  }
  // The entry can change between the lstat and the open. O_NOFOLLOW makes the open fail if a link
  // has taken its place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("Cannot read previs asset");
  platform::FileHandle file(fd);
  // One byte more than the limit is requested, 20,971,521 instead of 20,971,520. A file that grew
  // since the lstat then shows up as too long instead of being cut to a size that passes.
  auto bytes = file.read_all(kPrevisAssetByteLimit + 1);
  if (!bytes) return fail("Cannot read previs asset");
  if (bytes->size() > kPrevisAssetByteLimit) return fail("Previs asset exceeds 20 MiB");
  auto limits =
      kind == "model" ? inspect_glb_model(*bytes) : inspect_previs_background_image(*bytes);
  if (!limits) return fail(limits.error());
  return LoadedPrevisAsset{std::move(*bytes), *limits};
}

// Checks bytes in memory against their reference: shape, size, hash, then content, so the parsers
// run on bytes that match the digest. Empty input is refused with the size message.
Result<PrevisAssetLimits> verify_previs_asset_bytes(const PrevisAssetRef& ref,
                                                    std::string_view bytes) {
  NUVRA_TRY(verify_scene_asset_digest(ref));
  if (bytes.empty() || bytes.size() > kPrevisAssetByteLimit) {
    return fail("Previs package asset exceeds 20 MiB");
  }
  if (sha256_hex_of_bytes(bytes) != ref.digest) return fail("Previs asset digest mismatch");
  return ref.kind == "model" ? inspect_glb_model(bytes) : inspect_previs_background_image(bytes);
}

Result<std::string> read_stored_previs_asset(const fs::path& root, const PrevisAssetRef& ref) {
  // Reading passes false, so looking for an asset does not create the project's folders.
  NUVRA_TRY_LET(fs::path path, resolve_previs_asset_path(root, ref, false));
  NUVRA_TRY_LET(LoadedPrevisAsset loaded, load_previs_asset_bytes(path, ref.kind));
  NUVRA_TRY(verify_previs_asset_bytes(ref, loaded.bytes));
  // The move is needed because a member of a local is not moved implicitly, and the copy could be
  // 20 MiB.
  return std::move(loaded.bytes);
}

Status store_previs_asset_file(const fs::path& root, const PrevisAssetRef& ref,
                               std::string_view bytes) {
  // The hash is compared before the path is resolved, since resolving creates folders. The content
  // is not inspected here; store_verified_previs_asset does that first.
  if (sha256_hex_of_bytes(bytes) != ref.digest) return fail("Previs asset digest mismatch");
  NUVRA_TRY_LET(fs::path target, resolve_previs_asset_path(root, ref, true));
  struct stat st {};
  bool damaged = false;
  // With lstat a dangling link counts as present too and is refused below, not written over.
  if (::lstat(target.c_str(), &st) == 0) {
    // A good file is kept untouched, so storing the same asset again writes nothing. Directories
    // and links are left alone with an error, and what remains is treated as damaged and replaced.
    if (holds_asset(target, ref)) return ok();
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail("Previs asset path is not a file");
    log::log(log::Level::kWarn, kLogTarget, "[PrevisAsset] replacing damaged asset {}", ref.digest);
    damaged = true;
  }
  const fs::path folder = target.parent_path();
  if (folder.empty()) return fail("Previs asset parent missing");
  fs::path temporary;
  platform::FileHandle file;
  // The temporary file lies in the target's folder, so the later rename stays within one file
  // system. O_EXCL refuses a name that exists, in which case a new suffix is drawn; any other
  // error ends the attempt.
  for (;;) {
    NUVRA_TRY_LET(std::string suffix, random_name_suffix());
    temporary = folder / (".tmp" + suffix);
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      file = platform::FileHandle(fd);
      break;
    }
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  std::error_code ignored;
  if (auto w = file.write_all(bytes); !w) {
    fs::remove(temporary, ignored);
    return fail(w.error().display());
  }
  // The flush comes before the rename, so the asset name is not given to data that is still
  // waiting to be written. Each failure from here on removes the temporary file.
  if (auto f = file.flush(); !f) {
    fs::remove(temporary, ignored);
    return fail(f.error().display());
  }
  // A damaged file has to be overwritten, and fs::rename replaces an existing target in one step,
  // so readers see either the old file or the complete new one. The other branch expects a free
  // name and handles the case that it was taken meanwhile.
  if (damaged) {
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) {
      fs::remove(temporary, ignored);
      return fail("failed to persist temporary file: " + ec.message());
    }
    return ok();
  }
  if (auto moved = platform::rename_write_through(temporary, target); !moved) {
    fs::remove(temporary, ignored);
    // A writer racing with the same content got there first: what it stored is this asset.
    if (holds_asset(target, ref)) return ok();
    return fail("failed to persist temporary file: " + moved.error().display());
  }
  return ok();
}

Status store_verified_previs_asset(const fs::path& root, const PrevisAssetRef& ref,
                                   std::string_view bytes) {
  // Verification comes first, so bytes that fail any check create neither folder nor file.
  NUVRA_TRY(verify_previs_asset_bytes(ref, bytes));
  return store_previs_asset_file(root, ref, bytes);
}

// Loads the asset, compares its hash and returns it as text. Base64 takes four characters for
// three bytes, so an asset at the 20 MiB limit becomes about 28 million characters.
Result<PrevisAssetPayload> read_previs_asset_payload(const fs::path& root,
                                                     const PrevisAssetRef& ref) {
  NUVRA_TRY(verify_scene_asset_digest(ref));
  NUVRA_TRY_LET(fs::path path, resolve_previs_asset_path(root, ref, false));
  NUVRA_TRY_LET(LoadedPrevisAsset loaded, load_previs_asset_bytes(path, ref.kind));
  if (sha256_hex_of_bytes(loaded.bytes) != ref.digest) return fail("Previs asset digest mismatch");
  return PrevisAssetPayload{base64_encode(loaded.bytes),
                            ref.kind == "model" ? "model/gltf-binary" : "image/png"};
}

namespace {

// Gathers references from three places with different rules. A prop without an assetRef is
// skipped, but a background without one is an error. An environment is skipped if it has a "kind"
// and otherwise has to carry a reference. A scene that is not an object gives an empty list, and
// the first bad reference ends the whole collection.
Result<std::vector<PrevisAssetRef>> collect_refs(const bj::value& scene,
                                                 std::optional<std::string_view> scene_text) {
  std::vector<PrevisAssetRef> refs;
  const auto* doc = scene.if_object();
  if (doc == nullptr) return refs;
  if (const auto* props = doc->if_contains("props"); props && props->is_array()) {
    const std::optional<std::string_view> props_text = json::member_text_at(scene_text, {"props"});
    // The loop goes by index because the same position is looked up in the parsed array and in the
    // source text.
    for (std::size_t i = 0; i < props->as_array().size(); ++i) {
      const auto* p = props->as_array()[i].if_object();
      const auto* asset = p ? p->if_contains("assetRef") : nullptr;
      if (asset == nullptr) continue;
      const std::optional<std::string_view> asset_text =
          json::member_text_at(json::element_text_at(props_text, i), {"assetRef"});
      NUVRA_TRY_LET(auto ref, read_ref(*asset, asset_text, "Invalid previs asset reference"));
      refs.push_back(std::move(ref));
    }
  }
  // A missing assetRef becomes JSON null, which goes through read_ref like any other value, so the
  // error names the background or the environment.
  auto asset_of = [](const bj::value& v) {
    const auto* o = v.if_object();
    const auto* a = o ? o->if_contains("assetRef") : nullptr;
    return a ? *a : bj::value(nullptr);
  };
  if (const auto* background = doc->if_contains("background")) {
    NUVRA_TRY_LET(auto ref, read_ref(asset_of(*background),
                                     json::member_text_at(scene_text, {"background", "assetRef"}),
                                     "Invalid previs background reference"));
    refs.push_back(std::move(ref));
  }
  if (const auto* environment = doc->if_contains("environment")) {
    const auto* e = environment->if_object();
    // A null or non-object environment also takes this branch and is read as a reference, not
    // passed over.
    if (e == nullptr || !e->contains("kind")) {
      NUVRA_TRY_LET(auto ref,
                    read_ref(asset_of(*environment),
                             json::member_text_at(scene_text, {"environment", "assetRef"}),
                             "Invalid previs environment reference"));
      refs.push_back(std::move(ref));
    }
  }
  // unique drops neighbours that are equal, so the sort has to come first. Path order brings
  // repeats together because the path is fixed by digest and kind: props A, B, A become A, B.
  std::stable_sort(refs.begin(), refs.end(),
                   [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

}  // namespace

Result<std::vector<PrevisAssetRef>> collect_previs_asset_refs(const bj::value& scene) {
  // Without the source text, references are read from the parsed values alone.
  return collect_refs(scene, std::nullopt);
}

Result<std::vector<PrevisAssetRef>> collect_previs_asset_refs(const bj::value& scene,
                                                              std::string_view scene_text) {
  return collect_refs(scene, scene_text);
}

// Hands the export two functions that capture nothing, so the reader can outlive this call.
// Loading goes through read_stored_previs_asset, so each asset is resolved under the given folder
// and its hash compared again when it is packed.
shared_helpers::PrevisAssetReader previs_asset_reader() {
  return {
      .entry_name = [](const PrevisAssetRef& ref) { return package_asset_entry_name(ref); },
      .load_verified =
          [](const fs::path& library, const PrevisAssetRef& ref) {
            return read_stored_previs_asset(library, ref);
          },
  };
}

}  // namespace nuvra::domain::design_boards
