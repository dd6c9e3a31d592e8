// Local manager target status.
#include "commands/diagnostics/manager_target_status.h"

#include <system_error>

#include "commands/service/gateway_tools.h"
#include "runtime_payload/paths.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "tool_launch/openclaw.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::diagnostics {

namespace fs = std::filesystem;

// The configuration caps the result at both ends: with it the state is at least Installed, without
// it never Running. For example, (true, false, true) gives Installed, because a listener without
// the managed command may belong to something else.
std::uint8_t manager_target_state(bool config_present, bool managed_openclaw, bool listening) {
  if (config_present) {
    return managed_openclaw && listening ? kManagerTargetRunning : kManagerTargetInstalled;
  }
  return managed_openclaw ? kManagerTargetInstalled : kManagerTargetNotSetUp;
}

std::vector<ManagerTargetStatus> local_manager_target_status() {
  ManagerTargetStatus status;
  status.data_dir = utf8_lossy(storage_plane::data_dir().string());
  status.runtime_dir = utf8_lossy(runtime_payload::gateway_runtime_dir().string());
  status.state_dir = utf8_lossy(storage_plane::runtime_state_dir().string());
  // Joined as text, so the separator is a forward slash here whatever the platform prefers.
  status.logs_dir = utf8_lossy(storage_plane::observability_dir().string()) + "/logs";
  status.pid = service::find_listening_pid(tool_launch::openclaw_gateway_port());
  if (Result<std::string> version = tool_launch::run_shell_args({"--version"})) {
    status.version = std::string(trim(*version));
  }
  const bool managed = tool_launch::has_bundled_openclaw_cmd();
  std::error_code ec;
  // The left operand runs first and fills ec, so a lookup error counts as no configuration instead
  // of throwing.
  const bool config_present =
      fs::exists(fs::status(tool_launch::gateway_token_file(), ec)) && !ec;
  // Derived from pid, so the two fields cannot disagree.
  status.listening = status.pid.has_value();
  status.state = manager_target_state(config_present, managed, status.listening);
  // Stamped after the lookups, so the time is not earlier than what it describes.
  status.checked_at = format_rfc3339(now());
  return {std::move(status)};
}

}  // namespace nuvra::commands::diagnostics
