// The background gateway launch with its liveness check, and the daemon mode's command.
#include "tool_launch/gateway_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage_plane/data_dir.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/gateway_listeners.h"
#include "tool_launch/gateway_runtime_patches.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::tool_launch {

namespace fs = std::filesystem;
namespace rp = runtime_payload;

namespace {

// One target for every record of the shell helpers, the one a log filter names to see them.
constexpr std::string_view kShellLogTarget = "nuvra::utils::shell";

std::string status_text(const platform::ExitStatus& status) {
  if (!status.code) return "terminated by a signal";
  return gateway_exit_text(static_cast<std::uint32_t>(*status.code));
}

// Opens a log for appending; -1 leaves the stream inherited.
int open_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void remove_service_variables(platform::SpawnRequest& request) {
  for (std::string_view name : kServiceVariables) request.env[std::string(name)] = std::nullopt;
}

std::atomic<bool> g_daemon_stop_requested{false};

using Clock = std::chrono::steady_clock;

// The daemon's gateway after its start: what its listeners say, once it listens.
struct ListenerProbe {
  bool listening = false;
  std::vector<std::string> beyond_loopback;
};

ListenerProbe probe_gateway_listeners(std::uint16_t port, int pid) {
  auto run = run_tool_output("netstat", {"-ano"});
  if (!run || !run->status.success()) return {};
  const std::string output = utf8_lossy(run->out);
  ListenerProbe probe;
  for (const NetstatListener& listener : parse_netstat_listeners(output)) {
    probe.listening = probe.listening || listener.port == port;
  }
  if (!probe.listening) return probe;
  std::set<std::uint32_t> pids{static_cast<std::uint32_t>(pid)};
  for (int below : platform::process_descendants(pid)) {
    pids.insert(static_cast<std::uint32_t>(below));
  }
  probe.beyond_loopback = non_loopback_listeners(output, port, pids);
  return probe;
}

// SIGTERM, up to 2 s for the gateway to go, then its whole process group.
void stop_daemon_gateway(platform::ChildProcess& child) {
  (void)platform::terminate_process_gracefully(static_cast<std::uint32_t>(child.pid()));
  const Clock::time_point until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    auto ended = child.try_wait();
    if (!ended || *ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)child.kill();
  (void)child.wait();
}

// A gateway that cannot be patched still starts: it only lacks the desktop's additions.
void patch_before_launch() {
  if (auto patched = apply_gateway_runtime_patches(); !patched) {
    NUVRA_LOG_WARN(kShellLogTarget, "[Shell] runtime patch before gateway launch skipped: {}",
                   patched.error());
  } else {
    NUVRA_LOG_DEBUG(kShellLogTarget,
                    "[Shell] runtime patch before gateway launch scanned={} patched={} "
                    "already_patched={}",
                    patched->scanned, patched->patched, patched->already_patched);
  }
}

}  // namespace

std::vector<std::string> gateway_run_args(const fs::path& entry, std::uint16_t port) {
  return {entry.string(), "gateway", "run", "--port", std::to_string(port), "--bind", "loopback"};
}

std::string gateway_logs_dir() { return openclaw_state_dir().string() + "/logs"; }
std::string gateway_stdout_log() { return gateway_logs_dir() + "/gateway.log"; }
std::string gateway_stderr_log() { return gateway_logs_dir() + "/gateway.err.log"; }

std::string gateway_exit_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::string gateway_daemon_exit_error(std::uint32_t code) {
  return fmt::format("gateway daemon 退出异常: {}", static_cast<std::int32_t>(code));
}

