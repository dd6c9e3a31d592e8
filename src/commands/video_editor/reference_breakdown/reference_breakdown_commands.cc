// `video_editor_reference_breakdown`: the trimmed "source" broken down on the blocking pool.
#include "commands/video_editor/reference_breakdown/reference_breakdown_commands.h"

#include <string>

#include <boost/json.hpp>

#include "commands/video_editor/reference_breakdown/reference_breakdown.h"
#include "invoke/handler_frame.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::reference_breakdown {

using invoke::json_arg;

Status register_reference_breakdown_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "video_editor_reference_breakdown", "video_editor_reference_breakdown",
      [](std::string source) { return build_reference_breakdown(trim(source)); },
      json_arg<std::string>("source"));
}

invoke::CommandFamily reference_breakdown_command_family() {
  return invoke::CommandFamily{.name = "video_reference_breakdown",
                               .register_commands = register_reference_breakdown_commands};
}

}  // namespace nuvra::commands::video_editor::reference_breakdown
