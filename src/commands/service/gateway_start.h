// The gateway start task: one start request runs on a thread of its own through the fixed
// phases (runtime, configuration, plugins, channels, auth, warm-up, patch, launch, port wait)
// with timing records, cancellation between phases and at most two attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::service {

// The texts of a missing managed gateway under each distribution profile.
inline constexpr std::string_view kManagedRuntimeUnavailable =
    "Orlenca 未包含内置 OpenClaw 运行时；请使用 Nuvra Runtime 本地入口，或安装商业版 runtime "
    "payload 后再启动 OpenClaw Gateway。";
inline constexpr std::string_view kManagedRuntimeMissingFatal =
    "未找到 Nuvra 内置 OpenClaw 运行时，请检查内置 runtime 是否完整。";
inline constexpr std::string_view kHydrationWaitTimeout =
    "首次运行环境仍在准备中，请稍候重试（等待了 120 秒）";

struct GatewayStartOutcome {
  enum class Kind { kSuccess, kCancelled, kUnavailable, kFailed, kFatal };
  Kind kind = Kind::kFailed;
  std::uint32_t pid = 0;
  std::string message;
};

// True when the process is neither packaged nor portable.
bool gateway_daemon_supported();

// The configuration steps of every start, before its launch: the default settings, the
// workspace folders, the built-in channel plugins, unavailable channels, the auth projection
// and the warm-up. The hooks report phases and timings and ask for cancellation between steps;
// each may be left empty. Answers the outcome that ends the start (fatal or cancelled), if any.
struct GatewayConfigureSteps {
  std::function<bool()> cancelled;
  std::function<void(std::string_view phase)> phase;
  std::function<void(std::string_view step, std::chrono::steady_clock::time_point since,
                     std::optional<std::string> note)>
      timing;
};
std::optional<GatewayStartOutcome> configure_gateway_runtime(bool cold,
                                                             const GatewayConfigureSteps& steps,
                                                             bool& scaffold_changed);

// The desktop's --nuvra-managed-gateway-daemon mode: the configuration a start prepares, then
// the foreground gateway (tool_launch::run_gateway_daemon).
Status run_managed_gateway_daemon();

GatewayStartOutcome start_gateway_with_retries(std::uint64_t generation);
void run_gateway_start_task(std::string source, std::uint64_t generation);
// Runs run_gateway_start_task as blocking work of the shared runtime; returns at once. Refused
// because the runtime is stopping (or thrown), the claimed start fails with the runtime's text.
void spawn_gateway_start_thread(std::string source, std::uint64_t generation);

// Starts still running (tests wait on it).
std::size_t running_gateway_start_threads();
// Tests: replaces the port wait's 45 / 90 second limits (nullopt restores them).
void set_gateway_port_timeout_for_testing(std::optional<std::uint64_t> seconds);

}  // namespace nuvra::commands::service
