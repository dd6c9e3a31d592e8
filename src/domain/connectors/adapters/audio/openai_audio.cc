// The OpenAI Audio adapter.
#include "domain/connectors/adapters/audio/openai_audio.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/audio_assets/audio_voice_store.h"
#include "domain/connectors/adapters/audio/audio_output.h"
#include "domain/connectors/adapters/audio/cloud_adapter_support.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "domain/connectors/adapters/audio/transcript_assets.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;

// Speaks and transcribes through the OpenAI Audio API, and turns the replies into stored assets
// and the answer shape shared by the cloud adapters. Both calls check their input, find the API
// key in the config, send one POST and write the result to the project. The capabilities of the
// chosen model steer them: they limit the speech formats and decide whether a transcription asks
// for segments and produces subtitles. Key, base URL and speech body come from the free functions
// at the end, which take what they need as arguments.
constexpr std::uint64_t k25MiB = 26214400;
// Serves twice: as the formats of each speech model and as the fallback in synthesize when the
// model has no capabilities of its own.
const std::vector<std::string> kSpeechFormats = {"mp3", "opus", "aac", "flac", "wav"};

constexpr BuiltinVoice kVoices[] = {{"alloy", "Alloy"}, {"ash", "Ash"},   {"ballad", "Ballad"},
                                    {"coral", "Coral"}, {"sage", "Sage"}, {"verse", "Verse"}};
const BuiltinVoiceSet kVoiceSet{kVoices, "multilingual", "openai", "OpenAI Audio"};

// Exact match on the id; a dated or suffixed variant of these names is not recognised and gets no
// speech capabilities.
bool is_speech_model(std::string_view id) {
  return id == "gpt-4o-mini-tts" || id == "tts-1" || id == "tts-1-hd";
}

// The voice list goes to the base class, which also supplies synthesize_model_for and
// transcribe_model_for used below.
class OpenAiAudioAdapter final : public BuiltinVoiceAdapter {
 public:
  OpenAiAudioAdapter() : BuiltinVoiceAdapter(kVoiceSet) {}
  std::string_view provider_id() const override { return "openai_audio"; }
  std::string_view display_name() const override { return "OpenAI Audio"; }
  std::string_view description() const override {
    return "Whisper / GPT-4o transcribe + GPT-4o-mini-tts via OpenAI Audio API.";
  }
  bool is_configured(const bj::value& config) const override {
    return has_text_at(config, "/appConnections/openai_audio/apiKey");
  }
  std::string_view auth_kind() const override { return "api-key"; }
  std::optional<std::string> default_transcribe_model_id() const override {
    return "gpt-4o-transcribe";
  }
  std::optional<std::string> default_synthesize_model_id() const override {
    return "gpt-4o-mini-tts";
  }
  std::vector<std::string> available_synthesize_model_ids() const override {
    return {"gpt-4o-mini-tts", "tts-1", "tts-1-hd"};
  }
  std::vector<std::string> available_transcribe_model_ids() const override {
    return {"gpt-4o-transcribe", "gpt-4o-mini-transcribe", "whisper-1"};
  }
  bool supports_segment_timestamps() const override { return true; }
  bool supports_subtitle_export() const override { return true; }
  std::optional<std::uint64_t> max_input_duration_sec() const override { return 1500; }
  std::optional<std::uint64_t> max_input_bytes() const override { return k25MiB; }
  std::vector<std::string> output_formats() const override {
    return {"wav", "mp3", "flac", "opus", "aac", "json", "srt", "vtt"};
  }
  std::vector<std::string> tags() const override {
    return {"audio", "asr", "tts", "openai", "cloud"};
  }
  std::vector<std::string> setup_notes() const override {
    return {"Configure appConnections.openai_audio.apiKey to enable transcribe/synthesize.",
            "独立于 OpenAI AIProvider 卡片（合约 §5.5）。"};
  }
  // An unknown id gives nullopt, not an empty set of capabilities. The callers tell the two apart:
  // synthesize then falls back to kSpeechFormats, and transcribe asks for timestamps.
  std::optional<AudioModelCapabilities> model_capabilities(std::string_view id) const override {
    AudioModelCapabilities c;
    if (is_speech_model(id)) {
      c.synthesize =
          SynthesizeCapabilities{.output_formats = kSpeechFormats, .max_text_chars = 4096};
      return c;
    }
    if (id == "gpt-4o-transcribe" || id == "gpt-4o-mini-transcribe" || id == "whisper-1") {
      TranscribeCapabilities t;
      t.max_input_bytes = k25MiB;
      // Only whisper-1 is given segment times and subtitle formats; the two gpt-4o models keep the
      // defaults of TranscribeCapabilities.
      if (id == "whisper-1") {
        t.timestamps = TranscribeTimestampLevel::kSegment;
        t.subtitle_formats = {"srt", "vtt"};
      }
      c.transcribe = t;
      return c;
    }
    return std::nullopt;
  }

