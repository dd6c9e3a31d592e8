#include "commands/video_editor_drafts/project_document_read.h"

#include <filesystem>
#include <vector>

#include <boost/json.hpp>

#include "commands/video_editor/audio_library/audio_library.h"
#include "commands/video_editor/code_component_commands.h"
#include "commands/video_editor/code_component_frames.h"
#include "commands/video_editor/web_media/web_media_commands.h"
#include "domain/company/project_notes.h"
#include "domain/video_editor/project_store/project_store.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor_drafts {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = domain::video_editor::project_store;

namespace {

bool is_code_component_frames(const bj::value& asset) {
  boost::system::error_code ec;
  const bj::value* schema = asset.find_pointer("/metadata/schemaVersion", ec);
  return schema && schema->is_string() &&
         schema->get_string() == video_editor::kCodeComponentFramesSchema;
}

}  // namespace

Status allow_project_media_previews(const fs::path& workspace_root, const fs::path& folder,
                                    const bj::array& assets) {
  for (const bj::value& asset : assets) {
    NUVRA_TRY(video_editor::web_media::allow_project_media_file(workspace_root, asset));
    // The frame set grant refuses any other asset outright.
    if (is_code_component_frames(asset)) {
      NUVRA_TRY(video_editor::allow_code_component_preview_scope(workspace_root, folder, {asset}));
    }
  }
  return {};
}

Result<VideoProjectDocumentSnapshot> read_video_project_document_with_previews(
    std::string_view project_id, std::string_view video_project_id) {
  NUVRA_TRY_LET(domain::company::Project project,
                domain::company::load_project_by_id_required(project_id));
  const store::ProjectWorkspace workspace{project.id, project.workspace_root};
  NUVRA_TRY_LET(store::CurrentVideoProject current,
                store::load_video_project_document(workspace, video_project_id));
  const bj::value* assets = current.document ? store::member(*current.document, "assets") : nullptr;
  if (assets && assets->is_array()) {
    if (!workspace.workspace_root || is_blank(*workspace.workspace_root)) {
      return fail(std::string("video_project_workspace_root_missing"));
    }
    const fs::path root(*workspace.workspace_root);
    const fs::path folder = current.document_path.parent_path();
    const bj::array& list = assets->get_array();
    NUVRA_TRY(allow_project_media_previews(root, folder, list));
    video_editor::audio_library::allow_sfx_preview(root, folder, list);
    video_editor::audio_library::allow_music_preview(root, folder, list);
    video_editor::web_media::allow_project_web_media_previews(root, folder, list);
  }
  VideoProjectDocumentSnapshot snapshot;
  snapshot.project_id = current.product_project_id;
  snapshot.video_project_id = current.video_project_id;
  snapshot.path = current.document_path.string();
  snapshot.exists = current.exists;
  snapshot.project_json = current.document ? OrderedJson(std::move(*current.document)) : OrderedJson(nullptr);
  snapshot.revision_id = std::move(current.revision.revision_id);
  snapshot.content_hash = std::move(current.revision.content_hash);
  return snapshot;
}

}  // namespace nuvra::commands::video_editor_drafts
