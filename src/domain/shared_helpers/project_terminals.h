// The process-wide registry of code mode's project terminals, ahead of code mode's terminal
// feature: a terminal is known by its session key, and closing one records why and kills it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::domain::shared_helpers {

// Called once with the close reason; it asks the terminal's process to end
// ("project-terminal-kill").
using ProjectTerminalKill = std::function<void(std::string_view reason)>;

// A later terminal of the same key replaces the earlier one. The answer is the terminal's own
// id (a new UUID v4), which tells it apart from a later terminal of the same key.
std::string register_project_terminal(std::string session_key, ProjectTerminalKill kill);
void forget_project_terminal(std::string_view session_key);

// Whether a terminal of `session_key` (or else of `second_key`) was found; a found one is
// removed from the registry and killed with the reason.
bool close_project_terminal_for_session(std::string_view session_key,
                                        std::optional<std::string_view> second_key,
                                        std::string_view reason);

// The terminal of the trimmed key, only when its id is `expected_terminal_id` if one is given;
// whether one was closed (killed with the reason outside the table's lock).
bool close_project_terminal_by_key(std::string_view key,
                                   std::optional<std::string_view> expected_terminal_id,
                                   std::string_view reason);

}  // namespace nuvra::domain::shared_helpers
