// Channel settings commands.
#include "commands/config/channel_commands.h"

#include "commands/config/channel_plugin_checks.h"

#include <array>
#include <optional>

#include "commands/config/app_config.h"
#include "commands/config/channel_config.h"
#include "commands/config/config_files.h"
#include "commands/config/config_json.h"
#include "commands/config/plugin_config.h"
#include "invoke/handler_frame.h"
#include "storage/manager_audit_log.h"
#include "tool_launch/openclaw.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

constexpr std::string_view kChannelsLogTarget = "nuvra::commands::config::channels";

constexpr std::array<std::string_view, 10> kKnownChannels = {
    "telegram", "discord", "slack",    "feishu", "apple_messages_business",
    "imessage", "qqbot",   "whatsapp", "wechat", "dingtalk"};

// The private test targets each channel keeps in the environment file.
constexpr std::array<std::string_view, 3> kTargetFields = {"userId", "testChatId",
                                                           "testChannelId"};

std::optional<std::string_view> test_target_field(std::string_view channel) {
  if (channel == "telegram") return "userId";
  if (channel == "discord" || channel == "slack") return "testChannelId";
  if (channel == "feishu") return "testChatId";
  return std::nullopt;
}

// Channels that live in the app's own connection store instead of the agent runtime's.
bool app_connection_channel(std::string_view channel) {
  return channel == "telegram" || channel == "apple_messages_business";
}

std::string_view channel_key(std::string_view channel) {
  return channel == "wechat" ? std::string_view("openclaw-weixin") : channel;
}

std::string_view channel_plugin_id(std::string_view channel) {
  if (channel == "wechat") return "openclaw-weixin";
  if (channel == "qqbot") return "openclaw-qqbot";
  return channel;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string env_variable(std::string_view channel, std::string_view field) {
  return "OPENCLAW_" + upper(channel) + "_" + upper(field);
}

// `enabled` true first, then the members of the given config, whose own "enabled" replaces
// the default; the test targets are left out when they go elsewhere. The listing's flag of the
// argument is not stored.
bj::object channel_block(const ChannelConfig& channel, bool keep_targets) {
  bj::object block{{"enabled", true}};
  for (const auto& [key, value] : channel.config) {
    if (!keep_targets && std::find(kTargetFields.begin(), kTargetFields.end(),
                                   std::string_view(key)) != kTargetFields.end()) {
      continue;
    }
    block[key] = value;
  }
  return block;
}

// A clear names the channel key in its log lines, whether or not the plugin was listed.
void remove_plugin(bj::value& document, std::string_view plugin,
                   std::optional<std::string_view> clear_log_key) {
  if (bj::array* allow = array_at(document, {"plugins", "allow"})) {
    remove_texts(*allow, plugin);
    if (clear_log_key) {
      NUVRA_LOG_INFO(kChannelsLogTarget, "[清空渠道配置] 已从 plugins.allow 中删除: {}",
                     *clear_log_key);
    }
  }
  if (bj::object* entries = object_at(document, {"plugins", "entries"})) {
    erase_key(*entries, plugin);
    if (clear_log_key) {
      NUVRA_LOG_INFO(kChannelsLogTarget, "[清空渠道配置] 已从 plugins.entries 中删除: {}",
                     *clear_log_key);
    }
  }
}

void ensure_plugins_shape(bj::object& root) {
  bj::value& plugins = root["plugins"];
  if (!plugins.is_object()) plugins = bj::object();
  bj::object& object = plugins.as_object();
  if (!object["allow"].is_array()) object["allow"] = bj::array();
  if (!object["entries"].is_object()) object["entries"] = bj::object();
}

// Test-target changes queued while the document is built, applied once it is saved.
struct EnvChange {
  std::string key;
  std::optional<std::string> value;  // none: removed
};

// The environment file never fails a command: the document is saved by then.
void apply_env_changes(const std::vector<EnvChange>& changes) {
  const std::filesystem::path path = tool_launch::openclaw_env_file();
  for (const EnvChange& change : changes) {
    Status done = change.value ? set_env_file_value(path, change.key, *change.value)
                               : remove_env_file_entry(path, change.key);
    if (!done) {
      NUVRA_LOG_WARN(kChannelsLogTarget, "[渠道配置] 环境文件未更新: {}: {}", change.key,
                     done.error().text());
    }
  }
}

}  // namespace

Result<std::vector<ChannelConfig>> read_channels_config() {
  NUVRA_LOG_INFO(kChannelsLogTarget, "[渠道配置] 获取渠道配置列表...");
  NUVRA_TRY_LET(bj::value document, load_app_config(false));
  const std::filesystem::path env_file = tool_launch::openclaw_env_file();
  NUVRA_LOG_DEBUG(kChannelsLogTarget, "[渠道配置] 环境文件路径: {}", env_file.string());
  std::vector<ChannelConfig> out;
  for (std::string_view id : kKnownChannels) {
    ChannelConfig channel{std::string(id), std::string(id), false, {}};
    const bj::object* stored = nullptr;
    if (app_connection_channel(id)) stored = object_at(document, {"appConnections", id});
    if (stored == nullptr) stored = object_at(document, {"channels", channel_key(id)});
    // Enabled when anything is stored for it: a channel with nothing lists as off, which is
    // what tells a cleared channel from a saved one.
    if (stored != nullptr) {
      for (const auto& [key, value] : *stored) channel.config[std::string(key)] = value;
      const bj::value* flag = stored->if_contains("enabled");
      channel.enabled = flag == nullptr || !flag->is_bool() || flag->get_bool();
    }
    if (std::optional<std::string_view> field = test_target_field(id)) {
      if (std::optional<std::string> value =
              read_env_file_value(env_file, env_variable(id, *field))) {
        channel.config[std::string(*field)] = *value;
        if (stored == nullptr) channel.enabled = true;
      }
    }
    out.push_back(std::move(channel));
  }
  NUVRA_LOG_INFO(kChannelsLogTarget, "[渠道配置] ✓ 返回 {} 个渠道配置", out.size());
  for (const ChannelConfig& channel : out) {
    NUVRA_LOG_DEBUG(kChannelsLogTarget, "[渠道配置] - {}: enabled={}", channel.id, channel.enabled);
  }
  return out;
}

