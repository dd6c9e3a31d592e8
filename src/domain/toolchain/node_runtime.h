// The program's own Node.js runtime in <runtime root>/node-runtime: its status, and its
// replacement by a distribution the user brings as a folder or an archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/openclaw_install/install_failure_report.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::toolchain {

struct EmbeddedNodeRuntimeStatus {
  bool installed = false;
  std::string node_path;
  std::string npm_cli_path;
  std::optional<std::string> node_version;
  std::optional<std::string> npm_version;
};
NUVRA_RECORD(EmbeddedNodeRuntimeStatus, "EmbeddedNodeRuntimeStatus",
             field("installed", &T::installed), field("nodePath", &T::node_path),
             field("npmCliPath", &T::npm_cli_path), field("nodeVersion", &T::node_version),
             field("npmVersion", &T::npm_version));

EmbeddedNodeRuntimeStatus embedded_node_runtime_status();
// npm-cli.js run by the runtime's node; none when either is missing or the run fails.
std::optional<std::string> detect_runtime_npm_version();

}  // namespace nuvra::domain::toolchain
