// Runtime plugin status rows.
#include "tool_launch/runtime_plugin_status.h"

#include <boost/json.hpp>

namespace nuvra::tool_launch {

namespace bj = boost::json;

// Allowance and enabling come from the configuration, installation from the lock or the disk; the
// text is then derived from the three flags.
LocalRuntimePluginStatus local_runtime_plugin_status_row(std::string_view name,
                                                         const bj::value& allow,
                                                         const bj::value& entries,
                                                         const RuntimePluginLock& lock,
                                                         const std::filesystem::path& extensions_dir) {
  LocalRuntimePluginStatus row;
  row.name = std::string(name);
  if (const bj::array* list = allow.if_array()) {
    // Whole strings are compared, case included; other JSON kinds are skipped.
    for (const bj::value& item : *list) {
      if (item.is_string() && item.get_string() == name) row.allowed = true;
    }
  }
  // An allowed plugin counts as enabled until its entry says otherwise.
  row.enabled = row.allowed;
  if (const bj::object* all = entries.if_object()) {
    const bj::value* entry = all->if_contains(name);
    const bj::object* e = entry != nullptr ? entry->if_object() : nullptr;
    const bj::value* enabled = e != nullptr ? e->if_contains("enabled") : nullptr;
    // Just a real boolean overrides: the string "true" leaves the value from the allow list.
    if (enabled != nullptr && enabled->is_bool()) row.enabled = enabled->get_bool();
  }
  // A lock entry is enough without looking at the folder, and is the sole source of version and
  // source.
  const auto locked = lock.find(std::string(name));
  if (locked != lock.end()) {
    row.installed = true;
    row.version = locked->second.version;
    row.source = locked->second.source;
  } else {
    row.installed = static_cast<bool>(plugin_package_manifest_check(extensions_dir / name));
  }
  // Enabled is tested first, so the second branch means allowed but switched off by an explicit
  // false.
  if (row.enabled) {
    row.status_text = row.installed ? "已启用且本地运行时可用" : "已启用，但本地运行时未检测到安装产物";
  } else if (row.allowed) {
    row.status_text = "已加入 allow，但当前未显式启用";
  } else {
    row.status_text =
        row.installed ? "本地运行时已安装，但当前配置未启用" : "存在配置痕迹，但尚未安装到本地运行时";
  }
  return row;
}

}  // namespace nuvra::tool_launch
