/*
 * Keeps picture sets as numbered revisions, each a folder with the pictures and a manifest.json,
 * while SQLite rows hold the manifest's SHA-256, the current revision number and a summary. A save
 * checks the draft, reads or downloads its pictures, fills a staging folder, and then in one
 * transaction moves that folder into place and writes the rows. A load starts from the digest in
 * the database, proves the manifest against it and then the pictures against the manifest. The
 * marker file in a folder and the registry of folders being written let a later save tell an
 * interrupted save's remains from a folder in use.
 */
#include "domain/image_materials/material_set_store.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "domain/image_materials/brand_kit.h"
#include "domain/image_materials/material_profile.h"
#include "domain/image_materials/website_images.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "utils/aead.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/image_codec/svg_render.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::image_materials {

namespace fs = std::filesystem;

// Both paths are resolved first, so links and ".." are gone before the comparison, and both must
// exist or the call fails. With base /p, the path /p/../q/x resolves to /q/x and is refused. The
// base itself is accepted. The resolved path is returned for the caller to use from then on.
Result<fs::path> canonical_path_inside(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(base, ec);
  if (ec) return fail(ec.message());
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return fail(ec.message());
  auto r = resolved.begin();
  // Comparing whole components keeps /work/project-old from passing as a path inside
  // /work/project, which a comparison of the texts by prefix would allow.
  for (auto b = root.begin(); b != root.end(); ++b, ++r) {
    if (r == resolved.end() || *r != *b) return fail("Material path escapes project directory");
  }
  return resolved;
}

// Maps six random bytes to letters and digits by their remainder: byte 65 gives 65 % 62 = 3, the
// letter "d". It fails when no random bytes are to be had instead of falling back to a fixed name.
Result<std::string> random_suffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = secure_random_bytes(6);
  if (!bytes) return fail("no random source for the material staging folder");
  std::string out;
  for (unsigned char c : *bytes) out += kAlphabet[c % kAlphabet.size()];
  return out;
}

// The name is joined to a revision folder, so a separator of either style is refused on every
// platform, as is the colon that Windows uses for drives and streams.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find(':') == std::string_view::npos;
}

// The revisions table has no project column, so the join with the set's row is what ties the
// revision to the project. A revision of another project therefore looks like one that does not
// exist. An empty optional means no such row, an error means the query failed.
Result<std::optional<std::string>> pinned_manifest_sha256(storage::Connection& db,
                                                          std::string_view project_id,
                                                          std::string_view set_id,
                                                          std::uint32_t revision) {
  NUVRA_TRY_LET(auto s, db.prepare("SELECT r.manifest_sha256 FROM image_material_set_revisions "
                                   "r JOIN image_material_sets s ON s.id=r.set_id WHERE "
                                   "s.project_id=?1 AND r.set_id=?2 AND r.revision=?3"));
  NUVRA_TRY(s.bind_text(1, project_id));
  NUVRA_TRY(s.bind_text(2, set_id));
  NUVRA_TRY(s.bind_int64(3, revision));
  NUVRA_TRY_LET(auto step, s.step());
  if (step != storage::StepResult::kRow) return std::optional<std::string>{};
  return std::optional<std::string>(s.column_text(0));
}

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// A set has one row with its current revision, and a row in the second table for each revision
// saved. The primary key there lets a revision number be recorded once for a set.
constexpr std::string_view kSetsV1 = R"sql(
CREATE TABLE IF NOT EXISTS image_material_sets (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_image_material_sets_project
  ON image_material_sets(project_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS image_material_set_revisions (
  set_id TEXT NOT NULL REFERENCES image_material_sets(id),
  revision INTEGER NOT NULL,
  manifest_sha256 TEXT NOT NULL,
  PRIMARY KEY (set_id, revision)
);
)sql";

// The key is the project and the operation id together, so the same operation cannot be recorded
// twice within a project, while two projects may use the same id.
constexpr std::string_view kAcceptancesV1 = R"sql(
CREATE TABLE IF NOT EXISTS image_material_candidate_acceptances (
  operation_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  set_id TEXT NOT NULL,
  request_sha256 TEXT NOT NULL,
  receipt_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (project_id, operation_id)
);
CREATE INDEX IF NOT EXISTS idx_image_material_candidate_acceptances_owner
  ON image_material_candidate_acceptances(project_id, set_id, created_at DESC);
)sql";

// The index follows the order of a project's page, newest first and then by set id, so that sets
// with the same time still have a fixed order.
constexpr std::string_view kSummariesV1 = R"sql(
CREATE TABLE IF NOT EXISTS image_material_set_summaries (
  set_id TEXT PRIMARY KEY REFERENCES image_material_sets(id),
  project_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  cover_reference_id TEXT,
  cover_json TEXT,
  role_counts_json TEXT NOT NULL DEFAULT '{}',
  source_counts_json TEXT NOT NULL DEFAULT '{}',
  brand_preview_json TEXT,
  image_count INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  verification_state TEXT NOT NULL DEFAULT 'not_checked'
);
CREATE INDEX IF NOT EXISTS idx_image_material_set_summaries_project_page
  ON image_material_set_summaries(project_id, updated_at DESC, set_id ASC);
)sql";

// NULL means that the set is in the library; the time of removal takes its place when the set is
// archived.
constexpr std::string_view kLibraryRemovalV1 =
    "ALTER TABLE image_material_sets ADD COLUMN archived_at TEXT;";
// The column has no default, so rows written before it was added hold NULL until the next save of
// their set writes 0 or 1.
constexpr std::string_view kAnchorLockV1 =
    "ALTER TABLE image_material_set_summaries ADD COLUMN anchor_locked INTEGER;";

constexpr storage::Migration kMigrations[] = {
    {.position = 860, .id = "0086_image_material_sets_v1", .sql = kSetsV1},
    {.position = 890, .id = "0089_image_material_candidate_acceptance_v1", .sql = kAcceptancesV1},
    {.position = 900, .id = "0090_image_material_set_summary_index_v1", .sql = kSummariesV1},
    {.position = 910, .id = "0091_image_material_set_library_removal_v1", .sql = kLibraryRemovalV1},
    {.position = 1290,
     .id = "0129_image_material_set_summary_anchor_lock_v1",
     .sql = kAnchorLockV1},
};

// The name is shared by the save that writes the marker and the two cleanups that look for it. If
// it changed, folders left under the old name would no longer be recognised as the remains of a
// save.
constexpr std::string_view kMarkerName = ".nuvra-material-operation.json";
constexpr std::uint64_t kManifestByteLimit = 512 * 1024;

// Drops the four dashes of the usual 36-character form and leaves 32 hexadecimal digits, which fit
// the characters and the length that is_material_set_id accepts.
std::string simple_uuid() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

Result<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("{}", std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("{}", std::error_code(errno, std::generic_category()).message());
  return bytes;
}

// The flush comes before the last check so that an error in writing out buffered bytes is reported
// here, and not lost when the stream is destroyed.
Status write_whole_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.flush();
  if (!out) return fail("{}", std::error_code(errno, std::generic_category()).message());
  return ok();
}

// The resolved path must lie in the resolved base, component by component.

// A file name alone: no directory part, no root, not "." or "..".

