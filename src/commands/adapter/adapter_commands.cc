/*
 * Registers the adapter detection commands, two retired names and the core tool probe in the
 * command table. The family at the end carries the registering function and declares no states.
 * Registration stops at the first failure and returns it, so the names after that one stay
 * unregistered.
 */
#include "commands/adapter/adapter_commands.h"

#include "adapter_detect/adapter_detect.h"
#include "commands/adapter/core_tools.h"
#include "invoke/handler_frame.h"
#include "utils/logging.h"

namespace nuvra::commands::adapter {

Status register_adapter_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(table, "adapter_detect_list", "adapter_detect_list",
                                         [] { return adapter_detect::get_or_detect_adapters(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "adapter_refresh_detection", "adapter_refresh_detection", [] {
        NUVRA_LOG_INFO("nuvra::commands::adapter", "[Adapter] 刷新 CLI 适配器检测");
        return adapter_detect::refresh_adapter_detect_cache();
      }));
  // Retired: role tasks run in chat now, scheduled tasks through the assistant.
  for (const char* retired : {"adapter_stop", "adapter_chat_abort"}) {
    // The retired names stay in the table so that a caller still using them gets this explanation.
    // The handler takes no arguments, so whatever is sent along is ignored.
    NUVRA_TRY(invoke::add_sync_command(table, retired, []() -> Status {
      return fail("这个命令已停用：角色任务现在在对话里运行，定时任务由助理执行。");
    }));
  }
  // The probe waits for a child process, up to kCoreToolTimeout, hence a blocking command.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "core_tool_execute", "core_tool_execute",
      [](CoreToolCommandInput input) { return execute_core_tool(input); },
      invoke::json_arg<CoreToolCommandInput>("input")));
  return ok();
}

invoke::CommandFamily adapter_command_family() {
  return invoke::CommandFamily{
      .name = "adapter",
      .register_commands = register_adapter_commands,
      .states = {},
  };
}

}  // namespace nuvra::commands::adapter
