/*
 * Keeps the on-disk record that lets the repair of a damaged project manifest be resumed after an
 * interruption. Each project has one directory under the recovery root, named by a hash of its
 * projectId, and these functions share state only through files there. A recovery runs in order:
 * begin_manifest_recovery writes a marker, finish_manifest_recovery stores the damaged bytes under
 * the marker's id, and record_project_manifest_recovery writes the result and removes the marker
 * last. A marker still on disk therefore means an unfinished recovery. A separate last valid copy
 * is kept beside these and read back only if its identity fits the project.
 */
#include "domain/company/manifest_recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <boost/json.hpp>

#include "domain/company/project_manifest.h"
#include "domain/company/workspace_paths.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// A key missing on both sides, or null on one and missing on the other, counts as equal, because
// both are read through member_or_null.
constexpr std::string_view kIdentityKeys[] = {"schemaVersion", "product", "kind", "projectId",
                                              "companyId"};

// The result points into the value passed in or to a static null, so that value must outlive the
// reference. A non-object is treated like an object without the key.
const bj::value& member_or_null(const bj::value& value, std::string_view key) {
  static const bj::value null_value;
  const bj::object* object = value.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  return found ? *found : null_value;
}

Result<fs::path> ensure_recovery_dir(const ManifestContext& project) {
  NUVRA_TRY_LET(fs::path dir, project_recovery_dir(project));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("io");
  return dir;
}

fs::path manifest_path_of(const ManifestContext& project) {
  return project.workspace / kManifestFileName;
}

}  // namespace

// Looks at the path itself without following links, so a symlink to a directory gives
// "unsafe_path", as does a regular file. A missing path passes, since the directory may not have
// been created yet.
std::optional<std::string> check_path_not_reparse(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    return "io";
  }
  if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory) {
    return std::nullopt;
  }
  return "unsafe_path";
}

Status fsync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("io");
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return fail("io");
  return {};
}

// Without replace_existing, a target that already exists is left as it is and the call fails with
// the system's EEXIST text.
Status replace_file_atomic(const fs::path& target, std::string_view bytes, bool replace_existing) {
  if (!target.has_parent_path()) return fail("invalid input");
  if (replace_existing) return storage::write_file_atomic(target, bytes);
  NUVRA_TRY_LET(bool created, storage::create_file_once(target, bytes));
  if (!created) return fail(std::error_code(EEXIST, std::generic_category()).message());
  return ok();
}

// Hashing turns any key into a single plain file name, so a key such as "../x" cannot lead out of
// the directory.
fs::path hashed_child_path(const fs::path& directory, std::string_view key) {
  return directory / sha256_hex_of_bytes(key);
}

// Can be repeated with the same bytes: an existing equal file counts as success, a different one
// gives "conflict" and is never overwritten.
Status publish_file_if_unchanged(const fs::path& path, std::string_view bytes) {
  auto created = storage::create_file_once(path, bytes);
  if (!created) return fail("io");
  if (*created) return {};
  NUVRA_TRY_LET(std::optional<std::string> existing, read_regular_file_capped(path));
  if (!existing) return fail("io");
  if (*existing != bytes) return fail("conflict");
  // The equal file may come from a run that stopped before its data reached the disk, so it is
  // synced before success is reported.
  return fsync_file(path);
}

Result<fs::path> project_recovery_dir(const ManifestContext& project) {
  const bj::value& id = member_or_null(project.manifest, "projectId");
  if (!id.is_string() || id.get_string().empty()) return fail("ambiguous");
  const fs::path dir = hashed_child_path(project.recovery_root, std::string_view(id.get_string()));
  if (auto bad = check_path_not_reparse(project.recovery_root)) return fail(std::move(*bad));
  if (auto bad = check_path_not_reparse(dir)) return fail(std::move(*bad));
  return dir;
}

