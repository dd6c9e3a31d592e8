// The gateway service commands: start, restart, stop, status, log tail and the workspace
// check, with the packaged-mode refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/service/gateway_start_state.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::service {

inline constexpr std::string_view kMsixGatewayRefusal =
    "unsupported_in_msix_candidate: shared legacy gateway controls are unavailable; use Nuvra "
    "Runtime";
inline constexpr std::string_view kAlreadyRunning = "Gateway is already running.";
inline constexpr std::string_view kStarting = "网关启动中。";
inline constexpr std::string_view kAlreadyStarting = "网关正在启动中。";
inline constexpr std::string_view kStopped = "网关已停止。";
inline constexpr std::string_view kStartCancelled = "网关启动已取消。";
inline constexpr std::string_view kNotRunning = "网关当前未运行。";

struct ServiceStatus {
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::uint16_t port = 0;
  std::optional<std::uint64_t> uptime_seconds;
  std::optional<double> memory_mb;
  std::optional<double> cpu_percent;
  std::optional<GatewayStartSnapshot> startup;
};
NUVRA_RECORD(ServiceStatus, "ServiceStatus", field("running", &T::running), field("pid", &T::pid),
             field("port", &T::port), field("uptime_seconds", &T::uptime_seconds),
             field("memory_mb", &T::memory_mb), field("cpu_percent", &T::cpu_percent),
             field("startup", &T::startup).omit_if_none())

std::optional<std::string> msix_gateway_refusal();
ServiceStatus read_gateway_service_status();

// start_service after its status check: the refusal, "already running", or a claim.
Result<std::string> start_service_with_status(const Result<ServiceStatus>& status);
// The whole start as one blocking call (the command awaits the status on the blocking pool).
Result<std::string> start_service();
Result<std::string> stop_service_job();
std::vector<std::string> read_gateway_logs(std::optional<std::uint32_t> lines);

Status register_service_commands(invoke::CommandTable& table);
invoke::CommandFamily service_command_family();

}  // namespace nuvra::commands::service
