// Knowledge watchers. Each runs on a thread of its own that sleeps on its stop signal, so a
// stop ends it at once instead of after the poll; the program's exit stops and joins them all. A watcher saves its status only while it is
// the registered one, under the save lock the stopping command also holds: a replaced or
// stopped watcher's late writes never overwrite the record the start-up restore reads.
#include "domain/knowledge/knowledge_watch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_store.h"
#include "runtime/nuvra_runtime/knowledge_text.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "utils/kept_threads.h"
#include "utils/poison_mutex.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using StatusEntry = runtime::nuvra_runtime::KnowledgeWatcherEntry<KnowledgeWatchStatus>;

// One-way flag: nothing clears it, so each later wait returns at once. The registry entry and the
// running task share it by shared_ptr, so erasing the entry leaves the thread a live signal.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  void stop() {
    {
      // The flag changes under the mutex so that a waiter that has just tested it, but is not yet
      // asleep, cannot miss the notify.
      std::lock_guard lock(mutex);
      stopped = true;
    }
    cv.notify_all();
  }
  // True when the stop came before the delay ran out.
  bool wait_for(std::uint64_t ms) {
    std::unique_lock lock(mutex);
    // The predicate absorbs spurious wake-ups and is tested before sleeping, so a stop sent while
    // the thread was busy refreshing is seen at the next wait without any delay.
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopped; });
  }
};

// The status pointer is also the watcher's identity: is_registered compares it to tell a running
// watcher from one that replaced it under the same base id.
struct Watcher {
  std::shared_ptr<StatusEntry> status;
  std::shared_ptr<StopSignal> stop;  // none for a watcher that failed before its task started
};

struct Registry {
  PoisonMutex mutex;
  std::map<std::string, Watcher> watchers;  // guarded by mutex
};
Registry& registry() {
  // Allocated and never freed, so a watcher thread that outlives static destruction still finds a
  // valid mutex and map.
  static Registry* r = new Registry();
  return *r;
}
// The watcher threads not yet joined; never destroyed: a watcher may still end during exit.
KeptThreads& watcher_threads() {
  static auto* t = new KeptThreads();
  return *t;
}

// Held around a watcher's "am I registered, then save" and a command's "stop, then save".
std::mutex& save_mutex() {
  // Lock order is this mutex, then the registry, then a status entry. Code that already holds one
  // of the later two must not take this one.
  static std::mutex* m = new std::mutex();
  return *m;
}

bool is_registered(const std::string& base_id, const std::shared_ptr<StatusEntry>& status) {
  // A poisoned registry counts as not registered, so the caller skips its save.
  auto lock = registry().mutex.lock();
  if (!lock) return false;
  auto it = registry().watchers.find(base_id);
  return it != registry().watchers.end() && it->second.status == status;
}

// Works on a copy: read the state, change it, save it if still registered, then publish it. An
// absent last_event or run_id keeps the earlier value, while an absent error clears the earlier
// message.
void update_status(const std::shared_ptr<StatusEntry>& entry, std::string_view word,
                   std::optional<std::string> last_event, std::optional<std::string> run_id,
                   std::optional<std::string> error) {
  KnowledgeWatchStatus next;
  {
    // The status lock is dropped before the save lock is taken. A starting command holds the save
    // and registry locks while stop_locked waits for this one, so keeping it here could deadlock.
    auto lock = entry->mutex.lock();
    if (!lock) return;
    next = entry->state;
  }
  next.status = std::string(word);
  // A "failed" watcher still counts as enabled, so its stored record is picked up by the next
  // start-up restore.
  next.enabled = word != "stopped";
  if (last_event) next.last_event_at = std::move(last_event);
  if (run_id) next.last_refresh_run_id = std::move(run_id);
  next.error_message = std::move(error);
  // Stored before it is shown, so a status read from the list is already in the base's record.
  {
    std::lock_guard save(save_mutex());
    // The check and the write share one hold of the save lock; otherwise a stop could store its
    // record between them and be overwritten.
    if (is_registered(next.knowledge_base_id, entry)) {
      auto c = storage::open_app_database();
      if (c) (void)save_knowledge_watch_status(*c, next.knowledge_base_id, next);
    }
  }
  auto lock = entry->mutex.lock();
  if (!lock) return;
  entry->state = std::move(next);
}

