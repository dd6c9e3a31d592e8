// Before an installer replaces an installation's files: check that the target is a plain
// installation folder, wait briefly for its desktop program to end, and stop the helper
// programs that run from that folder for this user in this session. A program outside the
// folder, and the desktop program itself, are never touched; another user's or session's
// helpers refuse the whole quiesce.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

// Relative to the installation folder, in order. Names keep their Windows form and match
// ignoring ASCII case, as they do there.
inline constexpr std::string_view kInstallerHelpers[] = {
    "native/windows-work-bar/dist/NuvraWorkBarNative.exe",
    "resources/runtime-helpers/nuvra-cli/bin/tavrel.exe",
    "resources/runtime-helpers/nuvra-cli/bin/nuvra.exe",
    "tavrel.exe",
};
inline constexpr std::string_view kInstallerDesktopProgram = "nuvra-desktop.exe";
inline constexpr std::chrono::milliseconds kDesktopGrace{5000};
inline constexpr std::chrono::milliseconds kHelperExitWait{5000};

struct InstallerTarget {
  std::filesystem::path root;
  std::vector<std::filesystem::path> helpers;
  std::optional<std::filesystem::path> desktop;
};

struct QuiesceReport {
  std::vector<std::uint32_t> stopped_pids;
  bool existing_target = false;
};

enum class ComponentDecision { kNotAComponent, kStop, kRefuse };

// `base` joined with `relative` ("/"-separated), each component matched ignoring ASCII case
// when no entry has the exact name; nothing when a component is missing.
std::optional<std::filesystem::path> find_ignoring_ascii_case(const std::filesystem::path& base,
                                                              std::string_view relative);
// Whether `relative` of `path` under `base`, with "\" as "/", equals `expected` ignoring ASCII
// case; false when `path` is not under `base` (component-wise).
bool relative_path_matches(const std::filesystem::path& base, const std::filesystem::path& path,
                           std::string_view expected);

Result<std::optional<std::filesystem::path>> resolve_installer_helper(
    const std::filesystem::path& root, std::string_view relative);
Result<std::optional<InstallerTarget>> inspect_installer_target(
    const std::filesystem::path& folder);
ComponentDecision classify_component_process(const InstallerTarget& target,
                                             const std::filesystem::path& image, bool same_user,
                                             bool same_session);
Result<QuiesceReport> quiesce_installation(const std::filesystem::path& folder,
                                           std::chrono::milliseconds grace,
                                           std::chrono::milliseconds exit_wait);

}  // namespace nuvra::desktop_lifecycle
