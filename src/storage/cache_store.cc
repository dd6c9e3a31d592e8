// The cache store: index schema, damaged-index recovery, blobs written whole, lookups with the
// fresh and stale windows, fill leases, clean-up passes and the process-wide registry.
#include "storage/cache_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/core.h>

#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/migrations.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/installed_hooks.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::storage {

namespace {

constexpr std::string_view kLogTarget = "nuvra::storage::cache_store";

// Both spans are in seconds and both count from the commit, not one after the other. An entry
// committed to catalogs.mcp_market at second 1000 is fresh through 44200 and stale through 605800.
// The stale span must stay the longer one, or an entry would be dropped while its fresh window was
// still open.
constexpr CacheNamespacePolicy kPolicies[] = {
    {"catalogs.mcp_market", "capability-library", 43200, 604800},
    {"catalogs.skills_market", "capability-library", 43200, 604800},
    {"catalogs.mcp_registry_github", "capability-library", 43200, 604800},
    // Derivatives are keyed by their source's content, so they stay valid for long.
    {"media.derivatives", "video-editor", 604800, 2592000},
    // The document index checks each file itself; losing it only costs a full rescan.
    {"operations.documents", "operations-document-index", 2592000, 31536000},
};

// The index holds only metadata; the bytes lie in separate files that blob_name points to. The
// (namespace, key_hash) primary keys are what the upserts conflict on, so a key has at most one
// entry and one lease. The two expiry indexes serve the range deletes in acquire_lease and
// clean_up.
constexpr std::string_view kIndexSchema = R"sql(
CREATE TABLE cache_entries (
  namespace TEXT NOT NULL,
  key_hash TEXT NOT NULL,
  scope TEXT NOT NULL,
  cache_key TEXT NOT NULL,
  blob_name TEXT NOT NULL,
  size_bytes INTEGER NOT NULL,
  tags_json TEXT NOT NULL DEFAULT '[]',
  committed_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  stale_expires_at INTEGER NOT NULL,
  PRIMARY KEY (namespace, key_hash)
);
CREATE INDEX cache_entries_stale_expires_at ON cache_entries (stale_expires_at);
CREATE TABLE cache_leases (
  namespace TEXT NOT NULL,
  key_hash TEXT NOT NULL,
  owner_pid INTEGER NOT NULL,
  process_instance_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  PRIMARY KEY (namespace, key_hash)
);
CREATE INDEX cache_leases_expires_at ON cache_leases (expires_at);
CREATE TABLE cache_namespace_stats (
  namespace TEXT PRIMARY KEY,
  fresh_hits INTEGER NOT NULL DEFAULT 0,
  stale_hits INTEGER NOT NULL DEFAULT 0,
  misses INTEGER NOT NULL DEFAULT 0,
  commits INTEGER NOT NULL DEFAULT 0,
  bytes_committed INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE cache_cleanup_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_at INTEGER NOT NULL,
  finished_at INTEGER NOT NULL,
  expired_leases INTEGER NOT NULL,
  removed_entries INTEGER NOT NULL,
  removed_blobs INTEGER NOT NULL,
  reclaimed_bytes INTEGER NOT NULL
);
)sql";

// The schema uses plain CREATE TABLE, so this step can only succeed on a file that does not have
// the tables yet.
constexpr Migration kIndexMigrations[] = {{10, "cache_0001_index_v1", kIndexSchema, nullptr}};

std::string system_message(int error) {
  return std::error_code(error, std::system_category()).message();
}

// Tests against the limit before adding, because signed overflow is undefined in C++. With b = 10
// and a five below the maximum, a is greater than max - 10 and the result is the maximum. The
// negative branch matters to clean_up, which adds a negated grace period.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return a + b;
}

// Blob names come back from the index; only names of our own form may reach the file system,
// so a tampered row can never point a read or a delete outside the blob folder.
bool is_blob_name(std::string_view name) {
  // ".blob" is five characters, so six is the shortest name with anything in front of the suffix.
  if (name.size() < 6 || !name.ends_with(".blob")) return false;
  for (char c : name) {
    // The set is lowercase hex, the dash, and the dot and letters the suffix needs. A slash is not
    // in it, so a name that passes stays a single path component: "ab-1.blob" passes, "../ab.blob"
    // and "AB.blob" do not.
    bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-' || c == '.' ||
                   c == 'b' || c == 'l' || c == 'o';
    if (!allowed) return false;
  }
  return name.find("..") == std::string_view::npos;
}

// Each write gets a name of its own, so a new blob never overwrites the one a current row or a
// reader still uses. The parts must stay within the characters is_blob_name accepts, or use_entry
// would drop the entry at its first lookup.
std::string new_blob_name(const std::string& key_hash) {
  return fmt::format("{}-{}.blob", key_hash, new_uuid_v4());
}

// Locks that throw are the C++ form of a poisoned lock.
template <class Lock, class Mutex>
Result<Lock> take_lock(Mutex& mutex, std::string_view poisoned_text) {
  // Turning the exception into a Result lets callers pass a lock failure on with NUVRA_TRY like
  // any other error.
  try {
    return Lock(mutex);
  } catch (const std::system_error&) {
    return fail(std::string(poisoned_text));
  }
}

// True when SQLite itself says the file is not a sound database. Anything else (busy, missing,
// permissions) is not damage and must never make us throw a cache away.
bool index_is_damaged(const std::filesystem::path& path) {
  std::error_code ec;
  // A missing index is simply new, so it is answered before anything tries to open it.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  Result<Connection> connection = Connection::open(path);
  if (!connection) return false;
  Result<Statement> check = connection->prepare("PRAGMA quick_check");
  // The mask reduces an extended result code to its primary one. SQLITE_CORRUPT_INDEX, for
  // instance, is 779, and 779 & 0xff is 11, which is SQLITE_CORRUPT.
  auto damaged_code = [&] {
    int code = sqlite3_errcode(connection->handle()) & 0xff;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
  };
  // SQLite may notice a bad file only when it first reads it, so a failed prepare or step can
  // itself be the proof of damage. The error code has to be read before another call on this
  // connection replaces it.
  if (!check) return damaged_code();
  Result<StepResult> step = check->step();
  if (!step) return damaged_code();
  // quick_check answers a single row "ok" for a sound file and rows describing the problems
  // otherwise, so the first row is enough.
  return *step == StepResult::kRow && check->column_text(0) != "ok";
}

