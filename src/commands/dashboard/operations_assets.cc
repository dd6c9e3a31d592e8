#include "commands/dashboard/operations_assets.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "commands/config/config_paths.h"
#include "commands/service/gateway_tools.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "tool_launch/openclaw.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::dashboard {
namespace fs = std::filesystem;

std::string operations_asset_health(bool config_file_exists, bool gateway_installed,
                                    bool listening) {
  if (!config_file_exists) return gateway_installed ? "warning" : "error";
  return gateway_installed && listening ? "healthy" : "warning";
}

std::vector<OperationsAsset> discover_operations_assets() {
  OperationsAsset asset;
  asset.root_path = storage_plane::data_dir().string();
  asset.runtime_path = config::gateway_runtime_dir().string();
  asset.config_path = config::runtime_state_dir().string();
  asset.logs_path = storage_plane::observability_dir().string() + "/logs";
  asset.pid = service::find_listening_pid(tool_launch::openclaw_gateway_port());
  asset.running = asset.pid.has_value();
  if (auto version = tool_launch::run_openclaw_with_args({"--version"}, std::chrono::seconds(2))) {
    asset.version = std::string(trim(*version));
  }
  std::error_code ec;
  const bool config_file = fs::exists(config::nuvra_runtime_config_file(), ec);
  asset.health =
      operations_asset_health(config_file, tool_launch::has_bundled_openclaw_cmd(), asset.running);
  asset.last_active_at = format_rfc3339(now());
  return {asset};
}

}  // namespace nuvra::commands::dashboard
