// File checkpoint paths, roots, manifests and capture.
//
// Captures of one run may arrive at once (several connections, and the desktop, the command
// line and the manager service share one data directory): each capture reads the manifest,
// adds an entry and writes it back, so two at a time would drop one entry. They take the
// folder's lock (a process mutex, then a lock file) around that, and the manifest is replaced
// by rename only after the snapshot it lists is on disk.
#include "domain/chat_store/file_checkpoints.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/controlled_model_input.h"
#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/threads.h"
#include "domain/company/project_workspace.h"
#include "platform/file_system.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::chat_store {

namespace fs = std::filesystem;
using storage::Statement;
using storage::StepResult;

namespace {

// Saves a file's content, or the fact that it was absent, in a folder per run, and later puts
// those states back. A capture resolves the target against the allowed roots, locks the run's
// folder, copies the bytes below files/ and appends an entry to manifest.json. A restore collects
// the folders of the given run and the thread's later ones, locks them all, and applies the
// earliest entry of each path. Both go through resolve_checkpoint_target, so a path read back from
// a manifest is held to the roots again.
constexpr std::chrono::seconds kLockWait{30};

Error failed() { return Error(std::string(kFileCheckpointFailed)); }

// An entry that cannot be read, such as one that does not exist yet, counts as no link.
bool is_link(const fs::path& path) {
  auto info = platform::read_entry_no_follow(path);
  return info && info->is_reparse_point;
}

// Whether `path` is `root` or lies below it, by whole components.
bool within(const fs::path& path, const fs::path& root) {
  // The root is used up only if each of its components matched: /a/b holds /a/b/c but not /a/bc,
  // which a plain text prefix test would let in.
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// A checkpoint folder held against captures and other restores: the process mutex, then the
// lock file beside the manifest.
class FolderLock {
 public:
  static Result<FolderLock> take(const fs::path& folder);

 private:
  // Members are destroyed in reverse order, so file_ goes first and the mutex is released last.
  std::unique_lock<std::mutex> in_process_;
  storage::FileLock file_;
};

std::mutex& folder_mutex(const fs::path& folder);

Result<FolderLock> FolderLock::take(const fs::path& folder) {
  FolderLock lock;
  // Threads of this process queue here without a time limit; kLockWait bounds only the wait for
  // the lock file.
  lock.in_process_ = std::unique_lock(folder_mutex(folder));
  auto file = storage::lock_file(folder / "manifest.json.lock", kLockWait);
  // An error and an empty result, meaning no lock was obtained, end in the same failure.
  if (!file || !*file) return std::unexpected(failed());
  lock.file_ = std::move(**file);
  return lock;
}

std::mutex& folder_mutex(const fs::path& folder) {
  // Allocated and never freed, so both objects remain usable while static objects are destroyed at
  // exit.
  static std::mutex* const guard = new std::mutex();
  static auto* const mutexes = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(*guard);
  // The key is the path's text, so callers must spell a folder the same way to share its mutex.
  auto& slot = (*mutexes)[folder.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  // The reference outlives the guard's lock, which works because no entry is ever removed from the
  // map.
  return *slot;
}

// The id becomes a folder name, so only letters, digits, '_' and '-' pass; "a/b", ".." and the
// empty id are refused.
bool valid_run_id(std::string_view run_id) {
  if (run_id.empty()) return false;
  for (char c : run_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Builds the manifest entry for a resolved target. An absent file gives a restorable entry without
// a snapshot, a regular file within the limit gives one with a snapshot, and anything else is
// listed as not restorable.
Result<FileCheckpointEntry> examine_target(const fs::path& checkpoint_dir, const fs::path& target,
                                           const fs::path& root) {
  FileCheckpointEntry entry;
  entry.path = target.string();
  const fs::path relative = target.lexically_relative(root);
  entry.display_path = within(target, root) && !relative.empty() ? relative.string() : entry.path;
  std::error_code ec;
  // Does not follow links, so a link is not taken for the regular file it points to.
  const fs::file_status status = fs::symlink_status(target, ec);
  // A missing file may set ec as well, but it is a normal case and must not end as a failure.
  if (ec && status.type() != fs::file_type::not_found) return std::unexpected(failed());
  if (status.type() == fs::file_type::not_found) {
    // Restoring such an entry means deleting whatever is at the path by then.
    entry.existed = false;
    entry.restorable = true;
    return entry;
  }
  entry.existed = true;
  if (status.type() == fs::file_type::regular) {
    const std::uintmax_t size = fs::file_size(target, ec);
    if (ec) return std::unexpected(failed());
    // The limit is inclusive and also bounds the memory used, since the file is read whole.
    if (size <= kFileCheckpointSnapshotLimit) {
      std::ifstream in(target, std::ios::binary);
      if (!in) return std::unexpected(failed());
      std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (in.bad()) return std::unexpected(failed());
      // The digest is of the path, not the content: each path gets one fixed, flat name in the
      // folder, whatever separators it contains.
      const std::string name = "files/" + sha256_hex_of_bytes(entry.path);
      if (!storage::write_file_synced(checkpoint_dir / name, bytes)) {
        return std::unexpected(failed());
      }
      entry.snapshot = name;
      entry.restorable = true;
      return entry;
    }
  }
  entry.restorable = false;
  return entry;
}

}  // namespace

// Every obstacle gives nullopt: a failed query, no thread, no project, a blank root, or a root
// that cannot be made canonical.
std::optional<fs::path> read_project_workspace_root_opt(storage::Connection& c,
                                                        std::string_view thread_id) {
  auto thread = query_chat_thread_snapshot(c, thread_id);
  if (!thread || !*thread || !(*thread)->project_id || is_blank(*(*thread)->project_id)) {
    return std::nullopt;
  }
  auto root = company::read_project_workspace_root(c, trim(*(*thread)->project_id));
  if (!root || !*root || is_blank(**root)) return std::nullopt;
  auto canonical = platform::canonical_path(fs::path(std::string(trim(**root))));
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

Result<FileCheckpointPaths> file_checkpoint_paths(storage::Connection& c,
                                                  std::string_view thread_id,
                                                  std::string_view run_id) {
  NUVRA_TRY_LET(fs::path session, resolve_controlled_session_folder(c, thread_id, run_id));
  auto root = read_project_workspace_root_opt(c, thread_id);
  if (!root) return std::unexpected(failed());
  // Must pass before the id is joined to the session folder below.
  if (!valid_run_id(run_id)) return std::unexpected(failed());
  return FileCheckpointPaths{std::move(*root), session / "checkpoints" / std::string(run_id)};
}

// The project root is always at index 0, so it is tried first. The worktree is an optional extra:
// if it is unset, relative or cannot be resolved, the list simply stays at one root.
std::vector<FileCheckpointRoot> file_checkpoint_roots(storage::Connection& c,
                                                      std::string_view thread_id,
                                                      const fs::path& project_root) {
  std::vector<FileCheckpointRoot> roots{{project_root}};
  // json_extract raises an error on malformed JSON; the json_valid condition turns such a row into
  // no result.
  auto worktree = query_text(c,
                             "SELECT json_extract(metadata_json, '$.codeWorktree.path') FROM "
                             "chat_threads WHERE thread_id = ?1 AND json_valid(metadata_json)",
                             {thread_id});
  if (!worktree || !*worktree) return roots;
  const fs::path path(**worktree);
  if (!path.is_absolute()) return roots;
  if (auto canonical = platform::canonical_path(path)) roots.push_back({std::move(*canonical)});
  return roots;
}

// Tries the roots in order and returns the first that holds the target, with its index. If none
// does, the caller gets the last root's error.
Result<ResolvedCheckpointTarget> resolve_checkpoint_target(
    const std::vector<FileCheckpointRoot>& roots, const fs::path& target) {
  Error last = failed();
  auto resolve = [&](const fs::path& root) -> Result<fs::path> {
    // A path ending in a separator has no file name and is refused here.
    if (!target.is_absolute() || !target.has_parent_path() || !target.has_filename()) {
      return std::unexpected(failed());
    }
    std::vector<fs::path> missing;
    fs::path existing = target.parent_path();
    std::error_code ec;
    // Climbs to the nearest existing folder, since the target's parents may not exist yet. For
    // /p/new/sub/f with only /p present, missing becomes sub, new and existing ends at /p.
    while (!fs::exists(existing, ec)) {
      // At the filesystem root parent_path returns the same path, so without this stop the loop
      // would not end.
      if (!existing.has_relative_path()) return std::unexpected(failed());
      missing.push_back(existing.filename());
      existing = existing.parent_path();
    }
    auto canonical = platform::canonical_path(existing);
    if (!canonical) return std::unexpected(failed());
    fs::path resolved = std::move(*canonical);
    // The names were collected innermost first, so they are appended in reverse: /p, then new,
    // then sub.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    resolved /= target.filename();
    // The missing names were appended without being resolved, so a ".." among them survives.
    // /p/new/../../x would pass the component test below although it leads out of /p.
    for (const fs::path& part : resolved) {
      if (part == "..") return fail("{}", kFileCheckpointOutsideProject);
    }
    if (!within(resolved, root)) return fail("{}", kFileCheckpointOutsideProject);
    // The parents are canonical by now, but the last component was only appended and may itself be
    // a link.
    if (is_link(resolved)) return std::unexpected(failed());
    return resolved;
  };
  for (std::size_t i = 0; i < roots.size(); ++i) {
    auto resolved = resolve(roots[i].path);
    if (resolved) return ResolvedCheckpointTarget{i, std::move(*resolved)};
    last = resolved.error();
  }
  return std::unexpected(last);
}

// No file, an unreadable file and text that does not parse all give nullopt, so callers cannot
// tell them apart.
std::optional<FileCheckpointManifest> read_file_checkpoint_manifest(const fs::path& dir) {
  auto text = storage::read_file_if_exists(dir / "manifest.json");
  if (!text || !*text) return std::nullopt;
  auto manifest = from_json_text<FileCheckpointManifest>(**text);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

Status write_file_checkpoint_manifest(const fs::path& dir, const FileCheckpointManifest& manifest) {
  if (!storage::write_file_atomic(dir / "manifest.json",
                                  to_json_text(manifest, json::Style::kPretty))) {
    return std::unexpected(failed());
  }
  return ok();
}

// Captures a path at most once per run and returns the manifest, whether or not an entry was
// added.
Result<FileCheckpointManifest> record_file_checkpoint_target(storage::Connection& c,
                                                             std::string_view thread_id,
                                                             std::string_view run_id,
                                                             std::string_view target) {
  NUVRA_TRY_LET(FileCheckpointPaths paths, file_checkpoint_paths(c, thread_id, run_id));
  auto root = platform::canonical_path(paths.workspace_root);
  if (!root) return std::unexpected(failed());
  const auto roots = file_checkpoint_roots(c, thread_id, *root);
  NUVRA_TRY_LET(ResolvedCheckpointTarget resolved,
                resolve_checkpoint_target(roots, fs::path(std::string(target))));
  // Checks the checkpoint folder and each folder above it; one that does not exist yet passes.
  for (fs::path p = paths.checkpoint_dir; p.has_relative_path(); p = p.parent_path()) {
    if (is_link(p)) return std::unexpected(failed());
  }

  // Taken before the manifest is read and held until return, so the entry is added to the latest
  // list.
  NUVRA_TRY_LET(FolderLock lock, FolderLock::take(paths.checkpoint_dir));

  FileCheckpointManifest manifest =
      read_file_checkpoint_manifest(paths.checkpoint_dir)
          .value_or(FileCheckpointManifest{.session_id = std::string(thread_id),
                                           .run_id = std::string(run_id)});
  const std::string path_text = resolved.path.string();
  for (const FileCheckpointEntry& e : manifest.files) {
    // The first capture wins. If A was saved and the file now holds B, capturing again would lose
    // A, the state to go back to.
    if (e.path == path_text) return manifest;
  }
  std::error_code ec;
  fs::create_directories(paths.checkpoint_dir / "files", ec);
  if (ec) return std::unexpected(failed());
  NUVRA_TRY_LET(FileCheckpointEntry entry,
                examine_target(paths.checkpoint_dir, resolved.path, roots[resolved.root].path));
  manifest.files.push_back(std::move(entry));
  NUVRA_TRY(write_file_checkpoint_manifest(paths.checkpoint_dir, manifest));
  return manifest;
}

// Takes no lock: the manifest is replaced by rename, so a reader meets the old or the new one
// whole. A run without a manifest gives an empty value, not an error.
Result<std::optional<FileCheckpointManifest>> read_run_file_checkpoint_manifest(
    storage::Connection& c, std::string_view thread_id, std::string_view run_id) {
  if (!valid_run_id(run_id)) return std::unexpected(failed());
  NUVRA_TRY_LET(FileCheckpointPaths paths, file_checkpoint_paths(c, thread_id, run_id));
  return read_file_checkpoint_manifest(paths.checkpoint_dir);
}

namespace {

bool restore_entry(const std::vector<FileCheckpointRoot>& roots, const fs::path& checkpoint_dir,
                   const FileCheckpointEntry& entry) {
  if (!entry.restorable) return false;
  // Resolved anew, because folders and links may have changed since the capture.
  auto target = resolve_checkpoint_target(roots, fs::path(entry.path));
  if (!target) return false;
  std::error_code ec;
  if (!entry.existed) {
    // Removing a file that is already gone sets no error, so it counts as restored.
    fs::remove(target->path, ec);
    return !ec;
  }
  if (!entry.snapshot) return false;
  const fs::path snapshot(*entry.snapshot);
  // Snapshots are written by the capture as "files/<digest>"; anything else is not ours.
  if (snapshot.is_absolute() ||
      std::any_of(snapshot.begin(), snapshot.end(), [](const fs::path& p) { return p == ".."; })) {
    return false;
  }
  auto bytes = storage::read_file_if_exists(checkpoint_dir / snapshot);
  if (!bytes || !*bytes) return false;
  // The folders around the file may have been deleted since the capture.
  fs::create_directories(target->path.parent_path(), ec);
  if (ec) return false;
  return storage::write_file_atomic(target->path, **bytes).has_value();
}

}  // namespace

// Takes the thread back to before the given run. Problems with single files are reported in the
// result; an error is returned only when the paths, the run list or a lock cannot be had.
Result<ChatFileRewindResult> restore_chat_file_checkpoints(storage::Connection& c,
                                                           std::string_view thread_id,
                                                           std::string_view run_id) {
  NUVRA_TRY_LET(FileCheckpointPaths requested, file_checkpoint_paths(c, thread_id, run_id));
  auto root = platform::canonical_path(requested.workspace_root);
  if (!root) return std::unexpected(failed());
  const std::vector<FileCheckpointRoot> roots = file_checkpoint_roots(c, thread_id, *root);

  std::vector<std::string> run_ids;
  {
    // ">=" includes the run itself and others with the same start time. For an id not in the
    // thread the subquery is NULL, no row matches and the result is empty. The ascending order
    // decides below which entry of a path wins.
    auto s = c.prepare(
        "SELECT run_id FROM chat_runs WHERE thread_id = ?1 AND started_at >= (SELECT started_at "
        "FROM chat_runs WHERE run_id = ?2 AND thread_id = ?1) ORDER BY started_at ASC");
    if (!s || !s->bind_text(1, thread_id) || !s->bind_text(2, run_id)) {
      return std::unexpected(failed());
    }
    for (;;) {
      auto step = s->step();
      if (!step) return std::unexpected(failed());
      if (*step == StepResult::kDone) break;
      run_ids.push_back(s->column_text(0));
    }
  }

  struct TakenRun {
    std::string run_id;
    fs::path folder;
  };
  std::vector<TakenRun> runs;
  for (const std::string& id : run_ids) {
    auto paths = file_checkpoint_paths(c, thread_id, id);
    if (!paths) continue;
    std::error_code ec;
    // Nothing was captured for this run, so its folder need not be locked.
    if (!fs::exists(paths->checkpoint_dir / "manifest.json", ec)) continue;
    runs.push_back({id, paths->checkpoint_dir});
  }
  // Sorted, so that two restores over the same runs never wait on each other in a circle.
  std::vector<fs::path> folders;
  for (const TakenRun& run : runs) folders.push_back(run.folder);
  std::sort(folders.begin(), folders.end());
  // Duplicates must go: this thread would otherwise lock the same mutex twice.
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  // Held until return, so no capture can change a manifest between its reading and its rewriting.
  std::vector<FolderLock> locks;
  for (const fs::path& folder : folders) {
    NUVRA_TRY_LET(FolderLock lock, FolderLock::take(folder));
    locks.push_back(std::move(lock));
  }

  // Points into runs, as do the pairs in manifests, so runs must not grow or be reordered from
  // here on.
  struct Taken {
    FileCheckpointEntry entry;
    const fs::path* folder;
  };
  std::vector<std::pair<TakenRun*, FileCheckpointManifest>> manifests;
  std::vector<Taken> taken;
  std::set<std::string> seen;
  for (TakenRun& run : runs) {
    auto manifest = read_file_checkpoint_manifest(run.folder);
    if (!manifest) continue;
    for (const FileCheckpointEntry& entry : manifest->files) {
      // Runs come oldest first, so the first entry seen for a path is the oldest state. If run 1
      // saved A and run 2 saved B, rewinding to run 1 writes A and ignores B.
      if (seen.insert(entry.path).second) taken.push_back({entry, &run.folder});
    }
    manifests.emplace_back(&run, std::move(*manifest));
  }

  ChatFileRewindResult result;
  for (const Taken& t : taken) {
    // A failure is noted and the remaining files are still tried.
    const bool restored = restore_entry(roots, *t.folder, t.entry);
    (restored ? result.restored : result.failed).push_back(t.entry.display_path);
  }
  const std::string now = now_rfc3339();
  for (auto& [run, manifest] : manifests) {
    // Stamped on each manifest that was read, even if some of its files failed. The outcome of
    // this write does not affect the result.
    manifest.restored_at = now;
    (void)write_file_checkpoint_manifest(run->folder, manifest);
    result.runs.push_back(run->run_id);
  }
  return result;
}

}  // namespace nuvra::domain::chat_store
