/*
 * Turns the environment findings, install settings, network ping and embedded Node runtime status
 * into a fixed sequence of eight diagnostic entries. One function gathers the four inputs by
 * running the probes, and the other builds the entries from them, which lets the rules be
 * exercised with made-up findings. No overall verdict is formed here; each entry carries its own
 * result.
 */
#include "domain/toolchain/installer_doctor.h"

#include <fmt/format.h>

#include "runtime_payload/paths.h"
#include "utils/text.h"

namespace nuvra::domain::toolchain {

using diagnostics::DoctorCheck;

namespace {

// Drops the suggestion when the check passed, so callers can hand over their advice without
// testing the result first.
DoctorCheck check(std::string name, bool passed, std::string message,
                  std::optional<std::string> suggestion) {
  return DoctorCheck{.name = std::move(name),
                     .message = std::move(message),
                     .suggestion = passed ? std::nullopt : std::move(suggestion),
                     .passed = passed};
}

}  // namespace

// The tests read the entries by index, so a new check placed in the middle shifts the ones after
// it.
std::vector<DoctorCheck> installer_doctor_checks(const EnvironmentStatus& e,
                                                 const install_settings::InstallSettings& s,
                                                 const InstallNetworkCheck& n,
                                                 const EmbeddedNodeRuntimeStatus& r) {
  std::vector<DoctorCheck> out;
  out.push_back(check("Node.js 可用性", e.node_installed && e.node_version_ok,
                      e.node_version.value_or("未检测到 Node.js"),
                      "安装 Node.js 22+ 或导入内置 Node Runtime"));
  out.push_back(check("npm 可用性", e.npm_installed, e.npm_version.value_or("未检测到 npm"),
                      "优先导入内置 Node Runtime，避免系统环境依赖"));
  out.push_back(check("Python 3 可用性", e.python_installed,
                      e.python_version.value_or("未检测到 Python 3"),
                      "部分 Skills 依赖 Python，建议在 Setup 中补装 Python 3。"));
  // The ping always measures a latency, so the message always carries it.
  out.push_back(check("安装源连通性", n.reachable,
                      fmt::format("{} ({}ms)", n.registry_url, n.latency_ms), n.suggestion));
  out.push_back(check("运行时目录权限", e.runtime_dir_writable,
                      runtime_payload::gateway_runtime_dir().string(),
                      "检查当前用户目录权限，确保可写"));
  out.push_back(check("内置 Node Runtime", r.installed,
                      fmt::format("node: {} | npm: {}", r.node_version.value_or("unknown"),
                                  r.npm_version.value_or("unknown")),
                      "在设置页或安装向导中导入 Runtime 目录/压缩包"));
  const std::string offline(trim(s.offline_package_path.value_or("")));
  if (offline.empty()) {
    out.push_back(check("离线包路径", true, "未配置离线包路径", std::nullopt));
  } else {
    // A non-empty trimmed path means the optional holds a value, so reading it here is valid. The
    // trimmed path is tested, the stored one is shown.
    out.push_back(check("离线包路径", runtime_payload::path_exists(offline),
                        *s.offline_package_path, "离线包路径不存在，请修正路径或清空该配置"));
  }
  // Passing depends on the managed copy alone, while the message shows whatever version was
  // detected, so a failed entry can still carry a version.
  out.push_back(check("OpenClaw 应用内安装", e.managed_openclaw_installed,
                      e.openclaw_version.value_or("未安装"),
                      "点击安装 OpenClaw（应用内）完成初始化"));
  return out;
}

std::vector<DoctorCheck> collect_installer_doctor_checks() {
  const EnvironmentStatus environment = check_environment();
  const install_settings::InstallSettings settings = install_settings::load_install_settings();
  // The ping loads the settings again by itself and applies their proxies to this process; the
  // copy loaded above serves just the offline package check. This call blocks until npm has
  // finished.
  const InstallNetworkCheck network = test_install_network();
  const EmbeddedNodeRuntimeStatus runtime = embedded_node_runtime_status();
  return installer_doctor_checks(environment, settings, network, runtime);
}

}  // namespace nuvra::domain::toolchain
