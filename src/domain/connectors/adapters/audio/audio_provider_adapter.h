// The one interface every speech provider is reached through, the registry of the seven
// providers, the answers a provider gives for what it does not carry, where a provider finds
// its settings and its key, and the local runtime's state as the providers read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "audio_runtime/state.h"
#include "domain/connectors/adapters/audio/audio_capability_guard.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

// What an audio action carries of its connection request.
struct AudioActionRequest {
  std::string capability_id;
  std::string connector_id;  // the provider id
  std::string connection_id;
  std::string scope_kind;
  std::string scope_id;
};

// The guard's view (AudioProvider) plus what the dispatcher and the catalog ask. Providers are
// stateless; the blocking operations (transcribe to get_voice) may run on any thread.
class AudioProviderAdapter : public AudioProvider {
 public:
  virtual std::string_view provider_id() const = 0;
  virtual std::string_view display_name() const = 0;
  virtual std::string_view description() const = 0;
  // has_local_model_catalog() answers for uses_local_runtime.
  virtual bool is_configured(const boost::json::value& config) const = 0;
  virtual std::string_view auth_kind() const = 0;
  virtual std::optional<std::string> default_transcribe_provider() const { return std::nullopt; }
  virtual std::vector<std::string> transcribe_providers() const { return {}; }
  virtual bool supports_segment_timestamps() const { return false; }
  virtual bool supports_subtitle_export() const { return false; }
  virtual bool supports_voice_clone() const { return false; }
  virtual bool supports_emotion_detection() const { return false; }
  virtual std::optional<std::uint64_t> max_input_duration_sec() const { return std::nullopt; }
  virtual std::optional<std::uint64_t> max_input_bytes() const { return std::nullopt; }
  virtual std::vector<std::string> output_formats() const { return {}; }
  virtual std::vector<std::string> tags() const { return {}; }
  virtual std::vector<std::string> setup_notes() const { return {}; }
  // "{display name} 已配置" / "{display name} 未配置".
  virtual std::string status_label(bool configured) const;
  // The model a request names ("modelId", "model", then "synthesizeModelId" or
  // "transcribeModelId"), else the provider's default; providers that read it otherwise override.
  std::optional<std::string> synthesize_model_for(const boost::json::value& input) const override;
  std::optional<std::string> transcribe_model_for(const boost::json::value& input) const override;

  // Without their provider's own exchange these refuse: "{display name} 暂未实现 {capability}
  // capability", generation "{display name} 不支持 {capability}".
  virtual Result<boost::json::value> transcribe(const boost::json::value& config,
                                                const AudioActionRequest& action,
                                                const boost::json::value& input) const;
  virtual Result<boost::json::value> synthesize(const boost::json::value& config,
                                                const AudioActionRequest& action,
                                                const boost::json::value& input) const;
  virtual Result<boost::json::value> run_generation(const boost::json::value& config,
                                                    const AudioActionRequest& action,
                                                    const boost::json::value& input) const;
  virtual Result<boost::json::value> list_voices(const boost::json::value& config,
                                                 const AudioActionRequest& action,
                                                 const boost::json::value& input) const;
  virtual Result<boost::json::value> get_voice(const boost::json::value& config,
                                               const AudioActionRequest& action,
                                               const boost::json::value& input) const;

 protected:
  Error not_implemented(const AudioActionRequest& action) const;
};

// The seven providers in catalog order: local_audio_runtime, velkora_audio, openai_audio,
// elevenlabs, deepgram, azure_speech, alibaba_speech. Held for the life of the process.
const std::vector<const AudioProviderAdapter*>& audio_provider_adapters();
// Exact comparison of ids.
const AudioProviderAdapter* find_audio_provider_adapter(std::string_view provider_id);

// The first JSON object of "/appConnections/{id}", ("/models/providers/{id}" when asked),
// "/connectors/{id}", "/connections/{id}", "/integrations/{id}", "/apps/{id}", "/{id}".
const boost::json::object* audio_provider_settings(const boost::json::value& config,
                                                   std::string_view provider_id,
                                                   bool with_model_providers);
// The first of the keys holding a string that is not blank, trimmed.
std::optional<std::string> first_string_of_keys(const boost::json::value& value,
                                                std::initializer_list<std::string_view> keys);
// "apiKey", "api_key", "token", "accessToken", "secret".
std::optional<std::string> audio_provider_credential(const boost::json::object& settings);

// A voice listing's answer: {"connectionId", "connectorId", "voiceCount", "voices"}.
boost::json::value voice_list_answer(const AudioActionRequest& action, boost::json::array voices);

// A refused HTTP exchange as the providers' texts name it: "HTTP status {status} for url ({url})".
std::string audio_http_status_error(long status, std::string_view url);

// The local runtime as the providers read it: one copy under the read lock.
audio_runtime::AudioRuntimeStatus local_runtime_status();
audio_runtime::AudioRuntimeStage local_runtime_state();

}  // namespace nuvra::domain::connectors::adapters::audio