// Reads a whole blob; nothing when it does not exist.
Result<std::optional<std::string>> read_optional_file(const std::filesystem::path& path) {
  // Absence stays an empty optional rather than an error: use_entry treats a missing blob as a
  // reason to drop the entry, while a real read error leaves the row alone.
  Result<std::optional<std::string>> bytes = read_file_if_exists(path);
  if (!bytes) return fail("read cache blob {} failed: {}", path.string(), bytes.error());
  return bytes;
}

std::filesystem::path temp_beside(const std::filesystem::path& target) {
  return unused_temporary_beside(target);
}

// Copies `source` to `target` through a temporary file and a rename, flushed to disk, so the
// target is whole or absent. Nothing when the source does not exist; the copied size otherwise.
Result<std::optional<std::uint64_t>> copy_file_whole(const std::filesystem::path& source,
                                                     const std::filesystem::path& target,
                                                     std::string_view what) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // Only a missing source counts as "nothing"; a permission problem or any other failure is
    // reported as an error.
    if (errno == ENOENT) return std::optional<std::uint64_t>();
    return fail("read {} {} failed: {}", what, source.string(), system_message(errno));
  }
  // The temporary file sits next to the target because rename cannot move a file across file
  // systems.
  std::filesystem::path temp = temp_beside(target);
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // close may overwrite errno, so the cause is saved first.
    int error = errno;
    ::close(in);
    return fail("write {} failed: {}", target.string(), system_message(error));
  }
  std::uint64_t size = 0;
  std::string failure;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal has moved no data and is just repeated.
      if (errno == EINTR) continue;
      failure = fmt::format("read {} {} failed: {}", what, source.string(), system_message(errno));
      break;
    }
    if (n == 0) break;
    const char* data = buffer;
    std::size_t left = static_cast<std::size_t>(n);
    // write may accept fewer bytes than asked. If 65536 were read and the first write took 40000,
    // the next round starts 40000 further on and writes the remaining 25536.
    while (left > 0 && failure.empty()) {
      ssize_t w = ::write(out, data, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = fmt::format("write {} failed: {}", target.string(), system_message(errno));
        break;
      }
      data += w;
      left -= static_cast<std::size_t>(w);
    }
    // The inner break leaves only the write loop; this one ends the copy.
    if (!failure.empty()) break;
    size += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  // The data must reach the disk before the rename. Otherwise a crash could leave the final name
  // on a file whose contents were never written.
  if (failure.empty() && ::fsync(out) != 0) {
    failure = fmt::format("write {} failed: {}", target.string(), system_message(errno));
  }
  // close can report a write error that came late, so its result counts too, but it does not hide
  // an earlier failure.
  if (::close(out) != 0 && failure.empty()) {
    failure = fmt::format("write {} failed: {}", target.string(), system_message(errno));
  }
  // The rename replaces an existing target in one step, so a reader sees either the old file or
  // the complete new one.
  if (failure.empty() && ::rename(temp.c_str(), target.c_str()) != 0) {
    failure = fmt::format("write {} failed: {}", target.string(), system_message(errno));
  }
  // Every failure after the temporary file was opened ends here, so no half-written copy is left
  // under its name.
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    return fail(std::move(failure));
  }
  return std::optional<std::uint64_t>(size);
}

// Errors are ignored on purpose of the callers' flow: for a blob, a file that could not be removed
// no longer has a row, and the orphan pass in clean_up can take it later.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

std::string tags_json(std::span<const std::string> tags) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const std::string& tag : tags) writer.string(tag);
  writer.end_array();
  return out;
}

// The part of an index row that a lookup needs. `size` is the length recorded at commit, against
// which the blob on disk is compared.
struct EntryRow {
  std::string blob_name;
  std::uint64_t size = 0;
  std::int64_t expires_at = 0;
  std::int64_t stale_expires_at = 0;
};

Result<std::optional<EntryRow>> select_entry(Connection& c, std::string_view ns,
                                             std::string_view key_hash) {
  NUVRA_TRY_LET(auto select,
                c.prepare("SELECT blob_name, size_bytes, expires_at, stale_expires_at "
                          "FROM cache_entries WHERE namespace = ?1 AND key_hash = ?2"));
  NUVRA_TRY(select.bind_text(1, ns));
  NUVRA_TRY(select.bind_text(2, key_hash));
  NUVRA_TRY_LET(StepResult step, select.step());
  // No row is a normal answer and comes back as an empty optional; errors are kept for SQLite
  // failures. The primary key allows one row at most, so a single step is enough.
  if (step == StepResult::kDone) return std::optional<EntryRow>();
  EntryRow row;
  row.blob_name = select.column_text(0);
  row.size = static_cast<std::uint64_t>(select.column_int64(1));
  row.expires_at = select.column_int64(2);
  row.stale_expires_at = select.column_int64(3);
  return std::optional<EntryRow>(std::move(row));
}

// Deletes the row only while it still names `blob_name`: a commit that replaced it meanwhile
// keeps its entry. Returns whether the row went.
Result<bool> delete_entry_if(Connection& c, std::string_view ns, std::string_view key_hash,
                             std::string_view blob_name) {
  NUVRA_TRY_LET(auto del, c.prepare("DELETE FROM cache_entries WHERE namespace = ?1 AND "
                                    "key_hash = ?2 AND blob_name = ?3"));
  NUVRA_TRY(del.bind_text(1, ns));
  NUVRA_TRY(del.bind_text(2, key_hash));
  NUVRA_TRY(del.bind_text(3, blob_name));
  NUVRA_TRY(del.run());
  // False means the row was already gone or names another blob by now. Callers use this to decide
  // whether the blob file is theirs to delete.
  return c.changes() > 0;
}

// CacheStore::count_lookup takes these values as int, because this enum is local to this file.
enum class Stat { kFreshHit, kStaleHit, kMiss };

