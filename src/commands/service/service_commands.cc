// Bodies and handlers of the gateway service commands.
#include "commands/service/service_commands.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "commands/service/gateway_start.h"
#include "commands/service/gateway_tools.h"
#include "invoke/handler_frame.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/package_identity.h"
#include "storage_plane/roots.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/task_scheduler_daemon.h"
#include "utils/blocking.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::service {

namespace {

void audit(std::string_view category, std::string_view message) {
  storage::append_manager_audit_line(category, message);
}

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string text = utf8_lossy(std::string((std::istreambuf_iterator<char>(in)), {}));
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

template <class T>
void answer_text(invoke::Resolver& resolver, const Result<T>& result) {
  if (!result) {
    resolver.reject(result.error().text());
  } else {
    resolver.resolve(to_json_text(*result));
  }
}

// The start command: the refusal, then the status on the blocking pool, then the claim.
void begin_start(invoke::Resolver resolver) {
  if (auto refusal = msix_gateway_refusal()) {
    resolver.reject(*refusal);
    return;
  }
  NUVRA_LOG_INFO(kServiceLogTarget, "[service] start requested");
  audit("service.start.request", "request=start");
  run_blocking(
      "get_service_status", [] { return read_gateway_service_status(); },
      [resolver = std::move(resolver)](Result<ServiceStatus> status) mutable {
        answer_text(resolver, start_service_with_status(status));
      });
}

void start_service_handler(invoke::Invocation&& invocation) {
  begin_start(std::move(invocation.resolver));
}

void stop_service_handler(invoke::Invocation&& invocation) {
  if (auto refusal = msix_gateway_refusal()) {
    invocation.resolver.reject(*refusal);
    return;
  }
  run_blocking(
      "stop_service", [] { return stop_service_job(); },
      [resolver = std::move(invocation.resolver)](Result<std::string> stopped) mutable {
        answer_text(resolver, stopped);
      });
}

void restart_service_handler(invoke::Invocation&& invocation) {
  NUVRA_LOG_INFO(kServiceLogTarget, "[service] restart requested");
  audit("service.restart.request", "request=restart");
  // The stop's outcome, refusal included, does not matter: the start answers.
  if (msix_gateway_refusal()) {
    begin_start(std::move(invocation.resolver));
    return;
  }
  run_blocking(
      "stop_service", [] { return stop_service_job(); },
      [resolver = std::move(invocation.resolver)](Result<std::string>) mutable {
        begin_start(std::move(resolver));
      });
}

}  // namespace

std::optional<std::string> msix_gateway_refusal() {
  if (storage_plane::current_package_family()) return std::string(kMsixGatewayRefusal);
  return std::nullopt;
}

ServiceStatus read_gateway_service_status() {
  ServiceStatus status{.port = tool_launch::openclaw_gateway_port()};
  if (auto pid = find_listening_pid(status.port)) {
    status.running = true;
    status.pid = *pid;
    status.memory_mb = process_memory_mb(*pid);
  } else {
    status.startup = gateway_start_snapshot();
  }
  return status;
}

Result<std::string> start_service_with_status(const Result<ServiceStatus>& status) {
  if (!status) return fail(status.error());
  if (status->running) {
    NUVRA_LOG_INFO(kServiceLogTarget, "[service] already running");
    audit("service.start.skipped", "already_running");
    return fail(std::string(kAlreadyRunning));
  }
  const GatewayStartClaim claim = try_begin_gateway_start();
  if (claim.already_starting) {
    NUVRA_LOG_INFO(kServiceLogTarget, "[service] start skipped: startup already in progress");
    audit("service.start.skipped", "already_starting");
    return std::string(kAlreadyStarting);
  }
  spawn_gateway_start_thread("manual", claim.generation);
  return std::string(kStarting);
}

Result<std::string> start_service() {
  if (auto refusal = msix_gateway_refusal()) return fail(*refusal);
  NUVRA_LOG_INFO(kServiceLogTarget, "[service] start requested");
  audit("service.start.request", "request=start");
  return start_service_with_status(read_gateway_service_status());
}

