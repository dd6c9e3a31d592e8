// The environment check and its detectors. Windows' fixed locations map onto the stand-ins:
// Program Files is the tool launcher's folder, the system drive's root the stand-in root.
#include "domain/toolchain/environment_check.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "domain/diagnostics/diagnostics.h"
#include "domain/openclaw_install/managed_install.h"
#include "platform/known_folders.h"
#include "platform/standin_root.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::toolchain {

namespace fs = std::filesystem;
namespace rp = runtime_payload;
namespace tl = tool_launch;

namespace {

constexpr std::string_view kInstallerTarget = "nuvra::commands::installer";
constexpr std::string_view kLowestTested = "2025.1.0";
constexpr std::string_view kHighestTested = "2026.12.31";

std::string debug_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty(Result<std::string> output) {
  if (!output) return std::nullopt;
  std::string text(trim(*output));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view strip_leading_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

// The first three numbers of a dotted version (a missing patch is 0); fewer than two: none.
std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> version_triple(
    std::string_view token) {
  const std::vector<std::uint32_t> numbers = dotted_numbers(token);
  if (numbers.size() < 2) return std::nullopt;
  return std::tuple{numbers[0], numbers[1], numbers.size() > 2 ? numbers[2] : 0u};
}

bool within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

std::vector<std::uint32_t> dotted_numbers(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t dot = text.find('.', start);
    if (auto n = parse_u32(text.substr(start, dot == text.npos ? text.npos : dot - start))) {
      numbers.push_back(*n);
    }
    if (dot == text.npos) break;
    start = dot + 1;
  }
  return numbers;
}

std::vector<fs::path> node_candidate_paths() {
  const fs::path drive = platform::standin_root();
  std::vector<fs::path> list{
      tl::program_files_dir() / "nodejs" / "node.exe",
      fs::path(tl::program_files_dir().string() + " (x86)") / "nodejs" / "node.exe",
      drive / "nvm4w" / "nodejs" / "node.exe"};
  if (auto profile = platform::known_folders().profile()) {
    const fs::path& p = *profile;
    for (const fs::path& tail :
         {fs::path("AppData/Roaming/nvm/current"), fs::path("AppData/Roaming/fnm/aliases/default"),
          fs::path("AppData/Local/fnm/aliases/default"), fs::path(".fnm/aliases/default"),
          fs::path("AppData/Local/Volta/bin"), fs::path("scoop/apps/nodejs/current"),
          fs::path("scoop/apps/nodejs-lts/current")}) {
      list.push_back(p / tail / "node.exe");
    }
    list.push_back(drive / "ProgramData" / "chocolatey" / "lib" / "nodejs" / "tools" / "node.exe");
  }
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"}) {
    if (auto dir = env_text(var)) list.push_back(fs::path(*dir) / "nodejs" / "node.exe");
  }
  if (auto link = env_text("NVM_SYMLINK")) list.insert(list.begin(), fs::path(*link) / "node.exe");
  if (auto home = env_text("NVM_HOME")) {
    if (auto settings = storage::read_file_if_exists(fs::path(*home) / "settings.txt");
        settings && *settings) {
      for (std::string_view rest = **settings; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with("current:")) continue;
        const std::string_view version = trim(line.substr(8));
        if (version.empty()) continue;
        list.insert(list.begin(), fs::path(*home) / ("v" + std::string(version)) / "node.exe");
      }
    }
  }
  return list;
}

