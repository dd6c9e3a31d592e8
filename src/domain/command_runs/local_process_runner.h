// One program on the host in a process group of its own (the whole tree ends on time-out,
// cancel or when the run is over), its output kept within one budget for stdout and stderr
// together, progress reported while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/command_runs/command_cancellation.h"
#include "domain/command_runs/command_results.h"
#include "utils/error.h"

namespace nuvra::domain::command_runs {

// The shell's live view: every kept byte is appended here as well.
struct LiveOutput {
  std::mutex mutex;
  std::string bytes;
};

struct AgentCommandProcessRequest {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::string label;
  std::optional<std::string> stdin_text;
  std::uint64_t timeout_ms = 0;
  std::uint64_t output_budget = 0;
  std::shared_ptr<LiveOutput> live_output;
  // Drops inherited variables whose upper-cased name holds KEY, SECRET, TOKEN or PASSWORD.
  bool scrub_secret_environment = false;
};

// Errors: "command_spawn_failed", "command_stdin_failed", "command_wait_failed",
// "command_wait_after_cancel_failed", "command_wait_after_kill_failed",
// "command_output_reader_failed". Nothing of the process survives a failure.
Result<CommandRunOutcome> spawn_agent_command_process(
    const AgentCommandProcessRequest& request, const CommandProgressSink& sink,
    const CancelFlag& cancel, std::chrono::steady_clock::time_point started);

}  // namespace nuvra::domain::command_runs
