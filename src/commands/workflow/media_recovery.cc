/*
 * Works out what can still be done with the result of a media job. A description starts from a
 * checkpoint, read from the job's metadata or rebuilt from its storage record, then confirms the
 * workspace, walks the file path component by component and hashes the content against the
 * recorded digest. The results, together with the job's status, live artifact and remote task,
 * decide the allowed actions and the proposed one. A failed check of the result file travels up as
 * a string, which the description collects instead of failing itself.
 */
#include "commands/workflow/media_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "domain/live_artifacts/store.h"
#include "platform/file_system.h"
#include "storage_plane/data_dir.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using domain::workflow_capabilities::MediaJobRecord;

// 512 MiB. The limit is applied three times: to the size a checkpoint claims, to the size on disk
// and to the bytes actually read.
constexpr std::uint64_t kMaxMediaBytes = 536'870'912;
constexpr std::size_t kMaxCheckpointBytes = 16'384;
constexpr std::size_t kBlock = 65'536;

std::unexpected<std::string> reason(std::string_view code) {
  return std::unexpected(std::string(code));
}

// Letters, digits, "-", "." and "_" kept, the rest "_", "_" stripped at both ends.
std::string result_segment(std::string_view text) {
  std::string out;
  // Works byte by byte, so a letter that takes two bytes in UTF-8 becomes two underscores. "run
  // 7/a" becomes "run_7_a".
  for (char ch : trim(text)) {
    const bool kept = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_';
    out.push_back(kept ? ch : '_');
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "artifact";
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

}  // namespace

bool content_matches_media_type(std::string_view head, std::string_view mime) {
  // The length test comes first so that a head shorter than the signature is a mismatch; `substr`
  // would throw for an offset past the end.
  auto at = [&](std::size_t offset, std::string_view bytes) {
    return head.size() >= offset + bytes.size() && head.substr(offset, bytes.size()) == bytes;
  };
  if (mime == "image/png") return at(0, "\x89PNG\r\n\x1a\n");
  if (mime == "image/jpeg" || mime == "image/jpg") return at(0, "\xff\xd8\xff");
  if (mime == "image/gif") return at(0, "GIF87a") || at(0, "GIF89a");
  if (mime == "image/webp") return at(0, "RIFF") && at(8, "WEBP");
  if (mime == "image/bmp") return at(0, "BM");
  // These formats share the `ftyp` box type after a four-byte length, so this test does not tell
  // them apart: an MP4 file also passes as image/avif.
  if (mime == "image/avif" || mime == "video/mp4" || mime == "video/quicktime") {
    return at(4, "ftyp");
  }
  if (mime == "video/webm") return at(0, "\x1a\x45\xdf\xa3");
  // The explicit length is needed because the signature starts with a zero byte. Built from the
  // bare literal, the view would be empty and match every file.
  if (mime == "video/mpeg") return at(0, std::string_view("\0\0\1", 3));
  // A type without a signature above is refused, not let through unchecked.
  return false;
}

namespace {

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// One plain name: no separator, not "." or "..", not empty.
bool is_plain_component(std::string_view name) {
  // Backslashes and a colon in second place are refused as well, so "a\b.png" and "C:clip.png"
  // fail along with "a/b.png".
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         !(name.size() >= 2 && name[1] == ':');
}

std::optional<fs::path> canonical_form(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  auto c = platform::canonical_path(path);
  if (!c) return std::nullopt;
  return *c;
}

}  // namespace

Recovery<fs::path> verify_workspace_identity(const WorkspaceIdentity& ws) {
  const fs::path root(ws.root);
  auto now = canonical_form(root);
  std::error_code ec;
  // A root is accepted only when it equals its own present canonical form, so a path that now
  // resolves elsewhere counts as changed.
  if (!now || *now != root || !fs::is_directory(*now, ec)) {
    return reason("media_recovery_workspace_changed");
  }
  // Two sources can be checked again against a record. "explicit_cwd" and "legacy_file" have none
  // to consult here and pass on the root test alone.
  if (ws.source == "run_binding") {
    if (!ws.run_id) return reason("media_recovery_workspace_binding_missing");
    auto binding = domain::execution_ledger::load_run_workspace_binding(*ws.run_id);
    if (!binding) return std::unexpected(binding.error().text());
    if (!*binding) return reason("media_recovery_workspace_binding_missing");
    auto bound = canonical_form(fs::path((*binding)->path));
    if ((*binding)->project_id != ws.project_id || !bound || *bound != root) {
      return reason("media_recovery_workspace_changed");
    }
  } else if (ws.source == "project") {
    if (!ws.project_id) return reason("media_recovery_project_missing");
    auto project = domain::company::get_active_project(*ws.project_id);
    if (!project) return std::unexpected(project.error().text());
    // Stays empty when the project has no workspace root or its root has no canonical form; either
    // is reported as a changed workspace.
    std::optional<fs::path> folder;
    if (project->workspace_root) folder = canonical_form(fs::path(*project->workspace_root));
    if (!folder || *folder != root) return reason("media_recovery_workspace_changed");
  }
  return root;
}

std::string media_recovery_extension(std::string_view mime_type) {
  const std::string t = ascii_lowercase(trim(mime_type));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
      {"image/png", "png"},
      {"image/jpg", "jpg"},
      {"image/jpeg", "jpg"},
      {"image/gif", "gif"},
      {"image/webp", "webp"},
      {"image/svg+xml", "svg"},
      {"video/mp4", "mp4"},
      {"video/webm", "webm"},
      {"video/quicktime", "mov"},
  }};
  for (const auto& [type, ext] : kTypes) {
    if (t == type) return std::string(ext);
  }
  return "";
}

