// Scene asset folders and files: the resolver, bounded reads, durable new files, publication,
// the proven recovery of leftovers, indexed manifests and resource staging.
#include "domain/design_boards/scene_asset_files.h"
#include "domain/design_boards/store_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <boost/json.hpp>

#include "platform/file_handle.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/json_reader.h"

namespace nuvra::domain::design_boards {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument so that callers can save errno before another call
// overwrites it.
std::string os_text(int err) { return std::strerror(err); }

// Compares whole components, so /data/ab is not taken to lie under /data/a. It works on the text
// of the paths alone and does not touch the disk. Equal paths give an empty rest, not nullopt.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++p) {
    // "/p/" ends in an empty component, which would otherwise have to match a real one in the
    // path.
    if (b->empty() && std::next(b) == prefix.end()) break;  // a trailing separator
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Refuses whatever could move a walk elsewhere than one level down: "..", ".", the empty part
// after a trailing slash, and the root "/".
bool plain_name(const fs::path& part) {
  const std::string s = part.string();
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

// Malformed JSON, a missing key and a value that is not a string all give nullopt, so the caller
// can simply try its next source.
std::optional<std::string> text_at(const std::string& json_text, std::string_view key) {
  auto v = json::parse(json_text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* m = v->as_object().if_contains(key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// A leftover holds only the revision's two files; anything else there is not ours to remove.
Status remove_scene_leftover(const fs::path& dir) {
  std::error_code ec;
  // If the folder cannot be opened, the iterator starts at its end and the loop is skipped; the
  // test of ec after it reports the error. All names are looked at before anything is removed, so
  // a refusal leaves the folder whole.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != kSceneManifestName && name != kSceneMarkerName) {
      return fail("Scene staging contains unexpected files; recovery refused");
    }
  }
  if (ec) return fail(ec.message());
  fs::remove_all(dir, ec);
  if (ec) return fail(ec.message());
  return ok();
}

}  // namespace

Result<fs::path> project_scene_materials_dir(const fs::path& root, std::string_view asset_id,
                                             std::uint32_t revision) {
  // The id becomes a folder name, so it has to be checked before it is joined to the path.
  // Revisions count from 1; asset "a" at revision 3 gives Materials/Scenes/a/revisions/3. Nothing
  // is created here.
  NUVRA_TRY(validate_scene_asset_id(asset_id));
  if (revision == 0) return fail("Invalid scene revision");
  return root / "Materials" / "Scenes" / std::string(asset_id) / "revisions" /
         std::to_string(revision);
}

// Walks from the project root to the path one component at a time, and refuses symbolic links and
// anything that leaves the root. With create_missing every absent component becomes a folder, the
// last one too, so pass true for folder paths. Callers should go on with the returned path, which
// starts at the canonical root, instead of the one they passed in.
Result<fs::path> resolve_scene_path(const fs::path& root, const fs::path& path,
                                    bool create_missing) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return fail("Scene project root unavailable");
  auto rel = strip_prefix(path, root);
  // The caller may have spelled the root as given or in its canonical form; both lead to the same
  // remainder.
  if (!rel) rel = strip_prefix(path, canonical_root);
  if (!rel) return fail("Scene path escapes project");
  fs::path acc = canonical_root;
  for (const auto& part : *rel) {
    if (!plain_name(part)) return fail("Invalid scene path");
    acc /= part;
    struct stat st {};
    // lstat reports a link itself; stat would follow it, and the link test below could not see it.
    if (::lstat(acc.c_str(), &st) != 0) {
      // Saved at once, since the mkdir below may set errno anew.
      const int err = errno;
      if (err == ENOENT && create_missing) {
        // EEXIST means that something appeared between the two calls. It is not trusted: the
        // second lstat fetches what is there now, and the tests below judge it.
        if (::mkdir(acc.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_text(errno));
        if (::lstat(acc.c_str(), &st) != 0)
          return fail("Scene path unavailable: " + os_text(errno));
      } else {
        return fail("Scene path unavailable: " + os_text(err));
      }
    }
    if (S_ISLNK(st.st_mode)) return fail("Scene path cannot be a symbolic link");
    const fs::path resolved = fs::canonical(acc, ec);
    if (ec) return fail(ec.message());
    // A second barrier after the link test: the real location on disk is compared with the root,
    // not just the spelling of the path.
    if (!path_inside(canonical_root, resolved)) return fail("Scene path escapes project");
  }
  return acc;
}

// Returns the whole file or an error, never a shortened text. An empty file is a valid result; a
// link, a folder or a file over the budget is refused before it is opened.
Result<std::string> read_scene_file_bounded(const fs::path& path, std::uint64_t budget) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("Scene file unavailable");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > budget) {
    return fail("Scene file exceeds budget or is not a regular file");
  }
  // The path could change after the lstat, so O_NOFOLLOW refuses a link put there in the meantime.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(os_text(errno));
  platform::FileHandle file(fd);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  // The size from lstat may be out of date, so the budget is enforced again while reading. A file
  // of exactly the budget goes round once more and meets the end; a growing one stops after at
  // most one 64 KiB chunk too many and fails below.
  while (bytes.size() <= budget) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before it delivered data; trying again loses nothing.
      if (errno == EINTR) continue;
      return fail(os_text(errno));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.size() > budget) return fail("Scene file exceeds budget");
  return bytes;
}

