// The cache store: cache.db (entries, fill leases, namespace statistics, clean-up runs) with its
// blob folder, the fixed namespace table, and lookup, commit, put, materialize and leases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::storage {

class Connection;

// A namespace text, a key text and the tenant scope the key lives in.
struct CacheKey {
  std::string ns;
  std::string key;
  std::string scope;
};

// The path of a damaged index moved aside ("cache.db" ... ".corrupt-" ...), for listing them;
// nothing for any other name, a folder or a link.
std::optional<std::filesystem::path> corrupt_cache_database_path(
    const std::filesystem::directory_entry& entry);

// SHA-256 hex of namespace + NUL + scope + NUL + key: the key's identity in the index.
std::string cache_key_hash(const CacheKey& key);

// One row of the fixed namespace table. Both windows count from the moment of the commit.
struct CacheNamespacePolicy {
  std::string_view ns;
  std::string_view owner;
  std::int64_t fresh_seconds = 0;
  std::int64_t stale_seconds = 0;
};

// Every registered namespace, in table order.
std::span<const CacheNamespacePolicy> cache_namespace_policies();
// The namespace's row, or "unregistered cache namespace <ns>".
Result<CacheNamespacePolicy> cache_namespace_policy(std::string_view ns);

// The id of the local tenant recorded in app.db, found or created. The tenant store sits above
// this library: whatever registers app.db's steps installs its lookup.
using LocalTenantLookup = Result<std::string> (*)();
void install_local_tenant_lookup(LocalTenantLookup lookup);
// The scope of every local cache key: the local tenant's id, or the lookup's error
// ("local_cache_scope_unavailable" when nothing installed one).
Result<std::string> local_cache_scope();

enum class CacheFreshness { kFresh, kStale, kMiss };

struct CacheLookupResult {
  CacheFreshness freshness = CacheFreshness::kMiss;
  std::string bytes;  // empty on a miss
};

// What one clean-up pass removed.
struct CacheCleanupSummary {
  std::uint64_t expired_leases = 0;
  std::uint64_t removed_entries = 0;
  std::uint64_t removed_blobs = 0;
  std::uint64_t reclaimed_bytes = 0;
};

struct CacheNamespaceUsage {
  std::string ns;
  std::uint64_t entry_count = 0;
  std::uint64_t bytes = 0;
};

// One cache folder: "<folder>/cache.db" and "<folder>/blobs". Each operation opens its own
// connection; the store itself only holds paths, the process instance id and the lock that
// keeps operations out while a damaged index is being rebuilt. Safe to share between threads.
class CacheStore {
 public:
  // Opens (creating or rebuilding when damaged) the store in `folder` for the given process
  // instance. open_cache_store() is the shared form; this one is for a second instance in tests.
  static Result<std::unique_ptr<CacheStore>> open(const std::filesystem::path& folder,
                                                  std::string process_instance_id);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path database_path() const { return folder_ / "cache.db"; }
  std::filesystem::path blobs_dir() const { return folder_ / "blobs"; }
  const std::string& process_instance_id() const { return process_instance_id_; }

  Result<CacheLookupResult> lookup(const CacheKey& key, std::int64_t now);
  Result<CacheFreshness> materialize(const CacheKey& key, const std::filesystem::path& destination,
                                     std::int64_t now);
  Status commit(const CacheKey& key, std::string_view bytes, std::span<const std::string> tags,
                std::int64_t now);
  Status put(const CacheKey& key, const std::filesystem::path& source,
             std::span<const std::string> tags, std::int64_t now);
  Result<bool> acquire_lease(const CacheKey& key, std::int64_t now, std::int64_t lease_seconds);

  // Removes expired leases, entries past their stale window and blobs that no entry names
  // (only those older than `orphan_grace_seconds`, so a commit in flight keeps its blob), and
  // records the pass in cache_cleanup_runs.
  Result<CacheCleanupSummary> clean_up(std::int64_t now, std::int64_t orphan_grace_seconds);

  Result<std::uint64_t> entry_count();
  // Entries and blob bytes per namespace of the fixed table, in table order.
  Result<std::vector<CacheNamespaceUsage>> namespace_usage();