std::string media_recovery_result_path(const MediaJobRecord& job, const std::string& extension) {
  const std::string artifact = job.artifact_id.value_or("");
  // Run "run 7" with artifact "art:1" and extension "png" gives
  // ".nuvra/artifacts/media/run_7/art_1.png". Without a run the artifact names both folder and
  // file.
  const std::string folder = result_segment(job.run_id ? *job.run_id : artifact);
  return ".nuvra/artifacts/media/" + folder + "/" + result_segment(artifact) + "." + extension;
}

Recovery<std::optional<RecoveryCheckpoint>> load_recovery_checkpoint(const MediaJobRecord& job) {
  // Metadata that is no object, a missing key and a null value all succeed with nothing. Only that
  // outcome lets the adopting function below build a checkpoint from the storage record; an
  // invalid checkpoint is an error and is not replaced.
  if (!job.metadata.is_object()) return std::optional<RecoveryCheckpoint>();
  const bj::value* stored = job.metadata.as_object().if_contains("recoveryCheckpoint");
  if (!stored || stored->is_null()) return std::optional<RecoveryCheckpoint>();
  if (bj::serialize(*stored).size() > kMaxCheckpointBytes) {
    return reason("media_recovery_checkpoint_invalid");
  }
  // From the column's own text when it names a key twice: the parsed metadata kept only the
  // last value, and a checkpoint naming a key twice is as invalid as one that does not read.
  auto read = domain::workflow_capabilities::stored_metadata_record<RecoveryCheckpoint>(
      job, *stored, "recoveryCheckpoint");
  if (!read) return reason("media_recovery_checkpoint_invalid");
  const RecoveryCheckpoint& c = *read;
  if (c.schema_version != 1) return reason("media_recovery_checkpoint_version_unsupported");
  if (c.workspace.project_id != job.project_id || c.workspace.run_id != job.run_id) {
    return reason("media_recovery_owner_mismatch");
  }
  if (c.workspace.source != "run_binding" && c.workspace.source != "explicit_cwd" &&
      c.workspace.source != "project" && c.workspace.source != "legacy_file") {
    return reason("media_recovery_workspace_identity_invalid");
  }
  if (c.file) {
    if (!job.artifact_id) return reason("media_recovery_artifact_identity_missing");
    const std::string ext = media_recovery_extension(c.file->mime_type);
    if (ext.empty()) return reason("media_recovery_content_format_invalid");
    // The path is rebuilt from the job's own ids and the media type, and the stored one must match
    // it exactly. An image job with a "video/mp4" proof fails on the kind prefix.
    if (c.file->relative_path != media_recovery_result_path(job, ext) ||
        !is_hex_digest(c.file->sha256) || c.file->size_bytes < 1 ||
        c.file->size_bytes > kMaxMediaBytes || !c.file->mime_type.starts_with(job.kind + "/")) {
      return reason("media_recovery_file_identity_invalid");
    }
  }
  if (c.output_target && !is_plain_component(*c.output_target)) {
    return reason("media_recovery_output_identity_invalid");
  }
  return std::optional<RecoveryCheckpoint>(std::move(*read));
}