// Lookup counts are written after 256 lookups or once 1000 ms have passed since the first
// unwritten one, whichever comes first. The time is checked only when a lookup is counted, so no
// timer is involved.
constexpr std::int64_t kCountFlushLookups = 256;
constexpr std::int64_t kCountFlushMillis = 1000;

// The monotonic clock keeps the flush interval right when the wall clock is set. It is unrelated
// to `now`, which callers pass in epoch seconds for the expiry checks.
std::int64_t steady_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Finds the key's usable entry and hands its blob to `use`, which answers false when the blob
// is missing or not the size the index recorded. Such an entry is dropped and reported as a
// miss, unless a concurrent commit replaced it, in which case the new one is tried.
template <class Count, class Use>
Result<CacheFreshness> use_entry(Connection& c, const std::filesystem::path& blobs,
                                 const CacheKey& key, std::int64_t now, Count&& count_lookup,
                                 Use&& use) {
  std::string key_hash = cache_key_hash(key);
  // Another round happens only when a commit swapped the blob under us. After three such swaps the
  // lookup gives up and reports a miss, so a busy key cannot hold a reader for ever.
  for (int attempt = 0; attempt < 3; ++attempt) {
    NUVRA_TRY_LET(std::optional<EntryRow> row, select_entry(c, key.ns, key_hash));
    if (!row) {
      count_lookup(c, key.ns, Stat::kMiss, now);
      return CacheFreshness::kMiss;
    }
    bool valid_name = is_blob_name(row->blob_name);
    // Both limits are inclusive. With expires_at 44200 and stale_expires_at 605800, second 44200
    // is still fresh, 44201 is stale, and 605801 is a miss that also drops the row.
    if (now > row->stale_expires_at || !valid_name) {
      NUVRA_TRY_LET(bool removed, delete_entry_if(c, key.ns, key_hash, row->blob_name));
      // A file is deleted only if this call removed the row naming it, and only under a name of
      // our own form. A row with a foreign name loses its row but no file is touched.
      if (removed && valid_name) remove_quietly(blobs / row->blob_name);
      count_lookup(c, key.ns, Stat::kMiss, now);
      return CacheFreshness::kMiss;
    }
    CacheFreshness freshness =
        now <= row->expires_at ? CacheFreshness::kFresh : CacheFreshness::kStale;
    // An error from `use`, such as an unwritable destination, returns from here with the row kept
    // and no lookup counted. Only an answer of false speaks against the blob itself.
    NUVRA_TRY_LET(bool usable, use(blobs / row->blob_name, row->size));
    if (usable) {
      count_lookup(c, key.ns,
                   freshness == CacheFreshness::kFresh ? Stat::kFreshHit : Stat::kStaleHit, now);
      return freshness;
    }
    // A commit deletes the old blob after switching the row, so a reader holding the old row can
    // find its file gone. Reading the row again tells that case from a blob that is really lost.
    NUVRA_TRY_LET(std::optional<EntryRow> again, select_entry(c, key.ns, key_hash));
    if (again && again->blob_name != row->blob_name) continue;
    // The delete is conditional because a commit can still slip in after the second read; its new
    // row then survives.
    NUVRA_TRY_LET(bool removed, delete_entry_if(c, key.ns, key_hash, row->blob_name));
    if (removed) remove_quietly(blobs / row->blob_name);
    NUVRA_LOG_WARN(kLogTarget, "[StoragePlane] dropped cache entry {} of {}: blob missing or short",
                   key_hash, key.ns);
    break;
  }
  // Reached after dropping an unusable entry or after the last attempt, so these cases count as
  // one miss like the early returns above.
  count_lookup(c, key.ns, Stat::kMiss, now);
  return CacheFreshness::kMiss;
}

}  // namespace

std::string cache_key_hash(const CacheKey& key) {
  std::string material;
  // The 2 covers the separators.
  material.reserve(key.ns.size() + key.scope.size() + key.key.size() + 2);
  // The NUL separators keep the field borders in the hash. Without them namespace "a" with scope
  // "bc" and namespace "ab" with scope "c" would give the same text and share an entry. The result
  // names index rows, blobs and materialized folders, so a change to this layout makes existing
  // entries unreachable.
  material.append(key.ns).push_back('\0');
  material.append(key.scope).push_back('\0');
  material.append(key.key);
  return sha256_hex_of_bytes(material);
}

std::span<const CacheNamespacePolicy> cache_namespace_policies() { return kPolicies; }

// An unlisted namespace is an error, not a default policy. The operations that take a key check
// this before they touch the index or write a blob, so a misspelt namespace leaves nothing behind.
Result<CacheNamespacePolicy> cache_namespace_policy(std::string_view ns) {
  for (const CacheNamespacePolicy& policy : kPolicies) {
    if (policy.ns == ns) return policy;
  }
  return fail("unregistered cache namespace {}", ns);
}

namespace {
// Atomic, so the hook can be installed while other threads ask for the scope. Null means none is
// installed.
std::atomic<LocalTenantLookup> installed_tenant_lookup{nullptr};
}  // namespace

void install_local_tenant_lookup(LocalTenantLookup lookup) {
  // Passing null takes the hook out again and is not noted as an installation.
  if (lookup) note_hook_installed("local_tenant_lookup");
  installed_tenant_lookup.store(lookup);
}

Result<std::string> local_cache_scope() {
  // Loaded once, so the pointer tested for null is the same one that is called.
  const LocalTenantLookup lookup = installed_tenant_lookup.load();
  if (lookup == nullptr) return fail("local_cache_scope_unavailable");
  return lookup();
}

// The static is initialised once, even with several threads arriving together, so the whole
// process shares one id. Leases are matched against it: a restarted process has another id and
// must wait for its predecessor's leases to expire.
const std::string& cache_process_instance_id() {
  static const std::string id = new_uuid_v4();
  return id;
}