// The picture's format from its leading bytes.
std::optional<std::string_view> picture_extension(std::string_view bytes) {
  switch (image_codec::sniff_image_format(image_codec::byte_span(bytes))) {
    case image_codec::ImageFormat::kPng:
      return "png";
    case image_codec::ImageFormat::kJpeg:
      return "jpg";
    case image_codec::ImageFormat::kWebp:
      return "webp";
    case image_codec::ImageFormat::kOther:
      break;
  }
  return std::nullopt;
}
// Tells a known but unsupported format from bytes that are no picture, so that the user gets the
// fitting message. It recognises GIF, BMP and the ISO media container, whose "ftyp" stands at byte
// 4, after a four-byte length.
bool is_other_picture(std::string_view bytes) {
  return bytes.starts_with("GIF8") || bytes.starts_with("BM") ||
         (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp");
}

// An empty optional means that the set has no row, which a save takes as a new set. Removed sets
// are returned too, so callers must ask set_is_archived separately.
Result<std::optional<std::pair<std::string, std::uint32_t>>> current_set_row(
    storage::Connection& db, std::string_view set_id) {
  NUVRA_TRY_LET(auto s,
                db.prepare("SELECT project_id, revision FROM image_material_sets WHERE id=?1"));
  NUVRA_TRY(s.bind_text(1, set_id));
  NUVRA_TRY_LET(auto step, s.step());
  if (step == storage::StepResult::kDone) {
    return std::optional<std::pair<std::string, std::uint32_t>>{};
  }
  return std::optional<std::pair<std::string, std::uint32_t>>(
      std::pair{s.column_text(0), static_cast<std::uint32_t>(s.column_int64(1))});
}

// A set without a row counts as not archived, so a save with a newly made id passes this check.
Result<bool> set_is_archived(storage::Connection& db, std::string_view set_id) {
  NUVRA_TRY_LET(auto s, db.prepare("SELECT archived_at FROM image_material_sets WHERE id=?1"));
  NUVRA_TRY(s.bind_text(1, set_id));
  NUVRA_TRY_LET(auto step, s.step());
  return step == storage::StepResult::kRow && !s.column_is_null(0);
}

// With a recorded lock, both locked pictures must still be in the set under their ids and with the
// matching roles. Without one, the pair is recognised by role and by the exact purpose text,
// ignoring the case of ASCII letters. Changing those two texts would make sets that rely on them
// show as unlocked.
bool character_anchors_locked(const ImageMaterialSet& set) {
  if (set.kind != ImageMaterialKind::kCharacter) return false;
  auto has = [&](std::string_view role, std::optional<std::string_view> id,
                 std::string_view purpose) {
    return std::ranges::any_of(set.images, [&](const ImageMaterialReference& image) {
      if (image.role.value_or("") != role) return false;
      if (id) return image.id == *id;
      return ascii_lowercase(image.purpose) == ascii_lowercase(purpose);
    });
  };
  if (set.anchor_lock) {
    return has("portrait", set.anchor_lock->portrait_reference_id, "") &&
           has("full_body", set.anchor_lock->full_body_reference_id, "");
  }
  return has("portrait", std::nullopt, "Accepted identity portrait anchor") &&
         has("full_body", std::nullopt, "Accepted full-body anchor generated from the portrait");
}

// The map hands over its keys in sorted order, and an empty map gives {}, the same text as the
// column's default.
std::string counts_text(const std::map<std::string, std::uint64_t>& counts) {
  bj::object o;
  for (const auto& [k, v] : counts) o[k] = v;
  return json::write(o);
}

Status bind_optional(storage::Statement& s, int index, const std::optional<std::string>& v) {
  return v ? s.bind_text(index, *v) : s.bind_null(index);
}

// The revision's rows, inside the transaction the save opened.
Status commit_image_material_revision(
    storage::Connection& db, std::string_view project_id, const ImageMaterialSet& set,
    std::string_view manifest_sha256,
    const std::optional<AcceptImageMaterialCandidateReceipt>& receipt) {
  {
    // The set's row is written first because the revision and summary rows refer to it. On a later
    // revision just the number and the time change; the project stays as first stored.
    NUVRA_TRY_LET(auto s,
                  db.prepare("INSERT INTO image_material_sets(id,project_id,revision,updated_at) "
                             "VALUES(?1,?2,?3,?4) ON CONFLICT(id) DO UPDATE SET "
                             "revision=excluded.revision,updated_at=excluded.updated_at"));
    NUVRA_TRY(s.bind_text(1, set.id));
    NUVRA_TRY(s.bind_text(2, project_id));
    NUVRA_TRY(s.bind_int64(3, set.revision));
    NUVRA_TRY(s.bind_text(4, set.updated_at));
    NUVRA_TRY(s.run());
  }
  {
    // This is a plain insert: if the revision is already recorded, the primary key makes it fail,
    // and with it the whole save, so a stored digest is never replaced here.
    NUVRA_TRY_LET(auto s, db.prepare("INSERT INTO image_material_set_revisions(set_id,revision,"
                                     "manifest_sha256) VALUES(?1,?2,?3)"));
    NUVRA_TRY(s.bind_text(1, set.id));
    NUVRA_TRY(s.bind_int64(2, set.revision));
    NUVRA_TRY(s.bind_text(3, manifest_sha256));
    NUVRA_TRY(s.run());
  }
  {
    // The summary is built while the pictures still carry their bare file names, so the cover
    // stored in the row does not depend on where the project folder lies. On conflict every column
    // but the key is rewritten, and the verification state goes back to not_checked because it
    // described the previous revision.
    const ImageMaterialSetSummary summary = build_image_material_summary(set);
    NUVRA_TRY_LET(
        auto s,
        db.prepare(
            "INSERT INTO image_material_set_summaries(set_id,project_id,revision,title,"
            "description,kind,cover_reference_id,cover_json,role_counts_json,source_counts_json,"
            "brand_preview_json,image_count,updated_at,verification_state,anchor_locked) "
            "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'not_checked',?14) "
            "ON CONFLICT(set_id) DO UPDATE SET project_id=excluded.project_id,"
            "revision=excluded.revision,title=excluded.title,description=excluded.description,"
            "kind=excluded.kind,cover_reference_id=excluded.cover_reference_id,"
            "cover_json=excluded.cover_json,role_counts_json=excluded.role_counts_json,"
            "source_counts_json=excluded.source_counts_json,"
            "brand_preview_json=excluded.brand_preview_json,image_count=excluded.image_count,"
            "updated_at=excluded.updated_at,verification_state='not_checked',"
            "anchor_locked=excluded.anchor_locked"));
    NUVRA_TRY(s.bind_text(1, set.id));
    NUVRA_TRY(s.bind_text(2, project_id));
    NUVRA_TRY(s.bind_int64(3, set.revision));
    NUVRA_TRY(s.bind_text(4, set.title));
    NUVRA_TRY(s.bind_text(5, set.description));
    NUVRA_TRY(s.bind_text(6, kind_text(set.kind)));
    NUVRA_TRY(bind_optional(s, 7, set.cover_reference_id));
    NUVRA_TRY(bind_optional(
        s, 8, summary.cover ? std::optional(encode_summary_cover(*summary.cover)) : std::nullopt));
    NUVRA_TRY(s.bind_text(9, counts_text(summary.role_counts)));
    NUVRA_TRY(s.bind_text(10, counts_text(summary.source_counts)));
    NUVRA_TRY(bind_optional(s, 11, encode_brand_preview(summary.brand_preview)));
    NUVRA_TRY(s.bind_int64(12, static_cast<std::int64_t>(set.images.size())));
    NUVRA_TRY(s.bind_text(13, set.updated_at));
    NUVRA_TRY(s.bind_int64(14, summary.anchor_locked ? 1 : 0));
    NUVRA_TRY(s.run());
  }
  // Writing the receipt in the same transaction ties it to the revision: either both are there or
  // neither. A second save with the same operation id in this project fails on the primary key and
  // is undone as a whole.
  if (receipt) {
    NUVRA_TRY_LET(auto s, db.prepare("INSERT INTO image_material_candidate_acceptances("
                                     "operation_id,project_id,set_id,request_sha256,receipt_json,"
                                     "created_at) VALUES(?1,?2,?3,?4,?5,?6)"));
    NUVRA_TRY(s.bind_text(1, receipt->operation_id));
    NUVRA_TRY(s.bind_text(2, project_id));
    NUVRA_TRY(s.bind_text(3, set.id));
    NUVRA_TRY(s.bind_text(4, receipt->request_digest));
    NUVRA_TRY(s.bind_text(5, to_json_text(*receipt)));
    NUVRA_TRY(s.bind_text(6, set.updated_at));
    NUVRA_TRY(s.run());
  }
  return ok();
}

// Revision folders a save of this process is writing.
std::mutex g_registry_mutex;
// Callers must hold g_registry_mutex for as long as they use the returned set. As a function-local
// static it is built on first use.
std::set<fs::path>& registry() {
  static std::set<fs::path> paths;
  return paths;
}
bool is_registered(const fs::path& dir) {
  std::lock_guard lock(g_registry_mutex);
  return registry().contains(dir);
}

// Holds a claim on a revision folder for one save and gives it up on destruction, whichever way
// the save ends. Copying is deleted because two objects with the same claim would release it
// twice.
class RegistryEntry {
 public:
  explicit RegistryEntry(fs::path dir) : dir_(std::move(dir)) {}
  bool claim() {
    std::lock_guard lock(g_registry_mutex);
    // insert reports false when the folder is already in the set. claimed_ then stays false, so
    // the destructor of the refused save leaves the other save's claim alone.
    claimed_ = registry().insert(dir_).second;
    return claimed_;
  }
  ~RegistryEntry() {
    if (!claimed_) return;
    std::lock_guard lock(g_registry_mutex);
    registry().erase(dir_);
  }
  RegistryEntry(const RegistryEntry&) = delete;
  RegistryEntry& operator=(const RegistryEntry&) = delete;

 private:
  fs::path dir_;
  bool claimed_ = false;
};

// Removed with its contents when the save ends without having moved it into place.
class StagingDir {
 public:
  explicit StagingDir(fs::path path) : path_(std::move(path)) {}
  ~StagingDir() {
    // An empty path means that the folder was moved into place and there is nothing to remove.
    // Errors are dropped, since a destructor cannot report them; a folder that stays behind is
    // handled by clear_stale_staging in a later save of the same revision.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

 private:
  fs::path path_;
};

// A folder left by an interrupted save of this very revision is removed when its marker and
// manifest prove it is one; anything else stays and stops the save.
Status clear_unindexed_revision(storage::Connection& db, std::string_view project_id,
                                std::string_view set_id, std::uint32_t revision,
                                const fs::path& dir) {
  std::error_code ec;
  // The status is taken of the entry itself and not of a link's target, so a dangling link also
  // counts as something in the way.
  if (!fs::exists(fs::symlink_status(dir, ec))) return ok();
  if (is_registered(dir)) return fail("Material revision is being written");
  {
    // The database is asked before the marker is read. A committed revision can still hold its
    // marker if removing it failed, and this check keeps such a folder from being taken for a
    // leftover.
    NUVRA_TRY_LET(auto indexed, pinned_manifest_sha256(db, project_id, set_id, revision));
    if (indexed) return fail("Material revision directory is already indexed");
  }
  auto marker_text = read_whole_file(dir / kMarkerName);
  auto marker = marker_text ? from_json_text<MaterialOperationMarker>(*marker_text)
                            : Result<MaterialOperationMarker>(fail("unreadable"));
  if (!marker) return fail("Unindexed material revision has no valid ownership marker");
  auto manifest = read_whole_file(dir / "manifest.json");
  if (!manifest) return fail("Unindexed material revision has no valid manifest");
  // All the identity fields must match, and the manifest's actual bytes must have the digest that
  // the marker records. A folder for another revision, or one whose manifest was changed later,
  // therefore stays where it is.
  if (marker->schema_version != 1 || marker->project_id != project_id || marker->set_id != set_id ||
      marker->revision != revision || marker->manifest_sha256 != sha256_hex_of_bytes(*manifest)) {
    return fail("Unindexed material revision ownership marker does not match");
  }
  fs::remove_all(dir, ec);
  if (ec) return fail(ec.message());
  return ok();
}

// Looks through the staging folders beside the revisions for ones that an earlier save of this
// same project, set and revision left behind. Those of other revisions, and those without a
// readable marker, are passed over without an error.
Status clear_stale_staging(storage::Connection& db, std::string_view project_id,
                           std::string_view set_id, std::uint32_t revision,
                           const fs::path& revisions) {
  // While a save of this process writes the revision, a staging folder naming it may be that
  // save's own; this save is refused at the registry in any case.
  if (is_registered(revisions / std::to_string(revision))) return ok();
  std::error_code ec;
  // On a first save there may be no revisions folder to search, which is not a failure.
  fs::directory_iterator it(revisions, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ok();
    return fail(ec.message());
  }
  // The matches are gathered first and removed after the walk, so the directory is not changed
  // while it is being iterated.
  std::vector<fs::path> stale;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".import-") || !entry.is_directory(ec)) continue;
    auto text = read_whole_file(entry.path() / kMarkerName);
    if (!text) continue;
    auto marker = from_json_text<MaterialOperationMarker>(*text);
    if (!marker || marker->project_id != project_id || marker->set_id != set_id ||
        marker->revision != revision) {
      continue;
    }
    stale.push_back(entry.path());
  }
  for (const auto& path : stale) {
    NUVRA_TRY(clear_unindexed_revision(db, project_id, set_id, revision, path));
  }
  return ok();
}