bool manifest_identity_matches(const ManifestContext& project, const bj::value& candidate) {
  for (std::string_view key : kIdentityKeys) {
    if (member_or_null(candidate, key) != member_or_null(project.manifest, key)) return false;
  }
  const bj::object* object = candidate.if_object();
  if (object == nullptr) return true;
  // A candidate without tenantId passes; only one that names a tenant has to agree with the
  // project.
  if (object->contains("tenantId") &&
      object->at("tenantId") != member_or_null(project.manifest, "tenantId")) {
    return false;
  }
  if (const bj::value* root = object->if_contains("workspaceRoot")) {
    if (!root->is_string()) return false;
    std::error_code ec;
    // Both paths are resolved through symlinks before comparing, so two spellings of one directory
    // match. canonical needs an existing path, so a root that has gone counts as a mismatch.
    const fs::path named = fs::canonical(fs::path(std::string(root->get_string())), ec);
    if (ec) return false;
    const fs::path own = fs::canonical(project.workspace, ec);
    if (ec) return false;
    return named == own;
  }
  return true;
}

Result<std::optional<UnfinishedRecovery>> read_unfinished_recovery(const ManifestContext& project) {
  NUVRA_TRY_LET(fs::path dir, project_recovery_dir(project));
  NUVRA_TRY_LET(std::optional<std::string> text,
                read_regular_file_capped(dir / kUnfinishedRecoveryFile));
  if (!text) return std::optional<UnfinishedRecovery>();
  auto marker = from_json_text<UnfinishedRecovery>(*text);
  // An unreadable marker is an error, not an empty result, so it is not mistaken for having no
  // recovery pending.
  if (!marker) return fail("io");
  return std::optional<UnfinishedRecovery>(std::move(*marker));
}

Status store_last_valid_manifest(const ManifestContext& project, std::string_view bytes,
                                 bool sync_only) {
  auto dir = ensure_recovery_dir(project);
  if (!dir) return fail(dir.error().text() == "ambiguous" ? "ambiguous" : "io");
  const fs::path target = *dir / kLastValidManifestFile;
  auto existing = read_regular_file_capped(target);
  if (!existing) return fail("io");
  if (*existing && **existing == bytes) {
    // sync_only matters only when the stored bytes are already equal: it forces a sync instead of
    // returning at once. Differing bytes are written either way.
    if (!sync_only) return {};
    return fsync_file(target);
  }
  if (!storage::write_file_atomic(target, bytes)) return fail("io");
  return {};
}

Result<UnfinishedRecovery> begin_manifest_recovery(const ManifestContext& project,
                                                   std::string_view damaged_text,
                                                   std::string_view replacement_text) {
  auto dir = ensure_recovery_dir(project);
  if (!dir) return fail(dir.error().text() == "ambiguous" ? "ambiguous" : "io");
  if (!project.recovery_root.has_parent_path()) return fail("io");
  UnfinishedRecovery marker;
  // The fresh id makes each marker's text different, so beginning again while an older marker is
  // on disk ends in "conflict" and keeps the older one.
  marker.id = new_uuid_v4();
  const bj::value& id = member_or_null(project.manifest, "projectId");
  if (!id.is_string()) return fail("ambiguous");
  marker.project_id = std::string(id.get_string());
  marker.manifest_path = manifest_path_of(project).string();
  // A path that is no UTF-8 text cannot be written into the marker, which would then never read
  // back; the marker counts as not written.
  if (!is_valid_utf8(marker.manifest_path)) return fail("io");
  marker.recovered_at = now_epoch_millis();
  marker.original_sha256 = sha256_hex_of_bytes(damaged_text);
  marker.projection_sha256 = sha256_hex_of_bytes(replacement_text);
  NUVRA_TRY(publish_file_if_unchanged(*dir / kUnfinishedRecoveryFile, to_json_text(marker)));
  return marker;
}

Result<fs::path> finish_manifest_recovery(const ManifestContext& project,
                                          const UnfinishedRecovery& marker,
                                          const std::optional<std::string>& damaged_bytes) {
  // The id becomes part of a file name below, so a marker read from disk must hold a real UUID.
  if (!is_uuid(marker.id)) return fail("conflict");
  auto dir = project_recovery_dir(project);
  if (!dir) return fail("io");
  const fs::path quarantine = *dir / (marker.id + ".corrupt");
  if (!fsync_file(*dir / kUnfinishedRecoveryFile)) return fail("io");
  // With the damaged bytes at hand they are checked against the marker's hash and stored. Without
  // them, the copy from an earlier attempt must already exist and have that same hash.
  if (damaged_bytes) {
    if (sha256_hex_of_bytes(*damaged_bytes) != marker.original_sha256) return fail("conflict");
    NUVRA_TRY(publish_file_if_unchanged(quarantine, *damaged_bytes));
    return quarantine;
  }
  NUVRA_TRY_LET(std::optional<std::string> kept, read_regular_file_capped(quarantine));
  if (!kept) return fail("io");
  if (sha256_hex_of_bytes(*kept) != marker.original_sha256) return fail("conflict");
  if (!fsync_file(quarantine)) return fail("io");
  return quarantine;
}