Result<std::unique_ptr<CacheStore>> CacheStore::open(const std::filesystem::path& folder,
                                                     std::string process_instance_id) {
  std::unique_ptr<CacheStore> store(new CacheStore(folder, std::move(process_instance_id)));
  std::error_code ec;
  std::filesystem::create_directories(store->blobs_dir(), ec);
  if (ec) {
    return fail("create cache folder {} failed: {}", store->blobs_dir().string(), ec.message());
  }
  Status prepared = store->prepare_index();
  // Only an index SQLite calls damaged is replaced. Any other failure goes back to the caller with
  // the files left as they are.
  if (!prepared) {
    if (!index_is_damaged(store->database_path())) return std::unexpected(prepared.error());
    NUVRA_TRY(store->rebuild_damaged_index());
  }
  return store;
}

// Each operation opens its own connection, so none is shared between threads, and after a rebuild
// the next operation opens the new file.
Result<Connection> CacheStore::connect() { return open_configured_database(database_path()); }

// Writes the lookup counts that had not reached a flush limit yet. A failure to connect is
// ignored, as a destructor has no way to report it and only statistics are lost.
CacheStore::~CacheStore() {
  std::lock_guard lock(counts_mutex_);
  std::error_code ec;
  // A folder removed under the store is not made again for the counts.
  if (pending_counts_.empty() || !std::filesystem::exists(database_path(), ec)) return;
  Result<Connection> c = connect();
  if (c) write_lookup_counts(*c);
}

// Collects counts in memory so that most lookups need no write to the index. The connection is the
// caller's and is used only when a flush limit is reached.
void CacheStore::count_lookup(Connection& c, std::string_view ns, int stat, std::int64_t now) {
  std::lock_guard lock(counts_mutex_);
  auto it = pending_counts_.find(ns);
  if (it == pending_counts_.end())
    it = pending_counts_.emplace(std::string(ns), LookupCounts{}).first;
  LookupCounts& counts = it->second;
  switch (static_cast<Stat>(stat)) {
    case Stat::kFreshHit:
      ++counts.fresh_hits;
      break;
    case Stat::kStaleHit:
      ++counts.stale_hits;
      break;
    case Stat::kMiss:
      ++counts.misses;
      break;
  }
  counts.updated_at = now;
  std::int64_t at = steady_millis();
  // The first lookup after a flush starts the interval, which is why write_lookup_counts need not
  // reset pending_since_ms_.
  if (pending_lookups_++ == 0) pending_since_ms_ = at;
  if (pending_lookups_ >= kCountFlushLookups || at - pending_since_ms_ >= kCountFlushMillis) {
    write_lookup_counts(c);
  }
}

// The caller must hold counts_mutex_. Failures are swallowed and the counts cleared either way, so
// a problem with the statistics never makes a lookup or commit fail.
void CacheStore::write_lookup_counts(Connection& c) {
  for (const auto& [ns, counts] : pending_counts_) {
    // The update adds the pending numbers to the stored ones: 10 stored fresh hits and 3 pending
    // give 13. The first flush of a namespace inserts its row.
    Result<Statement> statement = c.prepare(
        "INSERT INTO cache_namespace_stats (namespace, fresh_hits, stale_hits, misses, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (namespace) DO UPDATE SET "
        "fresh_hits = fresh_hits + ?2, stale_hits = stale_hits + ?3, misses = misses + ?4, "
        "updated_at = ?5");
    if (!statement) break;
    if (!statement->bind_text(1, ns) || !statement->bind_int64(2, counts.fresh_hits) ||
        !statement->bind_int64(3, counts.stale_hits) || !statement->bind_int64(4, counts.misses) ||
        !statement->bind_int64(5, counts.updated_at)) {
      break;
    }
    (void)statement->run();
  }
  pending_counts_.clear();
  pending_lookups_ = 0;
}

std::optional<std::filesystem::path> corrupt_cache_database_path(
    const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  // The link test comes before the directory test because is_directory follows links. If the type
  // cannot be determined, the entry is passed over.
  if (entry.is_symlink(ec) || ec || entry.is_directory(ec) || ec) return std::nullopt;
  const std::string name = entry.path().filename().string();
  // Matches the names rebuild_damaged_index gives, including the journals:
  // "cache.db.corrupt-1700000000000" and the same with "-wal". The live "cache.db" and
  // "cache.db-wal" lack the ".corrupt-" part and are never returned.
  if (!name.starts_with("cache.db") || name.find(".corrupt-") == std::string::npos) {
    return std::nullopt;
  }
  return entry.path();
}

// Takes no lock itself, because rebuild_damaged_index calls it while holding index_mutex_
// exclusively and a shared_mutex cannot be locked twice by one thread.
Status CacheStore::prepare_index() {
  NUVRA_TRY_LET(auto connection, connect());
  return apply_migrations(connection, kIndexMigrations);
}

Status CacheStore::rebuild_damaged_index() {
  // The exclusive lock waits until the operations inside with_index have closed their connections,
  // so no thread of this store is using the file when it is moved.
  NUVRA_TRY_LET(
      std::unique_lock<std::shared_mutex> lock,
      (take_lock<std::unique_lock<std::shared_mutex>>(index_mutex_, "cache index lock poisoned")));
  std::filesystem::path db = database_path();
  // Another thread may have rebuilt it while we waited for the lock.
  if (index_is_damaged(db)) {
    std::filesystem::path aside;
    // Finds a name not yet taken, so an earlier damaged copy is not overwritten. A second copy
    // within the same millisecond gets a suffix such as "-1".
    for (int n = 0;; ++n) {
      std::string name = fmt::format("cache.db.corrupt-{}", now_epoch_millis());
      if (n > 0) name += fmt::format("-{}", n);
      aside = folder_ / name;
      std::error_code ec;
      if (!std::filesystem::exists(aside, ec)) break;
    }
    // The journal files belong to the damaged file; left in place they would be replayed into
    // the new one. They go aside under the matching names so the copy can still be inspected.
    if (::rename(db.c_str(), aside.c_str()) != 0) {
      return fail("move damaged cache index {} aside failed: {}", db.string(),
                  system_message(errno));
    }
    for (std::string_view suffix : {"-wal", "-shm"}) {
      std::filesystem::path from = db;
      from += suffix;
      std::filesystem::path to = aside;
      to += suffix;
      std::error_code ec;
      if (std::filesystem::exists(from, ec)) {
        std::filesystem::rename(from, to, ec);
        // A journal that cannot be moved is deleted instead, since leaving it beside the new index
        // is the one outcome to avoid.
        if (ec) remove_quietly(from);
      }
    }
    NUVRA_LOG_WARN(kLogTarget, "[StoragePlane] cache index was damaged; moved aside to {}",
                   aside.string());
  }
  // Runs under the lock, so no operation of this store sees the new index before its tables exist.
  // It also runs when the file turned out sound.
  return prepare_index();
}

