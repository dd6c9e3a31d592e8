// Dictation transcription: everything happens in a private work folder that is removed on
// every path, and the runner is killed and reaped before any answer that does not wait for it.
#include "domain/dictation/transcription.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/json/object.hpp>

#include "audio_runtime/folders.h"
#include "audio_runtime/models.h"
#include "audio_runtime/whisper_runner/whisper_runner.h"
#include "platform/override.h"
#include "platform/process.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/white_space.h"

namespace nuvra::domain::dictation {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Copies a result word into the owned string that the error type holds, so every failure below can
// be returned in one step.
std::unexpected<std::string> word(std::string_view w) { return std::unexpected(std::string(w)); }

// Uses lstat, so a symbolic link is refused even when it points at a regular file.
bool regular_file_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Low byte first, as WAV requires. Shifting instead of copying memory keeps the order the same on
// any host.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Removes the work folder whatever path the transcription leaves by.
class WorkDir {
 public:
  // Gives nothing when there is no usable temporary folder or the new one cannot be made; the
  // caller then answers "unavailable".
  static std::optional<WorkDir> create() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string pattern = (tmp / "nuvra-dictation-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so the string has to be writable and
    // holds the real path afterwards. The folder is created for its owner alone.
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return WorkDir(fs::path(pattern));
  }
  // The source path is cleared explicitly, because a moved-from path need not be empty. Otherwise
  // the destructor of the temporary in create() could delete the folder that the new owner is
  // about to use.
  WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  WorkDir(const WorkDir&) = delete;
  ~WorkDir() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code form keeps the destructor from throwing; a folder that cannot be removed is
    // left without a report.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkDir(fs::path path) : path_(std::move(path)) {}
  // Empty means that this object owns no folder.
  fs::path path_;
};

Status write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot create {}", path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the last check brings out errors still held back by buffering, such as a full
  // disk; the stream's destructor would swallow them.
  out.flush();
  if (!out) return fail("cannot write {}", path.string());
  return ok();
}

// The transcript as UTF-8, at most 64 KiB; none when it cannot be opened.
std::optional<std::expected<std::string, std::string>> read_transcript(const fs::path& path) {
  // The two layers of the result keep two outcomes apart: no file gives an empty optional, which
  // the caller takes as no speech, while a file that cannot be read or is not UTF-8 gives an
  // error.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  // The buffer size is also the limit: anything past 65,536 bytes is not read, and the UTF-8 check
  // sees only what was.
  std::string text(kTranscriptReadLimit, '\0');
  const std::size_t got = std::fread(text.data(), 1, text.size(), file);
  // The error flag has to be fetched before fclose, after which the stream may not be touched.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return word(kUnavailable);
  text.resize(got);
  if (!is_valid_utf8(text)) return word(kUnavailable);
  return text;
}

bool has_alphanumeric(std::string_view text) {
  // next_utf8_scalar moves i past the character it decodes, which is why the loop has no step of
  // its own. The text must already be valid UTF-8, as read_transcript makes sure.
  for (std::size_t i = 0; i < text.size();) {
    if (is_unicode_alphanumeric(next_utf8_scalar(text, i))) return true;
  }
  return false;
}

// The terms "A" and "B" give "A. B.", and an empty list gives just ".".
std::string join_prompt(const std::vector<std::string>& terms) {
  std::string prompt;
  for (const auto& term : terms) {
    if (!prompt.empty()) prompt += ". ";
    prompt += term;
  }
  return prompt + ".";
}

}  // namespace

const std::vector<std::string>& dictation_prompt_terms() {
  static const std::vector<std::string> terms = {"GitHub API", "Claude", "Vercel", "Cloudflare",
                                                 "Codex"};
  return terms;
}

std::expected<DictationWhisperSetup, std::string> resolve_dictation_whisper() {
  const fs::path runner = audio_runtime::audio_whisper_runner_root() / "bin" / "whisper-cpp" /
                          std::string(audio_runtime::whisper_runner::runner_file_name(
                              audio_runtime::whisper_runner::host_runner_target()));
  const fs::path data = audio_runtime::audio_runtime_data_dir();
  // The runner is tested together with each model, so a missing runner ends in "modelMissing" just
  // as a missing model does. With both models installed the base one wins, as it comes first. The
  // id can stay a view because it points into the constant table.
  for (const auto& candidate : kDictationModels) {
    const fs::path model = data / std::string(candidate.relative_path);
    if (regular_file_no_follow(model) && regular_file_no_follow(runner)) {
      return DictationWhisperSetup{runner, model, candidate.id};
    }
  }
  return word(kModelMissing);
}

std::string whisper_language_code(std::string_view tag) {
  static constexpr std::array<std::string_view, 19> kCodes = {
      "en", "zh", "ja", "ko", "fr", "de", "es", "it", "pt", "ru",
      "vi", "ar", "hi", "nl", "pl", "th", "tr", "uk", "id"};
  // Without a "-" find returns npos and substr keeps the whole tag. So "pt-BR" gives "pt", while
  // "zh_CN" and "eng" stay whole and match nothing. The comparison is case-sensitive, which sends
  // "EN" to "auto".
  const std::string_view head = tag.substr(0, tag.find('-'));
  for (std::string_view code : kCodes) {
    if (head == code) return std::string(code);
  }
  return "auto";
}

