// The executor's work and the read-back are file work: the whole body runs on the blocking pool.
#include "commands/workflow/spreadsheet_commands.h"

#include "commands/workflow/spreadsheet_bridge.h"
#include "invoke/handler_frame.h"

namespace nuvra::commands::workflow {

Status register_spreadsheet_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "spreadsheet_domain_pack_execute", "domain_pack.spreadsheet.execute",
      [](const SpreadsheetDomainPackExecuteInput& input) {
        return spreadsheet_domain_pack_execute(input);
      },
      invoke::json_arg<SpreadsheetDomainPackExecuteInput>("input"));
}

}  // namespace nuvra::commands::workflow
