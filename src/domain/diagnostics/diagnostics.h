// Installation diagnostics the command line reports: the video runtime components, the
// on-device capability scan, and the legacy adapter's doctor (not part of this build: it
// answers with an error). The system summary is system_info.h's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::domain::diagnostics {

std::string_view platform_os_name();    // "windows"
std::string_view platform_arch_name();  // "x86_64"

enum class ComponentState { kReal, kStub, kMissing };
std::string_view component_state_text(ComponentState state);

struct VideoRuntimeComponent {
  std::string id;
  std::string name;
  std::string tool;
  ComponentState state = ComponentState::kMissing;
};
// In their fixed order. No video runtime payload is installed by this build, so each is missing.
std::vector<VideoRuntimeComponent> list_video_runtime_components();

// Found something, probed and found nothing, flagged by the scan, could not probe.
enum class CapabilityState { kAvailable, kNotFound, kAttention, kUnavailable };
struct LocalCapability {
  std::string id;
  std::string label;
  std::string detail;
  CapabilityState state = CapabilityState::kUnavailable;
  // What the probe saw ("model_count=2").
  std::vector<std::string> evidence;
};
struct LocalCapabilityScan {
  std::vector<LocalCapability> hardware;
  std::vector<LocalCapability> runtime_payload;
  std::vector<LocalCapability> ollama;
  std::vector<LocalCapability> serving_processes;
};
// Blocking: /proc for the hardware and processes, the payload's tools, and a GET of the local
// Ollama endpoint's "/api/tags" on 127.0.0.1:11434 bounded by 0.8 s.
LocalCapabilityScan detect_local_model_servers();
// The endpoint the scan probes, for tests.
void set_ollama_probe_port_for_testing(std::optional<unsigned short> port);

struct CompatibilityCheck {
  std::string name;
  bool passed = false;
  std::string message;
  std::optional<std::string> suggestion;
};
inline constexpr std::string_view kAdapterUnavailable =
    "OpenClaw compatibility adapter is not available in this build";
Result<std::vector<CompatibilityCheck>> run_doctor();

}  // namespace nuvra::domain::diagnostics
