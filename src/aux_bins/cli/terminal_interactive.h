// The interactive `nuvra ui`: raw input and the alternate screen, a snapshot refreshed on the
// blocking pool, four views, a filter, a run's stages, cancelling a run after a question,
// revealing a file and opening the desktop's page. The terminal is restored on quit, on a
// failure, on an uncaught exception and on fatal signals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "aux_bins/cli/output.h"
#include "aux_bins/cli/terminal_screens.h"

namespace nuvra::aux_bins::cli {

struct UiArgs;

enum class TerminalKeyName {
  kChar,
  kEnter,
  kTab,
  kBackTab,
  kLeft,
  kRight,
  kUp,
  kDown,
  kEsc,
  kBackspace,
  kOther,  // Home, End, page and function keys, Delete, Insert: they do nothing
};

struct TerminalKey {
  TerminalKeyName name = TerminalKeyName::kOther;
  std::string text;  // the character of kChar, as UTF-8
  bool control = false;
};

// The key presses in bytes read from a terminal in raw mode (escape sequences of the arrows,
// BackTab and the other named keys; control characters; UTF-8 characters).
std::vector<TerminalKey> decode_terminal_keys(std::string_view bytes);

enum class TerminalAction { kNone, kCancel, kOpenDesktop, kReveal };

struct TerminalKeyOutcome {
  bool quit = false;
  bool refresh = false;
  bool render_now = false;  // no pause before the next pass
  TerminalAction action = TerminalAction::kNone;
  std::string target;  // the run to cancel, the link to open or the path to reveal
};

// One key press applied to the state and the current snapshot (which a view reset empties and
// an Enter or Esc on a run clears the "detail" of).
TerminalKeyOutcome handle_terminal_key(TerminalHomeState& state, boost::json::value& snapshot,
                                       const TerminalKey& key, bool action_running);

// The action's message on success, its error otherwise.
Result<std::string> run_terminal_action(TerminalAction action, const std::string& target,
                                        const std::optional<std::string>& project_focus);

// Runs until quit (0) or a failure ("terminal_ui_failed", 1).
int run_interactive_terminal_home(const UiArgs& args, const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
