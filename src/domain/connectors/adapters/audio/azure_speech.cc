// The Azure Speech adapter.
#include "domain/connectors/adapters/audio/azure_speech.h"

#include <cstdlib>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/adapters/audio/audio_output.h"
#include "domain/connectors/adapters/audio/cloud_adapter_support.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;

// Turns a text-to-speech request into one POST of SSML and stores the returned audio as an asset.
// The synthesize method drives the path: it settles text, voice, model and format, then key,
// region and URL, and only then sends, so a refusal on any of these costs no request. The free
// functions at the end do the string work: the locale out of a voice name, the format as header
// value and file extension, the escaping and the endpoint. Listing and finding voices is inherited
// and works on the fixed voice table. The adapter adds no fields of its own, so calls share
// nothing that changes.
const std::vector<std::string> kFormats = {"wav", "mp3", "ogg"};
constexpr BuiltinVoice kVoices[] = {{"zh-CN-XiaoxiaoNeural", "Xiaoxiao", "zh-CN"},
                                    {"en-US-JennyNeural", "Jenny", "en-US"},
                                    {"en-US-GuyNeural", "Guy", "en-US"},
                                    {"ja-JP-NanamiNeural", "Nanami", "ja-JP"}};
const BuiltinVoiceSet kVoiceSet{kVoices, "", "azure_speech", "Azure Speech"};

bool ascii_letters(std::string_view s, bool digits) {
  // An empty piece is no match, which makes a name such as "de--X" fall back to the default
  // locale.
  if (s.empty()) return false;
  for (char c : s) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(digits && c >= '0' && c <= '9')) return false;
  }
  return true;
}

class AzureSpeechAdapter final : public BuiltinVoiceAdapter {
 public:
  AzureSpeechAdapter() : BuiltinVoiceAdapter(kVoiceSet) {}
  std::string_view provider_id() const override { return "azure_speech"; }
  std::string_view display_name() const override { return "Azure Speech"; }
  std::string_view description() const override {
    return "Azure Cognitive Services Speech: 400+ neural TTS voices.";
  }
  // Stricter than the operations: it looks at these two exact paths, while synthesize also accepts
  // other key spellings, such as "location" for the region, and other config sections. A config
  // can therefore synthesize and still count as not configured.
  bool is_configured(const bj::value& config) const override {
    return has_text_at(config, "/appConnections/azure_speech/apiKey") &&
           has_text_at(config, "/appConnections/azure_speech/region");
  }
  std::string_view auth_kind() const override { return "api-key"; }
  std::optional<std::string> default_synthesize_model_id() const override {
    return "zh-CN-XiaoxiaoNeural";
  }
  std::vector<std::string> available_synthesize_model_ids() const override {
    return {"zh-CN-XiaoxiaoNeural"};
  }
  std::vector<std::string> output_formats() const override { return kFormats; }
  std::vector<std::string> tags() const override { return {"audio", "tts", "azure", "cloud"}; }
  std::vector<std::string> setup_notes() const override {
    return {"Configure appConnections.azure_speech.apiKey + .region to enable.",
            "OAuth 模式预留，MVP 仅支持 subscription key。"};
  }
  std::optional<AudioModelCapabilities> model_capabilities(std::string_view model) const override {
    AudioModelCapabilities c;
    c.synthesize = SynthesizeCapabilities{.output_formats = kFormats};
    // A voice model speaks the language its name begins with.
    const std::string locale = azure_voice_locale(model);
    // This test tells a locale really read from the name from the "en-US" fallback.
    // "ja-JP-NanamiNeural" gives "ja-JP" and starts with "ja-JP-", so its language is set;
    // "custom" gives "en-US", does not start with it, and its languages stay unset.
    if (model.starts_with(locale + "-")) {
      c.synthesize->languages = audio_runtime::AudioLanguages(std::vector<std::string>{locale});
    }
    return c;
  }
  // Unlike the base version, this falls back to the requested voice before the fixed default, so
  // {"voiceId":"en-US-GuyNeural"} names that voice as the model. synthesize picks its model by the
  // same order of keys, and the two must stay in step.
  std::optional<std::string> synthesize_model_for(const bj::value& input) const override {
    if (auto model = first_string_of_keys(input, {"modelId", "model", "synthesizeModelId"})) {
      return model;
    }
    return first_string_of_keys(input, {"voiceId", "voice_id"}).value_or("zh-CN-XiaoxiaoNeural");
  }

