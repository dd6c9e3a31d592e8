// The Deepgram adapter.
#include "domain/connectors/adapters/audio/deepgram.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/adapters/audio/audio_output.h"
#include "domain/connectors/adapters/audio/cloud_adapter_support.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;

// Turns audio actions into Deepgram HTTP calls and stores what comes back as assets. Both
// operations follow one path: check the input, find the key, build the request, send it, then
// persist the reply and build the answer from the stored records. Nothing is sent until the input
// and the key have passed. The adapter keeps no state between calls; key and base URL are looked
// up in the given config each time. The free functions at the end hold the lookup and format rules
// that both operations draw on.
const std::vector<std::string> kSpeechFormats = {"mp3", "wav"};
// These four serve listing and lookup. Synthesis does not check a voice against them, so a newer
// name such as "aura-zeus-en" is still sent to the service.
constexpr BuiltinVoice kVoices[] = {{"aura-asteria-en", "Aura Asteria EN"},
                                    {"aura-luna-en", "Aura Luna EN"},
                                    {"aura-helios-en", "Aura Helios EN"},
                                    {"aura-orion-en", "Aura Orion EN"}};
const BuiltinVoiceSet kVoiceSet{kVoices, "en-US", "deepgram", "Deepgram"};

// The error_code overload reports a missing path as null instead of throwing, so callers can probe
// optional parts of a reply and test the pointer.
const bj::value* at(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

// For each spelling a top-level boolean decides, and "/options" is consulted only when the top
// level has no boolean under that key. So {"diarization":false,"options":{"diarization":true}}
// gives false, while {"diarization":false,"diarize":true} gives true, because the second spelling
// is judged on its own.
bool diarization_asked(const bj::value& input) {
  for (std::string_view key : {"diarization", "diarize"}) {
    const bj::value* top = input.is_object() ? input.as_object().if_contains(key) : nullptr;
    const bj::value* flag = top && top->is_bool() ? top : at(input, "/options/" + std::string(key));
    if (flag && flag->is_bool() && flag->as_bool()) return true;
  }
  return false;
}

class DeepgramAdapter final : public BuiltinVoiceAdapter {
 public:
  DeepgramAdapter() : BuiltinVoiceAdapter(kVoiceSet) {}
  std::string_view provider_id() const override { return "deepgram"; }
  std::string_view display_name() const override { return "Deepgram"; }
  std::string_view description() const override {
    return "Low-latency ASR (Nova-3) and Aura TTS via Deepgram API.";
  }
  // Looks at this one path only, whereas deepgram_api_key goes through audio_provider_settings,
  // which also finds a key kept elsewhere. An adapter can therefore report itself unconfigured and
  // still complete a call.
  bool is_configured(const bj::value& config) const override {
    return has_text_at(config, "/appConnections/deepgram/apiKey");
  }
  std::string_view auth_kind() const override { return "api-key"; }
  std::optional<std::string> default_transcribe_model_id() const override { return "nova-3"; }
  std::optional<std::string> default_synthesize_model_id() const override {
    return "aura-asteria-en";
  }
  std::vector<std::string> available_synthesize_model_ids() const override {
    return {"aura-asteria-en"};
  }
  std::vector<std::string> available_transcribe_model_ids() const override { return {"nova-3"}; }
  bool supports_segment_timestamps() const override { return true; }
  bool supports_subtitle_export() const override { return true; }
  std::vector<std::string> output_formats() const override {
    return {"wav", "mp3", "json", "srt", "vtt"};
  }
  std::vector<std::string> tags() const override {
    return {"audio", "asr", "tts", "deepgram", "cloud"};
  }
  std::vector<std::string> setup_notes() const override {
    return {"Configure appConnections.deepgram.apiKey to enable transcribe/synthesize."};
  }
  // The prefix test makes any "aura-" voice count as a synthesis model, since the voice is passed
  // as the model. Ids outside the two families give nullopt, and synthesize then supplies
  // kSpeechFormats as the default.
  std::optional<AudioModelCapabilities> model_capabilities(std::string_view id) const override {
    AudioModelCapabilities c;
    if (id.starts_with("aura-")) {
      c.synthesize =
          SynthesizeCapabilities{.output_formats = kSpeechFormats, .max_text_chars = 2000};
      return c;
    }
    if (id == "nova-3") {
      TranscribeCapabilities t;
      t.timestamps = TranscribeTimestampLevel::kWord;
      t.subtitle_formats = {"srt", "vtt"};
      c.transcribe = t;
      return c;
    }
    return std::nullopt;
  }
  // A "modelId" in the input has no effect on speech: only the voice keys are read. The result
  // always holds a value, which synthesize relies on when it dereferences it.
  std::optional<std::string> synthesize_model_for(const bj::value& input) const override {
    return first_string_of_keys(input, {"voiceId", "voice_id"}).value_or("aura-asteria-en");
  }

  // Text, format and key are checked in that order, so an unusable format is reported even when no
  // key is set.
  Result<bj::value> synthesize(const bj::value& config, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> text = first_string_of_keys(input, {"text", "input"});
    if (!text) return fail("audio.synthesize 需要 text（或 input）字段");
    const std::string voice = *synthesize_model_for(input);
    const std::string requested = first_string_of_keys(input, {"format"}).value_or("wav");
    NUVRA_TRY_LET(std::string format,
                  negotiate_output_format(
                      "Deepgram", requested,
                      output_formats_or_defaults(model_capabilities(voice), kSpeechFormats)));
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    const std::optional<std::string> key = deepgram_api_key(config);
    if (!key) return fail("Deepgram API key 未配置 (appConnections.deepgram.apiKey)");
    http::HttpRequest post;
    post.method = "POST";
    // The voice comes from the caller, so it is form-encoded; an "&" in it would otherwise start
    // another query parameter.
    post.url = fmt::format("{}/speak?model={}&{}", deepgram_base_url(config), form_encode(voice),
                           deepgram_encoding_query(format));
    post.timeout = kCloudSpeechTimeout;
    post.headers = {{"Authorization", "Token " + *key}, {"Content-Type", "application/json"}};
    post.body = bj::serialize(bj::object{{"text", *text}});
    NUVRA_TRY_LET(http::HttpReply reply, send_cloud_speech_request(post, "Deepgram synthesize"));
    // The bytes must be on disk first: the duration probe reads the stored file, and the asset
    // record takes the path and the measured duration.
    NUVRA_TRY_LET(fs::path stored, persist_audio_output(reply.body, project, format));
    auto measured = probe_audio_duration_ms(stored);
    if (!measured) return fail("读取音频时长元数据失败: {}", measured.error().text());
    // The MIME type follows the extension of the stored file, not the reply's header. "textLength"
    // is counted in bytes, so a three-byte Chinese character adds 3.
    NUVRA_TRY_LET(
        AudioAssetRecord asset,
        store_synthesized_audio(stored, "Deepgram", deepgram_audio_mime(stored), *measured,
                                bj::object{{"provider", "deepgram"},
                                           {"voiceId", voice},
                                           {"modelId", voice},
                                           {"format", format},
                                           {"textLength", text->size()}},
                                project));
    return synthesis_answer(asset, voice, voice, format, *measured, action.connector_id);
  }

  // The audio goes out as the raw request body, with its type taken from the file name. Missing
  // parts of a parsed reply are tolerated: no transcript becomes an empty text, no duration
  // becomes 0 and no language becomes null. Only a failed request or unparsable JSON ends the call
  // at that stage.
  Result<bj::value> transcribe(const bj::value& config, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> path =
        first_string_of_keys(input, {"inputPath", "input_path", "path", "assetPath"});
    if (!path) return fail("audio.transcribe 需要 inputPath / input_path / path / assetPath");
    const std::string model = *transcribe_model_for(input);
    const bool diarize = diarization_asked(input);
    const std::optional<std::string> key = deepgram_api_key(config);
    if (!key) return fail("Deepgram API key 未配置 (appConnections.deepgram.apiKey)");
    Result<std::string> read = read_audio_file(*path);
    if (!read) return fail("读取 Deepgram 输入音频失败: {}", read.error().text());
    std::string audio = std::move(*read);
    http::HttpRequest post;
    post.method = "POST";
    post.url = fmt::format("{}/listen?model={}&smart_format=true{}", deepgram_base_url(config),
                           form_encode(model), diarize ? "&diarize=true" : "");
    post.timeout = kCloudSpeechTimeout;
    post.headers = {{"Authorization", "Token " + *key},
                    {"Content-Type", deepgram_audio_mime(*path)}};
    post.body = std::move(audio);
    NUVRA_TRY_LET(http::HttpReply reply, send_cloud_speech_request(post, "Deepgram transcribe"));
    auto parsed = json::parse(reply.body);
    if (!parsed) return fail("解析 Deepgram transcribe 响应失败: {}", parsed.error().text());
    // This pointer, like those for the duration, words and language below, points into parsed,
    // which has to stay alive and unchanged until the answer is built.
    const bj::value* text_value = at(*parsed, "/results/channels/0/alternatives/0/transcript");
    const std::string text =
        text_value && text_value->is_string() ? std::string(text_value->as_string()) : "";
    const bj::value* seconds = at(*parsed, "/metadata/duration");
    const std::uint64_t duration =
        seconds && seconds->is_number() ? seconds_to_ms(seconds->to_number<double>()) : 0;
    // The words may be null here. Text and duration are passed along so that a reply without words
    // still yields one segment.
    const std::vector<bj::object> segments = build_transcript_segments(
        at(*parsed, "/results/channels/0/alternatives/0/words"), duration, text);
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    // Either write returns early on failure, so an answer is given only when both subtitle files
    // and the transcript have been stored.
    NUVRA_TRY_LET(auto subtitles, write_subtitle_assets("deepgram", segments, model, project));
    NUVRA_TRY_LET(AudioAssetRecord transcript,
                  write_transcript_asset(text, "deepgram", model, project));
    const bj::value* language = at(*parsed, "/results/channels/0/detected_language");
    bj::array segments_json;
    for (const bj::object& s : segments) segments_json.push_back(s);
    return transcription_answer({text, language ? *language : bj::value(nullptr), duration,
                                 std::move(segments_json), model, action.connector_id, *path,
                                 bj::array{audio_assets::audio_asset_to_json(subtitles.first),
                                           audio_assets::audio_asset_to_json(subtitles.second)},
                                 audio_assets::audio_asset_to_json(transcript), *parsed});
  }
};

}  // namespace

