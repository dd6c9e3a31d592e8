// The pose inspections of a local picture or video: the file is checked (path, size, kind
// and leading bytes), and one that passes is refused because this platform has no local pose
// or motion recognition. They never succeed here.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::design_boards {

Status previs_pose_image_inspect(std::string_view path);
Status previs_pose_video_inspect(std::string_view path);

}  // namespace nuvra::commands::design_boards