  Result<bj::value> synthesize(const bj::value& config, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> text = first_string_of_keys(input, {"text", "input"});
    if (!text) return fail("audio.synthesize 需要 text（或 input）字段");
    const std::string voice =
        first_string_of_keys(input, {"voiceId", "voice_id"}).value_or("zh-CN-XiaoxiaoNeural");
    // The model decides which formats are on offer and is recorded with the asset and in the
    // answer. The SSML carries the voice alone.
    const std::string model =
        first_string_of_keys(input, {"modelId", "model", "synthesizeModelId"}).value_or(voice);
    const std::string requested = first_string_of_keys(input, {"format"}).value_or("wav");
    // From here on the negotiated name is used, not the requested one: "MP3" becomes "mp3". The
    // case-sensitive choice of MIME type below relies on that.
    NUVRA_TRY_LET(
        std::string format,
        negotiate_output_format("Azure Speech", requested,
                                output_formats_or_defaults(model_capabilities(model), kFormats)));
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    const std::optional<std::string> key = azure_subscription_key(config);
    if (!key) return fail("Azure Speech API key 未配置 (appConnections.azure_speech.apiKey)");
    const std::optional<std::string> region = azure_region(config);
    if (!region) return fail("Azure Speech region 未配置 (appConnections.azure_speech.region)");
    NUVRA_TRY_LET(std::string url, azure_tts_url(*region));
    http::HttpRequest post;
    post.method = "POST";
    post.url = std::move(url);
    post.timeout = kCloudSpeechTimeout;
    post.headers = {{"Ocp-Apim-Subscription-Key", *key},
                    {"X-Microsoft-OutputFormat", azure_output_format(format)},
                    {"Content-Type", "application/ssml+xml"},
                    {"User-Agent", "nuvra-audio-runtime"}};
    // The language tag follows the voice, not the text, so English text without a voice goes out
    // under "zh-CN". The locale needs no escaping, as azure_voice_locale yields only ASCII
    // letters, digits and a hyphen.
    post.body =
        fmt::format(R"(<speak version="1.0" xml:lang="{}"><voice name="{}">{}</voice></speak>)",
                    azure_voice_locale(voice), escape_ssml_text(voice), escape_ssml_text(*text));
    NUVRA_TRY_LET(http::HttpReply reply,
                  send_cloud_speech_request(post, "Azure Speech synthesize", true));
    NUVRA_TRY_LET(fs::path stored,
                  persist_audio_output(reply.body, project, azure_output_extension(format)));
    // The probe takes a path, so the audio has to be on disk before its length can be measured.
    auto measured = probe_audio_duration_ms(stored);
    if (!measured) return fail("读取音频时长元数据失败: {}", measured.error().text());
    // The last branch stands for wav, the one other name in kFormats. A new format needs a case
    // here, in azure_output_format and in azure_output_extension, or it is requested and labelled
    // as wav.
    const std::string mime = format == "mp3"   ? "audio/mpeg"
                             : format == "ogg" ? "audio/ogg"
                                               : "audio/wav";
    // textLength counts the bytes of the trimmed text, not its characters: two Chinese characters
    // in UTF-8 count as 6.
    NUVRA_TRY_LET(AudioAssetRecord asset,
                  store_synthesized_audio(stored, "Azure Speech", mime, *measured,
                                          bj::object{{"provider", "azure_speech"},
                                                     {"voiceId", voice},
                                                     {"modelId", model},
                                                     {"format", format},
                                                     {"textLength", text->size()}},
                                          project));
    return synthesis_answer(asset, voice, model, format, *measured, action.connector_id);
  }
};

std::optional<std::string> setting(const bj::value& config,
                                   std::initializer_list<std::string_view> keys) {
  // The false leaves "/models/providers/azure_speech" out of the search. Without any settings
  // object the result is empty, as it is when no key matches.
  const bj::object* settings = audio_provider_settings(config, "azure_speech", false);
  return settings ? first_string_of_keys(bj::value(*settings), keys) : std::nullopt;
}

}  // namespace

const AudioProviderAdapter& azure_speech_adapter() {
  // Never destroyed, as the registry is: lookups may still come during exit.
  static const auto& adapter = *new AzureSpeechAdapter();
  return adapter;
}

// Only a piece followed by a dash is collected, and at most two. "de-DE-KatjaNeural" gives "de"
// and "DE", while "de-DE" gives just "de" and so falls back.
std::string azure_voice_locale(std::string_view voice) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (parts.size() < 2) {
    const std::size_t dash = voice.find('-', start);
    if (dash == std::string_view::npos) break;
    parts.push_back(voice.substr(start, dash - start));
    start = dash + 1;
  }
  // The second piece may hold digits, so "es-419-X" gives "es-419". The first must be two or three
  // letters.
  if (parts.size() == 2 && parts[0].size() >= 2 && parts[0].size() <= 3 &&
      ascii_letters(parts[0], false) && ascii_letters(parts[1], true)) {
    return fmt::format("{}-{}", parts[0], parts[1]);
  }
  return "en-US";
}

// Case is ignored, and a name that is neither mp3 nor ogg asks for PCM in a RIFF container.
std::string azure_output_format(std::string_view format) {
  const std::string f = ascii_lowercase(format);
  if (f == "mp3") return "audio-16khz-128kbitrate-mono-mp3";
  if (f == "ogg") return "ogg-16khz-16bit-mono-opus";
  return "riff-24khz-16bit-mono-pcm";
}

std::string azure_output_extension(std::string_view format) {
  const std::string f = ascii_lowercase(format);
  // The fallback has to agree with azure_output_format, so that the extension matches the audio
  // asked for. The result carries no leading dot.
  return f == "mp3" || f == "ogg" ? f : "wav";
}

// One pass over the input, so the ampersands of added entities are not escaped again: "<" becomes
// "&lt;", while a "&lt;" already in the text becomes "&amp;lt;" and keeps its literal meaning.
// Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string escape_ssml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> azure_subscription_key(const bj::value& config) {
  return setting(config, {"apiKey", "api_key", "token", "accessToken", "secret"});
}

// A blank "region" does not hide a filled "location", since blank strings are skipped.
std::optional<std::string> azure_region(const bj::value& config) {
  return setting(config, {"region", "location"});
}

Result<std::string> azure_tts_url(std::string_view region) {
  // Read anew on each call. When it is set, the region is neither checked nor used, though
  // synthesize still requires one to be configured.
  if (const char* set = std::getenv("NUVRA_ENDPOINT_AZURE_TTS"); set && !is_blank(set)) {
    std::string origin(trim(set));
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    // Trailing slashes were dropped above so that the path's own leading slash is not doubled.
    return origin + "/cognitiveservices/v1";
  }
  // The region becomes part of the host name: only a plain label may.
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) {
      return fail("Azure Speech region 无效: {}", region);
    }
  }
  return fmt::format("https://{}.tts.speech.microsoft.com/cognitiveservices/v1", region);
}

}  // namespace nuvra::domain::connectors::adapters::audio
