// The provider frame's defaults, the registry and the settings lookups.
#include "domain/connectors/adapters/audio/audio_provider_adapter.h"

#include <fmt/core.h>
#include <boost/json/object.hpp>

#include "domain/connectors/adapters/audio/alibaba_speech.h"
#include "domain/connectors/adapters/audio/azure_speech.h"
#include "domain/connectors/adapters/audio/deepgram.h"
#include "domain/connectors/adapters/audio/elevenlabs.h"
#include "domain/connectors/adapters/audio/local_runtime.h"
#include "domain/connectors/adapters/audio/openai_audio.h"
#include "domain/connectors/adapters/audio/velkora_audio.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;

// Supplies what a speech provider inherits when it overrides nothing, the list that provider ids
// are looked up in, and the helpers that pull settings, credentials and model names out of JSON.
// An id leads through the list to an adapter, and an operation the adapter does not replace comes
// back as an error result naming the provider and the capability. Settings lookups hand out
// pointers into the caller's config, so that config must outlive them, while the string helpers
// return copies. The only state kept here is the adapter list, built on first use.
const bj::value* at_pointer(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

}  // namespace

std::string AudioProviderAdapter::status_label(bool configured) const {
  return fmt::format("{} {}", display_name(), configured ? "已配置" : "未配置");
}

std::optional<std::string> AudioProviderAdapter::synthesize_model_for(
    const boost::json::value& input) const {
  // Blank or non-string entries are passed over: {"modelId":" ","model":"m1"} gives "m1". An input
  // that is not an object gives the default.
  if (auto model = first_string_of_keys(input, {"modelId", "model", "synthesizeModelId"})) {
    return model;
  }
  return default_synthesize_model_id();
}

std::optional<std::string> AudioProviderAdapter::transcribe_model_for(
    const boost::json::value& input) const {
  if (auto model = first_string_of_keys(input, {"modelId", "model", "transcribeModelId"})) {
    return model;
  }
  return default_transcribe_model_id();
}

Error AudioProviderAdapter::not_implemented(const AudioActionRequest& action) const {
  return Error(fmt::format("{} 暂未实现 {} capability", display_name(), action.capability_id));
}

Result<bj::value> AudioProviderAdapter::transcribe(const bj::value&, const AudioActionRequest& a,
                                                   const bj::value&) const {
  // The refusal reads neither config nor input, so a provider without this operation answers the
  // same whether or not it is configured.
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

// Initialisation of a function-local static runs once even when threads race to the first call.
// The order written here is the order callers walk.
const std::vector<const AudioProviderAdapter*>& audio_provider_adapters() {
  // Never destroyed: background work (the capability projection's warm-up) may still walk the
  // registry while the process runs its exit handlers.
  static const auto& adapters = *new std::vector<const AudioProviderAdapter*>{
      &local_runtime_adapter(), &velkora_audio_adapter(), &openai_audio_adapter(),
      &elevenlabs_adapter(),    &deepgram_adapter(),      &azure_speech_adapter(),
      &alibaba_speech_adapter()};
  return adapters;
}

// Null means the id is unknown, so callers must test the result before using it.
const AudioProviderAdapter* find_audio_provider_adapter(std::string_view provider_id) {
  for (const AudioProviderAdapter* adapter : audio_provider_adapters()) {
    if (adapter->provider_id() == provider_id) return adapter;
  }
  return nullptr;
}

// The places are not merged. The first object found wins even if it is empty, and a key missing
// there is not looked for further down. Null means that no place holds an object.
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
    // A string or null at a path does not end the search: with text under "/appConnections/x" and
    // an object under "/connectors/x", the second is returned.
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
  // The order of keys decides, not the order of members in the object, so callers list the
  // preferred spelling first.
  for (std::string_view key : keys) {
    const bj::value* v = o->if_contains(key);
    if (v && v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
  }
  return std::nullopt;
}

std::optional<std::string> audio_provider_credential(const bj::object& settings) {
  // The settings are copied into a temporary value because the helper takes a value. The result is
  // a string of its own and does not point into that temporary.
  return first_string_of_keys(bj::value(settings),
                              {"apiKey", "api_key", "token", "accessToken", "secret"});
}

bj::value voice_list_answer(const AudioActionRequest& action, bj::array voices) {
  // Read before the array is moved into the answer, since a moved-from array no longer tells its
  // length.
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

// Each call takes a fresh copy of the whole status, so a stage read here and a status read
// separately may belong to different moments.
audio_runtime::AudioRuntimeStage local_runtime_state() { return local_runtime_status().stage; }

}  // namespace nuvra::domain::connectors::adapters::audio
