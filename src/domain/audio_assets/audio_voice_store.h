// The voice rows of app.db: one per connection and provider voice id, so that workflows, roles
// and the voice picker refer to a voice by the row's id; list with filters, insert-or-update,
// set the preview asset, read one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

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
  std::optional<std::string> status;
  std::optional<std::uint32_t> limit;
  std::optional<bool> supports_synthesis;
  std::optional<bool> supports_clone_source;
};

// "voice_" + connector id + "_" + the provider voice id with "/", blanks, "." and ":" as "_".
std::string audio_voice_id(std::string_view connector_id, std::string_view provider_voice_id);

// The stored voice as the actions answer it (camel-case keys, metadata as a JSON object).
boost::json::value audio_voice_to_json(const AudioVoiceRecord& record);

Result<std::vector<AudioVoiceRecord>> list_audio_voices(const AudioVoiceListQuery& query);
Result<AudioVoiceRecord> upsert_audio_voice(const AudioVoiceUpsert& input);
Result<AudioVoiceRecord> set_audio_voice_preview(std::string_view id,
                                                 std::string_view preview_asset_ref);
Result<std::optional<AudioVoiceRecord>> get_audio_voice(std::string_view id);

}  // namespace nuvra::domain::audio_assets
