// The audio capability guard: before a synthesis or transcription reaches its provider, the
// model the provider would use is looked up and the request is refused with one sentence that
// says what to change, or passed on with the options the model would silently ignore removed
// (each removal a diagnostic). Also the duration correction, the output formats of a model,
// a provider's model capability map and its summary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "audio_runtime/sidecar_api.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

// The capability records are the audio runtime's own (the sidecar reports them so).
using audio_runtime::AudioLanguages;
using audio_runtime::AudioModelCapabilities;
using audio_runtime::SpeedRange;
using audio_runtime::SynthesizeCapabilities;
using audio_runtime::TranscribeTimestampLevel;
using audio_runtime::TranscribeCapabilities;

// What the guard asks of a speech provider.
class AudioProvider {
 public:
  virtual ~AudioProvider() = default;
  virtual bool has_local_model_catalog() const { return false; }
  virtual std::optional<std::string> default_transcribe_model_id() const { return std::nullopt; }
  virtual std::vector<std::string> available_synthesize_model_ids() const { return {}; }
  virtual std::vector<std::string> available_transcribe_model_ids() const { return {}; }
  virtual std::optional<std::string> default_synthesize_model_id() const { return std::nullopt; }
  virtual std::optional<AudioModelCapabilities> model_capabilities(std::string_view) const {
    return std::nullopt;
  }
  virtual std::optional<std::string> synthesize_model_for(const boost::json::value&) const {
    return std::nullopt;
  }
  virtual std::optional<std::string> transcribe_model_for(const boost::json::value&) const {
    return std::nullopt;
  }
  // The Local Audio Runtime's catalog (empty while its state is being written).
  virtual std::vector<std::pair<AudioModelCapabilities, std::string>> local_runtime_model_catalog()
      const {
    return {};
  }
};

struct GuardOutcome {
  boost::json::value input;
  std::vector<boost::json::object> diagnostics;
};

const boost::json::value* find_request_option(const boost::json::value& input,
                                              std::initializer_list<std::string_view> aliases);
void remove_request_option(boost::json::value& input,
                           std::initializer_list<std::string_view> aliases);
std::optional<AudioModelCapabilities> model_capabilities_for(const AudioProvider& provider,
                                                             std::string_view model_id);
Result<GuardOutcome> guard_synthesis_request(const AudioProvider& provider,
                                             const boost::json::value& input);
Result<GuardOutcome> guard_transcription_request(const AudioProvider& provider,
                                                 const boost::json::value& input);
std::pair<std::uint64_t, std::optional<boost::json::object>> correct_reported_duration(
    std::uint64_t reported_ms, std::uint64_t measured_ms);
std::vector<std::string> output_formats_or_defaults(
    const std::optional<AudioModelCapabilities>& capabilities,
    const std::vector<std::string>& defaults);
std::map<std::string, AudioModelCapabilities> provider_model_capability_map(
    const AudioProvider& provider);
// Whether a synthesis output format or a transcription subtitle format of any model is exactly
// `format` (no case folding).
bool audio_format_offered(const std::map<std::string, AudioModelCapabilities>& models,
                          std::string_view format);
struct CapabilitySummary {
  std::vector<std::string> output_formats;
  bool supports_segment_timestamps = false;
  bool supports_subtitle_export = false;
};
std::optional<CapabilitySummary> summarize_model_capabilities(
    const std::map<std::string, AudioModelCapabilities>& map);
// The catalog's per-model summary of a provider: each model of its capability map, by id, as
// the capability record's JSON (empty when the provider names none).
boost::json::object summarize_audio_models(const AudioProvider& provider);

}  // namespace nuvra::domain::connectors::adapters::audio
