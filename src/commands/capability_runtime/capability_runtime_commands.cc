#include "commands/capability_runtime/capability_runtime_commands.h"

#include "commands/capability_runtime/media_job_curation.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::capability_runtime {

Status register_capability_runtime_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  // The interface's curation holds no recovery lease: a job under another live lease refuses.
  NUVRA_TRY(invoke::add_sync_command(
      table, "update_media_job_curation",
      [](const MediaJobCurationInput& input) {
        return update_media_job_curation(std::nullopt, input);
      },
      json_arg<MediaJobCurationInput>("input")));
  return ok();
}

invoke::CommandFamily capability_runtime_command_family() {
  return invoke::CommandFamily{.name = "capability_runtime",
                               .register_commands = register_capability_runtime_commands,
                               .states = {}};
}

}  // namespace nuvra::commands::capability_runtime
