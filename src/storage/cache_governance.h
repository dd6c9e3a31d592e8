// Storage governance: the cache budget preference and its arithmetic, storage-policy.json, the
// governance report, and the background housekeeping of the cache store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/cache_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {

enum class StorageBudgetPreference { kAuto, k4Gib, k10Gib, k20Gib };
NUVRA_STRING_ENUM(StorageBudgetPreference, "StorageBudgetPreference",
                  value(StorageBudgetPreference::kAuto, "auto"),
                  value(StorageBudgetPreference::k4Gib, "4_gib"),
                  value(StorageBudgetPreference::k10Gib, "10_gib"),
                  value(StorageBudgetPreference::k20Gib, "20_gib"))

inline constexpr std::uint64_t kGib = 1024ull * 1024 * 1024;

struct StorageBudget {
  StorageBudgetPreference preference = StorageBudgetPreference::kAuto;
  std::uint64_t budget_bytes = 0;
  std::uint64_t trigger_bytes = 0;
  std::uint64_t target_bytes = 0;
  std::uint64_t total_disk_bytes = 0;
  std::uint64_t available_disk_bytes = 0;
};
NUVRA_RECORD(StorageBudget, "StorageBudget", field("preference", &T::preference),
             field("budgetBytes", &T::budget_bytes), field("triggerBytes", &T::trigger_bytes),
             field("targetBytes", &T::target_bytes), field("totalDiskBytes", &T::total_disk_bytes),
             field("availableDiskBytes", &T::available_disk_bytes))

// One storage area of the data directory.
struct StorageClassReport {
  std::string id;
  std::string path;
  std::uint64_t bytes = 0;
  bool clearable = false;
};
NUVRA_RECORD(StorageClassReport, "StorageClassReport", field("id", &T::id), field("path", &T::path),
             field("bytes", &T::bytes), field("clearable", &T::clearable))

struct CacheNamespaceReport {
  std::string ns;
  std::string owner;
  std::uint64_t entry_count = 0;
  std::uint64_t bytes = 0;
  std::int64_t fresh_seconds = 0;
  std::int64_t stale_seconds = 0;
};
NUVRA_RECORD(CacheNamespaceReport, "CacheNamespaceReport", field("namespace", &T::ns),
             field("owner", &T::owner), field("entryCount", &T::entry_count),
             field("bytes", &T::bytes), field("freshSeconds", &T::fresh_seconds),
             field("staleSeconds", &T::stale_seconds))

struct StorageGovernanceReport {
  std::string generated_at;
  StorageBudget budget;
  std::vector<StorageClassReport> classes;
  std::uint64_t cache_entry_count = 0;
  std::vector<CacheNamespaceReport> cache_namespaces;
  // Areas whose size other software decides; none lies inside the data directory today.
  std::vector<StorageClassReport> external_managed;
};
NUVRA_RECORD(StorageGovernanceReport, "StorageGovernanceReport",
             field("generatedAt", &T::generated_at), field("budget", &T::budget),
             field("classes", &T::classes), field("cacheEntryCount", &T::cache_entry_count),
             field("cacheNamespaces", &T::cache_namespaces),
             field("externalManaged", &T::external_managed))

struct DiskSpace {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
};

// The arithmetic alone. bound: 4, 10 or 20 GiB, or for "auto" a twentieth of the disk clamped
// to 4..20 GiB; headroom: system data + free space minus the larger of a tenth of the disk and
// 15 GiB, floored at 0; budget: the smaller of the two, 0 when the disk cannot be measured;
// trigger 45/50 and target 75/100 of the budget.
StorageBudget compute_storage_budget_for(StorageBudgetPreference preference, const DiskSpace& disk,
                                         std::uint64_t system_data_bytes);

// "<state>/storage-policy.json".
std::filesystem::path storage_policy_path();
// The stored "cacheBudget"; "auto" when the file is absent or unreadable.
StorageBudgetPreference read_storage_budget_preference();
// The disk that holds `path` (or its nearest existing ancestor), through statvfs.
DiskSpace measure_disk_space(const std::filesystem::path& path);
// Bytes of the files below the folder `path` (itself reached through a link), links below it
// not followed; a path that is no folder, and unreadable parts, count 0.
std::uint64_t folder_size_bytes(const std::filesystem::path& path);
// The size of one path: the length of a file, else the folder size of a folder.
std::uint64_t path_size_bytes(const std::filesystem::path& path);

// The budget for the stored preference, the state folder's disk and the system's data size.
StorageBudget compute_storage_budget();

// The storage roots with their sizes, the budget and the cache store's entries.
Result<StorageGovernanceReport> storage_governance_report();

// Creates the state folder when missing, writes {"cacheBudget": <name>} to storage-policy.json
// through ".json.tmp" and ".json.previous", then answers the report. An I/O failure answers
// its error text.
Result<StorageGovernanceReport> set_storage_budget(StorageBudgetPreference preference);

// One housekeeping pass over the shared cache store at `now` (Unix seconds): expired leases,
// entries past their stale window and blobs no entry names (older than an hour).
Result<CacheCleanupSummary> run_storage_housekeeping(std::int64_t now);

// Runs one housekeeping pass on a new thread; a failure is logged as
// "[StoragePlane] background housekeeping failed: " followed by the error.
std::thread start_storage_housekeeping_thread();
// Starts the thread the first time it is called in the process; later calls do nothing and
// answer false. The thread is joined at process exit.
bool start_storage_housekeeping_once();
// Waits until the pass started by start_storage_housekeeping_once has ended (at shutdown, or
// before a test puts its environment back).
void wait_for_storage_housekeeping();

}  // namespace nuvra::storage
