/*
 * Inspects the local installation and reports it as a single asset. Discovery gathers paths, the
 * listening process, the version and the configuration file's presence, then folds the last with
 * the gateway's state into a health word. The detail lookup runs discovery again and adds pass or
 * fail checks built from the asset's paths and a fresh port probe.
 */
#include "commands/dashboard/operations_assets.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "commands/config/config_paths.h"
#include "commands/service/gateway_tools.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/roots.h"
#include "tool_launch/openclaw.h"
#include "utils/loopback_port.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::dashboard {
namespace fs = std::filesystem;

// Without a configuration file the port is ignored: an installed gateway gives "warning", none
// gives "error". With the file, "healthy" needs both other flags, so a listening port without an
// installed gateway is still "warning".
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
  // If the command fails, version stays empty and discovery carries on.
  if (auto version = tool_launch::run_openclaw_with_args({"--version"}, std::chrono::seconds(2))) {
    asset.version = std::string(trim(*version));
  }
  // The error_code overload keeps exists from throwing; a path that cannot be examined reads as
  // missing and lowers the health.
  std::error_code ec;
  const bool config_file = fs::exists(config::nuvra_runtime_config_file(), ec);
  asset.health =
      operations_asset_health(config_file, tool_launch::has_bundled_openclaw_cmd(), asset.running);
  // This is the time of the inspection, set whether or not a process was found.
  asset.last_active_at = format_rfc3339(now());
  return {asset};
}

Result<OperationsAssetDetail> get_operations_asset_detail(std::string_view asset_id) {
  std::vector<OperationsAsset> assets = discover_operations_assets();
  for (OperationsAsset& asset : assets) {
    if (asset.id != asset_id) continue;
    // "Exists" is what the file system answers of the path; nothing is opened.
    const auto exists = [](const std::optional<std::string>& path) {
      std::error_code ec;
      return path && !path->empty() && fs::exists(*path, ec);
    };
    const std::string config_file = config::nuvra_runtime_config_file().string();
    const std::uint16_t port = tool_launch::openclaw_gateway_port();
    OperationsAssetDetail detail;
    // The checks copy their paths out of asset, so they must be built before it is moved into the
    // detail below. The port check probes for itself instead of reusing asset.running, so the two
    // can differ if the gateway starts or stops in between.
    detail.checks = {
        {"runtime_dir", "Runtime directory", exists(asset.runtime_path),
         asset.runtime_path.value_or("")},
        {"config_dir", "Config directory", exists(asset.config_path),
         asset.config_path.value_or("")},
        {"config_file", "Config file", exists(config_file), config_file},
        {"logs_dir", "Logs directory", exists(asset.logs_path), asset.logs_path.value_or("")},
        {"gateway_port", "Gateway port",
         loopback_port_accepts(port, std::chrono::milliseconds(300)), std::to_string(port)},
    };
    detail.asset = std::move(asset);
    return detail;
  }
  return fail("asset not found: " + std::string(asset_id));
}

}  // namespace nuvra::commands::dashboard
