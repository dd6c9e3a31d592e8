// The command path lookup of agent command-line tools, and the process-wide cache of their
// detection records that readers take without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::tool_launch {

inline constexpr std::string_view kAdapterDetectLogTarget = "nuvra::utils::adapter_detect";

// One detected agent command-line adapter.
struct AdapterDetectRecord {
  std::uint32_t schema_version = 1;
  std::string adapter_type;
  std::string runtime_family;
  std::string runtime_backend;
  std::string display_name;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::string cli_command;
  bool enabled = false;
  bool auth_required = false;
  bool supports_streaming = false;
  std::optional<std::string> default_cli_path;
  std::vector<std::string> launch_args;
  friend bool operator==(const AdapterDetectRecord&, const AdapterDetectRecord&) = default;
};
NUVRA_RECORD(AdapterDetectRecord, "CliAdapterInfo", field("schema_version", &T::schema_version),
             field("adapter_type", &T::adapter_type), field("runtime_family", &T::runtime_family),
             field("runtime_backend", &T::runtime_backend), field("display_name", &T::display_name),
             field("installed", &T::installed), field("version", &T::version),
             field("path", &T::path), field("cli_command", &T::cli_command),
             field("enabled", &T::enabled), field("auth_required", &T::auth_required),
             field("supports_streaming", &T::supports_streaming),
             field("default_cli_path", &T::default_cli_path), field("launch_args", &T::launch_args))

// The path under which `command` can be run, or none: for "nuvra" the copy beside the running
// executable or among its runtime helpers, then the known per-user install folders, then the
// search path (the first line "where" prints when it names a file, else the bare name). Also
// named locate_cli_executable. Never fails.
std::optional<std::string> resolve_cli_command_path(std::string_view command);

// The cache holds nothing until a detection stores its list; later stores replace it.
void store_adapter_detect_cache(std::vector<AdapterDetectRecord> records);
std::optional<std::vector<AdapterDetectRecord>> cached_adapter_detect();
// Polls every 50 ms until the cache is ready or `timeout` has passed (a zero time-out reads
// once); an empty list, logged, when it is not ready in time. Never starts a detection.
std::vector<AdapterDetectRecord> wait_adapter_detect_cache(std::chrono::nanoseconds timeout);
// Tests only: back to not ready.
void reset_adapter_detect_cache_for_testing();

}  // namespace nuvra::tool_launch
