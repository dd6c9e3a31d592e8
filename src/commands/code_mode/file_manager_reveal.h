// Opening a path for the user: a file of a kind that would run code is only shown selected in
// the file manager; anything else is opened with its default application, not waited for.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::commands::code_mode {

Status reveal_path_in_file_manager(const std::filesystem::path& path);

}  // namespace nuvra::commands::code_mode