bool skipped_folder_entry(const std::string& name) {
  return name.starts_with(".") || name == "dist" || name == "build" || name == "target" ||
         name == "node_modules";
}

// Tests the extension without its dot and in lower case: "README.MD" gives "md" and passes. A name
// without an extension, or one ending in a bare dot, leaves fewer than two characters and is
// refused.
bool indexable(const fs::path& p) {
  static const char* kExt[] = {"md",  "rs",   "js",   "ts",   "py",   "txt",  "mdx",
                               "csv", "tsv",  "htm",  "xml",  "yml",  "jsx",  "tsx",
                               "sql", "json", "html", "yaml", "toml", "jsonl"};
  std::string ext = p.extension().string();
  if (ext.size() < 2) return false;
  ext = ascii_lowercase(ext.substr(1));
  return std::any_of(std::begin(kExt), std::end(kExt), [&](const char* e) { return ext == e; });
}

// Depth-first walk. The cap of 24 holds for the whole tree because the recursion shares `out`;
// files past it take no part in the fingerprint. `root` exempts the watched folder itself from the
// name rules, so a folder called "build" can be watched.
Status collect_folder_text_files(const fs::path& path, bool root, std::vector<fs::path>& out) {
  if (out.size() >= 24) return ok();
  std::error_code ec;
  if (!root && skipped_folder_entry(path.filename().string())) return ok();
  if (fs::is_regular_file(path, ec)) {
    if (indexable(path)) out.push_back(path);
    return ok();
  }
  if (!fs::is_directory(path, ec)) return ok();
  fs::directory_iterator it(path, ec);
  if (ec) return fail("failed to read directory {}: {}", path.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to read directory entry: {}", ec.message());
    NUVRA_TRY(collect_folder_text_files(it->path(), false, out));
    if (out.size() >= 24) break;
  }
  return ok();
}

// Collects only ".md" files, in any letter case, up to 2000 for the whole vault. Unlike the folder
// walk, an entry whose metadata cannot be read is an error.
Status collect_vault_notes(const fs::path& path, const fs::path& vault,
                           std::vector<fs::path>& out) {
  if (out.size() >= 2000) return ok();
  std::error_code ec;
  // symlink_status looks at the link itself, so links are skipped below and one pointing back up
  // the tree cannot make the recursion endless.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) return fail("failed to read path metadata {}: {}", path.string(), ec.message());
  if (fs::is_symlink(st)) return ok();
  if (fs::is_regular_file(st)) {
    if (ascii_lowercase(path.extension().string()) == ".md") out.push_back(path);
    return ok();
  }
  if (!fs::is_directory(st)) return ok();
  const std::string name = path.filename().string();
  // Reached only for directories; comparing with `vault` keeps the root from being skipped for its
  // own name.
  if (path != vault && (name.starts_with(".") || name == "dist" || name == "build" ||
                        name == "target" || name == "node_modules")) {
    return ok();
  }
  fs::directory_iterator it(path, ec);
  if (ec)
    return fail("failed to read Obsidian vault directory {}: {}", path.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("failed to read Obsidian vault entry: {}", ec.message());
    // Needed for hidden files such as ".draft.md": the name check above covers directories alone,
    // since files return before it.
    if (it->path().filename().string().starts_with(".")) continue;
    NUVRA_TRY(collect_vault_notes(it->path(), vault, out));
    if (out.size() >= 2000) break;
  }
  return ok();
}

