// The video ingest cache operations.
#include "commands/config/video_media_preparation.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "invoke/handler_frame.h"
#include "platform/known_folders.h"
#include "storage/atomic_file.h"
#include "storage/cache_governance.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::config {
namespace {

namespace fs = std::filesystem;

// Works on a cache that holds one folder per key under a common root, and searches other folders
// for media that has gone missing. Selecting a subtitle track and removing entries both turn a key
// into a folder through resolve_video_ingest_cache_entry, which keeps the result directly below
// the root. Cleanup has two separate steps: planning only reads and reports, while execution
// deletes the keys it is handed without looking at a plan or at ages again. No state is kept
// between calls, so the caller supplies the referenced keys each time.
bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The content of subtitle-selection.json. The names in the record below are the keys on disk, so
// renaming one changes the stored format.
struct SelectionFile {
  std::uint32_t schema_version = 1;
  std::string selected_at;
  std::string track_id;
};
NUVRA_RECORD(SelectionFile, "SubtitleSelection", field("schemaVersion", &T::schema_version),
             field("selectedAt", &T::selected_at), field("trackId", &T::track_id))

std::string error_text(const std::error_code& ec) {
  // Gives the system message followed by its number, such as "No such file or directory (os error
  // 2)".
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

fs::path video_ingest_cache_root() {
  Result<fs::path> local = platform::known_folders().local_app_data_unredirected();
  std::error_code ec;
  // Falls back to the temporary folder when the local data folder cannot be found. Nothing is
  // created here, so callers must cope with a root that does not exist yet.
  const fs::path base = local ? *local : fs::temp_directory_path(ec);
  return base / "Nuvra" / "video-ingest";
}

Result<fs::path> resolve_video_ingest_cache_entry(std::string_view cache_key) {
  const std::string_view key = trim(cache_key);
  // The key must be a single path component. "../x" is refused for its slash and ".." by name,
  // since either would lead out of the cache root; " abc " resolves to the folder "abc".
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string_view::npos ||
      key.find('\\') != std::string_view::npos) {
    return fail("Invalid video ingest cache key.");
  }
  return video_ingest_cache_root() / std::string(key);
}

std::uint64_t path_size_bytes(const fs::path& path) {
  // An entry that is itself a link holds nothing of the cache.
  struct stat info {};
  // lstat looks at the link itself, where stat would go on to its target. A path that cannot be
  // examined also counts as zero, so callers have no error to handle.
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return 0;
  return storage::path_size_bytes(path);
}

// Walks with an explicit stack instead of recursion. Reaching kRelinkMaxFiles is not an error: the
// files found so far are returned. A folder that cannot be listed fails the whole walk.
Result<std::vector<fs::path>> walk_relink_files(const fs::path& folder) {
  std::vector<fs::path> files;
  struct Pending {
    fs::path dir;
    int depth;
  };
  std::vector<Pending> pending{{folder, 0}};
  while (!pending.empty() && files.size() < kRelinkMaxFiles) {
    Pending at = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(at.dir, ec);
    if (ec) return fail("{}", error_text(ec));
    // Subfolders wait here until the listing ends because the stack returns the last one pushed
    // first. For a listing of a, b the stack gets b and then a, so everything below a is visited
    // before b.
    std::vector<Pending> below;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return fail("{}", error_text(ec));
      // symlink_status does not follow links, so a link is neither a regular file nor a directory
      // here and is passed over. That keeps the walk from looping through a link to a parent
      // folder.
      const fs::file_status status = it->symlink_status(ec);
      if (ec) continue;
      if (status.type() == fs::file_type::regular) {
        files.push_back(it->path());
        if (files.size() == kRelinkMaxFiles) break;
      } else if (status.type() == fs::file_type::directory && at.depth < kRelinkMaxDepth) {
        below.push_back({it->path(), at.depth + 1});
      }
    }
    // A failed increment turns the iterator into the end iterator, which stops the loop just as a
    // finished listing does. This check tells the two apart.
    if (ec) return fail("{}", error_text(ec));
    // Depth first, in the order the listing gave.
    for (auto i = below.rbegin(); i != below.rend(); ++i) pending.push_back(std::move(*i));
  }
  return files;
}

