// The Local Audio Runtime provider and its sidecar client.
#include "domain/connectors/adapters/audio/local_runtime.h"

#include <shared_mutex>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "audio_runtime/http.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "domain/connectors/adapters/audio/sidecar_requests.h"
#include "domain/connectors/adapters/audio/word_alignment.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using audio_runtime::AudioRuntimeStage;

// Offers the speech sidecar on this machine as an audio provider and talks to it over HTTP. A
// request first passes local checks on its fields, then needs a running or degraded runtime with a
// known port, and after that makes one JSON exchange through sidecar_exchange. Files named in the
// reply are registered as assets before the answer is built. The adapter holds no data of its own:
// stage, port and model catalog come from the process-wide runtime state. A failed step returns
// its error as a Result, and the later steps do not run.
constexpr std::string_view kDefaultVoice = "kokoro-zh:zf_088";

// One POST to the sidecar on a thread of its own; `word` names the exchange in the texts.
template <class Reply, class Request>
Result<Reply> sidecar_exchange(std::uint16_t port, std::string_view route, std::string_view word,
                               const Request& request) {
  // The port is followed directly by the route, so `route` has to begin with a slash.
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, route);
  const std::string body = to_json_text(request);
  const std::string name(word);
  // The closure owns copies of the three strings, because `route` and `word` are views of the
  // caller's memory and the work runs on another thread. Failures come back as three distinct
  // texts: no answer at all, an HTTP error status, and a body that does not fit Reply.
  return run_local_sidecar_request<Reply>([url, body, name]() -> Result<Reply> {
    audio_runtime::HttpOptions options;
    options.json_body = body;
    auto answer = audio_runtime::http_request(url, options);
    if (!answer) return fail("调用本地 {} 失败: {}", name, answer.error().text());
    // Statuses outside 400 to 599 are judged by their body alone: whatever does not parse as Reply
    // ends as a parse error.
    if (answer->status >= 400 && answer->status <= 599) {
      return fail("本地 {} 返回错误: {}", name, audio_http_status_error(answer->status, url));
    }
    auto parsed = from_json_text<Reply>(answer->body);
    if (!parsed) return fail("解析本地 {} 响应失败: {}", name, parsed.error().text());
    return std::move(*parsed);
  });
}

// Returns a copy of the caller's options, or an empty object when the input is not an object or
// `options` is missing or of another type. The result is an object in each case, so synthesize and
// transcribe can call as_object() without a check and change it without touching the input.
bj::value options_of(const bj::value& input) {
  const bj::value* options = input.is_object() ? input.as_object().if_contains("options") : nullptr;
  return options && options->is_object() ? *options : bj::value(bj::object());
}

// Counts characters, not bytes: next_utf8_scalar moves i past one character at a time, so the cut
// does not fall inside a multi-byte sequence. With n = 500, 600 ASCII letters give 500 bytes,
// while 600 Chinese characters of 3 bytes give 1500. A shorter text comes back whole.
std::string first_characters(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) next_utf8_scalar(text, i);
  return std::string(text.substr(0, i));
}

