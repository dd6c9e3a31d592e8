#include "commands/chat/media_asset_steps.h"

#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/default_workspace.h"
#include "domain/company/project_workspace.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

class NoMediaAssetStores final : public MediaAssetStores {
 public:
  Result<std::optional<bj::value>> load_audio_asset(std::string_view) const override {
    return std::optional<bj::value>();
  }
  Result<bj::value> read_audio_word_alignment(const bj::value&, std::string_view, std::string_view,
                                              const fs::path&) const override {
    return fail("audio_alignment_file_missing");
  }
  Result<bj::value> confirm_character_anchor_set(storage::Connection&, std::string_view,
                                                 const fs::path&, const bj::value&) const override {
    return fail("character_anchor_store_unavailable: no image material store in this build");
  }
};

}  // namespace

const MediaAssetStores& media_asset_stores() {
  static auto& standin = *new NoMediaAssetStores();
  return platform::current_or<MediaAssetStores>(standin);
}

Result<bj::value> read_word_alignment_step(const WordAlignmentRequest& request) {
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
                                                           entry.workspace_root, input.input);
}

}  // namespace nuvra::commands::chat
