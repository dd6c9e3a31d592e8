#include "commands/installer/installer_commands.h"

#include <optional>
#include <string>

#include "desktop_lifecycle/system_proxy.h"
#include "invoke/handler_frame.h"
#include "utils/record.h"

namespace nuvra::commands::installer {

namespace {

struct SystemProxyInfo {
  bool detected = false;
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
};
NUVRA_RECORD(SystemProxyInfo, "SystemProxyInfo", field("detected", &T::detected),
             field("httpProxy", &T::http_proxy), field("httpsProxy", &T::https_proxy));

}  // namespace

Status register_installer_commands(invoke::CommandTable& table) {
  // Never fails: no proxy, or one that cannot be read, is "not detected".
  NUVRA_TRY(invoke::add_blocking_command(
      table, "detect_system_proxy", "installer.detect_system_proxy", [] {
        SystemProxyInfo info;
        if (auto proxy = desktop_lifecycle::read_system_proxy()) {
          info.detected = true;
          info.http_proxy = proxy->http;
          info.https_proxy = proxy->https;
        }
        return info;
      }));
  return ok();
}

invoke::CommandFamily installer_command_family() {
  return invoke::CommandFamily{
      .name = "installer",
      .register_commands = register_installer_commands,
      .states = {},
  };
}

}  // namespace nuvra::commands::installer
