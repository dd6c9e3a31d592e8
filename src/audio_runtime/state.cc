// The runtime state's setters, snapshot and readiness rule.
#include "audio_runtime/state.h"

#include <algorithm>
#include <array>

#include "audio_runtime/sidecar.h"
#include "utils/time.h"

namespace nuvra::audio_runtime {

// The numeric value of the stage indexes the table, so the labels must stand in the order of the
// enumerators: kDegraded is 5 and picks "degraded". The same words are spelled again in the string
// enum in state.h, and the two lists have to change together.
std::string_view stage_label(AudioRuntimeStage stage) {
  static constexpr std::array<std::string_view, 8> kLabels = {
      "not-installed", "installing", "ready",   "starting",
      "running",       "degraded",   "stopped", "error"};
  // The remainder keeps a value cast from outside the enum within the table; 8 would wrap to
  // "not-installed" instead of reading past the end.
  return kLabels[static_cast<std::size_t>(stage) % kLabels.size()];
}

LocalAudioRuntime::LocalAudioRuntime() : state(new_audio_runtime_state()) {}

LocalAudioRuntime& local_audio_runtime() {
  // Initialisation of a function-local static is thread-safe, so racing first callers get the same
  // object. It is never deleted, so no destructor runs at exit under a thread that still uses its
  // locks.
  static LocalAudioRuntime* runtime = new LocalAudioRuntime();  // lives as long as the process
  return *runtime;
}

AudioRuntimeState new_audio_runtime_state() {
  AudioRuntimeState state;
  // Stamped at creation, so a status taken before any setter has run already carries a time.
  state.updated_at = format_rfc3339(now());
  state.default_transcribe_model_id = "sensevoice-small";
  state.default_synthesize_model_id = "kokoro-82m-v1.1-zh";
  return state;
}

// Takes no lock itself: for a shared state the caller must hold state_lock exclusively.
void set_audio_runtime_stage(AudioRuntimeState& state, AudioRuntimeStage stage,
                             std::optional<std::string> message,
                             std::optional<std::vector<AudioRuntimeCheck>> checks) {
  state.stage = stage;
  // An absent message keeps the previous one, so text set for one stage is still reported in the
  // next unless the caller replaces it.
  if (message) state.message = std::move(message);
  // Absent and empty differ here: no value keeps the old checks, an empty vector clears them.
  if (checks) state.checks = std::move(*checks);
  // Only starting, running and degraded may keep an endpoint. Moving from running on port 4100 to
  // stopped drops port, pid and capabilities together, so no reader sees the address of a process
  // that is gone.
  if (stage != AudioRuntimeStage::kStarting && stage != AudioRuntimeStage::kRunning &&
      stage != AudioRuntimeStage::kDegraded) {
    state.port.reset();
    state.pid.reset();
    state.model_capabilities.clear();
  }
  state.updated_at = format_rfc3339(now());
}

// The stage is not consulted. An endpoint recorded before a change to a stage that is not live is
// wiped by that change, so enter the live stage first or go straight to one.
void set_audio_runtime_endpoint(AudioRuntimeState& state, std::uint16_t port, std::uint32_t pid) {
  state.port = port;
  state.pid = pid;
  state.updated_at = format_rfc3339(now());
}

void set_audio_runtime_backends(AudioRuntimeState& state, std::optional<std::string> asr_mode,
                                std::optional<std::string> tts_mode,
                                std::optional<boost::json::value> asr_providers) {
  // Each argument updates its own field only when present. There is no way to clear a field
  // through this setter, and stage changes leave all three as they are.
  if (asr_mode) state.asr_backend_mode = std::move(asr_mode);
  if (tts_mode) state.tts_backend_mode = std::move(tts_mode);
  if (asr_providers) state.asr_providers = std::move(asr_providers);
  state.updated_at = format_rfc3339(now());
}

// Copies everything and takes no lock, so the caller must keep writers out meanwhile. The model
// capabilities are not part of the status.
AudioRuntimeStatus audio_runtime_status_snapshot(const AudioRuntimeState& state,
                                                 std::string_view connection_id) {
  AudioRuntimeStatus status;
  status.stage = state.stage;
  status.status = std::string(stage_label(state.stage));
  status.connection_id = std::string(connection_id);
  status.default_transcribe_model_id = state.default_transcribe_model_id;
  status.default_synthesize_model_id = state.default_synthesize_model_id;
  status.asr_backend_mode = state.asr_backend_mode;
  status.tts_backend_mode = state.tts_backend_mode;
  status.asr_providers = state.asr_providers;
  status.port = state.port;
  status.pid = state.pid;
  status.checks = state.checks;
  status.message = state.message;
  status.updated_at = state.updated_at;
  return status;
}

AudioRuntimeStatus audio_runtime_status(const LocalAudioRuntime& runtime) {
  std::shared_lock lock(runtime.state_lock);
  return audio_runtime_status_snapshot(runtime.state, runtime.connection_id);
}

Result<std::string> serialize_audio_runtime_status(AudioRuntimeStatus status) {
  return to_json_text(status);
}

Result<std::string> serialize_audio_runtime_artifact_report(AudioRuntimeArtifactReport report) {
  return to_json_text(report);
}

bool audio_runtime_artifacts_executable(const AudioRuntimeArtifactReport& report) {
  auto satisfied = [&report](std::string_view id) {
    return std::any_of(report.artifacts.begin(), report.artifacts.end(), [id](const auto& a) {
      // An unknown digest passes, since an empty optional differs from one holding false; only a
      // recorded mismatch disqualifies the entry.
      return a.id == id && a.present && a.ready && a.sha256_match != std::optional<bool>(false);
    });
  };
  // The whisper models count only together with their runner, while sensevoice-small is enough
  // alone.
  const bool recognition =
      satisfied("sensevoice-small") || (satisfied("whisper-cpp-runner") &&
                                        (satisfied("whisper-base") || satisfied("whisper-small")));
  const bool synthesis =
      satisfied("kokoro-82m-v1.1-zh") || satisfied("cosyvoice2") || satisfied("kokoro-82m-v1");
  return satisfied("python-venv") && satisfied("sidecar") && recognition && synthesis;
}

Result<AudioRuntimePrepareOptions> read_audio_runtime_prepare_options(std::string_view text) {
  return from_json_text<AudioRuntimePrepareOptions>(text);
}

std::optional<std::filesystem::path> first_existing_path(
    std::vector<std::filesystem::path> candidates) {
  for (auto& candidate : candidates) {
    std::error_code error;
    // The error_code overload reports failures without throwing, and its one result serves both
    // tests below. A candidate that cannot be queried is skipped and the search goes on in the
    // given order.
    const auto status = std::filesystem::status(candidate, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

}  // namespace nuvra::audio_runtime
