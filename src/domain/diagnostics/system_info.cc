/*
 * Gathers a summary of the host platform, the OpenClaw runtime and Node, and keeps one copy of it
 * for the whole process. get_system_info answers from that copy while it is fresh; otherwise build
 * runs the probes one after another and the result replaces the copy. The shared Cache is read and
 * written under its mutex, which is not held while the probes run.
 */
#include "domain/diagnostics/system_info.h"

#include <chrono>
#include <mutex>

#include "domain/diagnostics/diagnostics.h"
#include "platform/host_processes.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/openclaw.h"
#include "tool_launch/tool_runners.h"
#include "utils/text.h"

namespace nuvra::domain::diagnostics {
namespace {

constexpr std::chrono::seconds kCacheLife{600};

struct Cache {
  std::mutex mutex;
  std::optional<SystemInfo> info;
  // Taken from the steady clock, so a change of the system's time neither stretches nor cuts the
  // life of the summary.
  std::chrono::steady_clock::time_point built;
};
Cache& cache() {
  static Cache c;
  return c;
}

// Null when the program gives no output to read, which makes node_version go on to its next
// candidate.
std::optional<std::string> version_of(const std::string& program) {
  auto out = tool_launch::run_tool_capture_output(program, {"--version"});
  if (!out) return std::nullopt;
  return std::string(trim(*out));
}

// The program's own Node first, then the one the OpenClaw runtime names, then PATH's.
std::optional<std::string> node_version(const tool_launch::OpenClawRuntimeSource& source) {
  if (auto bundled = tool_launch::resolve_bundled_runtime_tool("node")) {
    if (auto v = version_of(bundled->string())) return v;
  }
  if (source.node) {
    if (auto v = version_of(*source.node)) return v;
  }
  return version_of("node");
}

SystemInfo build() {
  SystemInfo info;
  info.os = std::string(platform_os_name());
  info.arch = std::string(platform_arch_name());
  info.os_version = platform::host_os_version().value_or("unknown");
  const tool_launch::OpenClawRuntimeSource source = tool_launch::detect_openclaw_runtime_source();
  info.openclaw_installed = source.openclaw.has_value();
  info.runtime_path = source.openclaw;
  if (info.openclaw_installed) {
    // Asked only when an entry was found. Without an answer the version stays null, while
    // openclaw_installed stays true.
    if (auto v = tool_launch::run_openclaw_with_args({"--version"}, std::chrono::seconds(2))) {
      info.openclaw_version = std::string(trim(*v));
    }
  }
  info.node_version = node_version(source);
  info.config_dir = tool_launch::openclaw_state_dir().string();
  return info;
}

}  // namespace

SystemInfo get_system_info() {
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (c.info && std::chrono::steady_clock::now() - c.built < kCacheLife) return *c.info;
  }
  // Built outside the lock: the probes take seconds, and two builds at once only do the
  // same work twice.
  SystemInfo info = build();
  std::lock_guard lock(c.mutex);
  c.info = info;
  // Stamped after the build, so the 600 seconds count from the finished summary. Of two builds at
  // once, the one that stores last is kept.
  c.built = std::chrono::steady_clock::now();
  return info;
}

void clear_system_info_cache_for_testing() {
  std::lock_guard lock(cache().mutex);
  cache().info.reset();
}

}  // namespace nuvra::domain::diagnostics
