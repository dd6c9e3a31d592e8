#include "domain/sandbox/tool_caches.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "domain/sandbox/image_guards.h"
#include "platform/locked_file.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/json_writer.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;

namespace {

// One lock within the process, and a lock file beside the registry for the other programs
// (tavrel) that change it.
class RegistryLock {
 public:
  explicit RegistryLock(const fs::path& registry) : hold_(mutex()) {
    std::error_code ec;
    fs::create_directories(registry.parent_path(), ec);
    auto file = platform::LockedFile::open_exclusive(fs::path(registry.string() + ".lock"));
    if (file) file_ = std::move(*file);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::lock_guard<std::mutex> hold_;
  platform::LockedFile file_;
};

bool real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when the folder lists and holds at least one entry.
bool holds_entries(const fs::path& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return false;
  bool any = false;
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  ::closedir(listing);
  return any;
}

std::vector<std::string> list_unlocked(const fs::path& registry,
                                       std::vector<SandboxToolCache>& out) {
  std::vector<std::string> roots = load_tool_cache_roots(registry);
  std::vector<std::string> kept;
  for (const auto& root : roots) {
    auto dir = vm_tool_cache_dir(root);
    if (!dir) continue;
    kept.push_back(root);
    out.push_back({root, tool_cache_size(*dir)});
  }
  if (kept.size() != roots.size()) save_tool_cache_roots(registry, kept);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.root < b.root;
  });
  return kept;
}

}  // namespace

fs::path tool_cache_registry_path() {
  return storage_plane::state_path("sandbox-tool-caches.json");
}

std::vector<std::string> load_tool_cache_roots(const fs::path& registry) {
  auto text = storage::read_file_if_exists(registry);
  if (!text || !*text) return {};
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(**text, ec);
  if (ec || !doc.is_object()) return {};
  const auto* roots = doc.as_object().if_contains("roots");
  if (!roots || !roots->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& r : roots->as_array()) {
    if (!r.is_string()) return {};
    out.emplace_back(r.as_string());
  }
  return out;
}

void save_tool_cache_roots(const fs::path& registry, const std::vector<std::string>& roots) {
  std::error_code ec;
  fs::create_directories(registry.parent_path(), ec);
  boost::json::array list;
  for (const auto& r : roots) list.emplace_back(r);
  // A unique temporary name, flushed and renamed, the folder flushed: a writer in another
  // program never renames this one's half file, and a crash never leaves an empty one.
  (void)storage::write_file_atomic(
      registry, json::write(boost::json::object{{"roots", std::move(list)}}, json::Style::kPretty));
}

void register_tool_cache_root(const fs::path& registry, const std::string& root) {
  RegistryLock lock(registry);
  std::vector<std::string> roots = load_tool_cache_roots(registry);
  if (std::ranges::find(roots, root) != roots.end()) return;
  roots.push_back(root);
  if (roots.size() > kMaxToolCacheRoots)
    roots.erase(roots.begin(), roots.end() - static_cast<std::ptrdiff_t>(kMaxToolCacheRoots));
  save_tool_cache_roots(registry, roots);
}

std::optional<fs::path> vm_tool_cache_dir(const std::string& root) {
  const fs::path base(root);
  if (!real_folder(base) || !real_folder(base / ".nuvra") || !real_folder(base / ".nuvra" / "vm-cache"))
    return std::nullopt;
  return base / ".nuvra" / "vm-cache";
}

std::uint64_t tool_cache_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::uint64_t visited = 0;
  std::vector<fs::path> stack = {folder};
  while (!stack.empty() && visited < kToolCacheWalkBudget) {
    ++visited;
    const fs::path path = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      DIR* listing = ::opendir(path.c_str());
      if (listing == nullptr) continue;
      while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") stack.push_back(path / std::string(name));
      }
      ::closedir(listing);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    total = total > std::numeric_limits<std::uint64_t>::max() - size
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
  }
  return total;
}

std::vector<SandboxToolCache> list_tool_caches(const fs::path& registry) {
  RegistryLock lock(registry);
  std::vector<SandboxToolCache> out;
  (void)list_unlocked(registry, out);
  return out;
}

Result<std::uint64_t> clear_tool_cache(const fs::path& registry, const std::string& root,
                                       const fs::path& storage_root, const fs::path& data_dir) {
  RegistryLock lock(registry);
  const auto roots = load_tool_cache_roots(registry);
  if (std::ranges::find(roots, root) == roots.end())
    return fail("[sandbox_tool_cache_unknown] That folder has no VM tool cache.");
  if (holds_entries(storage_root / "runtime" / "sandbox-vm" / "runs") ||
      holds_entries(data_dir / "runtime" / "vm-egress"))
    return fail("[sandbox_storage_busy] A command is running in the VM.");
  auto dir = vm_tool_cache_dir(root);
  if (!dir) return std::uint64_t{0};
  const std::uint64_t bytes = tool_cache_size(*dir);
  if (auto removed = remove_store_entry(dir->parent_path(), *dir); !removed)
    return fail("[sandbox_storage_write_failed] " +
                std::string(image_error_kind_name(removed.error())));
  return bytes;
}

}  // namespace nuvra::sandbox