// A missing key, a JSON null, another type and a non-object parent all give nullopt, so callers
// can chain fallbacks without telling these apart.
std::optional<std::string> member_text(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const bj::value* m = v.as_object().if_contains(key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

// Holds the base's values as they were at the start; later edits to the title, scope or metadata
// reach the task only through a new start. start_knowledge_watcher fills the members by position,
// so reordering the adjacent strings would swap them without a compile error.
struct WatchTask {
  std::shared_ptr<StatusEntry> status;
  std::shared_ptr<StopSignal> stop;
  std::vector<WatchedPath> paths;
  std::string base_id, title, backend;
  std::optional<std::string> scope_kind, scope_id;
  bj::value metadata;
  std::uint64_t poll_ms = 10000, debounce_ms = 1500;
  WatchFingerprint baseline;
};

// The baseline is the fingerprint the start took, so a change made right after the command
// answered is not folded into it.
void run_knowledge_watcher(WatchTask t) {
  WatchFingerprint baseline = t.baseline;
  while (true) {
    // The wait comes first, as the baseline was just taken. With 10000 ms polls and a 1500 ms
    // debounce, a change 3 s into the wait is seen at about 10 s and refreshed at about 11.5 s.
    if (t.stop->wait_for(t.poll_ms)) {
      // stop_locked erases the entry before it signals, so this update finds itself unregistered
      // and changes only the in-memory status.
      update_status(t.status, "stopped", std::nullopt, std::nullopt, std::nullopt);
      return;
    }
    auto next = fingerprint_watched_paths(t.paths);
    if (!next) {
      update_status(t.status, "failed", std::nullopt, std::nullopt, next.error().text());
      // A failed fingerprint does not end the watcher: the baseline stays as it was and the next
      // poll tries again.
      continue;
    }
    if (*next == baseline) continue;
    // Moved forward before the debounce and the refresh, so files changed during either differ
    // from it at the next poll and cause another refresh.
    baseline = *next;
    const std::string changed = now_rfc3339();
    update_status(t.status, "debouncing", changed, std::nullopt, std::nullopt);
    // A single fixed wait: further changes during it do not restart it.
    if (t.stop->wait_for(t.debounce_ms)) {
      update_status(t.status, "stopped", std::nullopt, std::nullopt, std::nullopt);
      return;
    }
    update_status(t.status, "refreshing", changed, std::nullopt, std::nullopt);
    KnowledgeIndexIngestInput in;
    in.knowledge_base_id = t.base_id;
    in.title = t.title;
    in.backend = t.backend;
    in.scope_kind = t.scope_kind;
    in.scope_id = t.scope_id;
    // The member is optional and must be given a vector before the loop dereferences it.
    in.source_resource_refs.emplace();
    for (const auto& p : t.paths) in.source_resource_refs->push_back(p.key);
    bj::object metadata = t.metadata.is_object() ? t.metadata.as_object() : bj::object();
    metadata["watch"] = bj::object{{"enabled", true}, {"lastTriggeredAt", now_rfc3339()}};
    in.metadata_json = std::move(metadata);
    // Opened for each refresh, so no connection is held through the sleeps.
    auto c = storage::open_app_database();
    // A failed open is turned into a failed refresh, so both kinds of error reach the same
    // "failed" update below.
    auto refreshed =
        c ? refresh_knowledge_index(*c, in) : Result<KnowledgeIndexIngestResult>(fail(c.error()));
    if (refreshed) {
      update_status(t.status, "watching", std::nullopt, refreshed->refresh_run.id, std::nullopt);
    } else {
      update_status(t.status, "failed", std::nullopt, std::nullopt, refreshed.error().text());
    }
  }
}

// Removes the entry and signals its task; the removed status reads "stopped" in memory.
void stop_locked(std::map<std::string, Watcher>& watchers, const std::string& id) {
  // The caller must hold the registry lock. An unknown id is a no-op, which lets a start call this
  // without checking for an earlier watcher.
  auto it = watchers.find(id);
  if (it == watchers.end()) return;
  // Moved out first because erase destroys the map node; the local copy keeps the status and
  // signal alive for the steps below.
  Watcher w = std::move(it->second);
  // Erased before the signal, so whatever the thread does once awake, is_registered already
  // answers false for it.
  watchers.erase(it);
  if (w.stop) w.stop->stop();
  if (auto lock = w.status->mutex.lock()) {
    w.status->state.enabled = false;
    w.status->state.status = "stopped";
  }
}

// Runs the task on a thread of its own, kept for the exit to join. Threads of watchers that
// have ended are joined here, so their stacks are not kept until the process ends.
void launch_watcher(WatchTask task) {
  (void)watcher_threads().start([task = std::move(task)]() mutable {
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), "nuvra-kb-watch");
    // The lambda is mutable so that the captured task can be moved on instead of copying its paths
    // and metadata.
    run_knowledge_watcher(std::move(task));
  });
}

}  // namespace

