// Ingest bundles, their keys, and the governed cache commit and restore.
#include "commands/video_editor/cache/ingest_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "storage/atomic_file.h"
#include "storage/cache_store.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/logging.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::cache {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Names ingest bundles on disk and mirrors them, file by file, in a shared cache store. A request
// is hashed to a short key, and that key plus a file's path inside the bundle addresses one cache
// entry, so commit and restore have to build the path in the same way. Restoring starts with
// manifest.json and then fetches the files its strings name; a bundle without that manifest cannot
// come back. Failures stay inside: a commit logs a warning, and a restore reports them as a miss.
constexpr std::string_view kLogTarget = "nuvra::commands::video_editor::cache";
constexpr std::int64_t kFillLeaseSeconds = 300;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Trims first, so ids that differ only in outer whitespace share a folder.
std::string hash24(std::string_view text) { return sha256_hex_of_bytes(trim(text)).substr(0, 24); }

storage::CacheKey store_key(const CacheEntryRef& ref) { return {ref.ns, ref.key, ref.tenant_id}; }

}  // namespace

fs::path video_ingest_derivatives_root() { return storage_plane::temp_dir() / "video-ingest" / "derivatives"; }

// A local file is keyed by path, size, modification time and language, so an edit that alters size
// or time gives a new key. Other sources are keyed by kind, locator, language and the requested
// outputs. A local file that cannot be examined is an error, not a fallback to the second form.
Result<std::string> ingest_cache_key(const ResolvedIngestSource& source,
                                     const VideoEditorIngestLocalMediaInput& request) {
  // A missing language and a blank one give the same key.
  const std::string language =
      request.transcript_language ? std::string(trim(*request.transcript_language)) : "";
  std::string bytes;
  if (source.local_path) {
    std::error_code ec;
    const auto size = fs::file_size(*source.local_path, ec);
    if (ec) return fail("{}", ec.message());
    struct stat info {};
    if (::stat(source.local_path->c_str(), &info) != 0) return fail("{}", std::strerror(errno));
    const std::int64_t since_epoch = info.st_mtime;
    bytes = fmt::format("{}{}{}{}", source.local_path->string(), size,
                        std::max<std::int64_t>(since_epoch, 0), language);
  } else {
    // An absent flag counts as false, so leaving it out and switching it off share a key.
    auto flag = [](const std::optional<bool>& v) { return v.value_or(false) ? "1" : "0"; };
    // The labels, version tags and order are all hashed; changing any of them gives every
    // non-local source a new key and leaves its earlier entries unmatched.
    bytes = fmt::format(
        "{}{}{}filmstrip:v2:{}proxy:v1:{}waveform:{}download-cache:{}analysis-only:{}poster:{}",
        source.kind, source.locator, language, flag(request.generate_filmstrip),
        flag(request.generate_proxy), request.generate_waveform.value_or(false) ? "2" : "0",
        flag(request.allow_download_cache), flag(request.analysis_only),
        request.poster_time_seconds ? "1" : "0");
  }
  return sha256_hex_of_bytes(bytes).substr(0, 24);
}

// Returns the path without creating the project's own folder. Only the root and its marker file
// are made, and only while the marker is missing; errors there are ignored, so a failed attempt is
// repeated on the next call.
fs::path project_bundle_dir(std::string_view project_id) {
  const fs::path root = video_ingest_derivatives_root();
  const fs::path marker = root / ".nuvra-bundles";
  std::error_code ec;
  if (!fs::exists(marker, ec)) {
    fs::create_directories(root, ec);
    (void)storage::write_file_atomic(marker, "video ingest derivatives: one bundle per project\n");
  }
  return root / hash24(project_id);
}

fs::path hashed_temp_cache_path(std::string_view kind, std::string_view key) {
  return storage_plane::temp_dir() / std::string(kind) / hash24(key);
}

std::string ingest_cache_file_key(std::string_view cache_key, std::string_view relative_path) {
  std::string rel(relative_path);
  // Both separators lead to one key: "film\1.png" and "film/1.png" address the same entry.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return fmt::format("ingest:{}:{}", cache_key, rel);
}

Result<CacheEntryRef> ingest_cache_entry_ref(std::string_view project_id, std::string_view key) {
  // The tenant comes from the project record, so a project that cannot be looked up has no cache
  // entry at all.
  NUVRA_TRY_LET(auto project, domain::company::get_active_project(project_id));
  return CacheEntryRef{"media.derivatives", project.tenant_id, std::string(key)};
}

void commit_ingest_file_to_cache(std::string_view project_id, std::string_view key,
                                 const fs::path& file) {
  // Wrapped in a lambda so that the early error returns of the macros end here and reach the log
  // below instead of the caller.
  auto commit = [&]() -> Status {
    NUVRA_TRY_LET(auto ref, ingest_cache_entry_ref(project_id, key));
    NUVRA_TRY_LET(auto store, storage::open_cache_store());
    const std::int64_t now = now_seconds();
    NUVRA_TRY_LET(bool granted,
                  storage::acquire_cache_lease(*store, store_key(ref), now, kFillLeaseSeconds));
    // Without the lease nothing is written. This counts as success, so it leaves no warning.
    if (!granted) return {};
    const std::string classes[] = {"video-preview"};
    return storage::cache_put(*store, store_key(ref), file, classes, now);
  };
  if (Status done = commit(); !done) {
    NUVRA_LOG_WARN(kLogTarget, "[VideoEditor] preview cache commit skipped: {}",
                   done.error().text());
  }
}