class LocalRuntimeAdapter final : public AudioProviderAdapter {
 public:
  std::string_view provider_id() const override { return "local_audio_runtime"; }
  std::string_view display_name() const override { return "Local Audio Runtime"; }
  std::string_view description() const override {
    return "Local ASR/TTS runtime backed by managed sidecar models (SenseVoice Small + CosyVoice "
           "2).";
  }
  bool has_local_model_catalog() const override { return true; }
  std::vector<std::pair<AudioModelCapabilities, std::string>> local_runtime_model_catalog()
      const override {
    audio_runtime::LocalAudioRuntime& runtime = audio_runtime::local_audio_runtime();
    // Never waits: while the state is being written the catalog is empty.
    std::shared_lock lock(runtime.state_lock, std::try_to_lock);
    // Filled with copies while the shared lock is held, so the list stays valid when the state
    // changes later. A caller cannot tell a busy state from a runtime without models, since both
    // give an empty list.
    std::vector<std::pair<AudioModelCapabilities, std::string>> out;
    if (!lock.owns_lock()) return out;
    for (const audio_runtime::SidecarModelCapabilities& m : runtime.state.model_capabilities) {
      out.emplace_back(m.capabilities, m.model_id);
    }
    return out;
  }
  // Judged by the runtime stage; the passed config is ignored. The same two stages qualify as in
  // resolve_local_sidecar_port, but the port itself is not looked at here.
  bool is_configured(const bj::value&) const override {
    const AudioRuntimeStage stage = local_runtime_state();
    return stage == AudioRuntimeStage::kRunning || stage == AudioRuntimeStage::kDegraded;
  }
  std::string_view auth_kind() const override { return "local-runtime"; }
  std::optional<std::string> default_transcribe_model_id() const override {
    return "sensevoice-small";
  }
  std::optional<std::string> default_synthesize_model_id() const override {
    return "kokoro-82m-v1.1-zh";
  }
  std::optional<std::string> default_transcribe_provider() const override {
    return "sensevoice_small";
  }
  std::vector<std::string> transcribe_providers() const override {
    return {"sensevoice_small", "whisper_cpp"};
  }
  std::vector<std::string> available_synthesize_model_ids() const override {
    return {"kokoro-82m-v1.1-zh"};
  }
  std::vector<std::string> available_transcribe_model_ids() const override {
    return {"sensevoice-small", "whisper-base", "whisper-small"};
  }
  bool supports_segment_timestamps() const override { return true; }
  bool supports_subtitle_export() const override { return true; }
  std::optional<std::uint64_t> max_input_duration_sec() const override { return 1800; }
  // 104857600 is 100 * 1024 * 1024, that is 100 MiB; the duration limit above is 30 minutes.
  std::optional<std::uint64_t> max_input_bytes() const override { return 104857600; }
  std::vector<std::string> output_formats() const override { return {"wav", "json", "srt", "vtt"}; }
  std::vector<std::string> tags() const override {
    return {"audio", "asr", "tts", "local-runtime", "sensevoice", "whisper.cpp", "kokoro"};
  }
  std::vector<std::string> setup_notes() const override {
    return {"MVP 仅支持文件型 request/response，不做实时双向流。",
            "Browser mode 只读，不能触发 transcribe/synthesize。",
            "首次 Connect 需下载约 3-4GB 模型与运行时。"};
  }
  std::string status_label(bool configured) const override {
    // Only the not-installed stage looks at `configured`: true gives the text for a sidecar that
    // is not started, false the one that asks for a download.
    switch (local_runtime_state()) {
      case AudioRuntimeStage::kNotInstalled:
        return configured ? "Sidecar 未启动" : "Sidecar 未安装，请点击 Connect 下载模型";
      case AudioRuntimeStage::kInstalling:
        return "正在准备模型与 venv…";
      case AudioRuntimeStage::kReady:
        return "模型已就绪，等待 Start";
      case AudioRuntimeStage::kStarting:
        return "Sidecar 启动中…";
      case AudioRuntimeStage::kRunning:
        return "sensevoice-small + kokoro-82m-v1.1-zh (running)";
      case AudioRuntimeStage::kDegraded:
        return "Sidecar running (degraded — 检查 health_check 详情)";
      case AudioRuntimeStage::kStopped:
        return "Sidecar 已停止";
      case AudioRuntimeStage::kError:
        return "Runtime 出错，请查看 health check";
    }
    // Reached when the stage matches none of the cases, with the same text as kError. A new stage
    // without a case of its own would end here.
    return "Runtime 出错，请查看 health check";
  }
  std::optional<std::string> synthesize_model_for(const bj::value& input) const override {
    // The voice decides the model, by case-sensitive prefix: "Kokoro:x" matches nothing. Without a
    // voice the default one applies, so {} gives kokoro-82m-v1.1-zh.
    const std::string voice =
        first_string_of_keys(input, {"voiceId", "voice_id"}).value_or(std::string(kDefaultVoice));
    if (voice.starts_with("kokoro-zh:")) return "kokoro-82m-v1.1-zh";
    // "kokoro-zh:" and "kokoro:" differ right after "kokoro", so a voice cannot match both and the
    // order of the two tests does not matter. Two voices are also accepted as bare names; another
    // one needs the prefix, as in kokoro:af_bella.
    if (voice.starts_with("kokoro:") || voice.starts_with("kokoro/") || voice == "am_adam" ||
        voice == "af_sarah") {
      return "kokoro-82m-v1";
    }
    if (voice.starts_with("cosyvoice2/")) return "cosyvoice2";
    if (voice.starts_with("macos-say/")) return "macos-say";
    // A voice such as "alloy" yields no model. synthesize does not consult this mapping and sends
    // the voice to the sidecar as given.
    return std::nullopt;
  }
  // Reports only a model the caller named; the default model id is not filled in here.
  std::optional<std::string> transcribe_model_for(const bj::value& input) const override {
    return first_string_of_keys(input, {"modelId", "model_id"});
  }