// Creates the folders from the project folder down to "revisions", one level at a time, and
// refuses a symbolic link anywhere on the way.
Status ensure_material_directory(const fs::path& project_dir, const fs::path& revisions) {
  std::error_code ec;
  fs::create_directories(project_dir, ec);
  if (ec) return fail(ec.message());
  // The relative path gives the levels to create, here Materials, Images, the set id and
  // revisions. A path that is not below the project folder comes out empty or starts with ".." and
  // is refused before anything under the project is made.
  const fs::path relative = revisions.lexically_relative(project_dir);
  if (relative.empty() || *relative.begin() == "..") return fail("prefix not found");
  fs::path current = project_dir;
  for (const auto& part : relative) {
    current /= part;
    const auto status = fs::symlink_status(current, ec);
    if (fs::is_symlink(status)) return fail("Material directory cannot be a symbolic link");
    if (!fs::exists(status)) {
      fs::create_directory(current, ec);
      if (ec) return fail(ec.message());
    }
    // Checked after each level, so that a level resolving to a place outside the project stops the
    // walk before the next folder is created in it.
    NUVRA_TRY(canonical_path_inside(project_dir, current));
  }
  return ok();
}

// Two absent rows match, so a new set passes the second check as long as nobody has created its
// row meanwhile. Otherwise project and revision must both be equal.
bool set_row_matches(const std::optional<std::pair<std::string, std::uint32_t>>& a,
                     const std::optional<std::pair<std::string, std::uint32_t>>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

Status register_image_material_migrations() {
  return storage::register_app_migrations(kMigrations);
}

// Takes the format from the bytes and not from a file name, and returns the bytes unchanged with
// the extension that fits them. The decoded pixels serve as proof and are then thrown away.
Result<ReferenceImageFile> validate_reference_image_bytes(std::string bytes) {
  if (bytes.size() > kMaterialImageByteLimit) {
    return fail("Reference image must be a file of at most 20 MB");
  }
  auto extension = picture_extension(bytes);
  if (!extension) {
    if (is_other_picture(bytes))
      return fail("Only PNG, JPEG and WebP reference images are supported");
    return fail("Invalid reference image");
  }
  // The header's size is seen before any pixel is decoded; the whole picture is then decoded
  // once, to prove its data and not only its header.
  std::optional<std::uint64_t> pixels;
  auto decoded = image_codec::decode_rgba(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()),
      [&](std::uint64_t width, std::uint64_t height) {
        pixels = width * height;
        return width > 0 && height > 0 && *pixels <= kMaterialPixelLimit;
      });
  if (!pixels) return fail("Invalid reference image: the picture's header does not read");
  if (*pixels > kMaterialPixelLimit) return fail("Reference image exceeds 40 megapixels");
  if (!decoded) return fail("Corrupt reference image: the picture's data does not decode");
  return ReferenceImageFile{std::move(bytes), std::string(*extension)};
}