Result<std::string> write_channel_config(const ChannelConfig& channel) {
  NUVRA_LOG_INFO(kChannelsLogTarget, "[保存渠道配置] 保存渠道配置: {} ({})", channel.id,
                 channel.channel_type);
  // Held across load and save so two saves never drop each other's change.
  NUVRA_TRY_LET(AppConfigLock held, lock_app_config());
  NUVRA_TRY_LET(bj::value document, load_app_config(false));
  bj::object& root = make_object(document);
  std::vector<EnvChange> env;
  std::string message = "channel=" + channel.id + ", type=" + channel.channel_type;
  if (app_connection_channel(channel.id)) {
    NUVRA_LOG_INFO(kChannelsLogTarget, "[保存渠道配置] 写入 {} Nuvra App Connection sidecar...",
                   channel.channel_type);
    child_object(root, "appConnections")[channel.id] = channel_block(channel, true);
    remove_channel_config(document, channel_key(channel.id));
    remove_plugin(document, channel_plugin_id(channel.id), std::nullopt);
    if (channel.id == "telegram") env.push_back({env_variable("telegram", "userId"), {}});
    message += ", storage=appConnections";
  } else {
    ensure_plugins_shape(root);
    child_object(root, "channels")[channel_key(channel.id)] = channel_block(channel, false);
    for (std::string_view field : kTargetFields) {
      const auto found = channel.config.find(std::string(field));
      if (found == channel.config.end()) continue;
      const std::optional<std::string_view> text = text_value(&found->second);
      env.push_back({env_variable(channel.id, field), text && !trim(*text).empty()
                                                          ? std::optional<std::string>(*text)
                                                          : std::nullopt});
    }
    set_plugin_allowed(document, channel_plugin_id(channel.id), true);
    NUVRA_LOG_INFO(kChannelsLogTarget, "[保存渠道配置] 写入配置文件...");
  }
  Status saved = save_app_config(document);
  if (!saved) {
    const std::string cause = saved.error().text();
    storage::append_manager_audit_line("config.channel.save.failed",
                                       "channel=" + channel.id + ", error=" + cause);
    NUVRA_LOG_ERROR(kChannelsLogTarget, "[保存渠道配置] ✗ 保存失败: {}", cause);
    return fail(cause);
  }
  apply_env_changes(env);
  storage::append_manager_audit_line("config.channel.save", message);
  if (app_connection_channel(channel.id)) {
    NUVRA_LOG_INFO(kChannelsLogTarget, "[保存渠道配置] ✓ Telegram App Connection 配置保存成功");
  } else {
    NUVRA_LOG_INFO(kChannelsLogTarget, "[保存渠道配置] ✓ {} 配置保存成功", channel.channel_type);
  }
  return channel.channel_type + " 配置已保存";
}

Result<std::string> remove_channel_config(std::string_view channel_id) {
  const std::string id(channel_id);
  NUVRA_LOG_INFO(kChannelsLogTarget, "[清空渠道配置] 清空渠道配置: {}", id);
  NUVRA_TRY_LET(AppConfigLock held, lock_app_config());
  NUVRA_TRY_LET(bj::value document, load_app_config(false));
  if (app_connection_channel(id)) {
    if (bj::object* store = object_at(document, {"appConnections"})) erase_key(*store, id);
  }
  const bool has_channels = object_at(document, {"channels"}) != nullptr;
  remove_channel_config(document, channel_key(id));
  if (has_channels) {
    NUVRA_LOG_INFO(kChannelsLogTarget, "[清空渠道配置] 已从 channels 中删除: {}", channel_key(id));
  }
  remove_plugin(document, channel_plugin_id(id), channel_key(id));
  std::vector<EnvChange> env;
  for (std::string_view field : kTargetFields) env.push_back({env_variable(id, field), {}});
  Status saved = save_app_config(document);
  if (!saved) {
    const std::string cause = saved.error().text();
    storage::append_manager_audit_line("config.channel.clear.failed",
                                       "channel=" + id + ", error=" + cause);
    NUVRA_LOG_ERROR(kChannelsLogTarget, "[清空渠道配置] ✗ 清空失败: {}", cause);
    return fail(cause);
  }
  apply_env_changes(env);
  storage::append_manager_audit_line("config.channel.clear", "channel=" + id);
  NUVRA_LOG_INFO(kChannelsLogTarget, "[清空渠道配置] ✓ {} 配置已清空", id);
  return id + " 配置已清空";
}

Status register_channel_config_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(register_channel_plugin_check_commands(table));
  NUVRA_TRY(invoke::add_blocking_command(bare, "get_channels_config", "get_channels_config",
                                         [] { return read_channels_config(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      bare, "save_channel_config", "save_channel_config",
      [](ChannelConfig channel) { return write_channel_config(channel); },
      invoke::json_arg<ChannelConfig>("channel")));
  return invoke::add_blocking_command(
      bare, "clear_channel_config", "clear_channel_config",
      [](std::string channel_id) { return remove_channel_config(channel_id); },
      invoke::json_arg<std::string>("channelId"));
}

}  // namespace nuvra::commands::config