  Result<bj::value> synthesize(const bj::value&, const AudioActionRequest& action,
                               const bj::value& input) const override {
    // A blank value counts as absent: {"text":"   ","input":"hello"} speaks "hello".
    const std::optional<std::string> text = first_string_of_keys(input, {"text", "input"});
    if (!text) return fail("audio.synthesize 需要 text（或 input）字段");
    const std::string voice =
        first_string_of_keys(input, {"voiceId", "voice_id"}).value_or(std::string(kDefaultVoice));
    bj::value options = options_of(input);
    // A top-level format overwrites options.format, the reverse of the precedence in transcribe.
    // {"format":" WAV ","options":{"format":"mp3"}} sends "WAV", trimmed but with its case kept.
    if (auto format = first_string_of_keys(input, {"format"})) {
      options.as_object()["format"] = *format;
    }
    // Runs after the merge, so it checks the format that will really be sent. The negotiated value
    // is dropped and the options go out unchanged; without a format the choice is left to the
    // sidecar.
    if (const bj::value* format = options.as_object().if_contains("format");
        format && format->is_string()) {
      NUVRA_TRY(negotiate_output_format("Local voice", format->as_string(), {"wav"}));
    }
    // Looked up after the field checks, so a request for MP3 fails before the runtime state is
    // read or anything is sent.
    NUVRA_TRY_LET(std::uint16_t port, resolve_local_sidecar_port());
    NUVRA_TRY_LET(audio_runtime::SidecarSynthesizeResponse reply,
                  call_local_sidecar_synthesize(port, *text, voice, options));
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    // A failed probe becomes 0, and the reported duration then stands. With 10000 ms reported and
    // 11000 ms measured, the answer carries 11000 and a diagnostic.
    const std::uint64_t measured = probe_audio_duration_ms(reply.output_path).value_or(0);
    auto [duration, diagnostic] =
        correct_reported_duration(reply.duration_ms.value_or(0), measured);
    // The model id is the one the sidecar reports, not the one synthesize_model_for derives; the
    // voice is the one requested.
    const bj::value metadata =
        bj::object{{"modelId", reply.model_id}, {"format", reply.format}, {"voiceId", voice}};
    NUVRA_TRY_LET(AudioAssetRecord asset, register_audio_output_asset(reply.output_path, "audio",
                                                                      duration, metadata, project));
    // outputPath is the path of the registered asset, which differs from the reply's output_path
    // because the file is stored in the project.
    bj::object out{{"asset", audio_assets::audio_asset_to_json(asset)},
                   {"outputPath", asset.storage_path},
                   {"durationMs", duration},
                   {"format", reply.format},
                   {"modelId", reply.model_id}};
    // The key is present only when the duration was corrected.
    if (diagnostic) out["capabilityDiagnostics"] = bj::array{*diagnostic};
    return bj::value(std::move(out));
  }

