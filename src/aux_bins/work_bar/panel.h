// The quick-entry panel and its tray icon on GTK: a borderless, always-on-top pop-up that
// paints WorkBarUiState and takes typed input; messages from other threads arrive as idle
// callbacks on the window thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "aux_bins/work_bar/config.h"

namespace nuvra::work_bar {

// Runs the panel, the tray icon, the command listener and the main loop; returns when "quit"
// ends the loop, or an error text when no window can be made.
std::optional<std::string> run_work_bar_window(WorkBarConfig config, bool show);

// The panel's left edge for a primary screen width (none: the system's default place).
std::optional<int> panel_left_edge(int screen_width);

// Character input and Enter on the shared state: what the window does with one typed code
// unit. Returns what the window must do next.
enum class PanelAfterKey { kRepaint, kHide, kSubmitHandoff, kStartJob };
struct KeyOutcome {
  PanelAfterKey next = PanelAfterKey::kRepaint;
  std::string text;        // the trimmed input for a hand-off or a job
  std::string bridge_url;  // for a job
};
KeyOutcome apply_panel_char(char16_t unit);
// Ctrl+A: the whole line is selected (nothing is when it is empty).
void select_panel_input();
// Ctrl+V or Shift+Insert: the clipboard's text goes into the line (in place of a selected
// line), its line breaks and tabs as spaces and other control characters left out.
void paste_into_panel(std::string_view text);
// After a hand-off: clears the input on success, keeps it with a notice otherwise.
void finish_panel_handoff(bool opened);

}  // namespace nuvra::work_bar
