/*
 * Keeps a JSON list of project folders under a lock, and measures and deletes the cache folder
 * found below each. Changes to the list go load, edit, save inside one RegistryLock, because load
 * and save take no lock themselves. Folder checks use lstat, so a link in place of a folder is
 * refused and not followed. The second half serves one shell run: a mode gives a relative cache
 * path, that path is created on the host before the run, written into the guest script, and for a
 * run's own cache removed afterwards.
 */
#include "domain/sandbox/tool_caches.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "domain/sandbox/image_guards.h"
#include "platform/locked_file.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::sandbox {

namespace fs = std::filesystem;

namespace {

// One lock within the process, and a lock file beside the registry for the other programs
// (tavrel) that change it.
class RegistryLock {
 public:
  // The process mutex is taken first, in the initialiser, and the lock file second. If the lock
  // file cannot be opened, the work goes on under the mutex alone. The mutex is not recursive, so
  // code that already holds a RegistryLock must not call a function that makes another.
  explicit RegistryLock(const fs::path& registry) : hold_(mutex()) {
    std::error_code ec;
    fs::create_directories(registry.parent_path(), ec);
    auto file = platform::LockedFile::open_exclusive(fs::path(registry.string() + ".lock"));
    if (file) file_ = std::move(*file);
  }

 private:
  // One mutex serves all registry paths in the process; the function-local static is built on
  // first use, which C++ makes thread-safe.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Declared before file_, so it is destroyed after it: the mutex stays held until the lock file
  // object is gone.
  std::lock_guard<std::mutex> hold_;
  platform::LockedFile file_;
};

// lstat looks at the entry itself, so a link to a folder gives false.
bool real_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when the folder lists and holds at least one entry.
bool holds_entries(const fs::path& folder) {
  // A folder that does not exist cannot be opened and so counts as having no entries.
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

// The caller must hold the RegistryLock, since this may load and save. It appends to `out` and
// sorts that, while the returned roots stay in registry order, which the size cap relies on to
// find the oldest.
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
  // The file is written only when a root was dropped, so a plain listing leaves it untouched.
  if (kept.size() != roots.size()) save_tool_cache_roots(registry, kept);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Ties on size fall back to the folder name, so the order does not depend on when folders were
    // registered.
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
  // The outer test is for a failed read, the inner one for a file that does not exist; both give
  // an empty list.
  if (!text || !*text) return {};
  auto index = from_json_text<Index>(**text);
  if (!index) return {};
  return std::move(index->roots);
}

void save_tool_cache_roots(const fs::path& registry, const std::vector<std::string>& roots) {
  std::error_code ec;
  fs::create_directories(registry.parent_path(), ec);
  // A unique temporary name, flushed and renamed, the folder flushed: a writer in another
  // program never renames this one's half file, and a crash never leaves an empty one.
  (void)storage::write_file_atomic(registry, to_json_text(Index{roots}, json::Style::kPretty));
}

// A root already present keeps its old place and nothing is written, so registering again does not
// make it newer.
void register_tool_cache_root(const fs::path& registry, const std::string& root) {
  RegistryLock lock(registry);
  std::vector<std::string> roots = load_tool_cache_roots(registry);
  if (std::ranges::find(roots, root) != roots.end()) return;
  roots.push_back(root);
  // The oldest sit at the front: with 501 roots the first one goes, and a file that had grown to
  // 503 before this push loses its first four.
  if (roots.size() > kMaxToolCacheRoots)
    roots.erase(roots.begin(), roots.end() - static_cast<std::ptrdiff_t>(kMaxToolCacheRoots));
  save_tool_cache_roots(registry, roots);
}

std::optional<fs::path> vm_tool_cache_dir(const std::string& root) {
  const fs::path base(root);
  // All three levels are checked because lstat avoids following only the last part of a path.
  // Testing just the last one would accept a cache reached through a linked ".nuvra".
  if (!real_folder(base) || !real_folder(base / ".nuvra") || !real_folder(base / ".nuvra" / "vm-cache"))
    return std::nullopt;
  return base / ".nuvra" / "vm-cache";
}

// Walks with its own stack instead of recursion, so deep trees cannot exhaust the call stack. When
// the budget runs out the total so far is returned, which is then a lower bound.
std::uint64_t tool_cache_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::uint64_t visited = 0;
  std::vector<fs::path> stack = {folder};
  while (!stack.empty() && visited < kToolCacheWalkBudget) {
    ++visited;
    const fs::path path = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    // An entry that vanished since it was listed is skipped, though it has used one step of the
    // budget.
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
    // Folders add nothing of their own. A link adds its st_size, the length of its target path.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The sum stops at the largest value instead of wrapping round to a small one.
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
  // Held until the return, so the registry cannot be changed under this lock between the lookup
  // and the delete.
  RegistryLock lock(registry);
  const auto roots = load_tool_cache_roots(registry);
  // Roots are compared as exact text: another spelling or letter case of the same folder is
  // unknown.
  if (std::ranges::find(roots, root) == roots.end())
    return fail("[sandbox_tool_cache_unknown] That folder has no VM tool cache.");
  if (holds_entries(storage_root / "runtime" / "sandbox-vm" / "runs") ||
      holds_entries(data_dir / "runtime" / "vm-egress"))
    return fail("[sandbox_storage_busy] A command is running in the VM.");
  auto dir = vm_tool_cache_dir(root);
  // A registered root whose cache is already gone is a success with 0 bytes. The root stays listed
  // here; the next listing drops it.
  if (!dir) return std::uint64_t{0};
  // Measured before the delete, as there is nothing left to measure afterwards.
  const std::uint64_t bytes = tool_cache_size(*dir);
  int os_error = 0;
  if (auto removed = remove_store_entry(dir->parent_path(), *dir, &os_error); !removed) {
    // The system's error text is preferred; the name of the error kind is used when no system
    // error was recorded.
    const std::string cause = os_error != 0
                                  ? std::error_code(os_error, std::system_category()).message()
                                  : std::string(image_error_kind_name(removed.error()));
    return fail("[sandbox_storage_write_failed] " + cause);
  }
  return bytes;
}

}  // namespace nuvra::sandbox

