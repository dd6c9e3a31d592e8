// Budget arithmetic, the storage policy file, the governance report and the housekeeping
// thread of the cache store.
#include "storage/cache_governance.h"

#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::storage {

namespace {

// Works out how many bytes the cache may use, reports that beside the measured sizes of the
// storage roots, and runs the cache store's cleanup. Folder walks give the data size, statvfs the
// disk and the policy file the preference; one function without I/O combines the three. Storing a
// preference replaces the policy file and then builds a new report, so the answer already reflects
// it. Cleanup does not use the budget: a pass gets only a time and a grace period, and the
// once-started background pass lives in a process-wide holder that joins it.
constexpr std::string_view kLogTarget = "nuvra::storage::cache_governance";
// Outweighs a tenth of the disk on disks smaller than 150 GiB.
constexpr std::uint64_t kReserveFloorBytes = 15 * kGib;
// Blobs younger than this may belong to a commit that has not written its row yet.
constexpr std::int64_t kOrphanBlobGraceSeconds = 3600;

// The JSON form of the policy file, used for both reading and writing, so the two sides share one
// key.
struct StoragePolicy {
  StorageBudgetPreference cache_budget = StorageBudgetPreference::kAuto;
};
NUVRA_RECORD(StoragePolicy, "StoragePolicy", field("cacheBudget", &T::cache_budget))

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because an unsigned sum would wrap to a small number. With a at the
  // maximum and b = 1 the test holds and the maximum is returned.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Gives no value when the file cannot be opened or a read breaks off. An empty file gives an empty
// string, which the caller treats as present.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

}  // namespace

StorageBudget compute_storage_budget_for(StorageBudgetPreference preference, const DiskSpace& disk,
                                         std::uint64_t system_data_bytes) {
  StorageBudget budget;
  budget.preference = preference;
  budget.total_disk_bytes = disk.total_bytes.value_or(0);
  budget.available_disk_bytes = disk.available_bytes.value_or(0);
  // The sizes are filled in before this return, so a report still shows whichever one is known
  // while budget, trigger and target stay 0.
  if (!disk.total_bytes || !disk.available_bytes) return budget;
  std::uint64_t total = *disk.total_bytes;
  std::uint64_t bound = 0;
  switch (preference) {
    case StorageBudgetPreference::k4Gib:
      bound = 4 * kGib;
      break;
    case StorageBudgetPreference::k10Gib:
      bound = 10 * kGib;
      break;
    case StorageBudgetPreference::k20Gib:
      bound = 20 * kGib;
      break;
    case StorageBudgetPreference::kAuto:
      // A 200 GiB disk gives 10 GiB; 40 GiB would give 2 and is raised to 4; 1024 GiB would give
      // about 51 and is cut to 20.
      bound = std::clamp(total / 20, 4 * kGib, 20 * kGib);
      break;
  }
  std::uint64_t reserve = std::max(total / 10, kReserveFloorBytes);
  // Data already stored counts as usable. When the cache grows, bytes move from free to data and
  // the sum stays the same, so the cache does not shrink its own budget by filling up.
  std::uint64_t usable = saturating_sum(system_data_bytes, *disk.available_bytes);
  // Unsigned subtraction would wrap to a huge headroom if the reserve were the larger, hence the
  // comparison.
  std::uint64_t headroom = usable > reserve ? usable - reserve : 0;
  budget.budget_bytes = std::min(bound, headroom);
  // Multiplying first keeps the precision: 99 bytes give 4455 / 50 = 89. The budget is at most 20
  // GiB, so the product cannot overflow.
  budget.trigger_bytes = budget.budget_bytes * 45 / 50;
  budget.target_bytes = budget.budget_bytes * 75 / 100;
  return budget;
}

std::filesystem::path storage_policy_path() {
  return storage_plane::state_dir() / "storage-policy.json";
}

StorageBudgetPreference read_storage_budget_preference() {
  std::filesystem::path path = storage_policy_path();
  std::optional<std::string> text = read_text(path);
  // An interrupted swap leaves the last complete file only as ".previous".
  if (!text) text = read_text(std::filesystem::path(path.string() + ".previous"));
  if (!text) return StorageBudgetPreference::kAuto;
  // Text that was read but does not parse answers auto at once; ".previous" is tried only when the
  // main file could not be read.
  Result<StoragePolicy> policy = from_json_text<StoragePolicy>(*text);
  return policy ? policy->cache_budget : StorageBudgetPreference::kAuto;
}

DiskSpace measure_disk_space(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  std::error_code ec;
  // statvfs needs an existing path, so this climbs to the nearest ancestor that exists. The root
  // is its own parent, which ends the loop; a relative path can run out of parents and becomes "."
  // below.
  while (!probe.empty() && !std::filesystem::exists(probe, ec)) {
    std::filesystem::path parent = probe.parent_path();
    if (parent == probe) break;
    probe = parent;
  }
  if (probe.empty()) probe = ".";
  struct statvfs info {};
  if (::statvfs(probe.c_str(), &info) != 0) return {};
  DiskSpace disk;
  disk.total_bytes = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
  // `f_bavail` leaves out the blocks reserved for privileged users, which `f_bfree` would include.
  disk.available_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  return disk;
}

