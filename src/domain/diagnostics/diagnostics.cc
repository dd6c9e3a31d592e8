// Diagnostics of the installation: the video components and the on-device capabilities.
#include "domain/diagnostics/diagnostics.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/core.h>

#include "domain/diagnostics/ollama_tags.h"
#include "domain/video_runtime/runtime_health.h"
#include "platform/host_processes.h"
#include "platform/process.h"
#include "storage_plane/roots.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::diagnostics {
namespace {

namespace rp = runtime_payload;
using Status = OnDeviceCapabilityStatus;

std::atomic<int> g_ollama_port{11434};

OnDeviceCapabilityItem item(std::string id, std::string label, Status status, std::string summary) {
  OnDeviceCapabilityItem i;
  i.id = std::move(id);
  i.label = std::move(label);
  i.status = status;
  i.summary = std::move(summary);
  return i;
}

OnDeviceCapabilityItem serve_processes_item() {
  platform::SpawnRequest request;
  request.program = "tasklist";
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) {
    return item("serve-processes", "Serve Processes", Status::kUnknown,
                "Process list is unavailable");
  }
  const std::string listing = ascii_lowercase(utf8_lossy(run->out));
  std::vector<std::string> found;
  for (std::string_view marker : {"ollama", "llama-server", "vllm", "sglang", "nuvra runtime"}) {
    if (listing.find(marker) != std::string::npos) found.emplace_back(marker);
  }
  if (found.empty()) {
    return item("serve-processes", "Serve Processes", Status::kNeedsSetup,
                "No common local model serve process was detected");
  }
  std::string joined;
  for (const auto& m : found) joined += (joined.empty() ? "" : ", ") + m;
  OnDeviceCapabilityItem i = item("serve-processes", "Serve Processes", Status::kReady,
                                  "Detected local serve process markers: " + joined);
  i.evidence = std::move(found);
  return i;
}

OnDeviceCapabilityItem cpu_item() {
  const unsigned cpus = std::thread::hardware_concurrency();
  OnDeviceCapabilityItem i =
      cpus > 0
          ? item("cpu", "CPU", Status::kReady, fmt::format("{} logical CPU threads detected", cpus))
          : item("cpu", "CPU", Status::kUnknown, "CPU count unavailable");
  i.evidence = {std::string(platform_arch_name())};
  // The system this program runs on; the payload's own target names stay Windows'.
  i.detail = fmt::format("{} / {}", platform::host_os_name().value_or("unknown"),
                         platform_arch_name());
  return i;
}