// Runs `fn` with a fresh connection and returns its result type. `fn` may run twice, so a callback
// that fills captured variables has to reset them at its start, as store_blob and clean_up do.
template <class Fn>
auto CacheStore::with_index(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
  for (int attempt = 0;; ++attempt) {
    std::string failure;
    {
      // The inner block releases this shared lock before the rebuild below, which needs the same
      // mutex exclusively and would otherwise wait for its own thread.
      NUVRA_TRY_LET(std::shared_lock<std::shared_mutex> lock,
                    (take_lock<std::shared_lock<std::shared_mutex>>(index_mutex_,
                                                                    "cache index lock poisoned")));
      Result<Connection> connection = connect();
      if (connection) {
        auto result = fn(*connection);
        if (result) return result;
        // Only the text is kept, since the connection must be closed before the damage check. An
        // error that has nothing to do with the index, such as a failed blob read, also passes
        // that check and is then returned.
        failure = result.error().text();
      } else {
        failure = connection.error().text();
      }
    }
    // A damaged index is rebuilt once and the operation tried again on the empty one.
    if (attempt > 0 || !index_is_damaged(database_path())) return fail(std::move(failure));
    NUVRA_TRY(rebuild_damaged_index());
  }
}

Result<CacheLookupResult> CacheStore::lookup(const CacheKey& key, std::int64_t now) {
  NUVRA_TRY(cache_namespace_policy(key.ns));
  // Adapts the private Stat values to the int parameter of count_lookup.
  auto counter = [this](Connection& c, std::string_view ns, Stat stat, std::int64_t at) {
    count_lookup(c, ns, static_cast<int>(stat), at);
  };
  return with_index([&](Connection& c) -> Result<CacheLookupResult> {
    CacheLookupResult out;
    auto read = [&](const std::filesystem::path& blob, std::uint64_t size) -> Result<bool> {
      NUVRA_TRY_LET(std::optional<std::string> bytes, read_optional_file(blob));
      // A blob of another length than the index recorded was cut short or altered, so it is
      // refused like a missing one. Only the length is compared, not the content.
      if (!bytes || bytes->size() != size) return false;
      out.bytes = std::move(*bytes);
      return true;
    };
    NUVRA_TRY_ASSIGN(out.freshness, use_entry(c, blobs_dir(), key, now, counter, read));
    // A miss always comes back with empty bytes.
    if (out.freshness == CacheFreshness::kMiss) out.bytes.clear();
    return out;
  });
}

Result<CacheFreshness> CacheStore::materialize(const CacheKey& key,
                                               const std::filesystem::path& destination,
                                               std::int64_t now) {
  NUVRA_TRY(cache_namespace_policy(key.ns));
  auto counter = [this](Connection& c, std::string_view ns, Stat stat, std::int64_t at) {
    count_lookup(c, ns, static_cast<int>(stat), at);
  };
  return with_index([&](Connection& c) -> Result<CacheFreshness> {
    auto copy = [&](const std::filesystem::path& blob, std::uint64_t size) -> Result<bool> {
      std::error_code ec;
      // The folder is made only once a usable row was found, so a plain miss creates nothing. A
      // bare file name has no parent path and needs no folder.
      if (!destination.parent_path().empty()) {
        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec) {
          return fail("create cache destination folder {} failed: {}",
                      destination.parent_path().string(), ec.message());
        }
      }
      NUVRA_TRY_LET(std::optional<std::uint64_t> copied,
                    copy_file_whole(blob, destination, "cache blob"));
      // The blob is gone and the destination has not been touched yet.
      if (!copied) return false;
      // copy_file_whole has already put the copy in place by now, so one of the wrong length has
      // to be taken away before reporting the blob as unusable.
      if (*copied != size) {
        remove_quietly(destination);
        return false;
      }
      return true;
    };
    return use_entry(c, blobs_dir(), key, now, counter, copy);
  });
}

