// The Windows shell's ways of showing something: opening a document or URL with the user's
// default program (the browser for a web address; ShellExecuteW with the verb "open") and
// starting the file manager ("explorer" with its arguments, waited for). Here the desktop's
// own `xdg-open`, which opens what the desktop's associations name (the file manager for a
// folder). Tests turn the desktop's means into sinks (NUVRA_STANDIN_DESKTOP_SINKS=1): every
// call then appends one line {"time", "verb"|"program", ...} to <standin>/shell/opened.jsonl,
// so tests can "visit" what would have been opened. A file "fail-next" in that folder makes the
// next call fail to start with its text, "exit-code-next" gives the next file manager run that
// exit code and "result-next" the next open that shell result; each file is removed when used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

// <standin>/shell
std::filesystem::path shell_sink_dir();

// Whether shell opens, the applications of a file type and the clipboard are the stand-in
// folders (NUVRA_STANDIN_DESKTOP_SINKS=1, which every test program sets) instead of the
// desktop's own means. Read on every call.
bool desktop_sinks_enabled();

// What `xdg-open <target>` ended with: its exit code, or none when it still runs after a few
// seconds (a desktop without a session of its own runs the opened program in the foreground,
// so a program that stays open is an open that worked). The start failure's text otherwise.
Result<std::optional<int>> run_xdg_open(std::string_view target);

// Records {"verb":"open","target":<target>}; fails as a desktop without a default program
// would when "fail-next" is there.
Status open_with_default_program(std::string_view target);
// The file manager's exit code, or the start failure's text.
Result<int> start_file_manager(const std::vector<std::string>& args);
// The shell's result code (above 32 is success), or the start failure's text. A product link
// ("nuvra://...") is handed to the running desktop as a second launch, as the program
// registered for the scheme would do; with no desktop to take it the answer is 31 (no
// association).
Result<int> shell_execute_open(const std::filesystem::path& path);

}  // namespace nuvra::platform
