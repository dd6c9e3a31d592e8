// The `nuvra` command on the user's path: the managed launcher in ~/.local/bin (its name and
// form are the platform's: a POSIX sh script `nuvra` here), the user Path entry and a marked
// shell profile block, and the status record that tells how far the installation's own CLI is
// reachable (get_cli_installation_status, install_desktop_cli).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::installer {

// A launcher we wrote has this in a comment as its second line.
inline constexpr std::string_view kManagedLauncherMark = "Nuvra desktop managed CLI v1";
inline constexpr std::string_view kProfileBlockBegin = "# >>> Nuvra CLI PATH >>>";
inline constexpr std::string_view kProfileBlockEnd = "# <<< Nuvra CLI PATH <<<";
inline constexpr std::string_view kVersionMismatch =
    "Bundled CLI version does not match Desktop. Reinstall a complete desktop package.";
inline constexpr std::string_view kIncompleteProfileBlock =
    "Nuvra PATH block is incomplete. Repair the marked shell profile block first.";

struct CliInstallationStatus {
  std::int64_t schema_version = 2;
  std::string desktop_version;
  std::string bundle_path;
  bool bundle_available = false;
  std::optional<std::string> bundle_version;
  std::string launcher_path;
  bool installed = false;
  bool conflict = false;
  std::optional<std::string> detected_path;
  std::optional<std::string> detected_version;
  bool detected_managed = false;
  std::vector<std::string> path_candidates;
  bool portable = false;
  std::string path_instruction;
  bool path_registered = false;
};
NUVRA_RECORD(
    CliInstallationStatus, "CliInstallationStatus", field("schemaVersion", &T::schema_version),
    field("desktopVersion", &T::desktop_version), field("bundlePath", &T::bundle_path),
    field("bundleAvailable", &T::bundle_available), field("bundleVersion", &T::bundle_version),
    field("launcherPath", &T::launcher_path), field("installed", &T::installed),
    field("conflict", &T::conflict), field("detectedPath", &T::detected_path),
    field("detectedVersion", &T::detected_version), field("detectedManaged", &T::detected_managed),
    field("pathCandidates", &T::path_candidates), field("portable", &T::portable),
    field("pathInstruction", &T::path_instruction), field("pathRegistered", &T::path_registered));

struct CliLocations {
  std::filesystem::path home;
  std::filesystem::path launcher_path;
  std::filesystem::path cli_path;
  // Every location looked at for the shipped CLI, in the order looked at.
  std::vector<std::filesystem::path> cli_candidates;
};

// The installation's CLI (the platform's program name, `nuvra` here) is the first existing of
// the one beside the executable and runtime-helpers/nuvra-cli/bin/ under the application's
// resource folder and its "resources" subfolder; else the first of them. No resource folder
// is an error.
Result<CliLocations> resolve_cli_locations();

// How long the version query may take: 3 s. A build with a sanitizer starts each of our own
// programs several times slower (seconds for the CLI alone), so there the limit is stretched
// rather than reading a slow start as a version mismatch.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kCliVersionLimit{30};
#else
inline constexpr std::chrono::seconds kCliVersionLimit{3};
#endif

// `program version --json` within kCliVersionLimit; its "version" string, else nothing.
std::optional<std::string> cli_version(const std::filesystem::path& program);

// Nothing unless SHELL names bash (~/.bashrc) or zsh ($ZDOTDIR or ~ /.zshrc).
std::optional<std::filesystem::path> shell_profile_path(const std::filesystem::path& home);
std::string shell_profile_block(const std::filesystem::path& bin_dir);

// The profile text with the block replaced in place or appended; the incomplete-block error
// when the markers are not exactly one begin followed by one end.
Result<std::string> profile_with_block(std::string_view old_text, std::string_view block);

Result<std::string> launcher_content(const std::filesystem::path& cli_path,
                                     const std::optional<std::filesystem::path>& portable_root);
bool is_managed_launcher(const std::filesystem::path& path);
Status install_launcher(const std::filesystem::path& launcher_path,
                        const std::filesystem::path& cli_path,
                        const std::optional<std::filesystem::path>& portable_root);

// Without a folder: the current user Path value. With one: the folder first, its other
// spellings dropped, the new value written (REG_EXPAND_SZ) and announced.
Result<std::string> register_user_path(const std::optional<std::filesystem::path>& folder);
// The folder first, once, ignoring ASCII case; empty pieces stay.
std::string path_with_folder_first(std::string_view old_value, std::string_view folder);

Result<CliInstallationStatus> cli_installation_status();
Result<CliInstallationStatus> perform_cli_install();

Status register_cli_install_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::installer