Recovery<RecoveryCheckpoint> load_or_adopt_recovery_checkpoint(const MediaJobRecord& job) {
  auto stored = load_recovery_checkpoint(job);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);

  // A job finished before checkpoints: its storage record names the file.
  if (!job.artifact_id) return reason("media_recovery_artifact_identity_missing");
  if (!job.storage || job.storage->is_null()) return reason("media_recovery_file_proof_missing");
  const bj::object* record = job.storage->if_object();
  const bj::value* absolute = record ? record->if_contains("absolutePath") : nullptr;
  if (!absolute || !absolute->is_string()) return reason("media_recovery_file_missing");
  const bj::value* mime = record->if_contains("mimeType");
  const bj::value* size = record->if_contains("sizeBytes");
  // Boost.JSON parses a non-negative integer as int64 when it fits and as uint64 only beyond that,
  // so both kinds are accepted and a negative size is not.
  const bool unsigned_size =
      size && (size->is_uint64() || (size->is_int64() && size->as_int64() >= 0));
  if (!mime || !mime->is_string() || !unsigned_size) return reason("media_recovery_file_invalid");
  const std::string mime_type(mime->as_string());
  const std::uint64_t size_bytes =
      size->is_uint64() ? size->as_uint64() : static_cast<std::uint64_t>(size->as_int64());
  const std::string ext = media_recovery_extension(mime_type);
  if (ext.empty()) return reason("media_recovery_content_format_invalid");
  const std::string relative = media_recovery_result_path(job, ext);

  // Roots are tried in this order and the first match wins: the data folder's workspace, the
  // project's folder, the run's bound folder.
  std::vector<fs::path> candidates{storage_plane::data_dir() / "workspace"};
  if (job.project_id) {
    // A project that cannot be loaded only costs its candidate, whereas a failed binding read
    // below ends the adoption.
    if (auto project = domain::company::get_active_project(*job.project_id);
        project && project->workspace_root) {
      candidates.emplace_back(*project->workspace_root);
    }
  }
  if (job.run_id) {
    auto binding = domain::execution_ledger::load_run_workspace_binding(*job.run_id);
    if (!binding) return std::unexpected(binding.error().text());
    if (*binding && (*binding)->project_id == job.project_id) {
      candidates.emplace_back((*binding)->path);
    }
  }
  const fs::path stored_path(std::string(absolute->as_string()));
  std::optional<fs::path> root;
  for (const fs::path& candidate : candidates) {
    auto c = canonical_form(candidate);
    // For run "run-1", artifact "art-1" and a PNG, root "/ws" matches only if the stored path is
    // exactly "/ws/.nuvra/artifacts/media/run-1/art-1.png". A root is confirmed this way, never
    // derived from the stored path.
    if (c && *c / relative == stored_path) {
      root = *c;
      break;
    }
  }
  if (!root) return reason("media_recovery_workspace_identity_missing");
  auto path = resolve_media_recovery_path(*root, relative, false);
  if (!path) return std::unexpected(path.error());
  // No digest is taken from the storage record, so the one computed here from the present content
  // becomes the reference for later comparisons.
  auto digest = hash_media_recovery_file(*path, size_bytes, mime_type);
  if (!digest) return std::unexpected(digest.error());

  RecoveryCheckpoint adopted;
  adopted.workspace.root = root->string();
  adopted.workspace.source = "legacy_file";
  adopted.workspace.project_id = job.project_id;
  adopted.workspace.run_id = job.run_id;
  adopted.file = MediaFileProof{relative, std::move(*digest), size_bytes, mime_type};
  return adopted;
}

Recovery<fs::path> verify_media_recovery_local_file(const RecoveryCheckpoint& source) {
  auto root = verify_workspace_identity(source.workspace);
  if (!root) return std::unexpected(root.error());
  if (!source.file) return reason("media_recovery_file_proof_missing");
  auto path = resolve_media_recovery_path(*root, source.file->relative_path, false);
  if (!path) return std::unexpected(path.error());
  auto digest = hash_media_recovery_file(*path, source.file->size_bytes, source.file->mime_type);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != source.file->sha256) return reason("media_recovery_file_changed");
  return *path;
}

