// Gateway channel configuration.
#include "commands/config/channel_config.h"

#include <algorithm>

#include "commands/config/app_config.h"
#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "commands/config/config_sidecars.h"
#include "commands/config/plugin_config.h"
#include "commands/config/plugin_folders.h"
#include "storage/manager_audit_log.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

bool meaningful(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return false;
    case bj::kind::bool_:
      return value.as_bool();
    case bj::kind::string:
      return !is_blank(value.as_string());
    case bj::kind::array:
      return !value.as_array().empty();
    case bj::kind::object:
      return !value.as_object().empty();
    default:
      return true;
  }
}

std::string join_sorted(std::vector<std::string> records, std::string_view separator) {
  std::sort(records.begin(), records.end());
  std::string out;
  for (const std::string& r : records) {
    if (!out.empty()) out += separator;
    out += r;
  }
  return out;
}

}  // namespace

const bj::object* app_connection_entry(const bj::value& document, std::string_view id) {
  return object_at(document, {"appConnections", id});
}

bool remove_channel_config(bj::value& document, std::string_view channel) {
  bj::object* channels = object_at(document, {"channels"});
  return channels != nullptr && erase_key(*channels, channel);
}

bool channel_enabled_flag(const bj::value& document, std::string_view channel) {
  const bj::value* flag = find_path(document, {"channels", channel, "enabled"});
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

bool channel_config_exists(const bj::value& document, std::string_view channel) {
  return find_path(document, {"channels", channel}) != nullptr;
}

std::optional<std::string_view> channel_alias_of(std::string_view text) {
  if (text == "telegram") return "telegram";
  if (text == "apple_messages_business") return "apple_messages_business";
  return std::nullopt;
}

bool rename_legacy_qqbot_channel(bj::value& document) {
  bj::object* channels = object_at(document, {"channels"});
  if (channels == nullptr) return false;
  auto legacy_it = channels->find("openclaw-qqbot");
  if (legacy_it == channels->end()) return false;
  bj::value legacy = std::move(legacy_it->value());
  channels->erase(legacy_it);
  bj::value* current = channels->if_contains("qqbot");
  if (current == nullptr) {
    (*channels)["qqbot"] = std::move(legacy);
  } else if (current->is_object() && legacy.is_object()) {
    for (auto& [key, value] : legacy.as_object()) {
      if (!current->as_object().contains(key)) current->as_object()[key] = value;
    }
  }
  return true;
}

bool open_dm_policy_allow_all(bj::value& document) {
  bj::object* channels = object_at(document, {"channels"});
  if (channels == nullptr) return false;
  bool changed = false;
  for (auto& [id, block] : *channels) {
    if (!block.is_object()) continue;
    auto policy = text_member(block, "dmPolicy");
    if (!policy || ascii_lowercase(*policy) != "open") continue;
    bj::object& channel = block.as_object();
    bj::value* allow = channel.if_contains("allowFrom");
    if (allow != nullptr && allow->is_array()) {
      bj::array& list = allow->as_array();
      if (std::none_of(list.begin(), list.end(),
                       [](const bj::value& v) { return text_value(&v) == "*"; })) {
        list.emplace_back("*");
        changed = true;
      }
    } else {
      channel["allowFrom"] = bj::array{"*"};
      changed = true;
    }
  }
  return changed;
}

bool move_telegram_channel_to_app_connections(bj::value& document) {
  const bj::object* block = object_at(document, {"channels", "telegram"});
  if (block == nullptr) return false;
  const bj::value* enabled = block->if_contains("enabled");
  if (!(enabled != nullptr && enabled->is_bool() && enabled->as_bool())) {
    bool worth = false;
    for (const auto& [key, value] : *block) {
      if (key != "enabled" && meaningful(value)) worth = true;
    }
    if (!worth) return false;
  }
  std::optional<bj::object> sidecar = read_app_connections_sidecar();
  const bool sidecar_has =
      sidecar && sidecar->contains("telegram") && sidecar->at("telegram").is_object();
  if (!sidecar_has) {
    bj::object copy = *block;
    child_object(document.as_object(), "appConnections")["telegram"] = std::move(copy);
  }
  remove_channel_config(document, "telegram");
  if (bj::array* allow = array_at(document, {"plugins", "allow"})) remove_texts(*allow, "telegram");
  if (bj::object* entries = object_at(document, {"plugins", "entries"})) {
    entries->erase("telegram");
  }
  return true;
}

bool ensure_wechat_channel_defaults(bj::value& document) {
  bool changed = ensure_plugin_load_path(document, gateway_extensions_dir());
  changed |= ensure_plugin_entry(document, "openclaw-weixin", std::nullopt);
  bj::object& root = make_object(document);
  // A null section counts as absent; one of another shape is the user's and is left as it is.
  if (!root.contains("channels") || root["channels"].is_null()) {
    root["channels"] = bj::object();
    changed = true;
  }
  bj::value& channels = root["channels"];
  if (!channels.is_object()) return changed;
  if (!channels.as_object().contains("openclaw-weixin") ||
      channels.as_object()["openclaw-weixin"].is_null()) {
    channels.as_object()["openclaw-weixin"] = bj::object();
    changed = true;
  }
  bj::value& block = channels.as_object()["openclaw-weixin"];
  if (!block.is_object()) return changed;
  bj::object& wechat = block.as_object();
  for (auto [key, value] :
       {std::pair<std::string_view, std::string_view>{"baseUrl", kWechatDefaultBaseUrl},
        {"dmPolicy", "pairing"},
        {"groupPolicy", "allowlist"}}) {
    if (!wechat.contains(key)) {
      wechat[key] = value;
      changed = true;
    }
  }
  return changed;
}

Status apply_wechat_channel_defaults() {
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  if (ensure_wechat_channel_defaults(document)) NUVRA_TRY(save_app_config(document));
  return ok();
}

Status enable_wechat_channel_config() {
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  bool changed = ensure_wechat_channel_defaults(document);
  changed |= ensure_plugin_entry(document, "openclaw-weixin", true);
  if (!channel_enabled_flag(document, "openclaw-weixin")) {
    if (bj::object* block = object_at(document, {"channels", "openclaw-weixin"})) {
      (*block)["enabled"] = true;
      changed = true;
    }
  }
  if (changed) NUVRA_TRY(save_app_config(document));
  return ok();
}

Result<std::vector<std::string>> prepare_channels_for_gateway_start() {
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  std::vector<std::string> records;
  bool changed = false;
  for (const ChannelPlugin& row : kChannelPlugins) {
    const bool available = is_plugin_available(document, row.plugin);
    if (!channel_enabled_flag(document, row.channel)) {
      const bool exists = channel_config_exists(document, row.channel);
      if (exists && !available) {
        remove_channel_config(document, row.channel);
        records.push_back(std::string(row.channel) + "(missing-plugin)");
        set_plugin_allowed(document, row.plugin, false);
        changed = true;
      } else {
        changed |= set_plugin_allowed(document, row.plugin, exists);
      }
      continue;
    }
    std::string_view reason;
    if (!available) {
      reason = "missing-plugin";
    } else if (row.channel == "imessage") {
      reason = "unsupported-platform";
    } else {
      changed |= set_plugin_allowed(document, row.plugin, true);
      continue;
    }
    find_path(document, {"channels", row.channel})->as_object()["enabled"] = false;
    set_plugin_allowed(document, row.plugin, false);
    records.push_back(std::string(row.channel) + "(" + std::string(reason) + ")");
    changed = true;
  }
  const std::string runtime = runtime_extensions_dir().string();
  const std::string gateway = gateway_extensions_dir().string();
  const bj::array* paths = array_at(document, {"plugins", "load", "paths"});
  if (paths != nullptr && std::any_of(paths->begin(), paths->end(), [&](const bj::value& v) {
        return text_value(&v) == runtime || text_value(&v) == gateway;
      })) {
    for (std::string_view id : {"openclaw-weixin", "openclaw-qqbot"}) {
      if (!check_plugin_directory_ready(gateway_extensions_dir() / id) &&
          check_plugin_directory_ready(runtime_extensions_dir() / id)) {
        std::error_code ec;
        std::filesystem::create_directories(gateway_extensions_dir() / id, ec);
        if (!ec) {
          std::filesystem::copy(runtime_extensions_dir() / id, gateway_extensions_dir() / id,
                                std::filesystem::copy_options::recursive |
                                    std::filesystem::copy_options::overwrite_existing,
                                ec);
        }
        if (!ec) changed = true;
      }
    }
    bj::object& plugins = child_object(document.as_object(), "plugins");
    for (std::string_view key : {"allow", "load"}) {
      if (!plugins.contains(key)) {
        plugins[key] = key == "allow" ? bj::value(bj::array()) : bj::value(bj::object());
        changed = true;
      }
    }
    if (!plugins.contains("entries")) {
      plugins["entries"] = bj::object();
      changed = true;
    }
    bj::object& load = child_object(plugins, "load");
    if (!load.contains("paths") || !load["paths"].is_array()) {
      load["paths"] = bj::array();
      changed = true;
    }
    bj::array& list = load["paths"].as_array();
    bj::array rebuilt;
    for (const bj::value& v : list) {
      if (text_value(&v) != runtime) rebuilt.push_back(v);
    }
    if (std::none_of(rebuilt.begin(), rebuilt.end(),
                     [&](const bj::value& v) { return text_value(&v) == gateway; })) {
      rebuilt.emplace_back(gateway);
    }
    if (rebuilt != list) {
      list = std::move(rebuilt);
      changed = true;
    }
    if (plugins["allow"].is_array()) {
      bj::array& allow = plugins["allow"].as_array();
      changed |= remove_texts(allow, "feishu");
      for (std::string_view id : {"openclaw-weixin", "openclaw-qqbot"}) {
        if (is_plugin_available(document, id) &&
            std::none_of(allow.begin(), allow.end(),
                         [&](const bj::value& v) { return text_value(&v) == id; })) {
          allow.emplace_back(id);
          changed = true;
        }
      }
    }
    if (!channel_enabled_flag(document, "feishu")) {
      if (bj::object* entries = object_at(document, {"plugins", "entries"})) {
        changed |= erase_key(*entries, "feishu");
      }
    }
  }
  if (changed) NUVRA_TRY(save_app_config(document));
  if (!records.empty()) {
    storage::append_manager_audit_line("config.channel.startup_disable",
                                       "disabled=" + join_sorted(records, ","));
    NUVRA_LOG_WARN(kConfigLogTarget, "[渠道配置] 启动前已自动跳过不可用渠道: {}",
                   join_sorted(records, ", "));
  }
  return records;
}

}  // namespace nuvra::commands::config
