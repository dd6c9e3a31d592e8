// The messaging channel test command `test_channel`: "telegram" through the built-in adapter,
// other channels through the agent runtime's own status and message send.
#pragma once

#include <string_view>

#include "domain/connectors/service/branches/telegram_channel_check.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

// The agent runtime's test of one of its channels: its status (configured), the channel's test
// target from the runtime's environment file, then one test message; every problem is a failed
// report.
domain::connectors::service::branches::ChannelTestReport run_openclaw_channel_test(
    std::string_view type);

// "telegram" runs the built-in test, every other type (other letter cases included) the agent
// runtime's; the error is a Telegram configuration that cannot be loaded.
Result<domain::connectors::service::branches::ChannelTestReport> test_messaging_channel(
    std::string_view channel_type);

Status register_channel_test_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
