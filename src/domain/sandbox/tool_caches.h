// The VM tool caches of projects (<project>/.nuvra/vm-cache): the registry of project folders
// in "sandbox-tool-caches.json", their sizes, and the clear of one cache while no VM command
// runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::sandbox {

inline constexpr std::size_t kMaxToolCacheRoots = 500;
inline constexpr std::uint64_t kToolCacheWalkBudget = 500'000;

struct SandboxToolCache {
  std::string root;
  std::uint64_t bytes = 0;
  friend bool operator==(const SandboxToolCache&, const SandboxToolCache&) = default;
};
NUVRA_RECORD(SandboxToolCache, "SandboxToolCache", field("root", &T::root),
             field("bytes", &T::bytes))

// <state>/sandbox-tool-caches.json.
std::filesystem::path tool_cache_registry_path();

// Never fail: an unreadable file is an empty list, a failed write keeps the old file.
std::vector<std::string> load_tool_cache_roots(const std::filesystem::path& registry);
void save_tool_cache_roots(const std::filesystem::path& registry,
                           const std::vector<std::string>& roots);

// Adds a project folder (kept once, the newest 500).
void register_tool_cache_root(const std::filesystem::path& registry, const std::string& root);

// <root>/.nuvra/vm-cache when each of the three is a real folder.
std::optional<std::filesystem::path> vm_tool_cache_dir(const std::string& root);
// File lengths below the folder, links counted as themselves, at most 500,000 entries.
std::uint64_t tool_cache_size(const std::filesystem::path& folder);

// The caches largest first; roots without a cache folder leave the registry.
std::vector<SandboxToolCache> list_tool_caches(const std::filesystem::path& registry);

// The bytes freed, or "[sandbox_tool_cache_unknown] ...", "[sandbox_storage_busy] A command is
// running in the VM." or "[sandbox_storage_write_failed] ...". Links inside go as links.
Result<std::uint64_t> clear_tool_cache(const std::filesystem::path& registry,
                                       const std::string& root,
                                       const std::filesystem::path& storage_root,
                                       const std::filesystem::path& data_dir);

}  // namespace nuvra::sandbox
