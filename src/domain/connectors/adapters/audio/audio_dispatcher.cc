// The audio capability dispatcher.
#include "domain/connectors/adapters/audio/audio_dispatcher.h"

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "audio_runtime/http.h"
#include "domain/connectors/adapters/audio/completion.h"
#include "domain/connectors/adapters/audio/sidecar_requests.h"
#include "domain/connectors/adapters/audio/voice_preview.h"
#include "domain/connectors/adapters/audio/work_labels.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
using audio_runtime::AudioRuntimeStage;

// Takes one action on an audio connection from raw input to finished result. The input is
// rewritten on the way, first by stored voice lookup and then by a guard, and the rewritten form
// is what the provider, the voice preview and the work labels read. Adapters with a local model
// catalog skip their own voice calls: the helpers here answer from the voice store and the sidecar
// instead. A sidecar listing also upserts its voices into the store, so that a later lookup or
// synthesis can name them by stored id. An error at a step ends the action there and goes back to
// the caller unchanged.
bool is_generation(std::string_view capability) {
  return capability == "audio.music" || capability == "audio.sound_effects" ||
         capability == "audio.voice_change" || capability == "audio.dubbing";
}

// Runs one provider operation on a thread of its own and waits for it.
Result<bj::value> run_blocking(std::function<Result<bj::value>()> work) {
  // The lambdas given to this function capture the dispatcher's locals by reference, which holds
  // only because the call does not return before the work has ended.
  return run_on_thread_of_its_own<bj::value>(std::move(work),
                                             "audio provider worker failed: ", true);
}

// The stage is checked before the fetch, so a stopped runtime is reported by its stage and not as
// a missing port. The first voice that fails to register ends the listing with its error, after
// the upserts of the voices before it.
Result<bj::value> list_local_voices(const AudioActionRequest& action) {
  NUVRA_TRY(require_local_runtime_running());
  NUVRA_TRY_LET(std::vector<audio_runtime::SidecarVoice> voices, fetch_local_runtime_voices());
  bj::array stored;
  for (const audio_runtime::SidecarVoice& voice : voices) {
    NUVRA_TRY_LET(audio_assets::AudioVoiceRecord record, register_sidecar_voice(action, voice));
    stored.push_back(audio_assets::audio_voice_to_json(record));
  }
  return voice_list_answer(action, std::move(stored));
}

// The store is asked first, so a known voice is answered even while the runtime is stopped. Only a
// miss needs the running sidecar, whose voices are then registered one by one until one matches.
Result<bj::value> get_local_voice(const AudioActionRequest& action, const bj::value& input) {
  const std::optional<std::string> reference =
      first_string_of_keys(input, {"voiceRef", "voiceId", "providerVoiceId"});
  if (!reference) return fail("audio.get_voice 需要 voiceRef / voiceId / providerVoiceId");
  NUVRA_TRY_LET(std::optional<audio_assets::AudioVoiceRecord> stored,
                audio_assets::get_audio_voice(*reference));
  if (stored) return audio_assets::audio_voice_to_json(*stored);
  NUVRA_TRY(require_local_runtime_running());
  NUVRA_TRY_LET(std::vector<audio_runtime::SidecarVoice> voices, fetch_local_runtime_voices());
  for (const audio_runtime::SidecarVoice& voice : voices) {
    NUVRA_TRY_LET(audio_assets::AudioVoiceRecord record, register_sidecar_voice(action, voice));
    // The record's provider_voice_id carries the sidecar's voice_id, so "kokoro-zh:zf_088" matches
    // here while the sidecar's own "zf_088" does not. Returning at the match leaves the voices
    // after it unregistered by this call.
    if (record.id == *reference || record.provider_voice_id == *reference) {
      return audio_assets::audio_voice_to_json(record);
    }
  }
  return fail("未找到本地 voice: {}", *reference);
}

}  // namespace

