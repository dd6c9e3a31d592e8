/*
 * Pings the npm registry with the stored install settings and turns that result, together with the
 * environment findings, into a checklist that says whether an installation can start. The ping
 * comes first, because the checklist reads its reachability, latency and error text. The checklist
 * itself runs no tool and changes nothing; apart from its arguments it looks at the disk, to see
 * whether a configured offline package exists. Such a package makes the network check optional, so
 * an unreachable registry then no longer blocks the verdict.
 */
#include "domain/toolchain/install_network.h"

#include <chrono>

#include <fmt/format.h>

#include "domain/openclaw_install/managed_install.h"
#include "runtime_payload/paths.h"
#include "tool_launch/tool_runners.h"
#include "utils/text.h"

namespace nuvra::domain::toolchain {

namespace settings_ns = install_settings;

InstallNetworkCheck test_install_network() {
  const settings_ns::InstallSettings settings = settings_ns::load_install_settings();
  // This has to happen before npm is started, since the child process takes its proxy variables
  // from this process.
  settings_ns::apply_install_proxy_env(settings);
  // A steady clock cannot jump when the system time is adjusted, so the difference below is never
  // negative.
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::string> args = openclaw_install::append_npm_network_args(
      {"ping", "--fetch-retries=0", "--fetch-timeout=8000"}, settings);
  Result<std::string> ping = tool_launch::run_npm_command(args);
  InstallNetworkCheck check;
  // The time covers starting npm as well as the request, so it is larger than the bare network
  // delay. It is taken for failed pings too.
  check.latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  check.registry_url = settings.registry_url;
  check.reachable = ping.has_value();
  if (!ping) {
    check.error = ping.error().text();
    // The mapping reads the error text stored on the line before, so the two assignments must keep
    // this order.
    check.suggestion = openclaw_install::map_npm_install_error(*check.error, settings);
  }
  return check;
}

// The text is lowercased once, so the search strings must be lowercase too.
// SELF_SIGNED_CERT_IN_CHAIN needs its own search string because it does not contain the full word
// "certificate".
bool is_certificate_error(std::string_view text) {
  const std::string lower = ascii_lowercase(text);
  return lower.find("self_signed_cert") != std::string::npos ||
         lower.find("unable to get local issuer certificate") != std::string::npos ||
         lower.find("certificate") != std::string::npos;
}

InstallPreflight build_install_preflight(const EnvironmentStatus& e,
                                         const settings_ns::InstallSettings& s,
                                         const InstallNetworkCheck& n) {
  // A value of blanks alone counts as not configured. The trimmed copy is used for testing the
  // path, while the message further down shows the setting as stored.
  const std::string offline(trim(s.offline_package_path.value_or("")));
  const bool offline_configured = !offline.empty();
  const bool offline_exists = offline_configured && runtime_payload::path_exists(offline);
  // With strict SSL already off, a certificate error is not put down to this policy, since the
  // hint to turn it off would be pointless.
  const bool certificate_case =
      !n.reachable && s.strict_ssl && n.error && is_certificate_error(*n.error);
  const auto hint = [](std::string_view text) { return std::optional<std::string>(text); };

  InstallPreflight p;
  // The entries are filled by position: id, title, passed, required, message, hint, automatic fix.
  // Passed and required are neighbouring bools, so swapping them would still compile. Some hints
  // stay set on passed checks, so a hint alone does not mean a failure.
  p.checks = {
      {"nodejs", "Node.js >= 22", e.node_installed && e.node_version_ok, true,
       e.node_version.value_or("未检测到 Node.js"),
       hint("点击“安装 Node.js”或使用系统包管理器安装 Node.js 22+"), true},
      {"npm", "npm 可用", e.npm_installed, true, e.npm_version.value_or("未检测到 npm"),
       hint("npm 一般随 Node.js 一起安装，请先修复 Node.js。"), true},
      {"python", "Python 3（部分 Skills 依赖）", e.python_installed, false,
       e.python_version.value_or("未检测到 Python 3"),
       hint("建议预装 Python 3，方便使用依赖 Python 的 Skills。"), true},
      {"network", "安装源连通性", n.reachable, !offline_exists,
       fmt::format("{} ({}ms)", n.registry_url, n.latency_ms),
       n.reachable ? std::nullopt
                   : hint("点击“自动切换来源”重试 npmmirror / tencent / tsinghua / npmjs。"),
       true},
      {"ssl_cert", "证书校验策略", !certificate_case, false,
       s.strict_ssl ? "严格 SSL：开启" : "严格 SSL：关闭",
       certificate_case ? hint("检测到证书相关错误，可临时关闭严格 SSL 后重试安装。")
                        : std::nullopt,
       certificate_case},
      {"runtime_write", "运行时目录可写", e.runtime_dir_writable, true,
       runtime_payload::gateway_runtime_dir().string(), hint("点击“修复目录权限”自动修复并重试。"),
       true},
      {"external_acp", "外部 ACP 适配器（可选）", true, false,
       "Nuvra Runtime 已可独立运行；需要兼容执行器时，在 App Connections 中显式连接。",
       std::nullopt, false},
      {"git", "Git 可用（Skills Git 安装）", e.git_installed, false,
       e.git_version.value_or("未检测到 Git"),
       hint("点击“安装 Git”自动安装；国内网络可使用镜像兜底。"), true},
      {"offline_path", "离线包路径有效性", !offline_configured || offline_exists, false,
       offline_configured ? *s.offline_package_path : "未配置离线包路径",
       offline_configured && !offline_exists
           ? hint("离线包路径不存在，可点击“清理离线路径”回退到在线安装。")
           : std::nullopt,
       offline_configured && !offline_exists},
  };
  p.ready = true;
  for (const InstallPreflightCheck& check : p.checks) {
    // With an existing offline package and a failed ping, the network entry has required false and
    // passed false, so it leaves the verdict true.
    if (check.required && !check.passed) p.ready = false;
  }
  return p;
}

}  // namespace nuvra::domain::toolchain
