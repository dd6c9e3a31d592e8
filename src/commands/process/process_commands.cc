// Handlers of the process, environment and ACP commands.
#include "commands/process/process_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include "commands/config/config_paths.h"
#include "commands/process/acp_launch.h"
#include "commands/process/acp_processes.h"
#include "commands/process/android_emulator.h"
#include "invoke/handler_frame.h"
#include "platform/environment.h"
#include "storage_plane/data_dir.h"
#include "tool_launch/openclaw.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/loopback_port.h"
#include "utils/text.h"

namespace nuvra::commands::process {

namespace {

constexpr std::string_view kProcessLogTarget = "nuvra::commands::process";
constexpr std::string_view kLaunchSpecLabel = "process.resolve_acp_source_launch_spec";

// A TCP connection to 127.0.0.1:port within 500 ms, closed at once.
bool loopback_connects(std::uint16_t port) {
  return loopback_port_accepts(port, std::chrono::milliseconds(500));
}

std::optional<std::string> get_openclaw_version() {
  NUVRA_LOG_INFO(kProcessLogTarget, "[进程检查] 获取 OpenClaw 版本...");
  auto version = tool_launch::run_openclaw_with_args({"--version"}, std::chrono::seconds(2));
  if (!version) {
    NUVRA_LOG_DEBUG(kProcessLogTarget, "[进程检查] 获取版本失败: {}", version.error());
    return std::nullopt;
  }
  std::string trimmed(trim(*version));
  NUVRA_LOG_INFO(kProcessLogTarget, "[进程检查] OpenClaw 版本: {}", trimmed);
  return trimmed;
}

bool check_openclaw_installed() {
  NUVRA_LOG_INFO(kProcessLogTarget, "[进程检查] 检查 OpenClaw 是否已安装...");
  const bool installed = tool_launch::has_bundled_openclaw_cmd();
  NUVRA_LOG_INFO(kProcessLogTarget, "[进程检查] OpenClaw 安装状态: {}",
                 installed ? "已安装" : "未安装");
  return installed;
}

void acp_spawn_handler(invoke::Invocation&& invocation) {
  auto window = invoke::window_arg().read(invocation);
  if (!window) {
    invocation.resolver.reject(window.error().text());
    return;
  }
  auto input = invoke::arg<AcpProcessSpawnInput>(invocation, "input");
  if (!input) {
    invocation.resolver.reject(input.error().text());
    return;
  }
  auto key = check_acp_spawn_id(*window, input->process_id);
  if (!key) {
    invocation.resolver.reject(key.error().text());
    return;
  }
  invoke::AppHandle* app = &invocation.app;
  const std::string source_id(trim(input->source_id));
  run_blocking(
      "process.acp_launch_discovery",
      [source_id] { return build_acp_source_launch_spec(source_id); },
      [resolver = std::move(invocation.resolver), app, key = *key,
       input = std::move(*input)](Result<AcpSourceLaunchSpec> spec) mutable {
        if (!spec) {
          resolver.reject(spec.error().text());
          return;
        }
        invoke::answer(resolver, spawn_acp_process(*app, key, input, *spec));
      });
}

}  // namespace

std::optional<std::string> local_blender_path() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
    const std::optional<std::string> root = platform::env_text(variable);
    if (!root) continue;
    std::error_code ec;
    fs::directory_iterator it(fs::path(*root) / "Blender Foundation", ec);
    if (ec) continue;
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      found.push_back(it->path() / "blender.exe");
    }
    std::sort(found.begin(), found.end(), std::greater<>());
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return std::nullopt;
}

Result<bool> check_port_in_use(std::uint16_t port) {
  NUVRA_LOG_INFO(kProcessLogTarget, "[进程检查] 检查端口 {} 是否被占用...", port);
  if (port == tool_launch::openclaw_gateway_port()) {
    NUVRA_LOG_DEBUG(kProcessLogTarget, "[进程检查] 使用 openclaw health 检查端口 {}...", port);
    const bool in_use =
        static_cast<bool>(tool_launch::run_shell_args({"health", "--timeout", "2000"}));
    NUVRA_LOG_INFO(kProcessLogTarget, "[进程检查] 端口 {} 状态: {}", port,
                   in_use ? "被占用" : "空闲");
    return in_use;
  }
  NUVRA_LOG_DEBUG(kProcessLogTarget, "[进程检查] 使用 TCP 连接检查端口 {}...", port);
  if (loopback_connects(port)) {
    NUVRA_LOG_INFO(kProcessLogTarget, "[进程检查] 端口 {} 被占用", port);
    return true;
  }
  NUVRA_LOG_INFO(kProcessLogTarget, "[进程检查] 端口 {} 空闲", port);
  return false;
}

Status register_process_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(table, "chat_v2_android_emulator_inspect",
                                         "process.android_emulator_inspect",
                                         [] { return inspect_android_emulator(std::nullopt); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_v2_android_emulator_start", "process.android_emulator_start",
      [](ChatV2AndroidEmulatorStartInput input) { return start_android_emulator(input); },
      json_arg<ChatV2AndroidEmulatorStartInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "local_blender_path", "process.local_blender_path",
                                         [] { return local_blender_path(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "check_port_in_use", "process.check_port_in_use",
      [](std::uint16_t port) { return check_port_in_use(port); }, json_arg<std::uint16_t>("port")));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_openclaw_version",
                                         "process.get_openclaw_version",
                                         [] { return get_openclaw_version(); }));
  NUVRA_TRY(invoke::add_sync_command(table, "check_openclaw_installed",
                                     [] { return check_openclaw_installed(); }));
  NUVRA_TRY(invoke::add_sync_command(table, "get_desktop_current_dir", []() -> Result<std::string> {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return fail("获取当前工作目录失败: {}", ec.message());
    return cwd.string();
  }));
  NUVRA_TRY(invoke::add_sync_command(table, "is_portable_mode",
                                     [] { return storage_plane::portable_root().has_value(); }));
  NUVRA_TRY(
      invoke::add_sync_command(table, "get_portable_root", []() -> std::optional<std::string> {
        if (auto root = storage_plane::portable_root()) return root->string();
        return std::nullopt;
      }));
  NUVRA_TRY(invoke::add_sync_command(table, "get_manager_workspace_dir",
                                     [] { return config::workspace_dir().string(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resolve_openclaw_acp_launch_spec", std::string(kLaunchSpecLabel),
      [](invoke::AppHandle&) {
        return launch_spec_for_interface(build_acp_source_launch_spec("openclaw_gateway"));
      },
      invoke::app_arg()));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "resolve_acp_source_launch_spec", std::string(kLaunchSpecLabel),
      [](invoke::AppHandle&, std::string source_id) {
        return launch_spec_for_interface(build_acp_source_launch_spec(source_id));
      },
      invoke::app_arg(), json_arg<std::string>("sourceId")));
  NUVRA_TRY(table.add("acp_process_spawn", invoke::CommandMode::kAsync, acp_spawn_handler));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "acp_process_write", "process.acp_process_write",
      [](std::string window, std::string process_id, std::string data) {
        return write_acp_process(window, process_id, data);
      },
      invoke::window_arg(), json_arg<std::string>("processId"), json_arg<std::string>("data")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "acp_process_kill", "process.acp_process_kill",
      [](std::string window, std::string process_id) {
        return kill_acp_process(window, process_id);
      },
      invoke::window_arg(), json_arg<std::string>("processId")));
  return ok();
}

invoke::CommandFamily process_command_family() {
  return invoke::CommandFamily{.name = "process", .register_commands = register_process_commands};
}

}  // namespace nuvra::commands::process
