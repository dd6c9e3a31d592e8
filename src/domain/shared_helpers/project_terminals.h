// The process-wide table of code mode's project terminals: a terminal is known by its session
// key, and closing one records why and kills it. The terminals it starts itself are shells in a
// pseudo-terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"
#include "utils/record.h"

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

namespace nuvra::domain::shared_helpers {

// Receives "project-terminal:output" and "project-terminal:exit" with their JSON payloads.
using ProjectTerminalEvents = std::function<void(std::string_view event, std::string payload)>;

struct ProjectTerminalOpen {
  std::string terminal_id;
  std::string session_id;
  std::string project_root;
  std::string shell;
  bool reattached = false;
  std::string scrollback;
  std::uint64_t output_seq = 0;
};
NUVRA_RECORD(ProjectTerminalOpen, "ProjectTerminalOpenResult", field("terminalId", &T::terminal_id),
             field("sessionId", &T::session_id), field("projectRoot", &T::project_root),
             field("shell", &T::shell), field("reattached", &T::reattached),
             field("scrollback", &T::scrollback), field("outputSeq", &T::output_seq))

struct ProjectTerminalStatus {
  std::string terminal_id;
  std::string project_root;
  std::string shell;
};
NUVRA_RECORD(ProjectTerminalStatus, "ProjectTerminalStatusResult",
             field("terminalId", &T::terminal_id), field("projectRoot", &T::project_root),
             field("shell", &T::shell))

inline constexpr std::size_t kMaxProjectTerminals = 8;
inline constexpr std::size_t kMaxProjectTerminalWrite = 65536;

// Columns bounded to 2..1000, rows to 1..500.
std::pair<std::uint16_t, std::uint16_t> bound_terminal_size(std::uint16_t cols, std::uint16_t rows);

// The trimmed id of 1 to 256 bytes without NUL, else "terminal_session_invalid".
Result<std::string> validate_terminal_session_id(std::string_view text);
// Absent or blank is "user"; "user" and "session_closed", else "terminal_close_reason_invalid".
Result<std::string> normalize_terminal_close_reason(const std::optional<std::string>& reason);

// A shell in a pseudo-terminal in `project_root` (canonical) for the session: a running one of
// the same folder is resized and returned, one of another folder is closed "project_changed";
// "terminal_limit_reached" with kMaxProjectTerminals running.
Result<ProjectTerminalOpen> start_project_terminal(const std::string& session_id,
                                                   const std::filesystem::path& project_root,
                                                   std::uint16_t cols, std::uint16_t rows,
                                                   ProjectTerminalEvents events);
Status write_project_terminal(std::string_view session_id, std::string_view terminal_id,
                              std::string_view data);
Status resize_project_terminal(std::string_view session_id, std::string_view terminal_id,
                               std::uint16_t cols, std::uint16_t rows);
std::optional<ProjectTerminalStatus> read_project_terminal_status(std::string_view session_id);

// Closes every terminal with the reason and waits up to `wait` for the shells to end, so none
// reports its exit after the program has gone.
void close_all_project_terminals(std::string_view reason, std::chrono::milliseconds wait);

}  // namespace nuvra::domain::shared_helpers
