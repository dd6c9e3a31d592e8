// The program's own Node.js runtime in <runtime root>/node-runtime: its status, and its
// replacement by a distribution the user brings as a folder or an archive.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/openclaw_install/install_failure_report.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::toolchain {

struct EmbeddedNodeRuntimeStatus {
  bool installed = false;
  std::string node_path;
  std::string npm_cli_path;
  std::optional<std::string> node_version;
  std::optional<std::string> npm_version;
};
NUVRA_RECORD(EmbeddedNodeRuntimeStatus, "EmbeddedNodeRuntimeStatus",
             field("installed", &T::installed), field("nodePath", &T::node_path),
             field("npmCliPath", &T::npm_cli_path), field("nodeVersion", &T::node_version),
             field("npmVersion", &T::npm_version));

EmbeddedNodeRuntimeStatus embedded_node_runtime_status();

// `dir` itself or the first folder under it, depth first, holding "node.exe" and
// "node_modules/npm/bin/npm-cli.js".
std::optional<std::filesystem::path> find_node_runtime_root(const std::filesystem::path& dir);

// Copies the runtime found under `source` into a staging folder beside node-runtime, checks it
// and swaps it in, so the runtime in place is always a whole one. User-facing failures are
// failed results; a folder without a runtime and a failed copy or swap are errors.
Result<openclaw_install::InstallResult> import_node_runtime_from_dir(
    const std::filesystem::path& source);
// Unpacks a .zip, .tar.gz, .tgz or .tar into a temporary folder (removed afterwards), then
// imports from it. Zip entries with an absolute name, a ".." step or a link are refused.
Result<openclaw_install::InstallResult> import_node_runtime_from_archive(
    const std::filesystem::path& archive);

Status extract_zip_archive(const std::filesystem::path& archive,
                           const std::filesystem::path& target);
Status extract_tar_archive(const std::filesystem::path& archive,
                           const std::filesystem::path& target, bool gzip);
// npm-cli.js run by the runtime's node; none when either is missing or the run fails.
std::optional<std::string> detect_runtime_npm_version();

}  // namespace nuvra::domain::toolchain
