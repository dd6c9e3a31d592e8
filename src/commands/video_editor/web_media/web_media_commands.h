// `video_editor_fetch_web_media`: one picture, sound or video from a web address into a video
// project's "Artifacts/web", answered as a media item.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/video_editor/web_media/web_media_download.h"
#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::web_media {

using domain::video_editor::web_media::check_public_web_media_host;
using domain::video_editor::web_media::check_web_media_url;
using domain::video_editor::web_media::fetch_web_media_to_artifacts;
using domain::video_editor::web_media::FetchedWebMedia;

boost::json::value build_web_media_item(const FetchedWebMedia& media, std::string_view url);

// A video project checked before files are added to it: the product project's workspace root
// and the document's folder, once the current revision is the one the caller saw.
struct CheckedVideoProject {
  std::filesystem::path workspace_root;
  std::filesystem::path project_folder;
};
Result<CheckedVideoProject> check_video_project_revision(std::string_view project_id,
                                                         std::string_view video_project_id,
                                                         std::string_view expected_revision_id,
                                                         std::string_view expected_content_hash);
// The same checks for a change that names no revision.
Result<CheckedVideoProject> open_video_project(std::string_view project_id,
                                               std::string_view video_project_id);

// The canonical video project folder: directly under the workspace's "Video".
Result<std::filesystem::path> resolve_video_music_asset_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& folder);

// The files of the project's web media items that still match their entries: named by their
// digest and type under "Artifacts/web", no link on the way, content as hashed. In item order.
std::vector<std::filesystem::path> collect_web_media_paths(const std::filesystem::path& project_folder,
                                                           const boost::json::array& assets);
// The canonical file a media item's "uri" names, when the item is a picture, sound or video
// and the file lies inside the product project's workspace: an absolute path to a regular
// file, links resolved before the check. Files under a video project's "Artifacts" are left
// to the admissions that check their digests.
std::optional<std::filesystem::path> resolve_project_media_file(
    const std::filesystem::path& workspace_root, std::string_view uri, std::string_view kind);
// Grants the file of one item with a text "uri" and "kind" when it resolves; anything else is
// left alone. Only a refused grant fails ("video_project_media_preview_scope_failed").
Status allow_project_media_file(const std::filesystem::path& workspace_root,
                                const boost::json::value& item);

// Grants those files to the web view's preview; a refused file is logged and the walk goes on.
// Never fails.
void allow_project_web_media_previews(const std::filesystem::path& workspace_root,
                                      const std::filesystem::path& project_folder,
                                      const boost::json::array& assets);

Status register_web_media_commands(invoke::CommandTable& table);
invoke::CommandFamily web_media_command_family();

}  // namespace nuvra::commands::video_editor::web_media
