// The operations page's one local asset, the local manager: the data directory, the agent
// gateway runtime with its configuration, logs and listening port, inspected afresh on every
// call (nothing is stored).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::dashboard {

struct OperationsAsset {
  std::string id = "manager-local";
  std::string name = "Local Nuvra";
  std::string root_path;
  std::optional<std::string> runtime_path, config_path, logs_path, version;
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::string health;  // "healthy", "warning" or "error"
  std::optional<std::string> last_active_at;
};
NUVRA_RECORD(OperationsAsset, "OperationsAsset", field("id", &T::id), field("name", &T::name),
             field("rootPath", &T::root_path), field("runtimePath", &T::runtime_path),
             field("configPath", &T::config_path), field("logsPath", &T::logs_path),
             field("version", &T::version), field("running", &T::running), field("pid", &T::pid),
             field("health", &T::health), field("lastActiveAt", &T::last_active_at))

struct OperationsAssetCheck {
  std::string key;
  std::string label;
  bool passed = false;
  std::string detail;
};
NUVRA_RECORD(OperationsAssetCheck, "OperationsAssetCheck", field("key", &T::key),
             field("label", &T::label), field("passed", &T::passed), field("detail", &T::detail))

struct OperationsAssetDetail {
  OperationsAsset asset;
  std::vector<OperationsAssetCheck> checks;
};
NUVRA_RECORD(OperationsAssetDetail, "OperationsAssetDetail", field("asset", &T::asset),
             field("checks", &T::checks))

// The health of the local manager from what stands on disk and whether the port listens.
std::string operations_asset_health(bool config_file_exists, bool gateway_installed,
                                    bool listening);

// One asset; discovery never fails, every failed probe only changes its fields.
std::vector<OperationsAsset> discover_operations_assets();

// The asset with its five checks (runtime, configuration folder and file, logs, the gateway
// port answering on 127.0.0.1 within 300 ms); "asset not found: <id>" for another id.
Result<OperationsAssetDetail> get_operations_asset_detail(std::string_view asset_id);

}  // namespace nuvra::commands::dashboard
