// The program's capabilities, the grant table the shell resolves from them against the
// permission catalogue, and the access check of one call from a window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/context/path_scope.h"
#include "main/context/permission_catalogue.h"
#include "utils/error.h"

namespace nuvra::context {

// The window labels the capabilities bind.
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kChatWindowLabel = "nuvra-chat-window";
inline constexpr std::string_view kCompanionWindowLabel = "nuvra-companion-window";
inline constexpr std::string_view kQuickEntryWindowLabel = "nuvra-quick-entry-window";
inline constexpr std::string_view kAssistantPanelLabel = "nuvra-assistant-panel";
inline constexpr std::string_view kComputerUseOverlayLabel = "computer-use-overlay";
inline constexpr std::string_view kDictationHudLabel = "dictation-hud";

// A reference to a permission or set: "<plugin>:<permission>", "core:<module>:<permission>"
// or "core:default", with an allow list that applies to this reference alone.
struct PermissionReference {
  std::string name;
  std::vector<std::string> scope_allow;
};

// Every capability of the program is for local pages, on every platform, with no webview
// patterns; window patterns are whole labels.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<PermissionReference> permissions;
};

// The program's six capabilities.
std::span<const Capability> application_capabilities();

struct GrantEntry {
  // Local pages only; no capability of the program grants a remote URL.
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::uint64_t> scope_id;
};

// Keys are "plugin:<plugin>|<command>"; the core modules go by their module name
// ("plugin:window|show").
struct GrantTable {
  std::map<std::string, std::vector<GrantEntry>> allowed_commands;
  std::map<std::string, std::vector<GrantEntry>> denied_commands;
  std::map<std::uint64_t, PathScope> command_scopes;
  std::map<std::string, PathScope> global_scopes;
};

// The shell's build step: each reference expanded member by member. A permission with
// commands adds one entry per command (carrying a new command scope when it or its reference
// has a scope); one without commands adds its scope to its plugin's global scope; one limited
// to other platforms than `target` is dropped. An unknown reference is an error.
Result<GrantTable> resolve_grants(const PermissionCatalogue& catalogue,
                                  std::span<const Capability> capabilities,
                                  Platform target = Platform::kWindows);

// The program's table, resolved once for Windows from the capabilities above.
const GrantTable& application_grants();

// Who makes a call: the window and webview labels and whether the page is one of the
// application's own.
struct Caller {
  std::string_view window;
  std::string_view webview = {};
  bool local = true;
};

// "Command <key> not allowed by ACL".
std::string not_allowed_text(std::string_view command);

// The applying entries of a "plugin:" command, or the refusal. The program's own commands are
// outside the table and pass for local pages; a remote page holds no grant for any command.
Result<std::vector<const GrantEntry*>> applying_grants(const GrantTable& table,
                                                       const Caller& caller,
                                                       std::string_view command);

Status check_invoke_access(const GrantTable& table, const Caller& caller, std::string_view command);
// Against the program's table, for a local page of the window.
Status check_invoke_access(std::string_view window_label, std::string_view command);

// The fs plugin's test of one path argument, after the grant check: the path must match an
// allow entry of the applying command scopes or of the fs global scope, and no deny entry of
// either. "forbidden path: <path>" otherwise; nothing is touched.
Status check_invoke_access(const GrantTable& table, const Caller& caller, std::string_view command,
                           std::string_view path, const BaseDirectories& dirs);
Status check_invoke_access(std::string_view window_label, std::string_view command,
                           std::string_view path, const BaseDirectories& dirs);

// The shell plugin's default rule for `plugin:shell|open` (no configuration of its own):
// mail, telephone and web links, "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+".
Status check_shell_open_target(std::string_view target);

// What the shell calls before the dispatcher: (window label, command) -> Status.
using InvokeAccessCheck = std::function<Status(std::string_view, std::string_view)>;
InvokeAccessCheck invoke_access_check(const GrantTable& table);

}  // namespace nuvra::context
