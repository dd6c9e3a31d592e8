// The eight command-line agent adapters the program knows, whether each one's command is
// installed, where, and which version it reports; detected in parallel, kept in a process-wide
// cache filled once in the background and refilled on request. Also the small runner that
// starts a program with a time-out and returns its trimmed output.
// Other names of the runner: run_program_capture_trimmed (run_command_capture_text).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::adapter_detect {

inline constexpr std::string_view kAdapterLogTarget = "nuvra::utils::adapter_detect";
inline constexpr std::chrono::seconds kVersionProbeTimeout{2};

enum class LookupKind { kCommand, kGateway };

struct CliAdapterDefinition {
  std::string_view adapter_type;
  std::string_view runtime_family;
  std::string_view runtime_backend;
  std::vector<std::string_view> aliases;
  std::string_view display_name;
  std::string_view cli_command;
  std::vector<std::string_view> version_args;
  std::vector<std::string_view> launch_args;
  std::optional<std::string_view> default_cli_path;
  std::uint32_t schema_version = 1;
  bool enabled = true;
  bool auth_required = false;
  bool supports_streaming = true;
  LookupKind lookup = LookupKind::kCommand;
};

// The table, in its fixed order.
const std::vector<CliAdapterDefinition>& cli_adapter_definitions();

struct CliAdapterInfo {
  std::uint32_t schema_version = 1;
  std::string adapter_type;
  std::string runtime_family;
  std::string runtime_backend;
  std::string display_name;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;
  std::string cli_command;
  bool enabled = true;
  bool auth_required = false;
  bool supports_streaming = true;
  std::optional<std::string> default_cli_path;
  std::vector<std::string> launch_args;

  friend bool operator==(const CliAdapterInfo&, const CliAdapterInfo&) = default;
};
NUVRA_RECORD(CliAdapterInfo, "CliAdapterInfo", field("schema_version", &T::schema_version),
             field("adapter_type", &T::adapter_type), field("runtime_family", &T::runtime_family),
             field("runtime_backend", &T::runtime_backend), field("display_name", &T::display_name),
             field("installed", &T::installed), field("version", &T::version),
             field("path", &T::path), field("cli_command", &T::cli_command),
             field("enabled", &T::enabled), field("auth_required", &T::auth_required),
             field("supports_streaming", &T::supports_streaming),
             field("default_cli_path", &T::default_cli_path),
             field("launch_args", &T::launch_args));

// The description of one agent runtime that the runtime features report: the detection record
// itself, written with its snake_case keys.
using RuntimeAdapterDescriptor = CliAdapterInfo;
boost::json::value runtime_adapter_descriptor_to_json(const RuntimeAdapterDescriptor& descriptor);

// The first candidate whose metadata can be read.
std::optional<std::filesystem::path> first_existing_path_b(
    const std::vector<std::filesystem::path>& candidates);

// The program's own worker beside the executable, the known install folders, then the search
// path ("where"): the path to run the command under, the bare name when "where" finds it but
// names no existing file, or nothing.
std::optional<std::string> resolve_cli_command_path(std::string_view command);
// The same, searching an extended PATH the caller already holds.
std::optional<std::string> resolve_cli_command_path(std::string_view command,
                                                    std::string_view extended_path);
// The same, asking `folder_exists` whether a known install folder is there before looking in
// it (a listing of several commands asks once per folder).
std::optional<std::string> resolve_cli_command_path(
    std::string_view command, std::string_view extended_path,
    const std::function<bool(const std::filesystem::path&)>& folder_exists);

// The trimmed output of a program that exited with 0; otherwise its trimmed error output, or
// the start or time-out text.
Result<std::string> run_program_capture_trimmed(std::string_view program,
                                                const std::vector<std::string>& args,
                                                std::chrono::nanoseconds timeout);

CliAdapterInfo detect_cli_adapter(const CliAdapterDefinition& definition);
// All eight at once, one thread each; the records in table order.
std::vector<CliAdapterInfo> detect_all_cli_adapters();

std::optional<std::vector<CliAdapterInfo>> cached_adapter_detect();
// The cached list; when there is none, one detection (concurrent first callers share it).
std::vector<CliAdapterInfo> get_or_detect_adapters();
std::vector<CliAdapterInfo> refresh_adapter_detect_cache();
// The cached list once ready, or an empty list after `timeout`; never detects.
std::vector<CliAdapterInfo> wait_adapter_detect_cache(std::chrono::nanoseconds timeout);
void warm_adapter_detect_cache();

// How many detections ran in this process (tests).
std::uint64_t adapter_detection_count();
void reset_adapter_detect_cache_for_testing();
// Puts a detection in the cache as a finished detection would (tests of its readers).
void store_adapter_detect_cache(std::vector<CliAdapterInfo> records);

}  // namespace nuvra::adapter_detect
