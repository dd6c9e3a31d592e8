// The VM tool caches of projects (<project>/.nuvra/vm-cache): the registry of project folders
// in "sandbox-tool-caches.json", their sizes, and the clear of one cache while no VM command
// runs; and how a VM shell run uses them: the cache folder of its mode, the script that points
// the guest's tools at it, and the folders made before and removed after the run.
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

// The registry file's document: the project folders, each once, oldest first.
struct Index {
  std::vector<std::string> roots;
  friend bool operator==(const Index&, const Index&) = default;
};
NUVRA_RECORD(Index, "Index", field("roots", &T::roots))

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

// Where a VM shell run keeps its tool caches: the project's lasting cache, one run's own
// (<key>: 16 hex digits), or none in the workspace (a persistent machine keeps its own).
struct ToolCacheMode {
  enum class Kind { kProject, kRun, kMachine } kind = Kind::kProject;
  std::string run_key;
  friend bool operator==(const ToolCacheMode&, const ToolCacheMode&) = default;
};
inline constexpr std::string_view kSandboxVersion = "0.1.0";

// Project when kept, else run with the first 16 hex digits of SHA-256(`key_text`).
ToolCacheMode tool_cache_mode(bool keep_tool_cache, std::string_view key_text);
// "project", "run" or "machine".
std::string_view tool_cache_mode_name(const ToolCacheMode& mode);
// ".nuvra/vm-cache" or ".nuvra/vm-cache-runs/<key>"; empty for a machine.
std::string tool_cache_dir(const ToolCacheMode& mode);
// The "-lc" script of /bin/bash: one export of the sandbox marks and the cache variables, then
// the command unchanged.
std::string vm_shell_script(const ToolCacheMode& mode, std::string_view command);
// Nothing, or "sandbox_tool_cache_invalid" when a folder on the way is not a real folder.
Status prepare_tool_cache_dirs(const ToolCacheMode& mode, const std::filesystem::path& workspace);
// A run's cache folder goes (never through a link), and the runs folder when it is empty.
void cleanup_run_tool_cache(const ToolCacheMode& mode, const std::filesystem::path& workspace);

// Appends the pattern, relative to the enclosing repository, to its .git/info/exclude under a
// comment line with the label, unless it is there; failures are only logged.
void exclude_path_from_git(const std::filesystem::path& workspace, std::string_view pattern,
                           std::string_view label);

}  // namespace nuvra::sandbox