// The words are sought in a lowercased copy, so <SCRIPT is found like <script, while the original
// bytes are returned. It is a plain text search: a listed word refuses the logo even inside a
// comment or visible text. A file without <svg gets the same message.
Result<ReferenceImageFile> check_svg_logo(std::string bytes) {
  if (bytes.size() > kSvgLogoByteLimit) return fail("SVG logo must be a file of at most 1 MB");
  if (!is_valid_utf8(bytes)) return fail("Invalid SVG logo");
  const std::string lowered = ascii_lowercase(bytes);
  constexpr std::string_view kActive[] = {"<script", "<foreignobject", "<iframe", "<object",
                                          "<embed",  "javascript:",    "onload=", "onerror="};
  if (lowered.find("<svg") == std::string::npos ||
      std::ranges::any_of(kActive, [&](std::string_view word) {
        return lowered.find(word) != std::string::npos;
      })) {
    return fail("SVG logo contains unsupported active content");
  }
  return ReferenceImageFile{std::move(bytes), "svg"};
}

Result<ReferenceImageFile> rasterize_svg_logo(std::string bytes) {
  NUVRA_TRY_LET(ReferenceImageFile svg, check_svg_logo(std::move(bytes)));
  auto size = image_codec::svg_document_size(svg.bytes);
  if (!size) return fail("Invalid SVG logo: {}", size.error().text());
  const double longest = std::max(size->first, size->second);
  if (!std::isfinite(longest) || longest <= 0) return fail("SVG logo has no drawable size");
  // The longer side is scaled to kSvgLogoSide and the other keeps the proportion: a 400 by 100
  // drawing becomes the full side by a quarter of it. Small drawings are enlarged as well. Each
  // side is rounded and kept at 1 pixel or more, so a very thin drawing does not end up with a
  // side of zero.
  const double scale = kSvgLogoSide / longest;
  auto side = [&](double length) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(length * scale)));
  };
  auto png = image_codec::render_svg_png(svg.bytes, side(size->first), side(size->second));
  if (!png) {
    if (png.error().text() == "cannot allocate the surface") {
      return fail("Could not prepare the SVG logo image");
    }
    return fail("Could not convert the SVG logo: {}", png.error().text());
  }
  return ReferenceImageFile{std::move(*png), "png"};
}

// A vector logo is turned into a PNG here, so a local picture reaches the set's folder as PNG,
// JPEG or WebP.
Result<ReferenceImageFile> prepare_local_material_image(const fs::path& path) {
  NUVRA_TRY_LET(ReferenceImageFile file, read_reference_image_file(path));
  if (file.extension == "svg") return rasterize_svg_logo(std::move(file.bytes));
  return file;
}

Result<ReferenceImageFile> read_reference_image_file(const fs::path& path) {
  std::error_code ec;
  // The status does not follow links, so a symbolic link is refused like a folder. The size is
  // checked before reading, which keeps a huge file out of memory.
  const auto status = fs::symlink_status(path, ec);
  if (ec) return fail("Reference image unavailable: {}", ec.message());
  const bool plain = fs::is_regular_file(status);
  const auto size = plain ? fs::file_size(path, ec) : 0;
  if (!plain || ec || size > kMaterialImageByteLimit) {
    return fail("Reference image must be a file of at most 20 MB");
  }
  NUVRA_TRY_LET(auto bytes, read_whole_file(path));
  // The name decides just this one case, because an SVG has no signature to go by. For other files
  // the extension is ignored and the content is sniffed.
  if (ascii_lowercase(path.extension().string()) == ".svg") return check_svg_logo(std::move(bytes));
  return validate_reference_image_bytes(std::move(bytes));
}

// Works from the set alone, without touching the disk or the database. The cover's path is copied
// as it stands: a bare file name while a save builds the set, a full path for a set that was
// loaded.
ImageMaterialSetSummary build_image_material_summary(const ImageMaterialSet& set) {
  ImageMaterialSetSummary summary;
  summary.id = set.id;
  summary.project_id = set.project_id;
  summary.revision = set.revision;
  summary.title = set.title;
  summary.description = set.description;
  summary.kind = std::string(kind_text(set.kind));
  summary.cover_reference_id = set.cover_reference_id;
  for (const auto& image : set.images) {
    ++summary.role_counts[image.role.value_or("reference")];
    // A picture with a job id counts as generated even if it also has a website address; the
    // address is looked at second, and the rest count as imported.
    ++summary.source_counts[image.source_job_id       ? "generated"
                            : image.website_image_url ? "website"
                                                      : "imported"];
  }
  // The cover is the picture the set names, if it is there. Otherwise a brand takes its first
  // website picture that is not a logo: with a logo and then a banner, both from the website, the
  // banner is chosen. Failing that it is the first picture, and a set without pictures has no
  // cover.
  const ImageMaterialReference* cover = nullptr;
  for (const auto& image : set.images) {
    if (set.cover_reference_id && image.id == *set.cover_reference_id) cover = &image;
  }
  if (cover == nullptr && set.kind == ImageMaterialKind::kBrand) {
    for (const auto& image : set.images) {
      if (image.website_image_url && ascii_lowercase(trim(image.purpose)) != "logo") {
        cover = &image;
        break;
      }
    }
  }
  if (cover == nullptr && !set.images.empty()) cover = &set.images.front();
  if (cover != nullptr) {
    summary.cover = ImageMaterialSummaryCover{cover->id, cover->path, cover->purpose, cover->role,
                                              cover->website_image_url};
  }
  if (set.brand_kit) {
    // The preview shows the kit's first colour and how many fonts it names.
    ImageMaterialBrandSummaryPreview preview;
    if (!set.brand_kit->colors.empty()) preview.primary_color = set.brand_kit->colors.front();
    preview.font_count = static_cast<std::uint32_t>(set.brand_kit->fonts.size());
    summary.brand_preview = std::move(preview);
  }
  summary.image_count = set.images.size();
  summary.updated_at = set.updated_at;
  summary.anchor_locked = character_anchors_locked(set);
  return summary;
}