Status require_local_runtime_running() {
  const AudioRuntimeStage stage = local_runtime_state();
  if (stage == AudioRuntimeStage::kRunning || stage == AudioRuntimeStage::kDegraded) return ok();
  return fail("Local Audio Runtime 当前状态为 {}，请先启动 sidecar",
              audio_runtime::stage_label(stage));
}

Result<std::vector<audio_runtime::SidecarVoice>> fetch_local_runtime_voices() {
  const audio_runtime::AudioRuntimeStatus status = local_runtime_status();
  // The stage and the port are separate facts: a runtime marked as running may have no endpoint
  // yet, and passes the stage check only to stop here.
  if (!status.port) return fail("Local Audio Runtime 缺少 sidecar port");
  audio_runtime::HttpOptions options;
  options.timeout = std::chrono::seconds(30);
  auto answer =
      audio_runtime::http_request(fmt::format("http://127.0.0.1:{}/voices", *status.port), options);
  if (!answer) return fail("调用 sidecar voices 失败: {}", answer.error().text());
  if (answer->status < 200 || answer->status > 299) {
    return fail("sidecar voices 返回错误: {}", audio_runtime::status_with_reason(answer->status));
  }
  auto parsed = from_json_text<audio_runtime::SidecarVoicesResponse>(answer->body);
  if (!parsed) return fail("解析 sidecar voices 响应失败: {}", parsed.error().text());
  return std::move(parsed->voices);
}

Result<audio_assets::AudioVoiceRecord> register_sidecar_voice(
    const AudioActionRequest& action, const audio_runtime::SidecarVoice& voice) {
  audio_assets::AudioVoiceUpsert upsert =
      audio_assets::ready_voice_upsert(action.connector_id, action.connection_id, voice.voice_id,
                                       voice.display_name, "local-runtime");
  upsert.language = voice.language;
  upsert.gender_hint = voice.gender_hint;
  upsert.supports_clone_source = voice.supports_clone_source;
  upsert.supports_emotion_style = voice.supports_emotion_style;
  // Metadata that is not an object, such as null, becomes an empty object so that the two ids
  // below can be added. Keys the sidecar sent are kept, except that these two names are
  // overwritten.
  bj::object metadata = voice.metadata.is_object() ? voice.metadata.as_object() : bj::object();
  metadata["sidecarVoiceId"] = voice.voice_id;
  metadata["sidecarProviderVoiceId"] = voice.provider_voice_id;
  upsert.metadata = bj::value(std::move(metadata));
  return audio_assets::upsert_audio_voice(upsert);
}

Result<bj::value> resolve_stored_voice_for_synthesize(const bj::value& input,
                                                      std::string_view connection_id) {
  const std::optional<std::string> reference = first_string_of_keys(input, {"voiceRef", "voiceId"});
  if (!reference) return input;
  NUVRA_TRY_LET(std::optional<audio_assets::AudioVoiceRecord> stored,
                audio_assets::get_audio_voice(*reference));
  // A reference that is not stored may be the provider's own voice name, such as "nova", so it
  // passes on as it came.
  if (!stored) return input;
  // A stored voice belongs to one connection. The check stands before the ids are filled in, so
  // another connection's voice never reaches the guard or the provider.
  if (stored->connection_id != connection_id) {
    return fail("[audio_voice_not_dispatched] 声音 {} 不属于当前 audio connection {}", stored->id,
                connection_id);
  }
  bj::value out = input;
  if (!out.is_object()) out = bj::object();
  bj::object& o = out.as_object();
  // All three keys are overwritten so that they agree: for a stored voice "alloy", voiceRef
  // becomes the stored id and both other keys become "alloy", whatever the caller had put there.
  o["voiceRef"] = stored->id;
  o["voiceId"] = stored->provider_voice_id;
  o["providerVoiceId"] = stored->provider_voice_id;
  return out;
}

