// Opening a document or URL with the user's default program (the browser for a web address).
// Here a sink under the stand-in root: every request is one line of "opened.jsonl", so tests
// can "visit" what would have been opened.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/error.h"

namespace nuvra::platform {

// <standin>/shell
std::filesystem::path shell_sink_dir();

// Appends {"verb":"open","target":<target>} to "opened.jsonl". A file "fail-next" in the folder
// makes this call fail with its text (the file is removed), as a desktop without a default
// browser would.
Status open_with_default_program(std::string_view target);

}  // namespace nuvra::platform
