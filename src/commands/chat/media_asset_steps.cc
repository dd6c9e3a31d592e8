#include "commands/chat/media_asset_steps.h"

#include <boost/json.hpp>

#include "domain/audio_assets/audio_asset_store.h"
#include "domain/company/company_service.h"
#include "domain/company/default_workspace.h"
#include "domain/company/project_workspace.h"
#include "domain/connectors/adapters/audio/audio_concat.h"
#include "domain/image_materials/character_anchors.h"
#include "invoke/handler_frame.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace aa = domain::audio_assets;
namespace im = domain::image_materials;

class AppMediaAssetStores final : public MediaAssetStores {
 public:
  Result<std::optional<aa::AudioAssetRecord>> load_audio_asset(std::string_view id) const override {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    return aa::load_audio_asset(c, id);
  }
  Result<std::string> read_audio_word_alignment(const aa::AudioAssetRecord& asset,
                                                std::string_view project_id,
                                                std::string_view expected_sha256,
                                                const fs::path& folder) const override {
    return aa::read_word_alignment_text(asset, project_id, expected_sha256, folder);
  }
  Result<bj::value> confirm_character_anchor_set(
      storage::Connection& db, std::string_view project_id, const fs::path& workspace_root,
      const ConfirmCharacterAnchorsInput& input) const override {
    NUVRA_TRY_LET(auto receipt,
                  im::confirm_character_anchors(db, project_id, workspace_root, input));
    return to_json_value(receipt);
  }
};

}  // namespace

const MediaAssetStores& media_asset_stores() {
  static auto& standin = *new AppMediaAssetStores();
  return platform::current_or<MediaAssetStores>(standin);
}

Result<std::string> read_word_alignment_step(const WordAlignmentRequest& request) {
  const MediaAssetStores& stores = media_asset_stores();
  NUVRA_TRY_LET(auto asset, stores.load_audio_asset(request.asset_id));
  if (!asset) return fail("audio_alignment_asset_missing");
  NUVRA_TRY_LET(auto project, domain::company::get_active_project(request.project_id));
  fs::path folder;
  if (project.workspace_root && !is_blank(*project.workspace_root)) {
    folder = std::string(trim(*project.workspace_root));
  } else if (project.workspace_mode == "managed") {
    folder = domain::company::default_project_workspace_dir(project.name);
  } else {
    return fail("audio_alignment_project_root_missing");
  }
  return stores.read_audio_word_alignment(*asset, request.project_id, request.expected_sha256,
                                          folder);
}

Result<bj::value> confirm_character_anchors_step(const ConfirmCharacterAnchorsInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("character_anchors.confirm"));
  NUVRA_TRY_LET(auto entry, domain::company::resolve_project_workspace_root(
                                std::string_view(input.project_id)));
  NUVRA_TRY_LET(auto project, domain::company::get_active_project(entry.project_id));
  if (project.archived_at) return fail("Project is archived");
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return media_asset_stores().confirm_character_anchor_set(c, entry.project_id,
                                                           entry.workspace_root, input);
}

Status register_media_asset_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "audio_asset_read_word_alignment", "audio_asset_read_word_alignment",
      [](std::string project_id, std::string asset_id, std::string expected_sha256) {
        return read_word_alignment_step({.project_id = std::move(project_id),
                                         .asset_id = std::move(asset_id),
                                         .expected_sha256 = std::move(expected_sha256)});
      },
      invoke::json_arg<std::string>("projectId"), invoke::json_arg<std::string>("assetId"),
      invoke::json_arg<std::string>("expectedSha256")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "audio_asset_list", "audio_asset_list",
      [](std::optional<domain::audio_assets::AudioAssetListQuery> query) -> Result<OrderedJson> {
        NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
        NUVRA_TRY_LET(auto assets, domain::audio_assets::audio_asset_list_with_defaults(
                                       db, query, []() -> Result<std::string> {
                                         auto project = domain::company::resolve_request_project_id(
                                             std::nullopt);
                                         if (!project) {
                                           return fail(project.error().with_prefix(
                                               "audio asset 缺少 project_id 且默认项目不可用: "));
                                         }
                                         return std::move(*project);
                                       }));
        bj::array out;
        for (const auto& asset : assets)
          out.push_back(domain::audio_assets::audio_asset_to_json(asset));
        // Each record keeps its keys' declared order; a plain value would be written sorted.
        return OrderedJson(bj::value(std::move(out)));
      },
      invoke::json_arg<std::optional<domain::audio_assets::AudioAssetListQuery>>("query")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "audio_concat", "audio_concat",
      [](domain::connectors::adapters::audio::AudioConcatInput input) {
        return domain::connectors::adapters::audio::concat_audio_assets(input);
      },
      invoke::json_arg<domain::connectors::adapters::audio::AudioConcatInput>("input")));
  return invoke::add_blocking_command(
      table, "confirm_character_anchors", "confirm_character_anchors",
      [](const ConfirmCharacterAnchorsInput& input) {
        return confirm_character_anchors_step(input);
      },
      invoke::json_arg<ConfirmCharacterAnchorsInput>("input"));
}

}  // namespace nuvra::commands::chat