Status write_new_scene_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing file or link an error, so nothing already there is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_text(errno));
  platform::FileHandle file(fd);
  if (auto w = file.write_all(bytes); !w) return fail(w.error().display());
  // The bytes have to be on disk before success is reported, because publication renames the
  // folder on the strength of it. A failure leaves the new file in place, possibly empty or cut
  // short; the cleanup of staging folders deals with that.
  if (::fsync(fd) != 0) return fail(os_text(errno));
  return ok();
}

// The manifest comes first, then the marker, then the rename. A marker with content therefore
// tells that the manifest was written in full, and readers of final_dir see both files at once or
// neither. After a failure the staging folder stays for clear_unmarked_scene_staging or
// recover_scene_directory.
Status publish_scene_staging(const fs::path& staging, std::string_view manifest,
                             const OperationMarker& marker, const fs::path& final_dir) {
  NUVRA_TRY(write_new_scene_file(staging / kSceneManifestName, manifest));
  NUVRA_TRY(write_new_scene_file(staging / kSceneMarkerName, to_json_text(marker)));
  if (auto moved = platform::rename_write_through(staging, final_dir); !moved) {
    return fail(moved.error().display());
  }
  return ok();
}

// Removes a staging folder whose save stopped before its marker had any content. Success does not
// mean that the folder is gone: one with a filled marker is left untouched and also gives ok, so
// recover_scene_directory has to follow for that case.
Status clear_unmarked_scene_staging(const fs::path& root, const fs::path& staging) {
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(os_text(errno));
  }
  NUVRA_TRY_LET(fs::path resolved, resolve_scene_path(root, staging, false));
  // Only a marker that was never written marks the save's own leftover; one with any content,
  // readable or not, is the recovery's to prove or to refuse.
  struct stat marker {};
  if (::lstat((resolved / kSceneMarkerName).c_str(), &marker) == 0) {
    // An empty marker file comes from a save that stopped between creating and writing it, and
    // counts as no marker.
    if (!S_ISREG(marker.st_mode) || marker.st_size != 0) return ok();
  } else if (errno != ENOENT) {
    return fail(os_text(errno));
  }
  return remove_scene_leftover(resolved);
}

