// The Windows shell's two ways of showing a path: starting the file manager ("explorer" with
// its arguments, waited for) and asking the shell to open a path with its default application
// (ShellExecuteW with the verb "open"). Here a sink under the stand-in root: every call
// appends one line {"time","program"|"verb",...} to <standin>/shell/opened.jsonl. A file
// "fail-next" in that folder makes the next call fail to start with its text, "exit-code-next"
// gives the next file manager run that exit code and "result-next" the next open that shell
// result; each file is removed when used.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

// <standin>/shell
std::filesystem::path shell_sink_dir();

// The file manager's exit code, or the start failure's text.
Result<int> start_file_manager(const std::vector<std::string>& args);
// The shell's result code (above 32 is success), or the start failure's text.
Result<int> shell_execute_open(const std::filesystem::path& path);

}  // namespace nuvra::platform