Result<AudioDispatchResult> dispatch_audio_capability(
    const AudioActionRequest& action, const bj::value& config, bj::value input,
    const std::optional<std::string>& invocation_id) {
  // Input of another kind is dropped for an empty object, because the invocation id has to be
  // stored under a key. That key is present even without an id, then as null.
  if (!input.is_object()) input = bj::object();
  input.as_object()["_nuvraActionInvocationId"] =
      invocation_id ? bj::value(*invocation_id) : bj::value(nullptr);
  // The lookup comes before the capability is looked at, so an unknown provider is reported first
  // when both are wrong.
  const AudioProviderAdapter* adapter = find_audio_provider_adapter(action.connector_id);
  if (adapter == nullptr) return fail("暂未注册 audio provider: {}", action.connector_id);
  const std::string& capability = action.capability_id;
  std::vector<bj::object> diagnostics;
  Result<bj::value> output = bj::value(nullptr);
  if (capability == "audio.transcribe") {
    NUVRA_TRY_LET(GuardOutcome guarded, guard_transcription_request(*adapter, input));
    diagnostics = std::move(guarded.diagnostics);
    input = std::move(guarded.input);
    output = run_blocking([&] { return adapter->transcribe(config, action, input); });
  } else if (capability == "audio.synthesize") {
    // Resolution runs before the guard, so the guard judges the ids that will really be sent.
    NUVRA_TRY_LET(bj::value resolved,
                  resolve_stored_voice_for_synthesize(input, action.connection_id));
    NUVRA_TRY_LET(GuardOutcome guarded, guard_synthesis_request(*adapter, resolved));
    diagnostics = std::move(guarded.diagnostics);
    input = std::move(guarded.input);
    output = run_blocking([&] { return adapter->synthesize(config, action, input); });
  } else if (capability == "audio.list_voices") {
    output = adapter->has_local_model_catalog()
                 ? list_local_voices(action)
                 : run_blocking([&] { return adapter->list_voices(config, action, input); });
  } else if (capability == "audio.get_voice") {
    output = adapter->has_local_model_catalog()
                 ? get_local_voice(action, input)
                 : run_blocking([&] { return adapter->get_voice(config, action, input); });
  } else if (is_generation(capability)) {
    output = run_blocking([&] { return adapter->run_generation(config, action, input); });
  } else {
    return fail("audio dispatcher 不支持 capability {}", capability);
  }
  // A provider's error leaves here, before preview, diagnostics or labels are added to a result
  // that does not exist.
  if (!output) return std::unexpected(std::move(output).error());
  bj::value result = std::move(*output);
  if (capability == "audio.synthesize") {
    NUVRA_TRY_ASSIGN(result, attach_voice_preview_asset(result, input, action.connection_id));
  }
  if (!diagnostics.empty()) {
    // An answer that is not an object is wrapped to make room for the diagnostics key: [1] becomes
    // {"value":[1]}. Without diagnostics it keeps its shape.
    if (!result.is_object()) result = bj::object{{"value", std::move(result)}};
    bj::object& o = result.as_object();
    bj::value* existing = o.if_contains("capabilityDiagnostics");
    // An array the provider already put there is extended. Anything else under the key is
    // replaced, and the pointer is fetched again because it was null or may no longer be valid
    // after the assignment.
    if (existing == nullptr || !existing->is_array()) {
      o["capabilityDiagnostics"] = bj::array();
      existing = o.if_contains("capabilityDiagnostics");
    }
    for (bj::object& d : diagnostics) existing->as_array().push_back(std::move(d));
  }
  bj::value signal = nullptr;
  if (capability == "audio.transcribe" || capability == "audio.synthesize") {
    // The labels go in first, since the completion evidence is taken from the labelled result. For
    // other capabilities the signal stays null.
    apply_audio_work_labels(capability, input, result);
    signal = audio_completion_evidence(result, capability);
  }
  AudioDispatchResult out;
  out.summary = fmt::format("{} completed via {}", capability, action.connector_id);
  out.output = std::move(result);
  out.metadata = bj::object{{"adapterId", "audio"},
                            {"providerId", action.connector_id},
                            {"connectionId", action.connection_id},
                            {"capability", capability},
                            {"nuvraCompletionSignal", std::move(signal)}};
  return out;
}

}  // namespace nuvra::domain::connectors::adapters::audio
