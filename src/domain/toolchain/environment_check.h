// Whether the tool chain the agent gateway needs is present: Node.js 22+, npm, Python, Git,
// OpenClaw (the managed copy or a system one), the runtime directories and the detected agent
// adapters, with a readiness verdict. The detectors are shared with the installers and reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter_detect/adapter_detect.h"
#include "utils/record.h"

namespace nuvra::domain::toolchain {

inline constexpr std::string_view kBlockingLogTarget =
    "nuvra::commands::installer::blocking_commands";

struct EnvironmentStatus {
  bool node_installed = false;
  std::optional<std::string> node_version;
  bool node_version_ok = false;
  bool npm_installed = false;
  std::optional<std::string> npm_version;
  bool python_installed = false;
  std::optional<std::string> python_version;
  bool openclaw_installed = false;
  bool managed_openclaw_installed = false;
  bool global_openclaw_detected = false;
  std::optional<std::string> openclaw_version;
  std::optional<std::string> openclaw_path;
  std::optional<std::string> effective_node_path;
  std::optional<std::string> effective_openclaw_path;
  std::string runtime_source;
  bool git_installed = false;
  std::optional<std::string> git_version;
  bool runtime_dir_writable = false;
  bool config_dir_exists = false;
  bool ready = false;
  std::string os;
  std::vector<adapter_detect::CliAdapterInfo> cli_adapters;
  std::string openclaw_compat;
  std::optional<std::string> openclaw_compat_msg;
};
NUVRA_RECORD(EnvironmentStatus, "EnvironmentStatus", field("node_installed", &T::node_installed),
             field("node_version", &T::node_version), field("node_version_ok", &T::node_version_ok),
             field("npm_installed", &T::npm_installed), field("npm_version", &T::npm_version),
             field("python_installed", &T::python_installed),
             field("python_version", &T::python_version),
             field("openclaw_installed", &T::openclaw_installed),
             field("managed_openclaw_installed", &T::managed_openclaw_installed),
             field("global_openclaw_detected", &T::global_openclaw_detected),
             field("openclaw_version", &T::openclaw_version),
             field("openclaw_path", &T::openclaw_path),
             field("effective_node_path", &T::effective_node_path),
             field("effective_openclaw_path", &T::effective_openclaw_path),
             field("runtime_source", &T::runtime_source), field("git_installed", &T::git_installed),
             field("git_version", &T::git_version),
             field("runtime_dir_writable", &T::runtime_dir_writable),
             field("config_dir_exists", &T::config_dir_exists), field("ready", &T::ready),
             field("os", &T::os), field("cli_adapters", &T::cli_adapters),
             field("openclaw_compat", &T::openclaw_compat),
             field("openclaw_compat_msg", &T::openclaw_compat_msg));

// The pieces of a dotted version that are unsigned 32-bit numbers, in order ("13-beta" is
// skipped).
std::vector<std::uint32_t> dotted_numbers(std::string_view text);

// The managed runtime's node first, then "node" on the PATH, then the usual install folders
// (the nvm entries in front); the trimmed version text of the first that answers.
std::optional<std::string> detect_node_version();
// The Node.js folders searched after the PATH, in their order (only existing ones are tried).
std::vector<std::filesystem::path> node_candidate_paths();
// Major version 22 or later.
bool is_supported_node_version(std::optional<std::string_view> version);
std::optional<std::string> detect_git_version();
std::optional<std::string> detect_python_version();

std::filesystem::path canonicalize_or_keep(const std::filesystem::path& path);
// The managed command file was found, or `path` is it or lies inside the gateway runtime folder.
bool is_managed_openclaw_path(bool managed_detected,
                              const std::optional<std::filesystem::path>& path);

struct OpenClawCompat {
  std::string compat;  // "ok" or "untested"
  std::optional<std::string> message;
  friend bool operator==(const OpenClawCompat&, const OpenClawCompat&) = default;
};
// Against the tested range 2025.1.0 to 2026.12.31; an absent or blank version is "ok".
OpenClawCompat check_openclaw_compat(std::optional<std::string_view> version);

// Never fails: a probe that cannot run counts as the tool missing.
EnvironmentStatus check_environment();

}  // namespace nuvra::domain::toolchain
