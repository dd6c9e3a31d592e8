// Manifest publication and inspection over the recovery files.
#include "domain/company/manifest_protocol.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include <boost/json.hpp>

#include "domain/company/project_manifest.h"
#include "domain/company/workspace_paths.h"
#include "storage/file_lock.h"
#include "utils/folder_checks.h"
#include "utils/hash.h"
#include "utils/time.h"

namespace nuvra::domain::company {
namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

using Kind = WorkspaceManifest::Kind;

fs::path manifest_path_of(const ManifestContext& context) {
  return context.workspace / kManifestFileName;
}

// A value that is no object, a missing key and a member that is no string all give an empty
// string, so a manifest without "workspace_mode" counts as not managed.
std::string text_member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

// The entry itself, links not followed; "io" when it cannot be examined (missing included).
std::optional<std::string> check_ancestors(const fs::path& path) {
  // The upward walk of a relative path would stop at its first component and never examine the
  // folders above it.
  if (!path.is_absolute()) return "unsafe_path";
  // Goes from the path up to the root: for /a/b it examines /a/b, /a and /. The first bad entry
  // decides the result, and a link anywhere on the way counts.
  for (fs::path current = path; !current.empty(); current = current.parent_path()) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) return "io";
    if (S_ISLNK(st.st_mode)) return "unsafe_path";
    // The parent of the root is the root itself, so without this break the loop would not end.
    if (current == current.root_path()) break;
  }
  return std::nullopt;
}

// Compares whole components, so a folder named "a..b" passes while "a/../b" does not.
bool has_dot_dot(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "..") return true;
  }
  return false;
}

bool all_nul(std::string_view bytes) {
  for (char c : bytes) {
    if (c != '\0') return false;
  }
  return true;
}

}  // namespace

// The first state that applies wins. An external workspace is reported before its path is looked
// at, and "read_only" comes last, so an unsafe path on a read-only system is still "unsafe_path".
std::optional<std::string> project_workspace_mode_status(const ManifestContext& context) {
  if (text_member(context.manifest, "workspace_mode") != "managed") return "external";
  if (context.duplicate_owners) return "ambiguous";
  if (!context.workspace.is_absolute() || has_dot_dot(context.workspace)) return "unsafe_path";
  if (auto bad = check_ancestors(context.workspace)) return bad;
  if (auto bad = check_ancestors(context.managed_dir)) return bad;
  // Both paths are known to be free of links by now, so this asks whether the project really sits
  // in the folder assigned to it.
  if (!same_canonical_path(context.workspace, context.managed_dir)) return "unsafe_path";
  if (context.read_only) return "read_only";
  return std::nullopt;
}

