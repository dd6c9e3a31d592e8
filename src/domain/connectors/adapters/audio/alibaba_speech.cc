// The Alibaba Speech adapter.
#include "domain/connectors/adapters/audio/alibaba_speech.h"

#include <cstdlib>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/connectors/adapters/audio/audio_output.h"
#include "domain/connectors/adapters/audio/cloud_adapter_support.h"
#include "domain/connectors/adapters/audio/cloud_shared.h"
#include "utils/http_client/http_client.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;

// Synthesizes speech through Alibaba's HTTP interface and stores the result as an audio asset.
// Settings come from the configuration through the free functions at the end, which both
// is_configured and synthesize use. Synthesis settles text, voice, model and format, checks the
// credentials, posts the text, saves the reply, measures its duration and records the asset. Each
// stage returns early on failure, so no request is sent on bad input and no asset is recorded for
// audio that could not be stored or measured.
constexpr std::string_view kProvider = "alibaba_speech";
constexpr BuiltinVoice kVoices[] = {{"xiaoyun", "Xiaoyun", "zh-CN"},
                                    {"xiaogang", "Xiaogang", "zh-CN"},
                                    {"siyue", "Siyue", "zh-CN"},
                                    {"aida", "Aida", "en-US"}};
const BuiltinVoiceSet kVoiceSet{kVoices, "zh-CN", "alibaba_speech", "Alibaba Speech"};

class AlibabaSpeechAdapter final : public BuiltinVoiceAdapter {
 public:
  AlibabaSpeechAdapter() : BuiltinVoiceAdapter(kVoiceSet) {}
  std::string_view provider_id() const override { return kProvider; }
  std::string_view display_name() const override { return "Alibaba Speech"; }
  std::string_view description() const override {
    return "阿里云智能语音 (NLS): 中文优先 TTS + 多方言。";
  }
  // Both values are required, matching the two separate checks in synthesize.
  bool is_configured(const bj::value& config) const override {
    return alibaba_speech_api_key(config) && alibaba_speech_app_key(config);
  }
  std::string_view auth_kind() const override { return "api-key"; }
  std::optional<std::string> default_synthesize_model_id() const override { return "cosyvoice-v1"; }
  std::vector<std::string> available_synthesize_model_ids() const override {
    return {"cosyvoice-v1"};
  }
  std::vector<std::string> output_formats() const override { return {"wav", "mp3"}; }
  std::vector<std::string> tags() const override {
    return {"audio", "tts", "alibaba", "cn", "cloud"};
  }
  std::vector<std::string> setup_notes() const override {
    return {"Configure AIProvider/ models.providers.alibaba_speech apiKey + appKey to enable."};
  }
  // An unknown model id yields no capabilities; synthesize then falls back to its own list of wav
  // and mp3.
  std::optional<AudioModelCapabilities> model_capabilities(std::string_view id) const override {
    if (id != "cosyvoice-v1") return std::nullopt;
    AudioModelCapabilities c;
    c.synthesize = SynthesizeCapabilities{.output_formats = {"wav", "mp3"},
                                          .languages = std::vector<std::string>{"zh-CN", "en-US"}};
    return c;
  }

