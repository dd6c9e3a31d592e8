// The Windows shell's ways of showing something: opening a document or URL with the user's
// default program (the browser for a web address; ShellExecuteW with the verb "open") and
// starting the file manager ("explorer" with its arguments, waited for). Here a sink under the
// stand-in root: every call appends one line {"time", "verb"|"program", ...} to
// <standin>/shell/opened.jsonl, so tests can "visit" what would have been opened. A file
// "fail-next" in that folder makes the next call fail to start with its text, "exit-code-next"
// gives the next file manager run that exit code and "result-next" the next open that shell
// result; each file is removed when used.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

// <standin>/shell
std::filesystem::path shell_sink_dir();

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
