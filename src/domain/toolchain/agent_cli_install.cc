#include "domain/toolchain/agent_cli_install.h"

#include <system_error>

#include <fmt/format.h>

#include "adapter_detect/adapter_detect.h"
#include "domain/install_settings/install_settings.h"
#include "domain/openclaw_install/managed_install.h"
#include "domain/toolchain/region_profile.h"
#include "runtime_payload/paths.h"
#include "storage/file_lock.h"
#include "storage/manager_audit_log.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::toolchain {

namespace fs = std::filesystem;
namespace oi = openclaw_install;
using oi::InstallResult;

namespace {

constexpr std::string_view kInstallerTarget = "nuvra::commands::installer";

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> agent_npm_packages(std::string_view agent_id) {
  const std::string id = ascii_lowercase(trim(agent_id));
  if (id == "pi" || id == "pi_local" || id == "pi-coding-agent") {
    return std::vector<std::string>{"@earendil-works/pi-coding-agent"};
  }
  if (id == "codex" || id == "codex_local") {
    return std::vector<std::string>{"@openai/codex", "@agentclientprotocol/codex-acp@1.10.0"};
  }
  if (id == "claude" || id == "claude-code" || id == "claude_local") {
    return std::vector<std::string>{"@anthropic-ai/claude-code"};
  }
  if (id == "gemini" || id == "gemini_local") {
    return std::vector<std::string>{"@google/gemini-cli"};
  }
  return std::nullopt;
}

InstallResult install_local_agent_packages(std::string_view agent_id, std::string_view package_spec,
                                           const std::vector<std::string>& packages) {
  const fs::path runtime_dir = runtime_payload::gateway_runtime_dir();
  if (!oi::detect_npm_version()) {
    return {false, fmt::format("{} 安装失败：未检测到 npm", agent_id),
            "请先安装或修复 Node.js / npm 后重试"};
  }
  std::error_code ec;
  fs::create_directories(runtime_dir, ec);
  if (ec) return {false, "创建运行时目录失败", ec.message()};
  if (!oi::is_dir_writable(runtime_dir)) {
    return {false, "本地 Agent 安装失败：运行时目录不可写", runtime_dir.string()};
  }
  // One npm run in the runtime folder at a time, installs of OpenClaw included.
  auto lock = storage::wait_lock_file(storage::lock_path_beside(runtime_dir));
  if (!lock) {
    return {false, "本地 Agent 安装失败：运行时目录不可写", lock.error().text()};
  }
  const install_settings::InstallSettings settings = install_settings::load_install_settings();
  const std::string names = joined(packages, " + ");
  std::string last_error;
  for (const install_settings::InstallSettings& candidate : oi::registry_candidates(settings)) {
    std::vector<std::string> args{"install", "--prefix", runtime_dir.string()};
    args.insert(args.end(), packages.begin(), packages.end());
    for (const char* flag : {"--unsafe-perm", "--no-audit", "--no-fund"}) args.emplace_back(flag);
    args = oi::append_npm_network_args(std::move(args), candidate);
    NUVRA_LOG_INFO(kInstallerTarget, "[安装本地Agent] 尝试安装 agent={} package={} registry={}",
                   agent_id, package_spec, candidate.registry_url);
    auto run = tool_launch::run_npm_command(args);
    if (!run) {
      std::string mapped = oi::map_npm_install_error(run.error().text(), candidate);
      mapped = replace_all(std::move(mapped), "openclaw 包", names + " 包");
      last_error = replace_all(std::move(mapped), "OpenClaw", names);
      continue;
    }
    bool found = false;
    for (const auto& adapter : adapter_detect::refresh_adapter_detect_cache()) {
      const auto listed = agent_npm_packages(adapter.adapter_type);
      if (adapter.installed && listed && listed->front() == packages.front()) {
        found = true;
        break;
      }
    }
    if (found) {
      std::string message = fmt::format("{} 安装成功（Nuvra runtime）", agent_id);
      storage::append_manager_audit_line("installer.install_local_agent_cli.success", message);
      return {true, std::move(message), std::nullopt};
    }
    std::string message = fmt::format("{} 安装完成，等待下一次检测确认", agent_id);
    storage::append_manager_audit_line("installer.install_local_agent_cli.success", message);
    return {true, std::move(message), *run};
  }
  storage::append_manager_audit_line("installer.install_local_agent_cli.failed",
                                     fmt::format("{}: {}", names, last_error));
  return {false, fmt::format("{} 安装失败", agent_id), last_error};
}

Result<InstallResult> install_local_agent_cli(std::string_view agent_id,
                                              std::string_view package_spec) {
  const auto packages = agent_npm_packages(agent_id);
  if (!packages) return fail("不支持的本地 Agent: {}", agent_id);
  if (trim(package_spec) != packages->front()) {
    return InstallResult{
        false, "本地 Agent 安装被拒绝",
        fmt::format("agent={} 只能安装 {}，收到 {}", agent_id, packages->front(), package_spec)};
  }
  storage::append_manager_audit_line(
      "installer.install_local_agent_cli.request",
      fmt::format("agent_id={}, packages={}", agent_id, joined(*packages, ",")));
  if (auto region = configure_install_settings_from_region(); !region) {
    NUVRA_LOG_WARN(kInstallerTarget, "[安装本地Agent] 地域安装策略自动识别失败: {}",
                   region.error().text());
  }
  return install_local_agent_packages(agent_id, package_spec, *packages);
}

}  // namespace nuvra::domain::toolchain
