// The assistant panel: a small frameless window at the top right of the screen that shows one
// chat; which session it shows, where it is placed, and its toggle (the invoke command's body
// and the one the "assistant-panel" link runs on the blocking pool).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_lifecycle/desktop_shell.h"
#include "invoke/app_handle.h"
#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

inline constexpr std::string_view kAssistantPanelLabel = "nuvra-assistant-panel";
inline constexpr std::string_view kAssistantPanelUrl = "index.html?standalone=assistant-panel";

// A trimmed identifier of 1 to 200 bytes is kept; anything else empties the slot.
void assistant_panel_set_session(std::optional<std::string_view> session_id);
std::optional<std::string> assistant_panel_session();

// Sizes and moves the panel onto the monitor under the cursor (else the primary one); never
// fails.
void place_assistant_panel(DesktopShell& shell, std::string_view label);
// The panel shows `session_id` and is visible.
bool assistant_panel_shows_session(invoke::AppHandle& app, std::string_view session_id);

// Hides a visible, focused panel; otherwise builds or places it, shows and focuses it. Errors:
// "assistant_panel_create_failed: ...", or the shell's text for hiding or focusing.
Status assistant_panel_toggle(invoke::AppHandle& app);
// Null when there is no panel; the shell's text when hiding fails.
Status assistant_panel_hide(invoke::AppHandle& app);
// Returns at once; a failure is logged ("[AssistantPanel] <error>").
void toggle_assistant_panel_from_link(std::shared_ptr<invoke::AppHandle> app);

}  // namespace nuvra::desktop_lifecycle
