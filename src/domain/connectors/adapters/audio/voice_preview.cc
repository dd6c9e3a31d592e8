// The voice preview step of a synthesis.
#include "domain/connectors/adapters/audio/voice_preview.h"

#include <fmt/core.h>
#include <boost/json.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/audio_assets/audio_voice_store.h"
#include "domain/connectors/adapters/audio/audio_provider_adapter.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::domain::connectors::adapters::audio {
namespace {

namespace bj = boost::json;
using audio_assets::AudioAssetRecord;

// Turns a finished synthesis into the preview of a stored voice. Its asset is parsed and its voice
// resolved within the connection before anything is written, so a refusal there stores nothing. A
// second asset row is then inserted with the same file details, the voice is pointed at it, and
// only after that is the original audio row deleted. The returned output is a copy that names the
// new asset and the resolved voice.
Result<AudioAssetRecord> read_asset(const bj::value& v) {
  auto asset = audio_assets::audio_asset_from_json(v);
  if (!asset) return fail("解析 voice preview asset 失败: " + asset.error().text());
  return asset;
}

}  // namespace

Result<bj::value> attach_voice_preview_asset(const bj::value& output, const bj::value& input,
                                             std::string_view connection_id) {
  const bj::value* purpose = input.is_object() ? input.as_object().if_contains("purpose") : nullptr;
  if (!purpose || !purpose->is_string() || purpose->as_string() != "voice-preview") return output;
  const bj::value* asset_value =
      output.is_object() ? output.as_object().if_contains("asset") : nullptr;
  if (asset_value == nullptr) return fail("voice preview synthesize 未返回 asset");
  NUVRA_TRY_LET(AudioAssetRecord synthesized, read_asset(*asset_value));
  // The voice named by the output wins; the input is consulted only when the output names none.
  std::optional<std::string> reference =
      first_string_of_keys(output, {"voiceRef", "voiceId", "providerVoiceId"});
  if (!reference)
    reference = first_string_of_keys(input, {"voiceRef", "voiceId", "providerVoiceId"});
  if (!reference) return fail("voice preview synthesize 未返回 voiceId");
  NUVRA_TRY_LET(std::optional<audio_assets::AudioVoiceRecord> voice,
                audio_assets::get_audio_voice(*reference));
  // A stored voice of another connection stops here; otherwise its preview would be replaced
  // through a connection it does not belong to.
  if (voice && voice->connection_id != connection_id) {
    return fail("声音 {} 不属于当前 audio connection {}", voice->id, connection_id);
  }
  // The reference may be a provider's voice id. If the lookup above finds nothing for "coral", the
  // connection's voices are scanned and the first whose provider id is "coral" is taken.
  if (!voice) {
    audio_assets::AudioVoiceListQuery query;
    query.connection_id = std::string(connection_id);
    NUVRA_TRY_LET(std::vector<audio_assets::AudioVoiceRecord> voices,
                  audio_assets::list_audio_voices(query));
    for (audio_assets::AudioVoiceRecord& v : voices) {
      if (v.provider_voice_id == *reference) {
        voice = std::move(v);
        break;
      }
    }
    if (!voice) return fail("voice preview 未找到声音: {}", *reference);
  }
  // The model is optional: when neither side names one, any modelId already in the copied metadata
  // stays.
  std::optional<std::string> model = first_string_of_keys(output, {"modelId", "model"});
  if (!model) model = first_string_of_keys(input, {"modelId", "model", "synthesizeModelId"});
  const std::string sample =
      first_string_of_keys(input, {"sampleVersion"}).value_or("nuvra-voice-preview-v1");
  // Starting from the synthesis metadata keeps its other keys; those set below replace entries of
  // the same name.
  bj::object metadata = synthesized.metadata.as_object();
  metadata["connectionId"] = connection_id;
  metadata["voiceRef"] = voice->id;
  metadata["providerVoiceId"] = voice->provider_voice_id;
  metadata["purpose"] = "voice-preview";
  metadata["sampleVersion"] = sample;
  if (model) metadata["modelId"] = *model;
  audio_assets::AudioAssetInput preview_input;
  preview_input.kind = "voice-preview";
  preview_input.mime_type = synthesized.mime_type;
  preview_input.sha256 = synthesized.sha256;
  preview_input.storage_path = synthesized.storage_path;
  preview_input.bytes = synthesized.bytes;
  preview_input.duration_ms = synthesized.duration_ms;
  preview_input.storage_kind = synthesized.storage_kind;
  preview_input.project_id = synthesized.project_id;
  preview_input.metadata = bj::value(std::move(metadata));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(AudioAssetRecord preview, audio_assets::insert_audio_asset(db, preview_input));
  NUVRA_TRY(audio_assets::set_audio_voice_preview(voice->id, preview.id));
  // The id check keeps the preview from being deleted should the insert answer the source's own
  // row; a source of another kind is left in place.
  if (synthesized.kind == "audio" && synthesized.id != preview.id) {
    NUVRA_TRY(audio_assets::delete_audio_asset(db, synthesized.id));
  }
  bj::value out = output;
  // The output must be an object by now, since an asset was found in it.
  bj::object& o = out.as_object();
  o["asset"] = audio_assets::audio_asset_to_json(preview);
  o["previewAssetRef"] = preview.id;
  o["voiceRef"] = voice->id;
  o["providerVoiceId"] = voice->provider_voice_id;
  return out;
}

}  // namespace nuvra::domain::connectors::adapters::audio
