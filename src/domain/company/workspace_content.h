// What an external project folder looks like: a document folder ("files") or a code project
// ("code"), as the project list and the folder admission show it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "domain/company/records.h"

namespace nuvra::domain::company {

// True for "files", false for "code"; an unreadable folder is "files".
bool classify_directory_content(const std::filesystem::path& dir);

// "files" or "code" for a project with an external, non-blank workspace root; none otherwise.
std::optional<std::string> with_external_workspace_state(const Project& project);

}  // namespace nuvra::domain::company
