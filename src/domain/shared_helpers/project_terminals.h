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
#include <vector>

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

// What the audit trail is told of a terminal: opened without a reason, closed with one.
struct TerminalAuditRecord {
  std::string session_id;
  std::string terminal_id;
  std::string project_root;
  std::string shell;
  std::optional<std::string> project_id;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> exit_code;
};
using ProjectTerminalAudit = std::function<void(const TerminalAuditRecord&)>;

// The snapshot of a terminal: `scrollback` is the whole output ring in base64, `outputSeq` the
// number of chunks read when it was taken.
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
inline constexpr std::size_t kProjectTerminalRingBytes = 262144;

// Columns bounded to 2..1000, rows to 1..500.
std::pair<std::uint16_t, std::uint16_t> bound_terminal_size(std::uint16_t cols, std::uint16_t rows);

// The trimmed id of 1 to 256 bytes without NUL, else "terminal_session_invalid".
Result<std::string> validate_terminal_session_id(std::string_view text);
// Absent or blank is "user"; "user" and "session_closed", else "terminal_close_reason_invalid".
Result<std::string> normalize_terminal_close_reason(const std::optional<std::string>& reason);

// The shell a terminal runs: $SHELL when it names an executable file, else /bin/sh.
std::filesystem::path default_terminal_shell();

struct ProjectTerminalStart {
  std::string session_id;
  std::filesystem::path project_root;  // canonical
  std::optional<std::string> project_id;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// A shell in a pseudo-terminal in the folder for the session: a running one of the same folder
// is resized and returned (never counted, never audited), one of another folder is closed
// "project_changed"; "terminal_limit_reached" with kMaxProjectTerminals running. Starts never
// interleave.
Result<ProjectTerminalOpen> start_project_terminal(const ProjectTerminalStart& start,
                                                   ProjectTerminalEvents events,
                                                   ProjectTerminalAudit audit);
Status write_project_terminal(std::string_view session_id, std::string_view terminal_id,
                              std::string_view data);
Status resize_project_terminal(std::string_view session_id, std::string_view terminal_id,
                               std::uint16_t cols, std::uint16_t rows);
std::optional<ProjectTerminalStatus> read_project_terminal_status(std::string_view session_id);
// The ids of the terminals whose shells have not ended.
std::vector<std::string> list_live_terminal_ids();

// At program exit: every terminal is closed "app_exit" unless it has a reason, its whole
// session killed, and marked ended (exit event, audit row) before this returns, so nothing
// reports after the program has gone.
void stop_all_project_terminals();

}  // namespace nuvra::domain::shared_helpers
