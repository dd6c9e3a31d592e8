// The LAN desktop commands: the session's status, one frame of its desktop, and one input event
// (checked before the session registry is taken, then sent to the node under it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/json/value.hpp>

#include "commands/sandbox/lan/lan_session.h"
#include "domain/company/approval_records.h"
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

struct LanOpen {
  std::string session_id;
  std::string node_id;
  std::string project_root;
  std::string consent_id;
  bool consent = false;
};
NUVRA_RECORD(LanOpen, "Open", field("sessionId", &T::session_id), field("nodeId", &T::node_id),
             field("projectRoot", &T::project_root), field("consentId", &T::consent_id),
             field("consent", &T::consent).required())

// A JSON unsigned integer from 1 to 8,192 under `key`, or "lan_display_invalid".
Result<std::uint32_t> lan_display_dimension(const boost::json::value& data, std::string_view key);

// The "lan_desktop_session" approval of the project's transfer to the node, by the local user.
Result<domain::company::ApprovalRecord> record_lan_transfer_approval(
    const LanProjectSnapshot& snapshot, const Node& node);

// Tests: how the open command reaches the node once its address checks are done elsewhere.
using LanNodeConnector = std::function<Result<LanConnection>(const Node&, const LanTlsConfig&)>;
void set_lan_node_connector_for_testing(LanNodeConnector connector);

Result<boost::json::value> sandbox_lan_open(const LanOpen& open);
Result<boost::json::value> sandbox_lan_close(const LanSelected& selected);
Result<boost::json::value> sandbox_lan_input(const LanInput& input);
Result<boost::json::value> sandbox_lan_status(const LanChat& chat);
Result<boost::json::value> sandbox_lan_frame(const LanSelected& selected);

Status register_sandbox_lan_commands(invoke::CommandTable& table);
invoke::CommandFamily sandbox_lan_command_family();

}  // namespace nuvra::commands::sandbox