Result<VideoSubtitleTrackSelection> select_video_subtitle_track(
    const VideoSubtitleTrackSelectionInput& input) {
  NUVRA_TRY_LET(fs::path entry, resolve_video_ingest_cache_entry(input.cache_key));
  // Both inputs are checked before the folder is created, so a refused call leaves nothing on
  // disk. Trimming serves only this test; the id is stored and returned as given.
  if (trim(input.track_id).empty()) return fail("Subtitle track id is empty.");
  std::error_code ec;
  fs::create_directories(entry, ec);
  if (ec) return fail("{}", error_text(ec));
  SelectionFile file{1, now_rfc3339(), input.track_id};
  const fs::path path = entry / "subtitle-selection.json";
  NUVRA_TRY(storage::write_file_atomic(path, to_json_text(file, json::Style::kPretty)));
  return VideoSubtitleTrackSelection{input.cache_key, input.track_id, path.string(),
                                     file.selected_at};
}

Result<std::vector<VideoMissingMediaCandidate>> scan_relink_directory(
    const VideoMissingMediaScanInput& input) {
  std::error_code ec;
  const fs::path folder(input.directory);
  if (!fs::is_directory(folder, ec)) return fail("Relink directory is unavailable.");
  NUVRA_TRY_LET(std::vector<fs::path> files, walk_relink_files(folder));
  const std::string wanted_name = ascii_lowercase(trim(input.filename));
  std::optional<std::string> wanted_digest;
  // A blank hash counts as no hash, which puts the scan under the stricter name-and-size rule
  // below.
  if (input.content_hash && !trim(*input.content_hash).empty()) {
    wanted_digest = ascii_lowercase(trim(*input.content_hash));
  }
  std::vector<VideoMissingMediaCandidate> found;
  for (const fs::path& file : files) {
    struct stat info {};
    // A file that has vanished since the walk is skipped, whereas a candidate that cannot be
    // hashed later fails the scan.
    if (::stat(file.c_str(), &info) != 0) continue;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::string name = file.filename().string();
    const bool name_match = is_valid_utf8(name) && ascii_lowercase(name) == wanted_name;
    const bool size_match = input.size_bytes && *input.size_bytes == size;
    // Hashing reads the whole file, so it is kept for files that match by name or size. A renamed
    // file is therefore found by its hash only when size_bytes was given and agrees.
    if (!name_match && !size_match) continue;
    if (!wanted_digest) {
      if (name_match && size_match) {
        found.push_back({file.string(), size, std::nullopt, "review", "basename-and-size"});
      }
      continue;
    }
    Result<std::string> digest = sha256_hex_of_file(file.string());
    if (!digest) return fail(digest.error());
    // A matching digest is enough even under another name. With a different digest, the same name
    // and size still earn a "review" entry, but one of the two alone is dropped.
    if (*digest == *wanted_digest) {
      found.push_back({file.string(), size, *digest, "exact", "content-hash"});
    } else if (name_match && size_match) {
      found.push_back({file.string(), size, *digest, "review", "basename-and-size"});
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // "exact" sorts before "review" by spelling, so the surest matches come first. A new
    // confidence word would take its place alphabetically too.
    return std::tie(a.confidence, a.path) < std::tie(b.confidence, b.path);
  });
  return found;
}

