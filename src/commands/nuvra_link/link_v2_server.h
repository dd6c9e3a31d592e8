// The link v2 server: one process-wide state (identity, invite, presence, sessions), its
// WebSocket listener on "/nuvra-link/v2", the encrypted sessions of admitted phones, and
// the announcements the invoke commands make.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/nuvra_link/link_v2_admission.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_link {

class LinkV2Server;

// The server state, created (blocking: reads or makes the static key) on first use;
// "nuvra_link_not_installed" before the host is installed.
Result<std::shared_ptr<LinkV2Server>> link_server_state();
// The state when it exists; never creates it.
std::shared_ptr<LinkV2Server> existing_link_server_state();
// What link_server_state says once the program's exit has ended the server.
inline constexpr std::string_view kLinkServerEnded = "the application has ended; Nuvra Link is closed";
// At the program's exit, before the shared runtime stops: the process lets go of the server
// (its strand and timers are the runtime's event loop's) and makes no other.
void end_link_v2_server();

domain::nuvra_link::LinkServerCore& server_core(LinkV2Server& server);
// Binds the listener when it is not bound yet (saved port first); the port phones use.
Result<std::uint16_t> ensure_link_v2_listener(LinkV2Server& server);
// The display name and version phones are shown.
domain::nuvra_link::DesktopInfo server_desktop_info(LinkV2Server& server);
// Live sessions of the phone are told "device.unpaired" and close; the desktop hears of it.
void announce_phone_unpaired(LinkV2Server& server, const std::string& phone_id);

// The tools a live connection announced, by connection id (ascending).
struct PhoneToolsView {
  std::uint64_t connection_id = 0;
  std::string phone_id;
  std::vector<std::string> tools;
};
std::vector<PhoneToolsView> phone_tools_entries(LinkV2Server& server);

// The phone's answer: its value (null when it sent neither value nor error), "<code>: <message>"
// for its error, or "phone_offline" when the session ended first.
using PhoneReply = std::function<void(Result<boost::json::value>)>;
// Sends `method` to the first connection (by id) that announced `capability`; false when none.
bool send_phone_tool_request(LinkV2Server& server, std::string_view capability,
                             const std::string& method, const boost::json::value& params,
                             PhoneReply reply);

// A newly paired phone: the relay wakes, the desktop hears of it.
void announce_phone_paired(LinkV2Server& server, const domain::nuvra_link::PhoneRecord& record);
// Wakes the relay task (one stored wake-up when it is busy).
void wake_link_relay(LinkV2Server& server);
// The personal overview (its "briefs") read now through the link's host;
// "personal_agent_scope_unavailable" before the host is installed.
Result<boost::json::value> read_link_personal_overview();

// At start-up: when phones are paired, the listener comes back (on its saved port).
void start_link_v2_listener();

// The machine name: COMPUTERNAME, else HOSTNAME (a set but empty one gives none), else
// /etc/hostname; trimmed, its first 60 characters, none when empty.
std::optional<std::string> read_machine_name();

}  // namespace nuvra::commands::nuvra_link
