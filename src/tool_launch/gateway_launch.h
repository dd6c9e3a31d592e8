// Starting the OpenClaw gateway: in the background (detached, output to its log files, a short
// liveness check) and as the daemon mode's foreground child. Both run the managed entry script
// with a Node executable, never a system-wide openclaw.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::tool_launch {

// Never passed to a gateway: they would make it think a service manager runs it.
inline constexpr std::array<std::string_view, 11> kServiceVariables = {
    "INVOCATION_ID",           "JOURNAL_STREAM",         "LAUNCH_JOB_LABEL",
    "LAUNCH_JOB_NAME",         "OPENCLAW_LAUNCHD_LABEL", "OPENCLAW_SERVICE_KIND",
    "OPENCLAW_SERVICE_MARKER", "OPENCLAW_SYSTEMD_UNIT",  "OPENCLAW_WINDOWS_TASK_NAME",
    "SYSTEMD_EXEC_PID",        "XPC_SERVICE_NAME"};

// CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP.
inline constexpr std::uint32_t kGatewayCreationFlags = 0x08000200;
// How long a fresh gateway must stay alive, and how often it is asked.
inline constexpr int kGatewayLivenessMs = 400;
inline constexpr int kGatewayLivenessPollMs = 50;

inline constexpr std::string_view kManagedEntryMissing =
    "未找到 Nuvra 内置 OpenClaw 运行时，Gateway 只能使用内置版本启动。请在 Nuvra "
    "中修复或重新安装运行时。";

struct GatewayLaunchSpec {
  std::string node;
  std::filesystem::path entry;
};

struct GatewayDaemonCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path working_dir;
  std::string stdout_log;
  std::string stderr_log;
  std::map<std::string, std::string> env;
};

// The gateway's arguments after the node executable: the entry script, "gateway", "run",
// "--port" P, and "--bind" "loopback". The bind is always given: left to itself the gateway
// picks "auto" when it finds itself in a container, which listens on every interface.
std::vector<std::string> gateway_run_args(const std::filesystem::path& entry, std::uint16_t port);

// "<state dir>/logs" and its two files, joined with forward slashes.
std::string gateway_logs_dir();
std::string gateway_stdout_log();
std::string gateway_stderr_log();

// "exit code: 1", or "exit code: 0xc0000005" for a code with its top bit set.
std::string gateway_exit_text(std::uint32_t code);
// "gateway daemon 退出异常: {}" with the code read as signed 32-bit.
std::string gateway_daemon_exit_error(std::uint32_t code);


Status launch_gateway_process(const GatewayLaunchSpec& spec);
Status start_gateway_background();
Result<GatewayDaemonCommand> build_gateway_daemon_command();
// Runs the command in the foreground with its output appended to the command's two logs, and
// waits for it. Once the gateway listens, its listeners are checked: one beyond loopback stops
// it, and the daemon fails with the gateway_bind_not_loopback text.
Status run_gateway_daemon();
// Asks a running daemon to end its gateway (SIGTERM to it); the daemon then returns as the
// gateway exits. Safe from any thread, not from a signal handler.
void request_gateway_daemon_stop();

}  // namespace nuvra::tool_launch
