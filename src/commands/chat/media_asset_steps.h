// The blocking steps of two media commands: reading an audio asset's stored word alignment in
// its project's folder, and confirming an image material set's character anchors. The checks
// and their order are here; reading and confirming belong to the audio and image stores.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/image_materials/character_anchors.h"
#include "invoke/command_table.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

struct WordAlignmentRequest {
  std::string project_id;
  std::string asset_id;
  std::string expected_sha256;
};
NUVRA_RECORD(WordAlignmentRequest, "WordAlignmentRequest", field("projectId", &T::project_id),
             field("assetId", &T::asset_id), field("expectedSha256", &T::expected_sha256))

// The confirmation's record, read by the command's frame before its step runs.
using domain::image_materials::ConfirmCharacterAnchorsInput;

// What the steps need of the audio and image material stores. The default reads the audio
// assets of app.db and confirms anchors in the project's material sets.
class MediaAssetStores {
 public:
  virtual ~MediaAssetStores() = default;
  // None when there is no such asset.
  virtual Result<std::optional<domain::audio_assets::AudioAssetRecord>> load_audio_asset(
      std::string_view asset_id) const = 0;
  // The alignment document's text.
  virtual Result<std::string> read_audio_word_alignment(
      const domain::audio_assets::AudioAssetRecord& asset, std::string_view project_id,
      std::string_view expected_sha256, const std::filesystem::path& project_folder) const = 0;
  virtual Result<boost::json::value> confirm_character_anchor_set(
      storage::Connection& c, std::string_view project_id,
      const std::filesystem::path& workspace_root,
      const ConfirmCharacterAnchorsInput& input) const = 0;
};
const MediaAssetStores& media_asset_stores();

Result<std::string> read_word_alignment_step(const WordAlignmentRequest& request);
Result<boost::json::value> confirm_character_anchors_step(
    const ConfirmCharacterAnchorsInput& input);

// audio_asset_read_word_alignment and confirm_character_anchors.
Status register_media_asset_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
