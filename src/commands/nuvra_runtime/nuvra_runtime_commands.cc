// Handlers of the runtime supervisor commands.
#include "commands/nuvra_runtime/nuvra_runtime_commands.h"

#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "invoke/handler_frame.h"
#include "runtime/nuvra_runtime_supervisor/supervisor.h"

namespace nuvra::commands::nuvra_runtime {

namespace sup = runtime::supervisor;
using invoke::app_arg;
using invoke::json_arg;

Status register_nuvra_runtime_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_runtime_acp_request", "nuvra_runtime_acp_request",
      [](sup::NuvraRuntimeAcpRequestInput input) -> Result<boost::json::value> {
        return sup::nuvra_runtime_acp_request(std::move(input));
      },
      json_arg<sup::NuvraRuntimeAcpRequestInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "nuvra_runtime_acp_respond", "nuvra_runtime_acp_respond",
      [](sup::NuvraRuntimeAcpRespondInput input) { return sup::respond_runtime_acp(input); },
      json_arg<sup::NuvraRuntimeAcpRespondInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "nuvra_runtime_warm_start",
      [](std::optional<std::string> reason, invoke::AppHandle& app) {
        return sup::warm_start(app.shared_handle(), std::move(reason));
      },
      json_arg<std::optional<std::string>>("reason"), app_arg()));
  NUVRA_TRY(invoke::add_sync_command(table, "nuvra_runtime_warm_status",
                                     [] { return sup::runtime_status_snapshot(); }));
  return ok();
}

invoke::CommandFamily nuvra_runtime_command_family() {
  return invoke::CommandFamily{
      .name = "nuvra_runtime",
      .register_commands = register_nuvra_runtime_commands,
      .states = {},
  };
}

}  // namespace nuvra::commands::nuvra_runtime
