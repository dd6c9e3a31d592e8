// The OpenClaw runtime plugins that ship in the program's resources: copied into the runtime's
// extensions folder with their npm dependencies completed, and recorded in the runtime plugin
// lock; and the small helpers the settings code shares (the lock, folder checks, versions).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::tool_launch {

struct InstalledRuntimePluginRecord {
  std::string version;
  std::string source;
  std::string installed_at;
  friend bool operator==(const InstalledRuntimePluginRecord&,
                         const InstalledRuntimePluginRecord&) = default;
};
NUVRA_RECORD(InstalledRuntimePluginRecord, "InstalledRuntimePluginRecord",
             field("version", &T::version), field("source", &T::source),
             field("installedAt", &T::installed_at));

using RuntimePluginLock = std::map<std::string, InstalledRuntimePluginRecord>;

struct BundledRuntimePluginManifest {
  std::string id;
  std::string version;
  std::optional<std::string> source;
  std::string package_dir;
  friend bool operator==(const BundledRuntimePluginManifest&,
                         const BundledRuntimePluginManifest&) = default;
};
NUVRA_RECORD(BundledRuntimePluginManifest, "BundledRuntimePluginManifest", field("id", &T::id),
             field("version", &T::version), field("source", &T::source),
             field("packageDir", &T::package_dir));

// <runtime root>/runtime/plugins-lock.json
std::filesystem::path runtime_plugins_lock_path();
// A missing file is an empty lock; "读取插件锁文件失败: ..." / "解析插件锁文件失败: ...".
Result<RuntimePluginLock> read_plugins_lock();
// Two-space JSON through a temporary file renamed over the lock: a writer killed at any moment
// leaves the old lock or the new one. "写入插件锁文件失败: ...".
Status write_plugins_lock(const RuntimePluginLock& lock);
// One record (with the current UTC time) set in the lock.
Status write_plugin_lockfile(std::string_view id, std::string_view version,
                             std::string_view source);

Status plugin_package_manifest_check(const std::filesystem::path& dir);
std::vector<std::string> json_string_list(const boost::json::value& package_json,
                                          std::string_view key);
std::vector<std::string> missing_package_dependencies(const std::filesystem::path& dir,
                                                      const boost::json::value& package_json);
Result<boost::json::value> read_plugin_package_json(const std::filesystem::path& dir);
// Runs "npm install --omit=dev --cache <temp>/nuvra-plugin-npm-cache/<name>" when a listed
// dependency is missing, then checks again.
Status install_plugin_npm_dependencies(const std::filesystem::path& dir,
                                       const boost::json::value& package_json);
// The folder check, package.json readable, no listed dependency missing.
Status verify_plugin_dir(const std::filesystem::path& dir);
std::optional<std::string> read_package_json_version(const std::filesystem::path& dir);
// <runtime root>/runtime/extensions, created.
Result<std::filesystem::path> ensure_runtime_extensions_dir();
// The source tree's resources/runtime-plugins (fixed when the program is built).
std::filesystem::path development_runtime_plugins_dir();
// <folder>/<id>/manifest.json, whose trimmed id must be `id`: the bundle folder and manifest.
Result<std::pair<std::filesystem::path, BundledRuntimePluginManifest>> read_runtime_plugin_manifest(
    const std::filesystem::path& runtime_plugins_dir, std::string_view id);

// -1, 0 or 1 comparing dot-separated numbers, a missing component counting as 0.
int compare_plugin_versions(const std::vector<std::uint32_t>& a,
                            const std::vector<std::uint32_t>& b);

struct PluginInstalled {
  std::string version;
};
struct PluginRepaired {
  std::string version;
};
struct PluginUnchanged {
  std::string version;
};
struct PluginUpdated {
  InstalledRuntimePluginRecord previous;
  std::string version;
};
using RuntimePluginInstallOutcome =
    std::variant<PluginInstalled, PluginRepaired, PluginUnchanged, PluginUpdated>;

// Installs (or repairs, or updates) the bundle's plugin `id`. The old folder is replaced in one
// swap, so a failure or a crash at any moment leaves a plugin folder in place.
Result<RuntimePluginInstallOutcome> install_resource_runtime_plugin(
    const std::filesystem::path& runtime_plugins_dir, std::string_view id);

}  // namespace nuvra::tool_launch