// Second half of commit and put: the blob is already complete on disk, and this points the index
// at it. That order means a row is never committed before its blob exists.
Status CacheStore::store_blob(const CacheKey& key, std::span<const std::string> tags,
                              std::int64_t now, const std::filesystem::path& blob_path,
                              std::uint64_t size) {
  NUVRA_TRY_LET(CacheNamespacePolicy policy, cache_namespace_policy(key.ns));
  std::string key_hash = cache_key_hash(key);
  std::string blob_name = blob_path.filename().string();
  std::string tags_text = tags_json(tags);
  std::optional<std::string> replaced;
  Status stored = with_index([&](Connection& c) -> Status {
    // with_index may run this a second time on a rebuilt index, where a name left from the first
    // run would be wrong.
    replaced.reset();
    // Taking the write lock at the start keeps other writers out between reading the old row and
    // replacing it, so the blob name remembered for deletion is the one really replaced.
    NUVRA_TRY_LET(auto tx, Transaction::immediate(c));
    NUVRA_TRY_LET(std::optional<EntryRow> old, select_entry(c, key.ns, key_hash));
    NUVRA_TRY_LET(
        auto upsert,
        c.prepare("INSERT INTO cache_entries (namespace, key_hash, scope, cache_key, blob_name, "
                  "size_bytes, tags_json, committed_at, expires_at, stale_expires_at) VALUES "
                  "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) ON CONFLICT (namespace, key_hash) DO "
                  "UPDATE SET scope = ?3, cache_key = ?4, blob_name = ?5, size_bytes = ?6, "
                  "tags_json = ?7, committed_at = ?8, expires_at = ?9, stale_expires_at = ?10"));
    NUVRA_TRY(upsert.bind_text(1, key.ns));
    NUVRA_TRY(upsert.bind_text(2, key_hash));
    NUVRA_TRY(upsert.bind_text(3, key.scope));
    NUVRA_TRY(upsert.bind_text(4, key.key));
    NUVRA_TRY(upsert.bind_text(5, blob_name));
    NUVRA_TRY(upsert.bind_int64(6, static_cast<std::int64_t>(size)));
    NUVRA_TRY(upsert.bind_text(7, tags_text));
    NUVRA_TRY(upsert.bind_int64(8, now));
    // Both times are fixed at commit, so a later change of the policy table affects only entries
    // committed after it. The sums saturate instead of wrapping into the past.
    NUVRA_TRY(upsert.bind_int64(9, saturating_add(now, policy.fresh_seconds)));
    NUVRA_TRY(upsert.bind_int64(10, saturating_add(now, policy.stale_seconds)));
    NUVRA_TRY(upsert.run());
    // Releases the lease in the same transaction, so others see the new entry and the freed lease
    // together. The instance id keeps this from removing a lease another process holds; holding
    // none is no obstacle to a commit.
    NUVRA_TRY_LET(auto release, c.prepare("DELETE FROM cache_leases WHERE namespace = ?1 AND "
                                          "key_hash = ?2 AND process_instance_id = ?3"));
    NUVRA_TRY(release.bind_text(1, key.ns));
    NUVRA_TRY(release.bind_text(2, key_hash));
    NUVRA_TRY(release.bind_text(3, process_instance_id_));
    NUVRA_TRY(release.run());
    NUVRA_TRY_LET(
        auto stats,
        c.prepare("INSERT INTO cache_namespace_stats (namespace, commits, bytes_committed, "
                  "updated_at) VALUES (?1, 1, ?2, ?3) ON CONFLICT (namespace) DO UPDATE SET "
                  "commits = commits + 1, bytes_committed = bytes_committed + ?2, "
                  "updated_at = ?3"));
    NUVRA_TRY(stats.bind_text(1, key.ns));
    NUVRA_TRY(stats.bind_int64(2, static_cast<std::int64_t>(size)));
    NUVRA_TRY(stats.bind_int64(3, now));
    NUVRA_TRY(stats.run());
    {
      // A write transaction is open anyway, so the pending lookup counts go along with it.
      std::lock_guard lock(counts_mutex_);
      write_lookup_counts(c);
    }
    NUVRA_TRY(tx.commit());
    // Set only after the commit succeeded; until then the old row may still be the valid one.
    if (old && old->blob_name != blob_name) replaced = old->blob_name;
    return ok();
  });
  if (!stored) {
    // The index did not take the new blob, so its file would only be an orphan.
    remove_quietly(blob_path);
    return stored;
  }
  // The old file goes last. Deleted before the commit, it would leave a row without a blob if the
  // transaction failed. A reader that still holds the old row finds the new one in its next
  // attempt in use_entry.
  if (replaced && is_blob_name(*replaced)) remove_quietly(blobs_dir() / *replaced);
  return ok();
}

Status CacheStore::commit(const CacheKey& key, std::string_view bytes,
                          std::span<const std::string> tags, std::int64_t now) {
  NUVRA_TRY(cache_namespace_policy(key.ns));
  std::filesystem::path blob = blobs_dir() / new_blob_name(cache_key_hash(key));
  std::error_code ec;
  // Makes the folder again if it was removed while the store was open. The error is not checked
  // here, because the write that follows fails and reports it.
  std::filesystem::create_directories(blobs_dir(), ec);
  if (Status written = write_file_atomic(blob, bytes); !written) {
    return fail("write cache blob {} failed: {}", blob.string(), written.error());
  }
  return store_blob(key, tags, now, blob, bytes.size());
}

Status CacheStore::put(const CacheKey& key, const std::filesystem::path& source,
                       std::span<const std::string> tags, std::int64_t now) {
  NUVRA_TRY(cache_namespace_policy(key.ns));
  std::filesystem::path blob = blobs_dir() / new_blob_name(cache_key_hash(key));
  std::error_code ec;
  std::filesystem::create_directories(blobs_dir(), ec);
  // The size comes from the bytes actually copied, not from the source's metadata, so the index
  // matches the blob even if the source changes meanwhile. The source itself is left in place.
  NUVRA_TRY_LET(std::optional<std::uint64_t> size, copy_file_whole(source, blob, "cache source"));
  // For a caller handing over a file its absence is an error, unlike a missing blob in
  // materialize.
  if (!size) {
    return fail("read cache source {} failed: {}", source.string(), system_message(ENOENT));
  }
  return store_blob(key, tags, now, blob, *size);
}