// The id becomes a folder name, and with neither dots nor separators among the accepted characters
// it cannot lead out of the Images folder. The length runs from 1 to 100.
bool is_material_set_id(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// For set material-1 at revision 3 this gives Materials/Images/material-1/revisions/3 below the
// project folder. Revisions count from 1, so 0 is refused. The path is just put together; whether
// it exists is left to the caller.
Result<fs::path> project_materials_images_dir(const fs::path& project_dir, std::string_view set_id,
                                              std::uint32_t revision) {
  if (!is_material_set_id(set_id)) return fail("Invalid material set id");
  if (revision == 0) return fail("Invalid material revision");
  return project_dir / "Materials" / "Images" / std::string(set_id) / "revisions" /
         std::to_string(revision);
}

// Returns a manifest after proving that its bytes are the ones recorded in the database and that
// it names the expected project, set and revision. With resolve set, the manifest's path is also
// resolved and must lie inside the project folder.
Result<PinnedManifest> read_pinned_manifest(storage::Connection& db, std::string_view project_id,
                                            const fs::path& project_dir, std::string_view set_id,
                                            std::uint32_t revision, bool resolve) {
  NUVRA_TRY_LET(const fs::path dir, project_materials_images_dir(project_dir, set_id, revision));
  std::string expected_sha;
  {
    auto found = pinned_manifest_sha256(db, project_id, set_id, revision);
    // A failed query and a missing row give the same message, so callers cannot tell them apart by
    // the text.
    if (!found || !*found) return fail("Material revision not found in this project");
    expected_sha = std::move(**found);
  }
  fs::path manifest_path = dir / "manifest.json";
  if (resolve) {
    NUVRA_TRY_LET(manifest_path, canonical_path_inside(project_dir, manifest_path));
  }
  std::error_code ec;
  // The size is checked ahead of reading, so an oversized file is refused without being loaded.
  const auto size = fs::file_size(manifest_path, ec);
  if (ec) return fail(ec.message());
  if (size > kManifestByteLimit) return fail("Material manifest exceeds size limit");
  auto bytes = read_whole_file(manifest_path);
  if (!bytes) return fail("Material manifest unavailable: {}", bytes.error().text());
  // The digest is compared before the JSON is parsed, so text that differs from what was committed
  // never reaches the decoder.
  if (sha256_hex_of_bytes(*bytes) != expected_sha) {
    return fail("Material manifest integrity check failed");
  }
  NUVRA_TRY_LET(auto manifest, decode_material_manifest(*bytes));
  const ImageMaterialSet& set = manifest.set;
  // The equal counts let the loader pair picture i with digest i without a bounds check of its
  // own.
  if ((manifest.schema_version != 1 && manifest.schema_version != 2) || set.id != set_id ||
      set.project_id != project_id || set.revision != revision ||
      set.images.size() != manifest.sha256.size()) {
    return fail("Material manifest identity mismatch");
  }
  return PinnedManifest{dir, manifest_path, std::move(manifest)};
}

// A picture that is missing or changed does not fail the load: it stays in the set with available
// false, so the set can still be shown. A problem with the manifest, or a picture name that is not
// a bare file name, does fail it. Removed sets load as well, because archived_at is not consulted.
Result<ImageMaterialSet> load_image_material_revision(storage::Connection& db,
                                                      std::string_view project_id,
                                                      const fs::path& project_dir,
                                                      std::string_view set_id,
                                                      std::uint32_t revision) {
  NUVRA_TRY_LET(PinnedManifest pinned,
                read_pinned_manifest(db, project_id, project_dir, set_id, revision, true));
  const fs::path& dir = pinned.revision_dir;
  const MaterialManifest& manifest = pinned.manifest;
  // Moves just the set out of the manifest. Its digest list stays behind and is still read through
  // the reference above.
  ImageMaterialSet set = std::move(pinned.manifest.set);
  std::error_code ec;
  for (std::size_t i = 0; i < set.images.size(); ++i) {
    ImageMaterialReference& image = set.images[i];
    if (!is_plain_file_name(image.path)) return fail("Invalid material image path");
    const fs::path file = dir / image.path;
    image.sha256 = manifest.sha256[i];
    // The pessimistic values are set first, so that each continue below leaves a picture marked
    // unavailable but with a full path. available becomes true just when the file's content has
    // the recorded digest, which replaces whatever the manifest said.
    image.available = false;
    image.path = file.string();
    auto resolved = canonical_path_inside(dir, file);
    if (!resolved) continue;
    image.path = resolved->string();
    const auto status = fs::symlink_status(*resolved, ec);
    if (!fs::is_regular_file(status)) continue;
    const auto file_size = fs::file_size(*resolved, ec);
    if (ec || file_size > kMaterialImageByteLimit) continue;
    auto content = read_whole_file(*resolved);
    image.available = content && sha256_hex_of_bytes(*content) == manifest.sha256[i];
  }
  set.manifest_path = pinned.manifest_path.string();
  return set;
}

// Finds the current revision number and hands over to the loader by revision. Unlike that one it
// passes over removed sets, which appear as not found, as do failed queries.
Result<ImageMaterialSet> load_latest_image_material_revision(storage::Connection& db,
                                                             std::string_view project_id,
                                                             const fs::path& project_dir,
                                                             std::string_view set_id) {
  auto revision = [&]() -> Result<std::optional<std::uint32_t>> {
    NUVRA_TRY_LET(auto s, db.prepare("SELECT revision FROM image_material_sets WHERE "
                                     "project_id=?1 AND id=?2 AND archived_at IS NULL"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY(s.bind_text(2, set_id));
    NUVRA_TRY_LET(auto step, s.step());
    if (step == storage::StepResult::kDone) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(s.column_int64(0)));
  }();
  if (!revision || !*revision) return fail("Material set not found in this project");
  return load_image_material_revision(db, project_id, project_dir, set_id, **revision);
}

// Copies the title, description and kit of the linked brand revision into the product's profile,
// replacing what the draft carried there. The product's manifest thus holds the brand as it was at
// that revision. Profiles that are not a product's, and products without a link, pass unchanged.
Status resolve_product_brand_link(storage::Connection& db, std::string_view project_id,
                                  const fs::path& project_dir, ImageMaterialProfile& profile) {
  auto* product = std::get_if<ProductMaterialProfile>(&profile);
  if (!product || !product->brand) return {};
  ImageMaterialProductBrand& link = *product->brand;
  NUVRA_TRY_LET(
      const ImageMaterialSet brand,
      load_image_material_revision(db, project_id, project_dir, link.set_id, link.revision));
  if (brand.kind != ImageMaterialKind::kBrand) {
    return fail("A product must link to a brand kit in the same project");
  }
  link.title = brand.title;
  link.description = brand.description;
  NUVRA_TRY_LET(auto checked, validate_brand_kit(ImageMaterialKind::kBrand, brand.brand_kit));
  link.brand_kit = std::move(checked);
  return {};
}

// Turns the kit back into JSON text, the form in which a draft carries it and from which the save
// reads it again.
std::optional<RawJson> brand_kit_json(const std::optional<ImageMaterialBrandKit>& kit) {
  if (!kit) return std::nullopt;
  return RawJson{to_json_text(*kit)};
}

std::optional<RawJson> material_profile_json(const std::optional<ImageMaterialProfile>& profile) {
  if (!profile) return std::nullopt;
  return RawJson{to_json_text(*profile)};
}

// Returns the next reference that is not replaced, and moves the caller's span past everything it
// has looked at. With r1, r2, r3 and r2 replaced, the calls give r1, then r3, then nothing. The
// capture source is not copied, as the save fetches it from the baseline through
// existing_reference_id.
std::optional<MaterialImageDraft> keep_unreplaced_material_references(
    std::span<const ImageMaterialReference>& references, const std::set<std::string>& replaced) {
  while (!references.empty()) {
    const ImageMaterialReference& reference = references.front();
    references = references.subspan(1);
    if (replaced.contains(reference.id)) continue;
    MaterialImageDraft kept;
    kept.path = reference.path;
    kept.purpose = reference.purpose;
    kept.role = reference.role;
    kept.source_artifact_id = reference.source_artifact_id;
    kept.source_job_id = reference.source_job_id;
    kept.website_image_url = reference.website_image_url;
    kept.existing_reference_id = reference.id;
    return kept;
  }
  return std::nullopt;
}

// The baseline must come from a load, because the save needs full picture paths and compares them
// with its own baseline. Taking over the baseline's revision as the expected one makes the save
// refuse the draft if the set has moved on since. Dropped ids that match no picture have no
// effect.
MaterialSetDraft next_character_draft(const ImageMaterialSet& baseline,
                                      const std::vector<std::string>& dropped) {
  MaterialSetDraft draft;
  draft.id = baseline.id;
  draft.expected_revision = baseline.revision;
  draft.kind = "character";
  draft.title = baseline.title;
  draft.description = baseline.description;
  draft.profile = material_profile_json(baseline.profile);
  draft.brand_kit = brand_kit_json(baseline.brand_kit);
  const std::set<std::string> replaced(dropped.begin(), dropped.end());
  std::span<const ImageMaterialReference> rest(baseline.images);
  while (auto kept = keep_unreplaced_material_references(rest, replaced)) {
    draft.images.push_back(std::move(*kept));
  }
  return draft;
}

// Removal just stamps archived_at; the revision folders and the other rows stay, so a product
// linked to a removed brand can still load that revision. The caller must name the current
// revision, so that a set changed since it was last seen is not removed unnoticed.
Result<ImageMaterialSetRemoval> archive_image_material_set(storage::Connection& db,
                                                           std::string_view project_id,
                                                           std::string_view set_id,
                                                           std::uint32_t expected_revision) {
  const std::string id(trim(set_id));
  if (id.empty() || char_count(id) > 160) return fail("Material set id is invalid");
  // The transaction is opened before the checks, so the row cannot change between reading it and
  // updating it. The inner blocks end the statements before the commit.
  NUVRA_TRY_LET(auto transaction, storage::Transaction::immediate(db));
  std::string removed_at;
  {
    NUVRA_TRY_LET(auto s, db.prepare("SELECT project_id,revision,archived_at FROM "
                                     "image_material_sets WHERE id=?1"));
    NUVRA_TRY(s.bind_text(1, id));
    NUVRA_TRY_LET(auto step, s.step());
    // A set removed before is no longer in the project's library.
    if (step != storage::StepResult::kRow || s.column_text(0) != project_id ||
        !s.column_is_null(2)) {
      return fail("Material set not found in this project");
    }
    if (s.column_int64(1) != expected_revision) {
      return fail("Material revision conflict; reload before deleting");
    }
    removed_at = now_rfc3339();
  }
  {
    // The conditions checked above are repeated in the statement, so the update itself cannot
    // touch a row that fails them.
    NUVRA_TRY_LET(auto s, db.prepare("UPDATE image_material_sets SET archived_at=?1 WHERE "
                                     "project_id=?2 AND id=?3 AND revision=?4 AND archived_at IS "
                                     "NULL"));
    NUVRA_TRY(s.bind_text(1, removed_at));
    NUVRA_TRY(s.bind_text(2, project_id));
    NUVRA_TRY(s.bind_text(3, id));
    NUVRA_TRY(s.bind_int64(4, expected_revision));
    NUVRA_TRY(s.run());
  }
  NUVRA_TRY(transaction.commit());
  return ImageMaterialSetRemoval{id, expected_revision, removed_at};
}

// The pointer refers into the baseline's own list and is valid while that list lives unchanged;
// null means that the id is not among its pictures.
const ImageMaterialReference* find_baseline_reference(const ImageMaterialSet& baseline,
                                                      std::string_view reference_id) {
  for (const auto& image : baseline.images) {
    if (image.id == reference_id) return &image;
  }
  return nullptr;
}

// The request names a picture by its id in the baseline, but each save gives its pictures new ids.
// With "ref-1" kept as "ref-9", a request for "ref-1" returns "ref-9"; if "ref-1" was dropped, the
// save is refused. No request gives no cover and no error.
Result<std::optional<std::string>> resolve_cover_reference(
    const std::optional<std::string>& requested,
    const std::map<std::string, std::string>& retained) {
  if (!requested) return std::optional<std::string>();
  auto it = retained.find(*requested);
  if (it == retained.end()) return fail("Cover reference was not retained from the baseline revision");
  return std::optional<std::string>(it->second);
}

// Writes a draft as the next revision and returns it as loaded back from disk. The slow work of
// reading, downloading and decoding pictures is done before the write lock is taken, so the state
// of the set is checked twice: once at the start, and again under the lock.
Result<SavedMaterialSet> save_image_material_revision(
    storage::Connection& db, std::string_view project_id, const fs::path& project_dir,
    const MaterialSetDraft& draft, const std::optional<MaterialSetOperation>& operation) {
  // Validation: nothing is written until all of it has passed.
  const std::string title(trim(draft.title));
  // Lengths are counted in characters and after trimming, so surrounding blanks and multi-byte
  // letters do not use up the limit.
  if (title.empty() || char_count(title) > 160 || char_count(trim(draft.description)) > 8000) {
    return fail("Material title is required (160 characters maximum); description limit is 8000");
  }
  if (draft.images.size() > kMaterialSetImageLimit ||
      (draft.images.empty() && draft.kind != "brand")) {
    return fail(
        "Material sets require 1 to 20 images; brand kits may be saved without image references");
  }
  if (draft.profile && (draft.kind == "brand" || draft.kind == "custom")) {
    return fail("Only product and character/IP sets may use a material profile");
  }
  // A blank owner in the draft counts as none given. One that is filled in must agree with the
  // project being saved to.
  if (draft.project_id && !is_blank(*draft.project_id) && trim(*draft.project_id) != project_id) {
    return fail("Material project owner mismatch");
  }
  // The draft's kind goes through the same reader as the manifest's, so an unknown name is refused
  // here and the later rules can rely on the enum.
  NUVRA_TRY_LET(const ImageMaterialKind kind,
                from_json_value<ImageMaterialKind>(bj::value(draft.kind)));
  std::optional<ImageMaterialBrandKit> brand_kit;
  std::optional<std::string> kit_website;
  if (draft.brand_kit) {
    NUVRA_TRY_LET(auto read, from_json_text<ImageMaterialBrandKit>(draft.brand_kit->text));
    NUVRA_TRY_LET(brand_kit, validate_brand_kit(kind, std::move(read)));
    if (brand_kit && !is_blank(brand_kit->website)) kit_website = brand_kit->website;
  }
  std::optional<ImageMaterialProfile> profile;
  std::optional<std::string> product_website;
  if (draft.profile) {
    NUVRA_TRY_LET(auto read, from_json_text<ImageMaterialProfile>(draft.profile->text));
    NUVRA_TRY_LET(profile, normalize_material_profile(kind, std::move(read)));
    if (profile) {
      // The brand is read now so that its content goes into this revision's manifest. A link to a
      // missing revision ends the save before a folder is made.
      NUVRA_TRY(resolve_product_brand_link(db, project_id, project_dir, *profile));
      const auto* product = std::get_if<ProductMaterialProfile>(&*profile);
      if (product && !is_blank(product->product_link)) product_website = product->product_link;
    }
  }
  // The official website: the brand kit's, else the product page's.
  std::optional<std::string> official_website;
  if (const auto& site = kit_website ? kit_website : product_website) {
    NUVRA_TRY_LET(official_website, normalize_public_https_website(*site));
  }

  const std::string set_id = draft.id ? *draft.id : "material-" + simple_uuid();
  {
    NUVRA_TRY_LET(bool archived, set_is_archived(db, set_id));
    if (archived) return fail("Material set was removed from the library");
  }
  if (!is_material_set_id(set_id)) return fail("Invalid material set id");
  NUVRA_TRY_LET(const auto row, current_set_row(db, set_id));
  // An existing set needs the expected revision to equal the stored one: at 4, a draft expecting 4
  // becomes 5, and one expecting 3 or nothing is a conflict. Without a row, the draft may have
  // neither an id nor a nonzero expected revision, so a set cannot be created under a chosen id.
  std::uint32_t revision = 1;
  if (!row) {
    if (draft.id || draft.expected_revision.value_or(0) != 0) {
      return fail("Material revision no longer exists");
    }
  } else if (row->first != project_id) {
    return fail("Material project owner mismatch");
  } else if (draft.expected_revision && *draft.expected_revision == row->second) {
    // One more than the largest 32-bit value would wrap to 0, which is not a valid revision.
    if (row->second == UINT32_MAX) return fail("Material revision limit reached");
    revision = row->second + 1;
  } else {
    return fail("Material revision conflict; reload before saving");
  }
  // The revision being replaced is loaded in full, since kept pictures, their origins and the
  // anchor lock are carried over from it.
  std::optional<ImageMaterialSet> baseline;
  if (row) {
    NUVRA_TRY_LET(auto loaded,
                  load_image_material_revision(db, project_id, project_dir, set_id, row->second));
    baseline = std::move(loaded);
  }
  // A cover is named either by the id of a kept picture or by the client key of a picture in this
  // draft. With both given it would be unclear which one counts.
  if (draft.cover_reference_id && draft.cover_client_key) {
    return fail("Choose one cover identity");
  }
  // The keys end up as keys of the set's mapping, where a repeated one would overwrite the first
  // picture's id.
  std::set<std::string> client_keys;
  for (const auto& image : draft.images) {
    if (!image.client_key) continue;
    if (image.client_key->empty() || image.client_key->size() > 200 ||
        !client_keys.insert(*image.client_key).second) {
      return fail("Draft client keys must be nonempty, bounded and unique");
    }
  }
  if (draft.cover_client_key && !client_keys.contains(*draft.cover_client_key)) {
    return fail("Cover client key was not found in the draft");
  }
  // Runs parallel to draft.images: each pass of the loop below either ends the save or adds
  // exactly one entry to both lists. The writing loop later relies on this to index all of them
  // with the same i.
  std::vector<ReferenceImageFile> staged;
  std::vector<std::optional<std::string>> staged_sites;  // the website address each records
  std::set<std::string> kept;
  for (const auto& image : draft.images) {
    if (char_count(trim(image.purpose)) > 2000) {
      return fail("Image purpose limit is 2000 characters");
    }
    if ((image.source_job_id && char_count(*image.source_job_id) > 200) ||
        (image.source_artifact_id && char_count(*image.source_artifact_id) > 200)) {
      return fail("Material source reference id is too long");
    }
    // A kept picture is proven to be the baseline's file before anything is downloaded.
    if (image.existing_reference_id) {
      if (!kept.insert(*image.existing_reference_id).second) {
        return fail("Existing reference ids must be unique within a save");
      }
      const ImageMaterialReference* old =
          baseline ? find_baseline_reference(*baseline, *image.existing_reference_id) : nullptr;
      if (old == nullptr) return fail("Existing reference was not found in the baseline revision");
      // Both paths are resolved before they are compared, so two spellings of one file are equal,
      // and a draft cannot pass off another file under a kept picture's id.
      std::error_code e1, e2;
      const fs::path a = fs::canonical(image.path, e1);
      const fs::path b = fs::canonical(old->path, e2);
      if (e1 || e2) return fail("Existing reference source is unavailable");
      if (a != b) return fail("Existing reference does not match the baseline revision file");
    }
    std::optional<std::string> site_image;
    bool downloaded = false;
    if (image.website_image_url) {
      if (kind == ImageMaterialKind::kCharacter || kind == ImageMaterialKind::kCustom) {
        return fail("Website images require a brand or product material set");
      }
      const bool remote = image.path.starts_with("https://");
      // A product without an official website may still keep a picture that was imported earlier.
      // The address recorded for it in the baseline then serves as the base. This holds for local
      // files alone; a new download needs the website itself.
      std::optional<std::string> base = official_website;
      if (!base && kind == ImageMaterialKind::kProduct && !remote && image.existing_reference_id &&
          baseline) {
        const auto* b = find_baseline_reference(*baseline, *image.existing_reference_id);
        if (b != nullptr && b->website_image_url) {
          NUVRA_TRY_LET(auto kept_site, normalize_public_https_website(*b->website_image_url));
          base = std::move(kept_site);
        }
      }
      if (!base) return fail("Add and import the official website before saving website images");
      site_image = resolve_website_image_url(*image.website_image_url, *base, /*allow_svg=*/true);
      if (!site_image) return fail("Website image must be a public HTTPS image");
      if (remote) {
        // Downloads happen here, before any folder is claimed.
        NUVRA_TRY_LET(auto fetched, import_website_image(*site_image, *base));
        staged.push_back(std::move(fetched.file));
        staged_sites.push_back(site_image);
        downloaded = true;
      }
    }
    // A downloaded picture has been added already. The rest are local files, and a relative path
    // would depend on the process's working directory.
    if (downloaded) continue;
    if (!fs::path(image.path).is_absolute()) {
      return fail("Reference image requires an absolute local path");
    }
    NUVRA_TRY_LET(auto picture, prepare_local_material_image(image.path));
    staged.push_back(std::move(picture));
    staged_sites.push_back(std::move(site_image));
  }

  // The new ids are chosen before anything is written, so that a cover the save drops ends it
  // before a folder is claimed.
  std::vector<std::string> new_ids;
  std::map<std::string, std::string> kept_ids;  // existing reference id -> new id
  for (const auto& image : draft.images) {
    new_ids.push_back("ref-" + simple_uuid());
    if (image.existing_reference_id) kept_ids[*image.existing_reference_id] = new_ids.back();
  }
  NUVRA_TRY_LET(std::optional<std::string> cover_id,
                resolve_cover_reference(draft.cover_reference_id, kept_ids));

  // The target folder, registered for this save, and the staging folder beside it.
  NUVRA_TRY_LET(const fs::path dir, project_materials_images_dir(project_dir, set_id, revision));
  const fs::path revisions = dir.parent_path();
  if (revisions.empty()) return fail("Missing material parent");
  // The order matters: the parent folder must exist first, then remains of an interrupted save are
  // cleared from staging and from the target itself, and then the target is claimed.
  NUVRA_TRY(ensure_material_directory(project_dir, revisions));
  NUVRA_TRY(clear_stale_staging(db, project_id, set_id, revision, revisions));
  NUVRA_TRY(clear_unindexed_revision(db, project_id, set_id, revision, dir));
  // Declared before the staging folder and so destroyed after it: the claim lasts until the
  // staging folder is gone.
  RegistryEntry entry(dir);
  if (!entry.claim()) return fail("Material revision is being written");
  NUVRA_TRY_LET(const std::string suffix, random_suffix());
  // Staging lies beside the target, so the later rename stays on one file system and moves the
  // complete folder in a single step.
  StagingDir staging(revisions / (".import-" + suffix));
  {
    std::error_code ec;
    fs::create_directory(staging.path(), ec);
    if (ec) return fail(ec.message());
  }

  ImageMaterialSet set;
  set.id = set_id;
  set.project_id = std::string(project_id);
  set.kind = kind;
  set.brand_kit = std::move(brand_kit);
  set.profile = std::move(profile);
  set.title = title;
  set.description = std::string(trim(draft.description));
  set.revision = revision;
  std::vector<std::string> digests;
  for (std::size_t i = 0; i < draft.images.size(); ++i) {
    const MaterialImageDraft& image = draft.images[i];
    ImageMaterialReference ref;
    ref.id = new_ids[i];
    if (image.client_key) set.client_key_mapping[*image.client_key] = ref.id;
    // The manifest records the bare name, made from the new id and the extension found from the
    // content. The loader turns it into a full path.
    ref.path = ref.id + "." + staged[i].extension;
    NUVRA_TRY(write_whole_file(staging.path() / ref.path, staged[i].bytes));
    digests.push_back(sha256_hex_of_bytes(staged[i].bytes));
    ref.purpose = std::string(trim(image.purpose));
    NUVRA_TRY_LET(ref.role, material_reference_kind_label(kind, image.role));
    ref.source_artifact_id = image.source_artifact_id;
    ref.source_job_id = image.source_job_id;
    if (operation && image.client_key) {
      if (auto it = operation->capture_sources.find(*image.client_key);
          it != operation->capture_sources.end()) {
        ref.capture_source = it->second;
      }
    }
    ref.website_image_url = staged_sites[i];
    // A kept picture would lose its origin here, since drafts do not carry a capture source. It is
    // taken from the baseline, along with the website address when this save found none.
    if (!ref.capture_source && image.existing_reference_id && baseline) {
      if (const auto* b = find_baseline_reference(*baseline, *image.existing_reference_id)) {
        ref.capture_source = b->capture_source;
        if (!ref.website_image_url) ref.website_image_url = b->website_image_url;
      }
    }
    set.images.push_back(std::move(ref));
  }
  if (cover_id) {
    set.cover_reference_id = std::move(cover_id);
  } else if (draft.cover_client_key) {
    // The lookup cannot add an entry by accident: the key was checked against the draft's keys
    // above, and the loop has mapped each of those.
    set.cover_reference_id = set.client_key_mapping[*draft.cover_client_key];
  }
  set.updated_at = now_rfc3339();
  {
    AnchorLockInput anchors{.character_set = set.kind == ImageMaterialKind::kCharacter,
                            .existing_reference_ids = kept_ids,
                            .draft_reference_ids = set.client_key_mapping,
                            .requested = draft.anchor_lock,
                            .baseline = baseline ? baseline->anchor_lock : std::nullopt,
                            .saved_at = set.updated_at};
    for (const auto& image : set.images) anchors.entries.push_back({image.id, image.role});
    NUVRA_TRY_LET(set.anchor_lock, resolve_character_anchor_lock(anchors));
  }
  MaterialManifest manifest{2, set, digests};
  // The same text is hashed and written, so this digest stands for the file's exact bytes. It goes
  // into both the marker and the revision's row.
  const std::string manifest_text = encode_material_manifest(manifest);
  const std::string manifest_sha = sha256_hex_of_bytes(manifest_text);
  NUVRA_TRY(write_whole_file(staging.path() / "manifest.json", manifest_text));
  const MaterialOperationMarker marker{
      1,
      operation ? operation->operation_id : "save-" + simple_uuid(),
      std::string(project_id),
      set_id,
      revision,
      manifest_sha};
  // The marker comes last, when the manifest it describes is already there. It must move along
  // with the folder: if the process stops between the rename and the commit, it is what lets the
  // next save recognise and clear the folder.
  NUVRA_TRY(
      write_whole_file(staging.path() / kMarkerName, to_json_text(marker, json::Style::kPretty)));
  std::optional<AcceptImageMaterialCandidateReceipt> receipt;
  if (operation) {
    receipt.emplace();
    receipt->operation_id = operation->operation_id;
    receipt->request_digest = operation->request_digest;
    receipt->set_id = set_id;
    receipt->revision = revision;
    // Keys that no picture in the draft carries are left out of the receipt, so it lists just the
    // pictures that were really added.
    for (const auto& key : operation->client_keys) {
      if (auto it = set.client_key_mapping.find(key); it != set.client_key_mapping.end()) {
        receipt->added_reference_ids.push_back(it->second);
        receipt->client_key_mapping[key] = it->second;
      }
    }
    receipt->replaced_reference_ids = operation->replaced_reference_ids;
  }

  // Commit: the checks again under the write lock, the move, then the rows.
  NUVRA_TRY_LET(auto transaction, storage::Transaction::immediate(db));
  {
    NUVRA_TRY_LET(bool archived, set_is_archived(db, set_id));
    if (archived) return fail("Material set was removed from the library");
    // Another save or a removal may have finished while the pictures were being read. If the set
    // was at revision 4 at the start and is at 5 now, this save stops, and its staging folder is
    // removed on return.
    NUVRA_TRY_LET(const auto again, current_set_row(db, set_id));
    if (!set_row_matches(row, again))
      return fail("Material revision conflict; reload before saving");
  }
  {
    std::error_code ec;
    // Checked explicitly because on POSIX systems a rename may replace an existing empty folder
    // without an error.
    if (fs::exists(fs::symlink_status(dir, ec))) {
      return fail("Material revision directory already exists; no files were overwritten");
    }
    fs::rename(staging.path(), dir, ec);
    if (ec) return fail(ec.message());
    staging.release();
  }
  // The folder is in place by now, so a failure in the rows or in the commit has to take it away
  // again. Otherwise it would stand there without a row and block the number until a later save
  // cleared it.
  Status committed = commit_image_material_revision(db, project_id, set, manifest_sha, receipt);
  if (committed) committed = transaction.commit();
  if (!committed) {
    (void)transaction.rollback();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return fail(committed.error());
  }
  {
    // The marker is needed just until the commit. A failure to remove it is ignored, because an
    // indexed revision is recognised by its row before its marker is looked at.
    std::error_code ec;
    fs::remove(dir / kMarkerName, ec);
  }
  // Loading it back gives the caller full paths and checks the written files against their
  // digests. The revision is already committed at this point, so an error from here does not mean
  // that the save was undone.
  NUVRA_TRY_LET(auto loaded,
                load_image_material_revision(db, project_id, project_dir, set_id, revision));
  return SavedMaterialSet{std::move(loaded), std::move(receipt)};
}

}  // namespace nuvra::domain::image_materials
