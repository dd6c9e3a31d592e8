#include "domain/toolchain/node_runtime.h"

#include "runtime_payload/paths.h"
#include "tool_launch/tool_runners.h"
#include "utils/text.h"

namespace nuvra::domain::toolchain {

namespace fs = std::filesystem;
namespace rp = runtime_payload;

namespace {

std::optional<std::string> version_of(const fs::path& node, std::vector<std::string> args) {
  auto out = tool_launch::run_tool_capture_output(node.string(), args);
  if (!out) return std::nullopt;
  return std::string(trim(*out));
}

}  // namespace

std::optional<std::string> detect_runtime_npm_version() {
  const fs::path node = rp::bundled_node_executable();
  const fs::path npm = rp::bundled_npm_cli();
  if (!rp::path_exists(node) || !rp::path_exists(npm)) return std::nullopt;
  return version_of(node, {npm.string(), "--version"});
}

EmbeddedNodeRuntimeStatus embedded_node_runtime_status() {
  EmbeddedNodeRuntimeStatus status;
  const fs::path node = rp::bundled_node_executable();
  const fs::path npm = rp::bundled_npm_cli();
  status.node_path = node.string();
  status.npm_cli_path = npm.string();
  if (rp::path_exists(node)) status.node_version = version_of(node, {"--version"});
  if (rp::path_exists(node) && rp::path_exists(npm)) {
    status.npm_version = detect_runtime_npm_version();
    status.installed = true;
  }
  return status;
}

}  // namespace nuvra::domain::toolchain
