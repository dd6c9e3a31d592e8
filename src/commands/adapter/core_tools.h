// The fixed version probes of the core tools (Python, pip, git, Node.js, npm, npx, uv, uvx):
// one known program run with "--version" under a time limit, its output cut to a preview.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::adapter {

struct CoreToolCommandInput {
  std::string tool_id;
};
NUVRA_RECORD(CoreToolCommandInput, "CoreToolCommandInput", field("toolId", &T::tool_id))

struct CoreToolResult {
  std::uint32_t schema_version = 1;
  std::string tool_id;
  std::string command_name;
  std::optional<std::string> resolved_path;
  bool managed = false;
  std::string status;
  std::string stdout_preview;
  std::string stderr_preview;
  std::optional<std::int32_t> exit_code;
  std::uint64_t duration_ms = 0;
};
NUVRA_RECORD(CoreToolResult, "CoreToolResult", field("schemaVersion", &T::schema_version),
             field("toolId", &T::tool_id), field("commandName", &T::command_name),
             field("resolvedPath", &T::resolved_path), field("managed", &T::managed),
             field("status", &T::status), field("stdoutPreview", &T::stdout_preview),
             field("stderrPreview", &T::stderr_preview), field("exitCode", &T::exit_code),
             field("durationMs", &T::duration_ms))

inline constexpr std::chrono::seconds kCoreToolTimeout{10};
inline constexpr std::size_t kCoreToolPreviewLines = 12;
inline constexpr std::size_t kCoreToolPreviewChars = 1000;

// The program a probe id runs ("nuvra.core.git.version" gives "git"); none for any other id.
std::optional<std::string_view> core_tool_command(std::string_view tool_id);
// The first 12 lines joined with "\n", then at most 1,000 characters.
std::string core_tool_preview(std::string_view output);

// "Unsupported Nuvra Core Tool: <id>", "Run <command> failed: <detail>".
Result<CoreToolResult> execute_core_tool(const CoreToolCommandInput& input);

}  // namespace nuvra::commands::adapter
