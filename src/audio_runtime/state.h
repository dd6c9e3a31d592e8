// The local audio runtime's one process-wide state: its eight stages, the setters that keep
// its invariant, the status record every reader gets, the artifact report and the prepare
// options, and the readiness rule over a report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "audio_runtime/sidecar_api.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::audio_runtime {

// Default connection id of every LocalAudioRuntime; it goes out as "connectionId" in the status
// JSON.
inline constexpr std::string_view kAudioConnectionId = "app:local_audio_runtime";

// The values are indexes into the label table of stage_label, so they must stay contiguous from 0.
// A new stage needs a label there and in the string enum below, and a decision in
// set_audio_runtime_stage on whether it keeps an endpoint.
enum class AudioRuntimeStage : std::uint8_t {
  kNotInstalled = 0,
  kInstalling = 1,
  kReady = 2,
  kStarting = 3,
  kRunning = 4,
  kDegraded = 5,
  kStopped = 6,
  kError = 7,
};
// These words are what the "stage" key carries in JSON. The "status" key takes its text from
// stage_label, and the two are expected to agree.
NUVRA_STRING_ENUM(AudioRuntimeStage, "AudioRuntimeStage",
                  value(AudioRuntimeStage::kNotInstalled, "not-installed"),
                  value(AudioRuntimeStage::kInstalling, "installing"),
                  value(AudioRuntimeStage::kReady, "ready"),
                  value(AudioRuntimeStage::kStarting, "starting"),
                  value(AudioRuntimeStage::kRunning, "running"),
                  value(AudioRuntimeStage::kDegraded, "degraded"),
                  value(AudioRuntimeStage::kStopped, "stopped"),
                  value(AudioRuntimeStage::kError, "error"));

std::string_view stage_label(AudioRuntimeStage stage);

struct AudioRuntimeCheck {
  std::string name;
  bool ok = false;
  std::optional<std::string> message;
  // With this equality, whole vectors of checks can be compared with == too.
  friend bool operator==(const AudioRuntimeCheck&, const AudioRuntimeCheck&) = default;
};
NUVRA_RECORD(AudioRuntimeCheck, "AudioRuntimeCheck", field("name", &T::name), field("ok", &T::ok),
             field("message", &T::message));

// Plain data without a lock of its own. Change it through the setters: they refresh updated_at,
// and the stage setter drops port, pid and model_capabilities outside the live stages. Writing the
// stage field directly would skip both.
struct AudioRuntimeState {
  std::vector<AudioRuntimeCheck> checks;
  // Has no setter; the code that fills it writes the field directly. It is emptied together with
  // the endpoint and does not appear in AudioRuntimeStatus.
  std::vector<SidecarModelCapabilities> model_capabilities;
  std::string updated_at;
  std::optional<std::string> message;
  std::optional<std::string> default_transcribe_model_id;
  std::optional<std::string> default_synthesize_model_id;
  std::optional<std::string> asr_backend_mode;
  std::optional<std::string> tts_backend_mode;
  // Set together with port by set_audio_runtime_endpoint and reset together with it, so a reader
  // finds both or neither.
  std::optional<std::uint32_t> pid;
  std::optional<boost::json::value> asr_providers;
  std::optional<std::uint16_t> port;
  AudioRuntimeStage stage = AudioRuntimeStage::kNotInstalled;
};

// A self-contained copy that owns all its data, so it can be kept and serialised after the state
// lock has been released.
struct AudioRuntimeStatus {
  std::uint32_t schema_version = 1;
  AudioRuntimeStage stage = AudioRuntimeStage::kNotInstalled;
  // The label of the stage as text, filled from the same value as the stage field in the snapshot.
  std::string status;
  std::string connection_id;
  std::optional<std::string> default_transcribe_model_id;
  std::optional<std::string> default_synthesize_model_id;
  std::optional<std::string> asr_backend_mode;
  std::optional<std::string> tts_backend_mode;
  std::optional<boost::json::value> asr_providers;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> pid;
  std::vector<AudioRuntimeCheck> checks;
  std::optional<std::string> message;
  std::string updated_at;
};
// The order of the fields is the order of the JSON keys, and optionals without a value are written
// as null. The test compares the complete text, so moving or adding a field changes the expected
// output there.
NUVRA_RECORD(AudioRuntimeStatus, "AudioRuntimeStatus", field("schemaVersion", &T::schema_version),
             field("stage", &T::stage), field("status", &T::status),
             field("connectionId", &T::connection_id),
             field("defaultTranscribeModelId", &T::default_transcribe_model_id),
             field("defaultSynthesizeModelId", &T::default_synthesize_model_id),
             field("asrBackendMode", &T::asr_backend_mode),
             field("ttsBackendMode", &T::tts_backend_mode),
             field("asrProviders", &T::asr_providers), field("port", &T::port),
             field("pid", &T::pid), field("checks", &T::checks), field("message", &T::message),
             field("updatedAt", &T::updated_at));

// Describes an artifact to readers of the report. The readiness rule does not look at it and
// matches on the id alone.
enum class AudioRuntimeArtifactKind : std::uint8_t {
  kPythonVenv = 0,
  kSidecar = 1,
  kNativeRunner = 2,
  kAsrModel = 3,
  kTtsModel = 4,
};
NUVRA_STRING_ENUM(AudioRuntimeArtifactKind, "AudioRuntimeArtifactKind",
                  value(AudioRuntimeArtifactKind::kPythonVenv, "python-venv"),
                  value(AudioRuntimeArtifactKind::kSidecar, "sidecar"),
                  value(AudioRuntimeArtifactKind::kNativeRunner, "native-runner"),
                  value(AudioRuntimeArtifactKind::kAsrModel, "asr-model"),
                  value(AudioRuntimeArtifactKind::kTtsModel, "tts-model"));