  Result<bj::value> synthesize(const bj::value& config, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> text = first_string_of_keys(input, {"text", "input"});
    if (!text) return fail("audio.synthesize 需要 text（或 input）字段");
    const std::string voice =
        first_string_of_keys(input, {"voiceId", "voice_id"}).value_or("alloy");
    // Dereferenced unchecked, so the inherited lookup has to yield a model for the input, also
    // when none is named.
    const std::string model = *synthesize_model_for(input);
    const std::string requested = first_string_of_keys(input, {"format"}).value_or("wav");
    // The negotiated name, not the caller's spelling, is used for both the request and the stored
    // file. This runs before the key lookup, so an unsupported format is reported even without a
    // key.
    NUVRA_TRY_LET(std::string format,
                  negotiate_output_format(
                      "OpenAI", requested,
                      output_formats_or_defaults(model_capabilities(model), kSpeechFormats)));
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    const std::optional<std::string> key = openai_audio_api_key(config);
    if (!key) return fail("OpenAI Audio API key 未配置 (appConnections.openai_audio.apiKey)");
    http::HttpRequest post;
    post.method = "POST";
    post.url = openai_audio_base_url(config) + "/audio/speech";
    post.timeout = kCloudSpeechTimeout;
    post.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}};
    post.body = bj::serialize(openai_speech_body(model, voice, *text, format));
    NUVRA_TRY_LET(http::HttpReply reply, send_cloud_speech_request(post, "OpenAI synthesize"));
    // The reply body is the audio itself, not JSON, so it is written out as received.
    NUVRA_TRY_LET(fs::path stored, persist_audio_output(reply.body, project, format));
    const std::string extension = stored.extension().string();
    const std::string mime = extension == ".flac"   ? "audio/flac"
                             : extension == ".mp3"  ? "audio/mpeg"
                             : extension == ".opus" ? "audio/ogg"
                                                    : "audio/wav";
    // No duration is passed on, as the speech reply holds nothing but audio.
    NUVRA_TRY_LET(
        AudioAssetRecord asset,
        store_synthesized_audio(
            stored, "OpenAI", mime, std::nullopt,
            bj::object{{"provider", "openai_audio"}, {"voiceId", voice}, {"modelId", model}},
            project));
    return synthesis_answer(asset, voice, model, std::nullopt, std::nullopt, action.connector_id);
  }

  Result<bj::value> transcribe(const bj::value& config, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> path =
        first_string_of_keys(input, {"inputPath", "input_path", "path", "assetPath"});
    if (!path) return fail("audio.transcribe 需要 inputPath / input_path / path / assetPath");
    const std::string model = *transcribe_model_for(input);
    const std::optional<AudioModelCapabilities> caps = model_capabilities(model);
    // Timestamps are the default: they are left out only when the model is known, can transcribe
    // and has level kNone. A custom model id has no capabilities and so gets them.
    const bool timestamps =
        !caps || !caps->transcribe || caps->transcribe->timestamps != TranscribeTimestampLevel::kNone;
    // verbose_json is the response format that carries segments; plain json returns the text
    // without them.
    const std::string response_format = timestamps ? "verbose_json" : "json";
    const std::optional<std::string> key = openai_audio_api_key(config);
    if (!key) return fail("OpenAI Audio API key 未配置 (appConnections.openai_audio.apiKey)");
    // The whole file is held in memory, since both the boundary and the body are built from its
    // bytes.
    Result<std::string> read = read_audio_file(*path);
    if (!read) return fail("读取输入音频失败: {}", read.error().text());
    const std::string audio = std::move(*read);
    // A path ending in a slash has no file name, and a name that is not UTF-8 could not be sent as
    // text; both become audio.wav.
    std::string name = fs::path(*path).filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "audio.wav";
    // Derived from the audio, so the same file gives the same boundary. With its 6-character
    // prefix and 24 hex digits it has 30 characters, within the 70 that multipart allows.
    const std::string boundary = "nuvra-" + sha256_hex_of_bytes(audio).substr(0, 24);
    std::string body;
    // Appends one text field to `body`. The closing line break matters, because the next delimiter
    // must start on a line of its own.
    const auto part = [&](std::string_view field, std::string_view value) {
      body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                          boundary, field, value);
    };
    part("model", model);
    part("response_format", response_format);
    // Written without the helper, since this part needs a file name and its bytes are appended raw
    // after the blank line.
    body += fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n\r\n", boundary,
        name);
    body += audio;
    // The leading line break belongs to the delimiter, not to the audio, and the two dashes after
    // the boundary mark the end of the form.
    body += fmt::format("\r\n--{}--\r\n", boundary);
    http::HttpRequest post;
    post.method = "POST";
    post.url = openai_audio_base_url(config) + "/audio/transcriptions";
    post.timeout = kCloudSpeechTimeout;
    // The header names the boundary without the two leading dashes that precede it in the body;
    // the two must otherwise be identical, or the server cannot split the form.
    post.headers = {{"Authorization", "Bearer " + *key},
                    {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    post.body = std::move(body);
    NUVRA_TRY_LET(http::HttpReply reply, send_cloud_speech_request(post, "OpenAI transcribe"));
    auto parsed = json::parse(reply.body);
    if (!parsed) return fail("解析 OpenAI transcribe 响应失败: {}", parsed.error().text());
    // Null when the reply is valid JSON but not an object. Each lookup below allows for that, so
    // such a reply is treated as one with no fields.
    const bj::object* o = parsed->if_object();
    const bj::value* text_value = o ? o->if_contains("text") : nullptr;
    // A missing or non-string text becomes an empty string and the call goes on.
    const std::string text =
        text_value && text_value->is_string() ? std::string(text_value->as_string()) : "";
    // Points into *parsed, which therefore has to stay unchanged until the answer is built.
    const bj::value* language = o ? o->if_contains("language") : nullptr;
    std::optional<std::uint64_t> duration;
    // The duration has three sources, tried in order: duration_ms, then duration in seconds, then
    // a probe of the input file. The first usable one wins.
    if (const bj::value* ms = o ? o->if_contains("duration_ms") : nullptr) {
      if (ms->is_uint64()) duration = ms->as_uint64();
      // Boost.JSON stores a parsed 1500 as int64 and uses uint64 only for values too large for
      // that, so both kinds are tested. A negative value is ignored and the next source is tried.
      if (ms->is_int64() && ms->as_int64() >= 0) duration = ms->as_int64();
    }
    if (!duration) {
      // is_number covers integers and fractions alike, and to_number converts either kind to
      // double.
      if (const bj::value* s = o ? o->if_contains("duration") : nullptr; s && s->is_number()) {
        duration = seconds_to_ms(s->to_number<double>());
      }
    }
    // The last source, so its failure ends the call: the code below dereferences the duration
    // without a check.
    if (!duration) {
      auto probed = probe_audio_duration_ms(*path);
      if (!probed) return fail("读取音频时长元数据失败: {}", probed.error().text());
      duration = *probed;
    }
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    // Without timestamps both arrays stay empty but still appear in the answer.
    bj::array segments_json;
    bj::array subtitles;
    if (timestamps) {
      // The segments pointer may be null; the duration and the full text are handed over with it.
      const std::vector<bj::object> segments =
          build_transcript_segments(o ? o->if_contains("segments") : nullptr, *duration, text);
      NUVRA_TRY_LET(auto written, write_subtitle_assets("openai_audio", segments, model, project));
      for (const bj::object& s : segments) segments_json.push_back(s);
      subtitles.push_back(audio_assets::audio_asset_to_json(written.first));
      subtitles.push_back(audio_assets::audio_asset_to_json(written.second));
    }
    // Written for every model, with or without timestamps, and also when the text is empty.
    NUVRA_TRY_LET(AudioAssetRecord transcript,
                  write_transcript_asset(text, "openai_audio", model, project));
    // The language is passed on as the JSON value received, or null when the reply has none. The
    // complete parsed reply goes along as the last field.
    return transcription_answer({text, language ? *language : bj::value(nullptr), *duration,
                                 std::move(segments_json), model, action.connector_id, *path,
                                 std::move(subtitles),
                                 audio_assets::audio_asset_to_json(transcript), *parsed});
  }
};

}  // namespace