// Removes a leftover folder after proving that it belongs to the expected operation. A folder that
// does not exist is already recovered; any doubt is an error and leaves the files alone. The proof
// runs from the index to the marker, then to the manifest.
Status recover_scene_directory(storage::Connection& c, const fs::path& root, const fs::path& dir,
                               const OperationMarker& expected) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return ok();
    return fail(os_text(errno));
  }
  {
    // Asked before any file is read: once a revision is in the index, its folder is live data, and
    // removing it would leave a row without files.
    NUVRA_TRY_LET(auto s, c.prepare("SELECT EXISTS(SELECT 1 FROM project_scene_asset_revisions "
                                    "WHERE project_id=?1 AND asset_id=?2 AND revision=?3)"));
    NUVRA_TRY(s.bind_text(1, expected.project_id));
    NUVRA_TRY(s.bind_text(2, expected.asset_id));
    NUVRA_TRY(s.bind_int64(3, expected.revision));
    NUVRA_TRY_LET(auto step, s.step());
    const bool indexed = step == storage::StepResult::kRow && s.column_int64(0) != 0;
    NUVRA_TRY(s.reset());
    if (indexed) return fail("Cannot recover an indexed scene revision");
  }
  NUVRA_TRY_LET(fs::path resolved, resolve_scene_path(root, dir, false));
  NUVRA_TRY_LET(std::string marker_bytes,
                read_scene_file_bounded(resolved / kSceneMarkerName, kSceneMarkerBudget));
  auto stored = from_json_text<OperationMarker>(marker_bytes);
  if (!stored) return fail("Scene staging has no valid ownership marker");
  NUVRA_TRY_LET(std::string manifest_bytes,
                read_scene_file_bounded(resolved / kSceneManifestName, kSceneManifestByteLimit));
  // Both manifest schemas are reduced to these three values, so one comparison below serves them
  // both. The marker's schema version picks the parser.
  std::string manifest_project;
  std::string manifest_asset;
  std::uint64_t manifest_revision = 0;
  if (stored->schema_version == 1) {
    NUVRA_TRY_LET(auto manifest, parse_scene_manifest_v1(manifest_bytes));
    manifest_project = manifest.project_id;
    manifest_asset = manifest.asset_id;
    manifest_revision = manifest.revision;
  } else if (stored->schema_version == 2) {
    NUVRA_TRY_LET(auto manifest, parse_scene_manifest_v2(manifest_bytes));
    manifest_project = manifest.project_id;
    manifest_asset = manifest.asset_id;
    manifest_revision = manifest.revision;
  } else {
    return fail("Unsupported scene staging schema");
  }
  // Three links have to hold together. The marker must match the expected operation and request,
  // the manifest's digest must match the one in the marker, and the ids inside the manifest must
  // match the marker's. Without the last, a marker could vouch for a manifest that names another
  // asset or revision.
  if (stored->schema_version != expected.schema_version ||
      stored->project_id != expected.project_id || stored->asset_id != expected.asset_id ||
      stored->revision != expected.revision || stored->operation_id != expected.operation_id ||
      stored->request_sha256 != expected.request_sha256 ||
      scene_sha256_hex(manifest_bytes) != stored->manifest_sha256 ||
      manifest_project != stored->project_id || manifest_asset != stored->asset_id ||
      manifest_revision != stored->revision) {
    return fail("Scene staging ownership or operation mismatch");
  }
  return remove_scene_leftover(resolved);
}

// Takes the digest from the database and the bytes from disk, and hands them out only when they
// agree. The row is looked up first, so a folder that was published but not indexed is reported as
// such and its manifest is not read.
Result<IndexedSceneManifest> read_indexed_scene_manifest(storage::Connection& c,
                                                         std::string_view project_id,
                                                         const fs::path& root,
                                                         std::string_view asset_id,
                                                         std::uint32_t revision) {
  NUVRA_TRY(validate_scene_project_id(project_id));
  NUVRA_TRY_LET(fs::path folder, project_scene_materials_dir(root, asset_id, revision));
  std::string digest;
  {
    NUVRA_TRY_LET(auto s, c.prepare("SELECT manifest_sha256 FROM project_scene_asset_revisions "
                                    "WHERE project_id=?1 AND asset_id=?2 AND revision=?3"));
    NUVRA_TRY(s.bind_text(1, project_id));
    NUVRA_TRY(s.bind_text(2, asset_id));
    NUVRA_TRY(s.bind_int64(3, revision));
    NUVRA_TRY_LET(auto step, s.step());
    if (step != storage::StepResult::kRow) {
      // The statement is reset on this early return as well as on the normal path.
      NUVRA_TRY(s.reset());
      return fail("Scene revision is not indexed in this project");
    }
    digest = s.column_text(0);
    NUVRA_TRY(s.reset());
  }
  NUVRA_TRY_LET(fs::path path, resolve_scene_path(root, folder / kSceneManifestName, false));
  NUVRA_TRY_LET(std::string bytes, read_scene_file_bounded(path, kSceneManifestByteLimit));
  if (scene_sha256_hex(bytes) != digest) return fail("Scene manifest digest mismatch");
  return IndexedSceneManifest{std::move(bytes), std::move(digest)};
}

