// ACP agent child processes of the chat window: the process-wide table of running children,
// spawn / write / kill, and the tasks that relay each child's output and exit as events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/process/acp_launch.h"
#include "invoke/app_handle.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::process {

inline constexpr std::string_view kAcpOutputEvent = "nuvra-acp-process-output";
inline constexpr std::string_view kAcpErrorEvent = "nuvra-acp-process-error";
inline constexpr std::string_view kAcpCloseEvent = "nuvra-acp-process-close";
inline constexpr std::size_t kAcpReadChunk = 8192;

struct AcpProcessSpawnInput {
  std::string process_id;
  std::string source_id;
  std::optional<std::string> session_key;
  std::optional<std::string> cwd;
};
NUVRA_RECORD(AcpProcessSpawnInput, "AcpProcessSpawnInput", field("processId", &T::process_id),
             field("sourceId", &T::source_id), field("sessionKey", &T::session_key),
             field("cwd", &T::cwd))

struct AcpSpawned {
  std::int64_t pid = 0;
};
NUVRA_RECORD(AcpSpawned, "AcpSpawned", field("pid", &T::pid))

struct AcpOutputEvent {
  std::string process_id;
  std::string stream;
  std::string data;
};
NUVRA_RECORD(AcpOutputEvent, "AcpOutputEvent", field("processId", &T::process_id),
             field("stream", &T::stream), field("data", &T::data))

struct AcpErrorEvent {
  std::string process_id;
  std::string message;
};
NUVRA_RECORD(AcpErrorEvent, "AcpErrorEvent", field("processId", &T::process_id),
             field("message", &T::message))

struct AcpCloseEvent {
  std::string process_id;
  std::int32_t code = 0;
  std::optional<std::string> signal;
};
NUVRA_RECORD(AcpCloseEvent, "AcpCloseEvent", field("processId", &T::process_id),
             field("code", &T::code), field("signal", &T::signal))

// The four text forms: 32 hex digits, hyphenated, hyphenated in braces, urn:uuid:.
bool parses_as_uuid(std::string_view text);

// Checks the id and that it is free (before the launch discovery).
Result<std::string> check_acp_spawn_id(std::string_view window, std::string_view process_id);
// Steps after the discovery: workspace, command, environment, start and insert under the
// table lock, then the two output pumps and the exit watcher. `app` outlives the child.
Result<AcpSpawned> spawn_acp_process(invoke::AppHandle& app, const std::string& key,
                                     const AcpProcessSpawnInput& input,
                                     const AcpSourceLaunchSpec& spec);
Status write_acp_process(std::string_view window, std::string_view process_id,
                         std::string_view data);
Status kill_acp_process(std::string_view window, std::string_view process_id);

// At the program's exit: every child is killed with its process group and reaped, its input
// closed, and a later spawn is refused, so no agent outlives the program. Bounded by `limit`
// for all the children together.
void end_acp_processes_for_exit(std::chrono::milliseconds limit);
// Tests: spawns are taken again after the exit above.
void reopen_acp_processes_for_testing();

// Whether an id is registered now (tests).
bool acp_process_registered(std::string_view key);

}  // namespace nuvra::commands::process
