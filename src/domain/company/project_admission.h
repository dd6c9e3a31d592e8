// Bringing an existing folder in as a project's workspace, and registering a project again
// from the manifest found in its folder. Expected situations are status codes in the result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/company/records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct ProjectDirectoryAdmissionInput {
  std::string directory_path;
  std::optional<std::string> company_id;
};
NUVRA_RECORD(ProjectDirectoryAdmissionInput, "ProjectDirectoryAdmissionInput",
             field("directoryPath", &T::directory_path), field("companyId", &T::company_id))

struct ProjectManifestRecoveryInput {
  std::string directory_path;
};
NUVRA_RECORD(ProjectManifestRecoveryInput, "ProjectManifestRecoveryInput",
             field("directoryPath", &T::directory_path))

struct ProjectDirectoryAdmission {
  std::string status;
  std::optional<Project> project;
  std::optional<std::string> project_id;
  std::optional<std::string> canonical_root;
  std::optional<std::string> manifest_path;
  std::vector<Company> company_options;
};
NUVRA_RECORD(ProjectDirectoryAdmission, "ProjectDirectoryAdmission", field("status", &T::status),
             field("project", &T::project), field("projectId", &T::project_id),
             field("canonicalRoot", &T::canonical_root), field("manifestPath", &T::manifest_path),
             field("companyOptions", &T::company_options))

Result<ProjectDirectoryAdmission> admit_project_directory(
    const ProjectDirectoryAdmissionInput& input);
Result<ProjectDirectoryAdmission> recover_project_from_manifest(
    const ProjectManifestRecoveryInput& input);

}  // namespace nuvra::domain::company