Recovery<fs::path> resolve_media_recovery_path(const fs::path& root, std::string_view relative,
                                               bool create) {
  auto now = canonical_form(root);
  // The loop below inspects the components under the root but not the root itself, so a root that
  // is no longer canonical has to be caught here.
  if (!now || *now != root) return reason("media_recovery_workspace_changed");
  const fs::path rel{std::string(relative)};
  if (relative.empty() || rel.has_root_path()) return reason("media_recovery_path_invalid");
  std::vector<fs::path> parts;
  for (const fs::path& part : rel) {
    // A trailing "/" yields an empty last element; it names no component of its own.
    if (part.empty()) continue;
    // Refusing these keeps the joined path from climbing: "a/../../b" stops at its second
    // component.
    if (part == "." || part == "..") return reason("media_recovery_path_invalid");
    parts.push_back(part);
  }
  if (parts.empty()) return reason("media_recovery_path_invalid");
  fs::path prefix = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix /= parts[i];
    const bool last = i + 1 == parts.size();
    struct stat st {};
    // `lstat` reports a link itself rather than its target, which is what lets the link test below
    // see it. A missing component is no error, so the returned path may not exist yet.
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return reason("media_recovery_path_unavailable");
      if (!last && create) {
        // Another process may make the folder between the two calls, so EEXIST is accepted. For
        // "a/b/c.png" this makes "a", then "a/b", and leaves the last component to the caller.
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
          return reason("media_recovery_directory_unavailable");
        }
      }
      continue;
    }
    if (S_ISLNK(st.st_mode)) return reason("media_recovery_symlink_blocked");
    if (!last && !S_ISDIR(st.st_mode)) return reason("media_recovery_path_invalid");
  }
  return root / rel;
}

fs::path unique_output_path(const fs::path& folder, std::string_view name) {
  const auto taken = [](const fs::path& p) {
    std::error_code ec;
    // An entry that cannot be examined is not reported as missing, so it counts as taken.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  };
  const fs::path file{std::string(name)};
  fs::path candidate = folder / file;
  if (!taken(candidate)) return candidate;
  // Only the last extension is split off: "clip.tar.gz" gives "clip.tar-2.gz". A name ending in a
  // dot, "clip.", loses it and gives "clip-2".
  std::string stem = file.stem().string();
  if (stem.empty()) stem = "media";
  std::string extension = file.extension().string();
  if (extension == ".") extension.clear();
  for (int n = 2; n <= 999; ++n) {
    candidate = folder / fmt::format("{}-{}{}", stem, n, extension);
    if (!taken(candidate)) return candidate;
  }
  return folder / fmt::format("{}-{}{}", stem, new_uuid_v4(), extension);
}

Recovery<std::string> hash_media_recovery_file(const fs::path& path, std::uint64_t expected_size,
                                               std::string_view mime_type) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return reason("media_recovery_file_missing");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size != expected_size || size == 0 || size > kMaxMediaBytes) {
    return reason("media_recovery_file_invalid");
  }
  // O_NOFOLLOW: a link swapped in after the check is refused, not read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return reason("media_recovery_file_unreadable");
  Sha256Hasher hasher;
  std::string block(kBlock, '\0');
  std::uint64_t total = 0;
  bool first = true;
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return reason("media_recovery_file_unreadable");
    }
    if (n == 0) break;
    const std::string_view chunk(block.data(), static_cast<std::size_t>(n));
    if (first && !content_matches_media_type(chunk, mime_type)) {
      ::close(fd);
      return reason("media_recovery_content_format_invalid");
    }
    first = false;
    total += static_cast<std::uint64_t>(n);
    // Checked again while reading because the file can grow after `lstat`; without this the loop
    // would follow it past the limit.
    if (total > kMaxMediaBytes) {
      ::close(fd);
      return reason("media_recovery_content_size_invalid");
    }
    hasher.update(chunk);
  }
  ::close(fd);
  // Catches a file that grew or shrank between the size check and the end of the read.
  if (total != expected_size) return reason("media_recovery_file_changed");
  return hasher.hex_final();
}

