// A chat session's project terminal: open, write, resize, close and status, each on the
// blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::code_mode {

// Input for opening a terminal. The camelCase names in the record table are the JSON keys, so
// renaming a C++ member leaves the caller's format alone.
struct ProjectTerminalOpenInput {
  std::string session_id;
  std::string project_root;
  // With no size sent, cols and rows stay nullopt, which keeps "not given" apart from a given 0.
  // Either one can be present without the other.
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
};
NUVRA_RECORD(ProjectTerminalOpenInput, "ProjectTerminalOpenInput",
             field("sessionId", &T::session_id), field("projectRoot", &T::project_root),
             field("cols", &T::cols).defaulted(), field("rows", &T::rows).defaulted())

struct ProjectTerminalWriteInput {
  std::string session_id;
  std::string terminal_id;
  std::string data;
};
NUVRA_RECORD(ProjectTerminalWriteInput, "ProjectTerminalWriteInput",
             field("sessionId", &T::session_id), field("terminalId", &T::terminal_id),
             field("data", &T::data))

struct ProjectTerminalResizeInput {
  std::string session_id;
  std::string terminal_id;
  // Plain numbers here, unlike the optional pair of the open input: 0 is what a freshly built
  // value holds before the caller's size is read in.
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
NUVRA_RECORD(ProjectTerminalResizeInput, "ProjectTerminalResizeInput",
             field("sessionId", &T::session_id), field("terminalId", &T::terminal_id),
             field("cols", &T::cols), field("rows", &T::rows))

struct ProjectTerminalCloseInput {
  std::string session_id;
  // Optional, although write and resize carry a plain id: a close can name just the session, and
  // code reading this must handle nullopt.
  std::optional<std::string> terminal_id;
  std::optional<std::string> reason;
};
NUVRA_RECORD(ProjectTerminalCloseInput, "ProjectTerminalCloseInput",
             field("sessionId", &T::session_id), field("terminalId", &T::terminal_id).defaulted(),
             field("reason", &T::reason).defaulted())

struct ProjectTerminalStatusInput {
  std::string session_id;
};
NUVRA_RECORD(ProjectTerminalStatusInput, "ProjectTerminalStatusInput",
             field("sessionId", &T::session_id))

Status register_project_terminal_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::code_mode
