// The provider frame's defaults, the registry and the settings lookups.
#include "domain/connectors/adapters/audio/audio_provider_adapter.h"

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "domain/connectors/adapters/audio/azure_speech.h"
#include "domain/connectors/adapters/audio/deepgram.h"
#include "domain/connectors/adapters/audio/local_runtime.h"
#include "domain/connectors/adapters/audio/openai_audio.h"
#include "domain/connectors/adapters/audio/velkora_audio.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

struct ProviderFacts {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view auth_kind;
  std::optional<std::string_view> transcribe_model;
  std::string_view synthesize_model;
  bool timestamps;
  std::optional<std::uint64_t> max_seconds;
  std::optional<std::uint64_t> max_bytes;
};

// What the frame knows of each provider; their exchanges come with their own adapters.
class FramedProvider final : public AudioProviderAdapter {
 public:
  explicit FramedProvider(ProviderFacts facts) : f_(facts) {}
  std::string_view provider_id() const override { return f_.id; }
  std::string_view display_name() const override { return f_.name; }
  std::string_view description() const override { return f_.description; }
  bool has_local_model_catalog() const override { return f_.id == "local_audio_runtime"; }
  bool is_configured(const bj::value& config) const override {
    if (has_local_model_catalog()) {
      const audio_runtime::AudioRuntimeStage stage = local_runtime_state();
      return stage == audio_runtime::AudioRuntimeStage::kRunning ||
             stage == audio_runtime::AudioRuntimeStage::kDegraded;
    }
    const bj::object* settings =
        audio_provider_settings(config, f_.id, f_.id == "elevenlabs" || f_.id == "alibaba_speech");
    return settings && audio_provider_credential(*settings).has_value();
  }
  std::string_view auth_kind() const override { return f_.auth_kind; }
  std::optional<std::string> default_transcribe_model_id() const override {
    if (!f_.transcribe_model) return std::nullopt;
    return std::string(*f_.transcribe_model);
  }
  std::optional<std::string> default_synthesize_model_id() const override {
    return std::string(f_.synthesize_model);
  }
  std::optional<std::string> default_transcribe_provider() const override {
    if (!has_local_model_catalog()) return std::nullopt;
    return "sensevoice_small";
  }
  bool supports_segment_timestamps() const override { return f_.timestamps; }
  bool supports_subtitle_export() const override { return f_.timestamps; }
  std::optional<std::uint64_t> max_input_duration_sec() const override { return f_.max_seconds; }
  std::optional<std::uint64_t> max_input_bytes() const override { return f_.max_bytes; }

 private:
  ProviderFacts f_;
};

const bj::value* at_pointer(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

}  // namespace

std::string AudioProviderAdapter::status_label(bool configured) const {
  return fmt::format("{} {}", display_name(), configured ? "已配置" : "未配置");
}

Error AudioProviderAdapter::not_implemented(const AudioActionRequest& action) const {
  return Error(fmt::format("{} 暂未实现 {} capability", display_name(), action.capability_id));
}

Result<bj::value> AudioProviderAdapter::transcribe(const bj::value&, const AudioActionRequest& a,
                                                   const bj::value&) const {
  return std::unexpected(not_implemented(a));
}
Result<bj::value> AudioProviderAdapter::synthesize(const bj::value&, const AudioActionRequest& a,
                                                   const bj::value&) const {
  return std::unexpected(not_implemented(a));
}
Result<bj::value> AudioProviderAdapter::run_generation(const bj::value&,
                                                       const AudioActionRequest& a,
                                                       const bj::value&) const {
  return fail("{} 不支持 {}", display_name(), a.capability_id);
}
Result<bj::value> AudioProviderAdapter::list_voices(const bj::value&, const AudioActionRequest& a,
                                                    const bj::value&) const {
  return std::unexpected(not_implemented(a));
}
Result<bj::value> AudioProviderAdapter::get_voice(const bj::value&, const AudioActionRequest& a,
                                                  const bj::value&) const {
  return std::unexpected(not_implemented(a));
}