Result<VideoMediaCacheCleanupPlan> plan_video_cache_cleanup(const VideoMediaCachePlanInput& input) {
  const Timestamp now = nuvra::now();
  VideoMediaCacheCleanupPlan plan;
  const fs::path root = video_ingest_cache_root();
  plan.cache_root = root.string();
  plan.generated_at = format_rfc3339(now);
  std::error_code ec;
  // A cache that was never created is a normal case and gives an empty plan with the root and time
  // filled in.
  if (!fs::is_directory(root, ec)) return plan;
  // A huge day count must not wrap round into a short age and offer fresh entries.
  constexpr std::uint64_t kDay = 86'400;
  // 7 days become 604800 seconds, and counts above 213503982334601 are held at the largest value.
  // Zero days makes any unreferenced entry a candidate unless its time lies in the future.
  const std::uint64_t max_age =
      !input.max_unused_age_days ? kDefaultUnusedAgeSeconds
      : *input.max_unused_age_days > std::numeric_limits<std::uint64_t>::max() / kDay
          ? std::numeric_limits<std::uint64_t>::max()
          : *input.max_unused_age_days * kDay;
  const auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  fs::directory_iterator it(root, ec);
  if (ec) return fail("{}", error_text(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("{}", error_text(ec));
    struct stat info {};
    // Only real directories are entries; loose files and links under the root are left out of the
    // plan.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    VideoMediaCacheEntry entry;
    entry.cache_key = utf8_lossy(it->path().filename().string());
    entry.path = it->path().string();
    entry.referenced = contains(input.referenced_cache_keys, entry.cache_key);
    const std::int64_t modified = info.st_mtim.tv_sec;
    const bool stale =
        modified <= now_seconds && static_cast<std::uint64_t>(now_seconds - modified) >= max_age;
    entry.cleanup_candidate = stale && !entry.referenced;
    entry.size_bytes = path_size_bytes(it->path());
    // Sizes are reported for kept entries as well, but the total covers only what cleanup would
    // free.
    if (entry.cleanup_candidate) plan.cleanup_bytes += entry.size_bytes;
    plan.entries.push_back(std::move(entry));
  }
  std::sort(plan.entries.begin(), plan.entries.end(),
            [](const auto& a, const auto& b) { return a.cache_key < b.cache_key; });
  return plan;
}

Result<VideoMediaCacheCleanupResult> execute_video_cache_cleanup(
    const VideoMediaCacheCleanupInput& input) {
  if (!input.confirmed) return fail("Cache cleanup requires explicit confirmation.");
  // One key after another: a refused key stops the run, and the entries removed before it
  // stay removed.
  VideoMediaCacheCleanupResult result;
  for (const std::string& key : input.cache_keys) {
    if (contains(input.referenced_cache_keys, key)) {
      return fail("Video media cache is still referenced and cannot be removed: {}", key);
    }
    NUVRA_TRY_LET(fs::path entry, resolve_video_ingest_cache_entry(key));
    struct stat info {};
    // An entry that is already gone is skipped and not reported as removed. A key given twice is
    // therefore counted once.
    if (::lstat(entry.c_str(), &info) != 0) continue;
    // Measured before the removal, since afterwards there is nothing left to measure. The size
    // joins the total only once the removal has succeeded.
    const std::uint64_t size = path_size_bytes(entry);
    std::error_code ec;
    fs::remove_all(entry, ec);
    if (ec) return fail("{}", error_text(ec));
    result.removed_cache_keys.push_back(key);
    result.reclaimed_bytes += size;
  }
  result.completed_at = now_rfc3339();
  return result;
}

Status register_video_media_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  // Each command takes one argument named "input". The first registration that fails ends the
  // function, and the later commands are not added.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_media_select_subtitle_track", "video_media_select_subtitle_track",
      [](const VideoSubtitleTrackSelectionInput& in) { return select_video_subtitle_track(in); },
      json_arg<VideoSubtitleTrackSelectionInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_media_scan_relink_directory", "video_media_scan_relink_directory",
      [](const VideoMissingMediaScanInput& in) { return scan_relink_directory(in); },
      json_arg<VideoMissingMediaScanInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "video_media_plan_cache_cleanup", "video_media_plan_cache_cleanup",
      [](const VideoMediaCachePlanInput& in) { return plan_video_cache_cleanup(in); },
      json_arg<VideoMediaCachePlanInput>("input")));
  return invoke::add_blocking_command(
      table, "video_media_execute_cache_cleanup", "video_media_execute_cache_cleanup",
      [](const VideoMediaCacheCleanupInput& in) { return execute_video_cache_cleanup(in); },
      json_arg<VideoMediaCacheCleanupInput>("input"));
}

}  // namespace nuvra::commands::config
