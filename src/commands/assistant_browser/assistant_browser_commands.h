// The assistant browser's invoke commands: its status, the launch this build cannot make, and
// the hand-off in which an assistant stops on a page until the user resumes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/browser_extension/bridge_state.h"
#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::assistant_browser {

struct AssistantBrowserHandOffInput {
  std::string role_id;
  std::string run_id;
  std::string reason;
  std::string message;
};
// A key beside the four is refused, not passed over.
NUVRA_RECORD(AssistantBrowserHandOffInput, "AssistantBrowserHandOffInput",
             field("roleId", &T::role_id), field("runId", &T::run_id), field("reason", &T::reason),
             field("message", &T::message), deny_unknown_fields())

// Stored as written in the handoffs of agent_instance.json.
using domain::browser_extension::AssistantHandoff;

struct AssistantBrowserStatus {
  std::string state = "not_installed";
  std::optional<std::string> app_path;
  std::optional<std::string> app_version;
  std::optional<std::string> bundled_extension_version;
  bool running = false;
  bool paired = false;
  std::optional<std::string> last_heartbeat_at;
};
NUVRA_RECORD(AssistantBrowserStatus, "AssistantBrowserStatus", field("state", &T::state),
             field("appPath", &T::app_path), field("appVersion", &T::app_version),
             field("bundledExtensionVersion", &T::bundled_extension_version),
             field("running", &T::running), field("paired", &T::paired),
             field("lastHeartbeatAt", &T::last_heartbeat_at))

AssistantBrowserStatus read_assistant_browser_status();
std::optional<AssistantHandoff> find_pending_assistant_handoff(std::string_view role_id);
Result<AssistantHandoff> hand_off_to_assistant_browser(const AssistantBrowserHandOffInput& input);
Result<AssistantBrowserStatus> show_assistant_browser_handoff(std::string_view role_id);
Result<bool> resume_assistant_browser(std::string_view role_id, bool continue_work);

Status register_assistant_browser_commands(invoke::CommandTable& table);
invoke::CommandFamily assistant_browser_command_family();

}  // namespace nuvra::commands::assistant_browser
