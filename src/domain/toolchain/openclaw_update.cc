#include "domain/toolchain/openclaw_update.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "domain/install_settings/install_settings.h"
#include "domain/openclaw_install/managed_install.h"
#include "domain/toolchain/environment_check.h"
#include "runtime_payload/paths.h"
#include "storage/file_lock.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::toolchain {

namespace fs = std::filesystem;
namespace is = install_settings;
using openclaw_install::InstallResult;

namespace {

constexpr std::string_view kInstallerTarget = "nuvra::commands::installer";

std::string debug_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

}  // namespace

OpenClawUpdatePolicy openclaw_update_policy() {
  if (storage_plane::portable_root()) {
    return {true, false,
            "当前运行的是 Nuvra 便携版。内置 OpenClaw 建议跟随新的便携包整包升级，"
            "不在当前目录内原地热更新。"};
  }
  return {false, true, std::nullopt};
}

std::optional<std::string> extract_version_digits(std::string_view text) {
  text = trim(text);
  const std::size_t first = text.find_first_of("0123456789");
  if (first == text.npos) return std::nullopt;
  std::string out;
  for (char c : text.substr(first)) {
    if ((c < '0' || c > '9') && c != '.') break;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> pinned_version_from_spec(std::string_view spec) {
  spec = trim(spec);
  if (spec.empty()) return std::nullopt;
  std::string_view part = spec;
  if (spec.starts_with('@')) {
    const std::size_t slash = spec.find('/');
    if (slash == spec.npos) return std::nullopt;
    part = spec.substr(slash + 1);
  }
  const std::size_t at = part.rfind('@');
  if (at == part.npos) return std::nullopt;
  return extract_version_digits(part.substr(at + 1));
}

std::optional<std::string> package_name_from_spec(std::string_view spec) {
  spec = trim(spec);
  std::string name;
  if (spec.starts_with('@')) {
    const std::size_t slash = spec.find('/');
    if (slash == spec.npos) return std::nullopt;
    const std::string_view rest = spec.substr(slash + 1);
    name = std::string(spec.substr(0, slash + 1)) + std::string(rest.substr(0, rest.rfind('@')));
  } else {
    name = std::string(spec.substr(0, spec.rfind('@')));
  }
  if (name.empty()) return std::nullopt;
  return name;
}

bool is_version_newer(std::string_view current, std::string_view latest) {
  const auto a = extract_version_digits(current);
  const auto b = extract_version_digits(latest);
  if (!a || !b) return false;
  const std::vector<std::uint32_t> x = dotted_numbers(*a);
  const std::vector<std::uint32_t> y = dotted_numbers(*b);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint32_t l = i < x.size() ? x[i] : 0;
    const std::uint32_t r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r;
  }
  return false;
}

std::optional<std::string> resolve_openclaw_target_version() {
  const is::InstallSettings settings = is::load_install_settings();
  if (auto pinned = pinned_version_from_spec(settings.package_name)) {
    NUVRA_LOG_INFO(kInstallerTarget, "[版本检查] 使用固定目标版本: {}", *pinned);
    return pinned;
  }
  is::apply_install_proxy_env(settings);
  const auto name = package_name_from_spec(settings.package_name);
  if (!name) return std::nullopt;
  auto view = tool_launch::run_npm_command(
      openclaw_install::append_npm_network_args({"view", *name, "version"}, settings));
  if (!view) {
    NUVRA_LOG_WARN(kInstallerTarget, "[版本检查] 获取目标版本失败: {}", view.error().text());
    return std::nullopt;
  }
  std::string version(trim(*view));
  if (version.empty()) return std::nullopt;
  return version;
}

OpenClawUpdateCheck check_openclaw_update() {
  const std::string_view t = kBlockingLogTarget;
  NUVRA_LOG_INFO(t, "[版本检查] 开始检查 OpenClaw 更新...");
  const OpenClawUpdatePolicy policy = openclaw_update_policy();
  OpenClawUpdateCheck check{.portable_mode = policy.portable_mode,
                            .update_supported = policy.update_supported,
                            .action_hint = policy.action_hint};
  check.current_version = openclaw_install::detect_openclaw_version();
  NUVRA_LOG_INFO(t, "[版本检查] 当前版本: {}", debug_text(check.current_version));
  if (!check.current_version) {
    NUVRA_LOG_INFO(t, "[版本检查] OpenClaw 未安装");
    check.error = "OpenClaw 未安装";
    return check;
  }
  check.latest_version = resolve_openclaw_target_version();
  NUVRA_LOG_INFO(t, "[版本检查] 目标版本: {}", debug_text(check.latest_version));
  if (!check.latest_version) {
    check.error = "无法获取目标版本信息";
    return check;
  }
  check.update_available = !check.current_version->empty() && !check.latest_version->empty() &&
                           is_version_newer(*check.current_version, *check.latest_version);
  NUVRA_LOG_INFO(t, "[版本检查] 是否有更新: {}", check.update_available);
  return check;
}

InstallResult update_openclaw_managed() {
  const fs::path runtime_dir = runtime_payload::gateway_runtime_dir();
  const is::InstallSettings settings = is::load_install_settings();
  is::apply_install_proxy_env(settings);
  std::error_code ec;
  fs::create_directories(runtime_dir, ec);
  if (ec) return {false, "创建运行时目录失败", ec.message()};
  // The same turn-taking as installs: two npm runs never write one prefix at once.
  auto lock = storage::wait_lock_file(storage::lock_path_beside(runtime_dir));
  if (!lock) return {false, "OpenClaw 更新失败", lock.error().text()};
  const std::string package(trim(settings.package_name));
  auto run = tool_launch::run_npm_command(openclaw_install::append_npm_network_args(
      {"install", "--prefix", runtime_dir.string(), package, "--unsafe-perm"}, settings));
  if (!run) return {false, "OpenClaw 更新失败", run.error().text()};
  const std::string version = openclaw_install::detect_openclaw_version()
                                  .or_else([&] { return pinned_version_from_spec(package); })
                                  .value_or("目标版本");
  return {true, fmt::format("OpenClaw 已更新到 {}（应用内）", version), std::nullopt};
}

InstallResult update_openclaw() {
  const std::string_view t = kBlockingLogTarget;
  NUVRA_LOG_INFO(t, "[更新OpenClaw] 开始更新 OpenClaw...");
  storage::append_manager_audit_line("installer.update_openclaw.request",
                                     "request=update_openclaw");
  const OpenClawUpdatePolicy policy = openclaw_update_policy();
  if (policy.portable_mode || !policy.update_supported) {
    return {false, policy.action_hint.value_or(""), std::nullopt};
  }
  NUVRA_LOG_INFO(t, "[更新OpenClaw] 尝试停止服务...");
  (void)tool_launch::run_shell_args({"gateway", "stop"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (runtime_payload::platform_os_name() == "windows") {
    NUVRA_LOG_INFO(t, "[更新OpenClaw] 使用 Windows 更新方式...");
  } else {
    NUVRA_LOG_INFO(t, "[更新OpenClaw] 使用 Unix 更新方式 (npm)...");
  }
  InstallResult result = update_openclaw_managed();
  if (result.success) {
    NUVRA_LOG_INFO(t, "[更新OpenClaw] ✓ 更新成功");
    storage::append_manager_audit_line("installer.update_openclaw.success", result.message);
  } else {
    NUVRA_LOG_WARN(t, "[更新OpenClaw] ✗ 更新失败: {}", result.message);
    storage::append_manager_audit_line("installer.update_openclaw.failed", result.message);
  }
  return result;
}

}  // namespace nuvra::domain::toolchain
