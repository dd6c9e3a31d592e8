// The internal command executor: policies the desktop program answers itself with one JSON
// document (processes, ports), written as the run's standard output, or an error document on
// standard error with exit code 1.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/command_runs/command_results.h"
#include "utils/error.h"

namespace nuvra::domain::command_runs {

// A document, or the error code that becomes {"errorCode", "kind": "cleanup.error", ...}.
using InternalDocument = std::expected<boost::json::object, std::string>;

InternalDocument list_local_processes(std::optional<std::string_view> query);
InternalDocument terminate_local_process(const boost::json::value& input);
InternalDocument inspect_loopback_port(const boost::json::value& input);

// The size of the volume that holds a path and its free bytes; either may be missing.
struct HomeVolumeUsage {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
};
// Only "windows" is asked: PowerShell's Get-PSDrive for the path's drive letter (C without
// one). Every failure leaves the numbers missing.
HomeVolumeUsage query_home_volume_usage(std::string_view platform, std::string_view path);
// The drive letter of a path ("D" for D:\Data), C without a drive prefix; no single quotes.
std::string home_volume_drive_name(std::string_view path);
std::string home_volume_script(std::string_view drive);
// The first two unsigned decimal tokens of the output: total, then available bytes.
HomeVolumeUsage parse_home_volume_output(std::string_view output);

// {"scope": "home_volume", "platform", "totalBytes", "availableBytes"}: the drive that holds
// the home; the numbers are null where the query does not answer.
boost::json::object inspect_home_volume(std::string_view platform,
                                        const std::filesystem::path& home);
// NUVRA_COMPUTER_CLEANUP_HOME (trimmed) when set and not blank, else the user's profile
// folder; "cleanup_home_unavailable" when neither is there.
Result<std::filesystem::path> resolve_cleanup_home();

boost::json::object internal_error_document(std::string_view code);

// The platform the documents report and whose rows (cache, trash and never-touched folders,
// install advice) they answer with: the one this program was built for and runs on.
std::string_view command_platform();

// The document of the action as the run's outcome, cut to the command's budget.
Result<CommandRunOutcome> run_internal_command(const PreparedCommand& command,
                                               const CommandProgressSink& sink);

}  // namespace nuvra::domain::command_runs
