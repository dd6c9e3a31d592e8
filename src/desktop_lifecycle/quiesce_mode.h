// The installer's command-line mode of the desktop program ("--quiesce-update-helpers"): stop
// the installation's helpers, optionally remove its old runtime payload archives, print one
// JSON line and end with 0 or 21. The clean-up only acts in a folder whose ownership manifest
// proves it the installer's payload namespace, only on archive names, and checks everything
// again before each deletion.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kQuiesceModeFlag = "--quiesce-update-helpers";
inline constexpr std::string_view kInstallDirOption = "--install-dir";
inline constexpr std::string_view kCleanupArchivesOption = "--cleanup-bundled-runtime-archives";
inline constexpr int kQuiesceFailureExit = 21;
inline constexpr std::size_t kManifestLimit = 65536;

struct QuiesceModeOutcome {
  int exit_code = 0;
  std::string line;  // with its newline
};

// Nothing when "--quiesce-update-helpers" is absent (the program starts normally).
std::optional<QuiesceModeOutcome> run_installer_quiesce_mode(std::span<const std::string> args);

// "runtime-payload-windows-x64-<digits>.<digits>.<digits>[...].zip", 32 to 160 bytes.
bool is_payload_archive_name(std::string_view name);

struct PayloadCleanupPlan {
  std::filesystem::path root;
  std::filesystem::path payload_dir;
  std::vector<std::string> candidates;  // ascending byte order
};

Result<std::optional<std::filesystem::path>> resolve_payload_path(const std::filesystem::path& base,
                                                                  std::string_view relative,
                                                                  bool expect_folder);
Result<std::optional<PayloadCleanupPlan>> plan_payload_archive_cleanup(
    const std::filesystem::path& folder);
Result<std::vector<std::string>> run_payload_archive_cleanup(const PayloadCleanupPlan& plan);

}  // namespace nuvra::desktop_lifecycle
