// The Slack and Telegram settings of the configuration and the channels and chats the user
// configured. The catalog, the connection test and the sends read them the same way.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::catalog {

inline constexpr std::string_view kSlackPublicApi = "https://slack.com/api";
inline constexpr std::string_view kTelegramPublicApi = "https://api.telegram.org";

// The environment override when it is set and not blank, else the published address.
std::string endpoint_setting(const char* variable, std::string_view published);
// The text without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view text);

// The member under "channels" for the first key present, whatever its type.
const boost::json::value* find_channel_entry(const boost::json::value& config,
                                             std::initializer_list<std::string_view> keys);
// An object holding "enabled" true or any other member that is true, a number, text not blank
// or a non-empty array or object.
bool json_object_has_settings(const boost::json::value* value);

struct BotSettings {
  std::string token;
  std::string base_url;
};

// The "channels" entry first (a null one wins and reads as empty), then the app connection,
// then the connector section.
const boost::json::value* find_slack_config(const boost::json::value& config);
// The app connection first, then the "channels" entry, then the connector section.
const boost::json::value* find_telegram_config(const boost::json::value& config);
// The boolean "enabled"; false for anything else.
bool messaging_channel_enabled(const boost::json::value* settings);
// The trimmed "baseUrl" when not blank, else the endpoint setting; no trailing "/".
std::string slack_api_base_url(const boost::json::value* settings);
Result<BotSettings> read_slack_bot_settings(const boost::json::value* settings);
// The base URL keeps a trailing "/": the address builder drops it.
Result<BotSettings> read_telegram_bot_settings(const boost::json::value* settings);

// None for blank, "manual", "default", or anything but ASCII letters, digits, "-" and "_"
// once cut at "?" or "#" and stripped of "#", "<" and ">" at either end.
std::optional<std::string> normalize_slack_channel_id(std::string_view text);

struct SlackChannelEntry {
  std::string id;
  std::string label;
  std::string source;
  friend bool operator==(const SlackChannelEntry&, const SlackChannelEntry&) = default;
};
// Reads a key of the outside agent gateway's environment file; none when it is not there.
using EnvFileValue = std::function<std::optional<std::string>(std::string_view key)>;
std::optional<SlackChannelEntry> slack_channel_entry_from_config(
    const boost::json::value& value, std::optional<std::string_view> key);
// The configured ids in their order (settings keys, the gateway's test channel, allow lists,
// "channels"), each id once.
std::vector<SlackChannelEntry> slack_configured_channels(const boost::json::value* settings,
                                                         const EnvFileValue& env_value);
records::ResourceHandle slack_channel_resource(std::string_view instance_id,
                                               const SlackChannelEntry& entry);

struct TelegramChatEntry {
  std::string chat_id;
  std::string label;
  std::string source;
  friend bool operator==(const TelegramChatEntry&, const TelegramChatEntry&) = default;
};
// The default chat and "chats", ordered by chat id, each id once (the default chat wins).
std::vector<TelegramChatEntry> telegram_configured_chats(const boost::json::value* settings);

}  // namespace nuvra::domain::connectors::catalog