Result<std::pair<SceneAssetManifestV1, std::string>> load_scene_manifest_v1(
    storage::Connection& c, std::string_view project_id, const fs::path& root,
    std::string_view asset_id, std::uint32_t revision) {
  NUVRA_TRY_LET(auto indexed, read_indexed_scene_manifest(c, project_id, root, asset_id, revision));
  NUVRA_TRY_LET(auto manifest, parse_scene_manifest_v1(indexed.bytes));
  // The digest shows that the bytes are the indexed ones; this shows that they describe the
  // project, asset and revision that were asked for.
  if (manifest.project_id != project_id || manifest.asset_id != asset_id ||
      manifest.revision != revision) {
    return fail("Scene manifest owner or revision mismatch");
  }
  return std::make_pair(std::move(manifest), std::move(indexed.sha256));
}

Result<std::pair<SceneManifest, std::string>> load_scene_manifest(
    storage::Connection& c, std::string_view project_id, const fs::path& root,
    std::string_view asset_id, std::uint32_t revision) {
  NUVRA_TRY_LET(auto indexed, read_indexed_scene_manifest(c, project_id, root, asset_id, revision));
  SceneManifest manifest;
  // These views point into manifest, so they are set after the parsed value has moved into it and
  // must not be used once it has moved out at the return.
  std::string_view owner_project;
  std::string_view owner_asset;
  std::uint32_t owner_revision = 0;
  // Version 1 is tried first and its error is dropped. A manifest that fits neither schema
  // therefore reports what the version 2 parser objected to.
  if (auto v1 = parse_scene_manifest_v1(indexed.bytes)) {
    manifest = std::move(*v1);
  } else {
    NUVRA_TRY_LET(auto v2, parse_scene_manifest_v2(indexed.bytes));
    manifest = std::move(v2);
  }
  std::visit(
      [&](const auto& m) {
        owner_project = m.project_id;
        owner_asset = m.asset_id;
        owner_revision = m.revision;
      },
      manifest);
  if (owner_project != project_id || owner_asset != asset_id || owner_revision != revision) {
    return fail("Scene manifest owner or revision mismatch");
  }
  return std::make_pair(std::move(manifest), std::move(indexed.sha256));
}

// Reads a representation's file, checks it and returns the very bytes that were checked, so the
// caller need not read the file a second time. Images and panoramas are decoded as well; other
// kinds stop after the asset check.
Result<std::string> stage_scene_resource(const fs::path& root, const SceneRepresentationV1& r) {
  NUVRA_TRY_LET(fs::path path, resolve_scene_path(root, root / r.resource.relative_path, false));
  NUVRA_TRY_LET(std::string bytes, read_scene_file_bounded(path, kSceneResourceBudget));
  NUVRA_TRY(verify_previs_asset_bytes(r.resource, bytes));
  if (r.kind == "image" || r.kind == "panorama") {
    const auto data = image_codec::byte_span(bytes);
    // Goes by the content, so a JPEG named .png is refused here.
    if (image_codec::sniff_image_format(data) != image_codec::ImageFormat::kPng) {
      return fail("Scene PNG cannot be decoded");
    }
    auto decoded = image_codec::decode_rgba(
        data, [](std::uint64_t w, std::uint64_t h) { return w <= 4096 && h <= 4096; });
    if (!decoded) return fail("Scene PNG cannot be decoded");
    // A missing width or height counts as 0, which no decoded PNG has, so leaving them out fails
    // too.
    if (decoded->width != r.width.value_or(0) || decoded->height != r.height.value_or(0)) {
      return fail("Scene image dimensions do not match decoded PNG");
    }
  }
  return bytes;
}

