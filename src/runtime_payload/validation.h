// Checks that an unpacked payload folder holds complete runtimes that really run (Node with
// the OpenClaw entry, the video tools, the whisper runner, the core tools), the smoke test of
// the installed runtime, and the repair of a store whose active folder has gone.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::runtime_payload {

// Every check and smoke run is bounded, so a tool that hangs cannot hold the hydrate and its
// lock: each run gets at most 120 s, and one validation at most 600 s in all (well inside
// the 900 s after which another hydrate may take the lock as stale).
inline constexpr std::chrono::seconds kCheckToolTimeout{120};
inline constexpr std::chrono::seconds kValidationBudget{600};
inline constexpr std::chrono::seconds kWhisperProbeTimeout{10};

// Whether the program is ending: its runtime's stop has begun. A hydrate runs as a job on the
// runtime's blocking pool, which the stop waits for, so it gives up at once rather than hold the
// quit for its unpacking or a check's run; the next start hydrates again.
bool program_ending();
// The error a hydrate that gave up for the program's end fails with.
inline constexpr std::string_view kHydrateStoppedText =
    "runtime_payload_hydrate_stopped: the program is ending; the next start hydrates the runtime "
    "payload again";

// A deadline shared by the runs of one validation.
class CheckBudget {
 public:
  CheckBudget() : deadline_(std::chrono::steady_clock::now() + kValidationBudget) {}
  explicit CheckBudget(std::chrono::steady_clock::duration total)
      : deadline_(std::chrono::steady_clock::now() + total) {}
  // The time the next run may take: its own bound or what is left, whichever is less.
  std::chrono::milliseconds next_run() const;

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// Variables set (a value) or removed (nullopt) in a check's inherited environment.
using CheckEnvironment = std::map<std::string, std::optional<std::string>>;

// Runs the program directly (no shell, inherited environment with `env` applied) and answers
// standard output, a line feed and standard error, or "runtime payload 校验失败，无法执行
// {label}({program}): {error}", the multi-line "无法运行" text, or "runtime payload 校验失败：
// {label} 超时({ms}ms): {program}" at its bound.
Result<std::string> run_payload_check_command(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::string_view label, CheckBudget& budget,
    const std::optional<std::filesystem::path>& cwd = std::nullopt,
    const CheckEnvironment& env = {});
Status check_tool_version(const std::filesystem::path& program, std::string_view label,
                          CheckBudget& budget);

Status smoke_node_openclaw_entry(const std::filesystem::path& node,
                                 const std::filesystem::path& entry,
                                 const std::filesystem::path& runtime_dir, CheckBudget& budget);
Status smoke_installed_node_runtime();
Status smoke_python_venv(const std::filesystem::path& python, CheckBudget& budget);
// The venv check folders that a process which ended before its clean-up (killed) left in the
// system's temporary folder; each start removes them.
void remove_left_venv_check_folders();

Result<std::filesystem::path> locate_core_tool(const std::filesystem::path& core_tools,
                                               std::string_view dir, std::string_view bare_name,
                                               std::string_view exe);

void probe_ffmpeg_version(const std::filesystem::path& ffmpeg, CheckBudget& budget);
Status check_ffmpeg_timeline_filters(const std::filesystem::path& ffmpeg, CheckBudget& budget);

// The whisper runner gate: the runner bundle's inspection for this build's target, repeated,
// a bounded "--help" run of the runner, and the inspection once more; empty or the runner code.
Status verify_whisper_runner(const std::filesystem::path& runner_dir, CheckBudget& budget);

Status validate_runtime_payload(const std::filesystem::path& payload_dir);

// Activates the recorded previous version when the active folder is gone; true when it did.
Result<bool> restore_active_runtime_payload_from_rollback();

}  // namespace nuvra::runtime_payload