// Damage is a value and not a failure, because the caller may repair it. A failure means the file
// must not be touched: it cannot be read, sits in an unsafe place or belongs to another project.
Result<WorkspaceManifest> read_workspace_manifest(const ManifestContext& context) {
  WorkspaceManifest out;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(context.workspace, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("io");
  // A missing workspace may show up as an error code or as a file type; both count as no manifest.
  if (ec || status.type() == fs::file_type::not_found) return out;
  if (status.type() != fs::file_type::directory) return fail("unsafe_path");
  NUVRA_TRY_LET(std::optional<std::string> bytes,
                read_regular_file_capped(manifest_path_of(context)));
  if (!bytes) return out;
  out.bytes = std::move(*bytes);
  // Tested before parsing so that empty and zeroed files keep their own reasons. Publication
  // repairs these in every mode, but "malformed" only in the repair modes.
  if (out.bytes.empty() || all_nul(out.bytes)) {
    out.kind = Kind::kDamaged;
    out.reason = out.bytes.empty() ? "empty" : "zeroed";
    return out;
  }
  boost::system::error_code parse_error;
  bj::value parsed = bj::parse(out.bytes, parse_error);
  if (parse_error) {
    out.kind = Kind::kDamaged;
    out.reason = "malformed";
    return out;
  }
  // Readable JSON with the wrong identity is a failure, not damage, so no mode gets as far as
  // replacing another project's file. A bare array such as [1,2] ends here too.
  if (!manifest_identity_matches(context, parsed)) return fail("conflict");
  out.kind = Kind::kPresent;
  out.value = std::move(parsed);
  return out;
}

std::optional<std::string> check_project_manifest_conflict(const ManifestContext& context,
                                                           const UnfinishedRecovery& journal) {
  // The binding comes first, so an unsafe folder is reported as such and not as a conflict. After
  // that the journal must name exactly this manifest path and project id.
  if (auto state = project_workspace_mode_status(context)) return state;
  const bj::value* id = context.manifest.is_object()
                            ? context.manifest.as_object().if_contains("projectId")
                            : nullptr;
  if (journal.manifest_path != manifest_path_of(context).string() || id == nullptr ||
      !id->is_string() || journal.project_id != std::string_view(id->get_string())) {
    return "conflict";
  }
  return std::nullopt;
}

ProjectManifestHealthEntry project_manifest_health(const ManifestContext& context,
                                                   std::string reason, bool can_repair) {
  ProjectManifestHealthEntry health;
  health.project_id = text_member(context.manifest, "projectId");
  health.project_name = text_member(context.manifest, "name");
  health.manifest_path = manifest_path_of(context).string();
  health.reason = std::move(reason);
  health.can_repair = can_repair;
  return health;
}

Result<ProjectManifestHealthEntry> publish_project_manifest(const ManifestContext& context,
                                                            ManifestMode mode) {
  // A read-only system never has a file created or replaced.
  if (context.read_only) {
    // A failed read returns its own code before "read_only". Only kPublish over a present manifest
    // succeeds, and it does so without comparing the contents.
    NUVRA_TRY_LET(WorkspaceManifest w, read_workspace_manifest(context));
    if (mode == ManifestMode::kPublish && w.kind == Kind::kPresent) {
      return project_manifest_health(context, "healthy", false);
    }
    return fail("read_only");
  }

  const fs::path& root = context.recovery_root;
  // The root is checked before the folders are created, so that nothing is created through a path
  // that fails the check.
  if (auto bad = check_path_not_reparse(root)) return fail(std::move(*bad));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("io");
  const fs::path lock_path = root / kProjectionLockFile;
  // A lock file that does not exist yet is fine; a folder or a link in its place is refused before
  // it is opened.
  const fs::file_status lock_status = fs::symlink_status(lock_path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("io");
  if (!ec && (lock_status.type() == fs::file_type::directory ||
              lock_status.type() == fs::file_type::symlink)) {
    return fail("unsafe_path");
  }
  // Every publication of every project in every process goes through this one lock, taken
  // before any file is read, so no two writers interleave their reads and replacements.
  auto lock = storage::wait_lock_file(lock_path);
  if (!lock) return fail("io");

  if (context.duplicate_owners) return fail("ambiguous");
  NUVRA_TRY_LET(WorkspaceManifest w, read_workspace_manifest(context));
  NUVRA_TRY_LET(std::optional<UnfinishedRecovery> journal, read_unfinished_recovery(context));
  if (journal) {
    if (auto state = check_project_manifest_conflict(context, *journal)) {
      return fail(std::move(*state));
    }
  }
  // A leftover journal turns a check into a full publication, so an interrupted repair is finished
  // whatever the mode. Without one, checks stop early for an absent or present file but still go
  // on to repair an empty or zeroed one.
  const bool check_only =
      !journal && (mode == ManifestMode::kCheck || mode == ManifestMode::kCheckRepair);
  const std::optional<std::string> binding = project_workspace_mode_status(context);

  std::optional<bj::value> base;
  switch (w.kind) {
    case Kind::kAbsent:
      if (check_only) return fail("missing");
      if (!binding) NUVRA_TRY_ASSIGN(base, read_last_valid_manifest(context));
      break;
    case Kind::kPresent:
      if (check_only) {
        if (auto recent = read_recent_recovery_result(context, now_epoch_millis())) {
          return std::move(*recent);
        }
        return project_manifest_health(context, "healthy", false);
      }
      // Copied, not moved, because w.value is compared with the projection further down.
      base = w.value;
      break;
    case Kind::kDamaged:
      // Damaged bytes are replaced only in a managed, safe and writable binding, even when a
      // journal exists.
      if (binding) return fail(*binding);
      // With kPublish, "{" is refused as malformed while an empty file goes on. A journal lifts
      // the refusal, since that repair had already begun.
      if (!journal && mode != ManifestMode::kPublishRepair && mode != ManifestMode::kCheckRepair &&
          w.reason == "malformed") {
        return fail("malformed");
      }
      NUVRA_TRY_ASSIGN(base, read_last_valid_manifest(context));
      break;
  }

  bj::value projection = base ? std::move(*base) : bj::value(bj::object());
  if (!projection.is_object() || !context.manifest.is_object()) return fail("conflict");
  // Members of the base that the expected manifest lacks survive, and its own members win: a base
  // with note "kept" and name "Old name" becomes note "kept" and name "Alpha". Only top-level
  // members are merged; a nested object is replaced whole.
  for (const auto& member : context.manifest.as_object()) {
    projection.as_object()[member.key()] = member.value();
  }
  NUVRA_TRY_LET(std::string bytes, serialize_manifest_pretty(projection));
  // Compares values, not text, so a file that differs only in whitespace is not rewritten.
  const bool same = w.kind == Kind::kPresent && w.value == projection;
  const std::optional<std::string> damaged =
      w.kind == Kind::kDamaged ? std::optional<std::string>(w.bytes) : std::nullopt;

  std::optional<fs::path> quarantine;
  // The order carries the crash safety: journal, quarantine copy, and only then the replacement
  // below. A process that dies in between leaves a journal from which the next publication
  // resumes. From here on, quarantine is set whenever journal is.
  if (!journal && damaged) {
    NUVRA_TRY_ASSIGN(journal, begin_manifest_recovery(context, *damaged, bytes));
    NUVRA_TRY_ASSIGN(quarantine, finish_manifest_recovery(context, *journal, damaged));
  } else if (journal) {
    // A resumed repair must aim at the same bytes the journal recorded. If the project was renamed
    // meanwhile, the hash differs and the journal is refused. The file may be gone, still damaged
    // or already the projection, but not some other valid manifest.
    if (sha256_hex_of_bytes(bytes) != journal->projection_sha256 ||
        !(w.kind == Kind::kAbsent || damaged || same)) {
      return fail("conflict");
    }
    NUVRA_TRY_ASSIGN(quarantine, finish_manifest_recovery(context, *journal, damaged));
  }

  const bool flush = mode == ManifestMode::kPublishFlush || mode == ManifestMode::kPublishRepair;
  const fs::path target = manifest_path_of(context);
  if (same) {
    // With a journal, an equal file may come from a run that died before its replacement was
    // durable, so it is flushed even in modes that do not ask for it.
    if ((flush || journal) && !fsync_file(target)) return fail("directory_sync_pending");
  } else if (!replace_file_atomic(target, bytes, true)) {
    // Tells a replacement that never happened from one that is in place but not confirmed on disk;
    // only the second is "directory_sync_pending".
    auto now = read_regular_file_capped(target);
    if (now && *now && **now == bytes) return fail("directory_sync_pending");
    return fail("io");
  }

  if (journal) {
    // The binding is examined again because the folder may have changed while the files were
    // written.
    if (auto state = check_project_manifest_conflict(context, *journal)) {
      return fail(std::move(*state));
    }
    // The snapshot is stored before the recovery is recorded. A failure here returns with the
    // recovery still open, so the next call finds the file equal and carries on from there.
    if (!store_last_valid_manifest(context, bytes, true)) return fail("snapshot_pending");
    auto finished = record_project_manifest_recovery(context, *journal, *quarantine);
    if (!finished) {
      const std::string& code = finished.error().text();
      // These codes pass through unchanged; other failures of the last step become "io".
      if (code == "conflict" || code == "unsafe_path" || code == "too_large" ||
          code == "ambiguous") {
        return fail(code);
      }
      return fail("io");
    }
    return finished;
  }
  // Outside a managed binding no snapshot is kept, just as none is read for an absent file.
  if (!binding && !store_last_valid_manifest(context, bytes, flush)) {
    return fail("snapshot_pending");
  }
  return project_manifest_health(context, "healthy", false);
}

ProjectManifestHealthEntry inspect_project_manifest(const ManifestContext& context) {
  if (context.duplicate_owners) return project_manifest_health(context, "ambiguous", false);
  auto w = read_workspace_manifest(context);
  if (!w) return project_manifest_health(context, w.error().text(), false);
  auto journal = read_unfinished_recovery(context);
  if (!journal) return project_manifest_health(context, journal.error().text(), false);
  // Without a journal the file alone decides. Damaged bytes in a good binding are the one case
  // that sets can_repair.
  if (!*journal) {
    switch (w->kind) {
      case Kind::kAbsent:
        return project_manifest_health(context, "missing", false);
      case Kind::kPresent:
        if (auto recent = read_recent_recovery_result(context, now_epoch_millis())) {
          return std::move(*recent);
        }
        return project_manifest_health(context, "healthy", false);
      case Kind::kDamaged:
        if (auto binding = project_workspace_mode_status(context)) {
          return project_manifest_health(context, std::move(*binding), false);
        }
        return project_manifest_health(context, w->reason, true);
    }
  }
  if (auto state = check_project_manifest_conflict(context, **journal)) {
    return project_manifest_health(context, std::move(*state), false);
  }
  // Stays true for an absent file, which a pending repair can still create.
  bool matches = true;
  if (w->kind == Kind::kPresent) {
    // The value is serialized again before hashing, because the journal holds the hash of
    // serialized output; the file's own whitespace does not matter.
    auto bytes = serialize_manifest_pretty(w->value);
    if (!bytes) return project_manifest_health(context, bytes.error().text(), false);
    matches = sha256_hex_of_bytes(*bytes) == (*journal)->projection_sha256;
  } else if (w->kind == Kind::kDamaged) {
    // Damaged bytes must be the ones the repair started from; anything else was written
    // afterwards.
    matches = sha256_hex_of_bytes(w->bytes) == (*journal)->original_sha256;
  }
  return project_manifest_health(context, matches ? "publication_pending" : "conflict", false);
}

bool workspace_manifest_is_torn(const fs::path& workspace) {
  const fs::path path = workspace / kManifestFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) > kManifestReadCap) return false;
  if (st.st_size == 0) return true;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  const int first = std::fgetc(file);
  std::fclose(file);
  // fgetc gives EOF, a negative number, when the read fails, so an unreadable file does not count
  // as torn.
  return first == 0;
}

// Looks for the entry alone and does not read it, so a damaged journal counts as well. An lstat
// that fails for whatever reason counts as no journal.
bool has_unfinished_recovery(const fs::path& recovery_root, std::string_view project_id) {
  const fs::path journal = hashed_child_path(recovery_root, project_id) / kUnfinishedRecoveryFile;
  struct stat st {};
  return ::lstat(journal.c_str(), &st) == 0;
}

}  // namespace nuvra::domain::company