Status launch_gateway_process(const GatewayLaunchSpec& spec) {
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 使用内置 Node 启动 OpenClaw gateway: node={}, entry={}",
                 spec.node, spec.entry.string());
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 加载用户环境变量...");
  const std::map<std::string, std::string> file_env = load_openclaw_env_file();
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 已加载 {} 个环境变量", file_env.size());
  for (const auto& [name, value] : file_env) {
    NUVRA_LOG_DEBUG(kShellLogTarget, "[Shell] - 环境变量: {}", name);
  }
  const std::string path = get_shell_extended_path();
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 扩展 PATH: {}", path);
  const std::uint16_t port = openclaw_gateway_port();
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 使用内置 Node 启动 gateway");

  pin_gateway_log_file();
  platform::SpawnRequest request{.program = spec.node,
                                 .args = gateway_run_args(spec.entry, port),
                                 .capture_output = false,
                                 .inherit_output = true,
                                 .creation_flags = kGatewayCreationFlags};
  for (const auto& [name, value] : file_env) request.env[name] = value;
  request.env["PATH"] = path;
  request.env["OPENCLAW_GATEWAY_TOKEN"] = ensure_gateway_token();
  apply_gateway_child_env(request);
  remove_service_variables(request);
  request.env["OPENCLAW_NO_RESPAWN"] = "1";
  request.env["NUVRA_EMBEDDED_GATEWAY"] = "1";
  // The direct process stands in for the gateway's daemon, which outlives the program.
  request.outlives_starter = true;

  std::error_code ec;
  fs::create_directories(gateway_logs_dir(), ec);
  const std::string out_log = gateway_stdout_log();
  const std::string err_log = gateway_stderr_log();
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 日志输出到: {} / {}", out_log, err_log);
  request.stdout_fd = open_log(out_log);
  request.stderr_fd = open_log(err_log);

  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 启动 gateway 进程...");
  auto child = platform::spawn_process(request);
  if (request.stdout_fd >= 0) ::close(request.stdout_fd);
  if (request.stderr_fd >= 0) ::close(request.stderr_fd);
  if (!child) {
    NUVRA_LOG_WARN(kShellLogTarget, "[Shell] ✗ Gateway 启动失败: {}", child.error());
    return fail("启动失败: {}", child.error().text());
  }
  const int pid = (*child)->pid();
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] Gateway 进程已启动, PID: {}", pid);

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto ended = (*child)->try_wait();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    if (!ended) {
      NUVRA_LOG_WARN(kShellLogTarget, "[Shell] Gateway 进程状态检查失败: {}", ended.error());
      return ok();
    }
    if (*ended) {
      const std::string exit = status_text(**ended);
      NUVRA_LOG_WARN(kShellLogTarget, "[Shell] ✗ Gateway 进程在 {}ms 内退出 (PID={}, exit={})",
                     elapsed, pid, exit);
      return fail("Gateway 进程启动后立即退出 (exit={}), 可能是 Node 运行时内存分配失败", exit);
    }
    if (elapsed >= kGatewayLivenessMs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kGatewayLivenessPollMs));
  }
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] ✓ Gateway 进程存活检查通过 (PID={})", pid);
  // The handle goes; the gateway lives on and is reaped when it ends.
  return ok();
}

Status start_gateway_background() {
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 后台启动 openclaw gateway...");
  auto entry = bundled_openclaw_entry_exists();
  if (!entry) {
    if (rp::path_exists(rp::runtime_payload_install_file())) {
      NUVRA_LOG_WARN(kShellLogTarget,
                     "[Shell] gateway runtime marker exists but managed openclaw entry is missing "
                     "— refusing system openclaw fallback");
    } else {
      NUVRA_LOG_WARN(kShellLogTarget,
                     "[Shell] managed openclaw entry missing — gateway launch refuses system "
                     "openclaw fallback");
    }
    return fail(std::string(kManagedEntryMissing));
  }
  const fs::path node = rp::bundled_node_executable();
  if (!rp::path_exists(node)) {
    return fail("检测到 Nuvra 内置 OpenClaw，但缺少内置 Node Runtime: {}", node.string());
  }
  patch_before_launch();
  Status launched = launch_gateway_process({node.string(), *entry});
  if (launched) return launched;
  NUVRA_LOG_WARN(kShellLogTarget,
                 "[Shell] 内置 Node 启动 gateway 失败 ({}), 尝试使用系统 Node 运行内置 openclaw",
                 launched.error());
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] 找到系统 Node: {}", "node.exe");
  return launch_gateway_process({"node.exe", *entry});
}

Result<GatewayDaemonCommand> build_gateway_daemon_command() {
  const fs::path node = rp::bundled_node_executable();
  if (!rp::path_exists(node)) return fail("缺少内置 Node Runtime: {}", node.string());
  auto entry = bundled_openclaw_entry_exists();
  if (!entry) return fail("缺少 Nuvra 内置 OpenClaw 入口");
  patch_before_launch();
  const std::uint16_t port_number = openclaw_gateway_port();
  const std::string port = std::to_string(port_number);
  const std::string state = openclaw_state_dir().string();
  const fs::path data = storage_plane::data_dir();
  GatewayDaemonCommand command{.program = node.string(),
                               .args = gateway_run_args(*entry, port_number),
                               .working_dir = data,
                               .stdout_log = gateway_stdout_log(),
                               .stderr_log = gateway_stderr_log(),
                               .env = load_openclaw_env_file()};
  auto& env = command.env;
  env["PATH"] = get_shell_extended_path();
  env["OPENCLAW_GATEWAY_TOKEN"] = ensure_gateway_token();
  env["OPENCLAW_GATEWAY_PORT"] = port;
  env["OPENCLAW_CONFIG_DIR"] = state;
  env["OPENCLAW_STATE_DIR"] = state;
  env["CLAWDBOT_STATE_DIR"] = state;
  env["NUVRA_DATA_DIR"] = data.string();
  env["TESSAROLY_MANAGER_DIR"] = data.string();
  env["TMPDIR"] = gateway_temp_dir().string();
  env["OPENCLAW_NO_RESPAWN"] = "1";
  env["NUVRA_EMBEDDED_GATEWAY"] = "1";
  for (std::string_view name : kServiceVariables) env.erase(std::string(name));

  std::error_code ec;
  fs::create_directories(gateway_logs_dir(), ec);
  if (ec) return fail("创建 gateway 日志目录失败({}): {}", gateway_logs_dir(), ec.message());
  fs::create_directories(data, ec);
  if (ec) return fail("创建 Nuvra 数据目录失败({}): {}", data.string(), ec.message());
  fs::create_directories(gateway_temp_dir(), ec);
  pin_gateway_log_file();
  return command;
}