std::optional<std::string> detect_node_version() {
  if (auto bundled = tl::resolve_bundled_runtime_tool("node")) {
    if (auto version = non_empty(tl::run_tool_capture_output(bundled->string(), {"--version"}))) {
      NUVRA_LOG_INFO(kInstallerTarget, "[环境检查] 使用内置 Node Runtime: {}", *version);
      return version;
    }
  }
  if (auto version = non_empty(tl::run_cmd_script("node --version"));
      version && version->starts_with('v')) {
    NUVRA_LOG_INFO(kInstallerTarget, "[环境检查] 通过 PATH 找到 Node.js: {}", *version);
    return version;
  }
  for (const fs::path& candidate : node_candidate_paths()) {
    if (!rp::path_exists(candidate)) continue;
    auto version =
        non_empty(tl::run_cmd_script(fmt::format("\"{}\" --version", candidate.string())));
    if (version && version->starts_with('v')) {
      NUVRA_LOG_INFO(kInstallerTarget, "[环境检查] 在 {} 找到 Node.js: {}", candidate.string(),
                     *version);
      return version;
    }
  }
  return std::nullopt;
}

bool is_supported_node_version(std::optional<std::string_view> version) {
  if (!version) return false;
  const std::string_view text = strip_leading_v(*version);
  const auto major = parse_u32(text.substr(0, text.find('.')));
  return major && *major >= 22;
}

std::optional<std::string> detect_git_version() {
  return non_empty(
      tl::run_tool_capture_output(tl::resolve_executable_or_name("git"), {"--version"}));
}

std::optional<std::string> detect_python_version() {
  for (std::string_view name : {"python3", "python"}) {
    if (auto version = non_empty(
            tl::run_tool_capture_output(tl::resolve_executable_or_name(name), {"--version"}))) {
      return version;
    }
  }
  return std::nullopt;
}

