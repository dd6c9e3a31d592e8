// The command that reads a stored source intelligence index back with its segments.
#include "commands/video_editor/cache/source_intelligence_commands.h"

#include <string>

#include "commands/video_editor/cache/source_intelligence_store.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::video_editor::cache {

Status register_source_intelligence_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "video_editor_read_source_intelligence_index",
      "video_editor_read_source_intelligence_index",
      [](std::string manifest_path) {
        return read_governed_source_intelligence_index(manifest_path);
      },
      invoke::json_arg<std::string>("manifestPath"));
}

invoke::CommandFamily source_intelligence_command_family() {
  return invoke::CommandFamily{.name = "video_source_intelligence",
                               .register_commands = register_source_intelligence_commands};
}

}  // namespace nuvra::commands::video_editor::cache
