// Diagnostics of the installation: components, the capability scan and the adapter seams.
#include "domain/diagnostics/diagnostics.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include "domain/diagnostics/ollama_tags.h"
#include "platform/host_processes.h"
#include "tool_launch/extended_path.h"
#include "utils/http_client/http_client.h"

namespace nuvra::domain::diagnostics {
namespace {

std::atomic<int> g_ollama_port{11434};

std::optional<std::uint64_t> meminfo_total_kib() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "MemTotal:") return value;
    in.ignore(256, '\n');
  }
  return std::nullopt;
}

// A GET of the tags endpoint: the server must answer HTTP, not merely accept a connection.
LocalCapability probe_ollama(std::uint16_t port) {
  namespace http = utils::http_client;
  LocalCapability c{"local.ollama", "Ollama", "", CapabilityState::kUnavailable, {}};
  http::HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/api/tags", port);
  request.timeout = std::chrono::milliseconds(800);
  // The list is small; a larger body is not a tags answer.
  const http::HttpReply reply = http::fetch(request, 1 << 20);
  if (reply.failure || reply.status == 0) {
    c.detail = "Ollama endpoint is not reachable";
    c.state = CapabilityState::kNotFound;
    return c;
  }
  if (reply.status < 200 || reply.status > 299) {
    c.detail = fmt::format("Ollama endpoint returned HTTP {}", reply.status);
    c.state = CapabilityState::kAttention;
    return c;
  }
  const std::size_t models = reply.body_truncated ? 0 : ollama_model_names(reply.body).size();
  c.detail = fmt::format("Ollama endpoint is reachable on 127.0.0.1:{}", port);
  c.evidence.push_back(fmt::format("model_count={}", models));
  c.state = CapabilityState::kAvailable;
  return c;
}

}  // namespace

std::string_view platform_os_name() { return "windows"; }
std::string_view platform_arch_name() { return "x86_64"; }

std::string_view component_state_text(ComponentState state) {
  switch (state) {
    case ComponentState::kReal:
      return "real";
    case ComponentState::kStub:
      return "stub";
    case ComponentState::kMissing:
      break;
  }
  return "missing";
}

std::vector<VideoRuntimeComponent> list_video_runtime_components() {
  return {
      {"nuvra.video.render-sidecar-export", "Nuvra Render Sidecar", "render-sidecar",
       ComponentState::kMissing},
      {"nuvra.video.remote-resolver", "Nuvra Remote Video Resolver", "remote-resolver",
       ComponentState::kMissing},
      {"nuvra.video.scene-compat-preview", "External Scene Preview", "scene-preview",
       ComponentState::kMissing},
  };
}

void set_ollama_probe_port_for_testing(std::optional<unsigned short> port) {
  g_ollama_port = port ? *port : 11434;
}

LocalCapabilityScan detect_local_model_servers() {
  LocalCapabilityScan scan;
  const unsigned cpus = std::thread::hardware_concurrency();
  scan.hardware.push_back({"hardware.cpu", "CPU",
                           cpus > 0 ? fmt::format("{} logical processors", cpus)
                                    : std::string("Processor count is unavailable"),
                           cpus > 0 ? CapabilityState::kAvailable : CapabilityState::kUnavailable});
  const auto mem = meminfo_total_kib();
  scan.hardware.push_back(
      {"hardware.memory", "Memory",
       mem ? fmt::format("{:.1f} GB", static_cast<double>(*mem) / (1024.0 * 1024.0))
           : std::string("Memory size is unavailable"),
       mem ? CapabilityState::kAvailable : CapabilityState::kUnavailable});
  const bool node = tool_launch::resolve_bundled_runtime_tool("node").has_value();
  const bool python = tool_launch::resolve_bundled_runtime_tool("python3").has_value();
  scan.runtime_payload.push_back(
      {"runtime.payload", "Runtime payload",
       node || python ? fmt::format("managed tools: node {}, python {}", node ? "yes" : "no",
                                    python ? "yes" : "no")
                      : std::string("No managed runtime tools installed"),
       node || python ? CapabilityState::kAvailable : CapabilityState::kNotFound});
  scan.ollama.push_back(probe_ollama(static_cast<std::uint16_t>(g_ollama_port.load())));
  const auto processes = platform::list_host_processes();
  if (processes.empty()) {
    scan.serving_processes.push_back({"local.processes", "Local model processes",
                                      "Process list is unavailable",
                                      CapabilityState::kUnavailable});
  } else {
    std::vector<std::string> found;
    for (const auto& p : processes) {
      if (!p.executable) continue;
      const std::string name = p.executable->filename().string();
      for (std::string_view server : {"ollama", "llama-server", "lms", "vllm", "LM Studio"}) {
        if (name == server) found.push_back(name);
      }
    }
    std::string detail = found.empty() ? "No local model serving process" : "Running: ";
    for (std::size_t i = 0; i < found.size(); ++i) detail += (i ? ", " : "") + found[i];
    scan.serving_processes.push_back(
        {"local.processes", "Local model processes", detail,
         found.empty() ? CapabilityState::kNotFound : CapabilityState::kAvailable});
  }
  return scan;
}

Result<std::vector<CompatibilityCheck>> run_doctor() {
  return fail(std::string(kAdapterUnavailable));
}

}  // namespace nuvra::domain::diagnostics
