// The material set store: revision folders under <project>/Materials/Images/<set>/revisions,
// their rows in app.db, loading a revision with its integrity checks, and saving a draft as the
// next revision. Failures are the texts the user interface shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/image_materials/character_anchor_lock.h"
#include "domain/image_materials/material_profile.h"
#include "domain/image_materials/material_set_records.h"
#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::image_materials {

// Adds "0086_image_material_sets_v1", "0089_image_material_candidate_acceptance_v1",
// "0090_image_material_set_summary_index_v1", "0091_image_material_set_library_removal_v1" and
// "0129_image_material_set_summary_anchor_lock_v1".
Status register_image_material_migrations();

inline constexpr std::uint64_t kMaterialImageByteLimit = 20 * 1024 * 1024;
inline constexpr std::uint64_t kMaterialPixelLimit = 40'000'000;
inline constexpr std::size_t kSvgLogoByteLimit = 1'000'000;
inline constexpr double kSvgLogoSide = 1024;
inline constexpr std::size_t kMaterialSetImageLimit = 20;

// 1 to 100 bytes of ASCII letters, digits, "-" and "_".
bool is_material_set_id(std::string_view id);

// <project>/Materials/Images/<set id>/revisions/<revision>; "Invalid material set id",
// "Invalid material revision".
Result<std::filesystem::path> project_materials_images_dir(const std::filesystem::path& project_dir,
                                                           std::string_view set_id,
                                                           std::uint32_t revision);

// The summary the library shows of a set's revision.
ImageMaterialSetSummary build_image_material_summary(const ImageMaterialSet& set);

// The manifest digest pinned for a committed revision of a set of the project; none when the
// revision is not indexed there.
Result<std::optional<std::string>> pinned_manifest_sha256(storage::Connection& db,
                                                          std::string_view project_id,
                                                          std::string_view set_id,
                                                          std::uint32_t revision);

// A revision's manifest read and checked against the digest pinned in app.db and against the
// set, project and revision asked for; its pictures are not looked at. `resolve` resolves the
// manifest's path inside the project first.
struct PinnedManifest {
  std::filesystem::path revision_dir;
  std::filesystem::path manifest_path;
  MaterialManifest manifest;
};
Result<PinnedManifest> read_pinned_manifest(storage::Connection& db, std::string_view project_id,
                                            const std::filesystem::path& project_dir,
                                            std::string_view set_id, std::uint32_t revision,
                                            bool resolve);

// A local picture checked for a set: a plain file (not a link) of at most 20 MiB that is a PNG,
// JPEG or WebP by its content, of at most 40 megapixels, and decodes whole; its extension is
// "png", "jpg" or "webp" ("svg" for a checked SVG logo, see below).
struct ReferenceImageFile {
  std::string bytes;
  std::string extension;
};
Result<ReferenceImageFile> read_reference_image_file(const std::filesystem::path& path);
// The same checks on bytes already read.
Result<ReferenceImageFile> validate_reference_image_bytes(std::string bytes);
// A file named .svg (any letter case) is checked as an SVG logo and keeps the extension "svg".
// An SVG of at most 1 MB of UTF-8 text with no script, embedded page or event handler.
Result<ReferenceImageFile> check_svg_logo(std::string bytes);
// A checked SVG drawn as a PNG of 1,024 pixels on its longest side.
Result<ReferenceImageFile> rasterize_svg_logo(std::string bytes);
// A local file as the save stores it: read_reference_image_file, an SVG drawn as PNG.
Result<ReferenceImageFile> prepare_local_material_image(const std::filesystem::path& path);

// `path` resolved (links followed) inside the resolved `base`; "Material path escapes project
// directory" when it lies outside.
Result<std::filesystem::path> canonical_path_inside(const std::filesystem::path& base,
                                                    const std::filesystem::path& path);

// Six random letters and digits for the names of temporary folders and files.
Result<std::string> random_suffix();

// Whether `name` is one plain file-name component (no directory part, not "." or "..").
bool is_plain_file_name(std::string_view name);

// The revision with its files' paths, digests and availability filled in.
Result<ImageMaterialSet> load_image_material_revision(storage::Connection& db,
                                                      std::string_view project_id,
                                                      const std::filesystem::path& project_dir,
                                                      std::string_view set_id,
                                                      std::uint32_t revision);
