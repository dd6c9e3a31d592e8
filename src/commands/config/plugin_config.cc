// Gateway plugin configuration.
#include "commands/config/plugin_config.h"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "commands/config/app_config.h"
#include "commands/config/channel_config.h"
#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "commands/config/config_sidecars.h"
#include "commands/config/plugin_folders.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> path_parts(std::string_view text) {
  std::string slashed(text);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::vector<std::string> parts;
  for (const fs::path& part : fs::path(slashed)) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    parts.push_back(s);
  }
  return parts;
}

bool set_allowed(bj::object& plugins, std::string_view id, bool enabled) {
  bj::value* allow = plugins.if_contains("allow");
  if (allow == nullptr || !allow->is_array()) return false;
  bj::array& list = allow->as_array();
  if (!enabled) return remove_texts(list, id);
  if (array_has_text(list, id)) return false;
  list.emplace_back(id);
  return true;
}

// Creates `plugins` with `allow` and `entries` where missing; the section, or nullptr when
// the document or the section is not an object.
bj::object* ensure_plugins_section(bj::value& document, bool& changed) {
  if (!document.is_object()) return nullptr;
  bj::object& root = document.as_object();
  if (!root.contains("plugins")) {
    root["plugins"] = bj::object{{"allow", bj::array()}, {"entries", bj::object()}};
    changed = true;
  }
  bj::value& section = root["plugins"];
  if (!section.is_object()) return nullptr;
  bj::object& plugins = section.as_object();
  if (!plugins.contains("allow")) {
    plugins["allow"] = bj::array();
    changed = true;
  }
  if (!plugins.contains("entries")) {
    plugins["entries"] = bj::object();
    changed = true;
  }
  return &plugins;
}

bool plugin_folder_ready(const fs::path& folder) {
  return static_cast<bool>(check_plugin_directory_ready(folder));
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) { return path_parts(a) == path_parts(b); }

bool is_plugin_available(const bj::value& document, std::string_view id) {
  if (plugin_folder_ready(gateway_extensions_dir() / id)) return true;
  if (plugin_folder_ready(runtime_extensions_dir() / id)) return true;
  if (auto install = text_value(find_path(document, {"plugins", "installs", id, "installPath"}))) {
    if (std::string_view path = trim(*install); !path.empty() && plugin_folder_ready(path)) {
      return true;
    }
  }
  return plugin_folder_ready(openclaw_package_extensions_dir() / id);
}

bool ensure_plugin_entry(bj::value& document, std::string_view id, std::optional<bool> enabled) {
  bool changed = false;
  bj::object* plugins = ensure_plugins_section(document, changed);
  if (plugins == nullptr) return changed;
  bool target = false;
  if (enabled) {
    target = *enabled;
  } else if (const bj::value* current =
                 find_path(*plugins->if_contains("entries"), {id, "enabled"});
             current != nullptr && current->is_bool()) {
    target = current->as_bool();
  }
  if (bj::value* entries = plugins->if_contains("entries"); entries->is_object()) {
    bj::object& map = entries->as_object();
    bj::value* entry = map.if_contains(id);
    if (entry == nullptr) {
      map[id] = bj::object{{"enabled", target}};
      changed = true;
    } else {
      bj::value* flag = entry->is_object() ? entry->as_object().if_contains("enabled") : nullptr;
      const bool has_bool = flag != nullptr && flag->is_bool();
      if (!enabled) {
        if (entry->is_object() && !has_bool) {
          entry->as_object()["enabled"] = false;
          changed = true;
        } else if (!entry->is_object()) {
          *entry = bj::object{{"enabled", false}};
          changed = true;
        }
      } else if (has_bool) {
        if (flag->as_bool() != *enabled) {
          *flag = *enabled;
          changed = true;
        }
      } else if (*enabled) {
        if (entry->is_object()) {
          entry->as_object()["enabled"] = true;
        } else {
          *entry = bj::object{{"enabled", true}};
        }
        changed = true;
      }
    }
  }
  changed |= set_allowed(*plugins, id, target);
  return changed;
}

bool set_plugin_allowed(bj::value& document, std::string_view id, bool enabled) {
  bool changed = false;
  bj::object* plugins = ensure_plugins_section(document, changed);
  if (plugins == nullptr) return changed;
  changed |= set_allowed(*plugins, id, enabled);
  bj::value* entries = plugins->if_contains("entries");
  if (entries == nullptr || !entries->is_object()) return changed;
  bj::object& map = entries->as_object();
  bj::value* entry = map.if_contains(id);
  if (entry == nullptr) {
    if (enabled) {
      map[id] = bj::object{{"enabled", true}};
      changed = true;
    }
    return changed;
  }
  const bj::value* flag = entry->is_object() ? entry->as_object().if_contains("enabled") : nullptr;
  const bool current = flag == nullptr || !flag->is_bool() || flag->as_bool();
  if (current == enabled) return changed;
  if (entry->is_object()) {
    entry->as_object()["enabled"] = enabled;
  } else {
    *entry = bj::object{{"enabled", enabled}};
  }
  return true;
}

