// Single local files the web view was granted through the shell's asset protocol at run time
// (a chat preview of an attachment), beside the asset scope of the program's configuration.
#pragma once

#include <filesystem>

#include "utils/error.h"

namespace nuvra::invoke {

// Adds one canonical file path; the path must be absolute.
Status grant_asset_file(const std::filesystem::path& canonical_path);
bool asset_file_granted(const std::filesystem::path& path);
void clear_asset_file_grants_for_testing();

}  // namespace nuvra::invoke
