// The audio sidecar process: its command line, start with the readiness wait, stop, health
// checks with their five named checks, the prepare and inspect blocks, and the ensure-ready
// flow that chains them for the speech actions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_runtime/models.h"
#include "audio_runtime/state.h"
#include "utils/error.h"

namespace nuvra::platform {
class ChildProcess;
struct SpawnRequest;
}  // namespace nuvra::platform

namespace nuvra::audio_runtime {

inline constexpr std::chrono::seconds kSidecarReadyDeadline{180};
inline constexpr std::chrono::milliseconds kSidecarReadyPoll{500};
inline constexpr std::chrono::seconds kSidecarRequestTimeout{3};

// The monotonic clock of the readiness wait; tests install one that moves when slept on.
class SidecarWaitClock {
 public:
  virtual ~SidecarWaitClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};
const SidecarWaitClock& sidecar_wait_clock();

// What the sidecar printed last, kept so that an early exit can be told with it.
class OutputTail {
 public:
  void append(std::string_view bytes);
  std::string last_lines(std::size_t count) const;
  // A pipe that feeds the tail is open until its reader sees its end.
  void stream_opened();
  void stream_closed();
  // Waits until every pipe has reached its end, at most `limit`: a process that has exited may
  // still have output in its pipes that the readers have not taken yet.
  void wait_closed(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable closed_;
  std::string text_;
  int open_streams_ = 0;
};

class AudioSidecarHandle {
 public:
  AudioSidecarHandle(std::unique_ptr<platform::ChildProcess> child, std::uint16_t port,
                     std::shared_ptr<OutputTail> output);
  ~AudioSidecarHandle();
  std::uint32_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const;
  // False once the child has exited, was taken by a stop, or cannot be asked.
  bool running();
  // The exit code text of an exited child ("Some(3)", "None"); empty while it runs.
  std::string exit_text();
  const OutputTail& output() const { return *output_; }
  // Takes the child out, ends it and waits for it.
  void terminate();

 private:
  std::mutex child_lock_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::optional<std::string> exit_text_;
  std::uint32_t pid_ = 0;
  std::uint16_t port_ = 0;
  std::shared_ptr<OutputTail> output_;
};

bool audio_sidecar_process_running(AudioSidecarHandle& handle);

// Whether the sidecar kept in the runtime's slot is still alive: false for an empty slot, an
// exited child or a query that fails. The slot lock is held only for the non-blocking query.
bool audio_sidecar_is_running(LocalAudioRuntime& runtime);

// Services of the storage foundation these Parts call.
Result<std::uint16_t> allocate_loopback_port();
std::filesystem::path runtime_python_executable(const std::filesystem::path& install_dir);
platform::SpawnRequest spawn_audio_sidecar(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& install_dir,
                                           std::uint16_t port);
std::vector<std::filesystem::path> video_runtime_tools();

// Health.
std::string normalize_sidecar_backend_mode(const std::optional<std::string>& mode);
struct SidecarHealthOutcome {
  AudioRuntimeStage stage = AudioRuntimeStage::kError;
  std::optional<std::string> message;
  std::optional<std::string> asr_backend_mode;
  std::optional<std::string> tts_backend_mode;
  std::optional<boost::json::value> asr_providers;
  std::vector<SidecarModelCapabilities> model_capabilities;
  std::vector<AudioRuntimeCheck> checks;
};
SidecarHealthOutcome run_audio_sidecar_checks(AudioSidecarHandle& handle);
void refresh_audio_runtime_health(LocalAudioRuntime& runtime);

// The blocks.
Status wait_audio_sidecar_ready(AudioSidecarHandle& handle);
Result<std::shared_ptr<AudioSidecarHandle>> spawn_audio_sidecar_and_wait();
Result<AudioRuntimeStatus> start_audio_sidecar(LocalAudioRuntime& runtime);
AudioRuntimeStatus stop_audio_sidecar(LocalAudioRuntime& runtime);
Result<AudioRuntimeArtifactReport> run_audio_runtime_prepare(
    LocalAudioRuntime& runtime, AudioRuntimePrepareOptions options,
    const AudioArtifactTableProvider& table = builtin_audio_artifact_catalog());
Result<AudioRuntimeArtifactReport> run_audio_runtime_inspect(
    AudioRuntimePrepareOptions options,
    const AudioArtifactTableProvider& table = builtin_audio_artifact_catalog());

// Brings the runtime to running or degraded for a speech action, or says why it cannot.
Status prepare_audio_runtime(LocalAudioRuntime& runtime, const AudioArtifactTableProvider& table =
                                                             builtin_audio_artifact_catalog());

}  // namespace nuvra::audio_runtime