// Reads the "watch" member leniently: a missing or mistyped value leaves the struct's default
// instead of failing. Without a "watch" object the base reads as stopped and disabled.
KnowledgeWatchStatus knowledge_watch_status_from_base(const KnowledgeBaseRecord& base) {
  KnowledgeWatchStatus s;
  s.knowledge_base_id = base.id;
  const bj::value* watch = base.metadata_json.is_object()
                               ? base.metadata_json.as_object().if_contains("watch")
                               : nullptr;
  if (!watch || !watch->is_object()) {
    s.status = "stopped";
    return s;
  }
  const bj::object& w = watch->as_object();
  const bj::value* enabled = w.if_contains("enabled");
  s.enabled = enabled && enabled->is_bool() && enabled->as_bool();
  auto status = member_text(*watch, "status");
  // A blank or missing status is derived from the flag: enabled gives "configured", otherwise
  // "stopped".
  s.status = status && !is_blank(*status) ? std::string(trim(*status))
                                          : (s.enabled ? "configured" : "stopped");
  if (const bj::value* paths = w.if_contains("watchedPaths"); paths && paths->is_array()) {
    for (const bj::value& p : paths->as_array()) {
      if (p.is_string() && !is_blank(p.as_string()))
        s.watched_paths.emplace_back(trim(p.as_string()));
    }
  }
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are accepted.
  // Negative numbers, fractions and strings give nullopt.
  auto whole = [&](const char* key) -> std::optional<std::uint64_t> {
    const bj::value* v = w.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_uint64()) return v->as_uint64();
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
    return std::nullopt;
  };
  // A stored 200 becomes 1000, which keeps a tiny or zero value from turning the poll into a busy
  // loop. The debounce has no floor: 0 means refresh right after the change is seen.
  if (auto poll = whole("pollIntervalMs"))
    s.poll_interval_ms = std::max<std::uint64_t>(*poll, 1000);
  if (auto debounce = whole("debounceMs")) s.debounce_ms = *debounce;
  s.last_event_at = member_text(*watch, "lastEventAt");
  s.last_refresh_run_id = member_text(*watch, "lastRefreshRunId");
  if (auto e = member_text(*watch, "errorMessage"); e && !is_blank(*e)) {
    s.error_message = std::string(trim(*e));
  }
  return s;
}