bool ensure_plugin_load_path(bj::value& document, const fs::path& folder) {
  bool changed = false;
  bj::object& root = make_object(document);
  if (!root.contains("plugins")) {
    root["plugins"] = bj::object();
    changed = true;
  }
  bj::value& section = root["plugins"];
  if (!section.is_object()) return changed;
  bj::object& plugins = section.as_object();
  if (!plugins.contains("load")) {
    plugins["load"] = bj::object{{"paths", bj::array()}};
    changed = true;
  }
  bj::value& load = plugins["load"];
  if (!load.is_object()) return changed;
  if (!load.as_object().contains("paths")) {
    load.as_object()["paths"] = bj::array();
    changed = true;
  }
  bj::value& paths = load.as_object()["paths"];
  const std::string text = folder.string();
  if (paths.is_array() && !array_has_text(paths.as_array(), text)) {
    paths.as_array().emplace_back(text);
    changed = true;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  return changed;
}

bool normalize_plugin_load_paths(bj::value& document) {
  bj::array* paths = array_at(document, {"plugins", "load", "paths"});
  if (paths == nullptr) return false;
  const std::string gateway = gateway_extensions_dir().string();
  const std::string package = openclaw_package_extensions_dir().string();
  const std::string runtime = runtime_extensions_dir().string();
  bj::array rebuilt;
  std::set<std::string> taken;
  for (const bj::value& item : *paths) {
    auto text = text_value(&item);
    if (!text) {
      rebuilt.push_back(item);
      continue;
    }
    std::string folder(trim(*text));
    if (folder.empty()) continue;
    if (paths_equal(folder, package) || paths_equal(folder, runtime)) folder = gateway;
    if (!taken.insert(folder).second) continue;
    rebuilt.emplace_back(folder);
  }
  if (rebuilt == *paths) return false;
  *paths = std::move(rebuilt);
  return true;
}

bool remove_unavailable_plugins(bj::value& document) {
  std::error_code ec;
  if (!fs::exists(runtime_extensions_dir(), ec) &&
      !fs::exists(openclaw_package_extensions_dir(), ec)) {
    return false;
  }
  bj::array* allow = array_at(document, {"plugins", "allow"});
  if (allow == nullptr) return false;
  std::set<std::string> gone;
  for (const bj::value& item : *allow) {
    if (auto id = text_value(&item); id && !is_plugin_available(document, *id)) {
      gone.emplace(*id);
    }
  }
  if (gone.empty()) return false;
  bj::object& plugins = find_path(document, {"plugins"})->as_object();
  bool removed = false;
  for (const std::string& id : gone) removed |= remove_texts(plugins["allow"].as_array(), id);
  if (bj::value* entries = plugins.if_contains("entries"); entries && entries->is_object()) {
    for (const std::string& id : gone) removed |= entries->as_object().erase(id) > 0;
  }
  if (bj::value* slots = plugins.if_contains("slots"); slots && slots->is_object()) {
    bj::object& map = slots->as_object();
    for (auto it = map.begin(); it != map.end();) {
      auto value = text_value(&it->value());
      if (value && gone.contains(std::string(*value))) {
        it = map.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  if (!removed) return false;
  std::string ids;
  for (const std::string& id : gone) {
    if (!ids.empty()) ids += ", ";
    ids += id;
  }
  NUVRA_LOG_WARN(kConfigLogTarget, "[配置修复] 已移除不可用插件配置: {}", ids);
  return true;
}

Status create_plugin_load_dirs(const bj::value& document) {
  const bj::array* paths = array_at(document, {"plugins", "load", "paths"});
  if (paths == nullptr) return ok();
  for (const bj::value& item : *paths) {
    auto text = text_value(&item);
    if (!text || is_blank(*text)) continue;
    std::error_code ec;
    fs::create_directories(fs::path(std::string(*text)), ec);
    if (ec) return fail("创建插件加载目录失败({}): {}", *text, ec.message());
  }
  return ok();
}

Status register_gateway_extensions_path() {
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  if (ensure_plugin_load_path(document, gateway_extensions_dir())) {
    NUVRA_TRY(save_app_config(document));
  }
  return ok();
}

Status register_qqbot_plugin_config() {
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  bool changed = ensure_plugin_load_path(document, gateway_extensions_dir());
  changed |= ensure_plugin_entry(document, "openclaw-qqbot", std::nullopt);
  if (changed) NUVRA_TRY(save_app_config(document));
  return ok();
}

}  // namespace nuvra::commands::config
