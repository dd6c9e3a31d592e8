// `video_editor_fetch_web_media`: one picture, sound or video from a web address into a video
// project's "Artifacts/web", answered as a media item.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "commands/video_editor/web_media/web_media_download.h"
#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::web_media {

boost::json::value build_web_media_item(const FetchedWebMedia& media, std::string_view url);

// The canonical video project folder: directly under the workspace's "Video".
Result<std::filesystem::path> resolve_video_music_asset_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& folder);

Status register_web_media_commands(invoke::CommandTable& table);
invoke::CommandFamily web_media_command_family();

}  // namespace nuvra::commands::video_editor::web_media
