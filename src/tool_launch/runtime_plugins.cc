/*
 * Installs plugins that ship as resource bundles into the runtime's extensions folder and records
 * version, source and time in a lock file. install_resource_runtime_plugin ties the parts
 * together: it reads the bundle's manifest, tidies up after an interrupted run and decides whether
 * the installed copy may stay. If not, it builds the new copy in a staging folder, completes its
 * dependencies and verifies it before swapping it in. The lock is written last, so a record
 * follows a finished folder. Failures travel back as texts for the user, while leftovers that
 * cannot be removed are just logged.
 */
#include "tool_launch/runtime_plugins.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/ranges.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/file_system.h"
#include "storage/atomic_file.h"
#include "storage/folder_copy.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/paths.h"
#include "utils/text.h"
#include "utils/time.h"

#ifndef NUVRA_SOURCE_DIR
// Without a definition from the build, development_runtime_plugins_dir() is relative to the
// current working directory.
#define NUVRA_SOURCE_DIR "."
#endif

namespace nuvra::tool_launch {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kLog = "nuvra::tool_launch::runtime_plugins";

// An error while looking, such as a parent folder that may not be searched, counts as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

fs::path extensions_dir() { return storage::runtime_root() / "runtime" / "extensions"; }

// Where a swapped-out plugin waits to be removed, and where a plugin is put back from when a
// process died between the two renames of the fallback replacement.
fs::path aside_dir(std::string_view id) { return extensions_dir() / (".old-" + std::string(id)); }

// Used for folders that are no longer needed, so a failure is logged and the caller goes on.
void remove_tree_logged(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) NUVRA_LOG_WARN(kLog, "[Plugins] could not remove {}: {}", path.string(), ec.message());
}

// Puts `staging` where `target` is. The old folder is swapped out in one step where the file
// system can; otherwise it is moved aside first and moved back when the second rename fails.
Status replace_plugin_dir(const fs::path& staging, const fs::path& target, std::string_view id) {
  std::error_code ec;
  if (!present(target)) {
    fs::rename(staging, target, ec);
    if (ec) return fail("部署插件目录失败: {}", ec.message());
    return ok();
  }
  // After the exchange the names have traded contents: `staging` now holds the old plugin, and
  // that is what gets removed.
  if (platform::exchange_entries(staging, target)) {
    remove_tree_logged(staging);
    return ok();
  }
  const fs::path aside = aside_dir(id);
  // A stale folder under this name would make the rename below fail, as a directory cannot be
  // renamed over one that is not empty. The error code needs no check here because that rename
  // reports the problem.
  fs::remove_all(aside, ec);
  fs::rename(target, aside, ec);
  if (ec) return fail("删除旧插件目录失败: {}", ec.message());
  fs::rename(staging, target, ec);
  if (ec) {
    // The move back has its own error code so that the message still tells why the deployment
    // failed. If it fails as well, the plugin stays aside and recover_interrupted_install brings
    // it back on the next installation.
    std::error_code back;
    fs::rename(aside, target, back);
    return fail("部署插件目录失败: {}", ec.message());
  }
  remove_tree_logged(aside);
  return ok();
}

// A plugin left only aside by a process that died mid-replacement comes back first; staging
// folders such a process left are removed.
void recover_interrupted_install(const fs::path& target, std::string_view id) {
  const fs::path aside = aside_dir(id);
  std::error_code ec;
  // Restores just when the target is missing. With both present the new copy was already in place,
  // and the one aside is merely the old version awaiting removal.
  if (!present(target) && present(aside)) {
    fs::rename(aside, target, ec);
    if (ec)
      NUVRA_LOG_WARN(kLog, "[Plugins] could not restore {}: {}", target.string(), ec.message());
  }
  const std::string staging_prefix = ".tmp-" + std::string(id) + "-";
  // Collected first and removed after the loop, because whether a directory iterator notices
  // entries deleted during the walk is unspecified.
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // The folder aside is a leftover only while the target exists. If the restore above failed, it
    // is the last copy of the plugin and has to stay.
    if (name.starts_with(staging_prefix) || (name == aside.filename() && present(target))) {
      leftovers.push_back(entry.path());
    }
  }
  for (const fs::path& leftover : leftovers) remove_tree_logged(leftover);
}

}  // namespace

