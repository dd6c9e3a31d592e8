/*
 * Runs one of a fixed set of programs with "--version" and reports its exit code, run time and
 * shortened output. The caller's id only selects a table row, so no caller text reaches the
 * command line. A program that runs and exits non-zero is still a result, with status "failed"; an
 * error means an unknown id or a run that could not start, be waited for or end in time.
 */
#include "commands/adapter/core_tools.h"

#include <array>
#include <utility>

#include "platform/process.h"
#include "tool_launch/extended_path.h"
#include "utils/text.h"

namespace nuvra::commands::adapter {

namespace {

// Keep the size equal to the number of rows: too many rows do not compile, while too few leave
// empty pairs at the end, and an empty id would then match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kProbes = {{
    {"nuvra.core.python.version", "python3"},
    {"nuvra.core.pip.version", "pip3"},
    {"nuvra.core.git.version", "git"},
    {"nuvra.core.node.version", "node"},
    {"nuvra.core.npm.version", "npm"},
    {"nuvra.core.npx.version", "npx"},
    {"nuvra.core.uv.version", "uv"},
    {"nuvra.core.uvx.version", "uvx"},
}};

}  // namespace

// The match is exact, so the caller trims first. The returned view points at a string literal and
// stays valid.
std::optional<std::string_view> core_tool_command(std::string_view tool_id) {
  for (const auto& [id, command] : kProbes) {
    if (id == tool_id) return command;
  }
  return std::nullopt;
}

std::string core_tool_preview(std::string_view output) {
  std::string joined;
  std::size_t lines = 0;
  std::size_t start = 0;
  // The "<=" lets empty output through once, as a single empty line.
  while (start <= output.size() && lines < kCoreToolPreviewLines) {
    std::size_t end = output.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = output.size();
    // For "a\n" the second pass starts at offset 2, the end of the text; without this break the
    // preview would be "a\n" instead of "a".
    if (last && start == output.size() && lines > 0) break;  // the text ended with a line feed
    std::string_view line = output.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lines > 0) joined += '\n';
    joined += line;
    ++lines;
    if (last) break;
    start = end + 1;
  }
  // The cut comes after the join, so the line feeds count towards the character limit.
  return std::string(truncate_chars(joined, kCoreToolPreviewChars));
}

Result<CoreToolResult> execute_core_tool(const CoreToolCommandInput& input) {
  const std::string id(trim(input.tool_id));
  const std::optional<std::string_view> command = core_tool_command(id);
  if (!command) return fail("Unsupported Nuvra Core Tool: {}", id);
  CoreToolResult out{.tool_id = id, .command_name = std::string(*command)};
  const std::string path = tool_launch::get_shell_extended_path();
  // A bundled tool wins over one on the PATH, and only it fills resolved_path; a program found on
  // the PATH is reported without a path.
  if (auto managed = tool_launch::resolve_bundled_runtime_tool(*command)) {
    out.resolved_path = managed->string();
    out.managed = true;
  }
  const auto found = platform::find_program(*command, path);
  platform::SpawnRequest request;
  // With nothing found, the bare name is still tried, so the caller gets the spawn error.
  request.program = out.resolved_path ? *out.resolved_path
                    : found           ? found->string()
                                      : std::string(*command);
  request.args = {"--version"};
  request.env["PATH"] = path;
  const auto started = std::chrono::steady_clock::now();
  auto run = platform::run_captured(request, kCoreToolTimeout);
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
  // Every case has to return: the lines below read *run, which holds no value after a failure.
  if (!run) {
    switch (run.error().kind) {
      case platform::CaptureFailure::Kind::kTimedOut:
        return fail("Run {} failed: command timed out", out.command_name);
      case platform::CaptureFailure::Kind::kWait:
        return fail("Run {} failed: wait failed: {}", out.command_name, run.error().message);
      case platform::CaptureFailure::Kind::kStart:
        return fail("Run {} failed: spawn failed: {}", out.command_name, run.error().message);
    }
  }
  out.exit_code = run->status.code;
  out.status = run->status.code == 0 ? "completed" : "failed";
  out.stdout_preview = core_tool_preview(run->out);
  out.stderr_preview = core_tool_preview(run->err);
  return out;
}

}  // namespace nuvra::commands::adapter