Result<std::string> stop_service_job() {
  NUVRA_LOG_INFO(kServiceLogTarget, "[service] stop requested");
  audit("service.stop.request", "request=stop");
  const std::uint16_t port = tool_launch::openclaw_gateway_port();
  const bool was_starting = cancel_gateway_start();
  if (gateway_daemon_supported()) {
    const tool_launch::DaemonReport stopped = tool_launch::stop_gateway_daemon();
    if (stopped.supported) {
      audit("service.daemon.stop",
            fmt::format("method={} detail={}", stopped.method, stopped.detail));
    }
  }
  std::vector<std::uint32_t> pids = listening_pids_on_port(port);
  if (pids.empty()) {
    NUVRA_LOG_INFO(kServiceLogTarget, "[service] nothing is listening on port {}", port);
    if (was_starting) {
      audit("service.stop.success", "cancelled_startup");
      return std::string(kStartCancelled);
    }
    audit("service.stop.skipped", "not_running");
    return std::string(kNotRunning);
  }
  NUVRA_LOG_INFO(kServiceLogTarget, "[service] found {} process(es) on port {}: {}", pids.size(),
                 port, pid_list_text(pids));
  for (std::uint32_t pid : pids) kill_process(pid, false);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<std::uint32_t> remaining = listening_pids_on_port(port);
  if (remaining.empty()) {
    NUVRA_LOG_INFO(kServiceLogTarget, "[service] stopped gracefully");
    audit("service.stop.success", "graceful");
    return std::string(kStopped);
  }
  NUVRA_LOG_INFO(kServiceLogTarget, "[service] {} process(es) still remain, forcing stop",
                 remaining.size());
  for (std::uint32_t pid : remaining) kill_process(pid, true);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::uint32_t> left = listening_pids_on_port(port);
  if (left.empty()) {
    NUVRA_LOG_INFO(kServiceLogTarget, "[service] stopped by force");
    audit("service.stop.success", "force");
    return std::string(kStopped);
  }
  audit("service.stop.failed", fmt::format("remaining={}", pid_list_text(left)));
  return fail("无法停止网关，仍有进程占用端口: {}", pid_list_text(left));
}

std::vector<std::string> read_gateway_logs(std::optional<std::uint32_t> lines) {
  const std::size_t count = lines.value_or(100);
  const std::string o = storage_plane::observability_dir().string();
  const std::string s = tool_launch::openclaw_state_dir().string();
  const std::string d = storage_plane::data_dir().string();
  const std::string files[] = {o + "/logs/nuvra-runtime.log",
                               o + "/logs/nuvra-runtime.err.log",
                               o + "/logs/runtime-supervisor.log",
                               o + "/logs/runtime-supervisor.err.log",
                               s + "/logs/gateway.log",
                               s + "/logs/gateway.err.log",
                               o + "/logs/stdout.log",
                               o + "/logs/stderr.log",
                               d + "/logs/nuvra-runtime.log",
                               d + "/logs/nuvra-runtime.err.log",
                               s + "/stderr.log",
                               s + "/stdout.log"};
  std::vector<std::string> collected;
  for (const std::string& file : files) {
    std::vector<std::string> all = file_lines(file);
    const std::size_t from = all.size() > count ? all.size() - count : 0;
    for (std::size_t i = from; i < all.size(); ++i) {
      std::string_view line = trim(all[i]);
      if (!line.empty()) collected.emplace_back(line);
    }
  }
  if (collected.size() > 1) {
    std::stable_sort(collected.begin(), collected.end());
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    if (collected.size() > count) {
      collected.erase(collected.begin(), collected.end() - static_cast<std::ptrdiff_t>(count));
    }
  }
  return collected;
}

Status register_service_commands(invoke::CommandTable& table) {
  NUVRA_TRY(table.add("start_service", invoke::CommandMode::kAsync, start_service_handler));
  NUVRA_TRY(table.add("restart_service", invoke::CommandMode::kAsync, restart_service_handler));
  NUVRA_TRY(table.add("stop_service", invoke::CommandMode::kAsync, stop_service_handler));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_service_status", "get_service_status",
                                         [] { return read_gateway_service_status(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_logs", "get_logs",
      [](std::optional<std::uint32_t> lines) { return read_gateway_logs(lines); },
      invoke::json_arg<std::optional<std::uint32_t>>("lines")));
  NUVRA_TRY(invoke::add_sync_command(table, "verify_workspace_ready",
                                     [] { return verify_workspace_ready(); }));
  return ok();
}

invoke::CommandFamily service_command_family() {
  return invoke::CommandFamily{.name = "service", .register_commands = register_service_commands};
}

}  // namespace nuvra::commands::service
