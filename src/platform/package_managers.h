// The Windows package managers winget and choco. Nothing is installed here: each run is recorded
// under the stand-in root and answered as a test configured it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace nuvra::platform {

// <standin>/package-managers
std::filesystem::path package_managers_dir();

// Appends {"time","program","args"} to "requests.jsonl" and answers from "<program>.json"
// ({"exitCode","stdout","stderr"}); without that file the program is not installed.
ToolOutput run_package_manager_standin(std::string_view program,
                                       const std::vector<std::string>& args);

}  // namespace nuvra::platform