// Replaces only the "watch" member. The base is read again inside the transaction instead of being
// taken from the caller, so the other metadata members are written back as they stand now.
Result<KnowledgeBaseRecord> save_knowledge_watch_status(storage::Connection& c,
                                                        std::string_view knowledge_base_id,
                                                        const KnowledgeWatchStatus& status) {
  const std::string id(trim(knowledge_base_id));
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail("启动 Knowledge 事务失败: {}", tx.error());
  NUVRA_TRY_LET(auto base, get_knowledge_base(c, id));
  if (!base) return fail("Knowledge Base 不存在");
  bj::object metadata =
      base->metadata_json.is_object() ? base->metadata_json.as_object() : bj::object();
  bj::value old = metadata.contains("watch") ? metadata["watch"] : bj::value();
  // Each save of an enabled status writes the current time here; a disabled one carries the old
  // text over, or null if there was none.
  bj::value started = nullptr;
  if (status.enabled) {
    started = now_rfc3339();
  } else if (auto text = member_text(old, "lastStartedAt")) {
    started = *text;
  }
  bj::array paths;
  for (const auto& p : status.watched_paths) paths.emplace_back(p);
  auto opt = [](const std::optional<std::string>& t) {
    return t ? bj::value(*t) : bj::value(nullptr);
  };
  // A new object each time (a refresh's "lastTriggeredAt" goes with it), keys in byte order.
  bj::object watch;
  watch["enabled"] = status.enabled;
  watch["status"] = status.status;
  watch["watchedPaths"] = std::move(paths);
  watch["pollIntervalMs"] = status.poll_interval_ms;
  watch["debounceMs"] = status.debounce_ms;
  watch["lastStartedAt"] = started;
  watch["lastEventAt"] = opt(status.last_event_at);
  watch["lastRefreshRunId"] = opt(status.last_refresh_run_id);
  watch["errorMessage"] = opt(status.error_message);
  // A Boost.JSON object keeps insertion order, so the members are sorted through pointers and
  // copied into a second object, beginning with "debounceMs", "enabled", "errorMessage". The
  // pointers stay valid because `watch` is not changed again.
  std::vector<const bj::key_value_pair*> members;
  for (const auto& kv : watch) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  bj::object sorted;
  for (const bj::key_value_pair* kv : members) sorted[kv->key()] = kv->value();
  metadata["watch"] = std::move(sorted);
  const KnowledgeBaseUpsertRequest r = resave_request(*base, std::move(metadata));
  NUVRA_TRY_LET(KnowledgeBaseRecord stored, upsert_knowledge_base(c, r));
  if (Status s = tx->commit(); !s) return fail("提交 Knowledge 事务失败: {}", s.error());
  return stored;
}