const std::vector<const AudioProviderAdapter*>& audio_provider_adapters() {
  static const std::vector<const AudioProviderAdapter*> adapters = [] {
    constexpr std::uint64_t k25MiB = 26214400;
    const ProviderFacts facts[] = {
        {"local_audio_runtime", "Local Audio Runtime",
         "Local ASR/TTS runtime backed by managed sidecar models (SenseVoice Small + CosyVoice "
         "2).",
         "local-runtime", "sensevoice-small", "kokoro-82m-v1.1-zh", true, 1800, 104857600},
        {"velkora_audio", "Velkora Audio",
         "Nuvra managed cloud speech generation and transcription.", "managed-cloud",
         "meeting-notes", "narration", false, 1500, k25MiB},
        {"openai_audio", "OpenAI Audio",
         "Whisper / GPT-4o transcribe + GPT-4o-mini-tts via OpenAI Audio API.", "api-key",
         "gpt-4o-transcribe", "gpt-4o-mini-tts", true, 1500, k25MiB},
        {"elevenlabs", "ElevenLabs", "Realistic multilingual TTS with instant voice cloning.",
         "api-key", "scribe_v2", "eleven_multilingual_v2", true, std::nullopt, std::nullopt},
        {"deepgram", "Deepgram", "Low-latency ASR (Nova-3) and Aura TTS via Deepgram API.",
         "api-key", "nova-3", "aura-asteria-en", true, std::nullopt, std::nullopt},
        {"azure_speech", "Azure Speech", "Azure Cognitive Services Speech: 400+ neural TTS voices.",
         "api-key", std::nullopt, "zh-CN-XiaoxiaoNeural", false, std::nullopt, std::nullopt},
        {"alibaba_speech", "Alibaba Speech", "阿里云智能语音 (NLS): 中文优先 TTS + 多方言。",
         "api-key", std::nullopt, "cosyvoice-v1", false, std::nullopt, std::nullopt},
    };
    std::vector<const AudioProviderAdapter*> out;
    for (const ProviderFacts& f : facts) {
      if (f.id == "openai_audio") {
        out.push_back(&openai_audio_adapter());
      } else if (f.id == "azure_speech") {
        out.push_back(&azure_speech_adapter());
      } else if (f.id == "deepgram") {
        out.push_back(&deepgram_adapter());
      } else if (f.id == "velkora_audio") {
        out.push_back(&velkora_audio_adapter());
      } else if (f.id == "local_audio_runtime") {
        out.push_back(&local_runtime_adapter());
      } else {
        out.push_back(new FramedProvider(f));
      }
    }
    return out;
  }();
  return adapters;
}

const AudioProviderAdapter* find_audio_provider_adapter(std::string_view provider_id) {
  for (const AudioProviderAdapter* adapter : audio_provider_adapters()) {
    if (adapter->provider_id() == provider_id) return adapter;
  }
  return nullptr;
}

const bj::object* audio_provider_settings(const bj::value& config, std::string_view provider_id,
                                          bool with_model_providers) {
  const std::string id(provider_id);
  std::vector<std::string> pointers{"/appConnections/" + id};
  if (with_model_providers) pointers.push_back("/models/providers/" + id);
  for (std::string_view prefix :
       {"/connectors/", "/connections/", "/integrations/", "/apps/", "/"}) {
    pointers.push_back(std::string(prefix) + id);
  }
  for (const std::string& pointer : pointers) {
    if (const bj::value* v = at_pointer(config, pointer); v && v->is_object()) {
      return &v->as_object();
    }
  }
  return nullptr;
}

std::optional<std::string> first_string_of_keys(const bj::value& value,
                                                std::initializer_list<std::string_view> keys) {
  const bj::object* o = value.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* v = o->if_contains(key);
    if (v && v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
  }
  return std::nullopt;
}

std::optional<std::string> audio_provider_credential(const bj::object& settings) {
  return first_string_of_keys(bj::value(settings),
                              {"apiKey", "api_key", "token", "accessToken", "secret"});
}

bj::value voice_list_answer(const AudioActionRequest& action, bj::array voices) {
  const std::size_t count = voices.size();
  return bj::object{{"connectionId", action.connection_id},
                    {"connectorId", action.connector_id},
                    {"voiceCount", count},
                    {"voices", std::move(voices)}};
}

std::string audio_http_status_error(long status, std::string_view url) {
  return fmt::format("HTTP status {} for url ({})", status, url);
}

audio_runtime::AudioRuntimeStatus local_runtime_status() {
  return audio_runtime::audio_runtime_status(audio_runtime::local_audio_runtime());
}

audio_runtime::AudioRuntimeStage local_runtime_state() { return local_runtime_status().stage; }

}  // namespace nuvra::domain::connectors::adapters::audio
