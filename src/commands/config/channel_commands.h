// The messaging channel settings as the settings screen edits them: the ten known channels'
// configuration read, saved and cleared, with their private test targets kept in the agent
// runtime's environment file rather than in the configuration document.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::invoke {
class CommandTable;
}

namespace nuvra::commands::config {

struct ChannelConfig {
  std::string id;
  std::string channel_type;
  bool enabled = false;
  // The channel's settings by name; an argument whose settings are no object is refused.
  std::map<std::string, boost::json::value> config;
};
NUVRA_RECORD(ChannelConfig, "ChannelConfig", field("id", &T::id),
             field("channel_type", &T::channel_type), field("enabled", &T::enabled),
             field("config", &T::config))

// The ten channels in their fixed order; the stored settings and the environment file's test
// targets folded into each.
Result<std::vector<ChannelConfig>> read_channels_config();
// "<type> 配置已保存"; the cause otherwise (also in the manager audit log).
Result<std::string> write_channel_config(const ChannelConfig& channel);
// "<id> 配置已清空"; the cause otherwise.
Result<std::string> remove_channel_config(std::string_view channel_id);

Status register_channel_config_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::config
