// The messaging channel section of the configuration document: lookups for the channel
// commands, the channel repairs of the load pipeline, the WeChat defaults and the check that
// switches off channels that cannot run before the gateway starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kWechatDefaultBaseUrl = "https://ilinkai.weixin.qq.com";

struct ChannelPlugin {
  std::string_view channel;
  std::string_view plugin;
};
inline constexpr ChannelPlugin kChannelPlugins[] = {{"feishu", "feishu"},
                                                    {"openclaw-weixin", "openclaw-weixin"},
                                                    {"qqbot", "openclaw-qqbot"},
                                                    {"whatsapp", "whatsapp"},
                                                    {"imessage", "imessage"}};

const boost::json::object* app_connection_entry(const boost::json::value& document,
                                                std::string_view id);
bool remove_channel_config(boost::json::value& document, std::string_view channel);
bool channel_enabled_flag(const boost::json::value& document, std::string_view channel);
bool channel_config_exists(const boost::json::value& document, std::string_view channel);
std::optional<std::string_view> channel_alias_of(std::string_view text);

bool rename_legacy_qqbot_channel(boost::json::value& document);
bool open_dm_policy_allow_all(boost::json::value& document);
bool move_telegram_channel_to_app_connections(boost::json::value& document);

bool ensure_wechat_channel_defaults(boost::json::value& document);
Status apply_wechat_channel_defaults();
Status enable_wechat_channel_config();

// The disabled-channel records ("{channel}({reason})") in table order.
Result<std::vector<std::string>> prepare_channels_for_gateway_start();

}  // namespace nuvra::commands::config