Status check_scene_resource_budget(const fs::path& root,
                                   const std::vector<SceneRepresentationV1>& representations) {
  std::set<std::tuple<std::string, std::string, std::string>> counted;
  std::uint64_t total = 0;
  for (const auto& r : representations) {
    // Runs for repeated resources as well, because two representations may share a file and still
    // declare different kinds or sizes. The count below takes each resource once: two
    // representations of one 10 MiB file add 10 MiB, not 20.
    NUVRA_TRY_LET(std::string bytes, stage_scene_resource(root, r));
    if (counted.emplace(r.resource.digest, r.resource.relative_path, r.resource.kind).second) {
      total += bytes.size();
      if (total > kSceneRevisionResourceBudget) {
        return fail("Scene revision resources exceed 128 MiB");
      }
    }
  }
  return ok();
}

// Without a requested artifact there is nothing to contradict. With one, a job that has none
// counts as a mismatch.
bool artifact_mismatch(const std::optional<std::string>& requested,
                       const std::optional<std::string>& job_artifact) {
  return requested && (!job_artifact || *job_artifact != *requested);
}

// Ties a representation to the media job it names, by job id, artifact id or both. The job has to
// be a ready image of the same project, and its output must have the same digest as the staged
// bytes. A representation that names no source passes unchecked.
Status verify_scene_source_media_job(storage::Connection& c, std::string_view project_id,
                                     const SceneRepresentationV1& r,
                                     std::string_view staged_bytes) {
  auto sources = scene_source_variant(r);
  if (!sources || (!sources->first && !sources->second)) return ok();
  // A job id takes precedence; the artifact id is used for the search when there is no job id. If
  // both are given, the artifact is compared with the row afterwards. Two rows are enough to tell
  // a unique match from an ambiguous one.
  auto s = c.prepare(
      "SELECT project_id,kind,status,artifact_id,storage_json,preview_json FROM media_jobs WHERE "
      "(?1 IS NOT NULL AND id=?1) OR (?1 IS NULL AND artifact_id=?2) LIMIT 2");
  if (!s) return fail("Scene source job unavailable");
  if (sources->first) {
    NUVRA_TRY(s->bind_text(1, *sources->first));
  } else {
    // The query tests ?1 for null to choose its branch, so a missing id must be bound as null and
    // not as an empty text.
    NUVRA_TRY(s->bind_null(1));
  }
  if (sources->second) {
    NUVRA_TRY(s->bind_text(2, *sources->second));
  } else {
    NUVRA_TRY(s->bind_null(2));
  }
  struct Row {
    std::optional<std::string> project_id;
    std::string kind, status;
    std::optional<std::string> artifact_id;
    std::string storage_json, preview_json;
  };
  // Keeps null apart from an empty text, which the project and artifact comparisons below rely on.
  const auto nullable = [&](int column) -> std::optional<std::string> {
    if (s->column_is_null(column)) return std::nullopt;
    return s->column_text(column);
  };
  std::vector<Row> rows;
  for (;;) {
    NUVRA_TRY_LET(auto step, s->step());
    if (step != storage::StepResult::kRow) break;
    rows.push_back({nullable(0), s->column_text(1), s->column_text(2), nullable(3),
                    s->column_text(4), s->column_text(5)});
  }
  NUVRA_TRY(s->reset());
  // No row and two rows fail alike; an artifact shared by two jobs is not settled by picking one.
  if (rows.size() != 1) return fail("Scene source job must resolve uniquely");
  const Row& row = rows.front();
  // A null project or artifact never matches, not even an empty id.
  if (!row.project_id || *row.project_id != project_id || row.kind != "image" ||
      row.status != "ready" || artifact_mismatch(sources->second, row.artifact_id)) {
    return fail("Scene source is not a matching ready image in this project");
  }
  auto output = text_at(row.storage_json, "absolutePath");
  // The preview's path is used when the storage record gives none.
  if (!output) output = text_at(row.preview_json, "absolutePath");
  if (!output) return fail("Scene source job output unavailable");
  NUVRA_TRY_LET(std::string bytes, read_scene_file_bounded(*output, kSceneResourceBudget));
  if (scene_sha256_hex(bytes) != scene_sha256_hex(staged_bytes)) {
    return fail("Scene resource does not match source job output");
  }
  return ok();
}

}  // namespace nuvra::domain::design_boards
