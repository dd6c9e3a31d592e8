// The voice rows of app.db: one per connection and provider voice id, so that workflows, roles
// and the voice picker refer to a voice by the row's id; list with filters, insert-or-update,
// set the preview asset, read one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::storage {
class Statement;
}

namespace nuvra::domain::audio_assets {

struct AudioVoiceRecord {
  std::string id;
  std::int64_t schema_version = 1;
  std::string connector_id;
  std::string connection_id;
  std::string provider_voice_id;
  std::string display_name;
  std::string status;
  std::optional<std::string> language;
  std::optional<std::string> gender_hint;
  std::string provider_kind;
  bool supports_synthesis = true;
  bool supports_clone_source = false;
  bool supports_emotion_style = false;
  std::optional<std::string> preview_asset_ref;
  boost::json::value metadata;
  std::string created_at;
  std::string updated_at;
};
NUVRA_RECORD(AudioVoiceRecord, "AudioVoiceRecord", field("schemaVersion", &T::schema_version),
             field("id", &T::id), field("connectorId", &T::connector_id),
             field("connectionId", &T::connection_id),
             field("providerVoiceId", &T::provider_voice_id),
             field("displayName", &T::display_name), field("status", &T::status),
             field("language", &T::language), field("genderHint", &T::gender_hint),
             field("providerKind", &T::provider_kind),
             field("supportsSynthesis", &T::supports_synthesis),
             field("supportsCloneSource", &T::supports_clone_source),
             field("supportsEmotionStyle", &T::supports_emotion_style),
             field("previewAssetRef", &T::preview_asset_ref), field("metadataJson", &T::metadata),
             field("createdAt", &T::created_at), field("updatedAt", &T::updated_at))

struct AudioVoiceUpsert {
  std::string connector_id;
  std::string connection_id;
  std::string provider_voice_id;
  std::string display_name;
  std::string status = "ready";
  std::string provider_kind;
  std::optional<std::string> id;
  std::optional<std::string> language;
  std::optional<std::string> gender_hint;
  std::optional<std::string> preview_asset_ref;
  std::optional<boost::json::value> metadata;
  bool supports_synthesis = true;
  bool supports_clone_source = false;
  bool supports_emotion_style = false;
};
AudioVoiceUpsert ready_voice_upsert(std::string connector_id, std::string connection_id,
                                    std::string provider_voice_id, std::string display_name,
                                    std::string provider_kind);

struct AudioVoiceListQuery {
  std::optional<std::string> connector_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> language;
  std::optional<std::string> provider_kind;
  std::optional<std::uint32_t> limit;
  std::optional<bool> supports_synthesis;
  std::optional<bool> supports_clone_source;
};

// The id of a voice row that has neither an existing row nor an id of its own: "voice_" +
// connector id + "_" + the provider voice id with "/", blanks, "." and ":" as "_".
std::string audio_voice_fallback_id(std::string_view connector_id,
                                    std::string_view provider_voice_id);

// The stored voice as the actions answer it: the record's seventeen keys in its order.
boost::json::value audio_voice_to_json(const AudioVoiceRecord& record);

// A row of the voice SELECT (the seventeen columns in the record's order): a column of the wrong
// type fails with its database error; metadata that does not parse reads as an empty object.
Result<AudioVoiceRecord> map_audio_voice_row(const storage::Statement& row);

// The listing as it is run: WHERE 1=1, then each given filter in a fixed order, then the order
// and the limit (200 when none, kept within 1 to 1000). Parameters bind in order.
struct AudioVoiceListStatement {
  std::string sql;
  std::vector<std::variant<std::string, std::int64_t>> parameters;
};
AudioVoiceListStatement audio_voice_list_statement(const AudioVoiceListQuery& query);

Result<std::vector<AudioVoiceRecord>> list_audio_voices(const AudioVoiceListQuery& query);
Result<AudioVoiceRecord> upsert_audio_voice(const AudioVoiceUpsert& input);
Result<AudioVoiceRecord> set_audio_voice_preview(std::string_view id,
                                                 std::string_view preview_asset_ref);
Result<std::optional<AudioVoiceRecord>> get_audio_voice(std::string_view id);

}  // namespace nuvra::domain::audio_assets
