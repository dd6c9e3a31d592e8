/*
 * Adds up the disk use of an image store by walking its images, downloads and runs folders in that
 * order. All the walks draw on one entry budget and one partial flag, so a large early folder can
 * leave nothing for later ones. Roles come from matching folder names against the slots of the
 * summary, and they then decide the sort order and what counts as reclaimable. File system errors
 * never stop the work; they only lower the numbers.
 */
#include "domain/sandbox/storage_overview.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

namespace nuvra::sandbox {

namespace fs = std::filesystem;

namespace {

// A folder that cannot be opened gives an empty list. `failed` is only ever set to true, so the
// caller must start it at false. Sorting makes the walk, and so the point where the budget runs
// out, independent of the order readdir returns.
std::vector<fs::path> list_dir_sorted(const fs::path& folder, bool* failed = nullptr) {
  std::vector<fs::path> out;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) {
    if (failed) *failed = true;
    return out;
  }
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") out.push_back(folder / std::string(name));
  }
  ::closedir(listing);
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with max - b because a + b could already have wrapped around.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

struct Walk {
  std::uint64_t budget;
  bool partial = false;

  std::uint64_t measure_tree(const fs::path& start) {
    std::uint64_t total = 0;
    std::vector<fs::path> stack = {start};
    while (!stack.empty()) {
      // Checked only while an entry is waiting, so three entries with a budget of 3 are still a
      // complete walk. Once the budget is spent, any further walk marks the result partial, even
      // for a path that does not exist.
      if (budget == 0) {
        partial = true;
        return total;
      }
      --budget;
      const fs::path path = std::move(stack.back());
      stack.pop_back();
      struct stat st {};
      // Missing paths and links use up one budget entry, add no bytes and do not make the result
      // partial.
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        bool failed = false;
        for (auto& entry : list_dir_sorted(path, &failed)) stack.push_back(std::move(entry));
        if (failed) partial = true;
      } else {
        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
      }
    }
    return total;
  }
};

int role_rank(std::string_view role) {
  if (role == "current") return 0;
  if (role == "candidate") return 1;
  if (role == "last_known_good") return 2;
  return 3;
}

}  // namespace

std::strong_ordering sandbox_version_order(const SandboxVmImageEntry& a,
                                           const SandboxVmImageEntry& b) {
  if (auto by_state = role_rank(a.role) <=> role_rank(b.role); by_state != 0) return by_state;
  return a.identity <=> b.identity;
}

SandboxVmOverview sandbox_vm_storage_overview(const fs::path& store_dir,
                                              const std::optional<ImageStoreSummary>& summary,
                                              std::uint64_t budget) {
  Walk walk{budget};
  SandboxVmOverview out;
  for (const auto& architecture : list_dir_sorted(store_dir / "images")) {
    for (const auto& image : list_dir_sorted(architecture)) {
      SandboxVmImageEntry entry;
      entry.identity = image.filename().string();
      entry.role = summary ? "old" : "unknown";
      if (summary) {
        // The first match wins, so an image that is both current and last known good counts as
        // current. This order differs from role_rank, which only sorts.
        const std::pair<const char*, const std::optional<SandboxImageSlot>*> slots[] = {
            {"current", &summary->current},
            {"last_known_good", &summary->last_known_good},
            {"candidate", &summary->candidate}};
        for (const auto& [role, slot] : slots) {
          if (*slot && (*slot)->identity == entry.identity) {
            entry.role = role;
            entry.release_sequence = (*slot)->release_sequence;
            break;
          }
        }
      }
      entry.bytes = walk.measure_tree(image);
      out.images.push_back(std::move(entry));
    }
  }
  // Sorted after measuring, so the budget is spent in path order, not in the order shown.
  std::stable_sort(out.images.begin(), out.images.end(), [](const auto& a, const auto& b) {
    return sandbox_version_order(a, b) < 0;
  });
  out.downloads_bytes = walk.measure_tree(store_dir / "downloads");
  const auto runs = list_dir_sorted(store_dir / "runs");
  out.runs_count = runs.size();
  for (const auto& run : runs) out.runs_bytes = saturating_add(out.runs_bytes, walk.measure_tree(run));
  std::uint64_t images_bytes = 0;
  for (const auto& image : out.images) {
    images_bytes = saturating_add(images_bytes, image.bytes);
    if (summary && image.role == "old")
      out.reclaimable_bytes = saturating_add(out.reclaimable_bytes, image.bytes);
  }
  // Downloads count as reclaimable only when the summary reports no partial one.
  if (summary && !summary->has_partial)
    out.reclaimable_bytes = saturating_add(out.reclaimable_bytes, out.downloads_bytes);
  out.total_bytes = saturating_add(saturating_add(out.downloads_bytes, out.runs_bytes), images_bytes);
  out.partial = walk.partial;
  return out;
}

}  // namespace nuvra::sandbox
