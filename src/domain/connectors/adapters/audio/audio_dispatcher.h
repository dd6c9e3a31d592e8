// The one entry of actions on audio connections: the provider is found by the connector id,
// the request is checked and prepared (stored voices resolved, the guard's refusals before any
// provider call), the provider runs, and the result gets its diagnostics, work labels and
// completion signal. Voice listing and lookup of the local runtime go to its sidecar here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "audio_runtime/sidecar_api.h"
#include "domain/audio_assets/audio_voice_store.h"
#include "domain/connectors/adapters/audio/audio_provider_adapter.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::adapters::audio {

struct AudioDispatchResult {
  std::string summary;  // "{capability} completed via {providerId}"
  boost::json::value output;
  boost::json::value metadata;
};

Result<AudioDispatchResult> dispatch_audio_capability(
    const AudioActionRequest& action, const boost::json::value& config, boost::json::value input,
    const std::optional<std::string>& invocation_id);

// Nothing while the local runtime runs (or runs degraded), else "Local Audio Runtime 当前状态为
// {state}，请先启动 sidecar".
Status require_local_runtime_running();
// GET /voices of the running sidecar.
Result<std::vector<audio_runtime::SidecarVoice>> fetch_local_runtime_voices();
Result<audio_assets::AudioVoiceRecord> register_sidecar_voice(
    const AudioActionRequest& action, const audio_runtime::SidecarVoice& voice);
// The input with a stored voice's ids put in; unchanged when it names none that is stored.
Result<boost::json::value> resolve_stored_voice_for_synthesize(const boost::json::value& input,
                                                               std::string_view connection_id);

}  // namespace nuvra::domain::connectors::adapters::audio