namespace nuvra::sandbox {

namespace {

constexpr std::string_view kChatShellPolicyName = "chat-shell-v1";

struct CacheVariable {
  std::string_view name;
  std::string_view folder;
};
// The exports follow this order. GOMODCACHE lies inside the GOPATH folder, so both share the "go"
// tree.
constexpr CacheVariable kCacheVariables[] = {
    {"npm_config_cache", "npm"}, {"XDG_DATA_HOME", "xdg-data"}, {"YARN_CACHE_FOLDER", "yarn"},
    {"PIP_CACHE_DIR", "pip"},    {"UV_CACHE_DIR", "uv"},        {"XDG_CACHE_HOME", "xdg"},
    {"CARGO_HOME", "cargo"},     {"GOPATH", "go"},              {"GOMODCACHE", "go/pkg/mod"},
    {"GOCACHE", "go-build"},
};

enum class FolderState { kReal, kMissing, kOther };

FolderState folder_state(const fs::path& path) {
  struct stat st {};
  // Whatever makes lstat fail counts as missing; if the cause is not a plain absence, the mkdir in
  // ensure_folder meets it and fails too.
  if (::lstat(path.c_str(), &st) != 0) return FolderState::kMissing;
  return S_ISDIR(st.st_mode) ? FolderState::kReal : FolderState::kOther;
}

// A real folder is used; anything else in its place refuses; a missing one is made (one level).
bool ensure_folder(const fs::path& path) {
  switch (folder_state(path)) {
    case FolderState::kReal:
      return true;
    case FolderState::kOther:
      return false;
    case FolderState::kMissing:
      // mkdir does not create parents, so callers must go from the top folder down.
      return ::mkdir(path.c_str(), 0755) == 0;
  }
  return false;
}

}  // namespace

// The same key text gives the same folder name, so preparing, running and cleaning up agree
// without shared state. The machine kind is not returned here; a caller builds it directly.
ToolCacheMode tool_cache_mode(bool keep_tool_cache, std::string_view key_text) {
  if (keep_tool_cache) return {ToolCacheMode::Kind::kProject, {}};
  return {ToolCacheMode::Kind::kRun, sha256_hex_of_bytes(key_text).substr(0, 16)};
}

std::string_view tool_cache_mode_name(const ToolCacheMode& mode) {
  switch (mode.kind) {
    case ToolCacheMode::Kind::kProject:
      return "project";
    case ToolCacheMode::Kind::kRun:
      return "run";
    case ToolCacheMode::Kind::kMachine:
      return "machine";
  }
  return "machine";
}

// The path has no leading slash because it is joined both to the host's workspace and to
// "/workspace/" in the guest.
std::string tool_cache_dir(const ToolCacheMode& mode) {
  switch (mode.kind) {
    case ToolCacheMode::Kind::kProject:
      return ".nuvra/vm-cache";
    case ToolCacheMode::Kind::kRun:
      return ".nuvra/vm-cache-runs/" + mode.run_key;
    case ToolCacheMode::Kind::kMachine:
      return {};
  }
  return {};
}

std::string vm_shell_script(const ToolCacheMode& mode, std::string_view command) {
  std::string script = "export NUVRA_SANDBOX=1 NUVRA_SANDBOX_POLICY='";
  script += kChatShellPolicyName;
  script += "' NUVRA_SANDBOX_VERSION='";
  script += kSandboxVersion;
  script += "'";
  // A machine gets only the three sandbox marks, as its cache path is empty.
  if (mode.kind != ToolCacheMode::Kind::kMachine) {
    const std::string root = "/workspace/" + tool_cache_dir(mode);
    for (const auto& v : kCacheVariables) {
      script += ' ';
      script += v.name;
      script += "='" + root + "/";
      script += v.folder;
      script += "'";
    }
  }
  // The newline ends the export, so the variables are already set when the command starts.
  script += '\n';
  script += command;
  return script;
}

Status prepare_tool_cache_dirs(const ToolCacheMode& mode, const fs::path& workspace) {
  if (mode.kind == ToolCacheMode::Kind::kMachine) return {};
  const auto invalid = [] { return fail("sandbox_tool_cache_invalid"); };
  if (!ensure_folder(workspace / ".nuvra")) return invalid();
  // A run's folder lies one level deeper, so its parent is made first.
  if (mode.kind == ToolCacheMode::Kind::kRun && !ensure_folder(workspace / ".nuvra" / "vm-cache-runs"))
    return invalid();
  if (!ensure_folder(workspace / tool_cache_dir(mode))) return invalid();
  // The exclude step returns nothing, so a failure there does not fail the preparation.
  if (mode.kind == ToolCacheMode::Kind::kProject)
    exclude_path_from_git(workspace, ".nuvra/vm-cache/", "Nuvra Sandbox tool caches");
  return {};
}

void cleanup_run_tool_cache(const ToolCacheMode& mode, const fs::path& workspace) {
  if (mode.kind != ToolCacheMode::Kind::kRun) return;
  const fs::path runs = workspace / ".nuvra" / "vm-cache-runs";
  const fs::path own = runs / mode.run_key;
  std::error_code ec;
  // A link put in place of the run's folder is left as it is, and then also keeps the runs folder
  // from being empty.
  if (folder_state(own) == FolderState::kReal) fs::remove_all(own, ec);
  // Another run's folder keeps the parent alive. If one appears after this test, fs::remove still
  // refuses a folder that is not empty.
  if (folder_state(runs) == FolderState::kReal && fs::is_empty(runs, ec) && !ec)
    fs::remove(runs, ec);
}

void exclude_path_from_git(const fs::path& workspace, std::string_view pattern,
                           std::string_view label) {
  const auto skipped = [](std::string_view why) {
    NUVRA_LOG_WARN("nuvra::sandbox", "[ProjectManifest] git exclude skipped: {}", why);
  };
  std::error_code ec;
  fs::path repo = fs::weakly_canonical(workspace, ec);
  if (ec) return skipped(ec.message());
  while (folder_state(repo / ".git") != FolderState::kReal) {
    // The parent of "/" is "/" itself, which ends the climb at the top.
    if (!repo.has_parent_path() || repo.parent_path() == repo) return;  // not in a repository
    repo = repo.parent_path();
  }
  const fs::path canonical = fs::weakly_canonical(workspace, ec);
  // For the repository /r and the workspace /r/app this gives "app", then "app/", and the line
  // "app/.nuvra/vm-cache/". A workspace that is the repository gives ".", cleared so that the
  // pattern stands alone.
  std::string relative = canonical.lexically_relative(repo).generic_string();
  if (relative == ".") relative.clear();
  if (!relative.empty() && !relative.ends_with('/')) relative += '/';
  const std::string line = relative + std::string(pattern);
  const fs::path exclude = repo / ".git" / "info" / "exclude";
  std::string existing;
  if (std::ifstream in(exclude, std::ios::binary); in) existing.assign(std::istreambuf_iterator<char>(in), {});
  std::istringstream lines(existing);
  for (std::string l; std::getline(lines, l);)
    if (trim(l) == line) return;
  fs::create_directories(exclude.parent_path(), ec);
  if (ec) return skipped(ec.message());
  std::ofstream out(exclude, std::ios::binary | std::ios::app);
  // Without this a last line lacking its newline, such as "*.log", would run into the comment and
  // lose its meaning.
  if (!existing.empty() && !existing.ends_with('\n')) out << '\n';
  out << "# " << label << '\n' << line << '\n';
  if (!out) skipped("the exclude file cannot be written");
}

}  // namespace nuvra::sandbox