std::vector<fs::path> list_files_recursive(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An error while stepping ends this folder but keeps what was found so far. Checks on single
  // entries use their own error code, so one unreadable entry does not stop the walk.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // A link to a folder is not followed: it could lead back up the tree.
    if (it->is_regular_file(kind)) {
      // is_regular_file follows links, so a link to a file is listed although a link to a folder
      // is not entered.
      files.push_back(it->path());
    } else if (fs::is_directory(it->symlink_status(kind))) {
      std::vector<fs::path> below = list_files_recursive(it->path());
      files.insert(files.end(), std::make_move_iterator(below.begin()),
                   std::make_move_iterator(below.end()));
    }
  }
  return files;
}

void commit_ingest_bundle_to_cache(std::string_view project_id, std::string_view cache_key,
                                   const fs::path& entry_dir) {
  // Every file is committed on its own; one that fails is logged and the rest still go in.
  for (const fs::path& file : list_files_recursive(entry_dir)) {
    const std::string rel = file.lexically_relative(entry_dir).generic_string();
    commit_ingest_file_to_cache(project_id, ingest_cache_file_key(cache_key, rel), file);
  }
}

// Unknown project, unopened store, failed fetch and plain miss all answer false, and the caller
// cannot tell them apart.
bool restore_cached_media_entry(std::string_view project_id, std::string_view key,
                                const fs::path& target) {
  auto ref = ingest_cache_entry_ref(project_id, key);
  if (!ref) return false;
  auto store = storage::open_cache_store();
  if (!store) return false;
  const std::int64_t now = now_seconds();
  auto got = storage::cache_materialize(**store, store_key(*ref), target, now);
  if (!got) return false;
  // Any freshness other than a miss counts as restored. On a miss the answer is false whether or
  // not the lease was obtained.
  if (*got == storage::CacheFreshness::kMiss) {
    (void)storage::acquire_cache_lease(**store, store_key(*ref), now, kFillLeaseSeconds);
    return false;
  }
  return true;
}

// Walks arrays and object values but not object keys. The comparison is purely textual and never
// touches the disk. With entry_dir "/t/b", "/t/b/film/1.png" adds "film/1.png", while "/t/x.png"
// becomes "../x.png" and is dropped. The set removes repeats.
void collect_bundle_relative_paths(const bj::value& value, const fs::path& entry_dir,
                                   std::set<std::string>& paths) {
  if (value.is_array()) {
    for (const auto& v : value.as_array()) collect_bundle_relative_paths(v, entry_dir, paths);
    return;
  }
  if (value.is_object()) {
    for (const auto& [k, v] : value.as_object()) collect_bundle_relative_paths(v, entry_dir, paths);
    return;
  }
  if (!value.is_string()) return;
  const fs::path named(std::string(value.as_string()));
  const fs::path rel = named.lexically_relative(entry_dir);
  // Empty means the two paths have no common base, as with ordinary text against an absolute
  // folder; "." is the folder itself.
  if (rel.empty() || rel == ".") return;
  for (const auto& part : rel) {
    if (part == "." || part == ".." || part.has_root_path()) return;
  }
  if (rel.is_absolute()) return;
  paths.insert(rel.generic_string());
}

// All or nothing for the caller: one file that cannot be fetched gives no result, though files
// fetched before it stay in entry_dir.
std::optional<VideoEditorIngestResult> restore_ingest_bundle_from_cache(std::string_view project_id,
                                                                        std::string_view cache_key,
                                                                        const fs::path& entry_dir) {
  const fs::path manifest = entry_dir / "manifest.json";
  if (!restore_cached_media_entry(project_id, ingest_cache_file_key(cache_key, "manifest.json"),
                                  manifest)) {
    return std::nullopt;
  }
  auto text = storage::read_file_if_exists(manifest);
  if (!text || !*text) return std::nullopt;
  auto result = from_json_text<VideoEditorIngestResult>(**text);
  if (!result) return std::nullopt;
  std::set<std::string> paths;
  // Paths come from the parsed record turned back into JSON, not from the raw manifest text.
  collect_bundle_relative_paths(to_json_value(*result), entry_dir, paths);
  for (const auto& rel : paths) {
    // Already fetched above, and it may be named inside itself.
    if (rel == "manifest.json") continue;
    if (!restore_cached_media_entry(project_id, ingest_cache_file_key(cache_key, rel),
                                    entry_dir / rel)) {
      return std::nullopt;
    }
  }
  // Added after the manifest was read, so the note is in the returned result but not in the file
  // on disk.
  result->diagnostics.push_back("video ingest restored from governed encrypted cache");
  return std::move(*result);
}

// Finds a label anywhere in the text and respects case: "Whisper ASR failed" matches, "whisper asr
// failed" does not.
bool is_transcript_source_note(std::string_view warning) {
  static constexpr std::string_view kLabels[] = {
      "YouTube captions", "YouTube ASR",     "remote media captions", "remote media ASR",
      "audio.transcribe", "Whisper ASR",     "local audio ASR"};
  for (std::string_view label : kLabels) {
    if (warning.find(label) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace nuvra::commands::video_editor::cache