// Built on the first call; later calls return the same object, so callers may keep the reference.
const AudioProviderAdapter& deepgram_adapter() {
  // Never destroyed, as the registry is: lookups may still come during exit.
  static const auto& adapter = *new DeepgramAdapter();
  return adapter;
}

// No settings and settings without a credential both come back as nullopt, which the operations
// turn into their "not configured" error.
std::optional<std::string> deepgram_api_key(const bj::value& config) {
  const bj::object* settings = audio_provider_settings(config, "deepgram", false);
  return settings ? audio_provider_credential(*settings) : std::nullopt;
}

// The default is replaced by the environment variable, and that in turn by "baseUrl" from the
// settings, so the config wins. A blank variable counts as unset. Slashes are stripped last,
// whichever source was used: ".../v1/" becomes ".../v1", and appending "/speak" then gives a
// single slash.
std::string deepgram_base_url(const bj::value& config) {
  std::string base = "https://api.deepgram.com/v1";
  if (const char* set = std::getenv("NUVRA_ENDPOINT_DEEPGRAM"); set && !is_blank(set)) {
    base = std::string(trim(set));
  }
  if (const bj::object* settings = audio_provider_settings(config, "deepgram", false)) {
    if (auto url = first_string_of_keys(bj::value(*settings), {"baseUrl"})) base = *url;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Serves both the upload header and the stored asset. "talk.MP3" ends up as audio/wav because the
// comparison keeps case.
std::string deepgram_audio_mime(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".flac") return "audio/flac";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".ogg") return "audio/ogg";
  return "audio/wav";
}

// With container=wav the reply already carries a WAV header, so synthesize can store the body as
// it arrives.
std::string deepgram_encoding_query(std::string_view format) {
  return ascii_lowercase(format) == "mp3" ? "encoding=mp3" : "encoding=linear16&container=wav";
}

}  // namespace nuvra::domain::connectors::adapters::audio