  Result<bj::value> synthesize(const bj::value& config, const AudioActionRequest& action,
                               const bj::value& input) const override {
    const std::optional<std::string> text = first_string_of_keys(input, {"text", "input"});
    if (!text) return fail("audio.synthesize 需要 text（或 input）字段");
    // Without a voice in the input the first entry of the voice table is used.
    const std::string voice =
        first_string_of_keys(input, {"voiceId", "voice_id"}).value_or("xiaoyun");
    const std::string model = *synthesize_model_for(input);
    // Stays "wav" when the input is not an object, or when its format is missing, not a string or
    // blank; such input is not an error.
    std::string requested = "wav";
    if (const bj::object* o = input.if_object()) {
      if (const bj::value* f = o->if_contains("format");
          f && f->is_string() && !is_blank(f->as_string())) {
        requested = std::string(f->as_string());
      }
    }
    NUVRA_TRY_LET(std::string format,
                  negotiate_output_format(
                      "Alibaba Speech", requested,
                      output_formats_or_defaults(model_capabilities(model), {"wav", "mp3"})));
    const std::optional<std::string> project =
        resolve_audio_project_id(input, action.scope_kind, action.scope_id);
    const std::optional<std::string> key = alibaba_speech_api_key(config);
    // Each credential has its own message, so the user learns which of the two is missing before a
    // request is built.
    if (!key) return fail("Alibaba Speech API key 未配置 (appConnections.alibaba_speech.apiKey)");
    const std::optional<std::string> app_key = alibaba_speech_app_key(config);
    if (!app_key)
      return fail("Alibaba Speech appKey 未配置 (appConnections.alibaba_speech.appKey)");
    // Narrows the negotiated format to the two containers used here: "mp3" stays, anything else
    // becomes "wav". The request and the stored file both use this value, so they agree, while the
    // asset metadata keeps the negotiated format.
    const std::string container = format == "mp3" ? "mp3" : "wav";
    http::HttpRequest post;
    post.method = "POST";
    // The app key, voice and model are free text and must be encoded, or a character such as "&"
    // would split the query. The container is one of two literals and needs no encoding. The
    // sample rate is fixed at 24000.
    post.url =
        fmt::format("{}/stream/v1/tts?appkey={}&voice={}&format={}&sample_rate=24000&model={}",
                    alibaba_speech_base_url(config), form_encode(*app_key), form_encode(voice),
                    container, form_encode(model));
    post.timeout = kCloudSpeechTimeout;
    // The text goes as the raw body; no content type is claimed for it.
    post.headers = {{"X-NLS-Token", *key}, {"Content-Type", ""}};
    post.body = *text;
    NUVRA_TRY_LET(http::HttpReply reply,
                  send_cloud_speech_request(post, "Alibaba Speech synthesize"));
    // The file must be stored first because the duration is read from it.
    NUVRA_TRY_LET(fs::path stored, persist_audio_output(reply.body, project, container));
    NUVRA_TRY_LET(std::uint64_t duration, probe_audio_duration_ms(stored));
    // The media type follows the extension of the stored file, and anything other than ".mp3" is
    // recorded as WAV. textLength counts bytes, not characters: two Chinese characters in UTF-8
    // count as 6.
    NUVRA_TRY_LET(
        AudioAssetRecord asset,
        store_synthesized_audio(stored, "Alibaba Speech",
                                stored.extension() == ".mp3" ? "audio/mpeg" : "audio/wav", duration,
                                bj::object{{"provider", kProvider},
                                           {"voiceId", voice},
                                           {"modelId", model},
                                           {"format", format},
                                           {"textLength", text->size()}},
                                project));
    return synthesis_answer(asset, voice, model, format, duration, action.connector_id);
  }
};

}  // namespace

// The local static is built on the first call, and the language makes that happen once even when
// threads arrive together. Callers get a reference and never own the adapter.
const AudioProviderAdapter& alibaba_speech_adapter() {
  // Never destroyed, as the registry is: lookups may still come during exit.
  static const auto& adapter = *new AlibabaSpeechAdapter();
  return adapter;
}

const bj::object* alibaba_speech_settings(const bj::value& config) {
  return audio_provider_settings(config, kProvider, true);
}

// Missing settings and a missing key both give an empty result, so callers need just one test.
std::optional<std::string> alibaba_speech_api_key(const bj::value& config) {
  const bj::object* settings = alibaba_speech_settings(config);
  if (settings == nullptr) return std::nullopt;
  return audio_provider_credential(*settings);
}

std::optional<std::string> alibaba_speech_app_key(const bj::value& config) {
  const bj::object* settings = alibaba_speech_settings(config);
  if (settings == nullptr) return std::nullopt;
  // The helper reads a JSON value, so the settings object is copied into a temporary one. Either
  // spelling of the key is accepted.
  return first_string_of_keys(bj::value(*settings), {"appKey", "app_key"});
}

// Unlike the two readers above, this passes the settings on even when they are null, so a base
// address is still returned without any configuration.
std::string alibaba_speech_base_url(const bj::value& config) {
  return configured_base_url(alibaba_speech_settings(config), "NUVRA_ENDPOINT_ALIBABA_SPEECH",
                             "https://nls-gateway-cn-shanghai.aliyuncs.com");
}

}  // namespace nuvra::domain::connectors::adapters::audio