fs::path runtime_plugins_lock_path() {
  return storage_plane::gateway_plugins_lock_file(storage::runtime_root());
}

Result<RuntimePluginLock> read_plugins_lock() {
  const fs::path path = runtime_plugins_lock_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return RuntimePluginLock{};
  auto text = storage::read_file_if_exists(path);
  if (!text) return fail("读取插件锁文件失败: {}", text.error());
  if (!*text) return RuntimePluginLock{};
  // Text that does not parse is an error and not an empty lock, so write_plugin_lockfile stops
  // before it would overwrite the records of other plugins.
  auto lock = from_json_text<RuntimePluginLock>(**text);
  if (!lock) return fail("解析插件锁文件失败: {}", lock.error());
  return lock;
}

Status write_plugins_lock(const RuntimePluginLock& lock) {
  const fs::path path = runtime_plugins_lock_path();
  std::error_code ec;
  // The lock's folder may not exist before the first plugin is recorded.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail("写入插件锁文件失败: {}", ec.message());
  if (Status written = storage::write_file_atomic(path, to_json_text(lock, json::Style::kPretty));
      !written) {
    return fail("写入插件锁文件失败: {}", written.error());
  }
  return ok();
}

// Reads the whole lock, replaces or adds the one record and writes everything back, so the records
// of other plugins are kept. The time is that of this call.
Status write_plugin_lockfile(std::string_view id, std::string_view version,
                             std::string_view source) {
  RuntimePluginLock lock;
  NUVRA_TRY_ASSIGN(lock, read_plugins_lock());
  lock[std::string(id)] =
      InstalledRuntimePluginRecord{std::string(version), std::string(source), now_rfc3339()};
  return write_plugins_lock(lock);
}

// Checks that both files are there, without reading them. When both are missing, package.json is
// the one reported.
Status plugin_package_manifest_check(const fs::path& dir) {
  if (!present(dir / "package.json")) return fail("插件目录缺少 package.json: {}", dir.string());
  if (!present(dir / "openclaw.plugin.json")) {
    return fail("插件目录缺少 openclaw.plugin.json: {}", dir.string());
  }
  return ok();
}

// Takes the strings of an array or the member names of an object, so ["a", 1] and {"a": "1.0"}
// both give "a". A missing key or another kind of value gives an empty list.
std::vector<std::string> json_string_list(const bj::value& package_json, std::string_view key) {
  std::vector<std::string> out;
  const bj::object* object = package_json.if_object();
  const bj::value* member = object ? object->if_contains(key) : nullptr;
  if (member == nullptr) return out;
  if (const bj::array* list = member->if_array()) {
    for (const bj::value& v : *list) {
      if (v.is_string()) out.emplace_back(v.as_string());
    }
  } else if (const bj::object* names = member->if_object()) {
    for (const auto& entry : *names) out.emplace_back(entry.key());
  }
  return out;
}

std::vector<std::string> missing_package_dependencies(const fs::path& dir,
                                                      const bj::value& package_json) {
  // npm accepts both spellings of the key, and a package may use both. The set drops names listed
  // twice and sorts them, which keeps the order in error messages steady.
  std::set<std::string> names;
  for (std::string_view key : {"bundledDependencies", "bundleDependencies"}) {
    for (std::string& name : json_string_list(package_json, key)) names.insert(std::move(name));
  }
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    // A scoped name such as "@scope/pkg" contains a slash and so leads to the nested folder npm
    // uses for it. The version found there is not compared.
    if (!present(dir / "node_modules" / name)) missing.push_back(name);
  }
  return missing;
}