std::optional<ProjectManifestHealthEntry> read_recent_recovery_result(
    const ManifestContext& project, std::uint64_t now_ms) {
  auto dir = project_recovery_dir(project);
  if (!dir) return std::nullopt;
  auto text = read_regular_file_capped(*dir / kLatestRecoveryFile);
  if (!text || !*text) return std::nullopt;
  auto result = from_json_text<ProjectManifestHealthEntry>(**text);
  if (!result || !result->recovered_at) return std::nullopt;
  const std::uint64_t at = *result->recovered_at;
  const bj::value& id = member_or_null(project.manifest, "projectId");
  // The first test must come before the subtraction, which is unsigned: with now 1000 and at 1500
  // it would wrap to a huge number. An age of exactly the window still counts as recent.
  if (at > now_ms || now_ms - at > kRecentRecoveryWindowMs ||
      result->manifest_path != manifest_path_of(project).string() || !id.is_string() ||
      result->project_id != std::string_view(id.get_string()) || result->reason != "recovered") {
    return std::nullopt;
  }
  return std::move(*result);
}

Result<ProjectManifestHealthEntry> record_project_manifest_recovery(
    const ManifestContext& project, const UnfinishedRecovery& journal, const fs::path& quarantine) {
  NUVRA_TRY_LET(fs::path dir, project_recovery_dir(project));
  ProjectManifestHealthEntry health;
  const bj::value& id = member_or_null(project.manifest, "projectId");
  const bj::value& name = member_or_null(project.manifest, "name");
  health.project_id = id.is_string() ? std::string(id.get_string()) : std::string();
  health.project_name = name.is_string() ? std::string(name.get_string()) : std::string();
  health.manifest_path = manifest_path_of(project).string();
  health.reason = "recovered";
  health.backup_path = quarantine.string();
  // Taken from the marker and not from the clock, so a repeated call builds the same text and the
  // publish below does not conflict, provided the project's name is unchanged.
  health.recovered_at = journal.recovered_at;
  const std::string text = to_json_text(health, json::Style::kPretty);
  fs::path beside = quarantine;
  // Puts the result next to the quarantined bytes: "<id>.corrupt" gives "<id>.json".
  beside.replace_extension("json");
  NUVRA_TRY(publish_file_if_unchanged(beside, text));
  const fs::path latest = dir / kLatestRecoveryFile;
  NUVRA_TRY_LET(std::optional<std::string> current, read_regular_file_capped(latest));
  if (current && *current == text) {
    if (!fsync_file(latest)) return fail("io");
  } else if (!replace_file_atomic(latest, text, true)) {
    return fail("io");
  }
  std::error_code ec;
  // Removed only after both result files are in place, so a failure earlier leaves the marker for
  // another attempt. remove returns false for a missing file, so calling again after success gives
  // "io".
  if (!fs::remove(dir / kUnfinishedRecoveryFile, ec) || ec) return fail("io");
  return health;
}

Result<std::optional<bj::value>> read_last_valid_manifest(const ManifestContext& project) {
  NUVRA_TRY_LET(fs::path dir, project_recovery_dir(project));
  NUVRA_TRY_LET(std::optional<std::string> text,
                read_regular_file_capped(dir / kLastValidManifestFile));
  if (!text) return std::optional<bj::value>();
  boost::system::error_code ec;
  bj::value parsed = bj::parse(*text, ec);
  // Broken JSON or a copy belonging to another project is reported as no copy at all, not as an
  // error.
  if (ec || !manifest_identity_matches(project, parsed)) return std::optional<bj::value>();
  return std::optional<bj::value>(std::move(parsed));
}

}  // namespace nuvra::domain::company