  Result<bj::value> transcribe(const bj::value&, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> path =
        first_string_of_keys(input, {"inputPath", "input_path", "path", "assetPath"});
    if (!path) return fail("audio.transcribe 需要 inputPath / input_path / path / assetPath");
    bj::value options = options_of(input);
    bj::object& o = options.as_object();
    // Top-level fields are copied into the options only where the options lack the key, so
    // "language":"zh" beside options.language "en" sends "en". An explicit null is copied as null.
    // The two spellings of a key are treated as separate keys, and both are passed on when both
    // are given.
    for (std::string_view key :
         {"provider", "mode", "modelId", "model_id", "language", "transcriptionContext",
          "textScript", "text_script", "timestamps", "outputFormats", "output_formats",
          "outputDirectory", "output_directory"}) {
      const bj::value* given = input.is_object() ? input.as_object().if_contains(key) : nullptr;
      if (given && !o.contains(key)) o[key] = *given;
    }
    NUVRA_TRY_LET(std::uint16_t port, resolve_local_sidecar_port());
    NUVRA_TRY_LET(audio_runtime::SidecarTranscribeResponse reply,
                  call_local_sidecar_transcribe(port, *path, options));
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    bj::array subtitles;
    // Each subtitle file is optional. When both exist, SRT comes first in the answer; a failed
    // registration ends the call with its error.
    for (const auto& [file, format] :
         {std::pair{reply.srt_path, "srt"}, std::pair{reply.vtt_path, "vtt"}}) {
      if (!file) continue;
      NUVRA_TRY_LET(
          AudioAssetRecord subtitle,
          register_audio_output_asset(
              *file, "subtitle", std::nullopt,
              bj::value(bj::object{{"format", format}, {"modelId", reply.model_id}}), project));
      subtitles.push_back(audio_assets::audio_asset_to_json(subtitle));
    }
    // Names the engine behind the transcription. When the reply leaves it out, the default
    // transcribe provider is assumed, both in the transcript metadata and in the answer.
    const std::string provider = reply.provider_id.value_or("sensevoice_small");
    bj::value transcript = nullptr;
    // Without a transcript file the asset stays null, while the text itself is still returned. The
    // metadata keeps at most 500 characters as a preview.
    if (reply.transcript_path) {
      NUVRA_TRY_LET(AudioAssetRecord stored,
                    register_audio_output_asset(
                        *reply.transcript_path, "transcript", reply.duration_ms,
                        bj::value(bj::object{{"format", "text"},
                                             {"modelId", reply.model_id},
                                             {"providerId", provider},
                                             {"sourceInputPath", *path},
                                             {"preview", first_characters(reply.text, 500)}}),
                        project));
      transcript = audio_assets::audio_asset_to_json(stored);
    }
    // An empty optional is no error: it becomes a null wordAlignmentAsset below.
    NUVRA_TRY_LET(std::optional<AudioAssetRecord> alignment,
                  write_word_alignment_asset(reply, *path, project));
    return bj::value(
        bj::object{{"wordAlignmentAsset",
                    alignment ? audio_assets::audio_asset_to_json(*alignment) : bj::value(nullptr)},
                   {"provider", "local_audio_runtime"},
                   {"providerId", provider},
                   {"text", reply.text},
                   {"language", reply.language ? bj::value(*reply.language) : bj::value(nullptr)},
                   {"durationMs", reply.duration_ms},
                   {"segments", reply.segments},
                   {"modelId", reply.model_id},
                   {"inputPath", *path},
                   {"transcriptAsset", std::move(transcript)},
                   {"subtitleAssets", std::move(subtitles)},
                   {"engineDiagnostics", reply.engine_diagnostics}});
  }
};

}  // namespace

const AudioProviderAdapter& local_runtime_adapter() {
  // Never destroyed, as the registry is: lookups may still come during exit.
  static const auto& adapter = *new LocalRuntimeAdapter();
  return adapter;
}

Result<std::uint16_t> resolve_local_sidecar_port() {
  // Stage and port come from one status value, so both checks see the same moment. The stage is
  // tested first: a ready runtime that already has a port is still refused.
  const audio_runtime::AudioRuntimeStatus status = local_runtime_status();
  if (status.stage != AudioRuntimeStage::kRunning && status.stage != AudioRuntimeStage::kDegraded) {
    return fail("Local Audio Runtime 当前状态为 {}，请先启动 sidecar",
                audio_runtime::stage_label(status.stage));
  }
  if (!status.port) return fail("Local Audio Runtime 缺少 sidecar port");
  return *status.port;
}

Result<audio_runtime::SidecarSynthesizeResponse> call_local_sidecar_synthesize(
    std::uint16_t port, std::string_view text, std::string_view voice_id,
    const bj::value& options) {
  audio_runtime::SidecarSynthesizeRequest request{std::string(text), std::string(voice_id),
                                                  options};
  return sidecar_exchange<audio_runtime::SidecarSynthesizeResponse>(port, "/synthesize",
                                                                    "synthesize", request);
}

Result<audio_runtime::SidecarTranscribeResponse> call_local_sidecar_transcribe(
    std::uint16_t port, std::string_view input_path, const bj::value& options) {
  // Sends the path, not the audio bytes, so the sidecar must be able to open that path itself.
  audio_runtime::SidecarTranscribeRequest request{std::string(input_path), options};
  return sidecar_exchange<audio_runtime::SidecarTranscribeResponse>(port, "/transcribe",
                                                                    "transcribe", request);
}

Result<AudioAssetRecord> register_audio_output_asset(const fs::path& path, std::string_view kind,
                                                     std::optional<std::uint64_t> duration_ms,
                                                     const std::optional<bj::value>& metadata,
                                                     const std::optional<std::string>& project_id) {
  return register_local_audio_file(path, kind, duration_ms, metadata, project_id);
}

}  // namespace nuvra::domain::connectors::adapters::audio
