// The command that reads a stored source intelligence index back with its segments.
#include "commands/video_editor/cache/source_intelligence_commands.h"

#include <string>

#include <boost/json/value.hpp>

#include "commands/video_editor/cache/source_intelligence_store.h"
#include "invoke/handler_frame.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor::cache {

Status register_source_intelligence_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "video_editor_read_source_intelligence_index",
      "video_editor_read_source_intelligence_index",
      // Answered as a value, so its keys come out in ascending byte order like every value.
      [](std::string manifest_path) -> Result<boost::json::value> {
        NUVRA_TRY_LET(auto loaded, read_governed_source_intelligence_index(manifest_path));
        return to_json_value(loaded);
      },
      invoke::json_arg<std::string>("manifestPath"));
}

invoke::CommandFamily source_intelligence_command_family() {
  return invoke::CommandFamily{.name = "video_source_intelligence",
                               .register_commands = register_source_intelligence_commands};
}

}  // namespace nuvra::commands::video_editor::cache
