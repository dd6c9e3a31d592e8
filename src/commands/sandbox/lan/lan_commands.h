// The LAN desktop commands: the session's status, one frame of its desktop, and one input event
// (checked before the session registry is taken, then sent to the node under it).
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

struct LanChat {
  std::string session_id;
};
NUVRA_RECORD(LanChat, "Chat", field("sessionId", &T::session_id))

struct LanSelected {
  std::string session_id;
  std::string run;
};
NUVRA_RECORD(LanSelected, "Selected", field("sessionId", &T::session_id), field("run", &T::run))

Result<boost::json::value> sandbox_lan_input(const LanInput& input);
Result<boost::json::value> sandbox_lan_status(const LanChat& chat);
Result<boost::json::value> sandbox_lan_frame(const LanSelected& selected);

Status register_sandbox_lan_commands(invoke::CommandTable& table);
invoke::CommandFamily sandbox_lan_command_family();

}  // namespace nuvra::commands::sandbox