// A GET of the tags endpoint: the server must answer HTTP, not merely accept a connection.
OnDeviceCapabilityItem ollama_item(std::uint16_t port) {
  namespace http = utils::http_client;
  const std::string url = fmt::format("http://127.0.0.1:{}/api/tags", port);
  http::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::milliseconds(800);
  // The list is small; a larger body is not a tags answer.
  const http::HttpReply reply = http::fetch(request, 1 << 20);
  OnDeviceCapabilityItem i;
  if (reply.failure || reply.status == 0) {
    i = item("ollama", "Ollama", Status::kNeedsSetup, "Ollama endpoint is not reachable");
  } else if (reply.status < 200 || reply.status > 299) {
    i = item("ollama", "Ollama", Status::kFailed,
             fmt::format("Ollama endpoint returned HTTP {}", reply.status));
    i.evidence = {url};
  } else {
    const std::vector<std::string> names =
        reply.body_truncated ? std::vector<std::string>{} : ollama_model_names(reply.body);
    i = item("ollama", "Ollama", Status::kReady,
             fmt::format("Ollama endpoint is reachable on 127.0.0.1:{}", port));
    i.evidence = {url};
    for (std::size_t n = 0; n < names.size() && n < 6; ++n) i.evidence.push_back(names[n]);
    i.detail = fmt::format("model_count={}", names.size());
  }
  i.suggested_command_ids = {"ollama-list"};
  return i;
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

std::string_view on_device_status_text(OnDeviceCapabilityStatus status) {
  switch (status) {
    case Status::kReady:
      return "ready";
    case Status::kNeedsSetup:
      return "needs_setup";
    case Status::kFailed:
      return "failed";
    case Status::kUnknown:
      break;
  }
  return "unknown";
}

std::vector<VideoRuntimeComponent> list_video_runtime_components() {
  namespace vr = video_runtime;
  const vr::VideoEditorRuntimeStatus health = vr::collect_video_runtime_health();
  const auto state_of = [&](std::string_view id) {
    for (const auto& e : health.engines) {
      if (e.engine_id != id) continue;
      if (e.mode == vr::VideoEngineMode::kReal) return ComponentState::kReal;
      if (e.mode == vr::VideoEngineMode::kStub) return ComponentState::kStub;
    }
    return ComponentState::kMissing;
  };
  return {
      {std::string(vr::kRenderSidecarEngineId), "Nuvra Render Sidecar", "render-sidecar",
       state_of(vr::kRenderSidecarEngineId)},
      {std::string(vr::kRemoteResolverEngineId), "Nuvra Remote Video Resolver", "remote-resolver",
       state_of(vr::kRemoteResolverEngineId)},
      {std::string(vr::kSceneCompatEngineId), "External Scene Preview", "scene-preview",
       state_of(vr::kSceneCompatEngineId)},
  };
}

void set_ollama_probe_port_for_testing(std::optional<unsigned short> port) {
  g_ollama_port = port ? *port : 11434;
}

OnDeviceCapabilityItem runtime_payload_capability(
    const std::optional<rp::RuntimePayloadStatus>& payload) {
  OnDeviceCapabilityItem i;
  if (!payload) {
    i = item("nuvra-runtime-payload", "Nuvra Runtime Payload", Status::kUnknown,
             "Runtime payload status is unavailable");
  } else {
    const bool ready = payload->ready && !payload->needs_hydration;
    const Status status = ready                         ? Status::kReady
                          : payload->expected.available ? Status::kNeedsSetup
                                                        : Status::kUnknown;
    i = item("nuvra-runtime-payload", "Nuvra Runtime Payload", status,
             payload->message ? *payload->message
             : ready          ? std::string("Runtime payload is ready")
                              : std::string("Runtime payload needs hydration or repair"));
    i.evidence = {"source=" + payload->effective.source};
    i.detail = payload->expected.payload_version;
  }
  i.suggested_command_ids = {"nuvra-runtime-doctor"};
  return i;
}

OnDeviceCapabilitiesReport detect_local_model_servers(
    const std::optional<rp::RuntimePayloadStatus>& payload) {
  OnDeviceCapabilitiesReport report;
  report.serve_processes.push_back(serve_processes_item());
  report.generated_at = now_rfc3339();
  report.hardware.push_back(cpu_item());
  report.hardware.push_back(item("memory", "Memory", Status::kUnknown,
                                 "Memory scan is not available in this read-only v1 probe"));
  report.hardware.push_back(
      item("gpu", "GPU", Status::kUnknown,
           "GPU capability needs a platform-specific probe in a later release"));
  report.runtime_assets.push_back(runtime_payload_capability(payload));
  report.model_endpoints.push_back(ollama_item(static_cast<std::uint16_t>(g_ollama_port.load())));
  const std::string observability = utf8_lossy(storage_plane::observability_dir().string());
  report.log_refs = {{"nuvra-runtime", "Nuvra Runtime", observability + "/logs/nuvra-runtime.log"},
                     {"gateway", "Gateway", observability + "/logs/gateway.log"}};
  report.suggested_commands = {
      {"nuvra-runtime-doctor", "Inspect Nuvra Runtime", "nuvra runtime doctor", "manual"},
      {"ollama-list", "List Ollama Models", "ollama list", "manual"}};
  return report;
}

}  // namespace nuvra::domain::diagnostics