Result<bool> CacheStore::acquire_lease(const CacheKey& key, std::int64_t now,
                                       std::int64_t lease_seconds) {
  NUVRA_TRY(cache_namespace_policy(key.ns));
  // Zero is accepted, but such a lease is already expired for the next call at the same second.
  if (lease_seconds < 0) return fail("invalid cache lease length {}", lease_seconds);
  std::string key_hash = cache_key_hash(key);
  return with_index([&](Connection& c) -> Result<bool> {
    // The write lock is held from the check to the insert, so two processes cannot both find the
    // lease free.
    NUVRA_TRY_LET(auto tx, Transaction::immediate(c));
    // Clears expired leases of all keys, so whatever the next query finds is still running. A
    // lease taken at 1000 for 60 seconds expires at 1060: another process is refused at 1059 and
    // granted at 1060.
    NUVRA_TRY_LET(auto expire, c.prepare("DELETE FROM cache_leases WHERE expires_at <= ?1"));
    NUVRA_TRY(expire.bind_int64(1, now));
    NUVRA_TRY(expire.run());
    NUVRA_TRY_LET(auto holder, c.prepare("SELECT process_instance_id FROM cache_leases WHERE "
                                         "namespace = ?1 AND key_hash = ?2"));
    NUVRA_TRY(holder.bind_text(1, key.ns));
    NUVRA_TRY(holder.bind_text(2, key_hash));
    NUVRA_TRY_LET(StepResult step, holder.step());
    std::int64_t expires_at = saturating_add(now, lease_seconds);
    bool granted = true;
    if (step == StepResult::kDone) {
      NUVRA_TRY_LET(auto insert,
                    c.prepare("INSERT INTO cache_leases (namespace, key_hash, owner_pid, "
                              "process_instance_id, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
      NUVRA_TRY(insert.bind_text(1, key.ns));
      NUVRA_TRY(insert.bind_text(2, key_hash));
      NUVRA_TRY(insert.bind_int64(3, static_cast<std::int64_t>(::getpid())));
      NUVRA_TRY(insert.bind_text(4, process_instance_id_));
      NUVRA_TRY(insert.bind_int64(5, expires_at));
      NUVRA_TRY(insert.run());
    } else if (holder.column_text(0) == process_instance_id_) {
      // Ownership is per process, so a repeated request from any thread of the holder succeeds and
      // sets the expiry anew from `now`.
      NUVRA_TRY_LET(auto renew, c.prepare("UPDATE cache_leases SET expires_at = ?3, owner_pid = ?4 "
                                          "WHERE namespace = ?1 AND key_hash = ?2"));
      NUVRA_TRY(renew.bind_text(1, key.ns));
      NUVRA_TRY(renew.bind_text(2, key_hash));
      NUVRA_TRY(renew.bind_int64(3, expires_at));
      NUVRA_TRY(renew.bind_int64(4, static_cast<std::int64_t>(::getpid())));
      NUVRA_TRY(renew.run());
    } else {
      // Another process holds it. This is an ordinary false, not an error.
      granted = false;
    }
    // A SELECT still standing on a row keeps its read open past the commit, so it is ended first.
    NUVRA_TRY(holder.reset());
    // Committed on a refusal too, which makes the removal of expired leases last.
    NUVRA_TRY(tx.commit());
    return granted;
  });
}

Result<CacheCleanupSummary> CacheStore::clean_up(std::int64_t now,
                                                 std::int64_t orphan_grace_seconds) {
  CacheCleanupSummary summary;
  std::vector<std::string> dropped;
  NUVRA_TRY(with_index([&](Connection& c) -> Status {
    // A second run after a rebuild starts from zero instead of adding to the first run's figures.
    summary = {};
    dropped.clear();
    NUVRA_TRY_LET(auto tx, Transaction::immediate(c));
    NUVRA_TRY_LET(auto expire, c.prepare("DELETE FROM cache_leases WHERE expires_at <= ?1"));
    NUVRA_TRY(expire.bind_int64(1, now));
    NUVRA_TRY(expire.run());
    // Must be read before the next statement changes rows, as SQLite keeps only the latest count.
    summary.expired_leases = static_cast<std::uint64_t>(c.changes());
    // The strict comparison matches use_entry, which still serves an entry at exactly
    // stale_expires_at. RETURNING hands back the names of the very rows deleted, with no separate
    // query to disagree with.
    NUVRA_TRY_LET(auto stale, c.prepare("DELETE FROM cache_entries WHERE stale_expires_at < ?1 "
                                        "RETURNING blob_name, size_bytes"));
    NUVRA_TRY(stale.bind_int64(1, now));
    for (;;) {
      NUVRA_TRY_LET(StepResult step, stale.step());
      if (step == StepResult::kDone) break;
      dropped.push_back(stale.column_text(0));
      summary.reclaimed_bytes += static_cast<std::uint64_t>(stale.column_int64(1));
      ++summary.removed_entries;
    }
    NUVRA_TRY(tx.commit());
    return ok();
  }));
  // Files go only after the transaction is committed; a rollback would otherwise leave rows whose
  // blobs are gone.
  for (const std::string& name : dropped) {
    if (!is_blob_name(name)) continue;
    std::error_code ec;
    if (std::filesystem::remove(blobs_dir() / name, ec)) ++summary.removed_blobs;
  }

  // The folder is listed before the index is read: a blob written after the listing is never
  // looked at, and one listed but committed since is then named by the index.
  struct Candidate {
    std::filesystem::path path;
    std::uint64_t size;
  };
  std::vector<Candidate> candidates;
  // The grace period protects blobs that commit or put has written but not yet entered in the
  // index. With now 10000 and a grace of 3600 the cutoff is 6400: a file changed at 6400 is a
  // candidate, one from 6401 is left alone.
  std::int64_t cutoff = saturating_add(now, -orphan_grace_seconds);
  std::error_code ec;
  // An error while listing ends the loop and the pass goes on with the files found so far.
  for (std::filesystem::directory_iterator it(blobs_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat info {};
    // lstat does not follow links, so links and folders are skipped and never judged by what they
    // point to.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (static_cast<std::int64_t>(info.st_mtime) > cutoff) continue;
    candidates.push_back({it->path(), static_cast<std::uint64_t>(info.st_size)});
  }
  if (!candidates.empty()) {
    // The index is not read at all when no file is old enough.
    std::set<std::string> named;
    NUVRA_TRY(with_index([&](Connection& c) -> Status {
      named.clear();
      NUVRA_TRY_LET(auto select, c.prepare("SELECT blob_name FROM cache_entries"));
      for (;;) {
        NUVRA_TRY_LET(StepResult step, select.step());
        if (step == StepResult::kDone) break;
        named.insert(select.column_text(0));
      }
      return ok();
    }));
    for (const Candidate& candidate : candidates) {
      // A file is an orphan only if no row names it, whatever the age of that row. This also
      // clears old files that never were blobs, such as temporary ones left by a crash.
      if (named.contains(candidate.path.filename().string())) continue;
      std::error_code remove_ec;
      if (std::filesystem::remove(candidate.path, remove_ec)) {
        ++summary.removed_blobs;
        summary.reclaimed_bytes += candidate.size;
      }
    }
  }

  NUVRA_TRY(with_index([&](Connection& c) -> Status {
    NUVRA_TRY_LET(auto insert, c.prepare("INSERT INTO cache_cleanup_runs (started_at, finished_at, "
                                         "expired_leases, removed_entries, removed_blobs, "
                                         "reclaimed_bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    NUVRA_TRY(insert.bind_int64(1, now));
    // started_at is the caller's `now`, while the finish is read from the clock here and cut from
    // milliseconds to whole seconds.
    NUVRA_TRY(insert.bind_int64(2, static_cast<std::int64_t>(epoch_millis(nuvra::now()) / 1000)));
    NUVRA_TRY(insert.bind_int64(3, static_cast<std::int64_t>(summary.expired_leases)));
    NUVRA_TRY(insert.bind_int64(4, static_cast<std::int64_t>(summary.removed_entries)));
    NUVRA_TRY(insert.bind_int64(5, static_cast<std::int64_t>(summary.removed_blobs)));
    NUVRA_TRY(insert.bind_int64(6, static_cast<std::int64_t>(summary.reclaimed_bytes)));
    return insert.run();
  }));
  return summary;
}

Result<std::uint64_t> CacheStore::entry_count() {
  return with_index([&](Connection& c) -> Result<std::uint64_t> {
    NUVRA_TRY_LET(auto count, c.prepare("SELECT COUNT(*) FROM cache_entries"));
    // COUNT(*) without grouping yields exactly one row, 0 for an empty table, so the kind of step
    // needs no check. Expired entries count until something removes them.
    NUVRA_TRY(count.step());
    std::uint64_t n = static_cast<std::uint64_t>(count.column_int64(0));
    NUVRA_TRY(count.reset());
    return n;
  });
}

Result<std::vector<CacheNamespaceUsage>> CacheStore::namespace_usage() {
  return with_index([&](Connection& c) -> Result<std::vector<CacheNamespaceUsage>> {
    // The transparent comparison lets the map be searched by the policy's name without building a
    // string.
    std::map<std::string, CacheNamespaceUsage, std::less<>> found;
    NUVRA_TRY_LET(auto select, c.prepare("SELECT namespace, COUNT(*), SUM(size_bytes) FROM "
                                         "cache_entries GROUP BY namespace"));
    for (;;) {
      NUVRA_TRY_LET(StepResult step, select.step());
      if (step == StepResult::kDone) break;
      CacheNamespaceUsage usage;
      usage.ns = select.column_text(0);
      usage.entry_count = static_cast<std::uint64_t>(select.column_int64(1));
      usage.bytes = static_cast<std::uint64_t>(select.column_int64(2));
      found.emplace(usage.ns, usage);
    }
    std::vector<CacheNamespaceUsage> out;
    // The result follows the policy table, not the index: a namespace without entries is listed
    // with zeros, and rows of a namespace no longer in the table are left out.
    for (const CacheNamespacePolicy& policy : kPolicies) {
      auto it = found.find(policy.ns);
      out.push_back(it != found.end() ? it->second
                                      : CacheNamespaceUsage{std::string(policy.ns), 0, 0});
    }
    return out;
  });
}

Result<std::shared_ptr<CacheStore>> open_cache_store_at(const std::filesystem::path& folder) {
  // Allocated once and never freed, so the registry can still be used while other statics are
  // destroyed at exit.
  static std::mutex* mutex = new std::mutex();
  static auto* stores = new std::map<std::string, std::shared_ptr<CacheStore>>();
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  // Normalising lets "/data/./cache" and "/data/cache" share one store. It works on the text only,
  // so a path through a symbolic link counts as a different folder.
  std::string key = (ec ? folder : absolute).lexically_normal().string();
  // Held while the store is opened, so two threads asking for the same folder get one store and
  // not two with separate locks and counts.
  NUVRA_TRY_LET(
      std::unique_lock<std::mutex> lock,
      (take_lock<std::unique_lock<std::mutex>>(*mutex, "cache store registry lock poisoned")));
  auto it = stores->find(key);
  if (it != stores->end()) return it->second;
  // A failed open adds nothing to the registry, so the next call tries again.
  NUVRA_TRY_LET(std::unique_ptr<CacheStore> store,
                CacheStore::open(folder, cache_process_instance_id()));
  std::shared_ptr<CacheStore> shared(std::move(store));
  stores->emplace(key, shared);
  return shared;
}

Result<std::shared_ptr<CacheStore>> open_cache_store() {
  return open_cache_store_at(storage_plane::cache_dir());
}

Result<CacheLookupResult> cache_lookup(CacheStore& store, const CacheKey& key, std::int64_t now) {
  return store.lookup(key, now);
}

Result<CacheFreshness> cache_materialize(CacheStore& store, const CacheKey& key,
                                         const std::filesystem::path& destination,
                                         std::int64_t now) {
  return store.materialize(key, destination, now);
}

Status cache_commit(CacheStore& store, const CacheKey& key, std::string_view bytes,
                    std::span<const std::string> tags, std::int64_t now) {
  return store.commit(key, bytes, tags, now);
}

Status cache_put(CacheStore& store, const CacheKey& key, const std::filesystem::path& source,
                 std::span<const std::string> tags, std::int64_t now) {
  return store.put(key, source, tags, now);
}

Result<bool> acquire_cache_lease(CacheStore& store, const CacheKey& key, std::int64_t now,
                                 std::int64_t lease_seconds) {
  return store.acquire_lease(key, now, lease_seconds);
}

// Only builds the path; materialize creates the folders when given it as a destination. The shape
// is "materialized", owner, key hash, file name, so two keys can use the same file name without
// overwriting each other.
Result<std::filesystem::path> materialize_cache_file(const std::filesystem::path& cache_folder,
                                                     const CacheKey& key, std::string_view owner,
                                                     std::string_view file_name) {
  // Owner and file name become path components and are checked before being joined. The key's own
  // parts enter only as a hash, so they may hold characters a path could not.
  NUVRA_TRY(validate_path_segment(owner, "cache owner"));
  NUVRA_TRY(validate_path_segment(file_name, "cache file name"));
  NUVRA_TRY(cache_namespace_policy(key.ns));
  return cache_folder / "materialized" / std::string(owner) / cache_key_hash(key) /
         std::string(file_name);
}

Result<std::filesystem::path> materialize_cache_file(const CacheKey& key, std::string_view owner,
                                                     std::string_view file_name) {
  return materialize_cache_file(storage_plane::cache_dir(), key, owner, file_name);
}

}  // namespace nuvra::storage
