/*
 * Labels a project's external folder as documents or code, leaving the judgement to
 * looks_like_document_folder.
 */
#include "domain/company/workspace_content.h"

#include "utils/folder_checks.h"
#include "utils/text.h"

namespace nuvra::domain::company {

namespace fs = std::filesystem;

std::optional<std::string> with_external_workspace_state(const Project& project) {
  if (project.workspace_mode != "external" || !project.workspace_root ||
      is_blank(*project.workspace_root)) {
    return std::nullopt;
  }
  // The root is trimmed because surrounding spaces would name a different folder.
  return looks_like_document_folder(fs::path(std::string(trim(*project.workspace_root)))) ? "files"
                                                                                          : "code";
}

}  // namespace nuvra::domain::company
