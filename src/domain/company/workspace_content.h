// What an external project folder looks like: a document folder ("files") or a code project
// ("code"), as the project list and the folder admission show it.
#pragma once

#include <optional>
#include <string>

#include "domain/company/records.h"

namespace nuvra::domain::company {

// "files" or "code" for a project with an external, non-blank workspace root, as
// looks_like_document_folder judges the root (an unreadable one is "files"); none otherwise.
std::optional<std::string> with_external_workspace_state(const Project& project);

}  // namespace nuvra::domain::company