std::uint64_t folder_size_bytes(const std::filesystem::path& path) {
  // The path itself is taken through a link; the entries below never are. Anything that is
  // not a folder holds no files: a file named here counts 0 (path_size_bytes gives its length).
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
  std::uint64_t total = 0;
  std::vector<std::filesystem::path> pending{path};
  while (!pending.empty()) {
    // Moved out before the pop, since a reference into the vector would dangle after pop_back.
    const std::filesystem::path folder = std::move(pending.back());
    pending.pop_back();
    // A folder that cannot be listed counts 0; its siblings are still walked.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      struct stat entry {};
      // lstat looks at the link itself, so links are skipped and cannot lead the walk out of the
      // folder or round in a circle. An entry that vanished since it was listed is skipped too.
      if (::lstat(it->path().c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) continue;
      if (S_ISDIR(entry.st_mode)) {
        pending.push_back(it->path());
      } else {
        total = saturating_sum(total, static_cast<std::uint64_t>(entry.st_size));
      }
    }
  }
  return total;
}

std::uint64_t path_size_bytes(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  if (S_ISREG(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  return folder_size_bytes(path);
}

namespace {

std::vector<StorageClassReport> measure_storage_classes() {
  std::vector<StorageClassReport> classes;
  std::filesystem::path data = storage_plane::data_dir();
  for (std::string_view name : storage_plane::kStorageRootNames) {
    StorageClassReport area;
    area.id = std::string(name);
    area.path = (data / name).string();
    area.bytes = folder_size_bytes(data / name);
    area.clearable = name == "cache" || name == "temp";
    classes.push_back(std::move(area));
  }
  return classes;
}

StorageBudget budget_for_classes(const std::vector<StorageClassReport>& classes) {
  std::uint64_t data_bytes = 0;
  for (const StorageClassReport& area : classes)
    data_bytes = saturating_sum(data_bytes, area.bytes);
  // The preference is read from disk on every call, so a changed policy file takes effect without
  // a restart.
  return compute_storage_budget_for(read_storage_budget_preference(),
                                    measure_disk_space(storage_plane::state_dir()), data_bytes);
}

}  // namespace

StorageBudget compute_storage_budget() { return budget_for_classes(measure_storage_classes()); }

Result<StorageGovernanceReport> storage_governance_report() {
  StorageGovernanceReport report;
  report.generated_at = now_rfc3339();
  report.classes = measure_storage_classes();
  // Uses the sizes just measured, so the roots are walked once and the budget agrees with the
  // listed areas.
  report.budget = budget_for_classes(report.classes);
  std::shared_ptr<CacheStore> store;
  NUVRA_TRY_ASSIGN(store, open_cache_store());
  NUVRA_TRY_ASSIGN(report.cache_entry_count, store->entry_count());
  std::vector<CacheNamespaceUsage> usage;
  NUVRA_TRY_ASSIGN(usage, store->namespace_usage());
  // The policies decide the rows: a namespace without entries is listed with zeros, and usage
  // under a name without a policy gets no row.
  for (const CacheNamespacePolicy& policy : cache_namespace_policies()) {
    CacheNamespaceReport row;
    row.ns = std::string(policy.ns);
    row.owner = std::string(policy.owner);
    row.fresh_seconds = policy.fresh_seconds;
    row.stale_seconds = policy.stale_seconds;
    for (const CacheNamespaceUsage& u : usage) {
      if (u.ns == policy.ns) {
        row.entry_count = u.entry_count;
        row.bytes = u.bytes;
      }
    }
    report.cache_namespaces.push_back(std::move(row));
  }
  return report;
}

Result<StorageGovernanceReport> set_storage_budget(StorageBudgetPreference preference) {
  std::filesystem::path path = storage_policy_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  NUVRA_TRY(write_via_tmp_and_previous(path, to_json_text(StoragePolicy{preference})));
  // The file is already replaced here, so an error from the report does not undo the new
  // preference.
  return storage_governance_report();
}

Result<CacheCleanupSummary> run_storage_housekeeping(std::int64_t now) {
  std::shared_ptr<CacheStore> store;
  NUVRA_TRY_ASSIGN(store, open_cache_store());
  return store->clean_up(now, kOrphanBlobGraceSeconds);
}

// The caller owns the thread and must join or detach it, because destroying a joinable std::thread
// ends the process.
std::thread start_storage_housekeeping_thread() {
  return std::thread([] {
    Result<CacheCleanupSummary> done = run_storage_housekeeping(now_unix_seconds());
    if (!done) {
      NUVRA_LOG_WARN(kLogTarget, "[StoragePlane] background housekeeping failed: {}", done.error());
    }
  });
}

namespace {

// The once-started pass; joined at exit so it never runs into the teardown of the process's
// statics.
struct HousekeepingThread {
  std::mutex mutex;
  std::thread thread;
  ~HousekeepingThread() { join(); }
  void join() {
    std::lock_guard lock(mutex);
    // A joined thread is no longer joinable, so repeated calls, or one before any start, return at
    // once. The mutex makes a second caller wait until the first has finished joining.
    if (thread.joinable()) thread.join();
  }
};

HousekeepingThread& housekeeping_thread() {
  static HousekeepingThread holder;
  return holder;
}

}  // namespace

bool start_storage_housekeeping_once() {
  HousekeepingThread& holder = housekeeping_thread();
  static std::once_flag once;
  bool started = false;
  // Only the caller whose lambda ran sees `started` true; callers arriving meanwhile wait for it
  // to finish. If creating the thread throws, the flag stays unset and a later call tries again.
  std::call_once(once, [&] {
    // Keeps the assignment apart from a join running in another thread.
    std::lock_guard lock(holder.mutex);
    holder.thread = start_storage_housekeeping_thread();
    started = true;
  });
  return started;
}

void wait_for_storage_housekeeping() { housekeeping_thread().join(); }

}  // namespace nuvra::storage
