// The file checks are the shared media input checks; a file that passes is refused because
// this platform has no local pose or motion recognition.
#include "commands/design_boards/pose_inspection.h"

#include <string>

#include "commands/config/media_input_files.h"

namespace nuvra::commands::design_boards {

Result<PrevisPoseImageInspection> previs_pose_image_inspect(std::string_view path) {
  NUVRA_TRY(config::check_image_input_file(path));
  return fail(std::string("当前平台尚未提供本地人体姿态识别"));
}

Result<PrevisPoseVideoInspection> previs_pose_video_inspect(std::string_view path) {
  NUVRA_TRY(config::check_video_input_file(path));
  return fail(std::string("当前平台尚未提供本地视频动作识别"));
}

}  // namespace nuvra::commands::design_boards
