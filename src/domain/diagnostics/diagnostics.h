// Installation diagnostics the desktop and the command line report: the video runtime
// components and the on-device capabilities report. The doctor is doctor.h's, the system
// summary system_info.h's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime_payload/records.h"
#include "utils/record.h"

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
// In their fixed order (render sidecar, remote resolver, scene preview), each in the state its
// engine's probe found. Blocking: it runs the video runtime health probes.
std::vector<VideoRuntimeComponent> list_video_runtime_components();

enum class OnDeviceCapabilityStatus { kReady, kNeedsSetup, kFailed, kUnknown };
NUVRA_STRING_ENUM(OnDeviceCapabilityStatus, "OnDeviceCapabilityStatus",
                  value(OnDeviceCapabilityStatus::kReady, "ready"),
                  value(OnDeviceCapabilityStatus::kNeedsSetup, "needs_setup"),
                  value(OnDeviceCapabilityStatus::kFailed, "failed"),
                  value(OnDeviceCapabilityStatus::kUnknown, "unknown"));
std::string_view on_device_status_text(OnDeviceCapabilityStatus status);

struct OnDeviceCapabilityItem {
  std::string id;
  std::string label;
  std::string summary;
  std::vector<std::string> evidence;
  std::vector<std::string> suggested_command_ids;
  std::optional<std::string> detail;
  OnDeviceCapabilityStatus status = OnDeviceCapabilityStatus::kUnknown;
  friend bool operator==(const OnDeviceCapabilityItem&, const OnDeviceCapabilityItem&) = default;
};
NUVRA_RECORD(OnDeviceCapabilityItem, "OnDeviceCapabilityItem", field("id", &T::id),
             field("label", &T::label), field("status", &T::status), field("summary", &T::summary),
             field("detail", &T::detail), field("evidence", &T::evidence),
             field("suggestedCommandIds", &T::suggested_command_ids))

struct OnDeviceLogRef {
  std::string id;
  std::string label;
  std::string path;
};
NUVRA_RECORD(OnDeviceLogRef, "OnDeviceLogRef", field("id", &T::id), field("label", &T::label),
             field("path", &T::path))

struct OnDeviceSuggestedCommand {
  std::string id;
  std::string label;
  std::string command;
  std::string execution;
};
NUVRA_RECORD(OnDeviceSuggestedCommand, "OnDeviceSuggestedCommand", field("id", &T::id),
             field("label", &T::label), field("command", &T::command),
             field("execution", &T::execution))

struct OnDeviceCapabilitiesReport {
  std::uint32_t schema_version = 1;
  std::string generated_at;
  std::vector<OnDeviceCapabilityItem> hardware;
  std::vector<OnDeviceCapabilityItem> runtime_assets;
  std::vector<OnDeviceCapabilityItem> model_endpoints;
  std::vector<OnDeviceCapabilityItem> serve_processes;
  std::vector<OnDeviceLogRef> log_refs;
  std::vector<OnDeviceSuggestedCommand> suggested_commands;
  bool redacted = true;
};
NUVRA_RECORD(OnDeviceCapabilitiesReport, "OnDeviceCapabilitiesReport",
             field("schemaVersion", &T::schema_version), field("generatedAt", &T::generated_at),
             field("hardware", &T::hardware), field("runtimeAssets", &T::runtime_assets),
             field("modelEndpoints", &T::model_endpoints),
             field("serveProcesses", &T::serve_processes), field("logRefs", &T::log_refs),
             field("suggestedCommands", &T::suggested_commands), field("redacted", &T::redacted))

// Read-only and blocking: the process list (tasklist), the payload status given, and a GET of
// the local Ollama endpoint's "/api/tags" on 127.0.0.1:11434 bounded by 0.8 s. Never fails.
OnDeviceCapabilitiesReport detect_local_model_servers(
    const std::optional<runtime_payload::RuntimePayloadStatus>& payload);
// The runtime payload item on its own, for its status rules.
OnDeviceCapabilityItem runtime_payload_capability(
    const std::optional<runtime_payload::RuntimePayloadStatus>& payload);
// The endpoint the report probes, for tests.
void set_ollama_probe_port_for_testing(std::optional<unsigned short> port);

}  // namespace nuvra::domain::diagnostics
