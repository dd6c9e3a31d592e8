/*
 * Loads a stored video project document and, before returning it, grants the files its assets
 * refer to. The asset list is walked first for workspace media and code component frame sets,
 * where a refused grant ends the read, and then handed to the sound, music and web media steps,
 * whose outcome does not affect the result. A frame set is granted only when the digest, the
 * folders and the uri all lead to the same place under the project. The document is moved into the
 * snapshot last, because the asset list is a reference into it.
 */
#include "commands/video_editor_drafts/project_document_read.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "commands/video_editor/audio_library/audio_library.h"
#include "commands/video_editor/code_component_commands.h"
#include "commands/video_editor/code_component_frames.h"
#include "commands/video_editor/web_media/web_media_commands.h"
#include "domain/company/project_notes.h"
#include "domain/video_editor/project_store/project_store.h"
#include "invoke/asset_scope_grants.h"
#include "utils/text.h"
#include "utils/paths.h"

namespace nuvra::commands::video_editor_drafts {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = domain::video_editor::project_store;

namespace {

// Gives null for a missing member, a wrong type on the way or a value that is not a string,
// without throwing. The pointer refers into the asset and is valid only as long as it is.
const bj::value* text_at(const bj::value& asset, std::string_view pointer) {
  boost::system::error_code ec;
  const bj::value* v = asset.find_pointer(pointer, ec);
  return v && v->is_string() ? v : nullptr;
}

// The 64 hex digits of a frames item's "renderDigest", or none when it is not one.
std::optional<std::string> frames_digest(const bj::value& asset) {
  const bj::value* source = text_at(asset, "/source");
  const bj::value* kind = text_at(asset, "/kind");
  const bj::value* schema = text_at(asset, "/metadata/schemaVersion");
  const bj::value* digest = text_at(asset, "/metadata/renderDigest");
  // Any missing or different field means that this is not a frames item, which is a normal outcome
  // for other assets and not an error.
  if (!source || source->get_string() != "project-file" || !kind || kind->get_string() != "image" ||
      !schema || schema->get_string() != video_editor::kCodeComponentFramesSchema || !digest) {
    return std::nullopt;
  }
  const std::string_view text = digest->get_string();
  // The size is 7 bytes of "sha256:" plus 64 hex digits. Checking it here fixes the length of the
  // text that later becomes a folder name.
  if (!text.starts_with("sha256:") || text.size() != 71) return std::nullopt;
  const std::string_view hex = text.substr(7);
  // Capital digits pass and keep their case, so the folder name used later is exactly what the
  // item says. The cast is needed because isxdigit is undefined for negative char values.
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return std::string(hex);
}

// A frames item whose paths do not hold is passed over; only a refused grant is an error.
Status allow_code_component_frames_item(const fs::path& workspace_root, const fs::path& folder,
                                        const bj::value& asset, const std::string& hex) {
  const auto refused = [] { return fail(std::string("video_component_preview_scope_failed")); };
  const auto root = canonical_path(workspace_root);
  if (!root) return {};
  // The project must sit exactly two levels down: "ws/Video/vp" gives the parts "Video" and "vp".
  // The test for "." and ".." keeps the second part a real folder name.
  const fs::path relative = folder.lexically_normal().lexically_relative(workspace_root.lexically_normal());
  std::vector<fs::path> parts(relative.begin(), relative.end());
  if (parts.size() != 2 || parts[0] != "Video" || parts[1].empty() || parts[1] == "." ||
      parts[1] == "..") {
    return {};
  }
  const auto project = canonical_path(folder);
  // The first check compares the paths as text; this one compares where they really lead. A
  // project folder that is a link to another place fails here.
  if (!project || *project != *root / parts[0] / parts[1]) return {};
  const fs::path digest_folder = *project / video_editor::kCodeComponentFrameSetsFolder / hex;
  // The resolved path must equal the one just built, so a digest folder that leads elsewhere is
  // passed over.
  if (canonical_path(digest_folder) != digest_folder) return {};
  const bj::value* uri = text_at(asset, "/uri");
  if (!uri) return {};
  const fs::path manifest = digest_folder / "manifest.json";
  std::error_code ec;
  // The uri may be spelled differently as long as it resolves to this manifest. An item naming
  // another file in the same folder is passed over.
  if (canonical_path(fs::path(std::string(uri->get_string()))) != manifest ||
      !fs::is_regular_file(manifest, ec)) {
    return {};
  }
  const fs::path frames = digest_folder / "frames";
  // The last check before the first grant: an item passed over for its paths has had nothing
  // granted by this function.
  if (canonical_path(frames) != frames || !fs::is_directory(frames, ec)) return {};
  // Grants are not taken back, so when a later frame is refused, the manifest and the earlier
  // frames stay granted.
  if (!invoke::grant_asset_file(manifest)) return refused();
  // Its direct contents only, never a subfolder.
  for (fs::directory_iterator it(frames, ec), end; !ec && it != end; it.increment(ec)) {
    // Links are skipped even when they point to a regular file, because is_regular_file follows
    // them and would accept one.
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    if (!invoke::grant_asset_file(it->path())) return refused();
  }
  return {};
}

}  // namespace

Status allow_project_media_previews(const fs::path& workspace_root, const fs::path& folder,
                                    const bj::array& assets) {
  for (const bj::value& asset : assets) {
    // This runs for every asset, frames items included; the frame set step below is in addition to
    // it.
    NUVRA_TRY(video_editor::web_media::allow_project_media_file(workspace_root, asset));
    if (auto hex = frames_digest(asset)) {
      NUVRA_TRY(allow_code_component_frames_item(workspace_root, folder, asset, *hex));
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
  // Points into current.document, so everything that uses it must come before the document is
  // moved into the snapshot.
  const bj::value* assets = current.document ? store::member(*current.document, "assets") : nullptr;
  if (assets && assets->is_array()) {
    // The root is demanded only when there is an asset list, so a document without one can be read
    // even if the project has no workspace.
    if (!workspace.workspace_root || is_blank(*workspace.workspace_root)) {
      return fail(std::string("video_project_workspace_root_missing"));
    }
    const fs::path root(*workspace.workspace_root);
    const fs::path folder = current.document_path.parent_path();
    const bj::array& list = assets->get_array();
    NUVRA_TRY(allow_project_media_previews(root, folder, list));
    // Unlike the call above, these three are not wrapped in NUVRA_TRY and cannot end the read.
    video_editor::audio_library::allow_sfx_preview(root, folder, list);
    video_editor::audio_library::allow_music_preview(root, folder, list);
    video_editor::web_media::allow_project_web_media_previews(root, folder, list);
  }
  VideoProjectDocumentSnapshot snapshot;
  snapshot.project_id = current.product_project_id;
  snapshot.video_project_id = current.video_project_id;
  snapshot.path = current.document_path.string();
  snapshot.exists = current.exists;
  // A missing document becomes JSON null. After the move, the asset list above must no longer be
  // used.
  snapshot.project_json = current.document ? OrderedJson(std::move(*current.document)) : OrderedJson(nullptr);
  snapshot.revision_id = std::move(current.revision.revision_id);
  snapshot.content_hash = std::move(current.revision.content_hash);
  return snapshot;
}

}  // namespace nuvra::commands::video_editor_drafts
