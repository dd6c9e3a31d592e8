// The clip face command: "sourcePath", "sourceWidth", "sourceHeight" and "ranges".
#include "commands/video_editor/clip_faces/clip_faces_commands.h"

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands/video_editor/clip_faces/clip_faces.h"
#include "invoke/handler_frame.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor::clip_faces {

using invoke::json_arg;

// Connects the face sampling to the command table as a blocking command, since the work waits for
// ffmpeg once per usable range. The argument readers have to stay in the order of the lambda's
// parameters; width and height share a type, so swapping those two would still compile. The family
// below carries this function to the code that fills the table.
Status register_clip_face_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "video_editor_sample_clip_faces", "video_editor_sample_clip_faces",
      [](std::string source, std::uint32_t width, std::uint32_t height,
         std::vector<VideoEditorClipFaceRange> ranges) {
        return sample_clip_faces(source, width, height, ranges);
      },
      json_arg<std::string>("sourcePath"), json_arg<std::uint32_t>("sourceWidth"),
      json_arg<std::uint32_t>("sourceHeight"),
      json_arg<std::vector<VideoEditorClipFaceRange>>("ranges"));
}

invoke::CommandFamily clip_face_command_family() {
  return invoke::CommandFamily{.name = "video_clip_faces",
                               .register_commands = register_clip_face_commands};
}

}  // namespace nuvra::commands::video_editor::clip_faces