// Turns sources into distinct paths to watch. Folder kinds try metadata, provenance, resource id
// and source ref in that order; a vault has only the first two. Other kinds yield no path and are
// dropped.
std::vector<WatchedPath> knowledge_watched_paths(
    const std::vector<KnowledgeIndexSourceRecord>& sources) {
  std::vector<WatchedPath> out;
  for (const auto& s : sources) {
    std::optional<std::string> path;
    if (s.source_kind == "local_folder" || s.source_kind == "project_directory") {
      path = member_text(s.metadata_json, "path");
      if (!path) path = member_text(s.provenance_json, "path");
      if (!path) path = s.resource_id;
      if (!path) path = s.source_ref;
    } else if (s.source_kind == "obsidian_vault") {
      path = member_text(s.metadata_json, "vaultPath");
      if (!path) path = member_text(s.provenance_json, "vaultPath");
    }
    if (!path || is_blank(*path)) continue;
    std::string p(trim(*path));
    std::error_code ec;
    // Resolves links and ".." so that "/data/x/../notes" and "/data/notes" give one key. If this
    // fails, for example on a missing folder, the trimmed text is kept and the fingerprint reports
    // the problem.
    fs::path canonical = fs::canonical(p, ec);
    if (!ec) p = canonical.string();
    WatchedPath w{s.source_kind, s.source_kind + ":" + p, p};
    // The key includes the kind, so one directory registered both as a folder and as a vault stays
    // twice; the two are walked by different rules.
    if (std::none_of(out.begin(), out.end(),
                     [&](const WatchedPath& o) { return o.key == w.key; })) {
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Hashes names, sizes and modification times, not contents, so a poll never opens the watched
// files. An edit that keeps both size and time goes unnoticed.
Result<WatchFingerprint> fingerprint_watched_paths(const std::vector<WatchedPath>& paths) {
  std::vector<std::string> lines;
  for (const WatchedPath& w : paths) {
    std::error_code ec;
    (void)fs::status(w.path, ec);
    // A vanished path is an error, not an empty file list; otherwise an unmounted folder would
    // look like a mass deletion and trigger a refresh.
    if (ec || !fs::exists(w.path, ec)) return fail("watched path no longer exists: {}", w.path);
    std::vector<fs::path> files;
    if (w.source_kind == "local_folder" || w.source_kind == "project_directory") {
      NUVRA_TRY(collect_folder_text_files(w.path, true, files));
    } else if (w.source_kind == "obsidian_vault") {
      NUVRA_TRY(collect_vault_notes(w.path, w.path, files));
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      // A file deleted between the walk and this call fails the whole fingerprint; a running
      // watcher then shows "failed" and polls again.
      const auto size = fs::file_size(f, ec);
      if (ec) return fail("failed to stat watched file {}: {}", f.string(), ec.message());
      const auto written = fs::last_write_time(f, ec);
      if (ec) return fail("failed to stat watched file {}: {}", f.string(), ec.message());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::file_clock::to_sys(written).time_since_epoch())
                          .count();
      std::string rel = f.lexically_relative(w.path).string();
      // Falls back to the full path when no relative path inside the watched folder can be formed.
      if (rel.empty() || rel.starts_with("..")) rel = f.string();
      std::replace(rel.begin(), rel.end(), '\\', '/');
      // A 120-byte "sub/a.md" written 5 s after the epoch gives
      // "local_folder:/data/notes:sub/a.md:120:5000000000". Times before the epoch count as 0.
      lines.push_back(fmt::format("{}:{}:{}:{}", w.key, rel, size, ns < 0 ? 0 : ns));
    }
  }
  // Sorting across all paths makes the hash independent of directory enumeration order and of the
  // order of the sources.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return WatchFingerprint{fnv1a64(joined), lines.size()};
}

Result<std::vector<KnowledgeWatchStatus>> knowledge_watch_list() {
  auto lock = registry().mutex.lock();
  if (!lock) return fail("Knowledge watcher registry is poisoned");
  std::vector<KnowledgeWatchStatus> out;
  // Takes each status lock while holding the registry lock, and returns copies ordered by base id,
  // as the map is.
  for (auto& [id, w] : registry().watchers) {
    if (auto copy = runtime::nuvra_runtime::watcher_state_snapshot(*w.status)) out.push_back(*copy);
  }
  return out;
}

Result<KnowledgeWatchStatus> current_knowledge_watch_status(const KnowledgeBaseRecord& base) {
  // A poisoned registry is returned as an error here, not covered up with the stored record.
  NUVRA_TRY_LET(auto listed, knowledge_watch_list());
  for (auto& s : listed) {
    if (s.knowledge_base_id == base.id) return s;
  }
  return knowledge_watch_status_from_base(base);
}

Result<KnowledgeWatchStatus> start_knowledge_watcher(
    storage::Connection& c, const KnowledgeBaseRecord& base,
    const std::vector<KnowledgeIndexSourceRecord>& sources, std::uint64_t poll_interval_ms,
    std::uint64_t debounce_ms) {
  const std::vector<WatchedPath> paths = knowledge_watched_paths(sources);
  // Returns before anything is touched, so a watcher already running for the base carries on.
  if (paths.empty())
    return fail("No Obsidian Vault or local folder sources are available to watch.");
  const KnowledgeWatchStatus stored = knowledge_watch_status_from_base(base);
  KnowledgeWatchStatus status;
  status.knowledge_base_id = base.id;
  status.enabled = true;
  status.status = "watching";
  for (const auto& p : paths) status.watched_paths.push_back(p.path);
  status.poll_interval_ms = poll_interval_ms;
  status.debounce_ms = debounce_ms;
  status.last_event_at = stored.last_event_at;
  status.last_refresh_run_id = stored.last_refresh_run_id;

  // Taken before any lock, since walking large folders can be slow and would hold up other
  // watchers' saves.
  auto first = fingerprint_watched_paths(paths);
  auto entry = std::make_shared<StatusEntry>();
  std::shared_ptr<StopSignal> stop;
  if (!first) {
    status.status = "failed";
    status.error_message = first.error().text();
  } else {
    stop = std::make_shared<StopSignal>();
  }
  // No lock is needed yet: the entry becomes visible to other threads only once it is registered
  // below.
  entry->state = status;
  // Held until the function returns, so the old watcher cannot save between the replacement and
  // the new record, and the new thread's first save has to wait for this one.
  std::lock_guard save(save_mutex());
  {
    auto lock = registry().mutex.lock();
    if (!lock) return fail("Knowledge watcher registry is poisoned");
    stop_locked(registry().watchers, base.id);
    registry().watchers[base.id] = Watcher{entry, stop};
  }
  NUVRA_TRY(save_knowledge_watch_status(c, base.id, status));
  if (stop) {
    WatchTask task{entry,
                   stop,
                   paths,
                   base.id,
                   base.title,
                   base.backend,
                   base.scope_kind,
                   base.scope_id,
                   base.metadata_json,
                   poll_interval_ms,
                   debounce_ms,
                   *first};
    // Launched after the record is stored, with the same entry that was registered, so the
    // thread's is_registered check succeeds.
    launch_watcher(std::move(task));
  }
  return status;
}

void end_knowledge_watchers() {
  {
    auto lock = registry().mutex.lock();
    if (!lock) return;
    std::vector<std::string> ids;
    // The ids are copied first because stop_locked erases from the map, which would invalidate the
    // iterator of a loop over it.
    for (const auto& [id, watcher] : registry().watchers) ids.push_back(id);
    for (const std::string& id : ids) stop_locked(registry().watchers, id);
  }
  // Joined after the registry lock is released: an ending thread takes that lock in is_registered,
  // so joining under it would deadlock.
  watcher_threads().join_all();
}

// Changes memory only and takes no save lock, which is why stop_and_save_knowledge_watcher can
// call it while holding that lock.
void stop_knowledge_watcher(std::string_view knowledge_base_id) {
  auto lock = registry().mutex.lock();
  if (!lock) return;
  stop_locked(registry().watchers, std::string(knowledge_base_id));
}

Result<KnowledgeBaseRecord> stop_and_save_knowledge_watcher(storage::Connection& c,
                                                            std::string_view knowledge_base_id,
                                                            const KnowledgeWatchStatus& status) {
  // A watcher save under way either finishes before this lock is gained and is then overwritten,
  // or comes later and finds its entry gone.
  std::lock_guard save(save_mutex());
  stop_knowledge_watcher(knowledge_base_id);
  return save_knowledge_watch_status(c, knowledge_base_id, status);
}

Result<std::vector<KnowledgeWatchStatus>> restore_knowledge_watchers() {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(auto bases, list_knowledge_bases(c));
  std::vector<KnowledgeWatchStatus> out;
  for (const KnowledgeBaseRecord& base : bases) {
    KnowledgeWatchStatus stored = knowledge_watch_status_from_base(base);
    // Without an index there are no sources to look up, so the base is passed over and its record
    // left as it is.
    if (!stored.enabled || !base.index_id) continue;
    auto sources = list_knowledge_index_sources(c, *base.index_id);
    if (!sources) {
      // The record stays enabled, so the next start-up tries again; no watcher is registered for
      // the base in this run.
      stored.status = "failed";
      stored.error_message = sources.error().text();
      NUVRA_TRY(save_knowledge_watch_status(c, base.id, stored));
      out.push_back(std::move(stored));
      continue;
    }
    // Paths are worked out again from the current sources, and the baseline is taken now, so files
    // changed while the program was not running are already part of it.
    NUVRA_TRY_LET(
        KnowledgeWatchStatus started,
        start_knowledge_watcher(c, base, *sources, stored.poll_interval_ms, stored.debounce_ms));
    out.push_back(std::move(started));
  }
  return out;
}

}  // namespace nuvra::domain::knowledge