Result<bj::value> read_plugin_package_json(const fs::path& dir) {
  auto text = storage::read_file_if_exists(dir / "package.json");
  // A missing file comes back as a success without text, so it has no error of its own and gets
  // the usual system wording here.
  if (!text || !*text) {
    return fail("读取插件 package.json 失败: {}",
                text ? std::string("No such file or directory") : text.error().text());
  }
  bj::error_code ec;
  bj::value value = bj::parse(**text, ec);
  if (ec) return fail("解析插件 package.json 失败: {}", ec.message());
  return value;
}

Status install_plugin_npm_dependencies(const fs::path& dir, const bj::value& package_json) {
  // npm is not started when nothing is missing, so a bundle that brings its packages along
  // installs without it.
  if (missing_package_dependencies(dir, package_json).empty()) return ok();
  std::error_code ec;
  // The folder's name is part of the cache path, which gives each staging folder a cache of its
  // own.
  const fs::path cache = fs::temp_directory_path(ec) / "nuvra-plugin-npm-cache" / dir.filename();
  fs::create_directories(cache, ec);
  if (ec) return fail("创建插件 npm cache 目录失败({}): {}", cache.string(), ec.message());
  if (auto ran = run_npm_command_in_dir({"install", "--omit=dev", "--cache", cache.string()}, dir);
      !ran) {
    return fail("补齐插件依赖失败({}): {}", dir.string(), ran.error());
  }
  // A successful npm run is no proof that the listed packages are there, so the folders are looked
  // at again.
  std::vector<std::string> still = missing_package_dependencies(dir, package_json);
  if (!still.empty()) return fail("插件目录缺少依赖: {}", fmt::join(still, ", "));
  return ok();
}

// Serves two ends: it decides whether an installed copy may stay, and it is the last gate for a
// staging folder before the swap.
Status verify_plugin_dir(const fs::path& dir) {
  NUVRA_TRY(plugin_package_manifest_check(dir));
  bj::value package_json;
  NUVRA_TRY_ASSIGN(package_json, read_plugin_package_json(dir));
  std::vector<std::string> missing = missing_package_dependencies(dir, package_json);
  if (!missing.empty()) return fail("插件目录缺少依赖: {}", fmt::join(missing, ", "));
  return ok();
}

