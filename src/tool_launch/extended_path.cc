// The extended PATH in its fixed order: the command-line tool's folder, the pinned nvm
// version, the nvm alias, the managed runtime folders, the fixed Unix folders, the per-user
// Node managers and the inherited PATH.
#include "tool_launch/extended_path.h"

#include <cstdlib>

#include "platform/cli_launcher.h"
#include "platform/environment.h"
#include "platform/executable.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "storage_plane/state_layout.h"
#include "utils/text.h"

namespace nuvra::tool_launch {

namespace fs = std::filesystem;
namespace rp = runtime_payload;

// Builds the search paths with which tools are found and started, and resolves tool names to files
// in the managed runtime or in system install folders. augmented_path_env puts the managed folders
// before the inherited PATH for a child process; get_shell_extended_path adds the fixed, nvm and
// per-user folders and serves the command lookups. Both are put together anew on each call from
// the disk and the environment, so a newly installed tool shows up without a restart, at the cost
// of repeated file checks.
fs::path program_files_dir() {
  if (auto value = platform::env_text("NUVRA_STANDIN_PROGRAMFILES")) return fs::path(*value);
  return fs::path("/opt");
}

namespace {

// Lists places without checking them; the order is the priority that first_existing later applies.
// Without a profile folder only the first two remain.
std::vector<fs::path> node_cmd_candidates(std::string_view file) {
  // The second entry is joined as text because " (x86)" extends the last folder name: "/opt"
  // becomes "/opt (x86)/nodejs/npm.cmd", where the path operator would start a new folder.
  std::vector<fs::path> out{program_files_dir() / "nodejs" / file,
                            program_files_dir().string() + " (x86)/nodejs/" + std::string(file)};
  if (auto home = platform::known_folders().profile()) {
    out.push_back(*home / "AppData" / "Roaming" / "npm" / file);
    out.push_back(*home / "AppData" / "Local" / "Volta" / "bin" / file);
    out.push_back(*home / "scoop" / "apps" / "nodejs" / "current" / file);
    out.push_back(*home / "scoop" / "apps" / "nodejs-lts" / "current" / file);
  }
  return out;
}

std::optional<fs::path> first_existing(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (rp::path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

namespace {

std::vector<fs::path> bundled_runtime_path_entries(const fs::path& root) {
  std::vector<fs::path> out;
  for (const fs::path& dir :
       {storage_plane::core_tools_uv_dir(root), storage_plane::core_tools_python_dir(root),
        storage_plane::core_tools_git_dir(root), rp::node_runtime_dir(root)}) {
    // Only folders that exist are listed, so a runtime with some tools not installed adds no dead
    // entries.
    fs::path bin = dir / "bin";
    if (rp::path_exists(bin)) out.push_back(std::move(bin));
  }
  return out;
}

}  // namespace

std::vector<fs::path> bundled_runtime_path_entries() {
  return bundled_runtime_path_entries(rp::runtime_root());
}

std::string augmented_path_env() {
  std::vector<std::string> parts;
  for (const fs::path& dir : bundled_runtime_path_entries()) parts.push_back(dir.string());
  // An empty PATH is left out because joining it would end the result in a separator, which Unix
  // systems read as the current folder. Text that is not valid UTF-8 is dropped whole.
  if (const char* inherited = std::getenv("PATH");
      inherited != nullptr && *inherited != '\0' && is_valid_utf8(inherited)) {
    parts.emplace_back(inherited);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += platform::kPathListSeparator;
    out += parts[i];
  }
  return out;
}

void apply_augmented_path(platform::SpawnRequest& command) {
  // Replaces a PATH the request already carries, so a caller's own value must be set after this
  // call.
  command.env["PATH"] = augmented_path_env();
}

// The list is taken by value so that the matching folder can be moved out. The result is the
// folder, not the file in it.
std::optional<fs::path> first_dir_containing(std::vector<fs::path> dirs, std::string_view file) {
  for (fs::path& dir : dirs) {
    if (rp::path_exists(dir / file)) return std::move(dir);
  }
  return std::nullopt;
}

// Moves next past the text it returns, so repeated calls walk the list. For {none, "", " a ", "b"}
// from 0, the first call returns "a" and leaves next at 3, the second returns "b" and leaves it at
// 4, and the third returns none.
std::optional<std::string> next_non_empty_text(std::span<const std::optional<std::string>> texts,
                                               std::size_t& next) {
  while (next < texts.size()) {
    const std::optional<std::string>& text = texts[next++];
    if (!text) continue;
    if (std::string_view trimmed = trim(*text); !trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Entries are appended in order of priority, but three steps insert at the front, and the last of
// them to run ends up first. The alias folder goes in first, then the pinned version, then the
// command-line tool's folder, so the result starts with tool, pinned, alias. Moving one of these
// steps changes which node or command-line tool wins.
std::string get_shell_extended_path() {
  // The runtime root is read once: each read goes to the component store's record.
  const fs::path root = rp::runtime_root();
  std::vector<std::string> entries;
  for (const fs::path& dir : bundled_runtime_path_entries(root)) entries.push_back(dir.string());
  if (const fs::path bin = rp::gateway_bin_dir(root); rp::path_exists(bin)) {
    entries.push_back(bin.string());
  }
  const fs::path node_dir = rp::bundled_node_executable(root).parent_path();
  if (rp::path_exists(node_dir)) entries.push_back(node_dir.string());
  // Unlike the managed folders, these are added whether or not they exist; a search simply finds
  // nothing there.
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) {
    entries.emplace_back(fixed);
  }
  if (auto home_path = platform::known_folders().profile()) {
    const std::string home = home_path->string();
    if (auto alias = storage::read_file_if_exists(home + "/.nvm/alias/default"); alias && *alias) {
      const std::string_view version = trim(**alias);
      if (!version.empty()) {
        // An alias file holding "20.11.1" gives ".nvm/versions/node/v20.11.1/bin" under the home
        // folder. The folder is not checked for existence.
        entries.insert(entries.begin(),
                       home + "/.nvm/versions/node/v" + std::string(version) + "/bin");
      }
    }
    // The first version that is installed wins and ends the loop, so the list order is the
    // preference: any listed v22 comes before v23.0.0.
    for (const char* pinned : {"v22.22.0", "v22.12.0", "v22.11.0", "v22.0.0", "v23.0.0"}) {
      const std::string dir = home + "/.nvm/versions/node/" + pinned + "/bin";
      if (rp::path_exists(dir)) {
        entries.insert(entries.begin(), dir);
        break;
      }
    }
    for (const char* tail :
         {"/.fnm/aliases/default/bin", "/.volta/bin", "/.asdf/shims", "/.local/share/mise/shims",
          "/.local/bin", "/.opencode/bin", "/Library/pnpm", "/.yarn/bin"}) {
      entries.push_back(home + tail);
    }
  }
  if (const char* inherited = std::getenv("PATH");
      inherited != nullptr && *inherited != '\0' && is_valid_utf8(inherited)) {
    // Last in the list, so a tool in one of the folders above hides one of the same name on the
    // inherited PATH.
    entries.emplace_back(inherited);
  }
  if (auto exe = platform::current_executable_path()) {
    const fs::path dir = exe->parent_path();
    if (auto cli =
            first_dir_containing({dir, dir / "runtime-helpers" / "nuvra-cli" / "bin",
                                  dir / "resources" / "runtime-helpers" / "nuvra-cli" / "bin"},
                                 platform::cli_program_name())) {
      entries.insert(entries.begin(), cli->string());
    }
  }
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += platform::kPathListSeparator;
    out += entries[i];
  }
  return out;
}

std::optional<fs::path> find_command_on_path(std::string_view name) {
  // Builds the whole extended PATH for each lookup; to look up several names, build it once and
  // call the overload that takes it.
  return find_command_on_path(name, get_shell_extended_path());
}

std::optional<fs::path> find_command_on_path(std::string_view name,
                                             std::string_view extended_path) {
  return platform::where_first_match(name, extended_path);
}

bool command_exists_on_path(std::string_view name) {
  return find_command_on_path(name).has_value();
}

// A name outside the chain leaves the candidates empty and gives none, as does a known tool whose
// file is missing. "pip3" and "python3" share the files of "pip" and "python", while "uv" and
// "uvx" each have their own.
std::optional<fs::path> resolve_bundled_runtime_tool(std::string_view name) {
  const std::string tool(trim(name));
  const fs::path node_dir = rp::node_runtime_dir();
  const fs::path uv_bin = rp::core_tools_uv_dir() / "bin";
  const fs::path python_bin = rp::core_tools_python_dir() / "bin";
  const fs::path git_bin = rp::core_tools_git_dir() / "bin";
  std::vector<fs::path> candidates;
  if (tool == "node") {
    candidates = {rp::bundled_node_executable()};
  } else if (tool == "npm") {
    // The second candidate is used only when npm.cmd is missing.
    candidates = {node_dir / "bin" / "npm.cmd", rp::bundled_npm_cli()};
  } else if (tool == "npx") {
    candidates = {node_dir / "bin" / "npx.cmd"};
  } else if (tool == "uv" || tool == "uvx") {
    candidates = {uv_bin / (tool + ".exe")};
  } else if (tool == "git") {
    candidates = {git_bin / "git.exe"};
  } else if (tool == "pip" || tool == "pip3") {
    candidates = {python_bin / "pip.cmd"};
  } else if (tool == "python" || tool == "python3") {
    candidates = {python_bin / "python.exe"};
  }
  return first_existing(candidates);
}

std::string resolve_executable_or_name(std::string_view program) {
  // Without a managed copy the name goes back as given, untrimmed, to be searched for when it is
  // started.
  if (auto managed = resolve_bundled_runtime_tool(program)) return managed->string();
  return std::string(program);
}

std::vector<fs::path> system_npm_cmd_candidates() { return node_cmd_candidates("npm.cmd"); }
// Derived from the npm list, so both tools are looked for in the same folders and in the same
// order.
std::vector<fs::path> system_npx_cmd_candidates() {
  std::vector<std::string> npm;
  for (const fs::path& candidate : system_npm_cmd_candidates()) npm.push_back(candidate.string());
  std::vector<fs::path> out;
  for (std::string& candidate : npx_candidates_from_npm(npm))
    out.emplace_back(std::move(candidate));
  return out;
}

std::vector<std::string> npx_candidates_from_npm(const std::vector<std::string>& npm_candidates) {
  std::vector<std::string> out = npm_candidates;
  for (std::string& candidate : out) {
    // Matching the separator and ".cmd" leaves a folder named npm alone: "/npm/npm.cmd" becomes
    // "/npm/npx.cmd". at + 1 skips the separator, and the new name is as long as the old one, so
    // the next search position stays right.
    for (std::string_view from : {"\\npm.cmd", "/npm.cmd"}) {
      for (std::size_t at = candidate.find(from); at != std::string::npos;
           at = candidate.find(from, at + from.size())) {
        candidate.replace(at + 1, 3, "npx");
      }
    }
  }
  return out;
}
std::optional<fs::path> find_system_npm_cmd() {
  return first_existing(system_npm_cmd_candidates());
}
std::optional<fs::path> find_system_npx_cmd() {
  return first_existing(system_npx_cmd_candidates());
}

}  // namespace nuvra::tool_launch
