// Plugin MCP server folders.
#include "domain/plugins/mcp_runtime_folders.h"

#include <system_error>

#include "domain/plugins/capability_content.h"
#include "domain/plugins/managed_packages.h"
#include "domain/plugins/plugin_lockfile_store.h"

namespace nuvra::domain::plugins {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCodexScheme = "codex-plugin://";
constexpr std::string_view kClaudeScheme = "claude-plugin://";

// Component-wise, so that "/pkg/ab" is not taken to lie inside "/pkg/a".
bool inside(const fs::path& path, const fs::path& root) {
  // Walks both paths in step and answers false as soon as `path` ends or a component differs, so a
  // path equal to `root` counts as inside. Links and ".." are not resolved here, which is why the
  // callers pass canonical paths.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again and the loop ends. `from` must not be empty, since an empty pattern would match
// forever.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Result<fs::path> resolve_plugin_package_root(const boost::json::object& record) {
  const std::string_view source = text_member(record, "source").value_or("");
  const PluginContentSources& sources = plugin_content_sources();
  if (source.starts_with(kCodexScheme)) {
    return sources.codex_plugin_cache_dir(source.substr(kCodexScheme.size()));
  }
  if (source.starts_with(kClaudeScheme)) {
    return sources.claude_plugin_cache_dir(source.substr(kClaudeScheme.size()));
  }
  // An error from the managed package lookup is passed on as it is; only a source that it does not
  // recognise gets the general code below.
  NUVRA_TRY_LET(std::optional<fs::path> folder, resolve_managed_package_url(source));
  if (!folder) return fail("provider_package_unavailable");
  return *folder;
}

Result<fs::path> resolve_plugin_mcp_working_directory(const fs::path& package_root,
                                                      const std::optional<std::string>& cwd) {
  std::error_code ec;
  const fs::path root = fs::canonical(package_root, ec);
  if (ec) return fail("plugin_mcp_working_directory_unavailable");
  const fs::path relative(cwd.value_or("."));
  // Must come before the join, because `root / relative` with an absolute right side drops the
  // root altogether.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return fail("plugin_mcp_working_directory_escape");
  }
  // Resolves links and "..", so the test below judges the real location. The folder must exist for
  // this, so "../nothing" is reported as unavailable and not as an escape.
  const fs::path folder = fs::canonical(root / relative, ec);
  if (ec) return fail("plugin_mcp_working_directory_unavailable");
  if (!inside(folder, root) || !fs::is_directory(folder, ec)) {
    return fail("plugin_mcp_working_directory_escape");
  }
  return folder;
}

Result<PluginMcpDirs> prepare_plugin_mcp_dirs(const fs::path& package_root,
                                              const std::optional<fs::path>& data) {
  std::error_code ec;
  PluginMcpDirs dirs;
  dirs.root = fs::canonical(package_root, ec);
  if (ec) return fail("plugin_mcp_working_directory_unavailable");
  if (!data) return fail("plugin_mcp_data_directory_failed");
  // Runs after the root check, so a missing package leaves no new data folder behind. A folder
  // that already exists is no error.
  fs::create_directories(*data, ec);
  if (ec || !fs::is_directory(*data, ec)) return fail("plugin_mcp_data_directory_failed");
  dirs.data = *data;
  return dirs;
}

std::string expand_plugin_path_placeholders(std::string_view text, const PluginMcpDirs& dirs) {
  std::string out(text);
  const std::string root = dirs.root.string();
  const std::string data = dirs.data.string();
  // The order of the two root names does not matter: "${PLUGIN_ROOT}" does not occur within
  // "${CLAUDE_PLUGIN_ROOT}", as "${" has to stand directly before "PLUGIN".
  replace_all(out, "${CLAUDE_PLUGIN_ROOT}", root);
  replace_all(out, "${PLUGIN_ROOT}", root);
  replace_all(out, "${CLAUDE_PLUGIN_DATA}", data);
  replace_all(out, "${PLUGIN_DATA}", data);
  return out;
}

Result<std::string> resolve_plugin_mcp_command(const PluginMcpDirs& dirs,
                                               std::string_view command) {
  std::string expanded = expand_plugin_path_placeholders(command, dirs);
  if (!expanded.starts_with("./")) return expanded;
  std::error_code ec;
  // "./bin/run" becomes "bin/run" under the root. With ".//etc/x" the rest is absolute and
  // replaces the root in the join, and the containment test then refuses it.
  const fs::path resolved = fs::canonical(dirs.root / expanded.substr(2), ec);
  if (ec) return fail("plugin_mcp_command_unavailable");
  if (!inside(resolved, dirs.root)) return fail("plugin_mcp_command_escape");
  return resolved.string();
}

std::map<std::string, std::string> plugin_mcp_env(const PluginMcpDirs& dirs) {
  return {{"CLAUDE_PLUGIN_DATA", dirs.data.string()},
          {"CLAUDE_PLUGIN_ROOT", dirs.root.string()},
          {"PLUGIN_DATA", dirs.data.string()},
          {"PLUGIN_ROOT", dirs.root.string()}};
}

}  // namespace nuvra::domain::plugins