fs::path canonicalize_or_keep(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool is_managed_openclaw_path(bool managed_detected, const std::optional<fs::path>& path) {
  if (managed_detected) return true;
  if (!path) return false;
  const fs::path candidate = canonicalize_or_keep(*path);
  if (candidate == canonicalize_or_keep(rp::bundled_openclaw_cmd())) return true;
  return within(candidate, canonicalize_or_keep(rp::gateway_runtime_dir()));
}

OpenClawCompat check_openclaw_compat(std::optional<std::string_view> version) {
  if (!version || trim(*version).empty()) return {"ok", std::nullopt};
  const std::string_view text = trim(*version);
  std::string_view rest = text;
  if (text.size() >= 8 && (text.starts_with("OpenClaw") || text.starts_with("openclaw"))) {
    rest = text.substr(8);
  }
  std::string_view token = trim(rest);
  if (const std::size_t space = token.find_first_of(" \t\r\n\f\v"); space != token.npos) {
    token = token.substr(0, space);
  }
  if (token.empty()) token = rest;
  token = strip_leading_v(token);
  if (token.empty()) {
    return {"untested", fmt::format("无法解析 OpenClaw 版本: {}", *version)};
  }
  const auto triple = version_triple(token);
  if (!triple) return {"untested", fmt::format("无法解析 OpenClaw 版本: {}", token)};
  if (*triple < *version_triple(kLowestTested)) {
    return {"untested", fmt::format("OpenClaw {} 低于已测试最低版本 {}，可能存在兼容问题", token,
                                    kLowestTested)};
  }
  if (*triple > *version_triple(kHighestTested)) {
    return {"untested", fmt::format("OpenClaw {} 高于已测试最高版本 {}，建议关注是否有异常", token,
                                    kHighestTested)};
  }
  return {"ok", std::nullopt};
}

EnvironmentStatus check_environment() {
  const std::string_view t = kBlockingLogTarget;
  EnvironmentStatus s;
  NUVRA_LOG_INFO(t, "[环境检查] 开始检查系统环境...");
  s.os = std::string(diagnostics::platform_os_name());
  NUVRA_LOG_INFO(t, "[环境检查] 操作系统: {}", s.os);

  NUVRA_LOG_INFO(t, "[环境检查] 检查 Node.js...");
  s.node_version = detect_node_version();
  s.node_installed = s.node_version.has_value();
  s.node_version_ok = is_supported_node_version(s.node_version);
  NUVRA_LOG_INFO(t, "[环境检查] Node.js: installed={}, version={}, version_ok={}", s.node_installed,
                 debug_text(s.node_version), s.node_version_ok);

  s.npm_version = openclaw_install::detect_npm_version();
  s.npm_installed = s.npm_version.has_value();
  NUVRA_LOG_INFO(t, "[环境检查] npm: installed={}, version={}", s.npm_installed,
                 debug_text(s.npm_version));

  s.python_version = detect_python_version();
  s.python_installed = s.python_version.has_value();
  NUVRA_LOG_INFO(t, "[环境检查] Python: installed={}, version={}", s.python_installed,
                 debug_text(s.python_version));

  NUVRA_LOG_INFO(t, "[环境检查] 检查 OpenClaw...");
  const bool managed_detected = tl::has_bundled_openclaw_cmd();
  const std::optional<std::string> system_cmd = tl::resolve_openclaw_cmd();
  s.openclaw_path = tl::resolve_openclaw_command();
  const tl::OpenClawRuntimeSource source = tl::detect_openclaw_runtime_source();
  s.effective_node_path = source.node;
  s.effective_openclaw_path = source.openclaw;
  s.runtime_source = source.source;
  s.openclaw_version = openclaw_install::detect_openclaw_version();
  std::optional<fs::path> openclaw_path;
  if (s.openclaw_path) openclaw_path = fs::path(*s.openclaw_path);
  s.managed_openclaw_installed = is_managed_openclaw_path(managed_detected, openclaw_path);
  s.global_openclaw_detected = system_cmd.has_value();
  s.openclaw_installed = s.managed_openclaw_installed || s.global_openclaw_detected;
  NUVRA_LOG_INFO(t,
                 "[环境检查] OpenClaw: installed={}, managed={}, managed_detected={}, global={}, "
                 "path={}, effective_node={}, effective_openclaw={}, source={}, version={}",
                 s.openclaw_installed, s.managed_openclaw_installed, managed_detected,
                 s.global_openclaw_detected, debug_text(s.openclaw_path),
                 debug_text(s.effective_node_path), debug_text(s.effective_openclaw_path),
                 s.runtime_source, debug_text(s.openclaw_version));

  s.git_version = detect_git_version();
  s.git_installed = s.git_version.has_value();
  NUVRA_LOG_INFO(t, "[环境检查] Git: installed={}, version={}", s.git_installed,
                 debug_text(s.git_version));

  const fs::path runtime_dir = rp::gateway_runtime_dir();
  s.runtime_dir_writable = openclaw_install::is_dir_writable(runtime_dir);
  NUVRA_LOG_INFO(t, "[环境检查] Runtime目录: {}, writable={}", runtime_dir.string(),
                 s.runtime_dir_writable);

  const fs::path config_dir = storage_plane::runtime_state_dir();
  s.config_dir_exists = rp::path_exists(config_dir);
  NUVRA_LOG_INFO(t, "[环境检查] 配置目录: {}, exists={}", config_dir.string(), s.config_dir_exists);

  s.cli_adapters = adapter_detect::wait_adapter_detect_cache(std::chrono::milliseconds(500));
  std::size_t installed = 0;
  for (const auto& adapter : s.cli_adapters) installed += adapter.installed ? 1 : 0;
  NUVRA_LOG_INFO(t, "[环境检查] CLI 适配器: {} 个已安装", installed);

  OpenClawCompat compat = check_openclaw_compat(s.openclaw_version);
  if (compat.compat != "ok") {
    NUVRA_LOG_WARN(t, "[环境检查] OpenClaw 兼容性: {} — {}", compat.compat,
                   compat.message.value_or(""));
  }
  s.openclaw_compat = std::move(compat.compat);
  s.openclaw_compat_msg = std::move(compat.message);

  s.ready = s.node_installed && s.node_version_ok && s.npm_installed && s.runtime_dir_writable;
  NUVRA_LOG_INFO(t, "[环境检查] 环境就绪状态: ready={}", s.ready);
  return s;
}

}  // namespace nuvra::domain::toolchain