Result<MediaRecoveryDescription> describe_media_job_recovery(const MediaJobRecord& job) {
  using A = MediaRecoveryAction;
  MediaRecoveryDescription d;
  d.job_id = job.id;
  d.artifact_id = job.artifact_id;
  d.project_id = job.project_id;
  d.record_version = job.record_version;

  // 1. The local result file.
  std::optional<RecoveryCheckpoint> source;
  if (auto resolved = load_or_adopt_recovery_checkpoint(job); !resolved) {
    d.reason_codes.push_back(resolved.error());
  } else {
    source = std::move(*resolved);
    if (auto verified = verify_media_recovery_local_file(*source); !verified) {
      d.reason_codes.push_back(verified.error());
    } else {
      d.local_file_available = true;
    }
    // Added even when the file verified, so reason codes alone do not mean the result is lost.
    if (source->last_error_code) d.reason_codes.push_back(*source->last_error_code);
  }

  // 2. The live artifact projection.
  if (job.artifact_id) {
    NUVRA_TRY_LET(auto row, domain::live_artifacts::load_live_artifact_record(*job.artifact_id));
    if (row && row->project_id == job.project_id && row->run_id == job.run_id &&
        row->manifest_path) {
      std::error_code ec;
      d.projection_registered = fs::is_regular_file(fs::path(*row->manifest_path), ec);
    }
  }

  // 3. The original task, from the stored checkpoint only.
  const bool pending_velkora = domain::workflow_capabilities::is_pending_velkora_submission(job);
  bool original_query = false;
  if (auto stored = load_recovery_checkpoint(job);
      stored && *stored && (*stored)->route_identity &&
      (*stored)->route_identity->original_query_supported) {
    original_query =
        (job.remote_id && is_valid_path_segment(*job.remote_id)) || pending_velkora ||
        (job.metadata.is_object() && job.metadata.as_object().contains("comfyuiPrevisSequence"));
  }

  // 4. The allowed actions.
  const auto state = domain::workflow_capabilities::classify_media_job_recovery_state(job);
  // With the file at hand, querying the original task is reported as possible but not listed as an
  // action.
  if (d.local_file_available) {
    d.allowed_actions = {A::kRestoreResult, A::kRepairProjection};
    if (source->workspace.output_directory) d.allowed_actions.push_back(A::kSyncOutput);
    d.original_query_available = original_query;
  } else if (original_query) {
    d.original_query_available = true;
    const bool settled =
        job.status != "ready" && job.status != "pending" && job.status != "running";
    // The query is left out only for a settled, retryable job without a pending submission: a
    // retryable "failed" job gets no actions here, a "running" one gets both.
    if (pending_velkora || !state.retryable || !settled) {
      d.allowed_actions = {A::kQueryOriginal, A::kRestoreResult};
    }
  }

  // 5. The copy in the output folder.
  if (source && source->workspace.output_directory && source->output_target && source->file) {
    auto path = resolve_media_recovery_path(fs::path(*source->workspace.output_directory),
                                            *source->output_target, false);
    if (path) {
      auto digest =
          hash_media_recovery_file(*path, source->file->size_bytes, source->file->mime_type);
      d.output_synced = digest && *digest == source->file->sha256;
    }
  }

  // 6. The proposed action.
  auto allowed = [&](A a) {
    return std::find(d.allowed_actions.begin(), d.allowed_actions.end(), a) !=
           d.allowed_actions.end();
  };
  // The projection comes before the output copy; a ready job with both in place gets no proposal.
  // A job that has its file but is not ready is offered the restore.
  if (d.local_file_available && job.status == "ready") {
    if (!d.projection_registered) {
      d.primary_action = A::kRepairProjection;
    } else if (!d.output_synced && allowed(A::kSyncOutput)) {
      d.primary_action = A::kSyncOutput;
    }
  } else if (d.local_file_available) {
    d.primary_action = A::kRestoreResult;
  } else if (allowed(A::kQueryOriginal)) {
    d.primary_action = A::kQueryOriginal;
  }

  // 7. A fresh generation never races an unconfirmed Velkora submission.
  d.regeneration_allowed = state.retryable && !pending_velkora;
  return d;
}

}  // namespace nuvra::commands::workflow
