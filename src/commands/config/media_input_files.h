// Checks of local image and video files before they are handed to a model or media provider:
// a sane path to an existing regular file of bounded size whose extension and first bytes
// agree. Each answers the canonical path or a short message for the user.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::config {

Result<std::string> check_image_input_file(std::string_view path);
Result<std::string> check_video_input_file(std::string_view path);

}  // namespace nuvra::commands::config