Status write_dictation_wav(const fs::path& path, std::span<const std::int16_t> samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot create {}", path.string());
  // Two bytes per sample: three samples make 6 data bytes, and the RIFF size below becomes 42.
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string buffer;
  buffer.reserve(8192);
  buffer += "RIFF";
  // The RIFF size leaves out its own 8-byte prefix, hence 36 for the rest of the 44-byte header.
  put_u32(buffer, 36 + data_bytes);
  buffer += "WAVEfmt ";
  put_u32(buffer, 16);
  // Format 1 is plain PCM, followed by one channel. The later fields are derived from that: 32,000
  // bytes a second, 2 bytes a frame and 16 bits a sample.
  put_u16(buffer, 1);
  put_u16(buffer, 1);
  put_u32(buffer, kDictationSampleRate);
  put_u32(buffer, kDictationSampleRate * 2);
  put_u16(buffer, 2);
  put_u16(buffer, 16);
  buffer += "data";
  put_u32(buffer, data_bytes);
  for (const std::int16_t sample : samples) {
    put_u16(buffer, static_cast<std::uint16_t>(sample));
    // The header takes 44 bytes and each sample 2, so the buffer first fills at exactly 8,192
    // bytes, after 4,074 samples, and never outgrows what was reserved.
    if (buffer.size() >= 8192) {
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      if (!out) return fail("cannot write {}", path.string());
      buffer.clear();
    }
  }
  // Writes the remainder, which includes the header when the recording was too short to fill the
  // buffer once.
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  out.flush();
  if (!out) return fail("cannot write {}", path.string());
  return ok();
}

const std::string& dictation_vad_model() {
  // The ggml container the runner's --vad-model option reads: the magic stored as "lmgg",
  // the model's name, then its tensors. The weights are a deployment asset; the container
  // keeps the size the runner bundle expects.
  static const std::string model = [] {
    std::string bytes = "lmgg";
    const std::string_view name = "silero-16k";
    // The name is preceded by its length, 10, so it starts at byte 8 and ends at byte 18; zeros
    // fill the rest.
    put_u32(bytes, static_cast<std::uint32_t>(name.size()));
    bytes += name;
    bytes.resize(kVadModelBytes, '\0');
    return bytes;
  }();
  return model;
}

bool is_native_crash(const RunnerExit& exit) {
  // The status is above the range of int and is held as a negative number, so it is compared as
  // unsigned.
  if (exit.code && static_cast<std::uint32_t>(*exit.code) == kFailFastExitCode) return true;
  // Other signals, a segmentation fault among them, do not count, and get no second run.
  return exit.signal && *exit.signal == SIGABRT;
}