Status run_gateway_daemon() {
  NUVRA_TRY_LET(GatewayDaemonCommand command, build_gateway_daemon_command());
  NUVRA_LOG_INFO(kShellLogTarget, "[Shell] gateway daemon 入口已接管: program={}, args={}",
                 command.program, joined_args(command.args));
  // A task scheduler gives the daemon no console: the gateway's output goes to the logs the
  // command names, as the background gateway's does.
  platform::SpawnRequest request{.program = command.program,
                                 .args = command.args,
                                 .cwd = command.working_dir,
                                 .capture_output = false,
                                 .inherit_output = true};
  for (const auto& [name, value] : command.env) request.env[name] = value;
  // The daemon's own service variables stay away from the gateway as well.
  remove_service_variables(request);
  // A stop asked for before the gateway started (while the daemon configured it) is answered
  // by not starting it.
  if (g_daemon_stop_requested.exchange(false)) {
    NUVRA_LOG_INFO(kShellLogTarget, "[Shell] gateway daemon stopped before its gateway started");
    return ok();
  }
  request.stdout_fd = open_log(command.stdout_log);
  request.stderr_fd = open_log(command.stderr_log);
  auto child = platform::spawn_process(request);
  if (request.stdout_fd >= 0) ::close(request.stdout_fd);
  if (request.stderr_fd >= 0) ::close(request.stderr_fd);
  if (!child) return fail("启动 gateway daemon 失败: {}", child.error().text());
  // A stop asked for is answered once the gateway is gone, however the wait ends.
  struct ConsumeStop {
    ~ConsumeStop() { g_daemon_stop_requested.store(false); }
  } consume_stop;

  const std::uint16_t port = openclaw_gateway_port();
  bool checked = false;
  int clean_probes = 0;
  constexpr int kCleanProbesNeeded = 3;
  bool stop_sent = false;
  Clock::time_point stop_deadline = Clock::time_point::max();
  Clock::time_point next_probe = Clock::now();
  platform::ExitStatus status;
  for (;;) {
    auto ended = (*child)->try_wait();
    if (!ended) return fail("启动 gateway daemon 失败: {}", ended.error().text());
    if (*ended) {
      status = **ended;
      break;
    }
    if (!stop_sent && g_daemon_stop_requested.load()) {
      NUVRA_LOG_INFO(kShellLogTarget, "[Shell] gateway daemon stopping its gateway (PID={})",
                     (*child)->pid());
      (void)platform::terminate_process_gracefully(static_cast<std::uint32_t>((*child)->pid()));
      stop_sent = true;
      stop_deadline = Clock::now() + std::chrono::seconds(10);
    }
    // A gateway that ignores the stop must not keep the daemon from ending.
    if (stop_sent && Clock::now() >= stop_deadline) {
      NUVRA_LOG_WARN(kShellLogTarget, "[Shell] gateway did not stop in time; killing it (PID={})",
                     (*child)->pid());
      (void)(*child)->kill();
      stop_deadline = Clock::time_point::max();
    }
    if (!checked && !stop_sent && Clock::now() >= next_probe) {
      const ListenerProbe probe = probe_gateway_listeners(port, (*child)->pid());
      next_probe = Clock::now() + std::chrono::milliseconds(200);
      if (probe.listening) {
        // One reading of the listener table can miss a socket the gateway is opening or an
        // owner the process scan has not reached yet; the verdict waits for three alike.
        checked = ++clean_probes >= kCleanProbesNeeded || !probe.beyond_loopback.empty();
        if (!probe.beyond_loopback.empty()) {
          const std::string error = gateway_bind_not_loopback_error(probe.beyond_loopback);
          NUVRA_LOG_WARN(kShellLogTarget, "[Shell] {}", error);
          stop_daemon_gateway(**child);
          return fail(error);
        }
        if (checked) {
          NUVRA_LOG_INFO(kShellLogTarget,
                         "[Shell] gateway daemon listens on loopback only (PID={}, port={})",
                         (*child)->pid(), port);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (status.success()) return ok();
  if (!status.code) return fail("gateway daemon 退出异常: terminated by a signal");
  return fail(gateway_daemon_exit_error(static_cast<std::uint32_t>(*status.code)));
}

void request_gateway_daemon_stop() { g_daemon_stop_requested.store(true); }

}  // namespace nuvra::tool_launch
