// The company snapshot cache: one map, one lock, held only for a purge, an insert or a clear.
#include "domain/company/snapshot_cache.h"

#include <map>
#include <mutex>

#include <boost/json/value.hpp>

namespace nuvra::domain::company {

namespace {

// Keeps computed snapshots in one ordered map shared by the whole process. Each public call takes
// the same lock for its whole body, so a purge, a store and a clear cannot interleave. Expired
// entries are removed only by a lookup, which sweeps the whole map before it searches; a store
// never purges.
struct Entry {
  boost::json::value snapshot;
  std::chrono::steady_clock::time_point stored_at;
};

struct Cache {
  std::mutex lock;
  std::map<std::string, Entry, std::less<>> entries;
};

Cache& cache() {
  // Allocated once and never deleted, so calls made during process exit still find a live map and
  // mutex.
  static Cache* instance = new Cache();
  return *instance;
}

}  // namespace

std::string company_snapshot_key(std::string_view tenant_id, std::string_view company_id,
                                 std::optional<std::string_view> project_id) {
  std::string key;
  key.append(tenant_id).append(":").append(company_id).append(":");
  // An empty project id differs from a missing one: "t:c:" against "t:c:_".
  key.append(project_id ? *project_id : std::string_view("_"));
  return key;
}

std::optional<boost::json::value> lookup_company_snapshot(
    std::string_view key, std::chrono::steady_clock::time_point now) {
  Cache& c = cache();
  std::lock_guard guard(c.lock);
  for (auto it = c.entries.begin(); it != c.entries.end();) {
    // Exactly the lifetime still counts as live.
    if (now - it->second.stored_at > kCompanySnapshotLifetime) {
      it = c.entries.erase(it);
    } else {
      ++it;
    }
  }
  auto found = c.entries.find(key);
  if (found == c.entries.end()) return std::nullopt;
  // The copy is made before the guard releases the lock.
  return found->second.snapshot;
}

void store_company_snapshot(std::string_view key, boost::json::value snapshot,
                            std::chrono::steady_clock::time_point now) {
  Cache& c = cache();
  std::lock_guard guard(c.lock);
  // Replaces the snapshot and its time together, so storing again restarts the lifetime.
  c.entries.insert_or_assign(std::string(key), Entry{std::move(snapshot), now});
}

void clear_company_snapshot_cache() {
  Cache& c = cache();
  std::lock_guard guard(c.lock);
  c.entries.clear();
}

}  // namespace nuvra::domain::company
