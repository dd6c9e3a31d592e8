// Running one command in a sandbox VM: the desktop starts NuvraSandboxVMService in its helper
// mode, writes the setup frame to its standard input, checks the event frames it writes while
// the command runs (handing each to an observer), and folds them into one result. This is the
// entry point for anything that runs a command in the sandbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/sandbox_protocol.h"
#include "proto/setup_request.h"

namespace nuvra::sandbox {

using proto::SandboxVmErrorCode;
using proto::SandboxVmHelperEvent;

// What one run ended with. At most one of exit_code, timed_out and cancelled is set.
struct SandboxHelperRunResult {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool cancelled = false;
  friend bool operator==(const SandboxHelperRunResult&, const SandboxHelperRunResult&) = default;
};

// The run's result, or the code of the whole exchange (its text through error().text()).
using SandboxHelperOutcome = proto::ProtoResult<SandboxHelperRunResult>;

// Receives each checked event on the reader thread, in order, while the command runs.
using SandboxHelperObserver = std::function<void(const SandboxVmHelperEvent&)>;

inline constexpr std::size_t kHelperReadChunk = 8'192;
inline constexpr std::uint64_t kHelperGraceMs = 15'000;
inline constexpr std::uint64_t kHelperPollMs = 20;

// <64-bit Program Files>/Nuvra Sandbox VM/NuvraSandboxVMService(.exe); "Program Files
// unavailable" when the folder cannot be read. The file is not checked.
Result<std::filesystem::path> sandbox_service_exe_path();

// The SHA-256 the approved service executable must have (a build setting; empty: none is).
std::string_view approved_service_digest();

// The approved service executable's path, or workspace_sandbox_unavailable: opened without
// following links, a regular file, hashed from the same handle and equal to the approved digest.
proto::ProtoResult<std::filesystem::path> verify_sandbox_helper_exe();

// The path's own metadata is readable and is neither a folder nor a link.
bool check_helper_exe_path(const std::filesystem::path& path);

// The setup frame (4-byte length and the request's JSON, at most 1 MiB of payload).
proto::ProtoResult<std::string> encode_helper_setup_frame(
    const proto::SandboxVmHelperSetupRequest& request);

// Every event of a whole captured buffer: complete frames only, accepted in order by the event
// sequence with `output_budget` bytes of stdout and stderr text, ending in its end state.
proto::ProtoResult<std::vector<SandboxVmHelperEvent>> decode_helper_event_frames(
    std::string_view buffer, std::uint64_t output_budget);

// The run's result from its events; `chat_shell` when the request's policy is "chat-shell-v1".
SandboxHelperOutcome fold_helper_events(const std::vector<SandboxVmHelperEvent>& events,
                                        bool cancel_requested, bool chat_shell);

// Reads `fd` to its end (closing it) in 8 KiB chunks, at most `byte_budget` bytes, checking and
// handing each frame to the observer as soon as it is complete; all bytes read on success. A
// `stop` that becomes true ends the read within a moment, as a failure, even while the pipe's
// writer stays open.
proto::ProtoResult<std::string> read_helper_events(
    int fd, std::uint64_t byte_budget, const std::shared_ptr<SandboxHelperObserver>& observer,
    const std::atomic<bool>* stop = nullptr);

// One run of the helper program at `executable`; blocks the calling thread (run it on the
// blocking pool). `cancel`, when given, may be set by another thread to end the run.
SandboxHelperOutcome run_sandbox_helper_process(
    const std::filesystem::path& executable, const proto::SandboxVmHelperSetupRequest& request,
    std::uint64_t max_timeout_ms, std::uint64_t max_output_bytes,
    std::uint64_t minimum_release_sequence, const std::shared_ptr<std::atomic<bool>>& cancel,
    const std::shared_ptr<SandboxHelperObserver>& observer);

// The approved service executable in its helper mode, with cancel flag and observer.
SandboxHelperOutcome run_sandbox_vm_helper_watched(
    const proto::SandboxVmHelperSetupRequest& request, std::uint64_t max_timeout_ms,
    std::uint64_t max_output_bytes, std::uint64_t minimum_release_sequence,
    const std::shared_ptr<std::atomic<bool>>& cancel,
    const std::shared_ptr<SandboxHelperObserver>& observer);

// The same without cancel flag and observer.
SandboxHelperOutcome run_sandbox_vm_helper(const proto::SandboxVmHelperSetupRequest& request,
                                           std::uint64_t max_timeout_ms,
                                           std::uint64_t max_output_bytes,
                                           std::uint64_t minimum_release_sequence);

}  // namespace nuvra::sandbox
