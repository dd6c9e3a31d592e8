/*
 * Runs a helper executable as a child process and turns the framed events it writes to standard
 * output into one result or one error. The setup request goes in as a single frame on standard
 * input. A reader thread then checks frames as they arrive and hands them to the observer, while
 * the calling thread polls for exit, cancellation and the deadline. Once both are done, the
 * collected bytes are decoded again under the output limit and folded into the outcome, so an
 * observer may have seen events from a run that still fails.
 */
#include "domain/sandbox/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "platform/environment.h"
#include "platform/file_handle.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "utils/hash.h"

#ifdef NUVRA_SANDBOX_SERVICE_DIGEST_HEADER
#include "sandbox_service_digest.h"
#endif
#ifndef NUVRA_SANDBOX_SERVICE_SHA256
#define NUVRA_SANDBOX_SERVICE_SHA256 ""
#endif

namespace nuvra::sandbox {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using proto::protocol_failure;

namespace {

constexpr auto kProtocolFailed = SandboxVmErrorCode::kSandboxHelperProtocolFailed;
// Reported when the helper cannot be started at all: executable missing or not approved, no system
// directory, or no pipe or process. Failures after the start use other codes.
constexpr auto kUnavailable = SandboxVmErrorCode::kWorkspaceSandboxUnavailable;

// Resetting the descriptor to -1 makes a second call do nothing, so a number the system has since
// reused is not closed by mistake.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Takes every complete frame off the front of `pending`; a bad length or JSON, or an event out
// of order, fails.
proto::ProtoResult<std::size_t> take_frames(std::string_view pending,
                                            proto::EventSequence& sequence,
                                            std::vector<SandboxVmHelperEvent>* events,
                                            const std::shared_ptr<SandboxHelperObserver>& observer) {
  std::size_t at = 0;
  while (pending.size() - at >= 4) {
    const std::uint32_t length =
        proto::read_be32(reinterpret_cast<const unsigned char*>(pending.data() + at));
    // Checked before waiting for the payload, so an impossible length fails at once instead of
    // making the reader collect bytes for it.
    if (length == 0 || length > proto::kMaxFramePayload) return protocol_failure();
    if (pending.size() - at - 4 < length) break;
    auto event = proto::decode_helper_event(pending.substr(at + 4, length));
    if (!event) return protocol_failure();
    if (!sequence.accept(*event)) return protocol_failure();
    // The observer runs before the event is moved into `events`; swapping the two would show it a
    // moved-from value.
    if (observer && *observer) (*observer)(*event);
    if (events) events->push_back(std::move(*event));
    at += 4 + length;
  }
  return at;
}

// Shared between the reader thread and the run. `bytes` and `threw` are plain fields because they
// are read only after the join; `stop` is atomic because it is set while the reader is still
// running. `bytes` starts as a failure, so a reader that ends early leaves no false success.
struct ReaderOutcome {
  proto::ProtoResult<std::string> bytes = protocol_failure();
  bool threw = false;
  std::atomic<bool> stop{false};
};

// How often a reader told to stop looks at the flag.
constexpr int kReaderStopCheckMs = 20;

}  // namespace

Result<fs::path> sandbox_service_exe_path() {
  auto folder = platform::known_folders().program_files_x64();
  if (!folder) return fail("Program Files unavailable");
  return *folder / "Nuvra Sandbox VM" / platform::host_executable_name("NuvraSandboxVMService");
}

std::string_view approved_service_digest() { return NUVRA_SANDBOX_SERVICE_SHA256; }

// Opens the executable without following a final symbolic link, then checks type and digest
// through that one descriptor, so both concern the same file. The digest comparison is exact text,
// including letter case, and both sides must be 64 characters long.
proto::ProtoResult<fs::path> verify_sandbox_helper_exe() {
  auto path = sandbox_service_exe_path();
  if (!path) return protocol_failure(kUnavailable);
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return protocol_failure(kUnavailable);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return protocol_failure(kUnavailable);
  }
  auto digest = sha256_hex_of_fd(fd);
  ::close(fd);
  const std::string_view approved = approved_service_digest();
  if (!digest || digest->size() != 64 || approved.size() != 64 || *digest != approved)
    return protocol_failure(kUnavailable);
  return std::move(*path);
}

