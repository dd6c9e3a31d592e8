// `start_channel_login`: the agent runtime's own sign-in of WeChat or WhatsApp, opened in a new
// terminal window where the user scans the QR code (the plug-in is enabled first).
#pragma once

#include <string>
#include <string_view>

#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::connectors {

// The instruction for the user once the window is open; "不支持 <type> 的登录向导" for any
// other channel type (compared exactly), or the manual command when no window opens.
Result<std::string> start_openclaw_channel_login(std::string_view channel_type);

Status register_channel_login_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