struct AudioRuntimeArtifact {
  std::string id;
  AudioRuntimeArtifactKind kind = AudioRuntimeArtifactKind::kPythonVenv;
  std::string target_relpath;
  bool present = false;
  bool ready = false;
  // Has three states: true for a match, false for a mismatch, empty when there is no result. Only
  // false keeps a present and ready artifact from counting.
  std::optional<bool> sha256_match;
  std::string message;
};
NUVRA_RECORD(AudioRuntimeArtifact, "AudioRuntimeArtifact", field("id", &T::id),
             field("kind", &T::kind), field("targetRelpath", &T::target_relpath),
             field("present", &T::present), field("ready", &T::ready),
             field("sha256Match", &T::sha256_match), field("message", &T::message));

// The totals and all_satisfied are plain fields that nothing here derives from the list, so
// whoever builds the report must fill them consistently. Readiness is a separate question: the
// venv, the sidecar, sensevoice-small and kokoro-82m-v1 suffice even when an entry for cosyvoice2
// is not ready.
struct AudioRuntimeArtifactReport {
  std::uint32_t schema_version = 1;
  std::string runtime_dir;
  std::vector<AudioRuntimeArtifact> artifacts;
  std::uint32_t total_artifacts = 0;
  std::uint32_t satisfied_artifacts = 0;
  bool all_satisfied = false;
};
NUVRA_RECORD(AudioRuntimeArtifactReport, "AudioRuntimeArtifactReport",
             field("schemaVersion", &T::schema_version), field("runtimeDir", &T::runtime_dir),
             field("artifacts", &T::artifacts), field("totalArtifacts", &T::total_artifacts),
             field("satisfiedArtifacts", &T::satisfied_artifacts),
             field("allSatisfied", &T::all_satisfied));

struct AudioRuntimePrepareOptions {
  bool allow_download = false;
  std::vector<std::string> only;
};
// Both keys may be left out and then keep the member defaults: {"only":["sidecar"]} reads with
// allow_download false.
NUVRA_RECORD(AudioRuntimePrepareOptions, "AudioRuntimePrepareOptions",
             field("allowDownload", &T::allow_download).defaulted(),
             field("only", &T::only).defaulted());

// A forward declaration is enough because the runtime only holds a shared_ptr to it.
class AudioSidecarHandle;

// The runtime: the state behind its read-write lock and the sidecar slot behind its own
// mutex. Lock order: the slot may be held while the state lock is taken, never the reverse.
struct LocalAudioRuntime {
  LocalAudioRuntime();
  std::string connection_id{kAudioConnectionId};
  // Mutable so that audio_runtime_status can take the read lock through a const reference.
  mutable std::shared_mutex state_lock;
  AudioRuntimeState state;
  // Guards only the slot. Status readers take just state_lock, so they do not wait for a thread
  // that holds the slot for long.
  std::mutex slot_lock;
  // Empty in a new runtime. Shared ownership means that a caller who copied the pointer keeps the
  // handle alive even if the slot is then reset.
  std::shared_ptr<AudioSidecarHandle> sidecar_process_slot;
};

// The process-wide runtime, built once on first use.
LocalAudioRuntime& local_audio_runtime();

AudioRuntimeState new_audio_runtime_state();
// The defaults mean "leave unchanged": a call with only a stage keeps the old message and checks.
void set_audio_runtime_stage(AudioRuntimeState& state, AudioRuntimeStage stage,
                             std::optional<std::string> message = std::nullopt,
                             std::optional<std::vector<AudioRuntimeCheck>> checks = std::nullopt);
void set_audio_runtime_endpoint(AudioRuntimeState& state, std::uint16_t port, std::uint32_t pid);
// Pass nullopt for each value that should stay as it is.
void set_audio_runtime_backends(AudioRuntimeState& state, std::optional<std::string> asr_mode,
                                std::optional<std::string> tts_mode,
                                std::optional<boost::json::value> asr_providers);
// For callers that already hold state_lock. Calling audio_runtime_status from there would lock the
// same shared_mutex twice on one thread, which is undefined behaviour.
AudioRuntimeStatus audio_runtime_status_snapshot(const AudioRuntimeState& state,
                                                 std::string_view connection_id);
// A snapshot under the read lock.
AudioRuntimeStatus audio_runtime_status(const LocalAudioRuntime& runtime);

Result<std::string> serialize_audio_runtime_status(AudioRuntimeStatus status);
Result<std::string> serialize_audio_runtime_artifact_report(AudioRuntimeArtifactReport report);

// True when the venv, the sidecar, one way to recognise speech and one way to synthesise it are
// each satisfied by some entry of the report.
bool audio_runtime_artifacts_executable(const AudioRuntimeArtifactReport& report);

// From the text of the command argument "input"; a repeated key is refused.
Result<AudioRuntimePrepareOptions> read_audio_runtime_prepare_options(std::string_view text);

// The first candidate that is an existing regular file (links followed).
std::optional<std::filesystem::path> first_existing_path(
    std::vector<std::filesystem::path> candidates);

}  // namespace nuvra::audio_runtime
