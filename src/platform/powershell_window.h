// Starting PowerShell with no console window of its own (which then opens a visible window for
// a script the program wrote). There is no PowerShell here: the start is recorded under the
// stand-in root, one line per start, so tests and people can see what would have run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

// <standin>/powershell
std::filesystem::path powershell_window_dir();

// Appends {"time","program":"powershell","noWindow":true,"args"} to "started.jsonl". A
// "fail-next" file in the folder makes the start fail with its text (the file is removed).
Status start_hidden_powershell(const std::vector<std::string>& args);

}  // namespace nuvra::platform
