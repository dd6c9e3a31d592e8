// How much disk the sandbox's image store uses and how much pruning could free: the images
// with their roles, the downloads and run folders, in one bounded walk that never follows links.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/sandbox/image_store.h"
#include "utils/record.h"

namespace nuvra::sandbox {

inline constexpr std::uint64_t kOverviewEntryBudget = 200'000;

struct SandboxVmImageEntry {
  std::string identity;
  std::string role;
  std::optional<std::uint64_t> release_sequence;
  std::uint64_t bytes = 0;
};
NUVRA_RECORD(SandboxVmImageEntry, "SandboxVmImageEntry", field("identity", &T::identity),
             field("role", &T::role), field("releaseSequence", &T::release_sequence),
             field("bytes", &T::bytes))

// State "current" first, then "candidate", "last_known_good" and any other; equal states by
// name (byte order).
std::strong_ordering sandbox_version_order(const SandboxVmImageEntry& a,
                                           const SandboxVmImageEntry& b);

struct SandboxVmOverview {
  std::vector<SandboxVmImageEntry> images;
  std::uint64_t downloads_bytes = 0;
  std::uint64_t runs_bytes = 0;
  std::uint64_t runs_count = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool partial = false;
};
NUVRA_RECORD(SandboxVmOverview, "SandboxVmOverview", field("images", &T::images),
             field("downloadsBytes", &T::downloads_bytes), field("runsBytes", &T::runs_bytes),
             field("runsCount", &T::runs_count), field("reclaimableBytes", &T::reclaimable_bytes),
             field("totalBytes", &T::total_bytes), field("partial", &T::partial))

// Never fails; `budget` is the number of entries the walks may examine.
SandboxVmOverview sandbox_vm_storage_overview(const std::filesystem::path& store_dir,
                                              const std::optional<ImageStoreSummary>& summary,
                                              std::uint64_t budget = kOverviewEntryBudget);

}  // namespace nuvra::sandbox