// The live set's current revision; "Material set not found in this project".
Result<ImageMaterialSet> load_latest_image_material_revision(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    std::string_view set_id);

// Takes the set out of the library (its revisions stay on disk and still load by number).
// A set removed before is "Material set not found in this project".
Result<ImageMaterialSetRemoval> archive_image_material_set(storage::Connection& db,
                                                           std::string_view project_id,
                                                           std::string_view set_id,
                                                           std::uint32_t expected_revision);

// One picture of a draft: a new file by its absolute path, or one kept from the previous
// revision by its reference id (its path then names that revision's file).
struct MaterialImageDraft {
  std::optional<std::string> client_key;
  std::string path;
  std::string purpose;
  std::optional<std::string> role;
  std::optional<std::string> source_artifact_id;
  std::optional<std::string> source_job_id;
  std::optional<std::string> existing_reference_id;
  std::optional<std::string> website_image_url;
};

struct MaterialSetDraft {
  std::optional<std::string> id;  // none: a new set
  std::optional<std::uint32_t> expected_revision;
  std::string kind = "product";
  std::string title;
  std::string description;
  std::optional<std::string> cover_reference_id;
  std::optional<std::string> cover_client_key;
  std::vector<MaterialImageDraft> images;
  // As the caller sent them; the save reads and checks them.
  std::optional<RawJson> brand_kit;
  std::optional<RawJson> profile;
  // None: a character set keeps its lock while both pictures survive with their roles.
  std::optional<RequestedAnchorLock> anchor_lock;
  // The project the user interface meant, when it named one.
  std::optional<std::string> project_id;
};

// A stored kit or profile as a draft carries it.
std::optional<RawJson> brand_kit_json(const std::optional<ImageMaterialBrandKit>& kit);
std::optional<RawJson> material_profile_json(const std::optional<ImageMaterialProfile>& profile);

// One step over a set's current references: advances `references` past the one it answers for
// and gives it as a kept picture (by its reference id, without a client key), passing over the
// ones whose ids are in `replaced`; nothing once the list is used up.
std::optional<MaterialImageDraft> keep_unreplaced_material_references(
    std::span<const ImageMaterialReference>& references, const std::set<std::string>& replaced);

// The draft of a character set's next revision: the baseline's title, description, profile,
// brand kit and pictures (but the `dropped` ones), each picture kept by its reference id.
MaterialSetDraft next_character_draft(const ImageMaterialSet& baseline,
                                      const std::vector<std::string>& dropped);

// A product profile's brand link filled from the linked brand set's revision: its title,
// description and checked kit ("A product must link to a brand kit in the same project").
Status resolve_product_brand_link(storage::Connection& db, std::string_view project_id,
                                  const std::filesystem::path& project_dir,
                                  ImageMaterialProfile& profile);

// An operation that adds pictures and wants its receipt recorded with the revision.
struct MaterialSetOperation {
  std::string operation_id;
  std::string request_digest;
  std::vector<std::string> client_keys;  // of the pictures it adds, in order
  std::vector<std::string> replaced_reference_ids;
  std::map<std::string, ImageMaterialCaptureSource> capture_sources;  // by client key
};

struct SavedMaterialSet {
  ImageMaterialSet set;
  std::optional<AcceptImageMaterialCandidateReceipt> receipt;
};

// The picture of the baseline revision with exactly this id (case and blanks count), if any.
const ImageMaterialReference* find_baseline_reference(const ImageMaterialSet& baseline,
                                                      std::string_view reference_id);
// The cover a save asks for by existing reference id, as the id that reference has in the new
// revision; `retained` maps each kept baseline id to its new id. No request gives no cover;
// a reference the save drops gives "Cover reference was not retained from the baseline revision".
Result<std::optional<std::string>> resolve_cover_reference(
    const std::optional<std::string>& requested,
    const std::map<std::string, std::string>& retained);

// Validates the draft, writes the new revision folder through a staging folder and commits its
// rows in one immediate transaction. Concurrent changes answer "Material revision conflict;
// reload before saving", "Material revision is being written" or "Material revision directory
// already exists; no files were overwritten".
Result<SavedMaterialSet> save_image_material_revision(
    storage::Connection& db, std::string_view project_id, const std::filesystem::path& project_dir,
    const MaterialSetDraft& draft, const std::optional<MaterialSetOperation>& operation);

}  // namespace nuvra::domain::image_materials