// An absent or broken package.json and a version that is no string all give nullopt, so callers
// cannot tell these cases apart.
std::optional<std::string> read_package_json_version(const fs::path& dir) {
  auto package_json = read_plugin_package_json(dir);
  if (!package_json || !package_json->is_object()) return std::nullopt;
  const bj::value* version = package_json->as_object().if_contains("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  return std::string(version->as_string());
}

Result<fs::path> ensure_runtime_extensions_dir() {
  const fs::path dir = extensions_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("创建 runtime extensions 目录失败: {}", ec.message());
  return dir;
}

fs::path development_runtime_plugins_dir() {
  return fs::path(NUVRA_SOURCE_DIR) / "resources" / "runtime-plugins";
}

Result<std::pair<fs::path, BundledRuntimePluginManifest>> read_runtime_plugin_manifest(
    const fs::path& runtime_plugins_dir, std::string_view id) {
  const fs::path bundle = runtime_plugins_dir / std::string(id);
  auto text = storage::read_file_if_exists(bundle / "manifest.json");
  if (!text || !*text) {
    return fail("读取插件 manifest 失败: {}",
                text ? std::string("No such file or directory") : text.error().text());
  }
  auto manifest = from_json_text<BundledRuntimePluginManifest>(**text);
  if (!manifest) return fail("解析插件 manifest 失败: {}", manifest.error());
  // The id names the bundle folder, the installed folder and the lock record, so a manifest that
  // claims another one is refused. Blanks around it are tolerated.
  if (trim(manifest->id) != id) {
    return fail("插件 manifest id 不匹配: expected {}, got {}", id, manifest->id);
  }
  return std::pair{bundle, std::move(*manifest)};
}

// Returns -1, 0 or 1. Numbers are compared place by place and a missing place counts as 0: {1, 2}
// equals {1, 2, 0}, and {1, 10} is above {1, 9}.
int compare_plugin_versions(const std::vector<std::uint32_t>& a,
                            const std::vector<std::uint32_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint32_t x = i < a.size() ? a[i] : 0;
    const std::uint32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<RuntimePluginInstallOutcome> install_resource_runtime_plugin(
    const fs::path& runtime_plugins_dir, std::string_view id) {
  std::pair<fs::path, BundledRuntimePluginManifest> bundle;
  NUVRA_TRY_ASSIGN(bundle, read_runtime_plugin_manifest(runtime_plugins_dir, id));
  const auto& [bundle_dir, manifest] = bundle;
  const fs::path source = bundle_dir / manifest.package_dir;
  // The bundle is checked before the extensions folder is touched, so an incomplete one leaves an
  // installed plugin as it was.
  NUVRA_TRY(plugin_package_manifest_check(source));

  fs::path extensions;
  NUVRA_TRY_ASSIGN(extensions, ensure_runtime_extensions_dir());
  const fs::path target = extensions / std::string(id);
  // Has to run before the target is looked at. Otherwise a plugin still waiting aside would count
  // as absent.
  recover_interrupted_install(target, id);
  // A lock that cannot be parsed counts as holding no record here, so even a verified target is
  // not taken as unchanged.
  RuntimePluginLock lock = read_plugins_lock().value_or(RuntimePluginLock{});
  std::optional<InstalledRuntimePluginRecord> record;
  if (auto it = lock.find(std::string(id)); it != lock.end()) record = it->second;

  const bool had_target = present(target);
  bool target_verified = false;
  if (had_target) {
    target_verified = static_cast<bool>(verify_plugin_dir(target));
    // Keeping the installed copy takes both a verified folder and a record. Without the record its
    // version is unknown, and it is replaced.
    if (target_verified && record) {
      if (record->version == manifest.version) return PluginUnchanged{record->version};
      auto installed = parse_version_numbers(record->version);
      auto bundled = parse_version_numbers(manifest.version);
      // A newer copy from another source is kept: recorded 1.10.0 stays when the bundle has 1.9.0.
      // A copy recorded as "bundled" follows the bundle in both directions, even to a lower
      // version, and so does one whose version cannot be read as numbers.
      if (record->source != "bundled" && installed && bundled &&
          compare_plugin_versions(*installed, *bundled) > 0) {
        return PluginUnchanged{record->version};
      }
    }
  }

  // Lies beside the target so that the final rename stays within one file system. The name must
  // match the prefix recover_interrupted_install looks for, since a failure in the steps below
  // leaves the folder behind for the next call to remove.
  const fs::path staging = extensions / fmt::format(".tmp-{}-{}", id, now_epoch_millis());
  std::error_code ec;
  fs::remove_all(staging, ec);
  NUVRA_TRY(storage::copy_dir_recursive(source, staging));
  NUVRA_TRY(plugin_package_manifest_check(staging));
  bj::value package_json;
  NUVRA_TRY_ASSIGN(package_json, read_plugin_package_json(staging));
  NUVRA_TRY(install_plugin_npm_dependencies(staging, package_json));
  // Up to this point the installed plugin is untouched; the swap follows just for a copy that
  // passes the same check as an installed one.
  NUVRA_TRY(verify_plugin_dir(staging));
  NUVRA_TRY(replace_plugin_dir(staging, target, id));
  // Comes after the swap. If the process dies in between, the old record no longer matches the
  // bundle's version, or there is none, and the next call installs again.
  NUVRA_TRY(write_plugin_lockfile(id, manifest.version, manifest.source.value_or("bundled")));
  // A damaged folder counts as repaired whether or not it had a record. With a record but no
  // folder the result is an update that carries the old record.
  if (had_target && !target_verified) return PluginRepaired{manifest.version};
  if (!record) return PluginInstalled{manifest.version};
  return PluginUpdated{*record, manifest.version};
}

}  // namespace nuvra::tool_launch
