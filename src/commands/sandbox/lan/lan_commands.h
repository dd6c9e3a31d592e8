// sandbox_lan_input: one input event for the desktop of the active LAN run, checked before the
// LAN authority is taken and sent to the run's node under it.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::sandbox {

struct LanInput {
  std::string session_id;
  std::string run;
  boost::json::value event;
};
NUVRA_RECORD(LanInput, "Input", field("sessionId", &T::session_id), field("run", &T::run),
             field("event", &T::event).required(), deny_unknown_fields())

Result<boost::json::value> sandbox_lan_input(const LanInput& input);

Status register_sandbox_lan_commands(invoke::CommandTable& table);
invoke::CommandFamily sandbox_lan_command_family();

}  // namespace nuvra::commands::sandbox