  // Renames a damaged cache.db (and its -wal/-shm) aside as "cache.db.corrupt-<epoch ms>" and
  // creates an empty index. Called by the store itself when the index turns out unreadable.
  Status rebuild_damaged_index();

  // Writes the lookup counts still held in memory.
  ~CacheStore();

  // Lookup counts not yet in cache_namespace_stats.
  struct LookupCounts {
    std::int64_t fresh_hits = 0;
    std::int64_t stale_hits = 0;
    std::int64_t misses = 0;
    std::int64_t updated_at = 0;
  };

 private:
  CacheStore(std::filesystem::path folder, std::string process_instance_id)
      : folder_(std::move(folder)), process_instance_id_(std::move(process_instance_id)) {}

  // Lookups are counted in memory and written with the next commit, after 256 lookups or a
  // second, or when the store closes: a write transaction per hit would cost more than the
  // hit itself, and the counts are only advice.
  void count_lookup(Connection& c, std::string_view ns, int stat, std::int64_t now);
  // With counts_mutex_ held; a failure keeps nothing (the counts are advice).
  void write_lookup_counts(Connection& c);

  template <class Fn>
  auto with_index(Fn&& fn) -> decltype(fn(std::declval<Connection&>()));
  Result<Connection> connect();
  Status prepare_index();
  Status store_blob(const CacheKey& key, std::span<const std::string> tags, std::int64_t now,
                    const std::filesystem::path& blob_path, std::uint64_t size);

  std::filesystem::path folder_;
  std::string process_instance_id_;
  std::shared_mutex index_mutex_;
  std::mutex counts_mutex_;
  std::map<std::string, LookupCounts, std::less<>> pending_counts_;
  std::int64_t pending_lookups_ = 0;
  std::int64_t pending_since_ms_ = 0;
};

// This process's instance id for leases: a random UUID made once per process.
const std::string& cache_process_instance_id();

// The process-wide store of the data directory's "cache" folder: opened on first use, then the
// same handle for every caller (a registry keyed by path). Errors: the open's text, or
// "cache store registry lock poisoned".
Result<std::shared_ptr<CacheStore>> open_cache_store();
Result<std::shared_ptr<CacheStore>> open_cache_store_at(const std::filesystem::path& folder);

// Fresh: now not past the entry's expiry; stale: past it but not past the stale expiry; an
// entry past its stale window is removed and reported as a miss. A missing or damaged blob is a
// miss; an index or blob that cannot be read is an error.
Result<CacheLookupResult> cache_lookup(CacheStore& store, const CacheKey& key, std::int64_t now);
// Looks the entry up and copies its content to `destination` (written whole or not at all).
Result<CacheFreshness> cache_materialize(CacheStore& store, const CacheKey& key,
                                         const std::filesystem::path& destination,
                                         std::int64_t now);
// Replaces the key's entry with `bytes` (expiry now + fresh window, stale expiry now + stale
// window) and releases this process instance's lease on the key.
Status cache_commit(CacheStore& store, const CacheKey& key, std::string_view bytes,
                    std::span<const std::string> tags, std::int64_t now);
// cache_commit with the content of the file at `source`, copied without loading it whole.
Status cache_put(CacheStore& store, const CacheKey& key, const std::filesystem::path& source,
                 std::span<const std::string> tags, std::int64_t now);
// In one IMMEDIATE transaction: drops expired leases, then takes the key's fill lease (or
// renews it when this process instance holds it) until now + lease_seconds (saturating). True
// when this instance holds the lease afterwards, false while another instance holds it.
Result<bool> acquire_cache_lease(CacheStore& store, const CacheKey& key, std::int64_t now,
                                 std::int64_t lease_seconds);

// "<cache folder>/materialized/<owner>/<key hash>/<file name>" for the shared store's folder.
// Owner and file name must be single safe path segments ("invalid cache owner path segment",
// "invalid cache file name path segment") and the namespace registered. Creates nothing.
Result<std::filesystem::path> materialize_cache_file(const CacheKey& key, std::string_view owner,
                                                     std::string_view file_name);
Result<std::filesystem::path> materialize_cache_file(const std::filesystem::path& cache_folder,
                                                     const CacheKey& key, std::string_view owner,
                                                     std::string_view file_name);

}  // namespace nuvra::storage