bool check_helper_exe_path(const fs::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link is refused even when its target is a proper
  // file.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

proto::ProtoResult<std::string> encode_helper_setup_frame(
    const proto::SandboxVmHelperSetupRequest& request) {
  auto frame = proto::encode_setup_request_frame(request);
  // A frame is a 4-byte length plus payload, so 5 bytes is the smallest accepted; the upper limit
  // is the one take_frames applies to incoming frames.
  if (!frame || frame->size() <= 4 || frame->size() - 4 > proto::kMaxFramePayload)
    return protocol_failure();
  return frame;
}

// Decodes a finished stream, so unlike the live reader it treats leftover bytes or an incomplete
// event sequence as failure. This is where the caller's output budget is enforced.
proto::ProtoResult<std::vector<SandboxVmHelperEvent>> decode_helper_event_frames(
    std::string_view buffer, std::uint64_t output_budget) {
  if (buffer.empty()) return protocol_failure();
  proto::EventSequence sequence(output_budget);
  std::vector<SandboxVmHelperEvent> events;
  auto used = take_frames(buffer, sequence, &events, nullptr);
  if (!used || *used != buffer.size() || !sequence.complete()) return protocol_failure();
  return events;
}

// The last event decides the outcome, while output text is gathered from all of them in order. A
// normal result, a timeout or a cancellation counts only if a VM-stopped event was also seen; any
// other final error passes its own code on.
SandboxHelperOutcome fold_helper_events(const std::vector<SandboxVmHelperEvent>& events,
                                        bool cancel_requested, bool chat_shell) {
  SandboxHelperRunResult result;
  bool stopped = false;
  for (const auto& event : events) {
    // Checked on every result event, not just the last: a truncation field, whatever its value, is
    // accepted only for the chat shell policy.
    if (const auto* r = std::get_if<proto::EventResult>(&event); r && r->output_truncated.has_value() && !chat_shell)
      return protocol_failure();
    if (const auto* out = std::get_if<proto::EventStdout>(&event)) result.stdout_text += out->text;
    if (const auto* err = std::get_if<proto::EventStderr>(&event)) result.stderr_text += err->text;
    if (std::holds_alternative<proto::EventVmStopped>(event)) stopped = true;
  }
  if (events.empty()) return protocol_failure();
  const auto& last = events.back();
  if (const auto* r = std::get_if<proto::EventResult>(&last)) {
    if (!stopped) return protocol_failure();
    result.exit_code = r->exit_code;
    return result;
  }
  const auto* error = std::get_if<proto::EventError>(&last);
  if (!error) return protocol_failure();
  if (error->code == SandboxVmErrorCode::kSandboxCommandTimeout) {
    if (!stopped) return protocol_failure(SandboxVmErrorCode::kSandboxStopUnconfirmed);
    result.timed_out = true;
    return result;
  }
  if (error->code == SandboxVmErrorCode::kSandboxCommandCancelled) {
    if (!stopped) return protocol_failure(SandboxVmErrorCode::kSandboxStopUnconfirmed);
    // A cancellation nobody here asked for is an error. If cancel was requested but the helper
    // still finished with a result event, the ordinary result above is returned instead.
    if (!cancel_requested) return protocol_failure(SandboxVmErrorCode::kSandboxCommandCancelled);
    result.cancelled = true;
    return result;
  }
  return protocol_failure(error->code);
}

// Takes over `fd` and closes it after the loop. Success needs end of file with no partial frame
// left and a complete sequence, and returns the raw bytes, prefixes included, for the final
// decoding. With a null `stop` the read simply blocks.
proto::ProtoResult<std::string> read_helper_events(
    int fd, std::uint64_t byte_budget, const std::shared_ptr<SandboxHelperObserver>& observer,
    const std::atomic<bool>* stop) {
  std::string buffer;
  std::size_t checked = 0;
  // The live check has no output budget; the final decoding applies it.
  proto::EventSequence sequence(UINT64_MAX);
  char chunk[kHelperReadChunk];
  proto::ProtoResult<std::string> outcome = protocol_failure();
  for (;;) {
    if (stop != nullptr) {
      if (stop->load()) break;
      pollfd ready{fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, kReaderStopCheckMs);
      if (polled < 0 && errno != EINTR) break;
      // A timeout or an interrupted poll goes back to the top, where the stop flag is looked at
      // again.
      if (polled <= 0) continue;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      if (checked == buffer.size() && sequence.complete()) outcome = std::move(buffer);
      break;
    }
    // Tested before appending, so the buffer never exceeds the budget; reaching it exactly is
    // allowed.
    if (buffer.size() + static_cast<std::size_t>(n) > byte_budget) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Only the unchecked tail is parsed, so no event reaches the observer twice. If 6 bytes of an
    // 11-byte frame arrive first, `checked` stays 0; once the other 5 come, it becomes 11.
    auto used = take_frames(std::string_view(buffer).substr(checked), sequence, nullptr, observer);
    if (!used) break;
    checked += *used;
  }
  ::close(fd);
  return outcome;
}

// Blocks until the child has ended. The observer is called on the reader thread, not the caller's,
// and the reader is joined before returning.
SandboxHelperOutcome run_sandbox_helper_process(
    const fs::path& executable, const proto::SandboxVmHelperSetupRequest& request,
    std::uint64_t max_timeout_ms, std::uint64_t max_output_bytes,
    std::uint64_t minimum_release_sequence, const std::shared_ptr<std::atomic<bool>>& cancel,
    const std::shared_ptr<SandboxHelperObserver>& observer) {
  if (max_timeout_ms == 0 || max_output_bytes == 0 || minimum_release_sequence == 0)
    return protocol_failure();
  if (!check_helper_exe_path(executable)) return protocol_failure(kUnavailable);
  auto frame = encode_helper_setup_frame(request);
  if (!frame) return protocol_failure();

  platform::SpawnRequest spawn;
  spawn.program = executable.string();
  spawn.args = {"--max-timeout-ms",           std::to_string(max_timeout_ms),
                "--max-output-bytes",         std::to_string(max_output_bytes),
                "--minimum-release-sequence", std::to_string(minimum_release_sequence)};
  // The child inherits nothing from this process's environment; it gets only SystemRoot and the
  // machine state entries, which win if they carry the same name.
  spawn.clear_env = true;
  auto windows = platform::system_windows_directory();
  if (!windows || windows->empty()) return protocol_failure(kUnavailable);
  spawn.env["SystemRoot"] = windows->string();
  for (auto& [name, value] : platform::machine_state_environment()) spawn.env[name] = value;
  spawn.stdin_pipe = true;
  spawn.capture_output = false;
  int out[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return protocol_failure(kUnavailable);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    close_fd(out[0]);
    close_fd(out[1]);
    return protocol_failure(kUnavailable);
  }
  spawn.stdout_fd = out[1];
  spawn.stderr_fd = null_fd;
  spawn.creation_flags = platform::kCreateNoWindow;
  auto started = platform::spawn_process(spawn);
  // The parent's copy of the write end must go, or the reader would never see end of file after
  // the child exits.
  close_fd(out[1]);
  close_fd(null_fd);
  if (!started) {
    close_fd(out[0]);
    return protocol_failure(kUnavailable);
  }
  std::unique_ptr<platform::ChildProcess> child = std::move(*started);
  // Standard input, closed exactly once: at the exit, on cancel or at the deadline.
  platform::FileHandle input(child->take_stdin());
  int output = out[0];

  const auto kill_and_wait = [&] {
    (void)child->kill();
    (void)child->wait();
  };
  if (!input.write_all(*frame)) {
    input.close();
    close_fd(output);
    kill_and_wait();
    return protocol_failure();
  }
  // Standard input stays open: its end is the helper's signal to stop.
  if (max_output_bytes >= 0x2AAAAAAAAAA80000ULL) {
    input.close();
    close_fd(output);
    kill_and_wait();
    return protocol_failure();
  }
  const std::uint64_t budget = max_output_bytes * 6 + 1'048'576;
  auto reader_state = std::make_shared<ReaderOutcome>();
  // From here the reader owns `output`, so the later paths must not close it.
  std::thread reader([reader_state, output, budget, observer] {
    try {
      reader_state->bytes = read_helper_events(output, budget, observer, &reader_state->stop);
    } catch (...) {
      reader_state->threw = true;
    }
  });

  const auto poll_interval = std::chrono::milliseconds(kHelperPollMs);
  // The grace period comes on top of the timeout the helper was given, leaving it time to report
  // its own timeout first.
  const auto deadline = Clock::now() + std::chrono::milliseconds(max_timeout_ms) +
                        std::chrono::milliseconds(kHelperGraceMs);
  bool cancel_requested = false;
  bool polling_failed = false;
  std::optional<platform::ExitStatus> status;
  for (;;) {
    // Looked at before the exit status, so a cancel that arrives as the child exits still counts
    // as requested; the status is then picked up in the grace loop.
    if (cancel && cancel->load()) {
      cancel_requested = true;
      break;
    }
    auto polled = child->try_wait();
    if (!polled) {
      polling_failed = true;
      break;
    }
    if (*polled) {
      status = **polled;
      break;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(poll_interval);
  }
  input.close();
  // Where the child could not be waited for, its pipe may stay open: the reader is told to stop
  // and joined, so it hands the observer nothing once this run has returned.
  const auto stop_reader = [&] {
    reader_state->stop.store(true);
    reader.join();
  };
  if (polling_failed) {
    kill_and_wait();
    stop_reader();
    return protocol_failure();
  }
  // No status yet means cancel or deadline. Closing standard input has just told the helper to
  // stop, and it gets one more grace period to do so and report.
  if (!status) {
    const auto grace = Clock::now() + std::chrono::milliseconds(kHelperGraceMs);
    for (;;) {
      auto polled = child->try_wait();
      if (!polled) {
        kill_and_wait();
        stop_reader();
        return protocol_failure();
      }
      if (*polled) {
        status = **polled;
        break;
      }
      if (Clock::now() >= grace) {
        kill_and_wait();
        reader.join();
        // The helper had to be killed, so whatever it sent is dropped and the stop is reported as
        // unconfirmed.
        return protocol_failure(SandboxVmErrorCode::kSandboxStopUnconfirmed);
      }
      std::this_thread::sleep_for(poll_interval);
    }
  }
  reader.join();
  if (reader_state->threw) return protocol_failure();
  if (!reader_state->bytes) return std::unexpected(reader_state->bytes.error());
  // A failing exit status overrides a well-formed event stream.
  if (!status->success()) return protocol_failure();
  auto events = decode_helper_event_frames(*reader_state->bytes, max_output_bytes);
  if (!events) return protocol_failure();
  return fold_helper_events(*events, cancel_requested,
                            request.policy_id() == proto::kChatShellPolicy);
}

// Checks the installed executable's digest on every call, before anything is launched.
SandboxHelperOutcome run_sandbox_vm_helper_watched(
    const proto::SandboxVmHelperSetupRequest& request, std::uint64_t max_timeout_ms,
    std::uint64_t max_output_bytes, std::uint64_t minimum_release_sequence,
    const std::shared_ptr<std::atomic<bool>>& cancel,
    const std::shared_ptr<SandboxHelperObserver>& observer) {
  auto exe = verify_sandbox_helper_exe();
  if (!exe) return std::unexpected(exe.error());
  return run_sandbox_helper_process(*exe, request, max_timeout_ms, max_output_bytes,
                                    minimum_release_sequence, cancel, observer);
}

// Without a cancel flag or observer, the run ends only by exit, deadline or failure.
SandboxHelperOutcome run_sandbox_vm_helper(const proto::SandboxVmHelperSetupRequest& request,
                                           std::uint64_t max_timeout_ms,
                                           std::uint64_t max_output_bytes,
                                           std::uint64_t minimum_release_sequence) {
  return run_sandbox_vm_helper_watched(request, max_timeout_ms, max_output_bytes,
                                       minimum_release_sequence, nullptr, nullptr);
}

}  // namespace nuvra::sandbox