std::expected<RunnerExit, std::string> run_whisper_cli(
    const DictationWhisperSetup& setup, const fs::path& wav_path, const fs::path& output_base,
    std::string_view language, const std::optional<std::string>& prompt, Clock::time_point deadline,
    const DictationStop& should_stop) {
  if (should_stop()) return word(kCancelled);
  // The recording's folder is needed twice: as the runner's working folder and as the place where
  // speech-detector.bin is expected. The caller must have written that file there beforehand.
  if (Clock::now() >= deadline || !wav_path.has_parent_path()) return word(kUnavailable);
  const fs::path work = wav_path.parent_path();
  platform::SpawnRequest request;
  request.program = setup.runner_path.string();
  request.cwd = work;
  // The transcript comes back through the file that -otxt makes, so the runner's output is not
  // needed.
  request.capture_output = false;
  request.clear_env = true;
  // With the environment cleared, the runner sees these four variables and no others, and only
  // those that are set here.
  for (const char* name : {"SystemRoot", "WINDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name)) request.env[name] = value;
  }
  // -of takes a path without an extension; the runner adds ".txt", which is the name the caller
  // reads afterwards.
  request.args = {"-m",
                  setup.model_path.string(),
                  "-f",
                  wav_path.string(),
                  "-of",
                  output_base.string(),
                  "-otxt",
                  "-nt",
                  "-l",
                  std::string(language),
                  "--vad",
                  "--vad-model",
                  (work / "speech-detector.bin").string(),
                  "--vad-min-speech-duration-ms",
                  "150",
                  "--vad-speech-pad-ms",
                  "100"};
  // The prompt goes last, so a run without it has the same arguments minus the final two.
  if (prompt) {
    request.args.emplace_back("--prompt");
    request.args.push_back(*prompt);
  }
  auto spawned = platform::spawn_process(request);
  if (!spawned) return word(kUnavailable);
  std::unique_ptr<platform::ChildProcess> child = std::move(*spawned);
  // Waiting after the kill reaps the process and makes sure it has ended before the caller's work
  // folder is deleted.
  const auto end_with = [&](std::string_view result) -> std::expected<RunnerExit, std::string> {
    (void)child->kill();
    (void)child->wait();
    return word(result);
  };
  // The stop is asked after each sleep and before the next poll, so a cancel wins over a runner
  // that finished during that sleep. Likewise a passed deadline gives "unavailable" without
  // looking at the runner again.
  for (;;) {
    if (Clock::now() >= deadline) return end_with(kUnavailable);
    auto polled = child->try_wait();
    if (!polled) return end_with(kUnavailable);
    // Any exit counts as an answer here, whatever its code; the caller decides what a crash or a
    // failure means.
    if (*polled) return RunnerExit{(*polled)->code, (*polled)->signal};
    std::this_thread::sleep_for(kRunnerPoll);
    if (should_stop()) return end_with(kCancelled);
  }
}

DictationResult transcribe_dictation_audio(
    const DictationWhisperSetup& setup, std::span<const std::int16_t> samples,
    std::string_view language, const std::vector<std::string>& terms,
    const DictationStop& should_stop, const audio_runtime::AudioArtifactTableProvider* artifacts) {
  if (should_stop()) return word(kCancelled);
  const bool loud_enough = std::any_of(samples.begin(), samples.end(), [](std::int16_t s) {
    return s >= kMinSpeechPeak || s <= -kMinSpeechPeak;
  });
  // 4,000 samples are a quarter of a second at 16 kHz. One sample reaching 120 in either direction
  // is loud enough. Both tests come before the artifact check, so silence costs no file access.
  if (samples.size() < kMinSpeechSamples || !loud_enough) return word(kNoSpeech);

  // A test installs its own table with ScopedOverride<const AudioArtifactTableProvider>.
  const auto& table = artifacts
                          ? *artifacts
                          : platform::current_or<const audio_runtime::AudioArtifactTableProvider>(
                                audio_runtime::builtin_audio_artifact_catalog());
  // Only the runner and the chosen model are inspected, and nothing is downloaded: an artifact
  // that does not match the table ends the dictation.
  auto report = audio_runtime::inspect_audio_artifacts(
      table,
      {.allow_download = false, .only = {"whisper-cpp-runner", std::string(setup.model_id)}});
  if (!report || !report->all_satisfied) return word(kModelMissing);
  if (should_stop()) return word(kCancelled);

  // Lives until the function returns, so every return below removes the recording and the
  // transcript.
  std::optional<WorkDir> work = WorkDir::create();
  if (!work) return word(kUnavailable);
  const fs::path wav = work->path() / "voice.wav";
  if (!write_dictation_wav(wav, samples) ||
      !write_bytes(work->path() / "speech-detector.bin", dictation_vad_model())) {
    return word(kUnavailable);
  }
  const fs::path output_base = work->path() / "result";
  fs::path transcript = output_base;
  // += extends the file name to "result.txt", where / would have added another path part.
  transcript += ".txt";
  // Both runs share this one deadline: when the first crashes after 60 seconds, the second has 30
  // left.
  const auto deadline = Clock::now() + kTranscriptionDeadline;
  const std::string whisper_language = whisper_language_code(language);

  auto first = run_whisper_cli(setup, wav, output_base, whisper_language, join_prompt(terms),
                               deadline, should_stop);
  if (!first) return std::unexpected(first.error());
  if (is_native_crash(*first)) {
    std::error_code ec;
    // A crashed run may have left a partial transcript. If it stayed, and the second run wrote
    // none, the old text would pass for the result.
    fs::remove(transcript, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return word(kUnavailable);
    auto second = run_whisper_cli(setup, wav, output_base, whisper_language, std::nullopt, deadline,
                                  should_stop);
    if (!second) return std::unexpected(second.error());
    // A second crash is not retried. An exit by signal has no code and fails here too.
    if (!second->code || *second->code != 0) return word(kUnavailable);
  } else if (!first->code || *first->code != 0) {
    return word(kUnavailable);
  }

  auto text = read_transcript(transcript);
  if (!text) return word(kNoSpeech);
  if (!*text) return std::unexpected(text->error());
  std::string normalized = collapse_white_space(**text);
  // A transcript of nothing but punctuation, such as "... , !", counts as no speech, while "42" is
  // kept because digits are alphanumeric.
  if (normalized.empty() || !has_alphanumeric(normalized)) return word(kNoSpeech);
  return normalized;
}

std::optional<TranscriptSegment> read_transcript_segment(const boost::json::object& object) {
  const boost::json::value* text = object.if_contains("text");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  const std::optional<double> start = json_number(object.if_contains("startMs"));
  const std::optional<double> end = json_number(object.if_contains("endMs"));
  // Both times are required, but their order is not checked. Text that is blank after trimming
  // still makes a segment.
  if (!start || !end) return std::nullopt;
  return TranscriptSegment{std::string(trim(text->get_string())), *start, *end};
}

std::vector<double> segment_durations(std::span<const TimedSegment> segments) {
  std::vector<double> out;
  for (const TimedSegment& s : segments) {
    // Kept segments of zero length add a 0, so the result has one entry for each kept segment.
    if (s.included) out.push_back(s.end_ms - s.start_ms);
  }
  return out;
}

}  // namespace nuvra::domain::dictation