const AudioProviderAdapter& openai_audio_adapter() {
  // Never destroyed, as the registry is: lookups may still come during exit.
  static const auto& adapter = *new OpenAiAudioAdapter();
  return adapter;
}

const bj::object* openai_audio_settings(const bj::value& config) {
  return audio_provider_settings(config, "openai_audio", false);
}

// Looks in audio_provider_credential first, then under auth, then under credentials. A blank value
// does not stop the search: with auth.apiKey "  " and credentials.apiKey " k ", the result is "k".
std::optional<std::string> openai_audio_api_key(const bj::value& config) {
  const bj::object* settings = openai_audio_settings(config);
  if (settings == nullptr) return std::nullopt;
  if (auto key = audio_provider_credential(*settings)) return key;
  boost::system::error_code ec;
  // find_pointer is a member of value, not of object, so the settings are copied into one. The
  // pointer `v` refers to this copy, and the key is therefore returned as a string of its own.
  const bj::value holder(*settings);
  for (std::string_view pointer : {"/auth/apiKey", "/credentials/apiKey"}) {
    // With the error code a missing path gives a null pointer instead of an exception, and the
    // loop moves on.
    const bj::value* v = holder.find_pointer(pointer, ec);
    if (v && v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
  }
  return std::nullopt;
}

// Callers append paths such as "/audio/speech" directly, so the base must not end in a slash. The
// settings pointer may be null when the config has no such section.
std::string openai_audio_base_url(const bj::value& config) {
  return configured_base_url(openai_audio_settings(config), "NUVRA_ENDPOINT_OPENAI_AUDIO",
                             "https://api.openai.com/v1");
}

bj::object openai_speech_body(std::string_view model, std::string_view voice, std::string_view text,
                              std::string_view format) {
  // The text travels under "input" and the format under "response_format", the names the speech
  // endpoint expects.
  return bj::object{
      {"model", model}, {"voice", voice}, {"input", text}, {"response_format", format}};
}

}  // namespace nuvra::domain::connectors::adapters::audio
