// Turning a dictation recording into text with the local whisper-cli runner: the WAV file, the
// runner and model choice, one run (a second without the prompt after a native crash), and
// the text read back and normalised. Failures are the fixed result words.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "utils/error.h"

namespace nuvra::audio_runtime {
class AudioArtifactTableProvider;
}

namespace nuvra::domain::dictation {

// The result words; each is the whole error value and callers pass it on unchanged.
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kMicrophone = "microphone";
inline constexpr std::string_view kModelMissing = "modelMissing";
inline constexpr std::string_view kNoSpeech = "noSpeech";

// Text, or a result word.
using DictationResult = std::expected<std::string, std::string>;
// Asked again and again while work goes on; true ends the session.
using DictationStop = std::function<bool()>;

inline constexpr std::uint32_t kDictationSampleRate = 16000;
inline constexpr std::size_t kMinSpeechSamples = 4000;
inline constexpr int kMinSpeechPeak = 120;
inline constexpr std::chrono::seconds kTranscriptionDeadline{90};
inline constexpr std::chrono::milliseconds kRunnerPoll{25};
inline constexpr std::size_t kTranscriptReadLimit = 65536;
inline constexpr std::size_t kVadModelBytes = 885098;
// STATUS_STACK_BUFFER_OVERRUN, Windows' fail-fast exit of a crashed native program.
inline constexpr std::uint32_t kFailFastExitCode = 0xC0000409u;

struct DictationModelCandidate {
  std::string_view id;
  std::string_view relative_path;
};
// Tried in this order.
inline constexpr DictationModelCandidate kDictationModels[] = {
    {"whisper-base", "models/whisper/base/ggml-base.bin"},
    {"whisper-small", "models/whisper/small/ggml-small.bin"},
};

struct DictationWhisperSetup {
  std::filesystem::path runner_path;
  std::filesystem::path model_path;
  std::string_view model_id;
};

// The fixed vocabulary handed to whisper-cli as its prompt.
const std::vector<std::string>& dictation_prompt_terms();

// The first model whose file and the runner are both regular files, or "modelMissing".
std::expected<DictationWhisperSetup, std::string> resolve_dictation_whisper();

// The part of a language tag before "-" when it is one of the supported two-letter codes,
// else "auto".
std::string whisper_language_code(std::string_view tag);

// The canonical 44-byte PCM header (16 kHz, mono, 16-bit) and the samples.
Status write_dictation_wav(const std::filesystem::path& path,
                           std::span<const std::int16_t> samples);

// The voice-activity model written beside the recording for every run.
const std::string& dictation_vad_model();

// How a runner run ended, as the crash fallback needs it.
struct RunnerExit {
  std::optional<int> code;
  std::optional<int> signal;
};
// A native crash: the fail-fast status, or here the abort signal the stack protector raises.
bool is_native_crash(const RunnerExit& exit);

std::expected<RunnerExit, std::string> run_whisper_cli(
    const DictationWhisperSetup& setup, const std::filesystem::path& wav_path,
    const std::filesystem::path& output_base, std::string_view language,
    const std::optional<std::string>& prompt, std::chrono::steady_clock::time_point deadline,
    const DictationStop& should_stop);

// The whole transcription; the work folder is gone when it returns. `artifacts` is the table
// the runner and model are checked against (the built-in one when none is given).
DictationResult transcribe_dictation_audio(
    const DictationWhisperSetup& setup, std::span<const std::int16_t> samples,
    std::string_view language, const std::vector<std::string>& terms,
    const DictationStop& should_stop,
    const audio_runtime::AudioArtifactTableProvider* artifacts = nullptr);

// One timed piece of a transcript, read from {"text", "startMs", "endMs"}: nothing unless the
// text is a string and both times are numbers; the text is kept trimmed.
struct TranscriptSegment {
  std::string text;
  double start_ms = 0;
  double end_ms = 0;
  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};
std::optional<TranscriptSegment> read_transcript_segment(const boost::json::object& object);

// A stretch of a recording and whether it is kept.
struct TimedSegment {
  double start_ms = 0;
  double end_ms = 0;
  bool included = false;
};
// End minus start of every kept segment, in order.
std::vector<double> segment_durations(std::span<const TimedSegment> segments);

}  // namespace nuvra::domain::dictation
