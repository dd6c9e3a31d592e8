// The runners every installer, check and diagnostic uses to start a short-lived outside tool:
// raw runners, capture runners that give success or error text, the npm/npx fallback chains,
// the managed npm through the managed Node, and the timed runner.
// Other names: run_tool_with_extended_path (run_tool_output), run_npm (run_npm_command_in_dir),
// run_program_capture_trimmed (run_command_capture_text).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "utils/error.h"

namespace nuvra::tool_launch {

// A finished tool: its output bytes and how it ended.
struct ToolRun {
  std::string out;
  std::string err;
  platform::ExitStatus status;
};

// Raw runners: the start error is the system's text.
Result<ToolRun> run_tool_output(std::string_view program, const std::vector<std::string>& args);
Result<ToolRun> run_tool_output_in_dir(std::string_view program,
                                       const std::vector<std::string>& args,
                                       const std::filesystem::path& dir);
Result<ToolRun> run_powershell_output(std::string_view script);
Result<ToolRun> run_cmd_output(std::string_view script);
Result<ToolRun> run_bash_output(std::string_view script);

// Capture runners: the trimmed output on exit code 0, else the texts their table gives.
Result<std::string> run_tool_capture_output(std::string_view program,
                                            const std::vector<std::string>& args);
Result<std::string> run_tool_capture_output_in_dir(std::string_view program,
                                                   const std::vector<std::string>& args,
                                                   const std::filesystem::path& dir);
Result<std::string> run_powershell_script(std::string_view script);
Result<std::string> run_cmd_script(std::string_view script);
Result<std::string> run_bash_script(std::string_view script);

// npm: the name, a system npm.cmd, "npm.cmd", then the managed npm; all failing gives the
// first, third and fourth error texts on three lines.
Result<std::string> run_npm_command(const std::vector<std::string>& args);
Result<std::string> run_npm_command_in_dir(const std::vector<std::string>& args,
                                           const std::filesystem::path& dir);
// npx: the same without the managed step; two lines.
Result<std::string> run_npx_command(const std::vector<std::string>& args);
Result<std::string> run_bundled_npm_cli(const std::vector<std::string>& args,
                                        const std::filesystem::path& dir);

struct CommandCapture {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t exit_code = 0;
};

struct CommandFailure {
  bool timed_out = false;
  std::string message;
};

// Starts the resolved program with PATH extended, polls every 10 ms and kills it at the
// time-out ("Command timed out after {ms}ms: {program}"); answers within 500 ms of its exit
// even when a process it started keeps the output open.
[[nodiscard]] std::expected<CommandCapture, CommandFailure> run_command_with_node_path(
    std::string_view program, const std::vector<std::string>& args,
    std::chrono::nanoseconds timeout);

// run_command_with_node_path, as text: the trimmed output when the program succeeded, else
// the trimmed error output or the start or time-out text.
Result<std::string> run_command_capture_text(std::string_view program,
                                             const std::vector<std::string>& args,
                                             std::chrono::nanoseconds timeout);

}  // namespace nuvra::tool_launch
