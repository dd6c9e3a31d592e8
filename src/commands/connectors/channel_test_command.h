// The messaging channel test command `test_channel`: Telegram through the built-in adapter,
// other channels through the outside agent runtime's own test.
#pragma once

#include <string_view>

#include "domain/connectors/service/branches/telegram_channel_check.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

// Telegram in any letter case runs the built-in test; the error is a configuration that cannot
// be loaded, or a channel this build has no test for.
Result<domain::connectors::service::branches::ChannelTestReport> test_messaging_channel(
    std::string_view channel_type);

Status register_channel_test_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
